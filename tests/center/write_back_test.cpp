// Shutdown saves only what changed: after a list and a few reads only the files read
// are written back (each once, whole), after a list alone nothing is written and
// nothing synced, and a center that handled no request touches no file at all.
#include <gtest/gtest.h>

#include <set>

#include "center_test_util.h"
#include "support/io_log.h"

namespace center_test {
namespace {

using Op = io_faults::Op;

constexpr std::uint32_t kPiece = 512;
constexpr int kFiles = 16;

struct Stored {
  StoredFile file;
  Bytes content;
};

// Every other file complete and verified (its check passes again when it is adopted),
// the rest with some pieces; all last used long ago.
std::vector<Stored> StoreFiles(const std::string& dir) {
  std::vector<Stored> stored;
  for (int i = 0; i < kFiles; ++i) {
    Stored s;
    s.content = Pattern(3 * kPiece + 7, 500 + static_cast<std::uint32_t>(i));
    s.file.key = ExpectedKey(s.content, 2 * kPiece);
    s.file.file_size = static_cast<std::uint32_t>(s.content.size());
    s.file.piece_size = kPiece;
    s.file.chunk_pieces = 2;
    s.file.last_use = 1000 + i;
    s.file.have_pieces = i % 2 == 0 ? 4 : 2;
    s.file.valid_pieces = s.file.have_pieces;
    WriteInfoFile(dir, s.file);
    const std::size_t present = i % 2 == 0 ? s.content.size() : 2 * kPiece;
    WriteAll(dir + "/" + DataName(s.file.key), Bytes(s.content.begin(), s.content.begin() + present));
    stored.push_back(s);
  }
  return stored;
}

TEST(ShutdownWriteBackTest, OnlyTheFilesThatChangedAreWrittenBack) {
  struct Case {
    const char* name;
    bool list;
    std::set<int> reads;
  };
  const Case cases[] = {
      {"no request", false, {}},
      {"a list", true, {}},
      {"a list and three reads", true, {1, 4, 11}},
      {"reads of files the table did not hold yet", false, {2, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::vector<Stored> stored = StoreFiles(dir.path());
    IoLog log;
    RecordingSink sink;
    TestCenter center;
    std::uint32_t id = 0;
    if (c.list) center.Post(MakeList(++id));
    for (int i : c.reads) center.Post(MakeRead(stored[i].file.key, 0, kPiece, ++id));
    ASSERT_TRUE(center.Startup(dir.path(), 600, &sink));
    ASSERT_TRUE(sink.WaitForCount(id));
    for (const Arrival& a : sink.Arrivals()) EXPECT_EQ(a.result, 1u);
    if (c.list) {
      auto* list = sink.Find<CInfoListEvent>(EVENT_INFO_LIST, 1);
      ASSERT_NE(list, nullptr);
      EXPECT_EQ(list->entries.size(), static_cast<std::size_t>(kFiles));
    }
    log.Clear();
    center.Shutdown();

    std::set<std::string> renamed_to;
    for (const IoRecord& r : log.Records()) {
      if (r.op == Op::kRename) renamed_to.insert(r.new_name);
    }
    std::set<std::string> expected;
    for (int i : c.reads) expected.insert(InfoName(stored[i].file.key));
    EXPECT_EQ(renamed_to, expected);
    // Each of them saved once: its temporary synced, renamed, the directory synced. A
    // read writes nothing to the data file, so that needs no sync of its own.
    EXPECT_EQ(log.Count(Op::kRename), c.reads.size());
    EXPECT_EQ(log.Count(Op::kSync), c.reads.size());
    EXPECT_EQ(log.Count(Op::kSyncDirectory), c.reads.size());
    if (!c.list && c.reads.empty()) {
      EXPECT_TRUE(log.Records().empty());
    }
    // The files not read kept their info files byte for byte.
    for (int i = 0; i < kFiles; ++i) {
      if (c.reads.count(i) != 0) continue;
      EXPECT_EQ(ReadAll(dir.Sub(InfoName(stored[i].file.key))), InfoBytes(stored[i].file)) << i;
    }
  }
}

}  // namespace
}  // namespace center_test
