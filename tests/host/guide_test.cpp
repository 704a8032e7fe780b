// The host guide's claims (docs/host-guide.md), checked through the public header and
// the host helper against the built library, loaded as any host loads it. Each test is
// named in the guide beside the statements it backs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "loaded_library.h"
#include "quorbel/host/cache_owner.h"
#include "quorbel/host/cache_settings.h"
#include "quorbel/host/content_key.h"
#include "quorbel/host/library.h"
#include "quorbel/host/record_sink.h"
#include "quorbel/host/size_limit_step.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorbel::host::HeaderOf;
using quorbel::host::RecordSink;
using test_support::Bytes;

// A sample file: its content, key and layout.
struct Sample {
  Sample(std::uint32_t size, std::uint32_t piece, std::uint32_t chunk, std::uint32_t seed)
      : content(test_support::Pattern(size, seed)), piece_size(piece), chunk_pieces(chunk) {
    quorbel::host::ContentKey(content.data(), content.size(), piece, chunk, &key);
  }
  std::uint32_t size() const { return static_cast<std::uint32_t>(content.size()); }
  std::uint32_t pieces() const { return (size() + piece_size - 1) / piece_size; }
  std::uint32_t Length(std::uint32_t piece) const {
    return std::min(piece_size, size() - piece * piece_size);
  }
  SharedBuffer Piece(std::uint32_t piece) const {
    const auto begin = content.begin() + piece * piece_size;
    return boost::make_shared<std::vector<std::uint8_t>>(begin, begin + Length(piece));
  }

  Bytes content;
  std::uint32_t piece_size;
  std::uint32_t chunk_pieces;
  FileHash key{};
};

// One host process's worth of module: created on the cache directory, stopped and
// destroyed at the end (or by Restart, as a host that exits and starts again).
class Guide : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Create()); }
  void TearDown() override { Destroy(); }

  bool Create() {
    std::string error;
    module_ = LoadedLibrary().CreateModule(&error);
    if (module_ == nullptr) ADD_FAILURE() << error;
    return module_ != nullptr && module_->SetCachePath(dir_.path().c_str()) == 1;
  }
  void Destroy() {
    if (module_ == nullptr) return;
    sink_.Abandon();
    module_->Uninit();
    EXPECT_TRUE(LoadedLibrary().DestroyModule(module_));
    module_ = nullptr;
    sink_.Clear();
  }
  bool Start(std::uint32_t limit_mb = 0xffffffffu) {
    module_->SetCacheSize(limit_mb);
    return module_->Init(0, &sink_, 0, 0) == 1;
  }
  void Restart(std::uint32_t limit_mb = 0xffffffffu) {
    Destroy();
    ASSERT_TRUE(Create());
    ASSERT_TRUE(Start(limit_mb));
  }

  template <typename Record = Event>
  std::unique_ptr<Record> Await(std::uint32_t id) {
    return sink_.WaitFor<Record>(id, 20s);
  }
  std::uint32_t PostOpen(const Sample& s, std::uint32_t context = 0) {
    return module_->OpenCacheFile(&s.key, s.size(), s.piece_size, s.chunk_pieces, std::string(),
                                  std::vector<FileHash>(), context);
  }
  std::unique_ptr<CFileCreateEvent> Open(const Sample& s) {
    return Await<CFileCreateEvent>(PostOpen(s));
  }
  std::uint32_t Write(const Sample& s, std::uint32_t piece, std::uint32_t context = 0) {
    auto written = Await<CFileWriteEvent>(module_->WriteCacheFile(
        &s.key, piece * s.piece_size, s.Length(piece), s.Piece(piece), context));
    return written == nullptr ? 0xffffffffu : written->result;
  }
  void WriteAll(const Sample& s) {
    for (std::uint32_t i = 0; i < s.pieces(); ++i) ASSERT_EQ(Write(s, i), 1u) << i;
  }
  // The result of a have-bitmap request: 1 while the cache knows the key.
  std::uint32_t Known(const FileHash& key) {
    auto have = Await<CInfoBitmapEvent>(module_->GetHaveBitmap(&key, 0));
    return have == nullptr ? 0xffffffffu : have->result;
  }
  std::vector<InfoListEntry> List() {
    auto list = Await<CInfoListEvent>(module_->GetFileList(0));
    return list == nullptr ? std::vector<InfoListEntry>() : list->entries;
  }
  bool OnDisk(const FileHash& key) const {
    return test_support::Exists(dir_.Sub(test_support::DataName(key))) ||
           test_support::Exists(dir_.Sub(test_support::InfoName(key)));
  }

  test_support::TempDir dir_{"qb-guide"};
  RecordSink sink_;
  IQuorbel* module_ = nullptr;
};

