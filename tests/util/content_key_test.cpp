// Content keys computed in parallel against OpenSSL over one sequential pass: a table
// of layouts on 1, 2 and 8 hashing threads (and without a pool), many small contents at
// once, short reads, giving up mid-way on every thread count and for a stop deadline,
// the progress hook, and a pool shut down under a running job.
#include "util/content_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "util/hashing_pool.h"

using namespace quorbel;
using namespace test_support;

namespace {

constexpr std::uint64_t kMiB = 1u << 20;

// Bytes in memory. A read that spans cut_at stops there, as a failing disk would, and
// reads from cut_at on come back empty; reads wholly past it succeed (the parallel
// check must ignore them). Counts its reads; may raise a flag at the n-th and sleep in
// each. Held in place, it lends the bytes of every whole range before cut_at and the
// end to be hashed where they are, and leaves the rest to ReadAt.
class MemorySource final : public IContentSource {
 public:
  explicit MemorySource(const Bytes& bytes) : bytes_(bytes) {}

  const std::uint8_t* InMemory(std::uint64_t offset, std::size_t length) override {
    const std::uint64_t end = std::min<std::uint64_t>(cut_at_, bytes_.size());
    if (!in_place_ || offset > end || length > end - offset) return nullptr;
    return bytes_.data() + offset;
  }

  std::size_t ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) override {
    const long index = reads_.fetch_add(1);
    if (raise_at_ >= 0 && index == raise_at_) raise_->store(true);
    if (sleep_ms_ != 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms_));
    if (offset >= bytes_.size()) return 0;
    std::uint64_t end = std::min<std::uint64_t>(offset + length, bytes_.size());
    if (offset <= cut_at_ && cut_at_ < end) end = cut_at_;
    std::copy(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
              bytes_.begin() + static_cast<std::ptrdiff_t>(end), buffer);
    return static_cast<std::size_t>(end - offset);
  }

  void CutAt(std::uint64_t at) { cut_at_ = at; }
  void HoldInPlace() { in_place_ = true; }
  void RaiseAt(long index, std::atomic<bool>* flag) {
    raise_at_ = index;
    raise_ = flag;
  }
  void SleepEach(int milliseconds) { sleep_ms_ = milliseconds; }
  long reads() const { return reads_.load(); }

 private:
  const Bytes& bytes_;
  std::uint64_t cut_at_ = ~std::uint64_t{0};
  long raise_at_ = -1;
  std::atomic<bool>* raise_ = nullptr;
  int sleep_ms_ = 0;
  bool in_place_ = false;
  std::atomic<long> reads_{0};
};

struct Layout {
  const char* name;
  std::uint64_t length;        // declared
  std::uint32_t chunk_length;  // 0: the 32-bit product wrapped to 0
  std::uint64_t physical;      // bytes the source holds
};

const Layout kLayouts[] = {
    {"short last chunk", 10 * kMiB + 123, 1u << 20, 10 * kMiB + 123},
    {"one small chunk", 1000, 4096, 1000},
    {"one chunk of exactly a block", kMiB, 1u << 20, kMiB},
    {"one long chunk, read ahead", 5 * kMiB + 7, 8u << 20, 5 * kMiB + 7},
    {"long chunks of several blocks", 11 * kMiB + 3, (5u << 19) + 1, 11 * kMiB + 3},
    {"chunks not dividing a block", 5 * kMiB + 17, 3000, 5 * kMiB + 17},
    {"tiny chunks, many per unit", 3 * kMiB + 5, 16, 3 * kMiB + 5},
    {"the 32-bit product 0", 2 * kMiB, 0, 2 * kMiB},
    {"bytes past the declared size", 4 * kMiB + 9, 1u << 20, 6 * kMiB},
    {"one long chunk, bytes past the size", 3 * kMiB, 4u << 20, 5 * kMiB},
    {"source shorter than declared", 10 * kMiB, 1u << 20, 6 * kMiB + kMiB / 2},
    {"one long chunk, source shorter", 6 * kMiB, 8u << 20, 2 * kMiB + 1},
    {"0 pieces", 0, 1u << 20, 0},
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

// The key of one sequential pass: the declared bytes, or fewer where the source ends.
FileHash SequentialKey(const Bytes& bytes, std::uint64_t length, std::uint32_t chunk_length) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes.size()));
  return ExpectedKey(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)),
                     chunk_length);
}

