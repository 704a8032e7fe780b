// The faults the sweep found, one case each: a file operation that fails once must
// not make the library throw away what it stored, and a failure must reach the host
// as a failure.
#include <gtest/gtest.h>

#include <mutex>

#include "fault_hook.h"
#include "harness.h"
#include "store/cache_file.h"
#include "support/io_log.h"

namespace reliability {
namespace {

using quorbel::CCacheFile;
using quorbel::OpenFailure;
using Op = io_faults::Op;

// Fails (or shortens) the calls of one kind on files whose name ends in a given way,
// from the n-th such call on, for a number of calls.
class TargetedFault final : public io_faults::IHook {
 public:
  TargetedFault(Op op, std::string suffix, int first = 0, int count = 1, std::size_t max_length = 0)
      : op_(op), suffix_(std::move(suffix)), first_(first), count_(count), max_length_(max_length) {}

  io_faults::Verdict Before(const io_faults::Call& call) override {
    std::lock_guard<std::mutex> guard(mutex_);
    io_faults::Verdict verdict;
    if (call.op != op_ || !EndsWith(call.path, suffix_)) return verdict;
    const int n = seen_++;
    if (n < first_ || n >= first_ + count_) return verdict;
    ++injected_;
    if (max_length_ != 0) {
      verdict.max_length = max_length_;
    } else {
      verdict.fail = true;
    }
    return verdict;
  }
  int injected() {
    std::lock_guard<std::mutex> guard(mutex_);
    return injected_;
  }

 private:
  const Op op_;
  const std::string suffix_;
  const int first_, count_;
  const std::size_t max_length_;
  std::mutex mutex_;
  int seen_ = 0;
  int injected_ = 0;
};

constexpr std::uint32_t kPiece = 1024;

// A stored file with pieces 0, 1 and 3 of 6, closed.
class StoredFile : public testing::Test {
 protected:
  void SetUp() override {
    auto file = CCacheFile::Create(dir_.path(), spec_.key, spec_.file_size, spec_.piece_size,
                                   spec_.chunk_pieces);
    ASSERT_NE(file, nullptr);
    for (std::uint32_t i : {0u, 1u, 3u}) {
      ASSERT_EQ(file->Write(spec_.PieceOffset(i), spec_.content.data() + spec_.PieceOffset(i),
                            spec_.PieceLength(i)),
                spec_.PieceLength(i));
    }
    ASSERT_TRUE(file->Close());
    file.reset();
    info_ = ReadAll(InfoPath());
    data_ = ReadAll(DataPath());
    ASSERT_TRUE(ParseInfo(info_).has_value());
  }
  std::string InfoPath() const { return dir_.Sub(spec_.Stem() + ".info"); }
  std::string DataPath() const { return dir_.Sub(spec_.Stem() + ".dat"); }
  void ExpectUntouched() {
    EXPECT_EQ(ReadAll(InfoPath()), info_);
    EXPECT_EQ(ReadAll(DataPath()), data_);
  }
  // Without faults the file opens with the pieces it had.
  void ExpectStillStored() {
    auto file = CCacheFile::OpenExisting(dir_.path(), spec_.key);
    ASSERT_NE(file, nullptr);
    CBitmapFlags have;
    ASSERT_TRUE(file->CopyHaveBitmap(&have));
    EXPECT_EQ(BitmapBytes(have), Bytes{0x0b});
  }

