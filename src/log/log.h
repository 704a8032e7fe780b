// The library's log, for the developer of a host: why a request failed, what was
// evicted, what a check found. Off unless the environment variable QUORBEL_LOG names a
// destination when the library first looks (at its first line or Enabled()):
//
//   QUORBEL_LOG=stderr    lines go to the standard error stream
//   QUORBEL_LOG=PATH      lines are appended to the file PATH (opened once, created if
//                         missing); when it cannot be opened, one line on standard
//                         error says so and the log stays off
//
// Each event is one line, `time level event name=value...`:
//
//   2024-05-01T12:00:03.250Z warn request_failed op=write key=0a1b... id=7 reason=no_space
//
// The time is UTC with milliseconds; the level is info, warn or error; a value that is
// empty or holds a space, a quote, '=', a backslash or a control character is written
// in double quotes with \" \\ \n \t and \xHH escapes. Never log a host's buffer, string
// or list: they are the host's data, not ours to write down (the fields below take
// text, numbers and keys only).
//
// One call writes one event, its fields built in place:
//
//   log::Write(log::Level::kWarning, "set_cache_path_refused",
//              {{"path", path}, {"why", "held by another process"}, {"pid", pid}});
//
// With the log off that costs one atomic load: fields hold their values by reference
// and nothing is formatted. A field whose value is itself costly to make (a message
// assembled for the purpose) is built under `if (log::Enabled())`.
//
// Thread-safe. A line is formatted on the caller's thread and written under the log's
// own lock, a leaf: nothing else is locked inside it, so it may be taken under any
// lock of the library. Writing never throws and never fails a caller; a line that
// cannot be written is lost.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "quorbel/file_hash.h"

namespace quorbel::log {

enum class Level { kInfo, kWarning, kError };

// One name=value of a line. Holds no copy of its value: it lives as long as the call
// that writes the line.
class Field {
 public:
  Field(const char* name, std::string_view text) : name_(name), kind_(Kind::kText), text_(text) {}
  Field(const char* name, const char* text)
      : Field(name, std::string_view(text != nullptr ? text : "")) {}
  Field(const char* name, const std::string& text) : Field(name, std::string_view(text)) {}
  Field(const char* name, const FileHash& key) : name_(name), kind_(Kind::kKey), key_(&key) {}
  Field(const char* name, bool value) : Field(name, value ? "true" : "false") {}
  template <typename Integer, typename = std::enable_if_t<std::is_integral_v<Integer> &&
                                                          !std::is_same_v<Integer, bool>>>
  Field(const char* name, Integer value) : name_(name) {
    if constexpr (std::is_signed_v<Integer>) {
      kind_ = Kind::kSigned;
      signed_ = value;
    } else {
      kind_ = Kind::kUnsigned;
      unsigned_ = value;
    }
  }

  // Appends " name=value" to line.
  void AppendTo(std::string& line) const;

 private:
  enum class Kind { kText, kKey, kSigned, kUnsigned };
  const char* name_;
  Kind kind_ = Kind::kText;
  std::string_view text_;
  const FileHash* key_ = nullptr;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
};

// Whether lines are written at all. The first call reads QUORBEL_LOG and opens the
// destination; every later one is an atomic load.
bool Enabled();

// Writes one line when the log is on; does nothing otherwise.
void Write(Level level, const char* event, std::initializer_list<Field> fields);

// The line Write writes, without its end of line, for a time in milliseconds since
// 1970-01-01 UTC. Throws std::bad_alloc.
std::string FormatLine(std::int64_t unix_milliseconds, Level level, const char* event,
                       std::initializer_list<Field> fields);

// Test-only: as if QUORBEL_LOG held destination from now on (null or empty: off). The previous
// destination is closed first if the log opened it.
void ConfigureForTesting(const char* destination);

}  // namespace quorbel::log
