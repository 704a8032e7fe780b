// POSIX part of quorbel/host/cache_owner.h: the owner holds flock(LOCK_EX) on the
// lock file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quorbel/host/cache_directory.h"
#include "quorbel/host/cache_owner.h"

namespace quorbel::host {

// The answer is a snapshot: the lock can change hands as soon as it is returned. Where neither
// free nor held can be told, error is set and state keeps its initial value.
CacheOwner FindCacheOwner(const std::string& directory) {
  CacheOwner owner;
  const std::string path = directory + CachePathSeparator() + CACHE_LOCK_FILE_NAME;
  int fd;
  do {
    // Read only, never through a link, never waiting on a FIFO.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) {
      owner.state = CacheOwner::State::kFree;
    } else {
      owner.error = "cannot open " + path + ": " + std::strerror(errno);
    }
    return owner;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    owner.error = path + " is not a regular file";
    ::close(fd);
    return owner;
  }
  // Getting the lock proves that nobody else held it. LOCK_NB makes the attempt return at once,
  // and the lock is given back straight away because this is only a probe.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
    owner.state = CacheOwner::State::kFree;
    return owner;
  }
  if (errno != EWOULDBLOCK) {
    owner.error = "cannot try the lock of " + path + ": " + std::strerror(errno);
    ::close(fd);
    return owner;
  }
  owner.state = CacheOwner::State::kHeld;
  char text[32];
  const ssize_t n = ::pread(fd, text, sizeof text, 0);
  // The text has no terminator, so its length comes from n. An empty or unreadable file still
  // counts as held, with pid left as it was.
  if (n > 0) owner.pid = OwnerPidFromLockText(std::string(text, static_cast<std::size_t>(n)));
  ::close(fd);
  return owner;
}

}  // namespace quorbel::host
