// The cache file object: factories, states, Close, Delete, completeness, last-use time.
#include "store/cache_file.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "store_test_util.h"
#include "support/io_log.h"

using namespace quorbel;
using namespace store_test;

namespace {

// Drives the cache file object against real files in a temporary directory that belongs to the
// test. Most tests create a file of 100 bytes in pieces of 16, write some pieces, then close,
// destroy or delete the object and look at what is left through the bitmaps, the bytes on disk and
// a second object. Destroying an object saves its info file, so tests that reopen or rewrite the
// pair end the first object's life beforehand. Failures are provoked with obstacles in the
// directory or refused opens, and the final test shares one object between threads.
class CacheFileTest : public ::testing::Test {
 protected:
  std::string DataPath(const FileHash& key) const { return dir_.Sub(Stem(key) + ".dat"); }
  std::string InfoPath(const FileHash& key) const { return dir_.Sub(Stem(key) + ".info"); }


  TempDir dir_;
  // Made from a seed and not from the content written under it. Tests that fill a file to its last
  // byte make their key with ExpectedKey instead.
  FileHash key_ = KeyFromSeed(3);
};

TEST_F(CacheFileTest, CreateMakesBothFilesWritableWithClearBitmaps) {
  auto file = CCacheFile::Create(dir_.path(), key_, 100, 16, 2);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->GetState(), FILE_STATE_WRITABLE);
  EXPECT_EQ(file->GetFileSize(), 100u);
  EXPECT_TRUE(FileHashEqual(file->GetKey(), key_));
  CBitmapFlags have = HaveOf(*file);
  CBitmapFlags valid = ValidOf(*file);
  EXPECT_EQ(have.bit_count, 7u);
  EXPECT_EQ(valid.bit_count, 7u);
  EXPECT_EQ(BitmapBytes(have), Bytes{0x00});
  EXPECT_EQ(BitmapBytes(valid), Bytes{0x00});
  // The data file exists but has no length yet: creating does not reserve the 100 bytes.
  EXPECT_EQ(FileLength(DataPath(key_)), 0u);
  // 48 bytes of fields and one byte per bitmap, saved at once.
  EXPECT_EQ(FileLength(InfoPath(key_)), 50u);
  EXPECT_EQ(dir_.Entries(), (std::set<std::string>{Stem(key_) + ".dat", Stem(key_) + ".info"}));
  EXPECT_FALSE(file->IsComplete());
}

TEST_F(CacheFileTest, CreateRefusesPieceSizeZeroAndMissingDirectory) {
  EXPECT_EQ(CCacheFile::Create(dir_.path(), key_, 100, 0, 2), nullptr);
  EXPECT_TRUE(dir_.Entries().empty());
  // A missing directory is not made on the way; the check after this one would find it.
  EXPECT_EQ(CCacheFile::Create(dir_.Sub("absent"), key_, 100, 16, 2), nullptr);
  EXPECT_FALSE(Exists(dir_.Sub("absent")));
  EXPECT_EQ(CCacheFile::Create("", key_, 100, 16, 2), nullptr);
  EXPECT_EQ(CCacheFile::OpenExisting("", key_), nullptr);
}

TEST_F(CacheFileTest, OpenExistingWithoutInfoFileIsNullAndCreatesNothing) {
  EXPECT_EQ(CCacheFile::OpenExisting(dir_.path(), key_), nullptr);
  EXPECT_TRUE(dir_.Entries().empty());
  // A data file alone is not enough, and is left as it is.
  WriteAll(DataPath(key_), Pattern(40));
  EXPECT_EQ(CCacheFile::OpenExisting(dir_.path(), key_), nullptr);
  EXPECT_EQ(ReadAll(DataPath(key_)), Pattern(40));
  EXPECT_EQ(dir_.Entries(), std::set<std::string>{Stem(key_) + ".dat"});
}

