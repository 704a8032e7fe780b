// What a cache file writes back, and what it does not: an info file is saved only when
// its content differs from what the object last saved or loaded, always whole and in
// the durability order; a file being deleted or started afresh is not saved first.
#include <gtest/gtest.h>

#include <functional>

#include "store/cache_directory/info_format.h"
#include "store/cache_directory/names.h"
#include "store/cache_file.h"
#include "store_test_util.h"
#include "support/io_log.h"

using namespace quorbel;
using namespace store_test;

namespace {

using Op = io_faults::Op;

constexpr std::uint32_t kSize = 100;
constexpr std::uint32_t kPiece = 16;
constexpr std::uint32_t kChunk = 2;

class WriteBackTest : public ::testing::Test {
 protected:
  std::string Data() const { return Stem(key_) + ".dat"; }
  std::string Info() const { return Stem(key_) + ".info"; }
  std::string InfoPath() const { return dir_.Sub(Info()); }

  // Stores the file by hand: pieces 0 to 2 present, last used long ago.
  void StoreByHand() {
    InfoFields fields;
    fields.key = key_;
    fields.last_use = 1000;
    fields.have = {0x07};
    fields.valid = {0x07};
    WriteAll(InfoPath(), EncodeInfo(fields));
    WriteAll(dir_.Sub(Data()), Bytes(content_.begin(), content_.begin() + 3 * kPiece));
  }

  static std::size_t Writes(IoLog& log) {
    return log.Count([](const IoRecord& r) {
      return r.op == Op::kSync || r.op == Op::kSyncDirectory || r.op == Op::kRename ||
             r.op == Op::kWrite || r.op == Op::kRemove || (r.op == Op::kOpen && r.mode[0] == 'w');
    });
  }

  TempDir dir_;
  const FileHash key_ = KeyFromSeed(8);
  const Bytes content_ = Pattern(kSize, 8);
};

TEST_F(WriteBackTest, UnchangedFileWritesNothingBack) {
  StoreByHand();
  const Bytes stored = ReadAll(InfoPath());
  IoLog log;
  {
    // Loaded, opened, its bitmaps asked for, closed twice and destroyed: it never
    // changed, so nothing is written, not even a sync.
    auto file = CCacheFile::OpenExisting(dir_.path(), key_);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(HaveOf(*file).CountSetFrom(0), 3u);
    EXPECT_TRUE(file->Close());
    EXPECT_TRUE(file->Close());
    EXPECT_TRUE(file->SaveInfo());
  }
  EXPECT_EQ(Writes(log), 0u);
  EXPECT_EQ(ReadAll(InfoPath()), stored);

  // A read is a use: the time changes, and the info file is saved once for it.
  log.Clear();
  {
    auto file = CCacheFile::OpenExisting(dir_.path(), key_);
    ASSERT_NE(file, nullptr);
    Bytes back(kPiece);
    ASSERT_EQ(file->Read(0, back.data(), kPiece), kPiece);
    EXPECT_TRUE(file->Close());
    EXPECT_TRUE(file->Close());
  }
  EXPECT_EQ(log.Count(Op::kRename), 1u);
  const Bytes saved = ReadAll(InfoPath());
  ASSERT_EQ(saved.size(), stored.size());
  EXPECT_GT(cache_directory::GetU64(&saved[32]), 1000u);
  EXPECT_TRUE(std::equal(saved.begin() + 40, saved.end(), stored.begin() + 40));
}

// A close that answers true means the info file on disk holds what the object holds:
// a file that did not change since it was saved or loaded has its info file read back,
// and one removed, replaced or cut from outside meanwhile is written again. When that
// cannot be done the close says so. An object that can write nothing (unusable) never
// answers true for an info file that is gone.
TEST_F(WriteBackTest, CloseAnswersTrueOnlyWhenTheInfoFileOnDiskHoldsTheFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string& info)> change;
  };
  const Case cases[] = {
      {"removed", [](const std::string& info) { fs::remove(info); }},
      {"replaced by an older one", [&](const std::string& info) {
         Bytes older = ReadAll(info);
         older[44] = 0x01;
         WriteAll(info, older);
       }},
      {"cut short", [](const std::string& info) { fs::resize_file(info, 30); }},
      {"emptied", [](const std::string& info) { fs::resize_file(info, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreByHand();
    const Bytes stored = ReadAll(InfoPath());
    auto file = CCacheFile::OpenExisting(dir_.path(), key_);
    ASSERT_NE(file, nullptr);
    c.change(InfoPath());
    {
      // The rewrite fails: the close says so, and the next one tries again.
      IoLog log;
      log.FailNext(Op::kRename);
      EXPECT_FALSE(file->Close());
    }
    EXPECT_TRUE(file->Close());
    EXPECT_EQ(ReadAll(InfoPath()), stored);
    // Holding it now, a further close writes nothing.
    IoLog log;
    EXPECT_TRUE(file->Close());
    EXPECT_EQ(Writes(log), 0u);
    file.reset();
    fs::remove(InfoPath());
  }

  // Unusable (its data file will not open), with its info file removed from outside.
  StoreByHand();
  fs::remove(dir_.Sub(Data()));
  ASSERT_TRUE(fs::create_directory(dir_.Sub(Data())));
  auto file = CCacheFile::OpenExisting(dir_.path(), key_);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->GetState(), FILE_STATE_ERROR);
  EXPECT_TRUE(file->Close());
  fs::remove(InfoPath());
  EXPECT_FALSE(file->Close());
  file.reset();
  fs::remove(dir_.Sub(Data()));
}

TEST_F(WriteBackTest, ChangedFileIsSavedWholeInTheDurabilityOrder) {
  IoLog log;  // from the start, so that it knows the data file's stream by its name
  auto file = CCacheFile::Create(dir_.path(), key_, kSize, kPiece, kChunk);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->Write(0, content_.data(), 2 * kPiece), 2 * kPiece);
  log.Clear();
  ASSERT_TRUE(file->Close());
  // The data file's bytes first, then the new content in a temporary synced before it
  // replaces the info file, then the directory.
  std::vector<std::string> steps;
  for (const IoRecord& r : log.Records()) {
    if (r.op == Op::kSync || r.op == Op::kRename || r.op == Op::kSyncDirectory) {
      steps.push_back(std::string(io_faults::OpName(r.op)) + " " + r.name);
    }
  }
  const std::string temp = cache_directory::TempInfoName(key_);
  EXPECT_EQ(steps, (std::vector<std::string>{"sync " + Data(), "sync " + temp, "rename " + temp,
                                             "sync-directory " + BaseName(dir_.path())}));
  EXPECT_EQ(ReadAll(InfoPath())[44], 0x03);
}

