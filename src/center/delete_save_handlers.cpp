// The two requests of interface 6: delete a file and save a file, on the same skeleton
// as the others (request_skeleton.h): the record delivered exactly once, result 0 with
// why on any failure. A module of interface 5 never posts them.
#include <utility>

#include "center/event_center.h"
#include "center/failure_records.h"
#include "center/request_skeleton.h"
#include "store/cache_directory/names.h"

namespace quorbel {

namespace {

// One name of the key. Removes what is there (a file, or a link itself, never a
// directory); true when nothing is left under the name. *removed tells whether this call
// took something away; *os_error is the OS's error of a removal that failed.
bool RemoveName(const std::string& path, bool* removed, int* os_error) {
  if (platform::PathIsMissing(path)) return true;
  if (platform::RemoveFile(path)) {
    *removed = true;
    return true;
  }
  *os_error = platform::LastOsError();
  return platform::PathIsMissing(path);
}

// Why an entry under path that would not go stays.
FailureNote WhyNameStays(const std::string& path, int os_error, StoreFailure::Subject subject) {
  FailureNote note =
      platform::PathIsForeignEntry(path)
          ? Failure(FAILURE_NOT_REGULAR_FILE,
                    "an entry that is no regular file stays under the name", subject)
          : Failure(ReasonOfOsError(os_error, FAILURE_IO_ERROR), "the file could not be removed",
                    subject);
  note.os_error = static_cast<std::uint32_t>(os_error);
  return note;
}

}  // namespace

void CQuorbelEventCenter::HandleFileDelete(std::unique_ptr<CBaseEvent> event) {
  Answer(std::move(event), [this](CBaseEvent& request) {
    FailureNote why;
    if (DeleteFiles(request.key, &why)) request.result = 1;
    return why;
  });
}

bool CQuorbelEventCenter::DeleteFiles(const FileHash& key, FailureNote* why) {
  // The names are formed first: once the key is taken nothing may run out of memory.
  std::string directory = CurrentDirectory();
  const std::string info = directory.empty() ? std::string()
                                             : cache_directory::PathOf(
                                                   directory, cache_directory::InfoFileName(key));
  const std::string data = directory.empty() ? std::string()
                                             : cache_directory::PathOf(
                                                   directory, cache_directory::DataFileName(key));

  // The key is taken for the whole removal, so that nobody opens it from disk meanwhile:
  // a file of the table leaves it as an eviction takes it (once nobody uses it), and a
  // key the table does not hold is reserved.
  CFileTable::Entry* entry = nullptr;
  bool in_table = false;
  for (;;) {
    {
      platform::LockGuard guard(table_lock_);
      entry = files_.FindReady(key);
      if (entry != nullptr) {
        files_.Detach(*entry);
        NoteSaveDeadlineLocked();
        in_table = true;
        break;
      }
      if (!files_.Holds(key)) {
        entry = files_.Reserve(key);  // a failed allocation takes nothing
        break;
      }
    }
    WaitWhileKeyTaken(key);
  }

  bool removed = false;
  if (in_table) {
    std::unique_ptr<CCacheFile> file = TakeLeavingFile(*entry);
    if (file != nullptr) {
      // Its own Delete removes the info file, then the data file, without saving
      // anything first. Out of memory for its paths, it is unusable all the same and
      // writes nothing more; the names are looked at below either way.
      try {
        file->Delete();
      } catch (...) {
      }
      removed = true;
    }
    file.reset();
  }

  // Info file first: once it is gone the key is gone (a data file alone is removed by
  // the next directory scan), so the data file is not touched while the info file
  // stays. What a file of the table left (a permission, a directory planted under a
  // name) is reported here.
  bool deleted = false;
  if (directory.empty()) {
    *why = Failure(FAILURE_NOT_FOUND, "no cache directory is set");
  } else {
    int os_error = 0;
    const bool info_gone = RemoveName(info, &removed, &os_error);
    const bool data_gone = info_gone && RemoveName(data, &removed, &os_error);
    if (data_gone && removed) {
      deleted = true;
    } else if (data_gone) {
      *why = Failure(FAILURE_NOT_FOUND, "nothing is stored under the key",
                     StoreFailure::Subject::kInfoFile);
    } else if (!info_gone) {
      *why = WhyNameStays(info, os_error, StoreFailure::Subject::kInfoFile);
    } else {
      *why = WhyNameStays(data, os_error, StoreFailure::Subject::kDataFile);
    }
  }

  if (in_table) {
    EraseLeaving(*entry);
  } else {
    {
      platform::LockGuard guard(table_lock_);
      files_.Unreserve(*entry);
    }
    SignalHandOff();
  }
  return deleted;
}

void CQuorbelEventCenter::HandleFileSave(std::unique_ptr<CBaseEvent> event) {
  // Only a file of the table has anything to save: what is on disk for a key the table
  // does not hold is already all there is of it.
  Serve(std::move(event), TableOnly{}, [this](CBaseEvent& request, FileUse& file) {
    if (!SaveFile(file)) return WhyFileFailed(*file);
    request.result = 1;
    return FailureNote();
  });
}

}  // namespace quorbel
