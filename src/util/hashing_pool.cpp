/*
 * Shares hashing jobs between the thread that submits them and helper threads started on demand.
 * Run posts an entry on its own stack to the job list, works on the job itself, then closes the
 * entry and waits until no helper is inside it. Helpers sleep on one condition until a job wants
 * them and signal another when the last of them leaves a job. One lock guards the list, the counts
 * and the spare blocks, but it is released while hashing. Shutdown joins the helpers, and a later
 * Run may start new ones.
 */
#include "util/hashing_pool.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

namespace quorbel {

namespace {

constexpr unsigned kMostThreads = 64;
// Spare blocks kept for submitters and jobs beyond the helpers' own.
constexpr std::size_t kMostSpareBlocks = 8;

// QUORBEL_CHECK_THREADS, when it holds a number from 1 to kMostThreads; else 0.
unsigned ThreadsFromEnvironment() {
  const char* text = std::getenv("QUORBEL_CHECK_THREADS");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  // The whole text must be the number: "8x" stops at the x and is refused. "-1" wraps to a huge
  // unsigned value and fails the upper bound.
  if (*end != '\0' || value < 1 || value > kMostThreads) return 0;
  return static_cast<unsigned>(value);
}

}  // namespace

unsigned DefaultHashingThreads() {
  return std::max(1u, std::min(platform::HardwareThreadCount(), kDefaultMaxHashingThreads));
}

CHashingPool::CHashingPool(unsigned threads) {
  platform::MutexGuard guard(lock_);
  configured_ = std::min(threads, kMostThreads);
}

CHashingPool::~CHashingPool() { Shutdown(); }

unsigned CHashingPool::ResolvedCountLocked() const {
  if (configured_ != 0) return configured_;
  if (const unsigned from_environment = ThreadsFromEnvironment()) return from_environment;
  return DefaultHashingThreads();
}

unsigned CHashingPool::ThreadCount() {
  platform::MutexGuard guard(lock_);
  // While running this is what really started, which can be fewer than asked for.
  return state_ == State::kRunning ? running_count_ : ResolvedCountLocked();
}

void CHashingPool::SetThreadCount(unsigned threads) {
  Shutdown();
  platform::MutexGuard guard(lock_);
  configured_ = std::min(threads, kMostThreads);
}

unsigned CHashingPool::StartLocked() {
  if (state_ == State::kRunning) return running_count_;
  // While a Shutdown joins the helpers, jobs run on their submitters alone.
  if (state_ == State::kStopping) return 1;
  // At least 1 from whichever source, so count - 1 below cannot wrap.
  unsigned count = ResolvedCountLocked();
  try {
    helpers_.reserve(count - 1);  // so that recording a started helper cannot fail
  } catch (...) {
    // With no room to record handles, the loop below starts nobody and the submitter works alone.
    count = 1;
  }
  running_count_ = 1;
  state_ = State::kRunning;
  for (unsigned i = 1; i < count; ++i) {
    platform::ThreadHandle handle = 0;
    std::uint32_t id = 0;
    // Fewer helpers when one cannot be started; the work gets done all the same.
    if (!platform::StartThread(&CHashingPool::HelperEntry, this, &handle, &id)) break;
    helpers_.push_back(handle);
    ++running_count_;
  }
  return running_count_;
}

unsigned CHashingPool::HelperEntry(void* argument) {
  // The helper's block for its whole life: allocated (and its pages touched) once.
  platform::PageBuffer block(kHashBlockBytes);
  if (block.data() != nullptr) static_cast<CHashingPool*>(argument)->HelperLoop(block.data());
  return 0;
}

void CHashingPool::HelperLoop(std::uint8_t* block) {
  lock_.Lock();
  while (state_ == State::kRunning && !leave_.load(std::memory_order_acquire)) {
    Entry* chosen = nullptr;
    for (Entry* entry : jobs_) {
      if (!entry->closed && entry->job->HelpersWanted() > entry->helpers) {
        chosen = entry;
        break;
      }
    }
    if (chosen == nullptr) {
      // The wait releases the lock; after waking, the loop checks the state and the job list
      // afresh, so a wakeup without work does no harm.
      work_posted_.Wait(lock_);
      continue;
    }
    // Counted before the lock is released: the entry lives on the stack of Run, which cannot
    // return while this count is above zero.
    ++chosen->helpers;
    lock_.Unlock();
    chosen->job->Work(block, &leave_);
    lock_.Lock();
    if (--chosen->helpers == 0) helper_left_.NotifyAll();
  }
  lock_.Unlock();
}

void CHashingPool::Run(IHashingJob& job) {
  platform::PageBuffer block = TakeBlock();
  if (block.data() == nullptr) throw std::bad_alloc();
  Entry entry{&job};
  bool posted = false;
  {
    platform::MutexGuard guard(lock_);
    if (StartLocked() > 1) {
      try {
        jobs_.push_back(&entry);
        // Only a recorded entry counts as posted; if the list cannot grow, the job runs on this
        // thread alone.
        posted = true;
      } catch (...) {
      }
    }
  }
  if (posted) work_posted_.NotifyAll();
  // A second round happens only when leaving helpers handed work back. The entry is closed by
  // then, so no helper joins that round and this thread finishes the rest.
  for (;;) {
    job.Work(block.data(), nullptr);
    if (posted) {
      platform::MutexGuard guard(lock_);
      // Everything has been taken up; those still at it finish or hand back.
      entry.closed = true;
      while (entry.helpers != 0) helper_left_.Wait(lock_);
    }
    if (!job.HasWorkLeft()) break;
  }
  if (posted) {
    platform::MutexGuard guard(lock_);
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &entry));
  }
  GiveBack(std::move(block));
}

void CHashingPool::Shutdown() {
  std::vector<platform::ThreadHandle> helpers;
  {
    platform::MutexGuard guard(lock_);
    if (state_ != State::kRunning) return;
    state_ = State::kStopping;
    leave_.store(true, std::memory_order_release);
    // Taken out of the member so that the joins run without the lock, which helpers need in order
    // to leave their loop.
    helpers.swap(helpers_);
  }
  // Wakes the idle helpers, which would otherwise sleep on and block the joins.
  work_posted_.NotifyAll();
  for (platform::ThreadHandle helper : helpers) platform::JoinThread(helper);
  platform::MutexGuard guard(lock_);
  state_ = State::kIdle;
  running_count_ = 0;
  // Lowered only after all joins, so no old helper can miss it, and under the lock, so helpers
  // started next do not see it raised.
  leave_.store(false, std::memory_order_release);
  spare_blocks_.clear();
}

platform::PageBuffer CHashingPool::TakeBlock() {
  {
    platform::MutexGuard guard(lock_);
    if (!spare_blocks_.empty()) {
      platform::PageBuffer block = std::move(spare_blocks_.back());
      spare_blocks_.pop_back();
      return block;
    }
  }
  return platform::PageBuffer(kHashBlockBytes);
}

void CHashingPool::GiveBack(platform::PageBuffer block) {
  // TakeBlock hands out spares unchecked, so only full-size blocks may be kept.
  if (block.data() == nullptr || block.size() != kHashBlockBytes) return;
  platform::MutexGuard guard(lock_);
  if (spare_blocks_.size() >= kMostSpareBlocks) return;
  try {
    spare_blocks_.push_back(std::move(block));
  } catch (...) {
    // Not kept; freed as it goes.
  }
}

}  // namespace quorbel
