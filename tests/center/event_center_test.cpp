// The event center's lifecycle, the queue and the run loop: batches, order, put-back
// on a stop, the size-limit step after every pass, and the file table's bookkeeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "center_test_util.h"
#include "platform/io_faults.h"

namespace center_test {
namespace {

using quorbel::THREAD_RUNNING;
using quorbel::THREAD_STOP_REQUESTED;
using quorbel::THREAD_STOPPED;

class EventCenterTest : public ::testing::Test {
 protected:
  TempDir dir_;
  RecordingSink sink_;
  TestCenter center_;
};

TEST_F(EventCenterTest, RequestsPostedBeforeStartupAreHandledInPostingOrder) {
  // Closes of keys not in the table: cheap, and each answers 0.
  for (std::uint32_t id = 1; id <= 5; ++id) center_.Post(MakeClose(KeyFromSeed(id), id));
  center_.Post(MakeList(6));
  EXPECT_EQ(center_.GetQueueLengthForTesting(), 6u);

  ASSERT_TRUE(center_.Startup(dir_.path(), 600, &sink_));
  ASSERT_TRUE(sink_.WaitForCount(6));
  EXPECT_EQ(sink_.RequestIds(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
  std::vector<Arrival> arrivals = sink_.Arrivals();
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(arrivals[i].type, EVENT_FILE_CLOSE);
    EXPECT_EQ(arrivals[i].result, 0u);
  }
  EXPECT_EQ(arrivals[5].type, EVENT_INFO_LIST);
  EXPECT_EQ(arrivals[5].result, 1u);
  EXPECT_EQ(center_.GetQueueLengthForTesting(), 0u);
  // A close opens nothing.
  EXPECT_EQ(center_.GetFileCountForTesting(), 0u);
  EXPECT_TRUE(dir_.Entries().empty());
}

TEST_F(EventCenterTest, StartupStoresConfigurationAndLimitInMegabytes) {
  ASSERT_TRUE(center_.Startup(dir_.path(), 4096, &sink_));
  EXPECT_EQ(center_.GetCacheDirectoryForTesting(), dir_.path());
  EXPECT_EQ(center_.GetSizeLimitForTesting(), 4294967296ull);
  EXPECT_TRUE(Eventually([&] { return center_.GetState() == THREAD_RUNNING; }));
  center_.SetSizeLimitMegabytes(0xffffffffu);
  EXPECT_EQ(center_.GetSizeLimitForTesting(), 0xffffffffull << 20);
  center_.Shutdown();
  // Shutdown keeps limit and directory.
  EXPECT_EQ(center_.GetSizeLimitForTesting(), 0xffffffffull << 20);
  EXPECT_EQ(center_.GetCacheDirectoryForTesting(), dir_.path());
}

TEST_F(EventCenterTest, StartupWithNullSinkStartsNothingAndRequestsWait) {
  center_.Post(MakeClose(KeyFromSeed(1), 1));
  EXPECT_FALSE(center_.Startup(dir_.path(), 600, nullptr));
  EXPECT_EQ(center_.GetState(), THREAD_STOPPED);
  EXPECT_EQ(center_.GetThreadHandleForTesting(), 0u);
  EXPECT_EQ(center_.GetCacheDirectoryForTesting(), "");  // nothing changed
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(center_.GetQueueLengthForTesting(), 1u);

  ASSERT_TRUE(center_.Startup(dir_.path(), 600, &sink_));
  ASSERT_TRUE(sink_.WaitForCount(1));
  EXPECT_EQ(sink_.RequestIds(), (std::vector<std::uint32_t>{1}));
}

TEST_F(EventCenterTest, ShutdownOfNeverStartedCenterReturnsAtOnce) {
  Clock::time_point start = Clock::now();
  center_.Shutdown();
  // No wait for a worker that is not there: far below the 1000 ms of a stop's budget,
  // with room for a loaded machine.
  EXPECT_LT(MillisecondsSince(start), 500);
  EXPECT_EQ(center_.GetFileCountForTesting(), 0u);
  EXPECT_EQ(center_.GetTotalSizeForTesting(), 0u);
}

TEST_F(EventCenterTest, ShutdownSavesFilesAndStartupAfterItBeginsEmpty) {
  const FileHash key = KeyFromSeed(1);
  ASSERT_TRUE(center_.Startup(dir_.path(), 600, &sink_));
  center_.Post(MakeCreate(key, 64, 16, 1, 1));
  center_.Post(MakeWrite(key, 0, Pattern(16), 2));
  ASSERT_TRUE(sink_.WaitForCount(2));
  EXPECT_EQ(center_.GetFileCountForTesting(), 1u);
  EXPECT_EQ(center_.GetTotalSizeForTesting(), 64u);

  center_.Shutdown();
  EXPECT_EQ(center_.GetState(), THREAD_STOPPED);
  EXPECT_EQ(center_.GetFileCountForTesting(), 0u);
  EXPECT_EQ(center_.GetTotalSizeForTesting(), 0u);
  EXPECT_EQ(StoredHaveBytes(dir_.path(), key), (Bytes{0x01}));

  RecordingSink second;
  ASSERT_TRUE(center_.Startup(dir_.path(), 600, &second));
  EXPECT_EQ(center_.GetFileCountForTesting(), 0u);
  EXPECT_EQ(center_.GetTotalSizeForTesting(), 0u);
  center_.Post(MakeBitmap(EVENT_HAVE_BITMAP, key, 3));
  ASSERT_TRUE(second.WaitForCount(1));
  auto* bitmap = second.Find<CInfoBitmapEvent>(EVENT_HAVE_BITMAP, 3);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->result, 1u);
  ASSERT_EQ(bitmap->bitmap.bit_count, 4u);
  EXPECT_EQ(bitmap->bitmap.bits[0], 0x01);
  EXPECT_EQ(sink_.Count(), 2u);  // the first sink was forgotten
}

// A second Startup on a running center is refused and changes nothing; the total
// stays the sum of the sizes in the table.
TEST_F(EventCenterTest, StartupOnRunningCenterChangesNothing) {
  ASSERT_TRUE(center_.Startup(dir_.path(), 600, &sink_));
  center_.Post(MakeCreate(KeyFromSeed(1), 1000, 100, 1, 1));
  ASSERT_TRUE(sink_.WaitForCount(1));
  ASSERT_EQ(center_.GetTotalSizeForTesting(), 1000u);

  TempDir other;
  RecordingSink other_sink;
  EXPECT_FALSE(center_.Startup(other.path(), 1, &other_sink));
  EXPECT_EQ(center_.GetCacheDirectoryForTesting(), dir_.path());
  EXPECT_EQ(center_.GetSizeLimitForTesting(), 600ull << 20);
  EXPECT_EQ(center_.GetTotalSizeForTesting(), 1000u);
  EXPECT_EQ(center_.GetFileCountForTesting(), 1u);
  center_.Post(MakeClose(KeyFromSeed(1), 2));
  ASSERT_TRUE(sink_.WaitForCount(2));
  EXPECT_EQ(other_sink.Count(), 0u);
}

// Synchronous reads work on a stopped center and may add files; a later Startup counts
// them.
TEST_F(EventCenterTest, StartupCountsFilesThatSynchronousReadsAddedWhileStopped) {
  WriteStoredFile(dir_.path(), {KeyFromSeed(1), 777, 100});
  center_.SetCacheDirectory(dir_.path());
  std::uint8_t byte = 0;
  EXPECT_EQ(center_.ReadSync(KeyFromSeed(1), 0, 1, &byte), 0u);  // no piece present
  EXPECT_EQ(center_.GetFileCountForTesting(), 1u);
  EXPECT_EQ(center_.GetTotalSizeForTesting(), 777u);
  ASSERT_TRUE(center_.Startup(dir_.path(), 600, &sink_));
  EXPECT_EQ(center_.GetTotalSizeForTesting(), 777u);
}

// Three records reach the sink in one pass; one posted from inside the first one's
// OnEvent waits for the next pass: it comes after the third, and after the size-limit
// step that ends the pass. The two files the first two records create exceed the limit
// of 1 MiB together, so that step evicts the one used least recently, the first, which
// the third record still finds and the fourth no longer does. (The posting ends the
// pause between the passes early.)
TEST_F(EventCenterTest, RecordPostedDuringBatchWaitsForNextPass) {
  const FileHash key = KeyFromSeed(1);
  std::atomic<bool> posted{false};
  sink_.SetHook([&](Event* event) {
    if (RecordHeadOf(event).request_id == 1 && !posted.exchange(true)) {
      center_.Post(MakeBitmap(EVENT_HAVE_BITMAP, key, 4));
    }
    return false;
  });
  center_.Post(MakeCreate(key, 600 << 10, 16, 1, 1));
  center_.Post(MakeCreate(KeyFromSeed(2), 600 << 10, 16, 1, 2));
  center_.Post(MakeBitmap(EVENT_HAVE_BITMAP, key, 3));
  ASSERT_TRUE(center_.Startup(dir_.path(), 1, &sink_));
  ASSERT_TRUE(sink_.WaitForCount(4));
  EXPECT_EQ(sink_.RequestIds(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  std::vector<Arrival> a = sink_.Arrivals();
  EXPECT_EQ(a[0].result, 1u);
  EXPECT_EQ(a[1].result, 1u);
  EXPECT_EQ(a[2].result, 1u);  // same pass: the file is still there
  EXPECT_EQ(a[3].result, 0u);  // next pass: evicted in between
  EXPECT_FALSE(Exists(dir_.Sub(InfoName(key))));
  EXPECT_TRUE(Exists(dir_.Sub(InfoName(KeyFromSeed(2)))));
}

// A request posted to an idle worker ends its pause: it is answered long before the
// 10 ms pause would have run out, every time.
TEST_F(EventCenterTest, PostingWakesAnIdleWorker) {
  ASSERT_TRUE(center_.Startup(dir_.path(), 600, &sink_));
  std::vector<long long> waits;
  for (std::uint32_t id = 1; id <= 20; ++id) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // idle, inside a pause
    const Clock::time_point posted = Clock::now();
    center_.Post(MakeClose(KeyFromSeed(1), id));
    ASSERT_TRUE(sink_.WaitForCount(id));
    waits.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                        sink_.Arrivals().back().at - posted)
                        .count());
  }
  std::sort(waits.begin(), waits.end());
  // Posted 3 ms into the 10 ms pause, a request that only the pause's end took up would
  // wait about 7 ms; a woken worker takes it up at once. The bound sits between the
  // two, leaving a loaded machine 5 ms to run the worker again.
  EXPECT_LT(waits[waits.size() / 2], 5000);
}

// A stop in the middle of a batch of five: the record being handled finishes and
// reaches the sink, the other four go back to the front of the queue, ahead of one
// posted meanwhile, and are handled in that order by the next worker.
// A new size limit ends the pause too: the eviction it calls for starts at once, not
// when the pause would have run out.
TEST_F(EventCenterTest, NewSizeLimitWakesAnIdleWorker) {
  struct FirstCall final : quorbel::platform::io_faults::IHook {
    quorbel::platform::io_faults::Verdict Before(const quorbel::platform::io_faults::Call&) override {
      Clock::time_point none{};
      at.compare_exchange_strong(none, Clock::now());
      return {};
    }
    std::atomic<Clock::time_point> at{Clock::time_point{}};
  };
  // Installed for the whole test (a hook must outlive every call that saw it).
  FirstCall hook;
  struct Installed {
    explicit Installed(FirstCall* h) { quorbel::platform::io_faults::InstallHook(h); }
    ~Installed() { quorbel::platform::io_faults::InstallHook(nullptr); }
  } installed(&hook);
  ASSERT_TRUE(center_.Startup(dir_.path(), 600, &sink_));
  std::vector<long long> waits;
  for (std::uint32_t round = 1; round <= 10; ++round) {
    center_.SetSizeLimitMegabytes(600);
    center_.Post(MakeCreate(KeyFromSeed(static_cast<std::uint8_t>(round)), 1 << 20, 1 << 16, 1, round));
    ASSERT_TRUE(sink_.WaitForCount(round));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // idle, inside a pause
    hook.at.store(Clock::time_point{});  // the first file call from now on: the eviction's
    const Clock::time_point lowered = Clock::now();
    center_.SetSizeLimitMegabytes(0);
    ASSERT_TRUE(Eventually([&] { return center_.GetFileCountForTesting() == 0; }));
    waits.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(hook.at.load() - lowered).count());
  }
  center_.Shutdown();
  std::sort(waits.begin(), waits.end());
  // As for posting: about 7 ms without the wake-up, at once with it.
  EXPECT_LT(waits[waits.size() / 2], 5000);
}

