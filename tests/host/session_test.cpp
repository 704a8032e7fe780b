// Session against the built library, loaded as any host loads it, on interface 6 and
// on interface 5 (asked for, or the only one a library speaks): opening with the
// directory's stored limit, the held layout, writes and the waits they feed, the
// verdict by records and by the fence, delete and save, and every failure as a Status.
#include "quorbel/host/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "quorbel/host/cache_settings.h"
#include "quorbel/host/key_text.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using quorbel::host::Session;
using quorbel::host::SessionOptions;
using quorbel::host::Status;
using test_support::Bytes;
using Code = Status::Code;

// Four pieces of 4096 bytes, two to a check chunk.
struct Sample {
  explicit Sample(std::uint32_t seed = 21)
      : content(test_support::Pattern(16384, seed)),
        key(test_support::ExpectedKey(content, 8192)) {}
  Session::Layout layout{16384, 4096, 2};
  SharedBuffer Piece(int i) const {
    return boost::make_shared<Bytes>(content.begin() + i * 4096, content.begin() + (i + 1) * 4096);
  }
  Bytes content;
  FileHash key;
};

SharedBuffer Filled(std::size_t size, std::uint8_t value) {
  return boost::make_shared<Bytes>(size, value);
}

SessionOptions Options(const std::string& directory, bool interface_6 = true) {
  SessionOptions options;
  options.library_paths = {QUORBEL_LIBRARY_PATH};
  options.cache_directory = directory;
  options.interface_6 = interface_6;
  return options;
}

class SessionTest : public ::testing::Test {
 protected:
  void Open(bool interface_6 = true) {
    const Status s = session_.Open(Options(dir_.path(), interface_6));
    ASSERT_TRUE(s.ok()) << s.ToString();
  }
  test_support::TempDir dir_{"qb-session"};
  Session session_;
};

// Both interfaces: what a host sees the same way on either.
class SessionOnEachInterface : public SessionTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { Open(GetParam()); }
  bool six() const { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Interface, SessionOnEachInterface, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Six" : "Five";
                         });

// ---------------------------------------------------------------------------
// Opening

TEST_F(SessionTest, OpenTakesInterfaceSixAndTheLimitStoredWithTheDirectory) {
  std::string error;
  quorbel::host::CacheSettings settings;
  settings.size_limit = std::uint64_t{5} << 20;
  ASSERT_TRUE(quorbel::host::WriteCacheSettings(dir_.path(), settings, &error)) << error;
  Open();
  EXPECT_EQ(session_.interface_version(), 6);
  EXPECT_EQ(session_.interface_note(), "");
  EXPECT_NE(session_.module6(), nullptr);
  EXPECT_EQ(session_.size_limit_megabytes(), 5u);
  EXPECT_EQ(session_.limit_source(), Session::LimitSource::kStored);
  EXPECT_EQ(session_.module()->GetCacheSize(), 5u);
  session_.Close();
  EXPECT_FALSE(session_.IsOpen());

  // A limit the host names wins, and is not stored.
  SessionOptions options = Options(dir_.path());
  options.size_limit_megabytes = 7;
  ASSERT_TRUE(session_.Open(options).ok());
  EXPECT_EQ(session_.module()->GetCacheSize(), 7u);
  EXPECT_EQ(session_.limit_source(), Session::LimitSource::kOption);
  session_.Close();
  quorbel::host::CacheSettings stored;
  ASSERT_EQ(quorbel::host::ReadCacheSettings(dir_.path(), &stored, &error),
            quorbel::host::SettingsStatus::kOk);
  EXPECT_EQ(stored.size_limit, settings.size_limit);
}

TEST_F(SessionTest, WithoutStoredSettingsTheLimitIsTheDefault) {
  Open();
  EXPECT_EQ(session_.size_limit_megabytes(), 600u);
  EXPECT_EQ(session_.limit_source(), Session::LimitSource::kDefault);
}

TEST_F(SessionTest, DamagedSettingsRefuseTheSessionAndNameTheFile) {
  test_support::WriteAll(quorbel::host::CacheSettingsPath(dir_.path()), {'x', '\n'});
  const Status s = session_.Open(Options(dir_.path()));
  EXPECT_EQ(s.code(), Code::kIOError);
  EXPECT_NE(s.message().find(quorbel::host::CacheSettingsPath(dir_.path())), std::string::npos)
      << s.ToString();
  EXPECT_FALSE(session_.IsOpen());
  // Nothing stays behind: a session can open the directory once the file is mended.
  test_support::WriteAll(quorbel::host::CacheSettingsPath(dir_.path()), {'#', '\n'});
  EXPECT_TRUE(session_.Open(Options(dir_.path())).ok());
}

