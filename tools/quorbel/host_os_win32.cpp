// Windows implementation of host_os.h, for quorbel.exe.
#include "host_os.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace qbcli::os {

namespace {

// The text of a Win32 error code, without the trailing line break.
std::string Win32ErrorText(DWORD code) {
  char buffer[512];
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, buffer, sizeof buffer, nullptr);
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == ' ')) --n;
  if (n == 0) return "error " + std::to_string(code);
  return std::string(buffer, n);
}

}  // namespace

SharedLibrary::~SharedLibrary() { Close(); }

bool SharedLibrary::Open(const std::string& path, std::string* error) {
  Close();
  // No error dialog box for a missing or broken DLL: the caller reports it.
  const UINT previous = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = ::LoadLibraryA(path.c_str());
  const DWORD code = ::GetLastError();
  ::SetErrorMode(previous);
  if (module == nullptr) {
    *error = path + ": " + Win32ErrorText(code);
    return false;
  }
  handle_ = module;
  return true;
}

void* SharedLibrary::Find(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void SharedLibrary::Close() {
  if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::_close(fd_);
}

bool InputFile::Open(const std::string& path, std::string* error) {
  struct _stati64 st;
  if (::_stati64(path.c_str(), &st) != 0) {
    *error = LastErrorText();
    return false;
  }
  if ((st.st_mode & _S_IFMT) == _S_IFDIR) {
    *error = "is a directory";
    return false;
  }
  if ((st.st_mode & _S_IFMT) != _S_IFREG) {
    *error = "is not a regular file";
    return false;
  }
  int fd = ::_open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    *error = LastErrorText();
    return false;
  }
  const __int64 length = ::_filelengthi64(fd);
  if (length < 0) {
    *error = LastErrorText();
    ::_close(fd);
    return false;
  }
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(length);
  return true;
}

bool InputFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t length,
                       std::string* error) {
  if (offset > static_cast<std::uint64_t>(LLONG_MAX) ||
      ::_lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) < 0) {
    *error = LastErrorText();
    return false;
  }
  auto* out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    const unsigned slice = length > (1u << 30) ? (1u << 30) : static_cast<unsigned>(length);
    const int n = ::_read(fd_, out, slice);
    if (n < 0) {
      *error = LastErrorText();
      return false;
    }
    if (n == 0) {
      *error = "the file became shorter while it was read";
      return false;
    }
    out += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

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

std::string LastErrorText() { return std::strerror(errno); }

}  // namespace qbcli::os
