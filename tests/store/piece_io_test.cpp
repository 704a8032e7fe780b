// Piece reads and writes: what is accepted, which pieces are marked, what reads return.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/io_faults.h"
#include "store/cache_file.h"
#include "store_test_util.h"
#include "support/io_log.h"

using namespace quorbel;
using namespace store_test;

namespace {

// Every write example for a file of 100 bytes in pieces of 16 (7 pieces, the last one
// bytes 96 to 99), seen through the have bitmap and the data file on disk. A write that
// runs past the file size is accepted, marks and counts as posted, and stores only the
// bytes below the file size.
TEST(WriteTest, ExamplesForSixteenBytePiecesOfAHundredByteFile) {
  struct Op {
    std::uint32_t offset, length, expected;
  };
  struct Case {
    const char* name;
    std::vector<Op> writes;
    std::uint8_t have;             // bits of pieces 0 to 6
    std::uint64_t data_length;     // length of the data file afterwards
  };
  const Case cases[] = {
      {"whole pieces from 0, then two more", {{0, 16, 16}, {16, 32, 32}}, 0x07, 48},
      {"one piece's length off a boundary", {{8, 16, 16}}, 0x00, 24},
      {"31 bytes from 0 cover piece 0 only", {{0, 31, 31}}, 0x01, 31},
      {"short last piece, ending at the file size", {{96, 4, 4}}, 0x40, 100},
      {"10 bytes ending at the file size", {{90, 10, 10}}, 0x40, 100},
      {"shorter than a piece, not at the end: refused", {{0, 8, 0}}, 0x00, 0},
      {"starts inside the last piece", {{98, 2, 2}}, 0x00, 100},
      {"runs past the file size, last piece covered", {{80, 32, 32}}, 0x60, 100},
      {"runs a whole piece past the end", {{80, 48, 48}}, 0x00, 100},
      {"a full piece for the short last piece", {{96, 16, 16}}, 0x40, 100},
      {"wholly past the end: accepted, nothing stored", {{112, 16, 16}}, 0x00, 0},
      {"the whole file in one write", {{0, 100, 100}}, 0x7f, 100},
      {"zero bytes at the file size", {{100, 0, 0}}, 0x00, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FileHash key = KeyFromSeed(7);
    auto file = CCacheFile::Create(dir.path(), key, 100, 16, 2);
    ASSERT_NE(file, nullptr);
    Bytes expected_disk;
    std::uint32_t seed = 1;
    for (const Op& op : c.writes) {
      Bytes data = Pattern(op.length, seed++);
      EXPECT_EQ(file->Write(op.offset, data.data(), op.length), op.expected);
      const std::uint32_t end = std::min(op.offset + op.length, 100u);
      if (op.expected != 0 && op.offset < end) {
        if (expected_disk.size() < end) expected_disk.resize(end, 0);
        std::copy(data.begin(), data.begin() + (end - op.offset),
                  expected_disk.begin() + op.offset);
      }
    }
    CBitmapFlags have = HaveOf(*file);
    ASSERT_EQ(have.bit_count, 7u);
    EXPECT_EQ(BitmapBytes(have), Bytes{c.have});
    // While a piece is missing the valid bitmap follows the have bitmap; a complete
    // file is checked, and this key is not its content's.
    CBitmapFlags valid;
    ASSERT_TRUE(file->CopyValidBitmap(&valid));
    EXPECT_EQ(BitmapBytes(valid), Bytes{c.have == 0x7f ? std::uint8_t{0} : c.have});
    file->Close();
    std::string data_path = dir.Sub(Stem(key) + ".dat");
    EXPECT_EQ(FileLength(data_path), c.data_length);
    EXPECT_EQ(ReadAll(data_path), expected_disk);
    // The info file on disk agrees.
    Bytes info = ReadAll(dir.Sub(Stem(key) + ".info"));
    ASSERT_EQ(info.size(), 50u);
    EXPECT_EQ(info[44], c.have);
  }
}

class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = Pattern(100);
    file_ = CCacheFile::Create(dir_.path(), KeyFromSeed(8), 100, 16, 2);
    ASSERT_NE(file_, nullptr);
    // Pieces 0, 1 and 2 present, piece 3 missing, piece 4 present.
    ASSERT_EQ(file_->Write(0, content_.data(), 48), 48u);
    ASSERT_EQ(file_->Write(64, content_.data() + 64, 16), 16u);
  }

  TempDir dir_;
  Bytes content_;
  std::unique_ptr<CCacheFile> file_;
};