TEST_F(SessionTest, ALibraryThatCannotBeLoadedIsAStatus) {
  SessionOptions options = Options(dir_.path());
  options.library_paths = {"/nonexistent/libquorbel.so"};
  const Status s = session_.Open(options);
  EXPECT_EQ(s.code(), Code::kLibrary);
  const std::string opening = std::string("Library: ") + quorbel::host::LibraryFileName() +
                              " not found; tried:\n  cannot load /nonexistent";
  EXPECT_EQ(s.ToString().rfind(opening, 0), 0u) << s.ToString();
}

TEST_F(SessionTest, ADirectoryHeldByAnotherOwnerIsInUseNamingTheProcess) {
  // This process holds the lock through a handle of its own, as another process would.
  const std::string lock = dir_.Sub(CACHE_LOCK_FILE_NAME);
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::write(fd, "4242\n", 5), 5);
  const Status s = session_.Open(Options(dir_.path()));
  ::close(fd);
  EXPECT_EQ(s.code(), Code::kInUse);
  // Where the OS names the holders of a lock (Linux) the holder is named, whatever the
  // file says; elsewhere the file's word, which this process could have written.
#if defined(__linux__)
  const std::string owner = std::to_string(::getpid());
#else
  const std::string owner = "4242";
#endif
  EXPECT_EQ(s.message(), "the cache directory " + dir_.path() + " is in use by process " + owner);
}

TEST_F(SessionTest, InterfaceFiveAskedForRunsWithoutWhatItLacks) {
  Open(/*interface_6=*/false);
  EXPECT_EQ(session_.interface_version(), 5);
  EXPECT_EQ(session_.module6(), nullptr);
  EXPECT_EQ(session_.interface_note(), "interface 5 was asked for");
  std::uint32_t major = 0;
  EXPECT_EQ(session_.LibraryVersion(&major, nullptr, nullptr).code(), Code::kNotSupported);
  const Sample s;
  ASSERT_TRUE(session_.OpenFile(s.key, s.layout).ok());
  EXPECT_EQ(session_.Delete(s.key).code(), Code::kNotSupported);
}

TEST_F(SessionTest, ALibraryOfInterfaceFiveAloneIsUsedWithANoteOfWhatIsMissing) {
  SessionOptions options = Options(dir_.path());
  options.library_paths = {QUORBEL_V5_ONLY_LIBRARY_PATH};
  const Status s = session_.Open(options);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(session_.interface_version(), 5);
  const std::string& note = session_.interface_note();
  EXPECT_EQ(note.rfind(std::string(QUORBEL_V5_ONLY_LIBRARY_PATH) +
                           " does not speak module interface 6 (it refused CreateModule(6))",
                       0),
            0u)
      << note;
  for (const char* missing : {"DeleteCacheFile", "SaveCacheFile", "GetLibraryVersion", "reasons",
                              "evictions", "failed checks"}) {
    EXPECT_NE(note.find(missing), std::string::npos) << missing;
  }
  // And it works: a whole file, its verdict by the fence.
  const Sample sample;
  ASSERT_TRUE(session_.OpenFile(sample.key, sample.layout).ok());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(session_.Write(sample.key, i * 4096, sample.Piece(i)).ok());
  }
  Session::Verdict verdict;
  ASSERT_TRUE(session_.WaitForVerdict(sample.key, &verdict).ok());
  EXPECT_EQ(verdict, Session::Verdict::kComplete);
}

TEST_F(SessionTest, LibraryVersionIsTheProjectVersion) {
  Open();
  std::uint32_t major = 99, minor = 99, patch = 99;
  ASSERT_TRUE(session_.LibraryVersion(&major, &minor, &patch).ok());
  EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch),
            QB_TEST_PROJECT_VERSION);
}

