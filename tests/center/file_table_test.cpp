// The file table's eviction index and handle list, held against the plain walk of the
// table (the oldest last-use time as unsigned 64-bit, of equal times the first key) on
// random tables and random sequences of uses, insertions and evictions.
#include <gtest/gtest.h>

#include <random>

#include "center/file_table.h"
#include "center_test_util.h"
#include "platform/platform.h"

namespace center_test {
namespace {

using quorbel::CCacheFile;
using quorbel::CFileTable;

// The walk over the table in key order: only a strictly older file replaces the pick.
FileHash WalkVictim(const CFileTable& table) {
  const CCacheFile* pick = nullptr;
  std::uint64_t pick_time = 0;
  FileHash pick_key{};
  table.ForEach([&](CCacheFile& file) {
    const auto time = static_cast<std::uint64_t>(file.GetLastUseTime());
    if (pick == nullptr || time < pick_time) {
      pick = &file;
      pick_time = time;
      pick_key = file.GetKey();
    }
  });
  return pick_key;
}

std::size_t FilesHoldingHandles(const CFileTable& table) {
  std::size_t holding = 0;
  table.ForEach([&](CCacheFile& file) { holding += file.HoldsDataHandle() ? 1 : 0; });
  return holding;
}

// Scratch space in memory where there is some: the test opens a few thousand files.
std::string ScratchRoot() {
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) ? "/dev/shm" : fs::temp_directory_path().string();
}

class Tables {
 public:
  explicit Tables(std::uint32_t seed) : rng_(seed) {}

  // Keys from a narrow range of first bytes, so that neighbours and ties in time meet.
  FileHash NewKey() {
    FileHash key{};
    for (std::uint8_t& b : key.bytes) b = static_cast<std::uint8_t>(rng_());
    key.bytes[0] = static_cast<std::uint8_t>(rng_() % 8);
    return key;
  }

  // Stored times crowd on a few values, the present among them (what every use sets),
  // with negative and huge ones that only the unsigned comparison ranks right.
  std::int64_t StoredTime() {
    const std::int64_t now = quorbel::platform::CurrentTime();
    const std::int64_t pool[] = {1000,  1000, 1001, now, now,  now + 1, -1, -5,
                                 INT64_MIN, INT64_MAX, std::int64_t{1} << 40, 0};
    return pool[rng_() % (sizeof pool / sizeof pool[0])];
  }

  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

TEST(FileTableTest, EvictionIndexPicksWhatTheWalkPicksAndHandlesStayWithinBudget) {
  test_support::TempDir dir("qb-table", ScratchRoot());
  ASSERT_FALSE(dir.path().empty());
  int victims_compared = 0, ties_met = 0;
  for (std::uint32_t trial = 0; trial < 24; ++trial) {
    SCOPED_TRACE(testing::Message() << "trial " << trial);
    Tables tables(7919 * trial + 3);
    std::mt19937& rng = tables.rng();
    const std::size_t budget = std::size_t{1} + rng() % 4;
    CFileTable table;
    std::vector<FileHash> keys;

    auto insert = [&]() {
      const FileHash key = tables.NewKey();
      if (table.Contains(key)) return;
      WriteStoredFile(dir.path(), {key, 32, 16, 1, tables.StoredTime()});
      std::unique_ptr<CCacheFile> file = CCacheFile::OpenExisting(dir.path(), key);
      ASSERT_NE(file, nullptr);
      ASSERT_NE(table.Insert(file), nullptr);
      table.NoteUse(key, budget);
      keys.push_back(key);
    };
    const int initial = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < initial; ++i) insert();

    for (int step = 0; step < 300 && !HasFailure(); ++step) {
      const std::uint32_t roll = rng() % 100;
      if (roll < 60 && !keys.empty()) {
        // A use: a read or a write sets the time to now, whatever it then does.
        const FileHash key = keys[rng() % keys.size()];
        CCacheFile* file = table.Find(key);
        ASSERT_NE(file, nullptr);
        std::uint8_t byte[16] = {};
        if (rng() % 2 == 0) {
          file->Read(0, byte, 1);
        } else {
          file->Write(16, byte, 16);
        }
        table.NoteUse(key, budget);
      } else if (roll < 75) {
        insert();
      } else if (!table.empty()) {
        const FileHash expected = WalkVictim(table);
        ASSERT_NE(table.NextVictim(), nullptr);
        const FileHash victim = *table.NextVictim();
        ASSERT_TRUE(SameKey(victim, expected))
            << "index " << Stem(victim) << ", walk " << Stem(expected);
        ++victims_compared;
        int same_time = 0;
        const std::int64_t victim_time = table.Find(victim)->GetLastUseTime();
        table.ForEach([&](CCacheFile& f) { same_time += f.GetLastUseTime() == victim_time; });
        if (same_time > 1) ++ties_met;
        std::unique_ptr<CCacheFile> gone = table.Remove(victim);
        ASSERT_NE(gone, nullptr);
        EXPECT_FALSE(table.Contains(victim));
        gone->Delete();
        keys.erase(std::find_if(keys.begin(), keys.end(),
                                [&](const FileHash& k) { return SameKey(k, victim); }));
      }
      EXPECT_EQ(table.size(), keys.size());
      EXPECT_LE(table.HandleCount(), budget);
      EXPECT_LE(FilesHoldingHandles(table), table.HandleCount());
      if (!table.empty()) {
        EXPECT_TRUE(SameKey(*table.NextVictim(), WalkVictim(table)));
      }
    }
    table.Clear();
    for (const std::string& name : dir.Entries()) fs::remove(dir.Sub(name));
  }
  // The random tables must really have put the tie rule to the test.
  EXPECT_GT(victims_compared, 500);
  EXPECT_GT(ties_met, 100);
}

TEST(FileTableTest, InsertRefusesNullAndDuplicateKeysAndRemoveForgetsTheKey) {
  TempDir dir;
  const FileHash key = KeyWithFirstByte(0x30);
  WriteStoredFile(dir.path(), {key, 32, 16, 1, 500});
  CFileTable table;
  std::unique_ptr<CCacheFile> none;
  EXPECT_EQ(table.Insert(none), nullptr);
  std::unique_ptr<CCacheFile> first = CCacheFile::OpenExisting(dir.path(), key);
  std::unique_ptr<CCacheFile> second = CCacheFile::OpenExisting(dir.path(), key);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  CCacheFile* stored = table.Insert(first);
  EXPECT_NE(stored, nullptr);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(table.Insert(second), nullptr);
  EXPECT_NE(second, nullptr);  // left with the caller
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.HandleCount(), 1u);
  ASSERT_NE(table.NextVictim(), nullptr);
  EXPECT_TRUE(SameKey(*table.NextVictim(), key));

  std::unique_ptr<CCacheFile> back = table.Remove(key);
  EXPECT_EQ(back.get(), stored);
  EXPECT_EQ(table.Remove(key), nullptr);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.NextVictim(), nullptr);
  EXPECT_EQ(table.HandleCount(), 0u);
  table.NoteUse(key, 1);  // a key the table does not hold: nothing happens
  EXPECT_TRUE(table.empty());
}

}  // namespace
}  // namespace center_test
