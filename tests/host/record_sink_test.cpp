// RecordSink against the real library: each wait takes the record it names and leaves
// the others, completions are told apart from the write they follow, and timeouts,
// cancel flags and Abandon end waits that would otherwise never end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/make_shared.hpp>

#include "loaded_library.h"
#include "quorbel/host/content_key.h"
#include "quorbel/host/library.h"
#include "quorbel/host/record_sink.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using quorbel::host::RecordSink;
using test_support::Bytes;

// Every test gets a fresh module, cache directory and sink. SetUp stops short of Init, so a test
// can post requests before calling Start. TearDown runs while the members still exist, so the
// module is gone before the sink and directory it was given are destroyed.
class RecordSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    module_ = LoadedLibrary().CreateModule(&error);
    ASSERT_NE(module_, nullptr) << error;
    ASSERT_EQ(module_->SetCachePath(dir_.path().c_str()), 1);
  }
  void TearDown() override {
    // A fatal failure in SetUp skips the test body but not TearDown, so the pointer can still be
    // null here.
    if (module_ == nullptr) return;
    // Waits are ended first, then the module is stopped, then destroyed. The module was handed the
    // sink's address in Init, so the sink has to outlive Uninit.
    sink_.Abandon();
    module_->Uninit();
    EXPECT_TRUE(LoadedLibrary().DestroyModule(module_));
  }
  // A failed ASSERT leaves only this helper; the calling test carries on after it.
  void Start() { ASSERT_EQ(module_->Init(0, &sink_, 0, 0), 1); }

  // A file of two pieces of 4096 bytes, one check chunk.
  struct Sample {
    Bytes content = test_support::Pattern(8192, 11);
    // The check chunk of 8192 bytes has to agree with Open, which passes pieces of 4096 bytes, 2
    // to a chunk: 4096 * 2 = 8192.
    FileHash key = test_support::ExpectedKey(content, 8192);
    // Copies one piece into a buffer of its own. Piece(1) holds bytes 4096 to 8191; only 0 and 1
    // are valid, since a larger index would run past the content.
    SharedBuffer Piece(int i) const {
      return boost::make_shared<std::vector<std::uint8_t>>(content.begin() + i * 4096,
                                                           content.begin() + (i + 1) * 4096);
    }
  };

  // Only posts the request and returns its id; the caller takes the answer from the sink by that
  // id. The context comes back in the record.
  std::uint32_t Open(const Sample& s, std::uint32_t context) {
    return module_->OpenCacheFile(&s.key, 8192, 4096, 2, std::string(), std::vector<FileHash>(),
                                  context);
  }

  test_support::TempDir dir_{"qb-host-sink"};
  RecordSink sink_;
  IQuorbel* module_ = nullptr;
};

TEST_F(RecordSinkTest, WaitForTakesItsOwnRecordAndLeavesTheCompletion) {
  Start();
  Sample s;
  auto created = sink_.WaitFor<CFileCreateEvent>(Open(s, 5), 10s);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->result, 1u);
  EXPECT_EQ(created->context, 5u);
  EXPECT_EQ(created->bitmap.bit_count, 2u);

  // Piece 1 goes first and its answer is taken, so the write of piece 0 below is the one that
  // completes the file, and its id is the one the completion repeats.
  ASSERT_NE(sink_.WaitFor(module_->WriteCacheFile(&s.key, 4096, 4096, s.Piece(1), 6), 10s), nullptr);
  const std::uint32_t last = module_->WriteCacheFile(&s.key, 0, 4096, s.Piece(0), 7);
  auto written = sink_.WaitFor<CFileWriteEvent>(last, 10s);
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->type, EVENT_FILE_WRITE);
  EXPECT_EQ(written->result, 1u);
  // The completion repeats the id of the write that completed the file; WaitFor never
  // hands it out for that id.
  EXPECT_EQ(sink_.WaitFor(last, 50ms), nullptr);
  // The completion is looked up by file key, as its request id cannot tell it from the write's own
  // answer.
  auto complete = sink_.WaitForCompletion(s.key, 10s);
  ASSERT_NE(complete, nullptr);
  EXPECT_EQ(complete->type, EVENT_FILE_COMPLETE);
  EXPECT_EQ(complete->request_id, last);
  EXPECT_EQ(complete->context, 7u);
  EXPECT_EQ(complete->result, 1u);
  // Four records came, one create, two writes and one completion, and each was taken by its own
  // wait.
  EXPECT_EQ(sink_.Held(), 0u);
}