TEST_F(CacheFileTest, CreateWithTheStoredSizesReturnsTheStoredFile) {
  Bytes content = Pattern(100);
  {
    auto file = CCacheFile::Create(dir_.path(), key_, 100, 16, 2);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->Write(0, content.data(), 48), 48u);
  }  // destruction saves the info file
  // The same three sizes as stored, so this call returns the stored file with its pieces instead
  // of starting over. 48 bytes are pieces 0 to 2, which gives 0x07.
  auto again = CCacheFile::Create(dir_.path(), key_, 100, 16, 2);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(BitmapBytes(HaveOf(*again)), Bytes{0x07});
  EXPECT_EQ(BitmapBytes(ValidOf(*again)), Bytes{0x07});
  Bytes back(48);
  EXPECT_EQ(again->Read(0, back.data(), 48), 48u);
  EXPECT_EQ(back, Bytes(content.begin(), content.begin() + 48));
}

TEST_F(CacheFileTest, CreateWithAnyOtherSizeStartsAfresh) {
  struct Case {
    const char* name;
    std::uint32_t file_size, piece_size, chunk_pieces;
  };
  // Each case differs from the stored 100, 16 and 2 in exactly one value, so each value has to be
  // compared by itself.
  const Case cases[] = {
      {"file size", 101, 16, 2},
      {"piece size", 100, 32, 2},
      {"chunk pieces", 100, 16, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto file = CCacheFile::Create(dir_.path(), key_, 100, 16, 2);
      ASSERT_NE(file, nullptr);
      Bytes content = Pattern(64);
      ASSERT_EQ(file->Write(0, content.data(), 64), 64u);
    }
    auto fresh = CCacheFile::Create(dir_.path(), key_, c.file_size, c.piece_size, c.chunk_pieces);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->GetState(), FILE_STATE_WRITABLE);
    EXPECT_EQ(fresh->GetFileSize(), c.file_size);
    CBitmapFlags have = HaveOf(*fresh);
    // The piece count rounds up: 101 bytes in pieces of 16 give 7, the same as 100 bytes, and 100
    // bytes in pieces of 32 give 4. An unchanged count therefore does not mean the stored bitmaps
    // still fit.
    EXPECT_EQ(have.bit_count, (c.file_size + c.piece_size - 1) / c.piece_size);
    EXPECT_EQ(have.CountSetFrom(0), 0u);
    EXPECT_EQ(ValidOf(*fresh).CountSetFrom(0), 0u);
    EXPECT_EQ(FileLength(DataPath(key_)), 0u);
    // Ends the fresh object before reopening, so what is read next comes from the disk.
    fresh.reset();
    // What was saved is the new description.
    auto reopened = CCacheFile::OpenExisting(dir_.path(), key_);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->GetFileSize(), c.file_size);
    EXPECT_EQ(HaveOf(*reopened).CountSetFrom(0), 0u);
    // Removes the pair, so the next case begins with an empty directory.
    reopened->Delete();
  }
}

