// Interface 6 through the module's entry points and operation table: creating and
// destroying a module of each interface, the two new requests, the library's version,
// and the new records (failures, evictions, failed checks) with their place among the
// records of interface 5, which a module of interface 5 delivers exactly as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interface6_host.h"
#include "module/quorbel_module.h"
#include "platform/io_faults.h"
#include "quorbel/quorbel.h"
#include "support/table_slot.h"
#include "support/test_support.h"

namespace quorbel {
namespace {

using namespace std::chrono_literals;
using interface6_test::Filled;
using interface6_test::Host;
using interface6_test::Sample;
using interface6_test::Sink;
using test_support::Bytes;
using test_support::TempDir;

// ---------------------------------------------------------------------------
// Entry points

TEST(Interface6, CreateModuleGivesAnIQuorbel6AndDestroyTakesBothVersions) {
  IQuorbel* const sentinel = reinterpret_cast<IQuorbel*>(0x1234);
  IQuorbel* out = sentinel;
  EXPECT_EQ(CreateModule(7, &out), 1);
  EXPECT_EQ(out, sentinel);
  ASSERT_EQ(CreateModule(MODULE_INTERFACE_VERSION_6, &out), 0);
  ASSERT_NE(out, sentinel);
  EXPECT_EQ(static_cast<CQuorbelModule*>(out)->interface_version(), 6);
  // One module at a time, whatever the version.
  IQuorbel* second = sentinel;
  EXPECT_EQ(CreateModule(MODULE_INTERFACE_VERSION, &second), 1);
  EXPECT_EQ(CreateModule(MODULE_INTERFACE_VERSION_6, &second), 1);
  EXPECT_EQ(second, sentinel);
  EXPECT_EQ(DestroyModule(7, out), 1);
  EXPECT_EQ(DestroyModule(MODULE_INTERFACE_VERSION_6, out), 0);
  EXPECT_EQ(DestroyModule(MODULE_INTERFACE_VERSION_6, out), 1);

  // Interface 5's version destroys a module of interface 6 as well.
  ASSERT_EQ(CreateModule(MODULE_INTERFACE_VERSION_6, &out), 0);
  EXPECT_EQ(DestroyModule(MODULE_INTERFACE_VERSION, out), 0);

  // A module of interface 5 is refused by version 6 and stays usable.
  ASSERT_EQ(CreateModule(MODULE_INTERFACE_VERSION, &out), 0);
  EXPECT_EQ(static_cast<CQuorbelModule*>(out)->interface_version(), 5);
  EXPECT_EQ(DestroyModule(MODULE_INTERFACE_VERSION_6, out), 1);
  EXPECT_EQ(out->SetCacheSize(9), 1);
  EXPECT_EQ(out->GetCacheSize(), 9u);
  EXPECT_EQ(DestroyModule(MODULE_INTERFACE_VERSION, out), 0);
}

TEST(Interface6, GetLibraryVersionGivesTheProjectVersion) {
  IQuorbel* out = nullptr;
  ASSERT_EQ(CreateModule(MODULE_INTERFACE_VERSION_6, &out), 0);
  std::uint32_t major = 99, minor = 99, patch = 99;
  static_cast<IQuorbel6*>(out)->GetLibraryVersion(&major, &minor, &patch);
  // QB_TEST_PROJECT_VERSION is CMake's project version, handed to this test apart from
  // the generated header the library is built with.
  EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch),
            QB_TEST_PROJECT_VERSION);
  static_cast<IQuorbel6*>(out)->GetLibraryVersion(nullptr, &minor, nullptr);  // skips nulls
  EXPECT_EQ(DestroyModule(MODULE_INTERFACE_VERSION_6, out), 0);
}

#if defined(__x86_64__)
using test_support::TableSlot;

