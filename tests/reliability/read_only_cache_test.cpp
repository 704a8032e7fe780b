// A cache directory the process may read but not write (a read-only mount, or no write
// permission, its lock file present): what is stored is served as ever (listed with its
// valid bitmap, checked, read), while every create and write is refused with 0 and
// nothing on disk changes. Each way of making the directory read-only is a case; a way
// the machine does not allow (permission bits for root, mounts without the right to
// mount) is skipped, the fault seam standing in for them everywhere.
#include <gtest/gtest.h>

#include "harness.h"
#include "support/os_conditions.h"

namespace reliability {
namespace {

using test_support::ReadOnlyDirectory;
using test_support::ReadOnlyWay;

constexpr std::uint32_t kPiece = 1024;

class ReadOnlyCacheTest : public testing::TestWithParam<ReadOnlyWay> {
 protected:
  // A complete file and one with half its pieces, stored and closed; the lock file
  // stays, as a cache directory that was used has it.
  void SetUp() override {
    Host h(dir_.path());
    ASSERT_TRUE(h.ok());
    std::vector<std::uint32_t> ids = {h.Open(complete_), h.Open(partial_)};
    for (std::uint32_t i = 0; i < complete_.Pieces(); ++i) ids.push_back(h.WritePiece(complete_, i));
    for (std::uint32_t i = 0; i < partial_.Pieces() / 2; ++i) ids.push_back(h.WritePiece(partial_, i));
    ids.push_back(h.Close(complete_));
    ids.push_back(h.Close(partial_));
    ASSERT_TRUE(h.Wait(ids));
    for (std::uint32_t id : ids) ASSERT_EQ(h.Result(id), 1u) << "request " << id;
    h.Stop();
    for (const std::string& name : Entries(dir_.path())) stored_[name] = ReadAll(dir_.Sub(name));
  }

  TempDir dir_;
  const TestFile complete_{16 * kPiece, kPiece, 4, 61};
  const TestFile partial_{16 * kPiece, kPiece, 4, 62};
  const TestFile fresh_{4 * kPiece, kPiece, 2, 63};
  std::map<std::string, Bytes> stored_;
};

TEST_P(ReadOnlyCacheTest, StoredFilesAreServedAndCreatesAndWritesRefused) {
  {
    ReadOnlyDirectory read_only(dir_.path(), GetParam());
    if (!read_only.skip().empty()) GTEST_SKIP() << read_only.skip();
    Host h(dir_.path());
    ASSERT_TRUE(h.ok());

    // Before the list, which puts the partial file in the table (and a file in the table
    // is used whatever sizes a create carries): a create over other sizes.
    const std::uint32_t resize = h->OpenCacheFile(&partial_.key, 8 * kPiece, kPiece, 4, "", {}, 0);
    const std::uint32_t list = h.List();
    const std::uint32_t valid = h.Valid(complete_);
    std::vector<std::uint32_t> reads;
    for (std::uint32_t i = 0; i < complete_.Pieces(); ++i) {
      reads.push_back(h.Read(complete_, complete_.PieceOffset(i), kPiece));
    }
    const std::uint32_t partial_read = h.Read(partial_, 0, kPiece);
    const std::uint32_t reopen = h.Open(complete_);
    const std::uint32_t create = h.Open(fresh_);
    const std::uint32_t write = h.WritePiece(partial_, partial_.Pieces() / 2);
    std::vector<std::uint32_t> ids = {list, valid, partial_read, reopen, create, resize, write};
    ids.insert(ids.end(), reads.begin(), reads.end());
    ASSERT_TRUE(h.Wait(ids));

    const InfoListEntry* listed = FindEntry(h.ListRecord(list), complete_.key);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->bitmap.bit_count, complete_.Pieces());
    EXPECT_TRUE(listed->bitmap.AllSet()) << "a verified file is reported not valid";
    const InfoListEntry* half = FindEntry(h.ListRecord(list), partial_.key);
    ASSERT_NE(half, nullptr);
    EXPECT_EQ(half->bitmap.CountSetFrom(0), partial_.Pieces() / 2);
    ASSERT_NE(h.BitmapRecord(valid), nullptr);
    EXPECT_TRUE(h.BitmapRecord(valid)->bitmap.AllSet());
    for (std::uint32_t i = 0; i < reads.size(); ++i) {
      const CFileReadEvent* read = h.ReadRecord(reads[i]);
      ASSERT_NE(read, nullptr);
      ASSERT_EQ(read->length, kPiece) << "piece " << i;
      EXPECT_TRUE(std::equal(read->buffer->begin(), read->buffer->begin() + kPiece,
                             complete_.content.begin() + complete_.PieceOffset(i)))
          << "piece " << i;
    }
    EXPECT_EQ(h.Result(partial_read), 1u);
    EXPECT_EQ(h.Result(reopen), 1u) << "a stored file opened with its own sizes is served";
    EXPECT_EQ(h.Result(create), 0u);
    EXPECT_EQ(h.Result(resize), 0u);
    EXPECT_EQ(h.Result(write), 0u);
    Bytes back(kPiece);
    EXPECT_EQ(h->ReadCacheFileSync(&complete_.key, kPiece, kPiece, back.data()), kPiece);
  }

