// The deadline of a stop, as the long steps of the stopping thread hear it.
//
// A stop of the worker gives its body a time by which it must have returned (the end
// of the stop's budget, after which the body is given up on). A long step that cannot
// make stop checks of its own, the content check of a cache file, polls the deadline
// between its blocks and gives up while the time left still covers the way back: a
// few of its slowest blocks so far, and never less than kLeastMargin. Until then it
// runs on, so that a check that can end in time still delivers its verdict.
//
// Each body has a deadline of its own (CThread hands them out by thread); work on any
// other thread, such as a host's synchronous read, hears none and is never cut short.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

namespace quorbel {

class CStopDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // A step gives up once the time left is below this...
  static constexpr Clock::duration kLeastMargin = std::chrono::milliseconds(200);
  // ... or below this many of its slowest blocks so far: after giving up, every thread
  // of the step finishes the block it holds, and the body still has to hand over what
  // the step decided and reach its stop check.
  static constexpr int kSlowestBlocksOfMargin = 4;

  // Work must be back by end from now on. An earlier end already set stays.
  void Set(Clock::time_point end) {
    const Clock::rep wanted = end.time_since_epoch().count();
    Clock::rep current = end_.load(std::memory_order_relaxed);
    while (wanted < current &&
           !end_.compare_exchange_weak(current, wanted, std::memory_order_release,
                                       std::memory_order_relaxed)) {
    }
  }

  bool IsSet() const { return end_.load(std::memory_order_acquire) != kNone; }

  // Whether work whose slowest block so far took slowest must give up now. Without a
  // deadline this costs one atomic load and reads no clock.
  bool ShouldGiveUp(Clock::duration slowest) const {
    const Clock::rep end = end_.load(std::memory_order_acquire);
    if (end == kNone) return false;
    const Clock::duration left = Clock::time_point(Clock::duration(end)) - Clock::now();
    return left < std::max(kLeastMargin, kSlowestBlocksOfMargin * slowest);
  }

 private:
  static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::max();
  std::atomic<Clock::rep> end_{kNone};
};

// Hands out the deadline that work begun on the calling thread must keep.
class IStopDeadlines {
 public:
  // Valid for as long as the calling thread runs the work it is asked for; null when
  // nothing may cut that work short.
  virtual const CStopDeadline* ForCallingThread() = 0;

 protected:
  ~IStopDeadlines() = default;
};

}  // namespace quorbel
