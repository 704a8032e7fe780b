// `quorbel get`: the cached bytes of one key, opened alone (no scan of the cache).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cache_access.h"
#include "command_support.h"
#include "commands.h"
#include "exit_codes.h"
#include "host_os.h"
#include "output.h"
#include "quorbel/host/content_key.h"
#include "survey.h"
#include "units.h"

namespace qbcli {
namespace {

// Shared between RunGet and the write callback, which can only return a bool; the cause of a
// failure travels back in error.
struct Target {
  std::FILE* stream = nullptr;
  int error = 0;  // errno of the first failed write
};

bool WriteToTarget(const std::uint8_t* data, std::size_t size, void* arg) {
  auto* target = static_cast<Target*>(arg);
  // Cleared first so that a stale errno is not blamed for this write. If fwrite comes up short
  // without setting errno, EIO stands in, which keeps error nonzero after any failure.
  errno = 0;
  if (std::fwrite(data, 1, size, target->stream) == size) return true;
  target->error = errno != 0 ? errno : EIO;
  return false;
}

// Whether the file may be written out, and why not. Returns kExitOk or the exit code.
int CheckReadable(const OneFile& one, bool partial) {
  const FileView& view = one.file.view;
  const std::string key = KeyToText(view.key);
  // Tested before partial, so --partial cannot override an unusable file.
  if (view.state == FileState::kUnusable) {
    PrintError("the cache cannot use its files for %s", key.c_str());
    return kExitCacheFailed;
  }
  if (view.state == FileState::kVerified || partial) return kExitOk;
  if (view.state == FileState::kFailedCheck) {
    PrintError("%s: every piece is present but the content does not match the key; "
               "--partial writes the stored bytes anyway",
               key.c_str());
  } else {
    PrintError("%s is incomplete: %u of %u pieces present; --partial writes the leading "
               "present pieces",
               key.c_str(), view.present, view.pieces);
  }
  return kExitIncomplete;
}

}  // namespace

// Resolves the key, looks the file up, checks that its state may be written, then streams it out,
// and only then applies a size limit. Output errors are sorted out last, after the session has
// stopped.
int RunGet(const GlobalOptions& global, const GetOptions& options) {
  // An empty out and "-" both mean standard output, but only the empty form is refused on a
  // terminal; "-" counts as explicit consent.
  const bool to_stdout = options.out.empty() || options.out == "-";
  if (options.out.empty() && os::IsTerminal(1)) {
    PrintError("standard output is a terminal, and a cached file is binary: pass -o FILE, "
               "or -o - to write it there anyway");
    return kExitOutput;
  }
  Cache cache;
  if (int rc = LocateCache(global, Access::kLook, &cache); rc != kExitOk) return rc;
  std::vector<FileHash> keys;
  if (int rc = ResolveKeyArguments(cache, {options.key}, &keys); rc != kExitOk) return rc;
  const FileHash key = keys.front();
  const bool empty_content = SameKey(key, quorbel::host::EmptyContentKey());
  Session session;
  if (int rc = OpenCache(session, global, Access::kLook, &cache); rc != kExitOk) return rc;

  std::optional<OneFile> one = LookAtFile(session, cache, key);
  if (!one) return Interrupted(session);
  // An empty file needs no storage and the cache keeps none for it across runs; its
  // key names no other content, so it is always available.
  if (!one->found && !empty_content) {
    PrintError("%s is not in the cache %s%s", KeyToText(key).c_str(), cache.dir.c_str(),
               cache.exists ? "" : " (there is no cache directory there)");
    return kExitNotCached;
  }
  // False here only for the empty content key with no cache entry. The state check and the read
  // are then skipped, and the output is zero bytes long, with -o FILE still creating the file.
  const bool stored = one->found;
  if (stored) {
    if (int rc = CheckReadable(*one, options.partial); rc != kExitOk) return rc;
  }

  Target target;
  target.stream = stdout;
  if (!to_stdout) {
    // Mode "wb" truncates an existing file, so it is opened only after the lookup and state checks
    // have passed; a refused get leaves the old file as it was.
    target.stream = std::fopen(options.out.c_str(), "wb");
    if (target.stream == nullptr) {
      PrintError("cannot write %s: %s", options.out.c_str(), std::strerror(errno));
      return kExitOutput;
    }
  }
  const std::uint64_t written = stored ? ReadLeading(session, key, WriteToTarget, &target) : 0;
  std::optional<Evictions> evictions;
  // Runs after the read, so that evictions cannot take away bytes still to be written. The result
  // is kept and reported once the session has stopped.
  if (global.size && stored) {
    evictions = ApplyLimit(session, *cache.limit, {KnownFile{key, one->file.info}});
  }
  session.Stop();
  if (evictions) ReportEvictions(*evictions);
  if (!to_stdout) {
    // Closing flushes buffered bytes, so a full disk may show up only here, even if every fwrite
    // succeeded. The close happens whether or not a write failed, and an earlier write error takes
    // precedence in the message.
    const bool closed = std::fclose(target.stream) == 0;
    if (target.error != 0 || !closed) {
      PrintError("cannot write %s: %s", options.out.c_str(),
                 std::strerror(target.error != 0 ? target.error : errno));
      return kExitOutput;
    }
  } else if (target.error == EPIPE || (target.error != 0 && os::ReaderHasGone(1))) {
    // A reader that went away, as with a pipe into head, gets its own exit code and no error
    // message.
    return kExitBrokenPipe;
  } else if (target.error != 0) {
    PrintError("cannot write standard output: %s", std::strerror(target.error));
    return kExitOutput;
  } else if (int rc = FinishOutput(); rc != kExitOk) {
    return rc;
  }
  if (options.partial) PrintNote("wrote %s", SizeText(written).c_str());
  return kExitOk;
}

}  // namespace qbcli
