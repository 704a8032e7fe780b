// The budget of open data files, through the event center's requests: with room for
// two or three handles, a dozen files written and read in turn (each request on
// another file, while a host thread reads synchronously) all work; at most the budget
// is open between requests and one more for each thread at work during them; and a
// file that got its handle back is never checked again for it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "center/file_table.h"
#include "center_test_util.h"
#include "support/io_log.h"

namespace center_test {
namespace {

using quorbel::SetDataHandleBudgetForTesting;

constexpr std::uint32_t kPiece = 1024;
constexpr std::uint32_t kPieces = 4;
constexpr std::uint32_t kSize = kPieces * kPiece - 100;  // a short last piece
constexpr std::uint32_t kChunk = 2;
constexpr int kFiles = 12;
constexpr int kReadRounds = 3;

struct BudgetFile {
  Bytes content;
  FileHash key;
};

std::vector<BudgetFile> MakeFiles() {
  std::vector<BudgetFile> files;
  for (int i = 0; i < kFiles; ++i) {
    BudgetFile f;
    f.content = Pattern(kSize, 300 + static_cast<std::uint32_t>(i));
    f.key = ExpectedKey(f.content, kPiece * kChunk);
    files.push_back(f);
  }
  return files;
}

std::uint32_t PieceLength(std::uint32_t piece) {
  return std::min(kPiece, kSize - piece * kPiece);
}

class HandleBudgetTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { SetDataHandleBudgetForTesting(GetParam()); }
  void TearDown() override { SetDataHandleBudgetForTesting(0); }
};

TEST_P(HandleBudgetTest, ManyFilesWrittenAndReadInTurnStayWithinTheBudget) {
  const std::size_t budget = GetParam();
  const std::vector<BudgetFile> files = MakeFiles();
  TempDir dir;
  IoLog log;
  RecordingSink sink;
  TestCenter center;
  ASSERT_TRUE(center.Startup(dir.path(), 600, &sink));

  std::uint32_t id = 0;
  std::size_t expected = 0;
  for (const BudgetFile& f : files) center.Post(MakeCreate(f.key, kSize, kPiece, kChunk, ++id));
  expected += kFiles;
  // Piece by piece across the files, so that every request needs another file.
  std::vector<std::uint32_t> write_ids;
  for (std::uint32_t piece = 0; piece < kPieces; ++piece) {
    for (const BudgetFile& f : files) {
      const std::uint32_t offset = piece * kPiece;
      const Bytes bytes(f.content.begin() + offset, f.content.begin() + offset + PieceLength(piece));
      center.Post(MakeWrite(f.key, offset, bytes, ++id));
      write_ids.push_back(id);
    }
  }
  expected += write_ids.size() + kFiles;  // each file's last write completes it
  ASSERT_TRUE(sink.WaitForCount(expected));

  // Reads in turn on the worker while a host thread reads synchronously.
  std::atomic<bool> sync_ok{true};
  std::atomic<std::uint64_t> sync_bytes{0};
  std::thread host([&] {
    Bytes buffer(kSize);
    for (int round = 0; round < kReadRounds; ++round) {
      for (const BudgetFile& f : files) {
        const std::uint32_t n = center.ReadSync(f.key, 0, kSize, buffer.data());
        sync_bytes += n;
        if (n != kSize || buffer != f.content) sync_ok = false;
      }
    }
  });
  std::vector<std::uint32_t> read_ids;
  for (int round = 0; round < kReadRounds; ++round) {
    for (const BudgetFile& f : files) {
      center.Post(MakeRead(f.key, 0, kSize, ++id));
      read_ids.push_back(id);
    }
  }
  expected += read_ids.size();
  ASSERT_TRUE(sink.WaitForCount(expected));
  host.join();

  for (std::uint32_t write : write_ids) {
    ASSERT_NE(sink.Find<CFileWriteEvent>(EVENT_FILE_WRITE, write), nullptr);
    EXPECT_EQ(sink.Find<CFileWriteEvent>(EVENT_FILE_WRITE, write)->result, 1u) << write;
  }
  int completions = 0;
  for (const Arrival& a : sink.Arrivals()) completions += a.type == EVENT_FILE_COMPLETE;
  EXPECT_EQ(completions, kFiles);
  for (std::size_t r = 0; r < read_ids.size(); ++r) {
    auto* read = sink.Find<CFileReadEvent>(EVENT_FILE_READ, read_ids[r]);
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->result, 1u);
    ASSERT_EQ(read->length, kSize);
    EXPECT_TRUE(std::equal(files[r % kFiles].content.begin(), files[r % kFiles].content.end(),
                           read->buffer->begin()))
        << "read " << r;
  }
  EXPECT_TRUE(sync_ok.load());

  EXPECT_LE(log.OpenDataFiles(), budget) << "between requests";
  // A file in use keeps its handle, and the worker and the host thread each have one
  // in use at a time: one more for each while they work.
  EXPECT_LE(log.MostOpenDataFiles(), budget + 2) << "during a request";
  // What was read from the data files: each file's content once for its check when it
  // completed, and then exactly what the reads asked for. Reopening a data file whose
  // handle went back to the budget checks nothing.
  std::uint64_t data_bytes_read = 0;
  for (const IoRecord& r : log.Records()) {
    if (r.op == io_faults::Op::kRead && HasSuffix(r.name, ".dat")) data_bytes_read += r.transferred;
  }
  EXPECT_EQ(data_bytes_read, std::uint64_t{kSize} * (kFiles + read_ids.size()) + sync_bytes.load());
  center.Shutdown();

  // Everything was stored: a fresh center lists every file verified.
  ExpectListedVerified(dir.path(), kFiles);
}

INSTANTIATE_TEST_SUITE_P(Budgets, HandleBudgetTest, ::testing::Values(2, 3),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return std::to_string(info.param) + "Handles";
                         });

}  // namespace
}  // namespace center_test
