// The digests a Metalink names: SHA-1 for the check chunks, whose digests make the
// cache's key (the cache's own engine, through the host helper), and SHA-256 (FIPS
// 180-4) for the whole file. Both are incremental and use the CPU's SHA instructions
// where it has them (chosen once): a fetch hashes every byte it downloads with both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "quorbel/host/sha1.h"

namespace qbcli {

// SHA-1 is the cache's own engine, from the host helper.
using quorbel::host::Sha1;
using quorbel::host::Sha1Digest;
using quorbel::host::Sha1Of;
using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, std::size_t length);
  Sha256Digest Final();
  void Reset();

 private:
  std::uint32_t state_[8];
  std::uint64_t length_ = 0;
  std::uint8_t block_[64];
};

// Whether the CPU's SHA instructions are in use for SHA-256: false when the portable
// routine runs (no SHA instructions on this CPU, or not an x86-64 build).
bool UsingShaInstructions();

Sha256Digest Sha256Of(const void* data, std::size_t length);

// Lowercase hex of bytes, and back: false unless text is exactly 2 * size hex digits
// (either case).
std::string HexText(const std::uint8_t* data, std::size_t size);
bool FromHexText(const std::string& text, std::uint8_t* out, std::size_t size);

}  // namespace qbcli
