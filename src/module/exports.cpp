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
  if (version != MODULE_INTERFACE_VERSION || out == nullptr || g_module != nullptr) return 1;
  quorbel::CQuorbelModule* module = nullptr;
  try {
    module = new quorbel::CQuorbelModule;
  } catch (...) {
    // Out of memory while building the module or its engine: nothing was created.
    return 1;
  }
  g_module = module;
  *out = module;
  return 0;
}

extern "C" QUORBEL_API int DestroyModule(int version, IQuorbel* module) {
  if (version != MODULE_INTERFACE_VERSION) return 1;
  if (g_module == nullptr || module != g_module) return 1;
  delete g_module;
  g_module = nullptr;
  return 0;
}
