// Replacing a small file as a whole, for the library's info files and the host helper's
// settings file alike: written on the platform's own file operations, so both platforms
// share it and the fault-injection seam sees each step.
#include "platform/keeps_os_error.h"
#include "platform/platform.h"

namespace quorbel::platform {

ReplaceOutcome ReplaceFileContents(const std::string& directory, const std::string& path,
                                   const std::string* temp_paths, std::size_t temp_count,
                                   const std::function<bool(std::FILE* file)>& write) {
  ReplaceOutcome outcome;
  std::FILE* temp = nullptr;
  for (std::size_t i = 0; i < temp_count; ++i) {
    outcome.temp_index = i;
    const std::string& name = temp_paths[i];
    if ((temp = OpenFile(name, "wb+x")) != nullptr) break;
    // Nothing in the way: the OS refused the file itself (no such directory, no
    // permission), and would refuse any other name as well.
    bool missing;
    {
      const KeepsOsError keeps;
      missing = PathIsMissing(name);
    }
    if (missing) break;
    // An entry in the way goes, itself and never what a link leads to.
    if (RemoveFile(name) && (temp = OpenFile(name, "wb+x")) != nullptr) break;
  }
  if (temp == nullptr) {
    outcome.failed = ReplaceStep::kCreate;
    outcome.os_error = LastOsError();
    return outcome;
  }
  const std::string& temp_path = temp_paths[outcome.temp_index];
  // The temporary goes again; the error told is the failed step's, not the clean-up's.
  auto give_up = [&](ReplaceStep step, int error) {
    outcome.failed = step;
    outcome.os_error = error;
    RemoveFile(temp_path);
    SetLastOsError(error);
    return outcome;
  };
  const bool written = write(temp) && FlushAndSync(temp);
  const int write_error = written ? 0 : LastOsError();
  const bool closed = CloseFile(temp);
  if (!written) return give_up(ReplaceStep::kWrite, write_error);
  if (!closed) return give_up(ReplaceStep::kWrite, LastOsError());
  if (!RenameFile(temp_path, path)) return give_up(ReplaceStep::kRename, LastOsError());
  outcome.renamed = true;
  // Makes the rename itself durable.
  if (!SyncDirectory(directory)) {
    outcome.failed = ReplaceStep::kSyncDirectory;
    outcome.os_error = LastOsError();
  }
  return outcome;
}

}  // namespace quorbel::platform
