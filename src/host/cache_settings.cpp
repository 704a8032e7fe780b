/*
 * Reads and writes the small name=value text file that holds a cache directory's settings. Reading
 * checks the size first, then goes line by line into a local object that reaches the caller only
 * when every line was accepted. Writing applies the same limits to the value before it builds the
 * content, so what it writes can be read back.
 */
#include "quorbel/host/cache_settings.h"

#include "host/small_file.h"
#include "store/cache_directory/names.h"

namespace quorbel::host {

namespace cd = quorbel::cache_directory;

const char* const kCacheSettingsFileName = cd::kSettingsFileName;
// The braces widen the number to 64 bits before the shift, so a limit of 4096 MiB or more does not
// overflow.
const std::uint64_t kDefaultSizeLimit = std::uint64_t{cd::kDefaultSizeLimitMegabytes} << 20;

namespace {

// A settings file is a few lines; anything larger is not one, and is not read into
// memory.
constexpr std::uint64_t kMaxSettingsBytes = 64 * 1024;
constexpr char kSizeLimitName[] = "size_limit";

// Dropping '\r' as well lets files with Windows line ends parse. Text of blanks alone gives an
// empty string.
std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool ParseBytes(const std::string& text, std::uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. UINT64_MAX ends in 5: with n at 1844674407370955161 a
    // last digit 5 passes, while 6 lowers the bound to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - digit) / 10) return false;
    n = n * 10 + digit;
  }
  *value = n;
  return true;
}

}  // namespace

std::string CacheSettingsPath(const std::string& directory) {
  return cd::PathOf(directory, cd::kSettingsFileName);
}

// A missing file is not an error and gives default settings. On every other status than kOk,
// *settings is left untouched.
SettingsStatus ReadCacheSettings(const std::string& directory, CacheSettings* settings,
                                 std::string* error) {
  std::string text;
  switch (ReadSmallFile(CacheSettingsPath(directory), kMaxSettingsBytes, &text, error)) {
    case SmallFileRead::kOk:
      break;
    case SmallFileRead::kMissing:
      *settings = CacheSettings();
      return SettingsStatus::kOk;
    case SmallFileRead::kUnreadable:
      return SettingsStatus::kUnreadable;
    case SmallFileRead::kTooLarge:
      *error += ", too long for a settings file";
      return SettingsStatus::kDamaged;
  }

  CacheSettings read;
  std::size_t start = 0;
  int line_number = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    // Blank and comment lines count too, so the number in an error matches what an editor shows.
    ++line_number;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      *error = "line " + std::to_string(line_number) + " is not name=value";
      return SettingsStatus::kDamaged;
    }
    const std::string name = Trim(line.substr(0, equals));
    const std::string value = Trim(line.substr(equals + 1));
    // Unknown names are passed over, but their lines still need an '='. When size_limit is
    // repeated, each value must be valid and the last one wins.
    if (name != kSizeLimitName) continue;
    std::uint64_t bytes = 0;
    // 1048576 is accepted as 1 MiB, 1000000 is refused because it is no multiple of 2^20, and 0
    // passes as a set limit of zero.
    if (!ParseBytes(value, &bytes) || bytes % (1u << 20) != 0 || bytes > kMaxSizeLimit) {
      *error = "line " + std::to_string(line_number) + ": size_limit '" + value +
               "' is not a whole number of MiB in bytes";
      return SettingsStatus::kDamaged;
    }
    read.size_limit = bytes;
  }
  *settings = read;
  return SettingsStatus::kOk;
}

bool WriteCacheSettings(const std::string& directory, const CacheSettings& settings,
                        std::string* error) {
  // The content comes from settings alone: comments and unknown names in an existing file are not
  // carried over. Without a size limit only this heading is written, which reads back as default
  // settings.
  std::string content = "# Settings of this Quorbel cache directory, for every host that uses it.\n";
  if (settings.size_limit) {
    if (*settings.size_limit % (1u << 20) != 0 || *settings.size_limit > kMaxSizeLimit) {
      *error = "a size limit is a whole number of MiB, at most 2^32 - 1 MiB";
      return false;
    }
    content += "# size_limit: bytes; the least recently used files go first beyond it.\n";
    content += std::string(kSizeLimitName) + "=" + std::to_string(*settings.size_limit) + "\n";
  }
  return ReplaceSmallFile(directory, CacheSettingsPath(directory),
                          cd::PathOf(directory, cd::kSettingsTempFileName), content, error);
}

}  // namespace quorbel::host
