// The list request: the directory scan (adoption, deletions, what it leaves alone)
// and the list of the table in key order.
#include <gtest/gtest.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <map>
#include <thread>

#include "center_test_util.h"

namespace center_test {
namespace {

class FileListTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(center_.Startup(dir_.path(), 600, &sink_)); }
  void TearDown() override { center_.Shutdown(); }

  // Posts a list request and returns the delivered record (owned by the sink).
  CInfoListEvent* List() {
    const std::uint32_t id = ++next_id_;
    center_.Post(MakeList(id));
    EXPECT_TRUE(Eventually([&] { return sink_.Find<CInfoListEvent>(EVENT_INFO_LIST, id) != nullptr; }));
    return sink_.Find<CInfoListEvent>(EVENT_INFO_LIST, id);
  }

  static std::vector<std::string> Keys(const CInfoListEvent* list) {
    std::vector<std::string> keys;
    for (const InfoListEntry& entry : list->entries) keys.push_back(Stem(entry.key));
    return keys;
  }

  TempDir dir_;
  RecordingSink sink_;
  TestCenter center_;
  std::uint32_t next_id_ = 0;
};

TEST_F(FileListTest, EmptyCacheGivesEmptyListWithResultOne) {
  CInfoListEvent* list = List();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->result, 1u);
  EXPECT_TRUE(list->entries.empty());
}

// The pair of a stored key: the first of the two names met adopts it, the second is
// passed over because the key is then in the table. The list carries its valid bitmap.
TEST_F(FileListTest, StoredPairIsAdoptedOnceAndListedWithValidBitmap) {
  const Bytes content = Pattern(64, 2);
  const FileHash key = ExpectedKey(content, 16);
  StoredFile stored{key, 64, 16, 1};
  stored.have_pieces = 4;
  WriteInfoFile(dir_.path(), stored);
  WriteAll(dir_.Sub(DataName(key)), content);

  CInfoListEvent* list = List();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->entries.size(), 1u);
  EXPECT_TRUE(SameKey(list->entries[0].key, key));
  ASSERT_EQ(list->entries[0].bitmap.bit_count, 4u);
  EXPECT_EQ(list->entries[0].bitmap.bits[0], 0x0f);  // checked on adoption
  EXPECT_EQ(center_.GetFileCountForTesting(), 1u);
  EXPECT_EQ(center_.GetTotalSizeForTesting(), 64u);
  EXPECT_EQ(dir_.Entries(), (std::set<std::string>{DataName(key), InfoName(key)}));
}

TEST_F(FileListTest, ScanDeletesWhatCarriesAKeyButDoesNotOpen) {
  // A data file without its info file.
  const FileHash orphan = KeyFromSeed(1);
  WriteAll(dir_.Sub(DataName(orphan)), Pattern(16));
  // An info file that names another key, with its data file.
  const FileHash moved = KeyFromSeed(2);
  const FileHash other = KeyFromSeed(3);
  StoredFile wrong{moved, 32, 16};
  wrong.stored_key = &other;
  WriteInfoFile(dir_.path(), wrong);
  WriteAll(dir_.Sub(DataName(moved)), Pattern(32));
  // An info file too short to read.
  const FileHash broken = KeyFromSeed(4);
  WriteAll(dir_.Sub(InfoName(broken)), Bytes(10, 1));

  CInfoListEvent* list = List();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->entries.empty());
  EXPECT_TRUE(dir_.Entries().empty());
  EXPECT_EQ(center_.GetFileCountForTesting(), 0u);
}

TEST_F(FileListTest, ScanDecidesOtherNamesByLengthAndText) {
  const std::string text = Stem(KeyFromSeed(5));
  struct Case {
    std::string name;
    bool deleted;
  };
  const Case cases[] = {
      {"~$" + text, true},                      // 42 characters, a key's text after two
      {"ab" + text, true},
      {"ab" + text.substr(0, 39) + "G", false},  // 42, but not a key's text
      {"ab" + text.substr(0, 39) + "A", false},  // upper case is not ours
      {text + ".DAT", false},                    // 44 characters, not a cache file name
      {text, false},
      {text + ".dat.bak", false},
      {"a" + text + ".x", false},  // 43 characters
      {"notes.txt", false},
  };
  for (const Case& c : cases) WriteAll(dir_.Sub(c.name), Pattern(8));

  CInfoListEvent* list = List();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->entries.empty());
  const std::set<std::string> left = dir_.Entries();
  for (const Case& c : cases) {
    EXPECT_EQ(left.count(c.name) == 0, c.deleted) << c.name;
  }
}