// 0: no pool at all.
const unsigned kThreadCounts[] = {0, 1, 2, 8};

class LayoutTest : public ::testing::TestWithParam<Layout> {};

TEST_P(LayoutTest, KeyEqualsOneSequentialPassOnEveryThreadCount) {
  const Layout& l = GetParam();
  const Bytes bytes = Pattern(static_cast<std::size_t>(l.physical), 7);
  const FileHash expected = SequentialKey(bytes, l.length, l.chunk_length);
  for (unsigned threads : kThreadCounts) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    std::unique_ptr<CHashingPool> pool;
    if (threads != 0) pool = std::make_unique<CHashingPool>(threads);
    // Twice on the same pool: the second run finds its helpers started and its
    // blocks in the spares; it hashes the bytes where the source holds them.
    for (int round = 0; round < 2; ++round) {
      MemorySource source(bytes);
      if (round == 1) source.HoldInPlace();
      ContentKeyTask task;
      task.source = &source;
      task.length = l.length;
      task.chunk_length = l.chunk_length;
      ComputeContentKeys(&task, 1, pool.get(), nullptr);
      ASSERT_TRUE(task.done);
      EXPECT_TRUE(SameKey(task.key, expected)) << "round " << round;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// A read that fails part-way ends the content there, as in one sequential pass, even
// when reads of later chunks succeed on other threads.
TEST(ContentKey, ShortReadEndsTheContentWhereItStopped) {
  struct Case {
    const char* name;
    std::uint64_t length;
    std::uint32_t chunk_length;
    std::uint64_t cut_at;
  };
  const Case cases[] = {
      {"inside a chunk", 12 * kMiB, 1u << 20, 5 * kMiB + 1000},
      {"at a chunk boundary", 12 * kMiB, 1u << 20, 7 * kMiB},
      {"inside a long chunk", 12 * kMiB, 3u << 20, 4 * kMiB + 5},
      {"among tiny chunks", 3 * kMiB, 100, kMiB + 250},
      {"in a content of one chunk", 6 * kMiB, 8u << 20, 3 * kMiB + 17},
      {"in the first byte", 3 * kMiB, 1u << 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = Pattern(static_cast<std::size_t>(c.length), 9);
    const FileHash expected = SequentialKey(bytes, c.cut_at, c.chunk_length);
    for (unsigned threads : kThreadCounts) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      std::unique_ptr<CHashingPool> pool;
      if (threads != 0) pool = std::make_unique<CHashingPool>(threads);
      MemorySource source(bytes);
      source.CutAt(c.cut_at);
      if (threads % 2 == 0) source.HoldInPlace();
      ContentKeyTask task;
      task.source = &source;
      task.length = c.length;
      task.chunk_length = c.chunk_length;
      ComputeContentKeys(&task, 1, pool.get(), nullptr);
      ASSERT_TRUE(task.done);
      EXPECT_TRUE(SameKey(task.key, expected));
    }
  }
}

// Many contents in one call, small and large mixed: each gets its own key.
TEST(ContentKey, ManyContentsAtOnceEachGetTheirOwnKey) {
  std::vector<Bytes> contents;
  std::vector<std::uint32_t> chunks;
  for (std::uint32_t i = 0; i < 300; ++i) {
    const std::size_t size = i % 50 == 7 ? 3 * kMiB + i : 1 + (i * 7919u) % 20000;
    contents.push_back(Pattern(size, 100 + i));
    chunks.push_back(i % 3 == 0 ? 1u << 20 : 1024 + i);
  }
  for (unsigned threads : kThreadCounts) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    std::unique_ptr<CHashingPool> pool;
    if (threads != 0) pool = std::make_unique<CHashingPool>(threads);
    std::vector<std::unique_ptr<MemorySource>> sources;
    std::vector<ContentKeyTask> tasks(contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) {
      sources.push_back(std::make_unique<MemorySource>(contents[i]));
      tasks[i].source = sources.back().get();
      tasks[i].length = contents[i].size();
      tasks[i].chunk_length = chunks[i];
    }
    ComputeContentKeys(tasks.data(), tasks.size(), pool.get(), nullptr);
    for (std::size_t i = 0; i < contents.size(); ++i) {
      ASSERT_TRUE(tasks[i].done) << i;
      ASSERT_TRUE(SameKey(tasks[i].key, ExpectedKey(contents[i], chunks[i]))) << i;
    }
  }
}

// Given up before the start, three small contents on a pool are not read at all.
void ExpectSmallContentsNotRead(const Bytes& bytes, const std::atomic<bool>* abandon,
                                const CStopDeadline* deadline) {
  MemorySource source(bytes);
  ContentKeyTask small[3];
  for (ContentKeyTask& task : small) {
    task.source = &source;
    task.length = 1000;
    task.chunk_length = 100;
  }
  CHashingPool pool(4);
  ComputeContentKeys(small, 3, &pool, abandon, nullptr, deadline);
  for (const ContentKeyTask& task : small) EXPECT_FALSE(task.done);
  EXPECT_EQ(source.reads(), 0);
}

// Raised mid-way, the flag stops every thread within a block: the task is not done and
// only a few reads follow the one that raised it.
TEST(ContentKey, GivenUpMidWayOnEveryThreadCount) {
  struct Case {
    const char* name;
    std::uint64_t length;
    std::uint32_t chunk_length;
  };
  const Case cases[] = {{"chunks of a block", 64 * kMiB, 1u << 20},
                        {"long chunks", 64 * kMiB, 16u << 20},
                        {"one chunk", 64 * kMiB, 0xffffffffu}};
  const Bytes bytes = Pattern(static_cast<std::size_t>(64 * kMiB), 11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned threads : kThreadCounts) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      std::unique_ptr<CHashingPool> pool;
      if (threads != 0) pool = std::make_unique<CHashingPool>(threads);
      std::atomic<bool> abandon{false};
      MemorySource source(bytes);
      source.RaiseAt(5, &abandon);
      ContentKeyTask task;
      task.source = &source;
      task.length = c.length;
      task.chunk_length = c.chunk_length;
      ComputeContentKeys(&task, 1, pool.get(), &abandon);
      EXPECT_FALSE(task.done);
      // Each thread finishes at most the block it holds (a read-ahead ring's worth for
      // one chunk).
      EXPECT_LE(source.reads(), 6 + static_cast<long>(std::max(threads, 1u)) + 4);
    }
  }
  // Raised before the start: small contents are not read at all.
  std::atomic<bool> raised{true};
  ExpectSmallContentsNotRead(bytes, &raised, nullptr);
}