TEST_F(ReadTest, StopsAtTheFirstMissingPieceAndNeverFillsMoreThanAsked) {
  struct Case {
    std::uint32_t offset, length, expected;
  };
  const Case cases[] = {
      {20, 100, 28},  // up to the end of piece 2
      {40, 4, 4},     // ends inside the run
      {0, 48, 48},
      {0, 0, 0},
      {47, 1, 1},
      {48, 1, 0},     // every offset of the missing piece 3
      {55, 30, 0},
      {63, 1, 0},
      {64, 100, 16},  // piece 4 alone
      {100, 16, 0},   // at the file size
      {0xffffffffu, 0xffffffffu, 0},
      {20, 0xffffffffu, 28},  // a range that wraps in 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    const std::size_t room = std::min<std::uint32_t>(c.length, 200) + 16;
    Bytes buffer(room, 0xee);
    EXPECT_EQ(file_->Read(c.offset, buffer.data(), c.length), c.expected);
    for (std::uint32_t i = 0; i < c.expected; ++i) {
      ASSERT_EQ(buffer[i], content_[c.offset + i]) << "byte " << i;
    }
    for (std::size_t i = c.expected; i < room; ++i) ASSERT_EQ(buffer[i], 0xee) << "byte " << i;
  }
}

TEST_F(ReadTest, ShortLastPieceReadsToTheEndOfTheDataFile) {
  ASSERT_EQ(file_->Write(96, content_.data() + 96, 4), 4u);
  Bytes buffer(16, 0xee);
  EXPECT_EQ(file_->Read(96, buffer.data(), 16), 4u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), Bytes(content_.begin() + 96, content_.end()));
  EXPECT_EQ(buffer[4], 0xee);
}

TEST_F(ReadTest, ReadAndWriteAlternateOnOneStream) {
  Bytes buffer(48);
  for (int round = 0; round < 3; ++round) {
    Bytes piece = Pattern(16, 40 + round);
    ASSERT_EQ(file_->Write(48, piece.data(), 16), 16u);
    ASSERT_EQ(file_->Read(0, buffer.data(), 48), 48u);
    EXPECT_EQ(buffer, Bytes(content_.begin(), content_.begin() + 48));
    Bytes back(16);
    ASSERT_EQ(file_->Read(48, back.data(), 16), 16u);
    EXPECT_EQ(back, piece);
  }
}

// A host that sends a full piece-size buffer for every piece, the short last one
// included, in any order: each write counts whole, the file completes and verifies, and
// its data file holds exactly the file size.
TEST(WriteTest, FullPieceBuffersForTheShortLastPieceCompleteTheFile) {
  const Bytes content = Pattern(100, 3);
  const FileHash key = ExpectedKey(content, 32);
  for (const bool last_first : {false, true}) {
    SCOPED_TRACE(last_first ? "last piece first" : "last piece last");
    TempDir dir;
    auto file = CCacheFile::Create(dir.path(), key, 100, 16, 2);
    ASSERT_NE(file, nullptr);
    std::vector<std::uint32_t> order = {0, 1, 2, 3, 4, 5, 6};
    if (last_first) std::rotate(order.begin(), order.end() - 1, order.end());
    for (std::uint32_t piece : order) {
      Bytes buffer = Pattern(16, 50 + piece);  // junk past the end of the file
      const std::uint32_t at = piece * 16;
      std::copy(content.begin() + at, content.begin() + std::min(at + 16, 100u), buffer.begin());
      EXPECT_EQ(file->Write(at, buffer.data(), 16), 16u) << "piece " << piece;
    }
    EXPECT_TRUE(file->IsComplete());
    Bytes tail(16, 0xee);
    EXPECT_EQ(file->Read(96, tail.data(), 16), 4u);
    EXPECT_EQ(tail[4], 0xee);
    file->Close();
    EXPECT_EQ(ReadAll(dir.Sub(Stem(key) + ".dat")), content);
  }
}

// A data file that an earlier version let grow past its size: its first file-size
// bytes verify, reads never return the extra bytes, and the first write (which opens
// it writable) cuts it back to the file size.
TEST(WriteTest, DataFileGrownPastItsSizeVerifiesAndIsCutBackWhenOpenedWritable) {
  TempDir dir;
  const Bytes content = Pattern(100, 4);
  const FileHash key = ExpectedKey(content, 32);
  {
    auto file = CCacheFile::Create(dir.path(), key, 100, 16, 2);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->Write(0, content.data(), 100), 100u);
    ASSERT_TRUE(file->IsComplete());
  }
  const std::string data_path = dir.Sub(Stem(key) + ".dat");
  Bytes grown = content;
  const Bytes extra = Pattern(500, 5);
  grown.insert(grown.end(), extra.begin(), extra.end());
  WriteAll(data_path, grown);

  auto file = CCacheFile::OpenExisting(dir.path(), key);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->IsComplete());
  Bytes buffer(64, 0xee);
  EXPECT_EQ(file->Read(90, buffer.data(), 64), 10u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 10), Bytes(content.begin() + 90, content.end()));
  EXPECT_EQ(buffer[10], 0xee);
  EXPECT_EQ(file->Read(100, buffer.data(), 16), 0u);
  EXPECT_EQ(FileLength(data_path), 600u);  // opened for reading only: left as it is

  ASSERT_EQ(file->Write(16, content.data() + 16, 16), 16u);
  EXPECT_EQ(FileLength(data_path), 100u);
  EXPECT_TRUE(file->IsComplete());
  file->Close();
  EXPECT_EQ(ReadAll(data_path), content);
}

