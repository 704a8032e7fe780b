// The cost of periodic saves: 1 GiB written through the module as 16 KiB and as
// 256 KiB writes (all posted at once, in shuffled order), with the periodic saves as a
// host gets them (QUORBEL_SAVE_SECONDS unset: 5 s) against the same writes without
// them (QUORBEL_SAVE_SECONDS=0), in one run, in turns; and, as a figure only, with a
// save every second (QUORBEL_SAVE_SECONDS=1). Timed from the first write posted to the
// last write's record; the close that follows (which makes everything durable) is
// timed apart. The saves that happened are counted by watching the info file. The
// ratios are medians of the ratios within each repetition.
//
// Then, as figures only, a download paced at 100 MiB/s (about ten seconds, so that the
// usual saves fall inside it): the time from posting each write to its record, with the
// usual saves and without.
//
// Target: throughput with the usual saves >= 0.95x of the throughput without. A program
// of its own: it prints a table and checks its target; the exit code is 1 when it is
// missed. The files live in $QUORBEL_BENCH_DIR (default: the system's temporary
// directory) and are removed at the end.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_host.h"
#include "quorbel/quorbel.h"

namespace {

using bench::Clock;
using bench::Hex;
using bench::Quantile;
using bench::Seconds;

constexpr std::uint64_t kTotal = std::uint64_t{1} << 30;
constexpr int kRepetitions = 15;

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts the times the info file's content changed while it runs.
class SaveWatcher {
 public:
  explicit SaveWatcher(std::string path)
      : path_(std::move(path)), last_(ReadFile(path_)), thread_([this] { Loop(); }) {}
  ~SaveWatcher() {
    quit_ = true;
    thread_.join();
  }
  int saves() const { return saves_.load(); }

 private:
  void Loop() {
    while (!quit_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::vector<std::uint8_t> now = ReadFile(path_);
      if (!now.empty() && now != last_) {
        saves_.fetch_add(1);
        last_.swap(now);
      }
    }
  }

  const std::string path_;
  std::vector<std::uint8_t> last_;
  std::atomic<bool> quit_{false};
  std::atomic<int> saves_{0};
  std::thread thread_;
};

struct Run {
  double write_seconds = 0;
  double close_seconds = 0;
  int saves = 0;
  std::uint64_t failed = 0;
};

// One download of kTotal bytes in writes of `piece` bytes into a fresh file (one piece
// longer than what is written, so it never completes and no check runs), under the
// save interval `seconds` (null: unset).
Run Download(bench::Running& running, const char* seconds, std::uint32_t piece, int round,
             const std::vector<SharedBuffer>& buffers) {
  if (seconds == nullptr) {
    unsetenv("QUORBEL_SAVE_SECONDS");
  } else {
    setenv("QUORBEL_SAVE_SECONDS", seconds, 1);
  }
  running.Restart();  // the interval is read at Init
  IQuorbel* module = running.module;
  bench::BenchSink& sink = running.sink;
  FileHash key{};
  for (int i = 0; i < 20; ++i) key.bytes[i] = static_cast<std::uint8_t>(round * 7 + i * 13 + piece / 1024);
  const std::uint32_t pieces = static_cast<std::uint32_t>(kTotal / piece);
  const std::uint32_t size = static_cast<std::uint32_t>(kTotal - 1) + piece;  // 1 GiB - 1 + a piece
  sink.Await(module->OpenCacheFile(&key, size, piece, 16, "", {}, 0), EVENT_FILE_CREATE);
  sink.Wait();
  std::vector<std::uint32_t> order(pieces);
  for (std::uint32_t i = 0; i < pieces; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<std::uint32_t>(round + 1)));

