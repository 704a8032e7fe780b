// Power loss, simulated through the fault seam. A recorder follows every file operation
// of a scenario and keeps what a power cut at that moment would leave on the device:
// for each file only the bytes of its last sync, and in the directory only the names
// of its last directory sync (files created since are forgotten, files removed or
// renamed since are back under their old names). Every cut point of the scenario maps
// to one such state; each distinct state is written out to a fresh directory and opened
// with a fresh module, which must find:
//   - every info file complete, and none claiming a piece whose bytes are missing;
//   - a file verified before the scenario, or verified and closed during it before the
//     cut, still verified;
//   - a file closed (reported done) before the cut holding at least the pieces it held;
//   - no temporary left after the list.
#include <gtest/gtest.h>
#include <stdio.h>

#include <climits>
#include <cstdio>
#include <map>
#include <mutex>

#include "center/file_table.h"
#include "fault_hook.h"
#include "harness.h"

namespace reliability {
namespace {

constexpr std::uint32_t kPiece = 4096;

struct DurableState {
  long index = 0;                         // operations recorded before this state
  std::map<std::string, Bytes> files;     // name in the directory -> durable bytes
};

// Follows files as inodes: a name points to one, a sync makes an inode's current bytes
// durable, a directory sync makes the current names durable.
class PowerLossRecorder final : public io_faults::IHook {
 public:
  explicit PowerLossRecorder(const std::string& dir) : dir_(dir) {
    for (const std::string& name : Entries(dir)) {
      if (!fs::is_regular_file(dir + "/" + name)) continue;
      const int inode = next_inode_++;
      live_[name] = inode;
      durable_bytes_[inode] = ReadAll(dir + "/" + name);
    }
    durable_names_ = live_;
    Snapshot();
  }

  io_faults::Verdict Before(const io_faults::Call&) override { return {}; }

  void After(const io_faults::Call& call, bool ok, std::size_t) override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++calls_;
    if (!ok) return;
    const std::string name = NameOf(call.path);
    switch (call.op) {
      case io_faults::Op::kOpen: {
        auto it = live_.find(name);
        const int inode = it != live_.end() ? it->second : (live_[name] = next_inode_++);
        streams_[call.file] = inode;
        break;
      }
      case io_faults::Op::kClose:
        streams_.erase(call.file);
        break;
      case io_faults::Op::kSync: {
        auto it = streams_.find(call.file);
        if (it == streams_.end()) break;
        // The stream was flushed by the sync; its bytes as the OS holds them now.
        durable_bytes_[it->second] = ReadAll("/proc/self/fd/" + std::to_string(::fileno(call.file)));
        Snapshot();
        break;
      }
      case io_faults::Op::kSyncDirectory:
        durable_names_ = live_;
        Snapshot();
        break;
      case io_faults::Op::kRename: {
        const std::string to = NameOf(call.new_path);
        live_[to] = live_[name];
        live_.erase(name);
        break;
      }
      case io_faults::Op::kRemove:
        live_.erase(name);
        break;
      default:
        break;
    }
  }

  long calls() {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }
  std::vector<DurableState> States() {
    std::lock_guard<std::mutex> guard(mutex_);
    return states_;
  }

 private:
  std::string NameOf(const std::string& path) const {
    return path.compare(0, dir_.size() + 1, dir_ + "/") == 0 ? path.substr(dir_.size() + 1) : path;
  }
  void Snapshot() {
    DurableState state;
    state.index = calls_;
    for (const auto& [name, inode] : durable_names_) {
      auto it = durable_bytes_.find(inode);
      // Never synced: nothing of its bytes is on the device.
      state.files[name] = it == durable_bytes_.end() ? Bytes() : it->second;
    }
    if (!states_.empty() && states_.back().files == state.files) {
      return;  // the same state; it starts where it first appeared
    }
    states_.push_back(std::move(state));
  }

