// File naming, the info file's bytes, the reader against damaged files, and the
// replace-by-rename of the writer.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <functional>
#include <memory>

#include "store/cache_directory/info_format.h"
#include "store/cache_directory/names.h"
#include "store/cache_file.h"
#include "store_test_util.h"

using namespace quorbel;
using namespace store_test;

namespace {

class InfoFileTest : public ::testing::Test {
 protected:
  std::string DataPath() const { return dir_.Sub(Stem(key_) + ".dat"); }
  std::string InfoPath() const { return dir_.Sub(Stem(key_) + ".info"); }

  // A hand-made info file for key_, with an empty data file beside it.
  void Store(const Bytes& info) {
    WriteAll(InfoPath(), info);
    WriteAll(DataPath(), {});
  }

  std::unique_ptr<CCacheFile> Open() { return CCacheFile::OpenExisting(dir_.path(), key_); }


  TempDir dir_;
  FileHash key_ = KeyFromSeed(21);
};

TEST_F(InfoFileTest, PathsAreDirectorySeparatorDigitsAndExtension) {
  FileHash key;
  for (int i = 0; i < 20; ++i) key.bytes[i] = static_cast<std::uint8_t>(i);
  auto file = CCacheFile::Create(dir_.path(), key, 100, 16, 2);
  ASSERT_NE(file, nullptr);
  const std::string sep(1, quorbel::platform::kPathSeparator);
  EXPECT_EQ(file->GetPath(PATH_DATA),
            dir_.path() + sep + "000102030405060708090a0b0c0d0e0f10111213.dat");
  EXPECT_EQ(file->GetPath(PATH_INFO),
            dir_.path() + sep + "000102030405060708090a0b0c0d0e0f10111213.info");
  // The directory is used as it stands, with one separator added.
  auto slashed = CCacheFile::Create(dir_.path() + sep, key, 100, 16, 2);
  ASSERT_NE(slashed, nullptr);
  EXPECT_EQ(slashed->GetPath(PATH_DATA),
            dir_.path() + sep + sep + "000102030405060708090a0b0c0d0e0f10111213.dat");
}

TEST_F(InfoFileTest, WrittenByteForByteLittleEndian) {
  Bytes content = Pattern(100);
  FileHash key = ExpectedKey(content, 48);
  auto file = CCacheFile::Create(dir_.path(), key, 100, 16, 3);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->Write(0, content.data(), 100), 100u);
  ASSERT_TRUE(file->IsComplete());
  ASSERT_TRUE(file->SaveInfo());
  const std::int64_t used = file->GetLastUseTime();

  Bytes expected(key.bytes, key.bytes + 20);
  for (std::uint8_t b : {100, 0, 0, 0, 16, 0, 0, 0, 3, 0, 0, 0}) expected.push_back(b);
  for (int i = 0; i < 8; ++i) expected.push_back(static_cast<std::uint8_t>(used >> (8 * i)));
  for (std::uint8_t b : {1, 0, 0, 0, 0x7f, 1, 0, 0, 0, 0x7f}) expected.push_back(b);
  EXPECT_EQ(ReadAll(dir_.Sub(Stem(key) + ".info")), expected);
}

