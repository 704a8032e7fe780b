// Fixtures of the store tests beyond the shared ones: hand-made info files and the
// peak memory of the process.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "quorbel/bitmap_flags.h"
#include "quorbel/file_hash.h"
#include "store/cache_file.h"
#include "support/test_support.h"
#include "util/file_hash_util.h"

namespace store_test {

using namespace test_support;

inline std::uint64_t FileLength(const std::string& path) { return fs::file_size(path); }

// Copies of a file's bitmaps; the file must be usable.
inline CBitmapFlags HaveOf(quorbel::CCacheFile& file) {
  CBitmapFlags out;
  EXPECT_TRUE(file.CopyHaveBitmap(&out));
  return out;
}

inline CBitmapFlags ValidOf(quorbel::CCacheFile& file) {
  CBitmapFlags out;
  EXPECT_TRUE(file.CopyValidBitmap(&out));
  return out;
}

// Little-endian encoders for hand-made info files.
inline void PutLe(Bytes* out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

struct InfoFields {
  FileHash key;
  std::uint32_t file_size = 100;
  std::uint32_t piece_size = 16;
  std::uint32_t chunk_pieces = 2;
  std::int64_t last_use = 1234567890123;
  Bytes have = {0x7f};
  Bytes valid = {0x7f};
  // When set, recorded instead of the true lengths.
  std::int64_t recorded_have_length = -1;
  std::int64_t recorded_valid_length = -1;
};

inline Bytes EncodeInfo(const InfoFields& f) {
  Bytes out(f.key.bytes, f.key.bytes + 20);
  PutLe(&out, f.file_size, 4);
  PutLe(&out, f.piece_size, 4);
  PutLe(&out, f.chunk_pieces, 4);
  PutLe(&out, static_cast<std::uint64_t>(f.last_use), 8);
  PutLe(&out, f.recorded_have_length >= 0 ? static_cast<std::uint64_t>(f.recorded_have_length)
                                          : f.have.size(),
        4);
  out.insert(out.end(), f.have.begin(), f.have.end());
  PutLe(&out,
        f.recorded_valid_length >= 0 ? static_cast<std::uint64_t>(f.recorded_valid_length)
                                     : f.valid.size(),
        4);
  out.insert(out.end(), f.valid.begin(), f.valid.end());
  return out;
}

// Peak resident memory of this process since the last ResetPeakMemory, in bytes; 0
// when the system does not tell.
inline bool ResetPeakMemory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

inline std::uint64_t PeakMemory() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace store_test
