// Many host threads at once, for a bounded time: every kind of request posted, reads
// done synchronously, requests posted from inside OnEvent, while another thread keeps
// changing the size limit (so files are evicted as they complete) and the cache
// directory. Checked: every request id is unique and gets exactly one record, a
// completion comes only for a write, bytes handed back are the bytes of that key, and
// the module stops in time. Run under ThreadSanitizer it also finds data races and
// lock-order inversions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "fault_hook.h"
#include "harness.h"

namespace reliability {
namespace {

constexpr int kKeys = 12;
constexpr int kHostThreads = 6;
constexpr std::uint32_t kRepostContext = 7;

const std::vector<TestFile>& StressFiles() {
  static const std::vector<TestFile> files = [] {
    std::vector<TestFile> v;
    for (int i = 0; i < kKeys; ++i) {
      // 64 to 136 KiB in 8 KiB pieces, the last one short.
      const std::uint32_t size = (8 + static_cast<std::uint32_t>(i % 10)) * 8192 - 77;
      v.emplace_back(size, 8192, 1 + static_cast<std::uint32_t>(i % 4),
                     static_cast<std::uint32_t>(500 + i));
    }
    return v;
  }();
  return files;
}

const TestFile* SpecOf(const FileHash& key) {
  for (const TestFile& s : StressFiles()) {
    if (SameKey(s.key, key)) return &s;
  }
  return nullptr;
}

// Counts records per request id and checks each as it comes; posts once more from
// inside OnEvent for records carrying kRepostContext.
class StressSink final : public IEventSink {
 public:
  void SetModule(IQuorbel* module) { module_ = module; }

  void OnEvent(Event* event) override {
    std::unique_ptr<Event> owned(event);
    const std::uint32_t type = EventType(event);
    const std::uint32_t id = RecordHeadOf(event).request_id;
    std::uint32_t reposted = 0;
    bool bad_bytes = false;
    if (type == EVENT_FILE_READ) {
      const auto* r = static_cast<const CFileReadEvent*>(event);
      const TestFile* file = SpecOf(r->key);
      if (r->result == 1 && file != nullptr &&
          (r->buffer == nullptr || r->length > r->buffer->size() ||
           std::uint64_t{r->offset} + r->length > file->content.size() ||
           !std::equal(r->buffer->begin(), r->buffer->begin() + r->length,
                       file->content.begin() + r->offset))) {
        bad_bytes = true;
      }
    }
    const bool base_layout =
        type == EVENT_FILE_CREATE || type == EVENT_FILE_WRITE || type == EVENT_FILE_CLOSE;
    if (base_layout && static_cast<const CBaseEvent*>(event)->context == kRepostContext) {
      // A reply from inside the sink: a bitmap request and a synchronous read.
      const FileHash key = static_cast<const CBaseEvent*>(event)->key;
      reposted = module_->GetValidBitmap(&key, 0);
      std::uint8_t buffer[512];
      const std::uint32_t n = module_->ReadCacheFileSync(&key, 0, sizeof buffer, buffer);
      const TestFile* file = SpecOf(key);
      if (file != nullptr && n > 0 && !std::equal(buffer, buffer + n, file->content.begin())) {
        bad_bytes = true;
      }
    }
    std::lock_guard<std::mutex> guard(mutex_);
    if (type != EVENT_FILE_COMPLETE) ++delivered_;
    if (bad_bytes) ++bad_bytes_;
    if (reposted != 0) {
      reposted_.push_back(reposted);
      ++reposted_count_;
    }
    if (type == EVENT_FILE_COMPLETE) {
      ++completions_[id];
    } else {
      ++records_[id];
      if (type == EVENT_FILE_WRITE) writes_.insert(id);
    }
  }

  std::mutex mutex_;
  std::map<std::uint32_t, int> records_, completions_;
  std::set<std::uint32_t> writes_;
  std::vector<std::uint32_t> reposted_;
  int bad_bytes_ = 0;
  // Records other than completions, and requests posted from here.
  std::atomic<long> delivered_{0}, reposted_count_{0};

