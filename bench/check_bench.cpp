// The content check of a complete 1 GiB file in the page cache, through the public
// header, against OpenSSL's SHA-1 on one core over the same bytes (read the same way:
// 1 MiB positional reads into a page-aligned buffer), timed in alternation:
//  - BM_CheckOnOpen: a request that opens the file runs the check. Its first iteration
//    is the first check of this process (run the program afresh to see it); counters
//    give the first check and the later ones apart (the first_* counters appear in the
//    first repetition only).
//  - BM_CheckAfterLastWrite: the write of the last piece runs the check; a 16 KiB read
//    of another file posted right behind that write waits for it. The same is timed
//    with one hashing thread (QUORBEL_CHECK_THREADS=1) in the same run.
// The hashing threads are what QUORBEL_CHECK_THREADS or the CPU affinity give the
// process (run it under `taskset -c 0,1` for two cores). Counters named ratio are the
// check's throughput over OpenSSL's.
//
// The files live in $QUORBEL_BENCH_DIR (default: the system's temporary directory) and
// are removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_files.h"
#include "bench_host.h"
#include "quorbel/quorbel.h"

namespace {

using bench::Clock;
using bench::Seconds;

constexpr std::uint32_t kFileSize = 1u << 30;
constexpr std::uint32_t kPiece = 256u << 10;
constexpr std::uint32_t kChunkPieces = 4;  // 1 MiB chunks
constexpr std::uint32_t kChunk = kPiece * kChunkPieces;
constexpr std::uint32_t kSmallSize = 1u << 20;  // the file read behind the last write

// The cache directory with the 1 GiB file (key big) and a small one, both complete,
// written by hand so that no check has run in this process before the benchmarks.
struct Files {
  std::string dir = bench::MakeTempDir("quorbel-check-bench");
  FileHash big{}, small{};
  bool ok = false;

  Files() {
    const std::vector<std::uint8_t> content = bench::XorshiftContent(kFileSize);
    big = bench::KeyOfChunks(content.data(), kFileSize, kChunk);
    small = bench::KeyOfChunks(content.data(), kSmallSize, kChunk);
    ok = bench::WriteDataFile(dir, big, content.data(), kFileSize) &&
         bench::WriteDataFile(dir, small, content.data(), kSmallSize) &&
         bench::WriteInfoFile(dir, big, kFileSize, kPiece, kChunkPieces, false) &&
         bench::WriteInfoFile(dir, small, kSmallSize, kPiece, kChunkPieces, false);
  }
  ~Files() { bench::RemoveDir(dir); }

  std::string DataPath(const FileHash& key) const { return dir + "/" + bench::Hex(key) + ".dat"; }
};

Files* g_files = nullptr;
bench::Running* g_running = nullptr;

// OpenSSL on this thread over the data file, read as the check reads it; seconds.
double ReferenceSeconds(const std::string& path, const FileHash& expected) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  void* raw = nullptr;
  if (fd < 0 || ::posix_memalign(&raw, 4096, kChunk) != 0) std::abort();
  std::unique_ptr<std::uint8_t, void (*)(void*)> buffer(static_cast<std::uint8_t*>(raw), &std::free);
  EVP_MD_CTX* top = EVP_MD_CTX_new();
  EVP_MD_CTX* part = EVP_MD_CTX_new();
  const Clock::time_point start = Clock::now();
  EVP_DigestInit_ex(top, EVP_sha1(), nullptr);
  for (off_t at = 0;; at += kChunk) {
    const ssize_t got = ::pread(fd, buffer.get(), kChunk, at);
    if (got <= 0) break;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestInit_ex(part, EVP_sha1(), nullptr);
    EVP_DigestUpdate(part, buffer.get(), static_cast<std::size_t>(got));
    EVP_DigestFinal_ex(part, digest, &length);
    EVP_DigestUpdate(top, digest, length);
  }
  FileHash key{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(top, key.bytes, &length);
  const double seconds = Seconds(Clock::now() - start);
  EVP_MD_CTX_free(part);
  EVP_MD_CTX_free(top);
  ::close(fd);
  if (std::memcmp(key.bytes, expected.bytes, 20) != 0) std::abort();
  return seconds;
}

unsigned AffinityCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 0;
}