// A create over other sizes that cannot have its new data file answers null and leaves
// the stored pair exactly as it was: the stored info file goes only once the new data
// file is had, so the next open (or scan) still finds the stored file.
TEST_F(CacheFileTest, ACreateThatCannotMakeItsDataFileKeepsTheStoredPair) {
  using platform::OpenError;
  struct Case {
    const char* name;
    // Puts the obstacle in place for the data file at the path (the IoLog is installed
    // for the create); false when it cannot be had here.
    std::function<bool(const std::string&, IoLog&)> obstruct;
  };
  const Case cases[] = {
      {"a directory in the way", [](const std::string& data, IoLog&) {
         // The stored data file has to go before a directory can take its name, so in this case
         // just the info file can be compared afterwards.
         fs::remove(data);
         return fs::create_directory(data);
       }},
      {"a data file the process may not write (mode bits)", [](const std::string& data, IoLog&) {
         fs::permissions(data, fs::perms::owner_read);
#if defined(_WIN32)
         // Left to the fault seam: under wine, which runs the suite, the read-only
         // attribute is a permission bit, and root ignores it.
         return false;
#else
         // With an effective user id of 0 the mode bits would not stop the open, so the obstacle
         // counts as not available.
         return ::geteuid() != 0;  // root writes it all the same
#endif
       }},
      {"a data file the process may not write", [](const std::string&, IoLog& log) {
         log.RefuseOpens(".dat", OpenError::kAccessDenied, -1);
         return true;
       }},
      {"no descriptor left", [](const std::string&, IoLog& log) {
         log.RefuseOpens(".dat", OpenError::kNoResources, -1);
         return true;
       }},
      {"an I/O error", [](const std::string&, IoLog& log) {
         log.RefuseOpens(".dat", OpenError::kOther, -1);
         return true;
       }},
  };
  const Bytes content = Pattern(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto file = CCacheFile::Create(dir_.path(), key_, 100, 16, 2);
      ASSERT_NE(file, nullptr);
      // All cases share one directory, so this may write over pieces a previous case left stored.
      // Writing them again still reports the full 48 bytes.
      ASSERT_EQ(file->Write(0, content.data(), 48), 48u);
      ASSERT_TRUE(file->Close());
    }
    // Taken after Close, when the info file is on disk, and before the obstacle is put in place.
    const Bytes info = ReadAll(InfoPath(key_));
    {
      // The log lives only in this block, so its refused opens are over when the stored file is
      // opened again below.
      IoLog log;
      if (!c.obstruct(DataPath(key_), log)) {
        std::printf("not covered here: %s\n", c.name);
      } else {
        // Looked at after the obstacle is in place, since one case has just turned the data file
        // into a directory, which cannot be read as bytes.
        const bool directory = fs::is_directory(DataPath(key_));
        const Bytes data = directory ? Bytes{} : ReadAll(DataPath(key_));
        // 64, 16 and 1 differ from the stored sizes, so this call has to start afresh and needs a
        // new data file, the very thing the obstacle denies it.
        EXPECT_EQ(CCacheFile::Create(dir_.path(), key_, 64, 16, 1), nullptr);
        EXPECT_EQ(ReadAll(InfoPath(key_)), info);
        if (!directory) {
          EXPECT_EQ(ReadAll(DataPath(key_)), data);
        }
        EXPECT_EQ(dir_.Entries(), (std::set<std::string>{Stem(key_) + ".dat", Stem(key_) + ".info"}));
      }
    }
    // The directory case has lost its data for good, so it is only cleared away. The others must
    // still open with their three pieces.
    if (fs::is_directory(DataPath(key_))) {
      fs::remove(DataPath(key_));
    } else {
      // Gives back the write permission one case took away; without it the data file could not be
      // opened for writing here, nor by the next case.
      fs::permissions(DataPath(key_), fs::perms::owner_read | fs::perms::owner_write);
      auto stored = CCacheFile::OpenExisting(dir_.path(), key_);
      ASSERT_NE(stored, nullptr);
      EXPECT_EQ(BitmapBytes(HaveOf(*stored)), Bytes{0x07});
    }
  }
}

TEST_F(CacheFileTest, CloseThenReadReopensAndWriteMakesWritable) {
  auto file = CCacheFile::Create(dir_.path(), key_, 100, 16, 2);
  ASSERT_NE(file, nullptr);
  Bytes content = Pattern(32);
  ASSERT_EQ(file->Write(0, content.data(), 32), 32u);
  file->Close();
  EXPECT_EQ(file->GetState(), FILE_STATE_CLOSED);
  // Close is a no-op on a closed file and keeps the object usable.
  file->Close();
  EXPECT_EQ(file->GetState(), FILE_STATE_CLOSED);
  // The bitmaps can still be read while the file is closed, and asking for them does not reopen
  // it.
  EXPECT_EQ(BitmapBytes(HaveOf(*file)), Bytes{0x03});

  Bytes back(32);
  EXPECT_EQ(file->Read(0, back.data(), 32), 32u);
  EXPECT_EQ(back, content);
  // A read reopens the file only as far as OPEN; it takes the write below to make it WRITABLE.
  EXPECT_EQ(file->GetState(), FILE_STATE_OPEN);

  Bytes more = Pattern(16, 9);
  EXPECT_EQ(file->Write(32, more.data(), 16), 16u);
  EXPECT_EQ(file->GetState(), FILE_STATE_WRITABLE);
  EXPECT_EQ(BitmapBytes(HaveOf(*file)), Bytes{0x07});

  file->Close();
  Bytes more2 = Pattern(16, 10);
  // Here the write comes straight after Close with no read between, so the step from CLOSED to
  // WRITABLE is covered too.
  EXPECT_EQ(file->Write(48, more2.data(), 16), 16u);
  EXPECT_EQ(file->GetState(), FILE_STATE_WRITABLE);
}

