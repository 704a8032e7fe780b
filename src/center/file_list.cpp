// The list request: a scan of the cache directory for files the table does not hold
// yet, then one entry per file of the table, in key order, with a copy of its valid
// bitmap.
#include <cstring>
#include <string>
#include <utility>

#include "center/event_center.h"

namespace quorbel {

namespace {

// The temporary name an info file is written under before it replaces the info file:
// two characters and a key's 40 digits. A crash can leave one behind.
constexpr std::size_t kStrayNameLength = 42;

}  // namespace

void CQuorbelEventCenter::HandleInfoList(std::unique_ptr<CInfoListEvent> event) {
  // A list request always reports success, even when the directory cannot be read.
  event->result = 1;
  try {
    ScanCacheDirectory();
  } catch (...) {
  }
  try {
    BuildFileList(event.get());
  } catch (...) {
    // Whatever entries were made go to the host.
  }
  Deliver(std::move(event));
}

void CQuorbelEventCenter::ScanCacheDirectory() {
  // One copy serves the whole scan, so a change of the cache directory meanwhile does
  // not mix two directories.
  std::string directory;
  {
    platform::LockGuard guard(table_lock_);
    directory = cache_directory_;
  }
  // Without a directory every path below would name the current directory or the
  // root of the file system; the scan is skipped and the list still sent.
  if (directory.empty()) return;

  auto remove_entry = [&](const char* name) {
    // Files only: a subdirectory (or a file that will not go) stays, and the scan
    // goes on.
    platform::RemoveFile(directory + platform::kPathSeparator + name);
  };

  // Entries of every kind come here by name; the scan never descends.
  platform::ListDirectory(directory, [&](const char* name) {
    // Once a stop is requested the scan adopts and deletes nothing more; the list of
    // what the table holds is still sent.
    if (IsStopRequested()) return;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return;
    try {
      FileHash key{};
      if (ParseCacheFileName(name, &key)) {
        {
          // A file the table holds is never touched by the scan, whatever its state
          // on disk.
          platform::LockGuard guard(table_lock_);
          if (files_.count(key) != 0) return;
        }
        // Opened without the file-table lock: a complete file is checked here, and
        // synchronous reads need not wait for that.
        OpenFailure failure = OpenFailure::kNone;
        std::unique_ptr<CCacheFile> opened =
            CCacheFile::OpenExisting(directory, key, &check_context_, &failure);
        if (opened != nullptr) {
          // Refused only when the key entered the table meanwhile; the object then
          // goes, and the files stay on disk either way.
          AddFile(opened);
          return;
        }
        // A name that carries a key but does not open (no info file, an unreadable
        // one, or one for another key) goes; its partner meets the same fate.
        // One that merely could not be read just now stays for a later scan: a passing
        // failure must not cost a stored file.
        if (failure == OpenFailure::kNotStored) remove_entry(name);
        return;
      }
      if (std::strlen(name) == kStrayNameLength) {
        FileHash ignored{};
        if (FileHashFromText(name + 2, &ignored)) remove_entry(name);
      }
    } catch (...) {
      // A failed allocation skips this entry; the directory walk is not left early.
    }
  });
}

void CQuorbelEventCenter::BuildFileList(CInfoListEvent* event) {
  platform::LockGuard guard(table_lock_);
  // The table's order is ascending key order. Entries go after whatever the record
  // held already.
  for (const auto& stored : files_) {
    InfoListEntry entry;
    entry.key = stored.second->GetKey();
    // An unusable file is listed with an empty bitmap.
    stored.second->CopyValidBitmap(&entry.bitmap);
    event->entries.push_back(entry);
  }
}

}  // namespace quorbel
