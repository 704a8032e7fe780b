// Keys: the text form, and the key of a file's content computed the way the cache
// checks it (SHA-1 over the concatenated SHA-1 digests of the check chunks, a check
// chunk being chunk_pieces x piece_size bytes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host_os.h"
#include "quorbel/file_hash.h"

namespace qbcli {

// 40 hexadecimal digits (either case) into a key; false for anything else.
bool ParseKey(const std::string& text, FileHash* key);
// 40 lowercase hexadecimal digits.
std::string KeyText(const FileHash& key);
bool SameKey(const FileHash& a, const FileHash& b);

// The key of an empty file, whatever the chunk length: the digest of no chunk digests.
FileHash EmptyContentKey();

// Key of bytes held in memory.
FileHash ContentKey(const std::uint8_t* data, std::size_t size, std::uint32_t chunk_length);

// Key of a whole local file, read chunk by chunk (memory: one chunk). False with the
// reason in error when the file cannot be read to its end.
bool FileContentKey(os::InputFile& file, std::uint32_t chunk_length, FileHash* key,
                    std::string* error);

// Hex text of arbitrary bytes (used for bitmaps in JSON output).
std::string HexBytes(const std::uint8_t* data, std::size_t size);

}  // namespace qbcli