TEST_F(Guide, ConfigurationResultsAndTheReservedSlots) {
  // Module operations answer 1 for success; the two entry points answer 0.
  EXPECT_EQ(module_->SetCacheSize(0), 1);
  EXPECT_EQ(module_->GetCacheSize(), 0u);
  EXPECT_EQ(module_->SetCacheSize(0xffffffffu), 1);
  EXPECT_EQ(module_->GetCacheSize(), 0xffffffffu);
  test_support::WriteAll(dir_.Sub("plain"), Bytes{1});
  EXPECT_EQ(module_->SetCachePath(dir_.Sub("plain/sub").c_str()), 0);
  EXPECT_EQ(module_->GetCachePath(), dir_.path());  // a refused path changes nothing
  EXPECT_EQ(module_->ReservedA(), 0);
  EXPECT_EQ(module_->ReservedB(), 1);
  EXPECT_EQ(module_->ReservedC(1, 2, 3, 4, 5), 1);
  EXPECT_EQ(module_->ReservedD(1, 2, 3), 1);
  EXPECT_EQ(module_->Uninit(), 1);  // also on a module never started
}

// A sink that counts calls of the four entries before OnEvent, which are the host's.
class CountingSink final : public IEventSink {
 public:
  void Reserved1() override { ++reserved_calls; }
  void Reserved2() override { ++reserved_calls; }
  void Reserved3() override { ++reserved_calls; }
  void Reserved4() override { ++reserved_calls; }
  void OnEvent(Event* event) override { records.OnEvent(event); }

  std::atomic<int> reserved_calls{0};
  RecordSink records;
};

TEST_F(Guide, TheLibraryCallsOnlyOnEventOfTheSink) {
  CountingSink sink;
  ASSERT_EQ(module_->Init(0, &sink, 0, 0), 1);
  const Sample s(4096, 4096, 1, 90);
  const std::uint32_t open = PostOpen(s);
  module_->WriteCacheFile(&s.key, 0, 4096, s.Piece(0), 0);
  const std::uint32_t list = module_->GetFileList(0);
  EXPECT_NE(sink.records.WaitFor(open, 20s), nullptr);
  EXPECT_NE(sink.records.WaitForCompletion(s.key, 20s), nullptr);
  EXPECT_NE(sink.records.WaitFor(list, 20s), nullptr);
  module_->Uninit();
  EXPECT_EQ(sink.reserved_calls.load(), 0);
}

TEST_F(Guide, InitReadsNothingButTheSink) {
  EXPECT_EQ(module_->Init(0xdeadbeef, nullptr, 0x12345678, 0xffffffff), 0);
  EXPECT_EQ(module_->Init(0xdeadbeef, &sink_, 0x12345678, 0xffffffff), 1);
  EXPECT_EQ(module_->Init(0, &sink_, 0, 0), 0);  // already running
  auto list = Await<CInfoListEvent>(module_->GetFileList(7));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->context, 7u);
  EXPECT_EQ(list->result, 1u);
  module_->Uninit();
  EXPECT_EQ(module_->Init(0, &sink_, 0, 0), 1);  // a stopped module starts again
}

TEST_F(Guide, RequestsPostedBeforeInitWaitAndUninitDropsThemUndelivered) {
  const Sample s(10000, 4096, 1, 1);
  const std::uint32_t dropped = PostOpen(s);
  module_->Uninit();  // never started: the queued request is destroyed all the same
  const std::uint32_t kept = PostOpen(s);
  ASSERT_TRUE(Start());
  auto opened = Await<CFileCreateEvent>(kept);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->result, 1u);
  EXPECT_EQ(sink_.WaitFor(dropped, 300ms), nullptr);
}

TEST_F(Guide, RecordsArriveInPostingOrderTheCompletionRightAfterItsWrite) {
  ASSERT_TRUE(Start());
  const Sample s(3 * 4096, 4096, 3, 2);
  std::vector<std::uint32_t> posted = {PostOpen(s)};
  for (std::uint32_t i = 0; i < 3; ++i) {
    posted.push_back(module_->WriteCacheFile(&s.key, i * 4096, 4096, s.Piece(i), 0));
  }
  posted.push_back(module_->GetFileList(0));
  std::vector<std::uint32_t> types;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 6; ++i) {
    std::unique_ptr<Event> next = sink_.Next(20s);
    ASSERT_NE(next, nullptr);
    types.push_back(HeaderOf(next.get()).type);
    ids.push_back(HeaderOf(next.get()).request_id);
  }
  EXPECT_EQ(types, (std::vector<std::uint32_t>{EVENT_FILE_CREATE, EVENT_FILE_WRITE,
                                               EVENT_FILE_WRITE, EVENT_FILE_WRITE,
                                               EVENT_FILE_COMPLETE, EVENT_INFO_LIST}));
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{posted[0], posted[1], posted[2], posted[3],
                                             posted[3], posted[4]}));
}

TEST_F(Guide, TheWriteBufferIsReadWhenTheWriteIsHandledAndSharedUntilItsRecordGoes) {
  const Sample s(4096, 4096, 1, 3);
  PostOpen(s);
  SharedBuffer buffer = s.Piece(0);
  const std::uint32_t id = module_->WriteCacheFile(&s.key, 0, 4096, buffer, 0);
  EXPECT_EQ(buffer.use_count(), 2);  // the record holds the other reference
  (*buffer)[0] ^= 0xff;               // changed after posting, before handling
  ASSERT_TRUE(Start());
  auto written = Await<CFileWriteEvent>(id);
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->result, 1u);
  EXPECT_EQ(buffer.use_count(), 2);
  written.reset();
  EXPECT_EQ(buffer.use_count(), 1);
  Bytes stored(4096);
  ASSERT_EQ(module_->ReadCacheFileSync(&s.key, 0, 4096, stored.data()), 4096u);
  EXPECT_EQ(stored[0], static_cast<std::uint8_t>(s.content[0] ^ 0xff));
}

