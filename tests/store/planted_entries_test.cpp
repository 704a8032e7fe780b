// Entries planted under a cache file's names (links of both kinds, a FIFO, a link to
// a device) count as nothing stored: they are never read, written or truncated
// through, never waited on, and a fresh plain file takes their place when the file is
// written. What they lead to stays as it was. POSIX only: the entries are made with
// the POSIX calls.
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

struct Planted {
  const char* name;
  bool (*make)(const std::string& entry, const std::string& outside);
};

const Planted kPlanted[] = {
    {"symlink to a file outside", [](const std::string& e, const std::string& o) { return ::symlink(o.c_str(), e.c_str()) == 0; }},
    {"hard link to a file outside", [](const std::string& e, const std::string& o) { return ::link(o.c_str(), e.c_str()) == 0; }},
    {"FIFO", [](const std::string& e, const std::string&) { return ::mkfifo(e.c_str(), 0600) == 0; }},
    {"symlink to /dev/zero", [](const std::string& e, const std::string&) { return ::symlink("/dev/zero", e.c_str()) == 0; }},
};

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

bool IsPlainFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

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

// An info name that is no plain file: the key is not stored, the open returns at
// once, and a create replaces the entry itself with a real info file.
TEST_P(PlantedEntryTest, UnderTheInfoNameTheKeyIsNotStored) {
  WriteAll(Outside(), info_);
  ASSERT_TRUE(GetParam().make(InfoPath(), Outside()));
  WriteAll(DataPath(), Pattern(100));

  std::unique_ptr<CCacheFile> opened;
  ASSERT_TRUE(EndsInTime([&] { opened = CCacheFile::OpenExisting(dir_.path(), key_); }, InfoPath()))
      << "the open waited";
  EXPECT_EQ(opened, nullptr);

  std::unique_ptr<CCacheFile> made;
  ASSERT_TRUE(EndsInTime([&] { made = CCacheFile::Create(dir_.path(), key_, 100, 16, 2); }, InfoPath()));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(HaveOf(*made).CountSetFrom(0), 0u);
  made.reset();
  EXPECT_TRUE(IsPlainFile(InfoPath()));
  EXPECT_EQ(ReadAll(Outside()), info_);
}

// A data name that is no plain file beside a good info file: nothing of it is
// stored; the open step puts a fresh data file in its place and starts the pieces
// over, and writes go to that file only.
TEST_P(PlantedEntryTest, UnderTheDataNameNothingIsStoredAndWritesStayInside) {
  const Bytes outside = Pattern(100, 5);
  WriteAll(Outside(), outside);
  WriteAll(InfoPath(), info_);
  ASSERT_TRUE(GetParam().make(DataPath(), Outside()));

  std::unique_ptr<CCacheFile> file;
  ASSERT_TRUE(EndsInTime([&] { file = CCacheFile::OpenExisting(dir_.path(), key_); }, DataPath()))
      << "the open waited or read on";
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->GetState(), FILE_STATE_WRITABLE);
  EXPECT_EQ(HaveOf(*file).CountSetFrom(0), 0u);
  EXPECT_FALSE(file->IsComplete());
  EXPECT_TRUE(IsPlainFile(DataPath()));

  const Bytes piece = Pattern(16, 9);
  EXPECT_EQ(file->Write(0, piece.data(), 16), 16u);
  file.reset();
  EXPECT_EQ(ReadAll(DataPath()), piece);
  EXPECT_EQ(ReadAll(Outside()), outside);
}

// Create with other sizes truncates what it starts over: never through a planted
// data entry.
TEST_P(PlantedEntryTest, ACreateThatStartsOverNeverTruncatesThroughIt) {
  const Bytes outside = Pattern(100, 6);
  WriteAll(Outside(), outside);
  ASSERT_TRUE(GetParam().make(DataPath(), Outside()));

  std::unique_ptr<CCacheFile> file;
  ASSERT_TRUE(EndsInTime([&] { file = CCacheFile::Create(dir_.path(), key_, 64, 16, 1); }, DataPath()));
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(IsPlainFile(DataPath()));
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
