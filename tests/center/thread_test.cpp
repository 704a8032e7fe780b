// CThread: start, cooperative stop, the 10 ms polling wait and the forced end.
//
// Time bounds are loose on purpose: the suite also runs under ThreadSanitizer on a
// busy machine. What they separate is "no sleep at all" from "a 10 ms step", and
// "about 300 ms" from "the full 1000 ms timeout".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

#include "center/thread.h"
#include "platform/platform.h"

namespace quorbel {
namespace {

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Waits up to two seconds for a condition another thread makes true.
bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    platform::SleepMilliseconds(1);
  }
  return condition();
}

class TestThread : public CThread {
 public:
  using Body = std::function<void(TestThread&)>;
  explicit TestThread(Body body) : body_(std::move(body)) {}
  // The body belongs to this class; it must be stopped before this part goes.
  ~TestThread() override { Stop(1000); }

  using CThread::IsStopRequested;
  using CThread::AbandonFlag;

  std::atomic<int> runs{0};

 protected:
  void Run() override {
    runs.fetch_add(1);
    body_(*this);
  }

 private:
  Body body_;
};

// A body that returns at its first stop check that reports a stop.
void UntilStopped(TestThread& thread) {
  while (!thread.IsStopRequested()) platform::SleepMilliseconds(1);
}

TEST(ThreadTest, NeverStartedObjectIsStoppedAndStopReturnsAtOnce) {
  TestThread thread(UntilStopped);
  EXPECT_EQ(thread.GetState(), THREAD_STOPPED);
  EXPECT_EQ(thread.GetThreadHandle(), 0u);
  EXPECT_EQ(thread.GetThreadId(), 0u);

  Clock::time_point start = Clock::now();
  EXPECT_TRUE(thread.Stop(1000));
  EXPECT_LT(MillisecondsSince(start), 10);  // not even one 10 ms step
  EXPECT_EQ(thread.GetState(), THREAD_STOPPED);
  EXPECT_EQ(thread.runs.load(), 0);
}

TEST(ThreadTest, StartRunsBodyOnceAndRefusesWhileRunning) {
  TestThread thread(UntilStopped);
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return thread.GetState() == THREAD_RUNNING; }));
  const platform::ThreadHandle handle = thread.GetThreadHandle();
  const std::uint32_t id = thread.GetThreadId();
  EXPECT_NE(handle, 0u);
  EXPECT_NE(id, 0u);

  EXPECT_FALSE(thread.Start());
  EXPECT_EQ(thread.GetState(), THREAD_RUNNING);
  EXPECT_EQ(thread.GetThreadHandle(), handle);
  EXPECT_EQ(thread.GetThreadId(), id);

  EXPECT_TRUE(thread.Stop(1000));
  EXPECT_EQ(thread.GetState(), THREAD_STOPPED);
  EXPECT_EQ(thread.GetThreadHandle(), 0u);
  EXPECT_EQ(thread.GetThreadId(), 0u);
  EXPECT_EQ(thread.runs.load(), 1);
}

TEST(ThreadTest, StopWaitsForBodyThatReturnsAfter300Milliseconds) {
  std::atomic<bool> entered{false};
  TestThread thread([&](TestThread&) {
    entered = true;
    platform::SleepMilliseconds(300);
  });
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));

  Clock::time_point start = Clock::now();
  EXPECT_TRUE(thread.Stop(1000));
  const long long elapsed = MillisecondsSince(start);
  EXPECT_GE(elapsed, 250);
  EXPECT_LT(elapsed, 700);  // far from the 1000 ms of a forced end
  EXPECT_EQ(thread.GetState(), THREAD_STOPPED);
  EXPECT_EQ(thread.GetThreadHandle(), 0u);
}