  Run run;
  const std::uint64_t failed_before = sink.failures();
  {
    SaveWatcher watcher(running.dir + "/" + Hex(key) + ".info");
    const Clock::time_point start = Clock::now();
    std::uint32_t last = 0;
    for (std::uint32_t i = 0; i < pieces; ++i) {
      const std::uint32_t id = module->WriteCacheFile(&key, order[i] * piece, piece,
                                                      buffers[order[i] % buffers.size()], 0);
      if (i == 0) {
        last = id + pieces - 1;  // nothing else posts meanwhile: the ids are consecutive
        sink.Await(last, EVENT_FILE_WRITE);
      }
    }
    run.write_seconds = Seconds(sink.Wait() - start);
    run.saves = watcher.saves();
  }
  run.failed = sink.failures() - failed_before;
  const Clock::time_point close_start = Clock::now();
  sink.Await(module->CloseCacheFile(&key, 0), EVENT_FILE_CLOSE);
  run.close_seconds = Seconds(sink.Wait() - close_start);
  running.ForgetFile(key);
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The arrival time of every write record of a paced download, by request id.
struct Arrivals {
  std::uint32_t first_id = 0;
  std::vector<Clock::time_point> at;
};
void NoteArrival(Event* event, void* raw) {
  auto* arrivals = static_cast<Arrivals*>(raw);
  if (EventType(event) != EVENT_FILE_WRITE) return;
  const std::uint32_t id = static_cast<CFileWriteEvent*>(event)->request_id;
  if (id < arrivals->first_id || id - arrivals->first_id >= arrivals->at.size()) return;
  arrivals->at[id - arrivals->first_id] = Clock::now();
}

// A download as the network paces it: 1 GiB in 256 KiB writes posted at 100 MiB/s
// (about ten seconds, so that the usual saves fall inside), each write's time from its
// posting to its record.
std::vector<double> PacedDownload(bench::Running& running, const char* seconds, int round,
                                  const std::vector<SharedBuffer>& buffers, int* saves) {
  constexpr std::uint32_t kPiece = 256u << 10;
  constexpr double kBytesPerSecond = 100.0 * (1 << 20);
  if (seconds == nullptr) {
    unsetenv("QUORBEL_SAVE_SECONDS");
  } else {
    setenv("QUORBEL_SAVE_SECONDS", seconds, 1);
  }
  running.Restart();
  IQuorbel* module = running.module;
  bench::BenchSink& sink = running.sink;
  FileHash key{};
  for (int i = 0; i < 20; ++i) key.bytes[i] = static_cast<std::uint8_t>(0x80 + round * 5 + i * 11);
  const std::uint32_t pieces = static_cast<std::uint32_t>(kTotal / kPiece);
  sink.Await(module->OpenCacheFile(&key, static_cast<std::uint32_t>(kTotal - 1) + kPiece, kPiece, 16, "", {}, 0),
             EVENT_FILE_CREATE);
  sink.Wait();
  Arrivals arrivals;
  arrivals.at.resize(pieces);
  std::vector<Clock::time_point> posted(pieces);
  std::vector<double> latencies;
  {
    SaveWatcher watcher(running.dir + "/" + Hex(key) + ".info");
    const Clock::time_point start = Clock::now();
    for (std::uint32_t i = 0; i < pieces; ++i) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(i * kPiece / kBytesPerSecond)));
      posted[i] = Clock::now();
      const std::uint32_t id = module->WriteCacheFile(&key, i * kPiece, kPiece, buffers[i % buffers.size()], 0);
      if (i == 0) {
        arrivals.first_id = id;
        sink.SetHook(&NoteArrival, &arrivals);
        // The first record may have come before the hook was set: waited for below.
      }
    }
    sink.Await(arrivals.first_id + pieces - 1, EVENT_FILE_WRITE);
    sink.Wait();
    sink.SetHook(nullptr, nullptr);
    *saves = watcher.saves();
  }
  for (std::uint32_t i = 1; i < pieces; ++i) latencies.push_back(Seconds(arrivals.at[i] - posted[i]));
  running.ForgetFile(key);
  return latencies;
}

}  // namespace

