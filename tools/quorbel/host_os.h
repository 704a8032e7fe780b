// The few operating-system services the command-line host needs: loading the library,
// reading the local file being cached, telling a terminal from a pipe. Everything
// system-specific of the program is behind this header, in host_os_posix.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qbcli::os {

// A shared library loaded for the life of the object.
class SharedLibrary {
 public:
  SharedLibrary() = default;
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Loads path (resolving every symbol now). On failure returns false and puts the
  // loader's explanation into error.
  bool Open(const std::string& path, std::string* error);
  // The address of an exported symbol, or null.
  void* Find(const char* name) const;
  bool IsOpen() const { return handle_ != nullptr; }
  // Unloads the library; nothing of it may be used afterwards.
  void Close();

 private:
  void* handle_ = nullptr;
};

// A local file opened for reading at any offset.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens a regular file. On failure returns false with a reason ("No such file or
  // directory", "is a directory", ...).
  bool Open(const std::string& path, std::string* error);
  std::uint64_t Size() const { return size_; }
  // Reads exactly length bytes at offset; false on an error or an early end (the file
  // shrank), with the reason in error.
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t length, std::string* error);

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// 1 for standard output, 2 for standard error.
bool IsTerminal(int stream);
// Width of the terminal on that stream, 0 when unknown.
int TerminalColumns(int stream);
// The directory that holds the running program, empty when it cannot be learnt.
std::string ProgramDirectory();
// A write to a closed pipe then fails with an error instead of ending the program
// (which would skip the orderly stop of the module).
void IgnoreBrokenPipe();
// Text of the last system error of the calling thread.
std::string LastErrorText();

}  // namespace qbcli::os
