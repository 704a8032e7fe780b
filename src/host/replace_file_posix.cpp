// POSIX implementation of host/replace_file.h.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/replace_file.h"

namespace quorbel::host {

namespace {

// O_EXCL makes the open fail if the name exists in any form, even as a dangling link. errno is
// left for the caller, which looks for EEXIST.
int CreateExclusive(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped.
bool WriteAll(int fd, const std::string& content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool ReplaceFileContents(const std::string& path, const std::string& temp_path,
                         const std::string& content, std::string* error) {
  int fd = CreateExclusive(temp_path);
  if (fd < 0 && errno == EEXIST) {
    // Left by a write that was cut short (or planted): unlink removes the entry
    // itself, never what a link points to.
    ::unlink(temp_path.c_str());
    fd = CreateExclusive(temp_path);
  }
  if (fd < 0) {
    *error = "cannot create " + temp_path + ": " + std::strerror(errno);
    return false;
  }
  // The data is flushed before the rename; otherwise a crash could leave path naming a file whose
  // bytes never reached the disk.
  const bool written = WriteAll(fd, content) && ::fsync(fd) == 0;
  // Kept now because close may set errno itself.
  const int write_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    *error = "cannot write " + temp_path + ": " + std::strerror(written ? errno : write_errno);
    ::unlink(temp_path.c_str());
    return false;
  }
  // The rename swaps the entry in one step: a reader opening path gets the old content or the new,
  // never a part.
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    *error = "cannot rename " + temp_path + " to " + path + ": " + std::strerror(errno);
    ::unlink(temp_path.c_str());
    return false;
  }
  return true;
}

}  // namespace quorbel::host
