// Cache file benchmarks, each against a reference timed in the same run:
//  - the integrity check of a complete 1 GiB data file in the page cache against
//    OpenSSL's SHA-1 over the same bytes, read the same way (1 MiB blocks through the
//    platform layer), timed in alternation, on the calling thread alone (no hashing
//    pool; bench/check_bench.cpp times the check with its threads); counter `ratio` is
//    check / OpenSSL throughput;
//  - the peak memory of the check for chunk lengths of 1 MiB and 1 GiB, on one and on
//    eight hashing threads (growth of the process's peak resident size during one
//    check with a fresh pool);
//  - the cost of a piece write followed by Close with its syncs, against the same write
//    followed by an info file written in place without any sync.
//
// The data file lives in $QUORBEL_BENCH_DIR (default: the system's temporary
// directory) and is removed when the program ends.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "store/cache_file.h"
#include "store/cache_directory/info_format.h"
#include "util/file_hash_util.h"
#include "util/hashing_pool.h"
#include "util/sha1.h"

// Heap bytes in use and their peak, counted by the replaced global operator new below,
// so the check's own allocations can be measured whatever the allocator keeps resident.
std::atomic<std::int64_t> g_heap_in_use{0};
std::atomic<std::int64_t> g_heap_peak{0};

namespace {

constexpr std::size_t kHeader = alignof(std::max_align_t);

void* CountedAllocate(std::size_t size) {
  void* raw = std::malloc(size + kHeader);
  if (raw == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(raw) = size;
  const std::int64_t now = g_heap_in_use.fetch_add(static_cast<std::int64_t>(size)) +
                           static_cast<std::int64_t>(size);
  std::int64_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(raw) + kHeader;
}

void CountedFree(void* p) {
  if (p == nullptr) return;
  void* raw = static_cast<char*>(p) - kHeader;
  g_heap_in_use.fetch_sub(static_cast<std::int64_t>(*static_cast<std::size_t*>(raw)));
  std::free(raw);
}

}  // namespace

void* operator new(std::size_t size) { return CountedAllocate(size); }
void* operator new[](std::size_t size) { return CountedAllocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return CountedAllocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return CountedAllocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedFree(p); }

namespace {

namespace fs = std::filesystem;
using quorbel::CCacheFile;

constexpr std::uint32_t kFileSize = 1u << 30;
constexpr std::uint32_t kPieceSize = 256u << 10;
constexpr std::uint32_t kPieces = kFileSize / kPieceSize;
constexpr std::size_t kBlock = 1u << 20;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Peak resident size since the last reset (Linux: /proc/self/clear_refs and VmHWM).
bool ResetPeakMemory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

std::int64_t PeakMemoryBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

class Sha1 {
 public:
  Sha1() : ctx_(EVP_MD_CTX_new()) { Reset(); }
  ~Sha1() { EVP_MD_CTX_free(ctx_); }
  void Reset() { EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr); }
  void Update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  void Final(std::uint8_t out[20]) {
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, out, &size);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// One complete 1 GiB cached file, written through CCacheFile, under two keys: chunks of
// 4 pieces (1 MiB) and of 4096 pieces (1 GiB). The second has a copy of the first's
// data file and a hand-written info file.
class BigFile {
 public:
  static BigFile& Get() {
    static BigFile file;
    return file;
  }

  ~BigFile() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  bool ok() const { return ok_; }
  const std::string& small_dir() const { return small_dir_; }
  const std::string& large_dir() const { return large_dir_; }
  const FileHash& small_key() const { return small_key_; }
  const FileHash& large_key() const { return large_key_; }
  std::string DataPath() const {
    return small_dir_ + "/" + quorbel::FileHashToString(small_key_) + ".dat";
  }

