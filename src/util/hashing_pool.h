// A small pool of hashing threads that help whoever computes a content key.
//
// A job is shared between the thread that runs it (the submitter, which always works on
// it itself and so never waits for a busy pool) and up to ThreadCount() - 1 helper
// threads. The helpers start with the first job that can use them, each with a block
// buffer of its own for its whole life, and are joined, never killed, by Shutdown: they
// leave their job at the next block boundary and the submitter finishes what is left.
//
// Locks: the pool's lock comes last in the lock order (center/event_center.h states
// it): whoever submits may hold other locks, and inside the pool's lock only a job's
// own lock is taken (when asking a job whether it wants helpers). Helpers take no lock
// of the store or the event center.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace quorbel {

// Every read and hash of the content check moves at most this many bytes at once, and
// every thread polls for a stop between two such blocks.
constexpr std::size_t kHashBlockBytes = std::size_t{1} << 20;

// Used when nothing else is asked for: the hardware threads, but no more than this.
constexpr unsigned kDefaultMaxHashingThreads = 8;

// The hardware threads this process may run on, at most kDefaultMaxHashingThreads.
unsigned DefaultHashingThreads();

class IHashingJob {
 public:
  // Works on the job until nothing is left to take up for this participant; runs on
  // several threads at once. block: kHashBlockBytes of page-aligned memory owned by the
  // caller for the duration. leave: null for the submitter; for a helper, once it reads
  // true the helper returns at its next block boundary and leaves what it holds to the
  // others (see HasWorkLeft).
  virtual void Work(std::uint8_t* block, const std::atomic<bool>* leave) = 0;
  // How many helpers could be of use at the moment (0: none any more). Called under the
  // pool's lock: may take the job's own lock, nothing else.
  virtual unsigned HelpersWanted() = 0;
  // After every participant has returned: whether helpers that left handed back work
  // that the submitter must still do.
  virtual bool HasWorkLeft() = 0;

 protected:
  ~IHashingJob() = default;
};

class CHashingPool {
 public:
  // threads: hashing threads in all, the submitter of a job included. 0 asks for the
  // value of QUORBEL_CHECK_THREADS when it is a number from 1 to 64, else for the
  // hardware threads, at most kDefaultMaxHashingThreads. Resolved when the helpers
  // start.
  explicit CHashingPool(unsigned threads = 0);
  // Shutdown.
  ~CHashingPool();

  CHashingPool(const CHashingPool&) = delete;
  CHashingPool& operator=(const CHashingPool&) = delete;

  // Runs job on the calling thread with the help of the pool's threads (started on the
  // first call that can use them); returns once the job has no work left and no helper
  // works on it any more. Throws std::bad_alloc, running nothing, when the calling
  // thread's block cannot be had.
  void Run(IHashingJob& job) QB_EXCLUDES(lock_);

  // Asks the helpers to leave their jobs at the next block boundary, and joins them.
  // Jobs under way finish on their submitters. A later Run starts them again.
  void Shutdown() QB_EXCLUDES(lock_);

  // Shuts the helpers down and asks for another number of threads (as the constructor
  // takes it) from their next start.
  void SetThreadCount(unsigned threads) QB_EXCLUDES(lock_);

  // Hashing threads in all as they are (or would be) started now.
  unsigned ThreadCount() QB_EXCLUDES(lock_);

  // A block of kHashBlockBytes for a submitter or a job's own use, from the pool's
  // spares when it has one; empty when the memory cannot be had. Give it back after.
  platform::PageBuffer TakeBlock() QB_EXCLUDES(lock_);
  void GiveBack(platform::PageBuffer block) QB_EXCLUDES(lock_);

 private:
  struct Entry {
    IHashingJob* job;
    unsigned helpers = 0;  // helpers inside job->Work
    bool closed = false;   // no helper joins any more
  };
  static unsigned HelperEntry(void* argument);
  void HelperLoop(std::uint8_t* block) QB_EXCLUDES(lock_);
  // The resolved count; starts the helpers when they are not running.
  unsigned StartLocked() QB_REQUIRES(lock_);
  unsigned ResolvedCountLocked() const QB_REQUIRES(lock_);

  enum class State { kIdle, kRunning, kStopping };

  platform::Mutex lock_;
  platform::ConditionVariable work_posted_;  // helpers wait here for jobs
  platform::ConditionVariable helper_left_;  // submitters wait here for helpers to leave
  State state_ QB_GUARDED_BY(lock_) = State::kIdle;
  unsigned configured_ QB_GUARDED_BY(lock_);
  unsigned running_count_ QB_GUARDED_BY(lock_) = 0;  // in all, while running
  std::vector<platform::ThreadHandle> helpers_ QB_GUARDED_BY(lock_);
  std::vector<Entry*> jobs_ QB_GUARDED_BY(lock_);
  std::vector<platform::PageBuffer> spare_blocks_ QB_GUARDED_BY(lock_);
  // Raised by Shutdown for the helpers; read by them between blocks without the lock.
  std::atomic<bool> leave_{false};
};

}  // namespace quorbel
