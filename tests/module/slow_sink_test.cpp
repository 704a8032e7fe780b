// A host whose OnEvent takes longer than the stop's budget of one second, while
// another thread stops the module: Uninit returns after its budget, DestroyModule
// returns 0, and when the slow OnEvent finally returns nothing of the module that the
// worker still touches has been freed (the sanitizer builds see any use after free).
// After Uninit returns no further OnEvent begins, neither for the records still queued
// nor for the completion the write in progress would have brought, nor into a sink of
// a later Init; the engine is freed once the worker lets go of it, and the directory
// is free for a new module at once. The stop given up on leaves nothing behind that
// cuts short a synchronous read's check.
//
// On Windows the forced end terminates a worker that holds no lock, so the slow
// OnEvent never returns there; the rest holds the same.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "module/quorbel_module.h"
#include "quorbel/quorbel.h"
#include "recording_sink.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using test_support::TempDir;

// Sleeps in its first OnEvent; notes when each call begins and ends.
class SleepingSink : public IEventSink {
 public:
  explicit SleepingSink(std::chrono::milliseconds first_call) : first_call_(first_call) {}

  void OnEvent(Event* event) override {
    std::unique_ptr<Event> owned(event);
    const Clock::time_point began = Clock::now();
    const bool first = calls_.fetch_add(1) == 0;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      begins_.push_back(began);
      ids_.push_back(RecordHeadOf(event).request_id);
    }
    if (first) {
      inside_ = true;
      std::this_thread::sleep_for(first_call_);
      left_ = true;
    }
  }

  bool WaitInside() {
    for (int i = 0; i < 5000 && !inside_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return inside_;
  }
  bool WaitLeft() {
    for (int i = 0; i < 10000 && !left_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return left_;
  }
  // Calls that began at or after t.
  int BeganSince(Clock::time_point t) {
    std::lock_guard<std::mutex> guard(mutex_);
    int n = 0;
    for (Clock::time_point b : begins_) n += b >= t ? 1 : 0;
    return n;
  }
  std::vector<std::uint32_t> Ids() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ids_;
  }

 private:
  const std::chrono::milliseconds first_call_;
  std::atomic<int> calls_{0};
  std::atomic<bool> inside_{false}, left_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> begins_;
  std::vector<std::uint32_t> ids_;
};

// A file of two pieces whose key is its content's, so that the second write completes
// it (the completion record would follow the slow write record).
struct TwoPieces {
  test_support::Bytes content = test_support::Pattern(32, 3);
  FileHash key = test_support::ExpectedKey(content, 16);
  SharedBuffer Piece(int i) const {
    return boost::make_shared<std::vector<std::uint8_t>>(content.begin() + 16 * i,
                                                         content.begin() + 16 * (i + 1));
  }
};

#if defined(_WIN32)
constexpr bool kWorkerRunsOnAfterAForcedEnd = false;
#else
constexpr bool kWorkerRunsOnAfterAForcedEnd = true;
#endif

// Until the slow OnEvent is over: it returned, or (where the forced end terminates the
// worker) the time it would have taken has passed.
bool SlowCallOver(SleepingSink& sink) {
  if (kWorkerRunsOnAfterAForcedEnd) return sink.WaitLeft();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  return true;
}

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Started in dir with one file half written; then a write completes it, and the
// sink sleeps in the record of that write; more requests wait behind it.
IQuorbel* StartAndBlockTheWorker(const std::string& dir, SleepingSink* sink, const TwoPieces& file,
                                 IEventSink* warm_up) {
  IQuorbel* module = nullptr;
  EXPECT_EQ(CreateModule(MODULE_INTERFACE_VERSION, &module), 0);
  EXPECT_EQ(module->SetCachePath(dir.c_str()), 1);
  // The first piece goes in through a quick sink, so the slow one's first call is the
  // completing write.
  EXPECT_EQ(module->Init(0, warm_up, 0, 0), 1);
  module->OpenCacheFile(&file.key, 32, 16, 1, "", {}, 0);
  const std::uint32_t first = module->WriteCacheFile(&file.key, 0, 16, file.Piece(0), 0);
  EXPECT_TRUE(static_cast<quorbel::test::RecordingSink*>(warm_up)->WaitForCount(2));
  EXPECT_NE(first, 0u);
  module->Uninit();
  EXPECT_EQ(module->Init(0, sink, 0, 0), 1);
  module->WriteCacheFile(&file.key, 16, 16, file.Piece(1), 0);
  EXPECT_TRUE(sink->WaitInside());
  for (int i = 0; i < 3; ++i) module->GetHaveBitmap(&file.key, 0);
  module->GetFileList(0);
  return module;
}

// Inits module with the sink after and asks for the file's valid bitmap: every piece
// valid. The module is left running with that sink.
void ExpectVerifiedAfterInit(IQuorbel* module, const TwoPieces& file,
                             quorbel::test::RecordingSink* after) {
  ASSERT_EQ(module->Init(0, after, 0, 0), 1);
  module->GetValidBitmap(&file.key, 0);
  ASSERT_TRUE(after->WaitForCount(1));
  const auto records = after->Take();
  const auto* valid = static_cast<const CInfoBitmapEvent*>(records[0].get());
  EXPECT_EQ(valid->result, 1u);
  EXPECT_EQ(valid->bitmap.bit_count, 2u);
  EXPECT_TRUE(valid->bitmap.AllSet());
}

