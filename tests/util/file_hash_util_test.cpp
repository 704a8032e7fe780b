/*
 * Checks the conversion of a 20-byte hash to and from 40 hex digits, and the equality and ordering
 * of such hashes. Helpers build hashes with known bytes, which the tests alter in chosen places,
 * convert or compare. The ordering test ends by sorting mixed keys and comparing neighbours as
 * text, tying the byte order to the text form.
 */
#include "util/file_hash_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace quorbel;

namespace {

FileHash Filled(std::uint8_t value) {
  FileHash h;
  std::memset(h.bytes, value, sizeof h.bytes);
  return h;
}

FileHash Counting() {
  FileHash h;
  for (int i = 0; i < 20; ++i) h.bytes[i] = static_cast<std::uint8_t>(i);
  return h;
}

TEST(FileHashText, WritesFortyLowercaseDigitsHighNibbleFirst) {
  EXPECT_EQ(FileHashToString(Filled(0x00)), std::string(40, '0'));
  EXPECT_EQ(FileHashToString(Filled(0xff)), std::string(40, 'f'));
  EXPECT_EQ(FileHashToString(Counting()), "000102030405060708090a0b0c0d0e0f10111213");
  FileHash h = Filled(0x5c);
  h.bytes[0] = 0x01;
  h.bytes[19] = 0xab;
  std::string text = FileHashToString(h);
  EXPECT_EQ(text.substr(0, 2), "01");
  EXPECT_EQ(text.substr(38), "ab");

  char buffer[41];
  // The fill makes the terminator check meaningful: buffer[40] is '\0' only if the call wrote it.
  std::memset(buffer, 'x', sizeof buffer);
  ASSERT_TRUE(FileHashToText(&h, buffer));
  EXPECT_EQ(buffer[40], '\0');
  EXPECT_FALSE(FileHashToText(nullptr, buffer));
  EXPECT_FALSE(FileHashToText(&h, nullptr));
}

TEST(FileHashText, RoundTripsAndReadsOnlyTheFirstForty) {
  FileHash original = Counting();
  // Counting() stops at 0x13, so 0xe9 adds a byte with its top bit set and a letter as high digit.
  original.bytes[7] = 0xe9;
  std::string text = FileHashToString(original);
  // No byte of original is 0x33, so a byte left unwritten would break the equality.
  FileHash back = Filled(0x33);
  ASSERT_TRUE(FileHashFromText(text.c_str(), &back));
  EXPECT_TRUE(FileHashEqual(back, original));

  FileHash longer = Filled(0x33);
  ASSERT_TRUE(FileHashFromText((text + "Z.tmp").c_str(), &longer));
  EXPECT_TRUE(FileHashEqual(longer, original));
}

TEST(FileHashText, RefusesShortTextAndForeignCharactersLeavingTheKeyAlone) {
  const std::string good = FileHashToString(Counting());
  std::vector<std::string> bad = {
      "",
      good.substr(0, 39),
      "A" + good.substr(1),                    // upper case
      good.substr(0, 39) + "F",                // upper case last digit
      good.substr(0, 20) + "g" + good.substr(21),
      good.substr(0, 10) + " " + good.substr(11),
      std::string("0\0", 2) + good.substr(2),  // NUL inside: too short
  };
  for (const std::string& text : bad) {
    // The entry ending in "F" fails only at digit 40, after 19 good pairs; even then no byte of
    // the key may have changed.
    FileHash key = Filled(0x77);
    EXPECT_FALSE(FileHashFromText(text.c_str(), &key)) << text;
    EXPECT_TRUE(FileHashEqual(key, Filled(0x77))) << text;
  }
  FileHash key;
  EXPECT_FALSE(FileHashFromText(nullptr, &key));
  EXPECT_FALSE(FileHashFromText(good.c_str(), nullptr));
}

TEST(FileHashOrder, ComparesUnsignedBytesFromTheFirst) {
  FileHash a = Filled(0);
  FileHash b = Filled(0);
  EXPECT_TRUE(FileHashEqual(a, b));
  EXPECT_FALSE(FileHashLess(a, b));
  b.bytes[19] = 1;
  EXPECT_TRUE(FileHashLess(a, b));
  EXPECT_FALSE(FileHashLess(b, a));
  EXPECT_FALSE(FileHashEqual(a, b));

  // With signed bytes 0x80 would be -128 and sort before 0x7f.
  FileHash low = Filled(0xff);
  low.bytes[0] = 0x7f;
  FileHash high = Filled(0);
  high.bytes[0] = 0x80;
  EXPECT_TRUE(FileHashLess(low, high));  // 0x7f before 0x80, whatever follows

  // The key order is the order of the text forms.
  std::vector<FileHash> keys;
  for (int i = 0; i < 64; ++i) {
    // The cast wraps modulo 256, so the fills are not ascending: i = 6 gives 222, i = 7 gives 259
    // - 256 = 3.
    FileHash k = Filled(static_cast<std::uint8_t>(i * 37));
    k.bytes[i % 20] = static_cast<std::uint8_t>(255 - i);
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end(), FileHashLessFn());
  // Text order can match because '0'-'9' precede 'a'-'f' in ASCII and the high digit comes first.
  for (std::size_t i = 1; i < keys.size(); ++i) {
    EXPECT_LE(FileHashToString(keys[i - 1]), FileHashToString(keys[i]));
  }
}

}  // namespace
