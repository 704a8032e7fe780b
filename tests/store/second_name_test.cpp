// Cache files with a second name (a hard-link snapshot or backup of the cache, a
// deduplicating tool that links a finished download elsewhere) are stored content like
// any other: opened, checked, listed and read. Before the first write that would change
// its bytes the cache gives the data file a name of its own (a copy renamed over the
// cache name), and info files are replaced by a rename anyway, so the other name never
// changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/platform.h"
#include "store/cache_file.h"
#include "store_test_util.h"
#include "support/io_log.h"

using namespace quorbel;
using namespace store_test;

namespace {

// How many names the file at path has. std::filesystem cannot tell on Windows (its
// count is always 1 there); the platform layer's own count, which platform_win32_test
// holds against CreateHardLinkA, stands in.
std::uintmax_t NamesOf(const std::string& path) {
#if defined(_WIN32)
  std::uint64_t names = 0;
  std::FILE* file = platform::OpenFile(path, "rb");
  const bool known = file != nullptr && platform::FileLinkCount(file, &names);
  if (file != nullptr) platform::CloseFile(file);
  EXPECT_TRUE(known) << path;
  return names;
#else
  return fs::hard_link_count(path);
#endif
}

// A regular file with this one name.
bool IsOwnRegularFile(const std::string& path) {
  return fs::is_regular_file(fs::symlink_status(path)) && NamesOf(path) == 1;
}

// A stored file whose two cache files have second names in another directory, as a
// hard-link snapshot (`cp -al`) makes them.
class SecondNameTest : public ::testing::Test {
 protected:
  // 7 pieces of 16 bytes, the last one 4 bytes, checked in chunks of 2 pieces.
  static constexpr std::uint32_t kSize = 100;
  static constexpr std::uint32_t kPiece = 16;
  static constexpr std::uint32_t kChunk = 2;

  std::string DataPath() const { return dir_.Sub(DataName(key_)); }
  std::string InfoPath() const { return dir_.Sub(InfoName(key_)); }
  std::string SnapshotData() const { return snapshot_.Sub(DataName(key_)); }
  std::string SnapshotInfo() const { return snapshot_.Sub(InfoName(key_)); }

  // Stores the pieces below `pieces` (all of them: complete) and closes the file.
  void Store(std::uint32_t pieces) {
    auto file = CCacheFile::Create(dir_.path(), key_, kSize, kPiece, kChunk);
    ASSERT_NE(file, nullptr);
    const std::uint32_t end = std::min(kSize, pieces * kPiece);
    ASSERT_EQ(file->Write(0, content_.data(), end), end);
    ASSERT_TRUE(file->Close());
  }
  void Snapshot() {
    fs::create_hard_link(DataPath(), SnapshotData());
    fs::create_hard_link(InfoPath(), SnapshotInfo());
    snapshot_data_ = ReadAll(SnapshotData());
    snapshot_info_ = ReadAll(SnapshotInfo());
  }
  void ExpectSnapshotUnchanged() {
    EXPECT_EQ(ReadAll(SnapshotData()), snapshot_data_);
    EXPECT_EQ(ReadAll(SnapshotInfo()), snapshot_info_);
  }

  TempDir dir_;
  TempDir snapshot_;
  const Bytes content_ = Pattern(kSize, 12);
  const FileHash key_ = ExpectedKey(content_, kPiece * kChunk);
  Bytes snapshot_data_, snapshot_info_;
};

TEST_F(SecondNameTest, AStoredFileWithSecondNamesIsOpenedCheckedAndRead) {
  Store(7);
  Snapshot();
  {
    IoLog log;
    auto file = CCacheFile::OpenExisting(dir_.path(), key_);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetState(), FILE_STATE_OPEN);
    EXPECT_TRUE(file->IsComplete());
    EXPECT_TRUE(ValidOf(*file).AllSet());
    Bytes back(kSize);
    EXPECT_EQ(file->Read(0, back.data(), kSize), kSize);
    EXPECT_EQ(back, content_);
    file.reset();
    // Read, not changed: no byte of the data file was written.
    EXPECT_EQ(log.Count([](const IoRecord& r) { return r.op == io_faults::Op::kWrite && HasSuffix(r.name, ".dat"); }), 0u);
  }
  ExpectSnapshotUnchanged();
  EXPECT_EQ(NamesOf(DataPath()), 2u);
}

