#include "util/sha1.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace quorbel;

namespace {

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string DigestHex(CSHA& sha) {
  std::uint8_t digest[20];
  sha.GetDigest(digest);
  return Hex(digest, sizeof digest);
}

std::string ShaOneCall(const std::string& message) {
  CSHA sha;
  sha.Update(message.data(), static_cast<std::uint32_t>(message.size()));
  sha.Final();
  return DigestHex(sha);
}

struct KnownDigest {
  const char* name;
  std::string message;
  const char* digest;
};

// The examples of FIPS 180-1 and the empty message.
const std::vector<KnownDigest>& StandardExamples() {
  static const std::vector<KnownDigest> examples = {
      {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  return examples;
}

// Every test of the digest runs once per compression routine.
class Sha1Engine : public ::testing::TestWithParam<CSHA::Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == CSHA::Engine::kHardware && !CSHA::HardwareAvailable()) {
      GTEST_SKIP() << "this CPU has no SHA instructions";
    }
    CSHA::SelectEngine(GetParam());
    ASSERT_EQ(CSHA::UsingHardware(), GetParam() == CSHA::Engine::kHardware);
  }
  void TearDown() override { CSHA::SelectEngine(CSHA::Engine::kAuto); }
};

INSTANTIATE_TEST_SUITE_P(Engines, Sha1Engine,
                         ::testing::Values(CSHA::Engine::kPortable, CSHA::Engine::kHardware),
                         [](const ::testing::TestParamInfo<CSHA::Engine>& info) {
                           return info.param == CSHA::Engine::kPortable ? "Portable" : "Hardware";
                         });

TEST_P(Sha1Engine, StandardExamples) {
  for (const KnownDigest& example : StandardExamples()) {
    EXPECT_EQ(ShaOneCall(example.message), example.digest) << example.name;
  }
}

}  // namespace