TEST(Interface6, NewOperationsFollowEveryOperationOfInterfaceFive) {
  // Interface 5's entries keep their slots in IQuorbel6; the destructor takes 18 and 19.
  EXPECT_EQ(TableSlot(&IQuorbel6::Init), 0u);
  EXPECT_EQ(TableSlot(&IQuorbel6::OpenCacheFile), 9u);
  EXPECT_EQ(TableSlot(&IQuorbel6::ReadCacheFileSync), 12u);
  EXPECT_EQ(TableSlot(&IQuorbel6::GetFileList), 17u);
  EXPECT_EQ(TableSlot(&IQuorbel6::DeleteCacheFile), 20u);
  EXPECT_EQ(TableSlot(&IQuorbel6::SaveCacheFile), 21u);
  EXPECT_EQ(TableSlot(&IQuorbel6::GetLibraryVersion), 22u);
}
#endif

// ---------------------------------------------------------------------------
// The same requests under both interfaces: interface 6 delivers every record interface
// 5 does, in the same order with the same ids and results, and its own records in
// their places between them.

struct Outcome {
  std::vector<RecordHead> heads;
  std::vector<std::uint32_t> reasons;  // of the failure records, in order
  std::vector<FileHash> evicted;       // keys of the eviction records, in order
  std::vector<std::int64_t> evicted_last_use;
  std::uint32_t damaged_write = 0;  // the write after which every piece was present
  std::uint32_t mended_write = 0;   // the write that made the content match
  std::vector<FileHash> used;       // the files in the order the requests last used them
};

