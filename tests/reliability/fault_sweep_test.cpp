// I/O faults swept over a whole scenario: the n-th file operation fails, or every one
// from the n-th on (the disk goes away), or the n-th write comes out short, for every n
// the scenario reaches (as far as the time budget allows; the order spreads the runs
// over the scenario). After each run:
//   - nothing crashed or hung: every request got exactly one record before a deadline,
//     and Uninit returned in time;
//   - no failure reached the host as success: bytes a read returned are the bytes
//     stored, a write reported done has its pieces marked, a close reported done has
//     saved what the file held;
//   - every info file on disk is complete: one that was there before or one that was
//     renamed into place whole;
//   - a fresh module on the directory lists and reads everything stored before the
//     run, and leaves no temporary file behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "center/file_table.h"
#include "fault_hook.h"
#include "harness.h"
#include "sweep.h"

namespace reliability {
namespace {

constexpr std::uint32_t kPiece = SweepFiles::kPiece;

const SweepFiles& F() {
  static const SweepFiles files(11);
  return files;
}

// The bytes a read handed back must be the stored ones.
void ExpectStoredBytes(const TestFile& f, std::uint32_t offset, const std::uint8_t* bytes,
                       std::uint32_t n, const char* what) {
  ASSERT_LE(std::uint64_t{offset} + n, f.content.size()) << what;
  EXPECT_TRUE(std::equal(bytes, bytes + n, f.content.begin() + offset))
      << what << ": a read returned bytes that were never written";
}

// The have bitmap may only name pieces that were stored before or written with
// result 1 in this run.
void ExpectHaveWithin(const CBitmapFlags& have, const TestFile& f,
                      const std::set<std::uint32_t>& allowed, const char* what) {
  for (std::uint32_t i = 0; i < have.bit_count; ++i) {
    if (have.TestBit(i)) {
      EXPECT_EQ(allowed.count(i), 1u) << what << ": piece " << i;
    }
  }
  EXPECT_LE(have.bit_count, f.Pieces()) << what;
}

struct Outcome {
  // Per file: whether its last close was reported done, and the have bitmap the host
  // was told just before it.
  std::map<std::string, bool> closed_ok;
  std::map<std::string, Bytes> have_at_close;
};

// The scenario, with the hook installed: list (adopting A, B and Old), create C and
// reopen B, write both in turn (filling C, with a refused partial write in between, and
// completing B), close C, read it back (reopen and check), close B, read A
// asynchronously and synchronously, lower the limit so Old is evicted, list again,
// stop.
void RunScenario(const std::string& dir, FaultHook& hook, Outcome* out) {
  const SweepFiles& f = F();
  Host h(dir);
  ASSERT_TRUE(h.ok());

  std::set<std::uint32_t> c_written, b_written(f.b_before.begin(), f.b_before.end());
  std::vector<std::uint32_t> ids;
  auto post = [&](std::uint32_t id) {
    ids.push_back(id);
    return id;
  };
  const std::uint32_t l1 = post(h.List());
  const std::uint32_t open_c = post(h.Open(f.c));
  const std::uint32_t open_b = post(h.Open(f.b));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> c_writes;  // (piece, request)
  std::vector<std::pair<std::uint32_t, std::uint32_t>> b_writes;
  c_writes.push_back({0, post(h.WritePiece(f.c, 0))});
  b_writes.push_back({f.b_after[0], post(h.WritePiece(f.b, f.b_after[0]))});
  c_writes.push_back({3, post(h.WritePiece(f.c, 3))});
  const std::uint32_t partial = post(h.Write(f.c, 2 * kPiece, kPiece / 2));
  b_writes.push_back({f.b_after[1], post(h.WritePiece(f.b, f.b_after[1]))});
  for (std::uint32_t i : {2u, 1u}) c_writes.push_back({i, post(h.WritePiece(f.c, i))});
  const std::uint32_t have_c = post(h.Have(f.c));
  const std::uint32_t close_c = post(h.Close(f.c));
  const std::uint32_t read_c = post(h.Read(f.c, 0, f.c.file_size));
  const std::uint32_t valid_c = post(h.Valid(f.c));
  const std::uint32_t have_b = post(h.Have(f.b));
  const std::uint32_t close_b = post(h.Close(f.b));
  const std::uint32_t read_a = post(h.Read(f.a, 100, 9000));
  const std::uint32_t valid_a = post(h.Valid(f.a));
  ASSERT_TRUE(h.Wait(ids)) << "a request got no record";
  (void)open_c;
  (void)open_b;
  (void)valid_c;
  (void)valid_a;

  EXPECT_EQ(h.Result(partial), 0u) << "a partial piece that does not end the file is refused";
  for (auto [piece, id] : c_writes) {
    if (h.Result(id) == 1) c_written.insert(piece);
  }
  for (auto [piece, id] : b_writes) {
    if (h.Result(id) == 1) b_written.insert(piece);
  }

  // A write reported done has its piece marked; the bitmap names nothing else. A file
  // whose data file failed to open since (a failed reopen, say) is unusable: it answers
  // 1 with no bitmap at all, and there is nothing to compare.
  auto usable = [](const CInfoBitmapEvent* r) {
    return r != nullptr && r->result == 1 && r->bitmap.bit_count != 0;
  };
  if (const CInfoBitmapEvent* r = h.BitmapRecord(have_c); usable(r)) {
    ExpectHaveWithin(r->bitmap, f.c, c_written, "have(C)");
    for (std::uint32_t piece : c_written) {
      EXPECT_TRUE(r->bitmap.TestBit(piece)) << "write of C piece " << piece
                                            << " reported done but not marked";
    }
    out->have_at_close[f.c.Stem()] = BitmapBytes(r->bitmap);
  }
  if (const CInfoBitmapEvent* r = h.BitmapRecord(have_b); usable(r)) {
    ExpectHaveWithin(r->bitmap, f.b, b_written, "have(B)");
    for (auto [piece, id] : b_writes) {
      if (h.Result(id) == 1) {
        EXPECT_TRUE(r->bitmap.TestBit(piece)) << "write of B piece " << piece
                                              << " reported done but not marked";
      }
    }
    out->have_at_close[f.b.Stem()] = BitmapBytes(r->bitmap);
  }
  out->closed_ok[f.c.Stem()] = h.Result(close_c) == 1;
  out->closed_ok[f.b.Stem()] = h.Result(close_b) == 1;

  for (auto [file, id] : {std::pair<const TestFile*, std::uint32_t>{&f.c, read_c}, {&f.a, read_a}}) {
    const CFileReadEvent* r = h.ReadRecord(id);
    ASSERT_NE(r, nullptr);
    if (r->result == 1) {
      ASSERT_NE(r->buffer, nullptr);
      ASSERT_LE(r->length, r->buffer->size());
      ExpectStoredBytes(*file, r->offset, r->buffer->data(), r->length, "read");
    }
  }

  // Synchronous reads on the host's thread while the worker idles.
  for (const TestFile* file : {&f.a, &f.b, &f.c}) {
    Bytes buffer(file->file_size);
    const std::uint32_t n = h->ReadCacheFileSync(&file->key, 0, file->file_size, buffer.data());
    ASSERT_LE(n, file->file_size);
    ExpectStoredBytes(*file, 0, buffer.data(), n, "sync read");
  }

  // Old is in the table only if the first scan adopted it; then lowering the limit
  // must evict it (and nothing else is large enough to matter).
  const CInfoListEvent* list = h.ListRecord(l1);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->result, 1u);
  if (FindEntry(list, f.old.key) != nullptr) {
    hook.Watch(InfoPath(dir, f.old));
    h->SetCacheSize(2);
    EXPECT_TRUE(hook.WaitWatched(std::chrono::seconds(20))) << "Old was not evicted";
  }
  const std::uint32_t l2 = h.List();
  ASSERT_TRUE(h.Wait(l2));
  EXPECT_EQ(h.Result(l2), 1u);