  const std::string dir_;
  std::mutex mutex_;
  long calls_ = 0;
  int next_inode_ = 1;
  std::map<std::string, int> live_, durable_names_;
  std::map<int, Bytes> durable_bytes_;
  std::map<std::FILE*, int> streams_;
  std::vector<DurableState> states_;
};

struct Promise {
  // Holds for the states from operation `after` (when the host was told) up to, not
  // including, `until` (when the host itself started the file over).
  long after = 0;
  long until = LONG_MAX;
  TestFile file;
  Bytes have;          // pieces held when it was closed
  bool verified = false;
};

// A has verified before the scenario; Old is declared large and unused for ages.
struct Files {
  TestFile a{6 * kPiece + 50, kPiece, 2, 31};
  TestFile c{8 * kPiece + 9, kPiece, 3, 32};
  TestFile d{5 * kPiece, kPiece, 1, 33};
  TestFile old{3u << 20, 1u << 20, 1, 34};
  // Written in turn, piece by piece.
  TestFile e{4 * kPiece + 1, kPiece, 2, 35};
  TestFile g{3 * kPiece, kPiece, 1, 36};
  // d again under the same key with other sizes: the stored content is started over.
  TestFile d_resized() const {
    TestFile r = d;
    r.piece_size = kPiece / 2;
    return r;
  }
};

void Prepare(const std::string& dir, const Files& f) {
  {
    Host h(dir);
    ASSERT_TRUE(h.ok());
    std::vector<std::uint32_t> ids = {h.Open(f.a), h.Open(f.old)};
    for (std::uint32_t i = 0; i < f.a.Pieces(); ++i) ids.push_back(h.WritePiece(f.a, i));
    ids.push_back(h.Close(f.a));
    ids.push_back(h.Close(f.old));
    ASSERT_TRUE(h.Wait(ids));
    for (std::uint32_t id : ids) ASSERT_EQ(h.Result(id), 1u);
  }
  const std::string path = dir + "/" + f.old.Stem() + ".info";
  Bytes info = ReadAll(path);
  ASSERT_GE(info.size(), 40u);
  const std::uint64_t long_ago = 1000;
  for (int i = 0; i < 8; ++i) info[32 + i] = static_cast<std::uint8_t>(long_ago >> (8 * i));
  ASSERT_TRUE(WriteAll(path, info));
}

// The scenario, one step at a time so each promise is pinned to the operations before
// it: C filled in three rounds with a close after each, E and G written in turn and
// closed, D filled and closed, D created again with other sizes and one piece written,
// Old evicted, A read, everything listed, the module stopped (which saves what changed).
void RunScenario(const std::string& dir, const Files& f, PowerLossRecorder& recorder,
                 std::vector<Promise>* promises) {
  Host h(dir);
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(h.Wait(h.List()));

  auto close_and_promise = [&](const TestFile& file, bool complete_expected) {
    const std::uint32_t have = h.Have(file);
    const std::uint32_t valid = h.Valid(file);
    const std::uint32_t close = h.Close(file);
    ASSERT_TRUE(h.Wait({have, valid, close}));
    ASSERT_EQ(h.Result(close), 1u);
    const CInfoBitmapEvent* hv = h.BitmapRecord(have);
    const CInfoBitmapEvent* vv = h.BitmapRecord(valid);
    ASSERT_TRUE(hv != nullptr && vv != nullptr && hv->result == 1 && vv->result == 1);
    Promise p;
    p.after = recorder.calls();
    p.file = file;
    p.have = BitmapBytes(hv->bitmap);
    p.verified = vv->bitmap.bit_count == file.Pieces() && vv->bitmap.AllSet();
    EXPECT_EQ(p.verified, complete_expected);
    promises->push_back(p);
  };

  ASSERT_TRUE(h.Wait(h.Open(f.c)));
  const std::vector<std::vector<std::uint32_t>> rounds = {{0, 5, 2}, {8, 1, 7}, {3, 4, 6}};
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i : rounds[r]) ids.push_back(h.WritePiece(f.c, i));
    ASSERT_TRUE(h.Wait(ids));
    for (std::uint32_t id : ids) ASSERT_EQ(h.Result(id), 1u);
    close_and_promise(f.c, r + 1 == rounds.size());
  }

  // Each write to another file than the one before; E is closed first, after G's
  // last write, so with a small budget of open files its unsynced bytes are synced
  // through a handle of their own.
  std::vector<std::uint32_t> turns = {h.Open(f.e), h.Open(f.g)};
  for (std::uint32_t i = 0; i < f.e.Pieces(); ++i) {
    turns.push_back(h.WritePiece(f.e, i));
    if (i < f.g.Pieces()) turns.push_back(h.WritePiece(f.g, i));
  }
  ASSERT_TRUE(h.Wait(turns));
  for (std::uint32_t id : turns) ASSERT_EQ(h.Result(id), 1u);
  close_and_promise(f.e, true);
  close_and_promise(f.g, true);

  std::vector<std::uint32_t> ids = {h.Open(f.d)};
  for (std::uint32_t i = 0; i < f.d.Pieces(); ++i) ids.push_back(h.WritePiece(f.d, i));
  ASSERT_TRUE(h.Wait(ids));
  close_and_promise(f.d, true);
  h.Stop();
}

