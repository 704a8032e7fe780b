// Synchronous reads and the worker side by side, through the public header:
//
//  1. A 16 KiB ReadCacheFileSync of file B issued every millisecond while the worker
//     checks a complete 1 GiB file A (each round: close A, then a read request that
//     reopens and checks it), and while it saves 100 files (each round: a piece
//     written to each, then 100 closes); the p99 latency against the same reads on the
//     idle module, measured in the same run (target: within 2 ms). The check's speed
//     with those reads against rounds without them (target: >= 0.95x).
//  2. 2,000 posted requests (have-bitmap requests of A) answered alone, and while 1 and
//     15 host threads read B synchronously in a loop (target: within 3x of alone). With
//     the readers on A itself, the requests answered while one synchronous read was in
//     progress (the one in progress when it came, and at most one the worker let in
//     before it at the edges of the call; target: p99 <= 2), and the time of the 2,000
//     requests then (a figure only: the readers and the requests take turns on A).
//
// A program of its own, not a Google Benchmark: it prints a table and checks its
// targets; the exit code is 1 when one is missed. The files live in $QUORBEL_BENCH_DIR
// (default: the system's temporary directory) and are removed at the end.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.h"
#include "bench_host.h"
#include "quorbel/quorbel.h"

namespace {

using bench::Clock;
using bench::Quantile;
using bench::Seconds;

constexpr std::uint32_t kBigSize = 1u << 30;
constexpr std::uint32_t kSmallSize = 64u << 20;
constexpr std::uint32_t kPiece = 256u << 10;
constexpr std::uint32_t kChunkPieces = 4;
constexpr std::uint32_t kRead = 16u << 10;
constexpr int kCheckRounds = 8;
constexpr int kSaveRounds = 3;
constexpr int kSavedFiles = 100;
constexpr int kRequests = 2000;

// A complete stored file, written by hand.
bool StoreComplete(const std::string& dir, const FileHash& key, const std::uint8_t* data,
                   std::uint32_t size) {
  return bench::WriteDataFile(dir, key, data, size) &&
         bench::WriteInfoFile(dir, key, size, kPiece, kChunkPieces, false);
}

// Counts every record the sink is given.
std::atomic<std::uint64_t> g_records{0};
void CountRecord(Event*, void*) { g_records.fetch_add(1); }

// Issues a 16 KiB synchronous read of key every millisecond while running, and keeps the
// latency of each (seconds) taken while recording.
class Sampler {
 public:
  Sampler(IQuorbel* module, const FileHash& key) : module_(module), key_(key), thread_([this] { Loop(); }) {}
  ~Sampler() {
    quit_ = true;
    thread_.join();
  }
  void Record(bool on) { recording_ = on; }
  std::vector<double> Take() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::move(samples_);
  }
  std::uint64_t failures() const { return failures_.load(); }

 private:
  void Loop() {
    std::vector<std::uint8_t> buffer(kRead);
    std::uint32_t offset = 0;
    Clock::time_point next = Clock::now();
    while (!quit_.load()) {
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
      const Clock::time_point start = Clock::now();
      if (module_->ReadCacheFileSync(&key_, offset, kRead, buffer.data()) != kRead) failures_.fetch_add(1);
      const double latency = Seconds(Clock::now() - start);
      offset = (offset + kRead) % kSmallSize;
      if (recording_.load()) {
        std::lock_guard<std::mutex> guard(mutex_);
        samples_.push_back(latency);
      }
      // Behind by more than a step (a long wait): the next read goes at once.
      if (Clock::now() > next + std::chrono::milliseconds(1)) next = Clock::now();
    }
  }

  IQuorbel* const module_;
  const FileHash key_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> recording_{false};
  std::atomic<std::uint64_t> failures_{0};
  std::mutex mutex_;
  std::vector<double> samples_;
  std::thread thread_;
};

struct Target {
  const char* what;
  double value;
  double limit;
  bool at_most;
};

}  // namespace

