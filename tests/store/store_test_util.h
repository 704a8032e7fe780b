// Fixtures shared by the store tests: a scratch cache directory, an independent
// computation of a content's key (OpenSSL), and plain file access that bypasses the
// library so the tests see exactly what lies on disk.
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
#include "util/file_hash_util.h"

namespace store_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qb-store-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

 private:
  std::string path_;
};

inline FileHash KeyFromSeed(std::uint8_t seed) {
  FileHash key;
  for (int i = 0; i < 20; ++i) key.bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return key;
}

inline std::string Stem(const FileHash& key) { return quorbel::FileHashToString(key); }

inline Bytes Sha1(const std::uint8_t* data, std::size_t length) {
  Bytes digest(20);
  unsigned int size = 0;
  if (EVP_Digest(data, length, digest.data(), &size, EVP_sha1(), nullptr) != 1 || size != 20) {
    ADD_FAILURE() << "OpenSSL SHA-1 failed";
  }
  return digest;
}

// SHA-1 over the SHA-1 digests of the consecutive chunks of chunk_length bytes (the
// last one shorter); no chunk at all when chunk_length is 0 or the content is empty.
inline FileHash ExpectedKey(const Bytes& content, std::uint32_t chunk_length) {
  Bytes digests;
  if (chunk_length != 0) {
    for (std::size_t pos = 0; pos < content.size(); pos += chunk_length) {
      std::size_t n = std::min<std::size_t>(chunk_length, content.size() - pos);
      Bytes d = Sha1(content.data() + pos, n);
      digests.insert(digests.end(), d.begin(), d.end());
    }
  }
  Bytes top = Sha1(digests.data(), digests.size());
  FileHash key;
  std::memcpy(key.bytes, top.data(), 20);
  return key;
}

// Deterministic content that differs at every offset and between seeds.
inline Bytes Pattern(std::size_t length, std::uint32_t seed = 1) {
  Bytes out(length);
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (std::size_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

inline bool Exists(const std::string& path) { return fs::exists(path); }

inline Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::uint64_t FileLength(const std::string& path) { return fs::file_size(path); }

// The bytes of a bitmap as a vector, for comparisons.
inline Bytes BitmapBytes(const CBitmapFlags& bitmap) {
  return Bytes(bitmap.bits, bitmap.bits + bitmap.GetByteCount());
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
