// The key of a file's content, computed the way the cache checks it: SHA-1 over the
// concatenated SHA-1 digests of the check chunks. A check chunk is chunk_pieces x
// piece_size bytes, the product taken in 32 bits as the cache takes it (so a product
// of 2^32 is 0, and a chunk length of 0 gives the key of no chunks, whatever the
// content); the last chunk may be shorter. An empty content has the key of no chunks,
// SHA-1 of nothing.
//
// Pass the same piece_size and chunk_pieces to OpenCacheFile: the key only matches
// the content when both sides cut it into the same chunks.
//
// The chunks are hashed in parallel by the engine the cache checks its files with: on
// the calling thread and the threads of a pool started for the call (and joined before
// it returns), their digests combined in chunk order. Reads go into page-aligned
// buffers of 1 MiB, a few per thread; memory stays at that whatever the file and chunk
// sizes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "quorbel/file_hash.h"
#include "quorbel/host/local_file.h"

namespace quorbel::host {

struct KeyOptions {
  // Hashing threads, the calling thread included; 0 picks the hardware threads this
  // process may run on, at most 8.
  unsigned threads = 0;
  // Called on the calling thread with the bytes hashed so far and the total: once
  // before any work, then every progress_interval (between two blocks of the calling
  // thread's share), and once at the end with done == total. Returning false abandons
  // the computation.
  std::function<bool(std::uint64_t done, std::uint64_t total)> progress;
  std::chrono::milliseconds progress_interval{100};
};

enum class KeyStatus {
  kOk,
  kUnreadable,  // the file cannot be opened, is not a regular file, or a read failed
  kAbandoned,   // the progress callback returned false
  kNoResources, // no memory or no thread for the work
};

// The chunk length the cache uses for a layout: the 32-bit product.
std::uint32_t CheckChunkLength(std::uint32_t piece_size, std::uint32_t chunk_pieces);

// The key of no chunks: the key of every empty content.
FileHash EmptyContentKey();

// On anything but kOk, *key is left as it was.

// Key of bytes in memory.
KeyStatus ContentKey(const void* data, std::size_t size, std::uint32_t piece_size,
                     std::uint32_t chunk_pieces, FileHash* key,
                     const KeyOptions& options = KeyOptions());

// Key of a whole open file, read at its size when it was opened. On kUnreadable the
// reason is in *error.
KeyStatus FileContentKey(const LocalFile& file, std::uint32_t piece_size,
                         std::uint32_t chunk_pieces, FileHash* key, std::string* error,
                         const KeyOptions& options = KeyOptions());

// Opens path (refusing anything but a regular file, without blocking) and computes
// the key of its content.
KeyStatus FileContentKey(const std::string& path, std::uint32_t piece_size,
                         std::uint32_t chunk_pieces, FileHash* key, std::string* error,
                         const KeyOptions& options = KeyOptions());

}  // namespace quorbel::host
