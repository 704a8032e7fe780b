// The module's entry points, lifecycle, configuration and request posting.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "module/quorbel_module.h"
#include "quorbel/quorbel.h"
#include "recording_sink.h"

namespace quorbel {
namespace {

using test::RecordingSink;

// Builds a repeatable 20-byte key from a seed. The sum is worked out in int and the cast keeps its
// low eight bits, so KeyOf(1) begins 31, 38, 45, and KeyOf(100) begins with 28 (3100 modulo 256).
// Because 31 is odd, two different seeds always differ in the first byte already, so keys of
// different seeds never collide.
FileHash KeyOf(std::uint8_t seed) {
  FileHash key{};
  for (int i = 0; i < 20; ++i) key.bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return key;
}

// The returned buffer has a single reference, which the tests that check use_count() take as their
// starting point.
SharedBuffer Bytes(std::size_t size, std::uint8_t value) {
  return SharedBuffer(new std::vector<std::uint8_t>(size, value));
}

// Owns a directory for the length of one test. If it can't be made, path_ stays empty; the fixture
// checks for that before it does anything else.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/quorbel-module-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    // The overload taking an error code reports a failed removal through it, so a leftover file
    // does not make this destructor throw.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Each test gets the process's one module through the exported functions and gives it
// back at the end.
class ModuleTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes the framework skip the test body but still run TearDown, which is
  // why TearDown copes with a null module_.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(CreateModule(MODULE_INTERFACE_VERSION, &module_), 0);
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    // Tests that destroy the module themselves set module_ to null, and this check then prevents a
    // second destroy. Uninit runs while sink_ is still alive, since the worker delivers records to
    // it and the fixture's members go only after TearDown.
    if (module_ != nullptr) {
      module_->Uninit();
      EXPECT_EQ(DestroyModule(MODULE_INTERFACE_VERSION, module_), 0);
    }
  }

  // Reaches the center behind the interface, for values that IQuorbel does not expose. The cast is
  // unchecked and relies on module_ being the object CreateModule gave out, so it must not be
  // null.
  CQuorbelEventCenter& Center() { return static_cast<CQuorbelModule*>(module_)->CenterForTesting(); }

  // Sets the directory first and then starts the worker with the fixture's sink. A failed ASSERT
  // leaves only this helper, not the test that called it.
  void StartIn(const std::string& dir) {
    ASSERT_EQ(module_->SetCachePath(dir.c_str()), 1);
    ASSERT_EQ(module_->Init(0, &sink_, 0, 0), 1);
  }

  TempDir dir_;
  IQuorbel* module_ = nullptr;
  RecordingSink sink_;
};

// ---------------------------------------------------------------------------
// Entry points

TEST_F(ModuleTest, CreateModuleRefusesOtherVersionsASecondModuleAndNullOut) {
  // A recognisable non-null value that is never dereferenced. If it is still in out after a
  // refused call, CreateModule did not write to the output, not even a null.
  IQuorbel* const sentinel = reinterpret_cast<IQuorbel*>(0x1234);
  IQuorbel* out = sentinel;
  EXPECT_EQ(CreateModule(4, &out), 1);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(CreateModule(7, &out), 1);
  EXPECT_EQ(out, sentinel);
  // One module lives already (the fixture's).
  EXPECT_EQ(CreateModule(MODULE_INTERFACE_VERSION, &out), 1);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(CreateModule(MODULE_INTERFACE_VERSION, nullptr), 1);
  // The live module is untouched.
  EXPECT_EQ(module_->GetCacheSize(), 600u);
}

TEST_F(ModuleTest, VersionFourFirstThenFive) {
  // The fixture's module has to go first, because a second one is refused while it lives, and the
  // refusal of version 4 below would then prove nothing about the version.
  ASSERT_EQ(DestroyModule(MODULE_INTERFACE_VERSION, module_), 0);
  module_ = nullptr;
  IQuorbel* const sentinel = reinterpret_cast<IQuorbel*>(0x1234);
  IQuorbel* out = sentinel;
  EXPECT_EQ(CreateModule(4, &out), 1);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(CreateModule(MODULE_INTERFACE_VERSION, &out), 0);
  EXPECT_NE(out, sentinel);
  // Handing the new module to the fixture lets TearDown destroy it.
  module_ = out;
}

