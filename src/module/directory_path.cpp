#include "module/directory_path.h"

namespace quorbel {

namespace {

// Where the first prefix ends (the index of its terminating separator), or npos when
// the whole path is created in a single call.
std::string::size_type FirstPrefixEnd(const std::string& path, PathRules rules) {
  const std::string::size_type npos = std::string::npos;
  if (rules == PathRules::kWindows) {
    if (path.size() > 3 && path[1] == ':' && path[2] == '\\') {
      // Drive form: skip the root "X:\".
      return path.find('\\', 3);
    }
    if (path.size() > 3 && path[0] == '\\' && path[1] == '\\') {
      // Network form: the first directory asked for is "\\server\share".
      std::string::size_type server_end = path.find('\\', 2);
      if (server_end == npos) return npos;
      return path.find('\\', server_end + 1);
    }
    return path.find('\\');
  }
  if (!path.empty() && path[0] == '/') return path.find('/', 1);
  return path.find('/');
}

}  // namespace

DirectoryOps NativeDirectoryOps() {
  DirectoryOps ops;
  ops.create_directory = [](const std::string& p) { return platform::CreateDir(p); };
  ops.is_directory = [](const std::string& p) { return platform::IsDirectory(p); };
  return ops;
}

bool CreateDirectoryPath(const char* path, PathRules rules, const DirectoryOps& ops) {
  if (path == nullptr) return false;
  const std::string whole(path);
  const char separator = rules == PathRules::kWindows ? '\\' : '/';

  std::string::size_type end = FirstPrefixEnd(whole, rules);
  for (;;) {
    const bool is_whole = end == std::string::npos;
    const platform::DirectoryCreation outcome =
        ops.create_directory(is_whole ? whole : whole.substr(0, end));
    if (is_whole || outcome == platform::DirectoryCreation::kFailed) break;
    end = whole.find(separator, end + 1);
  }
  return ops.is_directory(whole);
}

}  // namespace quorbel
