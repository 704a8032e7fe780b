/*
 * Computes SHA-1 over data that arrives in pieces of any size. Update first fills up a partly
 * filled block, then compresses whole blocks straight from the caller's memory and keeps the rest
 * for the next call. Final sends the padding and the message length through Update, so it must
 * come before GetDigest, and Reset must come before another message. The compression routine is a
 * function pointer shared by all objects and chosen on first use.
 */
#include "util/sha1.h"

#include <atomic>
#include <cstring>

namespace quorbel {

namespace sha1_internal {

namespace {

// n must lie between 1 and 31, as a shift by 32 would be undefined; the steps use 1, 5 and 30.
inline std::uint32_t Rol(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Put together byte by byte, so neither the alignment of p nor the byte order of the machine
// matters: 01 02 03 04 gives 0x01020304.
inline std::uint32_t LoadBigEndian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// The four step functions; Ch and Maj in forms with one operation less.
inline std::uint32_t Ch(std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  // Each bit of b picks the bit of c when set and that of d when clear.
  return d ^ (b & (c ^ d));
}
inline std::uint32_t Parity(std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return b ^ c ^ d;
}
inline std::uint32_t Maj(std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (b & c) | (d & (b | c));
}

constexpr std::uint32_t kK0 = 0x5a827999;
constexpr std::uint32_t kK1 = 0x6ed9eba1;
constexpr std::uint32_t kK2 = 0x8f1bbcdc;
constexpr std::uint32_t kK3 = 0xca62c1d6;

}  // namespace

// Fully unrolled: the message schedule lives in a 16-word ring (W[t] overwrites
// W[t-16]) and the five working variables rotate through the macro arguments instead
// of being shuffled after every step.
#define QB_SHA1_SCHEDULE(t) \
  (w[(t)&15] = Rol(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// The new a ends up in the variable passed as e, so the next step names the variables shifted by
// one place. W must appear once only: the schedule macro passed there also writes to the ring.
#define QB_SHA1_STEP(F, K, W, a, b, c, d, e) \
  do {                                       \
    e += Rol(a, 5) + F(b, c, d) + (K) + (W); \
    b = Rol(b, 30);                          \
  } while (0)
#define QB_SHA1_FIRST5(t)                                   \
  QB_SHA1_STEP(Ch, kK0, w[(t)], a, b, c, d, e);             \
  QB_SHA1_STEP(Ch, kK0, w[(t) + 1], e, a, b, c, d);         \
  QB_SHA1_STEP(Ch, kK0, w[(t) + 2], d, e, a, b, c);         \
  QB_SHA1_STEP(Ch, kK0, w[(t) + 3], c, d, e, a, b);         \
  QB_SHA1_STEP(Ch, kK0, w[(t) + 4], b, c, d, e, a)
// Steps must run in order of t, since each one overwrites a ring word. For t = 16 the schedule
// reads w[13], w[8], w[2] and w[0], then replaces w[0].
#define QB_SHA1_NEXT5(F, K, t)                                   \
  QB_SHA1_STEP(F, K, QB_SHA1_SCHEDULE(t), a, b, c, d, e);        \
  QB_SHA1_STEP(F, K, QB_SHA1_SCHEDULE((t) + 1), e, a, b, c, d);  \
  QB_SHA1_STEP(F, K, QB_SHA1_SCHEDULE((t) + 2), d, e, a, b, c);  \
  QB_SHA1_STEP(F, K, QB_SHA1_SCHEDULE((t) + 3), c, d, e, a, b);  \
  QB_SHA1_STEP(F, K, QB_SHA1_SCHEDULE((t) + 4), b, c, d, e, a)

void CompressPortable(std::uint32_t state[5], const std::uint8_t* data, std::size_t blocks) {
  std::uint32_t w[16];
  for (; blocks != 0; --blocks, data += 64) {
    for (int i = 0; i < 16; ++i) w[i] = LoadBigEndian(data + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

    QB_SHA1_FIRST5(0);
    QB_SHA1_FIRST5(5);
    QB_SHA1_FIRST5(10);
    // This group of five straddles the change: w[15] is the last word loaded from the data, and
    // from 16 on words come from the schedule.
    QB_SHA1_STEP(Ch, kK0, w[15], a, b, c, d, e);
    QB_SHA1_STEP(Ch, kK0, QB_SHA1_SCHEDULE(16), e, a, b, c, d);
    QB_SHA1_STEP(Ch, kK0, QB_SHA1_SCHEDULE(17), d, e, a, b, c);
    QB_SHA1_STEP(Ch, kK0, QB_SHA1_SCHEDULE(18), c, d, e, a, b);
    QB_SHA1_STEP(Ch, kK0, QB_SHA1_SCHEDULE(19), b, c, d, e, a);

    QB_SHA1_NEXT5(Parity, kK1, 20);
    QB_SHA1_NEXT5(Parity, kK1, 25);
    QB_SHA1_NEXT5(Parity, kK1, 30);
    QB_SHA1_NEXT5(Parity, kK1, 35);

    QB_SHA1_NEXT5(Maj, kK2, 40);
    QB_SHA1_NEXT5(Maj, kK2, 45);
    QB_SHA1_NEXT5(Maj, kK2, 50);
    QB_SHA1_NEXT5(Maj, kK2, 55);

    QB_SHA1_NEXT5(Parity, kK3, 60);
    QB_SHA1_NEXT5(Parity, kK3, 65);
    QB_SHA1_NEXT5(Parity, kK3, 70);
    QB_SHA1_NEXT5(Parity, kK3, 75);

    // 80 steps are a multiple of five, so the names are back in their first places and a to e
    // match state[0] to state[4].
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

#undef QB_SHA1_NEXT5
#undef QB_SHA1_FIRST5
#undef QB_SHA1_STEP
#undef QB_SHA1_SCHEDULE

#if !(defined(__x86_64__) || defined(__i386__))
// Only x86 has a hardware routine (sha1_x86.cpp); elsewhere the portable one is all.
CompressFn HardwareCompress() { return nullptr; }
#endif

}  // namespace sha1_internal

namespace {

using sha1_internal::CompressFn;

// The routine every CSHA uses; null until the first use (or SelectEngineForTesting)
// decides it.
std::atomic<CompressFn> g_compress{nullptr};

CompressFn EngineFor(CSHA::Engine engine) {
  if (engine != CSHA::Engine::kPortable) {
    if (CompressFn hardware = sha1_internal::HardwareCompress()) return hardware;
  }
  return &sha1_internal::CompressPortable;
}

CompressFn CurrentEngine() {
  CompressFn fn = g_compress.load(std::memory_order_acquire);
  // A failed exchange loads the routine stored by another thread into fn, so fn is non-null either
  // way.
  if (fn == nullptr) {
    CompressFn chosen = EngineFor(CSHA::Engine::kAuto);
    // A concurrent SelectEngineForTesting wins over the automatic choice.
    if (g_compress.compare_exchange_strong(fn, chosen, std::memory_order_acq_rel)) fn = chosen;
  }
  return fn;
}

// 0x80 then zeros: the padding starts with a single 1 bit.
constexpr std::uint8_t kPadding[64] = {0x80};

}  // namespace

CSHA::CSHA() { Reset(); }

CSHA::~CSHA() = default;

void CSHA::Reset() {
  byte_count_low_ = 0;
  byte_count_high_ = 0;
  hash_value_[0] = 0x67452301;
  hash_value_[1] = 0xefcdab89;
  hash_value_[2] = 0x98badcfe;
  hash_value_[3] = 0x10325476;
  hash_value_[4] = 0xc3d2e1f0;
}

void CSHA::Update(const void* data, std::uint32_t length) {
  if (length == 0) return;
  const auto* in = static_cast<const std::uint8_t*>(data);
  // Taken before the count grows: the byte count modulo 64 is the number of bytes held in block_.
  const std::uint32_t waiting = byte_count_low_ & 63;
  byte_count_low_ += length;
  // A sum smaller than what was added has wrapped: 0xfffffff0 + 0x20 leaves 0x10, and the carry
  // goes to the high half.
  if (byte_count_low_ < length) ++byte_count_high_;

  const CompressFn compress = CurrentEngine();
  if (waiting != 0) {
    const std::uint32_t room = 64 - waiting;
    if (length < room) {
      std::memcpy(block_ + waiting, in, length);
      return;
    }
    std::memcpy(block_ + waiting, in, room);
    compress(hash_value_, block_, 1);
    in += room;
    // With 60 bytes waiting and 200 new ones, 4 complete the block, 196 remain, three blocks are
    // compressed directly and 4 bytes are kept.
    length -= room;
  }
  const std::uint32_t whole = length / 64;
  if (whole != 0) {
    compress(hash_value_, in, whole);
    in += std::size_t{whole} * 64;
    length -= whole * 64;
  }
  if (length != 0) std::memcpy(block_, in, length);
}

void CSHA::Final() {
  // Read before the padding goes in, because Update counts those bytes too.
  const std::uint64_t bits = ByteCount() * 8;
  std::uint8_t length_bytes[8];
  for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  const std::uint32_t waiting = byte_count_low_ & 63;
  // Brings the block to 56 bytes, leaving 8 for the length. 3 waiting bytes take 53; 60 waiting
  // bytes take 60 and spill into a second block. The result lies between 1 and 64, so kPadding is
  // long enough.
  const std::uint32_t pad = waiting < 56 ? 56 - waiting : 120 - waiting;
  Update(kPadding, pad);
  // Fills the block exactly, so the last compression happens here and nothing stays waiting.
  Update(length_bytes, sizeof length_bytes);
}

void CSHA::GetDigest(std::uint8_t digest[20]) const {
  for (int i = 0; i < 20; ++i) {
    // High byte of each word first: digest[5] is word 1 shifted right by 16.
    digest[i] = static_cast<std::uint8_t>(hash_value_[i / 4] >> (24 - 8 * (i % 4)));
  }
}

std::uint64_t CSHA::ByteCount() const {
  return (std::uint64_t{byte_count_high_} << 32) | byte_count_low_;
}

// Only the count changes. Unless it is a multiple of 64, the next Update takes the start of block_
// for waiting bytes.
void CSHA::SetByteCountForTest(std::uint64_t count) {
  byte_count_low_ = static_cast<std::uint32_t>(count);
  byte_count_high_ = static_cast<std::uint32_t>(count >> 32);
}

void CSHA::SelectEngineForTesting(Engine engine) {
  g_compress.store(EngineFor(engine), std::memory_order_release);
}

bool CSHA::HardwareAvailable() { return sha1_internal::HardwareCompress() != nullptr; }

bool CSHA::UsingHardware() {
  // Makes the automatic choice if none has been made yet.
  const CompressFn fn = CurrentEngine();
  return fn != &sha1_internal::CompressPortable;
}

}  // namespace quorbel
