// Windows implementation of host_os.h, for quorbel.exe.
#include "host_os.h"

#include <windows.h>

#include <io.h>

#include <string>

namespace qbcli::os {

bool IsTerminal(int stream) { return ::_isatty(stream) != 0; }

int TerminalColumns(int stream) {
  HANDLE console = ::GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (console == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(console, &info)) return 0;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? columns : 0;
}

std::string ProgramDirectory() {
  char path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return std::string();
  std::string text(path, n);
  const std::size_t slash = text.find_last_of("\\/");
  if (slash == std::string::npos) return std::string();
  return text.substr(0, slash);
}

// Windows has no SIGPIPE: a write to a closed pipe fails with an error already.
void IgnoreBrokenPipe() {}

}  // namespace qbcli::os
