// The request handlers and the synchronous read, through a running center: what each
// record carries back, what enters the file table, and the completion record.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "center_test_util.h"

namespace center_test {
namespace {

using quorbel::FILE_STATE_ERROR;

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(center_.Startup(dir_.path(), 600, &sink_)); }
  void TearDown() override { center_.Shutdown(); }

  // Posts and waits until `arrivals` records in all have reached the sink.
  void PostAndWait(std::unique_ptr<Event> record, std::size_t arrivals) {
    center_.Post(std::move(record));
    ASSERT_TRUE(sink_.WaitForCount(arrivals));
  }

  // A file of `size` bytes in pieces of 16, written whole with the given content.
  void CreateAndWriteAll(const FileHash& key, const Bytes& content, std::uint32_t first_id) {
    center_.Post(MakeCreate(key, static_cast<std::uint32_t>(content.size()), 16, 1, first_id));
    center_.Post(MakeWrite(key, 0, content, first_id + 1));
  }

  TempDir dir_;
  RecordingSink sink_;
  TestCenter center_;
};

TEST_F(HandlersTest, CreateOfNewKeyMakesEmptyFileAndCarriesHostFieldsBack) {
  const FileHash key = KeyFromSeed(1);
  auto create = MakeCreate(key, 100, 16, 2, 1);
  create->host_string = std::string("host\0text", 9);
  create->host_keys = {KeyFromSeed(7), KeyFromSeed(8)};
  PostAndWait(std::move(create), 1);

  auto* done = sink_.Find<CFileCreateEvent>(EVENT_FILE_CREATE, 1);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->result, 1u);
  EXPECT_EQ(done->context, 1001u);
  ASSERT_EQ(done->bitmap.bit_count, 7u);
  EXPECT_EQ(done->bitmap.bits[0], 0);
  EXPECT_EQ(done->host_string, std::string("host\0text", 9));
  ASSERT_EQ(done->host_keys.size(), 2u);
  EXPECT_TRUE(SameKey(done->host_keys[1], KeyFromSeed(8)));
  EXPECT_TRUE(center_.HasFileForTesting(key));
  EXPECT_EQ(center_.GetTotalSizeForTesting(), 100u);
  EXPECT_TRUE(Exists(dir_.Sub(DataName(key))));
  EXPECT_TRUE(Exists(dir_.Sub(InfoName(key))));
}

TEST_F(HandlersTest, CreateForKeyInTableAnswersWithThatFileWhateverTheSizes) {
  const FileHash key = KeyFromSeed(1);
  center_.Post(MakeCreate(key, 100, 16, 1, 1));
  center_.Post(MakeWrite(key, 0, Pattern(16), 2));
  PostAndWait(MakeCreate(key, 5000, 64, 3, 3), 3);
  auto* again = sink_.Find<CFileCreateEvent>(EVENT_FILE_CREATE, 3);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->result, 1u);
  ASSERT_EQ(again->bitmap.bit_count, 7u);
  EXPECT_EQ(again->bitmap.bits[0], 0x01);
  EXPECT_EQ(center_.GetTotalSizeForTesting(), 100u);
}

TEST_F(HandlersTest, CreateForStoredFileReusesItOnlyWhenAllThreeSizesMatch) {
  struct Case {
    const char* name;
    std::uint32_t file_size, piece_size, chunk_pieces;
    bool reused;
  };
  const Case cases[] = {
      {"same sizes", 64, 16, 2, true},
      {"other file size", 65, 16, 2, false},
      {"other piece size", 64, 32, 2, false},
      {"other chunk", 64, 16, 1, false},
  };
  std::uint32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileHash key = KeyFromSeed(static_cast<std::uint8_t>(++id));
    StoredFile stored{key, 64, 16, 2};
    stored.have_pieces = 2;
    stored.valid_pieces = 2;
    WriteInfoFile(dir_.path(), stored);
    WriteAll(dir_.Sub(DataName(key)), Pattern(32));

    PostAndWait(MakeCreate(key, c.file_size, c.piece_size, c.chunk_pieces, id), id);
    auto* done = sink_.Find<CFileCreateEvent>(EVENT_FILE_CREATE, id);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->result, 1u);
    ASSERT_NE(done->bitmap.bits, nullptr);
    EXPECT_EQ(done->bitmap.bits[0], c.reused ? 0x03 : 0x00);
    EXPECT_EQ(ReadAll(dir_.Sub(DataName(key))).size(), c.reused ? 32u : 0u);
  }
}

