// What the benchmarks that drive the module through its public header share: a sink
// that tells when an awaited record arrived, the process's one running module on a
// scratch directory, and small helpers (key text, quantiles, contents, forgetting a
// file).
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <cstring>
#include <string>
#include <vector>

#include "quorbel/quorbel.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The 40 lowercase hex digits of a key, as the cache names its files.
inline std::string Hex(const FileHash& key) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : key.bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The value at quantile q (0 to 1) of the samples; 0 for none.
inline double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Bytes that differ at every offset (xorshift), size a multiple of 8.
inline std::vector<std::uint8_t> XorshiftContent(std::size_t size) {
  std::vector<std::uint8_t> content(size);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&content[i], &x, 8);
  }
  return content;
}

// Deletes every record; remembers when the awaited request's record arrived, its
// result, and for a bitmap record whether every bit was set. The worker may answer
// before the host gets to Await what it posted, so the last records to arrive are kept
// too. A hook, when set, sees every record first (on the worker thread) and may post.
// Not the helper's RecordSink: it keeps no record, so holding them costs the timed
// runs nothing.
class BenchSink : public IEventSink {
 public:
  using Hook = void (*)(Event* event, void* context);

  void SetHook(Hook hook, void* context) {
    std::lock_guard<std::mutex> guard(mutex_);
    hook_ = hook;
    hook_context_ = context;
  }

  void Await(std::uint32_t id, std::uint32_t type) {
    std::lock_guard<std::mutex> guard(mutex_);
    awaited_id_ = id;
    awaited_type_ = type;
    arrived_ = false;
    for (const Arrival& past : recent_) {
      if (past.id == id && past.type == type) {
        arrived_ = true;
        arrival_ = past.at;
        result_ = past.result;
        all_set_ = past.all_set;
      }
    }
  }

  // Waits for the awaited record; returns its arrival time.
  Clock::time_point Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return arrived_; });
    return arrival_;
  }

  std::uint32_t result() {
    std::lock_guard<std::mutex> guard(mutex_);
    return result_;
  }
  bool all_set() {
    std::lock_guard<std::mutex> guard(mutex_);
    return all_set_;
  }
  std::uint64_t failures() const { return failures_.load(); }

  void OnEvent(Event* event) override {
    const Clock::time_point now = Clock::now();
    const RecordHead head = RecordHeadOf(event);
    const std::uint32_t type = head.type;
    const std::uint32_t id = head.request_id;
    const std::uint32_t result = head.result;
    if (type == EVENT_FILE_WRITE && result == 0) failures_.fetch_add(1);
    bool all_set = false;
    if (RecordIsA<CInfoBitmapEvent>(type)) {
      const auto* bitmap = static_cast<const CInfoBitmapEvent*>(event);
      all_set = bitmap->bitmap.bit_count != 0 && bitmap->bitmap.AllSet();
    }
    Hook hook;
    void* hook_context;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      hook = hook_;
      hook_context = hook_context_;
    }
    if (hook != nullptr) hook(event, hook_context);
    delete event;
    std::lock_guard<std::mutex> guard(mutex_);
    recent_[next_recent_++ % kRecent] = {id, type, result, all_set, now};
    if (id == awaited_id_ && type == awaited_type_) {
      arrived_ = true;
      arrival_ = now;
      result_ = result;
      all_set_ = all_set;
      changed_.notify_all();
    }
  }

 private:
  struct Arrival {
    std::uint32_t id = 0;
    std::uint32_t type = 0;
    std::uint32_t result = 0;
    bool all_set = false;
    Clock::time_point at;
  };
  static constexpr std::size_t kRecent = 64;
  Arrival recent_[kRecent];
  std::size_t next_recent_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  Hook hook_ = nullptr;
  void* hook_context_ = nullptr;
  std::uint32_t awaited_id_ = 0;
  std::uint32_t awaited_type_ = 0;
  bool arrived_ = false;
  Clock::time_point arrival_;
  std::uint32_t result_ = 0;
  bool all_set_ = false;
  std::atomic<std::uint64_t> failures_{0};
};

// A scratch directory under $QUORBEL_BENCH_DIR (default: the system's temporary one).
inline std::string MakeTempDir(const char* prefix) {
  const char* base = std::getenv("QUORBEL_BENCH_DIR");
  std::string pattern =
      ((base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
       (std::string(prefix) + "-XXXXXX"))
          .string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

inline void RemoveDir(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// The process's one module, running, on a scratch directory (or the one given).
struct Running {
  IQuorbel* module = nullptr;
  BenchSink sink;
  std::string dir;
  bool own_dir;

  explicit Running(const std::string& directory = std::string())
      : dir(directory.empty() ? MakeTempDir("quorbel-bench") : directory),
        own_dir(directory.empty()) {
    if (CreateModule(MODULE_INTERFACE_VERSION, &module) != 0) std::abort();
    if (module->SetCachePath(dir.c_str()) != 1) std::abort();
    if (module->SetCacheSize(4096) != 1) std::abort();
    if (module->Init(0, &sink, 0, 0) != 1) std::abort();
  }
  ~Running() {
    module->Uninit();
    DestroyModule(MODULE_INTERFACE_VERSION, module);
    if (own_dir) RemoveDir(dir);
  }
  // Uninit, then Init again: the file table starts empty, the hashing threads anew.
  void Restart() {
    module->Uninit();
    if (module->Init(0, &sink, 0, 0) != 1) std::abort();
  }

  // Deletes the file of key from the cache: with a limit of 0 the pass that handles
  // the first close evicts it; the second close is taken in a later pass, so once it
  // is answered the file is gone. The limit goes back to 4096 MiB.
  void ForgetFile(const FileHash& key) {
    module->SetCacheSize(0);
    for (int i = 0; i < 2; ++i) {
      sink.Await(module->CloseCacheFile(&key, 0), EVENT_FILE_CLOSE);
      sink.Wait();
    }
    module->SetCacheSize(4096);
  }
};

}  // namespace bench