  // Nothing on disk changed (the lock file aside, which names its owner), and the cache
  // takes up where it was once it may write again.
  std::set<std::string> names;
  for (const auto& entry : stored_) names.insert(entry.first);
  EXPECT_EQ(Entries(dir_.path()), names);
  for (const auto& entry : stored_) {
    if (entry.first == CACHE_LOCK_FILE_NAME) continue;
    EXPECT_EQ(ReadAll(dir_.Sub(entry.first)), entry.second) << entry.first;
  }
  Host h(dir_.path());
  const std::uint32_t write = h.WritePiece(partial_, partial_.Pieces() / 2);
  const std::uint32_t create = h.Open(fresh_);
  ASSERT_TRUE(h.Wait({write, create}));
  EXPECT_EQ(h.Result(write), 1u);
  EXPECT_EQ(h.Result(create), 1u);
}

// A close answers 1 only when the info file on disk holds what the file holds: a file
// only listed has nothing new and its close answers 1; a read sets the file's last use,
// which a read-only directory cannot take, so a close after it answers 0. (The last use
// is kept in whole seconds: the stored one is set a day back, so that the read's is
// another.)
TEST_P(ReadOnlyCacheTest, ACloseAnswersOneOnlyWhenTheInfoFileAlreadyHoldsTheFile) {
  const std::string info = dir_.Sub(complete_.Stem() + ".info");
  Bytes stored = ReadAll(info);
  const std::optional<InfoFile> parsed = ParseInfo(stored);
  ASSERT_TRUE(parsed.has_value());
  // The last use follows the key and the three sizes, little-endian.
  const std::uint64_t day_back = static_cast<std::uint64_t>(parsed->last_use - 86400);
  for (int i = 0; i < 8; ++i) stored[32 + i] = static_cast<std::uint8_t>(day_back >> (8 * i));
  ASSERT_TRUE(WriteAll(info, stored));
  ReadOnlyDirectory read_only(dir_.path(), GetParam());
  if (!read_only.skip().empty()) GTEST_SKIP() << read_only.skip();
  Host h(dir_.path());
  ASSERT_TRUE(h.ok());
  const std::uint32_t list = h.List();
  const std::uint32_t listed_close = h.Close(partial_);
  const std::uint32_t read = h.Read(complete_, 0, kPiece);
  const std::uint32_t read_close = h.Close(complete_);
  ASSERT_TRUE(h.Wait({list, listed_close, read, read_close}));
  EXPECT_EQ(h.Result(read), 1u);
  EXPECT_EQ(h.Result(listed_close), 1u) << "a file with nothing new to save";
  EXPECT_EQ(h.Result(read_close), 0u) << "a last use the directory cannot take";
}

INSTANTIATE_TEST_SUITE_P(Ways, ReadOnlyCacheTest,
                         testing::Values(ReadOnlyWay::kFaultSeam, ReadOnlyWay::kModeBits,
                                         ReadOnlyWay::kMount),
                         [](const testing::TestParamInfo<ReadOnlyWay>& info) {
                           switch (info.param) {
                             case ReadOnlyWay::kFaultSeam: return std::string("FaultSeam");
                             case ReadOnlyWay::kModeBits: return std::string("ModeBits");
                             case ReadOnlyWay::kMount: return std::string("Mount");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
}  // namespace reliability
