// A fault-seam hook that holds file operations: it passes every call through until
// armed, then holds each call of one kind on one file until it is opened again. For
// tests that stop the library in the middle of a step (a check, a save) to see what
// other threads can do meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/io_faults.h"

namespace test_support {

namespace io_faults = quorbel::platform::io_faults;

// Passes every call through until armed; then holds each call of op on a path ending
// in suffix until it is opened again. Installed for its lifetime, from before the
// files are opened, so that their streams carry their paths.
class Gate final : public io_faults::IHook {
 public:
  Gate() { io_faults::InstallHook(this); }
  ~Gate() {
    Open();
    io_faults::InstallHook(nullptr);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void Arm(io_faults::Op op, const std::string& suffix) {
    std::lock_guard<std::mutex> guard(mutex_);
    op_ = op;
    suffix_ = suffix;
    armed_ = true;
  }
  void Open() {
    std::lock_guard<std::mutex> guard(mutex_);
    armed_ = false;
    changed_.notify_all();
  }
  // Until a call is held; false after a generous deadline (the worker is idle, so a
  // missing call means the step it belongs to never ran).
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ > 0; });
  }

  io_faults::Verdict Before(const io_faults::Call& call) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (armed_ && call.op == op_ && HasSuffix(call.path, suffix_.c_str())) {
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !armed_; });
    }
    return {};
  }

 private:
  static bool HasSuffix(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  io_faults::Op op_ = io_faults::Op::kRead;
  std::string suffix_;
  int held_ = 0;
};

}  // namespace test_support
