/*
 * Loads a quorbel shared library at run time and reaches it through two exported functions, one
 * creating a module and one destroying it. Open sets the handle, the path and both function
 * pointers together and Close resets them together, so a null function pointer tells the other
 * methods that nothing is loaded. A module's code lives in the loaded library, so a module must be
 * destroyed before Close, another Open or the destructor lets the library go.
 */
#include "quorbel/host/library.h"

#include "platform/platform.h"
#include "quorbel/version.h"

namespace quorbel::host {

const char* LibraryFileName() {
#if defined(_WIN32)
  return "quorbel.dll";
#else
  // The versioned name (the SONAME): a runtime-only install carries only this one, the
  // unversioned link being for linking at build time.
#define QUORBEL_STRINGIFY_(x) #x
// The extra step lets the argument expand before # applies; otherwise the name would end in the
// text QUORBEL_VERSION_MAJOR instead of its number.
#define QUORBEL_STRINGIFY(x) QUORBEL_STRINGIFY_(x)
  return "libquorbel.so." QUORBEL_STRINGIFY(QUORBEL_VERSION_MAJOR);
#undef QUORBEL_STRINGIFY
#undef QUORBEL_STRINGIFY_
#endif
}

Library::~Library() { Close(); }

bool Library::Open(const std::string& path, std::string* error) {
  // The library held so far goes first, so a failed Open leaves nothing loaded.
  Close();
  std::string why;
  void* handle = platform::OpenSharedLibrary(path, &why);
  if (handle == nullptr) {
    *error = "cannot load " + path + ": " + why;
    return false;
  }
  auto create =
      reinterpret_cast<CreateModuleFn>(platform::FindSharedLibrarySymbol(handle, "CreateModule"));
  auto destroy =
      reinterpret_cast<DestroyModuleFn>(platform::FindSharedLibrarySymbol(handle, "DestroyModule"));
  if (create == nullptr || destroy == nullptr) {
    platform::CloseSharedLibrary(handle);
    *error = path + " is not a quorbel library (CreateModule or DestroyModule missing)";
    return false;
  }
  handle_ = handle;
  path_ = path;
  create_ = create;
  destroy_ = destroy;
  return true;
}

bool Library::OpenFirst(const std::vector<std::string>& paths, std::string* error) {
  std::string reasons;
  for (const std::string& path : paths) {
    std::string why;
    if (Open(path, &why)) return true;
    reasons += "\n  " + why;
  }
  *error = std::string(LibraryFileName()) + " not found; tried:" + reasons;
  return false;
}

IQuorbel* Library::CreateModule(std::string* error) const {
  if (create_ == nullptr) {
    *error = "no library is loaded";
    return nullptr;
  }
  IQuorbel* module = nullptr;
  // A call that reports success but leaves the module null counts as a refusal too.
  if (create_(MODULE_INTERFACE_VERSION, &module) != 0 || module == nullptr) {
    *error = path_ + " refused to create a module (interface version " +
             std::to_string(MODULE_INTERFACE_VERSION) +
             "; only one module may exist in a process at a time)";
    return nullptr;
  }
  return module;
}

bool Library::DestroyModule(IQuorbel* module) const {
  return destroy_ != nullptr && destroy_(MODULE_INTERFACE_VERSION, module) == 0;
}

void Library::Close() {
  if (handle_ != nullptr) platform::CloseSharedLibrary(handle_);
  handle_ = nullptr;
  path_.clear();
  create_ = nullptr;
  destroy_ = nullptr;
}

}  // namespace quorbel::host
