// The fault-injection seam itself: what the hook is told, and that failures and short
// transfers reach the caller as the platform layer's own failure results.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/io_faults.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using namespace quorbel::platform;
using io_faults::Op;

namespace {

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "qb-seam-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Seen {
  Op op;
  std::string path;
  std::string new_path;
  std::size_t length;
  bool ok;
  std::size_t transferred;
  std::uint64_t offset;
};

// Records every call; fails the call numbered fail_at (from 0), cuts writes to
// max_write bytes.
class RecordingHook final : public io_faults::IHook {
 public:
  io_faults::Verdict Before(const io_faults::Call& call) override {
    std::lock_guard<std::mutex> guard(mutex_);
    io_faults::Verdict verdict;
    verdict.fail = calls_++ == fail_at;
    if (call.op == Op::kWrite) verdict.max_length = max_write;
    if (verdict.fail) failed.push_back(call.op);
    return verdict;
  }
  void After(const io_faults::Call& call, bool ok, std::size_t transferred) override {
    std::lock_guard<std::mutex> guard(mutex_);
    seen.push_back({call.op, call.path, call.new_path, call.length, ok, transferred, call.offset});
  }

  long fail_at = -1;
  std::size_t max_write = SIZE_MAX;
  std::vector<Seen> seen;
  std::vector<Op> failed;

 private:
  std::mutex mutex_;
  long calls_ = 0;
};

// Installs a hook for one test and removes it in every case.
class Installed {
 public:
  explicit Installed(io_faults::IHook* hook) { io_faults::InstallHook(hook); }
  ~Installed() { io_faults::InstallHook(nullptr); }
};

TEST(IoFaults, HookSeesEveryFileOperationWithItsPath) {
  Scratch dir;
  const std::string a = dir.Sub("a"), b = dir.Sub("b");
  RecordingHook hook;
  {
    Installed installed(&hook);
    std::FILE* f = OpenFile(a, "wb+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(WriteBytes(f, "hello", 5), 5u);
    EXPECT_TRUE(Flush(f));
    EXPECT_TRUE(FlushAndSync(f));
    EXPECT_TRUE(SeekTo(f, 1));
    char buf[8] = {};
    EXPECT_EQ(ReadBytes(f, buf, 3), 3u);
    EXPECT_EQ(ReadBytesAt(f, 2, buf, 8), 3u);
    EXPECT_TRUE(TruncateFile(f, 4));
    std::uint64_t size = 0;
    EXPECT_TRUE(FileSize(f, &size));
    EXPECT_TRUE(CloseFile(f));
    EXPECT_TRUE(SyncDirectory(dir.path()));
    EXPECT_TRUE(RenameFile(a, b));
    EXPECT_TRUE(ListDirectory(dir.path(), [](const char*) {}));
    EXPECT_TRUE(RemoveFile(b));
    EXPECT_FALSE(RemoveFile(b));
  }
  const std::vector<std::pair<Op, std::string>> expected = {
      {Op::kOpen, a},  {Op::kWrite, a},         {Op::kFlush, a},    {Op::kSync, a},
      {Op::kSeek, a},  {Op::kRead, a},          {Op::kRead, a},     {Op::kTruncate, a},
      {Op::kFileSize, a}, {Op::kClose, a},
      {Op::kSyncDirectory, dir.path()}, {Op::kRename, a},   {Op::kListDirectory, dir.path()},
      {Op::kRemove, b}, {Op::kRemove, b}};
  ASSERT_EQ(hook.seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(io_faults::OpName(expected[i].first));
    EXPECT_EQ(hook.seen[i].op, expected[i].first);
    EXPECT_EQ(hook.seen[i].path, expected[i].second);
  }
  EXPECT_EQ(hook.seen[1].length, 5u);
  EXPECT_EQ(hook.seen[1].transferred, 5u);
  EXPECT_EQ(hook.seen[6].offset, 2u);  // the positional read tells where
  EXPECT_EQ(hook.seen[6].transferred, 3u);
  EXPECT_EQ(hook.seen[7].offset, 4u);  // the length a truncation leaves
  EXPECT_EQ(hook.seen[11].new_path, b);
  EXPECT_FALSE(hook.seen[14].ok);  // the second remove found nothing
}

TEST(IoFaults, NothingIsSeenWithoutAHook) {
  Scratch dir;
  RecordingHook hook;
  { Installed installed(&hook); }
  std::FILE* f = OpenFile(dir.Sub("x"), "wb+");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(WriteBytes(f, "abc", 3), 3u);
  EXPECT_TRUE(CloseFile(f));
  EXPECT_TRUE(hook.seen.empty());
}

// Each operation failed in turn: the caller gets the platform layer's failure result
// and the OS was not asked.
TEST(IoFaults, InjectedFailuresLookLikeTheOsRefusing) {
  Scratch dir;
  const std::string path = dir.Sub("f");
  struct Case {
    long fail_at;  // index of the call that fails in the sequence below
    Op op;
  };
  // Sequence: open, write, sync, seek, read, close, rename, remove.
  const std::vector<Case> cases = {{0, Op::kOpen}, {1, Op::kWrite}, {2, Op::kSync},
                                   {3, Op::kSeek}, {4, Op::kRead},  {5, Op::kClose},
                                   {6, Op::kRename}, {7, Op::kRemove}};
  for (const Case& c : cases) {
    SCOPED_TRACE(io_faults::OpName(c.op));
    fs::remove(path);
    fs::remove(path + ".new");
    RecordingHook hook;
    hook.fail_at = c.fail_at;
    Installed installed(&hook);
    std::FILE* f = OpenFile(path, "wb+");
    if (c.op == Op::kOpen) {
      EXPECT_EQ(f, nullptr);
      EXPECT_FALSE(fs::exists(path));  // "wb+" never reached the OS
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(WriteBytes(f, "abcdef", 6), c.op == Op::kWrite ? 0u : 6u);
    EXPECT_EQ(FlushAndSync(f), c.op != Op::kSync);
    EXPECT_EQ(SeekTo(f, 0), c.op != Op::kSeek);
    char buf[8] = {};
    const std::size_t got = ReadBytes(f, buf, 6);
    if (c.op == Op::kRead) {
      EXPECT_EQ(got, 0u);
    }
    // A failed close is reported, but the stream is released and its bytes flushed.
    EXPECT_EQ(CloseFile(f), c.op != Op::kClose);
    EXPECT_EQ(Slurp(path), c.op == Op::kWrite ? "" : "abcdef");
    EXPECT_EQ(RenameFile(path, path + ".new"), c.op != Op::kRename);
    const std::string now = c.op == Op::kRename ? path : path + ".new";
    EXPECT_EQ(RemoveFile(now), c.op != Op::kRemove);
    EXPECT_EQ(fs::exists(now), c.op == Op::kRemove);
    ASSERT_EQ(hook.failed.size(), 1u);
    EXPECT_EQ(hook.failed[0], c.op);
  }
}

TEST(IoFaults, ShortWritePassesOnOnlyThePermittedBytes) {
  Scratch dir;
  RecordingHook hook;
  hook.max_write = 3;
  {
    Installed installed(&hook);
    std::FILE* f = OpenFile(dir.Sub("s"), "wb+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(WriteBytes(f, "abcdef", 6), 3u);
    EXPECT_TRUE(CloseFile(f));
  }
  EXPECT_EQ(Slurp(dir.Sub("s")), "abc");
  ASSERT_GE(hook.seen.size(), 2u);
  EXPECT_EQ(hook.seen[1].length, 6u);
  EXPECT_EQ(hook.seen[1].transferred, 3u);
}

}  // namespace
