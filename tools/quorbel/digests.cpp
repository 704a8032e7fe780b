/*
 * Computes SHA-256 over data that arrives in parts, and converts bytes to and from hexadecimal
 * text. Update compresses whole 64-byte blocks straight from the caller's memory and keeps the
 * remainder in the object; Final pads that remainder and writes out the state. The running length
 * does double duty: modulo 64 it says how many bytes are held, and times 8 it goes into the
 * padding. The compression is done by a portable routine or by one using the processor's SHA
 * instructions; both take and leave the state in the same layout. Call Reset before reusing an
 * object after Final.
 */
#include "digests.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qbcli {

namespace {

// n must be from 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline std::uint32_t RotateRight(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Works byte by byte, so neither alignment nor the host's byte order matters: 01 02 03 04 gives
// 0x01020304. The casts keep a byte of 0x80 or more from being shifted into the sign bit of an
// int.
inline std::uint32_t LoadBigEndian(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

inline void StoreBigEndian(std::uint32_t v, std::uint8_t* p) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The hardware routine reads this table with aligned loads, four constants at a time, and needs
// the 16-byte alignment.
alignas(16) const std::uint32_t kSha256Rounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

void Sha256CompressPortable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = LoadBigEndian(data + 4 * t);
    // Each further word depends on words up to 16 places back, so they must be filled in ascending
    // order. Sums wrap modulo 2^32, as the algorithm requires.
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = RotateRight(w[t - 15], 7) ^ RotateRight(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = RotateRight(w[t - 2], 17) ^ RotateRight(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t s1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
      const std::uint32_t choose = (e & f) ^ (~e & g);
      const std::uint32_t t1 = h + s1 + choose + kSha256Rounds[t] + w[t];
      const std::uint32_t s0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
      const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      const std::uint32_t t2 = s0 + majority;
      // The order matters: going from h down to a, each variable takes its neighbour's old value
      // before that is overwritten. t1 and t2 are computed beforehand from the unchanged values.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adding to the state from before the block chains the blocks together; the next pass starts
    // from these sums.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if defined(__x86_64__)

// The state lives in two registers in the order the instructions want it: ABEF and
// CDGH. Each group of four rounds takes four message words (the first sixteen from the
// block, the rest from the schedule instructions) plus their round constants.
__attribute__((target("sha,sse4.1,ssse3"))) void Sha256CompressHardware(
    std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  // Reverses the bytes within each 32-bit word, since the message is big-endian and the registers
  // are little-endian.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i badc = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  // From the highest lane to the lowest, this register now holds a, b, e, f and the next one c, d,
  // g, h.
  __m128i abef = _mm_alignr_epi8(badc, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, badc, 0xF0);
  for (; blocks != 0; --blocks, data += 64) {
    const __m128i abef_before = abef;
    const __m128i cdgh_before = cdgh;
    __m128i w[4];
#pragma GCC unroll 16
    for (int group = 0; group < 16; ++group) {
      // w is a ring of four registers: from group 4 on, this slot still holds the words from 16
      // places back and is overwritten with the new ones.
      __m128i& words = w[group & 3];
      if (group < 4) {
        words = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * group)), byte_swap);
      } else {
        // w[t-16] + s0(w[t-15]), then + w[t-7], then + s1(w[t-2]).
        const __m128i older = _mm_sha256msg1_epu32(words, w[(group - 3) & 3]);
        // For group 4, which makes words 16 to 19, this joins words 8 to 11 and 12 to 15 and picks
        // out 9 to 12, each 7 places back.
        const __m128i seventh = _mm_alignr_epi8(w[(group - 1) & 3], w[(group - 2) & 3], 4);
        words = _mm_sha256msg2_epu32(_mm_add_epi32(older, seventh), w[(group - 1) & 3]);
      }
      __m128i message = _mm_add_epi32(
          words, _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256Rounds + 4 * group)));
      // Each instruction does two rounds with the low two words of message, hence the shuffle in
      // between. After the first call cdgh holds the new ABEF and abef serves as CDGH; the second
      // call swaps the roles back, so the names are right again after four rounds.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
      message = _mm_shuffle_epi32(message, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }
  // Undoes the rearrangement made before the loop, so the state is stored as a to h, just as the
  // portable routine leaves it.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}


#endif

using CompressFn = void (*)(std::uint32_t*, const std::uint8_t*, std::size_t);

bool UseHardware() {
#if defined(__x86_64__)
  // A function-local static: the processor is asked on the first call and the answer is reused
  // afterwards.
  static const bool available = quorbel::host::ShaInstructionsAvailable();
  return available;
#else
  return false;
#endif
}

CompressFn Sha256Compressor() {
#if defined(__x86_64__)
  if (UseHardware()) return Sha256CompressHardware;
#endif
  return Sha256CompressPortable;
}

// The Merkle-Damgard framing of SHA-256: whole blocks compressed where
// they lie, the rest kept until the next update or the padding.
template <typename Compress, typename State>
void AddBytes(Compress compress, State* state, std::uint8_t block[64], std::uint64_t* length,
              const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // Must be read before the length grows. Example: after 100 bytes 36 are held; 100 more fill the
  // block with 28, compress 64 where they lie and keep 8, matching 200 % 64.
  std::size_t held = static_cast<std::size_t>(*length % 64);
  *length += size;
  if (held != 0) {
    const std::size_t take = std::min<std::size_t>(64 - held, size);
    std::memcpy(block + held, bytes, take);
    bytes += take;
    size -= take;
    held += take;
    // The block is still not full, so all the input has been stored and there is nothing to
    // compress yet.
    if (held < 64) return;
    compress(state, block, 1);
  }
  if (size >= 64) {
    compress(state, bytes, size / 64);
    bytes += size / 64 * 64;
    size %= 64;
  }
  // Whatever was held has been compressed by now, so the tail goes to the start of the block.
  if (size != 0) std::memcpy(block, bytes, size);
}

template <typename Compress, typename State>
void Pad(Compress compress, State* state, std::uint8_t block[64], std::uint64_t length) {
  std::size_t held = static_cast<std::size_t>(length % 64);
  block[held++] = 0x80;
  // The last 8 bytes of the final block belong to the bit length. With 55 bytes held the 0x80
  // marker still fits before them; with 56 the marker ends at 57, so this block is filled with
  // zeros and a further one carries the length.
  if (held > 56) {
    std::memset(block + held, 0, 64 - held);
    compress(state, block, 1);
    held = 0;
  }
  std::memset(block + held, 0, 56 - held);
  const std::uint64_t bits = length * 8;
  StoreBigEndian(static_cast<std::uint32_t>(bits >> 32), block + 56);
  StoreBigEndian(static_cast<std::uint32_t>(bits), block + 60);
  compress(state, block, 1);
}

}  // namespace

Sha256::Sha256() { Reset(); }

// block_ need not be cleared: a length of 0 means that none of its bytes count.
void Sha256::Reset() {
  const std::uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(state_, initial, sizeof state_);
  length_ = 0;
}

void Sha256::Update(const void* data, std::size_t length) {
  AddBytes(Sha256Compressor(), state_, block_, &length_, data, length);
}

// Compresses the padding into state_ but leaves length_ as it was, so a further Update or Final
// without Reset would not give the digest of any continued message.
Sha256Digest Sha256::Final() {
  Pad(Sha256Compressor(), state_, block_, length_);
  Sha256Digest digest;
  for (int i = 0; i < 8; ++i) StoreBigEndian(state_[i], digest.data() + 4 * i);
  return digest;
}

bool UsingShaInstructions() { return UseHardware(); }

Sha256Digest Sha256Of(const void* data, std::size_t length) {
  Sha256 sha;
  sha.Update(data, length);
  return sha.Final();
}

// Two lowercase digits per byte, high half first: 0xAF becomes "af". A size of 0 gives an empty
// string.
std::string HexText(const std::uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[data[i] >> 4];
    text[2 * i + 1] = kDigits[data[i] & 15];
  }
  return text;
}

// Accepts both letter cases but demands exactly two digits per byte. Bytes are stored as they are
// decoded, so after false the start of out may already be overwritten; use it only after true.
bool FromHexText(const std::string& text, std::uint8_t* out, std::size_t size) {
  if (text.size() != 2 * size) return false;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < size; ++i) {
    const int high = value(text[2 * i]);
    const int low = value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

}  // namespace qbcli
