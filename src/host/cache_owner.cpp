// Which process holds a cache directory: the lock tried from outside through the
// platform layer, and the lock file's content believed only where it can be vouched for.
#include "quorbel/host/cache_owner.h"

#include <algorithm>

#include "platform/platform.h"
#include "store/cache_directory/names.h"

namespace quorbel::host {

namespace cd = quorbel::cache_directory;

namespace {

// The process a held lock file names, or 0 when nothing vouches for the name. The
// content is written by the owner when it takes the lock, but an owner that cannot
// rewrite the file (a read-only file, another user's) leaves it as an earlier owner
// left it. Where the OS names the holders (Linux), the content counts only when it
// names one of them, and otherwise the one holder the OS names is the owner; where it
// does not, the content counts only when the file could be rewritten.
std::uint64_t VouchedOwner(const platform::LockFileProbe& probe) {
  const std::uint64_t written = cd::PidFromLockFileText(probe.content);
  if (probe.holders.empty()) return probe.writable ? written : 0;
  if (written != 0 &&
      std::find(probe.holders.begin(), probe.holders.end(), written) != probe.holders.end()) {
    return written;
  }
  std::vector<std::uint32_t> named;
  for (std::uint32_t pid : probe.holders) {
    if (pid != 0) named.push_back(pid);
  }
  return named.size() == 1 ? named[0] : 0;
}

}  // namespace

CacheOwner FindCacheOwner(const std::string& directory) {
  CacheOwner owner;
  const std::string path = cd::PathOf(directory, cd::kLockFileName);
  const platform::LockFileProbe probe =
      platform::ProbeLockFile(path, cd::kLockedByteOnWindows, cd::kLockFileTextMax);
  switch (probe.state) {
    case platform::LockFileProbe::State::kMissing:
    case platform::LockFileProbe::State::kFree:
      owner.state = CacheOwner::State::kFree;
      break;
    case platform::LockFileProbe::State::kHeld:
      owner.state = CacheOwner::State::kHeld;
      owner.pid = VouchedOwner(probe);
      break;
    case platform::LockFileProbe::State::kNotPlainFile:
      owner.error = path + " is no plain file (a link, a directory, a FIFO or a device), which "
                           "the library does not lock";
      break;
    case platform::LockFileProbe::State::kFailed:
      owner.error = "cannot open or try the lock of " + path + ": " +
                    platform::OsErrorText(probe.os_error);
      break;
  }
  return owner;
}

std::uint64_t OwnerPidFromLockText(const std::string& text) {
  return cd::PidFromLockFileText(text);
}

}  // namespace quorbel::host
