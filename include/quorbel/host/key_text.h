// Keys as text: the 40 lowercase hexadecimal digits the cache names its files by.
#pragma once

#include <string>

#include "quorbel/file_hash.h"

namespace quorbel::host {

// 40 lowercase hexadecimal digits.
std::string KeyToText(const FileHash& key);
// 40 hexadecimal digits, either case, into *key; false (key unchanged) for anything
// else. For keys a user types: the names in a cache directory are read by the
// library's stricter rule (lower case only), which cache_directory.h applies.
bool KeyFromText(const std::string& text, FileHash* key);
bool SameKey(const FileHash& a, const FileHash& b);

}  // namespace quorbel::host
