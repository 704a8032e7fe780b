// `quorbel rm KEY...` and `quorbel clear`: files taken out of the cache by the cache
// itself, with its delete request (DeleteCacheFile, interface 6: the info file first,
// then the data file). The stored limit is left as it is. A delete the cache refuses
// is said with its reason.
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "cache_access.h"
#include "command_support.h"
#include "commands.h"
#include "exit_codes.h"
#include "host_os.h"
#include "output.h"
#include "survey.h"
#include "units.h"

namespace qbcli {
namespace {

// Deletes each file; the removed ones are returned, each refusal is said with the
// library's reason. nullopt on a signal.
std::optional<std::vector<KnownFile>> Delete(Session& session,
                                             const std::vector<KnownFile>& files) {
  std::vector<KnownFile> removed;
  for (const KnownFile& file : files) {
    // Each file is a request of its own, so a refusal of one leaves the others to be tried.
    const Status deleted = session.host().Delete(file.key);
    if (deleted.ok()) {
      removed.push_back(file);
    } else if (deleted.code() == Status::Code::kAborted) {
      // kAborted is the signal, not a refusal: the remaining files are not asked for, and the
      // caller gets no list.
      return std::nullopt;
    } else {
      PrintError("the cache could not remove %s: %s", KeyToText(file.key).c_str(),
                 deleted.ToString().c_str());
    }
  }
  return removed;
}

void ReportRemoved(const std::vector<KnownFile>& removed) {
  for (const KnownFile& file : removed) {
    PrintNote("removed %s (%s)", KeyToText(file.key).c_str(),
              file.info ? SizeText(file.info->file_size).c_str() : "size unknown");
  }
}

}  // namespace

// Works in two passes: the keys are first looked up, then the found ones are deleted together. A
// missing key does not hold back the others: rm A B with only A cached removes A and returns
// kExitNotCached.
int RunRemove(const GlobalOptions& global, const std::vector<std::string>& key_texts) {
  Cache cache;
  if (int rc = LocateCache(global, Access::kLook, &cache); rc != kExitOk) return rc;
  std::vector<FileHash> keys;
  if (int rc = ResolveKeyArguments(cache, key_texts, &keys); rc != kExitOk) return rc;
  Session session;
  if (int rc = OpenCache(session, global, Access::kLook, &cache); rc != kExitOk) return rc;
  std::vector<KnownFile> found;
  std::set<std::string> seen;
  int rc = kExitOk;
  for (const FileHash& key : keys) {
    // Two arguments can resolve to one key. The repeat is skipped, or found would hold the file
    // twice and a second delete would be asked for it.
    if (!seen.insert(KeyToText(key)).second) continue;
    std::optional<OneFile> one = LookAtFile(session, cache, key);
    if (!one) return Interrupted(session);
    if (one->found) {
      found.push_back(KnownFile{key, one->file.info});
      continue;
    }
    // The library does not know the key, yet a file may still lie under its name; looking on the
    // disk tells an unopenable entry from a key with nothing stored.
    const bool has_entries =
        cache.exists && (std::filesystem::exists(quorbel::host::InfoFilePath(cache.dir, key)) ||
                         std::filesystem::exists(quorbel::host::DataFilePath(cache.dir, key)));
    const char* why = !cache.exists ? " (there is no cache directory there)"
                      : has_entries ? " (the cache cannot open its files; the next scan, by ls, "
                                      "stats or verify, removes them)"
                                    : "";
    PrintError("%s is not in the cache %s%s", KeyToText(key).c_str(), cache.dir.c_str(), why);
    rc = kExitNotCached;
  }
  if (found.empty()) return rc;
  std::optional<std::vector<KnownFile>> removed = Delete(session, found);
  if (!removed) return Interrupted(session);
  // Names are dropped while the session is still open, and only for files that were deleted, so a
  // refused file keeps its name.
  ForgetNames(cache.dir, *removed);
  session.Stop();
  ReportRemoved(*removed);
  // Refusals outrank missing keys: with 3 files found and 2 removed this prints 1 and returns
  // kExitCacheFailed, even if rc already holds kExitNotCached.
  if (removed->size() != found.size()) {
    PrintError("the cache kept %zu of the files it was asked to remove",
               found.size() - removed->size());
    return kExitCacheFailed;
  }
  return rc;
}

// Counts first, asks, and only then surveys and deletes. SurveyCache makes the library scan the
// directory, which may remove entries it cannot open, so it has to wait for the yes.
int RunClear(const GlobalOptions& global, bool yes) {
  Session session;
  Cache cache;
  if (int rc = OpenCache(session, global, Access::kLook, &cache); rc != kExitOk) return rc;
  std::vector<quorbel::host::StoredKey> stored;
  std::string error;
  if (cache.exists && !quorbel::host::ListStoredKeys(cache.dir, &stored, &error)) {
    PrintError("cannot read the cache directory %s: %s", cache.dir.c_str(), error.c_str());
    return kExitCacheDir;
  }
  if (stored.empty()) {
    PrintNote("the cache %s is empty: nothing to clear", cache.dir.c_str());
    return kExitOk;
  }
  std::uint64_t bytes = 0;
  for (const auto& entry : stored) {
    InfoHeader header;
    // A file whose header cannot be read still counts as a file but adds no bytes, so the size in
    // the question may be too low.
    if (quorbel::host::ReadInfoHeader(cache.dir, entry.key, &header, &error) ==
        quorbel::host::InfoStatus::kOk) {
      bytes += header.file_size;
    }
  }
  const std::string what = Count(stored.size(), "file", "files") + " (" + SizeText(bytes) + ")";
  if (!yes) {
    if (!os::IsTerminal(0)) {
      PrintError("clear removes every file of the cache %s, %s: pass --yes (there is no "
                 "terminal to ask on)",
                 cache.dir.c_str(), what.c_str());
      return kExitUsage;
    }
    if (!Confirm("remove every file of the cache " + cache.dir + ", " + what + "?")) {
      PrintNote("nothing removed");
      return kExitOk;
    }
  }
  std::optional<Survey> survey = SurveyCache(session, cache.dir);
  if (!survey) return Interrupted(session);
  std::optional<std::vector<KnownFile>> removed = Delete(session, KnownFiles(survey->files));
  if (!removed) return Interrupted(session);
  ForgetNames(cache.dir, *removed);
  session.Stop();
  ReportDropped(survey->dropped);
  PrintNote("removed %s (%s) from %s; the stored settings stay",
            Count(removed->size(), "file", "files").c_str(),
            SizeText(TotalBytes(*removed)).c_str(), cache.dir.c_str());
  // Compared with the files the library listed, not with stored: entries the scan dropped are told
  // by ReportDropped and are no failure here.
  if (removed->size() != survey->files.size()) {
    PrintError("the cache kept %zu of its files", survey->files.size() - removed->size());
    return kExitCacheFailed;
  }
  return kExitOk;
}

}  // namespace qbcli
