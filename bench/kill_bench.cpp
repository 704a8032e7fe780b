// Periodic saves against kills at random moments: a child process downloads a 200 MiB
// file in 800 pieces of 256 KiB (shuffled, paced to last about 15 s, never closed) with
// the usual save interval and tells the parent when each write was answered; the parent
// kills it with SIGKILL at a random moment of the download, opens a module on the
// directory and asks which pieces are known. Every piece whose write was answered at
// least the interval plus a second before the kill must be known, and every known piece
// must read back as written. Repeated for several kills; the figures are printed per
// kill. Random moments are the point here (this is no test); the seed is printed.
//
// The exit code is 1 when a piece that should be known is not, or reads back wrong.
// POSIX only (fork, SIGKILL). Scratch directories in $QUORBEL_BENCH_DIR (default: the
// system's temporary directory).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_host.h"
#include "quorbel/quorbel.h"

namespace {

using bench::Clock;

constexpr std::uint32_t kPiece = 256u << 10;
constexpr std::uint32_t kPieces = 800;
constexpr double kDownloadSeconds = 15.0;
constexpr int kKills = 12;
constexpr double kIntervalSeconds = 5.0;  // the usual interval; QUORBEL_SAVE_SECONDS stays unset

FileHash TheKey() {
  FileHash key{};
  for (int i = 0; i < 20; ++i) key.bytes[i] = static_cast<std::uint8_t>(0x31 + i * 17);
  return key;
}

// The bytes of piece i: a pattern of its own, so that a wrong piece is seen.
void FillPiece(std::uint32_t i, std::uint8_t* out) {
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ (std::uint64_t{i} << 32);
  for (std::uint32_t at = 0; at < kPiece; at += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out + at, &x, 8);
  }
}

std::int64_t MonotonicNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The child: one line "R" once running, then "<piece> <ns>" for every write answered 1,
// written by the worker as the record arrives.
void TellAnswered(Event* event, void*) {
  if (EventType(event) != EVENT_FILE_WRITE) return;
  auto* write = static_cast<CFileWriteEvent*>(event);
  if (write->result != 1) return;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%u %lld\n", write->offset / kPiece,
                              static_cast<long long>(MonotonicNanoseconds()));
  if (::write(3, line, static_cast<std::size_t>(n)) != n) ::_exit(3);
}

int Child(const std::string& dir) {
  unsetenv("QUORBEL_SAVE_SECONDS");
  bench::Running running(dir);
  IQuorbel* module = running.module;
  const FileHash key = TheKey();
  running.sink.Await(module->OpenCacheFile(&key, kPieces * kPiece, kPiece, 4, "", {}, 0), EVENT_FILE_CREATE);
  running.sink.Wait();
  running.sink.SetHook(&TellAnswered, nullptr);
  if (::write(3, "R\n", 2) != 2) return 3;
  std::vector<std::uint32_t> order(kPieces);
  for (std::uint32_t i = 0; i < kPieces; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(99));
  const Clock::time_point start = Clock::now();
  for (std::uint32_t k = 0; k < kPieces; ++k) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(k * kDownloadSeconds / kPieces)));
    SharedBuffer piece(new std::vector<std::uint8_t>(kPiece));
    FillPiece(order[k], piece->data());
    module->WriteCacheFile(&key, order[k] * kPiece, kPiece, piece, 0);
  }
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}

struct KillFigures {
  double at_seconds = 0;       // the kill, after the child said it was running
  std::size_t answered = 0;    // writes answered before the kill
  std::size_t old_enough = 0;  // of those, answered at least interval + 1 s before it
  std::size_t known = 0;       // pieces the restarted module knows
  std::size_t missing = 0;     // old enough and not known: must be 0
  std::size_t wrong = 0;       // known and not reading back as written: must be 0
  double newest_known_age = 0; // how long before the kill the newest known piece was answered
};

