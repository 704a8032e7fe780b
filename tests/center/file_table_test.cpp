// The file table's eviction orders and handle list, held against a plain walk of the
// table (the oldest last-use time as unsigned 64-bit, a time later than now counting as
// now; of equal times the file used least recently, of files not used since they were
// loaded the first key) on random tables and random sequences of uses, insertions and
// evictions; and the rule that the table never touches a file somebody is using.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "center/file_table.h"
#include "center_test_util.h"
#include "platform/platform.h"

namespace center_test {
namespace {

using quorbel::CCacheFile;
using quorbel::CFileTable;
using UseKind = quorbel::CFileTable::UseKind;

// The test's own record of the order of uses: 0 for a file not used since it was
// loaded, else the number of the use.
using UseOrders = std::map<FileHash, std::uint64_t, quorbel::FileHashLessFn>;

// The walk over the table in key order: a file replaces the pick when its time
// (clamped to now) is older, or equal and used less recently.
FileHash WalkVictim(const CFileTable& table, const UseOrders& orders, std::int64_t now) {
  bool picked = false;
  std::uint64_t pick_time = 0, pick_order = 0;
  FileHash pick_key{};
  table.ForEachReady([&](CFileTable::Entry& entry) {
    const std::uint64_t time = std::min(static_cast<std::uint64_t>(entry.file().GetLastUseTime()),
                                        static_cast<std::uint64_t>(now));
    const std::uint64_t order = orders.at(entry.key());
    if (!picked || time < pick_time || (time == pick_time && order < pick_order)) {
      picked = true;
      pick_time = time;
      pick_order = order;
      pick_key = entry.key();
    }
  });
  return pick_key;
}

std::size_t FilesHoldingHandles(const CFileTable& table) {
  std::size_t holding = 0;
  table.ForEachReady([&](CFileTable::Entry& entry) { holding += entry.file().HoldsDataHandle() ? 1 : 0; });
  return holding;
}

// Takes a file out of the table as eviction does, and deletes it.
void EvictEntry(CFileTable& table, CFileTable::Entry& entry) {
  table.Detach(entry);
  std::unique_ptr<CCacheFile> gone = table.TakeFile(entry);
  ASSERT_NE(gone, nullptr);
  gone->Delete();
  table.Erase(entry);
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
  int victims_compared = 0, time_ties_met = 0, clamped_met = 0;
  for (std::uint32_t trial = 0; trial < 24; ++trial) {
    SCOPED_TRACE(testing::Message() << "trial " << trial);
    Tables tables(7919 * trial + 3);
    std::mt19937& rng = tables.rng();
    const std::size_t budget = std::size_t{1} + rng() % 4;
    CFileTable table;
    std::vector<FileHash> keys;
    UseOrders orders;
    std::uint64_t uses = 0;

    auto insert = [&]() {
      const FileHash key = tables.NewKey();
      if (table.Holds(key)) return;
      WriteStoredFile(dir.path(), {key, 32, 16, 1, tables.StoredTime()});
      std::unique_ptr<CCacheFile> file = CCacheFile::OpenExisting(dir.path(), key);
      ASSERT_NE(file, nullptr);
      CFileTable::Entry* entry = table.Insert(file);
      ASSERT_NE(entry, nullptr);
      table.ApplyBudget(*entry, budget);
      keys.push_back(key);
      orders[key] = 0;
    };
    const int initial = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < initial; ++i) insert();

    for (int step = 0; step < 300 && !HasFailure(); ++step) {
      const std::uint32_t roll = rng() % 100;
      if (roll < 60 && !keys.empty()) {
        // A use: a read or a write sets the time to now, whatever it then does; a
        // bitmap look changes nothing the table keeps.
        const FileHash key = keys[rng() % keys.size()];
        CFileTable::Entry* entry = table.FindReady(key);
        ASSERT_NE(entry, nullptr);
        table.Pin(*entry);
        std::uint8_t byte[16] = {};
        const std::uint32_t kind = rng() % 3;
        if (kind == 0) {
          entry->file().Read(0, byte, 1);
        } else if (kind == 1) {
          entry->file().Write(16, byte, 16);
        } else {
          CBitmapFlags bitmap;
          entry->file().CopyHaveBitmap(&bitmap);
        }
        if (kind != 2) orders[key] = ++uses;
        EXPECT_FALSE(table.Unpin(*entry, kind == 2 ? UseKind::kLook : UseKind::kUse, budget));
      } else if (roll < 75) {
        insert();
      } else if (!table.empty()) {
        // Now is sometimes the present, sometimes a moment the stored times lie after.
        const std::int64_t pool[] = {quorbel::platform::CurrentTime(), 1000, 1001, 999};
        const std::int64_t now = pool[rng() % 4];
        const FileHash expected = WalkVictim(table, orders, now);
        CFileTable::Entry* victim = table.NextVictim(now);
        ASSERT_NE(victim, nullptr);
        ASSERT_TRUE(SameKey(victim->key(), expected))
            << "index " << Stem(victim->key()) << ", walk " << Stem(expected) << ", now " << now;
        ++victims_compared;
        const auto victim_time = static_cast<std::uint64_t>(victim->file().GetLastUseTime());
        int same_time = 0;
        table.ForEachReady([&](CFileTable::Entry& e) {
          same_time += static_cast<std::uint64_t>(e.file().GetLastUseTime()) == victim_time;
        });
        if (same_time > 1) ++time_ties_met;
        if (victim_time >= static_cast<std::uint64_t>(now)) ++clamped_met;
        const FileHash key = victim->key();
        EvictEntry(table, *victim);
        EXPECT_FALSE(table.Holds(key));
        keys.erase(std::find_if(keys.begin(), keys.end(),
                                [&](const FileHash& k) { return SameKey(k, key); }));
        orders.erase(key);
      }
      EXPECT_EQ(table.size(), keys.size());
      EXPECT_LE(table.HandleCount(), budget);
      EXPECT_LE(FilesHoldingHandles(table), table.HandleCount());
      if (!table.empty()) {
        const std::int64_t now = quorbel::platform::CurrentTime();
        EXPECT_TRUE(SameKey(table.NextVictim(now)->key(), WalkVictim(table, orders, now)));
      }
    }
    table.Clear();
    for (const std::string& name : dir.Entries()) fs::remove(dir.Sub(name));
  }
  // The random tables must really have put the tie and clock rules to the test.
  EXPECT_GT(victims_compared, 500);
  EXPECT_GT(time_ties_met, 100);
  EXPECT_GT(clamped_met, 100);
}

TEST(FileTableTest, InsertRefusesNullAndTakenKeysAndEvictionForgetsTheKey) {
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
  CCacheFile* const stored_file = first.get();
  CFileTable::Entry* stored = table.Insert(first);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(&stored->file(), stored_file);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(table.Insert(second), nullptr);
  EXPECT_NE(second, nullptr);  // left with the caller
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.HandleCount(), 1u);
  ASSERT_NE(table.NextVictim(quorbel::platform::CurrentTime()), nullptr);
  EXPECT_EQ(table.NextVictim(quorbel::platform::CurrentTime()), stored);

