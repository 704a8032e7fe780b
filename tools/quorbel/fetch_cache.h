// The one cached file a fetch fills, as the fetch and the readers of `fetch --serve`
// see it. Everything they ask of the library goes through here: open in a layout,
// write a verified chunk, take the answers, wait until pieces are present, read, what
// is stored, save. While it is written the library saves it every few seconds on its
// own (QUORBEL_SAVE_SECONDS), so a fetch killed outright resumes from the last save.
//
// Threads: Write, WaitForBytes, Read, Stored and EndWaits from any thread; Open, Pump,
// Save and Verdict from the one thread that owns the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "fetch_engine.h"
#include "host_session.h"
#include "tool_lock.h"

namespace qbcli {

class FetchCache {
 public:
  FetchCache(Session& session, const FileHash& key, std::uint64_t size, const Layout& layout);

  enum class Opened {
    kOk,          // stored chunks are marked; Verified tells a complete file
    kFailed,      // the cache cannot make or use the file (said why)
    kOtherLayout, // held in another layout and not verified (said why)
    kInterrupted,
  };
  Opened Open(const std::string& cache_dir);
  // After Open: every piece present and the content verified.
  bool verified() const { return verified_; }

  const ChunkLayout& chunks() const { return chunks_; }
  const Layout& layout() const { return layout_; }
  const FileHash& key() const { return key_; }
  // Chunks stored whole, at Open and by the writes answered since.
  bool Stored(std::uint32_t chunk);
  std::uint32_t StoredCount();

  // Posts the write of one verified chunk. The bytes are shared until its answer.
  void Write(std::uint32_t chunk, SharedBuffer bytes);

  // Takes the answers that arrive within timeout (and any already there): on_answer
  // (chunk, ok, the library's reason when not ok) for each write. False on a signal.
  bool Pump(std::chrono::milliseconds timeout,
            const std::function<void(std::uint32_t chunk, bool ok, const std::string& reason)>&
                on_answer);
  // The completion record arrived for the key (every piece present and verified).
  bool completion_seen() const { return completion_seen_; }

  // Saves it now and waits for the answer; false (said why) when the save failed,
  // nullopt on a signal.
  std::optional<bool> Save(const std::string& cache_dir);
  // Once every chunk is stored: whether the cache verified the content against the
  // key. nullopt on a signal.
  std::optional<bool> Verdict();

  // Readers: waits until every piece of [offset, offset + length) is stored (the
  // session's WaitForPieces, woken by the write records); false when keep_waiting
  // says stop (asked about every 100 ms), no more will come (EndWaits) or the file
  // went.
  bool WaitForBytes(std::uint64_t offset, std::uint64_t length,
                    const std::function<bool()>& keep_waiting);
  // Reads through the library; the byte count read.
  std::uint32_t Read(std::uint64_t offset, std::uint32_t length, std::uint8_t* out);
  // Nothing more will be stored (the fetch ended): every wait ends.
  void EndWaits();

 private:
  void MarkStored(std::uint32_t chunk);

  Session& session_;
  const FileHash key_;
  const Layout layout_;
  ChunkLayout chunks_;
  bool verified_ = false;
  bool completion_seen_ = false;

  ToolMutex mutex_;
  std::vector<bool> stored_ QBCLI_GUARDED_BY(mutex_);
  std::uint32_t stored_count_ QBCLI_GUARDED_BY(mutex_) = 0;
  bool ended_ QBCLI_GUARDED_BY(mutex_) = false;
};

// The layout of a file whose check chunks are chunk_length bytes: pieces of the
// largest size from 16 KiB to 256 KiB that divides it, or the whole chunk as one
// piece when none does.
Layout LayoutForChunkLength(std::uint32_t chunk_length);

}  // namespace qbcli
