// A heap buffer that starts on a page boundary. The kernel copies file data into such
// a buffer several times faster than into one that starts a few bytes past a page
// boundary, which is where a plain allocation of a megabyte may land.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace quorbel::host {

class AlignedBuffer {
 public:
  // 64 KiB: a multiple of the page size on every system the helper builds for.
  static constexpr std::size_t kAlignment = std::size_t{64} << 10;

  // Throws std::bad_alloc when the memory cannot be had.
  explicit AlignedBuffer(std::size_t size)
      : data_(static_cast<std::uint8_t*>(::operator new(size, std::align_val_t{kAlignment}))),
        size_(size) {}
  ~AlignedBuffer() { ::operator delete(data_, std::align_val_t{kAlignment}); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace quorbel::host