Outcome RunScenario(int version) {
  Outcome outcome;
  TempDir dir("qb-iface6");
  Host host(version, dir.path());
  if (!host.ok()) return outcome;
  const Sample a(3), d(4), e(5);
  const Sample missing(6);
  host.Open(a, 1);
  // Every piece present, one of them wrong: no completion; then mended.
  host->WriteCacheFile(&a.key, 4096, 4096, Filled(4096, 0xee), 2);
  outcome.damaged_write = host->WriteCacheFile(&a.key, 0, 4096, a.Piece(0), 3);
  outcome.mended_write = host->WriteCacheFile(&a.key, 4096, 4096, a.Piece(1), 4);
  // Requests that answer 0.
  host->ReadCacheFile(&missing.key, 0, 10, 5);
  host->WriteCacheFile(&a.key, 0, 4096, Filled(10, 1), 6);             // buffer shorter than length
  host->OpenCacheFile(&missing.key, 100, 0, 1, std::string(), {}, 7);  // piece size 0
  host->CloseCacheFile(&missing.key, 8);
  host->ReadCacheFile(&a.key, 8192, 10, 9);  // at the end of the file
  host->GetHaveBitmap(&missing.key, 10);
  host.Open(d, 11);
  host.Open(e, 12);
  outcome.used = {a.key, d.key, e.key};
  host.Settle();
  // A limit of 0 evicts the three files.
  host->SetCacheSize(0);
  EXPECT_TRUE([&] {
    for (auto start = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - start < 20s;) {
      if (host.center().GetFileCountForTesting() == 0) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }());
  host.Settle();

  outcome.heads = host.sink().Heads();
  for (const CFailureEvent* f : host.sink().All<CFailureEvent>(EVENT_FAILURE)) {
    outcome.reasons.push_back(f->reason);
  }
  for (const CFileEvictedEvent* v : host.sink().All<CFileEvictedEvent>(EVENT_FILE_EVICTED)) {
    outcome.evicted.push_back(v->key);
    outcome.evicted_last_use.push_back(v->last_use);
    EXPECT_EQ(v->file_size, 8192u);
    EXPECT_EQ(v->size_limit, 0u);
    EXPECT_EQ(v->request_id, 0u);
    EXPECT_EQ(v->result, 1u);
  }
  return outcome;
}

bool IsInterfaceSixRecord(const RecordHead& h) { return h.type >= 0x60000; }

TEST(Interface6, TheNewRecordsSitBetweenTheOldOnesAndInterfaceFiveSeesNone) {
  const Outcome five = RunScenario(MODULE_INTERFACE_VERSION);
  const Outcome six = RunScenario(MODULE_INTERFACE_VERSION_6);
  ASSERT_FALSE(five.heads.empty());
  ASSERT_FALSE(six.heads.empty());

  EXPECT_TRUE(std::none_of(five.heads.begin(), five.heads.end(), IsInterfaceSixRecord));
  std::vector<RecordHead> old_of_six;
  std::copy_if(six.heads.begin(), six.heads.end(), std::back_inserter(old_of_six),
               [](const RecordHead& h) { return !IsInterfaceSixRecord(h); });
  ASSERT_EQ(old_of_six.size(), five.heads.size());
  for (std::size_t i = 0; i < five.heads.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(old_of_six[i].type, five.heads[i].type);
    EXPECT_EQ(old_of_six[i].request_id, five.heads[i].request_id);
    EXPECT_EQ(old_of_six[i].context, five.heads[i].context);
    EXPECT_EQ(old_of_six[i].result, five.heads[i].result);
  }

  // Every answer 0 is followed at once by its failure record; every failure record
  // follows such an answer.
  const std::vector<RecordHead>& h = six.heads;
  std::size_t failures = 0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    const bool failed_answer =
        RecordKindOf(h[i].type).role == RecordRole::kAnswer && h[i].result == 0;
    if (failed_answer) {
      SCOPED_TRACE(h[i].request_id);
      ASSERT_LT(i + 1, h.size());
      EXPECT_EQ(h[i + 1].type, EVENT_FAILURE);
      EXPECT_EQ(h[i + 1].request_id, h[i].request_id);
      EXPECT_EQ(h[i + 1].context, h[i].context);
      EXPECT_EQ(std::memcmp(h[i + 1].key.bytes, h[i].key.bytes, 20), 0);
      EXPECT_EQ(h[i + 1].result, 0u);
    }
    if (h[i].type == EVENT_FAILURE) {
      ++failures;
      ASSERT_GT(i, 0u);
      EXPECT_EQ(h[i - 1].result, 0u);
    }
  }
  EXPECT_EQ(failures, 6u);
  EXPECT_EQ(six.reasons,
            (std::vector<std::uint32_t>{FAILURE_NOT_FOUND, FAILURE_REFUSED, FAILURE_REFUSED,
                                        FAILURE_NOT_FOUND, FAILURE_REFUSED, FAILURE_NOT_FOUND}));

  // The failed check: right after the write that brought the last piece, where the
  // completion comes once the content matches.
  auto at = [&](std::uint32_t type, std::uint32_t id) {
    return std::find_if(h.begin(), h.end(),
                        [&](const RecordHead& r) { return r.type == type && r.request_id == id; }) -
           h.begin();
  };
  const auto damaged = at(EVENT_FILE_WRITE, six.damaged_write);
  ASSERT_LT(damaged + 1, static_cast<std::ptrdiff_t>(h.size()));
  EXPECT_EQ(h[damaged + 1].type, EVENT_CHECK_FAILED);
  EXPECT_EQ(h[damaged + 1].context, 3u);
  EXPECT_EQ(h[damaged + 1].result, 0u);
  EXPECT_EQ(std::count_if(h.begin(), h.end(),
                          [](const RecordHead& r) { return r.type == EVENT_CHECK_FAILED; }),
            1);
  const auto mended = at(EVENT_FILE_WRITE, six.mended_write);
  EXPECT_EQ(h[mended + 1].type, EVENT_FILE_COMPLETE);

  // The three evictions, in the order the size limit takes them: least recently used
  // first (of uses in one second, the one the table saw first), each with the last use
  // it was chosen by.
  ASSERT_EQ(six.evicted.size(), 3u);
  for (std::size_t i = 0; i < six.evicted.size(); ++i) {
    EXPECT_EQ(std::memcmp(six.evicted[i].bytes, six.used[i].bytes, 20), 0) << i;
    if (i > 0) {
      EXPECT_LE(six.evicted_last_use[i - 1], six.evicted_last_use[i]) << i;
    }
  }
}

// ---------------------------------------------------------------------------
// DeleteCacheFile

