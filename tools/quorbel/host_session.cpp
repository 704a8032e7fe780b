/*
 * Starts and stops the library's module for the commands, and turns Ctrl-C and SIGTERM into a flag
 * that waits can watch. Start stops any earlier run, loads a library into keep_loaded_, then has
 * host_ open that same path, so the code stays loaded when host_ closes. The signal handler shares
 * two atomics with the rest: the flag, whose address each Session hands to its host_, and the
 * signal number, from which the exit code is made. LibraryVersion works apart from a Session, with
 * a library and a module of its own.
 */
#include "host_session.h"

#include <csignal>
#include <cstring>

#include "host_os.h"

namespace qbcli {

std::atomic<bool> g_interrupted{false};

namespace {

std::atomic<int> g_signal{0};

extern "C" void OnInterruptSignal(int signal_number) {
  // The number is stored before the flag, so code that sees the flag set also finds the right
  // signal in InterruptExitCode. Atomic stores are all the handler does, since little else is
  // allowed inside one.
  g_signal.store(signal_number);
  g_interrupted.store(true);
}

#ifndef QUORBEL_INSTALL_LIBDIR
#define QUORBEL_INSTALL_LIBDIR ""
#endif
#ifndef QUORBEL_BIN_TO_LIBDIR
#define QUORBEL_BIN_TO_LIBDIR "../lib"
#endif

}  // namespace

void InstallInterruptHandler() {
  std::signal(SIGINT, OnInterruptSignal);
  std::signal(SIGTERM, OnInterruptSignal);
  os::IgnoreBrokenPipe();
}

int InterruptExitCode() {
  const int signal_number = g_signal.load();
  // Anything but SIGTERM counts as Ctrl-C, also the initial 0.
  return signal_number == SIGTERM ? 128 + SIGTERM : 128 + SIGINT;
}

std::vector<std::string> DefaultLibraryCandidates() {
  std::vector<std::string> candidates;
  const std::string name = quorbel::host::LibraryFileName();
  const std::string here = os::ProgramDirectory();
  if (!here.empty()) {
    // Beside the program (the build tree links it there), then the library directory
    // of an installed tree, wherever that tree was moved.
    candidates.push_back(here + "/" + name);
    candidates.push_back(here + "/" + QUORBEL_BIN_TO_LIBDIR + "/" + name);
  }
  // With an empty directory the join would give "/" plus the name, a file in the root directory.
  if (std::strlen(QUORBEL_INSTALL_LIBDIR) != 0) {
    candidates.push_back(std::string(QUORBEL_INSTALL_LIBDIR) + "/" + name);
  }
  // Last, whatever the loader finds on its own search path.
  candidates.push_back(name);
  return candidates;
}

Session::Session() { host_.SetCancelFlag(&g_interrupted); }

Session::~Session() {
  // The module's code lives in the library, so the module has to be gone before the last hold on
  // the library is released.
  Stop();
  keep_loaded_.Close();
}

StartError Session::Start(const std::string& explicit_library, const std::string& cache_dir,
                          std::uint32_t size_limit_mb, std::string* error) {
  Stop();
  // After a Stop the library is still open here, and a second Start goes on with it without
  // searching again.
  if (!keep_loaded_.IsOpen()) {
    const bool found = explicit_library.empty()
                           ? keep_loaded_.OpenFirst(DefaultLibraryCandidates(), error)
                           : keep_loaded_.Open(explicit_library, error);
    if (!found) {
      // The hint is of use only when the default places were searched; a caller who named a
      // library already knows the option.
      if (explicit_library.empty()) *error += "\n(pass --lib PATH)";
      return StartError::kLibrary;
    }
  }
  quorbel::host::SessionOptions options;
  // A single path, so that the helper cannot settle on another candidate than the one held here.
  options.library_paths = {keep_loaded_.path()};
  options.cache_directory = cache_dir;
  options.size_limit_megabytes = size_limit_mb;
  // put, fetch and demo read completions from the records themselves.
  options.deliver_every_record = true;
  const Status started = host_.Open(options);
  if (!started.ok()) {
    *error = started.message();
    // Every failure of Open other than a library failure is reported as one of the cache
    // directory.
    return started.code() == Status::Code::kLibrary ? StartError::kLibrary
                                                     : StartError::kCacheDir;
  }
  // Open can succeed with an older module, which leaves a running session behind; hence the Stop
  // before the refusal.
  if (host_.module6() == nullptr) {
    *error = keep_loaded_.path() +
             " speaks module interface 5 alone (it refused CreateModule(6)); this program "
             "needs interface 6: its delete, its records of evictions and its reasons";
    Stop();
    return StartError::kLibrary;
  }
  return StartError::kNone;
}

void Session::Stop() {
  // Uninit stops the worker and saves every open file's info; queued requests are
  // dropped undelivered, so nothing more reaches the sink after it returns.
  host_.Close();
}

std::string Session::Reason(std::uint32_t request_id) {
  std::unique_ptr<CFailureEvent> failure =
      host_.sink().WaitForFailure(request_id, quorbel::host::RecordSink::kForever);
  if (failure == nullptr) return std::string();
  return Status::FromFailure(*failure).ToString();
}

bool LibraryVersion(const std::string& explicit_library, std::string* version,
                    std::string* path, std::string* error) {
  quorbel::host::Library library;
  const bool found = explicit_library.empty()
                         ? library.OpenFirst(DefaultLibraryCandidates(), error)
                         : library.Open(explicit_library, error);
  if (!found) return false;
  IQuorbel* module = nullptr;
  // The module is created but never started, so no cache directory is needed to ask for the
  // version.
  if (library.create_module()(MODULE_INTERFACE_VERSION_6, &module) != 0 || module == nullptr) {
    *error = library.path() + " does not speak module interface 6, which tells its version";
    return false;
  }
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  static_cast<IQuorbel6*>(module)->GetLibraryVersion(&major, &minor, &patch);
  library.destroy_module()(MODULE_INTERFACE_VERSION_6, module);
  *version = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  *path = library.path();
  return true;
}

}  // namespace qbcli
