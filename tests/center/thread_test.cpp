// CThread: start, cooperative stop, the wait in elapsed time, the forced end and the
// stop deadline each body hears.
//
// Where a test needs a bound of time it is one that load cannot break: a lower bound
// (time only passes), or an upper bound far from what it separates (a budget of
// seconds against one that returns at once), stated where it is used.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include "center/thread.h"
#include "log/log.h"
#include "platform/platform.h"

namespace quorbel {
namespace {

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A timeout that no test here waits out unless the code under test is broken: a
// stop that should return at once, or a body that should see its stop, against a wait
// of this long.
constexpr std::uint32_t kGenerousTimeoutMs = 10000;
// What "at once" means for those: far below kGenerousTimeoutMs, and far above what a
// loaded machine may keep a ready thread waiting.
constexpr long long kAtOnceMs = 1000;

// Waits up to ten seconds for a condition another thread makes true.
bool Eventually(const std::function<bool()>& condition) {
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < give_up) {
    if (condition()) return true;
    platform::SleepMilliseconds(1);
  }
  return condition();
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

// Until a thread let go of by a forced end has left its entry function, so that the
// object it still uses may go. Where the forced end terminates the thread (Windows) the
// marker never fires and there is nothing to wait for.
bool LeftItsEntryFunction(const std::atomic<bool>& exited) {
#if defined(_WIN32)
  (void)exited;
  return true;
#else
  return Eventually([&] { return exited.load(); });
#endif
}

class TestThread : public CThread {
 public:
  using Body = std::function<void(TestThread&)>;
  explicit TestThread(Body body) : body_(std::move(body)) {}
  // The body belongs to this class; it must be stopped before this part goes.
  ~TestThread() override { Stop(1000); }

  using CThread::IsStopRequested;
  using CThread::StopDeadlines;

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
  EXPECT_EQ(thread.GetThreadHandleForTesting(), 0u);
  EXPECT_EQ(thread.GetThreadIdForTesting(), 0u);

  Clock::time_point start = Clock::now();
  EXPECT_TRUE(thread.Stop(kGenerousTimeoutMs));
  EXPECT_LT(MillisecondsSince(start), kAtOnceMs);  // no wait for a thread that is not there
  EXPECT_EQ(thread.GetState(), THREAD_STOPPED);
  EXPECT_EQ(thread.runs.load(), 0);
}

TEST(ThreadTest, StartRunsBodyOnceAndRefusesWhileRunning) {
  TestThread thread(UntilStopped);
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return thread.GetState() == THREAD_RUNNING; }));
  const platform::ThreadHandle handle = thread.GetThreadHandleForTesting();
  const std::uint32_t id = thread.GetThreadIdForTesting();
  EXPECT_NE(handle, 0u);
  EXPECT_NE(id, 0u);

  EXPECT_FALSE(thread.Start());
  EXPECT_EQ(thread.GetState(), THREAD_RUNNING);
  EXPECT_EQ(thread.GetThreadHandleForTesting(), handle);
  EXPECT_EQ(thread.GetThreadIdForTesting(), id);

  EXPECT_TRUE(thread.Stop(kGenerousTimeoutMs));
  EXPECT_EQ(thread.GetState(), THREAD_STOPPED);
  EXPECT_EQ(thread.GetThreadHandleForTesting(), 0u);
  EXPECT_EQ(thread.GetThreadIdForTesting(), 0u);
  EXPECT_EQ(thread.runs.load(), 1);
}