TEST_F(Guide, KeysStringsAndListsAreCopiedAtPosting) {
  const Sample s(4096, 4096, 1, 4);
  FileHash key = s.key;
  std::string text = "carried";
  std::vector<FileHash> keys = {test_support::KeyFromSeed(1)};
  const std::uint32_t id = module_->OpenCacheFile(&key, 4096, 4096, 1, text, keys, 0);
  key = test_support::KeyFromSeed(9);
  text = "changed";
  keys.clear();
  ASSERT_TRUE(Start());
  auto opened = Await<CFileCreateEvent>(id);
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(test_support::SameKey(opened->key, s.key));
  EXPECT_EQ(opened->host_string, "carried");
  ASSERT_EQ(opened->host_keys.size(), 1u);
  EXPECT_TRUE(test_support::SameKey(opened->host_keys[0], test_support::KeyFromSeed(1)));
  EXPECT_TRUE(test_support::Exists(dir_.Sub(test_support::InfoName(s.key))));
}

TEST_F(Guide, CompletionFollowsTheCompletingWriteAndEveryLaterWriteButNoReopen) {
  ASSERT_TRUE(Start());
  const Sample s(2 * 4096, 4096, 2, 5);
  ASSERT_NE(Open(s), nullptr);
  ASSERT_EQ(Write(s, 1, 11), 1u);
  EXPECT_EQ(sink_.WaitForCompletion(s.key, 100ms), nullptr);
  ASSERT_EQ(Write(s, 0, 10), 1u);
  auto complete = sink_.WaitForCompletion(s.key, 20s);
  ASSERT_NE(complete, nullptr);
  EXPECT_EQ(complete->context, 10u);
  EXPECT_EQ(complete->result, 1u);
  // A later write to the complete file, accepted or refused, is followed by another.
  ASSERT_EQ(Write(s, 0, 12), 1u);
  EXPECT_NE(sink_.WaitForCompletion(s.key, 20s), nullptr);
  auto refused = Await<CFileWriteEvent>(module_->WriteCacheFile(
      &s.key, 0, 100, boost::make_shared<std::vector<std::uint8_t>>(100), 13));
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->result, 0u);
  EXPECT_NE(sink_.WaitForCompletion(s.key, 20s), nullptr);
  // Reopened (after a close, and after a restart), the file is checked again and sends
  // nothing; its valid bitmap tells.
  ASSERT_NE(Await(module_->CloseCacheFile(&s.key, 0)), nullptr);
  ASSERT_NE(Await(module_->ReadCacheFile(&s.key, 0, 10, 0)), nullptr);
  EXPECT_EQ(sink_.WaitForCompletion(s.key, 300ms), nullptr);
  Restart();
  auto reopened = Open(s);
  ASSERT_NE(reopened, nullptr);
  EXPECT_TRUE(reopened->bitmap.AllSet());
  auto valid = Await<CInfoBitmapEvent>(module_->GetValidBitmap(&s.key, 0));
  ASSERT_NE(valid, nullptr);
  EXPECT_EQ(valid->bitmap.bit_count, 2u);
  EXPECT_TRUE(valid->bitmap.AllSet());
  EXPECT_EQ(sink_.WaitForCompletion(s.key, 300ms), nullptr);
}

// A failed check sends nothing, so a host waits for a fence: a request posted after the
// last write. The completion, when there is one, comes right after the completing
// write's record and before the fence's, so no completion before the fence's record
// means no match; the fence's valid bitmap says the same. A write of wrong bytes, then
// the same piece rewritten right, each followed by a fence.
TEST_F(Guide, ARequestPostedAfterTheLastWriteIsAFenceThatTellsAFailedCheck) {
  ASSERT_TRUE(Start());
  const Sample s(3 * 4096, 4096, 3, 21);
  ASSERT_NE(Open(s), nullptr);
  const SharedBuffer wrong = s.Piece(2);
  (*wrong)[100] ^= 0x01;
  struct Case {
    const char* what;
    SharedBuffer last_piece;
    bool matches;
  };
  const Case cases[] = {{"the last piece wrong", wrong, false},
                        {"the last piece rewritten right", s.Piece(2), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::uint32_t i = 0; i < 2; ++i) module_->WriteCacheFile(&s.key, i * 4096, 4096, s.Piece(i), 0);
    const std::uint32_t last = module_->WriteCacheFile(&s.key, 2 * 4096, 4096, c.last_piece, 0);
    const std::uint32_t fence = module_->GetValidBitmap(&s.key, 0);
    bool completed = false;
    std::unique_ptr<CInfoBitmapEvent> valid;
    while (valid == nullptr) {
      std::unique_ptr<Event> next = sink_.Next(20s);
      ASSERT_NE(next, nullptr) << "the fence's record never came";
      const auto head = HeaderOf(next.get());
      if (head.type == EVENT_FILE_COMPLETE) {
        EXPECT_EQ(head.request_id, last) << "a completion after another request than the last write";
        completed = true;
      } else if (head.request_id == fence) {
        valid = quorbel::host::RecordAs<CInfoBitmapEvent>(std::move(next));
      }
    }
    EXPECT_EQ(completed, c.matches);
    ASSERT_EQ(valid->result, 1u);
    ASSERT_EQ(valid->bitmap.bit_count, 3u);
    EXPECT_EQ(valid->bitmap.CountSetFrom(0), c.matches ? 3u : 0u);
    // Nothing of the fence's batch is left to come.
    EXPECT_EQ(sink_.Next(100ms), nullptr);
  }
}

