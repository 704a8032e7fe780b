#include "center/thread.h"

#include <algorithm>
#include <new>

namespace quorbel {

namespace {
// Stop raises the abandon flag for this many of its last 10 ms steps: time enough for
// a long step to give up between two blocks and for the body to reach its stop check.
constexpr std::uint32_t kAbandonSteps = 5;
}  // namespace

struct CThread::EntryArgument {
  CThread* self;
  std::uint64_t generation;
  // The thread's share of the object, when it is owned through a std::shared_ptr.
  std::shared_ptr<CThread> keep_alive;
};

CThread::CThread() = default;

CThread::~CThread() { Stop(1000); }

void CThread::Run() {}

bool CThread::Start() {
  platform::ThreadHandle finished = 0;
  std::uint64_t generation;
  {
    platform::LockGuard guard(lock_);
    if (state_ != THREAD_STOPPED) return false;
    // A body still on record here was given up on by a forced end and runs on; it
    // must go on hearing "return" once a new body runs. (Only a failed allocation
    // can refuse the start here, before anything has changed.)
    if (body_thread_ != 0) {
      try {
        abandoned_bodies_.push_back(body_thread_);
      } catch (...) {
        return false;
      }
      body_thread_ = 0;
    }
    state_ = THREAD_STARTING;
    id_ = 0;
    handle_ = 0;
    // A body that returned by itself leaves its thread to be joined here.
    finished = join_handle_;
    join_handle_ = 0;
    generation = ++generation_;
    abandon_flag_.store(false, std::memory_order_release);
  }
  // That thread has left its body and cleared its state; it is at most returning
  // from its entry function now, so the join is short.
  platform::JoinThread(finished);

  auto* argument = new (std::nothrow) EntryArgument{this, generation, weak_from_this().lock()};
  platform::ThreadHandle handle = 0;
  std::uint32_t id = 0;
  // The thread is created without the lock: it takes the lock itself at once.
  if (argument == nullptr ||
      !platform::StartThread(&CThread::ThreadEntry, argument, &handle, &id)) {
    delete argument;
    platform::LockGuard guard(lock_);
    // Unless a forced end has taken the object over meanwhile (it already set
    // THREAD_STOPPED and moved on), there is no thread.
    if (generation_ == generation) state_ = THREAD_STOPPED;
    return false;
  }

  bool abandoned = false;
  {
    platform::LockGuard guard(lock_);
    if (generation_ == generation) {
      join_handle_ = handle;
      // The new thread may already have run its body to the end and cleared handle
      // and id; they are recorded only while it has not.
      if (state_ != THREAD_STOPPED) {
        handle_ = handle;
        id_ = id;
      }
    } else {
      // Stop ended this thread forcibly before its handle was known here.
      abandoned = true;
    }
  }
  if (abandoned) platform::ForceEndThread(handle);
  return true;
}

// The forced end, and where it cannot help.
//
// On Windows the thread is terminated. On POSIX no safe way exists to end a thread
// that may hold locks: cancellation unwinds C++ frames, and unwinding through a
// noexcept function (every destructor) aborts the process. So here the thread is
// detached (platform::ForceEndThread): it keeps running until its body returns by
// itself. The object is handed back at once all the same: state THREAD_STOPPED,
// handle and id 0, a new generation, so that Start works again; the abandoned thread
// cannot clear the state of a thread started after it, and each stop check it still
// makes tells it to return.
//
// What this cannot do: free a lock the abandoned thread holds (whoever takes it next
// waits until that thread lets go, forever if it never does) or stop work that makes
// no stop check. Nor can the owner destroy the object while that thread still runs in
// it, unless the object is owned through a std::shared_ptr: the thread then holds a
// share of it, and the last share destroys it (see CThread). The event center
// therefore never relies on a forced end: its body makes stop checks between requests
// and evictions, and its one long step, the content check of a cache file, polls
// AbandonFlag; what a forced end still meets is a host callback that does not return.
bool CThread::Stop(std::uint32_t timeout_ms) {
  std::uint64_t generation;
  platform::ThreadHandle finished = 0;
  bool stopped = false;
  {
    platform::LockGuard guard(lock_);
    generation = generation_;
    if (state_ == THREAD_STOPPED) {
      finished = join_handle_;
      join_handle_ = 0;
      stopped = true;
    } else {
      if (state_ == THREAD_STARTING || state_ == THREAD_RUNNING) {
        state_ = THREAD_STOP_REQUESTED;
      }
    }
  }
  if (stopped) {
    platform::JoinThread(finished);
    return true;
  }

  std::uint32_t steps = timeout_ms / 10;
  for (;;) {
    {
      platform::LockGuard guard(lock_);
      // A different generation means the thread asked about is gone and another
      // caller already started the next one; that one is not ours to wait for.
      if (generation_ != generation) return true;
      if (state_ == THREAD_STOPPED) {
        finished = join_handle_;
        join_handle_ = 0;
        stopped = true;
      }
    }
    if (stopped) {
      abandon_flag_.store(false, std::memory_order_release);
      platform::JoinThread(finished);
      return true;
    }
    // The last steps of the budget: long steps of the body give up now, so that it
    // can still return before the time runs out.
    if (steps <= kAbandonSteps) abandon_flag_.store(true, std::memory_order_release);
    if (steps == 0) break;
    platform::SleepMilliseconds(10);
    --steps;
    if (steps == 0) break;
  }
  abandon_flag_.store(true, std::memory_order_release);

  platform::ThreadHandle abandoned = 0;
  {
    platform::LockGuard guard(lock_);
    if (generation_ != generation) return true;
    if (state_ == THREAD_STOPPED) {
      // The body returned during the last sleep: nothing is left to end.
      finished = join_handle_;
      join_handle_ = 0;
      stopped = true;
    } else {
      abandoned = join_handle_;  // 0 while Start has not recorded it; Start then detaches
      join_handle_ = 0;
      handle_ = 0;
      id_ = 0;
      state_ = THREAD_STOPPED;
      ++generation_;
    }
  }
  if (stopped) {
    abandon_flag_.store(false, std::memory_order_release);
    platform::JoinThread(finished);
    return true;
  }
  platform::ForceEndThread(abandoned);
  return false;
}

unsigned CThread::ThreadEntry(void* raw) {
  EntryArgument argument = std::move(*static_cast<EntryArgument*>(raw));
  delete static_cast<EntryArgument*>(raw);
  CThread* self = argument.self;

  bool current;
  {
    platform::LockGuard guard(self->lock_);
    current = self->generation_ == argument.generation;
    if (current) {
      const std::uint32_t me = platform::CurrentThreadId();
      self->body_thread_ = me;
      // An id is unique among living threads: a body on record under this one was
      // ended for good (terminated, on Windows) and its id given anew.
      auto& abandoned = self->abandoned_bodies_;
      abandoned.erase(std::remove(abandoned.begin(), abandoned.end(), me), abandoned.end());
    }
    // A stop requested before this point stays THREAD_STOP_REQUESTED, so the body's
    // first stop check sees it.
    if (current && self->state_ == THREAD_STARTING) self->state_ = THREAD_RUNNING;
  }
  // A thread given up on before it got here does not run the body at all.
  if (current) {
    try {
      self->Run();
    } catch (...) {
      // An exception leaving a thread's entry function ends the process. Bodies catch
      // their own; this only makes sure the thread ends as if the body had returned.
    }
  }
  {
    platform::LockGuard guard(self->lock_);
    if (self->generation_ == argument.generation) {
      self->state_ = THREAD_STOPPED;
      self->id_ = 0;
      self->handle_ = 0;
    }
    // Off the record as a body, current or given up on. (Erasing allocates nothing.)
    const std::uint32_t me = platform::CurrentThreadId();
    if (self->body_thread_ == me) self->body_thread_ = 0;
    auto& abandoned = self->abandoned_bodies_;
    abandoned.erase(std::remove(abandoned.begin(), abandoned.end(), me), abandoned.end());
  }
  // The last thing this thread does with the object: when every other owner has let
  // go meanwhile (a stop gave up on it), this destroys the object here.
  argument.keep_alive.reset();
  return 0;
}

bool CThread::IsStopRequested() {
  platform::LockGuard guard(lock_);
  const std::uint32_t me = platform::CurrentThreadId();
  // The body: a forced end that gave up on it left THREAD_STOPPED.
  if (me == body_thread_) return state_ == THREAD_STOP_REQUESTED || state_ == THREAD_STOPPED;
  // A body given up on that a later Start has replaced.
  for (std::uint32_t abandoned : abandoned_bodies_) {
    if (abandoned == me) return true;
  }
  // Any other caller (the owner's thread running a step of the body itself).
  return state_ == THREAD_STOP_REQUESTED;
}

std::int32_t CThread::GetState() {
  platform::LockGuard guard(lock_);
  return state_;
}

platform::ThreadHandle CThread::GetThreadHandle() {
  platform::LockGuard guard(lock_);
  return handle_;
}

std::uint32_t CThread::GetThreadId() {
  platform::LockGuard guard(lock_);
  return id_;
}

}  // namespace quorbel