// Subdirectories are never entered and never removed, whatever their names.
TEST_F(FileListTest, SubdirectoriesAreLeftAlone) {
  const FileHash key = KeyFromSeed(6);
  const std::string names[] = {DataName(key), "ab" + Stem(key), "plain"};
  for (const std::string& name : names) {
    fs::create_directory(dir_.Sub(name));
    WriteAll(dir_.Sub(name) + "/" + DataName(KeyFromSeed(7)), Pattern(8));
  }
  CInfoListEvent* list = List();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->entries.empty());
  for (const std::string& name : names) {
    EXPECT_TRUE(fs::is_directory(dir_.Sub(name))) << name;
    EXPECT_TRUE(Exists(dir_.Sub(name) + "/" + DataName(KeyFromSeed(7)))) << name;
  }
}

// An info file whose data file is missing opens: the key is adopted with no piece
// present and an empty data file.
#if !defined(_WIN32)
// Entries planted under cache names and under the temporary's name: the list is sent
// at once (a FIFO is never waited on), a FIFO is removed itself, and a symbolic link
// is never removed, nor is anything listed for it (its key's other name stays too).
// What a link leads to stays. A stored pair beside them is adopted as ever, and so is
// one whose files have second names elsewhere (a hard-link snapshot of the cache),
// which the scan leaves as they are.
TEST_F(FileListTest, PlantedEntriesAreNeverWaitedOnAndLinksStay) {
  TempDir elsewhere;
  const std::string outside = elsewhere.Sub("target");
  const Bytes outside_bytes = Pattern(40, 8);
  WriteAll(outside, outside_bytes);
  const FileHash linked = KeyFromSeed(41), fifo = KeyFromSeed(42), zero = KeyFromSeed(43);
  ASSERT_EQ(::symlink(outside.c_str(), dir_.Sub(InfoName(linked)).c_str()), 0);
  ASSERT_EQ(::link(outside.c_str(), dir_.Sub(DataName(linked)).c_str()), 0);
  ASSERT_EQ(::mkfifo(dir_.Sub(InfoName(fifo)).c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir_.Sub(DataName(zero)).c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), dir_.Sub("t_" + Stem(zero)).c_str()), 0);
  const FileHash good = KeyFromSeed(44);
  WriteStoredFile(dir_.path(), StoredFile{good, 32, 16});
  const Bytes content = Pattern(64, 3);
  const FileHash snapshotted = ExpectedKey(content, 16);
  StoredFile complete{snapshotted, 64, 16};
  complete.have_pieces = 4;
  WriteInfoFile(dir_.path(), complete);
  WriteAll(dir_.Sub(DataName(snapshotted)), content);
  for (const std::string& name : {DataName(snapshotted), InfoName(snapshotted)}) {
    ASSERT_EQ(::link(dir_.Sub(name).c_str(), elsewhere.Sub(name).c_str()), 0);
  }

  const Clock::time_point start = Clock::now();
  CInfoListEvent* list = List();
  ASSERT_NE(list, nullptr) << "the list was not sent";
  EXPECT_LT(MillisecondsSince(start), 2000);
  std::vector<std::string> expected_keys{Stem(good), Stem(snapshotted)};
  std::sort(expected_keys.begin(), expected_keys.end());
  EXPECT_EQ(Keys(list), expected_keys);
  for (const InfoListEntry& entry : list->entries) {
    if (SameKey(entry.key, snapshotted)) {
      EXPECT_TRUE(entry.bitmap.AllSet());
    }
  }
  EXPECT_EQ(dir_.Entries(),
            (std::set<std::string>{DataName(good), InfoName(good), InfoName(linked),
                                   DataName(linked), DataName(zero), "t_" + Stem(zero),
                                   DataName(snapshotted), InfoName(snapshotted)}));
  EXPECT_EQ(ReadAll(outside), outside_bytes);
  EXPECT_EQ(ReadAll(elsewhere.Sub(DataName(snapshotted))), content);
  EXPECT_EQ(ReadAll(elsewhere.Sub(InfoName(snapshotted))), InfoBytes(complete));
}
#endif

