// One bit per piece of a cached file. Event records carry these by value, so the
// layout (the virtual destructor's table pointer, then reserved, bit_count, bits) is
// part of the host contract. Bit i is bit (i mod 8), least significant first, of
// byte i / 8.
//
// The class is defined entirely in this header so that a host can read, test and copy
// bitmaps without linking anything from the library.
#pragma once

#include <cstdint>
#include <cstring>

class CBitmapFlags {
 public:
  CBitmapFlags() = default;
  CBitmapFlags(const CBitmapFlags& other) { CopyFrom(other); }
  CBitmapFlags& operator=(const CBitmapFlags& other) {
    if (this != &other) CopyFrom(other);
    return *this;
  }
  virtual ~CBitmapFlags() {
    delete[] bits;
    bits = nullptr;
  }

  std::uint32_t GetByteCount() const { return ByteCountFor(bit_count); }

  // Sets the bit count and clears every bit. The array is replaced only when the count
  // changes; a count of 0 releases it.
  void Resize(std::uint32_t new_bit_count) {
    if (new_bit_count != bit_count) {
      delete[] bits;
      bits = nullptr;
      bit_count = 0;
      reserved = 0;
      std::uint32_t bytes = ByteCountFor(new_bit_count);
      if (bytes != 0) bits = new std::uint8_t[bytes];
      bit_count = new_bit_count;
    }
    if (bit_count != 0) std::memset(bits, 0, GetByteCount());
  }

  void CopyFrom(const CBitmapFlags& other) {
    Resize(other.bit_count);
    reserved = other.reserved;
    if (bit_count != 0) std::memcpy(bits, other.bits, GetByteCount());
  }

  // Fills the bitmap from stored bytes: false, unchanged, when source is null or
  // required_bits is 0; false, resized and all clear, when fewer than GetByteCount()
  // bytes are given. Bits past the last one are cleared.
  bool LoadBytes(std::uint32_t required_bits, const std::uint8_t* source,
                 std::uint32_t source_length) {
    if (source == nullptr || required_bits == 0) return false;
    Resize(required_bits);
    if (source_length < GetByteCount()) return false;
    std::memcpy(bits, source, GetByteCount());
    ClearStrayBits();
    return true;
  }

  bool SaveBytes(std::uint8_t* destination, std::uint32_t capacity) const {
    if (destination == nullptr || capacity < GetByteCount()) return false;
    if (bit_count != 0) std::memcpy(destination, bits, GetByteCount());
    return true;
  }

  // Callers keep index below bit_count.
  bool TestBit(std::uint32_t index) const {
    return (bits[index / 8] & (1u << (index % 8))) != 0;
  }

  void SetBit(std::uint32_t index) {
    if (index < bit_count) bits[index / 8] |= static_cast<std::uint8_t>(1u << (index % 8));
  }

  // The number of consecutive set bits from start upward, stopping at the first clear
  // bit or at bit_count; 0 when start is at or past bit_count.
  std::uint32_t CountSetFrom(std::uint32_t start) const {
    if (start >= bit_count) return 0;
    std::uint32_t i = start;
    // Bit by bit up to a byte boundary, whole bytes of 0xff, then bit by bit again.
    while (i < bit_count && i % 8 != 0) {
      if (!TestBit(i)) return i - start;
      ++i;
    }
    while (bit_count - i >= 8 && bits[i / 8] == 0xff) i += 8;
    while (i < bit_count && TestBit(i)) ++i;
    return i - start;
  }

  bool AllSet() const { return CountSetFrom(0) == bit_count; }

  void SetAll() {
    if (bit_count == 0) return;
    std::memset(bits, 0xff, GetByteCount());
    ClearStrayBits();
  }

  void ClearAll() {
    if (bit_count != 0) std::memset(bits, 0, GetByteCount());
  }

  // Always 0; copied by CopyFrom and reset when the bit count changes.
  std::uint32_t reserved = 0;
  // Number of bits, one per piece.
  std::uint32_t bit_count = 0;
  // GetByteCount() bytes owned by the bitmap; null while bit_count is 0.
  std::uint8_t* bits = nullptr;

 private:
  static std::uint32_t ByteCountFor(std::uint32_t count) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(count) + 7) / 8);
  }

  void ClearStrayBits() {
    std::uint32_t r = bit_count % 8;
    if (r != 0) bits[GetByteCount() - 1] &= static_cast<std::uint8_t>(0xffu >> (8 - r));
  }
};
