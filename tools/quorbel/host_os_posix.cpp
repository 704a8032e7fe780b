// POSIX implementation of host_os.h.
#include "host_os.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <vector>

namespace qbcli::os {

bool IsTerminal(int stream) { return isatty(stream) == 1; }

int TerminalColumns(int stream) {
  struct winsize ws;
  if (ioctl(stream, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 0;
  return ws.ws_col;
}

std::string ProgramDirectory() {
  std::vector<char> buffer(4096);
  // readlink adds no terminating zero, so the string below is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::string();
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  // A slash at index 0 means the program sits in the root: "/quorbel" gives "/", where a length of
  // 0 would wrongly read as unknown.
  return path.substr(0, slash == 0 ? 1 : slash);
}

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace qbcli::os
