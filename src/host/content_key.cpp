#include "quorbel/host/content_key.h"

#include <cstring>

#include "host/chunk_hashing.h"
#include "util/sha1.h"

namespace quorbel::host {

namespace {

class MemorySource final : public detail::ChunkSource {
 public:
  explicit MemorySource(const void* data) : data_(static_cast<const std::uint8_t*>(data)) {}
  const std::uint8_t* Bytes(std::uint64_t offset, std::size_t, std::uint8_t*,
                            std::string*) const override {
    return data_ + offset;
  }
  bool NeedsScratch() const override { return false; }

 private:
  const std::uint8_t* data_;
};

class FileSource final : public detail::ChunkSource {
 public:
  explicit FileSource(const LocalFile& file) : file_(file) {}
  const std::uint8_t* Bytes(std::uint64_t offset, std::size_t length, std::uint8_t* scratch,
                            std::string* error) const override {
    return file_.ReadAt(offset, scratch, length, error) ? scratch : nullptr;
  }
  bool NeedsScratch() const override { return true; }

 private:
  const LocalFile& file_;
};

}  // namespace

std::uint32_t CheckChunkLength(std::uint32_t piece_size, std::uint32_t chunk_pieces) {
  return piece_size * chunk_pieces;  // unsigned: wraps as the cache's product does
}

FileHash EmptyContentKey() {
  CSHA digest;
  digest.Final();
  FileHash key{};
  digest.GetDigest(key.bytes);
  return key;
}

KeyStatus ContentKey(const void* data, std::size_t size, std::uint32_t piece_size,
                     std::uint32_t chunk_pieces, FileHash* key, const KeyOptions& options) {
  std::string unused;
  return detail::HashChunks(size, CheckChunkLength(piece_size, chunk_pieces),
                            MemorySource(data), options, key, &unused);
}

KeyStatus FileContentKey(const LocalFile& file, std::uint32_t piece_size,
                         std::uint32_t chunk_pieces, FileHash* key, std::string* error,
                         const KeyOptions& options) {
  if (!file.IsOpen()) {
    *error = "the file is not open";
    return KeyStatus::kUnreadable;
  }
  return detail::HashChunks(file.Size(), CheckChunkLength(piece_size, chunk_pieces),
                            FileSource(file), options, key, error);
}

KeyStatus FileContentKey(const std::string& path, std::uint32_t piece_size,
                         std::uint32_t chunk_pieces, FileHash* key, std::string* error,
                         const KeyOptions& options) {
  LocalFile file;
  if (!file.Open(path, error)) return KeyStatus::kUnreadable;
  return FileContentKey(file, piece_size, chunk_pieces, key, error, options);
}

}  // namespace quorbel::host