TEST_F(HandlersTest, CreateThatCannotMakeTheDataFileAnswersZeroAndAddsNothing) {
  center_.SetCacheDirectory(dir_.Sub("missing"));
  PostAndWait(MakeCreate(KeyFromSeed(1), 100, 16, 1, 1), 1);
  EXPECT_EQ(sink_.Arrivals()[0].result, 0u);
  EXPECT_EQ(center_.GetFileCountForTesting(), 0u);
  EXPECT_EQ(center_.GetTotalSizeForTesting(), 0u);
}

// A create whose file size alone exceeds the size limit could never be kept: it answers
// 0 and creates, evicts and removes nothing, whether or not a file of that key is
// stored. A key the table holds is answered from the table as ever, and a size equal
// to the limit fits.
TEST_F(HandlersTest, CreateThatCanNeverFitAnswersZeroAndTouchesNothing) {
  constexpr std::uint32_t kMiB = 1u << 20;
  center_.SetSizeLimitMegabytes(1);
  // A verified file of 200 KiB in the table, and a stored file on disk only.
  const Bytes content = Pattern(200 * 1024, 5);
  const FileHash verified = ExpectedKey(content, 16);
  CreateAndWriteAll(verified, content, 1);
  ASSERT_TRUE(sink_.WaitForCount(3));  // create, write, completion
  const FileHash stored = KeyFromSeed(9);
  WriteStoredFile(dir_.path(), {stored, 300 * 1024, 16, 1, 1000, 7, 7});
  const Bytes stored_info = ReadAll(dir_.Sub(InfoName(stored)));
  const FileHash in_table = KeyFromSeed(10);
  PostAndWait(MakeCreate(in_table, 100, 16, 1, 4), 4);
  const std::uint64_t total = center_.GetTotalSizeForTesting();
  ASSERT_EQ(total, 200u * 1024 + 100);

  const FileHash fresh = KeyFromSeed(11);
  PostAndWait(MakeCreate(fresh, 2 * kMiB, 16, 1, 5), 5);    // a new key
  PostAndWait(MakeCreate(stored, 2 * kMiB, 16, 1, 6), 6);   // a stored one
  PostAndWait(MakeCreate(stored, kMiB + 1, 16, 1, 7), 7);   // one byte too many
  PostAndWait(MakeCreate(in_table, 2 * kMiB, 16, 1, 8), 8); // in the table
  // Handled in a later pass than those requests, so their size-limit step has run; a
  // close of a key the table does not hold changes nothing.
  PostAndWait(MakeClose(fresh, 9), 9);
  const std::vector<Arrival> a = sink_.Arrivals();
  EXPECT_EQ(a[4].result, 0u);
  EXPECT_EQ(a[5].result, 0u);
  EXPECT_EQ(a[6].result, 0u);
  EXPECT_EQ(a[7].result, 1u);
  auto* answered = sink_.Find<CFileCreateEvent>(EVENT_FILE_CREATE, 8);
  ASSERT_NE(answered, nullptr);
  EXPECT_EQ(answered->bitmap.bit_count, 7u);  // the table's file of 100 bytes
  EXPECT_FALSE(Exists(dir_.Sub(DataName(fresh))));
  EXPECT_FALSE(Exists(dir_.Sub(InfoName(fresh))));
  EXPECT_EQ(ReadAll(dir_.Sub(InfoName(stored))), stored_info);
  EXPECT_TRUE(Exists(dir_.Sub(DataName(stored))));
  EXPECT_TRUE(center_.HasFileForTesting(verified));
  EXPECT_TRUE(center_.HasFileForTesting(in_table));
  EXPECT_FALSE(center_.HasFileForTesting(stored));
  EXPECT_EQ(center_.GetTotalSizeForTesting(), total);
  const Bytes verified_data = ReadAll(dir_.Sub(DataName(verified)));
  EXPECT_EQ(verified_data, content);

  // Exactly the limit fits, on its own.
  const FileHash whole = KeyFromSeed(12);
  PostAndWait(MakeCreate(whole, kMiB, 16, 1, 10), 10);
  EXPECT_EQ(sink_.Arrivals()[9].result, 1u);
}

