#include "units.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace qbcli {

namespace {

// The bytes of one unit a size's suffix names: "" (bare_unit), K, M, G, each with an
// optional "iB" in any case; 0 for anything else.
std::uint64_t UnitOf(const std::string& suffix, std::uint64_t bare_unit) {
  if (suffix.empty()) return bare_unit;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(suffix[0])));
  const std::string rest = suffix.substr(1);
  if (!rest.empty() && rest != "iB" && rest != "ib" && rest != "IB") return 0;
  return letter == 'K' ? kKiB : letter == 'M' ? kMiB : letter == 'G' ? kGiB : 0;
}

// At most this many digits after the point: 10^9 times the largest unit (2^30) stays
// far below 2^64, so the fraction is computed exactly.
constexpr std::size_t kMaxFractionDigits = 9;

}  // namespace

bool ParseSize(const std::string& text, std::uint64_t bare_unit, std::uint64_t* bytes,
               std::string* error) {
  std::size_t i = 0;
  std::uint64_t number = 0;
  bool overflow = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    if (number > (UINT64_MAX - digit) / 10) overflow = true;
    number = number * 10 + digit;
  }
  const std::size_t whole_digits = i;
  bool has_point = false;
  std::uint64_t fraction = 0;
  std::uint64_t scale = 1;  // 10 to the number of fraction digits kept
  std::size_t fraction_digits = 0;
  if (i < text.size() && text[i] == '.') {
    has_point = true;
    for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      if (++fraction_digits > kMaxFractionDigits) continue;
      fraction = fraction * 10 + static_cast<std::uint64_t>(text[i] - '0');
      scale *= 10;
    }
  }
  const std::uint64_t unit = UnitOf(text.substr(i), bare_unit);
  if (whole_digits == 0 || unit == 0 || (has_point && fraction_digits == 0)) {
    *error = "'" + text + "' is not a size: a number, with K, M or G for KiB, MiB, GiB (1.5G)";
    return false;
  }
  if (fraction_digits > kMaxFractionDigits) {
    *error = "'" + text + "' has more than 9 digits after the point";
    return false;
  }
  if (overflow || number > UINT64_MAX / unit) {
    *error = "'" + text + "' is too large";
    return false;
  }
  // fraction < scale <= 10^9 and unit <= 2^30: the product fits, and says exactly
  // whether the size is a whole number of bytes.
  const std::uint64_t fraction_bytes = fraction * unit;
  if (fraction_bytes % scale != 0) {
    *error = "'" + text + "' is not a whole number of bytes";
    return false;
  }
  const std::uint64_t whole = number * unit;
  if (whole > UINT64_MAX - fraction_bytes / scale) {
    *error = "'" + text + "' is too large";
    return false;
  }
  *bytes = whole + fraction_bytes / scale;
  return true;
}

std::string SizeText(std::uint64_t bytes) {
  if (bytes < kKiB) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::uint64_t unit = kKiB;
  int index = 0;
  // The unit in which the size reads below 1024 once rounded to one decimal.
  while (index < 5 && static_cast<double>(bytes) / static_cast<double>(unit) >= 1023.95) {
    unit *= 1024;
    ++index;
  }
  char text[32];
  if (bytes % unit == 0) {
    std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(bytes / unit),
                  kUnits[index]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s",
                  static_cast<double>(bytes) / static_cast<double>(unit), kUnits[index]);
  }
  return text;
}

std::string Count(std::uint64_t n, const char* singular, const char* plural) {
  return std::to_string(n) + " " + (n == 1 ? singular : plural);
}

std::string TimeText(std::int64_t seconds, bool with_seconds) {
  // Years 1970 to 9999: what a calendar line shows in its fixed width.
  if (seconds < 0 || seconds > 253402300799) return "-";
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
#if defined(_WIN32)
  if (localtime_s(&local, &t) != 0) return "-";
#else
  if (localtime_r(&t, &local) == nullptr) return "-";
#endif
  char text[32];
  if (std::strftime(text, sizeof text, with_seconds ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M",
                    &local) == 0) {
    return "-";
  }
  return text;
}

std::string DurationText(std::uint64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  }
  return text;
}

}  // namespace qbcli
