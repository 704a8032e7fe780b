// Windows part of quorbel/host/cache_owner.h: the owner holds LockFileEx on the one
// byte at offset 2^32 of the lock file, past its content, which stays readable.
#include <windows.h>

#include "host/win32_error.h"
#include "quorbel/host/cache_directory.h"
#include "quorbel/host/cache_owner.h"

namespace quorbel::host {

// Tries the owner's lock without waiting and reports what that showed at this moment. Sharing
// read, write and delete lets the file be opened beside an owner that has it open for writing, and
// the reparse point flag opens a link itself instead of its target.
CacheOwner FindCacheOwner(const std::string& directory) {
  CacheOwner owner;
  const std::string path = directory + CachePathSeparator() + CACHE_LOCK_FILE_NAME;
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) {
      owner.state = CacheOwner::State::kFree;
    } else if (code == ERROR_SHARING_VIOLATION) {
      owner.state = CacheOwner::State::kHeld;  // held so tightly that it cannot be read
    } else {
      owner.error = "cannot open " + path + ": " + Win32ErrorText(code);
    }
    return owner;
  }
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    owner.error = path + " is not a regular file";
    ::CloseHandle(file);
    return owner;
  }
  OVERLAPPED at{};
  at.Offset = 0;
  // The offset is OffsetHigh * 2^32 + Offset, here 1 * 2^32 + 0. Windows allows a lock past the
  // end of a file, so the file need not be that long.
  at.OffsetHigh = 1;  // byte 2^32
  if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    ::UnlockFileEx(file, 0, 1, 0, &at);
    ::CloseHandle(file);
    owner.state = CacheOwner::State::kFree;
    return owner;
  }
  // Taken before CloseHandle or any other call can overwrite it. These two codes mean that another
  // handle has the byte locked; any other code says nothing about an owner.
  const DWORD code = ::GetLastError();
  if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
    owner.error = "cannot try the lock of " + path + ": " + Win32ErrorText(code);
    ::CloseHandle(file);
    return owner;
  }
  owner.state = CacheOwner::State::kHeld;
  char text[32];
  DWORD n = 0;
  if (::ReadFile(file, text, sizeof text, &n, nullptr) && n > 0) {
    owner.pid = OwnerPidFromLockText(std::string(text, n));
  }
  ::CloseHandle(file);
  return owner;
}

}  // namespace quorbel::host
