// Interface 6's records of what went wrong or went away (CFailureEvent after a request
// that answered 0, CFileEvictedEvent after an eviction, EVENT_CHECK_FAILED after a write
// whose file holds every piece but does not match its key), and the log lines that say
// the same for either interface.
#include "center/failure_records.h"

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "center/event_center.h"
#include "log/log.h"
#include "store/cache_file.h"
#include "util/file_hash_util.h"

namespace quorbel {

// ---------------------------------------------------------------------------
// Reasons from the OS

void ClearOsError() { errno = 0; }

int CapturedOsError() {
#if defined(_WIN32)
  // The platform layer's file calls report through GetLastError there; errno would
  // name some earlier run-time call.
  return 0;
#else
  return errno;
#endif
}

std::string OsErrorText(int os_error) {
#if defined(_WIN32)
  return std::system_category().message(os_error);
#else
  return std::generic_category().message(os_error);
#endif
}

std::uint32_t ReasonOfOsError(int os_error, std::uint32_t fallback) {
  switch (os_error) {
    case 0: return fallback;
    case ENOSPC:
#if defined(EDQUOT)
    case EDQUOT:
#endif
      return FAILURE_NO_SPACE;
    case EACCES:
    case EPERM:
    case EROFS: return FAILURE_PERMISSION;
    case ENOMEM: return FAILURE_OUT_OF_MEMORY;
    case EISDIR:
#if defined(ELOOP)
    case ELOOP:  // a link where a plain file belongs: never followed
#endif
    case ENXIO:  // a FIFO or device: never opened
      return FAILURE_NOT_REGULAR_FILE;
    case EBUSY:
#if defined(ETXTBSY)
    case ETXTBSY:
#endif
      return FAILURE_IN_USE;
    case EFBIG: return FAILURE_TOO_LARGE;
    default: return fallback;
  }
}

FailureNote OsFailure(int os_error, std::uint32_t fallback, const char* what,
                      FailureNote::Path path) {
  FailureNote note = Failure(ReasonOfOsError(os_error, fallback), what, path);
  note.os_error = static_cast<std::uint32_t>(os_error);
  return note;
}

std::string CacheFilePath(const std::string& directory, const FileHash& key, const char* suffix) {
  std::string path = directory;
  path += platform::kPathSeparator;
  path += FileHashToString(key);
  path += suffix;
  return path;
}

std::string FailureMessage(std::uint32_t type, const FileHash& key, const FailureNote& note,
                           const std::string& directory) {
  std::string message = RecordKindOf(type).name;
  if (type != EVENT_INFO_LIST) {
    message += ' ';
    message += FileHashToString(key);
  }
  message += ": ";
  message += note.what;
  std::string path;
  switch (note.path) {
    case FailureNote::Path::kNone: break;
    case FailureNote::Path::kInfoFile: path = CacheFilePath(directory, key, ".info"); break;
    case FailureNote::Path::kDataFile: path = CacheFilePath(directory, key, ".dat"); break;
    case FailureNote::Path::kDirectory: path = directory; break;
  }
  if (!path.empty()) message += " (" + path + ")";
  if (note.os_error != 0) message += ": " + OsErrorText(static_cast<int>(note.os_error));
  return message;
}

// ---------------------------------------------------------------------------
// Why a file could not be had

bool CQuorbelEventCenter::ExplainsFailures() const {
  return DeliversInterface6() || log::Enabled();
}

FailureNote CQuorbelEventCenter::WhyNoFileLocked(const FileHash& key, int os_error) {
  using Path = FailureNote::Path;
  if (!ExplainsFailures()) return FailureNote();
  if (cache_directory_.empty()) {
    return Failure(FAILURE_NOT_FOUND, "no cache directory is set");
  }
  const std::string info = CacheFilePath(cache_directory_, key, ".info");
  if (platform::PathIsMissing(info)) {
    return Failure(FAILURE_NOT_FOUND, "nothing is stored under the key", Path::kInfoFile);
  }
  if (platform::PathIsForeignEntry(info)) {
    return Failure(FAILURE_NOT_REGULAR_FILE, "the info file is not a regular file",
                   Path::kInfoFile);
  }
  if (os_error != 0) {
    return OsFailure(os_error, FAILURE_IO_ERROR, "the info file could not be read",
                     Path::kInfoFile);
  }
  // Read, but not as an info file of this key: cut short, damaged or another key's.
  return Failure(FAILURE_NOT_FOUND, "the info file is damaged or names another key",
                 Path::kInfoFile);
}

FailureNote CQuorbelEventCenter::WhyCreateFailedLocked(const CFileCreateEvent& event,
                                                       int os_error) {
  if (!ExplainsFailures()) return FailureNote();
  if (cache_directory_.empty()) {
    return Failure(FAILURE_NOT_FOUND, "no cache directory is set");
  }
  if (event.piece_size == 0) return Failure(FAILURE_REFUSED, "a piece size of 0 is refused");
  // A data file that could not be created is looked at afterwards (is something in the
  // way?), and that look leaves "no such file" behind in place of the creation's own
  // error: the creation's reason is then not known.
  if (os_error == ENOENT || os_error == ENOTDIR) os_error = 0;
  return OsFailure(os_error, FAILURE_IO_ERROR,
                   "the data file could not be created, or the stored file could not be read",
                   FailureNote::Path::kDataFile);
}

FailureNote CQuorbelEventCenter::WhyReadFailed(CCacheFile& file, std::uint32_t offset,
                                               std::uint32_t length, int os_error) const {
  using Path = FailureNote::Path;
  if (!ExplainsFailures()) return FailureNote();
  if (file.GetState() == FILE_STATE_ERROR) {
    return OsFailure(os_error, FAILURE_UNUSABLE, "the data file cannot be used", Path::kDataFile);
  }
  if (length == 0) return Failure(FAILURE_REFUSED, "a length of 0 reads nothing");
  if (offset >= file.GetFileSize()) {
    return Failure(FAILURE_REFUSED, "the offset is at or past the end of the file");
  }
  const std::uint32_t piece_size = file.GetPieceSize();
  CBitmapFlags have;
  if (piece_size != 0 && file.CopyHaveBitmap(&have) && !have.TestBit(offset / piece_size)) {
    return Failure(FAILURE_NOT_PRESENT, "the piece at the offset is not present");
  }
  return OsFailure(os_error, FAILURE_IO_ERROR, "the data file could not be read", Path::kDataFile);
}

FailureNote CQuorbelEventCenter::WhyWriteFailed(CCacheFile& file, const CFileWriteEvent& event,
                                                std::uint32_t written, int os_error) const {
  using Path = FailureNote::Path;
  if (!ExplainsFailures()) return FailureNote();
  if (event.buffer == nullptr || event.buffer->size() < event.length) {
    return Failure(FAILURE_REFUSED, "the buffer holds fewer bytes than the length");
  }
  if (file.GetState() == FILE_STATE_ERROR) {
    return OsFailure(os_error, FAILURE_UNUSABLE, "the data file cannot be used", Path::kDataFile);
  }
  const std::uint64_t end = std::uint64_t{event.offset} + event.length;
  if (end > (std::uint64_t{1} << 32)) {
    return Failure(FAILURE_REFUSED, "the range runs past 4 GiB");
  }
  if (event.length < file.GetPieceSize() && end != file.GetFileSize()) {
    return Failure(FAILURE_REFUSED, "shorter than a piece, and not the file's last piece");
  }
  if (written != 0) {
    return OsFailure(os_error, FAILURE_IO_ERROR, "only part of the bytes could be written",
                     Path::kDataFile);
  }
  return OsFailure(os_error, FAILURE_IO_ERROR, "the data file could not be written",
                   Path::kDataFile);
}

// ---------------------------------------------------------------------------
// Delivering

void CQuorbelEventCenter::DeliverAnswer(std::unique_ptr<Event> record, const FailureNote& why) {
  // Read before the record goes: the host may destroy it inside OnEvent.
  const RecordHead head = RecordHeadOf(record.get());
  Deliver(std::move(record));
  if (head.result != 0) return;
  const bool deliver = DeliversInterface6();
  if (!deliver && !log::Enabled()) return;

  std::string message;
  try {
    message = FailureMessage(head.type, head.key, why, GetCacheDirectory());
  } catch (...) {
    // No memory for the text: the record and the line go without it.
  }
  log::Write(log::Level::kWarning, "request_failed",
             {{"op", RecordKindOf(head.type).name},
              {"key", head.key},
              {"id", head.request_id},
              {"reason", FailureReasonName(why.reason)},
              {"os_error", why.os_error},
              {"message", message}});
  if (!deliver) return;

  std::unique_ptr<CFailureEvent> failure;
  try {
    failure = std::make_unique<CFailureEvent>();
  } catch (...) {
    return;  // nothing to send it in
  }
  failure->context = head.context;
  failure->type = EVENT_FAILURE;
  failure->key = head.key;
  failure->request_id = head.request_id;
  failure->result = 0;
  failure->operation = head.type;
  failure->reason = why.reason;
  failure->os_error = why.os_error;
  failure->message = std::move(message);
  Deliver(std::move(failure));
}

void CQuorbelEventCenter::ReportEviction(const EvictionNote& note) {
  log::Write(log::Level::kInfo, "evicted",
             {{"key", note.key},
              {"size", note.file_size},
              {"last_use", note.last_use},
              {"limit", note.size_limit},
              {"total_before", note.total_before},
              {"total_after", note.total_after}});
  if (!DeliversInterface6()) return;
  std::unique_ptr<CFileEvictedEvent> record;
  try {
    record = std::make_unique<CFileEvictedEvent>();
  } catch (...) {
    return;
  }
  record->type = EVENT_FILE_EVICTED;
  record->key = note.key;
  record->result = 1;
  record->file_size = note.file_size;
  record->last_use = note.last_use;
  record->size_limit = note.size_limit;
  Deliver(std::move(record));
}

void CQuorbelEventCenter::ReportCheckVerdict(bool checked, bool match, std::uint32_t file_size,
                                             std::uint32_t context, const FileHash& key,
                                             std::uint32_t request_id) {
  if (checked) {
    log::Write(match ? log::Level::kInfo : log::Level::kWarning, "check",
               {{"key", key},
                {"verdict", match ? "match" : "mismatch"},
                {"bytes", file_size},
                {"id", request_id}});
  }
  if (match || !DeliversInterface6()) return;
  std::unique_ptr<CBaseEvent> record;
  try {
    record = std::make_unique<CBaseEvent>();
  } catch (...) {
    return;
  }
  record->context = context;
  record->type = EVENT_CHECK_FAILED;
  record->key = key;
  record->request_id = request_id;
  record->result = 0;
  Deliver(std::move(record));
}

}  // namespace quorbel
