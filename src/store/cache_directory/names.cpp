/*
 * Builds the names of a cache directory's entries and maps a name found there back to its kind and
 * key. The builders and ParseEntryName rest on the same constants, so a change to one direction
 * has to be matched in the other. The lock file's text is written and parsed here as a pair too.
 */
#include "store/cache_directory/names.h"

#include <cstring>

#include "platform/platform.h"
#include "quorbel/quorbel.h"
#include "util/file_hash_util.h"

namespace quorbel::cache_directory {

namespace {

constexpr char kDataExtension[] = ".dat";
constexpr char kInfoExtension[] = ".info";
constexpr std::size_t kKeyDigits = 40;
// Two characters and a key's digits: the shape of TempInfoName.
constexpr std::size_t kInfoTemporaryLength = 2 + kKeyDigits;

}  // namespace

const char kSettingsFileName[] = "quorbel.settings";
const char kSettingsTempFileName[] = "quorbel.settings.tmp";
const char kNamesFileName[] = "quorbel.names";
const char kNamesTempFileName[] = "quorbel.names.tmp";
const char* const kLockFileName = CACHE_LOCK_FILE_NAME;

std::string DataFileName(const FileHash& key) { return FileHashToString(key) + kDataExtension; }

std::string InfoFileName(const FileHash& key) { return FileHashToString(key) + kInfoExtension; }

// The first character counts up from 't' and wraps at kTempInfoNames, so attempts that far apart
// share a name.
std::string TempInfoName(const FileHash& key, unsigned attempt) {
  const char first = static_cast<char>('t' + attempt % kTempInfoNames);
  return std::string{first, '_'} + FileHashToString(key);
}

std::string PathOf(const std::string& directory, const std::string& name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  path += directory;
  path += platform::kPathSeparator;
  path += name;
  return path;
}

EntryName ParseEntryName(const char* name) {
  EntryName parsed;
  if (name == nullptr) return parsed;
  // Only the last dot counts: a key's digits followed by ".dat.tmp" are not data.
  if (const char* dot = std::strrchr(name, '.')) {
    const bool data = std::strcmp(dot, kDataExtension) == 0;
    const bool info = std::strcmp(dot, kInfoExtension) == 0;
    // The base name must begin with 40 digits; those are the name's first 40
    // characters, read in place.
    if ((data || info) && static_cast<std::size_t>(dot - name) >= kKeyDigits &&
        FileHashFromText(name, &parsed.key)) {
      parsed.kind = data ? EntryKind::kData : EntryKind::kInfo;
      return parsed;
    }
  }
  // Testing for exactly 42 characters first keeps name + 2 inside the string and leaves 40 to
  // parse.
  if (std::strlen(name) == kInfoTemporaryLength && FileHashFromText(name + 2, &parsed.key)) {
    parsed.kind = EntryKind::kInfoTemporary;
    return parsed;
  }
  // Drops whatever a failed parse may have left in the key, so entries without one carry the
  // default.
  parsed.key = FileHash{};
  if (std::strcmp(name, kLockFileName) == 0) {
    parsed.kind = EntryKind::kLock;
  } else if (std::strcmp(name, kSettingsFileName) == 0) {
    parsed.kind = EntryKind::kSettings;
  } else if (std::strcmp(name, kSettingsTempFileName) == 0) {
    parsed.kind = EntryKind::kSettingsTemporary;
  } else if (std::strcmp(name, kNamesFileName) == 0) {
    parsed.kind = EntryKind::kNames;
  } else if (std::strcmp(name, kNamesTempFileName) == 0) {
    parsed.kind = EntryKind::kNamesTemporary;
  }
  return parsed;
}

std::string LockFileText(std::uint32_t pid) { return std::to_string(pid) + "\n"; }

// "812\n" gives 812; "812", "\n" and an empty text give 0, which VouchedLockOwner takes as no id.
std::uint64_t PidFromLockFileText(const std::string& text) {
  std::uint64_t pid = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Tested before multiplying, so the sum cannot wrap: 1844674407370955160 may still take a 9,
    // anything larger gives 0.
    if (pid > (UINT64_MAX - 9) / 10) return 0;
    pid = pid * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  // Digits, then the line feed: anything else is no complete id.
  if (i == 0 || i >= text.size() || text[i] != '\n') return 0;
  return pid;
}

}  // namespace quorbel::cache_directory
