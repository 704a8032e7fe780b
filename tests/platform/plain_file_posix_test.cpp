// Entries planted where a regular file is expected, and regular files with a second
// name: OpenFile follows no link, waits on nothing, and opens a stream that can write
// only on a file of one name; PathIsForeignEntry names the entries that are no regular
// file, and a refused open says why. What a link leads to, and what another name
// shows, stay as they were. POSIX only: links and FIFOs made with the OS's own calls.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "support/os_conditions.h"
#include "support/test_support.h"

namespace {

using namespace quorbel::platform;
using test_support::NoFreeDescriptors;
using test_support::ReadOnlyDirectory;
using test_support::ReadOnlyWay;
using test_support::ReadOnlyWayName;
using test_support::TempDir;
namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Plant(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct Hostile {
  const char* name;
  // Makes the entry at path; outside is a plain file elsewhere that it may point to.
  std::function<bool(const std::string& path, const std::string& outside)> make;
  // What every open but an exclusive creation is refused with.
  OpenError why;
};

bool MakeSymlink(const std::string& p, const std::string& o) { return ::symlink(o.c_str(), p.c_str()) == 0; }
bool MakeHardLink(const std::string& p, const std::string& o) { return ::link(o.c_str(), p.c_str()) == 0; }

const Hostile kHostile[] = {
    {"symlink to a file", MakeSymlink, OpenError::kLink},
    {"dangling symlink", [](const std::string& p, const std::string& o) { return MakeSymlink(p, o + ".none"); }, OpenError::kLink},
    {"symlink to /dev/zero", [](const std::string& p, const std::string&) { return MakeSymlink(p, "/dev/zero"); }, OpenError::kLink},
    {"FIFO", [](const std::string& p, const std::string&) { return ::mkfifo(p.c_str(), 0600) == 0; }, OpenError::kNotRegular},
};

// Runs an open on another thread, so a blocking one fails the test instead of hanging
// it; a FIFO left waiting is released by opening its other end.
std::FILE* OpenWithDeadline(const std::string& path, const char* mode, bool* blocked,
                            OpenError* why) {
  auto opened = std::async(std::launch::async, [&] { return OpenFile(path, mode, why); });
  *blocked = opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
  if (*blocked) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    std::FILE* f = opened.get();
    if (f != nullptr) CloseFile(f);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return opened.get();
}

TEST(PlainFiles, PlantedEntriesAreNeitherFollowedNorWaitedOnNorWrittenThrough) {
  for (const Hostile& hostile : kHostile) {
    for (const char* mode : {"rb", "rb+", "wb+", "wb+x"}) {
      SCOPED_TRACE(testing::Message() << hostile.name << ", mode " << mode);
      TempDir tmp("qb-plain");
      const std::string outside = tmp.Sub("outside");
      const std::string entry = tmp.Sub("entry");
      Plant(outside, "outside content");
      ASSERT_TRUE(hostile.make(entry, outside));

      EXPECT_TRUE(PathIsForeignEntry(entry));
      EXPECT_FALSE(PathIsMissing(entry));
      EXPECT_EQ(PathIsLink(entry), hostile.why == OpenError::kLink);
      bool blocked = false;
      OpenError why = OpenError::kNone;
      std::FILE* f = OpenWithDeadline(entry, mode, &blocked, &why);
      EXPECT_FALSE(blocked) << "the open waited";
      EXPECT_EQ(f, nullptr) << "opened";
      if (f != nullptr) CloseFile(f);
      if (!blocked) {
        EXPECT_EQ(why, std::strchr(mode, 'x') ? OpenError::kExists : hostile.why);
      }
      EXPECT_EQ(Slurp(outside), "outside content");
      EXPECT_FALSE(fs::exists(outside + ".none"));

      // Removing the entry removes it, never its target.
      EXPECT_TRUE(RemoveFile(entry));
      EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
      EXPECT_EQ(Slurp(outside), "outside content");
    }
  }
}

// A second name (a hard link, a hard-link snapshot, a deduplicating tool) makes no
// entry foreign: the file opens for reading as any other, but no stream that could
// write, or truncate, is opened on it, so the other name never changes.
TEST(PlainFiles, AFileWithASecondNameOpensOnlyForReading) {
  TempDir tmp("qb-plain");
  const std::string first = tmp.Sub("first");
  const std::string second = tmp.Sub("second");
  Plant(first, "shared content");
  ASSERT_TRUE(MakeHardLink(second, first));

  EXPECT_FALSE(PathIsForeignEntry(second));
  EXPECT_FALSE(PathIsLink(second));
  OpenError why = OpenError::kOther;
  std::FILE* f = OpenFile(second, "rb", &why);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(why, OpenError::kNone);
  std::uint64_t names = 0;
  EXPECT_TRUE(FileLinkCount(f, &names));
  EXPECT_EQ(names, 2u);
  char text[14] = {};
  EXPECT_EQ(ReadBytes(f, text, sizeof text), sizeof text);
  EXPECT_EQ(std::string(text, sizeof text), "shared content");
  EXPECT_TRUE(CloseFile(f));

  for (const char* mode : {"rb+", "wb", "wb+", "wb+x"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(OpenFile(second, mode, &why), nullptr);
    EXPECT_EQ(why, std::strchr(mode, 'x') ? OpenError::kExists : OpenError::kOtherNames);
  }
  EXPECT_EQ(Slurp(first), "shared content");

  // With one name again it opens for update; a name given while it is open shows in
  // the count of the open stream.
  ASSERT_TRUE(RemoveFile(first));
  f = OpenFile(second, "rb+", &why);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(FileLinkCount(f, &names));
  EXPECT_EQ(names, 1u);
  ASSERT_TRUE(MakeHardLink(first, second));
  EXPECT_TRUE(FileLinkCount(f, &names));
  EXPECT_EQ(names, 2u);
  EXPECT_TRUE(CloseFile(f));
}

TEST(PlainFiles, ALockFileIsAPlainFileToo) {
  for (const Hostile& hostile : kHostile) {
    SCOPED_TRACE(hostile.name);
    TempDir tmp("qb-plain");
    const std::string outside = tmp.Sub("outside");
    Plant(outside, "outside content");
    ASSERT_TRUE(hostile.make(tmp.Sub("owner.lock"), outside));
    EXPECT_EQ(OpenLockFile(tmp.Sub("owner.lock")), kNoLockFile);
    EXPECT_EQ(Slurp(outside), "outside content");
  }
  // A lock file with a second name (a hard-link snapshot of the directory) still takes
  // the lock, read only: nothing is ever written through the other name.
  TempDir tmp("qb-plain");
  const std::string snapshot = tmp.Sub("snapshot.lock");
  Plant(snapshot, "4242\n");
  ASSERT_TRUE(MakeHardLink(tmp.Sub("owner.lock"), snapshot));
  const LockFileHandle handle = OpenLockFile(tmp.Sub("owner.lock"));
  ASSERT_NE(handle, kNoLockFile);
  EXPECT_EQ(TryLockFile(handle, 0), LockAttempt::kTaken);
  EXPECT_FALSE(ReplaceLockFileContent(handle, "1\n"));
  EXPECT_EQ(Slurp(snapshot), "4242\n");
  CloseLockFile(handle);
}

TEST(PlainFiles, APlainFileOfOneNameOpensInEveryMode) {
  TempDir tmp("qb-plain");
  const std::string path = tmp.Sub("plain");
  for (const char* mode : {"wb+", "rb+", "rb"}) {
    OpenError why = OpenError::kOther;
    std::FILE* f = OpenFile(path, mode, &why);
    ASSERT_NE(f, nullptr) << mode;
    EXPECT_EQ(why, OpenError::kNone);
    // The stream blocks as streams do: the open's no-wait flag is gone.
    EXPECT_EQ(::fcntl(::fileno(f), F_GETFL) & O_NONBLOCK, 0) << mode;
    EXPECT_EQ(::fcntl(::fileno(f), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << mode;
    EXPECT_TRUE(CloseFile(f));
  }
  EXPECT_FALSE(PathIsForeignEntry(path));
  EXPECT_FALSE(PathIsLink(path));
}

// The reasons callers act on: a name that is free, one that is taken, refused access
// (by permission bits, unless running as root, or by a read-only mount) and no
// descriptor left.
TEST(PlainFiles, ARefusedOpenSaysWhy) {
  TempDir tmp("qb-plain");
  Plant(tmp.Sub("plain"), "x");
  ASSERT_EQ(::mkdir(tmp.Sub("dir").c_str(), 0755), 0);
  struct Case {
    const char* path;
    const char* mode;
    OpenError why;
  };
  const Case cases[] = {
      {"missing", "rb", OpenError::kMissing},
      {"missing", "rb+", OpenError::kMissing},
      {"no-such-dir/f", "wb+", OpenError::kMissing},
      {"plain", "wb+x", OpenError::kExists},
      {"dir", "rb", OpenError::kNotRegular},
      {"dir", "wb+", OpenError::kNotRegular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " " << c.mode);
    OpenError why = OpenError::kNone;
    EXPECT_EQ(OpenFile(tmp.Sub(c.path), c.mode, &why), nullptr);
    EXPECT_EQ(why, c.why);
  }
  {
    NoFreeDescriptors none;
    ASSERT_TRUE(none.ok());
    OpenError why = OpenError::kNone;
    std::FILE* f = OpenFile(tmp.Sub("plain"), "rb", &why);
    none.Release();
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(why, OpenError::kNoResources);
    if (f != nullptr) CloseFile(f);
  }
  std::vector<std::string> skipped;
  for (ReadOnlyWay way : {ReadOnlyWay::kModeBits, ReadOnlyWay::kMount}) {
    SCOPED_TRACE(ReadOnlyWayName(way));
    ReadOnlyDirectory read_only(tmp.path(), way);
    if (!read_only.skip().empty()) {
      skipped.push_back(std::string(ReadOnlyWayName(way)) + ": " + read_only.skip());
      continue;
    }
    for (const char* mode : {"rb+", "wb"}) {
      OpenError why = OpenError::kNone;
      EXPECT_EQ(OpenFile(tmp.Sub("plain"), mode, &why), nullptr) << mode;
      EXPECT_EQ(why, OpenError::kAccessDenied) << mode;
    }
    OpenError why = OpenError::kNone;
    EXPECT_EQ(OpenFile(tmp.Sub("new"), "wb+x", &why), nullptr);
    EXPECT_EQ(why, OpenError::kAccessDenied);
    std::FILE* f = OpenFile(tmp.Sub("plain"), "rb", &why);
    EXPECT_NE(f, nullptr) << "a read-only file must still open for reading";
    if (f != nullptr) CloseFile(f);
  }
  EXPECT_EQ(Slurp(tmp.Sub("plain")), "x");
  for (const std::string& reason : skipped) std::printf("not covered here: %s\n", reason.c_str());
}

}  // namespace