// A body that makes no stop check is given up on after the timeout. The object is
// usable again at once, the abandoned thread cannot disturb the next one, and the
// first stop check it does make tells it to return.
TEST(ThreadTest, BodyWithoutStopChecksIsAbandonedAfterTimeoutAndObjectRestarts) {
  std::atomic<bool> release{false};
  std::atomic<bool> first_entered{false};
  std::atomic<int> abandoned_check{-1};
  std::atomic<bool> first_done{false};
  std::atomic<int> generation{0};
  TestThread thread([&](TestThread& self) {
    if (generation.fetch_add(1) == 0) {
      first_entered = true;
      while (!release.load()) platform::SleepMilliseconds(1);
      abandoned_check = self.IsStopRequested() ? 1 : 0;
      first_done = true;
      return;
    }
    UntilStopped(self);
  });

  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return first_entered.load(); }));
  Clock::time_point start = Clock::now();
  EXPECT_FALSE(thread.Stop(1000));
  const long long elapsed = MillisecondsSince(start);
  EXPECT_GE(elapsed, 950);
  EXPECT_LT(elapsed, 1600);
  EXPECT_EQ(thread.GetState(), THREAD_STOPPED);
  EXPECT_EQ(thread.GetThreadHandle(), 0u);
  EXPECT_EQ(thread.GetThreadId(), 0u);

  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return thread.runs.load() == 2; }));
  ASSERT_TRUE(Eventually([&] { return thread.GetState() == THREAD_RUNNING; }));

  // The abandoned body now returns: it is told to stop although the object runs, and
  // its return leaves the new thread's state, handle and id alone.
  const platform::ThreadHandle handle = thread.GetThreadHandle();
  release = true;
  ASSERT_TRUE(Eventually([&] { return first_done.load(); }));
  platform::SleepMilliseconds(20);  // let it leave its entry function
  EXPECT_EQ(abandoned_check.load(), 1);
  EXPECT_EQ(thread.GetState(), THREAD_RUNNING);
  EXPECT_EQ(thread.GetThreadHandle(), handle);
  EXPECT_NE(thread.GetThreadId(), 0u);

  EXPECT_TRUE(thread.Stop(1000));
  EXPECT_EQ(thread.runs.load(), 2);
}

TEST(ThreadTest, TimeoutBelowOneStepLooksOnceAndEndsWithoutSleeping) {
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  std::atomic<bool> done{false};
  TestThread thread([&](TestThread&) {
    entered = true;
    while (!release.load()) platform::SleepMilliseconds(1);
    done = true;
  });
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));

  Clock::time_point start = Clock::now();
  EXPECT_FALSE(thread.Stop(9));
  EXPECT_LT(MillisecondsSince(start), 10);
  EXPECT_EQ(thread.GetState(), THREAD_STOPPED);
  EXPECT_EQ(thread.GetThreadHandle(), 0u);

  release = true;
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
}

TEST(ThreadTest, TimeoutBelowOneStepReturnsTrueForStoppedThread) {
  TestThread thread([](TestThread&) {});
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return thread.GetState() == THREAD_STOPPED; }));
  EXPECT_TRUE(thread.Stop(0));
}

// Many rounds, so that the stop often lands before the new thread has entered its
// entry function. A lost stop would leave the body looping and Stop would report a
// forced end after a full second.
TEST(ThreadTest, StopRightAfterStartIsNotLost) {
  std::atomic<int> first_check_saw_stop{0};
  TestThread thread([&](TestThread& self) {
    if (self.IsStopRequested()) {
      first_check_saw_stop.fetch_add(1);
      return;
    }
    UntilStopped(self);
  });
  constexpr int kRounds = 100;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(thread.Start()) << "round " << i;
    ASSERT_TRUE(thread.Stop(1000)) << "round " << i;
    ASSERT_EQ(thread.GetState(), THREAD_STOPPED);
  }
  EXPECT_EQ(thread.runs.load(), kRounds);
  EXPECT_GT(first_check_saw_stop.load(), 0);
}

TEST(ThreadTest, BodyThatReturnedByItselfLeavesObjectStartable) {
  TestThread thread([](TestThread&) {});
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return thread.GetState() == THREAD_STOPPED; }));
  EXPECT_EQ(thread.GetThreadHandle(), 0u);
  EXPECT_EQ(thread.GetThreadId(), 0u);

  Clock::time_point start = Clock::now();
  EXPECT_TRUE(thread.Stop(1000));
  EXPECT_LT(MillisecondsSince(start), 10);

  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return thread.runs.load() == 2; }));
  EXPECT_TRUE(thread.Stop(1000));
  // Started again without a Stop in between: the finished thread is joined by Start.
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return thread.runs.load() == 3; }));
}

