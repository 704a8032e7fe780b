// A cache of many files: N complete files of 8 KiB (one piece each) for N = 10^3, 10^4
// and 10^5, each N in a child process of its own (so that its memory and its page
// cache state start clean), every figure against a reference measured in the same
// child:
//   - scan + list: the first list of a fresh module on the directory (every file is
//     opened, checked and adopted), and a second list (every name found in the table),
//     against reading the directory's names with readdir;
//   - an eviction pass of 10% of the files, against unlinking as many file pairs of the
//     same sizes directly;
//   - Uninit after reading 1% of the files (only those are saved), through the module
//     and as the saving part of Shutdown alone, and the syncs of an Uninit after
//     nothing changed (there must be none);
//   - memory per file in the table: peak resident size over the list, less the size
//     before, over N.
// Then the growth of each time from 10^3 to 10^5 files (the exponent of a least-squares
// fit of log time on log N), and, with 10^5 files and the descriptor limit lowered to
// 1024, that every file is listed, new files open and reads and writes across the whole
// table succeed. The targets are checked; the exit code is 1 when one is missed.
//
// The lists go through the public header; they are timed on the worker itself: the
// sink, inside the OnEvent of a first request, posts a cheap request R and the list L,
// so both wait in the queue for the same batch, and L's time is from R's OnEvent to
// L's. Eviction and the saving part of Uninit are timed on the event center directly
// (not started), which runs them on the calling thread without the worker's 10 ms
// pauses around them.
//
//   scale_bench [--sizes 1000,10000,100000] [--no-fd-limit-check]
// Scratch directories go to $QUORBEL_BENCH_DIR (default: the system's temporary
// directory) and are removed at the end.
#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "center/event_center.h"
#include "platform/io_faults.h"
#include "quorbel/quorbel.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kFileBytes = 8 * 1024;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "scale_bench: %s\n", what.c_str());
  std::exit(2);
}

// ---------------------------------------------------------------------------
// The files: content, key (SHA-1 over the SHA-1 of its one chunk, with OpenSSL) and a
// hand-written info file with both bitmaps set.

Bytes Content(std::uint32_t index) {
  Bytes out(kFileBytes);
  std::uint32_t x = index * 2654435761u + 99u;
  for (std::uint8_t& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

FileHash KeyOf(const Bytes& content) {
  unsigned char chunk[EVP_MAX_MD_SIZE], top[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(content.data(), content.size(), chunk, &n, EVP_sha1(), nullptr);
  EVP_Digest(chunk, n, top, &n, EVP_sha1(), nullptr);
  FileHash key{};
  std::memcpy(key.bytes, top, sizeof key.bytes);
  return key;
}

std::string Hex(const FileHash& key) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : key.bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

void PutLe(Bytes* out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Bytes InfoBytes(const FileHash& key, std::int64_t last_use) {
  Bytes info(key.bytes, key.bytes + 20);
  PutLe(&info, kFileBytes, 4);
  PutLe(&info, kFileBytes, 4);  // one piece
  PutLe(&info, 1, 4);
  PutLe(&info, static_cast<std::uint64_t>(last_use), 8);
  PutLe(&info, 1, 4);
  info.push_back(0x01);
  PutLe(&info, 1, 4);
  info.push_back(0x01);
  return info;
}

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t length) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, data, length) != static_cast<ssize_t>(length) || ::close(fd) != 0) {
    Die("cannot write " + path);
  }
}

struct StoredFile {
  FileHash key;
  std::uint32_t index;
};

// N files in dir, last used at times crowded on a few hundred values (so that the
// eviction order has ties to break).
std::vector<StoredFile> StoreFiles(const std::string& dir, std::uint32_t count,
                                   std::uint32_t first_index) {
  std::vector<StoredFile> files;
  files.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t index = first_index + i;
    const Bytes content = Content(index);
    const FileHash key = KeyOf(content);
    const std::string stem = dir + "/" + Hex(key);
    WriteFile(stem + ".dat", content.data(), content.size());
    const Bytes info = InfoBytes(key, 1000000 + (index * 7919) % 500);
    WriteFile(stem + ".info", info.data(), info.size());
    files.push_back({key, index});
  }
  return files;
}

std::string MakeDir(const std::string& tag) {
  const char* base = std::getenv("QUORBEL_BENCH_DIR");
  std::string pattern = (fs::path(base != nullptr ? base : fs::temp_directory_path().string()) /
                         ("quorbel-scale-" + tag + "-XXXXXX"))
                            .string();
  if (::mkdtemp(pattern.data()) == nullptr) Die("cannot make a scratch directory");
  return pattern;
}