  const Clock::duration stop = h.Stop();
  EXPECT_LT(Seconds(stop), 3.0) << "Uninit hung";
  EXPECT_TRUE(h.EachDeliveredOnce());
}

// With no hook: what the disk holds after a run.
void VerifyAfter(const std::string& dir, FaultHook& hook,
                 const std::map<std::string, Bytes>& template_infos, const Outcome& outcome) {
  const SweepFiles& f = F();
  // Every info file is whole: the one from before the run or one renamed into place.
  for (const std::string& name : Entries(dir)) {
    if (!EndsWith(name, ".info")) continue;
    const std::string path = dir + "/" + name;
    const Bytes bytes = ReadAll(path);
    std::set<Bytes> allowed = hook.Versions(path);
    if (auto it = template_infos.find(name); it != template_infos.end()) allowed.insert(it->second);
    EXPECT_EQ(allowed.count(bytes), 1u) << name << " is neither the old nor a new info file";
    EXPECT_TRUE(ParseInfo(bytes).has_value()) << name << " is not a complete info file";
  }

  Host h(dir);
  ASSERT_TRUE(h.ok());
  const std::uint32_t list_id = h.List();
  std::map<std::string, std::uint32_t> have_ids;
  for (const TestFile* file : {&f.a, &f.b, &f.c}) have_ids[file->Stem()] = h.Have(*file);
  ASSERT_TRUE(h.Wait(list_id));
  std::vector<std::uint32_t> ids;
  for (auto& entry : have_ids) ids.push_back(entry.second);
  ASSERT_TRUE(h.Wait(ids));
  const CInfoListEvent* list = h.ListRecord(list_id);
  ASSERT_NE(list, nullptr);

  // A is still listed and verified.
  const InfoListEntry* a = FindEntry(list, f.a.key);
  ASSERT_NE(a, nullptr) << "A, stored before the run, is gone";
  EXPECT_EQ(a->bitmap.bit_count, f.a.Pieces());
  EXPECT_TRUE(a->bitmap.AllSet()) << "A no longer verifies";
  // B is listed with at least the pieces it had.
  ASSERT_NE(FindEntry(list, f.b.key), nullptr) << "B, stored before the run, is gone";

  for (const TestFile* file : {&f.a, &f.b, &f.c}) {
    const CInfoBitmapEvent* have = h.BitmapRecord(have_ids[file->Stem()]);
    ASSERT_NE(have, nullptr);
    if (file == &f.c && have->result == 0) continue;  // C may never have been made
    ASSERT_EQ(have->result, 1u) << file->Stem();
    if (file == &f.a) {
      EXPECT_TRUE(have->bitmap.AllSet());
    }
    if (file == &f.b) {
      for (std::uint32_t i : f.b_before) {
        EXPECT_TRUE(have->bitmap.TestBit(i)) << "B lost piece " << i << " it had before";
      }
    }
    // A close reported done saved what the file held.
    if (auto it = outcome.closed_ok.find(file->Stem()); it != outcome.closed_ok.end() && it->second) {
      if (auto at = outcome.have_at_close.find(file->Stem()); at != outcome.have_at_close.end()) {
        const Bytes now = BitmapBytes(have->bitmap);
        for (std::size_t i = 0; i < at->second.size(); ++i) {
          EXPECT_EQ(now.size() > i ? (now[i] & at->second[i]) : 0, at->second[i])
              << file->Stem() << ": close reported done, yet pieces it held are not stored";
        }
      }
    }
    // Every piece the file claims reads back as written.
    for (std::uint32_t i = 0; i < have->bitmap.bit_count; ++i) {
      if (!have->bitmap.TestBit(i)) continue;
      Bytes buffer(file->PieceLength(i));
      const std::uint32_t n = h->ReadCacheFileSync(&file->key, file->PieceOffset(i),
                                                   file->PieceLength(i), buffer.data());
      EXPECT_EQ(n, file->PieceLength(i)) << file->Stem() << " piece " << i << " is claimed but missing";
      ExpectStoredBytes(*file, file->PieceOffset(i), buffer.data(), n, "piece after reopen");
    }
  }
  h.Stop();
  // The list removed any temporary a failed save left.
  for (const std::string& name : Entries(dir)) {
    EXPECT_FALSE(IsTempInfoName(name)) << name << " left behind after a list";
  }
}

// With the usual budget of open data files, and with room for one: then the scenario
// reopens data files all the time, and saves sync them through handles of their own.
class FaultSweep : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { quorbel::SetDataHandleBudgetForTesting(GetParam()); }
  void TearDown() override { quorbel::SetDataHandleBudgetForTesting(0); }
};

