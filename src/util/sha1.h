// SHA-1 (FIPS 180-1). The integrity check hashes every byte of every completed file
// through this class, so it is the hot path of the library: whole 64-byte blocks are
// compressed where they lie, and the compression uses the CPU's SHA instructions when
// it has them (chosen once, at first use).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorbel {

class CSHA {
 public:
  CSHA();
  virtual ~CSHA();

  // Starts a new message.
  virtual void Reset();
  // Adds length bytes to the message.
  virtual void Update(const void* data, std::uint32_t length);
  // Adds the padding and the length; afterwards the digest is ready.
  void Final();
  // The 20 digest bytes, H0 to H4, each most significant byte first.
  void GetDigest(std::uint8_t digest[20]) const;

  // Bytes passed to Update since the last Reset.
  std::uint64_t ByteCount() const;

  // Which compression routine all CSHA objects use. kAuto, what every CSHA uses unless
  // told otherwise, picks the hardware one when the CPU supports it; tests and
  // benchmarks force kPortable to cover the other path. kHardware on a CPU without SHA
  // instructions behaves as kPortable (UsingHardware() tells).
  enum class Engine { kAuto, kPortable, kHardware };
  static void SelectEngineForTesting(Engine engine);
  static bool HardwareAvailable();
  static bool UsingHardware();

 protected:
  // For tests of the 64-bit byte count: continue as if count bytes had been hashed.
  // The bytes waiting in the block are left as they are.
  void SetByteCountForTest(std::uint64_t count);

 private:
  std::uint32_t byte_count_low_ = 0;
  std::uint32_t byte_count_high_ = 0;
  std::uint32_t hash_value_[5];
  std::uint8_t block_[64];
};

// The compression routines behind CSHA: each folds `blocks` consecutive 64-byte blocks
// starting at data into state (H0 to H4). Exposed for the tests and benchmarks.
namespace sha1_internal {

using CompressFn = void (*)(std::uint32_t state[5], const std::uint8_t* data,
                            std::size_t blocks);

void CompressPortable(std::uint32_t state[5], const std::uint8_t* data, std::size_t blocks);

// The SHA-instruction routine, or null when this build or this CPU has none.
CompressFn HardwareCompress();

}  // namespace sha1_internal

}  // namespace quorbel
