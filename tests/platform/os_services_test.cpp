// The platform layer's services beyond the cache's own streams, which the host helper
// and the library share: a host's regular files read at offsets, the replacement of a
// small file, a look at a lock file from outside, shared libraries, file identity, and
// the OS's errors with their text.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/io_faults.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace {

using namespace quorbel::platform;
using test_support::Bytes;
using test_support::TempDir;
namespace fs = std::filesystem;

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

void Plant(const std::string& path, const std::string& text) {
  test_support::WriteAll(path, Bytes(text.begin(), text.end()));
}

// What a refused access reads as.
#if defined(_WIN32)
const int kDenied = ERROR_ACCESS_DENIED;
#else
const int kDenied = EACCES;
#endif

TEST(RegularFiles, OpenOnlyRegularFilesAndReadAtAnyOffsetUpToTheEnd) {
  TempDir tmp("qb-os");
  Plant(tmp.Sub("file"), "0123456789");
  fs::create_directory(tmp.Sub("dir"));
  const struct {
    std::string path;
    RegularFileOpen outcome;
    const char* error;  // kFailed: the OS's text
  } cases[] = {
      {tmp.Sub("file"), RegularFileOpen::kOpened, ""},
      {tmp.Sub("dir"), RegularFileOpen::kDirectory, ""},
      {tmp.Sub("missing"), RegularFileOpen::kFailed, "No such file or directory"},
#if !defined(_WIN32)
      {"/dev/null", RegularFileOpen::kNotRegular, ""},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FileHandle handle = kNoFileHandle;
    std::uint64_t size = 0;
    EXPECT_EQ(OpenRegularFileToRead(c.path, &handle, &size), c.outcome);
    if (c.outcome == RegularFileOpen::kFailed) {
      EXPECT_EQ(OsErrorText(LastOsError()), c.error);
    }
    if (c.outcome != RegularFileOpen::kOpened) {
      EXPECT_EQ(handle, kNoFileHandle);
      continue;
    }
    EXPECT_EQ(size, 10u);
    char buffer[8] = {};
    std::size_t done = 0;
    EXPECT_TRUE(ReadFileAt(handle, 3, buffer, 4, &done));
    EXPECT_EQ(std::string(buffer, done), "3456");
    // Past the end: what is there, and no failure.
    EXPECT_TRUE(ReadFileAt(handle, 7, buffer, 8, &done));
    EXPECT_EQ(std::string(buffer, done), "789");
    EXPECT_TRUE(ReadFileAt(handle, 10, buffer, 8, &done));
    EXPECT_EQ(done, 0u);
    CloseFileHandle(handle);
  }
}

// Makes writes to one temporary fail, with an error, and its close fail with another.
class FailingWritesAndClose final : public io_faults::IHook {
 public:
  explicit FailingWritesAndClose(std::string path) : path_(std::move(path)) {
    io_faults::InstallHook(this);
  }
  ~FailingWritesAndClose() { io_faults::InstallHook(nullptr); }
  io_faults::Verdict Before(const io_faults::Call& call) override {
    io_faults::Verdict verdict;
    if (call.path != path_) return verdict;
    if (call.op == io_faults::Op::kWrite) {
      verdict.fail = true;
      verdict.os_error = kWriteError;
    } else if (call.op == io_faults::Op::kClose) {
      verdict.fail = true;
      verdict.os_error = kCloseError;
    }
    return verdict;
  }
  static constexpr int kWriteError = 28;  // ENOSPC on POSIX
  static constexpr int kCloseError = 9;   // EBADF on POSIX

 private:
  const std::string path_;
};

