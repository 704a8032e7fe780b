// Cache files written by hand, for benchmarks that want a stored file without any check
// having run in the process: its data file, an info file in the cache's format, and its
// key computed independently with OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_host.h"
#include "quorbel/quorbel.h"

namespace bench {

// SHA-1 over the SHA-1 digests of the chunks of chunk bytes of data, with OpenSSL.
inline FileHash KeyOfChunks(const std::uint8_t* data, std::size_t size, std::uint32_t chunk) {
  EVP_MD_CTX* top = EVP_MD_CTX_new();
  EVP_MD_CTX* part = EVP_MD_CTX_new();
  EVP_DigestInit_ex(top, EVP_sha1(), nullptr);
  for (std::size_t at = 0; at < size; at += chunk) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestInit_ex(part, EVP_sha1(), nullptr);
    EVP_DigestUpdate(part, data + at, std::min<std::size_t>(chunk, size - at));
    EVP_DigestFinal_ex(part, digest, &length);
    EVP_DigestUpdate(top, digest, length);
  }
  FileHash key{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(top, key.bytes, &length);
  EVP_MD_CTX_free(part);
  EVP_MD_CTX_free(top);
  return key;
}

// An info file for key: every piece present and valid, or all but the last.
inline bool WriteInfoFile(const std::string& dir, const FileHash& key, std::uint32_t size,
                          std::uint32_t piece, std::uint32_t chunk_pieces, bool all_but_last) {
  auto put_u32 = [](std::vector<std::uint8_t>* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const std::uint32_t pieces = (size + piece - 1) / piece;
  std::vector<std::uint8_t> bits((pieces + 7) / 8, 0);
  for (std::uint32_t i = 0; i < pieces - (all_but_last ? 1 : 0); ++i) bits[i / 8] |= 1u << (i % 8);
  std::vector<std::uint8_t> info(key.bytes, key.bytes + 20);
  put_u32(&info, size);
  put_u32(&info, piece);
  put_u32(&info, chunk_pieces);
  for (int i = 0; i < 8; ++i) info.push_back(0);
  for (int bitmap = 0; bitmap < 2; ++bitmap) {
    put_u32(&info, static_cast<std::uint32_t>(bits.size()));
    info.insert(info.end(), bits.begin(), bits.end());
  }
  std::FILE* f = std::fopen((dir + "/" + Hex(key) + ".info").c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(info.data(), 1, info.size(), f) == info.size();
  return std::fclose(f) == 0 && ok;
}

// The data file of key holding data.
inline bool WriteDataFile(const std::string& dir, const FileHash& key, const std::uint8_t* data,
                          std::size_t size) {
  std::FILE* f = std::fopen((dir + "/" + Hex(key) + ".dat").c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace bench
