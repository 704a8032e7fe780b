// The content check around a stop of the worker.
//
// A check may be given up only once the time left of a stop's 1000 ms runs short (the
// worker's stop deadline): one that ends inside the budget delivers what it decides (a
// completion, a valid list entry) before Shutdown returns; one that cannot end in time
// (a sparse file of nearly 4 GiB) is given up early enough for the worker to deliver
// the request in progress and return inside the budget, no lock stays taken, nothing
// on disk is lost, and the center starts again. A stopped or never-started center
// checks in full.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "center_test_util.h"
#include "platform/io_faults.h"

namespace center_test {
namespace {

namespace io_faults = quorbel::platform::io_faults;

constexpr std::uint32_t kPiece = 4u << 20;
constexpr std::uint32_t kPieces = 1023;
constexpr std::uint32_t kFileSize = kPiece * kPieces;  // 4 GiB - 4 MiB

bool AllSet(const Bytes& bytes, std::uint32_t bits) {
  if (bytes.size() * 8 < bits) return false;
  for (std::uint32_t i = 0; i < bits; ++i) {
    if ((bytes[i / 8] & (1u << (i % 8))) == 0) return false;
  }
  return true;
}

bool AllSet(const CBitmapFlags& bitmap) {
  return bitmap.bit_count != 0 &&
         AllSet(Bytes(bitmap.bits, bitmap.bits + bitmap.GetByteCount()), bitmap.bit_count);
}

// Makes every read of a data file take a while, so that a check of a few blocks lasts
// long enough to stop the worker in its middle; tells when the first one came.
class SlowDataReads final : public io_faults::IHook {
 public:
  explicit SlowDataReads(int milliseconds) : milliseconds_(milliseconds) {}
  io_faults::Verdict Before(const io_faults::Call& call) override {
    if (call.op == io_faults::Op::kRead && call.path.size() > 4 &&
        call.path.compare(call.path.size() - 4, 4, ".dat") == 0) {
      reads_.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds_));
    }
    return {};
  }
  int reads() const { return reads_.load(); }

 private:
  const int milliseconds_;
  std::atomic<int> reads_{0};
};

class ScopedHook {
 public:
  explicit ScopedHook(io_faults::IHook* hook) { io_faults::InstallHook(hook); }
  ~ScopedHook() { io_faults::InstallHook(nullptr); }
};

// A file of 16 pieces of 1 MiB whose content matches its key, stored while no center
// runs: complete, or with every piece but piece 0.
struct CompleteFile {
  Bytes content = Pattern(16u << 20, 21);
  FileHash key = ExpectedKey(content, 1u << 20);

  void Store(const std::string& dir, bool all_but_first) const {
    auto file = quorbel::CCacheFile::Create(dir, key, 16u << 20, 1u << 20, 1);
    ASSERT_NE(file, nullptr);
    const std::uint32_t from = all_but_first ? 1u << 20 : 0;
    ASSERT_EQ(file->Write(from, content.data() + from, (16u << 20) - from), (16u << 20) - from);
  }
};

// Every test runs with the content check on 1, 2 and 8 hashing threads.
class ShutdownTest : public ::testing::TestWithParam<unsigned> {
 protected:
  void Configure(TestCenter& center) { center.SetCheckThreadsForTesting(GetParam()); }
};

