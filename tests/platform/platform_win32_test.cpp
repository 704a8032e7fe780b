// What only the Win32 platform layer does: the forced end of a thread with
// TerminateThread (and why it never leaves a lock owned by a dead thread), the real
// CreateDirectoryA / GetLastError outcomes, the "*.*" enumeration, and the file-sharing
// rules that POSIX does not have.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

namespace fs = std::filesystem;
using namespace quorbel::platform;

namespace {

class TempDir {
 public:
  TempDir() {
    char base[MAX_PATH];
    EXPECT_NE(::GetTempPathA(MAX_PATH, base), 0u);
    for (unsigned n = ::GetCurrentProcessId() * 7919u;; ++n) {
      path_ = std::string(base) + "qb-win32-" + std::to_string(n);
      if (::CreateDirectoryA(path_.c_str(), nullptr)) break;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Windows form: backslashes only.
  std::string Sub(const std::string& name) const { return path_ + "\\" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteText(const std::string& path, const std::string& text) {
  std::FILE* f = OpenFile(path, "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(WriteBytes(f, text.data(), text.size()), text.size());
  ASSERT_TRUE(CloseFile(f));
}

// Waits up to two seconds for a flag another thread sets.
bool WaitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 2000 && !flag.load(); ++i) ::Sleep(1);
  return flag.load();
}

// ---------------------------------------------------------------------------
// Threads

struct Spinner {
  std::atomic<bool> started{false};
  std::atomic<unsigned long> laps{0};
};

TEST(Win32Threads, ForceEndTerminatesAThreadThatHoldsNoLock) {
  Spinner spinner;
  ThreadHandle handle = 0;
  std::uint32_t id = 0;
  ASSERT_TRUE(StartThread(
      [](void* raw) -> unsigned {
        auto* s = static_cast<Spinner*>(raw);
        s->started.store(true);
        for (;;) {  // never returns by itself: only the forced end stops it
          s->laps.fetch_add(1);
          ::Sleep(1);
        }
      },
      &spinner, &handle, &id));
  ASSERT_TRUE(WaitFor(spinner.started));
  // The id belongs to a live thread until the forced end.
  HANDLE observer = ::OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
  ASSERT_NE(observer, nullptr);
  EXPECT_EQ(::WaitForSingleObject(observer, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  ForceEndThread(handle);

  EXPECT_EQ(::WaitForSingleObject(observer, 2000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the thread is still running after its forced end";
  DWORD code = 1234;
  ASSERT_TRUE(::GetExitCodeThread(observer, &code));
  EXPECT_EQ(code, 0u);  // TerminateThread with exit code 0
  ::CloseHandle(observer);
  const unsigned long laps = spinner.laps.load();
  ::Sleep(30);
  EXPECT_EQ(spinner.laps.load(), laps);
}

struct LockHolder {
  RecursiveLock lock;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
};

TEST(Win32Threads, ForceEndLetsAThreadThatHoldsALockRunOnAndTheLockStaysUsable) {
  LockHolder holder;
  ThreadHandle handle = 0;
  std::uint32_t id = 0;
  ASSERT_TRUE(StartThread(
      [](void* raw) -> unsigned {
        auto* h = static_cast<LockHolder*>(raw);
        {
          LockGuard guard(h->lock);
          h->lock.Lock();  // twice, as the re-entrant callers do
          h->holding.store(true);
          while (!h->release.load()) ::Sleep(1);
          h->lock.Unlock();
        }
        h->finished.store(true);
        return 0;
      },
      &holder, &handle, &id));
  ASSERT_TRUE(WaitFor(holder.holding));

  ForceEndThread(handle);  // returns at once: the thread is resumed, not ended

  holder.release.store(true);
  ASSERT_TRUE(WaitFor(holder.finished)) << "a thread holding a lock was terminated";
  // Had the thread been terminated inside its critical section, this would wait forever.
  LockGuard guard(holder.lock);
}

TEST(Win32Threads, ForceEndLetsAThreadWaitingForALockRunOn) {
  LockHolder waiter;
  waiter.lock.Lock();  // this thread holds it; the other one queues up for it
  ThreadHandle handle = 0;
  std::uint32_t id = 0;
  ASSERT_TRUE(StartThread(
      [](void* raw) -> unsigned {
        auto* w = static_cast<LockHolder*>(raw);
        w->holding.store(true);
        LockGuard guard(w->lock);
        w->finished.store(true);
        return 0;
      },
      &waiter, &handle, &id));
  ASSERT_TRUE(WaitFor(waiter.holding));
  ::Sleep(20);  // well inside EnterCriticalSection by now
  ForceEndThread(handle);
  EXPECT_FALSE(waiter.finished.load());
  waiter.lock.Unlock();
  ASSERT_TRUE(WaitFor(waiter.finished));
  LockGuard guard(waiter.lock);
}

TEST(Win32Threads, ForceEndOfAThreadThatHasReturnedIsHarmless) {
  std::atomic<bool> done{false};
  ThreadHandle handle = 0;
  std::uint32_t id = 0;
  ASSERT_TRUE(StartThread(
      [](void* raw) -> unsigned {
        static_cast<std::atomic<bool>*>(raw)->store(true);
        return 0;
      },
      &done, &handle, &id));
  ASSERT_TRUE(WaitFor(done));
  ::Sleep(20);
  ForceEndThread(handle);
}

// Where the thread entry finds what StartThread reported.
struct Reported {
  ThreadHandle handle = 0;
  std::uint32_t id = 0;
  std::atomic<ThreadHandle> seen_handle{0};
  std::atomic<std::uint32_t> seen_id{0};
  std::atomic<std::uint32_t> own_id{0};
};

TEST(Win32Threads, HandleAndIdAreStoredBeforeTheThreadRuns) {
  Reported reported;
  ASSERT_TRUE(StartThread(
      [](void* raw) -> unsigned {
        auto* r = static_cast<Reported*>(raw);
        // First thing the thread does: read what StartThread wrote for its caller.
        r->seen_handle.store(r->handle);
        r->seen_id.store(r->id);
        r->own_id.store(CurrentThreadId());
        return 0;
      },
      &reported, &reported.handle, &reported.id));
  const ThreadHandle handle = reported.handle;
  JoinThread(handle);
  EXPECT_NE(reported.seen_handle.load(), 0u);
  EXPECT_EQ(reported.seen_handle.load(), handle);
  EXPECT_NE(reported.seen_id.load(), 0u);
  EXPECT_EQ(reported.seen_id.load(), reported.own_id.load());
  EXPECT_NE(reported.own_id.load(), CurrentThreadId());
}

// ---------------------------------------------------------------------------
// Directories

TEST(Win32Directories, CreationOutcomesFollowCreateDirectoryAAndGetLastError) {
  TempDir tmp;
  // What Windows itself says, and what the layer makes of it, case by case.
  const std::string dir = tmp.Sub("made");
  ASSERT_TRUE(::CreateDirectoryA(dir.c_str(), nullptr));
  EXPECT_FALSE(::CreateDirectoryA(dir.c_str(), nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(CreateDir(dir), DirectoryCreation::kAlreadyExists);

  WriteText(tmp.Sub("plain"), "x");
  EXPECT_FALSE(::CreateDirectoryA(tmp.Sub("plain").c_str(), nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(CreateDir(tmp.Sub("plain")), DirectoryCreation::kAlreadyExists);
  EXPECT_FALSE(IsDirectory(tmp.Sub("plain")));

  const std::string orphan = tmp.Sub("missing\\child");
  EXPECT_FALSE(::CreateDirectoryA(orphan.c_str(), nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(CreateDir(orphan), DirectoryCreation::kFailed);

  EXPECT_EQ(CreateDir(tmp.Sub("fresh")), DirectoryCreation::kCreated);
  const DWORD attributes = ::GetFileAttributesA(tmp.Sub("fresh").c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST(Win32Directories, IsDirectoryTakesDriveRootsAndTrailingBackslashes) {
  TempDir tmp;
  EXPECT_TRUE(IsDirectory("C:\\"));
  EXPECT_TRUE(IsDirectory(tmp.path() + "\\"));
  EXPECT_TRUE(IsDirectory(tmp.path()));
  EXPECT_FALSE(IsDirectory(tmp.Sub("absent")));
  EXPECT_FALSE(IsDirectory(""));
}

TEST(Win32Directories, AnEmptyDirectoryListsOnlyDotAndDotDot) {
  TempDir tmp;
  std::multiset<std::string> names;
  ASSERT_TRUE(ListDirectory(tmp.path(), [&](const char* name) { names.insert(name); }));
  EXPECT_EQ(names, (std::multiset<std::string>{".", ".."}));
}

TEST(Win32Directories, StarDotStarMatchesEveryNameWithOrWithoutADot) {
  TempDir tmp;
  for (const char* name : {"noext", "a.b", ".hidden", "many.dots.here", "0123.info"}) {
    WriteText(tmp.Sub(name), "x");
  }
  ASSERT_EQ(CreateDir(tmp.Sub("sub")), DirectoryCreation::kCreated);
  // A hidden and system attribute does not hide an entry from the walk.
  ASSERT_TRUE(::SetFileAttributesA(tmp.Sub("noext").c_str(),
                                   FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  const std::set<std::string> expected{".",  "..",  "noext", "a.b", ".hidden",
                                       "many.dots.here", "0123.info", "sub"};
  for (const std::string& dir : {tmp.path(), tmp.path() + "\\"}) {
    std::set<std::string> names;
    ASSERT_TRUE(ListDirectory(dir, [&](const char* name) { names.insert(name); })) << dir;
    EXPECT_EQ(names, expected) << dir;
  }
  ::SetFileAttributesA(tmp.Sub("noext").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(Win32Directories, ListingAMissingDirectoryOrAFileFails) {
  TempDir tmp;
  WriteText(tmp.Sub("file"), "x");
  int calls = 0;
  EXPECT_FALSE(ListDirectory(tmp.Sub("nope"), [&](const char*) { ++calls; }));
  EXPECT_FALSE(ListDirectory(tmp.Sub("file"), [&](const char*) { ++calls; }));
  EXPECT_EQ(calls, 0);
}

// ---------------------------------------------------------------------------
// Files

TEST(Win32Files, RenameFileOverwritesAnExistingTargetThatIsClosed) {
  TempDir tmp;
  WriteText(tmp.Sub("x.info"), "old");
  WriteText(tmp.Sub("x.tmp"), "newer");
  ASSERT_TRUE(RenameFile(tmp.Sub("x.tmp"), tmp.Sub("x.info")));
  EXPECT_EQ(::GetFileAttributesA(tmp.Sub("x.tmp").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(fs::file_size(tmp.Sub("x.info")), 5u);
}

// Windows, unlike POSIX, refuses to remove or replace a file that a stream holds open
// (the run-time opens files without FILE_SHARE_DELETE). Callers close first.
TEST(Win32Files, AFileHeldOpenCanBeNeitherRemovedNorReplaced) {
  TempDir tmp;
  WriteText(tmp.Sub("held"), "old");
  WriteText(tmp.Sub("incoming"), "new");
  std::FILE* held = OpenFile(tmp.Sub("held"), "rb");
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(RemoveFile(tmp.Sub("held")));
  EXPECT_FALSE(RenameFile(tmp.Sub("incoming"), tmp.Sub("held")));
  ASSERT_TRUE(CloseFile(held));
  EXPECT_EQ(fs::file_size(tmp.Sub("held")), 3u);
  EXPECT_TRUE(RenameFile(tmp.Sub("incoming"), tmp.Sub("held")));
  EXPECT_TRUE(RemoveFile(tmp.Sub("held")));
}

std::string ReadText(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "<unopenable>";
  std::string text;
  char buffer[64];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

// A symbolic link planted where a regular file is expected is never opened and is named
// foreign; a second name (a hard link) opens for reading only. The file they lead to
// stays as it was.
TEST(Win32Files, LinkedEntriesAreNeitherOpenedNorWrittenThrough) {
  struct Case {
    const char* name;
    BOOL (*make)(const std::string& entry, const std::string& target);
    bool opens_for_reading;
    OpenError why;  // of every other refused open but the exclusive creation
  };
  const Case cases[] = {
      {"hard link", [](const std::string& e, const std::string& t) {
         return ::CreateHardLinkA(e.c_str(), t.c_str(), nullptr);
       }, true, OpenError::kOtherNames},
      {"symbolic link", [](const std::string& e, const std::string& t) {
         return static_cast<BOOL>(::CreateSymbolicLinkA(e.c_str(), t.c_str(), 0));
       }, false, OpenError::kLink},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string target = tmp.Sub("outside");
    const std::string entry = tmp.Sub("entry");
    WriteText(target, "outside content");
    // Not every file system makes them; wine's symbolic links answer success and make
    // nothing.
    if (!c.make(entry, target) || ::GetFileAttributesA(entry.c_str()) == INVALID_FILE_ATTRIBUTES) {
      continue;
    }
    ++made;
    EXPECT_EQ(PathIsForeignEntry(entry), !c.opens_for_reading);
    EXPECT_EQ(PathIsLink(entry), !c.opens_for_reading);
    for (const char* mode : {"rb", "rb+", "wb+", "wb+x"}) {
      OpenError why = OpenError::kNone;
      std::FILE* f = OpenFile(entry, mode, &why);
      if (c.opens_for_reading && std::string(mode) == "rb") {
        ASSERT_NE(f, nullptr) << mode;
        std::uint64_t names = 0;
        EXPECT_TRUE(FileLinkCount(f, &names));
        EXPECT_EQ(names, 2u);
        CloseFile(f);
        continue;
      }
      EXPECT_EQ(f, nullptr) << mode;
      if (f != nullptr) CloseFile(f);
      if (std::string(mode) != "wb+x") {
        EXPECT_EQ(why, c.why) << mode;
      }
    }
    EXPECT_EQ(ReadText(target), "outside content");
    EXPECT_TRUE(RemoveFile(entry));
    EXPECT_EQ(ReadText(target), "outside content");
  }
  if (made == 0) GTEST_SKIP() << "neither kind of link can be made here";
}

TEST(Win32Files, FlushAndSyncWorksOnWritableAndReadOnlyStreams) {
  TempDir tmp;
  std::FILE* f = OpenFile(tmp.Sub("d"), "wb+");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(WriteBytes(f, "abcdef", 6), 6u);
  EXPECT_TRUE(FlushAndSync(f));
  std::uint64_t size = 0;
  ASSERT_TRUE(FileSize(f, &size));
  EXPECT_EQ(size, 6u);
  ASSERT_TRUE(CloseFile(f));
  // A read-only handle has nothing of its own to push to the device.
  f = OpenFile(tmp.Sub("d"), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(FlushAndSync(f));
  ASSERT_TRUE(CloseFile(f));
}

TEST(Win32Files, SeekRefusesOffsetsBeyondTheSignedRange) {
  TempDir tmp;
  std::FILE* f = OpenFile(tmp.Sub("s"), "wb+");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(SeekTo(f, 0x8000000000000000ull));
  EXPECT_TRUE(SeekTo(f, 0));
  ASSERT_TRUE(CloseFile(f));
}

TEST(Win32Files, CurrentTimeIsTheRunTimesTime64) {
  const __time64_t before = ::_time64(nullptr);
  const std::int64_t now = CurrentTime();
  const __time64_t after = ::_time64(nullptr);
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
