// Failures provoked for real through a module's operation table, with no test seam in
// the library: for each, the stored state that makes a request fail, the request, and
// what the module says. Interface 6 follows the answer 0 at once with its CFailureEvent
// (same id, context and key; the reason, and the OS's error where the OS gave one), and
// a file whose content does not match its key with EVENT_CHECK_FAILED right where the
// completion would be. Interface 5 meets the same provocations with the same answers
// and no record of a new type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "interface6_host.h"
#include "quorbel/quorbel.h"
#include "support/test_support.h"

namespace quorbel {
namespace {

using interface6_test::Filled;
using interface6_test::Host;
using interface6_test::Sample;
using test_support::TempDir;

// The answer of a request the row's preparation posts; the preparation goes on only
// once it has arrived.
std::uint32_t Done(Host& host, std::uint32_t id) {
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(host.sink().WaitForAnswer(id));
  for (const RecordHead& h : host.sink().Heads()) {
    if (h.request_id == id && RecordKindOf(h.type).role == RecordRole::kAnswer) return h.result;
  }
  return 0;
}

// A file of the sample opened, its first piece written, and closed: stored on disk,
// its data file closed, so that the next request opens it again.
void StoredAndClosed(Host& host, const Sample& s) {
  ASSERT_EQ(Done(host, host.Open(s)), 1u);
  ASSERT_EQ(Done(host, host->WriteCacheFile(&s.key, 0, 4096, s.Piece(0), 0)), 1u);
  ASSERT_EQ(Done(host, host->CloseCacheFile(&s.key, 0)), 1u);
}

std::string DataPath(const std::string& dir, const FileHash& key) {
  return (std::filesystem::path(dir) / test_support::DataName(key)).string();
}

// What the OS says of a name that holds nothing (ENOENT; Windows' ERROR_FILE_NOT_FOUND
// has the same number).
constexpr int kNoSuchFile = 2;

// What opening a directory for writing as if it were a file leaves as the OS's error.
#if defined(_WIN32)
constexpr int kDirectoryAsFile = 5;  // ERROR_ACCESS_DENIED
#else
constexpr int kDirectoryAsFile = EISDIR;
#endif

struct Provocation {
  const char* name;
  bool six_only;     // a request of interface 6 alone
  bool needs_modes;  // a file's mode must bind the user the test runs as
  std::function<void(Host&, const Sample&, const std::string& dir)> prepare;
  std::function<std::uint32_t(Host&, const Sample&, std::uint32_t context)> request;
  std::uint32_t operation;  // the type of the request's answer
  // A failure: the answer 0, then the CFailureEvent with reason and os_error. Else the
  // answer 1, then EVENT_CHECK_FAILED.
  bool fails;
  std::uint32_t reason;
  int os_error;
};

// Whether file modes keep the test's own user out (root passes every mode check).
bool ModesBind() {
#if defined(_WIN32)
  return false;  // the run-time's modes are no access control
#else
  return ::geteuid() != 0;
#endif
}

std::vector<Provocation> Provocations() {
  auto nothing = [](Host&, const Sample&, const std::string&) {};
  return {
      {"a save of a key never stored", true, false, nothing,
       [](Host& h, const Sample& s, std::uint32_t c) { return h.six()->SaveCacheFile(&s.key, c); },
       EVENT_FILE_SAVE, true, FAILURE_NOT_FOUND, 0},
      {"a delete of a key never stored", true, false, nothing,
       [](Host& h, const Sample& s, std::uint32_t c) {
         return h.six()->DeleteCacheFile(&s.key, c);
       },
       EVENT_FILE_DELETE, true, FAILURE_NOT_FOUND, 0},
      {"a read of a key never stored", false, false, nothing,
       [](Host& h, const Sample& s, std::uint32_t c) { return h->ReadCacheFile(&s.key, 0, 10, c); },
       EVENT_FILE_READ, true, FAILURE_NOT_FOUND, kNoSuchFile},
      {"an open larger than the size limit",
       false, false, [](Host& h, const Sample&, const std::string&) { h->SetCacheSize(1); },
       [](Host& h, const Sample& s, std::uint32_t c) {
         return h->OpenCacheFile(&s.key, 2u << 20, 4096, 2, std::string(), {}, c);
       },
       EVENT_FILE_CREATE, true, FAILURE_TOO_LARGE, 0},
      {"a data file whose mode lets nobody open it", false, true,
       [](Host& h, const Sample& s, const std::string& dir) {
         StoredAndClosed(h, s);
         std::filesystem::permissions(DataPath(dir, s.key), std::filesystem::perms::none);
       },
       [](Host& h, const Sample& s, std::uint32_t c) { return h->ReadCacheFile(&s.key, 0, 10, c); },
       EVENT_FILE_READ, true, FAILURE_PERMISSION, EACCES},
      {"a directory where the data file belongs", false, false,
       [](Host& h, const Sample& s, const std::string& dir) {
         StoredAndClosed(h, s);
         ASSERT_TRUE(std::filesystem::remove(DataPath(dir, s.key)));
         ASSERT_TRUE(std::filesystem::create_directory(DataPath(dir, s.key)));
       },
       [](Host& h, const Sample& s, std::uint32_t c) { return h->ReadCacheFile(&s.key, 0, 10, c); },
       EVENT_FILE_READ, true, FAILURE_NOT_REGULAR_FILE, kDirectoryAsFile},
      {"every piece present and the content not its key", false, false,
       [](Host& h, const Sample& s, const std::string&) {
         ASSERT_EQ(Done(h, h.Open(s)), 1u);
         ASSERT_EQ(Done(h, h->WriteCacheFile(&s.key, 4096, 4096, Filled(4096, 0xee), 0)), 1u);
       },
       [](Host& h, const Sample& s, std::uint32_t c) {
         return h->WriteCacheFile(&s.key, 0, 4096, s.Piece(0), c);
       },
       EVENT_FILE_WRITE, false, 0, 0},
  };
}

bool IsInterfaceSixRecord(const RecordHead& h) { return h.type >= 0x60000; }

bool SameKey(const RecordHead& a, const FileHash& key) {
  return std::memcmp(a.key.bytes, key.bytes, sizeof key.bytes) == 0;
}

TEST(ProvokedFailures, EachIsToldRightAfterItsAnswerAndInterfaceFiveSeesOnlyItsOwnRecords) {
  const std::vector<Provocation> rows = Provocations();
  std::uint32_t row = 0;
  for (const Provocation& c : rows) {
    ++row;
    if (c.needs_modes && !ModesBind()) {
      std::printf("[ skipped ] %s: file modes do not bind this user (root)\n", c.name);
      continue;
    }
    for (const int version : {MODULE_INTERFACE_VERSION, MODULE_INTERFACE_VERSION_6}) {
      if (c.six_only && version != MODULE_INTERFACE_VERSION_6) continue;
      SCOPED_TRACE(std::string(c.name) + ", interface " + std::to_string(version));
      TempDir dir("qb-provoked");
      Host host(version, dir.path());
      ASSERT_TRUE(host.ok());
      const Sample s(row);
      c.prepare(host, s, dir.path());
      if (::testing::Test::HasFatalFailure()) return;
      host.Settle();
      const std::size_t before = host.sink().Heads().size();

      const std::uint32_t context = 700 + row;
      const std::uint32_t id = c.request(host, s, context);
      ASSERT_NE(id, 0u);
      const std::uint32_t fence = host->GetFileList(0);
      ASSERT_TRUE(host.sink().WaitForAnswer(fence));
      const std::vector<RecordHead> all = host.sink().Heads();
      const std::vector<RecordHead> heads(all.begin() + static_cast<std::ptrdiff_t>(before),
                                          all.end());

      // The request's answer comes first, then what interface 6 adds, then the fence.
      ASSERT_GE(heads.size(), 2u);
      EXPECT_EQ(heads[0].type, c.operation);
      EXPECT_EQ(heads[0].request_id, id);
      EXPECT_EQ(heads[0].context, context);
      EXPECT_EQ(heads[0].result, c.fails ? 0u : 1u);
      if (version == MODULE_INTERFACE_VERSION) {
        EXPECT_TRUE(std::none_of(all.begin(), all.end(), IsInterfaceSixRecord));
        ASSERT_EQ(heads.size(), 2u);
        EXPECT_EQ(heads[1].request_id, fence);
        continue;
      }
      ASSERT_EQ(heads.size(), 3u);
      EXPECT_EQ(heads[2].request_id, fence);
      const RecordHead& told = heads[1];
      EXPECT_EQ(told.type, c.fails ? EVENT_FAILURE : EVENT_CHECK_FAILED);
      EXPECT_EQ(told.request_id, id);
      EXPECT_EQ(told.context, context);
      EXPECT_TRUE(SameKey(told, s.key));
      EXPECT_EQ(told.result, 0u);
      if (!c.fails) continue;
      const CFailureEvent* failure = host.sink().Find<CFailureEvent>(EVENT_FAILURE, id);
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->operation, c.operation);
      EXPECT_EQ(failure->reason, c.reason)
          << FailureReasonName(failure->reason) << ": " << failure->message;
      EXPECT_EQ(failure->os_error, static_cast<std::uint32_t>(c.os_error)) << failure->message;
      const std::string opening =
          std::string(RecordKindOf(c.operation).name) + " " + test_support::Stem(s.key) + ": ";
      EXPECT_EQ(failure->message.rfind(opening, 0), 0u) << failure->message;
    }
  }
}

// A full disk, for real: a small file system of its own (tmpfs, in a mount namespace of
// an unprivileged user; tests/module/CMakeLists.txt runs this test so, with
// QB_SMALL_DISK naming where it is mounted). Writes go on until the disk is full.
TEST(ProvokedFailuresOnASmallDisk, AWriteThatFindsNoSpaceIsToldAsSuch) {
  const char* disk = std::getenv("QB_SMALL_DISK");
  if (disk == nullptr) GTEST_SKIP() << "needs the small disk its own CTest entry mounts";
  for (const int version : {MODULE_INTERFACE_VERSION, MODULE_INTERFACE_VERSION_6}) {
    SCOPED_TRACE("interface " + std::to_string(version));
    TempDir dir("qb-small-disk", disk);
    ASSERT_FALSE(dir.path().empty());
    Host host(version, dir.path());
    ASSERT_TRUE(host.ok());
    // 1 MiB in pieces of 64 KiB, on a disk of 256 KiB.
    const Sample s(90);
    ASSERT_EQ(Done(host, host->OpenCacheFile(&s.key, 1u << 20, 1u << 16, 16, std::string(), {}, 0)),
              1u);
    std::uint32_t failed = 0;
    for (std::uint32_t piece = 0; piece < 16 && failed == 0; ++piece) {
      const std::uint32_t id =
          host->WriteCacheFile(&s.key, piece << 16, 1u << 16, Filled(1u << 16, 7), 800);
      if (Done(host, id) == 0) failed = id;
    }
    ASSERT_NE(failed, 0u) << "1 MiB fitted on the small disk";
    host.Settle();
    const std::vector<RecordHead> heads = host.sink().Heads();
    if (version == MODULE_INTERFACE_VERSION) {
      EXPECT_TRUE(std::none_of(heads.begin(), heads.end(), IsInterfaceSixRecord));
      continue;
    }
    const auto answer = std::find_if(heads.begin(), heads.end(), [&](const RecordHead& h) {
      return h.request_id == failed && h.type == EVENT_FILE_WRITE;
    });
    ASSERT_NE(answer, heads.end());
    ASSERT_NE(answer + 1, heads.end());
    EXPECT_EQ((answer + 1)->type, EVENT_FAILURE);
    EXPECT_EQ((answer + 1)->request_id, failed);
    EXPECT_EQ((answer + 1)->context, 800u);
    const CFailureEvent* failure = host.sink().Find<CFailureEvent>(EVENT_FAILURE, failed);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->operation, EVENT_FILE_WRITE);
    EXPECT_EQ(failure->reason, FAILURE_NO_SPACE) << failure->message;
    EXPECT_EQ(failure->os_error, static_cast<std::uint32_t>(ENOSPC)) << failure->message;
    EXPECT_NE(failure->message.find(test_support::DataName(s.key)), std::string::npos)
        << failure->message;
  }
}

}  // namespace
}  // namespace quorbel