// The first write gives the data file a name of its own, whether the second name was
// there when the file was opened or was made while it stood open (a snapshot of a
// running cache); the info file is replaced by a rename, so its other name keeps its
// bytes as well.
TEST_F(SecondNameTest, TheFirstWriteGivesTheFileANameOfItsOwn) {
  for (bool while_open : {false, true}) {
    SCOPED_TRACE(while_open ? "second name made while the file is open" : "second name there before");
    Store(3);
    if (!while_open) Snapshot();
    auto file = CCacheFile::OpenExisting(dir_.path(), key_);
    ASSERT_NE(file, nullptr);
    if (while_open) {
      // Open for update already: a write to it leaves it so.
      ASSERT_EQ(file->Write(3 * kPiece, content_.data() + 3 * kPiece, kPiece), kPiece);
      Snapshot();
    }
    const std::uint32_t at = while_open ? 4 * kPiece : 3 * kPiece;
    ASSERT_EQ(file->Write(at, content_.data() + at, kSize - at), kSize - at);
    EXPECT_TRUE(file->IsComplete());
    EXPECT_TRUE(file->Close());
    file.reset();

    ExpectSnapshotUnchanged();
    EXPECT_TRUE(IsOwnRegularFile(DataPath()));
    EXPECT_TRUE(IsOwnRegularFile(InfoPath()));
    EXPECT_EQ(ReadAll(DataPath()), content_);
    auto reopened = CCacheFile::OpenExisting(dir_.path(), key_);
    ASSERT_NE(reopened, nullptr);
    EXPECT_TRUE(reopened->IsComplete());
    reopened->Delete();
    reopened.reset();
    fs::remove(SnapshotData());
    fs::remove(SnapshotInfo());
    // No temporary is left behind.
    EXPECT_TRUE(dir_.Entries().empty());
  }
}

// A copy that cannot be made refuses the write and changes nothing: the name stays
// shared, no temporary is left, and the next write goes ahead.
TEST_F(SecondNameTest, ACopyThatFailsRefusesTheWriteAndChangesNothing) {
  const io_faults::Op failing[] = {io_faults::Op::kWrite, io_faults::Op::kSync, io_faults::Op::kRename};
  Store(3);
  Snapshot();
  auto file = CCacheFile::OpenExisting(dir_.path(), key_);
  ASSERT_NE(file, nullptr);
  for (io_faults::Op op : failing) {
    SCOPED_TRACE(io_faults::OpName(op));
    {
      IoLog log;
      log.FailNext(op);
      EXPECT_EQ(file->Write(3 * kPiece, content_.data() + 3 * kPiece, kPiece), 0u);
    }
    EXPECT_EQ(NamesOf(DataPath()), 2u);
    EXPECT_EQ(dir_.Entries(), (std::set<std::string>{DataName(key_), InfoName(key_)}));
    EXPECT_EQ(HaveOf(*file).CountSetFrom(0), 3u);
    ExpectSnapshotUnchanged();
  }
  EXPECT_EQ(file->Write(3 * kPiece, content_.data() + 3 * kPiece, kPiece), kPiece);
  EXPECT_TRUE(IsOwnRegularFile(DataPath()));
  file.reset();
  ExpectSnapshotUnchanged();
}

// A create over other sizes discards the stored content: this name gets a fresh file,
// the other keeps the bytes.
TEST_F(SecondNameTest, ACreateThatStartsOverLeavesTheOtherNameAlone) {
  Store(7);
  Snapshot();
  auto file = CCacheFile::Create(dir_.path(), key_, 64, kPiece, 1);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(HaveOf(*file).CountSetFrom(0), 0u);
  EXPECT_EQ(FileLength(DataPath()), 0u);
  file.reset();
  EXPECT_TRUE(IsOwnRegularFile(DataPath()));
  ExpectSnapshotUnchanged();
}

}  // namespace
