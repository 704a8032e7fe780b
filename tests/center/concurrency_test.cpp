// Several host threads post hundreds of requests and read synchronously while the
// worker handles them, evicts (the files add up to twice the limit) and answers list
// requests; the sink posts and reads from inside OnEvent as well. Every record must
// reach the sink exactly once, completion records right after their writes, and
// every byte read must be the byte written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "center_test_util.h"
#include "support/io_gate.h"

namespace center_test {
namespace {

constexpr std::uint32_t kPiece = 64 * 1024;
constexpr std::uint32_t kPieces = 4;
constexpr std::uint32_t kFileSize = kPiece * kPieces;
constexpr int kKeys = 8;  // 8 x 256 KiB against a limit of 1 MiB
constexpr int kThreads = 4;
constexpr int kRequestsPerThread = 250;

// The content of every piece is fixed, so whatever is read can be checked.
Bytes PieceContent(int key_index, std::uint32_t piece) {
  return Pattern(kPiece, static_cast<std::uint32_t>(key_index * 16 + piece + 1));
}

FileHash KeyAt(int index) { return KeyFromSeed(static_cast<std::uint8_t>(index + 1)); }

int KeyIndexOf(const FileHash& key) {
  for (int i = 0; i < kKeys; ++i) {
    if (SameKey(KeyAt(i), key)) return i;
  }
  return -1;
}

TEST(ConcurrencyTest, EveryRecordIsDeliveredOnceWhileThreadsPostReadAndEvict) {
  TempDir dir;
  RecordingSink sink;
  TestCenter center;
  std::atomic<std::uint32_t> next_id{1};
  std::atomic<int> bad_bytes{0};
  std::atomic<int> sync_reads_with_data{0};
  std::atomic<int> posted_from_sink{0};

  // Every 25th record of the first few hundred: a synchronous read and a new request
  // from inside OnEvent.
  sink.SetHook([&](Event* event) {
    const std::uint32_t id = RecordHeadOf(event).request_id;
    if (EventType(event) == EVENT_FILE_COMPLETE || id > 600 || id % 25 != 0) return false;
    Bytes buffer(kPiece);
    const int key_index = static_cast<int>(id % kKeys);
    if (center.ReadSync(KeyAt(key_index), 0, kPiece, buffer.data()) == kPiece &&
        buffer != PieceContent(key_index, 0)) {
      bad_bytes.fetch_add(1);
    }
    const std::uint32_t new_id = next_id.fetch_add(1);
    center.Post(MakeBitmap(EVENT_HAVE_BITMAP, KeyAt(key_index), new_id));
    posted_from_sink.fetch_add(1);
    return false;
  });
  ASSERT_TRUE(center.Startup(dir.path(), 1, &sink));

  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t) {
    hosts.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t * 7919 + 1));
      Bytes buffer(kPiece);
      for (int i = 0; i < kRequestsPerThread; ++i) {
        const int key_index = static_cast<int>(random() % kKeys);
        const FileHash key = KeyAt(key_index);
        const std::uint32_t piece = random() % kPieces;
        const std::uint32_t id = next_id.fetch_add(1);
        switch (random() % 10) {
          case 0:
          case 1:
            center.Post(MakeCreate(key, kFileSize, kPiece, 1, id));
            break;
          case 2:
          case 3:
          case 4:
            center.Post(MakeWrite(key, piece * kPiece, PieceContent(key_index, piece), id));
            break;
          case 5:
          case 6:
            center.Post(MakeRead(key, piece * kPiece, kPiece, id));
            break;
          case 7:
            center.Post(MakeBitmap(random() % 2 ? EVENT_HAVE_BITMAP : EVENT_VALID_BITMAP, key, id));
            break;
          case 8:
            center.Post(MakeClose(key, id));
            break;
          default:
            center.Post(MakeList(id));
            break;
        }
        if (i % 5 == 0) {
          const std::uint32_t n = center.ReadSync(key, piece * kPiece, kPiece, buffer.data());
          if (n != 0) {
            sync_reads_with_data.fetch_add(1);
            if (n != kPiece || buffer != PieceContent(key_index, piece)) bad_bytes.fetch_add(1);
          }
        }
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  }
  for (std::thread& host : hosts) host.join();