TEST_P(FaultSweep, EveryFaultOverAWholeScenarioIsSurvived) {
  TempDir root("qb-sweep");
  const std::string pristine = root.Sub("template");
  const std::string dir = root.Sub("cache");
  fs::create_directories(pristine);
  BuildSweepTemplate(pristine, F());
  if (HasFatalFailure()) return;
  std::map<std::string, Bytes> template_infos;
  for (const std::string& name : Entries(pristine)) {
    if (EndsWith(name, ".info")) template_infos[name] = ReadAll(pristine + "/" + name);
  }

  auto one_run = [&](FaultHook& hook) {
    CopyDirectory(pristine, dir);
    Outcome outcome;
    {
      ScopedHook installed(&hook);
      RunScenario(dir, hook, &outcome);
    }
    if (HasFatalFailure()) return;
    VerifyAfter(dir, hook, template_infos, outcome);
  };

  // The clean run counts the operations and must pass every check itself.
  FaultHook counter(FaultMode::kCount, -1);
  {
    SCOPED_TRACE("run without faults");
    one_run(counter);
  }
  ASSERT_FALSE(HasFailure());
  const long calls = counter.calls();
  const long writes = counter.writes();
  ASSERT_GT(calls, 50);

  struct Planned {
    FaultMode mode;
    long target;
  };
  std::vector<Planned> plan;
  const std::vector<long> call_order = SpreadOrder(calls);
  const std::vector<long> write_order = SpreadOrder(writes);
  for (long k = 0; k < calls; ++k) {
    plan.push_back({FaultMode::kFailOne, call_order[static_cast<std::size_t>(k)]});
    plan.push_back({FaultMode::kFailFrom, call_order[static_cast<std::size_t>(calls - 1 - k)]});
    plan.push_back({FaultMode::kFailPair, call_order[static_cast<std::size_t>((k + calls / 2) % calls)]});
    if (k < writes) plan.push_back({FaultMode::kShortWrite, write_order[static_cast<std::size_t>(k)]});
  }

  const Clock::time_point deadline = Clock::now() + Budget(45);
  const Clock::time_point start = Clock::now();
  std::map<FaultMode, long> runs;
  long injected = 0;
  for (const Planned& p : plan) {
    if (Clock::now() >= deadline) break;
    FaultHook probe(p.mode, p.target);
    const int parts_before = FailureParts();
    SCOPED_TRACE(testing::Message() << FaultModeName(p.mode) << " at " << p.target);
    one_run(probe);
    ++runs[p.mode];
    injected += probe.injected();
    if (FailureParts() != parts_before) {
      ADD_FAILURE() << "first fault of the failing run: " << probe.first_fault();
      // Stops at the first failing run; QUORBEL_SWEEP_KEEP_GOING=1 runs them all, to see
      // every fault at once while mending.
      if (std::getenv("QUORBEL_SWEEP_KEEP_GOING") == nullptr) break;
    }
  }
  std::printf(
      "fault sweep: %ld file operations (%ld writes) per scenario; ran %ld fail-one, %ld "
      "fail-pair, %ld fail-from, %ld short-write of %zu planned runs in %.1f s; %ld faults "
      "injected\n",
      calls, writes, runs[FaultMode::kFailOne], runs[FaultMode::kFailPair], runs[FaultMode::kFailFrom],
      runs[FaultMode::kShortWrite], plan.size(), Seconds(Clock::now() - start), injected);
}

INSTANTIATE_TEST_SUITE_P(HandleBudgets, FaultSweep, ::testing::Values(0, 1),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return info.param == 0 ? std::string("DefaultBudget")
                                                  : "Budget" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace reliability
