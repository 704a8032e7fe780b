/*
 * Turns a recorded StoreFailure into two things a reporter needs: which entry on disk it concerns,
 * and a short English reason. Both methods switch on the step; the reason is refined by the info
 * reader's verdict or the open error where the step has one. Nothing here changes the record or
 * touches the disk, and os_error is left for the caller to report.
 */
#include "store/store_failure.h"

namespace quorbel {

StoreFailure::Subject StoreFailure::subject() const {
  switch (step) {
    // Success and refusals share this answer, so kNone as a subject doesn't mean that nothing
    // failed; operator bool tells the two apart.
    case StoreStep::kNone:
    case StoreStep::kNoDirectory:
    case StoreStep::kNoPieceSize:
    case StoreStep::kNoBuffer:
    case StoreStep::kEmptyRead:
    case StoreStep::kPastEnd:
    case StoreStep::kNotPresent:
    case StoreStep::kPast4GiB:
    case StoreStep::kShortPiece:
      return Subject::kNone;
    case StoreStep::kReadInfo:
    case StoreStep::kCreateTemp:
    case StoreStep::kWriteTemp:
    case StoreStep::kRenameInfo:
      return Subject::kInfoFile;
    case StoreStep::kOpenData:
    case StoreStep::kCreateData:
    case StoreStep::kClearDataName:
    case StoreStep::kOwnName:
    case StoreStep::kReadData:
    case StoreStep::kWriteData:
    case StoreStep::kSyncData:
      return Subject::kDataFile;
    // The rename is made durable through the directory, so that is the subject here, although the
    // text from what() speaks of the info file.
    case StoreStep::kSyncDirectory:
    case StoreStep::kMoved:
      return Subject::kDirectory;
  }
  // Reached only by a value outside the enumerators: the switch has no default, so a compiler that
  // checks enum switches can point out a newly added step.
  return Subject::kNone;
}

namespace {

const char* OpenText(platform::OpenError open, const char* otherwise) {
  switch (open) {
    case platform::OpenError::kMissing: return "the data file is missing";
    case platform::OpenError::kLink:
      return "a symbolic link sits under the data file's name, which the cache never follows";
    case platform::OpenError::kNotRegular:
      return "the data file's name holds no regular file (a directory, a FIFO or a device)";
    case platform::OpenError::kAccessDenied:
      return "the data file may not be written (a read-only cache directory or data file)";
    case platform::OpenError::kNoResources:
      return "no file descriptor or memory could be had to open the data file";
    // Errors without a text of their own, kNone included, fall back to the caller's words, which
    // keep opening and creating apart.
    default: return otherwise;
  }
}

}  // namespace

const char* StoreFailure::what() const {
  switch (step) {
    case StoreStep::kNone: return "nothing failed";
    case StoreStep::kNoDirectory: return "no cache directory is set";
    case StoreStep::kNoPieceSize: return "a piece size of 0 is refused";
    case StoreStep::kNoBuffer: return "no buffer was given";
    case StoreStep::kEmptyRead: return "a length of 0 reads nothing";
    case StoreStep::kPastEnd: return "the offset is at or past the end of the file";
    // Concerns only the piece holding the offset: a read that starts in a stored piece and runs
    // into a missing one is cut short without a failure.
    case StoreStep::kNotPresent: return "the piece at the offset is not present";
    case StoreStep::kPast4GiB: return "the range runs past 4 GiB";
    // With pieces of 100 bytes and a file of 250, 50 bytes at 200 are accepted, while 50 at 100
    // end at 150 and are refused.
    case StoreStep::kShortPiece: return "shorter than a piece, and not the file's last piece";
    case StoreStep::kReadInfo:
      return info == cache_directory::InfoFailure::kMissing ? "nothing is stored under the key"
                                                            : cache_directory::InfoFailureText(info);
    case StoreStep::kOpenData: return OpenText(open, "the data file could not be opened");
    case StoreStep::kCreateData: return OpenText(open, "a fresh data file could not be created");
    case StoreStep::kClearDataName:
      return "what sits under the data file's name is no regular file and cannot be removed";
    case StoreStep::kOwnName:
      return "the data file has a second name, and a copy of its own could not be made";
    case StoreStep::kReadData: return "the data file could not be read";
    // May accompany a non-zero count from Write, when only some of the bytes were stored and the
    // flush succeeded.
    case StoreStep::kWriteData: return "the data file could not be written";
    case StoreStep::kSyncData: return "the data file could not be synced to the device";
    case StoreStep::kCreateTemp: return "the info file's temporary could not be created";
    case StoreStep::kWriteTemp: return "the info file's temporary could not be written";
    case StoreStep::kRenameInfo: return "the info file could not be replaced";
    case StoreStep::kSyncDirectory: return "the info file's replacement could not be made durable";
    case StoreStep::kMoved:
      return "the cache directory was moved or replaced while the file was in use";
  }
  return "the operation failed";
}

}  // namespace quorbel
