// Many host threads at once: posting, synchronous reads, eviction and list requests
// running together, and requests posted from inside OnEvent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quorbel/quorbel.h"

namespace quorbel {
namespace {


constexpr std::uint32_t kPieceSize = 16 * 1024;
constexpr std::uint32_t kPieces = 8;
constexpr std::uint32_t kFileSize = kPieceSize * kPieces;  // 128 KiB
// All threads draw from these same keys, so they meet on the same files while the size limit
// pushes files out.
constexpr int kKeys = 24;                                   // 3 MiB in all, limit 1 MiB
constexpr int kThreads = 4;
constexpr int kRequestsPerThread = 300;
// Records with this context bit make the sink post once more from inside OnEvent.
constexpr std::uint32_t kRepost = 0x80000000u;

// Only the first byte depends on n, so keys differ for n from 0 to 255; the test uses 0 to 23.
FileHash KeyOf(int n) {
  FileHash key{};
  key.bytes[0] = static_cast<std::uint8_t>(n);
  key.bytes[19] = 0xa5;
  return key;
}

// Counts deliveries per request id; posts and reads synchronously from OnEvent.
class CountingSink : public IEventSink {
 public:
  // Keeps the address of the caller's pointer, not the module itself, so that variable must
  // outlive the sink.
  explicit CountingSink(IQuorbel** module) : module_(module) {}

  void OnEvent(Event* event) override {
    // The sink owns the record it is handed; this frees it on every way out, the early return
    // included.
    std::unique_ptr<Event> owned(event);
    const RecordHead head = RecordHeadOf(event);
    const std::uint32_t type = head.type;
    const std::uint32_t id = head.request_id;
    std::uint32_t reposted = 0;
    // Completions are left out, or the number of reposts would depend on how many files happen to
    // complete. The repost below passes context 0, so its own answer lacks the bit and the chain
    // ends after one step.
    if (type != EVENT_FILE_COMPLETE && (head.context & kRepost) != 0) {
      const FileHash key = KeyOf(static_cast<int>(id % kKeys));
      std::uint8_t buffer[64];
      (*module_)->ReadCacheFileSync(&key, 0, sizeof buffer, buffer);
      reposted = (*module_)->GetHaveBitmap(&key, 0);
    }
    // Taken only after the calls into the module, so that no module call runs while this sink's
    // lock is held.
    std::lock_guard<std::mutex> guard(mutex_);
    // delivered_ and total_ count one answer for each posted request; a completion comes on top of
    // those and would upset both.
    if (type == EVENT_FILE_COMPLETE) {
      ++completions_;
      return;
    }
    ++delivered_[id];
    ++total_;
    if (reposted != 0) reposted_ids_.push_back(reposted);
  }

  std::size_t Total() {
    std::lock_guard<std::mutex> guard(mutex_);
    return total_;
  }
  std::map<std::uint32_t, int> Delivered() {
    std::lock_guard<std::mutex> guard(mutex_);
    return delivered_;
  }
  std::vector<std::uint32_t> Reposted() {
    std::lock_guard<std::mutex> guard(mutex_);
    return reposted_ids_;
  }

