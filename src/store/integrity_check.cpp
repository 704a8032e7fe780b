// The validity refresh: the valid bitmap follows the have bitmap while pieces are
// missing; once all are present the content is checked against the key.
//
// The key is SHA-1 over the SHA-1 digests of the check chunks (pieces per check chunk
// times piece size bytes, the 32-bit product, the last chunk possibly shorter), taken
// from the bytes of the data file below the declared file size (fewer where the data
// file is shorter): bytes an earlier version stored past the end take no part.
//
// The check runs under the object's lock on the calling thread, which shares the
// hashing with the threads of the check context's pool. Those read the data file
// through positional reads of this object's stream and take no lock of the store: the
// caller holds the object's lock for the whole check, so nothing writes, moves or
// closes the stream meanwhile.
#include <algorithm>
#include <chrono>
#include <new>
#include <vector>

#include "store/cache_file.h"
#include "util/content_key.h"
#include "util/file_hash_util.h"
#include "util/hashing_pool.h"

namespace quorbel {

namespace {

// The data file as the content check reads it.
class DataFileSource final : public IContentSource {
 public:
  explicit DataFileSource(std::FILE* file) : file_(file) {}
  std::size_t ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) override {
    return platform::ReadBytesAt(file_, offset, buffer, length);
  }

 private:
  std::FILE* const file_;
};

// Bytes already read, for the checks the directory scan runs side by side: hashed where
// they are.
class BytesSource final : public IContentSource {
 public:
  BytesSource(const std::uint8_t* bytes, std::size_t length) : bytes_(bytes), length_(length) {}
  const std::uint8_t* InMemory(std::uint64_t offset, std::size_t length) override {
    return offset <= length_ && length <= length_ - offset ? bytes_ + offset : nullptr;
  }
  std::size_t ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) override {
    if (offset >= length_) return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, length_ - offset));
    std::copy(bytes_ + offset, bytes_ + offset + n, buffer);
    return n;
  }

 private:
  const std::uint8_t* const bytes_;
  const std::size_t length_;
};

CHashingPool* PoolOf(const CheckContext* check) {
  return check != nullptr ? check->pool : nullptr;
}

// Asked on the thread that runs the check.
const CStopDeadline* DeadlineOf(const CheckContext* check) {
  return check != nullptr && check->deadlines != nullptr ? check->deadlines->ForCallingThread()
                                                         : nullptr;
}

// The hashing threads a check can use, the calling thread's included.
unsigned ThreadsOf(const CheckContext* check) {
  CHashingPool* pool = PoolOf(check);
  return pool != nullptr ? pool->ThreadCount() : 1;
}

// How long a check ran: the milliseconds since it began, as a clock that does not jump
// counts them.
class CheckTimer {
 public:
  std::uint64_t Milliseconds() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start_)
                                          .count());
  }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

void CCacheFile::RefreshValidityLocked(bool defer_small_check) {
  // The verdict of the content that was there before, if any, no longer holds; a check
  // that cannot run for want of memory leaves none either.
  last_check_ = CheckVerdict();
  if (!have_.AllSet()) {
    valid_.CopyFrom(have_);
    return;
  }
  // Nothing is trusted while the check waits to be run with others.
  if (defer_small_check && DeferSmallCheckLocked()) {
    valid_.ClearAll();
    return;
  }
  // Anything short of a full match, an abandoned check included, leaves nothing
  // trusted; the next OpenAndVerify checks again. The have bitmap is never touched.
  if (CheckContentLocked() == CheckVerdict::Outcome::kMatch) {
    valid_.SetAll();
  } else {
    valid_.ClearAll();
  }
}

std::uint64_t CCacheFile::CheckedLengthLocked() {
  // The bytes below the file size, or those the data file holds when it is shorter. A
  // length that cannot be learnt is taken as the file size: reads then end where the
  // data file does.
  std::uint64_t length = file_size_;
  std::uint64_t on_disk = 0;
  if (platform::FileSize(data_file_, &on_disk)) length = std::min(length, on_disk);
  return length;
}

