// A cache file that gives its data file's handle back (for the budget of open files)
// stays open in every other sense: its state is kept, and the next read, write or check
// reopens the data file in place, with "rb+", without a new check.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "store/cache_file.h"
#include "store_test_util.h"
#include "support/io_log.h"

using namespace quorbel;
using namespace store_test;

namespace {

constexpr std::uint32_t kSize = 100;
constexpr std::uint32_t kPiece = 16;
constexpr std::uint32_t kChunk = 2;

class DataHandleTest : public ::testing::Test {
 protected:
  std::string DataPath() const { return dir_.Sub(Stem(key_) + ".dat"); }
  std::string InfoPath() const { return dir_.Sub(Stem(key_) + ".info"); }

  // Changes one byte of the data file behind the cache's back.
  void Poke(std::uint32_t offset, std::uint8_t value) {
    std::fstream data(DataPath(), std::ios::in | std::ios::out | std::ios::binary);
    data.seekp(offset);
    data.put(static_cast<char>(value));
    ASSERT_TRUE(data.good());
  }

  TempDir dir_;
  const Bytes content_ = Pattern(kSize, 5);
  const FileHash key_ = ExpectedKey(content_, kPiece * kChunk);
};

TEST_F(DataHandleTest, ReleasedHandleOfACompleteFileIsReopenedInPlaceWithoutACheck) {
  auto file = CCacheFile::Create(dir_.path(), key_, kSize, kPiece, kChunk);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->Write(0, content_.data(), kSize), kSize);
  ASSERT_TRUE(file->IsComplete());
  ASSERT_TRUE(file->HoldsDataHandle());

  file->ReleaseDataHandle();
  EXPECT_FALSE(file->HoldsDataHandle());
  EXPECT_EQ(file->GetState(), FILE_STATE_WRITABLE);
  EXPECT_TRUE(file->IsComplete());

  // A byte changed meanwhile: a check on reopening would clear every valid bit. The
  // read sees the change (the same data file, not truncated) and trusts what it did.
  Poke(40, static_cast<std::uint8_t>(content_[40] ^ 0xff));
  IoLog log;
  Bytes back(kSize);
  EXPECT_EQ(file->Read(0, back.data(), kSize), kSize);
  EXPECT_TRUE(file->HoldsDataHandle());
  EXPECT_EQ(back[40], content_[40] ^ 0xff);
  EXPECT_EQ(FileLength(DataPath()), kSize);
  EXPECT_TRUE(file->IsComplete());
  EXPECT_EQ(file->GetState(), FILE_STATE_WRITABLE);
  const auto records = log.Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].op, io_faults::Op::kOpen);
  EXPECT_EQ(records[0].mode, "rb+");
  EXPECT_EQ(log.Count([](const IoRecord& r) { return r.op == io_faults::Op::kRead; }), 1u)
      << "only the read itself reads the data file";
}

TEST_F(DataHandleTest, ReleasedHandlesServeReadsAndWritesInEitherState) {
  {
    auto file = CCacheFile::Create(dir_.path(), key_, kSize, kPiece, kChunk);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->Write(0, content_.data(), 3 * kPiece), 3 * kPiece);
  }
  auto file = CCacheFile::OpenExisting(dir_.path(), key_);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->GetState(), FILE_STATE_OPEN);

  Bytes back(kPiece);
  file->ReleaseDataHandle();
  EXPECT_EQ(file->Read(kPiece, back.data(), kPiece), kPiece);
  EXPECT_EQ(back, Bytes(content_.begin() + kPiece, content_.begin() + 2 * kPiece));
  EXPECT_EQ(file->GetState(), FILE_STATE_OPEN);

  // Every later step starts from a released handle.
  for (std::uint32_t piece = 3; piece < 7; ++piece) {
    file->ReleaseDataHandle();
    const std::uint32_t offset = piece * kPiece;
    const std::uint32_t length = std::min(kPiece, kSize - offset);
    ASSERT_EQ(file->Write(offset, content_.data() + offset, length), length) << piece;
    EXPECT_EQ(file->GetState(), FILE_STATE_WRITABLE);
  }
  EXPECT_TRUE(file->IsComplete());  // the write of the last piece ran the check
  file->ReleaseDataHandle();
  Bytes all(kSize);
  EXPECT_EQ(file->Read(0, all.data(), kSize), kSize);
  EXPECT_EQ(all, content_);
  file.reset();
  EXPECT_EQ(ReadAll(DataPath()), content_);
}

