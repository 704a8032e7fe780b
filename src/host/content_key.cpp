// Keys for hosts, computed by the engine that checks the cache's files
// (util/content_key.h) on a hashing pool of the computation's own: the calling thread
// hashes among the pool's threads and is the only one that reports progress. What the
// engine leaves to its callers is here: where the bytes come from, a failed read turned
// into an error with its reason, the progress callback's schedule, and the statuses.
#include "quorbel/host/content_key.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "platform/platform.h"
#include "util/content_key.h"
#include "util/hashing_pool.h"
#include "util/sha1.h"

namespace quorbel::host {

namespace {

// The bytes of a content as the engine reads them, from any of its threads. A read
// that fails keeps the first failure and raises the stop flag, so that every thread
// stops at its next block: the engine would take the short read for the end of the
// content, and the key of what was read is no key of the file.
class KeySource : public IContentSource {
 public:
  std::atomic<bool>* stop() { return &stop_; }

  // After the work: whether a read failed, with the status and reason for the caller.
  bool Failed(KeyStatus* status, std::string* error) QB_EXCLUDES(mutex_) {
    platform::MutexGuard guard(mutex_);
    if (failure_ == KeyStatus::kOk) return false;
    *status = failure_;
    *error = failure_ == KeyStatus::kNoResources ? "out of memory" : std::move(reason_);
    return true;
  }

 protected:
  ~KeySource() = default;

  // reason: moved in, so recording it cannot fail.
  void Fail(KeyStatus status, std::string* reason) QB_EXCLUDES(mutex_) {
    {
      platform::MutexGuard guard(mutex_);
      if (failure_ == KeyStatus::kOk) {
        failure_ = status;
        if (reason != nullptr) reason_ = std::move(*reason);
      }
    }
    stop_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool> stop_{false};
  platform::Mutex mutex_;
  KeyStatus failure_ QB_GUARDED_BY(mutex_) = KeyStatus::kOk;
  std::string reason_ QB_GUARDED_BY(mutex_);
};

// Bytes in memory, hashed where they are.
class MemorySource final : public KeySource {
 public:
  explicit MemorySource(const void* data) : data_(static_cast<const std::uint8_t*>(data)) {}
  const std::uint8_t* InMemory(std::uint64_t offset, std::size_t) override {
    return data_ + offset;
  }
  std::size_t ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) override {
    std::memcpy(buffer, InMemory(offset, length), length);
    return length;
  }

 private:
  const std::uint8_t* const data_;
};

// An open file, read at offsets below the size it had when it was opened.
class FileSource final : public KeySource {
 public:
  explicit FileSource(const LocalFile& file) : file_(file) {}
  std::size_t ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) override {
    try {
      std::string why;
      if (file_.ReadAt(offset, buffer, length, &why)) return length;
      Fail(KeyStatus::kUnreadable, &why);
    } catch (const std::bad_alloc&) {  // the reason's text
      Fail(KeyStatus::kNoResources, nullptr);
    }
    return 0;
  }

 private:
  const LocalFile& file_;
};

// The progress callback's schedule while the engine works: told after each block of
// the calling thread, it passes the count on once every interval. A refusal raises the
// stop flag; so does a throw, kept to be rethrown once the work has stopped (an
// exception must not cross the engine's frames).
class ProgressSchedule final : public IKeyProgress {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressSchedule(const KeyOptions& options, std::uint64_t total, std::atomic<bool>* stop)
      : progress_(options.progress),
        interval_(options.progress_interval),
        total_(total),
        stop_(stop),
        next_(Clock::now() + interval_) {}

  void Hashed(std::uint64_t bytes) override {
    if (stop_->load(std::memory_order_relaxed)) return;
    if (Clock::now() < next_) return;
    bool go_on = false;
    try {
      go_on = progress_(bytes, total_);
    } catch (...) {
      thrown_ = std::current_exception();
    }
    if (!go_on) {
      stop_->store(true, std::memory_order_release);
      return;
    }
    next_ = Clock::now() + interval_;
  }

  void RethrowAnyThrown() const {
    if (thrown_) std::rethrow_exception(thrown_);
  }

 private:
  const std::function<bool(std::uint64_t, std::uint64_t)>& progress_;
  const std::chrono::milliseconds interval_;
  const std::uint64_t total_;
  std::atomic<bool>* const stop_;
  Clock::time_point next_;
  std::exception_ptr thrown_;
};

KeyStatus ComputeKey(KeySource& source, std::uint64_t size, std::uint32_t chunk_length,
                     const KeyOptions& options, FileHash* key, std::string* error) {
  if (options.progress && !options.progress(0, size)) return KeyStatus::kAbandoned;
  ContentKeyTask task;
  task.source = &source;
  task.length = size;
  task.chunk_length = chunk_length;
  ProgressSchedule schedule(options, size, source.stop());
  // No more threads than blocks to hash: a small content starts none it cannot use.
  const std::uint64_t blocks = (size + kHashBlockBytes - 1) / kHashBlockBytes;
  const unsigned wanted = options.threads != 0 ? options.threads : DefaultHashingThreads();
  const auto threads =
      static_cast<unsigned>(std::min<std::uint64_t>(wanted, std::max<std::uint64_t>(blocks, 1)));
  try {
    // Its threads start with the work and are joined when it goes, before the return.
    CHashingPool pool(threads);
    ComputeContentKeys(&task, 1, &pool, source.stop(), options.progress ? &schedule : nullptr);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return KeyStatus::kNoResources;
  }
  schedule.RethrowAnyThrown();
  KeyStatus failure = KeyStatus::kOk;
  if (source.Failed(&failure, error)) return failure;
  // Nothing else raises the stop flag: the callback refused.
  if (!task.done) return KeyStatus::kAbandoned;
  if (options.progress && !options.progress(size, size)) return KeyStatus::kAbandoned;
  *key = task.key;
  return KeyStatus::kOk;
}

}  // namespace

std::uint32_t CheckChunkLength(std::uint32_t piece_size, std::uint32_t chunk_pieces) {
  return piece_size * chunk_pieces;  // unsigned: wraps as the cache's product does
}

FileHash EmptyContentKey() {
  CSHA digest;
  digest.Final();
  FileHash key{};
  digest.GetDigest(key.bytes);
  return key;
}

KeyStatus ContentKey(const void* data, std::size_t size, std::uint32_t piece_size,
                     std::uint32_t chunk_pieces, FileHash* key, const KeyOptions& options) {
  MemorySource source(data);
  std::string unused;
  return ComputeKey(source, size, CheckChunkLength(piece_size, chunk_pieces), options, key,
                    &unused);
}

KeyStatus FileContentKey(const LocalFile& file, std::uint32_t piece_size,
                         std::uint32_t chunk_pieces, FileHash* key, std::string* error,
                         const KeyOptions& options) {
  if (!file.IsOpen()) {
    *error = "the file is not open";
    return KeyStatus::kUnreadable;
  }
  FileSource source(file);
  return ComputeKey(source, file.Size(), CheckChunkLength(piece_size, chunk_pieces), options,
                    key, error);
}

KeyStatus FileContentKey(const std::string& path, std::uint32_t piece_size,
                         std::uint32_t chunk_pieces, FileHash* key, std::string* error,
                         const KeyOptions& options) {
  LocalFile file;
  if (!file.Open(path, error)) return KeyStatus::kUnreadable;
  return FileContentKey(file, piece_size, chunk_pieces, key, error, options);
}

}  // namespace quorbel::host