class Interface6Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  std::string InfoPath(const FileHash& key) { return dir_.Sub(test_support::InfoName(key)); }
  std::string DataPath(const FileHash& key) { return dir_.Sub(test_support::DataName(key)); }

  // Posts through post, waits for the answer and returns it with the failure record
  // that follows a 0 (null after a 1).
  struct Answer {
    RecordHead head;
    const CFailureEvent* failure = nullptr;
  };
  Answer Ask(Host& host, const std::function<std::uint32_t()>& post) {
    const std::uint32_t id = post();
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(host.sink().WaitForAnswer(id));
    Answer answer;
    for (const RecordHead& h : host.sink().Heads()) {
      if (h.request_id == id && RecordKindOf(h.type).role == RecordRole::kAnswer) answer.head = h;
    }
    if (answer.head.result == 0) {
      host.Settle();  // the failure record follows its answer at once
      answer.failure = host.sink().Find<CFailureEvent>(EVENT_FAILURE, id);
      EXPECT_NE(answer.failure, nullptr) << "request " << id;
    }
    return answer;
  }

  TempDir dir_{"qb-iface6"};
};

TEST_F(Interface6Test, DeleteRemovesTheFileFromTheTableAndBothFilesFromDisk) {
  Host host(MODULE_INTERFACE_VERSION_6, dir_.path());
  const Sample s;
  ASSERT_EQ(Ask(host, [&] { return host.Open(s); }).head.result, 1u);
  ASSERT_EQ(
      Ask(host, [&] { return host->WriteCacheFile(&s.key, 0, 4096, s.Piece(0), 0); }).head.result,
      1u);
  ASSERT_EQ(host.center().GetTotalSizeForTesting(), 8192u);

  const Answer deleted = Ask(host, [&] { return host.six()->DeleteCacheFile(&s.key, 21); });
  EXPECT_EQ(deleted.head.type, EVENT_FILE_DELETE);
  EXPECT_EQ(deleted.head.result, 1u);
  EXPECT_EQ(deleted.head.context, 21u);
  EXPECT_FALSE(test_support::Exists(InfoPath(s.key)));
  EXPECT_FALSE(test_support::Exists(DataPath(s.key)));
  EXPECT_FALSE(host.center().HasFileForTesting(s.key));
  EXPECT_EQ(host.center().GetTotalSizeForTesting(), 0u);

  // Nothing left: a second delete answers 0, and a read finds no file.
  const Answer again = Ask(host, [&] { return host.six()->DeleteCacheFile(&s.key, 22); });
  EXPECT_EQ(again.head.result, 0u);
  ASSERT_NE(again.failure, nullptr);
  EXPECT_EQ(again.failure->operation, EVENT_FILE_DELETE);
  EXPECT_EQ(again.failure->reason, FAILURE_NOT_FOUND);
  EXPECT_NE(again.failure->message.find(test_support::Stem(s.key)), std::string::npos)
      << again.failure->message;
  EXPECT_EQ(Ask(host, [&] { return host->ReadCacheFile(&s.key, 0, 10, 0); }).head.result, 0u);
}

TEST_F(Interface6Test, DeleteRemovesAFileStoredOnDiskButNotInTheTable) {
  const Sample s;
  {
    Host first(MODULE_INTERFACE_VERSION, dir_.path());
    ASSERT_EQ(Ask(first, [&] { return first.Open(s); }).head.result, 1u);
  }
  ASSERT_TRUE(test_support::Exists(InfoPath(s.key)));
  Host host(MODULE_INTERFACE_VERSION_6, dir_.path());
  ASSERT_FALSE(host.center().HasFileForTesting(s.key));
  EXPECT_EQ(Ask(host, [&] { return host.six()->DeleteCacheFile(&s.key, 0); }).head.result, 1u);
  EXPECT_FALSE(test_support::Exists(InfoPath(s.key)));
  EXPECT_FALSE(test_support::Exists(DataPath(s.key)));
}