// The wait ends when the body returns, not at the end of the budget.
TEST(ThreadTest, StopWaitsForBodyThatReturns300MillisecondsAfterItsStopCheck) {
  TestThread thread([&](TestThread& self) {
    UntilStopped(self);
    platform::SleepMilliseconds(300);
  });
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return thread.GetState() == THREAD_RUNNING; }));

  Clock::time_point start = Clock::now();
  EXPECT_TRUE(thread.Stop(kGenerousTimeoutMs));
  const long long elapsed = MillisecondsSince(start);
  EXPECT_GE(elapsed, 300);
  EXPECT_LT(elapsed, kGenerousTimeoutMs - kAtOnceMs);
  EXPECT_EQ(thread.GetState(), THREAD_STOPPED);
  EXPECT_EQ(thread.GetThreadHandleForTesting(), 0u);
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
  std::atomic<bool> first_exited{false};
  TestThread thread([&](TestThread& self) {
    if (generation.fetch_add(1) == 0) {
      exit_marker.exited = &first_exited;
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
  // The budget is elapsed time: never shorter, and the forced end comes as it runs out
  // however long the sleeps between the looks take. (The upper bound leaves half a
  // second for a loaded machine to run this thread again.)
  EXPECT_GE(elapsed, 1000);
  EXPECT_LT(elapsed, 1500);
  EXPECT_EQ(thread.GetState(), THREAD_STOPPED);
  EXPECT_EQ(thread.GetThreadHandleForTesting(), 0u);
  EXPECT_EQ(thread.GetThreadIdForTesting(), 0u);

  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return thread.runs.load() == 2; }));
  ASSERT_TRUE(Eventually([&] { return thread.GetState() == THREAD_RUNNING; }));

  // The abandoned body now returns: it is told to stop although the object runs, and
  // its return leaves the new thread's state, handle and id alone.
  const platform::ThreadHandle handle = thread.GetThreadHandleForTesting();
  release = true;
  ASSERT_TRUE(Eventually([&] { return first_exited.load(); }));  // it left its entry function
  EXPECT_TRUE(first_done.load());
  EXPECT_EQ(abandoned_check.load(), 1);
  EXPECT_EQ(thread.GetState(), THREAD_RUNNING);
  EXPECT_EQ(thread.GetThreadHandleForTesting(), handle);
  EXPECT_NE(thread.GetThreadIdForTesting(), 0u);

  EXPECT_TRUE(thread.Stop(kGenerousTimeoutMs));
  EXPECT_EQ(thread.runs.load(), 2);
}

// A stop that runs out of its budget says so in the log (QUORBEL_LOG): the budget,
// the thread given up on, and why; a stop that ends in time writes nothing.
TEST(ThreadTest, AStopThatGivesUpOnItsBodySaysSoInTheLog) {
  const std::filesystem::path log_file =
      std::filesystem::temp_directory_path() /
      ("qb-thread-log-" + std::to_string(platform::CurrentProcessId()) + ".log");
  std::filesystem::remove(log_file);
  const std::string log_path = log_file.string();
  log::ConfigureForTesting(log_path.c_str());
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  std::atomic<bool> exited{false};
  std::atomic<int> generation{0};
  TestThread thread([&](TestThread& self) {
    if (generation.fetch_add(1) == 0) {
      exit_marker.exited = &exited;
      entered = true;
      while (!release.load()) platform::SleepMilliseconds(1);
      return;
    }
    UntilStopped(self);
  });
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  const std::uint32_t given_up = thread.GetThreadIdForTesting();
  EXPECT_FALSE(thread.Stop(50));
  ASSERT_TRUE(thread.Start());
  EXPECT_TRUE(thread.Stop(kGenerousTimeoutMs));
  release = true;
  ASSERT_TRUE(LeftItsEntryFunction(exited));
  log::ConfigureForTesting(nullptr);

  std::ifstream in(log_file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::filesystem::remove(log_file);
  const std::string expected = " error stop_gave_up budget_ms=50 thread=" +
                               std::to_string(given_up) + " why=\"the worker did not return";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  // One line: the second stop ended in time.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// A timeout shorter than the 10 ms between two looks is waited in full, and no
// longer; 0 looks once. (The body never returns while Stop runs, so Stop returning at
// all shows it did not wait for the body.)
TEST(ThreadTest, ShortTimeoutsAreWaitedInElapsedTime) {
  for (const std::uint32_t timeout : {0u, 3u, 9u, 25u}) {
    SCOPED_TRACE(timeout);
    std::atomic<bool> release{false};
    std::atomic<bool> entered{false};
    std::atomic<bool> exited{false};
    TestThread thread([&](TestThread&) {
      exit_marker.exited = &exited;
      entered = true;
      while (!release.load()) platform::SleepMilliseconds(1);
    });
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(Eventually([&] { return entered.load(); }));

    Clock::time_point start = Clock::now();
    EXPECT_FALSE(thread.Stop(timeout));
    EXPECT_GE(MillisecondsSince(start), static_cast<long long>(timeout));
    EXPECT_EQ(thread.GetState(), THREAD_STOPPED);
    EXPECT_EQ(thread.GetThreadHandleForTesting(), 0u);

    release = true;
    ASSERT_TRUE(LeftItsEntryFunction(exited));
  }
}

TEST(ThreadTest, TimeoutBelowOneStepReturnsTrueForStoppedThread) {
  TestThread thread([](TestThread&) {});
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return thread.GetState() == THREAD_STOPPED; }));
  EXPECT_TRUE(thread.Stop(0));
}

