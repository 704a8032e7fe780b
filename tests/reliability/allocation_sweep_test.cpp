// Allocation failures swept over a whole scenario: the n-th allocation the library
// makes fails (operator new throws std::bad_alloc, its nothrow form returns null), for
// every n the scenario reaches, as far as the time budget allows (the order spreads
// the runs over the scenario). The scenario covers the module's setup, posting, the
// worker's create, writes, completion, close, reads, list with its scan, eviction, and
// Uninit and DestroyModule. After each run:
//   - the process is still here: no exception left a destructor, a thread or the
//     library (any of those ends it);
//   - every request that was given an id got exactly one record before a deadline, a
//     completion came only for a write, and Uninit returned in time;
//   - once allocations succeed again the same module answers requests as before;
//   - a fresh module can take the directory (no lock left behind), finds everything
//     stored before the run, reads back every piece it claims, and its list removes
//     any temporary file a failed save left.
//
// Only the library's allocations are counted and failed: this test's own code (the
// host around the calls, the sink) runs in a host section that the counter skips.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>

#include "fault_hook.h"  // Budget, Seconds
#include "harness.h"
#include "sweep.h"

namespace {

std::atomic<bool> g_armed{false};
std::atomic<long> g_allocations{0};
std::atomic<long> g_fail_at{-1};
std::atomic<long> g_failed{0};
// The host's own code on this thread; not counted. Static thread-local storage of the
// test program, which needs no allocation of its own.
thread_local int t_host_depth = 0;

bool FailThisAllocation() {
  if (!g_armed.load(std::memory_order_acquire) || t_host_depth > 0) return false;
  const long n = g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (n != g_fail_at.load(std::memory_order_relaxed)) return false;
  g_failed.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void* Allocate(std::size_t size) {
  if (FailThisAllocation()) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateOrNull(std::size_t size) noexcept {
  if (FailThisAllocation()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace reliability {
namespace {

// The host's own code: allocations in it are neither counted nor failed.
class HostSection {
 public:
  HostSection() { ++t_host_depth; }
  ~HostSection() { --t_host_depth; }
  HostSection(const HostSection&) = delete;
  HostSection& operator=(const HostSection&) = delete;
};

// A call into the library from inside a host section.
template <class F>
auto Library(F&& call) {
  struct Leave {
    int saved = t_host_depth;
    Leave() { t_host_depth = 0; }
    ~Leave() { t_host_depth = saved; }
  } leave;
  return call();
}

// The files of the sweep, with contents of their own.
const SweepFiles& F() {
  static const SweepFiles files(21);
  return files;
}

// Keeps every record by request id; runs as host code. Not the helper's RecordSink:
// it keeps every record of an id, to tell one delivered twice, and looks at each list
// as it comes.
class SweepSink : public IEventSink {
 public:
  void OnEvent(Event* event) override {
    HostSection host;
    std::unique_ptr<Event> owned(event);
    std::lock_guard<std::mutex> guard(mutex_);
    const std::uint32_t id = RecordHeadOf(event).request_id;
    // A list that failed for want of memory must say so with no entries, never pass
    // a part of the table off as the whole.
    if (EventType(event) == EVENT_INFO_LIST) {
      const auto* list = static_cast<const CInfoListEvent*>(event);
      if (list->result != 1 && !list->entries.empty()) partial_list_ = true;
    }
    if (EventType(event) == EVENT_FILE_COMPLETE) {
      ++completions_[id];
    } else {
      records_[id].push_back(std::move(owned));
    }
    changed_.notify_all();
  }

  bool Wait(const std::vector<std::uint32_t>& ids, Clock::duration timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (std::uint32_t id : ids) {
        if (id != 0 && records_.count(id) == 0) return false;
      }
      return true;
    });
  }
  const Event* Record(std::uint32_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = records_.find(id);
    return it == records_.end() || it->second.empty() ? nullptr : it->second.front().get();
  }
  std::uint32_t Result(std::uint32_t id) {
    const Event* e = Record(id);
    return e == nullptr ? 0 : RecordHeadOf(e).result;
  }
  // Each record once; completions only for writes; no failed list with entries.
  bool DeliveredOnce(const std::set<std::uint32_t>& writes) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (partial_list_) return false;
    for (const auto& r : records_) {
      if (r.first == 0 || r.second.size() != 1) return false;
    }
    for (const auto& c : completions_) {
      if (c.second != 1 || writes.count(c.first) == 0) return false;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint32_t, std::vector<std::unique_ptr<Event>>> records_;
  std::map<std::uint32_t, int> completions_;
  bool partial_list_ = false;
};

void BuildTemplate(const std::string& dir) {
  BuildSweepTemplate(dir, F());
  if (testing::Test::HasFatalFailure()) return;
  // The lock file of the owner that made it goes: each run starts as a fresh cache.
  fs::remove(fs::path(dir) / CACHE_LOCK_FILE_NAME);
}

struct Outcome {
  bool created = false, answered = true, kept_working = true, stopped_in_time = true,
       delivered_once = true;
  long refused = 0;  // requests answered with result 0, or not posted
  bool c_closed = false;
};

// The scenario, with allocations failing from the library's point of view.
void RunScenario(const std::string& dir, Outcome* out) {
  const SweepFiles& f = F();
  HostSection host;
  // The buffers the writes carry: the host's, made before anything can fail.
  std::vector<SharedBuffer> c_pieces, b_pieces;
  for (std::uint32_t i = 0; i < f.c.Pieces(); ++i) {
    c_pieces.push_back(f.c.Slice(f.c.PieceOffset(i), f.c.PieceLength(i)));
  }
  for (std::uint32_t i : f.b_after) b_pieces.push_back(f.b.Slice(f.b.PieceOffset(i), f.b.PieceLength(i)));
  SweepSink sink;
  std::vector<std::uint32_t> ids;
  std::set<std::uint32_t> writes;
  ids.reserve(64);

  g_armed = true;
  IQuorbel* m = nullptr;
  if (Library([&] { return CreateModule(MODULE_INTERFACE_VERSION, &m); }) != 0) {
    g_armed = false;
    ++out->refused;
    return;
  }
  out->created = true;
  const bool path_set = Library([&] { return m->SetCachePath(dir.c_str()); }) == 1;
  Library([&] { return m->SetCacheSize(600); });
  // Posted before Init, so the worker takes them as one batch.
  auto post = [&](std::uint32_t id) {
    ids.push_back(id);
    if (id == 0) ++out->refused;
    return id;
  };
  const std::string host_string = "sweep";
  const std::vector<FileHash> host_keys{f.c.key};
  post(Library([&] { return m->GetFileList(0); }));
  post(Library([&] {
    return m->OpenCacheFile(&f.c.key, f.c.file_size, f.c.piece_size, f.c.chunk_pieces,
                            host_string, host_keys, 0);
  }));
  for (std::uint32_t i = 0; i < f.c.Pieces(); ++i) {
    writes.insert(post(Library([&] {
      return m->WriteCacheFile(&f.c.key, f.c.PieceOffset(i), f.c.PieceLength(i), c_pieces[i], 0);
    })));
  }
  post(Library([&] { return m->GetHaveBitmap(&f.c.key, 0); }));
  const std::uint32_t close_c = post(Library([&] { return m->CloseCacheFile(&f.c.key, 0); }));
  post(Library([&] { return m->ReadCacheFile(&f.a.key, 100, 9000, 0); }));
  post(Library([&] { return m->GetValidBitmap(&f.a.key, 0); }));
  for (std::size_t k = 0; k < f.b_after.size(); ++k) {
    const std::uint32_t i = f.b_after[k];
    writes.insert(post(Library([&] {
      return m->WriteCacheFile(&f.b.key, f.b.PieceOffset(i), f.b.PieceLength(i), b_pieces[k], 0);
    })));
  }
  post(Library([&] { return m->CloseCacheFile(&f.b.key, 0); }));
  const bool running = Library([&] { return m->Init(0, &sink, 0, 0); }) == 1;
  if (running) {
    out->answered = sink.Wait(ids, std::chrono::seconds(20));
    // Old, declared 3 MB, goes under a limit of 2 MB; the request after the list is
    // handled in a later pass, after the eviction step.
    Library([&] { return m->SetCacheSize(2); });
    const std::uint32_t list = post(Library([&] { return m->GetFileList(0); }));
    out->answered = sink.Wait({list}, std::chrono::seconds(20)) && out->answered;
    const std::uint32_t after = post(Library([&] { return m->GetHaveBitmap(&f.b.key, 0); }));
    out->answered = sink.Wait({after}, std::chrono::seconds(20)) && out->answered;
    out->c_closed = sink.Result(close_c) == 1;

    // Allocations succeed again: the same module answers as before (once it has a
    // cache directory: a refused SetCachePath is simply made again).
    g_armed = false;
    if (!path_set && Library([&] { return m->SetCachePath(dir.c_str()); }) != 1) {
      out->kept_working = false;
    }
    const std::uint32_t valid = Library([&] { return m->GetValidBitmap(&f.a.key, 0); });
    const std::uint32_t listed = Library([&] { return m->GetFileList(0); });
    ids.push_back(valid);
    ids.push_back(listed);
    const bool answered = sink.Wait({valid, listed}, std::chrono::seconds(20));
    const auto* v = static_cast<const CInfoBitmapEvent*>(sink.Record(valid));
    out->kept_working = out->kept_working && answered && valid != 0 && listed != 0 && v != nullptr && v->result == 1 &&
                        v->bitmap.bit_count == f.a.Pieces() && v->bitmap.AllSet() &&
                        sink.Result(listed) == 1;
    g_armed = true;
  }
  for (std::uint32_t id : ids) {
    if (id != 0 && sink.Result(id) == 0) ++out->refused;
  }
  const Clock::time_point stop = Clock::now();
  Library([&] { return m->Uninit(); });
  out->stopped_in_time = Seconds(Clock::now() - stop) < 3.0;
  Library([&] { return DestroyModule(MODULE_INTERFACE_VERSION, m); });
  g_armed = false;
  out->delivered_once = sink.DeliveredOnce(writes);
}

// With nothing failing: what the directory holds after a run.
void VerifyAfter(const std::string& dir, const Outcome& outcome) {
  const SweepFiles& f = F();
  Host h(dir);  // takes the directory: fails if a lock was left behind
  ASSERT_TRUE(h.ok());
  const std::uint32_t list_id = h.List();
  std::map<const TestFile*, std::uint32_t> have_ids;
  for (const TestFile* file : {&f.a, &f.b, &f.c}) have_ids[file] = h.Have(*file);
  std::vector<std::uint32_t> ids{list_id};
  for (const auto& entry : have_ids) ids.push_back(entry.second);
  ASSERT_TRUE(h.Wait(ids));
  const InfoListEntry* a = FindEntry(h.ListRecord(list_id), f.a.key);
  ASSERT_NE(a, nullptr) << "A, stored before the run, is gone";
  EXPECT_TRUE(a->bitmap.AllSet()) << "A no longer verifies";
  ASSERT_NE(FindEntry(h.ListRecord(list_id), f.b.key), nullptr) << "B, stored before the run, is gone";
  for (const TestFile* file : {&f.a, &f.b, &f.c}) {
    const CInfoBitmapEvent* have = h.BitmapRecord(have_ids[file]);
    ASSERT_NE(have, nullptr);
    if (file == &f.c && have->result == 0) {
      EXPECT_FALSE(outcome.c_closed) << "C's close was reported done, yet C is not stored";
      continue;
    }
    ASSERT_EQ(have->result, 1u) << file->Stem();
    if (file == &f.b) {
      for (std::uint32_t i : f.b_before) EXPECT_TRUE(have->bitmap.TestBit(i)) << "B lost piece " << i;
    }
    for (std::uint32_t i = 0; i < have->bitmap.bit_count; ++i) {
      if (!have->bitmap.TestBit(i)) continue;
      Bytes buffer(file->PieceLength(i));
      const std::uint32_t n = h->ReadCacheFileSync(&file->key, file->PieceOffset(i),
                                                   file->PieceLength(i), buffer.data());
      ASSERT_EQ(n, file->PieceLength(i)) << file->Stem() << " piece " << i << " claimed but missing";
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), file->content.begin() + file->PieceOffset(i)))
          << file->Stem() << " piece " << i << " does not read back as written";
    }
  }
  h.Stop();
  for (const std::string& name : Entries(dir)) {
    EXPECT_FALSE(IsTempInfoName(name)) << name << " left behind after a list";
  }
}

void ExpectSurvived(const Outcome& o) {
  EXPECT_TRUE(o.answered) << "a request got no record";
  EXPECT_TRUE(o.kept_working) << "the module did not answer once memory was back";
  EXPECT_TRUE(o.stopped_in_time) << "Uninit hung";
  EXPECT_TRUE(o.delivered_once)
      << "a record came twice, a completion for no write, or a failed list with entries";
}

TEST(AllocationSweep, EveryFailedAllocationOverAWholeScenarioIsSurvived) {
  TempDir root("qb-alloc");
  const std::string pristine = root.Sub("template");
  const std::string dir = root.Sub("cache");
  fs::create_directories(pristine);
  BuildTemplate(pristine);
  if (HasFatalFailure()) return;

  auto one_run = [&](long fail_at, Outcome* outcome) {
    CopyDirectory(pristine, dir);
    g_allocations = 0;
    g_failed = 0;
    g_fail_at = fail_at;
    RunScenario(dir, outcome);
    g_fail_at = -1;
    if (outcome->created) ExpectSurvived(*outcome);
    VerifyAfter(dir, *outcome);
  };

  Outcome clean;
  {
    SCOPED_TRACE("run without failures");
    one_run(-1, &clean);
  }
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(clean.refused, 0) << "a request failed without any failed allocation";
  const long allocations = g_allocations.load();
  ASSERT_GT(allocations, 100);

  const std::vector<long> order = SpreadOrder(allocations);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + Budget(40);
  long runs = 0, hit = 0, refused = 0, modules_refused = 0;
  for (long target : order) {
    if (Clock::now() >= deadline) break;
    SCOPED_TRACE(testing::Message() << "allocation " << target << " of " << allocations << " fails");
    const int parts_before = FailureParts();
    Outcome outcome;
    one_run(target, &outcome);
    ++runs;
    hit += g_failed.load();
    refused += outcome.refused;
    if (!outcome.created) ++modules_refused;
    if (FailureParts() != parts_before &&
        std::getenv("QUORBEL_SWEEP_KEEP_GOING") == nullptr) {
      break;  // QUORBEL_SWEEP_KEEP_GOING=1 runs them all, to see every fault at once
    }
  }
  std::printf(
      "allocation sweep: %ld library allocations per scenario; %ld runs (%.0f%% of the "
      "positions) in %.1f s, the failure reached in %ld; %ld requests refused or failed "
      "over all runs; CreateModule refused in %ld\n",
      allocations, runs, 100.0 * static_cast<double>(runs) / static_cast<double>(allocations),
      Seconds(Clock::now() - start), hit, refused, modules_refused);
  RecordProperty("allocations", std::to_string(allocations));
  RecordProperty("runs", std::to_string(runs));
}

}  // namespace
}  // namespace reliability
