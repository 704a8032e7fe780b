// The program as a host of the library, on the host helper's session
// (quorbel/host/session.h): it finds and loads libquorbel.so, creates the module at
// interface 6 and starts it on the cache directory. Only the public headers are used,
// exactly as a third-party host would use them.
//
// The program needs interface 6: rm and clear delete through it, what was evicted is
// told by its records, and every refusal comes with the library's reason. A library
// that speaks only interface 5 is refused with the session's note of what it lacks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorbel/host/library.h"
#include "quorbel/host/record_sink.h"
#include "quorbel/host/session.h"
#include "quorbel/host/size_limit_step.h"
#include "quorbel/host/status.h"
#include "quorbel/quorbel.h"

namespace qbcli {

using quorbel::host::Status;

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

  // Loads the library (explicit_library, or the default places), creates the module,
  // sets the cache directory and the size limit and starts the worker. On failure the
  // reason is in *error.
  StartError Start(const std::string& explicit_library, const std::string& cache_dir,
                   std::uint32_t size_limit_mb, std::string* error);
  // Uninit and DestroyModule; Start may follow. The library stays loaded until the
  // session is destroyed, since records and buffers the library made may still be
  // held: records taken from the session must be gone before it is.
  void Stop();

  IQuorbel* module() const { return host_.module(); }
  IQuorbel6& module6() const { return *host_.module6(); }
  const std::string& library_path() const { return host_.library_path(); }
  // The helper's session, for its waits, saves and deletes.
  quorbel::host::Session& host() { return host_; }

  // The next delivered record, in delivery order; null after the timeout or once
  // Ctrl-C was pressed.
  std::unique_ptr<Event> Next(std::chrono::milliseconds timeout) {
    return host_.sink().Next(timeout);
  }
  // Returns once the cache has kept its size limit after everything posted and set
  // so far (quorbel/host/size_limit_step.h); false on Ctrl-C.
  bool WaitForSizeLimitStep() {
    return quorbel::host::WaitForSizeLimitStep(*host_.module(), host_.sink());
  }
  // The record that answers request id (not a completion record), as its class;
  // records of other requests that arrive meanwhile stay for Next. Null on Ctrl-C.
  template <typename Record = Event>
  std::unique_ptr<Record> WaitFor(std::uint32_t request_id) {
    return quorbel::host::RecordAs<Record>(
        host_.sink().WaitFor(request_id, quorbel::host::RecordSink::kForever));
  }
  // After request_id answered 0: the reason the library gave ("NoSpace: write ...:
  // ..."), from the failure record that follows the answer. Empty on Ctrl-C.
  std::string Reason(std::uint32_t request_id);

 private:
  // Holds the library loaded between Stop and the destructor (the helper's session
  // unloads it at its close).
  quorbel::host::Library keep_loaded_;
  quorbel::host::Session host_;
};

// The places searched for the library when --lib is not given, in order.
std::vector<std::string> DefaultLibraryCandidates();

// The loaded library's own version ("0.2.0"), asked of a module of interface 6
// created for the purpose, and the path it was loaded from. False with the reason in
// *error when no library can be loaded or it does not tell its version.
bool LibraryVersion(const std::string& explicit_library, std::string* version,
                    std::string* path, std::string* error);

}  // namespace qbcli