// Many rounds, so that the stop often lands before the new thread has entered its
// entry function. A lost stop would leave the body looping and Stop would report a
// forced end.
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
    ASSERT_TRUE(thread.Stop(kGenerousTimeoutMs)) << "round " << i;
    ASSERT_EQ(thread.GetState(), THREAD_STOPPED);
  }
  EXPECT_EQ(thread.runs.load(), kRounds);
  EXPECT_GT(first_check_saw_stop.load(), 0);
}

TEST(ThreadTest, BodyThatReturnedByItselfLeavesObjectStartable) {
  TestThread thread([](TestThread&) {});
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return thread.GetState() == THREAD_STOPPED; }));
  EXPECT_EQ(thread.GetThreadHandleForTesting(), 0u);
  EXPECT_EQ(thread.GetThreadIdForTesting(), 0u);

  Clock::time_point start = Clock::now();
  EXPECT_TRUE(thread.Stop(kGenerousTimeoutMs));
  EXPECT_LT(MillisecondsSince(start), kAtOnceMs);

  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return thread.runs.load() == 2; }));
  EXPECT_TRUE(thread.Stop(kGenerousTimeoutMs));
  // Started again without a Stop in between: the finished thread is joined by Start.
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return thread.runs.load() == 3; }));
}

// What a host thread asks while the body is being stopped: it must never hear the
// body's deadline (its own steps, a synchronous read's check, run in full).
const CStopDeadline* AskFromAnotherThread(TestThread& thread) {
  const CStopDeadline* heard = reinterpret_cast<const CStopDeadline*>(1);
  std::thread host([&] { heard = thread.StopDeadlines()->ForCallingThread(); });
  host.join();
  return heard;
}

// Each body hears a deadline of its own: none until a Stop asks it to return, then the
// end of that Stop's wait, so that a long step gives up in time to let the body return
// (never before the last kLeastMargin of the budget) and the Stop still finds it
// stopped. Other threads hear none, before, during and after the stop.
TEST(ThreadTest, AStopGivesItsBodyItsDeadlineAndNoOtherThread) {
  std::atomic<bool> unset_before_stop{false};
  std::atomic<bool> looked_before_stop{false};
  std::atomic<long long> gave_up_after_ms{-1};
  std::atomic<int> host_heard_deadline{0};
  std::atomic<long long> stop_started_ms{0};
  const Clock::time_point origin = Clock::now();
  TestThread thread([&](TestThread& self) {
    const CStopDeadline* deadline = self.StopDeadlines()->ForCallingThread();
    if (deadline == nullptr) return;
    unset_before_stop = !deadline->IsSet();
    looked_before_stop = true;
    while (!self.IsStopRequested()) platform::SleepMilliseconds(1);
    // The stop is on: a host thread asking now hears nothing either.
    if (AskFromAnotherThread(self) != nullptr) host_heard_deadline = 1;
    while (!deadline->ShouldGiveUp(CStopDeadline::Clock::duration::zero())) {
      platform::SleepMilliseconds(1);
    }
    gave_up_after_ms = MillisecondsSince(origin) - stop_started_ms.load();
  });
  EXPECT_EQ(AskFromAnotherThread(thread), nullptr);
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return looked_before_stop.load(); }));
  stop_started_ms = MillisecondsSince(origin);
  // Returned within the budget: a step that gives up at the deadline's word leaves the
  // body time to return.
  EXPECT_TRUE(thread.Stop(1000));
  EXPECT_TRUE(unset_before_stop.load());
  EXPECT_EQ(host_heard_deadline.load(), 0);
  const long long least_margin_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(CStopDeadline::kLeastMargin).count();
  EXPECT_GE(gave_up_after_ms.load(), 1000 - least_margin_ms);
  EXPECT_EQ(AskFromAnotherThread(thread), nullptr);
}

