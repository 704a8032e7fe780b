// Creating a cache directory path, ancestors first.
//
// The walk is written once and told the path rules and the two directory operations
// it needs, so the Windows rules run (and are tested) on any platform against a
// recording fake, and the POSIX rules against the real file system.
#pragma once

#include <functional>
#include <string>

#include "platform/platform.h"

namespace quorbel {

enum class PathRules {
  // Backslash is the only separator. "X:\..." (longer than three characters) never
  // creates the drive or its root; "\\server\share\..." (longer than three
  // characters) creates "\\server\share" as its first step, and "\\server" with no
  // further backslash is created in one call.
  kWindows,
  // '/' is the only separator. A leading '/' is treated like a drive root: never
  // created on its own, the first step ends at the next separator.
  kPosix,
};

// The rules of the platform this library is built for.
constexpr PathRules kNativePathRules =
#if defined(_WIN32)
    PathRules::kWindows;
#else
    PathRules::kPosix;
#endif

struct DirectoryOps {
  // One directory-creation call for exactly this path (no parents).
  std::function<platform::DirectoryCreation(const std::string&)> create_directory;
  // Whether the path names an existing directory.
  std::function<bool(const std::string&)> is_directory;
};

// The platform layer's operations.
DirectoryOps NativeDirectoryOps();

// Creates each ancestor of path from the top down, then path itself, one creation call
// each, and stops after the first step that fails for any reason other than "already
// exists". The result is only whether path names a directory afterwards, so a path
// that already exists is accepted even when a step failed. A null path fails without
// any call. The caller's text is not changed.
bool CreateDirectoryPath(const char* path, PathRules rules, const DirectoryOps& ops);

}  // namespace quorbel
