// The validity refresh and the content check, against keys computed with OpenSSL.
#include <gtest/gtest.h>

#include <memory>

#include "store/cache_file.h"
#include "store_test_util.h"
#include "util/stop_deadline.h"

using namespace quorbel;
using namespace store_test;

namespace {

// Every bit of a bitmap set, and the bits past the last one clear.
Bytes AllSetBytes(std::uint32_t bits) {
  Bytes out((bits + 7) / 8, 0xff);
  if (bits % 8 != 0) out.back() = static_cast<std::uint8_t>(0xff >> (8 - bits % 8));
  return out;
}

struct Layout {
  const char* name;
  std::uint32_t file_size, piece_size, chunk_pieces;
  // The chunk length the key is computed with (the 32-bit product).
  std::uint32_t chunk_length;
};

const Layout kLayouts[] = {
    {"last chunk short", 1000, 64, 4, 256},
    {"one chunk holds the whole file", 1000, 64, 100, 6400},
    {"chunk exactly the piece count", 1000, 64, 16, 1024},
    {"one piece per chunk, short last piece", 1000, 64, 1, 64},
    {"product wraps to 0", 200000, 65536, 65536, 0},
    {"no pieces per chunk", 200000, 65536, 0, 0},
    {"product wraps to a small length", 200000, 65536, 65537, 65536},
    {"chunk longer than a read block", (3u << 20) + 5, 65536, 20, 20 * 65536},
    {"chunk not dividing a read block", (5u << 19) + 17, 1000, 3, 3000},
    {"a single byte", 1, 16, 2, 32},
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

class IntegrityCheckTest : public ::testing::TestWithParam<Layout> {
 protected:
  TempDir dir_;
};

TEST_P(IntegrityCheckTest, MatchingContentSetsEveryValidBit) {
  const Layout& l = GetParam();
  Bytes content = Pattern(l.file_size, l.file_size);
  FileHash key = ExpectedKey(content, l.chunk_length);
  auto file = CCacheFile::Create(dir_.path(), key, l.file_size, l.piece_size, l.chunk_pieces);
  ASSERT_NE(file, nullptr);
  const std::uint32_t pieces = HaveOf(*file).bit_count;
  // All but the first piece, then the first: complete only after the last write.
  if (l.file_size > l.piece_size) {
    const std::uint32_t rest = l.file_size - l.piece_size;
    ASSERT_EQ(file->Write(l.piece_size, content.data() + l.piece_size, rest), rest);
  }
  EXPECT_FALSE(file->IsComplete());
  ASSERT_EQ(file->Write(0, content.data(), std::min(l.piece_size, l.file_size)),
            std::min(l.piece_size, l.file_size));
  EXPECT_TRUE(file->IsComplete());
  EXPECT_EQ(BitmapBytes(ValidOf(*file)), AllSetBytes(pieces));
  EXPECT_EQ(BitmapBytes(HaveOf(*file)), AllSetBytes(pieces));

  // Checked again when reopened.
  file.reset();
  auto reopened = CCacheFile::OpenExisting(dir_.path(), key);
  ASSERT_NE(reopened, nullptr);
  EXPECT_TRUE(reopened->IsComplete());
}

TEST_P(IntegrityCheckTest, ChangedByteClearsEveryValidBitAndKeepsHave) {
  const Layout& l = GetParam();
  Bytes content = Pattern(l.file_size, l.file_size);
  FileHash key = ExpectedKey(content, l.chunk_length);
  {
    auto file = CCacheFile::Create(dir_.path(), key, l.file_size, l.piece_size, l.chunk_pieces);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->Write(0, content.data(), l.file_size), l.file_size);
    ASSERT_TRUE(file->IsComplete());
  }
  // One byte changed on disk, near the end.
  Bytes changed = content;
  changed[l.file_size - 1] ^= 0x40;
  WriteAll(dir_.Sub(Stem(key) + ".dat"), changed);

  auto file = CCacheFile::OpenExisting(dir_.path(), key);
  ASSERT_NE(file, nullptr);
  const std::uint32_t pieces = HaveOf(*file).bit_count;
  EXPECT_EQ(BitmapBytes(HaveOf(*file)), AllSetBytes(pieces));
  // With no chunk at all the content takes no part in the key.
  if (l.chunk_length == 0) {
    EXPECT_TRUE(file->IsComplete());
    return;
  }
  EXPECT_FALSE(file->IsComplete());
  EXPECT_EQ(ValidOf(*file).CountSetFrom(0), 0u);
  Bytes back(l.file_size);
  EXPECT_EQ(file->Read(0, back.data(), l.file_size), l.file_size);
  EXPECT_EQ(back, changed);
}

INSTANTIATE_TEST_SUITE_P(Layouts, IntegrityCheckTest, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(IntegrityCheck, ZeroChunkLengthKeyIsTheDigestOfNothing) {
  TempDir dir;
  Bytes content = Pattern(1000);
  FileHash empty_digest = ExpectedKey({}, 0);
  // Pieces per chunk times piece size is 2^32, which is 0 in 32 bits.
  auto file = CCacheFile::Create(dir.path(), empty_digest, 1000, 1u << 16, 1u << 16);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->Write(0, content.data(), 1000), 1000u);
  EXPECT_TRUE(file->IsComplete());
}

TEST(IntegrityCheck, MissingPieceValidFollowsHave) {
  TempDir dir;
  Bytes content = Pattern(100);
  auto file = CCacheFile::Create(dir.path(), ExpectedKey(content, 32), 100, 16, 2);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->Write(0, content.data(), 16), 16u);
  ASSERT_EQ(file->Write(32, content.data() + 32, 68), 68u);  // all but piece 1
  EXPECT_EQ(BitmapBytes(HaveOf(*file)), Bytes{0x7d});
  EXPECT_EQ(BitmapBytes(ValidOf(*file)), Bytes{0x7d});
  EXPECT_FALSE(file->IsComplete());
}