TEST_P(SessionOnEachInterface, OpenFileReturnsTheHeldLayoutWhenItDiffers) {
  const Sample s;
  std::optional<Session::Layout> held;
  CBitmapFlags have;
  ASSERT_TRUE(session_.OpenFile(s.key, s.layout, &held, &have).ok());
  EXPECT_FALSE(held.has_value());
  EXPECT_EQ(have.bit_count, 4u);
  ASSERT_TRUE(session_.Write(s.key, 0, s.Piece(0)).ok());

  // The table holds the file: another layout is answered with the one it keeps.
  const Session::Layout other{20000, 1000, 4};
  ASSERT_TRUE(session_.OpenFile(s.key, other, &held, &have).ok());
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(*held == s.layout);
  EXPECT_EQ(have.bit_count, 4u);
  EXPECT_TRUE(have.TestBit(0));
  // The pieces are counted in the held layout.
  EXPECT_TRUE(session_.WaitForPieces(s.key, 0, 1, 0ms).ok());
  EXPECT_EQ(session_.WaitForPieces(s.key, 0, 5, 0ms).code(), Code::kRefused);
}

// ---------------------------------------------------------------------------
// Writes and the waits they feed

TEST_P(SessionOnEachInterface, WaitForPiecesWakesWhenTheRangeIsPresent) {
  const Sample s;
  ASSERT_TRUE(session_.OpenFile(s.key, s.layout).ok());
  std::atomic<bool> woken{false};
  std::future<Status> reader = std::async(std::launch::async, [&] {
    Status status = session_.WaitForPieces(s.key, 1, 2);
    woken = true;
    return status;
  });
  // Piece 3, then 1: piece 2 is still missing, so the reader still waits (it is woken by
  // each write and goes back to waiting); the answer to a later request of the same
  // worker shows the records of both writes were seen.
  ASSERT_TRUE(session_.Write(s.key, 3 * 4096, s.Piece(3)).ok());
  ASSERT_TRUE(session_.Write(s.key, 1 * 4096, s.Piece(1)).ok());
  EXPECT_EQ(session_.WaitForPieces(s.key, 1, 2, 0ms).code(), Code::kTimedOut);
  EXPECT_FALSE(woken.load());
  ASSERT_TRUE(session_.Write(s.key, 2 * 4096, s.Piece(2)).ok());
  const Status status = reader.get();
  EXPECT_TRUE(status.ok()) << status.ToString();
  // What the reader was told is there: the bytes read back synchronously.
  Bytes back(8192);
  std::uint32_t read = 0;
  ASSERT_TRUE(session_.ReadSync(s.key, 4096, 8192, back.data(), &read).ok());
  EXPECT_EQ(read, 8192u);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), s.content.begin() + 4096));
}

TEST_P(SessionOnEachInterface, ThePiecesCountedAreThoseTheLibraryMarks) {
  // Writes of every shape against a file of 10000 bytes in pieces of 4096 (the last one
  // 1808 bytes long): after them, a piece counts as present for WaitForPieces exactly
  // when the library's have bitmap has it.
  const Bytes content = test_support::Pattern(10000, 4);
  const FileHash key = test_support::ExpectedKey(content, 4096);
  ASSERT_TRUE(session_.OpenFile(key, {10000, 4096, 1}).ok());
  auto bytes = [&](std::size_t from, std::size_t length) {
    Bytes part(length, 0);
    for (std::size_t i = 0; i < length && from + i < content.size(); ++i) {
      part[i] = content[from + i];
    }
    return boost::make_shared<Bytes>(part);
  };
  session_.Write(key, 100, bytes(100, 4096));    // covers no piece whole
  session_.Write(key, 8192, bytes(8192, 4096));  // the short last piece, a full buffer
  session_.Write(key, 4096, bytes(4096, 100));   // shorter than a piece: refused
  for (int piece = 0; piece < 3; ++piece) {
    SCOPED_TRACE(piece);
    CBitmapFlags have;
    auto answer =
        session_.sink().WaitFor<CInfoBitmapEvent>(session_.module()->GetHaveBitmap(&key, 0), 10s);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(session_.WaitForPieces(key, piece, 1, 0ms).ok(), answer->bitmap.TestBit(piece));
  }
  EXPECT_TRUE(session_.WaitForPieces(key, 2, 1, 0ms).ok());
  EXPECT_FALSE(session_.WaitForPieces(key, 0, 1, 0ms).ok());
}

