// The settings a cache directory keeps for the hosts that use it: the size limit, so
// that every host (and every run of one) keeps the cache under the same limit instead
// of the one it happens to be started with.
//
// The file kCacheSettingsFileName ("quorbel.settings") inside the cache directory: text
// lines of name=value, '#' lines being comments. Known today: size_limit, in bytes, a
// whole number of MiB (the unit SetCacheSize takes). The library's directory scan
// leaves the name alone, and the temporary it is written to ("quorbel.settings.tmp"):
// neither is 42 characters long nor a key followed by .dat or .info.
//
// Write the file only while your module holds the directory (SetCachePath accepted
// it), so that two hosts never write it at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorbel::host {

// The names and numbers a cache directory's format fixes come from the library's own
// definitions, built into the helper.
extern const char* const kCacheSettingsFileName;
// The limit of a cache that stores none: the library's own default, 600 MiB.
extern const std::uint64_t kDefaultSizeLimit;
// The largest limit SetCacheSize can express: 2^32 - 1 MiB.
constexpr std::uint64_t kMaxSizeLimit = 0xffffffffull << 20;

struct CacheSettings {
  std::optional<std::uint64_t> size_limit;  // bytes; none stored when empty
};

enum class SettingsStatus {
  kOk,          // read; a directory without the file has no settings stored
  kUnreadable,  // the file cannot be opened or read (or is no regular file)
  kDamaged,     // a line that is not name=value, or a size_limit that is no whole MiB
};

// Reads the settings of directory. Anything but kOk leaves *settings unchanged and
// puts the reason, naming the line, in *error. Unknown names are passed over, so a
// newer host's settings do not stop an older one.
SettingsStatus ReadCacheSettings(const std::string& directory, CacheSettings* settings,
                                 std::string* error);

// Replaces the settings file of directory as a whole: written to a temporary file
// beside it (created anew, never through an existing entry), flushed to disk, renamed
// over the old one, and the directory synced, so that a reader sees the old settings
// or the new ones, and a crash keeps the new ones once this returns true. False, with
// the reason in *error, when that fails: the old file stays then, unless only the
// directory's sync failed (the new file is in place, but a crash may bring back the
// old one).
bool WriteCacheSettings(const std::string& directory, const CacheSettings& settings,
                        std::string* error);

// The path of the settings file of directory.
std::string CacheSettingsPath(const std::string& directory);

}  // namespace quorbel::host
