#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

namespace fs = std::filesystem;
using namespace quorbel::platform;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qb-platform-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteText(const std::string& path, const std::string& text) {
  std::FILE* f = OpenFile(path, "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(WriteBytes(f, text.data(), text.size()), text.size());
  ASSERT_TRUE(CloseFile(f));
}

TEST(RecursiveLock, SameThreadTakesItAgain) {
  RecursiveLock lock;
  lock.Lock();
  lock.Lock();
  lock.Unlock();
  lock.Unlock();
  // Still usable by another thread once fully released.
  std::atomic<bool> taken{false};
  struct Arg {
    RecursiveLock* lock;
    std::atomic<bool>* taken;
  } arg{&lock, &taken};
  ThreadHandle handle = 0;
  std::uint32_t id = 0;
  ASSERT_TRUE(StartThread(
      [](void* raw) -> unsigned {
        auto* a = static_cast<Arg*>(raw);
        LockGuard guard(*a->lock);
        a->taken->store(true);
        return 0;
      },
      &arg, &handle, &id));
  JoinThread(handle);
  EXPECT_TRUE(taken.load());
}

TEST(RecursiveLock, ExcludesOtherThreadsWhileHeld) {
  RecursiveLock lock;
  std::atomic<int> stage{0};
  struct Arg {
    RecursiveLock* lock;
    std::atomic<int>* stage;
  } arg{&lock, &stage};
  lock.Lock();
  ThreadHandle handle = 0;
  std::uint32_t id = 0;
  ASSERT_TRUE(StartThread(
      [](void* raw) -> unsigned {
        auto* a = static_cast<Arg*>(raw);
        a->stage->store(1);
        a->lock->Lock();
        a->stage->store(2);
        a->lock->Unlock();
        return 0;
      },
      &arg, &handle, &id));
  while (stage.load() == 0) SleepMilliseconds(1);
  SleepMilliseconds(30);
  EXPECT_EQ(stage.load(), 1) << "the other thread got a lock this thread holds";
  lock.Unlock();
  JoinThread(handle);
  EXPECT_EQ(stage.load(), 2);
}

TEST(Threads, StartReportsHandleAndNonZeroIdAndRunsEntry) {
  std::atomic<unsigned> seen{0};
  ThreadHandle handle = 0;
  std::uint32_t id = 0;
  ASSERT_TRUE(StartThread(
      [](void* raw) -> unsigned {
        static_cast<std::atomic<unsigned>*>(raw)->store(42);
        return 0;
      },
      &seen, &handle, &id));
  EXPECT_NE(handle, 0u);
  EXPECT_NE(id, 0u);
  JoinThread(handle);
  EXPECT_EQ(seen.load(), 42u);
}

#if !defined(_WIN32)
// POSIX leaves a force-ended thread running; the Windows behaviour (terminated unless it
// holds a lock of this layer) is tested in platform_win32_test.cpp.
TEST(Threads, ForceEndReleasesTheHandleOfARunningThread) {
  static std::atomic<bool> release{false};
  static std::atomic<bool> finished{false};
  ThreadHandle handle = 0;
  std::uint32_t id = 0;
  ASSERT_TRUE(StartThread(
      [](void*) -> unsigned {
        while (!release.load()) SleepMilliseconds(1);
        finished.store(true);
        return 0;
      },
      nullptr, &handle, &id));
  ForceEndThread(handle);  // must return at once, whatever the thread is doing
  release.store(true);
  for (int i = 0; i < 2000 && !finished.load(); ++i) SleepMilliseconds(1);
  EXPECT_TRUE(finished.load());
}
#endif

TEST(Threads, SleepWaitsAtLeastTheTimeAsked) {
  auto start = std::chrono::steady_clock::now();
  SleepMilliseconds(20);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(20));
}

TEST(Time, IsSecondsSinceTheEpoch) {
  std::int64_t now = CurrentTime();
  std::int64_t reference = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_LE(std::llabs(now - reference), 2);
  EXPECT_GT(now, 1700000000);  // after November 2023
}

TEST(Directories, CreateReportsCreatedThenAlreadyExistsAndFailsWithoutParent) {
  TempDir tmp;
  std::string dir = tmp.Sub("a");
  EXPECT_FALSE(IsDirectory(dir));
  EXPECT_EQ(CreateDirectory(dir), DirectoryCreation::kCreated);
  EXPECT_TRUE(IsDirectory(dir));
  EXPECT_EQ(CreateDirectory(dir), DirectoryCreation::kAlreadyExists);
  EXPECT_EQ(CreateDirectory(tmp.Sub("missing/child")), DirectoryCreation::kFailed);
  WriteText(tmp.Sub("file"), "x");
  EXPECT_FALSE(IsDirectory(tmp.Sub("file")));
  // A plain file in the way also counts as "already exists", as on Windows.
  EXPECT_EQ(CreateDirectory(tmp.Sub("file")), DirectoryCreation::kAlreadyExists);
}

TEST(Directories, ListYieldsEveryEntryAndFailsOnMissingDirectory) {
  TempDir tmp;
  WriteText(tmp.Sub("one.dat"), "1");
  WriteText(tmp.Sub(".hidden"), "2");
  ASSERT_EQ(CreateDirectory(tmp.Sub("sub")), DirectoryCreation::kCreated);
  std::set<std::string> names;
  ASSERT_TRUE(ListDirectory(tmp.path(), [&](const char* name) { names.insert(name); }));
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "one.dat", ".hidden", "sub"}));

  int calls = 0;
  EXPECT_FALSE(ListDirectory(tmp.Sub("nope"), [&](const char*) { ++calls; }));
  EXPECT_EQ(calls, 0);
}