// Pieces of 16, pieces 0 to 2 present and 3 missing: a read of 100 bytes at 20 gives
// the 28 bytes up to the gap, in a buffer of the 100 asked for, zero after them.
TEST_F(HandlersTest, ReadStopsAtFirstMissingPieceInBufferOfRequestedLength) {
  const FileHash key = KeyFromSeed(1);
  const Bytes content = Pattern(48, 3);
  center_.Post(MakeCreate(key, 128, 16, 1, 1));
  center_.Post(MakeWrite(key, 0, content, 2));
  PostAndWait(MakeRead(key, 20, 100, 3), 3);

  auto* read = sink_.Find<CFileReadEvent>(EVENT_FILE_READ, 3);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->result, 1u);
  EXPECT_EQ(read->length, 28u);
  ASSERT_NE(read->buffer, nullptr);
  EXPECT_EQ(read->buffer.use_count(), 1);
  ASSERT_EQ(read->buffer->size(), 100u);
  Bytes expected(content.begin() + 20, content.end());
  expected.resize(100, 0);
  EXPECT_EQ(*read->buffer, expected);
}

TEST_F(HandlersTest, ReadOfKeyWithoutInfoFileLeavesLengthAndBufferAndAddsNothing) {
  PostAndWait(MakeRead(KeyFromSeed(1), 0, 100, 1), 1);
  auto* read = sink_.Find<CFileReadEvent>(EVENT_FILE_READ, 1);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->result, 0u);
  EXPECT_EQ(read->length, 100u);
  EXPECT_EQ(read->buffer, nullptr);
  EXPECT_EQ(center_.GetFileCountForTesting(), 0u);
  EXPECT_TRUE(dir_.Entries().empty());
}

TEST_F(HandlersTest, ReadOfMissingPieceGivesZeroBytesOfRequestedLength) {
  const FileHash key = KeyFromSeed(1);
  center_.Post(MakeCreate(key, 128, 16, 1, 1));
  PostAndWait(MakeRead(key, 0, 40, 2), 2);
  auto* read = sink_.Find<CFileReadEvent>(EVENT_FILE_READ, 2);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->result, 0u);
  EXPECT_EQ(read->length, 0u);
  ASSERT_NE(read->buffer, nullptr);
  EXPECT_EQ(*read->buffer, Bytes(40, 0));
}

// A length far beyond the file is refused without the allocation (a 4 GiB buffer
// would be zero-filled in full); one that reaches a little past the end is served.
TEST_F(HandlersTest, ReadLengthBeyondFileIsServedWithinSlackAndRefusedBeyondIt) {
  const FileHash key = KeyFromSeed(1);
  const Bytes content = Pattern(128, 5);
  CreateAndWriteAll(key, content, 1);
  center_.Post(MakeRead(key, 0, 0xffffffffu, 3));
  center_.Post(MakeRead(key, 100, 0x80000000u, 4));
  PostAndWait(MakeRead(key, 100, 1u << 20, 5), 5);

  for (std::uint32_t id : {3u, 4u}) {
    SCOPED_TRACE(id);
    auto* huge = sink_.Find<CFileReadEvent>(EVENT_FILE_READ, id);
    ASSERT_NE(huge, nullptr);
    EXPECT_EQ(huge->result, 0u);
    EXPECT_EQ(huge->length, 0u);
    EXPECT_EQ(huge->buffer, nullptr);
  }
  auto* tail = sink_.Find<CFileReadEvent>(EVENT_FILE_READ, 5);
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(tail->result, 1u);
  EXPECT_EQ(tail->length, 28u);
  ASSERT_NE(tail->buffer, nullptr);
  ASSERT_EQ(tail->buffer->size(), 1u << 20);
  EXPECT_TRUE(std::equal(content.begin() + 100, content.end(), tail->buffer->begin()));
}