// The check runs on the worker when Shutdown starts and ends well within the budget:
// its verdict reaches the host before Shutdown returns.
TEST_P(ShutdownTest, CheckEndingInsideTheStopBudgetDeliversItsVerdict) {
  const CompleteFile f;
  struct Case {
    const char* name;
    bool write_completes;  // else a list request adopts the stored complete file
  };
  for (const Case& c : {Case{"write completing the file", true}, Case{"list adopting it", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    f.Store(dir.path(), /*all_but_first=*/c.write_completes);
    RecordingSink sink;
    TestCenter center;
    Configure(center);
    ASSERT_TRUE(center.Startup(dir.path(), 600, &sink));
    // 16 reads of 10 ms: the check lasts at least 160 ms.
    SlowDataReads slow(10);
    ScopedHook hooked(&slow);
    if (c.write_completes) {
      center.Post(MakeWrite(f.key, 0, Bytes(f.content.begin(), f.content.begin() + (1u << 20)), 1));
    } else {
      center.Post(MakeList(1));
    }
    ASSERT_TRUE(Eventually([&] { return slow.reads() > 0; }));
    // The stop's budget is far above what the check needs, so that however slowly a
    // loaded machine runs its blocks (a sanitizer build, 8 hashing threads on 2 cores)
    // the deadline never asks it to give up: what is tested is that a stop lets a
    // check that can end in time run to its verdict. The budget of Uninit itself, and
    // a check that cannot end in it, are the huge file's test below.
    constexpr std::uint32_t kRoomyBudgetMs = 20000;
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(center.Stop(kRoomyBudgetMs));
    center.Shutdown();
    const long long elapsed = MillisecondsSince(start);
    EXPECT_LT(elapsed, kRoomyBudgetMs);
    RecordProperty(std::string("shutdown_ms_") + (c.write_completes ? "write" : "list"),
                   std::to_string(elapsed));
    if (c.write_completes) {
      ASSERT_EQ(sink.Count(), 2u);
      EXPECT_EQ(sink.Arrivals()[0].result, 1u);
      EXPECT_EQ(sink.Arrivals()[1].type, EVENT_FILE_COMPLETE);
    } else {
      ASSERT_EQ(sink.Count(), 1u);
      auto* list = sink.Find<CInfoListEvent>(EVENT_INFO_LIST, 1);
      ASSERT_NE(list, nullptr);
      ASSERT_EQ(list->entries.size(), 1u);
      EXPECT_TRUE(AllSet(list->entries[0].bitmap));
    }
  }
}

// A synchronous read on a center that was stopped, or never started, opens a complete
// file with a check in full: the file stays valid, also for the next worker.
TEST_P(ShutdownTest, StoppedOrNeverStartedCenterChecksInFull) {
  const CompleteFile f;
  for (const bool ran_before : {true, false}) {
    SCOPED_TRACE(ran_before ? "after Shutdown" : "never started");
    TempDir dir;
    f.Store(dir.path(), false);
    TestCenter center;
    Configure(center);
    RecordingSink first;
    if (ran_before) {
      ASSERT_TRUE(center.Startup(dir.path(), 600, &first));
      center.Shutdown();
    } else {
      center.SetCacheDirectory(dir.path());
    }
    Bytes buffer(16);
    ASSERT_EQ(center.ReadSync(f.key, 0, 16, buffer.data()), 16u);

    RecordingSink sink;
    ASSERT_TRUE(center.Startup(dir.path(), 600, &sink));
    center.Post(MakeBitmap(EVENT_VALID_BITMAP, f.key, 1));
    ASSERT_TRUE(sink.WaitForCount(1));
    auto* valid = sink.Find<CInfoBitmapEvent>(EVENT_VALID_BITMAP, 1);
    ASSERT_NE(valid, nullptr);
    EXPECT_TRUE(AllSet(valid->bitmap));
    center.Shutdown();
  }
}

// The key of a content of count chunks of chunk_length zero bytes.
FileHash KeyOfZeros(std::uint32_t chunk_length, std::uint32_t count) {
  const Bytes zeros(chunk_length, 0);
  const Bytes digest = Sha1(zeros.data(), zeros.size());
  Bytes digests;
  for (std::uint32_t i = 0; i < count; ++i) digests.insert(digests.end(), digest.begin(), digest.end());
  const Bytes top = Sha1(digests.data(), digests.size());
  FileHash key;
  std::memcpy(key.bytes, top.data(), 20);
  return key;
}

// A check that cannot end within the budget (a sparse file of nearly 4 GiB whose 4092
// block reads are slowed by 2 ms each, so that it lasts over a second on any number of
// threads) is given up while the worker can still return: the request in progress is
// delivered, Shutdown returns in time and the file is left untrusted, though its
// content matches its key.
TEST_P(ShutdownTest, ShutdownDuringContentCheckOfHugeFileReturnsInTimeAndLosesNothing) {
  TempDir dir;
  const FileHash key = KeyOfZeros(kPiece, kPieces);
  StoredFile stored{key, kFileSize, kPiece, 1};
  stored.have_pieces = kPieces;  // every piece present: opening it runs the check
  WriteInfoFile(dir.path(), stored);
  const std::string data = dir.Sub(DataName(key));
  WriteAll(data, Bytes{});
  fs::resize_file(data, kFileSize);
  const Bytes info_before = ReadAll(dir.Sub(InfoName(key)));
  SlowDataReads slow(2);
  ScopedHook hooked(&slow);

  // The same center twice: after the first Shutdown no lock may be left taken.
  TestCenter center;
  Configure(center);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    RecordingSink sink;
    ASSERT_TRUE(center.Startup(dir.path(), 8192, &sink));
    // A request that needs no file first, to see the worker answer at all.
    center.Post(MakeClose(key, 1));
    center.Post(MakeBitmap(EVENT_HAVE_BITMAP, key, 2));
    ASSERT_TRUE(sink.WaitForCount(1));
    // Some way into the check: 100 of its reads (200 ms of sleeps at the least) done.
    const int reads_before = slow.reads();
    ASSERT_TRUE(Eventually([&] { return slow.reads() >= reads_before + 100; }));
    // Still checking; otherwise this test would prove nothing.
    ASSERT_EQ(sink.Count(), 1u);

    Clock::time_point start = Clock::now();
    center.Shutdown();
    const long long elapsed = MillisecondsSince(start);
    // The stop's budget is 1000 ms of elapsed time and the worker returns inside it;
    // what follows (the table's save, the hashing threads' join) is short. The bound
    // leaves half a second for a loaded machine.
    EXPECT_LT(elapsed, 1500);
    RecordProperty("shutdown_ms_round_" + std::to_string(round), std::to_string(elapsed));

    // The request in progress finished and was answered from the have bitmap.
    ASSERT_EQ(sink.Count(), 2u);
    auto* have = sink.Find<CInfoBitmapEvent>(EVENT_HAVE_BITMAP, 2);
    ASSERT_NE(have, nullptr);
    EXPECT_EQ(have->result, 1u);
    ASSERT_EQ(have->bitmap.bit_count, kPieces);
    EXPECT_TRUE(AllSet(have->bitmap));

    // On disk: the data file as it was, every piece still present; the check was given
    // up, so nothing is trusted, and the next open checks again.
    EXPECT_EQ(fs::file_size(data), kFileSize);
    EXPECT_TRUE(AllSet(StoredHaveBytes(dir.path(), key), kPieces));
    const Bytes info = ReadAll(dir.Sub(InfoName(key)));
    ASSERT_EQ(info.size(), info_before.size());
    const std::size_t bitmap_bytes = (kPieces + 7) / 8;
    EXPECT_EQ(Bytes(info.end() - bitmap_bytes, info.end()), Bytes(bitmap_bytes, 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, ShutdownTest, ::testing::Values(1u, 2u, 8u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return std::to_string(info.param) + "_threads";
                         });

}  // namespace
}  // namespace center_test