 private:
  IQuorbel** module_;
  std::mutex mutex_;
  std::map<std::uint32_t, int> delivered_;
  std::vector<std::uint32_t> reposted_ids_;
  std::size_t total_ = 0;
  std::size_t completions_ = 0;
};

TEST(ModuleConcurrency, EveryRequestIdIsUniqueAndDeliveredExactlyOnce) {
  char pattern[] = "/tmp/quorbel-concurrency-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;

  IQuorbel* module = nullptr;
  // Interface 5 matters here: the eviction and failure records of interface 6 would be counted as
  // extra deliveries.
  ASSERT_EQ(CreateModule(MODULE_INTERFACE_VERSION, &module), 0);
  CountingSink sink(&module);
  ASSERT_EQ(module->SetCachePath(dir.c_str()), 1);
  ASSERT_EQ(module->SetCacheSize(1), 1);
  ASSERT_EQ(module->Init(0, &sink, 0, 0), 1);

  // Sized before the threads start, and each thread appends to its own element only, so no lock is
  // needed.
  std::vector<std::vector<std::uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A fixed seed for each thread repeats the same requests on every run; only their
      // interleaving changes.
      std::mt19937 rng(1234 + t);
      SharedBuffer piece(new std::vector<std::uint8_t>(kPieceSize, static_cast<std::uint8_t>(t)));
      std::vector<std::uint8_t> read_back(kPieceSize);
      for (int i = 0; i < kRequestsPerThread; ++i) {
        const FileHash key = KeyOf(static_cast<int>(rng() % kKeys));
        // Every tenth request, from i = 0 to 290, carries the repost bit, 30 in each thread. The
        // low bits hold i.
        const std::uint32_t context = (i % 10 == 0 ? kRepost : 0) | static_cast<std::uint32_t>(i);
        std::uint32_t id = 0;
        switch (rng() % 8) {
          case 0:
            id = module->OpenCacheFile(&key, kFileSize, kPieceSize, 2, "t", {key}, context);
            break;
          case 1:
          case 2:
            // Offsets are whole pieces, 0 to 7 times 16384, so the last write ends exactly at
            // kFileSize.
            id = module->WriteCacheFile(&key, (rng() % kPieces) * kPieceSize, kPieceSize, piece,
                                        context);
            break;
          case 3:
            id = module->ReadCacheFile(&key, 0, kPieceSize * 2, context);
            break;
          case 4:
            id = rng() % 2 ? module->GetHaveBitmap(&key, context)
                           : module->GetValidBitmap(&key, context);
            break;
          case 5:
            id = module->CloseCacheFile(&key, context);
            break;
          case 6:
            id = module->GetFileList(context);
            break;
          default:
            // The synchronous read yields no request id, so a list request follows it and each
            // turn of the loop still records one id.
            module->ReadCacheFileSync(&key, 0, kPieceSize, read_back.data());
            id = module->GetFileList(context);
            break;
        }
        ids[t].push_back(id);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<std::uint32_t> all;
  for (const auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  // Rounds up because i = 0 counts: (300 + 9) / 10 = 30 for each thread, 120 in all. With the 1200
  // direct requests the sink should reach 1320.
  const std::size_t reposts_expected = kThreads * ((kRequestsPerThread + 9) / 10);

  // Wait for everything, the requests posted from inside OnEvent included.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The deadline turns a lost answer into failed checks below instead of a test that hangs.
  while (sink.Total() < all.size() + reposts_expected &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing more comes
  EXPECT_EQ(module->Uninit(), 1);

  const std::vector<std::uint32_t> reposted = sink.Reposted();
  EXPECT_EQ(reposted.size(), reposts_expected);
  all.insert(all.end(), reposted.begin(), reposted.end());

  std::map<std::uint32_t, int> seen;
  for (std::uint32_t id : all) ++seen[id];
  // An id returned twice collapses into one map entry, which leaves seen smaller than all.
  EXPECT_EQ(seen.size(), all.size()) << "a request id was handed out twice";
  EXPECT_EQ(seen.count(0), 0u);

  const std::map<std::uint32_t, int> delivered = sink.Delivered();
  // Equal sizes, a count of 1 for each id and membership in seen together mean that the delivered
  // ids are exactly the returned ones.
  EXPECT_EQ(delivered.size(), all.size());
  for (const auto& [id, count] : delivered) {
    EXPECT_EQ(count, 1) << "id " << id;
    EXPECT_EQ(seen.count(id), 1u) << "delivered id " << id << " was never returned";
  }

  EXPECT_EQ(DestroyModule(MODULE_INTERFACE_VERSION, module), 0);
  // The error code keeps remove_all from throwing; a failed cleanup does not fail the test.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace quorbel
