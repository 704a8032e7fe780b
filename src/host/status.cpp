/*
 * Builds the result values that the host calls return: a code, a message and a system error
 * number. Failure records from the library enter through FromFailure, which maps their reason to a
 * code; CodeName and ToString turn the result into text.
 */
#include "quorbel/host/status.h"

#include <utility>

namespace quorbel::host {

Status Status::Error(Code code, std::string message, std::uint32_t os_error) {
  return Status(code, std::move(message), os_error);
}

Status Status::FromFailure(const CFailureEvent& failure) {
  return Status(CodeOfReason(failure.reason), failure.message, failure.os_error);
}

// Returns string literals, so the pointer stays valid and must not be freed. Without a default
// case, compilers can warn about a code that has no name here; a value outside the enum gives
// "Unknown".
const char* Status::CodeName(Code code) {
  switch (code) {
    case Code::kOk: return "OK";
    case Code::kNotFound: return "NotFound";
    case Code::kRefused: return "Refused";
    case Code::kNoSpace: return "NoSpace";
    case Code::kPermission: return "Permission";
    case Code::kIOError: return "IOError";
    case Code::kOutOfMemory: return "OutOfMemory";
    case Code::kTooLarge: return "TooLarge";
    case Code::kInUse: return "InUse";
    case Code::kNotRegularFile: return "NotRegularFile";
    case Code::kUnusable: return "Unusable";
    case Code::kNotPresent: return "NotPresent";
    case Code::kNoDescriptors: return "NoDescriptors";
    case Code::kFailed: return "Failed";
    case Code::kNotSupported: return "NotSupported";
    case Code::kTimedOut: return "TimedOut";
    case Code::kAborted: return "Aborted";
    case Code::kLibrary: return "Library";
  }
  return "Unknown";
}

Status::Code Status::CodeOfReason(std::uint32_t reason) {
  switch (reason) {
    case FAILURE_NOT_FOUND: return Code::kNotFound;
    case FAILURE_REFUSED: return Code::kRefused;
    case FAILURE_NO_SPACE: return Code::kNoSpace;
    case FAILURE_PERMISSION: return Code::kPermission;
    case FAILURE_IO_ERROR: return Code::kIOError;
    case FAILURE_OUT_OF_MEMORY: return Code::kOutOfMemory;
    case FAILURE_TOO_LARGE: return Code::kTooLarge;
    case FAILURE_IN_USE: return Code::kInUse;
    case FAILURE_NOT_REGULAR_FILE: return Code::kNotRegularFile;
    case FAILURE_UNUSABLE: return Code::kUnusable;
    case FAILURE_NOT_PRESENT: return Code::kNotPresent;
    case FAILURE_NO_DESCRIPTORS: return Code::kNoDescriptors;
    // A reason not listed above still has to read as a failure, so it becomes an I/O error.
    default: return Code::kIOError;
  }
}

// kNotFound with the message "x" gives "NotFound: x", and without a message "NotFound". The system
// error number is left out.
std::string Status::ToString() const {
  if (ok()) return "OK";
  std::string text = CodeName(code_);
  if (!message_.empty()) {
    text += ": ";
    text += message_;
  }
  return text;
}

}  // namespace quorbel::host
