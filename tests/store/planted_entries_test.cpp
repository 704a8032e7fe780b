// Entries under a cache file's names that are not the cache's own regular files (for
// cache files with a second name, see second_name_test.cpp). POSIX only: the entries
// are made with the POSIX calls.
//
// - A symbolic link is never followed (not read, not written through) and never
//   removed by an open: nothing is stored under its key, and only a create replaces the
//   link itself with a fresh file. What it leads to stays as it was.
// - A FIFO is never waited on and holds nothing: under the info name the key is not
//   stored, under the data name a fresh data file takes its place.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "store/cache_file.h"
#include "store_test_util.h"

using namespace quorbel;
using namespace store_test;

namespace {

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
  // 7 pieces of 16 bytes, the last one 4 bytes, checked in chunks of 2 pieces.
  static constexpr std::uint32_t kSize = 100;
  static constexpr std::uint32_t kPiece = 16;
  static constexpr std::uint32_t kChunk = 2;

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

}  // namespace