TEST_F(ModuleTest, DestroyModuleRefusesWrongVersionNullAndForeignPointers) {
  EXPECT_EQ(DestroyModule(6, module_), 1);
  EXPECT_EQ(DestroyModule(4, module_), 1);
  EXPECT_EQ(DestroyModule(MODULE_INTERFACE_VERSION, nullptr), 1);
  // The address belongs to no object, so the refusal has to come from comparing the pointer, not
  // from reading through it.
  EXPECT_EQ(DestroyModule(MODULE_INTERFACE_VERSION, reinterpret_cast<IQuorbel*>(0x1234)), 1);
  // Still the live, usable module.
  EXPECT_EQ(module_->SetCacheSize(7), 1);
  EXPECT_EQ(module_->GetCacheSize(), 7u);
}

TEST_F(ModuleTest, DestroyTwiceThenCreateGivesAFreshModule) {
  ASSERT_EQ(module_->SetCachePath(dir_.path().c_str()), 1);
  ASSERT_EQ(module_->SetCacheSize(5), 1);
  const FileHash key = KeyOf(1);
  // Two requests move the id counter on to 3. The id 1 at the end of the test therefore shows that
  // the new module counts from the start.
  EXPECT_EQ(module_->GetHaveBitmap(&key, 0), 1u);
  EXPECT_EQ(module_->GetHaveBitmap(&key, 0), 2u);

  IQuorbel* old = module_;
  EXPECT_EQ(DestroyModule(MODULE_INTERFACE_VERSION, old), 0);
  // This repeat must come before the next CreateModule, which might place the new module at the
  // same address and so make the old pointer match again.
  EXPECT_EQ(DestroyModule(MODULE_INTERFACE_VERSION, old), 1);
  module_ = nullptr;

  ASSERT_EQ(CreateModule(MODULE_INTERFACE_VERSION, &module_), 0);
  EXPECT_EQ(module_->GetCacheSize(), 600u);
  EXPECT_EQ(module_->GetCachePath(), "");
  EXPECT_EQ(module_->GetFileList(0), 1u);
}

// ---------------------------------------------------------------------------
// Lifecycle

TEST_F(ModuleTest, InitNullSinkThenSinkThenAgain) {
  ASSERT_EQ(module_->SetCachePath(dir_.path().c_str()), 1);
  // Init returns 0 when it refuses. A null sink leaves the module startable, so the next call
  // succeeds, and the third is refused because the module is already running.
  EXPECT_EQ(module_->Init(1, nullptr, 3, 4), 0);
  EXPECT_EQ(module_->Init(1, &sink_, 3, 4), 1);
  EXPECT_EQ(module_->Init(1, &sink_, 3, 4), 0);
  // The one worker answers each request once.
  EXPECT_EQ(module_->GetFileList(9), 1u);
  ASSERT_TRUE(sink_.WaitForCount(1));
  // Waiting for one record can't show that no second one follows. The pause gives a surplus worker
  // time to answer too, which would raise the count to 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sink_.Count(), 1u);
  EXPECT_EQ(module_->Uninit(), 1);
}

TEST_F(ModuleTest, UninitOfANeverStartedModuleReturnsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  // Both calls share the 500 ms limit, so a single waiting stop would already exceed it.
  EXPECT_EQ(module_->Uninit(), 1);
  EXPECT_EQ(module_->Uninit(), 1);
  // No stop wait happens when there is no worker (a stop that waits lasts 1000 ms).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(ModuleTest, InitAfterUninitStartsAgain) {
  StartIn(dir_.path());
  EXPECT_EQ(module_->Uninit(), 1);
  // The directory is not set again: it survives Uninit, as does the module itself.
  EXPECT_EQ(module_->Init(0, &sink_, 0, 0), 1);
  EXPECT_EQ(module_->GetFileList(0), 1u);
  EXPECT_TRUE(sink_.WaitForCount(1));
}

