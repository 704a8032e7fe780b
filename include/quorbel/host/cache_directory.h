// What a host may read of a cache directory on its own, read only, by the library's own
// rules (the helper is built with the library's code for them): the names the library
// gives its files, the leading fields of an info file (the file's size, its layout and
// its last use, which the records do not carry), and a survey of the directory that
// says what the library's scan makes of each entry.
//
// An info file begins with the key (20 bytes), the file size, the piece size and the
// pieces per check chunk (unsigned 32-bit each), and the last-use time (signed 64-bit
// seconds since 1970-01-01 UTC), all little-endian; the two piece bitmaps follow, each
// its length (unsigned 32-bit) and its bytes. The bitmaps' bits are the library's to
// judge (it recomputes the valid one when it opens a file), so a host asks for them with
// GetHaveBitmap and GetValidBitmap instead.
//
// Never write or remove these files behind the library's back: the module that owns
// the directory keeps its own copy of every file it has open and writes it back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorbel/bitmap_flags.h"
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

// The library's verdict on a key's info file.
enum class InfoStatus {
  kOk,          // the library opens the key's file from it
  kMissing,     // no entry under the info file's name
  kUnreadable,  // it could not be opened or read just now; the library leaves it alone
  // Not an info file of this key as the library reads it, so nothing is stored under the
  // key (the library's scan removes it): cut short anywhere (in the bitmaps too), another
  // key's, a piece size of 0, a file of 0 bytes (written, never reopened), a bitmap
  // shorter than its pieces, or an entry under the name that is no plain file (a link, a
  // directory, a FIFO, a device), which the library never reads.
  kDamaged,
};

// Reads key's info file in directory as the library reads it: opened without following
// a link and without waiting (a FIFO under the name is kDamaged at once), its bitmaps'
// lengths checked against the file but their bytes never read, so nothing is allocated
// beyond the leading fields, whatever the file claims. Anything but kOk leaves *header
// unchanged and puts the reason in *error.
InfoStatus ReadInfoHeader(const std::string& directory, const FileHash& key, InfoHeader* header,
                          std::string* error);

// An info file's fields and both its bitmaps as its owner last saved them: the pieces
// that were present, and those the library counted valid, at that save. A host reads
// them without the directory's lock and without asking the library, so while another
// process uses the cache (or after the data file was changed behind its back) they may
// no longer be true: the owner saves a file only now and then (at a close, a periodic
// save, its Uninit), and the library judges the bitmaps anew when it next opens the
// file (the content of a complete file is checked again, and a failed check clears its
// valid bits). Ask GetHaveBitmap and GetValidBitmap for what is true now.
struct SavedInfo {
  InfoHeader header;
  CBitmapFlags have;   // PieceCount() bits, bits past the last piece clear
  CBitmapFlags valid;
};

// Reads key's info file like ReadInfoHeader, bitmaps and all: the same verdict on every
// file, and nothing allocated before the bitmaps' lengths are found to fit the file.
// kUnreadable (with the reason) also when the bitmaps cannot be allocated.
InfoStatus ReadSavedInfo(const std::string& directory, const FileHash& key, SavedInfo* saved,
                         std::string* error);

// What the library's directory scan (the one every GetFileList runs) does with an
// entry, for a module whose table holds none of the directory's keys yet (the scan
// never touches a file its table holds).
enum class ScanFate {
  kAdopted,  // a cache file name whose key opens: the key is listed, the entry stays
  kRemoved,  // a cache file name whose key is not stored, or a temporary an
             // interrupted save left: the scan removes the entry
  kKept,     // a cache file name whose info file cannot be read just now (kept for a
             // later scan), a symbolic link or a name of a key that has one (never
             // removed), or an entry the scan would remove but cannot: a directory
  kIgnored,  // no name of the cache's, or its lock or settings file: left alone
};

// One entry of the directory.
struct SurveyedEntry {
  std::string name;
  ScanFate fate = ScanFate::kIgnored;
  // A cache file name: the part from the last '.' on is exactly ".dat" or ".info" and
  // the part before it begins with the 40 lowercase hex digits of key (anything may
  // follow them: "<key>x.info" names the key too). Upper-case digits or extensions are
  // no cache file name.
  bool names_key = false;
  FileHash key{};
};

// One key the cache file names of a directory carry.
struct StoredKey {
  FileHash key{};
  bool info_file = false;  // a name ending in ".info" carries it
  bool data_file = false;  // a name ending in ".dat" carries it
  // The entries that carry the key, in name order.
  std::vector<std::string> names;
  // The verdict on the key's info file (InfoFilePath), as ReadInfoHeader gives it; the
  // scan lists the key exactly when it is kOk and the key is not linked.
  InfoStatus info_status = InfoStatus::kMissing;
  // A symbolic link sits under the key's info or data file name: the cache never
  // follows it, and its scan neither lists the key nor removes any of its entries.
  bool linked = false;
  InfoHeader info;         // kOk
  std::string info_error;  // otherwise
  // The info file describes a file of 0 bytes: a file the cache keeps while it holds
  // it and never reopens (kDamaged).
  bool empty_file = false;
  // Surveyed with SurveyDetail::kSavedBitmaps and info_status kOk: the info file's
  // bitmaps as last saved (see SavedInfo). Empty otherwise.
  CBitmapFlags saved_have;
  CBitmapFlags saved_valid;
};

struct CacheDirectorySurvey {
  std::vector<SurveyedEntry> entries;  // in name order, "." and ".." left out
  std::vector<StoredKey> keys;         // in ascending key order (the library's list order)
};

// How much of each info file a survey reads: its leading fields, or the saved bitmaps
// too (each file is read once either way).
enum class SurveyDetail { kHeaders, kSavedBitmaps };

// Reads the directory's entries and every named key's info file. False, with the reason
// in *error, when the directory cannot be read; a directory that does not exist is an
// empty one. Opening never waits on a FIFO and reads nothing through a link.
bool SurveyCacheDirectory(const std::string& directory, CacheDirectorySurvey* survey,
                          std::string* error, SurveyDetail detail = SurveyDetail::kHeaders);

// The keys of SurveyCacheDirectory alone.
bool ListStoredKeys(const std::string& directory, std::vector<StoredKey>* keys,
                    std::string* error);

}  // namespace quorbel::host
