// Users of one file never wait for another file's long work: while the worker checks,
// saves or opens file A (held in the middle of it by a gate in the file operations), a
// synchronous read of another file, one already in the table or one opened from disk,
// is answered, with a budget of one open data file so that the table has to take
// handles back meanwhile; a synchronous read of A itself waits for A. The other way
// round, a reader held in the check of A holds up neither the worker's requests for
// other files nor Shutdown's saving of them, and Shutdown waits for the reader before
// it destroys A.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "center/file_table.h"
#include "center_test_util.h"
#include "support/io_gate.h"

namespace center_test {
namespace {

namespace io_faults = quorbel::platform::io_faults;
using quorbel::CCacheFile;
using test_support::Gate;

constexpr std::uint32_t kPiece = 64 * 1024;
constexpr std::uint32_t kPieces = 8;
constexpr std::uint32_t kSize = kPiece * kPieces;

struct Content {
  Bytes bytes;
  FileHash key;
  explicit Content(std::uint32_t seed) : bytes(Pattern(kSize, seed)), key(ExpectedKey(bytes, 2 * kPiece)) {}
  Bytes Piece(std::uint32_t i) const {
    return Bytes(bytes.begin() + i * kPiece, bytes.begin() + (i + 1) * kPiece);
  }
};

// Stores the first `present` pieces of the content, with no center.
void Store(const std::string& dir, const Content& c, std::uint32_t present) {
  StoreWritten(dir, c.key, c.bytes, kPiece, 2, present * kPiece);
}

// A synchronous read of piece 1 on its own thread, with the bytes it got.
class Reader {
 public:
  Reader(TestCenter& center, const Content& c)
      : thread_([this, &center, &c] {
          Bytes buffer(kPiece);
          const std::uint32_t n = center.ReadSync(c.key, kPiece, kPiece, buffer.data());
          ok_ = n == kPiece && buffer == c.Piece(1);
          done_ = true;
        }) {}
  ~Reader() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }
  bool ok() const { return ok_.load(); }
  // Waits up to a generous deadline (a read of a file nobody else uses takes
  // microseconds; only a wait for the held file could keep it).
  bool WaitDone() { return Eventually([&] { return done(); }, std::chrono::seconds(20)); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> ok_{false};
  std::thread thread_;
};

class FileUseTest : public ::testing::Test {
 protected:
  void SetUp() override { quorbel::SetDataHandleBudgetForTesting(1); }
  void TearDown() override {
    quorbel::SetDataHandleBudgetForTesting(0);
    SetEnvironment("QUORBEL_SAVE_SECONDS", nullptr);
  }
};

TEST_F(FileUseTest, SynchronousReadsOfOtherFilesGoOnWhileTheWorkerChecksSavesOrOpensAFile) {
  enum class Step { kCheckAfterLastWrite, kSaveByClose, kPeriodicSave, kOpenWithCheck };
  struct Case {
    const char* name;
    Step step;
    io_faults::Op held;
  };
  const Case cases[] = {
      {"check after the last write", Step::kCheckAfterLastWrite, io_faults::Op::kRead},
      {"save of a close", Step::kSaveByClose, io_faults::Op::kSync},
      {"periodic save", Step::kPeriodicSave, io_faults::Op::kSync},
      {"open of a complete stored file", Step::kOpenWithCheck, io_faults::Op::kRead},
  };
  const Content a(11), b(12), c(13);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.step == Step::kPeriodicSave) SetEnvironment("QUORBEL_SAVE_SECONDS", "1");
    TempDir dir;
    Store(dir.path(), a, k.step == Step::kOpenWithCheck ? kPieces : kPieces - 1);
    Store(dir.path(), b, kPieces);
    Store(dir.path(), c, kPieces);
    Gate gate;
    RecordingSink sink;
    TestCenter center;
    ASSERT_TRUE(center.Startup(dir.path(), 600, &sink));
    // B is in the table and read once; A too unless the step opens it.
    Bytes buffer(kPiece);
    ASSERT_EQ(center.ReadSync(b.key, 0, kPiece, buffer.data()), kPiece);
    std::uint32_t id = 0;
    if (k.step != Step::kOpenWithCheck) {
      center.Post(MakeBitmap(EVENT_HAVE_BITMAP, a.key, ++id));
      ASSERT_TRUE(sink.WaitForCount(1));
    }
    const std::size_t before = sink.Count();

    gate.Arm(k.held, DataName(a.key));
    switch (k.step) {
      case Step::kCheckAfterLastWrite:
        center.Post(MakeWrite(a.key, (kPieces - 1) * kPiece, a.Piece(kPieces - 1), ++id));
        break;
      case Step::kSaveByClose:
        center.Post(MakeWrite(a.key, (kPieces - 1) * kPiece, a.Piece(kPieces - 1), ++id));
        center.Post(MakeClose(a.key, ++id));
        break;
      case Step::kPeriodicSave:
        // Not closed: only the periodic save syncs A's data file.
        center.Post(MakeWrite(a.key, (kPieces - 1) * kPiece, a.Piece(kPieces - 1), ++id));
        break;
      case Step::kOpenWithCheck:
        center.Post(MakeBitmap(EVENT_VALID_BITMAP, a.key, ++id));
        break;
    }
    ASSERT_TRUE(gate.WaitHeld());

