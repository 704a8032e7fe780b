// A child host (crash_host) stores pieces of several files through the module and
// closes them, over and over, and is killed with SIGKILL at random moments, many times.
// After every kill a fresh module on the same directory lists and reads the cache:
//   - no info file is ever cut;
//   - a file the child had seen verified and closed is listed with every valid bit set;
//   - a file the child had closed holds at least the pieces it held then, and every
//     piece it claims reads back as written;
//   - the scan removes only what its rules say: the foreign entries planted in the
//     directory stay, a stray temporary goes, and no temporary is left after the list.
// And a child that never closes, killed once a periodic save has named the pieces it
// was told were written, loses none of them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "crash_files.h"
#include "fault_hook.h"
#include "harness.h"

namespace reliability {
namespace {

constexpr int kMaxKills = 300;

struct Known {
  bool verified = false;
  Bytes closed_have;  // the have bitmap of the last close reported done
};

Bytes FromHex(const std::string& text) {
  Bytes out;
  if (text == "-") return out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Reads what the child told before it died.
// Returns the number of facts it told.
std::size_t Drain(int fd, std::map<std::pair<int, int>, Known>* known, int generation) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::istringstream lines(text);
  std::string line;
  std::size_t facts = 0;
  while (std::getline(lines, line)) {
    ++facts;
    std::istringstream words(line);
    std::string kind;
    int index = -1;
    words >> kind >> index;
    if (kind == "C") {
      std::string hex;
      words >> hex;
      (*known)[{generation, index}].closed_have = FromHex(hex);
    } else if (kind == "V") {
      (*known)[{generation, index}].verified = true;
    }
  }
  return facts;
}

// Starts the child host with args; what it tells on its descriptor 3 comes out of
// fds[0]. The process id, or -1.
pid_t StartChild(const std::vector<std::string>& args, int fds[2]) {
  if (::pipe(fds) != 0) return -1;
  // Made before the fork: the child only calls what is safe after it.
  std::vector<char*> argv = {const_cast<char*>(QUORBEL_CRASH_HOST)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::dup2(fds[1], 3) < 0) ::_exit(90);
    ::execv(QUORBEL_CRASH_HOST, argv.data());
    ::_exit(91);
  }
  ::close(fds[1]);
  return pid;
}

bool WaitReady(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return false;
  char byte = 0;
  if (::read(fd, &byte, 1) != 1 || byte != 'R') return false;
  char newline = 0;
  return ::read(fd, &newline, 1) == 1 && newline == '\n';
}

// Names the scan must leave alone, and one it must remove.
const std::vector<std::string>& ForeignNames() {
  // Not a cache file name (capitals; a last extension of .bak), or 42 characters whose
  // last 40 are not a key's text.
  static const std::vector<std::string> names = {
      "notes.txt", "0123456789ABCDEF0123456789ABCDEF01234567.info",
      "zz" + std::string(39, 'a') + "x", "0123456789abcdef0123456789abcdef01234567.dat.bak"};
  return names;
}
const std::string kStrayTemp = "t_00112233445566778899aabbccddeeff00112233";

TEST(CrashTest, KilledHostNeverCutsOrLosesWhatItStored) {
  TempDir root("qb-crash");
  const std::string dir = root.Sub("cache");
  fs::create_directories(dir);
  for (const std::string& name : ForeignNames()) ASSERT_TRUE(WriteAll(dir + "/" + name, {1, 2, 3}));
  fs::create_directories(dir + "/subdir");

  std::mt19937 rng(20261222);
  // Half the kills early in the child's work (its first writes and closes), the rest
  // spread over later rounds. The window adapts to the speed of the build: it widens
  // while kills find the child has told nothing new and narrows when it has, so about
  // half the kills land before the child finished its first round.
  double window = 1.0;
  auto delay_us = [&rng, &window]() {
    const int bucket = static_cast<int>(rng() % 10);
    const double limit = (bucket < 5 ? 3000 : bucket < 8 ? 10000 : 40000) * window;
    return static_cast<int>(static_cast<double>(rng() % 1000) / 1000.0 * limit);
  };
  std::map<std::pair<int, int>, Known> known;
  int generation = 0;
  int kills = 0, generations_done = 0, verified_checks = 0, pieces_checked = 0;
  int kills_mid_generation = 0;  // the generation was not yet all verified
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + Budget(40);

  while (kills < kMaxKills * std::max(1.0, Seconds(Budget(1))) && Clock::now() < deadline) {
    SCOPED_TRACE(testing::Message() << "kill " << kills << ", generation " << generation);
    ASSERT_TRUE(WriteAll(dir + "/" + kStrayTemp, {9}));

    std::vector<std::string> args = {dir, std::to_string(generation), std::to_string(kills + 1)};
    // Every other child keeps at most one data file open, so that its requests keep
    // reopening data files and its saves sync them through handles of their own.
    if (kills % 2 != 0) args.push_back("1");
    int fds[2];
    const pid_t pid = StartChild(args, fds);
    ASSERT_GE(pid, 0);
    const bool ready = WaitReady(fds[0], 30000);
    if (ready) {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us()));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(ready) << "child host did not start";
    ASSERT_TRUE(WIFSIGNALED(status)) << "child host exited by itself with " << WEXITSTATUS(status);
    ++kills;
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    const std::size_t told = Drain(fds[0], &known, generation);
    window = told == 0 ? std::min(window * 1.25, 50.0) : std::max(window / 1.25, 0.2);
    ::close(fds[0]);

    // No info file is ever cut.
    for (const std::string& name : Entries(dir)) {
      if (EndsWith(name, ".info") && name.size() == 45 && name != ForeignNames()[1]) {
        EXPECT_TRUE(ParseInfo(ReadAll(dir + "/" + name)).has_value()) << name << " is cut";
      }
    }

    // A fresh module lists and reads what is there: this generation and the one before.
    struct Checked {
      int generation, index;
      TestFile file;
    };
    std::vector<Checked> checked;
    for (int g = std::max(0, generation - 1); g <= generation; ++g) {
      const std::vector<TestFile> files = CrashFiles(g);
      for (int i = 0; i < kCrashFiles; ++i) checked.push_back({g, i, files[static_cast<std::size_t>(i)]});
    }
    {
      Host h(dir);
      ASSERT_TRUE(h.ok());
      const std::uint32_t list_id = h.List();
      std::vector<std::uint32_t> have_ids;
      for (const Checked& c : checked) have_ids.push_back(h.Have(c.file));
      ASSERT_TRUE(h.Wait(list_id));
      ASSERT_TRUE(h.Wait(have_ids));
      const CInfoListEvent* list = h.ListRecord(list_id);
      ASSERT_NE(list, nullptr);
      for (std::size_t c = 0; c < checked.size(); ++c) {
        const TestFile& f = checked[c].file;
        const Known k = known[{checked[c].generation, checked[c].index}];
        SCOPED_TRACE(testing::Message() << "file " << checked[c].index << " of generation "
                                        << checked[c].generation);
        const InfoListEntry* entry = FindEntry(list, f.key);
        if (k.verified) {
          ++verified_checks;
          ASSERT_NE(entry, nullptr) << "a verified file is gone";
          EXPECT_EQ(entry->bitmap.bit_count, f.Pieces());
          EXPECT_TRUE(entry->bitmap.AllSet()) << "a verified file no longer verifies";
        }
        const CInfoBitmapEvent* have = h.BitmapRecord(have_ids[c]);
        ASSERT_NE(have, nullptr);
        if (have->result != 1) {
          EXPECT_TRUE(k.closed_have.empty()) << "a closed file is gone";
          continue;
        }
        const Bytes now = BitmapBytes(have->bitmap);
        for (std::size_t b = 0; b < k.closed_have.size(); ++b) {
          EXPECT_EQ(b < now.size() ? (now[b] & k.closed_have[b]) : 0, k.closed_have[b])
              << "the file lost pieces it held when it was closed";
        }
        for (std::uint32_t p = 0; p < have->bitmap.bit_count; ++p) {
          if (!have->bitmap.TestBit(p)) continue;
          Bytes buffer(f.PieceLength(p));
          const std::uint32_t n =
              h->ReadCacheFileSync(&f.key, f.PieceOffset(p), f.PieceLength(p), buffer.data());
          ++pieces_checked;
          ASSERT_EQ(n, f.PieceLength(p)) << "piece " << p << " is claimed but missing";
          EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), f.content.begin() + f.PieceOffset(p)))
              << "piece " << p << " does not read back as written";
        }
      }
      h.Stop();
    }
    // The scan's rules: foreign names stay, the stray temporary went, nothing of ours is
    // left half-written.
    const std::set<std::string> names = Entries(dir);
    for (const std::string& name : ForeignNames()) EXPECT_EQ(names.count(name), 1u) << name;
    EXPECT_EQ(names.count("subdir"), 1u);
    for (const std::string& name : names) EXPECT_FALSE(IsTempInfoName(name)) << name << " left";
    if (HasFailure()) break;

    // Once the whole generation verified, the next one starts; the one before the
    // previous is removed from the directory to keep it small.
    bool all = true;
    for (int i = 0; i < kCrashFiles; ++i) all = all && known[{generation, i}].verified;
    if (!all) ++kills_mid_generation;
    if (all) {
      ++generations_done;
      ++generation;
      if (generation >= 2) {
        for (const TestFile& f : CrashFiles(generation - 2)) {
          fs::remove(dir + "/" + f.Stem() + ".dat");
          fs::remove(dir + "/" + f.Stem() + ".info");
        }
      }
    }
  }
  std::printf(
      "crash test: %d kills survived in %.1f s (%d before their generation was complete); %d "
      "generations of %d files completed; %d checks of verified files, %d pieces read back\n",
      kills, Seconds(Clock::now() - start), kills_mid_generation, generations_done, kCrashFiles,
      verified_checks, pieces_checked);
  EXPECT_GE(kills, 50) << "too few kills in the time budget to mean much";
}

