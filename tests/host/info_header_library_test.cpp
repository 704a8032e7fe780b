// ReadInfoHeader against info files the real library wrote: the size, layout and
// last use a host reads beside the records are the ones the module keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include <boost/make_shared.hpp>

#include "quorbel/host/cache_directory.h"
#include "quorbel/host/library.h"
#include "quorbel/host/record_sink.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace quorbel::host;

// Runs the built module through one whole life against a temporary directory, then reads what it
// left on disk without it. The inner block opens the library, starts a module with a sink for its
// events, creates a cache file, writes one piece, closes and tears down. After that block,
// ReadInfoHeader and ListStoredKeys work from the directory and the key alone, so their answers
// come from the stored files.
TEST(InfoHeaderFromLibrary, FieldsOfAFileTheModuleWroteAndClosed) {
  Library library;
  std::string error;
  ASSERT_TRUE(library.Open(QUORBEL_LIBRARY_PATH, &error)) << error;
  test_support::TempDir dir("qb-host-info-lib");
  const test_support::Bytes content = test_support::Pattern(3 * 4096 + 100, 5);
  // The second argument is the chunk length in bytes, 2 pieces of 4096, and has to match the piece
  // size and chunk pieces given to OpenCacheFile below.
  const FileHash key = test_support::ExpectedKey(content, 2 * 4096);
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  {
    RecordSink sink;
    IQuorbel* module = library.CreateModule(&error);
    ASSERT_NE(module, nullptr) << error;
    ASSERT_EQ(module->SetCachePath(dir.path().c_str()), 1);
    ASSERT_EQ(module->Init(0, &sink, 0, 0), 1);
    const std::uint32_t id = module->OpenCacheFile(
        &key, static_cast<std::uint32_t>(content.size()), 4096, 2, std::string(),
        std::vector<FileHash>(), 0);
    auto created = sink.WaitFor<CFileCreateEvent>(id, 10s);
    ASSERT_TRUE(created && created->result == 1);
    auto buffer = boost::make_shared<std::vector<std::uint8_t>>(content.begin(),
                                                                content.begin() + 4096);
    // Just the first of four pieces is stored, so the header is checked on an incomplete file.
    // Waiting for each request's event keeps write, close and Uninit in order.
    ASSERT_TRUE(sink.WaitFor(module->WriteCacheFile(&key, 0, 4096, buffer, 0), 10s));
    ASSERT_TRUE(sink.WaitFor(module->CloseCacheFile(&key, 0), 10s));
    module->Uninit();
    ASSERT_TRUE(library.DestroyModule(module));
  }
  InfoHeader header;
  ASSERT_EQ(ReadInfoHeader(dir.path(), key, &header, &error), InfoStatus::kOk) << error;
  EXPECT_EQ(header.file_size, content.size());
  EXPECT_EQ(header.piece_size, 4096u);
  EXPECT_EQ(header.chunk_pieces, 2u);
  // 12388 bytes make three full pieces of 4096 and a last one of 100, so the count rounds up to 4.
  EXPECT_EQ(header.PieceCount(), 4u);
  EXPECT_GE(header.last_use, before);
  EXPECT_LE(header.last_use, static_cast<std::int64_t>(std::time(nullptr)));

  std::vector<StoredKey> keys;
  ASSERT_TRUE(ListStoredKeys(dir.path(), &keys, &error)) << error;
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(test_support::SameKey(keys[0].key, key));
  EXPECT_TRUE(keys[0].info_file && keys[0].data_file);
}

}  // namespace
