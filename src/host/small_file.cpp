/*
 * Reads, replaces and removes small files whole, turning failures of the platform layer into a
 * result and a readable reason.
 */
#include "host/small_file.h"

#include "platform/platform.h"
#include "quorbel/host/local_file.h"

namespace quorbel::host {

SmallFileRead ReadSmallFile(const std::string& path, std::uint64_t max_bytes, std::string* text,
                            std::string* error) {
  // A missing file leaves both *text and *error untouched.
  if (platform::PathIsMissing(path)) return SmallFileRead::kMissing;
  LocalFile file;
  if (!file.Open(path, error)) return SmallFileRead::kUnreadable;
  // Checked before the buffer is allocated, so max_bytes also bounds the memory used.
  if (file.Size() > max_bytes) {
    *error = "it is " + std::to_string(file.Size()) + " bytes long";
    return SmallFileRead::kTooLarge;
  }
  std::string content(static_cast<std::size_t>(file.Size()), '\0');
  // Read into a local string, so *text keeps its old value when the read fails.
  if (!file.ReadAt(0, content.data(), content.size(), error)) return SmallFileRead::kUnreadable;
  *text = std::move(content);
  return SmallFileRead::kOk;
}

bool ReplaceSmallFile(const std::string& directory, const std::string& path,
                      const std::string& temp, const std::string& content, std::string* error) {
  const platform::ReplaceOutcome outcome =
      platform::ReplaceFileContents(directory, path, &temp, 1, [&](std::FILE* file) {
        // A short write counts as a failure, so incomplete content is reported under the write
        // step.
        return platform::WriteBytes(file, content.data(), content.size()) == content.size();
      });
  const std::string why = platform::OsErrorText(outcome.os_error);
  switch (outcome.failed) {
    case platform::ReplaceStep::kNone:
      return true;
    case platform::ReplaceStep::kCreate:
      *error = "cannot create " + temp + ": " + why;
      break;
    case platform::ReplaceStep::kWrite:
      *error = "cannot write " + temp + ": " + why;
      break;
    case platform::ReplaceStep::kRename:
      *error = "cannot rename " + temp + " to " + path + ": " + why;
      break;
    // The rename is done by this step: path has the new content although false is returned.
    case platform::ReplaceStep::kSyncDirectory:
      *error = "cannot make the new " + path + " durable (syncing " + directory + ": " + why +
               ")";
      break;
  }
  return false;
}

bool RemoveSmallFile(const std::string& path, std::string* error) {
  // A missing file counts as removed, so a repeated call succeeds.
  if (platform::PathIsMissing(path) || platform::RemoveFile(path)) return true;
  *error = "cannot remove " + path + ": " + platform::OsErrorText(platform::LastOsError());
  return false;
}

}  // namespace quorbel::host