 private:
  BigFile() {
    const char* base = std::getenv("QUORBEL_BENCH_DIR");
    std::string pattern =
        ((base != nullptr ? fs::path(base) : fs::temp_directory_path()) / "qb-store-bench-")
            .string() +
        std::to_string(static_cast<long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
    root_ = pattern;
    small_dir_ = root_ + "/small";
    large_dir_ = root_ + "/large";
    std::error_code error;
    fs::create_directories(small_dir_, error);
    fs::create_directories(large_dir_, error);
    if (error) return;

    // The content and both keys, computed with OpenSSL in one pass.
    std::vector<std::uint8_t> content(kFileSize);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < content.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&content[i], &x, 8);
    }
    Sha1 chunk, small_top, whole;
    std::uint8_t digest[20];
    for (std::size_t pos = 0; pos < content.size(); pos += kBlock) {
      chunk.Reset();
      chunk.Update(&content[pos], kBlock);
      chunk.Final(digest);
      small_top.Update(digest, 20);
      whole.Update(&content[pos], kBlock);
    }
    small_top.Final(small_key_.bytes);
    whole.Final(digest);
    Sha1 large_top;
    large_top.Update(digest, 20);
    large_top.Final(large_key_.bytes);

    {
      auto file = CCacheFile::Create(small_dir_, small_key_, kFileSize, kPieceSize, 4);
      if (file == nullptr) return;
      for (std::uint32_t i = 0; i < kPieces; ++i) {
        if (file->Write(i * kPieceSize, &content[std::size_t{i} * kPieceSize], kPieceSize) !=
            kPieceSize) {
          return;
        }
      }
      if (!file->IsComplete()) return;
    }

    // The second key: same bytes, chunks of 4096 pieces.
    const std::string stem = quorbel::FileHashToString(large_key_);
    // A copy, not a second link: the cache opens only data files with one name.
    fs::copy_file(DataPath(), large_dir_ + "/" + stem + ".dat", error);
    if (error) return;
    // Laid out in a buffer of its final size: the key, three 32-bit fields, the 64-bit
    // time of last use, then each bitmap as its byte count and its bytes, all set.
    // (Growing the vector field by field makes g++ 12 at -O3 report a false
    // -Warray-bounds inside vector::insert.)
    constexpr std::uint32_t kBitmapBytes = kPieces / 8;
    std::vector<std::uint8_t> info(20 + 3 * 4 + 8 + 2 * (4 + kBitmapBytes), 0xff);
    std::uint8_t* at = info.data();
    std::memcpy(at, large_key_.bytes, 20);
    at += 20;
    for (std::uint32_t field : {kFileSize, kPieceSize, kPieces}) {
      quorbel::cache_directory::PutU32(at, field);
      at += 4;
    }
    quorbel::cache_directory::PutU64(at, 0);
    at += 8;
    for (int bitmap = 0; bitmap < 2; ++bitmap) {
      quorbel::cache_directory::PutU32(at, kBitmapBytes);
      at += 4 + kBitmapBytes;
    }
    std::ofstream out(large_dir_ + "/" + stem + ".info", std::ios::binary);
    out.write(reinterpret_cast<const char*>(info.data()), static_cast<std::streamsize>(info.size()));
    ok_ = out.good();
  }