TEST_F(CacheFileTest, DeleteRemovesBothFilesAndLeavesTheObjectUnusable) {
  auto file = CCacheFile::Create(dir_.path(), key_, 100, 16, 2);
  ASSERT_NE(file, nullptr);
  Bytes content = Pattern(100);
  ASSERT_EQ(file->Write(0, content.data(), 64), 64u);
  EXPECT_TRUE(file->Delete());
  EXPECT_EQ(file->GetState(), FILE_STATE_ERROR);
  EXPECT_TRUE(dir_.Entries().empty());

  Bytes back(16);
  EXPECT_EQ(file->Read(0, back.data(), 16), 0u);
  // These 36 bytes are exactly what is missing from the 100, at a valid offset, so only the
  // deletion can be the reason for the refusal.
  EXPECT_EQ(file->Write(64, content.data() + 64, 36), 0u);
  EXPECT_FALSE(file->IsComplete());
  EXPECT_FALSE(file->SaveInfo());
  CBitmapFlags out;
  EXPECT_FALSE(file->CopyHaveBitmap(&out));
  EXPECT_FALSE(file->CopyValidBitmap(&out));
  file->Close();
  // The error state is final: Close does not turn it into CLOSED, from which a read or write would
  // reopen the file.
  EXPECT_EQ(file->GetState(), FILE_STATE_ERROR);
  file.reset();
  // Neither Close nor destruction of a deleted file writes anything.
  EXPECT_TRUE(dir_.Entries().empty());
  EXPECT_EQ(CCacheFile::OpenExisting(dir_.path(), key_), nullptr);
}

TEST_F(CacheFileTest, DestructionSavesTheInfoFile) {
  Bytes content = Pattern(100);
  {
    auto file = CCacheFile::Create(dir_.path(), key_, 100, 16, 2);
    ASSERT_NE(file, nullptr);
    // Starting at byte 16, 32 bytes cover pieces 1 and 2 and leave piece 0 out, so bits 1 and 2
    // are set: 0x06.
    ASSERT_EQ(file->Write(16, content.data(), 32), 32u);
  }
  Bytes info = ReadAll(InfoPath(key_));
  ASSERT_EQ(info.size(), 50u);
  EXPECT_EQ(info[44], 0x06);  // have bitmap: pieces 1 and 2
}

TEST_F(CacheFileTest, MissingDataFileStartsOverEmpty) {
  Bytes content = Pattern(100);
  {
    auto file = CCacheFile::Create(dir_.path(), key_, 100, 16, 2);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->Write(0, content.data(), 64), 64u);
  }
  // Removed from outside while no object holds it: reopening creates it empty.
  ASSERT_TRUE(fs::remove(DataPath(key_)));
  auto file = CCacheFile::OpenExisting(dir_.path(), key_);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->GetState(), FILE_STATE_WRITABLE);
  EXPECT_EQ(FileLength(DataPath(key_)), 0u);
  EXPECT_EQ(HaveOf(*file).CountSetFrom(0), 0u);
  EXPECT_EQ(ValidOf(*file).CountSetFrom(0), 0u);
  // The info file on disk already says so, before any Close.
  Bytes info = ReadAll(InfoPath(key_));
  // One byte of have bitmap at offset 44, four bytes of length for the valid bitmap, then its
  // single byte at 49 make 50 in all. The size is asserted before those bytes are indexed.
  ASSERT_EQ(info.size(), 50u);
  EXPECT_EQ(info[44], 0x00);
  EXPECT_EQ(info[49], 0x00);

  // The same for a file that is only closed.
  ASSERT_EQ(file->Write(0, content.data(), 64), 64u);
  file->Close();
  ASSERT_TRUE(fs::remove(DataPath(key_)));
  Bytes back(16);
  // The read discovers the loss, makes an empty data file and clears the bitmaps, so there is
  // nothing to return. That is also why the state is WRITABLE here and not OPEN as after an
  // ordinary read.
  EXPECT_EQ(file->Read(0, back.data(), 16), 0u);
  EXPECT_EQ(file->GetState(), FILE_STATE_WRITABLE);
  EXPECT_EQ(HaveOf(*file).CountSetFrom(0), 0u);
  EXPECT_TRUE(Exists(DataPath(key_)));
}