// The rule a step gives up by: once the time left is below kLeastMargin, or below
// kSlowestBlocksOfMargin of its slowest blocks. Deadlines are far off or already near,
// so that the time this test itself takes cannot change an answer.
TEST(StopDeadline, GivesUpWhenTheTimeLeftNoLongerCoversTheWayBack) {
  using Clock = CStopDeadline::Clock;
  using std::chrono::seconds;
  CStopDeadline none;
  EXPECT_FALSE(none.IsSet());
  EXPECT_FALSE(none.ShouldGiveUp(seconds(3600)));

  CStopDeadline far;
  far.Set(Clock::now() + seconds(100));
  EXPECT_TRUE(far.IsSet());
  EXPECT_FALSE(far.ShouldGiveUp(Clock::duration::zero()));
  EXPECT_FALSE(far.ShouldGiveUp(seconds(20)));  // 4 blocks: 80 s of 100
  EXPECT_TRUE(far.ShouldGiveUp(seconds(30)));   // 120 s
  // A later end does not move it; an earlier one does.
  far.Set(Clock::now() + seconds(1000));
  EXPECT_TRUE(far.ShouldGiveUp(seconds(30)));
  far.Set(Clock::now() + std::chrono::milliseconds(100));
  EXPECT_TRUE(far.ShouldGiveUp(Clock::duration::zero()));

  CStopDeadline near;  // inside the least margin, however fast the blocks
  near.Set(Clock::now() + CStopDeadline::kLeastMargin - std::chrono::milliseconds(1));
  EXPECT_TRUE(near.ShouldGiveUp(Clock::duration::zero()));
}

