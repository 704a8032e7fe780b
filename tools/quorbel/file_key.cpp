/*
 * Computes and compares file keys, which are two-level SHA-1 digests, and converts them to and
 * from hex text. KeyBuilder does the hashing: bytes go into an inner digest per chunk, and each
 * finished chunk digest goes into an outer digest that becomes the key. ContentKey feeds it from
 * memory and FileContentKey from a file in bounded blocks, so both must end chunks at the same
 * offsets to agree on a key. With no chunks, the key is the digest of no input.
 */
#include "file_key.h"

#include <algorithm>
#include <cstring>

#include "util/sha1.h"

namespace qbcli {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The running file digest: each finished chunk contributes its 20-byte digest.
class KeyBuilder {
 public:
  KeyBuilder() { outer_.Reset(); }
  // A chunk may arrive in several parts: Add them, then EndChunk.
  void Add(const std::uint8_t* data, std::size_t size) {
    chunk_.Update(data, static_cast<std::uint32_t>(size));
  }
  // Closes the inner digest, feeds its 20 bytes to the outer one, then resets the inner so the
  // next chunk starts clean. Calling it with nothing added would still contribute a digest and
  // change the key.
  void EndChunk() {
    chunk_.Final();
    std::uint8_t digest[20];
    chunk_.GetDigest(digest);
    outer_.Update(digest, sizeof digest);
    chunk_.Reset();
  }
  // Call once, after the last EndChunk: the outer digest is finalized and not reset, and bytes
  // added since that EndChunk are not counted.
  FileHash Finish() {
    outer_.Final();
    FileHash key{};
    outer_.GetDigest(key.bytes);
    return key;
  }

 private:
  quorbel::CSHA outer_;
  quorbel::CSHA chunk_;
};

// Reads are done in blocks of at most this size, whatever the chunk length.
constexpr std::size_t kReadBlock = 1 << 20;

}  // namespace

bool ParseKey(const std::string& text, FileHash* key) {
  if (text.size() != 40) return false;
  FileHash parsed{};
  // Two digits make one byte, high digit first: "a7" gives 10 * 16 + 7 = 167. Parsing into a local
  // leaves *key untouched when a digit is bad.
  for (std::size_t i = 0; i < 20; ++i) {
    int high = HexValue(text[2 * i]);
    int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    parsed.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  *key = parsed;
  return true;
}

std::string HexBytes(const std::uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 15]);
  }
  return text;
}

std::string KeyText(const FileHash& key) { return HexBytes(key.bytes, sizeof key.bytes); }

bool SameKey(const FileHash& a, const FileHash& b) {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

FileHash EmptyContentKey() { return KeyBuilder().Finish(); }

FileHash ContentKey(const std::uint8_t* data, std::size_t size, std::uint32_t chunk_length) {
  KeyBuilder builder;
  // With size 10 and chunk_length 4 the chunks are 4, 4 and 2 bytes. A zero chunk_length would
  // never advance, so it skips the loop and yields the empty key.
  for (std::size_t at = 0; at < size && chunk_length != 0;) {
    std::size_t n = std::min<std::size_t>(chunk_length, size - at);
    builder.Add(data + at, n);
    builder.EndChunk();
    at += n;
  }
  return builder.Finish();
}

bool FileContentKey(os::InputFile& file, std::uint32_t chunk_length, FileHash* key,
                    std::string* error) {
  KeyBuilder builder;
  const std::uint64_t size = file.Size();
  if (chunk_length != 0 && size != 0) {
    std::vector<std::uint8_t> block(
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, size)));
    for (std::uint64_t chunk_start = 0; chunk_start < size; chunk_start += chunk_length) {
      const std::uint64_t chunk_end = std::min<std::uint64_t>(chunk_start + chunk_length, size);
      // A chunk larger than the block takes several reads but still one EndChunk: 2.5 MiB is read
      // as 1, 1 and 0.5 MiB. Block size therefore never affects the key.
      for (std::uint64_t at = chunk_start; at < chunk_end;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), chunk_end - at));
        if (!file.ReadAt(at, block.data(), n, error)) return false;
        builder.Add(block.data(), n);
        at += n;
      }
      builder.EndChunk();
    }
  }
  *key = builder.Finish();
  return true;
}

}  // namespace qbcli
