// Keys from the host helper against keys computed independently with OpenSSL, over
// the layouts where chunk boundaries, run boundaries and read blocks fall differently,
// on one and on several threads, from memory and from a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "quorbel/host/content_key.h"
#include "quorbel/host/sha1.h"
#include "support/test_support.h"

namespace {

using quorbel::host::ContentKey;
using quorbel::host::FileContentKey;
using quorbel::host::KeyOptions;
using quorbel::host::KeyStatus;
using test_support::Bytes;

struct Layout {
  const char* name;
  std::size_t size;
  std::uint32_t piece_size;
  std::uint32_t chunk_pieces;
};

// 1 MiB is the read block, the most a unit of short chunks holds, so these cut across
// it and take each of the engine's ways: small contents, chunks, one long chunk.
const Layout kLayouts[] = {
    {"empty", 0, 16384, 4},
    {"one byte", 1, 16384, 4},
    {"one chunk exactly", 65536, 16384, 4},
    {"short last chunk", 3 * 65536 + 17, 16384, 4},
    {"one chunk longer than a read block", (5 << 20) + 3, 1 << 20, 8},
    {"long chunks of several blocks", (9 << 20) + 11, 3 << 20, 1},
    {"many 1 MiB chunks", (13 << 20) + 1, 262144, 4},
    {"chunks not dividing a block", (3 << 20) + 999, 1000, 3},
    {"tiny chunks", 100000, 7, 1},
    {"product wraps to 0", 300000, 65536, 65536},
};

class ContentKeyTable : public ::testing::TestWithParam<unsigned> {};

TEST_P(ContentKeyTable, MatchesIndependentKeyFromMemoryAndFile) {
  const unsigned threads = GetParam();
  test_support::TempDir dir("qb-host-key");
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    const Bytes content = test_support::Pattern(layout.size, static_cast<std::uint32_t>(layout.size));
    const FileHash expected = test_support::ExpectedKey(
        content, static_cast<std::uint32_t>(layout.piece_size * layout.chunk_pieces));
    KeyOptions options;
    options.threads = threads;

    FileHash from_memory{};
    ASSERT_EQ(ContentKey(content.data(), content.size(), layout.piece_size, layout.chunk_pieces,
                         &from_memory, options),
              KeyStatus::kOk);
    EXPECT_TRUE(test_support::SameKey(from_memory, expected));

    const std::string path = dir.Sub("content");
    test_support::WriteAll(path, content);
    FileHash from_file{};
    std::string error;
    ASSERT_EQ(FileContentKey(path, layout.piece_size, layout.chunk_pieces, &from_file, &error,
                             options),
              KeyStatus::kOk)
        << error;
    EXPECT_TRUE(test_support::SameKey(from_file, expected));
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, ContentKeyTable, ::testing::Values(1u, 2u, 8u));

TEST(ContentKey, EmptyContentKeyIsTheKeyOfNoChunks) {
  EXPECT_TRUE(test_support::SameKey(quorbel::host::EmptyContentKey(),
                                    test_support::ExpectedKey(Bytes(), 1)));
}

TEST(ContentKey, ProgressStartsAtZeroRisesAndEndsAtTheTotal) {
  const Bytes content = test_support::Pattern(24 << 20, 3);
  std::vector<std::uint64_t> reports;
  const std::thread::id caller = std::this_thread::get_id();
  int elsewhere = 0;
  KeyOptions options;
  options.threads = 2;
  options.progress_interval = std::chrono::milliseconds(0);
  options.progress = [&](std::uint64_t done, std::uint64_t total) {
    EXPECT_EQ(total, content.size());
    if (std::this_thread::get_id() != caller) ++elsewhere;
    reports.push_back(done);
    return true;
  };
  FileHash key{};
  ASSERT_EQ(ContentKey(content.data(), content.size(), 262144, 4, &key, options), KeyStatus::kOk);
  ASSERT_GT(reports.size(), 2u);  // some while the work goes on
  EXPECT_EQ(elsewhere, 0);
  EXPECT_EQ(reports.front(), 0u);
  EXPECT_EQ(reports.back(), content.size());
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_TRUE(test_support::SameKey(key, test_support::ExpectedKey(content, 1 << 20)));
}

TEST(ContentKey, ProgressReturningFalseAbandonsOnEveryThreadCount) {
  // The second report comes after the calling thread's first block: refused, no report
  // follows and no key is given. Alone, that thread has hashed one block of the 80 by
  // then; the other threads' share then depends on how the threads were scheduled.
  const Bytes content = test_support::Pattern(80 << 20, 4);
  for (unsigned threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    int calls = 0;
    std::uint64_t last_done = 0;
    KeyOptions options;
    options.threads = threads;
    options.progress_interval = std::chrono::milliseconds(0);
    // Abandons at the second report, the first one made while the threads work.
    options.progress = [&](std::uint64_t done, std::uint64_t) {
      last_done = done;
      return ++calls < 2;
    };
    FileHash key = test_support::KeyFromSeed(static_cast<std::uint8_t>(threads));
    const FileHash before = key;
    EXPECT_EQ(ContentKey(content.data(), content.size(), 65536, 1, &key, options),
              KeyStatus::kAbandoned);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(test_support::SameKey(key, before));
    if (threads == 1) {
      EXPECT_EQ(last_done, 1u << 20);
    }
  }
}

TEST(ContentKey, AbandonAtTheFirstReportHashesNothing) {
  const Bytes content = test_support::Pattern(1000, 5);
  KeyOptions options;
  options.progress = [](std::uint64_t, std::uint64_t) { return false; };
  FileHash key = test_support::KeyFromSeed(9);
  const FileHash before = key;
  EXPECT_EQ(ContentKey(content.data(), content.size(), 100, 1, &key, options),
            KeyStatus::kAbandoned);
  EXPECT_TRUE(test_support::SameKey(key, before));
}

TEST(ContentKey, SeveralComputationsAtOnceAgree) {
  const Bytes content = test_support::Pattern((6 << 20) + 5, 6);
  const FileHash expected = test_support::ExpectedKey(content, 1 << 20);
  std::atomic<int> matches{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      FileHash key{};
      KeyOptions options;
      options.threads = 3;
      if (ContentKey(content.data(), content.size(), 262144, 4, &key, options) == KeyStatus::kOk &&
          test_support::SameKey(key, expected)) {
        ++matches;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(matches.load(), 4);
}

// The helper's SHA-1 against OpenSSL's: whole and fed in uneven parts (across block
// boundaries and the padding's edge), reused after Reset, and moved.
TEST(HostSha1, MatchesOpenSslWholeInPartsAndAfterReset) {
  for (std::size_t size : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 1000u, 1u << 20}) {
    SCOPED_TRACE(size);
    const Bytes data = test_support::Pattern(size, static_cast<std::uint32_t>(size) + 1);
    const Bytes expected = test_support::Sha1(data.data(), data.size());
    const quorbel::host::Sha1Digest whole = quorbel::host::Sha1Of(data.data(), data.size());
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), expected.begin()));

    quorbel::host::Sha1 parts;
    parts.Update("something else", 14);
    (void)parts.Final();
    parts.Reset();
    for (std::size_t at = 0, step = 1; at < size; at += step, step = step * 3 + 1) {
      parts.Update(data.data() + at, std::min(step, size - at));
    }
    quorbel::host::Sha1 moved = std::move(parts);
    const quorbel::host::Sha1Digest fed = moved.Final();
    EXPECT_TRUE(std::equal(fed.begin(), fed.end(), expected.begin()));
  }
}

}  // namespace