// With a stop deadline the work gives up in time to return before it: early enough
// for a few of its slowest blocks. Blocks of 150 ms against a deadline 1 s away: the
// slowest block so far asks for 600 ms of margin, so at most about 3 blocks per
// thread are read (a rule of 200 ms alone would read 5 or 6). Slower blocks (a busy
// machine) only make it give up sooner. A deadline already past reads nothing; none
// at all lets the work finish.
TEST(ContentKey, GivenUpInTimeForAStopDeadline) {
  using Clock = CStopDeadline::Clock;
  const Bytes bytes = Pattern(static_cast<std::size_t>(24 * kMiB), 23);
  for (unsigned threads : {0u, 1u, 2u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    std::unique_ptr<CHashingPool> pool;
    if (threads != 0) pool = std::make_unique<CHashingPool>(threads);
    MemorySource source(bytes);
    source.SleepEach(150);
    ContentKeyTask task;
    task.source = &source;
    task.length = bytes.size();
    task.chunk_length = 1u << 20;
    CStopDeadline deadline;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(1);
    deadline.Set(end);
    ComputeContentKeys(&task, 1, pool.get(), nullptr, nullptr, &deadline);
    EXPECT_FALSE(task.done);
    EXPECT_LT(Clock::now(), end);
    EXPECT_LE(source.reads(), 4 * static_cast<long>(std::max(threads, 1u)));
  }
  CStopDeadline past;
  past.Set(Clock::now());
  ExpectSmallContentsNotRead(bytes, nullptr, &past);

  CHashingPool pool(4);
  MemorySource source(bytes);
  const CStopDeadline unset;
  ContentKeyTask whole;
  whole.source = &source;
  whole.length = 3 * kMiB;
  whole.chunk_length = 1u << 20;
  ComputeContentKeys(&whole, 1, &pool, nullptr, nullptr, &unset);
  ASSERT_TRUE(whole.done);
  EXPECT_TRUE(SameKey(whole.key, SequentialKey(bytes, 3 * kMiB, 1u << 20)));
}

// The progress hook hears the calling thread alone, with counts that rise to at most
// the content's length (all of it when nobody helps), and raising the abandon flag
// from it stops every thread within the block it holds. The other threads' reads wait
// until the hook has been told once, so the calling thread always gets a block of its
// own first.
TEST(ContentKey, ProgressIsToldOnTheCallingThreadAndCanAbandon) {
  struct Case {
    const char* name;
    std::uint64_t length;
    std::uint32_t chunk_length;
  };
  // Each has more units than there are helpers, so the helpers cannot take them all.
  const Case cases[] = {{"chunks of a block", 32 * kMiB, 1u << 20},
                        {"long chunks", 32 * kMiB + 5, (2u << 20) + 1},
                        {"one chunk", 32 * kMiB, 0xffffffffu}};
  const Bytes bytes = Pattern(static_cast<std::size_t>(33 * kMiB), 19);
  class Gated final : public IContentSource {
   public:
    explicit Gated(const Bytes& bytes) : inner_(bytes), caller_(std::this_thread::get_id()) {}
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) override {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::this_thread::get_id() != caller_ && !open_.load()) {
        if (std::chrono::steady_clock::now() > give_up) {
          stuck_ = true;  // the calling thread never got to report
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return inner_.ReadAt(offset, buffer, length);
    }
    void Open() { open_ = true; }
    long reads() const { return inner_.reads(); }
    bool stuck() const { return stuck_.load(); }

   private:
    MemorySource inner_;
    const std::thread::id caller_;
    std::atomic<bool> open_{false};
    std::atomic<bool> stuck_{false};
  };
  class Recording final : public IKeyProgress {
   public:
    Recording(Gated& source, std::atomic<bool>* abandon) : source_(source), abandon_(abandon) {}
    void Hashed(std::uint64_t bytes) override {
      if (std::this_thread::get_id() != caller_) ++other_threads;
      counts.push_back(bytes);
      source_.Open();
      if (abandon_ != nullptr) abandon_->store(true);
    }
    std::vector<std::uint64_t> counts;
    int other_threads = 0;

   private:
    Gated& source_;
    std::atomic<bool>* const abandon_;
    const std::thread::id caller_ = std::this_thread::get_id();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned threads : kThreadCounts) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      std::unique_ptr<CHashingPool> pool;
      if (threads != 0) pool = std::make_unique<CHashingPool>(threads);
      for (const bool abandoning : {false, true}) {
        SCOPED_TRACE(abandoning ? "abandoned at the first report" : "to the end");
        std::atomic<bool> abandon{false};
        Gated source(bytes);
        Recording progress(source, abandoning ? &abandon : nullptr);
        ContentKeyTask task;
        task.source = &source;
        task.length = c.length;
        task.chunk_length = c.chunk_length;
        ComputeContentKeys(&task, 1, pool.get(), &abandon, &progress);
        EXPECT_FALSE(source.stuck());
        EXPECT_EQ(progress.other_threads, 0);
        ASSERT_FALSE(progress.counts.empty());
        if (abandoning) {
          EXPECT_FALSE(task.done);
          EXPECT_EQ(progress.counts.size(), 1u);
          // The calling thread's block and at most one of each helper's.
          EXPECT_LE(source.reads(), static_cast<long>(std::max(threads, 1u)));
          continue;
        }
        ASSERT_TRUE(task.done);
        EXPECT_TRUE(SameKey(task.key, SequentialKey(bytes, c.length, c.chunk_length)));
        EXPECT_TRUE(std::is_sorted(progress.counts.begin(), progress.counts.end()));
        EXPECT_LE(progress.counts.back(), c.length);
        if (threads <= 1) {
          EXPECT_EQ(progress.counts.back(), c.length);
        }
      }
    }
  }
}