TEST_F(Guide, ResultZeroMeansTheRequestFoundNoFileOrWasRefused) {
  ASSERT_TRUE(Start());
  const Sample s(3 * 4096, 4096, 3, 6);
  const Sample unknown(4096, 4096, 1, 7);
  // Before the file is opened, a write finds no file.
  EXPECT_EQ(Write(s, 0), 0u);
  auto bad_layout = Await<CFileCreateEvent>(module_->OpenCacheFile(
      &unknown.key, 4096, 0, 1, std::string(), std::vector<FileHash>(), 0));
  ASSERT_NE(bad_layout, nullptr);
  EXPECT_EQ(bad_layout->result, 0u);  // a piece size of 0
  ASSERT_NE(Open(s), nullptr);
  ASSERT_EQ(Write(s, 0), 1u);

  struct Case {
    const char* what;
    std::uint32_t id;
  };
  const Case zero[] = {
      {"write shorter than a piece, not ending at the file size",
       module_->WriteCacheFile(&s.key, 4096, 100, s.Piece(1), 0)},
      {"write without a buffer", module_->WriteCacheFile(&s.key, 4096, 4096, SharedBuffer(), 0)},
      {"write with a buffer shorter than length",
       module_->WriteCacheFile(&s.key, 4096, 4096,
                               boost::make_shared<std::vector<std::uint8_t>>(10), 0)},
      {"close of a key the cache does not hold", module_->CloseCacheFile(&unknown.key, 0)},
      {"have bitmap of an unknown key", module_->GetHaveBitmap(&unknown.key, 0)},
      {"valid bitmap of an unknown key", module_->GetValidBitmap(&unknown.key, 0)},
  };
  for (const Case& c : zero) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Event> record = Await(c.id);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(HeaderOf(record.get()).result, 0u);
  }

  // Reads: an unknown key leaves length and buffer as they were; a read that starts in
  // a missing piece brings a buffer of the asked length, all zero, and length 0.
  auto unknown_read = Await<CFileReadEvent>(module_->ReadCacheFile(&unknown.key, 0, 500, 0));
  ASSERT_NE(unknown_read, nullptr);
  EXPECT_EQ(unknown_read->result, 0u);
  EXPECT_EQ(unknown_read->length, 500u);
  EXPECT_EQ(unknown_read->buffer, nullptr);
  auto gap = Await<CFileReadEvent>(module_->ReadCacheFile(&s.key, 4096, 500, 0));
  ASSERT_NE(gap, nullptr);
  EXPECT_EQ(gap->result, 0u);
  EXPECT_EQ(gap->length, 0u);
  ASSERT_NE(gap->buffer, nullptr);
  EXPECT_EQ(*gap->buffer, Bytes(500, 0));
  // A read running into the gap stops there and still answers 1.
  auto partial = Await<CFileReadEvent>(module_->ReadCacheFile(&s.key, 4000, 500, 0));
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->result, 1u);
  EXPECT_EQ(partial->length, 96u);
  EXPECT_EQ(partial->buffer->size(), 500u);

  Bytes out(100);
  EXPECT_EQ(module_->ReadCacheFileSync(&unknown.key, 0, 100, out.data()), 0u);
  EXPECT_EQ(module_->ReadCacheFileSync(&s.key, 0, 100, nullptr), 0u);
  EXPECT_EQ(module_->GetHaveBitmap(nullptr, 0), 0u);  // a null key posts nothing
}

TEST_F(Guide, ListAlwaysAnswersOneEvenWithoutACacheDirectory) {
  Destroy();
  std::string error;
  module_ = LoadedLibrary().CreateModule(&error);
  ASSERT_NE(module_, nullptr) << error;
  ASSERT_TRUE(Start());  // no SetCachePath
  auto list = Await<CInfoListEvent>(module_->GetFileList(0));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->result, 1u);
  EXPECT_TRUE(list->entries.empty());
  const Sample s(4096, 4096, 1, 8);
  auto opened = Open(s);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->result, 0u);  // nowhere to put it
}

