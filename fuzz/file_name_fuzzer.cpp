// Directory-entry names and key texts from anywhere: ParseCacheFileName and
// FileHashFromText against a plain model of the naming rules, and the text form written
// back. The directory scan deletes what these accept, so a wrong "yes" loses a
// stranger's file and a wrong "no" leaves our own files behind.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "util/file_hash_util.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The key text: at least 40 characters, of which the first 40 are lowercase hex digits
// (this library writes nothing else and refuses any other character there).
bool ModelFromText(const std::string& text, FileHash* key) {
  if (text.size() < 40) return false;
  FileHash parsed;
  for (int i = 0; i < 20; ++i) {
    int high = HexValue(text[2 * i]);
    int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    parsed.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  *key = parsed;
  return true;
}

// A cache file name: the part from the last '.' on is exactly ".dat" or ".info", and
// the part before it reads as a key text.
bool ModelParseName(const std::string& name, FileHash* key) {
  std::string::size_type dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string extension = name.substr(dot);
  if (extension != ".dat" && extension != ".info") return false;
  return ModelFromText(name.substr(0, dot), key);
}

FileHash Sentinel(std::uint8_t seed) {
  FileHash key;
  for (int i = 0; i < 20; ++i) key.bytes[i] = static_cast<std::uint8_t>(seed + 37 * i);
  return key;
}

void CheckText(const std::string& text) {
  FileHash key = Sentinel(1);
  FileHash expected = Sentinel(1);
  const bool ok = quorbel::FileHashFromText(text.c_str(), &key);
  FUZZ_CHECK(ok == ModelFromText(text, &expected));
  // Filled on success, untouched on failure.
  FUZZ_CHECK(std::memcmp(key.bytes, expected.bytes, 20) == 0);
  if (ok) {
    char back[41];
    std::memset(back, 'x', sizeof back);
    FUZZ_CHECK(quorbel::FileHashToText(&key, back));
    FUZZ_CHECK(back[40] == '\0');
    FUZZ_CHECK(text.compare(0, 40, back) == 0);
    FUZZ_CHECK(quorbel::FileHashToString(key) == back);
  }
  FUZZ_CHECK(!quorbel::FileHashFromText(text.c_str(), nullptr));
}

void CheckName(const std::string& name) {
  FileHash key = Sentinel(2);
  FileHash expected = Sentinel(2);
  const bool ok = quorbel::ParseCacheFileName(name.c_str(), &key);
  FUZZ_CHECK(ok == ModelParseName(name, &expected));
  if (ok) FUZZ_CHECK(std::memcmp(key.bytes, expected.bytes, 20) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A directory entry's name is a C string: it ends at the first NUL.
  const std::string whole(reinterpret_cast<const char*>(data), size);
  const std::string text = whole.substr(0, whole.find('\0'));
  CheckText(text);
  CheckName(text);
  // Keys read from a name also order and compare like their texts.
  FileHash a = Sentinel(3);
  FileHash b = Sentinel(3);
  if (text.size() >= 80 && quorbel::FileHashFromText(text.c_str(), &a) &&
      quorbel::FileHashFromText(text.c_str() + 40, &b)) {
    const int by_text = text.compare(0, 40, text, 40, 40);
    FUZZ_CHECK(quorbel::FileHashLess(a, b) == (by_text < 0));
    FUZZ_CHECK(quorbel::FileHashEqual(a, b) == (by_text == 0));
  }
  return 0;
}
