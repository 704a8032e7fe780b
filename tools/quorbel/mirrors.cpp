/*
 * Spreads connections over the mirrors by comparing loads, (active + 1) / share, in a flat vector
 * whose indexes name the mirrors to callers. Started raises a mirror's active count and Finished
 * or Cancelled lowers it, so each start must be paired with exactly one of the two. Speeds learned
 * in Finished feed Share, and through it Choose and Fastest. Fault and Verified keep the run of
 * faults that takes a mirror out of the choice; nothing here puts it back.
 */
#include "mirrors.h"

#include <algorithm>
#include <set>

namespace qbcli {

namespace {

// How much a new measurement moves a mirror's speed: recent requests count most.
constexpr double kSpeedWeight = 0.3;
// Requests shorter than this say little about a mirror's speed.
constexpr double kShortestMeasured = 0.005;

}  // namespace

MirrorPool::MirrorPool(std::vector<MirrorUrl> mirrors) {
  // A level is a rank, which needs all priorities first: 1, 5, 5 and 1000000 give levels 0, 1, 1
  // and 2.
  std::set<std::uint32_t> priorities;
  for (const MirrorUrl& m : mirrors) priorities.insert(m.priority);
  for (MirrorUrl& m : mirrors) {
    Mirror mirror;
    mirror.level = static_cast<int>(std::distance(priorities.begin(), priorities.find(m.priority)));
    mirror.where = std::move(m);
    mirrors_.push_back(std::move(mirror));
  }
}

std::size_t MirrorPool::UsableCount() const {
  return static_cast<std::size_t>(std::count_if(mirrors_.begin(), mirrors_.end(),
                                                [](const Mirror& m) { return !m.set_aside; }));
}

std::size_t MirrorPool::InUse() const {
  return static_cast<std::size_t>(std::count_if(mirrors_.begin(), mirrors_.end(),
                                                [](const Mirror& m) { return m.active > 0; }));
}

double MirrorPool::Share(const Mirror& mirror) const {
  double fastest = 0;
  for (const Mirror& m : mirrors_) {
    if (!m.set_aside) fastest = std::max(fastest, m.speed);
  }
  // The 1.0 stands in until some usable mirror is measured; it leaves only the levels to count and
  // keeps Choose from dividing by zero.
  const double speed = mirror.speed > 0 ? mirror.speed : (fastest > 0 ? fastest : 1.0);
  // The cap at 30 keeps the shift within an unsigned int.
  const double weight = 1.0 / static_cast<double>(1u << std::min(mirror.level, 30));
  return speed * weight;
}

int MirrorPool::Choose(std::uint64_t avoid) const {
  for (int pass = 0; pass < 2; ++pass) {
    int best = -1;
    double best_load = 0;
    for (std::size_t i = 0; i < mirrors_.size(); ++i) {
      const Mirror& m = mirrors_[i];
      if (m.set_aside) continue;
      // Shifting by 64 or more is undefined, so mirrors from index 64 on cannot be avoided.
      if (pass == 0 && i < 64 && (avoid >> i & 1) != 0) continue;
      // Shares of 100 and 50 with 1 and 0 active give 2/100 and 1/50, a tie, which the lower index
      // wins.
      const double load = (m.active + 1) / Share(m);
      if (best < 0 || load < best_load) {
        best = static_cast<int>(i);
        best_load = load;
      }
    }
    if (best >= 0) return best;
  }
  return -1;
}

int MirrorPool::Fastest(int except) const {
  int best = -1;
  for (std::size_t i = 0; i < mirrors_.size(); ++i) {
    if (static_cast<int>(i) == except || mirrors_[i].set_aside) continue;
    if (best < 0 || Share(mirrors_[i]) > Share(mirrors_[static_cast<std::size_t>(best)])) {
      best = static_cast<int>(i);
    }
  }
  return best;
}

void MirrorPool::Finished(std::size_t i, std::uint64_t bytes, double seconds, bool measure) {
  Mirror& m = mirrors_[i];
  --m.active;
  m.bytes += bytes;
  if (measure && seconds >= kShortestMeasured && bytes != 0) {
    const double measured = static_cast<double>(bytes) / seconds;
    // A running average: at speed 100, a measurement of 200 gives 130. The first measurement is
    // taken whole.
    m.speed = m.speed > 0 ? m.speed + kSpeedWeight * (measured - m.speed) : measured;
  }
}

bool MirrorPool::Fault(std::size_t i, const std::string& reason) {
  Mirror& m = mirrors_[i];
  ++m.faults;
  ++m.faults_in_row;
  m.last_fault = reason;
  // The set_aside test makes this true once per mirror, though later faults still count.
  if (!m.set_aside && m.faults_in_row >= kFaultsToSetAside) {
    m.set_aside = true;
    return true;
  }
  return false;
}

std::string MirrorPool::WhySetAside(std::size_t i) const {
  const Mirror& m = mirrors_[i];
  return std::to_string(m.faults_in_row) + " faults in a row; the last: " + m.last_fault;
}

}  // namespace qbcli
