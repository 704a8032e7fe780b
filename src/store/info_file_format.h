// The byte layout of an info file and the names around it, shared by the writer, the
// reader and the tests.
//
// An info file is, with every integer little-endian:
//   key (20 bytes) | file size (u32) | piece size (u32) | pieces per check chunk (u32) |
//   last-use time (i64) | H (u32) | H bytes of the have bitmap |
//   V (u32) | V bytes of the valid bitmap
// and nothing else is read: bytes after the valid bitmap are ignored.
#pragma once

#include <cstdint>
#include <string>

#include "quorbel/file_hash.h"

namespace quorbel::info_format {

constexpr std::uint32_t kKeyBytes = 20;
// Key, the three sizes and the last-use time.
constexpr std::uint32_t kDescriptionBytes = 40;
// The description followed by H.
constexpr std::uint32_t kHeadBytes = 44;

inline void PutU32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void PutU64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint32_t GetU32(const std::uint8_t* in) {
  return std::uint32_t{in[0]} | (std::uint32_t{in[1]} << 8) | (std::uint32_t{in[2]} << 16) |
         (std::uint32_t{in[3]} << 24);
}

inline std::uint64_t GetU64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

// Bytes a bitmap of count bits occupies, computed without 32-bit overflow.
inline std::uint64_t BitmapBytes(std::uint32_t count) {
  return (static_cast<std::uint64_t>(count) + 7) / 8;
}

// Name (no directory) of a file an info file is written to before it is renamed over
// the info file: two fixed characters and the key's 40 digits, no extension. The first
// name is the one normally used; the others stand in when an entry that cannot be
// removed (a directory) sits under it, so that nothing planted there can keep a key
// from being saved. A crash can leave one behind; the directory scan removes names of
// exactly this shape (42 characters, the last 40 a key's text form), and none is ever
// taken for a cache file because it ends in neither ".dat" nor ".info".
constexpr unsigned kTempInfoNames = 4;
std::string TempInfoName(const FileHash& key, unsigned attempt = 0);

}  // namespace quorbel::info_format
