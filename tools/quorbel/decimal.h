// Whole decimal numbers in outside input (Metalink values, HTTP headers, addresses):
// digits only, no sign, no spaces, and never more than max.
#pragma once

#include <cstdint>
#include <string>

namespace qbcli {

inline bool ParseDecimal(const std::string& text, std::uint64_t max, std::uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (max - digit) / 10) return false;
    n = n * 10 + digit;
  }
  *value = n;
  return true;
}

}  // namespace qbcli