void Label(benchmark::State& state) {
  const char* threads = std::getenv("QUORBEL_CHECK_THREADS");
  state.SetLabel(std::string("QUORBEL_CHECK_THREADS=") + (threads != nullptr ? threads : "unset") +
                 ", " + std::to_string(AffinityCores()) + " cores");
}

// A request that opens the complete file runs its check; seconds from posting it to
// its record, which must find every piece valid.
double CheckOnOpenSeconds(IQuorbel* module, bench::BenchSink& sink) {
  const Clock::time_point start = Clock::now();
  const std::uint32_t id = module->GetHaveBitmap(&g_files->big, 0);
  sink.Await(id, EVENT_HAVE_BITMAP);
  const double seconds = Seconds(sink.Wait() - start);
  const std::uint32_t valid = module->GetValidBitmap(&g_files->big, 0);
  sink.Await(valid, EVENT_VALID_BITMAP);
  sink.Wait();
  if (!sink.all_set()) std::abort();
  return seconds;
}

void BM_CheckOnOpen(benchmark::State& state) {
  if (!g_files->ok) {
    state.SkipWithError("could not write the files");
    return;
  }
  Label(state);
  IQuorbel* module = g_running->module;
  std::vector<double> checks, references;
  // Only the first iteration of the first run is the first check of the process; a
  // later repetition restarts the module before every check.
  static bool process_checked = false;
  const bool has_first = !process_checked;
  process_checked = true;
  for (auto _ : state) {
    // A fresh table, so that the request opens the file; the first time also a fresh
    // process: nothing has been checked in it yet.
    if (!checks.empty() || !has_first) g_running->Restart();
    const double check = CheckOnOpenSeconds(module, g_running->sink);
    state.SetIterationTime(check);
    checks.push_back(check);
    references.push_back(ReferenceSeconds(g_files->DataPath(g_files->big), g_files->big));
  }
  // The later checks: all but the process's first.
  const std::size_t later_from = has_first ? 1 : 0;
  double rest = 0, reference = 0;
  for (std::size_t i = later_from; i < checks.size(); ++i) rest += checks[i];
  for (double r : references) reference += r;
  rest /= static_cast<double>(checks.size() - later_from);
  reference /= static_cast<double>(references.size());
  const double gib = static_cast<double>(kFileSize) / (1u << 30);
  state.counters["later_GiBps"] = gib / rest;
  state.counters["openssl_GiBps"] = gib / reference;
  state.counters["later_ratio"] = reference / rest;
  if (has_first) {
    state.counters["first_GiBps"] = gib / checks[0];
    state.counters["first_ratio"] = reference / checks[0];
    state.counters["first_vs_second"] = checks[1] / checks[0];
  }
}
BENCHMARK(BM_CheckOnOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// When the records of one round arrived, seen by the sink's hook on the worker thread.
struct Round {
  std::uint32_t write_id = 0, read_id = 0;
  std::atomic<std::int64_t> write_at{0}, complete_at{0}, read_at{0};
};

void NoteArrival(Event* event, void* raw) {
  auto* round = static_cast<Round*>(raw);
  const std::int64_t now = Clock::now().time_since_epoch().count();
  const std::uint32_t type = EventType(event);
  if (type == EVENT_FILE_WRITE && static_cast<CBaseEvent*>(event)->request_id == round->write_id &&
      static_cast<CBaseEvent*>(event)->result == 1) {
    round->write_at = now;
  } else if (type == EVENT_FILE_COMPLETE &&
             static_cast<CBaseEvent*>(event)->request_id == round->write_id) {
    round->complete_at = now;
  } else if (type == EVENT_FILE_READ &&
             static_cast<CFileReadEvent*>(event)->request_id == round->read_id &&
             static_cast<CFileReadEvent*>(event)->length == 16384) {
    round->read_at = now;
  }
}

struct LastWrite {
  double check_seconds;  // from posting the last write to its record
  double read_seconds;   // from posting the read behind it to the read's record
};

// With every piece but the last stored: opens the file, writes the last piece and
// posts a 16 KiB read of the small file right behind it.
LastWrite LastWriteRound(const std::vector<std::uint8_t>& last_piece) {
  IQuorbel* module = g_running->module;
  bench::BenchSink& sink = g_running->sink;
  module->Uninit();
  if (!bench::WriteInfoFile(g_files->dir, g_files->big, kFileSize, kPiece, kChunkPieces, true)) {
    std::abort();
  }
  if (module->Init(0, &sink, 0, 0) != 1) std::abort();
  const std::uint32_t open = module->OpenCacheFile(&g_files->big, kFileSize, kPiece, kChunkPieces, "", {}, 0);
  sink.Await(open, EVENT_FILE_CREATE);
  sink.Wait();
  const std::uint32_t small = module->GetHaveBitmap(&g_files->small, 0);  // in the table
  sink.Await(small, EVENT_HAVE_BITMAP);
  sink.Wait();

  Round round;
  sink.SetHook(&NoteArrival, &round);
  SharedBuffer bytes(new std::vector<std::uint8_t>(last_piece));
  // Ids are consecutive: both are known before the posts return.
  round.write_id = module->GetValidBitmap(&g_files->small, 0) + 1;
  round.read_id = round.write_id + 1;
  sink.Await(round.write_id - 1, EVENT_VALID_BITMAP);
  sink.Wait();
  const Clock::time_point write_posted = Clock::now();
  module->WriteCacheFile(&g_files->big, kFileSize - kPiece, kPiece, bytes, 0);
  const Clock::time_point read_posted = Clock::now();
  module->ReadCacheFile(&g_files->small, 0, 16384, 0);
  sink.Await(round.read_id, EVENT_FILE_READ);
  sink.Wait();
  sink.SetHook(nullptr, nullptr);
  if (round.write_at == 0 || round.complete_at == 0 || round.read_at == 0) std::abort();
  const Clock::time_point write_at{Clock::duration(round.write_at.load())};
  const Clock::time_point read_at{Clock::duration(round.read_at.load())};
  return {Seconds(write_at - write_posted), Seconds(read_at - read_posted)};
}

void BM_CheckAfterLastWrite(benchmark::State& state) {
  if (!g_files->ok) {
    state.SkipWithError("could not write the files");
    return;
  }
  Label(state);
  std::vector<std::uint8_t> last_piece(kPiece);
  {
    std::FILE* f = std::fopen(g_files->DataPath(g_files->big).c_str(), "rb");
    if (f == nullptr || std::fseek(f, kFileSize - kPiece, SEEK_SET) != 0 ||
        std::fread(last_piece.data(), 1, kPiece, f) != kPiece) {
      std::abort();
    }
    std::fclose(f);
  }
  const char* set = std::getenv("QUORBEL_CHECK_THREADS");
  const std::string configured = set != nullptr ? set : "";
  double check = 0, read = 0, one_check = 0, one_read = 0, reference = 0;
  for (auto _ : state) {
    const LastWrite ours = LastWriteRound(last_piece);
    reference += ReferenceSeconds(g_files->DataPath(g_files->big), g_files->big);
    // The same with one hashing thread (taken up by the next Init).
    setenv("QUORBEL_CHECK_THREADS", "1", 1);
    const LastWrite one = LastWriteRound(last_piece);
    if (configured.empty()) {
      unsetenv("QUORBEL_CHECK_THREADS");
    } else {
      setenv("QUORBEL_CHECK_THREADS", configured.c_str(), 1);
    }
    check += ours.check_seconds;
    read += ours.read_seconds;
    one_check += one.check_seconds;
    one_read += one.read_seconds;
    state.SetIterationTime(ours.check_seconds);
  }
  const double n = static_cast<double>(state.iterations());
  const double gib = static_cast<double>(kFileSize) / (1u << 30);
  state.counters["check_GiBps"] = gib * n / check;
  state.counters["one_thread_GiBps"] = gib * n / one_check;
  state.counters["openssl_GiBps"] = gib * n / reference;
  state.counters["ratio"] = reference / check;
  state.counters["one_thread_ratio"] = reference / one_check;
  state.counters["read_behind_ms"] = read / n * 1e3;
  state.counters["read_behind_one_thread_ms"] = one_read / n * 1e3;
  state.counters["read_behind_speedup"] = one_read / read;
}
BENCHMARK(BM_CheckAfterLastWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_files = new Files;
  // Into the page cache, and a check of the reference against the key.
  if (g_files->ok) ReferenceSeconds(g_files->DataPath(g_files->big), g_files->big);
  g_running = new bench::Running(g_files->dir);
  benchmark::RunSpecifiedBenchmarks();
  delete g_running;
  delete g_files;
  benchmark::Shutdown();
  return 0;
}
