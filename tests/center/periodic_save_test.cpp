// Periodic saves: marks a file holds are saved by the worker without a close, within an
// interval of the first of them (QUORBEL_SAVE_SECONDS, here 1), in the durability order
// (the data file synced, then the info file replaced) and with the data file kept open;
// no request waits behind more than one save; a failed save is tried again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "center_test_util.h"
#include "support/io_log.h"

namespace center_test {
namespace {

using test_support::HasSuffix;
using test_support::IoLog;
using test_support::IoRecord;
using Op = test_support::io_faults::Op;

constexpr std::uint32_t kPiece = 4096;
constexpr std::uint32_t kPieces = 6;

TEST(SaveIntervalTest, ComesFromTheEnvironmentWhenItIsAWholeNumberOfSecondsUpToADay) {
  struct Case {
    const char* value;  // null: unset
    std::uint64_t milliseconds;
  };
  const Case cases[] = {
      {nullptr, 5000},  {"", 5000},       {"0", 0},           {"1", 1000},
      {"86400", 86400000}, {"86401", 5000}, {"-1", 5000},      {"+3", 5000},
      {" 3", 5000},     {"3 ", 5000},     {"3x", 5000},       {"abc", 5000},
      {"007", 7000},    {"99999999999999999999", 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      SetEnvironment("QUORBEL_SAVE_SECONDS", nullptr);
    } else {
      SetEnvironment("QUORBEL_SAVE_SECONDS", c.value);
    }
    EXPECT_EQ(quorbel::SaveIntervalMilliseconds(), c.milliseconds);
  }
  SetEnvironment("QUORBEL_SAVE_SECONDS", nullptr);
}

// A running center with saves every second, its file operations logged from the start
// (so the streams carry their paths).
class PeriodicSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEnvironment("QUORBEL_SAVE_SECONDS", "1");
    ASSERT_TRUE(center_.Startup(dir_.path(), 600, &sink_));
  }
  void TearDown() override {
    center_.Shutdown();
    SetEnvironment("QUORBEL_SAVE_SECONDS", nullptr);
  }

  // Pieces the info file on disk names, as a count of the leading set bits.
  static std::uint32_t StoredPieces(const std::string& dir, const FileHash& key) {
    const Bytes have = StoredHaveBytes(dir, key);
    std::uint32_t n = 0;
    while (n < have.size() * 8 && (have[n / 8] >> (n % 8) & 1) != 0) ++n;
    return n;
  }
  // Until the info file names that many pieces; a generous deadline, as saves come
  // within a second here.
  static bool WaitStored(const std::string& dir, const FileHash& key, std::uint32_t pieces) {
    return Eventually([&] { return StoredPieces(dir, key) >= pieces; }, std::chrono::seconds(30));
  }

  TempDir dir_;
  IoLog log_;
  RecordingSink sink_;
  TestCenter center_;
};

TEST_F(PeriodicSaveTest, MarksAreSavedWithoutACloseInTheDurabilityOrderWithTheDataFileKeptOpen) {
  const FileHash key = KeyFromSeed(3);
  const Bytes content = Pattern(kPiece * kPieces, 3);
  std::uint32_t id = 0;
  center_.Post(MakeCreate(key, kPiece * kPieces, kPiece, 1, ++id));
  ASSERT_TRUE(sink_.WaitForCount(1));
  log_.Clear();
  for (std::uint32_t i = 0; i < 3; ++i) {
    center_.Post(MakeWrite(key, i * kPiece, Bytes(content.begin() + i * kPiece,
                                                 content.begin() + (i + 1) * kPiece), ++id));
  }
  ASSERT_TRUE(sink_.WaitForCount(id));
  ASSERT_TRUE(WaitStored(dir_.path(), key, 3));
  // The log hears of the rename just after the file system has it.
  const std::string data = DataName(key);
  const std::string info = InfoName(key);
  ASSERT_TRUE(Eventually([&] {
    return log_.Count([&](const IoRecord& r) { return r.op == Op::kRename && r.new_name == info; }) != 0;
  }));

  // The data file was synced before the info file was replaced, and it was neither
  // closed nor opened again on the way.
  const std::vector<IoRecord> records = log_.Records();
  int data_sync = -1, info_rename = -1;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const IoRecord& r = records[i];
    if (r.op == Op::kSync && r.name == data && data_sync < 0) data_sync = static_cast<int>(i);
    if (r.op == Op::kRename && r.new_name == info && info_rename < 0) info_rename = static_cast<int>(i);
    EXPECT_FALSE((r.op == Op::kOpen || r.op == Op::kClose) && r.name == data) << "record " << i;
  }
  ASSERT_GE(data_sync, 0);
  ASSERT_GE(info_rename, 0);
  EXPECT_LT(data_sync, info_rename);

  // Later marks are saved too, and the file works on as ever.
  center_.Post(MakeWrite(key, 3 * kPiece,
                        Bytes(content.begin() + 3 * kPiece, content.begin() + 4 * kPiece), ++id));
  ASSERT_TRUE(sink_.WaitForCount(id));
  EXPECT_TRUE(WaitStored(dir_.path(), key, 4));
  Bytes buffer(4 * kPiece);
  EXPECT_EQ(center_.ReadSync(key, 0, 4 * kPiece, buffer.data()), 4 * kPiece);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), content.begin()));
}