TEST_F(Interface6Test, DeleteReportsAnEntryItCannotRemove) {
  Host host(MODULE_INTERFACE_VERSION_6, dir_.path());
  const Sample s;
  ASSERT_EQ(Ask(host, [&] { return host.Open(s); }).head.result, 1u);
  host->Uninit();  // the table lets go of the file; the directory stays this module's
  ASSERT_TRUE(std::filesystem::remove(DataPath(s.key)));
  ASSERT_TRUE(std::filesystem::create_directory(DataPath(s.key)));
  Sink& sink = host.sink();
  ASSERT_EQ(host->Init(0, &sink, 0, 0), 1);

  const Answer answer = Ask(host, [&] { return host.six()->DeleteCacheFile(&s.key, 0); });
  EXPECT_EQ(answer.head.result, 0u);
  ASSERT_NE(answer.failure, nullptr);
  EXPECT_EQ(answer.failure->reason, FAILURE_NOT_REGULAR_FILE);
  EXPECT_NE(answer.failure->message.find(test_support::DataName(s.key)), std::string::npos)
      << answer.failure->message;
  // The info file went first: the key is gone all the same.
  EXPECT_FALSE(test_support::Exists(InfoPath(s.key)));
}

TEST_F(Interface6Test, RequestIdsComeFromOneCounterAndAreHandledInPostingOrder) {
  Host host(MODULE_INTERFACE_VERSION_6, dir_.path());
  const Sample s;
  const std::uint32_t open = host.Open(s);
  const std::uint32_t save = host.six()->SaveCacheFile(&s.key, 0);
  const std::uint32_t del = host.six()->DeleteCacheFile(&s.key, 0);
  const std::uint32_t read = host->ReadCacheFile(&s.key, 0, 10, 0);
  EXPECT_EQ(save, open + 1);
  EXPECT_EQ(del, open + 2);
  EXPECT_EQ(read, open + 3);
  EXPECT_EQ(host.six()->DeleteCacheFile(nullptr, 0), 0u);
  EXPECT_EQ(host.six()->SaveCacheFile(nullptr, 0), 0u);
  host.Settle();
  std::vector<std::uint32_t> answers;
  for (const RecordHead& h : host.sink().Heads()) {
    if (RecordKindOf(h.type).role == RecordRole::kAnswer && h.type != EVENT_INFO_LIST) {
      answers.push_back(h.request_id);
    }
  }
  EXPECT_EQ(answers, (std::vector<std::uint32_t>{open, save, del, read}));
  EXPECT_EQ(host.sink().Find<CBaseEvent>(EVENT_FILE_SAVE, save)->result, 1u);
  EXPECT_EQ(host.sink().Find<CBaseEvent>(EVENT_FILE_DELETE, del)->result, 1u);
  EXPECT_EQ(host.sink().Find<CFileReadEvent>(EVENT_FILE_READ, read)->result, 0u);
}

// ---------------------------------------------------------------------------
// SaveCacheFile

// The have bitmap's first byte as the info file on disk holds it.
int StoredHaveByte(const std::string& info_path) {
  const Bytes info = test_support::ReadAll(info_path);
  return info.size() > 44 ? info[44] : -1;
}

TEST_F(Interface6Test, SaveWritesTheInfoFileAndKeepsTheFileOpen) {
  Host host(MODULE_INTERFACE_VERSION_6, dir_.path());
  const Sample s;
  ASSERT_EQ(Ask(host, [&] { return host.Open(s); }).head.result, 1u);
  ASSERT_EQ(
      Ask(host, [&] { return host->WriteCacheFile(&s.key, 0, 4096, s.Piece(0), 0); }).head.result,
      1u);
  EXPECT_EQ(StoredHaveByte(InfoPath(s.key)), 0x00);  // saved at creation only

  const Answer saved = Ask(host, [&] { return host.six()->SaveCacheFile(&s.key, 31); });
  EXPECT_EQ(saved.head.type, EVENT_FILE_SAVE);
  EXPECT_EQ(saved.head.result, 1u);
  EXPECT_EQ(saved.head.context, 31u);
  EXPECT_EQ(StoredHaveByte(InfoPath(s.key)), 0x01);
  EXPECT_TRUE(host.center().HasFileForTesting(s.key));
  // Still open for writing: the next write completes the file.
  ASSERT_EQ(Ask(host, [&] { return host->WriteCacheFile(&s.key, 4096, 4096, s.Piece(1), 0); })
                .head.result,
            1u);
  EXPECT_TRUE(host.sink().WaitForCount(EVENT_FILE_COMPLETE, 1));
  EXPECT_EQ(Ask(host, [&] { return host.six()->SaveCacheFile(&s.key, 0); }).head.result, 1u);
  EXPECT_EQ(StoredHaveByte(InfoPath(s.key)), 0x03);
}

