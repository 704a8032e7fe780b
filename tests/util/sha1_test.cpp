#include "util/sha1.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace quorbel;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

Bytes FromHex(const std::string& text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  if (text.size() % 2 != 0) ADD_FAILURE() << "odd hex length: " << text;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) ADD_FAILURE() << "not hex: " << text;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string DigestHex(const CSHA& sha) {
  std::uint8_t digest[20];
  sha.GetDigest(digest);
  return Hex(digest, sizeof digest);
}

std::string ShaOneCall(const void* data, std::size_t size) {
  CSHA sha;
  sha.Update(data, static_cast<std::uint32_t>(size));
  sha.Final();
  return DigestHex(sha);
}
std::string ShaOneCall(const std::string& message) { return ShaOneCall(message.data(), message.size()); }
std::string ShaOneCall(const Bytes& message) { return ShaOneCall(message.data(), message.size()); }

// An independent implementation as the reference for messages no published vector has.
std::string OpenSslSha1(const std::uint8_t* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(data, size, digest, &digest_size, EVP_sha1(), nullptr) != 1 || digest_size != 20) {
    ADD_FAILURE() << "OpenSSL SHA-1 failed";
    return {};
  }
  return Hex(digest, digest_size);
}
std::string OpenSslSha1(const Bytes& message) { return OpenSslSha1(message.data(), message.size()); }

Bytes RandomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// Exposes the byte count setter for the tests of the 64-bit count.
class CountedSha : public CSHA {
 public:
  using CSHA::SetByteCountForTest;
};

// ---------------------------------------------------------------------------------------
// NIST CAVP response files.

std::string VectorPath(const char* file) { return std::string(QB_SHA1_VECTOR_DIR) + "/" + file; }

// Reads "Key = value" lines in file order; blank lines, comments and [L = 20] are skipped.
std::vector<std::pair<std::string, std::string>> ReadRsp(const char* file) {
  std::vector<std::pair<std::string, std::string>> fields;
  const std::string path = VectorPath(file);
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path
                  << ": the NIST SHA-1 vectors come with the Debian package "
                     "python3-cryptography-vectors (bash scripts/setup installs it)";
    return fields;
  }
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    const std::size_t eq = line.find(" = ");
    if (eq == std::string::npos) {
      ADD_FAILURE() << file << ": unexpected line " << line;
      continue;
    }
    fields.emplace_back(line.substr(0, eq), line.substr(eq + 3));
  }
  return fields;
}

struct MessageVector {
  Bytes message;
  std::string digest;
};

// Len/Msg/MD triples. Len is in bits; these files are byte oriented, and Len = 0 comes
// with a placeholder "00" message.
std::vector<MessageVector> ReadMessageVectors(const char* file) {
  std::vector<MessageVector> vectors;
  const auto fields = ReadRsp(file);
  if (fields.size() % 3 != 0) {
    ADD_FAILURE() << file << ": fields do not come in Len, Msg, MD triples";
    return {};
  }
  for (std::size_t i = 0; i < fields.size(); i += 3) {
    if (fields[i].first != "Len" || fields[i + 1].first != "Msg" || fields[i + 2].first != "MD") {
      ADD_FAILURE() << file << ": expected Len, Msg, MD at field " << i;
      return {};
    }
    const unsigned long bits = std::stoul(fields[i].second);
    if (bits % 8 != 0) {
      ADD_FAILURE() << file << ": bit length " << bits << " is not whole bytes";
      return {};
    }
    Bytes message = FromHex(fields[i + 1].second);
    message.resize(bits / 8);
    vectors.push_back({std::move(message), fields[i + 2].second});
  }
  return vectors;
}

// ---------------------------------------------------------------------------------------

// Every test of the digest runs once per compression routine.
class Sha1Engine : public ::testing::TestWithParam<CSHA::Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == CSHA::Engine::kHardware && !CSHA::HardwareAvailable()) {
      GTEST_SKIP() << "this CPU has no SHA instructions";
    }
    CSHA::SelectEngineForTesting(GetParam());
    ASSERT_EQ(CSHA::UsingHardware(), GetParam() == CSHA::Engine::kHardware);
  }
  void TearDown() override { CSHA::SelectEngineForTesting(CSHA::Engine::kAuto); }

  sha1_internal::CompressFn Compress() const {
    return GetParam() == CSHA::Engine::kHardware ? sha1_internal::HardwareCompress()
                                                 : &sha1_internal::CompressPortable;
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, Sha1Engine,
                         ::testing::Values(CSHA::Engine::kPortable, CSHA::Engine::kHardware),
                         [](const ::testing::TestParamInfo<CSHA::Engine>& info) {
                           return info.param == CSHA::Engine::kPortable ? "Portable" : "Hardware";
                         });

