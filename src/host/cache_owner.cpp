#include "quorbel/host/cache_owner.h"

namespace quorbel::host {

std::uint64_t OwnerPidFromLockText(const std::string& text) {
  std::uint64_t pid = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (pid > (UINT64_MAX - 9) / 10) return 0;
    pid = pid * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  // Digits, then the line feed: anything else is no complete id.
  if (i == 0 || i >= text.size() || text[i] != '\n') return 0;
  return pid;
}

}  // namespace quorbel::host
