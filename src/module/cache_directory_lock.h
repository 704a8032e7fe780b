// One owner per cache directory: an exclusive lock on the file CACHE_LOCK_FILE_NAME
// inside it (see quorbel.h for the file's name and content, which other programs read,
// and store/cache_directory/names.h for both as the code takes them), held while
// anything of this process may still write there.
//
// Two processes on one directory would lose each other's files: each writes back the
// info files it loaded, and each one's scan removes the other's temporary files and
// data files whose info file is not renamed in yet. The lock is the OS's own (flock,
// LockFileEx), so it goes when the process ends, however it ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quorbel {

// The lock of one directory, held from construction to destruction. Shared by
// whoever may still touch the directory (the module while it is the cache directory,
// the event center while files of it are in use); the last one to let go releases it.
class CCacheDirectoryLock {
 public:
  explicit CCacheDirectoryLock(platform::LockFileHandle handle) : handle_(handle) {}
  // Empties the file (so it names no process), releases the lock and closes the file.
  ~CCacheDirectoryLock();

  CCacheDirectoryLock(const CCacheDirectoryLock&) = delete;
  CCacheDirectoryLock& operator=(const CCacheDirectoryLock&) = delete;

  platform::LockFileHandle handle() const { return handle_; }

 private:
  const platform::LockFileHandle handle_;
};

// The locks this module holds, so that a directory it holds already (under another
// spelling, or still in use after a move) is recognised instead of refused: a second
// lock on the same file conflicts even within one process.
class CCacheDirectoryLocks {
 public:
  enum class Outcome {
    kOwned,             // the lock is held (or was already)
    kOwnedElsewhere,    // another process holds it
    kUnusable,          // the lock file cannot be opened or locked
  };

  // The lock of directory: one this module holds already, else a new one, which
  // writes this process's id into the lock file. Null unless kOwned. Throws
  // std::bad_alloc when memory runs out; no lock is then left taken.
  std::shared_ptr<CCacheDirectoryLock> Acquire(const std::string& directory, Outcome* outcome);

 private:
  std::vector<std::weak_ptr<CCacheDirectoryLock>> held_;
};

// Where the lock file of a directory lies: the directory as given, one separator, the
// name.
std::string CacheLockFilePath(const std::string& directory);

}  // namespace quorbel