TEST(SmallFileReplace, TheNewContentOrTheOldOneNeverAMixAndNothingLeftBeside) {
  enum class Before { kNothing, kOldFile, kLeftoverTemp, kDirectoryAtFirstTemp, kDirectoryAtEveryTemp,
                      kDirectoryAtTarget, kFailingWrite, kMissingDirectory };
  const struct {
    const char* what;
    Before before;
    ReplaceStep failed;
    std::size_t temp_index;
  } cases[] = {
      {"a new file", Before::kNothing, ReplaceStep::kNone, 0},
      {"over an old one", Before::kOldFile, ReplaceStep::kNone, 0},
      {"a temporary left by an interrupted replace", Before::kLeftoverTemp, ReplaceStep::kNone, 0},
      {"a directory under the first temporary's name", Before::kDirectoryAtFirstTemp,
       ReplaceStep::kNone, 1},
      {"directories under every temporary's name", Before::kDirectoryAtEveryTemp,
       ReplaceStep::kCreate, 1},
      {"a directory under the target's name", Before::kDirectoryAtTarget, ReplaceStep::kRename, 0},
      {"a write that fails", Before::kFailingWrite, ReplaceStep::kWrite, 0},
      {"no directory", Before::kMissingDirectory, ReplaceStep::kCreate, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp("qb-os");
    const std::string dir = c.before == Before::kMissingDirectory ? tmp.Sub("none") : tmp.path();
    const std::string target = dir + "/settings";
    const std::string temps[] = {dir + "/settings.t", dir + "/settings.u"};
    switch (c.before) {
      case Before::kOldFile:
      case Before::kFailingWrite: Plant(target, "old"); break;
      case Before::kLeftoverTemp: Plant(temps[0], "half written"); break;
      case Before::kDirectoryAtEveryTemp: fs::create_directory(temps[1]); [[fallthrough]];
      case Before::kDirectoryAtFirstTemp: fs::create_directory(temps[0]); break;
      case Before::kDirectoryAtTarget:
        fs::create_directory(target);
        Plant(target + "/inside", "x");
        break;
      default: break;
    }
    std::unique_ptr<FailingWritesAndClose> failing;
    if (c.before == Before::kFailingWrite) failing.reset(new FailingWritesAndClose(temps[0]));
    const ReplaceOutcome outcome = ReplaceFileContents(dir, target, temps, 2, [](std::FILE* file) {
      return WriteBytes(file, "new", 3) == 3;
    });
    const int error_after = LastOsError();
    failing.reset();
    EXPECT_EQ(outcome.failed, c.failed);
    EXPECT_EQ(outcome.renamed, c.failed == ReplaceStep::kNone);
    EXPECT_EQ(outcome.temp_index, c.temp_index);
    if (c.failed == ReplaceStep::kNone) {
      EXPECT_EQ(Text(test_support::ReadAll(target)), "new");
      EXPECT_EQ(outcome.os_error, 0);
    } else {
      EXPECT_NE(outcome.os_error, 0);
      if (c.before == Before::kFailingWrite) {
        EXPECT_EQ(Text(test_support::ReadAll(target)), "old");
        // The write's error, not the failed close's after it, nor the clean-up's.
        EXPECT_EQ(outcome.os_error, FailingWritesAndClose::kWriteError);
        EXPECT_EQ(error_after, FailingWritesAndClose::kWriteError);
      }
    }
    // No temporary is left, only what was in the way.
    for (const std::string& temp : temps) {
      std::error_code ec;
      const fs::file_status status = fs::symlink_status(temp, ec);
      EXPECT_TRUE(status.type() == fs::file_type::not_found || fs::is_directory(status)) << temp;
    }
  }
}

TEST(LockProbe, SaysWhetherTheLockIsHeldAndWhatTheHeldFileSays) {
  constexpr std::uint64_t kByte = std::uint64_t{1} << 32;
  TempDir tmp("qb-os");
  const std::string path = tmp.Sub("owner.lock");
  EXPECT_EQ(ProbeLockFile(path, kByte, 32).state, LockFileProbe::State::kMissing);
  EXPECT_FALSE(fs::exists(path)) << "a probe created the lock file";
  Plant(path, "");
  EXPECT_EQ(ProbeLockFile(path, kByte, 32).state, LockFileProbe::State::kFree);

  const LockFileHandle held = OpenLockFile(path);
  ASSERT_EQ(TryLockFile(held, kByte), LockAttempt::kTaken);
  ASSERT_TRUE(ReplaceLockFileContent(held, "4242\nand more than the probe reads"));
  const LockFileProbe probe = ProbeLockFile(path, kByte, 8);
  EXPECT_EQ(probe.state, LockFileProbe::State::kHeld);
  EXPECT_EQ(probe.content, "4242\nand");
  EXPECT_TRUE(probe.writable);
#if defined(__linux__)
  // Linux names the holder itself: this process.
  EXPECT_EQ(probe.holders, std::vector<std::uint32_t>{CurrentProcessId()});
#else
  EXPECT_TRUE(probe.holders.empty());
#endif
  // The probe let go of nothing it did not take.
  EXPECT_EQ(ProbeLockFile(path, kByte, 8).state, LockFileProbe::State::kHeld);
  UnlockFile(held, kByte);
  EXPECT_EQ(ProbeLockFile(path, kByte, 8).state, LockFileProbe::State::kFree);
  CloseLockFile(held);

  fs::create_directory(tmp.Sub("dir.lock"));
  EXPECT_EQ(ProbeLockFile(tmp.Sub("dir.lock"), kByte, 8).state,
            LockFileProbe::State::kNotPlainFile);
}

TEST(SharedLibraries, AMissingOneSaysWhyAndALoadedOneGivesItsSymbols) {
  std::string error;
  EXPECT_EQ(OpenSharedLibrary("no-such-library-anywhere.so", &error), nullptr);
  EXPECT_FALSE(error.empty());
#if defined(_WIN32)
  const char* name = "kernel32.dll";
  const char* symbol = "GetCurrentProcessId";
#else
  const char* name = "libm.so.6";
  const char* symbol = "cos";
#endif
  void* library = OpenSharedLibrary(name, &error);
  ASSERT_NE(library, nullptr) << error;
  EXPECT_NE(FindSharedLibrarySymbol(library, symbol), nullptr);
  EXPECT_EQ(FindSharedLibrarySymbol(library, "no_such_symbol_anywhere"), nullptr);
  CloseSharedLibrary(library);
}

TEST(Identity, AFileIsTheSameUnderItsPathAndNoOtherAndDirectoriesAreTold) {
  TempDir tmp("qb-os");
  Plant(tmp.Sub("a"), "a");
  Plant(tmp.Sub("b"), "b");
  fs::create_directory(tmp.Sub("dir"));
  std::FILE* a = OpenFile(tmp.Sub("a"), "rb");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(IsSameFile(a, tmp.Sub("a")));
  EXPECT_FALSE(IsSameFile(a, tmp.Sub("b")));
  EXPECT_FALSE(IsSameFile(a, tmp.Sub("missing")));
  CloseFile(a);
  FileIdentity dir, again, other;
  ASSERT_TRUE(IdentityOf(tmp.Sub("dir"), &dir));
  ASSERT_TRUE(IdentityOf(tmp.Sub("dir") + "/.", &again));
  ASSERT_TRUE(IdentityOf(tmp.path(), &other));
  EXPECT_EQ(dir, again);
  EXPECT_NE(dir, other);
  EXPECT_FALSE(IdentityOf(tmp.Sub("missing"), &other));
  EXPECT_TRUE(IsDirectoryEntry(tmp.Sub("dir")));
  EXPECT_FALSE(IsDirectoryEntry(tmp.Sub("a")));
  EXPECT_FALSE(IsDirectoryEntry(tmp.Sub("missing")));
#if !defined(_WIN32)
  // A link to a directory is a link: the scan's remove takes it away.
  ASSERT_EQ(::symlink(tmp.Sub("dir").c_str(), tmp.Sub("link").c_str()), 0);
  EXPECT_FALSE(IsDirectoryEntry(tmp.Sub("link")));
  EXPECT_TRUE(IsDirectory(tmp.Sub("link")));
#endif
}

TEST(OsErrors, AFailedOpenSaysWhyInWords) {
  TempDir tmp("qb-os");
  fs::create_directory(tmp.Sub("dir"));
  EXPECT_EQ(OpenFile(tmp.Sub("missing"), "rb"), nullptr);
  EXPECT_EQ(OsErrorText(LastOsError()), "No such file or directory");
  // What the layer refuses itself reads as a denied access.
  EXPECT_EQ(OpenFile(tmp.Sub("dir"), "rb"), nullptr);
  EXPECT_EQ(LastOsError(), kDenied);
#if !defined(_WIN32)
  EXPECT_EQ(OsErrorText(LastOsError()), "Permission denied");
#endif
  SetLastOsError(0);
  EXPECT_EQ(LastOsError(), 0);
  EXPECT_FALSE(OsErrorText(12345).empty());
}

}  // namespace
