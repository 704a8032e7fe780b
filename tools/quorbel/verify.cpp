// `quorbel verify [KEY...]`: the integrity check on demand. A file the cache opens
// afresh is checked against its key when every piece is present, so a session that
// opens the named keys (or scans the whole cache) checks each of them once.
#include <cstdio>

#include "cache_access.h"
#include "command_support.h"
#include "commands.h"
#include "exit_codes.h"
#include "output.h"
#include "quorbel/host/content_key.h"
#include "survey.h"
#include "units.h"

namespace qbcli {
namespace {

// Turns each file looked at into one Checked row, whether it came from a named key, from the scan
// of the whole cache or from an entry the scan dropped. The table, the JSON and the exit code are
// all drawn from that one list of rows, so they agree. The session is needed only while rows are
// gathered and a limit is applied; the output works from the rows alone.
struct Checked {
  CachedFile file;
  // Not owned: it must point to text that outlives the results, as a string literal does.
  const char* outcome = "";  // the state, or "not cached", "unopenable"
  std::string detail;
  int failure = kExitOk;     // the exit code this file calls for
};

// failure stays kExitOk unless a case sets it, so an empty or incomplete file does not fail the
// command.
Checked FromFile(const CachedFile& file) {
  Checked checked;
  checked.file = file;
  checked.outcome = StateName(file.view.state);
  const FileView& view = file.view;
  switch (view.state) {
    case FileState::kVerified:
      // A verified file whose info could not be read still passes; only its size is left blank.
      checked.detail = file.info ? SizeText(file.info->file_size) : "";
      break;
    case FileState::kEmpty:
      checked.detail = "nothing stored; its key alone gives it";
      break;
    case FileState::kIncomplete:
      checked.detail = std::to_string(view.present) + " of " + std::to_string(view.pieces) +
                       " pieces present; checked once every piece is";
      break;
    case FileState::kFailedCheck:
      checked.detail = "every piece present, but the content does not match the key";
      checked.failure = kExitNotVerified;
      break;
    case FileState::kUnusable:
      checked.detail = "the cache cannot use its files";
      checked.failure = kExitCacheFailed;
      break;
  }
  return checked;
}

// The exit code of the whole check: a failed check first, then a file the cache
// cannot use, then a key it does not hold.
int ExitCodeOf(const std::vector<Checked>& results) {
  // The outer loop runs over the codes, so their order here decides, not the order of the rows: a
  // missing key in row 1 and a failed check in row 3 give kExitNotVerified.
  for (int code : {kExitNotVerified, kExitCacheFailed, kExitNotCached}) {
    for (const Checked& checked : results) {
      if (checked.failure == code) return code;
    }
  }
  return kExitOk;
}

// Checks the named keys, each opened alone. Returns kExitOk or the exit code.
int CheckKeys(Session& session, const Cache& cache, const std::vector<FileHash>& keys,
              std::vector<Checked>* results) {
  for (const FileHash& key : keys) {
    Checked checked;
    std::optional<OneFile> one = LookAtFile(session, cache, key);
    // The rows gathered so far are never printed, as RunVerify returns this code at once.
    if (!one) return Interrupted(session);
    if (one->found) {
      checked = FromFile(one->file);
    } else if (SameKey(key, quorbel::host::EmptyContentKey())) {
      // Empty content needs no cached file, so this key gets a row from FromFile instead of
      // counting as not cached.
      checked = FromFile(CachedFile{EmptyContentView(key), std::nullopt, std::string()});
    } else {
      checked.file.view.key = key;
      checked.outcome = "not cached";
      checked.detail = "the cache does not hold this key";
      checked.failure = kExitNotCached;
    }
    results->push_back(std::move(checked));
  }
  return kExitOk;
}

// Empty and incomplete files enter neither count: 3 verified, 1 incomplete and 1 failed read
// "checked 5 files: 3 verified, 1 with a problem".
void PrintResults(const std::vector<Checked>& results) {
  std::size_t failed = 0;
  std::size_t verified = 0;
  for (const Checked& checked : results) {
    std::printf("%s  %-12s  %s\n", KeyToText(checked.file.view.key).c_str(), checked.outcome,
                checked.detail.c_str());
    failed += checked.failure != kExitOk ? 1 : 0;
    // Rows for missing or unopenable keys never set view.state, so the test of failure keeps them
    // out whatever state a view starts with.
    verified += checked.file.view.state == FileState::kVerified && checked.failure == kExitOk;
  }
  PrintNote("checked %s: %zu verified, %zu with a problem", Count(results.size(), "file", "files").c_str(),
            verified, failed);
}

}  // namespace

int RunVerify(const GlobalOptions& global, const std::vector<std::string>& key_texts, bool json) {
  Cache cache;
  if (int rc = LocateCache(global, Access::kLook, &cache); rc != kExitOk) return rc;
  std::vector<FileHash> keys;
  // Runs before the cache is opened, so a key argument that cannot be resolved ends the command
  // without a session.
  if (int rc = ResolveKeyArguments(cache, key_texts, &keys); rc != kExitOk) return rc;
  Session session;
  if (int rc = OpenCache(session, global, Access::kLook, &cache); rc != kExitOk) return rc;
  std::vector<Checked> results;
  std::vector<DroppedEntry> dropped;
  // Named keys are checked even when the directory is missing; each then reports not cached,
  // except the key of empty content.
  if (!keys.empty()) {
    if (int rc = CheckKeys(session, cache, keys, &results); rc != kExitOk) return rc;
  } else if (cache.exists) {
    std::optional<Survey> survey = SurveyCache(session, cache.dir);
    if (!survey) return Interrupted(session);
    for (const CachedFile& file : survey->files) results.push_back(FromFile(file));
    dropped = survey->dropped;
    for (const DroppedEntry& entry : dropped) {
      Checked checked;
      checked.file.view.key = entry.key;
      checked.outcome = "unopenable";
      checked.detail = entry.reason + (entry.removed ? "; removed" : "; left as it is");
      checked.failure = kExitCacheFailed;
      results.push_back(std::move(checked));
    }
  } else {
    // results stays empty here, so the command still ends with kExitOk.
    PrintNote("there is no cache directory at %s: nothing to verify", cache.dir.c_str());
  }
  std::optional<Evictions> evictions;
  // The limit comes after the checks, since an eviction before them could take away a file still
  // to be checked. With named keys only the files opened for them are within its reach.
  if (global.size && cache.exists) {
    std::vector<KnownFile> known;
    for (const Checked& checked : results) {
      if (checked.failure != kExitNotCached) known.push_back(KnownFile{checked.file.view.key, checked.file.info});
    }
    evictions = ApplyLimit(session, *cache.limit, known);
    if (!evictions) return Interrupted(session);
  }
  session.Stop();
  if (evictions) ReportEvictions(*evictions);
  if (json) {
    nlohmann::ordered_json doc;
    doc["cache"] = cache.dir;
    doc["exists"] = cache.exists;
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    std::size_t failed = 0;
    // ok follows failure, not state, so an incomplete file has ok true.
    for (const Checked& checked : results) {
      nlohmann::ordered_json entry = FileJson(checked.file);
      entry["state"] = checked.outcome;
      entry["ok"] = checked.failure == kExitOk;
      entry["detail"] = checked.detail;
      failed += checked.failure != kExitOk ? 1 : 0;
      files.push_back(entry);
    }
    doc["files"] = files;
    doc["checked"] = results.size();
    doc["failed"] = failed;
    doc["evicted"] = EvictedJson(evictions);
    PrintJson(doc);
  } else {
    PrintResults(results);
  }
  // Output that fails to be written takes precedence over the result of the check.
  if (int rc = FinishOutput(); rc != kExitOk) return rc;
  return ExitCodeOf(results);
}

}  // namespace qbcli
