// The program's commands. Each returns the process exit code (exit_codes.h) and writes
// its messages itself: results on standard output, progress and errors on standard
// error.
#pragma once

#include <cstdint>
#include <string>

namespace qbcli {

// Default layout of a file put into the cache: 256 KiB pieces checked in chunks of
// 4 pieces (1 MiB).
constexpr std::uint32_t kDefaultPieceSize = 256 * 1024;
constexpr std::uint32_t kDefaultChunkPieces = 4;
constexpr std::uint32_t kDefaultSizeLimitMb = 600;

struct GlobalOptions {
  std::string cache;          // empty: the default directory
  std::uint32_t size_mb = kDefaultSizeLimitMb;
  bool size_given = false;    // ls, show and get evict nothing unless --size is given
  std::string library;        // empty: the default places
};

struct Layout {
  std::uint32_t piece_size = kDefaultPieceSize;
  std::uint32_t chunk_pieces = kDefaultChunkPieces;
};

int RunPut(const GlobalOptions& global, const std::string& file, const Layout& layout,
           bool shuffle);
int RunGet(const GlobalOptions& global, const std::string& key, const std::string& out,
           bool partial);
int RunList(const GlobalOptions& global, bool json);
int RunShow(const GlobalOptions& global, const std::string& key, bool json);
int RunHash(const std::string& file, const Layout& layout);
int RunDemo(const GlobalOptions& global);

}  // namespace qbcli
