// What a host may read of a cache directory on its own, read only: the names the
// library gives its files, and the leading fields of an info file (the file's size,
// its layout and its last use, which the records do not carry).
//
// An info file begins with the key (20 bytes), the file size, the piece size and the
// pieces per check chunk (unsigned 32-bit each), and the last-use time (signed 64-bit
// seconds since 1970-01-01 UTC), all little-endian; the two piece bitmaps follow. The
// bitmaps are the library's to judge (it recomputes the valid one when it opens a
// file), so a host asks for them with GetHaveBitmap and GetValidBitmap instead.
//
// Never write or remove these files behind the library's back: the module that owns
// the directory keeps its own copy of every file it has open and writes it back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorbel/file_hash.h"

namespace quorbel::host {

// The separator the library puts between the directory and a file name: '/' on
// POSIX, '\' on Windows.
char CachePathSeparator();

// directory + separator + the key's 40 lowercase hex digits + ".info" or ".dat".
std::string InfoFilePath(const std::string& directory, const FileHash& key);
std::string DataFilePath(const std::string& directory, const FileHash& key);

// The leading fields of an info file.
struct InfoHeader {
  FileHash key{};
  std::uint32_t file_size = 0;
  std::uint32_t piece_size = 0;
  std::uint32_t chunk_pieces = 0;
  std::int64_t last_use = 0;  // seconds since 1970-01-01 00:00 UTC

  // file_size / piece_size rounded up (0 when piece_size is 0).
  std::uint32_t PieceCount() const;
};

enum class InfoStatus {
  kOk,
  kMissing,     // no info file for the key
  kUnreadable,  // it cannot be opened or read, or is no regular file (a FIFO, a link to a device)
  kDamaged,     // shorter than its leading fields, another key's, or a piece size of 0
};

// Reads the leading fields of key's info file in directory, and nothing else (no
// allocation beyond them, whatever the file holds). Opening never waits: a FIFO under
// the name is kUnreadable at once. Anything but kOk leaves *header unchanged and puts
// the reason in *error.
InfoStatus ReadInfoHeader(const std::string& directory, const FileHash& key, InfoHeader* header,
                          std::string* error);

// One key the entries of a cache directory name ("<key>.info", "<key>.dat").
struct StoredKey {
  FileHash key{};
  bool info_file = false;
  bool data_file = false;
};

// The keys named by the entries of directory, in ascending key order (the order of the
// library's file list). Other names (settings, lock and temporary files) are passed
// over. False, with the reason in *error, when the directory cannot be read; a
// directory that does not exist is an empty one.
bool ListStoredKeys(const std::string& directory, std::vector<StoredKey>* keys,
                    std::string* error);

}  // namespace quorbel::host
