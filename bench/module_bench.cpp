// The module as a host uses it: the cost of posting a request, the throughput of a
// download written through the module against plain seek-and-write of the same
// pieces, the time from posting a request to its OnEvent on an idle worker against a
// condition-variable hand-off, and reads one request at a time against synchronous
// reads.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_host.h"
#include "quorbel/quorbel.h"

namespace {

using bench::BenchSink;
using bench::Clock;
using bench::Quantile;
using bench::Running;

Running* g_running = nullptr;

FileHash KeyOf(std::uint8_t seed) {
  FileHash key{};
  for (int i = 0; i < 20; ++i) key.bytes[i] = static_cast<std::uint8_t>(seed + 13 * i);
  return key;
}

// ---------------------------------------------------------------------------
// Posting cost: a close request for a key the cache does not hold, which the worker
// answers without touching the disk. The reference is the least a queue of the same
// shape does: allocate the record, lock, append a list node, unlock, with a consumer
// thread that takes the whole list every 10 ms and deletes the records.

void BM_PostRequest(benchmark::State& state) {
  IQuorbel* module = g_running->module;
  const FileHash key = KeyOf(static_cast<std::uint8_t>(state.thread_index()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(module->CloseCacheFile(&key, 0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostRequest)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

class ReferenceQueue {
 public:
  ReferenceQueue() : consumer_([this] { Consume(); }) {}
  ~ReferenceQueue() {
    stop_.store(true);
    consumer_.join();
  }

  void Post(std::unique_ptr<Event> record) {
    std::lock_guard<std::mutex> guard(mutex_);
    queue_.push_back(std::move(record));
  }

 private:
  void Consume() {
    while (!stop_.load()) {
      std::list<std::unique_ptr<Event>> batch;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        batch.splice(batch.end(), queue_);
      }
      batch.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> guard(mutex_);
    queue_.clear();
  }

  std::mutex mutex_;
  std::list<std::unique_ptr<Event>> queue_;
  std::atomic<bool> stop_{false};
  std::thread consumer_;
};

ReferenceQueue* g_reference = nullptr;

void BM_ReferenceAllocateAndQueue(benchmark::State& state) {
  const FileHash key = KeyOf(1);
  for (auto _ : state) {
    auto record = std::make_unique<CBaseEvent>();
    record->key = key;
    record->type = EVENT_FILE_CLOSE;
    g_reference->Post(std::move(record));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceAllocateAndQueue)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// ---------------------------------------------------------------------------
// A 256 MiB download in 256 KiB pieces, posted all at once in shuffled order, against
// seek-and-write of the same pieces in the same order to a plain file. Each iteration
// times both. The module's file is declared one piece longer than what is written,
// so it never becomes complete and no integrity check runs: the figure is the write
// path alone. BM_DownloadWithIntegrityCheck reports the complete download.

constexpr std::uint32_t kPiece = 256 * 1024;
constexpr std::uint32_t kPieces = 1024;  // 256 MiB

struct Download {
  std::vector<SharedBuffer> pieces;
  std::vector<std::uint32_t> order;

  Download() {
    std::mt19937 rng(42);
    for (std::uint32_t i = 0; i < kPieces; ++i) {
      SharedBuffer piece(new std::vector<std::uint8_t>(kPiece));
      for (std::size_t at = 0; at < kPiece; at += 4) {
        const std::uint32_t word = rng();
        std::memcpy(piece->data() + at, &word, 4);
      }
      pieces.push_back(piece);
      order.push_back(i);
    }
    std::shuffle(order.begin(), order.end(), rng);
  }
};

// SHA-1 over the SHA-1 digests of the 16-piece check chunks, with OpenSSL.
FileHash KeyOfDownload(const Download& d) {
  std::vector<unsigned char> digests;
  for (std::uint32_t chunk = 0; chunk < kPieces; chunk += 16) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    for (std::uint32_t i = chunk; i < std::min(chunk + 16, kPieces); ++i)
      EVP_DigestUpdate(ctx, d.pieces[i]->data(), kPiece);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, md, &length);
    EVP_MD_CTX_free(ctx);
    digests.insert(digests.end(), md, md + length);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(digests.data(), digests.size(), md, &length, EVP_sha1(), nullptr);
  FileHash key{};
  std::memcpy(key.bytes, md, sizeof key.bytes);
  return key;
}

const Download& TheDownload() {
  static const Download download;
  return download;
}

double PlainSeekAndWrite(const std::string& path, const Download& d) {
  const Clock::time_point start = Clock::now();
  FILE* file = std::fopen(path.c_str(), "wb+");
  if (file == nullptr) std::abort();
  for (std::uint32_t index : d.order) {
    if (fseeko(file, static_cast<off_t>(index) * kPiece, SEEK_SET) != 0) std::abort();
    if (std::fwrite(d.pieces[index]->data(), 1, kPiece, file) != kPiece) std::abort();
  }
  std::fclose(file);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Posts the whole download and returns the seconds until the record of the request
// awaited (the last write, or the completion) arrived.
double ThroughModule(const FileHash& key, std::uint32_t file_size, const Download& d,
                     bool await_completion) {
  IQuorbel* module = g_running->module;
  BenchSink& sink = g_running->sink;
  // The create request, answered before the clock starts.
  const std::uint32_t open = module->OpenCacheFile(&key, file_size, kPiece, 16, "", {}, 0);
  sink.Await(open, EVENT_FILE_CREATE);
  sink.Wait();

  const Clock::time_point start = Clock::now();
  std::uint32_t last = 0;
  for (std::size_t i = 0; i < d.order.size(); ++i) {
    const std::uint32_t index = d.order[i];
    const std::uint32_t id =
        module->WriteCacheFile(&key, index * kPiece, kPiece, d.pieces[index], 0);
    if (i == 0) {
      // Posting is far faster than writing: the last id is known in advance.
      last = id + static_cast<std::uint32_t>(d.order.size()) - 1;
      sink.Await(last, await_completion ? EVENT_FILE_COMPLETE : EVENT_FILE_WRITE);
    }
  }
  const Clock::time_point end = sink.Wait();
  return std::chrono::duration<double>(end - start).count();
}

void BM_DownloadThroughModuleVsPlainWrites(benchmark::State& state) {
  const Download& d = TheDownload();
  const std::string plain = g_running->dir + "/plain.bin";
  double module_seconds = 0, plain_seconds = 0;
  std::uint8_t round = 0;
  for (auto _ : state) {
    const FileHash key = KeyOf(static_cast<std::uint8_t>(100 + round++));
    // Alternate which of the two goes first, so neither always finds a warmer cache.
    double m = 0, p = 0;
    if (round % 2 == 0) {
      m = ThroughModule(key, (kPieces + 1) * kPiece, d, false);
      p = PlainSeekAndWrite(plain, d);
    } else {
      p = PlainSeekAndWrite(plain, d);
      m = ThroughModule(key, (kPieces + 1) * kPiece, d, false);
    }
    state.SetIterationTime(m);
    module_seconds += m;
    plain_seconds += p;
    state.PauseTiming();
    g_running->ForgetFile(key);
    std::remove(plain.c_str());
    state.ResumeTiming();
  }
  const double mib = static_cast<double>(kPieces) * kPiece / (1024.0 * 1024.0) *
                     static_cast<double>(state.iterations());
  state.counters["module_MiB_per_s"] = mib / module_seconds;
  state.counters["plain_MiB_per_s"] = mib / plain_seconds;
  state.counters["module_vs_plain"] = plain_seconds / module_seconds;
  state.counters["failed_writes"] = static_cast<double>(g_running->sink.failures());
}
BENCHMARK(BM_DownloadThroughModuleVsPlainWrites)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// The same download into a file of exactly 1024 pieces with the matching key: timed
// to the completion record, so the final integrity check (256 MiB of SHA-1) is in.
void BM_DownloadWithIntegrityCheck(benchmark::State& state) {
  const Download& d = TheDownload();
  static const FileHash key = KeyOfDownload(d);
  double total = 0;
  for (auto _ : state) {
    const double seconds = ThroughModule(key, kPieces * kPiece, d, true);
    state.SetIterationTime(seconds);
    total += seconds;
    state.PauseTiming();
    g_running->ForgetFile(key);
    state.ResumeTiming();
  }
  const double mib = static_cast<double>(kPieces) * kPiece / (1024.0 * 1024.0) *
                     static_cast<double>(state.iterations());
  state.counters["MiB_per_s_with_check"] = mib / total;
}
BENCHMARK(BM_DownloadWithIntegrityCheck)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// ---------------------------------------------------------------------------
// Post to OnEvent on an idle worker, against a value handed to a waiting thread through
// a condition variable, measured in alternation: each sample of the module is followed
// by one of the reference. The post lands at a random moment of the worker's idle
// pause, which the posting ends. Counters: median and p99 of each in microseconds, and
// each quantile of the module over the reference's.

// A thread that waits on a condition variable for a value and notes when it woke.
class HandoffReference {
 public:
  HandoffReference() : worker_([this] { Serve(); }) {}
  ~HandoffReference() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  // Seconds from the hand-off to the waiting thread's wake-up.
  double Once() {
    std::unique_lock<std::mutex> lock(mutex_);
    const Clock::time_point start = Clock::now();
    posted_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_; });
    done_ = false;
    return std::chrono::duration<double>(handed_ - start).count();
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return posted_ || quit_; });
      if (quit_) return;
      posted_ = false;
      handed_ = Clock::now();
      done_ = true;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool posted_ = false, done_ = false, quit_ = false;
  Clock::time_point handed_;
  std::thread worker_;
};

void BM_PostToOnEventIdleWorkerVsHandoff(benchmark::State& state) {
  IQuorbel* module = g_running->module;
  BenchSink& sink = g_running->sink;
  const FileHash key = KeyOf(200);
  HandoffReference reference;
  std::mt19937 rng(7);
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 20000));
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    // The id is known before the call returns: it is the one after the last.
    const std::uint32_t id = module->CloseCacheFile(&key, 0);
    sink.Await(id, EVENT_FILE_CLOSE);
    const double seconds = std::chrono::duration<double>(sink.Wait() - start).count();
    state.SetIterationTime(seconds);
    ours.push_back(seconds);
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 20000));
    theirs.push_back(reference.Once());
    state.ResumeTiming();
  }
  const double our_median = Quantile(ours, 0.5), our_p99 = Quantile(ours, 0.99);
  const double their_median = Quantile(theirs, 0.5), their_p99 = Quantile(theirs, 0.99);
  state.counters["module_median_us"] = our_median * 1e6;
  state.counters["module_p99_us"] = our_p99 * 1e6;
  state.counters["handoff_median_us"] = their_median * 1e6;
  state.counters["handoff_p99_us"] = their_p99 * 1e6;
  state.counters["median_ratio"] = our_median / their_median;
  state.counters["p99_ratio"] = our_p99 / their_p99;
}
BENCHMARK(BM_PostToOnEventIdleWorkerVsHandoff)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);

