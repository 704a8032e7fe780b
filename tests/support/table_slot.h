// The slot of a virtual function in its class's table, for the tests that pin the
// order of the operation tables (Itanium C++ ABI: g++ and clang++ on Linux, and
// mingw-w64's g++ for the 32-bit DLL).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace test_support {

// Under the Itanium ABI a pointer to a virtual member function holds 1 plus the byte
// offset of its entry in the table.
template <typename Member>
std::size_t TableSlot(Member member) {
  struct {
    std::uintptr_t pointer;
    std::ptrdiff_t adjustment;
  } representation;
  static_assert(sizeof member == sizeof representation, "Itanium member pointer");
  std::memcpy(&representation, &member, sizeof representation);
  EXPECT_EQ(representation.pointer % sizeof(void*), 1u) << "not a virtual function";
  return (representation.pointer - 1) / sizeof(void*);
}

}  // namespace test_support
