#include "host_session.h"

#include <csignal>
#include <cstring>
#include <utility>

namespace qbcli {

std::atomic<bool> g_interrupted{false};

namespace {

extern "C" void OnInterruptSignal(int) { g_interrupted.store(true); }

template <typename Record>
void CopyBase(const Record& record, Delivered* out) {
  out->context = record.context;
  out->type = record.type;
  out->key = record.key;
  out->request_id = record.request_id;
  out->result = record.result;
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

const char* LibraryFileName() {
#if defined(_WIN32)
  return "quorbel.dll";
#else
  return "libquorbel.so";
#endif
}

std::vector<std::string> DefaultLibraryCandidates() {
  std::vector<std::string> candidates;
  const std::string name = LibraryFileName();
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

Session::~Session() {
  Stop();
  library_.Close();
}

StartError Session::Start(const std::string& explicit_library, const std::string& cache_dir,
                          std::uint32_t size_limit_mb, std::string* error) {
  Stop();
  if (!library_.IsOpen()) {
    std::vector<std::string> candidates;
    if (!explicit_library.empty()) {
      candidates.push_back(explicit_library);
    } else {
      candidates = DefaultLibraryCandidates();
    }
    std::string reasons;
    for (const std::string& candidate : candidates) {
      std::string why;
      if (library_.Open(candidate, &why)) {
        library_path_ = candidate;
        break;
      }
      reasons += "\n  " + why;
    }
    if (!library_.IsOpen()) {
      *error = explicit_library.empty()
                   ? std::string(LibraryFileName()) + " not found (pass --lib PATH); tried:" + reasons
                   : "cannot load " + explicit_library + ":" + reasons;
      return StartError::kLibrary;
    }
  }

  auto create = reinterpret_cast<CreateModuleFn>(library_.Find("CreateModule"));
  destroy_ = reinterpret_cast<DestroyModuleFn>(library_.Find("DestroyModule"));
  if (create == nullptr || destroy_ == nullptr) {
    *error = library_path_ + " is not a quorbel library (CreateModule or DestroyModule missing)";
    library_.Close();
    return StartError::kLibrary;
  }
  IQuorbel* module = nullptr;
  if (create(MODULE_INTERFACE_VERSION, &module) != 0 || module == nullptr) {
    *error = library_path_ + " refused interface version " +
             std::to_string(MODULE_INTERFACE_VERSION);
    library_.Close();
    return StartError::kLibrary;
  }
  module_ = module;

  if (module_->SetCachePath(cache_dir.c_str()) != 1) {
    *error = "cannot create the cache directory " + cache_dir;
    Stop();
    return StartError::kCacheDir;
  }
  module_->SetCacheSize(size_limit_mb);
  if (module_->Init(0, this, 0, 0) != 1) {
    *error = "the module did not start its worker thread";
    Stop();
    return StartError::kLibrary;
  }
  return StartError::kNone;
}

void Session::Stop() {
  if (module_ != nullptr) {
    // Uninit stops the worker and saves every open file's info; queued requests are
    // dropped undelivered, so nothing more reaches OnEvent after it returns.
    module_->Uninit();
    destroy_(MODULE_INTERFACE_VERSION, module_);
    module_ = nullptr;
  }
  {
    HostLock lock(mutex_);
    inbox_.clear();
  }
  stash_.clear();
}

void Session::OnEvent(Event* event) {
  Delivered out;
  switch (EventType(event)) {
    case EVENT_FILE_CREATE: {
      auto* record = static_cast<CFileCreateEvent*>(event);
      CopyBase(*record, &out);
      out.bitmap = record->bitmap;
      break;
    }
    case EVENT_FILE_WRITE: {
      auto* record = static_cast<CFileWriteEvent*>(event);
      CopyBase(*record, &out);
      out.length = record->length;
      break;
    }
    case EVENT_FILE_READ: {
      auto* record = static_cast<CFileReadEvent*>(event);
      CopyBase(*record, &out);
      out.length = record->length;
      out.buffer = record->buffer;
      break;
    }
    case EVENT_HAVE_BITMAP:
    case EVENT_VALID_BITMAP: {
      auto* record = static_cast<CInfoBitmapEvent*>(event);
      CopyBase(*record, &out);
      out.bitmap = record->bitmap;
      break;
    }
    case EVENT_INFO_LIST: {
      auto* record = static_cast<CInfoListEvent*>(event);
      out.context = record->context;
      out.type = record->type;
      out.request_id = record->request_id;
      out.result = record->result;
      out.entries = record->entries;
      break;
    }
    default: {
      // EVENT_FILE_CLOSE, EVENT_FILE_COMPLETE: the base fields are all there is.
      auto* record = static_cast<CBaseEvent*>(event);
      CopyBase(*record, &out);
      break;
    }
  }
  delete event;
  {
    HostLock lock(mutex_);
    inbox_.push_back(std::move(out));
  }
  arrived_.notify_all();
}

std::optional<Delivered> Session::TakeStashed(std::uint32_t request_id, bool any) {
  for (auto it = stash_.begin(); it != stash_.end(); ++it) {
    if (any || (it->request_id == request_id && it->type != EVENT_FILE_COMPLETE)) {
      Delivered found = std::move(*it);
      stash_.erase(it);
      return found;
    }
  }
  return std::nullopt;
}

std::optional<Delivered> Session::Next(std::chrono::milliseconds timeout) {
  if (auto stashed = TakeStashed(0, true)) return stashed;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  HostLock lock(mutex_);
  while (inbox_.empty()) {
    if (g_interrupted.load()) return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // Short slices so that Ctrl-C is noticed quickly.
    auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                               std::chrono::milliseconds(50));
    arrived_.wait_for(mutex_, slice);
  }
  Delivered next = std::move(inbox_.front());
  inbox_.pop_front();
  return next;
}

std::optional<Delivered> Session::WaitFor(std::uint32_t request_id) {
  if (auto stashed = TakeStashed(request_id, false)) return stashed;
  while (!g_interrupted.load()) {
    std::optional<Delivered> next;
    {
      HostLock lock(mutex_);
      while (inbox_.empty() && !g_interrupted.load()) {
        arrived_.wait_for(mutex_, std::chrono::milliseconds(50));
      }
      if (inbox_.empty()) break;
      next = std::move(inbox_.front());
      inbox_.pop_front();
    }
    if (next->request_id == request_id && next->type != EVENT_FILE_COMPLETE) return next;
    stash_.push_back(std::move(*next));
  }
  return std::nullopt;
}

}  // namespace qbcli
