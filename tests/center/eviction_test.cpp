// The size limit: which files go, in which order, and what is left alone.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "center_test_util.h"
#include "platform/platform.h"

namespace center_test {
namespace {

using quorbel::CCacheFile;
using quorbel::THREAD_STOP_REQUESTED;

constexpr std::uint32_t kKiB = 1024;

struct TableFile {
  std::uint8_t first_byte;  // orders the keys
  std::uint32_t size;
  std::int64_t last_use;
};

// Stores each file and adds it to the (not started) center's table, which is what
// requests do; the size-limit step is then run directly.
void AddStoredFiles(TestCenter& center, const std::string& dir,
                    const std::vector<TableFile>& files) {
  for (const TableFile& f : files) {
    const FileHash key = KeyWithFirstByte(f.first_byte);
    WriteStoredFile(dir, {key, f.size, 64 * kKiB, 1, f.last_use});
    std::unique_ptr<CCacheFile> file = CCacheFile::OpenExisting(dir, key);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(center.AddFile(file));
  }
}

std::set<int> Survivors(TestCenter& center, const std::string& dir,
                        const std::vector<TableFile>& files) {
  std::set<int> left;
  for (const TableFile& f : files) {
    const FileHash key = KeyWithFirstByte(f.first_byte);
    const bool in_table = center.HasFileForTesting(key);
    const bool on_disk = Exists(dir + "/" + DataName(key)) || Exists(dir + "/" + InfoName(key));
    EXPECT_EQ(in_table, on_disk) << "file " << int{f.first_byte}
                                 << ": an evicted file leaves no file behind";
    if (in_table) left.insert(f.first_byte);
  }
  return left;
}

struct EvictionCase {
  const char* name;
  std::uint32_t limit_megabytes;
  std::vector<TableFile> files;  // added in this order
  std::set<int> survivors;
};

TEST(EvictionTest, EvictsLeastRecentlyUsedUntilWithinLimit) {
  const std::int64_t kNegative = -5;
  const EvictionCase cases[] = {
      {"total equal to the limit keeps every file", 1,
       {{0x10, 512 * kKiB, 100}, {0x20, 512 * kKiB, 200}}, {0x10, 0x20}},
      {"one byte more evicts the oldest", 1,
       {{0x10, 512 * kKiB, 200}, {0x20, 512 * kKiB + 1, 100}}, {0x10}},
      {"oldest first until within the limit", 1,
       {{0x10, 600 * kKiB, 300}, {0x20, 600 * kKiB, 100}, {0x30, 600 * kKiB, 200}}, {0x10}},
      {"equal times: the first key in order goes first", 1,
       {{0x20, 600 * kKiB, 100}, {0x10, 600 * kKiB, 100}}, {0x20}},
      {"a negative time ranks as newest", 1,
       {{0x10, 600 * kKiB, kNegative}, {0x20, 600 * kKiB, 100}}, {0x10}},
      {"times compared as unsigned 64-bit", 1,
       {{0x10, 600 * kKiB, std::int64_t{1} << 40}, {0x20, 600 * kKiB, 1}}, {0x10}},
      {"limit 0 leaves no file of non-zero size", 0,
       {{0x10, 1, 100}, {0x20, 1, 50}, {0x30, 2 * kKiB, 300}}, {}},
      {"a file above the limit on its own goes", 1, {{0x10, 1024 * kKiB + 1, 100}}, {}},
  };
  for (const EvictionCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TestCenter center;
    center.SetCacheDirectory(dir.path());
    AddStoredFiles(center, dir.path(), c.files);
    center.SetSizeLimitMegabytes(c.limit_megabytes);
    center.EnforceSizeLimit();

    EXPECT_EQ(Survivors(center, dir.path(), c.files), c.survivors);
    std::uint64_t total = 0;
    for (const TableFile& f : c.files) {
      if (c.survivors.count(f.first_byte) != 0) total += f.size;
    }
    EXPECT_EQ(center.GetTotalSizeForTesting(), total);
    EXPECT_LE(center.GetTotalSizeForTesting(), center.GetSizeLimitForTesting());
  }
}

// A file of size 0 that is the oldest goes although that lowers nothing; eviction
// then goes on with the next oldest. (A zero-length file cannot be reopened from its
// info file, so it is made here as a create request makes it, with the time now.)
TEST(EvictionTest, OldestFileOfSizeZeroIsEvictedAndEvictionGoesOn) {
  TempDir dir;
  TestCenter center;
  center.SetCacheDirectory(dir.path());
  const FileHash zero = KeyWithFirstByte(0x05);
  std::unique_ptr<CCacheFile> made = CCacheFile::Create(dir.path(), zero, 0, 16, 1);
  ASSERT_NE(made, nullptr);
  ASSERT_TRUE(center.AddFile(made));
  const std::int64_t now = quorbel::platform::CurrentTime();
  const std::vector<TableFile> files = {{0x10, 600 * kKiB, now + 1000}, {0x20, 600 * kKiB, now + 2000}};
  AddStoredFiles(center, dir.path(), files);

  center.SetSizeLimitMegabytes(1);
  center.EnforceSizeLimit();
  EXPECT_FALSE(center.HasFileForTesting(zero));
  EXPECT_FALSE(Exists(dir.Sub(DataName(zero))));
  EXPECT_FALSE(Exists(dir.Sub(InfoName(zero))));
  EXPECT_EQ(Survivors(center, dir.path(), files), (std::set<int>{0x20}));
  EXPECT_EQ(center.GetTotalSizeForTesting(), 600 * kKiB);
}

TEST(EvictionTest, FilesNotInTableAreNeitherCountedNorRemoved) {
  TempDir dir;
  TestCenter center;
  center.SetCacheDirectory(dir.path());
  const FileHash outside = KeyWithFirstByte(0x01);
  WriteStoredFile(dir.path(), {outside, 900 * kKiB, 64 * kKiB, 1, 1});
  const std::vector<TableFile> files = {{0x10, 600 * kKiB, 100}};
  AddStoredFiles(center, dir.path(), files);

  center.SetSizeLimitMegabytes(1);
  center.EnforceSizeLimit();
  EXPECT_EQ(Survivors(center, dir.path(), files), (std::set<int>{0x10}));
  center.SetSizeLimitMegabytes(0);
  center.EnforceSizeLimit();
  EXPECT_EQ(center.GetFileCountForTesting(), 0u);
  EXPECT_TRUE(Exists(dir.Sub(DataName(outside))));
  EXPECT_TRUE(Exists(dir.Sub(InfoName(outside))));
}

// A file that a bitmap query brings into the table keeps the time stored in its info
// file, and so is the first to go at the end of that very pass.
TEST(EvictionTest, FileOpenedByBitmapQueryKeepsStoredTimeAndGoesFirst) {
  TempDir dir;
  RecordingSink sink;
  TestCenter center;
  const FileHash old_key = KeyWithFirstByte(0x90);
  WriteStoredFile(dir.path(), {old_key, 600 * kKiB, 64 * kKiB, 1, 1000});
  const FileHash new_key = KeyWithFirstByte(0x10);
  center.Post(MakeCreate(new_key, 600 * kKiB, 64 * kKiB, 1, 1));
  center.Post(MakeBitmap(EVENT_HAVE_BITMAP, old_key, 2));
  ASSERT_TRUE(center.Startup(dir.path(), 1, &sink));
  ASSERT_TRUE(sink.WaitForCount(2));
  EXPECT_EQ(sink.Arrivals()[1].result, 1u);  // answered before it went
  ASSERT_TRUE(Eventually([&] { return !center.HasFileForTesting(old_key); }));
  EXPECT_TRUE(center.HasFileForTesting(new_key));
  EXPECT_FALSE(Exists(dir.Sub(InfoName(old_key))));
  center.Shutdown();
}

// A read or write request that finds its file counts as a use of it even when the
// handler refuses it before the file is read or written: the other file, used longer
// ago, is the one evicted.
TEST(EvictionTest, RefusedRequestsCountAsAUseOfTheirFile) {
  const FileHash a = KeyWithFirstByte(0x10);
  const FileHash b = KeyWithFirstByte(0x20);
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Event>()> make;
  };
  const Case cases[] = {
      {"read longer than the file allows", [&] { return MakeRead(a, 0, 0xffffffffu, 2); }},
      {"write with a short buffer",
       [&] { return MakeWrite(a, 0, boost::make_shared<Bytes>(Pattern(15)), 16, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RecordingSink sink;
    TestCenter center;
    WriteStoredFile(dir.path(), {a, 600 * kKiB, 64 * kKiB, 1, 1000});
    WriteStoredFile(dir.path(), {b, 600 * kKiB, 64 * kKiB, 1, 2000});
    center.Post(MakeBitmap(EVENT_HAVE_BITMAP, b, 1));  // keeps its stored time
    center.Post(c.make());
    ASSERT_TRUE(center.Startup(dir.path(), 1, &sink));
    ASSERT_TRUE(sink.WaitForCount(2));
    EXPECT_EQ(sink.Arrivals()[1].result, 0u);
    ASSERT_TRUE(Eventually([&] { return center.GetFileCountForTesting() == 1; }));
    EXPECT_TRUE(center.HasFileForTesting(a));
    EXPECT_FALSE(Exists(dir.Sub(InfoName(b))));
    center.Shutdown();
  }
}

// The eviction order is current after every kind of request: a read or a write (even
// a refused one) makes the file the newest, a bitmap query, a create that finds the
// file in the table and a close leave its time alone.
TEST(EvictionTest, EveryKindOfUseKeepsTheEvictionOrderCurrent) {
  const FileHash a = KeyWithFirstByte(0x10);
  const FileHash b = KeyWithFirstByte(0x20);
  const FileHash c = KeyWithFirstByte(0x30);
  constexpr std::uint32_t kSize = 400 * kKiB;  // three do not fit in 1 MiB, two do
  constexpr std::uint32_t kPiece = 64 * kKiB;
  struct Case {
    const char* name;
    std::function<void(TestCenter&)> use;  // posts request 2, or reads synchronously
    FileHash evicted;
  };
  const Bytes piece = Pattern(kPiece, 3);
  const Case cases[] = {
      {"read", [&](TestCenter& t) { t.Post(MakeRead(a, 0, 16, 2)); }, b},
      {"write", [&](TestCenter& t) { t.Post(MakeWrite(a, 0, piece, 2)); }, b},
      {"refused write", [&](TestCenter& t) { t.Post(MakeWrite(a, 0, Bytes(16, 1), 2)); }, b},
      {"synchronous read",
       [&](TestCenter& t) {
         std::uint8_t byte = 0;
         t.ReadSync(a, 0, 1, &byte);
         t.Post(MakeClose(c, 2));
       },
       b},
      {"have bitmap", [&](TestCenter& t) { t.Post(MakeBitmap(EVENT_HAVE_BITMAP, a, 2)); }, a},
      {"create of a file in the table",
       [&](TestCenter& t) { t.Post(MakeCreate(a, kSize, kPiece, 1, 2)); }, a},
      {"close", [&](TestCenter& t) { t.Post(MakeClose(a, 2)); }, a},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    WriteStoredFile(dir.path(), {a, kSize, kPiece, 1, 100});
    WriteStoredFile(dir.path(), {b, kSize, kPiece, 1, 200});
    WriteStoredFile(dir.path(), {c, kSize, kPiece, 1, 300});
    RecordingSink sink;
    TestCenter center;
    center.Post(MakeList(1));
    ASSERT_TRUE(center.Startup(dir.path(), 600, &sink));
    ASSERT_TRUE(sink.WaitForCount(1));
    ASSERT_EQ(center.GetFileCountForTesting(), 3u);
    k.use(center);
    ASSERT_TRUE(sink.WaitForCount(2));
    center.SetSizeLimitMegabytes(1);
    ASSERT_TRUE(Eventually([&] { return center.GetFileCountForTesting() == 2; }));
    EXPECT_FALSE(center.HasFileForTesting(k.evicted));
    center.Shutdown();
  }
}

// Files used in the same second go in the order the cache used them, not by key: the
// download in progress (the first key) stays while the idle files written before its
// last pieces go. Whether or not a second passes during the requests, the file used
// longest ago is the one evicted.
TEST(EvictionTest, FilesUsedInTheSameSecondGoInTheOrderTheyWereUsed) {
  constexpr std::uint32_t kSize = 200 * kKiB;  // six do not fit in 1 MiB, five do
  constexpr std::uint32_t kPiece = 16 * kKiB;
  const FileHash download = KeyWithFirstByte(0x05);
  std::vector<FileHash> idle;
  for (std::uint8_t b = 0x10; b <= 0x50; b += 0x10) idle.push_back(KeyWithFirstByte(b));
  TempDir dir;
  RecordingSink sink;
  TestCenter center;
  ASSERT_TRUE(center.Startup(dir.path(), 600, &sink));
  std::uint32_t id = 0;
  center.Post(MakeCreate(download, kSize, kPiece, 1, ++id));
  center.Post(MakeWrite(download, 0, Pattern(kPiece, 1), ++id));
  for (const FileHash& key : idle) {
    center.Post(MakeCreate(key, kSize, kPiece, 1, ++id));
    center.Post(MakeWrite(key, 0, Pattern(kPiece, 2), ++id));
    center.Post(MakeClose(key, ++id));
  }
  center.Post(MakeWrite(download, kPiece, Pattern(kPiece, 3), ++id));
  ASSERT_TRUE(sink.WaitForCount(id));
  for (const Arrival& a : sink.Arrivals()) ASSERT_EQ(a.result, 1u);
  center.SetSizeLimitMegabytes(1);
  ASSERT_TRUE(Eventually([&] { return center.GetFileCountForTesting() == 5; }));
  EXPECT_TRUE(center.HasFileForTesting(download)) << "the download in progress was evicted";
  EXPECT_FALSE(center.HasFileForTesting(idle[0]));
  EXPECT_FALSE(Exists(dir.Sub(InfoName(idle[0]))));
  center.Shutdown();
}

// A last-use time later than now (stored while the clock was ahead, or damaged) counts
// as now: such a file is no longer kept at the cost of one used just now. Among files
// that count as used now, those not used since they were loaded go first, in key order,
// then the others in the order of their use.
TEST(EvictionTest, ALastUseLaterThanNowCountsAsNow) {
  const std::int64_t now = quorbel::platform::CurrentTime();
  constexpr std::int64_t kDay = 86400;
  struct File {
    std::uint8_t first_byte;
    std::uint32_t size;
    std::int64_t stored_time;
    int use;  // 0: not used after it was loaded; else used in this order (a read)
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::set<int> survivors;
  };
  const Case cases[] = {
      {"a day ahead", {{0x10, 600 * kKiB, now + kDay, 0}, {0x20, 600 * kKiB, 100, 1}}, {0x20}},
      {"ten years ahead",
       {{0x10, 600 * kKiB, now + 3650 * kDay, 0}, {0x20, 600 * kKiB, 100, 1}},
       {0x20}},
      {"a file older than now still goes first",
       {{0x10, 600 * kKiB, now + kDay, 0}, {0x20, 600 * kKiB, 100, 1}, {0x30, 600 * kKiB, 1000, 0}},
       {0x20}},
      {"of files ahead, the first key", 
       {{0x20, 400 * kKiB, now + 100, 0}, {0x10, 400 * kKiB, now + kDay, 0}, {0x30, 400 * kKiB, 100, 1}},
       {0x20, 0x30}},
      {"stored as now and not used, against one used now",
       {{0x20, 600 * kKiB, now, 0}, {0x10, 600 * kKiB, 100, 1}},
       {0x10}},
      {"two used now go in the order of their use",
       {{0x10, 400 * kKiB, 100, 2}, {0x20, 400 * kKiB, 100, 1}, {0x30, 400 * kKiB, 100, 3}},
       {0x10, 0x30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TestCenter center;
    center.SetCacheDirectory(dir.path());
    std::vector<TableFile> stored;
    for (const File& f : c.files) stored.push_back({f.first_byte, f.size, f.stored_time});
    AddStoredFiles(center, dir.path(), stored);
    // The uses, in their order: each read stamps the file with the time of now.
    for (int use = 1; use <= static_cast<int>(c.files.size()); ++use) {
      for (const File& f : c.files) {
        if (f.use != use) continue;
        std::uint8_t byte = 0;
        center.ReadSync(KeyWithFirstByte(f.first_byte), 0, 1, &byte);
      }
    }
    center.SetSizeLimitMegabytes(1);
    center.EnforceSizeLimit();
    EXPECT_EQ(Survivors(center, dir.path(), stored), c.survivors);
  }
}

// While a stop is requested no file is evicted, however far the total is above the
// limit: the worker is held in OnEvent until the stop has been requested, and the
// limit is lowered to 0 just before.
TEST(EvictionTest, NoEvictionWhileStopIsRequested) {
  TempDir dir;
  RecordingSink sink;
  TestCenter center;
  std::atomic<bool> in_last{false};
  sink.SetHook([&](Event* event) {
    if (RecordHeadOf(event).request_id == 2) {
      in_last = true;
      Eventually([&] { return center.GetState() == THREAD_STOP_REQUESTED; });
    }
    return false;
  });
  const FileHash a = KeyWithFirstByte(0x10);
  const FileHash b = KeyWithFirstByte(0x20);
  center.Post(MakeCreate(a, 600 * kKiB, 64 * kKiB, 1, 1));
  center.Post(MakeCreate(b, 600 * kKiB, 64 * kKiB, 1, 2));
  ASSERT_TRUE(center.Startup(dir.path(), 600, &sink));
  ASSERT_TRUE(Eventually([&] { return in_last.load(); }));
  center.SetSizeLimitMegabytes(0);
  center.Shutdown();
  for (const FileHash& key : {a, b}) {
    EXPECT_TRUE(Exists(dir.Sub(DataName(key))));
    EXPECT_TRUE(Exists(dir.Sub(InfoName(key))));
  }
}

}  // namespace
}  // namespace center_test