 private:
  IQuorbel* module_ = nullptr;
};

TEST(Stress, ManyHostThreadsEveryRequestDeliveredOnce) {
  TempDir root("qb-stress");
  const std::string dirs[2] = {root.Sub("one"), root.Sub("two")};
  IQuorbel* module = nullptr;
  ASSERT_EQ(CreateModule(MODULE_INTERFACE_VERSION, &module), 0);
  StressSink sink;
  sink.SetModule(module);
  ASSERT_EQ(module->SetCachePath(dirs[0].c_str()), 1);
  ASSERT_EQ(module->SetCachePath(dirs[1].c_str()), 1);
  ASSERT_EQ(module->SetCachePath(dirs[0].c_str()), 1);
  module->SetCacheSize(1);
  ASSERT_EQ(module->Init(0, &sink, 0, 0), 1);

  const Clock::time_point start = Clock::now();
  const Clock::time_point stop_posting = start + Budget(6);
  std::atomic<long> sync_reads{0}, sync_bytes{0}, bad_sync{0};
  // The worker takes a batch every 10 ms; hosts that posted without pause would only
  // grow the queue. Each waits while this many requests are outstanding.
  constexpr long kOutstanding = 400;
  std::atomic<long> posted_count{0};
  std::vector<std::vector<std::uint32_t>> posted(kHostThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kHostThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<std::uint32_t>(1000 + t));
      std::vector<std::uint32_t>& ids = posted[static_cast<std::size_t>(t)];
      while (Clock::now() < stop_posting) {
        if (posted_count.load() + sink.reposted_count_.load() - sink.delivered_.load() >
            kOutstanding) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        const TestFile& f = StressFiles()[rng() % kKeys];
        const std::uint32_t piece = static_cast<std::uint32_t>(rng() % f.Pieces());
        const std::uint32_t context = rng() % 8 == 0 ? kRepostContext : 0;
        std::uint32_t id = 0;
        switch (rng() % 10) {
          case 0: id = module->OpenCacheFile(&f.key, f.file_size, f.piece_size, f.chunk_pieces,
                                             "stress", {f.key}, context); break;
          case 1:
          case 2:
          case 3: id = module->WriteCacheFile(&f.key, f.PieceOffset(piece), f.PieceLength(piece),
                                              f.Slice(f.PieceOffset(piece), f.PieceLength(piece)),
                                              context); break;
          case 4: id = module->ReadCacheFile(&f.key, f.PieceOffset(piece), 3 * f.piece_size, 0); break;
          case 5: id = module->CloseCacheFile(&f.key, context); break;
          case 6: id = rng() % 2 ? module->GetHaveBitmap(&f.key, 0) : module->GetValidBitmap(&f.key, 0); break;
          case 7: id = module->GetFileList(0); break;
          default: {
            Bytes buffer(2 * f.piece_size);
            const std::uint32_t offset = f.PieceOffset(piece);
            const std::uint32_t n = module->ReadCacheFileSync(&f.key, offset, 2 * f.piece_size,
                                                              buffer.data());
            ++sync_reads;
            sync_bytes += n;
            if (n > 2 * f.piece_size || std::uint64_t{offset} + n > f.content.size() ||
                !std::equal(buffer.begin(), buffer.begin() + n, f.content.begin() + offset)) {
              ++bad_sync;
            }
            break;
          }
        }
        if (id != 0) {
          ids.push_back(id);
          ++posted_count;
        }
      }
    });
  }
  // The configuration changes while all of that runs: the limit swings between one
  // that holds a few files and one that holds all, and the directory between two.
  long config_changes = 0;
  threads.emplace_back([&] {
    std::mt19937 rng(77);
    while (Clock::now() < stop_posting) {
      module->SetCacheSize(rng() % 3 == 0 ? 600 : static_cast<std::uint32_t>(rng() % 2));
      if (rng() % 4 == 0) module->SetCachePath(dirs[rng() % 2].c_str());
      ++config_changes;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  for (std::thread& th : threads) th.join();

  // Every posted request, and every one posted from the sink, gets its record.
  std::set<std::uint32_t> all;
  std::size_t total = 0;
  for (const auto& ids : posted) {
    total += ids.size();
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), total) << "a request id was handed out twice";
  const Clock::time_point drain_deadline = Clock::now() + std::chrono::seconds(60);
  std::size_t missing = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(sink.mutex_);
      std::set<std::uint32_t> expected = all;
      expected.insert(sink.reposted_.begin(), sink.reposted_.end());
      missing = 0;
      for (std::uint32_t id : expected) missing += sink.records_.count(id) == 0 ? 1 : 0;
    }
    if (missing == 0 || Clock::now() >= drain_deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(missing, 0u) << "requests without a record after 60 s";

  const Clock::time_point uninit_start = Clock::now();
  module->Uninit();
  EXPECT_LT(Seconds(Clock::now() - uninit_start), 3.0) << "Uninit hung";

  std::lock_guard<std::mutex> guard(sink.mutex_);
  long records = 0, completions = 0;
  for (const auto& [id, n] : sink.records_) {
    EXPECT_EQ(n, 1) << "request " << id << " delivered " << n << " times";
    records += n;
  }
  for (const auto& [id, n] : sink.completions_) {
    EXPECT_EQ(n, 1) << "request " << id << " completed " << n << " times";
    EXPECT_EQ(sink.writes_.count(id), 1u) << "completion for request " << id << ", not a write";
    completions += n;
  }
  EXPECT_EQ(sink.bad_bytes_, 0) << "a record handed back bytes that are not the key's";
  EXPECT_EQ(bad_sync.load(), 0) << "a synchronous read returned bytes that are not the key's";
  EXPECT_GT(completions, 0) << "no file ever completed";
  std::printf(
      "stress: %d host threads posted %zu requests (+%zu from OnEvent) and made %ld "
      "synchronous reads (%ld bytes) in %.1f s with %ld configuration changes; %ld records, "
      "%ld completions, each delivered once\n",
      kHostThreads, total, sink.reposted_.size(), sync_reads.load(), sync_bytes.load(),
      Seconds(Clock::now() - start), config_changes, records, completions);
  DestroyModule(MODULE_INTERFACE_VERSION, module);
}

}  // namespace
}  // namespace reliability