// ---------------------------------------------------------------------------
// Configuration

TEST_F(ModuleTest, SizeLimitIsMegabytesTimesTwoToTheTwentyInSixtyFourBits) {
  EXPECT_EQ(module_->GetCacheSize(), 600u);
  struct Case {
    std::uint32_t megabytes;
    std::uint64_t bytes;
  };
  // 4096 megabytes is exactly 2 to the 32nd bytes, the first size that a 32-bit product would turn
  // into 0. The last case needs 52 bits.
  const Case cases[] = {{0, 0},
                        {1, 1048576},
                        {4096, 4294967296ull},
                        {0xffffffffu, 0xffffffffull << 20}};
  for (const Case& c : cases) {
    EXPECT_EQ(module_->SetCacheSize(c.megabytes), 1);
    EXPECT_EQ(module_->GetCacheSize(), c.megabytes);
    // No Init has run, so this also shows that SetCacheSize passes the limit to the center at
    // once.
    EXPECT_EQ(Center().GetSizeLimitForTesting(), c.bytes) << c.megabytes;
  }
}

TEST_F(ModuleTest, InitHandsTheStoredLimitAndDirectoryToTheCenter) {
  ASSERT_EQ(module_->SetCacheSize(3), 1);
  ASSERT_EQ(module_->SetCachePath(dir_.path().c_str()), 1);
  ASSERT_EQ(module_->Init(0, &sink_, 0, 0), 1);
  EXPECT_EQ(Center().GetSizeLimitForTesting(), 3ull << 20);
  EXPECT_EQ(Center().GetCacheDirectoryForTesting(), dir_.path());
}

