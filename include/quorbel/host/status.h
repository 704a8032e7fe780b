// The outcome of a host helper operation: OK, or a code and a message that says what
// failed, where and why, in the manner of LevelDB's Status.
//
//   quorbel::host::Status s = session.Write(key, offset, piece);
//   if (!s.ok()) std::fprintf(stderr, "%s\n", s.ToString().c_str());
//   // NoSpace: write 3f2a...: the data file could not be written
//   //   (/home/me/.cache/quorbel/3f2a....dat): No space left on device
//
// The codes from kNotFound to kNoDescriptors are the library's failure reasons of
// interface 6 (FAILURE_NOT_FOUND ... in quorbel.h), in the same order; the others are
// the helper's own.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "quorbel/quorbel.h"

namespace quorbel::host {

class Status {
 public:
  enum class Code : std::uint8_t {
    kOk = 0,
    // The library's reasons.
    kNotFound,
    kRefused,
    kNoSpace,
    kPermission,
    kIOError,
    kOutOfMemory,
    kTooLarge,
    kInUse,
    kNotRegularFile,
    kUnusable,
    kNotPresent,
    kNoDescriptors,
    // The helper's own.
    kFailed,        // the library answered 0 and gave no reason (interface 5)
    kNotSupported,  // the loaded library speaks an interface without this operation
    kTimedOut,      // a wait ran out of its time
    kAborted,       // a wait was ended by the session's close or its cancel flag
    kLibrary,       // the library could not be loaded, or refused to make a module
  };

  // OK.
  Status() = default;
  static Status OK() { return Status(); }
  static Status Error(Code code, std::string message, std::uint32_t os_error = 0);
  // The failure a CFailureEvent tells: its reason, message and OS error.
  static Status FromFailure(const CFailureEvent& failure);

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  // The OS's error number behind the failure (errno; GetLastError on Windows), 0 when
  // none is known.
  std::uint32_t os_error() const { return os_error_; }

  // "OK", or the code's name, ": " and the message.
  std::string ToString() const;

  // "NotFound", "NoSpace", ...
  static const char* CodeName(Code code);
  // The code of a FAILURE_* reason; kIOError for one this header does not know.
  static Code CodeOfReason(std::uint32_t reason);

 private:
  Status(Code code, std::string message, std::uint32_t os_error)
      : code_(code), os_error_(os_error), message_(std::move(message)) {}

  Code code_ = Code::kOk;
  std::uint32_t os_error_ = 0;
  std::string message_;
};

}  // namespace quorbel::host