TEST_F(CacheFileTest, UnopenableDataFileMakesTheObjectUnusableButKeepsFiles) {
  // A directory where the data file should be: neither "rb+" nor "wb+" opens it.
  ASSERT_TRUE(fs::create_directory(DataPath(key_)));
  InfoFields fields;
  fields.key = key_;
  Bytes info = EncodeInfo(fields);
  // The info file is sound and describes pieces, so the data file is the only reason the object
  // ends in the error state.
  WriteAll(InfoPath(key_), info);
  auto file = CCacheFile::OpenExisting(dir_.path(), key_);
  ASSERT_NE(file, nullptr);  // returned even so
  EXPECT_EQ(file->GetState(), FILE_STATE_ERROR);
  Bytes buffer(16);
  EXPECT_EQ(file->Read(0, buffer.data(), 16), 0u);
  EXPECT_EQ(file->Write(0, buffer.data(), 16), 0u);
  EXPECT_FALSE(file->IsComplete());
  file.reset();
  EXPECT_EQ(ReadAll(InfoPath(key_)), info);  // not rewritten
  EXPECT_TRUE(fs::is_directory(DataPath(key_)));
}

TEST_F(CacheFileTest, ZeroLengthFileIsCompleteButCannotBeReopened) {
  auto file = CCacheFile::Create(dir_.path(), key_, 0, 16, 2);
  ASSERT_NE(file, nullptr);
  // No bytes means no pieces, and with no piece outstanding the file counts as complete once
  // verified.
  EXPECT_EQ(HaveOf(*file).bit_count, 0u);
  file->OpenAndVerify();
  EXPECT_TRUE(file->IsComplete());
  file->Close();
  EXPECT_TRUE(file->IsComplete());
  file.reset();
  // Just the 48 bytes of fields, with both bitmaps empty. A description without pieces is refused
  // on reading, so the next open answers null.
  EXPECT_EQ(FileLength(InfoPath(key_)), 48u);
  EXPECT_EQ(CCacheFile::OpenExisting(dir_.path(), key_), nullptr);
}

TEST_F(CacheFileTest, LastUseTimeIsSetByCreateReadAndWriteEvenWhenRefused) {
  InfoFields fields;
  fields.key = key_;
  // A time far in the past, so that any update of it stands out against the current time.
  fields.last_use = 1000;
  fields.have = {0x00};
  fields.valid = {0x00};
  WriteAll(InfoPath(key_), EncodeInfo(fields));
  WriteAll(DataPath(key_), {});

  auto file = CCacheFile::OpenExisting(dir_.path(), key_);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->GetLastUseTime(), 1000);
  file->OpenAndVerify();
  file->Close();
  EXPECT_EQ(file->GetLastUseTime(), 1000);  // neither verifying nor closing is a use

  const std::int64_t before = platform::CurrentTime();
  Bytes small(8);
  // Eight bytes at offset 0 are less than the 16 of a full piece, and nothing is stored. The
  // attempt still counts as a use.
  EXPECT_EQ(file->Write(0, small.data(), 8), 0u);  // refused: shorter than a piece
  EXPECT_GE(file->GetLastUseTime(), before);

  // The object must go first: its destruction saves the info file and would otherwise overwrite
  // the old time written next.
  file.reset();
  WriteAll(InfoPath(key_), EncodeInfo(fields));
  file = CCacheFile::OpenExisting(dir_.path(), key_);
  ASSERT_NE(file, nullptr);
  Bytes buffer(16);
  EXPECT_EQ(file->Read(0, buffer.data(), 16), 0u);  // nothing there
  EXPECT_GE(file->GetLastUseTime(), before);

  auto created = CCacheFile::Create(dir_.path(), KeyFromSeed(4), 100, 16, 2);
  ASSERT_NE(created, nullptr);
  // The time must lie between the two clock readings, so it comes from the creation itself.
  EXPECT_GE(created->GetLastUseTime(), before);
  EXPECT_LE(created->GetLastUseTime(), platform::CurrentTime());
}

