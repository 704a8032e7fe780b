// CThread: one worker thread with a cooperative stop.
//
// The owner asks for a stop by changing the state; the body looks at the state at
// points of its own choosing (its stop checks) and returns; the owner waits up to a
// timeout, counted in elapsed time and looking every 10 ms, and then ends the thread
// forcibly.
//
// What the forced end means on each platform, and where it cannot help, is set out at
// Stop in thread.cpp. In short: on POSIX the thread is detached, not killed, so a body
// that never makes a stop check keeps running (and keeps any lock it holds). The
// object stays consistent all the same: a later Start gets a fresh generation, the
// abandoned thread's return cannot touch the new thread's state, and every stop check
// it still makes tells it to return.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/platform.h"
#include "util/stop_deadline.h"

namespace quorbel {

constexpr std::int32_t THREAD_STARTING = 0;        // Start is creating the thread
constexpr std::int32_t THREAD_RUNNING = 1;         // the body is running
constexpr std::int32_t THREAD_STOP_REQUESTED = 2;  // Stop has asked the body to return
constexpr std::int32_t THREAD_STOPPED = 3;         // no thread

// An object owned through a std::shared_ptr is kept alive by its thread while the
// thread runs: when a stop gives up on a body that does not return (a host callback
// that takes longer than the timeout), the owner may let go of the object, and the
// last reference, the thread's own, destroys it once the body has returned. An object
// owned otherwise must outlive its thread, as the destructor's Stop assumes.
class CThread : public std::enable_shared_from_this<CThread> {
 public:
  CThread();
  // Stop with 1000 ms. A derived class must stop its own work before this runs: by
  // then its part of the object is gone, and Run must not be running any more.
  virtual ~CThread();

  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Starts a new thread that runs Run once. False when the object is not in
  // THREAD_STOPPED or the thread cannot be created.
  virtual bool Start();

  // Asks the body to return and waits for it up to timeout_ms of elapsed time, looking
  // every 10 ms. True when the thread was found stopped (at once or within the wait);
  // false when it had to be ended forcibly.
  virtual bool Stop(std::uint32_t timeout_ms);

  // Under the thread lock.
  std::int32_t GetState();
  platform::ThreadHandle GetThreadHandleForTesting();
  std::uint32_t GetThreadIdForTesting();

 protected:
  // The thread body; returns at once here. Overrides make stop checks.
  virtual void Run();

  // The stop check, made by the body on its own thread: true when the body is to
  // return. It also answers true on a thread that Stop has given up on, whether or not
  // a later Start has replaced it. It allocates nothing and cannot fail.
  bool IsStopRequested();

  // The stop deadlines, for the long steps of the body that cannot make stop checks
  // themselves (they run under other locks, and the thread lock is taken with no other
  // lock held): each body hears its own. A body hears none until a Stop asks it to
  // return, then the end of that Stop's wait (see CStopDeadline for when a step gives
  // up on it), so that until the time runs short a stop still delivers what finishes
  // within it. A body given up on keeps its deadline, long past, and lets go soon; a
  // new body starts without one. Any other thread, such as a host's thread running a
  // step of its own (a synchronous read), hears none: nothing cuts its work short.
  IStopDeadlines* StopDeadlines() { return &deadlines_; }

 private:
  struct EntryArgument;
  static unsigned ThreadEntry(void* argument);

  // One body as the object knows it: the OS thread that runs it (platform's
  // CurrentThreadId) and the deadline it hears, which lives in its EntryArgument for as
  // long as that thread runs.
  struct Body {
    std::uint32_t thread = 0;
    CStopDeadline* deadline = nullptr;
  };

  class Deadlines final : public IStopDeadlines {
   public:
    explicit Deadlines(CThread& owner) : owner_(owner) {}
    const CStopDeadline* ForCallingThread() override { return owner_.DeadlineOfCallingThread(); }

   private:
    CThread& owner_;
  };
  const CStopDeadline* DeadlineOfCallingThread();

  // The last thread started, once taken to be joined or let go: 0 afterwards.
  platform::ThreadHandle TakeJoinHandleLocked() QB_REQUIRES(lock_);

  platform::RecursiveLock lock_;
  // The thread while one exists, 0 when there is none (cleared when the body returns).
  platform::ThreadHandle handle_ QB_GUARDED_BY(lock_) = 0;
  std::uint32_t id_ QB_GUARDED_BY(lock_) = 0;
  std::int32_t state_ QB_GUARDED_BY(lock_) = THREAD_STOPPED;
  // Counts Starts and forced ends. A thread knows the generation it was started with;
  // once they differ the object no longer belongs to it.
  std::uint64_t generation_ QB_GUARDED_BY(lock_) = 0;
  // The last thread started and neither joined nor detached yet. Unlike handle_ it is
  // kept after the body returns, so that the thread can be joined and no thread
  // outlives the object when it stopped normally.
  platform::ThreadHandle join_handle_ QB_GUARDED_BY(lock_) = 0;
  // The end of the wait of the Stop that asked this generation's body to return
  // (time_point::max() while none has), for a body that enters only after the Stop.
  CStopDeadline::Clock::time_point stop_end_ QB_GUARDED_BY(lock_) =
      CStopDeadline::Clock::time_point::max();
  // Who runs a body, so that a stop check knows a body given up on: the last body
  // started (thread 0 once it has returned), and bodies given up on that a later Start
  // replaced and that have not returned yet. Kept here rather than in thread-local
  // variables: those of a library loaded at run time are allocated on first use, and
  // glibc ends the process when that allocation fails.
  Body body_ QB_GUARDED_BY(lock_);
  std::vector<Body> abandoned_bodies_ QB_GUARDED_BY(lock_);
  Deadlines deadlines_{*this};
};

}  // namespace quorbel