TEST_F(InfoFileTest, MultiByteFieldsRoundTrip) {
  // 65286 pieces (the last one short): bitmaps of 8161 bytes, and fields that use
  // more than their low byte.
  const std::uint32_t size = 0x01020304u;
  const std::uint32_t piece = 0x0103;
  auto file = CCacheFile::Create(dir_.path(), key_, size, piece, 0x0a0b0c0d);
  ASSERT_NE(file, nullptr);
  Bytes data = Pattern(piece * 3);
  ASSERT_EQ(file->Write(piece * 9, data.data(), piece * 3), piece * 3);
  file.reset();
  Bytes info = ReadAll(InfoPath());
  ASSERT_EQ(info.size(), 48u + 2 * 8161);
  EXPECT_EQ(Bytes(info.begin() + 20, info.begin() + 32),
            (Bytes{0x04, 0x03, 0x02, 0x01, 0x03, 0x01, 0, 0, 0x0d, 0x0c, 0x0b, 0x0a}));
  EXPECT_EQ(Bytes(info.begin() + 40, info.begin() + 44), (Bytes{0xe1, 0x1f, 0, 0}));
  EXPECT_EQ(info[44 + 1], 0x0e);  // pieces 9, 10, 11
  EXPECT_EQ(Bytes(info.begin() + 44 + 8161, info.begin() + 48 + 8161), (Bytes{0xe1, 0x1f, 0, 0}));
  EXPECT_EQ(info[48 + 8161 + 1], 0x0e);
  auto again = Open();
  ASSERT_NE(again, nullptr);
  CBitmapFlags have = HaveOf(*again);
  EXPECT_EQ(have.bit_count, 65286u);
  EXPECT_EQ(have.CountSetFrom(9), 3u);
  EXPECT_EQ(have.CountSetFrom(12), 0u);
}

TEST_F(InfoFileTest, ReaderAcceptsAndRefuses) {
  struct Case {
    const char* name;
    InfoFields fields;
    Bytes trailing;
    bool loads;
    std::uint8_t have;  // when it loads
  };
  auto with = [this](auto change) {
    InfoFields f;
    f.key = key_;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"all pieces", with([](InfoFields&) {}), {}, true, 0x7f},
      {"bit past the last piece is dropped", with([](InfoFields& f) { f.have = {0xff}; }), {},
       true, 0x7f},
      {"recorded length larger than needed",
       with([](InfoFields& f) {
         f.have = {0x15, 0x00, 0x00};
         f.valid = {0x15, 0xaa};
       }),
       {}, true, 0x15},
      {"bytes after the valid bitmap", with([](InfoFields&) {}), {1, 2, 3, 4, 5}, true, 0x7f},
      {"have bitmap too short", with([](InfoFields& f) { f.have = {}; }), {}, false, 0},
      {"valid bitmap too short", with([](InfoFields& f) { f.valid = {}; }), {}, false, 0},
      {"another key", with([](InfoFields& f) { f.key = KeyFromSeed(22); }), {}, false, 0},
      {"piece size 0", with([](InfoFields& f) { f.piece_size = 0; }), {}, false, 0},
      {"zero-length file", with([](InfoFields& f) {
         f.file_size = 0;
         f.have = {};
         f.valid = {};
       }),
       {}, false, 0},
      {"have claims more than the file holds",
       with([](InfoFields& f) { f.recorded_have_length = 0xffffffff; }), {}, false, 0},
      {"valid claims more than the file holds",
       with([](InfoFields& f) { f.recorded_valid_length = 0x10000; }), {}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes info = EncodeInfo(c.fields);
    info.insert(info.end(), c.trailing.begin(), c.trailing.end());
    Store(info);
    auto file = Open();
    if (!c.loads) {
      EXPECT_EQ(file, nullptr);
      // A refused file is left exactly as it was, and nothing is added.
      EXPECT_EQ(ReadAll(InfoPath()), info);
      EXPECT_EQ(dir_.Entries().size(), 2u);
      continue;
    }
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetFileSize(), c.fields.file_size);
    EXPECT_EQ(file->GetLastUseTime(), c.fields.last_use);
    CBitmapFlags have = HaveOf(*file);
    ASSERT_EQ(have.bit_count, 7u);
    EXPECT_EQ(BitmapBytes(have), Bytes{c.have});
    file->Delete();
  }
}

TEST_F(InfoFileTest, EveryTruncationOfAGoodFileFailsCleanly) {
  Bytes content = Pattern(300);
  {
    auto file = CCacheFile::Create(dir_.path(), key_, 300, 16, 2);  // 19 pieces, 3 bytes
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->Write(0, content.data(), 160), 160u);
  }
  const Bytes good = ReadAll(InfoPath());
  ASSERT_EQ(good.size(), 54u);
  const Bytes data = ReadAll(DataPath());
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    SCOPED_TRACE(cut);
    Bytes part(good.begin(), good.begin() + cut);
    WriteAll(InfoPath(), part);
    EXPECT_EQ(Open(), nullptr);
    EXPECT_EQ(ReadAll(InfoPath()), part);
    EXPECT_EQ(ReadAll(DataPath()), data);
  }
  WriteAll(InfoPath(), good);
  auto file = Open();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(HaveOf(*file).CountSetFrom(0), 10u);
}