TEST(Directories, ListToleratesRemovalDuringTheWalk) {
  TempDir tmp;
  for (int i = 0; i < 50; ++i) WriteText(tmp.Sub("f" + std::to_string(i)), "x");
  ASSERT_TRUE(ListDirectory(tmp.path(), [&](const char* name) {
    std::string n = name;
    if (n != "." && n != "..") RemoveFile(tmp.Sub(n));
  }));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(Files, RemoveFileRemovesFilesButNeverDirectories) {
  TempDir tmp;
  WriteText(tmp.Sub("f"), "x");
  EXPECT_TRUE(RemoveFile(tmp.Sub("f")));
  EXPECT_FALSE(fs::exists(tmp.Sub("f")));
  EXPECT_FALSE(RemoveFile(tmp.Sub("f")));
  ASSERT_EQ(CreateDirectory(tmp.Sub("empty")), DirectoryCreation::kCreated);
  EXPECT_FALSE(RemoveFile(tmp.Sub("empty")));
  EXPECT_TRUE(IsDirectory(tmp.Sub("empty")));
}

TEST(Files, ReplaceFileSwapsContentOverAnExistingTarget) {
  TempDir tmp;
  WriteText(tmp.Sub("target"), "old");
  WriteText(tmp.Sub("tmp"), "new content");
  ASSERT_TRUE(ReplaceFile(tmp.Sub("tmp"), tmp.Sub("target")));
  EXPECT_FALSE(fs::exists(tmp.Sub("tmp")));
  EXPECT_EQ(fs::file_size(tmp.Sub("target")), 11u);
  EXPECT_FALSE(ReplaceFile(tmp.Sub("tmp"), tmp.Sub("target")));
  EXPECT_EQ(fs::file_size(tmp.Sub("target")), 11u);
}

TEST(Files, SeekWorksPastTwoGigabytesInASparseFile) {
  TempDir tmp;
  std::string path = tmp.Sub("sparse");
  std::FILE* f = OpenFile(path, "wb+");
  ASSERT_NE(f, nullptr);
  const std::uint64_t offsets[] = {0x80000000ull, 0xFFFFFFF0ull};
  for (std::uint64_t offset : offsets) {
    ASSERT_TRUE(SeekTo(f, offset));
    std::uint64_t value = offset ^ 0x5a5a5a5a5a5a5a5aull;
    ASSERT_EQ(WriteBytes(f, &value, sizeof value), sizeof value);
  }
  for (std::uint64_t offset : offsets) {
    ASSERT_TRUE(SeekTo(f, offset));
    std::uint64_t value = 0;
    ASSERT_EQ(ReadBytes(f, &value, sizeof value), sizeof value);
    EXPECT_EQ(value, offset ^ 0x5a5a5a5a5a5a5a5aull);
  }
  EXPECT_TRUE(FlushAndSync(f));
  EXPECT_TRUE(CloseFile(f));
  EXPECT_EQ(fs::file_size(path), 0xFFFFFFF8ull);
  EXPECT_TRUE(SyncDirectory(tmp.path()));
  EXPECT_FALSE(SyncDirectory(tmp.Sub("nope")));
}

TEST(Files, FileSizeCountsWhatReachedTheOsAndKeepsThePosition) {
  TempDir tmp;
  std::FILE* f = OpenFile(tmp.Sub("grow"), "wb+");
  ASSERT_NE(f, nullptr);
  std::uint64_t size = 99;
  ASSERT_TRUE(FileSize(f, &size));
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(WriteBytes(f, "0123456789", 10), 10u);
  ASSERT_TRUE(Flush(f));
  ASSERT_TRUE(FileSize(f, &size));
  EXPECT_EQ(size, 10u);
  // The stream stays where the write left it.
  ASSERT_EQ(WriteBytes(f, "ab", 2), 2u);
  ASSERT_TRUE(Flush(f));
  ASSERT_TRUE(FileSize(f, &size));
  EXPECT_EQ(size, 12u);
  ASSERT_TRUE(SeekTo(f, 4));
  char got[3] = {};
  ASSERT_TRUE(FileSize(f, &size));
  ASSERT_EQ(ReadBytes(f, got, 2), 2u);
  EXPECT_EQ(std::string(got), "45");
  EXPECT_FALSE(FileSize(nullptr, &size));
  EXPECT_FALSE(FileSize(f, nullptr));
  EXPECT_TRUE(CloseFile(f));
}

TEST(Files, TruncateCutsBufferedBytesTooAndLaterTransfersSeek) {
  TempDir tmp;
  std::FILE* f = OpenFile(tmp.Sub("cut"), "wb+");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(WriteBytes(f, "0123456789", 10), 10u);  // still in the stream's buffer
  ASSERT_TRUE(TruncateFile(f, 4));
  std::uint64_t size = 0;
  ASSERT_TRUE(FileSize(f, &size));
  EXPECT_EQ(size, 4u);
  ASSERT_TRUE(SeekTo(f, 2));
  char got[8] = {};
  EXPECT_EQ(ReadBytes(f, got, 8), 2u);
  EXPECT_EQ(std::string(got), "23");
  EXPECT_FALSE(TruncateFile(nullptr, 0));
  EXPECT_TRUE(CloseFile(f));
  EXPECT_EQ(fs::file_size(tmp.Sub("cut")), 4u);
}

TEST(Files, SeparatorIsTheNativeOne) {
#if defined(_WIN32)
  EXPECT_EQ(kPathSeparator, '\\');
#else
  EXPECT_EQ(kPathSeparator, '/');
#endif
}

}  // namespace