std::uint32_t CCacheFile::ChunkLengthLocked() const {
  return chunk_pieces_ * piece_size_;  // wraps as 32-bit
}

bool CCacheFile::DeferSmallCheckLocked() {
  const std::uint64_t length = CheckedLengthLocked();
  // A content without a chunk needs no reading; a large one is checked at once, with
  // its own chunks side by side.
  if (length == 0 || length > kHashBlockBytes || ChunkLengthLocked() == 0) return false;
  std::unique_ptr<PendingContent> pending(new (std::nothrow) PendingContent);
  if (pending == nullptr) return false;
  pending->bytes = platform::PageBuffer(static_cast<std::size_t>(length));
  if (pending->bytes.data() == nullptr) return false;
  pending->length = platform::ReadBytesAt(data_file_, 0, pending->bytes.data(),
                                          static_cast<std::size_t>(length));
  pending_ = std::move(pending);
  return true;
}

void CCacheFile::CheckPendingTogether(CCacheFile* const* files, std::size_t count,
                                      const CheckContext* check) {
  struct Pending {
    CCacheFile* file;
    std::unique_ptr<PendingContent> content;
    std::unique_ptr<BytesSource> source;
  };
  {
    std::vector<Pending> pending;
    std::vector<ContentKeyTask> tasks;
    pending.reserve(count);
    tasks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      CCacheFile* file = files[i];
      if (file == nullptr) continue;
      platform::LockGuard guard(file->lock_);
      if (file->pending_ == nullptr) continue;
      Pending entry{file, std::move(file->pending_), nullptr};
      entry.source.reset(new BytesSource(entry.content->bytes.data(), entry.content->length));
      ContentKeyTask task;
      task.source = entry.source.get();
      task.length = entry.content->length;
      task.chunk_length = file->ChunkLengthLocked();
      tasks.push_back(task);
      pending.push_back(std::move(entry));
    }
    const CheckTimer timer;
    ComputeContentKeys(tasks.data(), tasks.size(), PoolOf(check), nullptr, nullptr,
                       DeadlineOf(check));
    // Checked side by side: each took as long as the group.
    const std::uint64_t milliseconds = timer.Milliseconds();
    const unsigned threads = ThreadsOf(check);
    for (std::size_t i = 0; i < pending.size(); ++i) {
      CCacheFile* file = pending[i].file;
      platform::LockGuard guard(file->lock_);
      const bool match = tasks[i].done && FileHashEqual(tasks[i].key, file->key_);
      // The valid bitmap is clear since the open; only a match sets it.
      if (match && (file->state_ == FILE_STATE_OPEN || file->state_ == FILE_STATE_WRITABLE) &&
          file->have_.AllSet()) {
        file->valid_.SetAll();
      }
      file->NoteCheckLocked(!tasks[i].done ? CheckVerdict::Outcome::kAbandoned
                            : match        ? CheckVerdict::Outcome::kMatch
                                           : CheckVerdict::Outcome::kMismatch,
                            tasks[i].length, milliseconds, threads);
    }
  }
}

CheckVerdict::Outcome CCacheFile::CheckContentLocked() {
  DataFileSource source(data_file_);
  ContentKeyTask task;
  task.source = &source;
  task.length = CheckedLengthLocked();
  task.chunk_length = ChunkLengthLocked();
  // Without memory for its work the check cannot run, which says nothing about the
  // content: std::bad_alloc fails the operation that asked for it (the valid bitmap is
  // left as it was), where a verdict of "no match" would brand a good file for good.
  const CheckTimer timer;
  ComputeContentKeys(&task, 1, PoolOf(check_), nullptr, nullptr, DeadlineOf(check_));
  using Outcome = CheckVerdict::Outcome;
  const Outcome outcome = !task.done                      ? Outcome::kAbandoned
                          : FileHashEqual(task.key, key_) ? Outcome::kMatch
                                                          : Outcome::kMismatch;
  NoteCheckLocked(outcome, task.length, timer.Milliseconds(), ThreadsOf(check_));
  return outcome;
}

}  // namespace quorbel
