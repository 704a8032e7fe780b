#include "center/thread.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include "log/log.h"

namespace quorbel {

namespace {

using Clock = CStopDeadline::Clock;

// How often Stop looks whether the body has returned.
constexpr Clock::duration kStopLookInterval = std::chrono::milliseconds(10);

// The list without the entries of thread (allocates nothing).
template <class Bodies>
void Forget(Bodies& bodies, std::uint32_t thread) {
  bodies.erase(std::remove_if(bodies.begin(), bodies.end(),
                              [thread](const auto& body) { return body.thread == thread; }),
               bodies.end());
}

}  // namespace

struct CThread::EntryArgument {
  CThread* self = nullptr;
  std::uint64_t generation = 0;
  // The thread's share of the object, when it is owned through a std::shared_ptr.
  std::shared_ptr<CThread> keep_alive;
  // What the body's long steps hear of a stop (see StopDeadlines). It lives here, on
  // the heap, for as long as the thread runs: a thread that Windows terminates leaves
  // it behind rather than leave a record pointing into a stack that is gone.
  CStopDeadline deadline;
};

CThread::CThread() = default;

CThread::~CThread() { Stop(1000); }

void CThread::Run() {}

platform::ThreadHandle CThread::TakeJoinHandleLocked() { return std::exchange(join_handle_, 0); }

bool CThread::Start() {
  // Made before anything changes: only a failed allocation refuses the start here.
  std::unique_ptr<EntryArgument> argument(new (std::nothrow) EntryArgument);
  if (argument == nullptr) return false;
  argument->self = this;
  argument->keep_alive = weak_from_this().lock();
  platform::ThreadHandle finished = 0;
  std::uint64_t generation;
  {
    platform::LockGuard guard(lock_);
    if (state_ != THREAD_STOPPED) return false;
    // A body still on record here was given up on by a forced end and runs on; it
    // must go on hearing "return" once a new body runs.
    if (body_.thread != 0) {
      try {
        abandoned_bodies_.push_back(body_);
      } catch (...) {
        return false;
      }
      body_ = Body{};
    }
    state_ = THREAD_STARTING;
    id_ = 0;
    handle_ = 0;
    // A body that returned by itself leaves its thread to be joined here.
    finished = TakeJoinHandleLocked();
    generation = ++generation_;
    stop_end_ = Clock::time_point::max();
  }
  argument->generation = generation;
  // That thread has left its body and cleared its state; it is at most returning
  // from its entry function now, so the join is short.
  platform::JoinThread(finished);

  platform::ThreadHandle handle = 0;
  std::uint32_t id = 0;
  // The thread is created without the lock: it takes the lock itself at once.
  if (!platform::StartThread(&CThread::ThreadEntry, argument.get(), &handle, &id)) {
    platform::LockGuard guard(lock_);
    // Unless a forced end has taken the object over meanwhile (it already set
    // THREAD_STOPPED and moved on), there is no thread.
    if (generation_ == generation) state_ = THREAD_STOPPED;
    return false;
  }
  argument.release();  // the thread's now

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
// and evictions, and its one long step, the content check of a cache file, hears the
// stop's deadline and gives up in time (StopDeadlines); what a forced end still meets
// is a host callback that does not return.
bool CThread::Stop(std::uint32_t timeout_ms) {
  // Elapsed time, not a count of sleeps: on a busy machine a sleep of 10 ms may take
  // several times as long, and the budget must still end when it says.
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::uint64_t generation;
  {
    platform::LockGuard guard(lock_);
    generation = generation_;
    if (state_ == THREAD_STARTING || state_ == THREAD_RUNNING) state_ = THREAD_STOP_REQUESTED;
    if (state_ == THREAD_STOP_REQUESTED) {
      // Of two Stops waiting at once the sooner end counts.
      stop_end_ = std::min(stop_end_, end);
      if (body_.deadline != nullptr) body_.deadline->Set(stop_end_);
    }
  }

  platform::ThreadHandle handle = 0;
  bool forced = false;
  std::uint32_t given_up = 0;
  for (;;) {
    {
      platform::LockGuard guard(lock_);
      // A different generation means the thread asked about is gone and another
      // caller already started the next one; that one is not ours to wait for.
      if (generation_ != generation) return true;
      if (state_ == THREAD_STOPPED) {
        handle = TakeJoinHandleLocked();
        break;
      }
      if (Clock::now() >= end) {
        // The forced end. The body keeps its deadline, now past, and its record, so
        // that its long steps and stop checks tell it to return.
        handle = TakeJoinHandleLocked();  // 0 while Start has not recorded it; Start then lets it go
        given_up = id_;
        handle_ = 0;
        id_ = 0;
        state_ = THREAD_STOPPED;
        ++generation_;
        forced = true;
        break;
      }
    }
    const Clock::duration left = end - Clock::now();
    const auto pause = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(Clock::duration::zero(), std::min(left, kStopLookInterval)));
    platform::SleepMilliseconds(static_cast<std::uint32_t>(pause.count()));
  }
  if (forced) {
    platform::ForceEndThread(handle);
    log::Write(log::Level::kError, "stop_gave_up",
               {{"budget_ms", timeout_ms},
                {"thread", given_up},
                {"why", "the worker did not return within the stop's budget (a host callback "
                        "or a disk that does not answer); it runs on, and delivers nothing more"}});
    return false;
  }
  platform::JoinThread(handle);
  return true;
}

unsigned CThread::ThreadEntry(void* raw) {
  std::unique_ptr<EntryArgument> argument(static_cast<EntryArgument*>(raw));
  CThread* self = argument->self;

  bool current;
  {
    platform::LockGuard guard(self->lock_);
    current = self->generation_ == argument->generation;
    if (current) {
      const std::uint32_t me = platform::CurrentThreadId();
      self->body_ = Body{me, &argument->deadline};
      // An id is unique among living threads: a body on record under this one was
      // ended for good (terminated, on Windows) and its id given anew.
      Forget(self->abandoned_bodies_, me);
      // A stop requested before this point stays THREAD_STOP_REQUESTED, so the body's
      // first stop check sees it, and its long steps hear that stop's end.
      if (self->state_ == THREAD_STARTING) self->state_ = THREAD_RUNNING;
      if (self->state_ == THREAD_STOP_REQUESTED) argument->deadline.Set(self->stop_end_);
    }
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
    if (self->generation_ == argument->generation) {
      self->state_ = THREAD_STOPPED;
      self->id_ = 0;
      self->handle_ = 0;
    }
    // Off the record as a body, current or given up on, before its deadline goes.
    const std::uint32_t me = platform::CurrentThreadId();
    if (self->body_.thread == me) self->body_ = Body{};
    Forget(self->abandoned_bodies_, me);
  }
  // The last thing this thread does with the object: when every other owner has let
  // go meanwhile (a stop gave up on it), the thread's share destroys the object here.
  argument.reset();
  return 0;
}

bool CThread::IsStopRequested() {
  platform::LockGuard guard(lock_);
  const std::uint32_t me = platform::CurrentThreadId();
  // The body: a forced end that gave up on it left THREAD_STOPPED.
  if (me == body_.thread) return state_ == THREAD_STOP_REQUESTED || state_ == THREAD_STOPPED;
  // A body given up on that a later Start has replaced.
  for (const Body& abandoned : abandoned_bodies_) {
    if (abandoned.thread == me) return true;
  }
  // Any other caller (the owner's thread running a step of the body itself).
  return state_ == THREAD_STOP_REQUESTED;
}

const CStopDeadline* CThread::DeadlineOfCallingThread() {
  platform::LockGuard guard(lock_);
  const std::uint32_t me = platform::CurrentThreadId();
  if (me == body_.thread) return body_.deadline;
  for (const Body& abandoned : abandoned_bodies_) {
    if (abandoned.thread == me) return abandoned.deadline;
  }
  return nullptr;
}

std::int32_t CThread::GetState() {
  platform::LockGuard guard(lock_);
  return state_;
}

platform::ThreadHandle CThread::GetThreadHandleForTesting() {
  platform::LockGuard guard(lock_);
  return handle_;
}

std::uint32_t CThread::GetThreadIdForTesting() {
  platform::LockGuard guard(lock_);
  return id_;
}

}  // namespace quorbel
