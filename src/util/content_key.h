// The key of a content, computed the way the content check computes it: SHA-1 over the
// SHA-1 digests of the content's consecutive chunks, in chunk order, on as many threads
// as a hashing pool lends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "quorbel/file_hash.h"
#include "util/stop_deadline.h"

namespace quorbel {

class CHashingPool;

// Where a content's bytes come from: reads at absolute offsets, made from several
// threads at once.
class IContentSource {
 public:
  // Up to length bytes from offset into buffer; returns the count read. Fewer than
  // length: the content ends there (or cannot be read any further). Never throws: it
  // runs on the pool's threads too.
  virtual std::size_t ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) = 0;
  // Where the source holds all of [offset, offset + length) in memory already, for the
  // bytes to be hashed where they are; null (as by default) to have them read with
  // ReadAt. Never throws.
  virtual const std::uint8_t* InMemory(std::uint64_t /*offset*/, std::size_t /*length*/) {
    return nullptr;
  }

 protected:
  ~IContentSource() = default;
};

// One content whose key is wanted.
struct ContentKeyTask {
  IContentSource* source = nullptr;
  // The content: the first length bytes of the source, or fewer up to the first read
  // that comes back short.
  std::uint64_t length = 0;
  // Bytes per chunk, the last chunk shorter; 0: the content has no chunk at all.
  std::uint32_t chunk_length = 0;
  // Set with key once the key is known; left false when the work was given up.
  bool done = false;
  FileHash key{};
};

// Hears how far a computation has got, on the thread that called ComputeContentKeys
// and on no other: after each block of that thread's own share of the work, with no
// lock of the work held. While that thread waits for the others (at most about one
// chunk's work) it hears nothing. It may raise the abandon flag to stop the work; it
// must not throw.
class IKeyProgress {
 public:
  // bytes: those hashed so far, over every task of the call and on every thread.
  virtual void Hashed(std::uint64_t bytes) = 0;

 protected:
  ~IKeyProgress() = default;
};

// Computes the key of every task: SHA-1 over the 20-byte SHA-1 digests of the
// consecutive chunks, joined in chunk order; a content without a chunk (chunk_length
// 0, or nothing to read) has the SHA-1 of empty input as its key. The result is the
// same, bit for bit, as that of one pass that reads the content in order and stops at
// its first short read.
//
// The chunks of a content are hashed side by side on the pool's threads (pool null:
// on the calling thread alone) and their digests combined in order as they come in; a
// content of one chunk is read ahead on one thread while another hashes; small
// contents are hashed whole, one per thread. Memory: a few blocks per thread, whatever
// the chunk length. Every thread polls abandon and deadline between blocks: once
// abandon reads true, or the deadline says the time left no longer covers the way back
// (see CStopDeadline; the slowest block of the call so far is what it weighs), the work
// stops, and the tasks not finished stay not done. progress, when given, is told how
// the work goes (see IKeyProgress); without it nothing is counted.
//
// Throws std::bad_alloc, on the calling thread only, when the memory for the work
// cannot be had; the tasks not finished then stay not done. That says nothing about
// the content, so a caller must not take it for a verdict.
void ComputeContentKeys(ContentKeyTask* tasks, std::size_t count, CHashingPool* pool,
                        const std::atomic<bool>* abandon, IKeyProgress* progress = nullptr,
                        const CStopDeadline* deadline = nullptr);

}  // namespace quorbel
