// Directory-entry names and key texts from anywhere: the cache directory's name parser
// (store/cache_directory/names.h) and FileHashFromText against a plain model of the
// naming rules, and the text form written back. The directory scan deletes what the
// parser calls a cache file or a temporary, so a wrong "yes" loses a stranger's file and
// a wrong "no" leaves our own files behind.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "store/cache_directory/names.h"
#include "util/file_hash_util.h"

namespace cd = quorbel::cache_directory;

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
// the part before it reads as a key text. Else a temporary: 42 characters, the last 40
// a key text. Else one of the five fixed names, or nothing of the cache's.
cd::EntryKind ModelParseName(const std::string& name, FileHash* key) {
  const std::string::size_type dot = name.rfind('.');
  if (dot != std::string::npos) {
    const std::string extension = name.substr(dot);
    if ((extension == ".dat" || extension == ".info") && ModelFromText(name.substr(0, dot), key)) {
      return extension == ".dat" ? cd::EntryKind::kData : cd::EntryKind::kInfo;
    }
  }
  if (name.size() == 42 && ModelFromText(name.substr(2), key)) return cd::EntryKind::kInfoTemporary;
  if (name == "quorbel.lock") return cd::EntryKind::kLock;
  if (name == "quorbel.settings") return cd::EntryKind::kSettings;
  if (name == "quorbel.settings.tmp") return cd::EntryKind::kSettingsTemporary;
  if (name == "quorbel.names") return cd::EntryKind::kNames;
  if (name == "quorbel.names.tmp") return cd::EntryKind::kNamesTemporary;
  return cd::EntryKind::kOther;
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
  FileHash expected{};
  const cd::EntryKind kind = ModelParseName(name, &expected);
  const cd::EntryName parsed = cd::ParseEntryName(name.c_str());
  FUZZ_CHECK(parsed.kind == kind);
  // The key of a name that carries one; zero for every other name.
  FUZZ_CHECK(std::memcmp(parsed.key.bytes, expected.bytes, 20) == 0);
  // A name the library writes for the key reads back as that kind and key.
  if (kind == cd::EntryKind::kData || kind == cd::EntryKind::kInfo) {
    const std::string written =
        kind == cd::EntryKind::kData ? cd::DataFileName(parsed.key) : cd::InfoFileName(parsed.key);
    const cd::EntryName back = cd::ParseEntryName(written.c_str());
    FUZZ_CHECK(back.kind == kind && std::memcmp(back.key.bytes, parsed.key.bytes, 20) == 0);
  }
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