// A stop asked before the new thread enters its body is not lost on the deadline
// either: whenever a body sees its stop, it hears that stop's end. Stop comes right
// after Start, many times, so that it often comes first; the check holds either way.
TEST(ThreadTest, ABodyHearsItsStopsDeadlineWhenItSeesTheStop) {
  std::atomic<int> bodies{0};
  std::atomic<int> without_deadline{0};
  TestThread thread([&](TestThread& self) {
    bodies.fetch_add(1);
    const CStopDeadline* deadline = self.StopDeadlines()->ForCallingThread();
    UntilStopped(self);
    if (deadline == nullptr || !deadline->IsSet()) without_deadline.fetch_add(1);
  });
  constexpr int kRounds = 100;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(thread.Stop(kGenerousTimeoutMs));
  }
  EXPECT_EQ(bodies.load(), kRounds);
  EXPECT_EQ(without_deadline.load(), 0);
}

// A body given up on keeps its deadline, now past, so that a long step it is in still
// gives up at once; the next Start's body begins without one, and other threads never
// hear either.
TEST(ThreadTest, ABodyGivenUpOnKeepsItsPastDeadlineAndTheNextBodyStartsWithoutOne) {
  std::atomic<bool> release{false};
  std::atomic<int> generation{0};
  std::atomic<int> first_gives_up{-1};
  std::atomic<int> second_unset{-1};
  std::atomic<bool> second_running{false};
  std::atomic<int> returned{0};
  std::atomic<bool> first_exited{false};
  TestThread thread([&](TestThread& self) {
    const CStopDeadline* deadline = self.StopDeadlines()->ForCallingThread();
    if (generation.fetch_add(1) == 0) {
      exit_marker.exited = &first_exited;
      while (!release.load()) platform::SleepMilliseconds(1);  // no stop check at all
      first_gives_up =
          deadline != nullptr && deadline->ShouldGiveUp(CStopDeadline::Clock::duration::zero());
      returned.fetch_add(1);
      return;
    }
    second_unset = deadline != nullptr && !deadline->IsSet();
    second_running = true;
    UntilStopped(self);
    returned.fetch_add(1);
  });
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return thread.GetState() == THREAD_RUNNING; }));
  EXPECT_FALSE(thread.Stop(30));
  EXPECT_EQ(AskFromAnotherThread(thread), nullptr);
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return second_running.load(); }));
  release = true;
  EXPECT_EQ(second_unset.load(), 1);
  EXPECT_EQ(AskFromAnotherThread(thread), nullptr);
  EXPECT_TRUE(thread.Stop(kGenerousTimeoutMs));
  ASSERT_TRUE(LeftItsEntryFunction(first_exited));
#if defined(_WIN32)
  EXPECT_EQ(returned.load(), 1);  // the first thread was terminated
#else
  EXPECT_EQ(returned.load(), 2);  // the first thread was let go and returned by itself
  EXPECT_EQ(first_gives_up.load(), 1);
#endif
}

TEST(ThreadTest, NormalStopJoinsTheThread) {
  std::atomic<bool> exited{false};
  TestThread thread([&](TestThread& self) {
    exit_marker.exited = &exited;
    UntilStopped(self);
  });
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(Eventually([&] { return thread.GetState() == THREAD_RUNNING; }));
  EXPECT_TRUE(thread.Stop(kGenerousTimeoutMs));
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
