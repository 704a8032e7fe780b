// What the worker says about a request that answered 0, an eviction and a failed
// content check: the records of interface 6 (delivered only by a module created with
// MODULE_INTERFACE_VERSION_6) and the log lines (for either interface, when QUORBEL_LOG
// is set). The handlers note why they failed in a FailureNote; failure_records.cpp
// turns it into the CFailureEvent and the line.
#pragma once

#include <cstdint>
#include <string>

#include "quorbel/quorbel.h"

namespace quorbel {

// Why a request answered 0, as far as its handler can tell.
struct FailureNote {
  // The path the failure concerns, named in the message.
  enum class Path : std::uint8_t { kNone, kInfoFile, kDataFile, kDirectory };

  std::uint32_t reason = FAILURE_IO_ERROR;
  // The OS's error number where an OS call caused it, else 0.
  std::uint32_t os_error = 0;
  // What failed, in English, static text ("the data file could not be written").
  const char* what = "the request failed";
  Path path = Path::kNone;
};

inline FailureNote Failure(std::uint32_t reason, const char* what,
                           FailureNote::Path path = FailureNote::Path::kNone) {
  FailureNote note;
  note.reason = reason;
  note.what = what;
  note.path = path;
  return note;
}

// A failure the OS caused: the reason follows the OS's error number (fallback when it
// says nothing more specific, or when there is none).
FailureNote OsFailure(int os_error, std::uint32_t fallback, const char* what,
                      FailureNote::Path path);
std::uint32_t ReasonOfOsError(int os_error, std::uint32_t fallback);

inline FailureNote OutOfMemory() {
  return Failure(FAILURE_OUT_OF_MEMORY, "the memory for the work could not be had");
}

// The OS error of the calls made since ClearOsError, read right after a call of the
// store failed: errno on POSIX. On Windows the file calls report through GetLastError,
// which the platform layer does not hand out yet, so there it is 0 and the reason is
// the handler's own.
void ClearOsError();
int CapturedOsError();
// The OS's own text for an error number.
std::string OsErrorText(int os_error);

// The message of a CFailureEvent: "write <key>: <what> (<path>): <OS text>".
std::string FailureMessage(std::uint32_t type, const FileHash& key, const FailureNote& note,
                           const std::string& directory);

// A file of a key in a cache directory: directory + separator + 40 digits + suffix
// (".info" or ".dat"), the names the store gives its files.
std::string CacheFilePath(const std::string& directory, const FileHash& key, const char* suffix);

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
