/*
 * Turns a content key into text through the file-hash helpers and parses text back, accepting
 * exactly two hex digits, of either case, for each key byte.
 */
#include "quorbel/host/key_text.h"

#include "util/file_hash_util.h"

namespace quorbel::host {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string KeyToText(const FileHash& key) { return FileHashToString(key); }

bool KeyFromText(const std::string& text, FileHash* key) {
  if (text.size() != 2 * sizeof key->bytes) return false;
  // Parsed aside, so *key keeps its old value when a later digit is bad.
  FileHash parsed{};
  for (std::size_t i = 0; i < sizeof parsed.bytes; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // The high digit comes first: "a7" gives 10 * 16 + 7 = 167.
    parsed.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  *key = parsed;
  return true;
}

bool SameKey(const FileHash& a, const FileHash& b) { return FileHashEqual(a, b); }

}  // namespace quorbel::host