  auto requests_delivered = [&] {
    std::size_t count = 0;
    for (const Arrival& a : sink.Arrivals()) {
      if (a.type != EVENT_FILE_COMPLETE) ++count;
    }
    return count;
  };
  ASSERT_TRUE(Eventually([&] { return requests_delivered() == next_id.load() - 1; },
                         std::chrono::seconds(120)))
      << requests_delivered() << " of " << next_id.load() - 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const std::vector<Arrival> arrivals = sink.Arrivals();
  std::map<std::uint32_t, int> seen;
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    const Arrival& a = arrivals[i];
    if (a.type == EVENT_FILE_COMPLETE) {
      // Right after the write it belongs to.
      ASSERT_GT(i, 0u);
      EXPECT_EQ(arrivals[i - 1].type, EVENT_FILE_WRITE);
      EXPECT_EQ(arrivals[i - 1].request_id, a.request_id);
      continue;
    }
    ++seen[a.request_id];
  }
  const std::uint32_t last_id = next_id.load() - 1;
  EXPECT_EQ(seen.size(), last_id);
  for (const auto& entry : seen) {
    EXPECT_GE(entry.first, 1u);
    EXPECT_LE(entry.first, last_id);
    EXPECT_EQ(entry.second, 1) << "request " << entry.first;
  }
  EXPECT_GT(posted_from_sink.load(), 0);

  // What the asynchronous reads delivered is what was written.
  int async_reads_with_data = 0;
  for (std::uint32_t id = 1; id <= last_id; ++id) {
    auto* read = sink.Find<CFileReadEvent>(EVENT_FILE_READ, id);
    if (read == nullptr || read->result == 0) continue;
    ++async_reads_with_data;
    const int key_index = KeyIndexOf(read->key);
    ASSERT_GE(key_index, 0);
    EXPECT_EQ(read->length, kPiece);
    EXPECT_EQ(*read->buffer, PieceContent(key_index, read->offset / kPiece)) << "request " << id;
  }
  EXPECT_EQ(bad_bytes.load(), 0);
  // Not a figure to meet, only a sign that reads did meet data now and then.
  EXPECT_GT(async_reads_with_data + sync_reads_with_data.load(), 0);

  // Idle again: the limit holds, and the total is the sum over the table.
  ASSERT_TRUE(Eventually([&] { return center.GetTotalSizeForTesting() <= center.GetSizeLimitForTesting(); }));
  EXPECT_EQ(center.GetTotalSizeForTesting(), kFileSize * center.GetFileCountForTesting());
  center.Shutdown();
}

}  // namespace
}  // namespace center_test

