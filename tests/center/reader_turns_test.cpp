// The turns of the worker and the synchronous readers of one file, alone, with many
// readers reading in a loop and a worker taking turn after turn, and waits that sleep
// until told (so a signal that goes astray leaves a thread asleep for good, and the
// run misses its deadline):
//   - no reader is in while the worker works;
//   - a reader turned away by a turn comes in before the next turn: from its first
//     wait to its entry at most one turn ends;
//   - every reader gets in, again and again (the worker goes on until each has read a
//     number of times).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "center/reader_turns.h"

namespace {

using quorbel::CReaderTurns;

// Sleeps until ready() after a signal, as the event center's hand-off does: a waiter
// notes the generation, tests, and sleeps until the generation moves. Rescue ends every
// wait for good, so that a failed run can still be joined.
class HandOff {
 public:
  template <class Ready>
  void Wait(Ready ready) {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      const std::uint64_t generation = generation_;
      lock.unlock();
      if (ready()) return;
      lock.lock();
      changed_.wait(lock, [&] { return generation_ != generation || rescued_; });
      if (rescued_) return;
    }
  }
  void Rescue() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      rescued_ = true;
    }
    changed_.notify_all();
  }
  void Signal() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++generation_;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
  bool rescued_ = false;
};

TEST(ReaderTurnsTest, ReadersAndTheWorkerExcludeEachOtherAndNeitherWaitsMoreThanATurn) {
  constexpr int kReaders = 8;
  constexpr std::uint64_t kTurns = 5000;
  CReaderTurns turns;
  HandOff handoff;
  auto wait = [&](auto ready) { handoff.Wait(ready); };
  auto signal = [&] { handoff.Signal(); };

  std::atomic<int> readers_in{0};
  std::atomic<bool> worker_in{false};
  std::atomic<std::uint64_t> turns_ended{0};
  std::atomic<bool> done{false};
  std::atomic<int> overlaps{0};
  std::atomic<std::uint64_t> most_turns_waited{0};
  std::atomic<std::uint64_t> reads{0};

  // Every reader reads at least this often before the worker is done: the run must
  // really interleave, however slowly the readers' threads start.
  constexpr std::uint64_t kReadsEach = 20;
  std::vector<std::atomic<std::uint64_t>> reads_of(kReaders);
  auto every_reader_read = [&] {
    for (const auto& r : reads_of) {
      if (r.load() < kReadsEach) return false;
    }
    return true;
  };
  std::thread worker([&] {
    for (std::uint64_t t = 0; t < kTurns || !every_reader_read(); ++t) {
      turns.TakeWorkerTurn(wait);
      worker_in = true;
      if (readers_in.load() != 0) overlaps.fetch_add(1);
      worker_in = false;
      turns_ended.fetch_add(1);
      turns.EndWorkerTurn(signal);
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        // The turns ended when the reader first had to wait: it was turned away by an
        // open turn, and the worker's next turn lets it in first.
        bool waited_at_all = false;
        std::uint64_t at_first_wait = 0;
        auto reader_wait = [&](auto ready) {
          if (!waited_at_all) at_first_wait = turns_ended.load();
          waited_at_all = true;
          handoff.Wait(ready);
        };
        int slot = -1;
        turns.EnterAsReader(&slot, reader_wait, signal);
        readers_in.fetch_add(1);
        if (worker_in.load()) overlaps.fetch_add(1);
        const std::uint64_t waited = waited_at_all ? turns_ended.load() - at_first_wait : 0;
        std::uint64_t most = most_turns_waited.load();
        while (waited > most && !most_turns_waited.compare_exchange_weak(most, waited)) {
        }
        readers_in.fetch_sub(1);
        reads.fetch_add(1);
        reads_of[static_cast<std::size_t>(r)].fetch_add(1);
        turns.LeaveAsReader(slot, signal);
      }
    });
  }
  // The run takes well under a second; only a thread left asleep misses this.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool finished = done.load();
  // Lets everything go so that the threads can be joined and a failure told.
  if (!finished) handoff.Rescue();
  worker.join();
  for (std::thread& t : readers) t.join();
  ASSERT_TRUE(finished) << "not done by the deadline: " << turns_ended.load() << " turns, "
                        << reads.load() << " reads (a thread left asleep, or readers shut out)";
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_LE(most_turns_waited.load(), 1u) << "a reader waited behind more than one turn";
}

}  // namespace
