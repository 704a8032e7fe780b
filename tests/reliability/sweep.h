// Shared by the sweeps (fault_sweep_test, allocation_sweep_test): the files stored
// before every run, the directory each run starts from, the order in which the runs
// spread over a scenario, and how a run tells that it failed a check.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace reliability {

// Stored before every run: A complete and verified, B with some pieces, Old declared
// large and last used long ago, so that lowering the limit evicts it and only it. C is
// created by the scenario. The contents come from seeds first_seed to first_seed + 3.
struct SweepFiles {
  static constexpr std::uint32_t kPiece = 4096;

  explicit SweepFiles(std::uint32_t first_seed)
      : a{5 * kPiece + 100, kPiece, 2, first_seed},
        b{5 * kPiece, kPiece, 2, first_seed + 1},
        c{3 * kPiece + 17, kPiece, 3, first_seed + 2},
        old{3u << 20, 1u << 20, 1, first_seed + 3} {}

  TestFile a, b, c, old;
  std::vector<std::uint32_t> b_before{0, 2, 3};
  std::vector<std::uint32_t> b_after{1, 4};
};

inline std::string InfoPath(const std::string& dir, const TestFile& f) {
  return dir + "/" + f.Stem() + ".info";
}

// The directory every run starts from: A, B (its pieces b_before) and Old stored and
// closed, then Old's last use moved far back (the time is the 8 bytes at offset 32).
inline void BuildSweepTemplate(const std::string& dir, const SweepFiles& f) {
  {
    Host h(dir);
    ASSERT_TRUE(h.ok());
    std::vector<std::uint32_t> ids = {h.Open(f.a), h.Open(f.b), h.Open(f.old)};
    for (std::uint32_t i = 0; i < f.a.Pieces(); ++i) ids.push_back(h.WritePiece(f.a, i));
    for (std::uint32_t i : f.b_before) ids.push_back(h.WritePiece(f.b, i));
    for (const TestFile* file : {&f.a, &f.b, &f.old}) ids.push_back(h.Close(*file));
    ASSERT_TRUE(h.Wait(ids));
    for (std::uint32_t id : ids) ASSERT_EQ(h.Result(id), 1u) << "request " << id;
  }
  Bytes info = ReadAll(InfoPath(dir, f.old));
  ASSERT_GE(info.size(), 40u);
  const std::uint64_t long_ago = 1000;
  for (int i = 0; i < 8; ++i) info[32 + i] = static_cast<std::uint8_t>(long_ago >> (8 * i));
  ASSERT_TRUE(WriteAll(InfoPath(dir, f.old), info));
}

// The failed parts of the running test so far: a run failed a check when it grew.
inline int FailureParts() {
  const testing::TestResult* result =
      testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i) {
    if (result->GetTestPartResult(i).failed()) ++failed;
  }
  return failed;
}

// Spreads k = 0, 1, 2, ... over [0, n): the first runs land all over the scenario.
inline std::vector<long> SpreadOrder(long n) {
  std::vector<long> order;
  std::vector<bool> taken(static_cast<std::size_t>(n), false);
  const double golden = 0.6180339887498949;
  double x = 0;
  for (long k = 0; k < n; ++k) {
    x += golden;
    x -= static_cast<long>(x);
    long i = static_cast<long>(x * n);
    while (taken[static_cast<std::size_t>(i)]) i = (i + 1) % n;
    taken[static_cast<std::size_t>(i)] = true;
    order.push_back(i);
  }
  return order;
}

}  // namespace reliability