TEST_F(FileListTest, InfoFileWithoutDataFileIsAdoptedEmpty) {
  const FileHash key = KeyFromSeed(8);
  StoredFile stored{key, 64, 16};
  stored.have_pieces = 4;
  stored.valid_pieces = 4;
  WriteInfoFile(dir_.path(), stored);
  CInfoListEvent* list = List();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->entries.size(), 1u);
  ASSERT_EQ(list->entries[0].bitmap.bit_count, 4u);
  EXPECT_EQ(list->entries[0].bitmap.bits[0], 0);
  EXPECT_TRUE(Exists(dir_.Sub(DataName(key))));
}

// Files the table holds are not reopened or deleted by the scan, whatever lies on
// disk: here the info file of a file in the table has gone from outside.
TEST_F(FileListTest, FilesInTableAreNotTouchedByScan) {
  const FileHash key = KeyFromSeed(9);
  center_.Post(MakeCreate(key, 64, 16, 1, 100));
  ASSERT_TRUE(sink_.WaitForCount(1));
  ASSERT_TRUE(fs::remove(dir_.Sub(InfoName(key))));
  CInfoListEvent* list = List();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->entries.size(), 1u);
  EXPECT_TRUE(Exists(dir_.Sub(DataName(key))));
}

TEST_F(FileListTest, EntriesComeInKeyOrderAndSecondScanFindsThemInTable) {
  std::vector<FileHash> keys;
  for (std::uint8_t first : {0xf0, 0x01, 0x80, 0x7f, 0x00, 0xff}) {
    keys.push_back(KeyWithFirstByte(first));
    WriteStoredFile(dir_.path(), {keys.back(), 32, 16});
  }
  // And one the table holds already, through a create request.
  keys.push_back(KeyWithFirstByte(0x40));
  center_.Post(MakeCreate(keys.back(), 32, 16, 1, 100));
  ASSERT_TRUE(sink_.WaitForCount(1));

  std::vector<std::string> expected;
  for (const FileHash& key : keys) expected.push_back(Stem(key));
  std::sort(expected.begin(), expected.end());  // hex text sorts as the bytes do

  CInfoListEvent* first = List();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Keys(first), expected);
  EXPECT_EQ(center_.GetTotalSizeForTesting(), 32u * keys.size());
  CInfoListEvent* second = List();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Keys(second), expected);
  EXPECT_EQ(center_.GetFileCountForTesting(), keys.size());
  EXPECT_EQ(center_.GetTotalSizeForTesting(), 32u * keys.size());
}

TEST_F(FileListTest, MissingDirectoryStillSendsListOfTable) {
  const FileHash key = KeyFromSeed(10);
  center_.Post(MakeCreate(key, 64, 16, 1, 100));
  ASSERT_TRUE(sink_.WaitForCount(1));
  center_.SetCacheDirectory(dir_.Sub("gone"));
  CInfoListEvent* list = List();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->result, 1u);
  ASSERT_EQ(list->entries.size(), 1u);
  EXPECT_TRUE(SameKey(list->entries[0].key, key));
}

// With no cache directory the scan is skipped: it touches neither the current
// directory nor the root. A stray name that a scan would delete sits in the current
// directory to prove it.
TEST_F(FileListTest, NoCacheDirectorySkipsScanAndSendsList) {
  TempDir cwd;
  const std::string stray = "ab" + Stem(KeyFromSeed(11));
  WriteAll(cwd.Sub(stray), Pattern(8));
  WriteAll(cwd.Sub(DataName(KeyFromSeed(12))), Pattern(8));
  const fs::path previous = fs::current_path();
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  center_.SetCacheDirectory("");
  CInfoListEvent* list = List();
  fs::current_path(previous);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->result, 1u);
  EXPECT_TRUE(list->entries.empty());
  EXPECT_TRUE(Exists(cwd.Sub(stray)));
  EXPECT_TRUE(Exists(cwd.Sub(DataName(KeyFromSeed(12)))));
}

