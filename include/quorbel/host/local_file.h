// A local file a host reads to cache it or to compute its key: opened read-only,
// refused unless it is a regular file, and read at any offset from any thread.
//
// Opening never blocks: a FIFO, a socket or a device is refused as "is not a regular
// file" without waiting for a writer, and a directory as "is a directory".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorbel::host {

class LocalFile {
 public:
  LocalFile() = default;
  ~LocalFile();
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  LocalFile(LocalFile&& other) noexcept;
  LocalFile& operator=(LocalFile&& other) noexcept;

  // Opens path for reading. False, with the reason in *error ("No such file or
  // directory", "is a directory", "is not a regular file", ...), when it cannot be
  // opened or is not a regular file; a file open before is closed either way.
  bool Open(const std::string& path, std::string* error);
  bool IsOpen() const;
  void Close();

  // The size when the file was opened.
  std::uint64_t Size() const { return size_; }

  // Reads exactly length bytes at offset into buffer. False, with the reason in *error,
  // on a read error or when the file ends early (it shrank after Open). Safe to call
  // from several threads at once: each read names its own offset.
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t length,
              std::string* error) const;

 private:
  std::intptr_t handle_ = -1;  // the OS's: a descriptor on POSIX, a HANDLE on Windows
  std::uint64_t size_ = 0;
};

}  // namespace quorbel::host
