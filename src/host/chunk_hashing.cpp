#include "host/chunk_hashing.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/aligned_buffer.h"
#include "host/host_mutex.h"
#include "util/sha1.h"

namespace quorbel::host::detail {

namespace {

constexpr std::uint64_t kRunBytes = std::uint64_t{4} << 20;
// Tiny chunks: a run still holds at most this many digests.
constexpr std::uint64_t kMaxRunChunks = 8192;
constexpr unsigned kMaxDefaultThreads = 8;
// However many a caller asks for.
constexpr unsigned kMaxThreads = 64;
constexpr std::size_t kDigestBytes = 20;

unsigned DefaultThreads() {
  const unsigned hardware = std::thread::hardware_concurrency();
  return std::clamp(hardware, 1u, kMaxDefaultThreads);
}

// How the content is cut.
struct Plan {
  std::uint64_t size = 0;
  std::uint32_t chunk_length = 0;
  std::uint64_t chunks = 0;
  std::uint64_t run_chunks = 0;
  std::uint64_t runs = 0;

  Plan(std::uint64_t content_size, std::uint32_t length)
      : size(content_size), chunk_length(length) {
    chunks = (size + chunk_length - 1) / chunk_length;
    run_chunks = std::clamp<std::uint64_t>((kRunBytes + chunk_length - 1) / chunk_length, 1,
                                           kMaxRunChunks);
    runs = (chunks + run_chunks - 1) / run_chunks;
  }
  std::uint64_t FirstChunk(std::uint64_t run) const { return run * run_chunks; }
  std::uint64_t ChunkCount(std::uint64_t run) const {
    return std::min(run_chunks, chunks - FirstChunk(run));
  }
};

// The digests of one run's chunks, 20 bytes each, in chunk order.
struct RunDigests {
  std::vector<std::uint8_t> bytes;
  std::uint64_t count = 0;
};

// Hashes the chunks of one run. False when a read failed (reason in *error) or stop
// was set (checked between blocks).
bool HashRun(const Plan& plan, std::uint64_t run, const ChunkSource& source,
             std::uint8_t* scratch, const std::atomic<bool>& stop,
             std::atomic<std::uint64_t>& hashed, RunDigests* out, std::string* error) {
  const std::uint64_t first = plan.FirstChunk(run);
  out->count = plan.ChunkCount(run);
  out->bytes.resize(static_cast<std::size_t>(out->count) * kDigestBytes);
  const std::uint64_t begin = first * plan.chunk_length;
  const std::uint64_t end = std::min(plan.size, (first + out->count) * plan.chunk_length);

  CSHA chunk;
  std::uint32_t in_chunk = 0;  // bytes of the current chunk hashed so far
  std::uint8_t* digest = out->bytes.data();
  auto finish_chunk = [&] {
    chunk.Final();
    chunk.GetDigest(digest);
    digest += kDigestBytes;
    chunk.Reset();
    in_chunk = 0;
  };
  for (std::uint64_t at = begin; at < end;) {
    if (stop.load(std::memory_order_relaxed)) return false;
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, end - at));
    const std::uint8_t* bytes = source.Bytes(at, length, scratch, error);
    if (bytes == nullptr) return false;
    for (std::size_t used = 0; used < length;) {
      const auto take = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(length - used, plan.chunk_length - in_chunk));
      chunk.Update(bytes + used, take);
      in_chunk += take;
      used += take;
      if (in_chunk == plan.chunk_length) finish_chunk();
    }
    at += length;
    hashed.fetch_add(length, std::memory_order_relaxed);
  }
  if (in_chunk != 0) finish_chunk();  // the short last chunk of the content
  return true;
}

// One computation on several threads: the hashing threads claim runs, the calling
// thread combines them.
class ParallelJob {
 public:
  ParallelJob(const Plan& plan, const ChunkSource& source, unsigned threads)
      : plan_(plan), source_(source), window_(2 * static_cast<std::uint64_t>(threads)),
        slots_(static_cast<std::size_t>(window_)), done_(static_cast<std::size_t>(window_)) {}

  ~ParallelJob() { StopAndJoin(); }