TEST_F(ModuleTest, CachePathFreshAcceptedAndAfterAFailedSet) {
  EXPECT_EQ(module_->GetCachePath(), "");

  // Neither a nor b exists yet, so success means that SetCachePath creates the whole chain.
  const std::string good = dir_.path() + "/a/b/";
  EXPECT_EQ(module_->SetCachePath(good.c_str()), 1);
  EXPECT_EQ(module_->GetCachePath(), good);  // the text as passed, separator included
  EXPECT_EQ(Center().GetCacheDirectoryForTesting(), good);
  struct stat st;
  ASSERT_EQ(stat((dir_.path() + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A path below a regular file cannot be created.
  { std::ofstream(dir_.path() + "/file") << "x"; }
  const std::string bad = dir_.path() + "/file/cache";
  // Both failing calls return 0 and must leave the earlier directory in force, in the module as
  // well as in the center.
  EXPECT_EQ(module_->SetCachePath(bad.c_str()), 0);
  EXPECT_EQ(module_->SetCachePath(nullptr), 0);
  EXPECT_EQ(module_->GetCachePath(), good);
  EXPECT_EQ(Center().GetCacheDirectoryForTesting(), good);
}

TEST_F(ModuleTest, ReservedOperationsReturnTheirFixedValues) {
  EXPECT_EQ(module_->ReservedA(), 0);
  EXPECT_EQ(module_->ReservedB(), 1);
  EXPECT_EQ(module_->ReservedC(0, 0, 0, 0, 0), 1);
  EXPECT_EQ(module_->ReservedC(1, 2, 3, 4, 0xffffffffu), 1);
  EXPECT_EQ(module_->ReservedD(0, 0, 0), 1);
  EXPECT_EQ(module_->ReservedD(0xffffffffu, 7, 9), 1);
  // None of them changes anything or takes a request id.
  EXPECT_EQ(module_->GetCacheSize(), 600u);
  EXPECT_EQ(module_->GetCachePath(), "");
  EXPECT_EQ(module_->GetFileList(0), 1u);
}

// ---------------------------------------------------------------------------
// Request ids and posting

using Poster = std::function<std::uint32_t(IQuorbel*, const FileHash*)>;

// One way of posting a request, with the event type its record must carry when it comes back.
struct Kind {
  const char* name;
  std::uint32_t type;
  Poster post;
};

// The order matters: the contexts run from 11 to 17 in step with the index, and
// IdsCountAcrossKindsAndSyncReadsTakeNone expects 11 + i for entry i. A new kind goes at the end
// with the next context. List is the one entry that ignores its key.
const Kind kKinds[] = {
    {"Open", EVENT_FILE_CREATE,
     [](IQuorbel* m, const FileHash* k) { return m->OpenCacheFile(k, 100, 16, 2, "", {}, 11); }},
    {"Close", EVENT_FILE_CLOSE,
     [](IQuorbel* m, const FileHash* k) { return m->CloseCacheFile(k, 12); }},
    {"Read", EVENT_FILE_READ,
     [](IQuorbel* m, const FileHash* k) { return m->ReadCacheFile(k, 0, 16, 13); }},
    {"Write", EVENT_FILE_WRITE,
     [](IQuorbel* m, const FileHash* k) { return m->WriteCacheFile(k, 0, 16, Bytes(16, 1), 14); }},
    {"Valid", EVENT_VALID_BITMAP,
     [](IQuorbel* m, const FileHash* k) { return m->GetValidBitmap(k, 15); }},
    {"Have", EVENT_HAVE_BITMAP,
     [](IQuorbel* m, const FileHash* k) { return m->GetHaveBitmap(k, 16); }},
    {"List", EVENT_INFO_LIST,
     [](IQuorbel* m, const FileHash*) { return m->GetFileList(17); }},
};

// Each kind runs with its own fixture and so with a new module, which is why every one of them can
// expect the id 1.
class FirstRequest : public ModuleTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(FirstRequest, OfAnyKindIsOne) {
  const FileHash key = KeyOf(2);
  EXPECT_EQ(GetParam().post(module_, &key), 1u);
  EXPECT_EQ(GetParam().post(module_, &key), 2u);
}

// The framework builds test names from these strings, so they must be unique and contain only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Kinds, FirstRequest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleTest, IdsCountAcrossKindsAndSyncReadsTakeNone) {
  ASSERT_EQ(module_->SetCachePath(dir_.path().c_str()), 1);
  const FileHash key = KeyOf(3);
  std::uint8_t buffer[16];
  std::uint32_t expected = 1;
  for (const Kind& kind : kKinds) {
    // A synchronous read sits before each post. If it used up an id, the post after it would
    // return one more than expected.
    EXPECT_EQ(module_->ReadCacheFileSync(&key, 0, sizeof buffer, buffer), 0u);
    EXPECT_EQ(kind.post(module_, &key), expected) << kind.name;
    ++expected;
  }

  // Posted before Init: delivered after it, in posting order, with those ids.
  ASSERT_EQ(module_->Init(0, &sink_, 0, 0), 1);
  ASSERT_TRUE(sink_.WaitForCount(std::size(kKinds)));
  auto records = sink_.Take();
  ASSERT_EQ(records.size(), std::size(kKinds));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(EventType(records[i].get()), kKinds[i].type);
    EXPECT_EQ(RecordHeadOf(records[i].get()).request_id, i + 1);
    // For example, the Read entry at index 2 comes back with id 3 and context 13.
    EXPECT_EQ(RecordHeadOf(records[i].get()).context, 11 + i);
  }
}

TEST_F(ModuleTest, IdCounterWrapsToOneAndNeverIssuesZero) {
  // Zero is what a refused post returns, so it can't serve as an id. The counter therefore steps
  // from 0xffffffff straight to 1.
  static_cast<CQuorbelModule*>(module_)->SetNextRequestIdForTesting(0xffffffffu);
  EXPECT_EQ(module_->GetFileList(0), 0xffffffffu);
  EXPECT_EQ(module_->GetFileList(0), 1u);
  EXPECT_EQ(module_->GetFileList(0), 2u);
}

TEST_F(ModuleTest, NullKeyPostsNothingAndTakesNoId) {
  for (const Kind& kind : kKinds) {
    // The file list takes no key, so a null one does not make it fail.
    if (kind.type == EVENT_INFO_LIST) continue;
    EXPECT_EQ(kind.post(module_, nullptr), 0u) << kind.name;
  }
  std::uint8_t buffer[4];
  const FileHash key = KeyOf(4);
  EXPECT_EQ(module_->ReadCacheFileSync(nullptr, 0, 4, buffer), 0u);
  EXPECT_EQ(module_->ReadCacheFileSync(&key, 0, 4, nullptr), 0u);
  // Getting id 1 here proves that none of the refused calls above advanced the counter.
  EXPECT_EQ(module_->GetFileList(5), 1u);

  StartIn(dir_.path());
  ASSERT_TRUE(sink_.WaitForCount(1));
  // Leaves time for a wrongly queued record to arrive before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto records = sink_.Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(EventType(records[0].get()), EVENT_INFO_LIST);
}

TEST_F(ModuleTest, RecordsQueuedAtUninitAreDestroyedUndelivered) {
  ASSERT_EQ(module_->SetCachePath(dir_.path().c_str()), 1);
  const FileHash key = KeyOf(5);
  SharedBuffer buffer = Bytes(64, 7);
  EXPECT_EQ(module_->WriteCacheFile(&key, 0, 64, buffer, 0), 1u);
  // One reference is the local variable, the other belongs to the record waiting in the queue, as
  // no worker has been started.
  EXPECT_EQ(buffer.use_count(), 2);
  EXPECT_EQ(module_->Uninit(), 1);
  // The queued record is gone, and its reference with it.
  EXPECT_EQ(buffer.use_count(), 1);

  ASSERT_EQ(module_->Init(0, &sink_, 0, 0), 1);
  // The counter is not reset by Uninit: id 1 went to the discarded write, so this request gets 2,
  // and it is the only record delivered.
  EXPECT_EQ(module_->GetFileList(0), 2u);
  ASSERT_TRUE(sink_.WaitForCount(1));
  auto records = sink_.Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(RecordHeadOf(records[0].get()).request_id, 2u);
}

TEST_F(ModuleTest, WriteRecordHoldsOneReferenceUntilTheHostDeletesIt) {
  StartIn(dir_.path());
  const FileHash key = KeyOf(6);  // no such file: the write fails, the record comes back
  SharedBuffer buffer = Bytes(32, 9);
  ASSERT_EQ(buffer.use_count(), 1);
  const std::uint32_t id = module_->WriteCacheFile(&key, 0, 32, buffer, 77);
  // This holds however fast the worker is: the record keeps its reference in the queue, during the
  // work and in the sink, until the test drops it.
  EXPECT_EQ(buffer.use_count(), 2);

  ASSERT_TRUE(sink_.WaitForCount(1));
  auto records = sink_.Take();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(EventType(records[0].get()), EVENT_FILE_WRITE);
  auto* write = static_cast<CFileWriteEvent*>(records[0].get());
  EXPECT_EQ(write->request_id, id);
  EXPECT_EQ(write->context, 77u);
  EXPECT_EQ(write->offset, 0u);
  EXPECT_EQ(write->length, 32u);
  // The same pointer comes back, so the data was shared and not copied.
  EXPECT_EQ(write->buffer.get(), buffer.get());
  EXPECT_EQ(write->result, 0u);
  EXPECT_EQ(buffer.use_count(), 2);
  records.clear();  // the host deletes the record
  EXPECT_EQ(buffer.use_count(), 1);
}

TEST_F(ModuleTest, CreateRecordCarriesHostStringAndKeysByteForByte) {
  StartIn(dir_.path());
  std::string host_string;
  // As 37 is odd, any 256 steps in a row produce every byte value, and 600 characters cover them
  // all. The first one is already zero, so treating the text as a C string would lose everything.
  for (int i = 0; i < 600; ++i) host_string.push_back(static_cast<char>((i * 37) & 0xff));
  host_string[5] = '\0';  // embedded zero bytes travel too
  std::vector<FileHash> host_keys;
  for (std::uint8_t i = 0; i < 9; ++i) host_keys.push_back(KeyOf(100 + i));
  const FileHash key = KeyOf(7);

  const std::uint32_t id = module_->OpenCacheFile(&key, 100, 16, 3, host_string, host_keys, 5);
  const std::uint32_t empty_id = module_->OpenCacheFile(&key, 100, 16, 3, "", {}, 6);
  ASSERT_TRUE(sink_.WaitForCount(2));
  auto records = sink_.Take();
  ASSERT_EQ(records.size(), 2u);

  ASSERT_EQ(EventType(records[0].get()), EVENT_FILE_CREATE);
  auto* create = static_cast<CFileCreateEvent*>(records[0].get());
  EXPECT_EQ(create->request_id, id);
  EXPECT_EQ(create->context, 5u);
  EXPECT_EQ(std::memcmp(create->key.bytes, key.bytes, 20), 0);
  EXPECT_EQ(create->file_size, 100u);
  EXPECT_EQ(create->piece_size, 16u);
  EXPECT_EQ(create->chunk_pieces, 3u);
  EXPECT_EQ(create->host_string, host_string);
  ASSERT_EQ(create->host_keys.size(), host_keys.size());
  // Compares the keys as one block, which relies on FileHash being 20 bytes with no padding.
  EXPECT_EQ(std::memcmp(create->host_keys.data(), host_keys.data(), host_keys.size() * 20), 0);
  EXPECT_EQ(create->result, 1u);
  // 100 bytes in pieces of 16 make six full pieces and one of 4 bytes, so the bitmap has 7 bits.
  EXPECT_EQ(create->bitmap.bit_count, 7u);

  // Empty arguments posted right after full ones must arrive empty, with nothing carried over from
  // the first record.
  auto* second = static_cast<CFileCreateEvent*>(records[1].get());
  EXPECT_EQ(second->request_id, empty_id);
  EXPECT_TRUE(second->host_string.empty());
  EXPECT_TRUE(second->host_keys.empty());
}

TEST_F(ModuleTest, DestroyWithoutUninitStillSavesTheFiles) {
  StartIn(dir_.path());
  const FileHash key = KeyOf(8);
  module_->OpenCacheFile(&key, 64, 16, 4, "", {}, 0);
  module_->WriteCacheFile(&key, 16, 16, Bytes(16, 3), 0);
  // Both records must be back before the destroy, since requests still queued at shutdown are
  // dropped and the write might never happen.
  ASSERT_TRUE(sink_.WaitForCount(2));

  ASSERT_EQ(DestroyModule(MODULE_INTERFACE_VERSION, module_), 0);
  module_ = nullptr;

  ASSERT_EQ(CreateModule(MODULE_INTERFACE_VERSION, &module_), 0);
  // A separate sink, so that the two records from the first module don't count towards the wait
  // below.
  RecordingSink second;
  ASSERT_EQ(module_->SetCachePath(dir_.path().c_str()), 1);
  ASSERT_EQ(module_->Init(0, &second, 0, 0), 1);
  module_->GetHaveBitmap(&key, 0);
  ASSERT_TRUE(second.WaitForCount(1));
  auto records = second.Take();
  auto* have = static_cast<CInfoBitmapEvent*>(records[0].get());
  EXPECT_EQ(have->result, 1u);
  ASSERT_EQ(have->bitmap.bit_count, 4u);
  // The file has 64 / 16 = 4 pieces, and the write at offset 16 filled piece 1 alone. Piece 0 is
  // the lowest bit, so the byte is 0x02.
  EXPECT_EQ(have->bitmap.bits[0], 0x02);
  EXPECT_EQ(module_->Uninit(), 1);  // before the local sink goes
}

}  // namespace
}  // namespace quorbel
