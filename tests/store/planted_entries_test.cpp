// Entries under a cache file's names that are not the cache's own regular files, and
// cache files that have a second name. POSIX only: the entries are made with the POSIX
// calls.
//
// - A symbolic link is never followed (not read, not written through) and never
//   removed by an open: nothing is stored under its key, and only a create replaces the
//   link itself with a fresh file. What it leads to stays as it was.
// - A FIFO is never waited on and holds nothing: under the info name the key is not
//   stored, under the data name a fresh data file takes its place.
// - A regular file with a second name (a hard-link snapshot or backup, a deduplicating
//   tool) is stored content like any other; before the first write that would change
//   its bytes the cache gives it a name of its own, so the other name never changes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "store/cache_file.h"
#include "store/info_file_format.h"
#include "store_test_util.h"
#include "support/io_log.h"

using namespace quorbel;
using namespace store_test;

namespace {

constexpr std::uint32_t kSize = 100;
constexpr std::uint32_t kPiece = 16;
constexpr std::uint32_t kChunk = 2;

// Runs work on another thread; false when it did not end within seconds (a FIFO it
// waits on is then opened from the other end, so that it can end).
bool EndsInTime(const std::function<void()>& work, const std::string& fifo) {
  auto done = std::async(std::launch::async, work);
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  done.wait();
  if (fd >= 0) ::close(fd);
  return false;
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

bool IsOwnRegularFile(const std::string& path) {
  const struct stat st = StatOf(path);
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

bool IsLink(const std::string& path) { return S_ISLNK(StatOf(path).st_mode); }

// What each kind of planted entry makes of the key under whose name it lies.
struct Planted {
  const char* name;
  bool (*make)(const std::string& entry, const std::string& outside);
  bool is_link;  // kept by every open; otherwise (a FIFO) it holds nothing
};

const Planted kPlanted[] = {
    {"symlink to a file outside", [](const std::string& e, const std::string& o) { return ::symlink(o.c_str(), e.c_str()) == 0; }, true},
    {"symlink to /dev/zero", [](const std::string& e, const std::string&) { return ::symlink("/dev/zero", e.c_str()) == 0; }, true},
    {"FIFO", [](const std::string& e, const std::string&) { return ::mkfifo(e.c_str(), 0600) == 0; }, false},
};

class PlantedEntryTest : public ::testing::TestWithParam<Planted> {
 protected:
  std::string DataPath() const { return dir_.Sub(Stem(key_) + ".dat"); }
  std::string InfoPath() const { return dir_.Sub(Stem(key_) + ".info"); }
  std::string Outside() const { return outside_.Sub("target"); }

  TempDir dir_;
  TempDir outside_;
  FileHash key_ = KeyFromSeed(31);
  // A valid info file of the key claiming every piece, 7 pieces of 16 bytes.
  Bytes info_ = EncodeInfo(InfoFields{key_});
};

// Under the info name the key is not stored, and the open returns at once; a link
// stays where it is. A create puts a real info file in the entry's place.
TEST_P(PlantedEntryTest, UnderTheInfoNameTheKeyIsNotStored) {
  WriteAll(Outside(), info_);
  ASSERT_TRUE(GetParam().make(InfoPath(), Outside()));
  WriteAll(DataPath(), Pattern(kSize));

  std::unique_ptr<CCacheFile> opened;
  OpenFailure failure = OpenFailure::kNone;
  ASSERT_TRUE(EndsInTime([&] { opened = CCacheFile::OpenExisting(dir_.path(), key_, nullptr, &failure); },
                         InfoPath()))
      << "the open waited";
  EXPECT_EQ(opened, nullptr);
  EXPECT_EQ(failure, GetParam().is_link ? OpenFailure::kLinked : OpenFailure::kNotStored);
  if (GetParam().is_link) {
    EXPECT_TRUE(IsLink(InfoPath()));
  }
  EXPECT_EQ(ReadAll(DataPath()), Pattern(kSize));

  std::unique_ptr<CCacheFile> made;
  ASSERT_TRUE(EndsInTime([&] { made = CCacheFile::Create(dir_.path(), key_, kSize, kPiece, kChunk); }, InfoPath()));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(HaveOf(*made).CountSetFrom(0), 0u);
  made.reset();
  EXPECT_TRUE(IsOwnRegularFile(InfoPath()));
  EXPECT_EQ(ReadAll(Outside()), info_);
}

// Under the data name beside a good info file: a link is neither followed nor removed,
// so the key is not stored until a create replaces the link with a fresh data file; a
// FIFO holds nothing, and the open step puts a fresh data file in its place. Writes go
// to that file only.
TEST_P(PlantedEntryTest, UnderTheDataNameNothingIsStoredAndWritesStayInside) {
  const Bytes outside = Pattern(kSize, 5);
  WriteAll(Outside(), outside);
  WriteAll(InfoPath(), info_);
  ASSERT_TRUE(GetParam().make(DataPath(), Outside()));

  std::unique_ptr<CCacheFile> file;
  OpenFailure failure = OpenFailure::kNone;
  ASSERT_TRUE(EndsInTime([&] { file = CCacheFile::OpenExisting(dir_.path(), key_, nullptr, &failure); },
                         DataPath()))
      << "the open waited or read on";
  if (GetParam().is_link) {
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(failure, OpenFailure::kLinked);
    EXPECT_TRUE(IsLink(DataPath()));
    EXPECT_EQ(ReadAll(InfoPath()), info_);
    // The create of the key, with the stored sizes, starts it afresh.
    ASSERT_TRUE(EndsInTime([&] { file = CCacheFile::Create(dir_.path(), key_, kSize, kPiece, kChunk); }, DataPath()));
  }
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->GetState(), FILE_STATE_WRITABLE);
  EXPECT_EQ(HaveOf(*file).CountSetFrom(0), 0u);
  EXPECT_FALSE(file->IsComplete());
  EXPECT_TRUE(IsOwnRegularFile(DataPath()));

  const Bytes piece = Pattern(kPiece, 9);
  EXPECT_EQ(file->Write(0, piece.data(), kPiece), kPiece);
  file.reset();
  EXPECT_EQ(ReadAll(DataPath()), piece);
  EXPECT_EQ(ReadAll(Outside()), outside);
}

// Create with other sizes empties what it starts over: never through a planted data
// entry, which a fresh file replaces.
TEST_P(PlantedEntryTest, ACreateThatStartsOverNeverTruncatesThroughIt) {
  const Bytes outside = Pattern(kSize, 6);
  WriteAll(Outside(), outside);
  ASSERT_TRUE(GetParam().make(DataPath(), Outside()));

  std::unique_ptr<CCacheFile> file;
  ASSERT_TRUE(EndsInTime([&] { file = CCacheFile::Create(dir_.path(), key_, 64, kPiece, 1); }, DataPath()));
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(IsOwnRegularFile(DataPath()));
  EXPECT_EQ(FileLength(DataPath()), 0u);
  EXPECT_EQ(ReadAll(Outside()), outside);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedEntryTest, ::testing::ValuesIn(kPlanted),
                         [](const ::testing::TestParamInfo<Planted>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

// A stored file whose two cache files have second names in another directory, as a
// hard-link snapshot (`cp -al`) makes them.
class SecondNameTest : public ::testing::Test {
 protected:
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
    ASSERT_EQ(::link(DataPath().c_str(), SnapshotData().c_str()), 0);
    ASSERT_EQ(::link(InfoPath().c_str(), SnapshotInfo().c_str()), 0);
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
  EXPECT_EQ(StatOf(DataPath()).st_nlink, 2u);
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
    EXPECT_EQ(StatOf(DataPath()).st_nlink, 2u);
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
