// Windows implementation of host/replace_file.h.
#include <windows.h>

#include "host/replace_file.h"
#include "host/win32_error.h"

namespace quorbel::host {

namespace {

HANDLE CreateExclusive(const std::string& path) {
  // CREATE_NEW fails on any existing entry, a link or a reparse point included.
  return ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool ReplaceFileContents(const std::string& path, const std::string& temp_path,
                         const std::string& content, std::string* error) {
  HANDLE file = CreateExclusive(temp_path);
  // Only an existing file is removed and tried again, and only once; other failures are reported
  // as they are.
  if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS) {
    ::DeleteFileA(temp_path.c_str());  // left by a write that was cut short
    file = CreateExclusive(temp_path);
  }
  if (file == INVALID_HANDLE_VALUE) {
    *error = "cannot create " + temp_path + ": " + Win32ErrorText(::GetLastError());
    return false;
  }
  DWORD written = 0;
  // The steps run in order and stop at the first failure. A content of 4 GiB or more loses its
  // upper bits in the cast, and the comparison with written turns that into a failure.
  const bool ok = ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written,
                              nullptr) != 0 &&
                  written == content.size() && ::FlushFileBuffers(file) != 0;
  // Read before CloseHandle, which may change the last error.
  const DWORD write_error = ::GetLastError();
  ::CloseHandle(file);
  // The handle is already closed here: it was opened with no sharing, so deleting or moving the
  // file would fail while it was open.
  if (!ok) {
    *error = "cannot write " + temp_path + ": " + Win32ErrorText(write_error);
    ::DeleteFileA(temp_path.c_str());
    return false;
  }
  // path is first touched here, so earlier failures leave the old file whole.
  if (!::MoveFileExA(temp_path.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    *error = "cannot rename " + temp_path + " to " + path + ": " +
             Win32ErrorText(::GetLastError());
    ::DeleteFileA(temp_path.c_str());
    return false;
  }
  return true;
}

}  // namespace quorbel::host
