// Shutdown while the content check of a file of nearly 4 GiB runs on the worker: the
// check is given up, Shutdown returns well within its 1000 ms budget plus a step, no
// lock stays taken, nothing on disk is lost, and the center starts again.
//
// The data file is sparse, so the test needs no disk space; the check still reads
// (and hashes) every byte of it, which takes seconds.
#include <gtest/gtest.h>

#include <thread>

#include "center_test_util.h"

namespace center_test {
namespace {

constexpr std::uint32_t kPiece = 4u << 20;
constexpr std::uint32_t kPieces = 1023;
constexpr std::uint32_t kFileSize = kPiece * kPieces;  // 4 GiB - 4 MiB

bool AllSet(const Bytes& bytes, std::uint32_t bits) {
  for (std::uint32_t i = 0; i < bits; ++i) {
    if ((bytes[i / 8] & (1u << (i % 8))) == 0) return false;
  }
  return true;
}

TEST(ShutdownTest, ShutdownDuringContentCheckOfHugeFileReturnsInTimeAndLosesNothing) {
  TempDir dir;
  const FileHash key = KeyFromSeed(42);
  StoredFile stored{key, kFileSize, kPiece, 1};
  stored.have_pieces = kPieces;  // every piece present: opening it runs the check
  WriteInfoFile(dir.path(), stored);
  const std::string data = dir.Sub(DataName(key));
  WriteAll(data, Bytes{});
  fs::resize_file(data, kFileSize);
  const Bytes info_before = ReadAll(dir.Sub(InfoName(key)));

  // The same center twice: after the first Shutdown no lock may be left taken.
  TestCenter center;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    RecordingSink sink;
    ASSERT_TRUE(center.Startup(dir.path(), 8192, &sink));
    // A request that needs no file first, to see the worker answer at all.
    center.Post(MakeClose(key, 1));
    center.Post(MakeBitmap(EVENT_HAVE_BITMAP, key, 2));
    ASSERT_TRUE(sink.WaitForCount(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Still checking; otherwise this test would prove nothing.
    ASSERT_EQ(sink.Count(), 1u);

    Clock::time_point start = Clock::now();
    center.Shutdown();
    const long long elapsed = MillisecondsSince(start);
    EXPECT_LT(elapsed, 1500);
    RecordProperty("shutdown_ms_round_" + std::to_string(round), std::to_string(elapsed));

    // The request in progress finished and was answered from the have bitmap.
    ASSERT_EQ(sink.Count(), 2u);
    auto* have = sink.Find<CInfoBitmapEvent>(EVENT_HAVE_BITMAP, 2);
    ASSERT_NE(have, nullptr);
    EXPECT_EQ(have->result, 1u);
    ASSERT_EQ(have->bitmap.bit_count, kPieces);
    EXPECT_TRUE(AllSet(Bytes(have->bitmap.bits, have->bitmap.bits + have->bitmap.GetByteCount()),
                       kPieces));

    // On disk: the data file as it was, every piece still present; a check given up
    // trusts nothing, so the next open checks again.
    EXPECT_EQ(fs::file_size(data), kFileSize);
    EXPECT_TRUE(AllSet(StoredHaveBytes(dir.path(), key), kPieces));
    EXPECT_EQ(ReadAll(dir.Sub(InfoName(key))).size(), info_before.size());
  }
}

}  // namespace
}  // namespace center_test
