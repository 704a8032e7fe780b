// A host of either interface for the tests of interface 6: a module in its own cache
// directory, a sink that keeps every record in arrival order with waits on conditions,
// and a small sample file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "module/quorbel_module.h"
#include "quorbel/quorbel.h"
#include "support/test_support.h"

namespace quorbel::interface6_test {

using namespace std::chrono_literals;
using test_support::Bytes;

// ---------------------------------------------------------------------------
// A host's sink: every record in arrival order, with waits on a condition. Not the
// helper's RecordSink: the tests read records in place, more than once, and the heads
// of all of them in order.

class Sink : public IEventSink {
 public:
  void OnEvent(Event* event) override {
    std::lock_guard<std::mutex> guard(mutex_);
    records_.emplace_back(event);
    changed_.notify_all();
  }

  // Waits until the record answering request_id has arrived, and every record before
  // it; false after a generous bound (a loaded machine, not a timing claim).
  bool WaitForAnswer(std::uint32_t request_id) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] {
      for (const auto& r : records_) {
        const RecordHead h = RecordHeadOf(r.get());
        if (h.request_id == request_id && RecordKindOf(h.type).role == RecordRole::kAnswer) {
          return true;
        }
      }
      return false;
    });
  }

  bool WaitForCount(std::uint32_t type, std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] {
      return static_cast<std::size_t>(
                 std::count_if(records_.begin(), records_.end(),
                               [&](const auto& r) { return EventType(r.get()) == type; })) >= count;
    });
  }

  std::vector<RecordHead> Heads() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<RecordHead> heads;
    for (const auto& r : records_) heads.push_back(RecordHeadOf(r.get()));
    return heads;
  }

  // The kept record of this type and request id (the first), or null.
  template <typename Record>
  const Record* Find(std::uint32_t type, std::uint32_t request_id) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& r : records_) {
      const RecordHead h = RecordHeadOf(r.get());
      if (h.type == type && h.request_id == request_id) return static_cast<const Record*>(r.get());
    }
    return nullptr;
  }

  template <typename Record>
  std::vector<const Record*> All(std::uint32_t type) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<const Record*> found;
    for (const auto& r : records_) {
      if (EventType(r.get()) == type) found.push_back(static_cast<const Record*>(r.get()));
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Event>> records_;
};

// A file of two pieces of 4096 bytes, one check chunk.
struct Sample {
  explicit Sample(std::uint32_t seed = 3)
      : content(test_support::Pattern(8192, seed)), key(test_support::ExpectedKey(content, 8192)) {}
  SharedBuffer Piece(int i) const {
    return boost::make_shared<Bytes>(content.begin() + i * 4096, content.begin() + (i + 1) * 4096);
  }
  Bytes content;
  FileHash key;
};

inline SharedBuffer Filled(std::size_t size, std::uint8_t value) {
  return boost::make_shared<Bytes>(size, value);
}

// The module of one interface in its own cache directory, started with the sink; given
// back at the end.
class Host {
 public:
  explicit Host(int version, const std::string& directory) {
    IQuorbel* module = nullptr;
    EXPECT_EQ(CreateModule(version, &module), 0);
    module_ = module;
    if (module_ == nullptr) return;
    EXPECT_EQ(module_->SetCachePath(directory.c_str()), 1);
    EXPECT_EQ(module_->Init(0, &sink_, 0, 0), 1);
  }
  ~Host() {
    if (module_ == nullptr) return;
    module_->Uninit();
    EXPECT_EQ(DestroyModule(MODULE_INTERFACE_VERSION, module_), 0);
  }
  IQuorbel* operator->() { return module_; }
  IQuorbel6* six() { return static_cast<IQuorbel6*>(module_); }
  CQuorbelEventCenter& center() { return static_cast<CQuorbelModule*>(module_)->CenterForTesting(); }
  Sink& sink() { return sink_; }
  bool ok() const { return module_ != nullptr; }

  std::uint32_t Open(const Sample& s, std::uint32_t context = 0) {
    return module_->OpenCacheFile(&s.key, 8192, 4096, 2, std::string(), {}, context);
  }
  // Posts a list request and waits for it: every record of an earlier request has
  // arrived by then.
  void Settle() { ASSERT_TRUE(sink_.WaitForAnswer(module_->GetFileList(0))); }

 private:
  Sink sink_;
  IQuorbel* module_ = nullptr;
};

}  // namespace quorbel::interface6_test