TEST_P(SessionOnEachInterface, VerdictCompleteAndMismatch) {
  const Sample s(31);
  ASSERT_TRUE(session_.OpenFile(s.key, s.layout).ok());
  ASSERT_TRUE(session_.Write(s.key, 0, s.Piece(0)).ok());
  ASSERT_TRUE(session_.Write(s.key, 4096, Filled(4096, 0x77)).ok());  // wrong bytes
  ASSERT_TRUE(session_.Write(s.key, 8192, s.Piece(2)).ok());
  ASSERT_TRUE(session_.Write(s.key, 12288, s.Piece(3)).ok());
  Session::Verdict verdict = Session::Verdict::kGone;
  ASSERT_TRUE(session_.WaitForVerdict(s.key, &verdict).ok());
  EXPECT_EQ(verdict, Session::Verdict::kMismatch);
  // The damaged piece written again: the content matches.
  ASSERT_TRUE(session_.Write(s.key, 4096, s.Piece(1)).ok());
  ASSERT_TRUE(session_.WaitForVerdict(s.key, &verdict).ok());
  EXPECT_EQ(verdict, Session::Verdict::kComplete);
}

TEST_P(SessionOnEachInterface, AFileCompleteBeforeAnyWriteHasItsVerdictToo) {
  const Sample s(32);
  ASSERT_TRUE(session_.OpenFile(s.key, s.layout).ok());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(session_.Write(s.key, i * 4096, s.Piece(i)).ok());
  session_.Close();
  Open(six());
  ASSERT_TRUE(session_.OpenFile(s.key, s.layout).ok());
  Session::Verdict verdict = Session::Verdict::kGone;
  ASSERT_TRUE(session_.WaitForVerdict(s.key, &verdict).ok());
  EXPECT_EQ(verdict, Session::Verdict::kComplete);
}