std::uint64_t ReaddirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) Die("cannot read " + dir);
  std::uint64_t names = 0;
  while (::readdir(d) != nullptr) ++names;
  ::closedir(d);
  return names;
}

// ---------------------------------------------------------------------------
// Memory of this process, from /proc/self/status, in bytes.

std::uint64_t StatusField(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::stoull(line.substr(n)) * 1024;
  }
  return 0;
}

void ResetPeakMemory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// ---------------------------------------------------------------------------
// A host: a sink that keeps records by request id with the time they arrived, and can
// post from inside OnEvent. Not the helper's RecordSink: the timed list needs those
// arrival times.

class Host : public IEventSink {
 public:
  explicit Host(const std::string& dir) {
    if (CreateModule(MODULE_INTERFACE_VERSION, &module_) != 0) Die("CreateModule failed");
    if (module_->SetCachePath(dir.c_str()) != 1) Die("SetCachePath failed");
    module_->SetCacheSize(4095);
    if (module_->Init(0, this, 0, 0) != 1) Die("Init failed");
  }
  ~Host() {
    if (module_ == nullptr) return;
    module_->Uninit();
    DestroyModule(MODULE_INTERFACE_VERSION, module_);
  }
  void Uninit() {
    module_->Uninit();
    DestroyModule(MODULE_INTERFACE_VERSION, module_);
    module_ = nullptr;
  }
  IQuorbel* operator->() { return module_; }

  void OnEvent(Event* event) override {
    const Clock::time_point now = Clock::now();
    std::unique_ptr<Event> owned(event);
    const RecordHead head = RecordHeadOf(event);
    const std::uint32_t id = head.request_id;
    std::function<void()> then;
    if (head.type == EVENT_FILE_CLOSE) {
      std::lock_guard<std::mutex> guard(mutex_);
      if (head.context == trigger_) then = std::move(then_);
    }
    if (then) then();
    std::lock_guard<std::mutex> guard(mutex_);
    if (head.type != EVENT_FILE_COMPLETE) {
      arrivals_[id] = now;
      records_[id] = std::move(owned);
    }
    changed_.notify_all();
  }

  // Runs then on the worker inside the OnEvent of the close record whose context is
  // context.
  void When(std::uint32_t context, std::function<void()> then) {
    std::lock_guard<std::mutex> guard(mutex_);
    trigger_ = context;
    then_ = std::move(then);
  }

  void Wait(std::uint32_t id) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::minutes(10), [&] { return records_.count(id) != 0; })) {
      Die("no record for request " + std::to_string(id));
    }
  }
  Clock::time_point ArrivalOf(std::uint32_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    return arrivals_.at(id);
  }
  std::unique_ptr<Event> Take(std::uint32_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::unique_ptr<Event> record = std::move(records_.at(id));
    records_.erase(id);
    arrivals_.erase(id);
    return record;
  }
  std::uint32_t ResultOf(std::uint32_t id) {
    Wait(id);
    return RecordHeadOf(Take(id).get()).result;
  }

  // A list, timed on the worker as described at the top; returns its seconds and the
  // number of entries it brought, and leaves the record with the host until the end
  // (destroying it is the host's business, not the list's).
  double TimedList(std::size_t* entries) {
    static const FileHash nobody{};
    std::uint32_t r = 0, l = 0;
    std::mutex m;
    const std::uint32_t context = ++lists_;
    When(context, [&] {
      std::lock_guard<std::mutex> guard(m);
      r = module_->CloseCacheFile(&nobody, 0);
      l = module_->GetFileList(0);
    });
    Wait(module_->CloseCacheFile(&nobody, context));
    {
      std::lock_guard<std::mutex> guard(m);
      if (l == 0) Die("the list was not posted");
    }
    Wait(l);
    const double seconds = Seconds(ArrivalOf(l) - ArrivalOf(r));
    std::unique_ptr<Event> list = Take(l);
    *entries = static_cast<CInfoListEvent*>(list.get())->entries.size();
    kept_.push_back(std::move(list));
    return seconds;
  }

  void DropKept() { kept_.clear(); }

 private:
  IQuorbel* module_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint32_t, Clock::time_point> arrivals_;
  std::map<std::uint32_t, std::unique_ptr<Event>> records_;
  std::uint32_t trigger_ = 0;
  std::uint32_t lists_ = 0;
  std::function<void()> then_;
  std::vector<std::unique_ptr<Event>> kept_;
};