TEST_F(CacheFileTest, IsCompleteOnlyAfterAMatchingCheck) {
  Bytes content = Pattern(100);
  // The key is computed over chunks of 32 bytes, which is the piece size 16 times the 2 pieces per
  // chunk given to Create. With another chunk size the content would not match its key.
  FileHash key = ExpectedKey(content, 32);
  auto file = CCacheFile::Create(dir_.path(), key, 100, 16, 2);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->Write(0, content.data(), 96), 96u);
  EXPECT_FALSE(file->IsComplete());
  // The last piece holds 100 - 96 = 4 bytes, so this short write is a whole piece and is accepted.
  // It is the one that completes the file.
  ASSERT_EQ(file->Write(96, content.data() + 96, 4), 4u);
  EXPECT_TRUE(file->IsComplete());
  file.reset();
  auto reopened = CCacheFile::OpenExisting(dir_.path(), key);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->GetState(), FILE_STATE_OPEN);
  EXPECT_TRUE(reopened->IsComplete());
}

// Several threads on one object: every operation holds the object's lock, so readers
// only ever see bytes of pieces that were completely written, and nothing is lost.
TEST_F(CacheFileTest, ConcurrentCallersSeeOnlyWrittenPieces) {
  // 64 pieces of 64 bytes make 4096 bytes, and 4 pieces per chunk give the chunk size of 256 used
  // for the key.
  constexpr std::uint32_t kPiece = 64, kPieces = 64, kSize = kPiece * kPieces;
  const Bytes content = Pattern(kSize, 5);
  const FileHash key = ExpectedKey(content, kPiece * 4);
  auto file = CCacheFile::Create(dir_.path(), key, kSize, kPiece, 4);
  ASSERT_NE(file, nullptr);
  // The readers and the thread asking for bitmaps run until this reaches 0, so they overlap with
  // the writing however long it takes.
  std::atomic<int> writers_left{2};
  std::atomic<int> bad_reads{0};
  std::vector<std::thread> threads;
  // One writer takes the even pieces and the other the odd ones. No piece is written twice, but
  // every chunk needs both writers.
  for (std::uint32_t parity = 0; parity < 2; ++parity) {
    threads.emplace_back([&, parity] {
      for (std::uint32_t i = parity; i < kPieces; i += 2) {
        file->Write(i * kPiece, content.data() + i * kPiece, kPiece);
        // Each writer closes the file after every fourth of its pieces (0, 8, 16 and so on for the
        // even one), so the other threads keep meeting a file that has to be reopened.
        if (i % 8 == parity) file->Close();
      }
      writers_left.fetch_sub(1);
    });
  }
  for (std::uint32_t r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      Bytes buffer(3 * kPiece);
      std::uint32_t offset = r * 37;
      while (writers_left.load() > 0) {
        // Steps through scattered offsets, from 0 to 13 to 104 for the first reader, so reads
        // begin inside pieces and cross their borders.
        offset = (offset * 7 + 13) % kSize;
        std::uint32_t got = file->Read(offset, buffer.data(), 3 * kPiece);
        // Only the bytes reported as read are compared: a read may stop short, and 192 bytes from
        // an offset near 4096 would reach past the end of the content.
        if (!std::equal(buffer.begin(), buffer.begin() + got, content.begin() + offset)) {
          bad_reads.fetch_add(1);
        }
      }
    });
  }
  // Saves and queries run between the writes; their results are ignored, as they depend on the
  // moment.
  threads.emplace_back([&] {
    CBitmapFlags bits;
    while (writers_left.load() > 0) {
      file->CopyHaveBitmap(&bits);
      file->CopyValidBitmap(&bits);
      file->IsComplete();
      file->GetLastUseTime();
      file->SaveInfo();
    }
  });
  // The threads hold references to locals of this test, so all must end before the counters are
  // judged and the file is reset.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad_reads.load(), 0);
  // The writers do not check what Write returns. A single lost piece would leave the file
  // incomplete, so this covers them all.
  EXPECT_TRUE(file->IsComplete());
  file.reset();
  auto reopened = CCacheFile::OpenExisting(dir_.path(), key);
  ASSERT_NE(reopened, nullptr);
  EXPECT_TRUE(reopened->IsComplete());
}

}  // namespace
