// The operating system's dynamic loader, as the host helper's Library uses it.
#pragma once

#include <string>

namespace quorbel::host::loader {

// The loaded library, or null with the loader's explanation in *error.
void* Load(const std::string& path, std::string* error);
// The address of an exported symbol, or null.
void* Find(void* handle, const char* name);
void Unload(void* handle);

}  // namespace quorbel::host::loader