// The event center with its protected steps opened up, never started: they run on the
// calling thread.
class BenchCenter : public quorbel::CQuorbelEventCenter {
 public:
  ~BenchCenter() override { Stop(1000); }
  using quorbel::CQuorbelEventCenter::EnforceSizeLimit;
  using quorbel::CQuorbelEventCenter::ScanCacheDirectory;
};

// Counts syncs of every kind while installed.
class SyncCounter final : public quorbel::platform::io_faults::IHook {
 public:
  SyncCounter() { quorbel::platform::io_faults::InstallHook(this); }
  ~SyncCounter() { quorbel::platform::io_faults::InstallHook(nullptr); }
  quorbel::platform::io_faults::Verdict Before(const quorbel::platform::io_faults::Call& call) override {
    using quorbel::platform::io_faults::Op;
    if (call.op == Op::kSync || call.op == Op::kSyncDirectory) ++syncs;
    return {};
  }
  std::atomic<long> syncs{0};
};

// ---------------------------------------------------------------------------
// One N, in a child process.

struct Figures {
  double list_first = 0, list_second = 0, readdir = 0;
  double evict = 0, unlink = 0;
  double uninit = 0, uninit_module = 0;
  double bytes_per_file = 0;
  long evicted = 0, listed = 0, uninit_syncs_unchanged = -1, saved_after_reads = 0;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Figures MeasureOne(std::uint32_t n) {
  Figures out;
  const std::string dir = MakeDir(std::to_string(n));
  const std::vector<StoredFile> files = StoreFiles(dir, n, 0);

  // Lists through the module, memory around the first one.
  {
    const std::uint64_t before = StatusField("VmRSS:");
    ResetPeakMemory();
    Host host(dir);
    std::size_t entries = 0;
    out.list_first = host.TimedList(&entries);
    out.listed = static_cast<long>(entries);
    if (entries != n) Die("the first list brought " + std::to_string(entries) + " files");
    const std::uint64_t peak = StatusField("VmHWM:");
    out.bytes_per_file = static_cast<double>(peak - before) / n;
    host.DropKept();
    std::vector<double> second, names;
    for (int round = 0; round < 3; ++round) {
      second.push_back(host.TimedList(&entries));
      if (entries != n) Die("a later list brought " + std::to_string(entries) + " files");
      host.DropKept();
      const Clock::time_point start = Clock::now();
      // "." and "..", the two files of every key, and the owner's lock file.
      if (ReaddirNames(dir) != 2u * n + 3) Die("the directory holds stray names");
      names.push_back(Seconds(Clock::now() - start));
    }
    out.list_second = Median(second);
    out.readdir = Median(names);
    // Nothing changed since the files were stored: Uninit syncs nothing at all.
    SyncCounter counter;
    host.Uninit();
    out.uninit_syncs_unchanged = counter.syncs.load();
  }

  // Uninit after reading 1% of the files, as a host waits for it: the worker's stop
  // (up to one 10 ms step) and the saving of what the reads changed.
  {
    Host host(dir);
    std::size_t entries = 0;
    host.TimedList(&entries);
    host.DropKept();
    std::uint8_t byte = 0;
    for (std::size_t i = 0; i < files.size(); i += 100) {
      if (host->ReadCacheFileSync(&files[i].key, 0, 1, &byte) != 1) Die("a read failed");
    }
    const Clock::time_point start = Clock::now();
    host.Uninit();
    out.uninit_module = Seconds(Clock::now() - start);
  }
  // The same on the event center, the saving part of Shutdown timed alone. Another 1%:
  // the files read above were saved with this second's time, and reading them again
  // within it would change nothing to save.
  {
    BenchCenter center;
    center.SetCacheDirectory(dir);
    center.ScanCacheDirectory();
    std::uint8_t byte = 0;
    for (std::size_t i = 50; i < files.size(); i += 100) {
      if (center.ReadSync(files[i].key, 0, 1, &byte) != 1) Die("a read failed");
      ++out.saved_after_reads;
    }
    const Clock::time_point start = Clock::now();
    center.Shutdown();
    out.uninit = Seconds(Clock::now() - start);
  }

  // An eviction pass of 10%, then the reference: unlinking as many of the remaining
  // pairs directly, from the same directory (an unlink in a directory of 2 x 10^5
  // names costs more than in a small one, so the reference must meet the same size).
  {
    BenchCenter center;
    center.SetCacheDirectory(dir);
    center.ScanCacheDirectory();
    const std::uint64_t total = std::uint64_t{n} * kFileBytes;
    center.SetSizeLimitMegabytes(static_cast<std::uint32_t>(total * 9 / 10 >> 20));
    const Clock::time_point start = Clock::now();
    center.EnforceSizeLimit();
    out.evict = Seconds(Clock::now() - start);
    out.evicted = static_cast<long>(n - center.GetFileCountForTesting());
    std::vector<std::string> stems;
    for (const StoredFile& f : files) {
      if (center.HasFileForTesting(f.key) && stems.size() < static_cast<std::size_t>(out.evicted)) {
        stems.push_back(dir + "/" + Hex(f.key));
      }
    }
    center.Shutdown();
    const Clock::time_point unlink_start = Clock::now();
    for (const std::string& stem : stems) {
      ::unlink((stem + ".info").c_str());
      ::unlink((stem + ".dat").c_str());
    }
    out.unlink = Seconds(Clock::now() - unlink_start);
  }
  fs::remove_all(dir);
  return out;
}

// With the descriptor limit lowered: every file listed, new files open, reads and
// writes across the whole table work. Returns a failure text, empty when all is well.
std::string FdLimitCheck(std::uint32_t n, rlim_t limit) {
  const std::string dir = MakeDir("fdlimit");
  const std::vector<StoredFile> files = StoreFiles(dir, n, 0);
  rlimit lowered{};
  if (::getrlimit(RLIMIT_NOFILE, &lowered) != 0) return "getrlimit failed";
  lowered.rlim_cur = std::min(limit, lowered.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return "setrlimit failed";
  std::string failure;
  {
    Host host(dir);
    std::size_t entries = 0;
    host.TimedList(&entries);
    host.DropKept();
    if (entries != n) failure += "listed " + std::to_string(entries) + " of " + std::to_string(n) + "; ";
    // New keys, each created and written; posted all at once, then every result read.
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < 1000; ++i) {
      const Bytes content = Content(50000000 + i);
      const FileHash key = KeyOf(content);
      ids.push_back(host->OpenCacheFile(&key, kFileBytes, kFileBytes, 1, "", {}, 0));
      ids.push_back(host->WriteCacheFile(&key, 0, kFileBytes,
                                         SharedBuffer(new std::vector<std::uint8_t>(content)), 0));
    }
    long created = 0;
    for (std::size_t i = 0; i < ids.size(); i += 2) {
      const bool opened = host.ResultOf(ids[i]) == 1;
      if (host.ResultOf(ids[i + 1]) == 1 && opened) ++created;
    }
    if (created != 1000) failure += "created " + std::to_string(created) + " of 1000; ";
    // Every stored file read back synchronously, and every tenth written again.
    long read = 0, written = 0;
    Bytes buffer(kFileBytes);
    ids.clear();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const FileHash& key = files[i].key;
      if (host->ReadCacheFileSync(&key, 0, kFileBytes, buffer.data()) == kFileBytes &&
          buffer == Content(files[i].index)) {
        ++read;
      }
      if (i % 10 == 0) {
        ids.push_back(host->WriteCacheFile(
            &key, 0, kFileBytes, SharedBuffer(new std::vector<std::uint8_t>(Content(files[i].index))), 0));
      }
    }
    const long to_write = static_cast<long>(ids.size());
    for (std::uint32_t id : ids) written += host.ResultOf(id) == 1 ? 1 : 0;
    if (read != static_cast<long>(n)) failure += "read " + std::to_string(read) + " of " + std::to_string(n) + "; ";
    if (written != to_write) failure += "wrote " + std::to_string(written) + " of " + std::to_string(to_write) + "; ";
    host.TimedList(&entries);
    if (entries != n + 1000u) failure += "listed " + std::to_string(entries) + " at the end; ";
    std::printf("descriptor limit %llu, %u stored files: %zu listed, %ld of 1000 new files made, "
                "%ld of %u read back, %ld of %ld written again\n",
                static_cast<unsigned long long>(lowered.rlim_cur), n, entries - 1000, created, read, n,
                written, to_write);
  }
  fs::remove_all(dir);
  return failure;
}

