// A host sink for the module tests: takes ownership of every delivered record and
// lets a test wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "quorbel/quorbel.h"

namespace quorbel::test {

class RecordingSink : public IEventSink {
 public:
  // Called on the worker thread for every record before it is stored; may post.
  void SetHook(std::function<void(Event*)> hook) { hook_ = std::move(hook); }

  void OnEvent(Event* event) override {
    std::unique_ptr<Event> owned(event);
    if (hook_) hook_(event);
    std::lock_guard<std::mutex> guard(mutex_);
    records_.push_back(std::move(owned));
    changed_.notify_all();
  }

  // True once at least count records have arrived.
  bool WaitForCount(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return records_.size() >= count; });
  }

  std::size_t Count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return records_.size();
  }

  // The records so far, leaving the sink empty.
  std::vector<std::unique_ptr<Event>> Take() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::move(records_);
  }

 private:
  std::function<void(Event*)> hook_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Event>> records_;
};

}  // namespace quorbel::test
