// The program's commands. Each returns the process exit code (exit_codes.h) and writes
// its messages itself: results on standard output, progress, notes and errors on
// standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qbcli {

// Default layout of a file put into the cache: 256 KiB pieces checked in chunks of
// 4 pieces (1 MiB).
constexpr std::uint32_t kDefaultPieceSize = 256 * 1024;
constexpr std::uint32_t kDefaultChunkPieces = 4;

struct GlobalOptions {
  std::string cache;                   // empty: the default directory
  std::optional<std::uint64_t> size;   // --size in bytes: the limit for this command only
  std::string library;                 // empty: the default places
  bool quiet = false;                  // errors only: no notes, no progress
};

struct Layout {
  std::uint32_t piece_size = kDefaultPieceSize;
  std::uint32_t chunk_pieces = kDefaultChunkPieces;
};

struct PutOptions {
  std::string file;
  std::string name;  // the name ls shows for the file; empty: FILE's base name
  Layout layout;
  bool shuffle = false;
  bool json = false;
};

struct GetOptions {
  std::string key;
  std::string out;  // empty: standard output, unless that is a terminal; "-": it anyway
  bool partial = false;
};

struct FetchOptions {
  std::vector<std::string> sources;  // one Metalink file, or URLs of mirrors of one file
  std::string key;                   // with URLs: the file's key in layout
  Layout layout;
  int connections = 8;
  std::string serve;                 // empty: no server
  bool json = false;
};

struct LimitOptions {
  std::optional<std::uint64_t> size;  // bytes; empty: show the limit
  bool yes = false;                   // evict without asking
  bool dry_run = false;               // only show what size would evict
  bool json = false;
};

int RunPut(const GlobalOptions& global, const PutOptions& options);
int RunHash(const GlobalOptions& global, const std::string& file, const Layout& layout);
int RunGet(const GlobalOptions& global, const GetOptions& options);
int RunList(const GlobalOptions& global, bool json);
int RunShow(const GlobalOptions& global, const std::string& key, bool json);
int RunStats(const GlobalOptions& global, bool json);
int RunVerify(const GlobalOptions& global, const std::vector<std::string>& keys, bool json);
int RunRemove(const GlobalOptions& global, const std::vector<std::string>& keys);
int RunClear(const GlobalOptions& global, bool yes);
// No size: show the limit; else store it and keep the cache within it.
int RunLimit(const GlobalOptions& global, const LimitOptions& options);
int RunDemo(const GlobalOptions& global);

// The commands built where libcurl, pugixml and Boost.Beast are (QUORBEL_CLI_NETWORK):
// fetch, serve and hash --metalink.
int RunFetch(const GlobalOptions& global, const FetchOptions& options);
int RunServe(const GlobalOptions& global, const std::string& listen);
int RunHashMetalink(const GlobalOptions& global, const std::string& file, const Layout& layout,
                    const std::vector<std::string>& urls);

}  // namespace qbcli
