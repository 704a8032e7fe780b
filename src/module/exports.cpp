// The library's two exported functions and the one module of the process.
#include <new>

#include "module/quorbel_module.h"
#include "quorbel/quorbel.h"

namespace {

// The live module, or null. No lock: the host calls CreateModule and DestroyModule
// from one thread at a time and never while another thread is inside the module.
quorbel::CQuorbelModule* g_module = nullptr;

}  // namespace

extern "C" QUORBEL_API int CreateModule(int version, IQuorbel** out) {
  if (version != MODULE_INTERFACE_VERSION && version != MODULE_INTERFACE_VERSION_6) return 1;
  if (out == nullptr || g_module != nullptr) return 1;
  quorbel::CQuorbelModule* module = nullptr;
  try {
    module = new quorbel::CQuorbelModule(version);
  } catch (...) {
    // Out of memory while building the module or its engine: nothing was created.
    return 1;
  }
  g_module = module;
  *out = module;
  return 0;
}

extern "C" QUORBEL_API int DestroyModule(int version, IQuorbel* module) {
  if (g_module == nullptr || module != g_module) return 1;
  // Interface 5's version destroys any module, as it always has; interface 6's only a
  // module created with it (one of interface 5 is refused and stays usable).
  const bool accepted = version == MODULE_INTERFACE_VERSION ||
                        (version == MODULE_INTERFACE_VERSION_6 &&
                         g_module->interface_version() == MODULE_INTERFACE_VERSION_6);
  if (!accepted) return 1;
  delete g_module;
  g_module = nullptr;
  return 0;
}
