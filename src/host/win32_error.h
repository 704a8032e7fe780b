// The text of a Win32 error code, for the host helper's messages on Windows.
#pragma once

#include <windows.h>

#include <string>

namespace quorbel::host {

inline std::string Win32ErrorText(DWORD code) {
  // The two a user meets most often, in the words the POSIX build uses.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return "No such file or directory";
  }
  char buffer[512];
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, buffer, sizeof buffer, nullptr);
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == ' ' ||
                   buffer[n - 1] == '.')) {
    --n;
  }
  if (n == 0) return "error " + std::to_string(code);
  return std::string(buffer, n);
}

}  // namespace quorbel::host
