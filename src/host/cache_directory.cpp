#include "quorbel/host/cache_directory.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "quorbel/host/key_text.h"
#include "quorbel/host/local_file.h"

namespace quorbel::host {

namespace {

constexpr std::size_t kHeaderBytes = 20 + 4 + 4 + 4 + 8;

std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t Le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(Le32(p)) | static_cast<std::uint64_t>(Le32(p + 4)) << 32;
}

std::string KeyPath(const std::string& directory, const FileHash& key, const char* suffix) {
  return directory + CachePathSeparator() + KeyToText(key) + suffix;
}

bool EndsWith(const std::string& text, const char* suffix, std::string* stem) {
  const std::size_t n = std::strlen(suffix);
  if (text.size() < n || text.compare(text.size() - n, n, suffix) != 0) return false;
  *stem = text.substr(0, text.size() - n);
  return true;
}

}  // namespace

char CachePathSeparator() {
#if defined(_WIN32)
  return '\\';
#else
  return '/';
#endif
}

std::string InfoFilePath(const std::string& directory, const FileHash& key) {
  return KeyPath(directory, key, ".info");
}

std::string DataFilePath(const std::string& directory, const FileHash& key) {
  return KeyPath(directory, key, ".dat");
}

std::uint32_t InfoHeader::PieceCount() const {
  if (piece_size == 0) return 0;
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(file_size) + piece_size - 1) /
                                    piece_size);
}

InfoStatus ReadInfoHeader(const std::string& directory, const FileHash& key, InfoHeader* header,
                          std::string* error) {
  const std::string path = InfoFilePath(directory, key);
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    *error = "no info file";
    return InfoStatus::kMissing;
  }
  LocalFile file;
  if (!file.Open(path, error)) return InfoStatus::kUnreadable;
  if (file.Size() < kHeaderBytes) {
    *error = "the info file is " + std::to_string(file.Size()) + " bytes long, shorter than its fixed fields";
    return InfoStatus::kDamaged;
  }
  unsigned char bytes[kHeaderBytes];
  if (!file.ReadAt(0, bytes, sizeof bytes, error)) return InfoStatus::kUnreadable;
  InfoHeader read;
  std::memcpy(read.key.bytes, bytes, sizeof read.key.bytes);
  if (!SameKey(read.key, key)) {
    *error = "the info file holds the key " + KeyToText(read.key);
    return InfoStatus::kDamaged;
  }
  read.file_size = Le32(bytes + 20);
  read.piece_size = Le32(bytes + 24);
  read.chunk_pieces = Le32(bytes + 28);
  read.last_use = static_cast<std::int64_t>(Le64(bytes + 32));
  if (read.piece_size == 0) {
    *error = "the info file gives a piece size of 0";
    return InfoStatus::kDamaged;
  }
  *header = read;
  return InfoStatus::kOk;
}

bool ListStoredKeys(const std::string& directory, std::vector<StoredKey>* keys,
                    std::string* error) {
  namespace fs = std::filesystem;
  keys->clear();
  std::error_code ec;
  if (fs::symlink_status(directory, ec).type() == fs::file_type::not_found) return true;
  fs::directory_iterator it(directory, ec);
  if (ec) {
    *error = ec.message();
    return false;
  }
  std::map<std::string, StoredKey> found;  // by 40 lowercase digits: key order
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::string stem;
    const bool info = EndsWith(name, ".info", &stem);
    if (!info && !EndsWith(name, ".dat", &stem)) continue;
    FileHash key{};
    if (!KeyFromText(stem, &key)) continue;
    StoredKey& entry = found[KeyToText(key)];
    entry.key = key;
    (info ? entry.info_file : entry.data_file) = true;
  }
  if (ec) {
    *error = ec.message();
    keys->clear();
    return false;
  }
  for (auto& pair : found) keys->push_back(pair.second);
  return true;
}

}  // namespace quorbel::host
