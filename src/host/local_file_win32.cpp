// Windows implementation of quorbel/host/local_file.h.
#include <windows.h>

#include <utility>

#include "host/win32_error.h"
#include "quorbel/host/local_file.h"

namespace quorbel::host {

LocalFile::~LocalFile() { Close(); }

// The source is left with null, so the handle has one owner and is closed once.
LocalFile::LocalFile(LocalFile&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), size_(std::exchange(other.size_, 0)) {}

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool LocalFile::Open(const std::string& path, std::string* error) {
  Close();
  // Directories are sorted out before the open, because CreateFileA without
  // FILE_FLAG_BACKUP_SEMANTICS refuses them with an access error that would hide the real reason.
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *error = Win32ErrorText(::GetLastError());
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *error = "is a directory";
    return false;
  }
  // Opening a pipe or a device never waits here; its type is checked before anything
  // is read.
  HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = Win32ErrorText(::GetLastError());
    return false;
  }
  LARGE_INTEGER size;
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    *error = "is not a regular file";
    ::CloseHandle(handle);
    return false;
  }
  if (!::GetFileSizeEx(handle, &size) || size.QuadPart < 0) {
    *error = Win32ErrorText(::GetLastError());
    ::CloseHandle(handle);
    return false;
  }
  // Stored only after every check has passed; until then the handle is a local one, which each
  // failure after the open closes itself.
  handle_ = handle;
  size_ = static_cast<std::uint64_t>(size.QuadPart);
  return true;
}

// Null is the one mark of a closed file: Open returns before storing the INVALID_HANDLE_VALUE of a
// failed CreateFileA.
bool LocalFile::IsOpen() const { return handle_ != nullptr; }

void LocalFile::Close() {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  size_ = 0;
}

bool LocalFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t length,
                       std::string* error) const {
  if (handle_ == nullptr) {
    *error = "the file is not open";
    return false;
  }
  auto* out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    // Each read carries its own offset, so threads reading at once never share a
    // file position.
    OVERLAPPED at{};
    // The 64-bit offset goes in as two halves: 5 GiB, 0x140000000, gives Offset 0x40000000 and
    // OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    // ReadFile takes a 32-bit count, so long reads go in steps of at most 1 GiB: 2.5 GiB is asked
    // for as 1, 1 and 0.5 GiB when each step is filled.
    const DWORD want = length > (1u << 30) ? (1u << 30) : static_cast<DWORD>(length);
    DWORD got = 0;
    if (!::ReadFile(static_cast<HANDLE>(handle_), out, want, &got, &at)) {
      const DWORD code = ::GetLastError();
      // With an offset in an OVERLAPPED, a read at or past the end fails with ERROR_HANDLE_EOF
      // instead of succeeding with no bytes. Both outcomes are brought to got == 0 and reported
      // below as a shortened file.
      if (code != ERROR_HANDLE_EOF) {
        *error = Win32ErrorText(code);
        return false;
      }
      got = 0;
    }
    if (got == 0) {
      *error = "the file became shorter while it was read";
      return false;
    }
    out += got;
    length -= got;
    offset += got;
  }
  return true;
}

}  // namespace quorbel::host
