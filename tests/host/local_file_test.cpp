// LocalFile: regular files only, refused without blocking otherwise; reads at any
// offset from several threads; a file that shrinks is an error, not short data.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "quorbel/host/content_key.h"
#include "quorbel/host/local_file.h"
#include "support/test_support.h"

namespace {

using quorbel::host::LocalFile;
using test_support::Bytes;

// Exercises LocalFile on real paths in temporary directories: what Open refuses, how concurrent
// reads behave, and what happens when a file is cut short after opening. FileContentKey is run on
// some of the same inputs, because it must pass on the file's failure as kUnreadable with the same
// reason text. A file is opened first, and its reads then take an explicit offset, so threads can
// share one object.
TEST(LocalFile, RefusesWhatIsNotARegularFile) {
  test_support::TempDir dir("qb-host-file");
  std::filesystem::create_directory(dir.Sub("adir"));
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {dir.Sub("missing"), "No such file or directory"},
      {dir.Sub("adir"), "is a directory"},
#if !defined(_WIN32)
      {"/dev/null", "is not a regular file"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LocalFile file;
    std::string error;
    EXPECT_FALSE(file.Open(c.path, &error));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(error, c.reason);
    FileHash key{};
    EXPECT_EQ(quorbel::host::FileContentKey(c.path, 4096, 1, &key, &error),
              quorbel::host::KeyStatus::kUnreadable);
    EXPECT_EQ(error, c.reason);
  }
}

#if !defined(_WIN32)
TEST(LocalFile, FifoWithoutWriterIsRefusedAtOnce) {
  test_support::TempDir dir("qb-host-fifo");
  const std::string fifo = dir.Sub("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, so the open runs on its own thread
  // where the test can time it out.
  auto opened = std::async(std::launch::async, [&] {
    LocalFile file;
    std::string error;
    const bool ok = file.Open(fifo, &error);
    return std::make_pair(ok, error);
  });
  // The future from std::async waits for its task when destroyed, so simply failing here would
  // hang the test. Opening the write end lets a blocked reader continue, and O_NONBLOCK keeps this
  // open from blocking in turn.
  if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Release the blocked open so the test can end, then fail.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    opened.wait();
    if (writer >= 0) ::close(writer);
    FAIL() << "opening a FIFO without a writer blocked";
  }
  const auto result = opened.get();
  EXPECT_FALSE(result.first);
  EXPECT_EQ(result.second, "is not a regular file");
}
#endif

TEST(LocalFile, ReadsAtAnyOffsetFromSeveralThreads) {
  test_support::TempDir dir("qb-host-file");
  const Bytes content = test_support::Pattern(1 << 20, 7);
  const std::string path = dir.Sub("content");
  test_support::WriteAll(path, content);
  LocalFile file;
  std::string error;
  ASSERT_TRUE(file.Open(path, &error)) << error;
  EXPECT_EQ(file.Size(), content.size());
  std::vector<std::thread> readers;
  // One slot per thread, written by that thread alone and read after the joins, so no lock is
  // needed. A slot stays 0 if its thread stops early on a failed read or a mismatch.
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      Bytes block(4096);
      // The threads interleave: thread t reads blocks t, t + 8, t + 16 and so on. The 1 MiB
      // content has 256 blocks, so each thread reads 32 and together they cover it once.
      for (std::uint64_t at = static_cast<std::uint64_t>(t) * 4096; at + 4096 <= content.size();
           at += 8 * 4096) {
        std::string why;
        if (!file.ReadAt(at, block.data(), block.size(), &why)) return;
        if (!std::equal(block.begin(), block.end(), content.begin() + static_cast<std::ptrdiff_t>(at))) return;
      }
      good[static_cast<std::size_t>(t)] = 1;
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(std::count(good.begin(), good.end(), 1), 8);
}

// The key computation takes the end of the data for the end of the content; a file that
// shrank must not get the key of what was left, whichever way its chunks are hashed.
TEST(LocalFile, AFileThatShrankIsAnErrorNotShortData) {
  test_support::TempDir dir("qb-host-file");
  Bytes block(4096);
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t shrunk_to;
    std::uint32_t piece_size;
    std::uint32_t chunk_pieces;
  };
  // The chunk length is piece size times chunk pieces. The first case has three 1 MiB chunks and
  // is cut exactly after one, where the remainder looks like a complete content. In the second,
  // one 8 MiB chunk is longer than the whole content. The third has 65536-byte chunks and is cut
  // in the middle of its second.
  const Case cases[] = {
      {"many chunks", 3 << 20, 1 << 20, 262144, 4},
      {"one long chunk", 3 << 20, 1 << 20, 1 << 20, 8},
      {"a content of one block", 600000, 100000, 65536, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Sub("content");
    test_support::WriteAll(path, test_support::Pattern(c.size, 8));
    LocalFile file;
    std::string error;
    ASSERT_TRUE(file.Open(path, &error)) << error;
    // The file is cut while it is open, after Open has seen the full length.
    std::filesystem::resize_file(path, c.shrunk_to);
    // The read starts 100 bytes before the new end, so some data is there but not the 4096 asked
    // for; a partial read has to fail as a whole.
    EXPECT_FALSE(file.ReadAt(c.shrunk_to - 100, block.data(), block.size(), &error));
    EXPECT_EQ(error, "the file became shorter while it was read");
    // The result must not depend on the thread count, so each case runs with one thread and with
    // four.
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(threads);
      quorbel::host::KeyOptions options;
      options.threads = threads;
      // Filled with a known key so that the last check can show a failed computation leaves the
      // output unchanged.
      FileHash key = test_support::KeyFromSeed(3);
      error.clear();
      EXPECT_EQ(quorbel::host::FileContentKey(file, c.piece_size, c.chunk_pieces, &key, &error,
                                              options),
                quorbel::host::KeyStatus::kUnreadable);
      EXPECT_EQ(error, "the file became shorter while it was read");
      EXPECT_TRUE(test_support::SameKey(key, test_support::KeyFromSeed(3)));
    }
  }
}

}  // namespace