// Runs f in a child process and hands back what it wrote to the pipe.
template <class T>
bool InChild(const std::function<T()>& f, T* result) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(fds[0]);
    const T value = f();
    const bool ok = ::write(fds[1], &value, sizeof value) == static_cast<ssize_t>(sizeof value);
    std::fflush(stdout);
    ::_exit(ok ? 0 : 3);
  }
  ::close(fds[1]);
  const bool got = ::read(fds[0], result, sizeof *result) == static_cast<ssize_t>(sizeof *result);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The slope of log(y) over log(x), least squares.
double GrowthExponent(const std::vector<double>& x, const std::vector<double>& y) {
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  const double k = static_cast<double>(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double lx = std::log(x[i]), ly = std::log(y[i]);
    sx += lx;
    sy += ly;
    sxx += lx * lx;
    sxy += lx * ly;
  }
  return (k * sxy - sx * sy) / (k * sxx - sx * sx);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint32_t> sizes = {1000, 10000, 100000};
  bool fd_check = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::string list = argv[++i];
      for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        sizes.push_back(static_cast<std::uint32_t>(std::stoul(list.substr(at, comma - at))));
        at = comma + 1;
      }
    } else if (arg == "--no-fd-limit-check") {
      fd_check = false;
    } else {
      std::fprintf(stderr, "usage: scale_bench [--sizes N,N,...] [--no-fd-limit-check]\n");
      return 2;
    }
  }

  std::printf("%8s %11s %11s %10s %8s %11s %11s %8s %9s %11s %11s %10s\n", "N", "scan+list s",
              "2nd list s", "readdir s", "ratio", "evict s", "unlink s", "ratio", "evicted",
              "uninit 1% s", "(module) s", "B/file");
  std::vector<double> x, first, second, evict, uninit, uninit_module, names, unlinks;
  bool ok = true;
  Figures last{};
  for (std::uint32_t n : sizes) {
    Figures f;
    if (!InChild<Figures>([n] { return MeasureOne(n); }, &f)) Die("the run for " + std::to_string(n) + " failed");
    std::printf("%8u %11.4f %11.4f %10.4f %8.2f %11.4f %11.4f %8.2f %9ld %11.4f %11.4f %10.0f\n", n,
                f.list_first, f.list_second, f.readdir, f.list_second / f.readdir, f.evict, f.unlink,
                f.evict / f.unlink, f.evicted, f.uninit, f.uninit_module, f.bytes_per_file);
    if (f.uninit_syncs_unchanged != 0) {
      std::printf("  FAIL: Uninit with nothing changed made %ld syncs\n", f.uninit_syncs_unchanged);
      ok = false;
    }
    x.push_back(n);
    first.push_back(f.list_first);
    second.push_back(f.list_second);
    evict.push_back(f.evict);
    uninit.push_back(f.uninit);
    uninit_module.push_back(f.uninit_module);
    names.push_back(f.readdir);
    unlinks.push_back(f.unlink);
    last = f;
  }
  std::printf("Uninit with nothing changed since the last save: %ld syncs (every N)\n",
              last.uninit_syncs_unchanged);

  auto target = [&](const char* what, double value, double limit) {
    const bool met = value <= limit;
    std::printf("  %-52s %8.3f  (target <= %.2f)  %s\n", what, value, limit, met ? "ok" : "MISSED");
    ok = ok && met;
  };
  if (sizes.size() >= 2) {
    std::printf("growth from %u to %u files (fitted exponent):\n", sizes.front(), sizes.back());
    target("scan + list", GrowthExponent(x, first), 1.15);
    target("second list", GrowthExponent(x, second), 1.15);
    target("eviction pass of 10%", GrowthExponent(x, evict), 1.15);
    target("Uninit after reading 1%", GrowthExponent(x, uninit), 1.15);
    std::printf("  %-52s %8.3f\n", "(module) Uninit after reading 1%, with the stop",
                GrowthExponent(x, uninit_module));
    // What the file system itself does as the directory grows: the references.
    std::printf("  %-52s %8.3f\n", "(reference) readdir of the names",
                GrowthExponent(x, names));
    std::printf("  %-52s %8.3f\n", "(reference) unlinking the pairs directly",
                GrowthExponent(x, unlinks));
  }
  std::printf("at %u files:\n", sizes.back());
  target("second list / readdir of the names", last.list_second / last.readdir, 5.0);
  target("eviction pass / unlinking the pairs directly", last.evict / last.unlink, 3.0);
  target("memory per file in the table, KiB", last.bytes_per_file / 1024.0, 1.5);

  if (fd_check) {
    struct Text {
      char text[512];
    };
    Text failure{};
    const std::uint32_t n = sizes.back();
    const bool ran = InChild<Text>(
        [n] {
          Text t{};
          std::snprintf(t.text, sizeof t.text, "%s", FdLimitCheck(n, 1024).c_str());
          return t;
        },
        &failure);
    if (!ran || failure.text[0] != '\0') {
      std::printf("  FAIL under the lowered descriptor limit: %s\n", ran ? failure.text : "the run failed");
      ok = false;
    } else {
      std::printf("  every file listed, created, read and written under the lowered limit: ok\n");
    }
  }
  std::printf("%s\n", ok ? "all targets met" : "TARGETS MISSED");
  return ok ? 0 : 1;
}