// A write whose buffer is missing or holds fewer than length bytes stores nothing.
TEST_F(HandlersTest, WriteWithMissingOrShortBufferIsRefused) {
  const FileHash key = KeyFromSeed(1);
  PostAndWait(MakeCreate(key, 64, 16, 1, 1), 1);
  struct Case {
    const char* name;
    SharedBuffer buffer;
  };
  const Case cases[] = {
      {"no buffer", SharedBuffer()},
      {"empty buffer", boost::make_shared<Bytes>()},
      {"one byte short", boost::make_shared<Bytes>(Pattern(15))},
  };
  std::uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    PostAndWait(MakeWrite(key, 0, c.buffer, 16, id), id);
    EXPECT_EQ(sink_.Arrivals().back().result, 0u);
  }
  PostAndWait(MakeBitmap(EVENT_HAVE_BITMAP, key, 10), 5);
  auto* have = sink_.Find<CInfoBitmapEvent>(EVENT_HAVE_BITMAP, 10);
  ASSERT_NE(have, nullptr);
  ASSERT_EQ(have->bitmap.bit_count, 4u);
  EXPECT_EQ(have->bitmap.bits[0], 0);
  EXPECT_EQ(ReadAll(dir_.Sub(DataName(key))).size(), 0u);
}

// The last missing piece of a file whose content matches its key: the write record,
// then a completion record with the same context, key and id. The host destroys the
// write record inside OnEvent. Further writes, accepted or refused, are followed by a
// completion record too.
TEST_F(HandlersTest, WriteThatCompletesFileIsFollowedByCompletionRecord) {
  const Bytes content = Pattern(64, 9);
  const FileHash key = ExpectedKey(content, 32);  // two pieces of 16 per chunk
  sink_.SetHook([](Event* event) {
    if (EventType(event) != EVENT_FILE_WRITE) return false;
    delete event;
    return true;
  });
  center_.Post(MakeCreate(key, 64, 16, 2, 1));
  center_.Post(MakeWrite(key, 16, Bytes(content.begin() + 16, content.end()), 2));
  center_.Post(MakeWrite(key, 0, Bytes(content.begin(), content.begin() + 16), 3));
  center_.Post(MakeWrite(key, 48, Bytes(content.begin() + 48, content.end()), 4));  // accepted
  center_.Post(MakeWrite(key, 0, Bytes(content.begin(), content.begin() + 8), 5));   // refused
  ASSERT_TRUE(sink_.WaitForCount(8));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));

  std::vector<Arrival> a = sink_.Arrivals();
  ASSERT_EQ(a.size(), 8u);
  const std::uint32_t expected[][3] = {
      {EVENT_FILE_CREATE, 1, 1},  {EVENT_FILE_WRITE, 2, 1},    {EVENT_FILE_WRITE, 3, 1},
      {EVENT_FILE_COMPLETE, 3, 1}, {EVENT_FILE_WRITE, 4, 1},   {EVENT_FILE_COMPLETE, 4, 1},
      {EVENT_FILE_WRITE, 5, 0},    {EVENT_FILE_COMPLETE, 5, 1},
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].type, expected[i][0]);
    EXPECT_EQ(a[i].request_id, expected[i][1]);
    EXPECT_EQ(a[i].result, expected[i][2]);
  }
  auto* complete = sink_.Find<CBaseEvent>(EVENT_FILE_COMPLETE, 3);
  ASSERT_NE(complete, nullptr);
  EXPECT_EQ(complete->context, 1003u);
  EXPECT_TRUE(SameKey(complete->key, key));
}

// A full piece-size buffer for the short last piece: only the bytes below the file size
// are stored, and the write is answered as posted, done, followed by the completion.
TEST_F(HandlersTest, WriteRunningPastTheFileSizeIsDoneAndCompletesTheFile) {
  const Bytes content = Pattern(100, 9);
  const FileHash key = ExpectedKey(content, 32);
  Bytes last = Pattern(16, 10);
  std::copy(content.begin() + 96, content.end(), last.begin());
  center_.Post(MakeCreate(key, 100, 16, 2, 1));
  center_.Post(MakeWrite(key, 0, Bytes(content.begin(), content.begin() + 96), 2));
  PostAndWait(MakeWrite(key, 96, last, 3), 4);
  std::vector<Arrival> a = sink_.Arrivals();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[2].type, EVENT_FILE_WRITE);
  EXPECT_EQ(a[2].result, 1u);
  EXPECT_EQ(a[3].type, EVENT_FILE_COMPLETE);
  EXPECT_EQ(a[3].request_id, 3u);
  EXPECT_EQ(ReadAll(dir_.Sub(DataName(key))), content);
}