// A write opens the data file only when no handle that may write is at hand, and runs
// the content check at most once: a closed complete file is reopened once (for update
// already: the write makes it writable without a second open) and checked once, at the
// end of the write.
TEST(WriteTest, AWriteOpensTheDataFileOnlyWhenItMustAndChecksOnce) {
  TempDir dir;
  const Bytes content = Pattern(100, 4);
  const FileHash key = ExpectedKey(content, 32);
  auto data_opens = [](IoLog& log) {
    return log.Count([](const IoRecord& r) { return r.op == io_faults::Op::kOpen && HasSuffix(r.name, ".dat"); });
  };
  auto data_bytes_read = [](IoLog& log) {
    std::size_t bytes = 0;
    for (const IoRecord& r : log.Records()) {
      if (r.op == io_faults::Op::kRead && HasSuffix(r.name, ".dat")) bytes += r.transferred;
    }
    return bytes;
  };
  {
    auto file = CCacheFile::Create(dir.path(), key, 100, 16, 2);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->Write(0, content.data(), 48), 48u);
    ASSERT_TRUE(file->Close());
  }
  IoLog log;  // from the open on, so that it knows the data file's streams by name
  // Opened from disk, in FILE_STATE_OPEN: the write needs no other handle.
  auto file = CCacheFile::OpenExisting(dir.path(), key);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->GetState(), FILE_STATE_OPEN);
  log.Clear();
  ASSERT_EQ(file->Write(48, content.data() + 48, 52), 52u);
  EXPECT_EQ(file->GetState(), FILE_STATE_WRITABLE);
  EXPECT_EQ(data_opens(log), 0u);
  EXPECT_EQ(data_bytes_read(log), 100u);  // the one check of the completed file
  ASSERT_TRUE(file->IsComplete());
  file->Close();
  log.Clear();
  ASSERT_EQ(file->Write(16, content.data() + 16, 16), 16u);
  EXPECT_EQ(file->GetState(), FILE_STATE_WRITABLE);
  EXPECT_EQ(data_opens(log), 1u);
  EXPECT_EQ(data_bytes_read(log), 100u);
  EXPECT_TRUE(file->IsComplete());
}

// Short writes mark only what their bytes fill, even when the range asked for ends at
// the file size. Simulated by a data file on a device that is full.
// A data file on a full device, played through the fault seam: each write to it stores
// fewer bytes than asked, and nothing of it can be synced.
class FullDeviceHook final : public platform::io_faults::IHook {
 public:
  platform::io_faults::Verdict Before(const platform::io_faults::Call& call) override {
    platform::io_faults::Verdict verdict;
    const bool data = call.path.size() > 4 && call.path.compare(call.path.size() - 4, 4, ".dat") == 0;
    if (data && call.op == platform::io_faults::Op::kWrite) verdict.max_length = call.length / 2;
    if (data && call.op == platform::io_faults::Op::kSync) verdict.fail = true;
    return verdict;
  }
};

TEST(WriteTest, ShortWriteEndingAtTheFileSizeMarksOnlyWhatWasStored) {
  TempDir dir;
  FileHash key = KeyFromSeed(9);
  auto file = CCacheFile::Create(dir.path(), key, 100, 16, 2);
  ASSERT_NE(file, nullptr);
  file->Close();
  const Bytes info_before = ReadAll(dir.Sub(Stem(key) + ".info"));
  FullDeviceHook full;
  platform::io_faults::InstallHook(&full);
  Bytes data = Pattern(100);
  const std::uint32_t written = file->Write(0, data.data(), 100);
  // Nothing can be made durable there, so the info file is not replaced.
  const bool saved = file->SaveInfo();
  platform::io_faults::InstallHook(nullptr);

  EXPECT_EQ(written, 50u);
  CBitmapFlags have = HaveOf(*file);
  for (std::uint32_t i = 0; i < have.bit_count; ++i) {
    EXPECT_EQ(have.TestBit(i), (i + 1) * 16 <= written) << "piece " << i;
  }
  EXPECT_FALSE(file->IsComplete());
  EXPECT_FALSE(saved);
  EXPECT_EQ(ReadAll(dir.Sub(Stem(key) + ".info")), info_before);
}