// A damaged info file may claim bitmaps of up to 4 GiB. Nothing is allocated for
// bytes the file does not hold, and bytes beyond what the bitmap needs are skipped
// without being buffered.
TEST_F(InfoFileTest, HugeClaimsCostNoMemory) {
  if (!ResetPeakMemory() || PeakMemory() == 0) GTEST_SKIP() << "peak memory not measurable";
  const std::uint64_t allowance = 64u << 20;

  // 2^32 - 1 pieces of one byte need a 512 MiB bitmap; the file holds a few bytes.
  InfoFields many;
  many.key = key_;
  many.file_size = 0xffffffffu;
  many.piece_size = 1;
  many.have = {0xff, 0xff};
  many.recorded_have_length = 0x20000000;
  Store(EncodeInfo(many));
  ASSERT_TRUE(ResetPeakMemory());
  std::uint64_t base = PeakMemory();
  EXPECT_EQ(Open(), nullptr);
  EXPECT_LT(PeakMemory() - base, allowance);

  // 3 GiB recorded for a one-byte have bitmap, really present (as a hole), then the
  // valid bitmap after it: loads, reading one byte and seeking over the rest.
  InfoFields sparse;
  sparse.key = key_;
  Bytes head = EncodeInfo(sparse);
  head.resize(44);
  const std::uint32_t recorded = 3u << 30;
  head[40] = 0;
  head[41] = 0;
  head[42] = 0;
  head[43] = 0xc0;
  head.push_back(0x7f);
  {
    std::ofstream out(InfoPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    out.seekp(static_cast<std::streamoff>(44) + recorded);
    const char valid[] = {1, 0, 0, 0, 0x7f};
    out.write(valid, sizeof valid);
    ASSERT_TRUE(out.good());
  }
  ASSERT_TRUE(ResetPeakMemory());
  base = PeakMemory();
  auto file = Open();
  EXPECT_LT(PeakMemory() - base, allowance);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(BitmapBytes(HaveOf(*file)), Bytes{0x7f});
  file.reset();
  // Saved again in the written form.
  EXPECT_EQ(FileLength(InfoPath()), 50u);
}

TEST_F(InfoFileTest, SaveLeavesNoTemporaryAndReplacesTheInfoFileWhole) {
  auto file = CCacheFile::Create(dir_.path(), key_, 100, 16, 2);
  ASSERT_NE(file, nullptr);
  Bytes content = Pattern(100);
  ASSERT_EQ(file->Write(0, content.data(), 32), 32u);
  ASSERT_TRUE(file->SaveInfo());
  EXPECT_EQ(dir_.Entries(), (std::set<std::string>{Stem(key_) + ".dat", Stem(key_) + ".info"}));
  EXPECT_EQ(ReadAll(InfoPath())[44], 0x03);

  // A temporary left behind by a crash is simply overwritten.
  const std::string temp = dir_.Sub(cache_directory::TempInfoName(key_));
  WriteAll(temp, Pattern(5000));
  ASSERT_EQ(file->Write(32, content.data() + 32, 16), 16u);
  ASSERT_TRUE(file->SaveInfo());
  EXPECT_FALSE(Exists(temp));
  Bytes info = ReadAll(InfoPath());
  ASSERT_EQ(info.size(), 50u);
  EXPECT_EQ(info[44], 0x07);
}

// Whatever sits under the temporary's name never blocks a save and is never written
// through: a file left by a crash or a link goes, a directory stays and another
// temporary name is taken.
TEST_F(InfoFileTest, AnEntryInTheWayOfTheTemporaryNeverBlocksASave) {
  struct Case {
    const char* name;
    std::function<void(const std::string& temp, const std::string& outside)> plant;
  };
  const std::vector<Case> cases = {
      {"a file left by a crash", [](const std::string& t, const std::string&) { WriteAll(t, Pattern(5000)); }},
      {"a directory", [](const std::string& t, const std::string&) { ASSERT_TRUE(fs::create_directory(t)); }},
#if !defined(_WIN32)
      {"a symlink to a file outside", [](const std::string& t, const std::string& o) { fs::create_symlink(o, t); }},
      {"a FIFO", [](const std::string& t, const std::string&) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir elsewhere;
    const std::string outside = elsewhere.Sub("target");
    WriteAll(outside, Pattern(10));
    auto file = CCacheFile::Create(dir.path(), key_, 100, 16, 2);
    ASSERT_NE(file, nullptr);
    const std::string temp = dir.Sub(cache_directory::TempInfoName(key_));
    c.plant(temp, outside);
    Bytes content = Pattern(100);
    ASSERT_EQ(file->Write(0, content.data(), 32), 32u);
    EXPECT_TRUE(file->SaveInfo());
    EXPECT_TRUE(file->Close());
    EXPECT_EQ(ReadAll(dir.Sub(Stem(key_) + ".info"))[44], 0x03);
    EXPECT_EQ(ReadAll(outside), Pattern(10));
    // Nothing is left but the two cache files and a directory that cannot go.
    std::set<std::string> expected = {Stem(key_) + ".dat", Stem(key_) + ".info"};
    if (fs::is_directory(temp)) expected.insert(cache_directory::TempInfoName(key_));
    EXPECT_EQ(dir.Entries(), expected);
  }
}

TEST_F(InfoFileTest, FailedSaveKeepsThePreviousInfoFile) {
  auto file = CCacheFile::Create(dir_.path(), key_, 100, 16, 2);
  ASSERT_NE(file, nullptr);
  Bytes content = Pattern(100);
  ASSERT_EQ(file->Write(0, content.data(), 32), 32u);
  ASSERT_TRUE(file->SaveInfo());
  const Bytes before = ReadAll(InfoPath());

  // Every temporary name is taken by a directory: nothing can be written.
  for (unsigned i = 0; i < cache_directory::kTempInfoNames; ++i) {
    ASSERT_TRUE(fs::create_directory(dir_.Sub(cache_directory::TempInfoName(key_, i))));
  }
  ASSERT_EQ(file->Write(32, content.data() + 32, 32), 32u);
  EXPECT_FALSE(file->SaveInfo());
  file->Close();
  EXPECT_EQ(ReadAll(InfoPath()), before);
  // A directory is never removed.
  EXPECT_TRUE(fs::is_directory(dir_.Sub(cache_directory::TempInfoName(key_))));
  ASSERT_TRUE(fs::remove(dir_.Sub(cache_directory::TempInfoName(key_, 2))));

  // Once a name is free again the next save goes through.
  ASSERT_TRUE(file->SaveInfo());
  EXPECT_EQ(ReadAll(InfoPath())[44], 0x0f);
}

TEST(InfoTempName, EachIsRemovedByTheScanAndNeverTakenForACacheFile) {
  FileHash key = KeyFromSeed(23);
  std::set<std::string> names;
  for (unsigned i = 0; i < cache_directory::kTempInfoNames; ++i) {
    std::string name = cache_directory::TempInfoName(key, i);
    names.insert(name);
    EXPECT_EQ(name.size(), 42u);
    const cache_directory::EntryName parsed = cache_directory::ParseEntryName(name.c_str());
    EXPECT_EQ(parsed.kind, cache_directory::EntryKind::kInfoTemporary);
    EXPECT_TRUE(FileHashEqual(parsed.key, key));
    EXPECT_EQ(name.find_first_of("./\\ ~$*?"), std::string::npos);
  }
  EXPECT_EQ(names.size(), cache_directory::kTempInfoNames);
}

}  // namespace