struct KnownDigest {
  const char* name;
  std::string message;
  const char* digest;
};

TEST_P(Sha1Engine, StandardExamples) {
  const KnownDigest examples[] = {
      {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const KnownDigest& example : examples) {
    EXPECT_EQ(ShaOneCall(example.message), example.digest) << example.name;
  }
}

TEST_P(Sha1Engine, MillionAOneByteAtATime) {
  CSHA sha;
  const char a = 'a';
  for (int i = 0; i < 1000000; ++i) sha.Update(&a, 1);
  EXPECT_EQ(sha.ByteCount(), 1000000u);
  sha.Final();
  EXPECT_EQ(DigestHex(sha), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST_P(Sha1Engine, NistShortAndLongMessages) {
  for (const char* file : {"SHA1ShortMsg.rsp", "SHA1LongMsg.rsp"}) {
    const auto vectors = ReadMessageVectors(file);
    EXPECT_GE(vectors.size(), 64u) << file;
    for (const MessageVector& v : vectors) {
      EXPECT_EQ(ShaOneCall(v.message), v.digest) << file << ", " << v.message.size() << " bytes";
    }
  }
}

// The SHAVS Monte Carlo test: each of the 100 checkpoints chains 1000 digests, every
// message being the three digests before it.
TEST_P(Sha1Engine, NistMonteCarlo) {
  const auto fields = ReadRsp("SHA1Monte.rsp");
  ASSERT_FALSE(fields.empty());
  ASSERT_EQ(fields[0].first, "Seed");
  Bytes seed = FromHex(fields[0].second);
  ASSERT_EQ(seed.size(), 20u);
  int checkpoints = 0;
  for (std::size_t i = 1; i + 1 < fields.size(); i += 2) {
    ASSERT_EQ(fields[i].first, "COUNT");
    ASSERT_EQ(fields[i + 1].first, "MD");
    ASSERT_EQ(std::stoi(fields[i].second), checkpoints);
    Bytes md[3] = {seed, seed, seed};
    for (int j = 3; j < 1003; ++j) {
      Bytes message;
      for (const Bytes& part : md) message.insert(message.end(), part.begin(), part.end());
      CSHA sha;
      sha.Update(message.data(), static_cast<std::uint32_t>(message.size()));
      sha.Final();
      md[0] = std::move(md[1]);
      md[1] = std::move(md[2]);
      md[2].resize(20);
      sha.GetDigest(md[2].data());
    }
    seed = md[2];
    EXPECT_EQ(Hex(seed.data(), seed.size()), fields[i + 1].second) << "checkpoint " << checkpoints;
    ++checkpoints;
  }
  EXPECT_EQ(checkpoints, 100);
}

// Every length from 0 to 300 (all padding positions over several blocks), at every
// alignment of the input within a 16-byte line, against OpenSSL.
TEST_P(Sha1Engine, AllShortLengthsAndAlignmentsMatchReference) {
  const Bytes storage = RandomBytes(300 + 16, 7);
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t size = 0; size <= 300; ++size) {
      const std::uint8_t* data = storage.data() + offset;
      ASSERT_EQ(ShaOneCall(data, size), OpenSslSha1(data, size))
          << size << " bytes at offset " << offset;
    }
  }
}

// Piece sizes, used in turn and repeated until the message is used up.
struct SplitPattern {
  const char* name;
  std::vector<std::uint32_t> pieces;
};

std::vector<SplitPattern> SplitPatterns() {
  std::vector<SplitPattern> patterns = {
      {"1 byte at a time", {1}},
      {"63 then 1", {63, 1}},
      {"64", {64}},
      {"65", {65}},
      {"1000", {1000}},
      {"empty pieces between", {0, 7, 0, 0, 130, 0}},
      {"1 then 127", {1, 127}},
  };
  std::mt19937 random(2024);
  for (int n = 0; n < 4; ++n) {
    SplitPattern p{"random", {}};
    for (int i = 0; i < 40; ++i) p.pieces.push_back(random() % 200);
    p.pieces.push_back(1);  // never an all-empty cycle
    patterns.push_back(p);
  }
  return patterns;
}

TEST_P(Sha1Engine, PiecesOfAnySizeEqualOneCall) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{1000},
                           std::size_t{5000}}) {
    const Bytes message = RandomBytes(size, static_cast<std::uint32_t>(size) + 1);
    const std::string whole = ShaOneCall(message);
    ASSERT_EQ(whole, OpenSslSha1(message));
    for (const SplitPattern& pattern : SplitPatterns()) {
      CSHA sha;
      std::size_t done = 0;
      for (std::size_t i = 0; done < size; ++i) {
        const std::uint32_t piece = static_cast<std::uint32_t>(
            std::min<std::size_t>(pattern.pieces[i % pattern.pieces.size()], size - done));
        sha.Update(message.data() + done, piece);
        done += piece;
        ASSERT_EQ(sha.ByteCount(), done);
      }
      sha.Final();
      EXPECT_EQ(DigestHex(sha), whole) << pattern.name << ", " << size << " bytes";
    }
  }
}

