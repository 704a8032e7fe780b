// dlopen: every symbol resolved at once, none offered to other libraries.
#include <dlfcn.h>

#include "host/dynamic_loader.h"

namespace quorbel::host::loader {

void* Load(const std::string& path, std::string* error) {
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = why != nullptr ? why : "cannot be loaded";
  }
  return handle;
}

void* Find(void* handle, const char* name) { return dlsym(handle, name); }

void Unload(void* handle) { dlclose(handle); }

}  // namespace quorbel::host::loader
