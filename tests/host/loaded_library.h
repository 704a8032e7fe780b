// The built library, loaded once per test program as any host loads it (by path, with
// quorbel::host::Library) and kept loaded until the program ends.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "quorbel/host/library.h"

inline const quorbel::host::Library& LoadedLibrary() {
  static quorbel::host::Library* library = [] {
    auto* lib = new quorbel::host::Library;
    std::string error;
    if (!lib->Open(QUORBEL_LIBRARY_PATH, &error)) ADD_FAILURE() << error;
    return lib;
  }();
  return *library;
}
