// Interface 6's records of what went wrong or went away (CFailureEvent after a request
// that answered 0, CFileEvictedEvent after an eviction, EVENT_CHECK_FAILED after a write
// whose file holds every piece but does not match its key), and the log lines that say
// the same for either interface.
#include "center/failure_records.h"

#include <memory>
#include <utility>

#include "center/event_center.h"
#include "log/log.h"
#include "store/cache_directory/names.h"
#include "util/file_hash_util.h"

namespace quorbel {

// ---------------------------------------------------------------------------
// Reasons

std::uint32_t ReasonOfOsError(int os_error, std::uint32_t fallback) {
  // Zero means no OS call failed, so the caller's fallback decides: ReasonOfOsError(0,
  // FAILURE_NO_DESCRIPTORS) answers FAILURE_NO_DESCRIPTORS.
  if (os_error == 0) return fallback;
  switch (platform::KindOfOsError(os_error)) {
    case platform::OsErrorKind::kMissing: return FAILURE_NOT_FOUND;
    case platform::OsErrorKind::kNoSpace: return FAILURE_NO_SPACE;
    case platform::OsErrorKind::kAccessDenied: return FAILURE_PERMISSION;
    case platform::OsErrorKind::kInUse: return FAILURE_IN_USE;
    case platform::OsErrorKind::kNoMemory: return FAILURE_OUT_OF_MEMORY;
    case platform::OsErrorKind::kNoDescriptors: return FAILURE_NO_DESCRIPTORS;
    case platform::OsErrorKind::kNotRegular: return FAILURE_NOT_REGULAR_FILE;
    case platform::OsErrorKind::kTooLarge: return FAILURE_TOO_LARGE;
    // Falls out to the shared return below, as does a kind that has no case here.
    case platform::OsErrorKind::kOther: break;
  }
  return fallback;
}

namespace {

// The reason of a failed open, from what the platform layer saw and the OS's error.
std::uint32_t ReasonOfOpen(platform::OpenError open, int os_error) {
  switch (open) {
    case platform::OpenError::kMissing: return FAILURE_NOT_FOUND;
    case platform::OpenError::kLink:
    case platform::OpenError::kNotRegular: return FAILURE_NOT_REGULAR_FILE;
    case platform::OpenError::kAccessDenied: return FAILURE_PERMISSION;
    // A passing shortage: of descriptors, unless the OS says memory.
    case platform::OpenError::kNoResources:
      return ReasonOfOsError(os_error, FAILURE_NO_DESCRIPTORS);
    default: return ReasonOfOsError(os_error, FAILURE_IO_ERROR);
  }
}

// The step alone picks the branch; the other fields are read only where the step gives them a
// meaning: info for kReadInfo, open for the two data file opens, os_error where an OS call may
// have failed. For example kOpenData with open kNoResources and os_error 0 goes through
// ReasonOfOpen and ends as FAILURE_NO_DESCRIPTORS.
std::uint32_t ReasonOfStep(const StoreFailure& failure) {
  switch (failure.step) {
    case StoreStep::kNone: return FAILURE_IO_ERROR;
    case StoreStep::kNoDirectory: return FAILURE_NOT_FOUND;
    case StoreStep::kNoPieceSize:
    case StoreStep::kNoBuffer:
    case StoreStep::kEmptyRead:
    case StoreStep::kPastEnd:
    case StoreStep::kPast4GiB:
    // These steps share one reason whatever os_error holds; what tells them apart for the host is
    // the text that FromStore takes from what().
    case StoreStep::kShortPiece: return FAILURE_REFUSED;
    case StoreStep::kNotPresent: return FAILURE_NOT_PRESENT;
    case StoreStep::kReadInfo:
      switch (failure.info) {
        case cache_directory::InfoFailure::kLink:
        case cache_directory::InfoFailure::kNotPlainFile: return FAILURE_NOT_REGULAR_FILE;
        case cache_directory::InfoFailure::kUnreadable:
          return ReasonOfOsError(failure.os_error, FAILURE_IO_ERROR);
        default: return FAILURE_NOT_FOUND;  // nothing usable is stored under the key
      }
    case StoreStep::kOpenData:
    case StoreStep::kCreateData: return ReasonOfOpen(failure.open, failure.os_error);
    case StoreStep::kClearDataName: return FAILURE_NOT_REGULAR_FILE;
    case StoreStep::kMoved: return FAILURE_UNUSABLE;
    case StoreStep::kOwnName:
    case StoreStep::kReadData:
    case StoreStep::kWriteData:
    case StoreStep::kSyncData:
    case StoreStep::kCreateTemp:
    case StoreStep::kWriteTemp:
    case StoreStep::kRenameInfo:
    case StoreStep::kSyncDirectory: return ReasonOfOsError(failure.os_error, FAILURE_IO_ERROR);
  }
  // Every case above returns, so only a step without a case of its own gets here.
  return FAILURE_IO_ERROR;
}

}  // namespace

// The note keeps the pointer that what() returns, not a copy, and FailureMessage reads it only
// after the answer has been delivered, so the text has to outlive the StoreFailure.
FailureNote FromStore(const StoreFailure& failure) {
  FailureNote note = Failure(ReasonOfStep(failure), failure.what(), failure.subject());
  // The raw number travels beside the reason, so detail that the mapping folds into
  // FAILURE_IO_ERROR still reaches the host and the log.
  note.os_error = static_cast<std::uint32_t>(failure.os_error);
  return note;
}

// Each part after "what" is optional. A failed write with subject kDataFile, no directory and
// os_error 0 gives just "write <key>: <what>"; a directory adds the path in brackets, and a
// nonzero os_error adds the OS text.
std::string FailureMessage(std::uint32_t type, const FileHash& key, const FailureNote& note,
                           const std::string& directory) {
  std::string message = RecordKindOf(type).name;
  // A list request concerns the whole table, so there is no key to name.
  if (type != EVENT_INFO_LIST) {
    message += ' ';
    message += FileHashToString(key);
  }
  message += ": ";
  message += note.what;
  std::string path;
  // With an empty directory a joined path would point somewhere else, so none is shown.
  if (!directory.empty()) {
    switch (note.subject) {
      case StoreFailure::Subject::kNone: break;
      case StoreFailure::Subject::kInfoFile:
        path = cache_directory::PathOf(directory, cache_directory::InfoFileName(key));
        break;
      case StoreFailure::Subject::kDataFile:
        path = cache_directory::PathOf(directory, cache_directory::DataFileName(key));
        break;
      case StoreFailure::Subject::kDirectory: path = directory; break;
    }
  }
  if (!path.empty()) message += " (" + path + ")";
  if (note.os_error != 0) message += ": " + platform::OsErrorText(static_cast<int>(note.os_error));
  return message;
}

// ---------------------------------------------------------------------------
// Delivering

std::string CQuorbelEventCenter::CurrentDirectory() {
  // The copy is made while the guard is held, so the caller can use it unlocked while the cache
  // directory is being changed.
  platform::LockGuard guard(table_lock_);
  return cache_directory_;
}

// The answer goes first and the failure record follows it. The note counts only when the result is
// 0, so a handler may pass one unconditionally, as HandleInfoList does with OutOfMemory().
void CQuorbelEventCenter::DeliverAnswer(std::unique_ptr<Event> record, const FailureNote& why) {
  // Read before the record goes: the host may destroy it inside OnEvent.
  const RecordHead head = RecordHeadOf(record.get());
  Deliver(std::move(record));
  if (head.result != 0) return;
  const bool deliver = DeliversInterface6();
  // The text serves both the record and the line; when neither is wanted the lock and the
  // allocations are spared.
  if (!deliver && !log::Enabled()) return;

  std::string message;
  try {
    message = FailureMessage(head.type, head.key, why, CurrentDirectory());
  } catch (...) {
    // No memory for the text: the record and the line go without it.
  }
  // Written before the message is moved into the record below, which would leave nothing to log.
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
    // The host already has the answer with result 0; only the explanation is lost.
    return;  // nothing to send it in
  }
  // Context, key and request id repeat those of the answer, so the host can pair the two; the
  // answer's own type moves to operation, as type now says EVENT_FAILURE.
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

// Called after EvictOne has returned true, without table_lock_, from values copied before the
// entry went. With a limit of 100, a total of 130 and a victim of 40, the line shows total_before
// 130 and total_after 90; the record carries the limit but not the totals.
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
  // An eviction is no failure, hence 1. No request caused it, so context and request_id are not
  // set here.
  record->result = 1;
  record->file_size = note.file_size;
  record->last_use = note.last_use;
  record->size_limit = note.size_limit;
  Deliver(std::move(record));
}

// Sent through Deliver and not DeliverAnswer, so its result of 0 does not bring a CFailureEvent
// after it. Nothing is logged here, and without interface 6 the call does nothing.
void CQuorbelEventCenter::DeliverCheckFailed(std::uint32_t context, const FileHash& key,
                                             std::uint32_t request_id) {
  if (!DeliversInterface6()) return;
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
