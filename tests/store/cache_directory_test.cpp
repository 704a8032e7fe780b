// The cache directory's vocabulary on its own: what every kind of name is, the lock
// file's text, and the info file's codec against the tests' own encoder (both
// directions, every verdict, with and without the bitmaps).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/cache_directory/info_format.h"
#include "store/cache_directory/names.h"
#include "store_test_util.h"

namespace {

using namespace quorbel;
using namespace store_test;
namespace cd = quorbel::cache_directory;
using cd::EntryKind;

// Checks name parsing, the lock file's text and the info codec purely in memory, without touching
// a directory. One fixed key made here runs through it all: it supplies the digits for the names,
// the key inside the sample info file and the key the decoder is told to expect. The codec tests
// start from one good description of seven pieces, alter one thing, encode it with the tests' own
// encoder and hand the bytes to the library's decoder. The last test goes the other way and
// compares the library's encoding with the tests' own.
FileHash Counting() {
  FileHash key;
  for (int i = 0; i < 20; ++i) key.bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return key;
}

// Touches just a to f, the letters a hex digit can be. The key's digits contain some (its second
// byte is 14, written 0e), so the result really differs from the input.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

TEST(EntryNames, EveryNameIsOfOneKindAndCarriesItsKey) {
  const std::string key = test_support::Stem(Counting());
  const struct {
    std::string name;
    EntryKind kind;
  } cases[] = {
      {key + ".dat", EntryKind::kData},
      {key + ".info", EntryKind::kInfo},
      // Anything may follow the 40 digits before the extension.
      {key + "x.info", EntryKind::kInfo},
      {key + ".tmp.dat", EntryKind::kData},
      {key + key + ".dat", EntryKind::kData},
      // The extension is compared byte for byte, and must be the last one.
      {key + ".DAT", EntryKind::kOther},
      {key + ".Info", EntryKind::kOther},
      {key + ".dat.bak", EntryKind::kOther},
      {key, EntryKind::kOther},
      // Lower-case digits only.
      {Upper(key) + ".dat", EntryKind::kOther},
      {key.substr(0, 39) + ".dat", EntryKind::kOther},
      {"." + key + ".dat", EntryKind::kOther},
      // Temporaries: 42 characters, the last 40 a key's digits.
      {"t_" + key, EntryKind::kInfoTemporary},
      {"zz" + key, EntryKind::kInfoTemporary},
      {"t_" + Upper(key), EntryKind::kOther},
      {"t_" + key + "x", EntryKind::kOther},
      {"t" + key, EntryKind::kOther},
      {"quorbel.lock", EntryKind::kLock},
      {"quorbel.settings", EntryKind::kSettings},
      {"quorbel.settings.tmp", EntryKind::kSettingsTemporary},
      {"quorbel.settings.bak", EntryKind::kOther},
      {"quorbel.names", EntryKind::kNames},
      {"quorbel.names.tmp", EntryKind::kNamesTemporary},
      {"quorbel.names.dat", EntryKind::kOther},
      {".", EntryKind::kOther},
      {"..", EntryKind::kOther},
      {".dat", EntryKind::kOther},
      {"", EntryKind::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const cd::EntryName parsed = cd::ParseEntryName(c.name.c_str());
    EXPECT_EQ(parsed.kind, c.kind);
    // The kinds that carry a key are the data file, the info file and the info temporary. For the
    // others the parsed key must equal a default FileHash, so no digits leak out of a rejected
    // name.
    const bool carries_key = c.kind == EntryKind::kData || c.kind == EntryKind::kInfo ||
                             c.kind == EntryKind::kInfoTemporary;
    EXPECT_TRUE(FileHashEqual(parsed.key, carries_key ? Counting() : FileHash{}));
  }
  EXPECT_EQ(cd::ParseEntryName(nullptr).kind, EntryKind::kOther);
  // What the library writes is what it reads back.
  EXPECT_EQ(cd::ParseEntryName(cd::DataFileName(Counting()).c_str()).kind, EntryKind::kData);
  EXPECT_EQ(cd::ParseEntryName(cd::InfoFileName(Counting()).c_str()).kind, EntryKind::kInfo);
  EXPECT_EQ(cd::ParseEntryName(cd::kLockFileName).kind, EntryKind::kLock);
  EXPECT_EQ(cd::ParseEntryName(cd::kSettingsFileName).kind, EntryKind::kSettings);
  EXPECT_EQ(cd::ParseEntryName(cd::kNamesFileName).kind, EntryKind::kNames);
  EXPECT_EQ(cd::ParseEntryName(cd::kNamesTempFileName).kind, EntryKind::kNamesTemporary);
  // Every index below kTempInfoNames is tried, because a temporary whose name did not parse back
  // as one would be taken for a foreign file.
  for (unsigned i = 0; i < cd::kTempInfoNames; ++i) {
    EXPECT_EQ(cd::ParseEntryName(cd::TempInfoName(Counting(), i).c_str()).kind,
              EntryKind::kInfoTemporary);
  }
}

TEST(LockFileText, WrittenAsDigitsAndALineFeedAndReadOnlyWhenComplete) {
  EXPECT_EQ(cd::LockFileText(4242), "4242\n");
  EXPECT_EQ(cd::PidFromLockFileText(cd::LockFileText(4294967295u)), 4294967295u);
  // The number counts only once its line feed is there: "4242" gives 0, while "7\n8765" gives 7
  // because the text after the first line feed is ignored. A stray letter, no digits or a number
  // of 24 digits also gives 0.
  const struct {
    const char* text;
    std::uint64_t pid;
  } cases[] = {{"4242\n", 4242}, {"17\n99\n", 17}, {"4242", 0}, {"", 0}, {"\n", 0},
               {"12x\n", 0},     {"123456789012345678901234\n", 0},  {"7\n8765", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cd::PidFromLockFileText(c.text), c.pid);
  }
  // The largest 64-bit number has 20 digits, 21 characters with the line feed. The limit must be
  // strictly greater than that.
  EXPECT_GT(cd::kLockFileTextMax, std::string("18446744073709551615\n").size());
}

// A good info file of 7 pieces (100 bytes in pieces of 16).
InfoFields SevenPieces() {
  // 100 bytes in pieces of 16 make six full pieces and one of 4 bytes. 0x55 marks pieces 0, 2, 4
  // and 6 as had, and 0x05 marks 0 and 2 as valid, so the valid pieces are a subset of those had.
  InfoFields f;
  f.key = Counting();
  f.have = {0x55};
  f.valid = {0x05};
  return f;
}

// The length must not exceed the size of the bytes, or the end iterator runs past the buffer. The
// callers cut a 50-byte file to 39 and 46.
Bytes Prefix(const Bytes& bytes, std::size_t length) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// One decoding's verdict with everything it filled in, so that a refused file's leftovers can be
// checked too.
struct Decoded {
  cd::InfoFailure failure;
  cd::InfoDescription description;
  CBitmapFlags have, valid;
};

// The source is made from a bare pointer, so the size passed beside it is what lets the decoder
// notice a cut. Null bitmap pointers ask for the verdict and the description alone.
Decoded Decode(const Bytes& bytes, bool bitmaps, const FileHash& key = Counting()) {
  Decoded out;
  cd::InfoBytesInMemory source(bytes.data());
  out.failure = cd::DecodeInfo(source, bytes.size(), key, &out.description,
                               bitmaps ? &out.have : nullptr, bitmaps ? &out.valid : nullptr);
  return out;
}

TEST(InfoCodec, DecodesEveryVerdictAlikeWithOrWithoutTheBitmaps) {
  using cd::InfoFailure;
  // Applies one change to a fresh copy of the good fields, so the cases cannot affect each other.
  const auto with = [](auto change) {
    InfoFields f = SevenPieces();
    change(f);
    return EncodeInfo(f);
  };
  Bytes trailing = EncodeInfo(SevenPieces());
  trailing.insert(trailing.end(), {1, 2, 3});
  InfoFields other = SevenPieces();
  // Flips one bit in the last of the 20 key bytes, so a comparison that stopped early would miss
  // it.
  other.key.bytes[19] ^= 1;
  const struct {
    const char* what;
    Bytes bytes;
    InfoFailure failure;
  } cases[] = {
      {"as written", EncodeInfo(SevenPieces()), InfoFailure::kNone},
      {"bytes after the valid bitmap", trailing, InfoFailure::kNone},
      {"a longer have bitmap than needed",
       with([](InfoFields& f) { f.have = {0x55, 0xee, 0xee}; }), InfoFailure::kNone},
      {"cut in the fixed fields", Prefix(EncodeInfo(SevenPieces()), 39), InfoFailure::kCut},
      {"cut before V", Prefix(EncodeInfo(SevenPieces()), 46), InfoFailure::kCut},
      {"cut in the valid bitmap", with([](InfoFields& f) { f.recorded_valid_length = 2; }),
       InfoFailure::kCut},
      {"a have length past the end", with([](InfoFields& f) { f.recorded_have_length = 0xffffffff; }),
       InfoFailure::kCut},
      {"another key's", EncodeInfo(other), InfoFailure::kOtherKey},
      {"piece size 0", with([](InfoFields& f) { f.piece_size = 0; }), InfoFailure::kNoPieceSize},
      {"an empty file", with([](InfoFields& f) {
         // The bitmaps are emptied as well, since no pieces need no bitmap bytes. The verdict is
         // then about the file size and not about bitmap lengths.
         f.file_size = 0;
         f.have.clear();
         f.valid.clear();
       }),
       InfoFailure::kNoPieces},
      {"a have length of 0", with([](InfoFields& f) { f.recorded_have_length = 0; }),
       InfoFailure::kShortBitmap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded full = Decode(c.bytes, true);
    // The verdict must not depend on whether the caller wants the bitmaps, so a caller that skips
    // them still refuses the same files.
    const Decoded lengths_only = Decode(c.bytes, false);
    EXPECT_EQ(full.failure, c.failure);
    EXPECT_EQ(lengths_only.failure, c.failure);
    if (c.failure == InfoFailure::kNone) {
      EXPECT_EQ(full.description.file_size, 100u);
      EXPECT_EQ(full.description.piece_size, 16u);
      EXPECT_EQ(full.description.chunk_pieces, 2u);
      EXPECT_EQ(full.description.last_use, 1234567890123);
      EXPECT_EQ(full.description.Pieces(), 7u);
      // Asserted rather than expected, because the next lines index the bitmap's first byte.
      ASSERT_EQ(full.have.bit_count, 7u);
      EXPECT_EQ(full.have.bits[0], 0x55);
      EXPECT_EQ(full.valid.bits[0], 0x05);
      EXPECT_EQ(lengths_only.have.bit_count, 0u) << "nothing is allocated without bitmaps";
    } else {
      EXPECT_EQ(full.have.bit_count, 0u) << "a refused file leaves no bitmap";
      EXPECT_EQ(full.valid.bit_count, 0u);
    }
    // Even when refused for its key, the description holds the key found in the file, so the
    // caller can tell whose it is.
    if (c.failure == InfoFailure::kOtherKey) {
      EXPECT_TRUE(FileHashEqual(full.description.key, other.key));
    }
  }
}

TEST(InfoCodec, StrayBitsPastTheLastPieceAreClearedOnTheWayIn) {
  // Seven pieces use bits 0 to 6. 0xff therefore comes back as 0x7f, and 0x80, whose one set bit
  // lies past the last piece, comes back as 0.
  InfoFields f = SevenPieces();
  f.have = {0xff};
  f.valid = {0x80};
  const Decoded decoded = Decode(EncodeInfo(f), true);
  ASSERT_EQ(decoded.failure, cd::InfoFailure::kNone);
  EXPECT_EQ(decoded.have.bits[0], 0x7f);
  EXPECT_EQ(decoded.valid.bits[0], 0x00);
}

TEST(InfoCodec, EncodesWhatTheTestsEncoderWritesAndReadsItBack) {
  const InfoFields f = SevenPieces();
  cd::InfoDescription description;
  description.key = f.key;
  description.file_size = f.file_size;
  description.piece_size = f.piece_size;
  description.chunk_pieces = f.chunk_pieces;
  description.last_use = f.last_use;
  CBitmapFlags have, valid;
  ASSERT_TRUE(have.LoadBytes(7, f.have.data(), 1));
  ASSERT_TRUE(valid.LoadBytes(7, f.valid.data(), 1));
  Bytes encoded;
  // The encoder hands out its bytes in consecutive runs; appended in order they must equal the
  // tests' encoding byte for byte.
  ASSERT_TRUE(cd::EncodeInfo(description, have, valid,
                             [&](const std::uint8_t* bytes, std::uint32_t length) {
                               encoded.insert(encoded.end(), bytes, bytes + length);
                               return true;
                             }));
  EXPECT_EQ(encoded, EncodeInfo(f));
  // A put that fails stops the encoding there.
  int puts = 0;
  // The first two puts succeed and the third returns false. The count staying at 3 shows that
  // nothing was put after the refusal.
  EXPECT_FALSE(cd::EncodeInfo(description, have, valid, [&](const std::uint8_t*, std::uint32_t) {
    return ++puts < 3;
  }));
  EXPECT_EQ(puts, 3);
}

}  // namespace