TEST_F(HandlersTest, WriteCompletingFileWhoseContentDoesNotMatchSendsNoCompletion) {
  const FileHash key = KeyFromSeed(1);
  CreateAndWriteAll(key, Pattern(64, 9), 1);
  PostAndWait(MakeBitmap(EVENT_VALID_BITMAP, key, 3), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::vector<Arrival> a = sink_.Arrivals();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[1].type, EVENT_FILE_WRITE);
  EXPECT_EQ(a[1].result, 1u);
  auto* valid = sink_.Find<CInfoBitmapEvent>(EVENT_VALID_BITMAP, 3);
  ASSERT_NE(valid, nullptr);
  ASSERT_EQ(valid->bitmap.bit_count, 4u);
  EXPECT_EQ(valid->bitmap.bits[0], 0);  // every piece present, none trusted
}

TEST_F(HandlersTest, CloseOfKeyNotInTableAnswersZeroAndCreatesNothing) {
  WriteStoredFile(dir_.path(), {KeyFromSeed(1), 64, 16});
  PostAndWait(MakeClose(KeyFromSeed(1), 1), 1);
  EXPECT_EQ(sink_.Arrivals()[0].result, 0u);
  EXPECT_EQ(center_.GetFileCountForTesting(), 0u);
  EXPECT_EQ(dir_.Entries().size(), 2u);
}

// A bitmap request for a stored key not in the table opens it, adds it (and its size)
// and answers with the stored bitmap; while pieces are missing the valid bitmap
// follows the have bitmap.
TEST_F(HandlersTest, BitmapRequestsOpenStoredFileAndAddItToTable) {
  const FileHash key = KeyFromSeed(1);
  StoredFile stored{key, 80, 16};
  stored.have_pieces = 3;
  WriteInfoFile(dir_.path(), stored);
  WriteAll(dir_.Sub(DataName(key)), Pattern(48));

  center_.Post(MakeBitmap(EVENT_HAVE_BITMAP, key, 1));
  PostAndWait(MakeBitmap(EVENT_VALID_BITMAP, key, 2), 2);
  for (std::uint32_t id : {1u, 2u}) {
    SCOPED_TRACE(id);
    auto* bitmap = sink_.Find<CInfoBitmapEvent>(id == 1 ? EVENT_HAVE_BITMAP : EVENT_VALID_BITMAP, id);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->result, 1u);
    ASSERT_EQ(bitmap->bitmap.bit_count, 5u);
    EXPECT_EQ(bitmap->bitmap.bits[0], 0x07);
  }
  EXPECT_EQ(center_.GetFileCountForTesting(), 1u);
  EXPECT_EQ(center_.GetTotalSizeForTesting(), 80u);
}

TEST_F(HandlersTest, BitmapRequestForUnknownKeyAnswersZero) {
  PostAndWait(MakeBitmap(EVENT_VALID_BITMAP, KeyFromSeed(1), 1), 1);
  auto* bitmap = sink_.Find<CInfoBitmapEvent>(EVENT_VALID_BITMAP, 1);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->result, 0u);
  EXPECT_EQ(bitmap->bitmap.bit_count, 0u);
  EXPECT_EQ(center_.GetFileCountForTesting(), 0u);
}