void RunScenarioPart2(const std::string& dir, const Files& f, PowerLossRecorder& recorder,
                      std::vector<Promise>* promises) {
  Host h(dir);
  ASSERT_TRUE(h.ok());
  // D with other sizes: its stored content is discarded, whatever was promised for it
  // before no longer holds.
  const TestFile resized = f.d_resized();
  for (Promise& p : *promises) {
    if (SameKey(p.file.key, f.d.key)) p.until = recorder.calls();
  }
  std::vector<std::uint32_t> ids = {h.Open(resized), h.WritePiece(resized, 0)};
  ASSERT_TRUE(h.Wait(ids));
  {
    const std::uint32_t have = h.Have(resized);
    const std::uint32_t close = h.Close(resized);
    ASSERT_TRUE(h.Wait({have, close}));
    ASSERT_EQ(h.Result(close), 1u);
    Promise p;
    p.after = recorder.calls();
    p.file = resized;
    p.have = BitmapBytes(h.BitmapRecord(have)->bitmap);
    promises->push_back(p);
  }
  // Old goes when the limit drops; then A is read and the cache listed.
  const std::uint32_t list = h.List();
  ASSERT_TRUE(h.Wait(list));
  ASSERT_NE(FindEntry(h.ListRecord(list), f.old.key), nullptr);
  h->SetCacheSize(2);
  const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    const std::uint32_t again = h.List();
    ASSERT_TRUE(h.Wait(again));
    if (FindEntry(h.ListRecord(again), f.old.key) == nullptr) break;
    ASSERT_LT(Clock::now(), until) << "Old was not evicted";
  }
  ASSERT_TRUE(h.Wait(h.Read(f.a, 0, f.a.file_size)));
  h.Stop();
}

