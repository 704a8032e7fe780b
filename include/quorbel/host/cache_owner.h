// Which process holds a cache directory. A module owns its cache directory while it
// uses it: SetCachePath takes an exclusive lock on the lock file inside it and refuses
// the directory (returns 0) while another process holds that lock. A host whose
// SetCachePath was refused asks FindCacheOwner why, to name the owner to its user.
//
// The lock file holds the owner's process id in decimal followed by a line feed. Only
// a lock that is held makes its content mean anything, so FindCacheOwner first tries
// the lock itself, without waiting, and lets it go at once: call it only after a
// refusal, since for that instant another host's SetCachePath would be refused too.
//
// Even then the content names the owner only when the owner could write it: an owner
// that cannot rewrite the file (a read-only file, another user's) leaves an earlier
// owner's id in it. So the content counts only where something vouches for it: on
// Linux the OS's own list of lock holders (/proc/locks), which also names the owner
// when the content does not; elsewhere, that this process could rewrite the file.
#pragma once

#include <cstdint>
#include <string>

#include "quorbel/quorbel.h"  // CACHE_LOCK_FILE_NAME

namespace quorbel::host {

struct CacheOwner {
  enum class State {
    kFree,     // nobody holds the directory (or it has no lock file)
    kHeld,     // another process holds it; pid names it when that can be vouched for
    kUnknown,  // the lock file cannot be opened or tried; error says why
  };
  State state = State::kUnknown;
  std::uint64_t pid = 0;  // 0: no process can be named
  std::string error;
};

CacheOwner FindCacheOwner(const std::string& directory);

// The process id at the start of a lock file's content: the digits up to the first
// line feed; 0 when there are none. (A new owner may still be writing its id over an
// old one's, so only the first line counts.)
std::uint64_t OwnerPidFromLockText(const std::string& text);

}  // namespace quorbel::host