// Positions from 2^31 to 2^32 - 1, in sparse data files.
class HighOffsetTest : public ::testing::Test {
 protected:
  Bytes ReadDisk(const FileHash& key, std::uint64_t offset, std::size_t length) {
    Bytes out(length);
    int fd = ::open(dir_.Sub(Stem(key) + ".dat").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    ssize_t got = ::pread(fd, out.data(), length, static_cast<off_t>(offset));
    ::close(fd);
    out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return out;
  }

  TempDir dir_;
};

TEST_F(HighOffsetTest, PiecesBeyondTwoGibibytesAreStoredAndReadBack) {
  const std::uint32_t piece = 1u << 20;
  const std::uint32_t size = 3u * 1024 * 1024 * 1024 + 100;  // 3073 pieces
  FileHash key = KeyFromSeed(10);
  auto file = CCacheFile::Create(dir_.path(), key, size, piece, 4);
  ASSERT_NE(file, nullptr);

  Bytes middle = Pattern(piece, 11);
  const std::uint32_t at_2g = 1u << 31;
  ASSERT_EQ(file->Write(at_2g, middle.data(), piece), piece);
  Bytes tail = Pattern(100, 12);
  const std::uint32_t last_offset = 3u * 1024 * 1024 * 1024;
  ASSERT_EQ(file->Write(last_offset, tail.data(), 100), 100u);

  CBitmapFlags have = HaveOf(*file);
  ASSERT_EQ(have.bit_count, 3073u);
  EXPECT_TRUE(have.TestBit(2048));
  EXPECT_TRUE(have.TestBit(3072));
  EXPECT_EQ(have.CountSetFrom(0), 0u);
  EXPECT_EQ(have.CountSetFrom(2048), 1u);

  Bytes back(piece);
  EXPECT_EQ(file->Read(at_2g, back.data(), piece), piece);
  EXPECT_EQ(back, middle);
  Bytes back_tail(200);
  EXPECT_EQ(file->Read(last_offset + 10, back_tail.data(), 200), 90u);
  EXPECT_EQ(Bytes(back_tail.begin(), back_tail.begin() + 90), Bytes(tail.begin() + 10, tail.end()));
  file->Close();
  EXPECT_EQ(FileLength(dir_.Sub(Stem(key) + ".dat")), std::uint64_t{size});
  EXPECT_EQ(ReadDisk(key, at_2g, piece), middle);
  EXPECT_EQ(ReadDisk(key, last_offset, 100), tail);
}

TEST_F(HighOffsetTest, RangesPastFourGibibytesAreRefused) {
  // In 32-bit arithmetic 16 bytes at 2^32 - 8 "end" at 8, the file size.
  FileHash key = KeyFromSeed(13);
  auto file = CCacheFile::Create(dir_.path(), key, 8, 16, 1);
  ASSERT_NE(file, nullptr);
  Bytes data = Pattern(16);
  EXPECT_EQ(file->Write(0xfffffff8u, data.data(), 16), 0u);
  EXPECT_EQ(HaveOf(*file).CountSetFrom(0), 0u);
  EXPECT_FALSE(file->IsComplete());
  file->Close();
  EXPECT_EQ(FileLength(dir_.Sub(Stem(key) + ".dat")), 0u);
}

TEST_F(HighOffsetTest, WriteNearFourGibibytesMarksOnlyWhatItCovers) {
  const std::uint32_t piece = 1u << 20;
  const std::uint32_t size = 0xfffffffau;  // 4096 pieces, the last one 2^20 - 6 bytes
  FileHash key = KeyFromSeed(14);
  auto file = CCacheFile::Create(dir_.path(), key, size, piece, 1);
  ASSERT_NE(file, nullptr);
  // Starts inside the last piece and ends at the file size: marks nothing. (In 32-bit
  // arithmetic the first piece at or after the offset wraps to piece 0.)
  Bytes small = Pattern(4);
  EXPECT_EQ(file->Write(0xfffffff6u, small.data(), 4), 4u);
  EXPECT_EQ(HaveOf(*file).CountSetFrom(0), 0u);

  // A whole piece ending exactly at 2^32 covers the last piece and runs six bytes past
  // the file size: accepted as posted, the last piece marked, the bytes past the file
  // size not stored.
  Bytes last = Pattern(piece, 15);
  EXPECT_EQ(file->Write(0u - piece, last.data(), piece), piece);
  CBitmapFlags have = HaveOf(*file);
  EXPECT_TRUE(have.TestBit(4095));
  EXPECT_EQ(have.CountSetFrom(0), 0u);
  Bytes back(piece);
  EXPECT_EQ(file->Read(0u - piece, back.data(), piece), piece - 6);
  EXPECT_EQ(Bytes(back.begin(), back.end() - 6), Bytes(last.begin(), last.end() - 6));
  file->Close();
  EXPECT_EQ(FileLength(dir_.Sub(Stem(key) + ".dat")), std::uint64_t{size});
}

}  // namespace