  bool ok_ = false;
  std::string root_, small_dir_, large_dir_;
  FileHash small_key_{}, large_key_{};
};

// OpenSSL's SHA-1 over the data file, read as the check reads it.
bool OpenSslOverFile(const std::string& path, std::vector<std::uint8_t>& buffer) {
  std::FILE* file = quorbel::platform::OpenFile(path, "rb");
  if (file == nullptr) return false;
  Sha1 sha;
  for (;;) {
    std::size_t got = quorbel::platform::ReadBytes(file, buffer.data(), buffer.size());
    sha.Update(buffer.data(), got);
    if (got < buffer.size()) break;
  }
  std::uint8_t digest[20];
  sha.Final(digest);
  benchmark::DoNotOptimize(digest);
  quorbel::platform::CloseFile(file);
  return true;
}

// Arg 0: CSHA picks its routine (SHA instructions where present); 1: portable routine.
void BM_CheckVsOpenSsl(benchmark::State& state) {
  BigFile& big = BigFile::Get();
  if (!big.ok()) {
    state.SkipWithError("could not build the 1 GiB cached file");
    return;
  }
  quorbel::CSHA::SelectEngineForTesting(state.range(0) == 0 ? quorbel::CSHA::Engine::kAuto
                                                  : quorbel::CSHA::Engine::kPortable);
  state.SetLabel(quorbel::CSHA::UsingHardware() ? "SHA instructions" : "portable");
  auto file = CCacheFile::OpenExisting(big.small_dir(), big.small_key());
  std::vector<std::uint8_t> buffer(kBlock);
  if (file == nullptr || !file->IsComplete() || !OpenSslOverFile(big.DataPath(), buffer)) {
    state.SkipWithError("setup failed");
    return;
  }
  double check_seconds = 0, reference_seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    file->OpenAndVerify();
    auto t1 = std::chrono::steady_clock::now();
    OpenSslOverFile(big.DataPath(), buffer);
    auto t2 = std::chrono::steady_clock::now();
    check_seconds += Seconds(t1 - t0);
    reference_seconds += Seconds(t2 - t1);
    if (!file->IsComplete()) state.SkipWithError("check failed");
  }
  const double bytes = static_cast<double>(kFileSize) * static_cast<double>(state.iterations());
  state.counters["check_GiBps"] = bytes / check_seconds / (1 << 30);
  state.counters["openssl_GiBps"] = bytes / reference_seconds / (1 << 30);
  state.counters["ratio"] = reference_seconds / check_seconds;
  quorbel::CSHA::SelectEngineForTesting(quorbel::CSHA::Engine::kAuto);
}
BENCHMARK(BM_CheckVsOpenSsl)->Arg(0)->Arg(1)->Iterations(4)->Unit(benchmark::kMillisecond);

// Args: chunk length in MiB (1 or 1024), hashing threads. Each iteration checks with a
// fresh pool, so that the helpers' blocks, the read-ahead ring and the digest slots are
// all allocated (and touched) during the check. Counters: growth of the process's peak
// resident size (page-aligned blocks included; the file's bytes stay in the page
// cache), and the bytes taken through operator new.
void BM_CheckPeakMemory(benchmark::State& state) {
  BigFile& big = BigFile::Get();
  if (!big.ok()) {
    state.SkipWithError("could not build the 1 GiB cached file");
    return;
  }
  const bool large = state.range(0) != 1;
  const unsigned threads = static_cast<unsigned>(state.range(1));
  std::int64_t worst_rss = 0, worst_heap = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto pool = std::make_unique<quorbel::CHashingPool>(threads);
    const quorbel::CheckContext check{nullptr, pool.get()};
    if (!ResetPeakMemory()) {
      state.SkipWithError("peak memory not measurable");
      break;
    }
    const std::int64_t rss_before = PeakMemoryBytes();
    const std::int64_t heap_before = g_heap_in_use.load();
    g_heap_peak.store(heap_before);
    state.ResumeTiming();
    auto file = large ? CCacheFile::OpenExisting(big.large_dir(), big.large_key(), &check)
                      : CCacheFile::OpenExisting(big.small_dir(), big.small_key(), &check);
    state.PauseTiming();
    worst_rss = std::max(worst_rss, PeakMemoryBytes() - rss_before);
    worst_heap = std::max(worst_heap, g_heap_peak.load() - heap_before);
    if (file == nullptr || !file->IsComplete()) state.SkipWithError("check failed");
    file.reset();
    pool.reset();
    state.ResumeTiming();
  }
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(worst_rss) / 1024;
  state.counters["peak_heap_KiB"] = static_cast<double>(worst_heap) / 1024;
  state.counters["chunk_MiB"] = static_cast<double>(state.range(0));
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_CheckPeakMemory)
    ->Args({1, 1})
    ->Args({1024, 1})
    ->Args({1, 8})
    ->Args({1024, 8})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// A piece write and Close (data file synced, info written to a temporary, synced,