// ---------------------------------------------------------------------------
// 64 MiB read as 256 KiB ReadCacheFile requests one at a time, each posted from the
// previous one's OnEvent, against the same reads through ReadCacheFileSync on the
// host's thread; timed in alternation. Counter `ratio`: requests' throughput over the
// synchronous reads'.

constexpr std::uint32_t kStreamBytes = 64u << 20;
constexpr std::uint32_t kStreamRead = 256u << 10;

struct Stream {
  IQuorbel* module;
  FileHash key;
  std::uint32_t next_offset = 0;
  std::uint32_t last_id = 0;
  std::atomic<std::uint32_t> failed{0};
};

void PostNextRead(Event* event, void* raw) {
  auto* stream = static_cast<Stream*>(raw);
  if (EventType(event) != EVENT_FILE_READ) return;
  if (static_cast<CFileReadEvent*>(event)->length != kStreamRead) stream->failed.fetch_add(1);
  if (stream->next_offset >= kStreamBytes) return;
  stream->last_id = stream->module->ReadCacheFile(&stream->key, stream->next_offset, kStreamRead, 0);
  stream->next_offset += kStreamRead;
}

void BM_StreamedReadRequestsVsSyncReads(benchmark::State& state) {
  IQuorbel* module = g_running->module;
  BenchSink& sink = g_running->sink;
  static const FileHash key = [&] {
    // A complete 64 MiB file: every read of it is served.
    const FileHash k = KeyOf(210);
    const std::uint32_t open = module->OpenCacheFile(&k, kStreamBytes, kStreamRead, 4, "", {}, 0);
    sink.Await(open, EVENT_FILE_CREATE);
    sink.Wait();
    SharedBuffer piece(new std::vector<std::uint8_t>(kStreamRead, 0x3c));
    std::uint32_t id = 0;
    for (std::uint32_t at = 0; at < kStreamBytes; at += kStreamRead) {
      id = module->WriteCacheFile(&k, at, kStreamRead, piece, 0);
    }
    sink.Await(id, EVENT_FILE_WRITE);
    sink.Wait();
    return k;
  }();
  std::vector<std::uint8_t> buffer(kStreamRead);
  double requests_seconds = 0, sync_seconds = 0;
  std::uint32_t sync_failed = 0;
  Stream stream{module, key};
  for (auto _ : state) {
    stream.next_offset = kStreamRead;
    stream.last_id = 0;
    sink.SetHook(&PostNextRead, &stream);
    const Clock::time_point start = Clock::now();
    const std::uint32_t first = module->ReadCacheFile(&key, 0, kStreamRead, 0);
    // The whole chain's last id is known in advance: ids are consecutive.
    sink.Await(first + kStreamBytes / kStreamRead - 1, EVENT_FILE_READ);
    const Clock::time_point end = sink.Wait();
    sink.SetHook(nullptr, nullptr);
    requests_seconds += bench::Seconds(end - start);

    const Clock::time_point sync_start = Clock::now();
    for (std::uint32_t at = 0; at < kStreamBytes; at += kStreamRead) {
      if (module->ReadCacheFileSync(&key, at, kStreamRead, buffer.data()) != kStreamRead) ++sync_failed;
    }
    sync_seconds += bench::Seconds(Clock::now() - sync_start);
    state.SetIterationTime(bench::Seconds(end - start));
  }
  const double mib = static_cast<double>(kStreamBytes) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["requests_MiB_per_s"] = mib / requests_seconds;
  state.counters["sync_MiB_per_s"] = mib / sync_seconds;
  state.counters["ratio"] = sync_seconds / requests_seconds;
  state.counters["failed_reads"] = static_cast<double>(stream.failed.load() + sync_failed);
}
BENCHMARK(BM_StreamedReadRequestsVsSyncReads)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_running = new Running;
  g_reference = new ReferenceQueue;
  benchmark::RunSpecifiedBenchmarks();
  delete g_reference;
  delete g_running;
  benchmark::Shutdown();
  return 0;
}