// The padding worked out by hand: the message, 0x80, zeros up to 8 bytes short of a
// block boundary, the bit length big-endian; compressed directly from the initial value.
std::string HandPaddedDigest(sha1_internal::CompressFn compress, const Bytes& message,
                             std::uint64_t bit_length) {
  Bytes padded = message;
  padded.push_back(0x80);
  while (padded.size() % 64 != 56) padded.push_back(0);
  for (int i = 7; i >= 0; --i) padded.push_back(static_cast<std::uint8_t>(bit_length >> (8 * i)));
  std::uint32_t state[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  compress(state, padded.data(), padded.size() / 64);
  std::uint8_t digest[20];
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<std::uint8_t>(state[i / 4] >> (24 - 8 * (i % 4)));
  return Hex(digest, 20);
}

TEST_P(Sha1Engine, PaddingAroundBlockBoundaries) {
  struct Case {
    std::size_t size;
    std::uint64_t blocks;  // compressed in all, padding and length included
  };
  const Case cases[] = {{0, 1}, {55, 1}, {56, 2}, {63, 2}, {64, 2}, {119, 2}, {120, 3}, {128, 3}};
  for (const Case& c : cases) {
    const Bytes message = RandomBytes(c.size, static_cast<std::uint32_t>(c.size) + 100);
    CSHA sha;
    sha.Update(message.data(), static_cast<std::uint32_t>(message.size()));
    sha.Final();
    // Final feeds the padding and the length through Update: the count ends on the last
    // block's end, which shows how many blocks were compressed.
    EXPECT_EQ(sha.ByteCount(), c.blocks * 64) << c.size << " bytes";
    EXPECT_EQ(DigestHex(sha), HandPaddedDigest(Compress(), message, c.size * 8)) << c.size;
    EXPECT_EQ(DigestHex(sha), OpenSslSha1(message)) << c.size << " bytes";
  }
}

TEST_P(Sha1Engine, EmptyUpdateChangesNothing) {
  const Bytes message = RandomBytes(100, 5);
  for (std::uint32_t prefix : {0u, 1u, 63u, 64u, 100u}) {
    CSHA sha;
    sha.Update(message.data(), prefix);
    const CSHA before = sha;
    sha.Update(message.data(), 0);
    sha.Update(nullptr, 0);
    EXPECT_EQ(sha.ByteCount(), before.ByteCount());
    EXPECT_EQ(DigestHex(sha), DigestHex(before));  // the intermediate hash value
    CSHA finished_before = before;
    finished_before.Final();
    sha.Final();
    EXPECT_EQ(DigestHex(sha), DigestHex(finished_before)) << prefix;
    EXPECT_EQ(DigestHex(sha), OpenSslSha1(message.data(), prefix)) << prefix;
  }
}

TEST_P(Sha1Engine, ResetStartsANewMessage) {
  CSHA sha;
  sha.Update("some earlier text", 17);
  sha.Final();
  sha.Reset();
  EXPECT_EQ(sha.ByteCount(), 0u);
  sha.Update("abc", 3);
  sha.Final();
  EXPECT_EQ(DigestHex(sha), "a9993e364706816aba3e25717850c26c9cd0d89d");
  sha.Reset();
  sha.Final();
  EXPECT_EQ(DigestHex(sha), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// A count near 2^32 (or near the top of the 64-bit range) is set after the bytes it
// leaves waiting have really been fed, so the block holds what the count says. The
// expected digest comes from the blocks laid out by hand: the waiting bytes, the later
// bytes, the padding and the carried bit length, fed as whole blocks into a second
// object (whose intermediate hash value after whole blocks is the digest) and into the
// bare compression routine.
TEST_P(Sha1Engine, ByteCountCarriesIntoHighHalf) {
  struct Case {
    std::uint64_t start;  // count set before the later bytes
    std::uint32_t later;  // bytes fed afterwards, in one call
  };
  const Case cases[] = {
      {0xFFFFFFFDull, 10},            // the carry happens inside one Update
      {0xFFFFFFFFull, 0},             // the carry happens in the padding fed by Final
      {0xFFFFFFC0ull, 64},            // block-aligned: the later block lands exactly on 2^32
      {0x1FFFFFFF0ull, 200},          // a high half already set carries on to 2
      {0x00000007FFFFFFC5ull, 70},    // bit length needs the high half's top bits
      {0x1FFFFFFFFFFFFFF0ull, 100},   // bit length wraps at 2^64 as the standard's mod 2^64
  };
  for (const Case& c : cases) {
    const std::size_t waiting = c.start % 64;
    const Bytes early = RandomBytes(waiting, static_cast<std::uint32_t>(c.start));
    const Bytes late = RandomBytes(c.later, c.later + 9);

    CountedSha sha;
    sha.Update(early.data(), static_cast<std::uint32_t>(early.size()));
    sha.SetByteCountForTest(c.start);
    ASSERT_EQ(sha.ByteCount(), c.start);
    sha.Update(late.data(), c.later);
    const std::uint64_t total = c.start + c.later;
    EXPECT_EQ(sha.ByteCount(), total);
    sha.Final();

    // The hand-made tail: only the bytes after the last block boundary before start were
    // really hashed with this object, so the expected blocks start there.
    Bytes message = early;
    message.insert(message.end(), late.begin(), late.end());
    Bytes padded = message;
    padded.push_back(0x80);
    while (padded.size() % 64 != 56) padded.push_back(0);
    const std::uint64_t bits = total * 8;  // modulo 2^64
    for (int i = 7; i >= 0; --i) padded.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    ASSERT_EQ(padded.size() % 64, 0u);

    CSHA blocks_only;
    blocks_only.Update(padded.data(), static_cast<std::uint32_t>(padded.size()));
    EXPECT_EQ(DigestHex(sha), DigestHex(blocks_only)) << "start " << c.start;
    EXPECT_EQ(DigestHex(sha), HandPaddedDigest(Compress(), message, bits)) << "start " << c.start;
    // The count passed through Final's own padding and length as well.
    EXPECT_EQ(sha.ByteCount(), total + (padded.size() - message.size()));
    // And the carried length really reached the digest: without the high half it differs.
    const std::uint64_t low_half_bits = (total & 0xFFFFFFFFu) * 8;
    if (low_half_bits != bits) {
      EXPECT_NE(DigestHex(sha), HandPaddedDigest(Compress(), message, low_half_bits));
    }
  }
}

// The two routines fold the same blocks into the same state, from any state and for
// any number of blocks in one call.
TEST(Sha1Compression, HardwareMatchesPortable) {
  const sha1_internal::CompressFn hardware = sha1_internal::HardwareCompress();
  if (hardware == nullptr) GTEST_SKIP() << "this CPU has no SHA instructions";
  std::mt19937 random(99);
  const Bytes data = RandomBytes(64 * 17 + 3, 11);
  for (std::size_t blocks = 0; blocks <= 17; ++blocks) {
    for (std::size_t offset : {0, 1, 3}) {
      std::uint32_t portable[5], hw[5];
      for (int i = 0; i < 5; ++i) portable[i] = hw[i] = static_cast<std::uint32_t>(random());
      sha1_internal::CompressPortable(portable, data.data() + offset, blocks);
      hardware(hw, data.data() + offset, blocks);
      EXPECT_EQ(Hex(reinterpret_cast<std::uint8_t*>(portable), 20),
                Hex(reinterpret_cast<std::uint8_t*>(hw), 20))
          << blocks << " blocks at offset " << offset;
    }
  }
}

TEST(Sha1EngineChoice, AutoUsesHardwareWhenAvailable) {
  CSHA::SelectEngineForTesting(CSHA::Engine::kPortable);
  EXPECT_FALSE(CSHA::UsingHardware());
  CSHA::SelectEngineForTesting(CSHA::Engine::kAuto);
  EXPECT_EQ(CSHA::UsingHardware(), CSHA::HardwareAvailable());
  CSHA::SelectEngineForTesting(CSHA::Engine::kHardware);
  EXPECT_EQ(CSHA::UsingHardware(), CSHA::HardwareAvailable());
  CSHA::SelectEngineForTesting(CSHA::Engine::kAuto);
}

}  // namespace
