// What the worker says about a request that answered 0, an eviction and a failed
// content check: the records of interface 6 (delivered only by a module created with
// MODULE_INTERFACE_VERSION_6) and the log lines (for either interface, when QUORBEL_LOG
// is set). Each handler returns why it answered 0 as a FailureNote (from the store's
// StoreFailure where the store failed); failure_records.cpp turns it into the
// CFailureEvent and the line.
#pragma once

#include <cstdint>
#include <string>

#include "quorbel/quorbel.h"
#include "store/store_failure.h"

namespace quorbel {

// Why a request answered 0, as far as its handler can tell.
struct FailureNote {
  std::uint32_t reason = FAILURE_IO_ERROR;
  // The OS's error number where an OS call caused it, else 0.
  std::uint32_t os_error = 0;
  // What failed, in English, static text ("the data file could not be written").
  const char* what = "the request failed";
  // The entry the failure concerns, named in the message.
  StoreFailure::Subject subject = StoreFailure::Subject::kNone;
};

inline FailureNote Failure(std::uint32_t reason, const char* what,
                           StoreFailure::Subject subject = StoreFailure::Subject::kNone) {
  FailureNote note;
  note.reason = reason;
  note.what = what;
  note.subject = subject;
  return note;
}

inline FailureNote OutOfMemory() {
  return Failure(FAILURE_OUT_OF_MEMORY, "the memory for the work could not be had");
}

// The reason an OS error number stands for (platform::KindOfOsError); fallback where it
// says nothing more specific, or where there is none.
std::uint32_t ReasonOfOsError(int os_error, std::uint32_t fallback);

// Why a store operation failed, as a host hears it.
FailureNote FromStore(const StoreFailure& failure);

// The message of a CFailureEvent: "write <key>: <what> (<path>): <OS text>".
std::string FailureMessage(std::uint32_t type, const FileHash& key, const FailureNote& note,
                           const std::string& directory);

// One eviction by the size limit, as the log and the CFileEvictedEvent tell it.
struct EvictionNote {
  FileHash key{};
  std::uint32_t file_size = 0;
  std::int64_t last_use = 0;
  std::uint64_t size_limit = 0;
  std::uint64_t total_before = 0;
  std::uint64_t total_after = 0;
};

}  // namespace quorbel
