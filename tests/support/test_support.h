// Fixtures shared by the library's tests: a scratch directory, keys, deterministic
// contents, an independent computation of a content's key (OpenSSL), and plain file
// access that bypasses the library so tests see exactly what lies on disk.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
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

namespace test_support {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A fresh directory under root (the system's temporary directory unless given),
// removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const char* prefix = "qb-test", const fs::path& root = fs::temp_directory_path()) {
    std::string pattern = (root / (std::string(prefix) + "-XXXXXX")).string();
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
inline std::string DataName(const FileHash& key) { return Stem(key) + ".dat"; }
inline std::string InfoName(const FileHash& key) { return Stem(key) + ".info"; }

inline bool SameKey(const FileHash& a, const FileHash& b) {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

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

// The bytes of a bitmap as a vector, for comparisons.
inline Bytes BitmapBytes(const CBitmapFlags& bitmap) {
  return Bytes(bitmap.bits, bitmap.bits + bitmap.GetByteCount());
}

}  // namespace test_support
