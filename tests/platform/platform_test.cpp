/*
 * Exercises the platform layer through its public functions: locks, condition variables, threads,
 * page-aligned memory, time, directories, files and lock files. Tests that touch the disk each
 * build their own temporary directory, write files into it and compare what the layer reports with
 * std::filesystem or with the bytes read back. Tests with several threads hand a function object
 * to a small helper whose destructor joins them, so the end of a block is the point after which
 * results may be read. Thread tests that need the handle itself pass their state through one void
 * pointer, and that state has to outlive the thread.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <vector>
#include <functional>
#include <string>

namespace fs = std::filesystem;
using namespace quorbel::platform;

namespace {

// Owns one fresh directory for one test. The destructor deletes it with everything inside, so a
// test declares it before whatever uses its paths.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qb-platform-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters in place, which is why the pattern
    // is a writable string and not a literal.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The ASSERT macros return only from this helper, which must therefore return void. After a
// failure here the calling test is marked failed but still runs on.
void WriteText(const std::string& path, const std::string& text) {
  std::FILE* f = OpenFile(path, "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(WriteBytes(f, text.data(), text.size()), text.size());
  ASSERT_TRUE(CloseFile(f));
}

TEST(RecursiveLock, SameThreadTakesItAgain) {
  RecursiveLock lock;
  lock.Lock();
  // With a lock that is not recursive, this second call would block the thread on itself.
  lock.Lock();
  // Two locks need two unlocks. After a single one the lock would still be owned here, and the
  // thread started below would keep JoinThread waiting forever.
  lock.Unlock();
  lock.Unlock();
  // Still usable by another thread once fully released.
  std::atomic<bool> taken{false};
  // The thread entry receives a single void pointer, so both addresses travel in one struct. It
  // lives in this stack frame, which is valid for the thread because JoinThread comes before the
  // end of the test.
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
  // 0 means the thread has not run yet, 1 that it is about to ask for the lock, 2 that it got it.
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
  // Stage 1 is stored just before the call to Lock. The pause gives the thread time to get through
  // a lock that fails to exclude, which would show as stage 2.
  SleepMilliseconds(30);
  EXPECT_EQ(stage.load(), 1) << "the other thread got a lock this thread holds";
  // Has to come before JoinThread: the other thread can finish only after it gets the lock.
  lock.Unlock();
  JoinThread(handle);
  EXPECT_EQ(stage.load(), 2);
}

// Threads of this layer that run a function object (for the tests below).
class TestThreads {
 public:
  // Starts the threads at once, each calling the one shared body with its own index from 0 to
  // count - 1. The body runs concurrently with itself, so whatever it captures needs its own
  // protection.
  explicit TestThreads(int count, std::function<void(int)> body) : body_(std::move(body)) {
    // Sized once before the first thread starts, because the threads keep pointers to the
    // elements. Growing the vector inside the loop could move them under a running thread.
    args_.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      args_[static_cast<std::size_t>(i)] = {this, i};
      ThreadHandle handle = 0;
      std::uint32_t id = 0;
      EXPECT_TRUE(StartThread(
          [](void* raw) -> unsigned {
            auto* arg = static_cast<Arg*>(raw);
            arg->self->body_(arg->index);
            return 0;
          },
          &args_[static_cast<std::size_t>(i)], &handle, &id));
      handles_.push_back(handle);
    }
  }
  // Joins before the members are destroyed, so body_ and args_ stay valid for as long as a thread
  // uses them. Variables captured by reference must be declared before this object, so that they
  // are destroyed after it.
  ~TestThreads() {
    for (ThreadHandle handle : handles_) JoinThread(handle);
  }

 private:
  struct Arg {
    TestThreads* self;
    int index;
  };
  std::function<void(int)> body_;
  std::vector<Arg> args_;
  std::vector<ThreadHandle> handles_;
};

TEST(Mutex, ExcludesOtherThreads) {
  Mutex mutex;
  long counter = 0;  // guarded by mutex; a lost update shows as a smaller total
  {
    TestThreads threads(4, [&](int) {
      for (int i = 0; i < 20000; ++i) {
        MutexGuard guard(mutex);
        // Read and write are separate steps: without the lock, two threads could both see 5 and
        // both store 6, losing one update. Four threads of 20000 rounds must give exactly 80000.
        const long seen = counter;
        counter = seen + 1;
      }
    });
  }
  EXPECT_EQ(counter, 80000);
}

TEST(ConditionVariable, NotifyWakesEveryWaiterAndWaitForTimesOut) {
  Mutex mutex;
  ConditionVariable changed;
  bool go = false;
  std::atomic<int> woken{0};
  {
    // Each waiter tests the flag in a loop with the mutex held, so a wake-up without go being set
    // sends it back to waiting.
    TestThreads threads(3, [&](int) {
      MutexGuard guard(mutex);
      while (!go) changed.Wait(mutex);
      woken.fetch_add(1);
    });
    SleepMilliseconds(30);
    EXPECT_EQ(woken.load(), 0);
    {
      // The flag changes under the mutex. Otherwise a waiter could find go false, miss the
      // notification before it starts to wait, and sleep forever.
      MutexGuard guard(mutex);
      go = true;
    }
    // The end of the enclosing block joins all three threads, so a waiter that is not woken makes
    // the test hang there.
    changed.NotifyAll();
  }
  EXPECT_EQ(woken.load(), 3);

  // Nobody notifies: the wait ends by its time, not much before it and not long after.
  MutexGuard guard(mutex);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(changed.WaitFor(mutex, 40));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // Five milliseconds below the 40 asked for, leaving room for timer granularity. The upper bound
  // is wide so that a loaded machine still passes.
  EXPECT_GE(waited.count(), 35);
  EXPECT_LT(waited.count(), 1000);
}

TEST(ConditionVariable, NotifyOneEndsATimedWaitEarly) {
  Mutex mutex;
  ConditionVariable changed;
  bool posted = false;
  // -1 stands for "not finished yet", since 0 is a valid measured time.
  std::atomic<long long> waited_ms{-1};
  TestThreads waiter(1, [&](int) {
    MutexGuard guard(mutex);
    const auto start = std::chrono::steady_clock::now();
    while (!posted) {
      // False means the time ran out and ends the loop. A true result only leads to another look
      // at posted, with a new limit of 10000 ms.
      if (!changed.WaitFor(mutex, 10000)) break;
    }
    waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
  });
  SleepMilliseconds(20);
  {
    MutexGuard guard(mutex);
    posted = true;
  }
  changed.NotifyOne();
  while (waited_ms.load() < 0) SleepMilliseconds(1);
  // Half of the 10000 ms limit: a waiter that missed the notification and ran into its timeout
  // would fail here.
  EXPECT_LT(waited_ms.load(), 5000);
}

TEST(Threads, HardwareThreadCountIsAtLeastOne) { EXPECT_GE(HardwareThreadCount(), 1u); }

TEST(Memory, PageBufferStartsOnAPageBoundary) {
  // One byte, exactly 4096 bytes, and 1 MiB, so the alignment is checked for a size below a page
  // as well as for whole multiples of 4096.
  for (std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
    PageBuffer buffer(size);
    ASSERT_NE(buffer.data(), nullptr);
    EXPECT_EQ(buffer.size(), size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % 4096, 0u);
    buffer.data()[size - 1] = 7;  // the whole size is usable
    // Moving hands over the memory: the source is left with a null pointer and the new owner sees
    // the byte written before.
    PageBuffer moved(std::move(buffer));
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(moved.data()[size - 1], 7);
  }
  // A size of zero is accepted and gives a null pointer, so callers cannot take null alone as a
  // failed allocation.
  PageBuffer none(0);
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_EQ(none.size(), 0u);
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
  // Static because the thread cannot be joined once its handle has been released. It may outlive
  // this test, and locals would then be gone while it still reads them.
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
  // Set only after ForceEndThread has returned, so the thread was certainly still in its loop
  // during that call.
  release.store(true);
  // A bounded wait of about two seconds or more, so a thread that never finishes fails the test
  // instead of hanging it.
  for (int i = 0; i < 2000 && !finished.load(); ++i) SleepMilliseconds(1);
  EXPECT_TRUE(finished.load());
}
#endif

TEST(Threads, SleepWaitsAtLeastTheTimeAsked) {
  auto start = std::chrono::steady_clock::now();
  SleepMilliseconds(20);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Compared in the clock's own resolution, without a cast to milliseconds, so a sleep of 19.9 ms
  // fails.
  EXPECT_GE(elapsed, std::chrono::milliseconds(20));
}

TEST(Time, IsSecondsSinceTheEpoch) {
  std::int64_t now = CurrentTime();
  std::int64_t reference = static_cast<std::int64_t>(std::time(nullptr));
  // The two clocks are read one after the other, so the second may tick over in between. A small
  // difference in either direction is accepted.
  EXPECT_LE(std::llabs(now - reference), 2);
  EXPECT_GT(now, 1700000000);  // after November 2023
}

TEST(Directories, CreateReportsCreatedThenAlreadyExistsAndFailsWithoutParent) {
  TempDir tmp;
  std::string dir = tmp.Sub("a");
  EXPECT_FALSE(IsDirectory(dir));
  EXPECT_EQ(CreateDir(dir), DirectoryCreation::kCreated);
  EXPECT_TRUE(IsDirectory(dir));
  EXPECT_EQ(CreateDir(dir), DirectoryCreation::kAlreadyExists);
  // Only the last component is created. The parent "missing" does not exist, so the call fails and
  // does not build the whole chain.
  EXPECT_EQ(CreateDir(tmp.Sub("missing/child")), DirectoryCreation::kFailed);
  WriteText(tmp.Sub("file"), "x");
  EXPECT_FALSE(IsDirectory(tmp.Sub("file")));
  // A plain file in the way also counts as "already exists", as on Windows.
  EXPECT_EQ(CreateDir(tmp.Sub("file")), DirectoryCreation::kAlreadyExists);
}

TEST(Directories, ListYieldsEveryEntryAndFailsOnMissingDirectory) {
  TempDir tmp;
  WriteText(tmp.Sub("one.dat"), "1");
  WriteText(tmp.Sub(".hidden"), "2");
  ASSERT_EQ(CreateDir(tmp.Sub("sub")), DirectoryCreation::kCreated);
  std::set<std::string> names;
  ASSERT_TRUE(ListDirectory(tmp.path(), [&](const char* name) { names.insert(name); }));
  // The walk reports "." and ".." too, so callers have to skip them. Comparing as a set makes the
  // order of entries irrelevant.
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
    // Removes the entry the walk has just named. The result is not looked at here; the check for
    // an empty directory at the end covers all 50 files.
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
  ASSERT_EQ(CreateDir(tmp.Sub("empty")), DirectoryCreation::kCreated);
  // The directory is empty on purpose: the C function remove would delete an empty directory on
  // POSIX, and RemoveFile must not.
  EXPECT_FALSE(RemoveFile(tmp.Sub("empty")));
  EXPECT_TRUE(IsDirectory(tmp.Sub("empty")));
}

TEST(Files, RenameFileSwapsContentOverAnExistingTarget) {
  TempDir tmp;
  WriteText(tmp.Sub("target"), "old");
  WriteText(tmp.Sub("tmp"), "new content");
  ASSERT_TRUE(RenameFile(tmp.Sub("tmp"), tmp.Sub("target")));
  EXPECT_FALSE(fs::exists(tmp.Sub("tmp")));
  // "new content" has 11 bytes and "old" has 3, so the size tells which file survived. The second
  // rename has no source any more; it must fail and leave the target alone.
  EXPECT_EQ(fs::file_size(tmp.Sub("target")), 11u);
  EXPECT_FALSE(RenameFile(tmp.Sub("tmp"), tmp.Sub("target")));
  EXPECT_EQ(fs::file_size(tmp.Sub("target")), 11u);
}

TEST(Files, SeekWorksPastTwoGigabytesInASparseFile) {
  TempDir tmp;
  std::string path = tmp.Sub("sparse");
  std::FILE* f = OpenFile(path, "wb+");
  ASSERT_NE(f, nullptr);
  // The first offset is 2^31, one more than a signed 32-bit value can hold. The second, plus the 8
  // bytes written there, ends at 0xFFFFFFF8, the file size expected below.
  const std::uint64_t offsets[] = {0x80000000ull, 0xFFFFFFF0ull};
  for (std::uint64_t offset : offsets) {
    ASSERT_TRUE(SeekTo(f, offset));
    // The value depends on the offset, so a seek that lands on the other record, or in the hole
    // that reads as zeros, is noticed.
    std::uint64_t value = offset ^ 0x5a5a5a5a5a5a5a5aull;
    ASSERT_EQ(WriteBytes(f, &value, sizeof value), sizeof value);
  }
  for (std::uint64_t offset : offsets) {
    // Besides choosing the place, a seek is what the C library requires between writing and
    // reading on the same update stream.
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
  // FileSize is expected to count what the system has, so the ten bytes must leave the stream's
  // buffer first.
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
  // Asked between the seek and the read: if it moved the stream, the read would not return "45",
  // the characters at positions 4 and 5.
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
  // Called without a flush. If the buffered digits survived the cut, a later flush or the close
  // would write them back and the size would no longer be 4.
  ASSERT_TRUE(TruncateFile(f, 4));
  std::uint64_t size = 0;
  ASSERT_TRUE(FileSize(f, &size));
  EXPECT_EQ(size, 4u);
  ASSERT_TRUE(SeekTo(f, 2));
  char got[8] = {};
  // From position 2 of a 4-byte file only two bytes are left, although eight are asked for.
  EXPECT_EQ(ReadBytes(f, got, 8), 2u);
  EXPECT_EQ(std::string(got), "23");
  EXPECT_FALSE(TruncateFile(nullptr, 0));
  EXPECT_TRUE(CloseFile(f));
  EXPECT_EQ(fs::file_size(tmp.Sub("cut")), 4u);
}

// Positional reads leave the stream where it was, stop at the end of the file, reach
// past 2 GiB, and serve several threads at once.
TEST(Files, ReadAtReadsAnywhereWithoutMovingTheStream) {
  TempDir tmp;
  const std::string path = tmp.Sub("positional");
  std::string text;
  for (int i = 0; i < 4096; ++i) text += static_cast<char>('a' + i % 26);
  WriteText(path, text);
  std::FILE* f = OpenFile(path, "rb+");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(SeekTo(f, 10));
  char got[16] = {};
  ASSERT_EQ(ReadBytes(f, got, 2), 2u);  // the stream now stands at 12
  char at[8] = {};
  EXPECT_EQ(ReadBytesAt(f, 100, at, 3), 3u);
  EXPECT_EQ(std::string(at, 3), text.substr(100, 3));
  // The text has 4096 bytes, so two remain from 4094. A read past the end gives 0, as does a
  // request for zero bytes.
  EXPECT_EQ(ReadBytesAt(f, 4094, at, 8), 2u);  // the end of the file
  EXPECT_EQ(ReadBytesAt(f, 5000, at, 8), 0u);
  EXPECT_EQ(ReadBytesAt(f, 0, at, 0), 0u);
  // Continues at 12, where the earlier read left the stream, in spite of the positional reads in
  // between.
  EXPECT_EQ(ReadBytes(f, got, 2), 2u);
  EXPECT_EQ(std::string(got, 2), text.substr(12, 2));

  std::atomic<int> wrong{0};
  {
    TestThreads threads(4, [&](int index) {
      for (int round = 0; round < 200; ++round) {
        // The offset is at most 3999 and 3999 + 64 is below 4096, so each read must deliver the
        // full 64 bytes and a short one counts as wrong.
        const std::uint64_t offset = static_cast<std::uint64_t>((index * 997 + round * 31) % 4000);
        char bytes[64];
        if (ReadBytesAt(f, offset, bytes, sizeof bytes) != sizeof bytes ||
            std::string(bytes, sizeof bytes) != text.substr(offset, sizeof bytes)) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  EXPECT_EQ(wrong.load(), 0);

  const std::uint64_t high = 0x90000000ull;
  ASSERT_TRUE(SeekTo(f, high));
  ASSERT_EQ(WriteBytes(f, "high", 4), 4u);
  // Puts the four bytes into the file itself before they are read by position. Eight are asked for
  // below, but the file ends after four.
  ASSERT_TRUE(Flush(f));
  EXPECT_EQ(ReadBytesAt(f, high, at, 8), 4u);
  EXPECT_EQ(std::string(at, 4), "high");
  EXPECT_TRUE(CloseFile(f));
}

// Returns a marker text if the file cannot be opened, so a comparison with an empty string does
// not pass for a missing file.
std::string ReadText(const std::string& path) {
  std::FILE* f = OpenFile(path, "rb");
  if (f == nullptr) return "<unopenable>";
  std::string text;
  char buffer[64];
  for (std::size_t n; (n = ReadBytes(f, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  CloseFile(f);
  return text;
}

TEST(Files, ExclusiveCreationTakesOnlyAFreeName) {
  TempDir tmp;
  const std::string path = tmp.Sub("t");
  std::FILE* f = OpenFile(path, "wb+x");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(WriteBytes(f, "kept", 4), 4u);
  ASSERT_TRUE(CloseFile(f));
  // Taken now: refused, and the content stays.
  EXPECT_EQ(OpenFile(path, "wb+x"), nullptr);
  EXPECT_EQ(ReadText(path), "kept");
  ASSERT_EQ(CreateDir(tmp.Sub("dir")), DirectoryCreation::kCreated);
  EXPECT_EQ(OpenFile(tmp.Sub("dir"), "wb+x"), nullptr);
  // Without "x" the same name is truncated.
  f = OpenFile(path, "wb+");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(CloseFile(f));
  EXPECT_EQ(ReadText(path), "");
}

TEST(Files, ADirectoryIsNeverOpenedAndIsAForeignEntry) {
  TempDir tmp;
  ASSERT_EQ(CreateDir(tmp.Sub("dir")), DirectoryCreation::kCreated);
  WriteText(tmp.Sub("plain"), "x");
  for (const char* mode : {"rb", "rb+", "wb", "wb+"}) {
    EXPECT_EQ(OpenFile(tmp.Sub("dir"), mode), nullptr) << mode;
  }
  EXPECT_TRUE(PathIsForeignEntry(tmp.Sub("dir")));
  EXPECT_FALSE(PathIsForeignEntry(tmp.Sub("plain")));
  // A missing path is not foreign either, so a false answer does not mean that a plain file is
  // there. PathIsMissing tells the two apart.
  EXPECT_FALSE(PathIsForeignEntry(tmp.Sub("missing")));
  EXPECT_FALSE(PathIsMissing(tmp.Sub("dir")));
  EXPECT_TRUE(PathIsMissing(tmp.Sub("missing")));
}

TEST(Files, ModesOutsideTheFourFormsAreRefused) {
  TempDir tmp;
  WriteText(tmp.Sub("f"), "x");
  // Some of these begin like a valid writing mode. Had "wbb" or "w+z" been taken for one, the file
  // would have been truncated, which the content check after the loop would show.
  for (const char* mode : {"", "a", "ab+", "rx", "rb++", "wbb", "w+z"}) {
    EXPECT_EQ(OpenFile(tmp.Sub("f"), mode), nullptr) << "mode '" << mode << "'";
  }
  EXPECT_EQ(ReadText(tmp.Sub("f")), "x");
}

TEST(LockFiles, ASecondHandleIsRefusedUntilTheFirstUnlocksOrCloses) {
  // 2^32 does not fit into 32 bits. The same value goes to each lock and unlock call here, so
  // conflicts depend only on the file and the handle.
  constexpr std::uint64_t kByte = std::uint64_t{1} << 32;
  TempDir tmp;
  const std::string path = tmp.Sub("owner.lock");
  const LockFileHandle first = OpenLockFile(path);
  ASSERT_NE(first, kNoLockFile);
  ASSERT_EQ(TryLockFile(first, kByte), LockAttempt::kTaken);
  // The content is replaced whole, a longer one by a shorter one too.
  ASSERT_TRUE(ReplaceLockFileContent(first, "1234567\n"));
  // Writing over the old text without cutting it would leave "42\n4567\n" in the file.
  ASSERT_TRUE(ReplaceLockFileContent(first, "42\n"));
  EXPECT_EQ(ReadText(path), "42\n");

  const LockFileHandle second = OpenLockFile(path);
  ASSERT_NE(second, kNoLockFile);
  EXPECT_TRUE(IsSameFile(first, second));
  // Locks belong to the handle: one of this very process conflicts as well.
  EXPECT_EQ(TryLockFile(second, kByte), LockAttempt::kHeldElsewhere);

  const LockFileHandle other = OpenLockFile(tmp.Sub("other.lock"));
  ASSERT_NE(other, kNoLockFile);
  EXPECT_FALSE(IsSameFile(first, other));
  EXPECT_EQ(TryLockFile(other, kByte), LockAttempt::kTaken);

  // Unlocked, the first handle still open: the lock is free for the second at once.
  UnlockFile(first, kByte);
  EXPECT_EQ(TryLockFile(second, kByte), LockAttempt::kTaken);
  // The lock has changed hands: the handle that held it first is now the one refused.
  EXPECT_EQ(TryLockFile(first, kByte), LockAttempt::kHeldElsewhere);
  // Closed: the same.
  CloseLockFile(second);
  EXPECT_EQ(TryLockFile(first, kByte), LockAttempt::kTaken);
  CloseLockFile(first);
  CloseLockFile(other);

  ASSERT_EQ(CreateDir(tmp.Sub("dir.lock")), DirectoryCreation::kCreated);
  EXPECT_EQ(OpenLockFile(tmp.Sub("dir.lock")), kNoLockFile);
  // An invalid handle gives kFailed, not kHeldElsewhere, so a caller can tell an error from a lock
  // that is taken.
  EXPECT_EQ(TryLockFile(kNoLockFile, kByte), LockAttempt::kFailed);
  EXPECT_NE(CurrentProcessId(), 0u);
}

TEST(Files, SeparatorIsTheNativeOne) {
#if defined(_WIN32)
  EXPECT_EQ(kPathSeparator, '\\');
#else
  EXPECT_EQ(kPathSeparator, '/');
#endif
}

}  // namespace