TEST_F(EventCenterTest, StopDuringBatchPutsRestBackAtFrontInOrder) {
  std::atomic<bool> in_first{false};
  sink_.SetHook([&](Event* event) {
    if (RecordHeadOf(event).request_id == 1) {
      in_first = true;
      // Hold the worker inside the first record until the stop has been requested.
      Eventually([&] { return center_.GetState() == THREAD_STOP_REQUESTED; });
    }
    return false;
  });
  for (std::uint32_t id = 1; id <= 5; ++id) center_.Post(MakeClose(KeyFromSeed(id), id));
  ASSERT_TRUE(center_.Startup(dir_.path(), 600, &sink_));
  ASSERT_TRUE(Eventually([&] { return in_first.load(); }));
  center_.Post(MakeClose(KeyFromSeed(9), 9));
  EXPECT_TRUE(center_.Stop(1000));
  EXPECT_EQ(sink_.RequestIds(), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(center_.GetQueueLengthForTesting(), 5u);

  sink_.SetHook(nullptr);
  ASSERT_TRUE(center_.Startup(dir_.path(), 600, &sink_));
  ASSERT_TRUE(sink_.WaitForCount(6));
  EXPECT_EQ(sink_.RequestIds(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 9}));
}

TEST_F(EventCenterTest, ShutdownDestroysRecordsPutBackWithoutDelivering) {
  std::atomic<bool> in_first{false};
  sink_.SetHook([&](Event* event) {
    if (RecordHeadOf(event).request_id == 1) {
      in_first = true;
      Eventually([&] { return center_.GetState() == THREAD_STOP_REQUESTED; });
    }
    return false;
  });
  for (std::uint32_t id = 1; id <= 5; ++id) center_.Post(MakeClose(KeyFromSeed(id), id));
  ASSERT_TRUE(center_.Startup(dir_.path(), 600, &sink_));
  ASSERT_TRUE(Eventually([&] { return in_first.load(); }));
  center_.Shutdown();
  EXPECT_EQ(center_.GetQueueLengthForTesting(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(sink_.RequestIds(), (std::vector<std::uint32_t>{1}));
}

TEST_F(EventCenterTest, ClearQueueDestroysEveryQueuedRecord) {
  center_.Post(MakeClose(KeyFromSeed(1), 1));
  center_.Post(MakeList(2));
  center_.Post(MakeWrite(KeyFromSeed(1), 0, Pattern(16), 3));
  center_.Post(nullptr);  // ignored
  EXPECT_EQ(center_.GetQueueLengthForTesting(), 3u);
  center_.ClearQueue();
  EXPECT_EQ(center_.GetQueueLengthForTesting(), 0u);
  ASSERT_TRUE(center_.Startup(dir_.path(), 600, &sink_));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sink_.Count(), 0u);
}

// A record whose code has no handler reaches nobody (and is destroyed: the
// sanitizer build would report a leak); the records around it are handled.
TEST_F(EventCenterTest, RecordOfUnknownCodeIsPassedOver) {
  auto complete = MakeClose(KeyFromSeed(1), 2);
  complete->type = EVENT_FILE_COMPLETE;
  auto strange = MakeClose(KeyFromSeed(1), 3);
  strange->type = 0x12345;
  center_.Post(MakeClose(KeyFromSeed(1), 1));
  center_.Post(std::move(complete));
  center_.Post(std::move(strange));
  center_.Post(MakeClose(KeyFromSeed(1), 4));
  ASSERT_TRUE(center_.Startup(dir_.path(), 600, &sink_));
  ASSERT_TRUE(sink_.WaitForCount(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(sink_.RequestIds(), (std::vector<std::uint32_t>{1, 4}));
}

// An exception from the host's OnEvent must neither end the worker nor the process.
TEST_F(EventCenterTest, ExceptionFromOnEventDoesNotStopTheWorker) {
  sink_.SetHook([&](Event* event) -> bool {
    if (RecordHeadOf(event).request_id == 1) {
      delete event;
      throw std::runtime_error("host failure");
    }
    return false;
  });
  center_.Post(MakeClose(KeyFromSeed(1), 1));
  center_.Post(MakeClose(KeyFromSeed(1), 2));
  ASSERT_TRUE(center_.Startup(dir_.path(), 600, &sink_));
  ASSERT_TRUE(Eventually([&] { return sink_.Find<CBaseEvent>(EVENT_FILE_CLOSE, 2) != nullptr; }));
  center_.Post(MakeList(3));
  ASSERT_TRUE(Eventually([&] { return sink_.Find<CInfoListEvent>(EVENT_INFO_LIST, 3) != nullptr; }));
  EXPECT_EQ(center_.GetState(), THREAD_RUNNING);
}

TEST_F(EventCenterTest, AddFileRefusesNullAndDuplicateKeys) {
  WriteStoredFile(dir_.path(), {KeyFromSeed(1), 500, 100});
  std::unique_ptr<quorbel::CCacheFile> none;
  EXPECT_FALSE(center_.AddFile(none));

  auto first = quorbel::CCacheFile::OpenExisting(dir_.path(), KeyFromSeed(1));
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(center_.AddFile(first));
  EXPECT_EQ(first, nullptr);  // the table took it
  EXPECT_EQ(center_.GetTotalSizeForTesting(), 500u);

  auto second = quorbel::CCacheFile::OpenExisting(dir_.path(), KeyFromSeed(1));
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(center_.AddFile(second));
  EXPECT_NE(second, nullptr);  // left with the caller
  EXPECT_EQ(center_.GetFileCountForTesting(), 1u);
  EXPECT_EQ(center_.GetTotalSizeForTesting(), 500u);
}

// The size-limit step runs after empty passes too: lowering the limit on an idle
// center evicts without any request.
TEST_F(EventCenterTest, LoweringLimitOnIdleCenterEvicts) {
  ASSERT_TRUE(center_.Startup(dir_.path(), 600, &sink_));
  center_.Post(MakeCreate(KeyFromSeed(1), 1 << 20, 1 << 16, 1, 1));
  center_.Post(MakeCreate(KeyFromSeed(2), 1 << 20, 1 << 16, 1, 2));
  ASSERT_TRUE(sink_.WaitForCount(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(center_.GetFileCountForTesting(), 2u);

  center_.SetSizeLimitMegabytes(1);
  ASSERT_TRUE(Eventually([&] { return center_.GetFileCountForTesting() == 1; }, std::chrono::seconds(2)));
  EXPECT_EQ(center_.GetTotalSizeForTesting(), 1u << 20);
  center_.SetSizeLimitMegabytes(0);
  ASSERT_TRUE(Eventually([&] { return center_.GetFileCountForTesting() == 0; }, std::chrono::seconds(2)));
  EXPECT_EQ(center_.GetTotalSizeForTesting(), 0u);
  EXPECT_TRUE(dir_.Entries().empty());
}

TEST_F(EventCenterTest, ClosedFileStaysInTableAndTotal) {
  const FileHash key = KeyFromSeed(1);
  ASSERT_TRUE(center_.Startup(dir_.path(), 600, &sink_));
  center_.Post(MakeCreate(key, 48, 16, 1, 1));
  center_.Post(MakeWrite(key, 16, Pattern(16, 7), 2));
  center_.Post(MakeClose(key, 3));
  center_.Post(MakeRead(key, 16, 16, 4));
  ASSERT_TRUE(sink_.WaitForCount(4));
  EXPECT_EQ(sink_.Arrivals()[2].result, 1u);
  EXPECT_EQ(center_.GetFileCountForTesting(), 1u);
  EXPECT_EQ(center_.GetTotalSizeForTesting(), 48u);
  auto* read = sink_.Find<CFileReadEvent>(EVENT_FILE_READ, 4);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->result, 1u);
  ASSERT_NE(read->buffer, nullptr);
  EXPECT_EQ(*read->buffer, Pattern(16, 7));
}

}  // namespace
}  // namespace center_test
