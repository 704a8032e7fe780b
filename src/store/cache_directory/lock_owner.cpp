/*
 * Settles which process to report for a lock file by weighing the id parsed from its text against
 * the holder ids the probe carries.
 */
#include "store/cache_directory/lock_owner.h"

#include <algorithm>
#include <vector>

#include "store/cache_directory/names.h"

namespace quorbel::cache_directory {

std::uint64_t VouchedLockOwner(const platform::LockFileProbe& probe) {
  const std::uint64_t written = PidFromLockFileText(probe.content);
  if (probe.holders.empty()) return probe.writable ? written : 0;
  if (written != 0 &&
      std::find(probe.holders.begin(), probe.holders.end(), written) != probe.holders.end()) {
    return written;
  }
  // With a text naming 55, holders {0, 812} give 812, while {812, 900} give 0.
  std::vector<std::uint32_t> named;
  for (std::uint32_t pid : probe.holders) {
    if (pid != 0) named.push_back(pid);
  }
  return named.size() == 1 ? named[0] : 0;
}

}  // namespace quorbel::cache_directory
