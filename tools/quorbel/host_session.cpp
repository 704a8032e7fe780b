#include "host_session.h"

#include <csignal>
#include <cstring>

#include "host_os.h"

namespace qbcli {

std::atomic<bool> g_interrupted{false};

namespace {

extern "C" void OnInterruptSignal(int) { g_interrupted.store(true); }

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
  if (std::strlen(QUORBEL_INSTALL_LIBDIR) != 0) {
    candidates.push_back(std::string(QUORBEL_INSTALL_LIBDIR) + "/" + name);
  }
  // Last, whatever the loader finds on its own search path.
  candidates.push_back(name);
  return candidates;
}

Session::Session() { sink_.SetCancelFlag(&g_interrupted); }

Session::~Session() {
  Stop();
  library_.Close();
}

StartError Session::Start(const std::string& explicit_library, const std::string& cache_dir,
                          std::uint32_t size_limit_mb, std::string* error) {
  Stop();
  if (!library_.IsOpen()) {
    const bool found = explicit_library.empty()
                           ? library_.OpenFirst(DefaultLibraryCandidates(), error)
                           : library_.Open(explicit_library, error);
    if (!found) {
      if (explicit_library.empty()) *error += "\n(pass --lib PATH)";
      return StartError::kLibrary;
    }
  }
  module_ = library_.CreateModule(error);
  if (module_ == nullptr) return StartError::kLibrary;

  if (module_->SetCachePath(cache_dir.c_str()) != 1) {
    *error = "cannot create the cache directory " + cache_dir;
    Stop();
    return StartError::kCacheDir;
  }
  module_->SetCacheSize(size_limit_mb);
  if (module_->Init(0, &sink_, 0, 0) != 1) {
    *error = "the module did not start its worker thread";
    Stop();
    return StartError::kLibrary;
  }
  return StartError::kNone;
}

void Session::Stop() {
  if (module_ != nullptr) {
    // Uninit stops the worker and saves every open file's info; queued requests are
    // dropped undelivered, so nothing more reaches the sink after it returns.
    module_->Uninit();
    library_.DestroyModule(module_);
    module_ = nullptr;
  }
  sink_.Clear();
}

}  // namespace qbcli