// A fresh module on one state.
void VerifyState(const DurableState& state, const std::string& dir, const Files& f,
                 const std::vector<Promise>& promises, int* pieces_checked) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  for (const auto& [name, bytes] : state.files) ASSERT_TRUE(WriteAll(dir + "/" + name, bytes));

  for (const auto& [name, bytes] : state.files) {
    if (EndsWith(name, ".info")) {
      EXPECT_TRUE(ParseInfo(bytes).has_value()) << name << " is not a complete info file";
    }
  }

  std::vector<TestFile> files = {f.a, f.c, f.d, f.d_resized(), f.e, f.g};
  Host h(dir);
  ASSERT_TRUE(h.ok());
  const std::uint32_t list_id = h.List();
  ASSERT_TRUE(h.Wait(list_id));
  const CInfoListEvent* list = h.ListRecord(list_id);
  ASSERT_NE(list, nullptr);

  const InfoListEntry* a = FindEntry(list, f.a.key);
  ASSERT_NE(a, nullptr) << "A, verified before the scenario, is gone";
  EXPECT_TRUE(a->bitmap.AllSet()) << "A no longer verifies";

  for (const Promise& p : promises) {
    if (state.index < p.after || state.index >= p.until) continue;
    SCOPED_TRACE(testing::Message() << "promise made after operation " << p.after);
    const InfoListEntry* e = FindEntry(list, p.file.key);
    ASSERT_NE(e, nullptr) << "a file closed before the cut is gone";
    if (p.verified) {
      EXPECT_TRUE(e->bitmap.AllSet()) << "a verified file no longer verifies";
    }
  }

  // Every piece a listed file claims reads back as written; the sizes tell which of
  // D's two forms is on disk.
  for (const InfoListEntry& e : list->entries) {
    const std::uint32_t have_id = h->GetHaveBitmap(&e.key, 0);
    ASSERT_TRUE(h.Wait(have_id));
    const CInfoBitmapEvent* have = h.BitmapRecord(have_id);
    ASSERT_NE(have, nullptr);
    if (have->result != 1) continue;
    const TestFile* file = nullptr;
    for (const TestFile& s : files) {
      if (SameKey(s.key, e.key) && s.Pieces() == have->bitmap.bit_count) file = &s;
    }
    if (SameKey(e.key, f.old.key)) {
      EXPECT_EQ(have->bitmap.CountSetFrom(0), 0u);
      continue;
    }
    ASSERT_NE(file, nullptr) << Hex(e.key) << " with " << have->bitmap.bit_count << " pieces";
    for (const Promise& p : promises) {
      if (state.index < p.after || state.index >= p.until || !SameKey(p.file.key, e.key)) continue;
      const Bytes now = BitmapBytes(have->bitmap);
      ASSERT_EQ(now.size(), p.have.size());
      for (std::size_t b = 0; b < now.size(); ++b) {
        EXPECT_EQ(now[b] & p.have[b], p.have[b]) << "pieces held at a close before the cut are gone";
      }
    }
    for (std::uint32_t i = 0; i < have->bitmap.bit_count; ++i) {
      if (!have->bitmap.TestBit(i)) continue;
      Bytes buffer(file->PieceLength(i));
      const std::uint32_t n = h->ReadCacheFileSync(&file->key, file->PieceOffset(i),
                                                   file->PieceLength(i), buffer.data());
      ++*pieces_checked;
      ASSERT_EQ(n, file->PieceLength(i)) << Hex(e.key) << " claims piece " << i;
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), file->content.begin() + file->PieceOffset(i)))
          << Hex(e.key) << " piece " << i << " is not what was written";
    }
  }
  h.Stop();
  for (const std::string& name : Entries(dir)) {
    EXPECT_FALSE(IsTempInfoName(name)) << name << " left after the list";
  }
}

// Run with the usual budget of open data files, under which these few files all stay
// open, and with room for one, so that nearly every request reopens a data file and the
// saves sync data files through handles of their own.
class PowerLoss : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { quorbel::SetDataHandleBudgetForTesting(GetParam()); }
  void TearDown() override { quorbel::SetDataHandleBudgetForTesting(0); }
};

TEST_P(PowerLoss, EveryCutPointLeavesAConsistentCache) {
  TempDir root("qb-power");
  const std::string dir = root.Sub("cache");
  const std::string check_dir = root.Sub("after-cut");
  fs::create_directories(dir);
  const Files f;
  Prepare(dir, f);
  if (HasFatalFailure()) return;

  PowerLossRecorder recorder(dir);
  std::vector<Promise> promises;
  {
    ScopedHook installed(&recorder);
    RunScenario(dir, f, recorder, &promises);
    if (!HasFatalFailure()) RunScenarioPart2(dir, f, recorder, &promises);
  }
  ASSERT_FALSE(HasFatalFailure());

  const std::vector<DurableState> states = recorder.States();
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + Budget(30);
  int verified = 0, pieces_checked = 0;
  for (const DurableState& state : states) {
    if (Clock::now() >= deadline) break;
    SCOPED_TRACE(testing::Message() << "power cut after operation " << state.index);
    VerifyState(state, check_dir, f, promises, &pieces_checked);
    ++verified;
    if (HasFailure()) break;
  }
  std::printf(
      "power loss: %ld cut points (file operations) in the scenario, %zu distinct durable "
      "states; %d simulated and reopened in %.1f s, %d claimed pieces read back\n",
      recorder.calls(), states.size(), verified, Seconds(Clock::now() - start), pieces_checked);
  EXPECT_EQ(static_cast<std::size_t>(verified), states.size()) << "time budget ran out";
}

INSTANTIATE_TEST_SUITE_P(HandleBudgets, PowerLoss, ::testing::Values(0, 1),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return info.param == 0 ? std::string("DefaultBudget")
                                                  : "Budget" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace reliability
