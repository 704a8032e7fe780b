// The cache directory as its files say, read without its lock and without the library:
// what ls, stats and show give, so that they work while a host or a fetch uses the
// cache, change nothing, and answer at once on a cache of any size.
//
// What such a reading can know: the files whose info files the library would open,
// their sizes, layouts and last uses, and the pieces present and valid as the owner
// last saved them (quorbel/host/cache_directory.h, ReadSavedInfo); which entries the
// library's next scan will not open; the names the files were cached under; and
// whether another process holds the directory. What it cannot know: what a running
// owner stored or read since its last save, and whether the data files still hold what
// was saved: "verified" is what the saved valid bitmap says. verify checks the content.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cache_access.h"
#include "survey.h"

namespace qbcli {

// Whether another process holds the cache directory.
struct Holder {
  bool held = false;
  std::uint64_t pid = 0;  // 0: a process nothing vouches for
};

// The lock is tried (quorbel/host/cache_owner.h) only when the lock file names a
// process: an owner writes its id there and empties the file when it lets go, and
// while the lock is tried another process would be refused the directory. So a lock
// file that names none counts as free without a try.
Holder FindHolder(const std::string& dir);

// An entry the directory names that the library's next scan will not open.
struct UnopenableEntry {
  FileHash key{};
  std::string reason;
  bool scan_removes = false;  // the scan removes every entry that names the key
};

struct SavedView {
  std::vector<CachedFile> files;  // key order
  std::vector<UnopenableEntry> unopenable;
  Holder holder;
  std::string names_error;  // why the names could not be read; empty when they were
};

// Reads the directory of cache (a missing one is an empty cache). False, with the
// reason printed, when it cannot be read.
bool ReadSavedView(const Cache& cache, SavedView* view);

// One key's file as its info file says.
struct SavedFile {
  enum class Found {
    kYes,
    kNo,          // nothing is stored under the key
    kUnopenable,  // named, but the library will not open it (reason)
    kUnreadable,  // its info file cannot be read just now (reason)
  };
  Found found = Found::kNo;
  std::string reason;
  CachedFile file;
  CBitmapFlags have;
  CBitmapFlags valid;
};
SavedFile ReadSavedFile(const Cache& cache, const FileHash& key);

// The names the files were cached under (quorbel/host/cache_names.h): read into files,
// or why they could not be.
void AddNames(const std::string& dir, std::vector<CachedFile*> files, std::string* error);

}  // namespace qbcli
