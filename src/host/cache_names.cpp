/*
 * Keeps a text file in the cache directory that gives keys a readable name, one line per key.
 * Reading builds a map and passes over lines it cannot use; writing builds the whole content anew
 * from a map. Both clean the names the same way, so a line feed inside a name cannot split its
 * line.
 */
#include "quorbel/host/cache_names.h"

#include "host/small_file.h"
#include "store/cache_directory/names.h"

namespace quorbel::host {

namespace cd = quorbel::cache_directory;

const char* const kCacheNamesFileName = cd::kNamesFileName;

namespace {

constexpr std::uint64_t kMaxNamesBytes = std::uint64_t{64} << 20;
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kKeyDigits = 40;

// 40 lowercase hex digits: the form the names file keeps keys in.
bool IsKeyText(const std::string& text) {
  if (text.size() != kKeyDigits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string CacheNamesPath(const std::string& directory) {
  return cd::PathOf(directory, cd::kNamesFileName);
}

std::string CleanCacheName(const std::string& name) {
  std::string clean;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    clean += byte < 0x20 || byte == 0x7f ? '?' : c;
  }
  if (clean.size() > kMaxNameBytes) {
    // A three-byte character at bytes 254 to 256 would be split at 255: clean[255] is a
    // continuation byte, so end drops to 254 and the whole character goes.
    std::size_t end = kMaxNameBytes;
    // Back to the first byte of the character that would be cut (continuation bytes
    // are 10xxxxxx).
    while (end > 0 && (static_cast<unsigned char>(clean[end]) & 0xC0) == 0x80) --end;
    clean.resize(end);
  }
  return clean;
}

bool ReadCacheNames(const std::string& directory, CacheNames* names, std::string* error) {
  std::string text;
  switch (ReadSmallFile(CacheNamesPath(directory), kMaxNamesBytes, &text, error)) {
    case SmallFileRead::kOk:
      break;
    case SmallFileRead::kMissing:
      names->clear();
      return true;
    case SmallFileRead::kUnreadable:
      return false;
    case SmallFileRead::kTooLarge:
      *error += ", too long for a file of names";
      return false;
  }
  CacheNames read;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // A usable line has at least 42 bytes: 40 digits, a space and one byte of name. Other lines,
    // comments among them, are skipped without an error.
    if (line.size() < kKeyDigits + 2 || line[kKeyDigits] != ' ') continue;
    const std::string key = line.substr(0, kKeyDigits);
    if (!IsKeyText(key)) continue;
    // A key listed twice keeps its last name.
    read[key] = CleanCacheName(line.substr(kKeyDigits + 1));
  }
  names->swap(read);
  return true;
}

bool WriteCacheNames(const std::string& directory, const CacheNames& names, std::string* error) {
  std::string content = "# The names the files of this Quorbel cache were put or fetched under.\n";
  bool any = false;
  for (const auto& [key, name] : names) {
    const std::string clean = CleanCacheName(name);
    if (!IsKeyText(key) || clean.empty()) continue;
    content += key + " " + clean + "\n";
    any = true;
  }
  // ReadCacheNames takes a missing file for an empty map, so removing the file reads back the same
  // as writing no entries.
  if (!any) return RemoveSmallFile(CacheNamesPath(directory), error);
  return ReplaceSmallFile(directory, CacheNamesPath(directory),
                          cd::PathOf(directory, cd::kNamesTempFileName), content, error);
}

}  // namespace quorbel::host