  // Starts up to threads hashing threads; false when not even one could be started.
  bool Start(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      try {
        workers_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        break;  // go on with the threads there are
      }
    }
    return !workers_.empty();
  }

  // Folds every run into outer, in order. Calls options.progress between waits.
  KeyStatus Combine(CSHA* outer, const KeyOptions& options, std::string* error) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point next_report = Clock::now() + options.progress_interval;
    for (std::uint64_t run = 0; run < plan_.runs; ++run) {
      const std::size_t slot = static_cast<std::size_t>(run % window_);
      for (;;) {
        bool ready;
        {
          HostLock lock(mutex_);
          if (!done_[slot] && !failed_) {
            if (options.progress) {
              run_done_.wait_until(mutex_, next_report);
            } else {
              run_done_.wait(mutex_);
            }
          }
          if (failed_) {
            *error = error_;
            return failure_;
          }
          ready = done_[slot];
        }
        if (options.progress && Clock::now() >= next_report) {
          if (!options.progress(hashed_.load(std::memory_order_relaxed), plan_.size)) {
            return KeyStatus::kAbandoned;
          }
          next_report = Clock::now() + options.progress_interval;
        }
        if (ready) break;
      }
      const RunDigests& digests = slots_[slot];
      outer->Update(digests.bytes.data(), static_cast<std::uint32_t>(digests.bytes.size()));
      {
        HostLock lock(mutex_);
        done_[slot] = false;
        next_combine_ = run + 1;
      }
      room_.notify_all();
    }
    return KeyStatus::kOk;
  }

  void StopAndJoin() {
    stop_.store(true);
    {
      HostLock lock(mutex_);  // so that no thread misses the wake-up between test and wait
    }
    room_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
  }

 private:
  void Work() {
    try {
      std::unique_ptr<AlignedBuffer> scratch;
      if (source_.NeedsScratch()) scratch = std::make_unique<AlignedBuffer>(kBlockBytes);
      for (;;) {
        std::uint64_t run;
        {
          HostLock lock(mutex_);
          while (!stop_.load() && next_claim_ < plan_.runs &&
                 next_claim_ >= next_combine_ + window_) {
            room_.wait(mutex_);
          }
          if (stop_.load() || next_claim_ >= plan_.runs) return;
          run = next_claim_++;
        }
        const std::size_t slot = static_cast<std::size_t>(run % window_);
        std::string why;
        // The slot is this thread's alone until it is marked done: the run window_
        // later, its only other user, cannot be claimed before this one is combined.
        if (!HashRun(plan_, run, source_, scratch ? scratch->data() : nullptr, stop_, hashed_,
                     &slots_[slot], &why)) {
          if (!stop_.load()) Fail(KeyStatus::kUnreadable, why);
          return;
        }
        {
          HostLock lock(mutex_);
          done_[slot] = true;
        }
        run_done_.notify_one();
      }
    } catch (const std::bad_alloc&) {
      Fail(KeyStatus::kNoResources, "out of memory");
    }
  }

  void Fail(KeyStatus status, const std::string& why) {
    {
      HostLock lock(mutex_);
      if (!failed_) {
        failed_ = true;
        failure_ = status;
        error_ = why;
      }
      stop_.store(true);
    }
    run_done_.notify_one();
    room_.notify_all();
  }

  const Plan plan_;
  const ChunkSource& source_;
  const std::uint64_t window_;
  // slots_[i] belongs to the thread hashing its run until done_[i] is set, then to
  // the combining thread until done_[i] is cleared.
  std::vector<RunDigests> slots_;

  HostMutex mutex_;
  HostCondition run_done_;  // a run was finished, or the work failed
  HostCondition room_;      // the window moved on, or the work is to stop
  std::vector<bool> done_ QB_GUARDED_BY(mutex_);
  std::uint64_t next_claim_ QB_GUARDED_BY(mutex_) = 0;
  std::uint64_t next_combine_ QB_GUARDED_BY(mutex_) = 0;
  bool failed_ QB_GUARDED_BY(mutex_) = false;
  KeyStatus failure_ QB_GUARDED_BY(mutex_) = KeyStatus::kOk;
  std::string error_ QB_GUARDED_BY(mutex_);

  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> hashed_{0};
  std::vector<std::thread> workers_;
};

FileHash Finish(CSHA* outer) {
  outer->Final();
  FileHash key{};
  outer->GetDigest(key.bytes);
  return key;
}

}  // namespace

KeyStatus HashChunks(std::uint64_t size, std::uint32_t chunk_length, const ChunkSource& source,
                     const KeyOptions& options, FileHash* key, std::string* error) {
  try {
    CSHA outer;
    if (options.progress && !options.progress(0, size)) return KeyStatus::kAbandoned;
    if (size != 0 && chunk_length != 0) {
      const Plan plan(size, chunk_length);
      const unsigned wanted =
          options.threads != 0 ? std::min(options.threads, kMaxThreads) : DefaultThreads();
      const auto threads =
          static_cast<unsigned>(std::min<std::uint64_t>(wanted, plan.runs));
      if (threads == 1 && !options.progress) {
        // Nothing to share: the calling thread does it all.
        std::unique_ptr<AlignedBuffer> scratch;
        if (source.NeedsScratch()) scratch = std::make_unique<AlignedBuffer>(kBlockBytes);
        const std::atomic<bool> never{false};
        std::atomic<std::uint64_t> hashed{0};
        RunDigests digests;
        for (std::uint64_t run = 0; run < plan.runs; ++run) {
          if (!HashRun(plan, run, source, scratch ? scratch->data() : nullptr, never, hashed,
                       &digests, error)) {
            return KeyStatus::kUnreadable;
          }
          outer.Update(digests.bytes.data(), static_cast<std::uint32_t>(digests.bytes.size()));
        }
      } else {
        ParallelJob job(plan, source, threads);
        if (!job.Start(threads)) {
          *error = "cannot start a hashing thread";
          return KeyStatus::kNoResources;
        }
        const KeyStatus status = job.Combine(&outer, options, error);
        if (status != KeyStatus::kOk) return status;
      }
    }
    *key = Finish(&outer);
    if (options.progress && !options.progress(size, size)) return KeyStatus::kAbandoned;
    return KeyStatus::kOk;
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return KeyStatus::kNoResources;
  }
}

}  // namespace quorbel::host::detail