// What each test hands StartAndBlockTheWorker: a scratch directory, the two-piece
// file, a sink that sleeps 1.5 s in its first call and a quick one for the first piece.
class SlowSink : public ::testing::Test {
 protected:
  TempDir dir{"qb-slow"};
  TwoPieces file;
  SleepingSink sink{std::chrono::milliseconds(1500)};
  quorbel::test::RecordingSink warm_up;
};

TEST_F(SlowSink, StopAndDestroyDuringASlowOnEventFreeNothingTheWorkerStillTouches) {
  IQuorbel* module = StartAndBlockTheWorker(dir.path(), &sink, file, &warm_up);
  const std::weak_ptr<quorbel::CThread> engine =
      static_cast<quorbel::CQuorbelModule*>(module)->CenterForTesting().weak_from_this();
  ASSERT_FALSE(engine.expired());

  const Clock::time_point stop = Clock::now();
  EXPECT_EQ(module->Uninit(), 1);
  const double uninit_seconds = SecondsSince(stop);
  EXPECT_GE(uninit_seconds, 0.9);
  EXPECT_LT(uninit_seconds, 1.4);
  const Clock::time_point uninit_returned = Clock::now();
  EXPECT_EQ(DestroyModule(MODULE_INTERFACE_VERSION, module), 0);

  // The worker is still in OnEvent; the directory is free all the same.
  IQuorbel* next = nullptr;
  ASSERT_EQ(CreateModule(MODULE_INTERFACE_VERSION, &next), 0);
  EXPECT_EQ(next->SetCachePath(dir.path().c_str()), 1);
  EXPECT_FALSE(engine.expired()) << "the engine went while its worker was still in it";

  ASSERT_TRUE(SlowCallOver(sink));
  if (kWorkerRunsOnAfterAForcedEnd) {
    // The engine goes with the worker's last reference, once its body has returned.
    const Clock::time_point left = Clock::now();
    while (!engine.expired() && SecondsSince(left) < 5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(engine.expired()) << "the engine outlived its worker";
  }
  EXPECT_EQ(sink.BeganSince(uninit_returned), 0) << "a record was delivered after Uninit returned";
  EXPECT_EQ(sink.Ids().size(), 1u);

  // The new module finds the file stored whole and verified.
  quorbel::test::RecordingSink after;
  ExpectVerifiedAfterInit(next, file, &after);
  next->Uninit();
  EXPECT_EQ(DestroyModule(MODULE_INTERFACE_VERSION, next), 0);
}

// A stop that gave up on the worker (still in the slow OnEvent) leaves nothing behind
// that cuts short a check run on a host's thread: a synchronous read after Uninit opens
// the complete file with a check in full, so the next Init finds every piece valid.
TEST_F(SlowSink, ASynchronousReadAfterAForcedStopChecksInFull) {
  IQuorbel* module = StartAndBlockTheWorker(dir.path(), &sink, file, &warm_up);
  EXPECT_EQ(module->Uninit(), 1);

  test_support::Bytes read(32);
  EXPECT_EQ(module->ReadCacheFileSync(&file.key, 0, 32, read.data()), 32u);
  EXPECT_EQ(read, file.content);

  quorbel::test::RecordingSink after;
  ExpectVerifiedAfterInit(module, file, &after);
  ASSERT_TRUE(SlowCallOver(sink));
  module->Uninit();
  EXPECT_EQ(DestroyModule(MODULE_INTERFACE_VERSION, module), 0);
}

// Init again while the worker that Uninit gave up on is still in the old sink: the new
// sink gets the records of the new requests only, and nothing that was queued before
// the stop (it was destroyed undelivered) or that the old worker still had in hand.
TEST_F(SlowSink, ANewInitWhileTheOldWorkerIsStillInOnEventGetsOnlyNewRecords) {
  IQuorbel* module = StartAndBlockTheWorker(dir.path(), &sink, file, &warm_up);
  const std::uint32_t last_before = module->GetFileList(0);
  module->Uninit();
  const Clock::time_point uninit_returned = Clock::now();

  quorbel::test::RecordingSink fresh;
  ASSERT_EQ(module->Init(0, &fresh, 0, 0), 1);
  std::vector<std::uint32_t> posted;
  for (int i = 0; i < 4; ++i) posted.push_back(module->GetHaveBitmap(&file.key, 0));
  ASSERT_TRUE(fresh.WaitForCount(posted.size()));
  ASSERT_TRUE(SlowCallOver(sink));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the old worker's way out
  module->Uninit();

  std::vector<std::uint32_t> got;
  for (const auto& record : fresh.Take()) got.push_back(RecordHeadOf(record.get()).request_id);
  EXPECT_EQ(got, posted);
  for (std::uint32_t id : got) EXPECT_GT(id, last_before);
  EXPECT_EQ(sink.BeganSince(uninit_returned), 0);
  EXPECT_EQ(DestroyModule(MODULE_INTERFACE_VERSION, module), 0);
}

}  // namespace