TEST_F(Guide, SizeLimitIsMebibytesZeroEvictsEverythingTheLargestNothing) {
  ASSERT_TRUE(Start());
  const Sample a(600 << 10, 64 << 10, 1, 10);
  const Sample b(600 << 10, 64 << 10, 1, 11);
  ASSERT_NE(Open(a), nullptr);
  WriteAll(a);
  ASSERT_NE(Open(b), nullptr);
  WriteAll(b);
  // 1200 KiB against 1 MiB: after the next batch, one of the two is evicted, files and
  // all. (The declared sizes count from the open on: under this limit from the start,
  // opening b would already have evicted one of them.)
  module_->SetCacheSize(1);
  List();
  EXPECT_EQ(Known(a.key) + Known(b.key), 1u);
  EXPECT_NE(OnDisk(a.key), OnDisk(b.key));
  module_->SetCacheSize(0);
  List();
  EXPECT_EQ(Known(a.key) + Known(b.key), 0u);
  EXPECT_FALSE(OnDisk(a.key) || OnDisk(b.key));
  module_->SetCacheSize(0xffffffffu);
  for (std::uint32_t seed = 20; seed < 23; ++seed) {
    const Sample c(600 << 10, 64 << 10, 1, seed);
    ASSERT_NE(Open(c), nullptr);
    WriteAll(c);
  }
  EXPECT_EQ(List().size(), 3u);
}

TEST_F(Guide, TheDeclaredSizeCountsFromTheOpenOnNotTheBytesStored) {
  ASSERT_TRUE(Start(1));
  const Sample a(600 << 10, 64 << 10, 1, 12);
  const Sample b(600 << 10, 64 << 10, 1, 13);
  ASSERT_NE(Open(a), nullptr);
  ASSERT_NE(Open(b), nullptr);  // nothing written to either
  List();
  EXPECT_EQ(Known(a.key) + Known(b.key), 1u);
}

TEST_F(Guide, FilesOfAnEarlierRunCountOnlyOnceTheCacheHasSeenThem) {
  ASSERT_TRUE(Start());
  const Sample a(600 << 10, 64 << 10, 1, 30);
  const Sample b(600 << 10, 64 << 10, 1, 31);
  for (const Sample* s : {&a, &b}) {
    ASSERT_NE(Open(*s), nullptr);
    WriteAll(*s);
  }
  Restart(1);
  // Passes of the run loop go by: nothing is counted, nothing evicted.
  const Sample other(4096, 4096, 1, 32);
  EXPECT_EQ(Known(other.key), 0u);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(OnDisk(a.key) && OnDisk(b.key));
  // The list brings both in (and reports both); the size-limit step after it evicts one.
  EXPECT_EQ(List().size(), 2u);
  EXPECT_EQ(List().size(), 1u);
  EXPECT_NE(OnDisk(a.key), OnDisk(b.key));
}

TEST_F(Guide, TheSizeLimitStepHasRunOnceARequestPostedAfterAnAnswerIsAnswered) {
  ASSERT_TRUE(Start());
  const Sample a(600 << 10, 64 << 10, 1, 40);
  const Sample b(600 << 10, 64 << 10, 1, 41);
  for (const Sample* s : {&a, &b}) {
    ASSERT_NE(Open(*s), nullptr);
    WriteAll(*s);
  }
  // A lowered limit: once the barrier returns, the eviction it calls for is on disk,
  // without any request about the files themselves.
  module_->SetCacheSize(1);
  ASSERT_TRUE(quorbel::host::WaitForSizeLimitStep(*module_, sink_, 20s));
  EXPECT_NE(OnDisk(a.key), OnDisk(b.key));
  const bool a_stayed = OnDisk(a.key);

  // Files a list brings in: the list is answered before the step that evicts.
  module_->SetCacheSize(0xffffffffu);
  const Sample c(600 << 10, 64 << 10, 1, 42);
  ASSERT_NE(Open(c), nullptr);
  WriteAll(c);
  Restart(1);
  EXPECT_EQ(List().size(), 2u);
  ASSERT_TRUE(quorbel::host::WaitForSizeLimitStep(*module_, sink_, 20s));
  EXPECT_EQ(int{OnDisk(a_stayed ? a.key : b.key)} + int{OnDisk(c.key)}, 1);
}

TEST_F(Guide, ChangingTheCachePathLeavesFilesTheCacheHoldsWhereTheyAre) {
  ASSERT_TRUE(Start());
  const std::string second = dir_.Sub("second");
  const Sample held(2 * 4096, 4096, 2, 40);
  const Sample fresh(4096, 4096, 1, 41);
  ASSERT_NE(Open(held), nullptr);
  ASSERT_EQ(Write(held, 0), 1u);
  ASSERT_EQ(module_->SetCachePath(second.c_str()), 1);
  ASSERT_EQ(Write(held, 1), 1u);
  ASSERT_NE(Open(fresh), nullptr);
  EXPECT_TRUE(test_support::Exists(dir_.Sub(test_support::DataName(held.key))));
  EXPECT_FALSE(test_support::Exists(second + "/" + test_support::DataName(held.key)));
  EXPECT_TRUE(test_support::Exists(second + "/" + test_support::DataName(fresh.key)));
  EXPECT_EQ(List().size(), 2u);  // the table holds both
}