TEST_F(RecordSinkTest, RecordsWaitInTheSinkUntilTakenInAnyOrder) {
  Sample s;
  // Posted before Init: they wait in the module's queue, then in the sink.
  const std::uint32_t open = Open(s, 1);
  const std::uint32_t have = module_->GetHaveBitmap(&s.key, 2);
  const std::uint32_t list = module_->GetFileList(3);
  Start();
  // The request posted last is waited for first. Answers come in the order of the requests, so
  // once the list is here the other two are already held, and the count of 2 below needs no sleep.
  auto listed = sink_.WaitFor<CInfoListEvent>(list, 10s);
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->entries.size(), 1u);
  EXPECT_EQ(sink_.Held(), 2u);
  auto bitmap = sink_.WaitFor<CInfoBitmapEvent>(have, 10s);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->type, EVENT_HAVE_BITMAP);
  EXPECT_EQ(bitmap->context, 2u);
  // Next takes what is left, oldest first.
  std::unique_ptr<Event> rest = sink_.Next(0ms);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(quorbel::host::HeaderOf(rest.get()).request_id, open);
  // With nothing held and a wait of 0 ms, Next returns null at once.
  EXPECT_EQ(sink_.Next(0ms), nullptr);
}

TEST_F(RecordSinkTest, HeaderOfReadsEveryKindOfRecord) {
  Start();
  Sample s;
  // A braced list is evaluated left to right, so the requests are posted in this order: the file
  // is open before the write, and written before the read. Writing only piece 0 leaves the file
  // incomplete, so no completion record joins these six.
  const std::uint32_t ids[] = {
      Open(s, 10),
      module_->WriteCacheFile(&s.key, 0, 4096, s.Piece(0), 11),
      module_->ReadCacheFile(&s.key, 0, 4096, 12),
      module_->GetValidBitmap(&s.key, 13),
      module_->GetFileList(14),
      module_->CloseCacheFile(&s.key, 15),
  };
  const std::uint32_t types[] = {EVENT_FILE_CREATE,  EVENT_FILE_WRITE, EVENT_FILE_READ,
                                 EVENT_VALID_BITMAP, EVENT_INFO_LIST,  EVENT_FILE_CLOSE};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    std::unique_ptr<Event> record = sink_.WaitFor(ids[i], 10s);
    ASSERT_NE(record, nullptr);
    const quorbel::host::RecordHeader header = quorbel::host::HeaderOf(record.get());
    EXPECT_EQ(header.type, types[i]);
    EXPECT_EQ(header.request_id, ids[i]);
    // Contexts were given as 10 to 15 in posting order, so the read at index 2 must carry 12.
    EXPECT_EQ(header.context, 10u + static_cast<std::uint32_t>(i));
    EXPECT_EQ(header.result, 1u);
    // A list answer concerns no single file, so its header is compared with a value-initialised
    // key instead of the sample's.
    const FileHash expected_key = types[i] == EVENT_INFO_LIST ? FileHash{} : s.key;
    EXPECT_TRUE(test_support::SameKey(header.key, expected_key));
  }
}

TEST_F(RecordSinkTest, AMismatchedClassGivesNull) {
  Start();
  auto wrong = sink_.WaitFor<CFileReadEvent>(module_->GetFileList(0), 10s);
  EXPECT_EQ(wrong, nullptr);
  EXPECT_EQ(sink_.Held(), 0u);  // taken and destroyed, not left behind
}

