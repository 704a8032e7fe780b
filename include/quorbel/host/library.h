// Loading libquorbel.so (quorbel.dll) at run time, for a host that does not link it:
// dlopen on POSIX, LoadLibraryA on Windows, with a message that says what went wrong.
//
//   quorbel::host::Library library;
//   std::string error;
//   if (!library.Open("/usr/local/lib/libquorbel.so", &error)) { report(error); }
//   IQuorbel* module = library.CreateModule(&error);   // null with the reason
//   ...
//   module->Uninit();
//   library.DestroyModule(module);
//
// Records and read buffers the library made are destroyed by the library's own code:
// keep the library loaded until the last of them is gone (Close, or the destructor,
// unloads it).
#pragma once

#include <string>
#include <vector>

#include "quorbel/quorbel.h"

namespace quorbel::host {

// "libquorbel.so.<major>" (the SONAME, which every install carries), or "quorbel.dll" on
// Windows.
const char* LibraryFileName();

class Library {
 public:
  Library() = default;
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Loads the library at path (a file name alone is looked up the loader's way) and
  // finds its two entry points. False, with the reason in *error, when it cannot be
  // loaded ("cannot load PATH: ...") or is not a Quorbel library ("PATH is not a
  // quorbel library (CreateModule or DestroyModule missing)"); nothing stays loaded
  // then. A library open before is closed first.
  bool Open(const std::string& path, std::string* error);

  // Tries each path in order and keeps the first that opens as a Quorbel library.
  // False when none does; *error then lists every path with its reason.
  bool OpenFirst(const std::vector<std::string>& paths, std::string* error);

  bool IsOpen() const { return handle_ != nullptr; }
  // The path the library was opened from.
  const std::string& path() const { return path_; }
  CreateModuleFn create_module() const { return create_; }
  DestroyModuleFn destroy_module() const { return destroy_; }

  // CreateModule with this header's MODULE_INTERFACE_VERSION. Null, with the reason in
  // *error, when the library is not open or refuses (another module of the process is
  // alive, or the library speaks another interface version).
  IQuorbel* CreateModule(std::string* error) const;
  // DestroyModule with this header's version; true when the module was destroyed.
  // Call Uninit first.
  bool DestroyModule(IQuorbel* module) const;

  // Unloads the library. Nothing of it (module, records, read buffers) may be used
  // afterwards.
  void Close();

 private:
  void* handle_ = nullptr;
  std::string path_;
  CreateModuleFn create_ = nullptr;
  DestroyModuleFn destroy_ = nullptr;
};

}  // namespace quorbel::host