    Reader of_a(center, a);  // waits for A
    Reader of_b(center, b);  // in the table
    Reader of_c(center, c);  // opened from disk, with its own check
    const bool b_done = of_b.WaitDone();
    const bool c_done = of_c.WaitDone();
    const bool a_waited = !of_a.done();
    gate.Open();
    of_a.Join();
    EXPECT_TRUE(b_done) << "a read of a file in the table waited for another file";
    EXPECT_TRUE(c_done) << "a read opening another file waited for another file";
    EXPECT_TRUE(a_waited) << "a read of the held file did not wait for it";
    EXPECT_TRUE(of_a.ok());
    EXPECT_TRUE(of_b.ok());
    EXPECT_TRUE(of_c.ok());
    ASSERT_TRUE(sink.WaitForCount(before + (k.step == Step::kSaveByClose ? 3 : k.step == Step::kOpenWithCheck ? 1 : 2)));
    for (const Arrival& arrival : sink.Arrivals()) EXPECT_EQ(arrival.result, 1u);
    center.Shutdown();
    SetEnvironment("QUORBEL_SAVE_SECONDS", nullptr);
  }
}

// A synchronous reader that reopens a closed complete file runs its check on its own
// thread, and the file stays pinned meanwhile: the worker handles requests for other
// files (taking handles back under a budget of one, which must pass over the pinned
// file rather than wait for its lock), and Shutdown saves the other files but waits
// for the reader before it destroys A.
TEST_F(FileUseTest, AReaderInTheCheckOfItsFileHoldsUpNeitherOtherRequestsNorTheTable) {
  const Content a(21), b(22), c(23);
  TempDir dir;
  Store(dir.path(), a, kPieces);
  Store(dir.path(), b, kPieces - 1);
  Store(dir.path(), c, kPieces - 1);
  Gate gate;
  RecordingSink sink;
  TestCenter center;
  ASSERT_TRUE(center.Startup(dir.path(), 600, &sink));
  std::uint32_t id = 0;
  center.Post(MakeBitmap(EVENT_VALID_BITMAP, a.key, ++id));  // opens and checks A
  center.Post(MakeClose(a.key, ++id));                       // the next read checks again
  ASSERT_TRUE(sink.WaitForCount(2));

  gate.Arm(io_faults::Op::kRead, DataName(a.key));
  Reader of_a(center, a);
  ASSERT_TRUE(gate.WaitHeld());
  // Requests for B and C, each needing its data file under a budget of one.
  center.Post(MakeWrite(b.key, (kPieces - 1) * kPiece, b.Piece(kPieces - 1), ++id));
  center.Post(MakeRead(c.key, 0, kPiece, ++id));
  center.Post(MakeWrite(c.key, (kPieces - 1) * kPiece, c.Piece(kPieces - 1), ++id));
  center.Post(MakeRead(b.key, kPiece, kPiece, ++id));
  // The write records and a completion after each of the two writes.
  const bool handled = sink.WaitForCount(8, std::chrono::seconds(20));
  const bool reader_waited = !of_a.done();

  std::atomic<bool> shutdown_returned{false};
  std::thread stopper([&] {
    center.Shutdown();
    shutdown_returned = true;
  });
  // Shutdown stops the worker, then goes as far as A, whose reader is still held: it
  // waits in the hand-off for the reader to let go (the only thread that can wait
  // there now).
  const bool waited_for_reader =
      Eventually([&] { return center.GetHandOffWaitersForTesting() == 1; }, std::chrono::seconds(20));
  const bool returned_early = shutdown_returned.load();
  gate.Open();
  of_a.Join();
  stopper.join();
  EXPECT_TRUE(waited_for_reader) << "Shutdown did not wait for the reader";
  EXPECT_FALSE(returned_early);
  EXPECT_TRUE(handled) << "requests for other files waited for a reader's check";
  EXPECT_TRUE(reader_waited);
  EXPECT_TRUE(of_a.ok());
  for (const Arrival& arrival : sink.Arrivals()) EXPECT_EQ(arrival.result, 1u);
  // Everything was saved: a fresh center lists all three verified.
  ExpectListedVerified(dir.path(), 3);
}

// An object that lost the race to be the one of its key writes nothing, however it
// changed: the other object's view of the files stays.
TEST(DiscardTest, ADiscardedObjectWritesNothingOnItsWayOut) {
  TempDir dir;
  const Content a(31);
  Store(dir.path(), a, 2);
  const Bytes info_before = ReadAll(dir.Sub(InfoName(a.key)));
  auto file = CCacheFile::OpenExisting(dir.path(), a.key);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->Write(2 * kPiece, a.Piece(2).data(), kPiece), kPiece);  // a new mark
  file->Discard();
  EXPECT_EQ(file->GetState(), quorbel::FILE_STATE_ERROR);
  EXPECT_FALSE(file->HoldsDataHandle());
  file.reset();
  EXPECT_EQ(ReadAll(dir.Sub(InfoName(a.key))), info_before);
}

}  // namespace
}  // namespace center_test