namespace center_test {
namespace {

// A synchronous read waits behind at most the one request in progress on its file. The
// worker's write of piece 0 (request 1) is held in the middle of its work; a second
// write of piece 0 waits in the queue behind it; a synchronous read of piece 0 arrives
// and is kept out by the worker's turn (the test waits until it is, on the hand-off
// itself, so no timing decides). Once the first write goes on, the read comes in before
// the second write: it reads what the first one wrote, never the second's bytes.
TEST(ConcurrencyTest, SynchronousReadGetsItsTurnBetweenStreamedRequests) {
  TempDir dir;
  test_support::Gate gate;
  const FileHash key = KeyFromSeed(61);
  RecordingSink sink;
  TestCenter center;
  ASSERT_TRUE(center.Startup(dir.path(), 600, &sink));
  // Two pieces, the second never written: the file never completes, so no check runs.
  center.Post(MakeCreate(key, 2 * kPiece, kPiece, 1, 1));
  center.Post(MakeWrite(key, 0, Pattern(kPiece, 1), 2));
  ASSERT_TRUE(sink.WaitForCount(2));

  gate.Arm(test_support::io_faults::Op::kWrite, DataName(key));
  const Bytes first = Pattern(kPiece, 2), second = Pattern(kPiece, 3);
  center.Post(MakeWrite(key, 0, first, 3));
  ASSERT_TRUE(gate.WaitHeld());
  center.Post(MakeWrite(key, 0, second, 4));
  Bytes read(kPiece);
  std::atomic<std::uint32_t> n{0};
  std::thread reader([&] { n = center.ReadSync(key, 0, kPiece, read.data()); });
  // The reader is turned away by the open turn and waits for its end.
  const bool waiting = Eventually([&] { return center.GetHandOffWaitersForTesting() == 1; },
                                  std::chrono::seconds(30));
  gate.Open();
  reader.join();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(sink.WaitForCount(4));
  center.Shutdown();
  EXPECT_EQ(n.load(), kPiece);
  EXPECT_TRUE(read == first) << (read == second ? "the read waited behind two requests"
                                                : "the read returned neither write's bytes");
  for (const Arrival& a : sink.Arrivals()) EXPECT_EQ(a.result, 1u);
}

}  // namespace
}  // namespace center_test

namespace center_test {
namespace {

// Several host threads read one file synchronously in a loop while the worker handles a
// stream of requests for that same file, each posted from the record of the one before:
// readers and worker take turns, so the stream and every reader finish (a hand-off
// that went astray would leave one of them waiting for good), and every byte read is
// the file's. (The deadline is generous: the whole run takes well under a second.)
TEST(ConcurrencyTest, ReadersOfOneFileAndTheWorkerTakeTurnsWithoutEnd) {
  TempDir dir;
  const std::uint32_t size = 1u << 20;
  const Bytes content = Pattern(size, 5);
  const FileHash key = ExpectedKey(content, 1u << 18);
  StoreWritten(dir.path(), key, content, 1u << 16, 4, size);
  constexpr int kReaders = 6;
  constexpr std::uint32_t kStream = 3000;
  RecordingSink sink;
  TestCenter center;
  std::atomic<std::uint32_t> handled{0};
  sink.SetHook([&](Event* event) {
    const std::uint32_t n = handled.fetch_add(1) + 1;
    // Reads and bitmap requests in turn: the worker takes its turn on the file for both.
    if (n < kStream) {
      if (n % 2 == 0) {
        center.Post(MakeRead(key, (n % 16) << 16, 1u << 16, n));
      } else {
        center.Post(MakeBitmap(EVENT_HAVE_BITMAP, key, n));
      }
    }
    delete event;
    return true;
  });
  ASSERT_TRUE(center.Startup(dir.path(), 600, &sink));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      Bytes buffer(4096);
      std::uint32_t offset = static_cast<std::uint32_t>(r) * 4096;
      while (!stop.load()) {
        if (center.ReadSync(key, offset, 4096, buffer.data()) != 4096 ||
            !std::equal(buffer.begin(), buffer.end(), content.begin() + offset)) {
          bad.fetch_add(1);
        }
        reads.fetch_add(1);
        offset = (offset + 7 * 4096) % size;
      }
    });
  }
  center.Post(MakeBitmap(EVENT_HAVE_BITMAP, key, 0));
  const bool streamed = Eventually([&] { return handled.load() >= kStream; }, std::chrono::seconds(120));
  // Every reader still gets through: each reads at least once more.
  const std::uint64_t reads_then = reads.load();
  const bool readers_on = Eventually([&] { return reads.load() >= reads_then + kReaders; },
                                     std::chrono::seconds(120));
  stop = true;
  for (std::thread& t : readers) t.join();
  center.Shutdown();
  EXPECT_TRUE(streamed) << handled.load() << " of " << kStream << " requests handled";
  EXPECT_TRUE(readers_on);
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace center_test
