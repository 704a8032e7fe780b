// Turns between the worker and the synchronous readers of one file, so that neither
// side can shut the other out: a synchronous read waits behind at most one request of
// the worker on that file, and a request of the worker behind at most one read of each
// reader (those that were waiting when the request before it ended).
//
// Readers come in epochs. Before each piece of its own work on the file the worker
// opens a new epoch and waits until every reader of the one before has left; readers
// that arrive meanwhile belong to the new epoch and are let in before the worker's
// next piece of work. Readers never wait for each other here (the file's own lock
// orders them). Nothing here blocks: the event center does the waiting, and a reader
// whose Leave answers true tells it that the worker may be waiting.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorbel {

class CReaderTurns {
 public:
  // A synchronous reader arrives; returns its epoch's slot, to give to Leave.
  int Enter() {
    for (;;) {
      const std::uint32_t epoch = epoch_.load();
      const int slot = static_cast<int>(epoch & 1);
      readers_[slot].fetch_add(1);
      // Counted in the epoch that is still open: the worker, which opens the next one
      // before it looks at this slot, cannot miss it.
      if (epoch_.load() == epoch) return slot;
      readers_[slot].fetch_sub(1);
    }
  }

  // The reader is done. True when it was the last of its slot: a worker waiting for
  // that slot may go on.
  bool Leave(int slot) { return readers_[slot].fetch_sub(1) == 1; }

  // The worker is about to work on the file: opens the next epoch and returns the slot
  // whose readers it must let in first.
  int OpenNextEpoch() {
    const std::uint32_t epoch = epoch_.fetch_add(1);
    return static_cast<int>(epoch & 1);
  }

  bool ReadersIn(int slot) const { return readers_[slot].load() != 0; }

 private:
  std::atomic<std::uint32_t> epoch_{0};
  std::atomic<std::int32_t> readers_[2] = {};
};

}  // namespace quorbel