// Periodic saves keep what a killed host was told was written, without any close: a
// child writes the pieces of one file and acknowledges each answered write; once the
// info file on disk names a set of acknowledged pieces (the test waits for that, on the
// file itself) the child is killed in the middle of its writes, and a fresh module on
// the directory knows every one of those pieces, and every piece it knows reads back as
// written.
TEST(CrashTest, KilledHostKeepsEveryAcknowledgedPieceThatASaveNamed) {
  TempDir root("qb-saves");
  const std::string dir = root.Sub("cache");
  fs::create_directories(dir);
  const TestFile f = StreamFile();
  const std::string info_path = dir + "/" + f.Stem() + ".info";

  int fds[2];
  const pid_t pid = StartChild({"stream", dir}, fds);
  ASSERT_GE(pid, 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);

  // What the child told so far, read as it comes.
  std::set<std::uint32_t> acknowledged;
  bool ready = false;
  std::string pending;
  auto drain = [&] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (line == "R") ready = true;
      if (line.size() > 2 && line[0] == 'W') acknowledged.insert(static_cast<std::uint32_t>(std::stoul(line.substr(2))));
    }
  };
  // The pieces the info file on disk names now (none while it cannot be parsed: it is
  // replaced whole, so that never lasts).
  auto named_on_disk = [&] {
    std::set<std::uint32_t> named;
    const std::optional<InfoFile> info = ParseInfo(ReadAll(info_path));
    if (!info.has_value()) return named;
    for (std::uint32_t i = 0; i < f.Pieces(); ++i) {
      if (info->HasPiece(i)) named.insert(i);
    }
    return named;
  };
  // Generous deadlines: the child writes its first pieces within milliseconds and saves
  // within a second of them; only a child or a save that never comes meets them.
  const auto wait_for = [&](const std::function<bool()>& condition) {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
      drain();
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  };
  const bool started = wait_for([&] { return ready && acknowledged.size() >= kStreamPieces / 8; });
  // The pieces acknowledged by now; the child writes on meanwhile.
  const std::set<std::uint32_t> awaited = acknowledged;
  std::set<std::uint32_t> named;
  const bool saved = started && wait_for([&] {
    named = named_on_disk();
    return std::includes(named.begin(), named.end(), awaited.begin(), awaited.end());
  });
  drain();
  const bool still_writing = acknowledged.size() < kStreamPieces;
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(fds[0]);
  ASSERT_TRUE(started) << "the child did not start writing";
  ASSERT_TRUE(saved) << "no save named the acknowledged pieces";
  ASSERT_TRUE(WIFSIGNALED(status));

  Host h(dir);
  ASSERT_TRUE(h.ok());
  const std::uint32_t have_id = h.Have(f);
  ASSERT_TRUE(h.Wait(have_id));
  const CInfoBitmapEvent* have = h.BitmapRecord(have_id);
  ASSERT_NE(have, nullptr);
  ASSERT_EQ(have->result, 1u);
  ASSERT_EQ(have->bitmap.bit_count, f.Pieces());
  for (std::uint32_t piece : named) EXPECT_TRUE(have->bitmap.TestBit(piece)) << "piece " << piece << " was lost";
  std::uint32_t known = 0;
  for (std::uint32_t p = 0; p < f.Pieces(); ++p) {
    if (!have->bitmap.TestBit(p)) continue;
    ++known;
    Bytes buffer(f.PieceLength(p));
    ASSERT_EQ(h->ReadCacheFileSync(&f.key, f.PieceOffset(p), f.PieceLength(p), buffer.data()),
              f.PieceLength(p));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), f.content.begin() + f.PieceOffset(p)))
        << "piece " << p << " does not read back as written";
  }
  // Not figures to meet: the kill is meant to land among the writes, and usually does.
  std::printf("saves: %zu of %u pieces acknowledged (%s), %zu named by a save before the kill, "
              "%u known after it\n",
              acknowledged.size(), kStreamPieces, still_writing ? "still writing" : "all written",
              named.size(), known);
}

}  // namespace
}  // namespace reliability
