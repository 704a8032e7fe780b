// `quorbel hash` of a 1 GiB file in the page cache against `sha1sum` of the same file,
// the two commands run in alternation as child processes, output to /dev/null.
// Counters: the throughput of each, and `ratio`, sha1sum's time over quorbel's (the
// target is at least 4 with the default layout and threads). Before timing, the key
// quorbel prints is checked against one computed here with OpenSSL.
//
// The file lives in $QUORBEL_BENCH_DIR (default: the system's temporary directory)
// and is removed when the program ends.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileSize = std::size_t{1} << 30;
constexpr std::size_t kChunk = std::size_t{1} << 20;  // quorbel's default: 4 x 256 KiB

std::string Hex(const unsigned char* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// Runs argv with standard output into out_path (or /dev/null); its exit status, -1 if
// it could not be started.
int Run(const std::vector<std::string>& argv, const char* out_path = "/dev/null") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

double TimedRun(const std::vector<std::string>& argv, bool* ok) {
  const auto start = std::chrono::steady_clock::now();
  *ok = Run(argv) == 0 && *ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The 1 GiB file and its key, made once.
class BigFile {
 public:
  static BigFile& Get() {
    static BigFile file;
    return file;
  }
  ~BigFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  const std::string& key() const { return key_; }

 private:
  BigFile() {
    const char* dir = std::getenv("QUORBEL_BENCH_DIR");
    path_ = (fs::path(dir != nullptr ? dir : fs::temp_directory_path().string()) /
             ("quorbel-hash-bench-" + std::to_string(getpid())))
                .string();
    std::vector<unsigned char> chunk(kChunk);
    std::vector<unsigned char> digests;
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    std::ofstream out(path_, std::ios::binary);
    for (std::size_t at = 0; at < kFileSize; at += kChunk) {
      for (auto& b : chunk) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<unsigned char>(x);
      }
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(kChunk));
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      EVP_Digest(chunk.data(), chunk.size(), md, &n, EVP_sha1(), nullptr);
      digests.insert(digests.end(), md, md + n);
    }
    out.close();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(digests.data(), digests.size(), md, &n, EVP_sha1(), nullptr);
    key_ = Hex(md, n);
    ok_ = out.good();
  }

  bool ok_ = false;
  std::string path_;
  std::string key_;
};

void BM_HashCommandVsSha1sum(benchmark::State& state) {
  BigFile& big = BigFile::Get();
  if (!big.ok()) {
    state.SkipWithError("could not write the 1 GiB file");
    return;
  }
  const std::vector<std::string> quorbel = {QUORBEL_PROGRAM, "hash", big.path()};
  const std::vector<std::string> sha1sum = {"sha1sum", big.path()};
  // Warm-up, which also brings the file into the page cache, and the key check.
  const std::string printed = big.path() + ".key";
  bool ok = Run(quorbel, printed.c_str()) == 0 && Run(sha1sum) == 0;
  std::string line;
  std::getline(std::ifstream(printed), line);
  fs::remove(printed);
  if (!ok || line != big.key()) {
    state.SkipWithError(("quorbel hash printed '" + line + "', expected " + big.key()).c_str());
    return;
  }
  double quorbel_seconds = 0, sha1sum_seconds = 0;
  for (auto _ : state) {
    quorbel_seconds += TimedRun(quorbel, &ok);
    sha1sum_seconds += TimedRun(sha1sum, &ok);
  }
  if (!ok) state.SkipWithError("a command failed");
  const double bytes = static_cast<double>(kFileSize) * static_cast<double>(state.iterations());
  state.counters["quorbel_GiBps"] = bytes / quorbel_seconds / (1 << 30);
  state.counters["sha1sum_GiBps"] = bytes / sha1sum_seconds / (1 << 30);
  state.counters["ratio"] = sha1sum_seconds / quorbel_seconds;
}
BENCHMARK(BM_HashCommandVsSha1sum)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
