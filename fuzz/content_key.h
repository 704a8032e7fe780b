// The key of a content as the cache's content check computes it, for the fuzz targets'
// models.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quorbel/file_hash.h"
#include "util/sha1.h"

// The digest of the chunk digests of content, in chunks of chunk_length bytes (the
// last one shorter; no chunk at all when chunk_length is 0).
inline FileHash ContentKey(const std::vector<std::uint8_t>& content, std::uint32_t chunk_length) {
  quorbel::CSHA top;
  for (std::size_t pos = 0; chunk_length != 0 && pos < content.size(); pos += chunk_length) {
    const std::size_t n = std::min<std::size_t>(chunk_length, content.size() - pos);
    quorbel::CSHA chunk;
    chunk.Update(content.data() + pos, static_cast<std::uint32_t>(n));
    chunk.Final();
    std::uint8_t digest[20];
    chunk.GetDigest(digest);
    top.Update(digest, 20);
  }
  top.Final();
  FileHash key;
  top.GetDigest(key.bytes);
  return key;
}