// A reopen that fails is a failed open of a closed file: a data file that is gone is
// started afresh, one that is there but will not open leaves the object unusable.
TEST_F(DataHandleTest, FailedReopenIsHandledAsAFailedOpen) {
  struct Case {
    const char* name;
    bool replace_by_directory;
    std::int32_t state_after;
  };
  const Case cases[] = {
      {"data file removed", false, FILE_STATE_WRITABLE},
      {"data file replaced by a directory", true, FILE_STATE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = CCacheFile::Create(dir_.path(), key_, kSize, kPiece, kChunk);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->Write(0, content_.data(), 2 * kPiece), 2 * kPiece);
    ASSERT_TRUE(file->SaveInfo());
    const Bytes saved = ReadAll(InfoPath());
    file->ReleaseDataHandle();
    ASSERT_TRUE(fs::remove(DataPath()));
    if (c.replace_by_directory) {
      ASSERT_TRUE(fs::create_directory(DataPath()));
    }

    Bytes back(kPiece);
    EXPECT_EQ(file->Read(0, back.data(), kPiece), 0u);
    EXPECT_EQ(file->GetState(), c.state_after);
    if (c.state_after == FILE_STATE_WRITABLE) {
      EXPECT_EQ(HaveOf(*file).CountSetFrom(0), 0u);
      EXPECT_EQ(FileLength(DataPath()), 0u);
      // The info file no longer names the pieces that went with the data file.
      EXPECT_EQ(ReadAll(InfoPath())[44], 0x00);
    } else {
      EXPECT_EQ(file->Write(0, content_.data(), kPiece), 0u);
      file.reset();
      EXPECT_EQ(ReadAll(InfoPath()), saved);
      EXPECT_TRUE(fs::is_directory(DataPath()));
    }
    file.reset();
    fs::remove_all(DataPath());
    fs::remove(InfoPath());
  }
}

TEST_F(DataHandleTest, CloseOfAFileMadeUnusableBeforeItsLastPiecesWereSavedFails) {
  auto file = CCacheFile::Create(dir_.path(), key_, kSize, kPiece, kChunk);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->Write(0, content_.data(), 2 * kPiece), 2 * kPiece);
  ASSERT_TRUE(file->SaveInfo());
  const Bytes saved = ReadAll(InfoPath());
  // Marked in memory only; then the data file cannot be reopened.
  ASSERT_EQ(file->Write(2 * kPiece, content_.data() + 2 * kPiece, kPiece), kPiece);
  file->ReleaseDataHandle();
  ASSERT_TRUE(fs::remove(DataPath()));
  ASSERT_TRUE(fs::create_directory(DataPath()));
  Bytes back(kPiece);
  EXPECT_EQ(file->Read(0, back.data(), kPiece), 0u);
  ASSERT_EQ(file->GetState(), FILE_STATE_ERROR);
  // The info file still names two pieces: the close must not report the third saved.
  EXPECT_FALSE(file->Close());
  EXPECT_EQ(ReadAll(InfoPath()), saved);
  file.reset();
  fs::remove_all(DataPath());
}

}  // namespace