// Shutdown while a job runs: the helpers leave between blocks, handing back a chunk
// they were in the middle of, and the submitter finishes alone with the right key.
// The pool starts again for the next job.
TEST(HashingPool, ShutdownUnderARunningJobLosesNoWork) {
  const Bytes bytes = Pattern(static_cast<std::size_t>(24 * kMiB), 13);
  for (std::uint32_t chunk : {1u << 20, 6u << 20, 32u << 20}) {
    SCOPED_TRACE(chunk);
    CHashingPool pool(4);
    MemorySource source(bytes);
    source.SleepEach(3);
    ContentKeyTask task;
    task.source = &source;
    task.length = bytes.size();
    task.chunk_length = chunk;
    std::thread stopper([&] {
      while (source.reads() < 6) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      pool.Shutdown();
    });
    ComputeContentKeys(&task, 1, &pool, nullptr);
    stopper.join();
    ASSERT_TRUE(task.done);
    EXPECT_TRUE(SameKey(task.key, ExpectedKey(bytes, chunk)));

    MemorySource again(bytes);
    task.source = &again;
    ComputeContentKeys(&task, 1, &pool, nullptr);
    ASSERT_TRUE(task.done);
    EXPECT_TRUE(SameKey(task.key, ExpectedKey(bytes, chunk)));
  }
}

// The work is spread: with 4 threads the reads of a content of many chunks come from
// more than one thread, and two submitters can share one pool at once.
TEST(HashingPool, HelpersShareTheWorkAndSubmittersShareThePool) {
  const Bytes bytes = Pattern(static_cast<std::size_t>(32 * kMiB), 17);
  CHashingPool pool(4);
  EXPECT_EQ(pool.ThreadCount(), 4u);
  std::mutex mutex;
  std::set<std::thread::id> readers;
  class Recording final : public IContentSource {
   public:
    Recording(MemorySource& inner, std::mutex& m, std::set<std::thread::id>& ids)
        : inner_(inner), m_(m), ids_(ids) {}
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) override {
      {
        std::lock_guard<std::mutex> guard(m_);
        ids_.insert(std::this_thread::get_id());
      }
      return inner_.ReadAt(offset, buffer, length);
    }

   private:
    MemorySource& inner_;
    std::mutex& m_;
    std::set<std::thread::id>& ids_;
  };
  MemorySource first_inner(bytes), second_inner(bytes);
  first_inner.SleepEach(1);
  second_inner.SleepEach(1);
  Recording first(first_inner, mutex, readers), second(second_inner, mutex, readers);
  ContentKeyTask a, b;
  a.source = &first;
  b.source = &second;
  a.length = b.length = bytes.size();
  a.chunk_length = b.chunk_length = 1u << 20;
  std::thread other([&] { ComputeContentKeys(&b, 1, &pool, nullptr); });
  ComputeContentKeys(&a, 1, &pool, nullptr);
  other.join();
  const FileHash expected = ExpectedKey(bytes, 1u << 20);
  ASSERT_TRUE(a.done);
  ASSERT_TRUE(b.done);
  EXPECT_TRUE(SameKey(a.key, expected));
  EXPECT_TRUE(SameKey(b.key, expected));
  EXPECT_GE(readers.size(), 3u);  // two submitters and at least one helper
}

}  // namespace