TEST_F(RecordSinkTest, TimeoutCancelFlagAndAbandonEndWaits) {
  Start();
  const auto started = std::chrono::steady_clock::now();
  // No request in this test is given this id, so the wait can end only by its timeout.
  EXPECT_EQ(sink_.WaitFor(999999, 100ms), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);

  std::atomic<bool> cancel{false};
  sink_.SetCancelFlag(&cancel);
  // The async policy forces a separate thread. A deferred task would not start until get, and
  // wait_for would never report it ready.
  auto cancelled = std::async(std::launch::async, [&] {
    return sink_.WaitFor(999999, RecordSink::kForever) == nullptr;
  });
  std::this_thread::sleep_for(50ms);
  // Nothing notifies the sink after this store, so the wait has to notice the flag by itself.
  cancel.store(true);
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());
  // The flag is a local that TearDown's use of the sink would outlive. Left set, it would also end
  // the next wait before Abandon could.
  sink_.SetCancelFlag(nullptr);

  auto abandoned = std::async(std::launch::async, [&] {
    return sink_.WaitFor(999999, RecordSink::kForever) == nullptr;
  });
  std::this_thread::sleep_for(50ms);
  sink_.Abandon();
  ASSERT_EQ(abandoned.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(abandoned.get());
  // Later waits end at once, even for a record that has arrived, until Clear.
  const std::uint32_t list = module_->GetFileList(0);
  // Gives the answer time to arrive, so the null below comes from the abandoned state and not from
  // a missing record.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink_.WaitFor(list, 10s), nullptr);
  sink_.Clear();
  EXPECT_EQ(sink_.Held(), 0u);
  EXPECT_NE(sink_.WaitFor(module_->GetFileList(0), 10s), nullptr);
}

TEST_F(RecordSinkTest, WaitsOnSeveralThreadsEachGetTheirOwn) {
  Start();
  constexpr int kThreads = 8;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < kThreads; ++i) ids.push_back(module_->GetFileList(static_cast<std::uint32_t>(i)));
  std::atomic<int> right{0};
  std::vector<std::thread> waiters;
  // All requests are posted already, and the waiters start in reverse, so the order of waiting
  // does not match the order of the answers. Each thread captures i by value because the loop goes
  // on changing it.
  for (int i = kThreads - 1; i >= 0; --i) {
    waiters.emplace_back([&, i] {
      auto list = sink_.WaitFor<CInfoListEvent>(ids[static_cast<std::size_t>(i)], 10s);
      if (list != nullptr && list->context == static_cast<std::uint32_t>(i)) ++right;
    });
  }
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(right.load(), kThreads);
}

// Interface 6 follows each answer 0 with a failure record of the same id. WaitFor hands
// out the answer alone, never the failure; WaitForFailure takes the failure.
TEST(RecordSinkInterface6, WaitForTakesTheAnswerAndWaitForFailureTheFailureThatFollowsIt) {
  test_support::TempDir dir{"qb-host-sink6"};
  IQuorbel* module = nullptr;
  // The factory is called directly to choose the interface version. It reports success as 0,
  // whereas SetCachePath and Init report it as 1.
  ASSERT_EQ(LoadedLibrary().create_module()(MODULE_INTERFACE_VERSION_6, &module), 0);
  RecordSink sink;
  ASSERT_EQ(module->SetCachePath(dir.path().c_str()), 1);
  ASSERT_EQ(module->Init(0, &sink, 0, 0), 1);
  const FileHash never_stored = test_support::KeyFromSeed(77);
  const std::uint32_t read = module->ReadCacheFile(&never_stored, 0, 10, 9);
  auto answer = sink.WaitFor<CFileReadEvent>(read, 10s);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->result, 0u);
  // A later request's answer comes after the failure record: it is in the sink by now.
  ASSERT_NE(sink.WaitFor(module->GetFileList(0), 10s), nullptr);
  ASSERT_EQ(sink.Held(), 1u);
  // The failure record is held under this very id, yet WaitFor passes it over and leaves it for
  // WaitForFailure.
  EXPECT_EQ(sink.WaitFor(read, 0ms), nullptr);
  auto failure = sink.WaitForFailure(read, 0ms);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->type, EVENT_FAILURE);
  // The operation is given as the event type of the request that failed, here the read.
  EXPECT_EQ(failure->operation, EVENT_FILE_READ);
  EXPECT_EQ(failure->reason, FAILURE_NOT_FOUND);
  EXPECT_EQ(failure->context, 9u);
  EXPECT_EQ(sink.Held(), 0u);
  // No fixture cleans up here, so the test repeats the order itself: end waits, stop the module,
  // destroy it.
  sink.Abandon();
  module->Uninit();
  EXPECT_EQ(LoadedLibrary().destroy_module()(MODULE_INTERFACE_VERSION_6, module), 0);
}

}  // namespace
