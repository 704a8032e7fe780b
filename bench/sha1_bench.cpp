// SHA-1 throughput on 1 MiB messages: CSHA with its automatic routine choice, CSHA forced
// to the portable routine, and OpenSSL's SHA-1 as the reference, in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "util/sha1.h"

namespace {

// Each benchmark hashes one shared message from start to finish per iteration and reports bytes
// per second. Both CSHA variants run through one helper, which selects the engine before its loop
// and puts back the automatic choice afterwards, so neither leaves its setting to later
// benchmarks.
constexpr std::size_t kMessageSize = 1 << 20;

const std::vector<std::uint8_t>& Message() {
  // Built on the first call, which each benchmark makes before its timed loop, so filling the
  // buffer is never measured. The fixed seed gives the same bytes in every run.
  static const std::vector<std::uint8_t> message = [] {
    std::vector<std::uint8_t> bytes(kMessageSize);
    std::mt19937 random(42);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
  }();
  return message;
}

void HashWithCsha(benchmark::State& state, quorbel::CSHA::Engine engine) {
  quorbel::CSHA::SelectEngineForTesting(engine);
  // Read after the engine is selected, so an automatic run that falls back to the portable routine
  // is labelled as such.
  state.SetLabel(quorbel::CSHA::UsingHardware() ? "SHA instructions" : "portable");
  const auto& message = Message();
  quorbel::CSHA sha;
  std::uint8_t digest[20];
  for (auto _ : state) {
    sha.Reset();
    sha.Update(message.data(), static_cast<std::uint32_t>(message.size()));
    sha.Final();
    sha.GetDigest(digest);
    benchmark::DoNotOptimize(digest);
  }
  // Widened before multiplying: 2048 iterations of 1 MiB already make 2^31 bytes, too many for a
  // signed 32-bit integer.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(message.size()));
  quorbel::CSHA::SelectEngineForTesting(quorbel::CSHA::Engine::kAuto);
}

void BM_CshaAuto(benchmark::State& state) { HashWithCsha(state, quorbel::CSHA::Engine::kAuto); }
void BM_CshaPortable(benchmark::State& state) {
  HashWithCsha(state, quorbel::CSHA::Engine::kPortable);
}

void BM_OpenSslSha1(benchmark::State& state) {
  const auto& message = Message();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_sha1();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  for (auto _ : state) {
    if (EVP_DigestInit_ex(ctx, md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx, message.data(), message.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, digest, &digest_size) != 1) {
      // The break leads to the shared cleanup below, so the context is freed on failure too.
      state.SkipWithError("OpenSSL SHA-1 failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(message.size()));
}

BENCHMARK(BM_CshaAuto);
BENCHMARK(BM_CshaPortable);
BENCHMARK(BM_OpenSslSha1);

}  // namespace

BENCHMARK_MAIN();