TEST_F(Guide, RecordsAndReadBuffersOutliveTheModule) {
  ASSERT_TRUE(Start());
  const Sample s(4096, 4096, 1, 50);
  ASSERT_NE(Open(s), nullptr);
  WriteAll(s);
  auto read = Await<CFileReadEvent>(module_->ReadCacheFile(&s.key, 0, 4096, 0));
  ASSERT_NE(read, nullptr);
  SharedBuffer bytes = read->buffer;
  Destroy();  // Uninit and DestroyModule; the library stays loaded
  EXPECT_EQ(*read->buffer, s.content);
  read.reset();
  EXPECT_EQ(*bytes, s.content);
}

TEST_F(Guide, ReadCacheFileSyncNeedsOnlyACachePath) {
  ASSERT_TRUE(Start());
  const Sample s(3 * 4096, 4096, 3, 60);
  ASSERT_NE(Open(s), nullptr);
  WriteAll(s);
  Destroy();
  ASSERT_TRUE(Create());  // no Init
  Bytes out(s.size());
  EXPECT_EQ(module_->ReadCacheFileSync(&s.key, 0, s.size(), out.data()), s.size());
  EXPECT_EQ(out, s.content);
}

TEST_F(Guide, AnEmptyFileIsCompleteAtOnceAndNotKeptAcrossRuns) {
  ASSERT_TRUE(Start());
  const Sample empty(0, 4096, 1, 70);
  EXPECT_TRUE(test_support::SameKey(empty.key, quorbel::host::EmptyContentKey()));
  auto opened = Open(empty);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->result, 1u);
  EXPECT_EQ(opened->bitmap.bit_count, 0u);
  auto written = Await<CFileWriteEvent>(module_->WriteCacheFile(
      &empty.key, 0, 0, boost::make_shared<std::vector<std::uint8_t>>(), 0));
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->result, 0u);  // no byte stored...
  EXPECT_NE(sink_.WaitForCompletion(empty.key, 20s), nullptr);  // ...but complete
  Restart();
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(Known(empty.key), 0u);
}

TEST_F(Guide, CloseSavesTheFileWhichStaysInTheCache) {
  ASSERT_TRUE(Start());
  const Sample s(2 * 4096, 4096, 2, 80);
  ASSERT_NE(Open(s), nullptr);
  ASSERT_EQ(Write(s, 0), 1u);
  auto closed = Await(module_->CloseCacheFile(&s.key, 0));
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(HeaderOf(closed.get()).result, 1u);
  EXPECT_EQ(List().size(), 1u);
  Bytes out(4096);
  EXPECT_EQ(module_->ReadCacheFileSync(&s.key, 0, 4096, out.data()), 4096u);  // reopened
}

TEST_F(Guide, AClosedCompleteFileIsCheckedAgainWhenReopened) {
  ASSERT_TRUE(Start());
  const Sample s(2 * 4096, 4096, 2, 81);
  ASSERT_NE(Open(s), nullptr);
  WriteAll(s);
  ASSERT_NE(sink_.WaitForCompletion(s.key, 20s), nullptr);
  ASSERT_NE(Await(module_->CloseCacheFile(&s.key, 0)), nullptr);
  // Changed behind the cache's back while closed: the read that reopens it checks it.
  Bytes stored = test_support::ReadAll(dir_.Sub(test_support::DataName(s.key)));
  stored[5] ^= 1;
  test_support::WriteAll(dir_.Sub(test_support::DataName(s.key)), stored);
  Bytes out(10);
  EXPECT_EQ(module_->ReadCacheFileSync(&s.key, 0, 10, out.data()), 10u);  // have is full
  auto valid = Await<CInfoBitmapEvent>(module_->GetValidBitmap(&s.key, 0));
  ASSERT_NE(valid, nullptr);
  EXPECT_EQ(valid->bitmap.bit_count, 2u);
  EXPECT_EQ(valid->bitmap.CountSetFrom(0), 0u);
}

// ---------------------------------------------------------------------------
// One owner per cache directory, seen as a host sees it: through the lock file and the
// host helper's FindCacheOwner (whose own try of the lock conflicts with the module's
// even within this process, as a second process's would).

using quorbel::host::CacheOwner;

CacheOwner::State OwnerState(const std::string& dir) {
  return quorbel::host::FindCacheOwner(dir).state;
}

