// Which process holds a cache directory: the lock tried from outside through the
// platform layer, and the lock file's content believed only where it can be vouched for.
#include "quorbel/host/cache_owner.h"

#include "platform/platform.h"
#include "store/cache_directory/lock_owner.h"
#include "store/cache_directory/names.h"

namespace quorbel::host {

namespace cd = quorbel::cache_directory;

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
      owner.pid = cd::VouchedLockOwner(probe);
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