// Twelve files fall due together while the worker is kept busy with one request after
// another (each posted from the record of the one before): between two records there is
// never more than one save, and every file is saved in the end.
TEST_F(PeriodicSaveTest, NoRequestWaitsBehindMoreThanOneSave) {
  constexpr int kFiles = 12;
  std::vector<FileHash> keys;
  std::uint32_t id = 0;
  for (int i = 0; i < kFiles; ++i) {
    keys.push_back(KeyFromSeed(static_cast<std::uint8_t>(40 + i)));
    center_.Post(MakeCreate(keys.back(), kPiece * kPieces, kPiece, 1, ++id));
  }
  ASSERT_TRUE(sink_.WaitForCount(id));
  const auto saves = [&] {
    return log_.Count([](const IoRecord& r) { return r.op == Op::kRename && HasSuffix(r.new_name, ".info"); });
  };
  const std::size_t saves_before = saves();

  std::atomic<bool> streaming{true};
  std::atomic<std::uint32_t> next_id{1000};
  std::vector<std::size_t> seen;  // saves so far, at each record of the stream
  std::mutex seen_mutex;
  sink_.SetHook([&](Event* event) {
    if (RecordHeadOf(event).request_id < 1000) return false;
    {
      std::lock_guard<std::mutex> guard(seen_mutex);
      seen.push_back(saves());
    }
    if (saves() - saves_before >= static_cast<std::size_t>(kFiles)) streaming = false;
    if (streaming.load()) center_.Post(MakeBitmap(EVENT_HAVE_BITMAP, keys[0], next_id.fetch_add(1)));
    delete event;
    return true;
  });
  for (const FileHash& key : keys) {
    center_.Post(MakeWrite(key, 0, Pattern(kPiece, 4), ++id));
  }
  center_.Post(MakeBitmap(EVENT_HAVE_BITMAP, keys[0], next_id.fetch_add(1)));
  ASSERT_TRUE(Eventually([&] { return !streaming.load(); }, std::chrono::seconds(60)));
  center_.Shutdown();  // the hook must not run past this test's locals

  std::lock_guard<std::mutex> guard(seen_mutex);
  ASSERT_GT(seen.size(), 1u);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_LE(seen[i] - seen[i - 1], 1u) << "between records " << i - 1 << " and " << i;
  }
  for (const FileHash& key : keys) EXPECT_EQ(StoredPieces(dir_.path(), key), 1u);
}

TEST_F(PeriodicSaveTest, AFailedSaveIsTriedAgainAnIntervalLater) {
  const FileHash key = KeyFromSeed(5);
  center_.Post(MakeCreate(key, kPiece * kPieces, kPiece, 1, 1));
  ASSERT_TRUE(sink_.WaitForCount(1));
  // The next rename, the first periodic save's, fails: its temporary goes and the old
  // info file stays.
  log_.FailNext(Op::kRename);
  center_.Post(MakeWrite(key, 0, Pattern(kPiece, 5), 2));
  ASSERT_TRUE(sink_.WaitForCount(2));
  EXPECT_TRUE(WaitStored(dir_.path(), key, 1));
  // Two saves were tried: the failed one left no trace but its removed temporary.
  EXPECT_GE(log_.Count(Op::kRemove), 1u);
  for (const std::string& name : dir_.Entries()) {
    EXPECT_TRUE(name == DataName(key) || name == InfoName(key) || name == "quorbel.lock") << name;
  }
}

}  // namespace
}  // namespace center_test
