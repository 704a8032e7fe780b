// `quorbel ls`, `show` and `stats`: what the cache holds. ls and stats scan the whole
// cache; show opens only its key. None of them evicts unless --size is given.
#include <algorithm>
#include <cstdio>
#include <set>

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

// The survey of a looking command, with the --size limit applied when one is given.
struct Look {
  Survey survey;
  std::optional<Evictions> evictions;
};

// Surveys the cache (nothing when it has no directory) and applies --size. Returns
// kExitOk or the exit code.
int LookAtCache(Session& session, const GlobalOptions& global, const Cache& cache, Look* look) {
  if (!cache.exists) {
    PrintNote("there is no cache directory at %s (put creates it)", cache.dir.c_str());
    return kExitOk;
  }
  std::optional<Survey> survey = SurveyCache(session, cache.dir);
  if (!survey) return Interrupted(session);
  look->survey = std::move(*survey);
  if (global.size) {
    look->evictions = ApplyLimit(session, *cache.limit, KnownFiles(look->survey.files));
    if (!look->evictions) return Interrupted(session);
    // What was evicted is no longer in the cache: list what stays.
    std::set<std::string> gone;
    for (const KnownFile& file : look->evictions->files) gone.insert(KeyToText(file.key));
    auto& files = look->survey.files;
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const CachedFile& file) {
                                 return gone.count(KeyToText(file.view.key)) != 0;
                               }),
                files.end());
  }
  session.Stop();
  ReportDropped(look->survey.dropped);
  if (look->evictions) ReportEvictions(*look->evictions);
  return kExitOk;
}

void PrintShow(const OneFile& one) {
  const FileView& view = one.file.view;
  const auto& info = one.file.info;
  std::printf("%-10s%s\n", "key", KeyToText(view.key).c_str());
  if (view.state == FileState::kEmpty) {
    std::printf("%-10s0 bytes, no pieces\n", "size");
  } else if (info) {
    std::printf("%-10s%s in %s of %s, checked in chunks of %u (%s)\n", "size",
                SizeText(info->file_size).c_str(),
                Count(info->PieceCount(), "piece", "pieces").c_str(),
                SizeText(info->piece_size).c_str(), info->chunk_pieces,
                SizeText(static_cast<std::uint64_t>(info->piece_size) * info->chunk_pieces).c_str());
  } else {
    std::printf("%-10sunknown (its info file cannot be read)\n", "size");
  }
  if (view.state != FileState::kEmpty) {
    std::printf("%-10s%u present of %u, %u valid\n", "pieces", view.present, view.pieces,
                view.valid);
  }
  std::printf("%-10s%s: %s\n", "state", StateName(view.state), StateMeaning(view.state));
  if (view.state == FileState::kEmpty) return;
  std::printf("%-10s%s\n", "last use", info ? TimeText(info->last_use, true).c_str() : "-");
  const std::vector<std::string> map = PieceMap(one.have, one.valid, OutputWidth() - 10);
  for (std::size_t i = 0; i < map.size(); ++i) {
    std::printf("%-10s%s\n", i == 0 ? "map" : "", map[i].c_str());
  }
}

}  // namespace

int RunList(const GlobalOptions& global, bool json) {
  Session session;
  Cache cache;
  if (int rc = OpenCache(session, global, Access::kLook, &cache); rc != kExitOk) return rc;
  Look look;
  if (int rc = LookAtCache(session, global, cache, &look); rc != kExitOk) return rc;
  const std::vector<CachedFile>& files = look.survey.files;
  if (json) {
    nlohmann::ordered_json doc;
    doc["cache"] = cache.dir;
    doc["exists"] = cache.exists;
    AddLimitJson(cache, &doc);
    doc["total"] = {{"files", files.size()}, {"bytes", TotalBytes(files)}};
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const CachedFile& file : files) list.push_back(FileJson(file));
    doc["files"] = list;
    doc["evicted"] = EvictedJson(look.evictions);
    doc["dropped"] = DroppedJson(look.survey.dropped);
    PrintJson(doc);
  } else {
    PrintListing(cache, files, "");
  }
  return FinishOutput();
}

