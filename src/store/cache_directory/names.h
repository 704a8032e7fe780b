// Every name in a cache directory, and what a name found there is: the one place the
// library (the store, the directory scan, the module's lock) and the host helper (its
// survey, settings and owner lookup) take them from, so that both read a directory
// alike. Besides the names: the lock file's protocol and the default size limit.
//
// A cache directory holds, per cached file, the data file "<key>.dat" and the info file
// "<key>.info" (<key>: the key's 40 lowercase hex digits); for a moment during each save
// a temporary info file "t_<key>" (or "u_", "v_", "w_"); the owner's lock file
// CACHE_LOCK_FILE_NAME; and the host helper's settings and names files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "quorbel/file_hash.h"

namespace quorbel::cache_directory {

// The size limit of a cache whose host sets none.
constexpr std::uint32_t kDefaultSizeLimitMegabytes = 600;

// ---------------------------------------------------------------------------
// Names the library writes.

std::string DataFileName(const FileHash& key);
std::string InfoFileName(const FileHash& key);

// Name of a file an info file is written to before it is renamed over the info file:
// two fixed characters and the key's 40 digits, no extension. The first name is the
// one normally used; the others stand in when an entry that cannot be removed (a
// directory) sits under it, so that nothing planted there can keep a key from being
// saved. A crash can leave one behind; the directory scan removes names of exactly
// this shape (see kInfoTemporary below), and none is ever taken for a cache file
// because it ends in neither ".dat" nor ".info".
constexpr unsigned kTempInfoNames = 4;
std::string TempInfoName(const FileHash& key, unsigned attempt = 0);

// The settings file the host helper keeps for the hosts that use the directory, and the
// temporary it is written to before it replaces that file. Neither is a cache file
// name nor 42 characters long, so the scan leaves both alone.
extern const char kSettingsFileName[];
extern const char kSettingsTempFileName[];

// The file in which the host helper keeps the names the directory's files were put or
// fetched under (for a listing to show), and its temporary. The library never reads
// either, and the scan leaves both alone, for the same reasons as the settings file's.
extern const char kNamesFileName[];
extern const char kNamesTempFileName[];

// directory, the platform's separator, name: how every path into the directory is made.
std::string PathOf(const std::string& directory, const std::string& name);

// ---------------------------------------------------------------------------
// What a name found in the directory is.

enum class EntryKind {
  // A cache file name: the part from the last '.' on is exactly ".dat" or ".info"
  // (compared byte for byte, so ".DAT" is not one), and the part before it begins with
  // a key's 40 lowercase hex digits; anything may follow those 40 digits, so
  // "<key>x.info" and "<key>.tmp.dat" name the key as well. The scan opens the key's
  // file ("<key>.info" and "<key>.dat") for such a name and removes the name when the
  // key is not stored.
  kData,
  kInfo,
  // Exactly 42 characters whose last 40 are a key's lowercase digits: a temporary an
  // interrupted save left (TempInfoName, and any other two characters before the key).
  // The scan removes it.
  kInfoTemporary,
  kLock,
  kSettings,
  kSettingsTemporary,
  kNames,
  kNamesTemporary,
  // Everything else, "." and ".." among them: the scan leaves it alone.
  kOther,
};

struct EntryName {
  EntryKind kind = EntryKind::kOther;
  FileHash key{};  // kData, kInfo, kInfoTemporary: the key the name carries
};

// What the bare directory-entry name (a C string) is. Reads the name in place: the
// scan parses every name of the directory.
EntryName ParseEntryName(const char* name);

// ---------------------------------------------------------------------------
// The lock file (CACHE_LOCK_FILE_NAME; its protocol is described in quorbel.h).

extern const char* const kLockFileName;

// On Windows the lock is LockFileEx on this one byte, far past any content, so that
// the file stays readable.
constexpr std::uint64_t kLockedByteOnWindows = std::uint64_t{1} << 32;

// The file's content while it is held: the owner's process id in decimal and a line
// feed.
std::string LockFileText(std::uint32_t pid);
// The process id at the start of a lock file's content: the digits up to the first line
// feed; 0 when there are none, or when no line feed follows them (a new owner may still
// be writing its id over an old one's, so only a complete first line counts).
std::uint64_t PidFromLockFileText(const std::string& text);
// How much of a lock file a reader looks at: more than any complete first line.
constexpr std::size_t kLockFileTextMax = 32;

}  // namespace quorbel::cache_directory
