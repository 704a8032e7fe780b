// A process that stores pieces and saves its info file in a loop is killed with
// SIGKILL at random moments, many times over. After every kill the info file must load,
// hold one of the states that were saved (here: a prefix of the fixed write order, never
// shorter than the one seen after the previous kill) and every piece it marks present
// must read back as written.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <random>

#include "store/cache_directory/info_format.h"
#include "store/cache_directory/names.h"
#include "store/cache_file.h"
#include "store_test_util.h"

using namespace quorbel;
using namespace store_test;

namespace {

// Pieces smaller than a stdio buffer, so that bytes could linger in one if a save did
// not push them down first; a short last piece.
constexpr std::uint32_t kPiece = 1000;
constexpr std::uint32_t kPieces = 24;
constexpr std::uint32_t kSize = kPiece * (kPieces - 1) + 337;
constexpr std::uint32_t kChunkPieces = 5;
constexpr int kKills = 100;

std::vector<std::uint32_t> WriteOrder() {
  std::vector<std::uint32_t> order(kPieces);
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 rng(4242);
  std::shuffle(order.begin(), order.end(), rng);
  return order;
}

std::uint32_t PieceLength(std::uint32_t index) {
  return index + 1 == kPieces ? kSize - kPiece * index : kPiece;
}

// The child: resumes the stored file, then writes the missing pieces in the fixed order,
// saving after each (every third save is a full Close, every other one follows a
// released data-file handle), and once complete keeps saving the same state (which
// writes nothing). It never returns; it is killed.
[[noreturn]] void RunWriter(const std::string& dir, const FileHash& key, const Bytes& content,
                            int ready_fd) {
  auto file = CCacheFile::Create(dir, key, kSize, kPiece, kChunkPieces);
  if (file == nullptr) ::_exit(2);
  CBitmapFlags have;
  if (!file->CopyHaveBitmap(&have)) ::_exit(3);
  if (::write(ready_fd, "R", 1) != 1) ::_exit(4);
  const std::vector<std::uint32_t> order = WriteOrder();
  std::uint32_t saves = 0;
  for (;;) {
    for (std::uint32_t index : order) {
      if (have.TestBit(index)) continue;
      const std::uint32_t offset = index * kPiece;
      const std::uint32_t length = PieceLength(index);
      if (file->Write(offset, content.data() + offset, length) != length) ::_exit(5);
      have.SetBit(index);
      // Now and then the data file's handle goes back, as the budget of open files
      // takes it: the save that follows syncs the bytes through a handle of its own.
      if (saves % 2 == 1) file->ReleaseDataHandle();
      if (++saves % 3 == 0) {
        file->Close();
      } else if (!file->SaveInfo()) {
        ::_exit(6);
      }
    }
    file->SaveInfo();
    file->Close();
  }
}

bool WaitForByte(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return false;
  char byte = 0;
  return ::read(fd, &byte, 1) == 1 && byte == 'R';
}

TEST(CrashTest, KilledWriterLeavesAConsistentInfoFile) {
  TempDir dir;
  const Bytes content = Pattern(kSize, 99);
  const FileHash key = ExpectedKey(content, kPiece * kChunkPieces);
  const std::vector<std::uint32_t> order = WriteOrder();
  const std::string stem = Stem(key);
  const std::set<std::string> allowed = {stem + ".dat", stem + ".info",
                                         cache_directory::TempInfoName(key)};

  std::mt19937 rng(777);
  // Mostly short delays, so kills land all over the first saves, the Close paths and
  // the completion; now and then a longer one to let the file fill up.
  std::uniform_int_distribution<int> delay_us(0, 4000);
  std::uint32_t previous = 0;
  int completions = 0;
  int moved_on = 0;
  // A loaded machine runs the writer slower than the delays assume: each kill that
  // found the file where the last one left it doubles the delays of the next (up to
  // 64 times), so the kills still spread over the whole sequence.
  int slowdown = 1;
  for (int kill_count = 0; kill_count < kKills; ++kill_count) {
    SCOPED_TRACE(testing::Message() << "kill " << kill_count);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      RunWriter(dir.path(), key, content, fds[1]);
    }
    ::close(fds[1]);
    bool ready = WaitForByte(fds[0], 20000);
    ::close(fds[0]);
    if (ready) {
      int wait = delay_us(rng) * (kill_count % 10 == 9 ? 10 : 1) * slowdown;
      timespec pause{static_cast<time_t>(wait / 1000000), static_cast<long>(wait % 1000000) * 1000};
      ::nanosleep(&pause, nullptr);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(ready) << "writer did not start";
    // It died of the kill, not of a failed operation.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);

    for (const std::string& name : dir.Entries()) {
      EXPECT_EQ(allowed.count(name), 1u) << name;
    }
    auto file = CCacheFile::OpenExisting(dir.path(), key);
    ASSERT_NE(file, nullptr) << "info file does not load";
    CBitmapFlags have;
    ASSERT_TRUE(file->CopyHaveBitmap(&have));
    ASSERT_EQ(have.bit_count, kPieces);
    // A saved state: the first n pieces of the order, nothing else.
    std::uint32_t present = 0;
    while (present < kPieces && have.TestBit(order[present])) ++present;
    for (std::uint32_t i = present; i < kPieces; ++i) {
      ASSERT_FALSE(have.TestBit(order[i])) << "piece " << order[i] << " out of order";
    }
    ASSERT_GE(present, previous) << "a saved piece was lost";
    if (present > previous) {
      ++moved_on;
      slowdown = 1;
    } else if (slowdown < 64) {
      slowdown *= 2;
    }
    for (std::uint32_t i = 0; i < present; ++i) {
      const std::uint32_t index = order[i];
      const std::uint32_t length = PieceLength(index);
      Bytes back(length);
      ASSERT_EQ(file->Read(index * kPiece, back.data(), length), length) << "piece " << index;
      ASSERT_TRUE(std::equal(back.begin(), back.end(), content.begin() + index * kPiece))
          << "piece " << index << " does not read back as written";
    }
    if (present == kPieces) {
      ASSERT_TRUE(file->IsComplete());
      ++completions;
      // Start over from nothing.
      file->Delete();
      present = 0;
    }
    previous = present;
  }
  // The kills fell at many different points of the write sequence.
  EXPECT_GT(moved_on, kKills / 4);
  RecordProperty("completions", completions);
  RecordProperty("advances", moved_on);
}

}  // namespace
