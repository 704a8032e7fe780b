// The two requests of interface 6: delete a file and save a file. Handled like the
// others (under the file-table lock, the record delivered exactly once, result 0 with
// a noted reason on any failure); a module of interface 5 never posts them.
#include <utility>

#include "center/event_center.h"
#include "center/failure_records.h"

namespace quorbel {

namespace {

// Removes path unless nothing is there; true when nothing is left there. *removed
// tells whether this call took something away, *os_error why it could not.
bool RemoveEntry(const std::string& path, bool* removed, int* os_error) {
  if (platform::PathIsMissing(path)) return true;
  ClearOsError();
  if (platform::RemoveFile(path)) {
    *removed = true;
    return true;
  }
  if (*os_error == 0) *os_error = CapturedOsError();
  return platform::PathIsMissing(path);
}

}  // namespace

void CQuorbelEventCenter::HandleFileDelete(std::unique_ptr<CBaseEvent> event) {
  event->result = 0;
  FailureNote why;
  try {
    platform::LockGuard guard(table_lock_);
    bool removed = false;
    std::string info;
    std::string data;
    // A file of the table is taken out first, so that nothing saves it again, and its
    // own Delete removes its info file, then its data file, without saving anything.
    // The names are looked at once more below, so that an entry left behind (for want
    // of a permission, or a directory planted under the name) is reported.
    if (std::unique_ptr<CCacheFile> file = files_.Remove(event->key)) {
      const std::uint64_t size = file->GetFileSize();
      total_size_ = size <= total_size_ ? total_size_ - size : 0;
      info = file->GetPath(PATH_INFO);
      data = file->GetPath(PATH_DATA);
      file->Delete();
      removed = true;
    } else if (!cache_directory_.empty()) {
      info = CacheFilePath(cache_directory_, event->key, ".info");
      data = CacheFilePath(cache_directory_, event->key, ".dat");
    }
    if (info.empty()) {
      why = Failure(FAILURE_NOT_FOUND, "no cache directory is set");
    } else {
      // Info file first: once it is gone the key is gone (a data file alone is removed
      // by the next directory scan), so the data file is not touched while it stays.
      int os_error = 0;
      const bool info_gone = RemoveEntry(info, &removed, &os_error);
      const bool data_gone = info_gone && RemoveEntry(data, &removed, &os_error);
      const FailureNote::Path left =
          info_gone ? FailureNote::Path::kDataFile : FailureNote::Path::kInfoFile;
      if (data_gone && removed) {
        event->result = 1;
      } else if (data_gone) {
        why = Failure(FAILURE_NOT_FOUND, "nothing is stored under the key",
                      FailureNote::Path::kInfoFile);
      } else if (platform::PathIsForeignEntry(info_gone ? data : info)) {
        why = Failure(FAILURE_NOT_REGULAR_FILE, "an entry that is no regular file stays", left);
        why.os_error = static_cast<std::uint32_t>(os_error);
      } else {
        why = OsFailure(os_error, FAILURE_IO_ERROR, "the file could not be removed", left);
      }
    }
  } catch (...) {
    event->result = 0;
    why = OutOfMemory();
  }
  DeliverAnswer(std::move(event), why);
}

void CQuorbelEventCenter::HandleFileSave(std::unique_ptr<CBaseEvent> event) {
  event->result = 0;
  FailureNote why;
  try {
    platform::LockGuard guard(table_lock_);
    const FileUse use(*this, event->key);
    // Only a file of the table has anything to save: what is on disk for a key the
    // table does not hold is already all there is of it.
    CCacheFile* file = FindFileLocked(event->key);
    if (file == nullptr) {
      why = Failure(FAILURE_NOT_FOUND, "the file is not open");
    } else if (file->GetState() == FILE_STATE_ERROR) {
      why = Failure(FAILURE_UNUSABLE, "the data file cannot be used", FailureNote::Path::kDataFile);
    } else {
      // The data file is synced first, then the info file replaced; the data file
      // stays open.
      ClearOsError();
      if (file->SaveInfo()) {
        event->result = 1;
      } else {
        why = OsFailure(CapturedOsError(), FAILURE_IO_ERROR, "the file could not be saved",
                        FailureNote::Path::kInfoFile);
      }
    }
  } catch (...) {
    event->result = 0;
    why = OutOfMemory();
  }
  DeliverAnswer(std::move(event), why);
}

}  // namespace quorbel
