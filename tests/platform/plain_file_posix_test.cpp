// Entries planted where a plain file is expected: OpenFile neither follows nor writes
// through them, never waits on them, and PathIsForeignEntry names them; the target
// outside stays as it was. POSIX only: symbolic links, hard links and FIFOs made with
// the OS's own calls.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace {

using namespace quorbel::platform;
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
};

const Hostile kHostile[] = {
    {"symlink to a file", [](const std::string& p, const std::string& o) { return ::symlink(o.c_str(), p.c_str()) == 0; }},
    {"hard link to a file", [](const std::string& p, const std::string& o) { return ::link(o.c_str(), p.c_str()) == 0; }},
    {"dangling symlink", [](const std::string& p, const std::string& o) { return ::symlink((o + ".none").c_str(), p.c_str()) == 0; }},
    {"symlink to /dev/zero", [](const std::string& p, const std::string&) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
    {"FIFO", [](const std::string& p, const std::string&) { return ::mkfifo(p.c_str(), 0600) == 0; }},
};

// Runs an open on another thread, so a blocking one fails the test instead of hanging
// it; a FIFO left waiting is released by opening its other end.
std::FILE* OpenWithDeadline(const std::string& path, const char* mode, bool* blocked) {
  auto opened = std::async(std::launch::async, [&] { return OpenFile(path, mode); });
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
      bool blocked = false;
      std::FILE* f = OpenWithDeadline(entry, mode, &blocked);
      EXPECT_FALSE(blocked) << "the open waited";
      EXPECT_EQ(f, nullptr) << "opened";
      if (f != nullptr) CloseFile(f);
      EXPECT_EQ(Slurp(outside), "outside content");
      EXPECT_FALSE(fs::exists(outside + ".none"));

      // Removing the entry removes it, never its target.
      EXPECT_TRUE(RemoveFile(entry));
      EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
      EXPECT_EQ(Slurp(outside), "outside content");
    }
  }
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
}

TEST(PlainFiles, APlainFileOfOneNameOpensInEveryMode) {
  TempDir tmp("qb-plain");
  const std::string path = tmp.Sub("plain");
  for (const char* mode : {"wb+", "rb+", "rb"}) {
    std::FILE* f = OpenFile(path, mode);
    ASSERT_NE(f, nullptr) << mode;
    // The stream blocks as streams do: the open's no-wait flag is gone.
    EXPECT_EQ(::fcntl(::fileno(f), F_GETFL) & O_NONBLOCK, 0) << mode;
    EXPECT_EQ(::fcntl(::fileno(f), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << mode;
    EXPECT_TRUE(CloseFile(f));
  }
  // Once it has a second name it is refused.
  ASSERT_EQ(::link(path.c_str(), tmp.Sub("second").c_str()), 0);
  EXPECT_EQ(OpenFile(path, "rb"), nullptr);
  EXPECT_TRUE(PathIsForeignEntry(path));
}

}  // namespace
