/*
 * Turns a 20-byte key into 40 lowercase hex digits and back, and compares keys byte by byte. Both
 * directions put the high half of a byte first, so a key written out and read back is the same
 * key.
 */
#include "util/file_hash_util.h"

#include <cstring>

namespace quorbel {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

// Capital letters give -1 like any other foreign character, and FileHashFromText then refuses the
// text.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

bool FileHashToText(const FileHash* key, char* text) {
  if (key == nullptr || text == nullptr) return false;
  text[40] = '\0';
  for (int i = 0; i < 20; ++i) {
    text[2 * i] = kDigits[key->bytes[i] >> 4];
    text[2 * i + 1] = kDigits[key->bytes[i] & 0x0f];
  }
  return true;
}

std::string FileHashToString(const FileHash& key) {
  char text[41];
  FileHashToText(&key, text);
  return std::string(text, 40);
}

bool FileHashFromText(const char* text, FileHash* key) {
  if (text == nullptr || key == nullptr) return false;
  // strnlen: only the first 40 characters matter, and the text may be longer.
  if (::strnlen(text, 40) < 40) return false;
  // Parsed into a local, so that a bad digit, even the last one, leaves key as it was.
  FileHash parsed;
  for (int i = 0; i < 20; ++i) {
    int high = DigitValue(text[2 * i]);
    int low = DigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // '3' and 'a' give 3 << 4 | 10, which is 0x3a.
    parsed.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  *key = parsed;
  return true;
}

bool FileHashEqual(const FileHash& a, const FileHash& b) {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

bool FileHashLess(const FileHash& a, const FileHash& b) {
  // memcmp compares as unsigned char, which is exactly the key order.
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) < 0;
}

}  // namespace quorbel
