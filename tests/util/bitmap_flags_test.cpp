/*
 * Checks a bitmap that owns a byte array of just enough bytes for its bit count, both through its
 * methods and through its public fields, whose placement is tested as well. Resizing comes first,
 * since it sets the count that bounds the other operations, and it leaves the bits clear. The
 * unused high bits of the last byte stay 0 through setting, filling and loading, so whole arrays
 * can be compared byte by byte. An empty bitmap has a null array and a byte count of 0.
 */
#include "quorbel/bitmap_flags.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

std::vector<std::uint8_t> Bytes(const CBitmapFlags& b) {
  return std::vector<std::uint8_t>(b.bits, b.bits + b.GetByteCount());
}

// The size must be set before the bits, because SetBit ignores an index at or past the count.
CBitmapFlags WithBits(std::uint32_t count, std::initializer_list<std::uint32_t> set) {
  CBitmapFlags b;
  b.Resize(count);
  for (std::uint32_t i : set) b.SetBit(i);
  return b;
}

TEST(BitmapFlags, LayoutSeenByHostsIsTablePointerThenThreeMembers) {
  // offsetof is not defined for polymorphic classes; measure on an object instead.
  CBitmapFlags b;
  // Gives the distance in bytes from the start of the object to a field.
  auto at = [&](const void* field) {
    return static_cast<std::size_t>(static_cast<const char*>(field) -
                                    reinterpret_cast<const char*>(&b));
  };
  EXPECT_EQ(at(&b.reserved), sizeof(void*));
  EXPECT_EQ(at(&b.bit_count), sizeof(void*) + 4);
  // The two 4-byte fields before it fill 8 bytes, so the pointer follows without padding: at 16
  // with 8-byte pointers, at 12 with 4-byte ones.
  EXPECT_EQ(at(&b.bits), sizeof(void*) + 8);
}

TEST(BitmapFlags, ResizeReplacesArrayOnlyWhenTheCountChanges) {
  CBitmapFlags b = WithBits(10, {1, 9});
  std::uint8_t* array = b.bits;
  b.Resize(10);
  // Resizing to the same count keeps the array but still clears it: bits 1 and 9 are gone.
  EXPECT_EQ(b.bits, array);
  EXPECT_EQ(Bytes(b), (std::vector<std::uint8_t>{0, 0}));

  b.Resize(16);
  EXPECT_EQ(b.GetByteCount(), 2u);
  b.Resize(0);
  EXPECT_EQ(b.bits, nullptr);
  EXPECT_EQ(b.GetByteCount(), 0u);
  EXPECT_EQ(b.bit_count, 0u);
}

TEST(BitmapFlags, BitOrderIsLeastSignificantFirst) {
  CBitmapFlags b = WithBits(16, {9});
  // Bit 9 lies in byte 9 / 8 = 1 under the mask 1 << (9 % 8) = 0x02. Bits 0 and 7 below add 0x01
  // and 0x80 in byte 0, which makes 0x81.
  EXPECT_EQ(Bytes(b), (std::vector<std::uint8_t>{0x00, 0x02}));
  EXPECT_TRUE(b.TestBit(9));
  EXPECT_FALSE(b.TestBit(8));
  b.SetBit(0);
  b.SetBit(7);
  EXPECT_EQ(b.bits[0], 0x81);
}

// Bits 10 and 15 would still fall inside the second byte, so it is the count and not the array's
// size that must stop them; otherwise that byte would read 0x84.
TEST(BitmapFlags, SetBitAtOrPastCountIsIgnored) {
  CBitmapFlags b = WithBits(10, {});
  b.SetBit(10);
  b.SetBit(15);
  EXPECT_EQ(Bytes(b), (std::vector<std::uint8_t>{0, 0}));
}

// Counts the unbroken run of set bits from start, not all set bits after it. With 0, 1, 2 and 4
// set, start 0 gives 3 because bit 3 is clear, and start 3 gives 0. In the 20-bit rows the run
// from 3 ends at the count (17 bits), and the one from 5 ends at the clear bit 16 (11 bits).
TEST(BitmapFlags, CountSetFrom) {
  struct Case {
    std::uint32_t count;
    std::initializer_list<std::uint32_t> set;
    std::uint32_t start;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {8, {0, 1, 2, 4}, 0, 3},
      {8, {0, 1, 2, 4}, 3, 0},
      {8, {0, 1, 2, 4}, 4, 1},
      {8, {0, 1, 2, 4}, 8, 0},   // at bit_count
      {8, {0, 1, 2, 4}, 99, 0},  // past it
      {0, {}, 0, 0},
      // Runs crossing byte boundaries, stopping at bit_count.
      {20, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, 3, 17},
      {20, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17}, 5, 11},
      {24, {8, 9, 10, 11, 12, 13, 14, 15}, 8, 8},
  };
  for (const Case& c : cases) {
    CBitmapFlags b = WithBits(c.count, c.set);
    EXPECT_EQ(b.CountSetFrom(c.start), c.expected) << "count " << c.count << " start " << c.start;
  }
}