  TempDir dir_{"qb-cases"};
  TestFile spec_{6 * kPiece - 10, kPiece, 2, 41};
  Bytes info_, data_;
};

// Each failure while the info file is read: the stored file is reported unreadable,
// not absent, and nothing on disk changes.
TEST_F(StoredFile, AnInfoFileThatCannotBeReadNowIsNotTakenForMissing) {
  struct Case {
    const char* what;
    Op op;
    int first;
  };
  const Case cases[] = {{"open", Op::kOpen, 0},
                        {"size query", Op::kFileSize, 0},
                        {"description read", Op::kRead, 0},
                        {"bitmap length read", Op::kRead, 1},
                        {"bitmap read", Op::kRead, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TargetedFault fault(c.op, ".info", c.first);
    OpenFailure failure = OpenFailure::kNone;
    {
      ScopedHook installed(&fault);
      EXPECT_EQ(CCacheFile::OpenExisting(dir_.path(), spec_.key, nullptr, &failure), nullptr);
    }
    EXPECT_EQ(fault.injected(), 1);
    EXPECT_EQ(failure, OpenFailure::kUnreadable);
    ExpectUntouched();
    ExpectStillStored();
  }
}

TEST_F(StoredFile, AbsentCutOrForeignInfoFilesAreNotStored) {
  struct Case {
    const char* what;
    Bytes content;  // empty: no info file at all
  };
  Bytes foreign = info_;
  foreign[0] ^= 1;
  const Case cases[] = {{"absent", {}},
                        {"cut in the description", Bytes(info_.begin(), info_.begin() + 30)},
                        {"cut in the valid bitmap", Bytes(info_.begin(), info_.end() - 1)},
                        {"another key", foreign}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(InfoPath());
    if (!c.content.empty()) {
      ASSERT_TRUE(WriteAll(InfoPath(), c.content));
    }
    OpenFailure failure = OpenFailure::kNone;
    EXPECT_EQ(CCacheFile::OpenExisting(dir_.path(), spec_.key, nullptr, &failure), nullptr);
    EXPECT_EQ(failure, OpenFailure::kNotStored);
  }
}

// Create must not start a stored file over because its info file failed to read once:
// that would truncate the data file.
TEST_F(StoredFile, CreateRefusesRatherThanStartOverAFileItCannotRead) {
  {
    TargetedFault fault(Op::kOpen, ".info");
    ScopedHook installed(&fault);
    EXPECT_EQ(CCacheFile::Create(dir_.path(), spec_.key, spec_.file_size, spec_.piece_size,
                                 spec_.chunk_pieces),
              nullptr);
    EXPECT_EQ(fault.injected(), 1);
  }
  ExpectUntouched();
  auto file = CCacheFile::Create(dir_.path(), spec_.key, spec_.file_size, spec_.piece_size,
                                 spec_.chunk_pieces);
  ASSERT_NE(file, nullptr);
  CBitmapFlags have;
  ASSERT_TRUE(file->CopyHaveBitmap(&have));
  EXPECT_EQ(BitmapBytes(have), Bytes{0x0b});
}

// A data file that exists but does not open for update is left alone, even when the
// check of whether it exists fails too; only a data file that is not there is created
// afresh (with its bitmaps cleared).
TEST_F(StoredFile, ADataFileThatWillNotOpenIsNeverTruncated) {
  for (int failing_calls : {1, 2}) {
    SCOPED_TRACE(testing::Message() << failing_calls << " failing calls");
    // The open for update fails; with 2, the existence check after it fails too.
    TargetedFault open_fault(Op::kOpen, ".dat");
    TargetedFault stat_fault(Op::kStat, ".dat", 0, failing_calls == 2 ? 1 : 0);
    struct Both final : io_faults::IHook {
      io_faults::IHook* a;
      io_faults::IHook* b;
      io_faults::Verdict Before(const io_faults::Call& call) override {
        io_faults::Verdict v = a->Before(call);
        return v.fail ? v : b->Before(call);
      }
    } both;
    both.a = &open_fault;
    both.b = &stat_fault;
    std::unique_ptr<CCacheFile> file;
    {
      ScopedHook installed(&both);
      file = CCacheFile::OpenExisting(dir_.path(), spec_.key);
    }
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetState(), quorbel::FILE_STATE_ERROR);
    file.reset();
    ExpectUntouched();
  }
  fs::remove(DataPath());
  auto file = CCacheFile::OpenExisting(dir_.path(), spec_.key);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->GetState(), quorbel::FILE_STATE_WRITABLE);
  CBitmapFlags have;
  ASSERT_TRUE(file->CopyHaveBitmap(&have));
  EXPECT_EQ(have.CountSetFrom(0), 0u);
}

TEST_F(StoredFile, CloseTellsWhetherTheInfoFileWasSaved) {
  auto file = CCacheFile::OpenExisting(dir_.path(), spec_.key);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->Write(spec_.PieceOffset(2), spec_.content.data() + spec_.PieceOffset(2),
                        spec_.PieceLength(2)),
            spec_.PieceLength(2));
  {
    TargetedFault fault(Op::kRename, "");
    ScopedHook installed(&fault);
    EXPECT_FALSE(file->Close());
  }
  EXPECT_EQ(ReadAll(InfoPath()), info_);  // the previous info file stays whole
  EXPECT_TRUE(file->Close());
  EXPECT_NE(ReadAll(InfoPath()), info_);
}

// Stores every piece of f in dir through a module of its own, and closes it.
void StoreComplete(const std::string& dir, const TestFile& f) {
  Host h(dir);
  std::vector<std::uint32_t> ids = {h.Open(f)};
  for (std::uint32_t i = 0; i < f.Pieces(); ++i) ids.push_back(h.WritePiece(f, i));
  ids.push_back(h.Close(f));
  ASSERT_TRUE(h.Wait(ids));
  for (std::uint32_t id : ids) ASSERT_EQ(h.Result(id), 1u) << "request " << id;
}

