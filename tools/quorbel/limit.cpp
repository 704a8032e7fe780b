// `quorbel limit [SIZE]`: the size limit kept with the cache, shown or stored. Storing
// one keeps the cache within it at once, and says what that evicted.
#include <cstdio>

#include "cache_access.h"
#include "command_support.h"
#include "commands.h"
#include "exit_codes.h"
#include "output.h"
#include "quorbel/host/cache_settings.h"
#include "survey.h"
#include "units.h"

namespace qbcli {

int RunLimit(const GlobalOptions& global, const LimitOptions& options) {
  const std::optional<std::uint64_t>& size = options.size;
  const bool json = options.json;
  if (global.size) {
    PrintError("--size sets a limit for one command; 'quorbel limit SIZE' stores one");
    return kExitUsage;
  }
  Session session;
  Cache cache;
  const Access access = size ? Access::kCreate : Access::kLook;
  if (int rc = OpenCache(session, global, access, &cache); rc != kExitOk) return rc;
  if (!size) {
    CacheLimit limit;
    if (!RequireLimit(cache, &limit)) return kExitCacheDir;
    session.Stop();
    if (json) {
      nlohmann::ordered_json doc;
      doc["cache"] = cache.dir;
      AddLimitJson(cache, &doc);
      PrintJson(doc);
    } else {
      std::printf("%s\n", LimitText(limit).c_str());
    }
    return FinishOutput();
  }

  std::optional<Survey> survey = SurveyCache(session, cache.dir);
  if (!survey) return Interrupted(session);
  quorbel::host::CacheSettings settings;
  settings.size_limit = *size;
  std::string error;
  if (!quorbel::host::WriteCacheSettings(cache.dir, settings, &error)) {
    PrintError("cannot store the limit: %s", error.c_str());
    return kExitCacheDir;
  }
  const std::optional<CacheLimit> previous = cache.limit;
  cache.limit = CacheLimit{*size, LimitSource::kStored};
  std::optional<Evictions> evictions =
      ApplyLimit(session, *cache.limit, KnownFiles(survey->files));
  if (!evictions) return Interrupted(session);
  session.Stop();
  ReportDropped(survey->dropped);
  ReportEvictions(*evictions);
  if (json) {
    nlohmann::ordered_json doc;
    doc["cache"] = cache.dir;
    AddLimitJson(cache, &doc);
    doc["previous_limit"] = previous ? nlohmann::ordered_json(previous->bytes) : nullptr;
    doc["evicted"] = EvictedJson(evictions);
    doc["dropped"] = DroppedJson(survey->dropped);
    PrintJson(doc);
  } else {
    std::printf("%s\n", LimitText(*cache.limit).c_str());
  }
  return FinishOutput();
}

}  // namespace qbcli