// renamed, directory synced), against the same write followed by the info file written
// in place with no sync at all. Arg: piece size in KiB.
void BM_WriteAndClose(benchmark::State& state) {
  const std::uint32_t piece = static_cast<std::uint32_t>(state.range(0)) << 10;
  const std::uint32_t pieces = 256;
  const char* base = std::getenv("QUORBEL_BENCH_DIR");
  const fs::path dir = (base != nullptr ? fs::path(base) : fs::temp_directory_path()) /
                       ("qb-store-close-" + std::to_string(state.range(0)));
  std::error_code error;
  fs::create_directories(dir, error);
  FileHash key;
  for (int i = 0; i < 20; ++i) key.bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  auto file = CCacheFile::Create(dir.string(), key, piece * pieces, piece, 4);
  if (file == nullptr) {
    state.SkipWithError("cannot create the file");
    return;
  }
  const std::string data_path = file->GetPath(quorbel::PATH_DATA);
  const std::string plain_info = (dir / "plain.info").string();
  std::vector<std::uint8_t> bytes(piece, 0x5a);
  std::vector<std::uint8_t> info(48 + 2 * pieces / 8, 0x11);
  double write_seconds = 0, close_seconds = 0, reference_seconds = 0;
  std::uint32_t next = 0;
  for (auto _ : state) {
    const std::uint32_t offset = (next++ % (pieces - 1)) * piece;  // never completes
    auto t0 = std::chrono::steady_clock::now();
    if (file->Write(offset, bytes.data(), piece) != piece) state.SkipWithError("write failed");
    auto tw = std::chrono::steady_clock::now();
    file->Close();
    auto t1 = std::chrono::steady_clock::now();
    // The reference: the same bytes to the data file, then the info file rewritten in
    // place, nothing synced.
    std::FILE* data = quorbel::platform::OpenFile(data_path, "rb+");
    quorbel::platform::SeekTo(data, offset);
    quorbel::platform::WriteBytes(data, bytes.data(), bytes.size());
    std::FILE* plain = quorbel::platform::OpenFile(plain_info, "wb+");
    quorbel::platform::WriteBytes(plain, info.data(), info.size());
    quorbel::platform::CloseFile(plain);
    quorbel::platform::CloseFile(data);
    auto t2 = std::chrono::steady_clock::now();
    write_seconds += Seconds(tw - t0);
    close_seconds += Seconds(t1 - tw);
    reference_seconds += Seconds(t2 - t1);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["write_us"] = write_seconds / n * 1e6;
  state.counters["close_us"] = close_seconds / n * 1e6;
  state.counters["unsynced_write_and_info_us"] = reference_seconds / n * 1e6;
  state.counters["ratio"] = (write_seconds + close_seconds) / reference_seconds;
  file->Delete();
  file.reset();
  fs::remove_all(dir, error);
}
BENCHMARK(BM_WriteAndClose)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

// Close of a file with nothing written since the last save: no data sync is needed, only
// the info file's temporary, its sync, the rename and the directory sync.
void BM_CloseUnchanged(benchmark::State& state) {
  const char* base = std::getenv("QUORBEL_BENCH_DIR");
  const fs::path dir = (base != nullptr ? fs::path(base) : fs::temp_directory_path()) /
                       "qb-store-close-unchanged";
  std::error_code error;
  fs::create_directories(dir, error);
  FileHash key;
  for (int i = 0; i < 20; ++i) key.bytes[i] = static_cast<std::uint8_t>(i * 17 + 3);
  auto file = CCacheFile::Create(dir.string(), key, 1u << 26, 1u << 18, 4);
  if (file == nullptr) {
    state.SkipWithError("cannot create the file");
    return;
  }
  for (auto _ : state) file->Close();
  file->Delete();
  file.reset();
  fs::remove_all(dir, error);
}
BENCHMARK(BM_CloseUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