// The check covers the bytes below the declared size: bytes a data file holds past it
// take no part, and a data file shorter than the size gives fewer chunks.
TEST(IntegrityCheck, OnlyBytesBelowTheFileSizeTakePart) {
  const Bytes content = Pattern(100);
  Bytes grown = content;
  const Bytes extra = Pattern(40, 77);
  grown.insert(grown.end(), extra.begin(), extra.end());
  const Bytes cut(content.begin(), content.begin() + 70);
  struct Case {
    const char* name;
    Bytes on_disk;
    FileHash key;
    bool complete;
  };
  const Case cases[] = {
      {"longer data file, key of the declared content", grown, ExpectedKey(content, 32), true},
      {"longer data file, key of all its bytes", grown, ExpectedKey(grown, 32), false},
      {"shorter data file, key of what it holds", cut, ExpectedKey(cut, 32), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto file = CCacheFile::Create(dir.path(), c.key, 100, 16, 2);
      ASSERT_NE(file, nullptr);
      ASSERT_EQ(file->Write(0, content.data(), 100), 100u);
    }
    WriteAll(dir.Sub(Stem(c.key) + ".dat"), c.on_disk);
    auto file = CCacheFile::OpenExisting(dir.path(), c.key);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->IsComplete(), c.complete);
    EXPECT_EQ(BitmapBytes(HaveOf(*file)), Bytes{0x7f});
  }
}

TEST(IntegrityCheck, ZeroPiecesRunsOnTheEmptyDataFile) {
  TempDir dir;
  // Any key: with no piece there is no valid bit to set or clear.
  for (const FileHash& key : {ExpectedKey({}, 32), KeyFromSeed(5)}) {
    auto file = CCacheFile::Create(dir.path(), key, 0, 16, 2);
    ASSERT_NE(file, nullptr);
    file->OpenAndVerify();
    EXPECT_EQ(ValidOf(*file).bit_count, 0u);
    EXPECT_TRUE(file->IsComplete());
  }
}

TEST(IntegrityCheck, FailedCheckRunsAgainOnTheNextWrite) {
  TempDir dir;
  Bytes content = Pattern(100);
  auto file = CCacheFile::Create(dir.path(), ExpectedKey(content, 32), 100, 16, 2);
  ASSERT_NE(file, nullptr);
  Bytes wrong = content;
  wrong[20] ^= 1;
  ASSERT_EQ(file->Write(0, wrong.data(), 100), 100u);
  EXPECT_FALSE(file->IsComplete());
  // Rewriting the bad piece repairs the file.
  ASSERT_EQ(file->Write(16, content.data() + 16, 16), 16u);
  EXPECT_TRUE(file->IsComplete());
  // A write that marks nothing new but reaches the marking step checks again too.
  ASSERT_EQ(file->Write(8, wrong.data() + 8, 16), 16u);
  EXPECT_FALSE(file->IsComplete());
}

// The stop deadline a check hears: one that has run out, or none.
class TestDeadlines final : public IStopDeadlines {
 public:
  TestDeadlines() { expired_.Set(CStopDeadline::Clock::now()); }
  const CStopDeadline* ForCallingThread() override { return stopping ? &expired_ : nullptr; }
  bool stopping = true;

 private:
  CStopDeadline expired_;
};

TEST(IntegrityCheck, AbandonedCheckTrustsNothingAndChangesNothing) {
  TempDir dir;
  Bytes content = Pattern(3u << 20);  // three read blocks
  FileHash key = ExpectedKey(content, 1u << 18);
  {
    auto file = CCacheFile::Create(dir.path(), key, 3u << 20, 1u << 16, 4);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->Write(0, content.data(), 3u << 20), 3u << 20);
    ASSERT_TRUE(file->IsComplete());
  }
  TestDeadlines deadlines;
  const CheckContext check{&deadlines, nullptr};
  auto file = CCacheFile::OpenExisting(dir.path(), key, &check);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->IsComplete());
  EXPECT_EQ(ValidOf(*file).CountSetFrom(0), 0u);
  EXPECT_EQ(BitmapBytes(HaveOf(*file)), AllSetBytes(48));
  file->Close();
  EXPECT_EQ(ReadAll(dir.Sub(Stem(key) + ".dat")), content);

  // Once the calling thread hears no deadline, the next refresh checks in full.
  deadlines.stopping = false;
  file->OpenAndVerify();
  EXPECT_TRUE(file->IsComplete());
  // An abandoned check also ends a Create that reuses the stored file.
  deadlines.stopping = true;
  file.reset();
  auto created = CCacheFile::Create(dir.path(), key, 3u << 20, 1u << 16, 4, &check);
  ASSERT_NE(created, nullptr);
  EXPECT_FALSE(created->IsComplete());
  EXPECT_EQ(BitmapBytes(HaveOf(*created)), AllSetBytes(48));
}

}  // namespace
