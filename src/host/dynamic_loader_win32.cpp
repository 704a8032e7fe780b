// LoadLibraryA, without the error dialog box Windows shows for a missing or broken DLL.
#include <windows.h>

#include "host/dynamic_loader.h"
#include "host/win32_error.h"

namespace quorbel::host::loader {

void* Load(const std::string& path, std::string* error) {
  const UINT previous = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = ::LoadLibraryA(path.c_str());
  const DWORD code = ::GetLastError();
  ::SetErrorMode(previous);
  if (module == nullptr) *error = Win32ErrorText(code);
  return module;
}

void* Find(void* handle, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle), name));
}

void Unload(void* handle) { ::FreeLibrary(static_cast<HMODULE>(handle)); }

}  // namespace quorbel::host::loader
