#include "units.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace qbcli {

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
  const std::string suffix = text.substr(i);
  std::uint64_t unit = 0;
  if (suffix.empty()) {
    unit = bare_unit;
  } else {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(suffix[0])));
    const std::string rest = suffix.substr(1);
    if (rest.empty() || rest == "iB" || rest == "ib" || rest == "IB") {
      unit = letter == 'K' ? kKiB : letter == 'M' ? kMiB : letter == 'G' ? kGiB : 0;
    }
  }
  if (i == 0 || unit == 0) {
    *error = "'" + text + "' is not a size: a whole number, with K, M or G for KiB, MiB, GiB";
    return false;
  }
  if (overflow || number > UINT64_MAX / unit) {
    *error = "'" + text + "' is too large";
    return false;
  }
  *bytes = number * unit;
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