// A scan that adopts many complete files checks them side by side, in groups: every
// file's valid bitmap is what a check of that file alone gives, on any number of
// hashing threads, across group boundaries, with small and large, matching and
// damaged, complete and incomplete files mixed, and broken pairs still deleted.
TEST(ScanTest, ManyFilesCheckedSideBySideListAsEachAlone) {
  enum Kind { kMatching, kDamaged, kIncomplete, kLarge, kNoChunk, kBroken, kKinds };
  struct Made {
    FileHash key;
    Kind kind;
    std::uint32_t pieces;
  };
  for (unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    TempDir dir;
    std::vector<Made> made;
    for (std::uint32_t i = 0; i < 300; ++i) {
      const Kind kind = static_cast<Kind>(i % kKinds);
      const std::uint32_t size = kind == kLarge ? (3u << 20) + i : 500 + i * 37;
      const std::uint32_t piece = kind == kLarge ? 1u << 20 : 256;
      const std::uint32_t chunk_pieces = kind == kNoChunk ? 0 : 2;
      const Bytes content = Pattern(size, 1000 + i);
      FileHash key = ExpectedKey(content, piece * chunk_pieces);
      key.bytes[19] ^= static_cast<std::uint8_t>(kind == kDamaged);  // a key the bytes miss
      if (kind == kBroken) {
        WriteAll(dir.Sub(DataName(key)), content);  // a data file without its info file
      } else {
        StoredFile stored{key, size, piece, chunk_pieces};
        stored.have_pieces = PieceCount(size, piece) - (kind == kIncomplete ? 1 : 0);
        WriteInfoFile(dir.path(), stored);
        WriteAll(dir.Sub(DataName(key)), content);
      }
      made.push_back({key, kind, PieceCount(size, piece)});
    }
    // What a check of each file alone gives: all set for a content that matches its
    // key, all clear for one that does not, a copy of the have bitmap while a piece is
    // missing.
    std::map<std::string, Bytes> expected;
    for (const Made& m : made) {
      if (m.kind == kBroken) continue;
      Bytes bits((m.pieces + 7) / 8, 0);
      const std::uint32_t set =
          m.kind == kDamaged ? 0 : m.kind == kIncomplete ? m.pieces - 1 : m.pieces;
      for (std::uint32_t i = 0; i < set; ++i) bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      expected[Stem(m.key)] = bits;
    }

    TestCenter center;
    center.SetCheckThreadsForTesting(threads);
    RecordingSink sink;
    ASSERT_TRUE(center.Startup(dir.path(), 4096, &sink));
    center.Post(MakeList(1));
    ASSERT_TRUE(sink.WaitForCount(1));
    auto* list = sink.Find<CInfoListEvent>(EVENT_INFO_LIST, 1);
    ASSERT_NE(list, nullptr);
    std::map<std::string, Bytes> listed;
    std::vector<std::string> order;
    for (const InfoListEntry& entry : list->entries) {
      listed[Stem(entry.key)] = BitmapBytes(entry.bitmap);
      order.push_back(Stem(entry.key));
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(listed, expected);
    for (const Made& m : made) {
      if (m.kind == kBroken) {
        EXPECT_FALSE(Exists(dir.Sub(DataName(m.key))));
      }
    }
    center.Shutdown();
  }
}

// The scan used directly: the same rules without the worker.
TEST(ScanTest, ScanAdoptsIntoTableOfStoppedCenter) {
  TempDir dir;
  TestCenter center;
  center.SetCacheDirectory(dir.path());
  WriteStoredFile(dir.path(), {KeyFromSeed(1), 48, 16});
  WriteAll(dir.Sub(DataName(KeyFromSeed(2))), Pattern(8));
  center.ScanCacheDirectory();
  EXPECT_TRUE(center.HasFileForTesting(KeyFromSeed(1)));
  EXPECT_EQ(center.GetTotalSizeForTesting(), 48u);
  EXPECT_FALSE(Exists(dir.Sub(DataName(KeyFromSeed(2)))));
}

}  // namespace
}  // namespace center_test