// A data file that can be neither opened for update nor created (here a directory
// takes its name) leaves the file unusable: requests that find it answer 1 without a
// bitmap, reads answer 0, and the list shows it with an empty bitmap.
TEST_F(HandlersTest, UnusableFileAnswersWithoutBitmaps) {
  const FileHash key = KeyFromSeed(1);
  StoredFile stored{key, 64, 16};
  stored.have_pieces = 2;
  WriteInfoFile(dir_.path(), stored);
  fs::create_directory(dir_.Sub(DataName(key)));

  center_.Post(MakeBitmap(EVENT_HAVE_BITMAP, key, 1));
  center_.Post(MakeCreate(key, 64, 16, 1, 2));
  center_.Post(MakeRead(key, 0, 16, 3));
  PostAndWait(MakeList(4), 4);

  auto* have = sink_.Find<CInfoBitmapEvent>(EVENT_HAVE_BITMAP, 1);
  ASSERT_NE(have, nullptr);
  EXPECT_EQ(have->result, 1u);
  EXPECT_EQ(have->bitmap.bit_count, 0u);
  auto* create = sink_.Find<CFileCreateEvent>(EVENT_FILE_CREATE, 2);
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->result, 1u);
  EXPECT_EQ(create->bitmap.bit_count, 0u);
  auto* read = sink_.Find<CFileReadEvent>(EVENT_FILE_READ, 3);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->result, 0u);
  EXPECT_EQ(read->length, 0u);
  auto* list = sink_.Find<CInfoListEvent>(EVENT_INFO_LIST, 4);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->entries.size(), 1u);
  EXPECT_TRUE(SameKey(list->entries[0].key, key));
  EXPECT_EQ(list->entries[0].bitmap.bit_count, 0u);
}

TEST_F(HandlersTest, ReadSyncUsesTableEntryOrOpensStoredFile) {
  const FileHash opened_by_worker = KeyFromSeed(1);
  const Bytes content = Pattern(32, 4);
  CreateAndWriteAll(opened_by_worker, content, 1);
  ASSERT_TRUE(sink_.WaitForCount(2));

  Bytes out(32, 0);
  EXPECT_EQ(center_.ReadSync(opened_by_worker, 0, 32, out.data()), 32u);
  EXPECT_EQ(out, content);
  EXPECT_EQ(center_.GetFileCountForTesting(), 1u);

  const FileHash on_disk = KeyFromSeed(2);
  StoredFile stored{on_disk, 32, 16};
  stored.have_pieces = 1;
  WriteInfoFile(dir_.path(), stored);
  WriteAll(dir_.Sub(DataName(on_disk)), Pattern(16, 6));
  Bytes part(20, 0xee);
  EXPECT_EQ(center_.ReadSync(on_disk, 0, 20, part.data()), 16u);
  EXPECT_TRUE(std::equal(part.begin(), part.begin() + 16, Pattern(16, 6).begin()));
  EXPECT_EQ(part[16], 0xee);  // nothing written past what was read
  EXPECT_EQ(center_.GetFileCountForTesting(), 2u);
  EXPECT_EQ(center_.GetTotalSizeForTesting(), 64u);

  EXPECT_EQ(center_.ReadSync(KeyFromSeed(3), 0, 16, part.data()), 0u);
  EXPECT_EQ(center_.GetFileCountForTesting(), 2u);
}

// Inside OnEvent no lock of the center is held: the host may read synchronously and
// post; what it posts is handled in a later pass.
TEST_F(HandlersTest, OnEventMayReadSynchronouslyAndPost) {
  const FileHash key = KeyFromSeed(1);
  const Bytes content = Pattern(32, 8);
  std::atomic<std::uint32_t> sync_read{0};
  Bytes sync_bytes(32, 0);
  sink_.SetHook([&](Event* event) {
    if (EventType(event) == EVENT_FILE_WRITE) {
      sync_read = center_.ReadSync(key, 0, 32, sync_bytes.data());
      center_.Post(MakeRead(key, 16, 16, 100));
    }
    return false;
  });
  CreateAndWriteAll(key, content, 1);
  ASSERT_TRUE(sink_.WaitForCount(3));
  EXPECT_EQ(sync_read.load(), 32u);
  EXPECT_EQ(sync_bytes, content);
  auto* read = sink_.Find<CFileReadEvent>(EVENT_FILE_READ, 100);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->result, 1u);
  ASSERT_NE(read->buffer, nullptr);
  EXPECT_TRUE(std::equal(content.begin() + 16, content.end(), read->buffer->begin()));
}

}  // namespace
}  // namespace center_test
