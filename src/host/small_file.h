// The small text files the host helper keeps in a cache directory beside the library's
// (the settings, the names): read whole, and replaced whole through a temporary in the
// directory, so that a reader (another process, without the directory's lock) finds
// the old content or the new one and never a mix.
#pragma once

#include <cstdint>
#include <string>

namespace quorbel::host {

enum class SmallFileRead {
  kOk,
  kMissing,     // no entry under the name
  kUnreadable,  // cannot be opened or read, or is no regular file (*error says why)
  kTooLarge,    // larger than max_bytes: not read into memory (*error: its length)
};

// The whole content of path, at most max_bytes of it.
SmallFileRead ReadSmallFile(const std::string& path, std::uint64_t max_bytes, std::string* text,
                            std::string* error);

// Replaces path (in directory) with content, written to temp first (created anew,
// never through an entry already there), synced, renamed over path, the directory
// synced. False, with the reason naming the step and the file, when that fails: path
// keeps its old content then, unless only the directory's sync failed.
bool ReplaceSmallFile(const std::string& directory, const std::string& path,
                      const std::string& temp, const std::string& content, std::string* error);

// Removes path (never a directory); a path that is not there is no failure. False,
// with the reason, when it cannot be removed.
bool RemoveSmallFile(const std::string& path, std::string* error);

}  // namespace quorbel::host
