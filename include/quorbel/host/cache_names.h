// The names a cache directory's files were put or fetched under, kept for the hosts
// that show them (`quorbel ls`): a key names content, not a file, and a listing of keys
// alone tells a person little.
//
// The file kCacheNamesFileName ("quorbel.names") inside the cache directory: text lines
// of a key's 40 lowercase hex digits, one space and the name; '#' lines are comments.
// The library never reads it, and its directory scan leaves the name alone, and the
// temporary it is written to ("quorbel.names.tmp"), as it leaves the settings file.
// A name whose file the cache has evicted stays until the next write leaves it out.
//
// Write the file only while your module holds the directory (SetCachePath accepted
// it), so that two hosts never write it at once; it is replaced whole, so a reader
// without the lock sees the old names or the new ones.
#pragma once

#include <map>
#include <string>

namespace quorbel::host {

extern const char* const kCacheNamesFileName;

// A key's 40 lowercase hex digits (KeyToText) and the name its file was cached under.
using CacheNames = std::map<std::string, std::string>;

// A name as the file keeps it: control characters (line feeds among them) become '?',
// and a name longer than 255 bytes is cut there, on a UTF-8 character's boundary.
std::string CleanCacheName(const std::string& name);

// Reads the names of directory; none when it keeps no file of names. Lines that are not
// a key and a name are passed over. False, with the reason in *error, when the file
// cannot be read, or is larger than 64 MiB (then it is not read at all).
bool ReadCacheNames(const std::string& directory, CacheNames* names, std::string* error);

// Replaces the file of names of directory with names (each cleaned by CleanCacheName;
// keys that are not 40 lowercase hex digits and empty names are left out), written to a
// temporary file created anew, synced, renamed over the old one, the directory synced;
// when no name is left, the file is removed. False, with the reason in *error, when
// that fails.
bool WriteCacheNames(const std::string& directory, const CacheNames& names, std::string* error);

// The path of the file of names of directory.
std::string CacheNamesPath(const std::string& directory);

}  // namespace quorbel::host