int main() {
  const std::string dir = bench::MakeTempDir("quorbel-handoff-bench");
  // The contents: A of 1 GiB, B of 64 MiB (its first bytes), both complete.
  std::vector<std::uint8_t> content = bench::XorshiftContent(kBigSize);
  const FileHash a = bench::KeyOfChunks(content.data(), kBigSize, kPiece * kChunkPieces);
  const FileHash b = bench::KeyOfChunks(content.data(), kSmallSize, kPiece * kChunkPieces);
  if (!StoreComplete(dir, a, content.data(), kBigSize) ||
      !StoreComplete(dir, b, content.data(), kSmallSize)) {
    std::fprintf(stderr, "cannot store the files in %s\n", dir.c_str());
    return 2;
  }
  std::vector<std::uint8_t>().swap(content);

  int status = 0;
  {
    bench::Running running(dir);
    IQuorbel* module = running.module;
    bench::BenchSink& sink = running.sink;
    auto await = [&](std::uint32_t id, std::uint32_t type) {
      sink.Await(id, type);
      return sink.Wait();
    };
    // Both into the table (A is checked once here, B too).
    await(module->GetValidBitmap(&a, 0), EVENT_VALID_BITMAP);
    await(module->GetValidBitmap(&b, 0), EVENT_VALID_BITMAP);

    std::vector<double> idle, during_check, during_saves;
    double check_alone = 0, check_with_reads = 0;
    std::uint64_t read_failures = 0;
    {
      Sampler sampler(module, b);
      // Idle: as many reads as the check rounds give, about.
      sampler.Record(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      sampler.Record(false);
      idle = sampler.Take();

      // The check of A, in rounds with and without the reads, alternating.
      for (int round = 0; round < 2 * kCheckRounds; ++round) {
        const bool with_reads = round % 2 == 0;
        await(module->CloseCacheFile(&a, 0), EVENT_FILE_CLOSE);
        sampler.Record(with_reads);
        // The read reopens the closed complete file, which checks it first.
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = await(module->ReadCacheFile(&a, 0, kRead, 0), EVENT_FILE_READ);
        sampler.Record(false);
        if (sink.result() != 1) status = 1;
        (with_reads ? check_with_reads : check_alone) += Seconds(end - start);
      }
      during_check = sampler.Take();

      // Saves of 100 files: a piece written to each, then 100 closes.
      std::vector<FileHash> saved(kSavedFiles);
      SharedBuffer piece(new std::vector<std::uint8_t>(kPiece, 0x5a));
      for (int i = 0; i < kSavedFiles; ++i) {
        saved[static_cast<std::size_t>(i)] = a;
        saved[static_cast<std::size_t>(i)].bytes[0] ^= static_cast<std::uint8_t>(i + 1);
        saved[static_cast<std::size_t>(i)].bytes[1] ^= 0x77;
        await(module->OpenCacheFile(&saved[static_cast<std::size_t>(i)], 64 * kPiece, kPiece, 1, "", {}, 0),
              EVENT_FILE_CREATE);
      }
      for (int round = 0; round < kSaveRounds; ++round) {
        std::uint32_t id = 0;
        for (int i = 0; i < kSavedFiles; ++i) {
          id = module->WriteCacheFile(&saved[static_cast<std::size_t>(i)],
                                      static_cast<std::uint32_t>(round) * kPiece, kPiece, piece, 0);
        }
        await(id, EVENT_FILE_WRITE);
        sampler.Record(true);
        for (int i = 0; i < kSavedFiles; ++i) id = module->CloseCacheFile(&saved[static_cast<std::size_t>(i)], 0);
        await(id, EVENT_FILE_CLOSE);
        sampler.Record(false);
      }
      during_saves = sampler.Take();
      read_failures = sampler.failures();
    }

    // Posted requests, alone and beside busy readers.
    sink.SetHook(&CountRecord, nullptr);
    auto post_requests = [&]() {
      const Clock::time_point start = Clock::now();
      std::uint32_t first = 0;
      for (int i = 0; i < kRequests; ++i) {
        const std::uint32_t id = module->GetHaveBitmap(&a, 0);
        if (i == 0) first = id;
      }
      return Seconds(await(first + kRequests - 1, EVENT_HAVE_BITMAP) - start);
    };
    struct Readers {
      std::atomic<bool> quit{false};
      std::vector<std::thread> threads;
      std::mutex mutex;
      std::vector<double> records_during;  // records delivered during each read
      std::vector<double> latencies;       // of each read, seconds
      Readers(IQuorbel* module, const FileHash& key, int count, bool count_records) {
        for (int t = 0; t < count; ++t) {
          threads.emplace_back([this, module, key, count_records, t] {
            std::vector<std::uint8_t> buffer(kRead);
            std::uint32_t offset = static_cast<std::uint32_t>(t) * kRead;
            std::vector<double> mine, took;
            while (!quit.load()) {
              const std::uint64_t before = g_records.load();
              const Clock::time_point start = Clock::now();
              module->ReadCacheFileSync(&key, offset, kRead, buffer.data());
              if (count_records) {
                took.push_back(Seconds(Clock::now() - start));
                mine.push_back(static_cast<double>(g_records.load() - before));
              }
              offset = (offset + 16 * kRead) % kSmallSize;
            }
            std::lock_guard<std::mutex> guard(mutex);
            records_during.insert(records_during.end(), mine.begin(), mine.end());
            latencies.insert(latencies.end(), took.begin(), took.end());
          });
        }
        // Every reader is at work before the requests are posted.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ~Readers() { Stop(); }
      void Stop() {
        quit = true;
        for (std::thread& t : threads) {
          if (t.joinable()) t.join();
        }
      }
    };
    // One round of requests beside reader_count readers of key (none: alone).
    auto round_of = [&](int reader_count, const FileHash& key, std::vector<double>* during,
                        std::vector<double>* latencies) {
      if (reader_count == 0) return post_requests();
      Readers readers(module, key, reader_count, during != nullptr);
      const double seconds = post_requests();
      readers.Stop();
      if (during != nullptr) {
        during->insert(during->end(), readers.records_during.begin(), readers.records_during.end());
        latencies->insert(latencies->end(), readers.latencies.begin(), readers.latencies.end());
      }
      return seconds;
    };
    // The configurations in turn, several times, so that a change in the machine's load
    // meets them all alike; medians.
    std::vector<double> alone_times, with_1_times, with_15_times, same_1_times, same_15_times;
    std::vector<double> waits_1, waits_15, took_1, took_15;
    for (int rep = 0; rep < 7; ++rep) {
      alone_times.push_back(round_of(0, b, nullptr, nullptr));
      with_1_times.push_back(round_of(1, b, nullptr, nullptr));
      with_15_times.push_back(round_of(15, b, nullptr, nullptr));
      same_1_times.push_back(round_of(1, a, &waits_1, &took_1));
      same_15_times.push_back(round_of(15, a, &waits_15, &took_15));
    }
    const double alone = Quantile(alone_times, 0.5);
    const double with_1 = Quantile(with_1_times, 0.5);
    const double with_15 = Quantile(with_15_times, 0.5);
    const double same_file_1 = Quantile(same_1_times, 0.5);
    const double same_file_15 = Quantile(same_15_times, 0.5);
    sink.SetHook(nullptr, nullptr);

    const double idle_p99 = Quantile(idle, 0.99) * 1e3;
    const double check_p99 = Quantile(during_check, 0.99) * 1e3;
    const double saves_p99 = Quantile(during_saves, 0.99) * 1e3;
    std::printf("16 KiB ReadCacheFileSync of B every ms          samples  median ms  p99 ms   max ms\n");
    auto row = [](const char* name, const std::vector<double>& v) {
      std::printf("  %-46s %7zu  %9.3f  %6.3f  %7.3f\n", name, v.size(), Quantile(v, 0.5) * 1e3,
                  Quantile(v, 0.99) * 1e3, v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()) * 1e3);
    };
    row("idle module", idle);
    row("while the worker checks 1 GiB file A", during_check);
    row("while the worker saves 100 files", during_saves);
    std::printf("  failed reads: %llu\n", static_cast<unsigned long long>(read_failures));
    std::printf("check of A: %.3f s alone, %.3f s with the reads, over %d rounds each (%.2f GiB/s alone)\n",
                check_alone, check_with_reads, kCheckRounds, kCheckRounds / check_alone);
    std::printf("%d posted requests: alone %.4f s; 1 reader of B %.4f s; 15 readers of B %.4f s\n",
                kRequests, alone, with_1, with_15);
    std::printf("  readers of A itself: 1 reader %.4f s, 15 readers %.4f s\n", same_file_1, same_file_15);
    auto most = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
    std::printf("  requests answered during one read of A: 1 reader p99 %.0f max %.0f (%zu reads); "
                "15 readers p99 %.0f max %.0f (%zu reads)\n",
                Quantile(waits_1, 0.99), most(waits_1), waits_1.size(), Quantile(waits_15, 0.99),
                most(waits_15), waits_15.size());
    std::printf("  one read of A took: 1 reader median %.1f us p99 %.1f us max %.0f us; 15 readers "
                "median %.1f us p99 %.1f us max %.0f us\n",
                Quantile(took_1, 0.5) * 1e6, Quantile(took_1, 0.99) * 1e6, most(took_1) * 1e6,
                Quantile(took_15, 0.5) * 1e6, Quantile(took_15, 0.99) * 1e6, most(took_15) * 1e6);

    const Target targets[] = {
        {"p99 while checking - p99 idle, ms", check_p99 - idle_p99, 2.0, true},
        {"p99 while saving - p99 idle, ms", saves_p99 - idle_p99, 2.0, true},
        {"check speed with the reads / alone", check_alone / check_with_reads, 0.95, false},
        {"2,000 requests with 1 reader / alone", with_1 / alone, 3.0, true},
        {"2,000 requests with 15 readers / alone", with_15 / alone, 3.0, true},
        {"requests during one read of A, p99, 1 reader", Quantile(waits_1, 0.99), 2.0, true},
        {"requests during one read of A, p99, 15 readers", Quantile(waits_15, 0.99), 2.0, true},
    };
    for (const Target& t : targets) {
      const bool met = t.at_most ? t.value <= t.limit : t.value >= t.limit;
      std::printf("  %-50s %8.3f  (target %s %.2f)  %s\n", t.what, t.value, t.at_most ? "<=" : ">=",
                  t.limit, met ? "ok" : "MISSED");
      if (!met) status = 1;
    }
    if (read_failures != 0) status = 1;
  }
  bench::RemoveDir(dir);
  std::printf("%s\n", status == 0 ? "all targets met" : "TARGETS MISSED");
  return status;
}
