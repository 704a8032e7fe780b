// A library that speaks module interface 5 alone, as every library did before interface
// 6: the very module of this tree behind entry points that refuse version 6. The
// session's fallback is tested against it.
#include <new>

#include "module/quorbel_module.h"
#include "quorbel/quorbel.h"

namespace {
quorbel::CQuorbelModule* g_module = nullptr;
}  // namespace

extern "C" QUORBEL_API int CreateModule(int version, IQuorbel** out) {
  if (version != MODULE_INTERFACE_VERSION || out == nullptr || g_module != nullptr) return 1;
  try {
    g_module = new quorbel::CQuorbelModule(MODULE_INTERFACE_VERSION);
  } catch (...) {
    return 1;
  }
  *out = g_module;
  return 0;
}

extern "C" QUORBEL_API int DestroyModule(int version, IQuorbel* module) {
  if (version != MODULE_INTERFACE_VERSION || g_module == nullptr || module != g_module) return 1;
  delete g_module;
  g_module = nullptr;
  return 0;
}
