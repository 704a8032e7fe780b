// Replacing a small file as a whole, for the host helper's own files in a cache
// directory: the bytes go to temp_path (created anew, never through a link or another
// entry left there), are flushed to disk, and temp_path is renamed over path.
#pragma once

#include <string>

namespace quorbel::host {

bool ReplaceFileContents(const std::string& path, const std::string& temp_path,
                         const std::string& content, std::string* error);

}  // namespace quorbel::host