bool KillOnce(const char* self, std::mt19937& rng, KillFigures* out) {
  const std::string dir = bench::MakeTempDir("quorbel-kill-bench");
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(fds[0]);
    if (::dup2(fds[1], 3) < 0) ::_exit(90);
    ::execl(self, self, "child", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(91);
  }
  ::close(fds[1]);
  std::string text;
  auto read_some = [&](int timeout_ms) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) return false;
    text.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  while (text.find("R\n") == std::string::npos) {
    if (!read_some(30000)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return false;
    }
  }
  const Clock::time_point started = Clock::now();
  const double at = std::uniform_real_distribution<double>(1.0, kDownloadSeconds + 2.0)(rng);
  const Clock::time_point kill_at = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
  while (Clock::now() < kill_at) {
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - Clock::now()).count());
    read_some(std::max(0, std::min(left, 50)));
  }
  const std::int64_t killed_ns = MonotonicNanoseconds();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  while (read_some(0)) {
  }
  ::close(fds[0]);
  out->at_seconds = at;

  std::map<std::uint32_t, std::int64_t> answered;  // piece -> when
  std::size_t line_start = text.find("R\n") + 2;
  while (line_start < text.size()) {
    const std::size_t end = text.find('\n', line_start);
    if (end == std::string::npos) break;
    unsigned piece = 0;
    long long ns = 0;
    if (std::sscanf(text.c_str() + line_start, "%u %lld", &piece, &ns) == 2) answered[piece] = ns;
    line_start = end + 1;
  }
  out->answered = answered.size();

  bool ok = true;
  {
    bench::Running running(dir);
    IQuorbel* module = running.module;
    const FileHash key = TheKey();
    std::vector<bool> known(kPieces, false);
    struct HaveSink {
      static void Keep(Event* event, void* raw) {
        if (EventType(event) != EVENT_HAVE_BITMAP) return;
        auto* bitmap = static_cast<CInfoBitmapEvent*>(event);
        auto* into = static_cast<std::vector<bool>*>(raw);
        for (std::uint32_t i = 0; i < bitmap->bitmap.bit_count && i < into->size(); ++i) {
          (*into)[i] = bitmap->bitmap.TestBit(i);
        }
      }
    };
    running.sink.SetHook(&HaveSink::Keep, &known);
    running.sink.Await(module->GetHaveBitmap(&key, 0), EVENT_HAVE_BITMAP);
    running.sink.Wait();
    running.sink.SetHook(nullptr, nullptr);
    std::vector<std::uint8_t> expected(kPiece), got(kPiece);
    std::int64_t newest_known = 0;
    for (std::uint32_t i = 0; i < kPieces; ++i) {
      if (!known[i]) continue;
      ++out->known;
      FillPiece(i, expected.data());
      if (module->ReadCacheFileSync(&key, i * kPiece, kPiece, got.data()) != kPiece || got != expected) ++out->wrong;
      auto found = answered.find(i);
      if (found != answered.end()) newest_known = std::max(newest_known, found->second);
    }
    const std::int64_t old_limit = killed_ns - static_cast<std::int64_t>((kIntervalSeconds + 1.0) * 1e9);
    for (const auto& entry : answered) {
      if (entry.second > old_limit) continue;
      ++out->old_enough;
      if (!known[entry.first]) ++out->missing;
    }
    out->newest_known_age = newest_known == 0 ? 0 : static_cast<double>(killed_ns - newest_known) / 1e9;
  }
  bench::RemoveDir(dir);
  if (out->missing != 0 || out->wrong != 0) ok = false;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "child") return Child(argv[2]);
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::printf("kills at random moments of a 15 s download of %u pieces (seed %u); usual interval %.0f s\n",
              kPieces, seed, kIntervalSeconds);
  std::printf("  %4s %8s %9s %14s %7s %8s %6s %18s\n", "kill", "at s", "answered", ">= 6 s before", "known",
              "missing", "wrong", "newest known, s");
  int status = 0;
  std::size_t total_old = 0, total_missing = 0;
  for (int k = 0; k < kKills; ++k) {
    KillFigures f;
    if (!KillOnce(argv[0], rng, &f)) status = 1;
    total_old += f.old_enough;
    total_missing += f.missing;
    std::printf("  %4d %8.2f %9zu %14zu %7zu %8zu %6zu %18.2f\n", k + 1, f.at_seconds, f.answered,
                f.old_enough, f.known, f.missing, f.wrong, f.newest_known_age);
  }
  std::printf("pieces answered at least %.0f s before a kill: %zu, of them not known after it: %zu\n",
              kIntervalSeconds + 1, total_old, total_missing);
  std::printf("%s\n", status == 0 ? "all targets met" : "TARGETS MISSED");
  return status;
}
