#include "module/cache_directory_lock.h"

#include <algorithm>
#include <new>

#include "store/cache_directory/names.h"

namespace quorbel {

CCacheDirectoryLock::~CCacheDirectoryLock() {
  // No allocation: an empty text fits in the string without one.
  platform::ReplaceLockFileContent(handle_, std::string());
  // Released before the handle is closed: a child forked meanwhile shares the open file,
  // and closing alone would leave the lock to it for as long as it lives.
  platform::UnlockFile(handle_, cache_directory::kLockedByteOnWindows);
  platform::CloseLockFile(handle_);
}

std::string CacheLockFilePath(const std::string& directory) {
  return cache_directory::PathOf(directory, cache_directory::kLockFileName);
}

std::shared_ptr<CCacheDirectoryLock> CCacheDirectoryLocks::Acquire(const std::string& directory,
                                                                    Outcome* outcome) {
  *outcome = Outcome::kUnusable;
  held_.erase(std::remove_if(held_.begin(), held_.end(),
                             [](const std::weak_ptr<CCacheDirectoryLock>& w) { return w.expired(); }),
              held_.end());
  // Everything that can fail for want of memory comes before the lock is taken.
  const std::string path = CacheLockFilePath(directory);
  const std::string owner_text = cache_directory::LockFileText(platform::CurrentProcessId());
  held_.reserve(held_.size() + 1);

  const platform::LockFileHandle handle = platform::OpenLockFile(path);
  if (handle == platform::kNoLockFile) return nullptr;
  // A second handle on a file of ours is only opened and closed: that never releases
  // the lock of the first (both OS locks belong to the open file, not the process).
  for (const std::weak_ptr<CCacheDirectoryLock>& weak : held_) {
    std::shared_ptr<CCacheDirectoryLock> lock = weak.lock();
    if (lock != nullptr && platform::IsSameFile(lock->handle(), handle)) {
      platform::CloseLockFile(handle);
      *outcome = Outcome::kOwned;
      return lock;
    }
  }
  switch (platform::TryLockFile(handle, cache_directory::kLockedByteOnWindows)) {
    case platform::LockAttempt::kTaken:
      break;
    case platform::LockAttempt::kHeldElsewhere:
      platform::CloseLockFile(handle);
      *outcome = Outcome::kOwnedElsewhere;
      return nullptr;
    case platform::LockAttempt::kFailed:
      platform::CloseLockFile(handle);
      return nullptr;
  }
  std::shared_ptr<CCacheDirectoryLock> lock;
  try {
    lock = std::make_shared<CCacheDirectoryLock>(handle);
  } catch (...) {
    platform::CloseLockFile(handle);
    throw;
  }
  // Whether the id could be written (a read-only lock file) does not change who owns
  // the directory.
  platform::ReplaceLockFileContent(handle, owner_text);
  held_.push_back(lock);  // room reserved above
  *outcome = Outcome::kOwned;
  return lock;
}

}  // namespace quorbel
