// Who holds a cache directory, as far as anything vouches for it: the one reading of a
// look at the lock file from outside, for the host helper's owner lookup and the
// library's log of a refused SetCachePath.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace quorbel::cache_directory {

// The process a held lock file names, or 0 when nothing vouches for the name. The
// content is written by the owner when it takes the lock, but an owner that cannot
// rewrite the file (a read-only file, another user's) leaves it as an earlier owner
// left it. Where the OS names the holders (Linux), the content counts only when it
// names one of them, and otherwise the one holder the OS names is the owner; where it
// does not, the content counts only when the file could be rewritten.
std::uint64_t VouchedLockOwner(const platform::LockFileProbe& probe);

}  // namespace quorbel::cache_directory
