// The fault-injection hook of the sweep: counts the file operations of a scenario and
// makes the n-th fail, or every one from the n-th on, or the n-th write short. It also
// keeps every complete info file it saw being renamed into place, so that a check can
// tell whether an info file on disk is one of them.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "harness.h"
#include "platform/io_faults.h"

namespace reliability {

namespace io_faults = quorbel::platform::io_faults;

// kFailPair fails the n-th and the next call: a retry right after a failure fails too.
enum class FaultMode { kCount, kFailOne, kFailPair, kFailFrom, kShortWrite };

inline const char* FaultModeName(FaultMode mode) {
  switch (mode) {
    case FaultMode::kCount: return "none";
    case FaultMode::kFailOne: return "fail-one";
    case FaultMode::kFailPair: return "fail-pair";
    case FaultMode::kFailFrom: return "fail-from";
    case FaultMode::kShortWrite: return "short-write";
  }
  return "?";
}

inline bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class FaultHook final : public io_faults::IHook {
 public:
  // mode kShortWrite counts target among the write calls only.
  FaultHook(FaultMode mode, long target) : mode_(mode), target_(target) {}

  io_faults::Verdict Before(const io_faults::Call& call) override {
    std::lock_guard<std::mutex> guard(mutex_);
    const long index = calls_++;
    io_faults::Verdict verdict;
    if (call.op == io_faults::Op::kWrite) {
      const long write_index = writes_++;
      if (mode_ == FaultMode::kShortWrite && write_index == target_) {
        verdict.max_length = call.length / 2;
        Note(call, "short write");
      }
    }
    if ((mode_ == FaultMode::kFailOne && index == target_) ||
        (mode_ == FaultMode::kFailPair && (index == target_ || index == target_ + 1)) ||
        (mode_ == FaultMode::kFailFrom && index >= target_)) {
      verdict.fail = true;
      if (injected_ == 0) Note(call, "fail");
      ++injected_;
    } else if (verdict.max_length != SIZE_MAX) {
      ++injected_;
    }
    if (call.op == io_faults::Op::kRename && EndsWith(call.new_path, ".info") && !verdict.fail) {
      pending_[call.path] = ReadAll(call.path);
    }
    if (call.op == io_faults::Op::kRemove && call.path == watched_) {
      watched_seen_ = true;
      changed_.notify_all();
    }
    return verdict;
  }

  void After(const io_faults::Call& call, bool ok, std::size_t) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (call.op == io_faults::Op::kRename && ok && pending_.count(call.path) != 0) {
      versions_[call.new_path].insert(pending_[call.path]);
      pending_.erase(call.path);
    }
  }

  long calls() {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }
  long writes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return writes_;
  }
  long injected() {
    std::lock_guard<std::mutex> guard(mutex_);
    return injected_;
  }
  std::string first_fault() {
    std::lock_guard<std::mutex> guard(mutex_);
    return first_fault_;
  }
  // Every content renamed over path while the hook was installed.
  std::set<Bytes> Versions(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    return versions_[path];
  }

  // Lets a test wait until the library tries to remove path.
  void Watch(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    watched_ = path;
    watched_seen_ = false;
  }
  bool WaitWatched(Clock::duration timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return watched_seen_; });
  }

 private:
  void Note(const io_faults::Call& call, const char* what) {
    if (!first_fault_.empty()) return;
    first_fault_ = std::string(what) + " " + io_faults::OpName(call.op) + " #" +
                   std::to_string(calls_ - 1) + " " + fs::path(call.path).filename().string();
  }

  const FaultMode mode_;
  const long target_;
  std::mutex mutex_;
  std::condition_variable changed_;
  long calls_ = 0;
  long writes_ = 0;
  long injected_ = 0;
  std::string first_fault_;
  std::map<std::string, Bytes> pending_;
  std::map<std::string, std::set<Bytes>> versions_;
  std::string watched_;
  bool watched_seen_ = false;
};

// Installs a hook for a scope and removes it in every case.
class ScopedHook {
 public:
  explicit ScopedHook(io_faults::IHook* hook) { io_faults::InstallHook(hook); }
  ~ScopedHook() { io_faults::InstallHook(nullptr); }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;
};

// How long a time-bounded loop may run: seconds times $QUORBEL_RELIABILITY_SCALE (a
// positive number; 1 when unset), so a longer local run is one variable away.
inline Clock::duration Budget(double seconds) {
  double scale = 1.0;
  if (const char* s = std::getenv("QUORBEL_RELIABILITY_SCALE")) {
    const double v = std::atof(s);
    if (v > 0) scale = v;
  }
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds * scale));
}

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace reliability
