// The program as a host of the library: it finds and loads libquorbel.so, creates the
// module, starts it with its own sink and waits for the records the worker delivers.
// Only the public header is used, exactly as a third-party host would use it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host_os.h"
#include "platform/thread_annotations.h"
#include "quorbel/quorbel.h"

namespace qbcli {

// Set by the Ctrl-C handler; every wait gives up soon after it is set.
extern std::atomic<bool> g_interrupted;
void InstallInterruptHandler();

// A plain mutex that clang's lock analysis understands.
class QB_CAPABILITY("mutex") HostMutex {
 public:
  void lock() QB_ACQUIRE() { mutex_.lock(); }
  void unlock() QB_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class QB_SCOPED_CAPABILITY HostLock {
 public:
  explicit HostLock(HostMutex& mutex) QB_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~HostLock() QB_RELEASE() { mutex_.unlock(); }
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;

 private:
  HostMutex& mutex_;
};

// What the program keeps of a delivered record; the record itself is destroyed inside
// OnEvent.
struct Delivered {
  std::uint32_t type = 0;
  std::uint32_t context = 0;
  std::uint32_t request_id = 0;
  std::uint32_t result = 0;
  FileHash key{};
  CBitmapFlags bitmap;                 // create, have and valid bitmap records
  std::vector<InfoListEntry> entries;  // list record
  std::uint32_t length = 0;            // read record: bytes read
  SharedBuffer buffer;                 // read record
};

// Why a session could not start; the command turns it into its exit code.
enum class StartError { kNone, kLibrary, kCacheDir };

class Session final : public IEventSink {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Loads the library (explicit_library, or the default places) unless an earlier
  // Start did, creates the module, sets the cache directory and the size limit and
  // starts the worker. On failure the reason is in *error.
  StartError Start(const std::string& explicit_library, const std::string& cache_dir,
                   std::uint32_t size_limit_mb, std::string* error);
  // Uninit and DestroyModule; Start may follow. The library stays loaded until the
  // session is destroyed, since buffers the library made may still be held.
  void Stop();

  IQuorbel* module() const { return module_; }
  const std::string& library_path() const { return library_path_; }

  // The next delivered record, in delivery order; nullopt after the timeout or once
  // Ctrl-C was pressed.
  std::optional<Delivered> Next(std::chrono::milliseconds timeout);
  // The record that answers request id (not a completion record); records of other
  // requests that arrive meanwhile are kept for Next. nullopt on Ctrl-C.
  std::optional<Delivered> WaitFor(std::uint32_t request_id);

  void OnEvent(Event* event) override;

 private:
  std::optional<Delivered> TakeStashed(std::uint32_t request_id, bool any);

  os::SharedLibrary library_;
  std::string library_path_;
  DestroyModuleFn destroy_ = nullptr;
  IQuorbel* module_ = nullptr;

  HostMutex mutex_;
  std::condition_variable_any arrived_;
  std::deque<Delivered> inbox_ QB_GUARDED_BY(mutex_);
  // Only the main thread touches the stash.
  std::deque<Delivered> stash_;
};

// libquorbel.so, or quorbel.dll on Windows.
const char* LibraryFileName();
// The places searched for the library when --lib is not given, in order.
std::vector<std::string> DefaultLibraryCandidates();

}  // namespace qbcli
