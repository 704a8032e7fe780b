// Value semantics and text form of FileHash. (What a name in a cache directory is, is
// store/cache_directory/names.h.)
#pragma once

#include <string>

#include "quorbel/file_hash.h"

namespace quorbel {

// Writes the 40 lowercase hex digits of key and a NUL into text (at least 41 chars).
// False, writing nothing, when either is null.
bool FileHashToText(const FileHash* key, char* text);

// The 40-digit text form as a string.
std::string FileHashToString(const FileHash& key);

// Reads the first 40 characters of a NUL-terminated text into key. Only '0'-'9' and
// 'a'-'f' are accepted: the library writes lower case only, and the names of a cache
// directory are read with it, so that foreign names stay untouched.
// False, leaving key unchanged, when text or key is null, text is shorter than 40
// characters or holds any other character among the first 40.
bool FileHashFromText(const char* text, FileHash* key);

bool FileHashEqual(const FileHash& a, const FileHash& b);

// True when a comes before b: bytes compared as unsigned values from byte 0.
bool FileHashLess(const FileHash& a, const FileHash& b);

// Comparator for ordered containers keyed by FileHash.
struct FileHashLessFn {
  bool operator()(const FileHash& a, const FileHash& b) const { return FileHashLess(a, b); }
};

}  // namespace quorbel