TEST_F(Interface6Test, SaveOfAFileNotInTheTableAnswersNotFound) {
  Host host(MODULE_INTERFACE_VERSION_6, dir_.path());
  const Sample s;
  const Answer answer = Ask(host, [&] { return host.six()->SaveCacheFile(&s.key, 0); });
  EXPECT_EQ(answer.head.result, 0u);
  ASSERT_NE(answer.failure, nullptr);
  EXPECT_EQ(answer.failure->operation, EVENT_FILE_SAVE);
  EXPECT_EQ(answer.failure->reason, FAILURE_NOT_FOUND);
}

// ---------------------------------------------------------------------------
// The reasons a request can give, each from one failed call: the platform layer's
// test seam fails the call as the OS would and leaves the OS's error behind, so a full
// disk or a refused permission can be had under any user, root included, at any step.
// provoked_failures_test.cpp provokes what can be had for real.

// The OS's error numbers the seam leaves behind, as each platform's calls report them
// (errno; GetLastError on Windows), and what removing a directory as if it were a file
// leaves.
#if defined(_WIN32)
constexpr int kOsNoSpace = 112;            // ERROR_DISK_FULL
constexpr int kOsAccessDenied = 5;         // ERROR_ACCESS_DENIED
constexpr int kDirectoryRemovalError = 5;  // ERROR_ACCESS_DENIED
#else
constexpr int kOsNoSpace = ENOSPC;
constexpr int kOsAccessDenied = EACCES;
constexpr int kDirectoryRemovalError = EISDIR;
#endif
// A name that holds nothing: ENOENT, and Windows' ERROR_FILE_NOT_FOUND, are both 2.
constexpr int kOsNoSuchFile = 2;

class FailOneCall final : public platform::io_faults::IHook {
 public:
  FailOneCall(platform::io_faults::Op op, std::string path_suffix, int os_error)
      : op_(op), suffix_(std::move(path_suffix)), os_error_(os_error) {}
  platform::io_faults::Verdict Before(const platform::io_faults::Call& call) override {
    platform::io_faults::Verdict verdict;
    const std::string& path = call.path;
    if (call.op == op_ && path.size() >= suffix_.size() &&
        path.compare(path.size() - suffix_.size(), suffix_.size(), suffix_) == 0) {
      verdict.fail = true;
      platform::SetLastOsError(os_error_);
    }
    return verdict;
  }

 private:
  const platform::io_faults::Op op_;
  const std::string suffix_;
  const int os_error_;
};

class InstalledHook {
 public:
  explicit InstalledHook(platform::io_faults::IHook* hook) {
    platform::io_faults::InstallHook(hook);
  }
  ~InstalledHook() { platform::io_faults::InstallHook(nullptr); }
};

struct ReasonCase {
  const char* name;
  // Prepares the stored state for the case's key (the module is running).
  std::function<void(Host&, const Sample&, const std::string& dir)> prepare;
  // The hook around the request, if any.
  std::function<std::unique_ptr<FailOneCall>()> hook;
  std::function<std::uint32_t(Host&, const Sample&)> request;
  std::uint32_t operation;
  std::uint32_t reason;
  int os_error;
  const char* path_suffix;  // what the message names, or null
};

std::string Hex(const FileHash& key) { return test_support::Stem(key); }

#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

