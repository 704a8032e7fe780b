// The mirrors of one fetch: which one a free connection goes to, how fast each has
// been, and which are set aside after repeated faults.
//
// A free connection goes to the usable mirror with the fewest connections for its
// share, the share being its measured speed per connection (bytes per second over its
// recent requests; a mirror not measured yet counts as fast as the fastest) weighted
// by its priority: each step down the list of distinct priorities halves the weight.
// So mirrors of equal priority and speed get equal numbers of connections, a slow one
// gets fewer, and one of a lower priority half as many.
//
// Not thread-safe: the fetch engine calls it under its own lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "metalink.h"

namespace qbcli {

// A mirror is set aside after this many faults in a row (a wrong chunk, an error, a
// wrong length, a broken connection); a request it serves well resets the count.
constexpr int kFaultsToSetAside = 3;

class MirrorPool {
 public:
  explicit MirrorPool(std::vector<MirrorUrl> mirrors);

  std::size_t size() const { return mirrors_.size(); }
  const std::string& url(std::size_t i) const { return mirrors_[i].where.url; }
  bool usable(std::size_t i) const { return !mirrors_[i].set_aside; }
  std::size_t UsableCount() const;
  // Mirrors with at least one connection now.
  std::size_t InUse() const;
  int active(std::size_t i) const { return mirrors_[i].active; }
  double speed(std::size_t i) const { return mirrors_[i].speed; }

  // The mirror for a new connection, or -1 when none is usable. Mirrors in avoid (a
  // bit per mirror index, for the first 64) are taken only when no other is usable.
  int Choose(std::uint64_t avoid = 0) const;
  // The usable mirror whose connections have been fastest, other than except; -1
  // when there is none.
  int Fastest(int except) const;

  void Started(std::size_t i) { ++mirrors_[i].active; }
  // A request ended, with bytes received in seconds (measured when it went well).
  void Finished(std::size_t i, std::uint64_t bytes, double seconds, bool measure);
  // A request given up because another connection delivered its bytes first.
  void Cancelled(std::size_t i) { --mirrors_[i].active; }
  // A fault: a chunk that did not verify, an error, a wrong length. True when this
  // fault set the mirror aside.
  bool Fault(std::size_t i, const std::string& reason);
  // A chunk from the mirror verified: its faults in a row start again from none.
  void Verified(std::size_t i) { mirrors_[i].faults_in_row = 0; }

  std::uint64_t bytes(std::size_t i) const { return mirrors_[i].bytes; }
  int faults(std::size_t i) const { return mirrors_[i].faults; }

  // "3 faults in a row; the last: chunk 12 did not verify".
  std::string WhySetAside(std::size_t i) const;
  std::string LastFault(std::size_t i) const { return mirrors_[i].last_fault; }

 private:
  struct Mirror {
    MirrorUrl where;
    int level = 0;          // 0 for the best priority present, 1 for the next, ...
    int active = 0;
    double speed = 0;       // bytes per second per connection; 0 until measured
    int faults_in_row = 0;
    int faults = 0;
    std::uint64_t bytes = 0;
    bool set_aside = false;
    std::string last_fault;
  };
  double Share(const Mirror& mirror) const;

  std::vector<Mirror> mirrors_;
};

}  // namespace qbcli
