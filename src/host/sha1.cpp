/*
 * Computes SHA-1 digests by passing data to an engine held behind a pointer, which keeps the
 * engine's type out of the public header.
 */
#include "quorbel/host/sha1.h"

#include <algorithm>

#include "util/sha1.h"

namespace quorbel::host {

struct Sha1::State {
  CSHA sha;
};

// Construction, destruction and moves are defined here, where State is complete.
Sha1::Sha1() : state_(std::make_unique<State>()) {}
Sha1::~Sha1() = default;
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;

void Sha1::Update(const void* data, std::size_t length) {
  // The engine takes 32-bit lengths; a larger buffer goes in parts.
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (length != 0) {
    // At most 2^30 bytes per turn, so 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    const std::uint32_t part = static_cast<std::uint32_t>(std::min<std::size_t>(length, 1u << 30));
    state_->sha.Update(bytes, part);
    bytes += part;
    length -= part;
  }
}

Sha1Digest Sha1::Final() {
  state_->sha.Final();
  Sha1Digest digest;
  state_->sha.GetDigest(digest.data());
  return digest;
}

void Sha1::Reset() { state_->sha.Reset(); }

Sha1Digest Sha1Of(const void* data, std::size_t length) {
  Sha1 sha;
  sha.Update(data, length);
  return sha.Final();
}

bool ShaInstructionsAvailable() { return CSHA::HardwareAvailable(); }

}  // namespace quorbel::host