TEST_F(Interface6Test, EveryReasonATestCanProvoke) {
  using Op = platform::io_faults::Op;
  auto opened = [](Host& h, const Sample& s, const std::string&) {
    h.sink().WaitForAnswer(h.Open(s));
  };
  // Opened with its first piece written: a save or a close then has something to write.
  auto written = [](Host& h, const Sample& s, const std::string&) {
    h.sink().WaitForAnswer(h.Open(s));
    h.sink().WaitForAnswer(h->WriteCacheFile(&s.key, 0, 4096, s.Piece(0), 0));
  };
  auto nothing = [](Host&, const Sample&, const std::string&) {};
  auto no_hook = [] { return std::unique_ptr<FailOneCall>(); };
  auto fail = [](Op op, const char* suffix, int os_error) {
    return [=] { return std::make_unique<FailOneCall>(op, suffix, os_error); };
  };
  const std::vector<ReasonCase> cases = {
      {"read of a key never stored", nothing, no_hook,
       [](Host& h, const Sample& s) { return h->ReadCacheFile(&s.key, 0, 10, 0); }, EVENT_FILE_READ,
       FAILURE_NOT_FOUND, kOsNoSuchFile, ".info"},
      {"info file of another key",
       [](Host&, const Sample& s, const std::string& dir) {
         test_support::WriteAll(dir + "/" + test_support::InfoName(s.key), Bytes(60, 1));
       },
       no_hook, [](Host& h, const Sample& s) { return h->GetValidBitmap(&s.key, 0); },
       EVENT_VALID_BITMAP, FAILURE_NOT_FOUND, 0, ".info"},
      {"a directory as info file",
       [](Host&, const Sample& s, const std::string& dir) {
         std::filesystem::create_directory(dir + "/" + test_support::InfoName(s.key));
       },
       no_hook,
       [](Host& h, const Sample& s) { return h->WriteCacheFile(&s.key, 0, 4096, s.Piece(0), 0); },
       EVENT_FILE_WRITE, FAILURE_NOT_REGULAR_FILE, 0, ".info"},
      {"a piece size of 0", nothing, no_hook,
       [](Host& h, const Sample& s) {
         return h->OpenCacheFile(&s.key, 100, 0, 1, std::string(), {}, 0);
       },
       EVENT_FILE_CREATE, FAILURE_REFUSED, 0, nullptr},
      {"a buffer shorter than its length", opened, no_hook,
       [](Host& h, const Sample& s) {
         return h->WriteCacheFile(&s.key, 0, 4096, Filled(100, 0), 0);
       },
       EVENT_FILE_WRITE, FAILURE_REFUSED, 0, nullptr},
      {"a short write that is not the last piece", opened, no_hook,
       [](Host& h, const Sample& s) { return h->WriteCacheFile(&s.key, 0, 100, s.Piece(0), 0); },
       EVENT_FILE_WRITE, FAILURE_REFUSED, 0, nullptr},
      {"a read far past the end", opened, no_hook,
       [](Host& h, const Sample& s) { return h->ReadCacheFile(&s.key, 0, 100u << 20, 0); },
       EVENT_FILE_READ, FAILURE_TOO_LARGE, 0, nullptr},
      {"a read of a piece not written", opened, no_hook,
       [](Host& h, const Sample& s) { return h->ReadCacheFile(&s.key, 4096, 10, 0); },
       EVENT_FILE_READ, FAILURE_NOT_PRESENT, 0, nullptr},
      {"a close of a file not open", nothing, no_hook,
       [](Host& h, const Sample& s) { return h->CloseCacheFile(&s.key, 0); }, EVENT_FILE_CLOSE,
       FAILURE_NOT_FOUND, 0, nullptr},
      {"a directory where the data file belongs",
       [](Host&, const Sample& s, const std::string& dir) {
         // A whole info file of the key (two pieces, the first present), and a
         // directory where its data file belongs.
         Bytes info(44 + 1 + 4 + 1, 0);
         std::memcpy(info.data(), s.key.bytes, 20);
         info[21] = 0x20;  // file size 8192
         info[25] = 0x10;  // piece size 4096
         info[28] = 2;     // pieces per check chunk
         info[40] = 1;     // have bitmap: one byte
         info[44] = 0x01;
         info[45] = 1;  // valid bitmap: one byte
         test_support::WriteAll(dir + "/" + test_support::InfoName(s.key), info);
         std::filesystem::create_directory(dir + "/" + test_support::DataName(s.key));
       },
       no_hook, [](Host& h, const Sample& s) { return h->ReadCacheFile(&s.key, 0, 10, 0); },
       EVENT_FILE_READ, FAILURE_NOT_REGULAR_FILE, kDirectoryRemovalError, ".dat"},
      // A stream opened before the hook is installed has no path for it: "" matches any.
      {"a full disk under a write", opened, fail(Op::kWrite, "", kOsNoSpace),
       [](Host& h, const Sample& s) { return h->WriteCacheFile(&s.key, 0, 4096, s.Piece(0), 0); },
       EVENT_FILE_WRITE, FAILURE_NO_SPACE, kOsNoSpace, ".dat"},
      {"a permission refused under a save", written, fail(Op::kRename, "", kOsAccessDenied),
       [](Host& h, const Sample& s) { return h.six()->SaveCacheFile(&s.key, 0); }, EVENT_FILE_SAVE,
       FAILURE_PERMISSION, kOsAccessDenied, ".info"},
      {"a full disk under a close", written, fail(Op::kRename, "", kOsNoSpace),
       [](Host& h, const Sample& s) { return h->CloseCacheFile(&s.key, 0); }, EVENT_FILE_CLOSE,
       FAILURE_NO_SPACE, kOsNoSpace, ".info"},
      {"a read the disk fails", written, fail(Op::kRead, "", 0),
       [](Host& h, const Sample& s) { return h->ReadCacheFile(&s.key, 0, 10, 0); }, EVENT_FILE_READ,
       FAILURE_IO_ERROR, 0, ".dat"},
  };

  Host host(MODULE_INTERFACE_VERSION_6, dir_.path());
  std::uint32_t seed = 40;
  for (const ReasonCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Sample s(seed++);
    c.prepare(host, s, dir_.path());
    std::unique_ptr<FailOneCall> hook = c.hook();
    Answer answer;
    {
      InstalledHook installed(hook.get());
      answer = Ask(host, [&] { return c.request(host, s); });
    }
    EXPECT_EQ(answer.head.result, 0u);
    ASSERT_NE(answer.failure, nullptr);
    EXPECT_EQ(answer.failure->operation, c.operation);
    const std::uint32_t reason = c.reason;
    const int os_error = c.os_error;
    EXPECT_EQ(answer.failure->reason, reason)
        << FailureReasonName(answer.failure->reason) << ": " << answer.failure->message;
    EXPECT_EQ(answer.failure->os_error, static_cast<std::uint32_t>(os_error));
    const std::string& message = answer.failure->message;
    EXPECT_EQ(
        message.rfind(std::string(RecordKindOf(c.operation).name) + " " + Hex(s.key) + ": ", 0), 0u)
        << message;
    if (c.path_suffix != nullptr) {
      const std::string path = dir_.path() + kSeparator + Hex(s.key) + c.path_suffix;
      EXPECT_NE(message.find(path), std::string::npos) << message;
    }
    if (os_error != 0) {
      EXPECT_NE(message.find(platform::OsErrorText(c.os_error)), std::string::npos) << message;
    }
  }
}

TEST_F(Interface6Test, AnUnknownRecordOfInterfaceFiveGetsNoFailureRecord) {
  // A module of interface 5 answers the same failing requests without any new record.
  Host host(MODULE_INTERFACE_VERSION, dir_.path());
  const Sample s;
  host->ReadCacheFile(&s.key, 0, 10, 0);
  host->CloseCacheFile(&s.key, 0);
  host.Settle();
  for (const RecordHead& h : host.sink().Heads()) EXPECT_LT(h.type, 0x60000u);
}

}  // namespace
}  // namespace quorbel