// A long step that cannot make stop checks polls the abandon flag. Stop raises it only
// for the last 50 ms of its wait, so such a step has nearly the whole budget to end by
// itself; once Stop returns with the thread stopped the flag is down again, so the long
// steps of a stopped object run in full.
TEST(ThreadTest, AbandonFlagIsRaisedForTheLastStepAndLoweredWhenStopReturns) {
  std::atomic<long long> stop_started_ms{0};
  std::atomic<long long> seen_at_ms{-1};
  const Clock::time_point origin = Clock::now();
  TestThread thread([&](TestThread& self) {
    while (!self.AbandonFlag()->load()) platform::SleepMilliseconds(1);
    seen_at_ms = MillisecondsSince(origin);
    UntilStopped(self);
  });
  EXPECT_FALSE(thread.AbandonFlag()->load());
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return thread.GetState() == THREAD_RUNNING; }));
  stop_started_ms = MillisecondsSince(origin);
  EXPECT_TRUE(thread.Stop(1000));
  const long long stop_ms = MillisecondsSince(origin) - stop_started_ms;
  ASSERT_GE(seen_at_ms.load(), 0);
  EXPECT_GE(seen_at_ms - stop_started_ms, 900);  // not before the last step
  EXPECT_LT(stop_ms, 1100);                       // and the body still returned in time
  EXPECT_FALSE(thread.AbandonFlag()->load());

  // A body that returns at its stop check never sees the flag.
  std::atomic<bool> flag_seen{false};
  TestThread quick([&](TestThread& self) {
    while (!self.IsStopRequested()) {
      if (self.AbandonFlag()->load()) flag_seen = true;
      platform::SleepMilliseconds(1);
    }
  });
  ASSERT_TRUE(quick.Start());
  ASSERT_TRUE(Eventually([&] { return quick.GetState() == THREAD_RUNNING; }));
  EXPECT_TRUE(quick.Stop(1000));
  EXPECT_FALSE(flag_seen.load());
  EXPECT_FALSE(quick.AbandonFlag()->load());
}

// After a forced end the flag stays up, so the thread given up on still gives up its
// long step; the next Start lowers it.
TEST(ThreadTest, AbandonFlagStaysRaisedAfterAForcedEndUntilTheNextStart) {
  std::atomic<bool> release{false};
  std::atomic<int> returned{0};
  TestThread thread([&](TestThread&) {
    while (!release.load()) platform::SleepMilliseconds(1);  // no stop check at all
    returned.fetch_add(1);
  });
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return thread.GetState() == THREAD_RUNNING; }));
  EXPECT_FALSE(thread.Stop(30));
  EXPECT_TRUE(thread.AbandonFlag()->load());
  release = true;
  ASSERT_TRUE(thread.Start());
  EXPECT_FALSE(thread.AbandonFlag()->load());
  EXPECT_TRUE(thread.Stop(1000));
#if defined(_WIN32)
  const int bodies_that_return = 1;  // the first thread was terminated
#else
  const int bodies_that_return = 2;  // the first thread was let go and returns by itself
#endif
  ASSERT_TRUE(Eventually([&] { return returned.load() == bodies_that_return; }));
}

// Set by the destructor of a thread-local object, which runs only once the thread has
// left its entry function: after a join it must have run.
struct ExitMarker {
  std::atomic<bool>* exited = nullptr;
  ~ExitMarker() {
    if (exited != nullptr) exited->store(true);
  }
};
thread_local ExitMarker exit_marker;

TEST(ThreadTest, NormalStopJoinsTheThread) {
  std::atomic<bool> exited{false};
  TestThread thread([&](TestThread& self) {
    exit_marker.exited = &exited;
    UntilStopped(self);
  });
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return thread.GetState() == THREAD_RUNNING; }));
  EXPECT_TRUE(thread.Stop(1000));
  EXPECT_TRUE(exited.load());
}

TEST(ThreadTest, DestructionStopsAndJoinsTheThread) {
  std::atomic<bool> exited{false};
  {
    TestThread thread([&](TestThread& self) {
      exit_marker.exited = &exited;
      UntilStopped(self);
    });
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(Eventually([&] { return thread.GetState() == THREAD_RUNNING; }));
  }
  EXPECT_TRUE(exited.load());
}

}  // namespace
}  // namespace quorbel