// Through the module: the scan leaves a file it cannot read now, and the records of a
// failed close and of a short write say so.
TEST(FaultCases, TheScanLeavesAFileItCannotReadNow) {
  TempDir dir("qb-cases");
  const TestFile f(4 * kPiece, kPiece, 2, 42);
  StoreComplete(dir.path(), f);
  if (HasFatalFailure()) return;
  // Whichever of the two names the scan meets first, opening the info file fails once;
  // the other name then adopts the file.
  TargetedFault fault(Op::kOpen, ".info", 0, 1);
  {
    ScopedHook installed(&fault);
    Host h(dir.path());
    const std::uint32_t list = h.List();
    ASSERT_TRUE(h.Wait(list));
    EXPECT_EQ(fault.injected(), 1);
  }
  EXPECT_TRUE(fs::exists(dir.Sub(f.Stem() + ".info")));
  EXPECT_TRUE(fs::exists(dir.Sub(f.Stem() + ".dat")));
  Host h(dir.path());
  const std::uint32_t list = h.List();
  ASSERT_TRUE(h.Wait(list));
  const InfoListEntry* entry = FindEntry(h.ListRecord(list), f.key);
  ASSERT_NE(entry, nullptr) << "the scan threw the file away";
  EXPECT_TRUE(entry->bitmap.AllSet());
}

// A data file that cannot be opened for want of memory (a failed allocation inside
// the open) or of a descriptor: the request that met it fails, and the file is not
// taken for untrusted. Once the open works again, every answer calls the good complete
// file valid, without an Uninit in between. One case per request that opens a file.
TEST(FaultCases, AFileThatCouldNotBeOpenedAndCheckedIsCheckedAtItsNextUse) {
  TempDir dir("qb-cases");
  const TestFile f(4 * kPiece, kPiece, 2, 44);
  StoreComplete(dir.path(), f);
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;
    std::uint32_t (*post)(Host& h, const TestFile& f);
  };
  const Case cases[] = {
      {"valid bitmap", [](Host& h, const TestFile& f) { return h.Valid(f); }},
      {"have bitmap", [](Host& h, const TestFile& f) { return h.Have(f); }},
      {"list", [](Host& h, const TestFile&) { return h.List(); }},
      {"read", [](Host& h, const TestFile& f) { return h.Read(f, 0, kPiece); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h(dir.path());
    {
      test_support::IoLog log;
      log.RefuseOpens(".dat", quorbel::platform::OpenError::kNoResources, -1);
      const std::uint32_t id = c.post(h, f);
      ASSERT_TRUE(h.Wait(id));
      EXPECT_GT(log.Refused(), 0);
      if (const CInfoListEvent* list = h.ListRecord(id)) {
        EXPECT_EQ(FindEntry(list, f.key), nullptr) << "listed unchecked";
      } else {
        EXPECT_EQ(h.Result(id), 0u);
      }
    }
    const std::uint32_t valid = h.Valid(f);
    const std::uint32_t list = h.List();
    ASSERT_TRUE(h.Wait({valid, list}));
    const CInfoBitmapEvent* bitmap = h.BitmapRecord(valid);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->result, 1u);
    EXPECT_EQ(bitmap->bitmap.bit_count, f.Pieces());
    EXPECT_TRUE(bitmap->bitmap.AllSet()) << "a good complete file is no longer trusted";
    const InfoListEntry* entry = FindEntry(h.ListRecord(list), f.key);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->bitmap.AllSet());
    Bytes back(kPiece);
    EXPECT_EQ(h->ReadCacheFileSync(&f.key, 0, kPiece, back.data()), kPiece);
  }
}

TEST(FaultCases, FailedCloseAndShortWriteAreReportedAsFailures) {
  TempDir dir("qb-cases");
  const TestFile f(4 * kPiece, kPiece, 2, 43);
  Host h(dir.path());
  {
    // Installed before the data file is opened, so the seam knows the stream's path.
    TargetedFault fault(Op::kWrite, ".dat", 0, 1, kPiece / 2);
    ScopedHook installed(&fault);
    ASSERT_TRUE(h.Wait(h.Open(f)));
    const std::uint32_t write = h.WritePiece(f, 0);
    ASSERT_TRUE(h.Wait(write));
    EXPECT_EQ(h.Result(write), 0u) << "half a piece stored, reported done";
  }
  ASSERT_TRUE(h.Wait(h.WritePiece(f, 1)));
  {
    TargetedFault fault(Op::kSync, ".dat");
    ScopedHook installed(&fault);
    const std::uint32_t close = h.Close(f);
    ASSERT_TRUE(h.Wait(close));
    EXPECT_EQ(h.Result(close), 0u) << "the info file was not saved, reported done";
  }
  const std::uint32_t close = h.Close(f);
  ASSERT_TRUE(h.Wait(close));
  EXPECT_EQ(h.Result(close), 1u);
}

}  // namespace
}  // namespace reliability