TEST_P(SessionOnEachInterface, VerdictOfAFileThatWentIsGone) {
  const Sample s(33);
  ASSERT_TRUE(session_.OpenFile(s.key, s.layout).ok());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(session_.Write(s.key, i * 4096, Filled(4096, 1)).ok());
  // Evicted by a limit of 0; interface 5 tells nobody, so the test looks for itself.
  session_.module()->SetCacheSize(0);
  Status read;
  for (auto start = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - start < 20s;) {
    std::uint8_t byte;
    read = session_.ReadSync(s.key, 0, 1, &byte, nullptr);
    if (!read.ok()) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(read.ok());
  Session::Verdict verdict = Session::Verdict::kComplete;
  ASSERT_TRUE(session_.WaitForVerdict(s.key, &verdict).ok());
  EXPECT_EQ(verdict, Session::Verdict::kGone);
}

TEST_P(SessionOnEachInterface, AWaitForPiecesThatNeverComeTimesOutAndCloseEndsWaits) {
  const Sample s(34);
  ASSERT_TRUE(session_.OpenFile(s.key, s.layout).ok());
  EXPECT_EQ(session_.WaitForPieces(s.key, 0, 1, 20ms).code(), Code::kTimedOut);
  Session::Verdict verdict;
  EXPECT_EQ(session_.WaitForVerdict(s.key, &verdict, 20ms).code(), Code::kTimedOut);
  // A key this session never opened has nothing to wait for.
  EXPECT_EQ(session_.WaitForPieces(Sample(35).key, 0, 1).code(), Code::kRefused);

  std::future<Status> waiter =
      std::async(std::launch::async, [&] { return session_.WaitForPieces(s.key, 0, 4); });
  // Not a timing claim: the waiter has either started waiting or not yet, and either
  // way Close makes it return.
  std::this_thread::sleep_for(10ms);
  session_.Close();
  EXPECT_EQ(waiter.get().code(), Code::kAborted);
}

// ---------------------------------------------------------------------------
// Failures, delete and save

TEST_P(SessionOnEachInterface, AFailedRequestIsAStatusWithTheLibrarysReason) {
  const Sample s(36);
  const Status write = session_.Write(s.key, 0, s.Piece(0));  // nothing open, nothing stored
  ASSERT_FALSE(write.ok());
  const std::string hex = quorbel::host::KeyToText(s.key);
  if (six()) {
    EXPECT_EQ(write.code(), Code::kNotFound);
    EXPECT_EQ(write.ToString(), "NotFound: write " + hex + ": nothing is stored under the key (" +
                                    dir_.path() + "/" + hex +
                                    ".info): No such file or directory");
  } else {
    EXPECT_EQ(write.code(), Code::kFailed);
    EXPECT_EQ(write.ToString(), "Failed: write " + hex +
                                    ": the library answered 0 (interface 5 gives no reason; "
                                    "QUORBEL_LOG=stderr logs it)");
  }
  ASSERT_TRUE(session_.OpenFile(s.key, s.layout).ok());
  const Status refused = session_.Write(s.key, 0, Filled(100, 0));
  EXPECT_EQ(refused.code(), six() ? Code::kRefused : Code::kFailed) << refused.ToString();
  std::uint8_t byte = 0;
  std::uint32_t read = 7;
  const Status absent = session_.ReadSync(s.key, 4096, 1, &byte, &read);
  EXPECT_EQ(absent.code(), Code::kNotPresent) << absent.ToString();
  EXPECT_EQ(read, 0u);
  // Nothing of the failures stays held in the sink.
  EXPECT_EQ(session_.sink().Held(), 0u);
}

TEST_P(SessionOnEachInterface, SaveMakesTheInfoFileHoldThePieces) {
  const Sample s(37);
  ASSERT_TRUE(session_.OpenFile(s.key, s.layout).ok());
  ASSERT_TRUE(session_.Write(s.key, 0, s.Piece(0)).ok());
  const Status saved = session_.Save(s.key);
  ASSERT_TRUE(saved.ok()) << saved.ToString();
  const Bytes info = test_support::ReadAll(dir_.Sub(test_support::InfoName(s.key)));
  ASSERT_GT(info.size(), 44u);
  EXPECT_EQ(info[44], 0x01);
  // The file goes on either way (on interface 5 its next request reopens it).
  ASSERT_TRUE(session_.Write(s.key, 4096, s.Piece(1)).ok());
}

TEST_F(SessionTest, DeleteEndsTheWaitsForTheFileAndEvictionsAreTold) {
  Open();
  const Sample s(38), t(39);
  ASSERT_TRUE(session_.OpenFile(s.key, s.layout).ok());
  std::future<Status> waiter =
      std::async(std::launch::async, [&] { return session_.WaitForPieces(s.key, 0, 4); });
  ASSERT_TRUE(session_.Delete(s.key).ok());
  const Status waited = waiter.get();
  EXPECT_EQ(waited.code(), Code::kNotFound) << waited.ToString();
  Session::Verdict verdict = Session::Verdict::kComplete;
  ASSERT_TRUE(session_.WaitForVerdict(s.key, &verdict).ok());
  EXPECT_EQ(verdict, Session::Verdict::kGone);
  EXPECT_EQ(session_.Delete(s.key).code(), Code::kNotFound);

  ASSERT_TRUE(session_.OpenFile(t.key, t.layout).ok());
  std::future<Status> evicted =
      std::async(std::launch::async, [&] { return session_.WaitForPieces(t.key, 0, 4); });
  session_.module()->SetCacheSize(0);
  EXPECT_EQ(evicted.get().code(), Code::kNotFound);
  const std::vector<Session::Eviction> evictions = session_.TakeEvictions();
  ASSERT_EQ(evictions.size(), 1u);
  EXPECT_TRUE(quorbel::host::SameKey(evictions[0].key, t.key));
  EXPECT_EQ(evictions[0].file_size, 16384u);
  EXPECT_EQ(evictions[0].size_limit, 0u);
  EXPECT_TRUE(session_.TakeEvictions().empty());
}

TEST_F(SessionTest, EveryRecordStaysInTheSinkOnlyWhenAskedForAndTheWaitsWorkEitherWay) {
  for (const bool every : {false, true}) {
    SCOPED_TRACE(every ? "every record" : "answers and failures");
    SessionOptions options = Options(dir_.path());
    options.deliver_every_record = every;
    ASSERT_TRUE(session_.Open(options).ok());
    const Sample s(every ? 41 : 40);
    ASSERT_TRUE(session_.OpenFile(s.key, s.layout).ok());
    for (std::uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(session_.Write(s.key, i * 4096, s.Piece(i)).ok());
    Session::Verdict verdict = Session::Verdict::kGone;
    ASSERT_TRUE(session_.WaitForVerdict(s.key, &verdict).ok());
    EXPECT_EQ(verdict, Session::Verdict::kComplete);
    // Records come in order: once this answer is in, the completion has been kept or
    // destroyed.
    ASSERT_NE(session_.sink().WaitFor(session_.module()->GetHaveBitmap(&s.key, 0), 60s), nullptr);
    int completions = 0;
    while (std::unique_ptr<Event> record = session_.sink().Next(0ms)) {
      if (EventType(record.get()) == EVENT_FILE_COMPLETE) ++completions;
    }
    EXPECT_EQ(completions, every ? 1 : 0);
    session_.Close();
  }
}

}  // namespace