TEST(BitmapFlags, AllSetSetAllAndClearAll) {
  CBitmapFlags empty;
  EXPECT_TRUE(empty.AllSet());
  empty.SetAll();  // no array: nothing to touch
  EXPECT_EQ(empty.bits, nullptr);

  CBitmapFlags b = WithBits(12, {});
  EXPECT_FALSE(b.AllSet());
  b.SetAll();
  // 12 bits fill one byte and the low half of the next; the upper four bits stay 0.
  EXPECT_EQ(Bytes(b), (std::vector<std::uint8_t>{0xff, 0x0f}));
  EXPECT_TRUE(b.AllSet());
  b.ClearAll();
  EXPECT_EQ(Bytes(b), (std::vector<std::uint8_t>{0x00, 0x00}));

  // The first byte is full and only bit 8 is missing, so a check that looked at whole bytes alone
  // would wrongly say yes.
  CBitmapFlags almost = WithBits(9, {0, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_FALSE(almost.AllSet());
  almost.SetBit(8);
  EXPECT_TRUE(almost.AllSet());
}

TEST(BitmapFlags, LoadBytes) {
  const std::uint8_t full[] = {0xff, 0xff, 0xff};
  CBitmapFlags b;
  EXPECT_TRUE(b.LoadBytes(10, full, 2));
  // 10 bits need 2 bytes, and the 6 source bits past the count are dropped: 0xff becomes 0x03.
  EXPECT_EQ(Bytes(b), (std::vector<std::uint8_t>{0xff, 0x03}));
  EXPECT_TRUE(b.AllSet());

  // Longer sources are fine: only the needed bytes are read.
  EXPECT_TRUE(b.LoadBytes(7, full, 3));
  EXPECT_EQ(Bytes(b), (std::vector<std::uint8_t>{0x7f}));

  // Too short: resized and all clear, false.
  EXPECT_FALSE(b.LoadBytes(10, full, 1));
  EXPECT_EQ(b.bit_count, 10u);
  EXPECT_EQ(Bytes(b), (std::vector<std::uint8_t>{0, 0}));

  // Zero bits or no source: false and unchanged.
  CBitmapFlags kept = WithBits(5, {2});
  EXPECT_FALSE(kept.LoadBytes(0, full, 3));
  EXPECT_FALSE(kept.LoadBytes(5, nullptr, 3));
  EXPECT_EQ(kept.bit_count, 5u);
  EXPECT_EQ(Bytes(kept), (std::vector<std::uint8_t>{0x04}));
}

TEST(BitmapFlags, SaveBytesNeedsTheWholeByteCount) {
  CBitmapFlags b = WithBits(10, {0, 9});
  // The 0xee filler shows that a refused save writes nothing to the first byte, not even the part
  // that would fit.
  std::uint8_t out[2] = {0xee, 0xee};
  EXPECT_FALSE(b.SaveBytes(out, 1));
  EXPECT_EQ(out[0], 0xee);
  EXPECT_FALSE(b.SaveBytes(nullptr, 2));
  EXPECT_TRUE(b.SaveBytes(out, 2));
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0x02);

  CBitmapFlags empty;
  EXPECT_TRUE(empty.SaveBytes(out, 0));
}

TEST(BitmapFlags, CopiesOwnTheirBytes) {
  CBitmapFlags a = WithBits(12, {3, 11});
  a.reserved = 7;  // CopyFrom carries it, whatever it holds
  CBitmapFlags copy(a);
  EXPECT_NE(copy.bits, a.bits);
  EXPECT_EQ(Bytes(copy), Bytes(a));
  EXPECT_EQ(copy.reserved, 7u);
  // Changing the original after the copy shows that the two share no array.
  a.SetBit(0);
  EXPECT_FALSE(copy.TestBit(0));

  CBitmapFlags assigned = WithBits(12, {});
  std::uint8_t* array = assigned.bits;
  assigned = a;
  EXPECT_EQ(assigned.bits, array);  // same size: array reused
  EXPECT_EQ(Bytes(assigned), Bytes(a));
  CBitmapFlags& alias = assigned;
  assigned = alias;  // self-assignment leaves it alone
  EXPECT_EQ(Bytes(assigned), Bytes(a));

  CBitmapFlags emptied = WithBits(12, {1});
  emptied = CBitmapFlags();
  EXPECT_EQ(emptied.bit_count, 0u);
  EXPECT_EQ(emptied.bits, nullptr);
}

}  // namespace
