// The engine behind content_key.h: hashes the check chunks of a content on a few
// threads and combines their digests in chunk order.
//
// The content is cut into runs of whole chunks (about 4 MiB, or one chunk when chunks
// are longer); each hashing thread claims the next run, hashes its chunks block by
// block and leaves the run's digests in a slot; the calling thread folds the slots
// into the key in run order and reports progress. Threads may run ahead of the
// combining by a window of two runs per thread and no more, so memory is one read
// block per thread plus the window's digests, whatever the content size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "quorbel/file_hash.h"
#include "quorbel/host/content_key.h"

namespace quorbel::host::detail {

// Where the bytes of the content come from.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The bytes [offset, offset + length), either where the source already holds them
  // or copied into scratch (at least length bytes, page-aligned); null, with the
  // reason in *error, when they cannot be read. Called from several threads at once.
  virtual const std::uint8_t* Bytes(std::uint64_t offset, std::size_t length,
                                    std::uint8_t* scratch, std::string* error) const = 0;
  // False when Bytes never needs scratch (the content is in memory).
  virtual bool NeedsScratch() const = 0;
};

// Bytes read per step; also the size of each thread's scratch buffer.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

KeyStatus HashChunks(std::uint64_t size, std::uint32_t chunk_length, const ChunkSource& source,
                     const KeyOptions& options, FileHash* key, std::string* error);

}  // namespace quorbel::host::detail