  // Leaving: out of the orders at once, but held, and its key taken, until the entry is
  // erased.
  table.Detach(*stored);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.Contains(key));
  EXPECT_EQ(table.FindReady(key), nullptr);
  EXPECT_TRUE(table.Holds(key));
  EXPECT_EQ(table.NextVictim(quorbel::platform::CurrentTime()), nullptr);
  EXPECT_EQ(table.HandleCount(), 0u);
  EXPECT_EQ(table.Insert(second), nullptr);
  std::unique_ptr<CCacheFile> back = table.TakeFile(*stored);
  EXPECT_EQ(back.get(), stored_file);
  table.Erase(*stored);
  EXPECT_TRUE(table.empty());
  EXPECT_FALSE(table.Holds(key));
  EXPECT_NE(table.Insert(second), nullptr);
}

// A file somebody uses is never touched by the table: it keeps its handle past the
// budget while pinned, and its place in the orders is brought up to date only when its
// last user leaves. A leaving entry tells when its last user has left.
TEST(FileTableTest, PinnedFilesKeepTheirHandlesAndAreUpdatedByTheirLastUser) {
  TempDir dir;
  CFileTable table;
  std::vector<CFileTable::Entry*> entries;
  for (std::uint8_t i = 0; i < 3; ++i) {
    const FileHash key = KeyWithFirstByte(static_cast<std::uint8_t>(0x10 + i));
    WriteStoredFile(dir.path(), {key, 32, 16, 1, 100 + i});
    std::unique_ptr<CCacheFile> file = CCacheFile::OpenExisting(dir.path(), key);
    ASSERT_NE(file, nullptr);
    entries.push_back(table.Insert(file));
    ASSERT_NE(entries.back(), nullptr);
  }
  CFileTable::Entry& pinned = *entries[0];
  table.Pin(pinned);
  table.Pin(pinned);  // two users
  // The other two are used; with a budget of 1 the oldest handle would be the pinned
  // file's, but it is in use.
  for (int i = 1; i < 3; ++i) {
    table.Pin(*entries[i]);
    std::uint8_t byte = 0;
    entries[i]->file().Read(0, &byte, 1);
    EXPECT_FALSE(table.Unpin(*entries[i], UseKind::kUse, 1));
  }
  EXPECT_TRUE(pinned.file().HoldsDataHandle());
  EXPECT_FALSE(entries[1]->file().HoldsDataHandle());
  EXPECT_TRUE(entries[2]->file().HoldsDataHandle());
  // Still the oldest by its stored time while its users are in.
  std::uint8_t byte = 0;
  pinned.file().Read(0, &byte, 1);
  EXPECT_EQ(table.NextVictim(quorbel::platform::CurrentTime()), &pinned);
  EXPECT_FALSE(table.Unpin(pinned, UseKind::kUse, 1));
  EXPECT_EQ(table.NextVictim(quorbel::platform::CurrentTime()), &pinned);
  // The last one out applies the use: now it is the newest, and the budget holds.
  EXPECT_FALSE(table.Unpin(pinned, UseKind::kLook, 1));
  EXPECT_EQ(table.NextVictim(quorbel::platform::CurrentTime()), entries[1]);
  EXPECT_EQ(table.HandleCount(), 1u);
  EXPECT_FALSE(entries[2]->file().HoldsDataHandle());
  EXPECT_TRUE(pinned.file().HoldsDataHandle());

  table.Pin(*entries[2]);
  table.Detach(*entries[2]);
  EXPECT_TRUE(table.Unpin(*entries[2], UseKind::kUse, 1));
}

}  // namespace
}  // namespace center_test