int main() {
  bench::Running running;
  int status = 0;
  std::printf("1 GiB written through the module; medians of %d runs, in turns\n", kRepetitions);
  std::printf("  %-9s %-22s %9s %9s %8s %8s\n", "writes", "periodic saves", "MiB/s", "write s",
              "close s", "saves");
  for (std::uint32_t piece : {16u << 10, 256u << 10}) {
    // A few distinct buffers of random bytes, shared by the writes.
    std::vector<SharedBuffer> buffers;
    std::mt19937 rng(piece);
    for (int b = 0; b < 16; ++b) {
      SharedBuffer buffer(new std::vector<std::uint8_t>(piece));
      for (std::size_t at = 0; at < piece; at += 4) {
        const std::uint32_t word = rng();
        std::memcpy(buffer->data() + at, &word, 4);
      }
      buffers.push_back(buffer);
    }
    struct Config {
      const char* name;
      const char* seconds;
      std::vector<double> write, close;
      std::vector<int> saves;
      std::uint64_t failed = 0;
    };
    Config configs[] = {{"usual (5 s)", nullptr, {}, {}, {}},
                        {"none (0)", "0", {}, {}, {}},
                        {"every 1 s", "1", {}, {}, {}}};
    for (int rep = 0; rep < kRepetitions; ++rep) {
      for (int c = 0; c < 3; ++c) {
        // Each repetition starts with another configuration, so none always comes first.
        Config& config = configs[(c + rep) % 3];
        const Run run = Download(running, config.seconds, piece, rep * 3 + c, buffers);
        config.write.push_back(run.write_seconds);
        config.close.push_back(run.close_seconds);
        config.saves.push_back(run.saves);
        config.failed += run.failed;
      }
    }
    for (const Config& config : configs) {
      int saves = 0;
      for (int s : config.saves) saves += s;
      std::printf("  %-9s %-22s %9.0f %9.3f %8.3f %8.1f\n",
                  piece == (16u << 10) ? "16 KiB" : "256 KiB", config.name,
                  static_cast<double>(kTotal) / (1 << 20) / Median(config.write), Median(config.write),
                  Median(config.close), static_cast<double>(saves) / kRepetitions);
      if (config.failed != 0) {
        std::printf("  %llu writes failed\n", static_cast<unsigned long long>(config.failed));
        status = 1;
      }
    }
    // Each repetition runs the three in a row, so the ratios are taken within one: the
    // median of those is steadier than the ratio of the medians while the page cache's
    // write-back comes and goes.
    std::vector<double> ratios, every_second_ratios;
    for (int rep = 0; rep < kRepetitions; ++rep) {
      const std::size_t r = static_cast<std::size_t>(rep);
      ratios.push_back(configs[1].write[r] / configs[0].write[r]);
      every_second_ratios.push_back(configs[1].write[r] / configs[2].write[r]);
    }
    const double ratio = Median(ratios);
    const double every_second = Median(every_second_ratios);
    const bool met = ratio >= 0.95;
    std::printf("  %s writes: usual saves / none %.3f (target >= 0.95) %s; every 1 s / none %.3f\n",
                piece == (16u << 10) ? "16 KiB" : "256 KiB", ratio, met ? "ok" : "MISSED",
                every_second);
    if (!met) status = 1;
  }
  {
    // Figures only: what a save costs the writes around it when it does fall inside.
    std::vector<SharedBuffer> buffers;
    for (int b = 0; b < 16; ++b) buffers.emplace_back(new std::vector<std::uint8_t>(256u << 10, static_cast<std::uint8_t>(b)));
    std::printf("1 GiB in 256 KiB writes posted at 100 MiB/s: time from posting to record\n");
    std::printf("  %-22s %8s %8s %8s %8s\n", "periodic saves", "median", "p99 ms", "max ms", "saves");
    for (const char* seconds : {static_cast<const char*>(nullptr), "0"}) {
      int saves = 0;
      const std::vector<double> latencies = PacedDownload(running, seconds, seconds == nullptr ? 0 : 1, buffers, &saves);
      std::printf("  %-22s %6.3fms %8.3f %8.3f %8d\n", seconds == nullptr ? "usual (5 s)" : "none (0)",
                  Quantile(latencies, 0.5) * 1e3, Quantile(latencies, 0.99) * 1e3,
                  latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()) * 1e3, saves);
    }
  }
  unsetenv("QUORBEL_SAVE_SECONDS");
  std::printf("%s\n", status == 0 ? "all targets met" : "TARGETS MISSED");
  return status;
}
