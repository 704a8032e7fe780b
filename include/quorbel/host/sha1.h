// SHA-1 of bytes on the engine the cache checks its files with (the CPU's SHA
// instructions where it has them, chosen once): for a host that verifies what it
// downloads against SHA-1 digests of its own, such as the check chunks a Metalink
// names, before it writes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorbel::host {

using Sha1Digest = std::array<std::uint8_t, 20>;

// Incremental: Update any number of times, then Final; Reset before further use.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(Sha1&&) noexcept;
  Sha1& operator=(Sha1&&) noexcept;
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void Update(const void* data, std::size_t length);
  // The digest of everything added since the last Reset.
  Sha1Digest Final();
  void Reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha1Digest Sha1Of(const void* data, std::size_t length);

// Whether this build and CPU have the SHA instructions (one extension holds those of
// SHA-1 and of SHA-256), so a host's own SHA-256 can follow the same choice.
bool ShaInstructionsAvailable();

}  // namespace quorbel::host
