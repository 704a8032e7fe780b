// The 20-byte key that names a cached file and is, at the same time, the expected
// digest of its content.
#pragma once

#include <cstdint>

// The bytes as they lie in memory are the value; no byte-order conversion is applied.
// Keys are ordered by their bytes taken as unsigned values, from byte 0 on.
struct FileHash {
  std::uint8_t bytes[20];
};
static_assert(sizeof(FileHash) == 20, "FileHash must be exactly 20 bytes");