// A directory sync that fails after the rename leaves it open which info file a crash
// keeps, so the next save writes again, although nothing changed in between.
TEST_F(WriteBackTest, SaveAfterAnUnsyncedRenameWritesAgain) {
  auto file = CCacheFile::Create(dir_.path(), key_, kSize, kPiece, kChunk);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->Write(0, content_.data(), kPiece), kPiece);
  IoLog log;
  log.FailNext(Op::kSyncDirectory);
  EXPECT_FALSE(file->SaveInfo());
  EXPECT_EQ(log.Count(Op::kRename), 1u);
  log.Clear();
  EXPECT_TRUE(file->SaveInfo());
  EXPECT_EQ(log.Count(Op::kRename), 1u);
  EXPECT_EQ(log.Count(Op::kSyncDirectory), 1u);
  log.Clear();
  EXPECT_TRUE(file->SaveInfo());
  EXPECT_EQ(Writes(log), 0u);
}

TEST_F(WriteBackTest, DeleteSavesNothingAndRemovesTheInfoFileFirst) {
  auto file = CCacheFile::Create(dir_.path(), key_, kSize, kPiece, kChunk);
  ASSERT_NE(file, nullptr);
  IoLog log;
  // Unsaved pieces and a new time: a save would have something to write.
  ASSERT_EQ(file->Write(0, content_.data(), 3 * kPiece), 3 * kPiece);
  log.Clear();
  EXPECT_TRUE(file->Delete());
  file.reset();
  EXPECT_EQ(Writes(log), 2u);  // the two removals
  std::vector<std::string> removed;
  for (const IoRecord& r : log.Records()) {
    if (r.op == Op::kRemove) removed.push_back(r.name);
  }
  EXPECT_EQ(removed, (std::vector<std::string>{Info(), Data()}));
  EXPECT_TRUE(dir_.Entries().empty());
}

// Started afresh over a stored file of other sizes: the old description is not saved
// on its way out; its info file goes, durably, before the data file is truncated, and
// the one info file written is the new one.
TEST_F(WriteBackTest, CreateStartingAfreshDoesNotSaveTheOldFile) {
  StoreByHand();
  IoLog log;
  auto file = CCacheFile::Create(dir_.path(), key_, kSize, kPiece / 2, kChunk);
  ASSERT_NE(file, nullptr);
  std::vector<std::string> steps;
  for (const IoRecord& r : log.Records()) {
    if (r.op == Op::kRemove || r.op == Op::kRename || r.op == Op::kSyncDirectory ||
        r.op == Op::kTruncate || (r.op == Op::kOpen && r.mode != "rb")) {
      steps.push_back(std::string(io_faults::OpName(r.op)) + " " + r.name + " " + r.mode);
    }
  }
  const std::string temp = cache_directory::TempInfoName(key_);
  const std::string dir_name = BaseName(dir_.path());
  // The data file is had for writing before the stored info file goes (a create that
  // cannot have it leaves the stored pair as it was), and emptied only once that
  // removal is durable.
  EXPECT_EQ(steps, (std::vector<std::string>{"open " + Data() + " rb+", "remove " + Info() + " ",
                                             "sync-directory " + dir_name + " ",
                                             "truncate " + Data() + " ", "open " + temp + " wb+x",
                                             "rename " + temp + " ",
                                             "sync-directory " + dir_name + " "}));
  EXPECT_EQ(FileLength(dir_.Sub(Data())), 0u);
  EXPECT_EQ(HaveOf(*file).bit_count, 13u);
}

}  // namespace