std::string TextOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST_F(Guide, TheModuleOwnsItsCacheDirectoryUntilDestroyModule) {
  // SetUp's SetCachePath took the lock: the file names this process.
  const std::string lock = dir_.Sub(CACHE_LOCK_FILE_NAME);
  const CacheOwner owner = quorbel::host::FindCacheOwner(dir_.path());
  EXPECT_EQ(owner.state, CacheOwner::State::kHeld);
  EXPECT_EQ(owner.pid, static_cast<std::uint64_t>(::getpid()));
  EXPECT_EQ(TextOf(test_support::ReadAll(lock)), std::to_string(::getpid()) + "\n");

  // The scan leaves the lock file and the host helper's settings file alone.
  quorbel::host::CacheSettings settings;
  settings.size_limit = std::uint64_t{64} << 20;
  std::string error;
  ASSERT_TRUE(quorbel::host::WriteCacheSettings(dir_.path(), settings, &error)) << error;
  ASSERT_TRUE(Start());
  const Sample s(4096, 4096, 1, 100);
  ASSERT_NE(Open(s), nullptr);
  EXPECT_EQ(List().size(), 1u);
  EXPECT_TRUE(test_support::Exists(lock));
  quorbel::host::CacheSettings read;
  EXPECT_EQ(quorbel::host::ReadCacheSettings(dir_.path(), &read, &error),
            quorbel::host::SettingsStatus::kOk)
      << error;
  EXPECT_EQ(read.size_limit, settings.size_limit);

  // Uninit keeps the directory; DestroyModule lets it go and empties the file.
  module_->Uninit();
  EXPECT_EQ(OwnerState(dir_.path()), CacheOwner::State::kHeld) << "Uninit let go of it";
  Destroy();
  EXPECT_EQ(OwnerState(dir_.path()), CacheOwner::State::kFree);
  EXPECT_EQ(TextOf(test_support::ReadAll(lock)), "");
  // The library reads no limit from the settings file: that is the host's to apply.
  ASSERT_TRUE(Create());
  EXPECT_EQ(module_->GetCacheSize(), 600u);
}

TEST_F(Guide, SetCachePathRefusesADirectoryHeldElsewhereOrWithAnUnusableLockFile) {
  const std::string held = dir_.Sub("held");
  fs::create_directories(held);
  const std::string held_lock = held + "/" + CACHE_LOCK_FILE_NAME;
  // Held as another process's module would hold it.
  const int fd = ::open(held_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(module_->SetCachePath(held.c_str()), 0);
  EXPECT_EQ(module_->GetCachePath(), dir_.path());
  EXPECT_EQ(OwnerState(dir_.path()), CacheOwner::State::kHeld) << "the refusal let go";
  ::close(fd);

  // Entries under the lock file's name that are no plain file: refused at once.
  struct Unusable {
    const char* what;
    std::function<bool(const std::string& entry)> plant;
  };
  const Unusable cases[] = {
      {"a directory", [](const std::string& e) { return fs::create_directory(e); }},
      {"a FIFO", [](const std::string& e) { return ::mkfifo(e.c_str(), 0600) == 0; }},
      {"a symbolic link to a lock file",
       [&](const std::string& e) { return ::symlink(held_lock.c_str(), e.c_str()) == 0; }},
  };
  int n = 0;
  for (const Unusable& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string other = dir_.Sub("unusable" + std::to_string(n++));
    fs::create_directories(other);
    ASSERT_TRUE(c.plant(other + "/" + CACHE_LOCK_FILE_NAME));
    EXPECT_EQ(module_->SetCachePath(other.c_str()), 0);
    EXPECT_EQ(module_->GetCachePath(), dir_.path());
  }

  // Free now: accepted. With the worker stopped and nothing in the cache's table, the
  // directory left behind is free at once.
  EXPECT_EQ(module_->SetCachePath(held.c_str()), 1);
  EXPECT_EQ(OwnerState(held), CacheOwner::State::kHeld);
  EXPECT_EQ(OwnerState(dir_.path()), CacheOwner::State::kFree);
}

TEST_F(Guide, ADirectoryMovedAwayFromWhileTheCacheHoldsFilesStaysOwnedUntilUninit) {
  const std::string second = dir_.Sub("second");
  ASSERT_TRUE(Start());
  const Sample s(4096, 4096, 1, 101);
  ASSERT_NE(Open(s), nullptr);
  WriteAll(s);
  // While the worker runs.
  ASSERT_EQ(module_->SetCachePath(second.c_str()), 1);
  EXPECT_EQ(OwnerState(dir_.path()), CacheOwner::State::kHeld);
  EXPECT_EQ(OwnerState(second), CacheOwner::State::kHeld);
  module_->Uninit();
  EXPECT_EQ(OwnerState(dir_.path()), CacheOwner::State::kFree);
  EXPECT_EQ(OwnerState(second), CacheOwner::State::kHeld);

  // Stopped, with a file a synchronous read brought into the table.
  ASSERT_EQ(module_->SetCachePath(dir_.path().c_str()), 1);
  EXPECT_EQ(OwnerState(second), CacheOwner::State::kFree);
  Bytes out(4096);
  ASSERT_EQ(module_->ReadCacheFileSync(&s.key, 0, 4096, out.data()), 4096u);
  ASSERT_EQ(module_->SetCachePath(second.c_str()), 1);
  EXPECT_EQ(OwnerState(dir_.path()), CacheOwner::State::kHeld);
  module_->Uninit();
  EXPECT_EQ(OwnerState(dir_.path()), CacheOwner::State::kFree);
}

// ---------------------------------------------------------------------------
// The hashing threads of the content check, counted as threads of this process.

std::size_t ThreadsOfThisProcess() {
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    (void)task;
    ++count;
  }
  return count;
}