namespace {

// An open of the data file that fails for want of a descriptor or memory (EMFILE,
// ENFILE, ENOMEM: the open's own or that of its stream) is passing: the file is left
// as it was, trusted no less than before, and the next use opens it and goes on. A
// check that could not run because of it leaves the file to be checked then, never
// untrusted. One case per way a data file is opened.
TEST_F(DataHandleTest, AnOpenShortOfDescriptorsIsTriedAgainAtTheNextUse) {
  using platform::OpenError;
  struct Case {
    const char* name;
    std::uint32_t stored_pieces;  // 7: complete
    // Brings the object to where its next use opens the data file; null: the object
    // is to be made by OpenExisting under the fault.
    std::function<void(CCacheFile&)> prepare;
    bool write;  // the use: a write of the next piece, else a read of piece 0
    // The data file has a second name, so it is open for reading only and the write
    // must open it anew.
    bool second_name = false;
  };
  const Case cases[] = {
      {"open of a stored complete file", 7, nullptr, false},
      {"open of a stored partial file", 3, nullptr, true},
      {"read of a closed complete file", 7, [](CCacheFile& f) { f.Close(); }, false},
      {"write of a closed partial file", 3, [](CCacheFile& f) { f.Close(); }, true},
      {"read through a released handle", 7, [](CCacheFile& f) { f.ReleaseDataHandle(); }, false},
      {"write through a released handle", 3, [](CCacheFile& f) { f.ReleaseDataHandle(); }, true},
      {"write needing a writable handle", 3, [](CCacheFile&) {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto file = CCacheFile::Create(dir_.path(), key_, kSize, kPiece, kChunk);
      ASSERT_NE(file, nullptr);
      const std::uint32_t end = std::min(kSize, c.stored_pieces * kPiece);
      ASSERT_EQ(file->Write(0, content_.data(), end), end);
      ASSERT_TRUE(file->Close());
    }
    const Bytes info = ReadAll(InfoPath());
    std::unique_ptr<CCacheFile> file;
    if (c.prepare != nullptr) {
      if (c.second_name) fs::create_hard_link(DataPath(), dir_.Sub("second"));
      file = CCacheFile::OpenExisting(dir_.path(), key_);
      ASSERT_NE(file, nullptr);
      c.prepare(*file);
    }
    const std::int32_t state_before = file != nullptr ? file->GetState() : FILE_STATE_ERROR;
    const std::uint32_t at = c.stored_pieces * kPiece;
    Bytes back(kPiece);
    {
      IoLog log;
      log.RefuseOpens(".dat", OpenError::kNoResources, -1);
      if (file == nullptr) {
        OpenFailure failure = OpenFailure::kNone;
        EXPECT_EQ(CCacheFile::OpenExisting(dir_.path(), key_, nullptr, &failure), nullptr);
        EXPECT_EQ(failure, OpenFailure::kUnreadable);
      } else if (c.write) {
        EXPECT_EQ(file->Write(at, content_.data() + at, kPiece), 0u);
        EXPECT_EQ(file->GetState(), state_before);
      } else {
        EXPECT_EQ(file->Read(0, back.data(), kPiece), 0u);
        EXPECT_EQ(file->GetState(), state_before);
      }
      EXPECT_GT(log.Refused(), 0);
    }
    EXPECT_EQ(ReadAll(InfoPath()), info);
    EXPECT_EQ(ReadAll(DataPath()), Bytes(content_.begin(), content_.begin() + std::min(kSize, at)));

    // Descriptors again: the same use goes on as if nothing had happened.
    if (file == nullptr) {
      file = CCacheFile::OpenExisting(dir_.path(), key_);
      ASSERT_NE(file, nullptr);
    }
    if (c.write) {
      EXPECT_EQ(file->Write(at, content_.data() + at, kPiece), kPiece);
      EXPECT_EQ(HaveOf(*file).CountSetFrom(0), c.stored_pieces + 1);
    } else {
      EXPECT_EQ(file->Read(0, back.data(), kPiece), kPiece);
      EXPECT_EQ(back, Bytes(content_.begin(), content_.begin() + kPiece));
      EXPECT_TRUE(file->IsComplete());
      EXPECT_TRUE(ValidOf(*file).AllSet());
    }
    file->Delete();
    file.reset();
    fs::remove(dir_.Sub("second"));
  }
}

}  // namespace