int RunShow(const GlobalOptions& global, const std::string& key_text, bool json) {
  FileHash key{};
  if (!ParseKeyArgument(key_text, &key)) return kExitBadKey;
  Session session;
  Cache cache;
  if (int rc = OpenCache(session, global, Access::kLook, &cache); rc != kExitOk) return rc;
  std::optional<OneFile> looked = LookAtFile(session, cache, key);
  if (!looked) return Interrupted(session);
  OneFile& one = *looked;
  if (!one.found) {
    if (!SameKey(key, quorbel::host::EmptyContentKey())) {
      PrintError("%s is not in the cache %s%s", KeyToText(key).c_str(), cache.dir.c_str(),
                 cache.exists ? "" : " (there is no cache directory there)");
      return kExitNotCached;
    }
    // The empty content needs no storage; its key alone gives it, as get does.
    one.file.view = EmptyContentView(key);
  }
  std::optional<Evictions> evictions;
  if (global.size && one.found) {
    evictions = ApplyLimit(session, *cache.limit, {KnownFile{key, one.file.info}});
    if (!evictions) return Interrupted(session);
  }
  session.Stop();
  if (evictions) ReportEvictions(*evictions);
  if (json) {
    nlohmann::ordered_json doc;
    doc["cache"] = cache.dir;
    const nlohmann::ordered_json file = FileJson(one.file);
    for (auto it = file.begin(); it != file.end(); ++it) doc[it.key()] = it.value();
    if (one.file.view.state == FileState::kEmpty) doc["size"] = 0;
    doc["evicted"] = EvictedJson(evictions);
    PrintJson(doc);
  } else {
    PrintShow(one);
  }
  return FinishOutput();
}

int RunStats(const GlobalOptions& global, bool json) {
  Session session;
  Cache cache;
  if (int rc = OpenCache(session, global, Access::kLook, &cache); rc != kExitOk) return rc;
  Look look;
  if (int rc = LookAtCache(session, global, cache, &look); rc != kExitOk) return rc;
  const std::vector<CachedFile>& files = look.survey.files;
  const std::uint64_t bytes = TotalBytes(files);
  const FileState states[] = {FileState::kVerified, FileState::kIncomplete,
                              FileState::kFailedCheck, FileState::kUnusable};
  std::size_t counts[4] = {};
  const CachedFile* oldest = nullptr;
  const CachedFile* newest = nullptr;
  for (const CachedFile& file : files) {
    for (int i = 0; i < 4; ++i) counts[i] += file.view.state == states[i] ? 1 : 0;
    if (!file.info) continue;
    if (oldest == nullptr || file.info->last_use < oldest->info->last_use) oldest = &file;
    if (newest == nullptr || file.info->last_use > newest->info->last_use) newest = &file;
  }
  if (json) {
    nlohmann::ordered_json doc;
    doc["cache"] = cache.dir;
    doc["exists"] = cache.exists;
    doc["files"] = files.size();
    doc["bytes"] = bytes;
    AddLimitJson(cache, &doc);
    doc["use"] = cache.limit && cache.limit->bytes != 0
                     ? nlohmann::ordered_json(static_cast<double>(bytes) /
                                              static_cast<double>(cache.limit->bytes))
                     : nullptr;
    nlohmann::ordered_json by_state;
    for (int i = 0; i < 4; ++i) by_state[StateName(states[i])] = counts[i];
    doc["states"] = by_state;
    doc["oldest_use"] = oldest ? nlohmann::ordered_json(oldest->info->last_use) : nullptr;
    doc["newest_use"] = newest ? nlohmann::ordered_json(newest->info->last_use) : nullptr;
    doc["evicted"] = EvictedJson(look.evictions);
    doc["dropped"] = DroppedJson(look.survey.dropped);
    PrintJson(doc);
    return FinishOutput();
  }
  std::string by_state;
  for (int i = 0; i < 4; ++i) {
    if (counts[i] == 0) continue;
    by_state += (by_state.empty() ? ": " : ", ") + std::to_string(counts[i]) + " " + StateName(states[i]);
  }
  std::printf("%-12s%s\n", "cache", cache.dir.c_str());
  std::printf("%-12s%zu%s\n", "files", files.size(), by_state.c_str());
  std::printf("%-12s%s\n", "size", SizeText(bytes).c_str());
  std::printf("%-12s%s\n", "limit", LimitLine(cache, bytes).c_str());
  for (const auto& [label, file] : {std::make_pair("oldest use", oldest), std::make_pair("newest use", newest)}) {
    if (file == nullptr) {
      std::printf("%-12s-\n", label);
    } else {
      std::printf("%-12s%s  %s\n", label, TimeText(file->info->last_use, true).c_str(),
                  KeyToText(file->view.key).c_str());
    }
  }
  return FinishOutput();
}

}  // namespace qbcli
