/*
 * Keeps one file in the cache library and tracks which of its chunks are stored. Open asks the
 * library for the file and turns its bitmap of pieces into whole chunks; Write then posts chunks,
 * and Pump collects the answers and marks the chunks they name. Verification is learned in Open,
 * from a completion record seen in Pump, or by asking in Verdict. Reader threads wait and read by
 * byte range, which is converted to pieces here. The mutex covers the stored marks, their count
 * and the end flag, while verified_ and completion_seen_ have no lock and belong to the session's
 * thread.
 */
#include "fetch_cache.h"

#include <algorithm>

#include "command_support.h"
#include "output.h"
#include "units.h"

namespace qbcli {

namespace {

// While a fetch runs the file is closed (which saves its info file) this often, as put
// does, so that a fetch killed outright resumes from the last save.
constexpr std::uint32_t kSmallestPiece = 16 * 1024;
constexpr std::uint32_t kLargestPiece = 256 * 1024;

}  // namespace

// Tries piece sizes downwards one byte at a time, so the first divisor found is the largest. A
// chunk of 1 MiB gives 4 pieces of 256 KiB, and one of 384 KiB gives 2 of 192 KiB. A chunk of
// 10000 bytes is under the smallest piece, so the loop never runs and the chunk is its own piece.
Layout LayoutForChunkLength(std::uint32_t chunk_length) {
  for (std::uint32_t piece = std::min(kLargestPiece, chunk_length); piece >= kSmallestPiece; --piece) {
    if (chunk_length % piece == 0) return Layout{piece, chunk_length / piece};
  }
  return Layout{chunk_length, 1};
}

FetchCache::FetchCache(Session& session, const FileHash& key, std::uint64_t size,
                       const Layout& layout)
    : session_(session), key_(key), layout_(layout) {
  chunks_.size = size;
  chunks_.chunk_length = layout.piece_size * layout.chunk_pieces;
  // Rounds up, so a short tail gets its own chunk: 2.5 MiB in chunks of 1 MiB makes 3. A size of 0
  // makes none.
  chunks_.chunks = static_cast<std::uint32_t>((size + chunks_.chunk_length - 1) / chunks_.chunk_length);
  ToolLock lock(mutex_);
  stored_.assign(chunks_.chunks, false);
}

FetchCache::Opened FetchCache::Open(const std::string& cache_dir) {
  IQuorbel* module = session_.module();
  const std::uint32_t pieces = static_cast<std::uint32_t>(
      (chunks_.size + layout_.piece_size - 1) / layout_.piece_size);
  const std::uint32_t create_id =
      module->OpenCacheFile(&key_, static_cast<std::uint32_t>(chunks_.size), layout_.piece_size,
                            layout_.chunk_pieces, std::string(), std::vector<FileHash>(), 0);
  std::unique_ptr<CFileCreateEvent> created = session_.WaitFor<CFileCreateEvent>(create_id);
  if (!created) return Opened::kInterrupted;
  const std::string key_text = KeyToText(key_);
  if (created->result != 1) {
    PrintError("the cache cannot create a file for %s in %s: %s", key_text.c_str(),
               cache_dir.c_str(), session_.Reason(create_id).c_str());
    return Opened::kFailed;
  }
  if (created->bitmap.bit_count == 0 && pieces != 0) {
    PrintError("the cache cannot use a file for %s in %s: its data file can be neither opened "
               "nor created",
               key_text.c_str(), cache_dir.c_str());
    return Opened::kFailed;
  }
  std::optional<Bitmaps> bitmaps;
  // A partly filled bitmap in the expected layout cannot belong to a complete file, so the extra
  // query is made only when the layout differs or every bit is set.
  if (created->bitmap.bit_count != pieces || created->bitmap.AllSet()) {
    bitmaps = QueryBitmaps(session_, key_);
    if (!bitmaps) return Opened::kInterrupted;
    verified_ = bitmaps->found && bitmaps->valid.bit_count != 0 && bitmaps->valid.AllSet();
    // An empty file has no piece to check and counts as verified. A verified file is accepted even
    // in another layout, because no more chunks need to be written to it.
    if (verified_ || pieces == 0) {
      verified_ = true;
      ToolLock lock(mutex_);
      stored_.assign(chunks_.chunks, true);
      stored_count_ = chunks_.chunks;
      return Opened::kOk;
    }
  }
  if (created->bitmap.bit_count != pieces) {
    PrintError("the cache holds %s as %u pieces, not as %u pieces of %s, and it does not verify",
               key_text.c_str(), created->bitmap.bit_count, pieces,
               SizeText(layout_.piece_size).c_str());
    return Opened::kOtherLayout;
  }
  // Every piece present but the content did not verify: nothing stored is trusted.
  if (bitmaps) return Opened::kOk;
  for (std::uint32_t c = 0; c < chunks_.chunks; ++c) {
    const std::uint32_t first = c * layout_.chunk_pieces;
    // The last chunk may have fewer pieces: with 4 per chunk and 10 pieces, chunk 2 covers only
    // pieces 8 and 9. A chunk with even one piece missing stays unmarked and is fetched whole.
    const std::uint32_t end = std::min(pieces, first + layout_.chunk_pieces);
    bool whole = true;
    for (std::uint32_t p = first; p < end && whole; ++p) whole = created->bitmap.TestBit(p);
    if (whole) MarkStored(c);
  }
  return Opened::kOk;
}

void FetchCache::MarkStored(std::uint32_t chunk) {
  ToolLock lock(mutex_);
  // A chunk may be reported again; counting it twice would put stored_count_ above the number of
  // chunks.
  if (stored_[chunk]) return;
  stored_[chunk] = true;
  ++stored_count_;
}

bool FetchCache::Stored(std::uint32_t chunk) {
  ToolLock lock(mutex_);
  return stored_[chunk];
}

std::uint32_t FetchCache::StoredCount() {
  ToolLock lock(mutex_);
  return stored_count_;
}

void FetchCache::Write(std::uint32_t chunk, SharedBuffer bytes) {
  const std::uint32_t length = chunks_.Length(chunk);
  // The chunk number travels as the request's context and comes back in the write record, which is
  // how Pump knows which chunk was answered.
  session_.module()->WriteCacheFile(&key_, static_cast<std::uint32_t>(chunks_.Offset(chunk)),
                                    length, std::move(bytes), chunk);
}

bool FetchCache::Pump(
    std::chrono::milliseconds timeout,
    const std::function<void(std::uint32_t chunk, bool ok, const std::string& reason)>&
        on_answer) {
  std::chrono::milliseconds wait = timeout;
  for (;;) {
    std::unique_ptr<Event> next = session_.Next(wait);
    if (g_interrupted.load()) return false;
    if (!next) return true;
    // Only the first wait may block. After one record the loop just drains what is already queued,
    // and returns true once the queue is empty.
    wait = std::chrono::milliseconds(0);
    const quorbel::host::RecordHeader header = quorbel::host::HeaderOf(next.get());
    if (header.type == EVENT_FILE_WRITE && SameKey(header.key, key_)) {
      const bool ok = header.result == 1;
      // Marked before on_answer runs, so the callback already sees the chunk in Stored and
      // StoredCount.
      if (ok) MarkStored(header.context);
      // The record goes first: it holds the chunk's bytes.
      next.reset();
      // A refusal's reason is the failure record that follows it.
      on_answer(header.context, ok, ok ? std::string() : session_.Reason(header.request_id));
    } else if (header.type == EVENT_FILE_COMPLETE && SameKey(header.key, key_)) {
      completion_seen_ = true;
    }
  }
}

std::optional<bool> FetchCache::Save(const std::string& cache_dir) {
  const Status saved = session_.host().Save(key_);
  if (saved.code() == Status::Code::kAborted) return std::nullopt;
  if (!saved.ok()) {
    PrintError("the cache could not save %s in %s: its pieces are stored but the next run "
               "will not find them: %s",
               KeyToText(key_).c_str(), cache_dir.c_str(), saved.ToString().c_str());
    return false;
  }
  return true;
}

std::optional<bool> FetchCache::Verdict() {
  if (completion_seen_ || verified_) return true;
  // Queue order: this answer comes after the completion record of the last write.
  std::optional<Bitmaps> state = QueryBitmaps(session_, key_);
  if (!state) return std::nullopt;
  // Takes out what the query left in the queue, looking only for the completion record.
  while (std::unique_ptr<Event> late = session_.Next(std::chrono::milliseconds(0))) {
    const quorbel::host::RecordHeader header = quorbel::host::HeaderOf(late.get());
    if (header.type == EVENT_FILE_COMPLETE && SameKey(header.key, key_)) completion_seen_ = true;
  }
  return completion_seen_ || (state->valid.bit_count != 0 && state->valid.AllSet());
}

bool FetchCache::WaitForBytes(std::uint64_t offset, std::uint64_t length,
                              const std::function<bool()>& keep_waiting) {
  if (length == 0) return true;
  const auto first = static_cast<std::uint32_t>(offset / layout_.piece_size);
  // The last byte decides the last piece: with pieces of 262144 bytes, offset 262000 and length
  // 200 end at byte 262199, so pieces 0 and 1 are both needed. A length of 0 would underflow here,
  // hence the early return.
  const auto last = static_cast<std::uint32_t>((offset + length - 1) / layout_.piece_size);
  for (;;) {
    // Woken by the record of the write that stores the last missing piece.
    const Status present = session_.host().WaitForPieces(key_, first, last - first + 1,
                                                         std::chrono::milliseconds(100));
    if (present.ok()) return true;
    if (present.code() != Status::Code::kTimedOut) return false;
    {
      // Looked at only after a wait times out, so EndWaits takes effect within about 100 ms, and
      // pieces already present still count as success.
      ToolLock lock(mutex_);
      if (ended_) return false;
    }
    if (!keep_waiting()) return false;
  }
}

std::uint32_t FetchCache::Read(std::uint64_t offset, std::uint32_t length, std::uint8_t* out) {
  const std::uint32_t n = session_.module()->ReadCacheFileSync(
      &key_, static_cast<std::uint32_t>(offset), length, out);
  return std::min(n, length);
}

void FetchCache::EndWaits() {
  ToolLock lock(mutex_);
  ended_ = true;
}

}  // namespace qbcli
