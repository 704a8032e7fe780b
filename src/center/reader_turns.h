// Turns between the worker and the synchronous readers of one file, so that neither
// side can shut the other out: a synchronous read waits behind at most one piece of
// the worker's work on that file (one request, one save), and that work waits behind at
// most one read of each reader (those that had come before it).
//
// Readers come in epochs. When the worker is about to work on the file it takes its
// turn: it first lets in the readers that are waiting for its last turn to end, then
// opens a new epoch and waits until every reader of the one before has left. Readers
// that arrive while the worker has its turn wait until the turn ends and come in before
// the next; so a reader that reads in a loop reads once between two turns, and readers
// never wait for each other here (the file's own lock orders them).
//
// The waiting is the caller's: wait(ready) returns once ready() is true (it may sleep
// between signal() calls), and every step that can end someone's wait calls signal().
#pragma once

#include <atomic>
#include <cstdint>

namespace quorbel {

class CReaderTurns {
 public:
  // A synchronous reader comes in; its slot goes to LeaveAsReader.
  template <class Wait, class Signal>
  void EnterAsReader(int* slot, Wait&& wait, Signal&& signal) {
    bool noted = false;
    while (!TryEnter(slot, &noted, signal)) wait([this] { return worker_turns_.load() == 0; });
    // The worker lets waiting readers in before its next turn.
    if (noted && waiting_.fetch_sub(1) == 1) signal();
  }

  template <class Signal>
  void LeaveAsReader(int slot, Signal&& signal) {
    // The last of its slot: a worker waiting for that slot may go on.
    if (readers_[slot].fetch_sub(1) == 1) signal();
  }

  // The worker is about to work on the file; new readers wait from now until
  // EndWorkerTurn.
  template <class Wait>
  void TakeWorkerTurn(Wait&& wait) {
    // The readers that came during the last turn come in first...
    if (waiting_.load() != 0) wait([this] { return waiting_.load() == 0; });
    worker_turns_.fetch_add(1);
    const int slot = static_cast<int>(epoch_.fetch_add(1) & 1);
    // ...and, with those that were in already, finish their reads.
    if (readers_[slot].load() != 0) wait([this, slot] { return readers_[slot].load() == 0; });
  }

  template <class Signal>
  void EndWorkerTurn(Signal&& signal) {
    worker_turns_.fetch_sub(1);
    signal();  // readers that came during the turn wait for its end
  }

 private:
  // One try of a reader: true once it is counted in an epoch's slot with no turn of
  // the worker open. False while the worker has its turn; the reader is then counted as
  // waiting (*noted) before it looks at the turn a last time, so the turn's end cannot
  // slip past it: the worker's next turn waits for it to come in first.
  template <class Signal>
  bool TryEnter(int* slot, bool* noted, Signal& signal) {
    for (;;) {
      const std::uint32_t epoch = epoch_.load();
      const int mine = static_cast<int>(epoch & 1);
      readers_[mine].fetch_add(1);
      // Counted before it looks: a worker that takes its turn after this look sees the
      // count when it lets the epoch's readers finish; one that took it before is seen
      // here (its turn is open, or the epoch has moved on).
      if (worker_turns_.load() == 0 && epoch_.load() == epoch) {
        *slot = mine;
        return true;
      }
      // Out again (a worker waiting for this slot must hear if that emptied it).
      if (readers_[mine].fetch_sub(1) == 1) signal();
      if (!*noted) {
        waiting_.fetch_add(1);
        *noted = true;
      }
      if (worker_turns_.load() != 0) return false;
      // The turn ended meanwhile: try once more.
    }
  }

  std::atomic<std::uint32_t> epoch_{0};
  std::atomic<std::int32_t> readers_[2] = {};
  // Turns taken and not ended: one at a time, normally (a worker that a stop gave up
  // on could still hold one while its successor takes another).
  std::atomic<std::int32_t> worker_turns_{0};
  // Readers turned away by a turn and not in yet.
  std::atomic<std::int32_t> waiting_{0};
};

}  // namespace quorbel