// Polls until the process has expected threads (a joined thread may stay listed for a
// moment); the last count seen.
std::size_t AwaitThreadCount(std::size_t expected) {
  std::size_t count = ThreadsOfThisProcess();
  for (int i = 0; i < 500 && count != expected; ++i) {
    std::this_thread::sleep_for(10ms);
    count = ThreadsOfThisProcess();
  }
  return count;
}

// The count once threads that are ending have gone: unchanged for 100 ms.
std::size_t SettledThreadCount() {
  std::size_t count = ThreadsOfThisProcess();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = ThreadsOfThisProcess();
    if (now == count) break;
    count = now;
  }
  return count;
}

unsigned ThreadsThisProcessMayRunOn() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// Sets an environment variable for a test, and puts back what it was.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~ScopedEnvironment() { Set(saved_ ? saved_->c_str() : nullptr); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  void Set(const char* value) {
    if (value != nullptr) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* const name_;
  std::optional<std::string> saved_;
};

TEST_F(Guide, TheCheckHashesOnTheThreadsQuorbelCheckThreadsNamesJoinedAtUninit) {
  ScopedEnvironment environment("QUORBEL_CHECK_THREADS");
  const unsigned usual = std::min(ThreadsThisProcessMayRunOn(), 8u);
  const struct {
    const char* value;  // null: not set
    unsigned threads;   // hashing threads in all, the worker included
  } cases[] = {
      {"3", 3}, {"1", 1}, {"12", 12}, {nullptr, usual}, {"0", usual}, {"65", usual}, {"two", usual},
  };
  // A thread made and joined first: a run-time that starts a helper thread of its own
  // with the process's first thread (ThreadSanitizer does) has it by now.
  std::thread([] {}).join();
  std::uint32_t seed = 120;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "not set");
    environment.Set(c.value);
    Destroy();
    ASSERT_TRUE(Create());
    const std::size_t idle = SettledThreadCount();
    ASSERT_TRUE(Start());
    EXPECT_EQ(AwaitThreadCount(idle + 1), idle + 1) << "the worker";
    // More than one hashing block in several chunks: a check the pool shares out.
    const Sample s((2u << 20) + 100, 256u << 10, 1, seed++);
    ASSERT_NE(Open(s), nullptr);
    WriteAll(s);
    ASSERT_NE(sink_.WaitForCompletion(s.key, 20s), nullptr);
    EXPECT_EQ(AwaitThreadCount(idle + c.threads), idle + c.threads);
    module_->Uninit();
    EXPECT_EQ(AwaitThreadCount(idle), idle) << "the worker and the hashing threads stay";
  }
}

// ---------------------------------------------------------------------------
// The budget of open data files.

// Lowers the soft descriptor limit for its lifetime.
class SoftDescriptorLimit {
 public:
  explicit SoftDescriptorLimit(rlim_t soft) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~SoftDescriptorLimit() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
  SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Descriptors of this process open on data files in dir.
std::size_t OpenDataFilesIn(const std::string& dir) {
  const std::string prefix = fs::canonical(dir).string() + "/";
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (ec || target.rfind(prefix, 0) != 0 || target.size() < prefix.size() + 4) continue;
    if (target.compare(target.size() - 4, 4, ".dat") == 0) ++count;
  }
  return count;
}

TEST_F(Guide, OpenDataFilesStayWithinAQuarterOfTheDescriptorLimitAndAtMost256) {
  rlimit limits{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
  std::uint32_t seed = 2000;
  for (const rlim_t soft : {rlim_t{256}, rlim_t{2048}}) {
    SCOPED_TRACE(testing::Message() << "descriptor limit " << soft);
    if (limits.rlim_max != RLIM_INFINITY && limits.rlim_max < soft) {
      std::printf("the hard descriptor limit %llu is below %llu: case left out\n",
                  static_cast<unsigned long long>(limits.rlim_max),
                  static_cast<unsigned long long>(soft));
      continue;
    }
    SoftDescriptorLimit lowered(soft);
    ASSERT_TRUE(lowered.ok());
    Restart();  // the budget is taken from the limit when the module starts
    const std::size_t budget = std::min<std::size_t>(soft / 4, 256);
    std::vector<Sample> files;
    for (std::size_t i = 0; i < budget + 8; ++i) files.emplace_back(4096, 4096, 1, seed++);
    std::vector<std::uint32_t> ids;
    for (const Sample& f : files) {
      ids.push_back(PostOpen(f));
      ids.push_back(module_->WriteCacheFile(&f.key, 0, 4096, f.Piece(0), 0));
    }
    for (std::uint32_t id : ids) {
      std::unique_ptr<Event> record = Await(id);
      ASSERT_NE(record, nullptr);
      ASSERT_EQ(HeaderOf(record.get()).result, 1u) << "request " << id;
    }
    EXPECT_EQ(OpenDataFilesIn(dir_.path()), budget);
    // Every file reads back, those whose handle went for the budget included.
    for (const Sample& f : files) {
      Bytes out(4096);
      ASSERT_EQ(module_->ReadCacheFileSync(&f.key, 0, 4096, out.data()), 4096u);
      ASSERT_EQ(out, f.content);
    }
    EXPECT_EQ(OpenDataFilesIn(dir_.path()), budget);
  }
}

}  // namespace
