// The program as a host of the library: it finds and loads libquorbel.so, creates the
// module and starts it with the host helper's record sink. Only the public headers
// are used, exactly as a third-party host would use them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorbel/host/library.h"
#include "quorbel/host/record_sink.h"
#include "quorbel/host/size_limit_step.h"
#include "quorbel/quorbel.h"

namespace qbcli {

// Set by the handler of Ctrl-C (SIGINT) and SIGTERM; every wait gives up soon after.
extern std::atomic<bool> g_interrupted;
void InstallInterruptHandler();
// The exit code of a command that the signal stopped: 128 + its number, 130 for
// Ctrl-C and 143 for SIGTERM.
int InterruptExitCode();

// Why a session could not start; the command turns it into its exit code.
enum class StartError { kNone, kLibrary, kCacheDir };

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Loads the library (explicit_library, or the default places) unless an earlier
  // Start did, creates the module, sets the cache directory and the size limit and
  // starts the worker. On failure the reason is in *error.
  StartError Start(const std::string& explicit_library, const std::string& cache_dir,
                   std::uint32_t size_limit_mb, std::string* error);
  // Uninit and DestroyModule; Start may follow. The library stays loaded until the
  // session is destroyed, since records and buffers the library made may still be
  // held: records taken from the session must be gone before it is.
  void Stop();

  IQuorbel* module() const { return module_; }
  const std::string& library_path() const { return library_.path(); }

  // The next delivered record, in delivery order; null after the timeout or once
  // Ctrl-C was pressed.
  std::unique_ptr<Event> Next(std::chrono::milliseconds timeout) { return sink_.Next(timeout); }
  // Returns once the cache has kept its size limit after everything posted and set
  // so far (quorbel/host/size_limit_step.h); false on Ctrl-C.
  bool WaitForSizeLimitStep() {
    return quorbel::host::WaitForSizeLimitStep(*module_, sink_);
  }
  // The record that answers request id (not a completion record), as its class;
  // records of other requests that arrive meanwhile stay for Next. Null on Ctrl-C.
  template <typename Record = Event>
  std::unique_ptr<Record> WaitFor(std::uint32_t request_id) {
    return quorbel::host::RecordAs<Record>(
        sink_.WaitFor(request_id, quorbel::host::RecordSink::kForever));
  }

 private:
  quorbel::host::Library library_;
  quorbel::host::RecordSink sink_;
  IQuorbel* module_ = nullptr;
};

// The places searched for the library when --lib is not given, in order.
std::vector<std::string> DefaultLibraryCandidates();

}  // namespace qbcli
