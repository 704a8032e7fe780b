// A host sink for the module tests: the host helper's RecordSink, with the waits these
// tests make, for the first records in delivery order.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "quorbel/host/record_sink.h"
#include "quorbel/quorbel.h"

namespace quorbel::test {

// Every record goes to the RecordSink on the worker thread; the waits run on the
// test's thread (one at a time), which moves what they took into the records taken.
class RecordingSink : public IEventSink {
 public:
  void OnEvent(Event* event) override { held_.OnEvent(event); }

  // True once at least count records have arrived.
  bool WaitForCount(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (taken_.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::unique_ptr<Event> record = held_.Next(std::max(left, std::chrono::milliseconds(0)));
      if (record == nullptr) return false;
      taken_.push_back(std::move(record));
    }
    return true;
  }

  std::size_t Count() { return taken_.size() + held_.Held(); }

  // The records so far, leaving the sink empty.
  std::vector<std::unique_ptr<Event>> Take() {
    while (std::unique_ptr<Event> record = held_.Next(std::chrono::milliseconds(0))) {
      taken_.push_back(std::move(record));
    }
    return std::exchange(taken_, {});
  }

 private:
  host::RecordSink held_;
  std::vector<std::unique_ptr<Event>> taken_;
};

}  // namespace quorbel::test
