// `quorbel limit [SIZE]`: the size limit kept with the cache, shown or stored. Showing
// it reads the settings file alone, without the directory's lock. Storing one keeps the
// cache within it at once; a limit that would evict files says which first, and asks
// on a terminal (--yes elsewhere; --dry-run only shows them). A limit of 0 is refused:
// clear is the command that empties the cache.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "cache_access.h"
#include "command_support.h"
#include "commands.h"
#include "exit_codes.h"
#include "host_os.h"
#include "output.h"
#include "quorbel/host/cache_settings.h"
#include "saved_view.h"
#include "survey.h"
#include "units.h"

namespace qbcli {
namespace {

// The files a limit of limit bytes makes the cache evict, in the order it evicts them:
// the least recently used first (a last use later than now counts as now, as the
// cache counts it), ties in key order, until the rest fits. Files whose info file
// could not be read count 0 bytes and go last.
std::vector<CachedFile> WouldEvict(std::vector<CachedFile> files, std::uint64_t limit) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  auto use = [now](const CachedFile& file) {
    return file.info ? std::min(file.info->last_use, now) : now;
  };
  std::stable_sort(files.begin(), files.end(), [&](const CachedFile& a, const CachedFile& b) {
    return use(a) < use(b);  // files come in key order: ties stay so
  });
  std::uint64_t total = TotalBytes(files);
  std::vector<CachedFile> evicted;
  for (const CachedFile& file : files) {
    if (total <= limit) break;
    total -= file.info ? file.info->file_size : 0;
    evicted.push_back(file);
  }
  return evicted;
}

// "2 MiB would evict 2 of 3 files, 1.8 MiB of 2.6 MiB:", then a line per file in the
// order they would go (indented by two spaces, its name cut to width).
std::vector<std::string> EvictionLines(std::uint64_t limit, const std::vector<CachedFile>& all,
                                       const std::vector<CachedFile>& evicted,
                                       std::size_t width) {
  std::vector<std::string> lines;
  lines.push_back(SizeText(limit) + " would evict " + std::to_string(evicted.size()) + " of " +
                  Count(all.size(), "file", "files") + ", " + SizeText(TotalBytes(evicted)) +
                  " of " + SizeText(TotalBytes(all)) + ":");
  for (const CachedFile& file : evicted) {
    std::string line = "  " + KeyToText(file.view.key) + "  " +
                       (file.info ? SizeText(file.info->file_size) : std::string("?")) + "  " +
                       (file.info ? TimeText(file.info->last_use, false) : std::string("-"));
    if (!file.name.empty() && line.size() + 4 < width) {
      line += "  " + FitText(file.name, width - line.size() - 2);
    }
    lines.push_back(line);
  }
  return lines;
}

nlohmann::ordered_json FilesJson(const std::vector<CachedFile>& files) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const CachedFile& file : files) {
    list.push_back(BriefJson(file.view.key, file.info, &file.name));
  }
  return list;
}

int ShowLimit(const GlobalOptions& global, const LimitOptions& options) {
  Cache cache;
  if (int rc = LocateCache(global, Access::kLook, &cache); rc != kExitOk) return rc;
  CacheLimit limit;
  if (!RequireLimit(cache, &limit)) return kExitCacheDir;
  if (options.json) {
    nlohmann::ordered_json doc;
    doc["cache"] = cache.dir;
    AddLimitJson(cache, &doc);
    PrintJson(doc);
  } else {
    std::printf("%s\n", LimitText(limit).c_str());
  }
  return FinishOutput();
}

// What SIZE would evict, read without the directory's lock; nothing is changed.
int DryRun(const GlobalOptions& global, const LimitOptions& options) {
  Cache cache;
  if (int rc = LocateCache(global, Access::kLook, &cache); rc != kExitOk) return rc;
  SavedView view;
  if (!ReadSavedView(cache, &view)) return kExitCacheDir;
  const std::vector<CachedFile> evicted = WouldEvict(view.files, *options.size);
  if (options.json) {
    nlohmann::ordered_json doc;
    doc["cache"] = cache.dir;
    AddLimitJson(cache, &doc);
    doc["new_limit"] = *options.size;
    doc["would_evict"] = FilesJson(evicted);
    PrintJson(doc);
  } else if (evicted.empty()) {
    std::printf("%s would evict nothing: the cache holds %s\n", SizeText(*options.size).c_str(),
                SizeText(TotalBytes(view.files)).c_str());
  } else {
    const auto width = static_cast<std::size_t>(OutputWidth());
    const std::vector<std::string> lines = EvictionLines(*options.size, view.files, evicted, width);
    std::fputs(WrapText("", "", lines.front(), width).c_str(), stdout);
    for (std::size_t i = 1; i < lines.size(); ++i) std::printf("%s\n", lines[i].c_str());
  }
  return FinishOutput();
}

}  // namespace

int RunLimit(const GlobalOptions& global, const LimitOptions& options) {
  if (global.size) {
    PrintError("--size sets a limit for one command; 'quorbel limit SIZE' stores one");
    return kExitUsage;
  }
  if (!options.size) {
    if (options.dry_run || options.yes) {
      PrintError("%s goes with a SIZE to store", options.dry_run ? "--dry-run" : "--yes");
      return kExitUsage;
    }
    return ShowLimit(global, options);
  }
  if (*options.size == 0) {
    PrintError("a limit of 0 would evict every file; 'quorbel clear' removes every file (and "
               "keeps the stored limit)");
    return kExitUsage;
  }
  if (options.dry_run) return DryRun(global, options);

  Session session;
  Cache cache;
  if (int rc = OpenCache(session, global, Access::kCreate, &cache); rc != kExitOk) return rc;
  std::optional<Survey> survey = SurveyCache(session, cache.dir);
  if (!survey) return Interrupted(session);
  ReportDropped(survey->dropped);
  std::vector<CachedFile*> files;
  for (CachedFile& file : survey->files) files.push_back(&file);
  std::string names_error;
  AddNames(cache.dir, files, &names_error);
  const std::vector<CachedFile> evicted = WouldEvict(survey->files, *options.size);
  if (!evicted.empty() && !options.yes) {
    // Said whatever -q asks: it is what the question, or the refusal, is about.
    const bool ask = os::IsTerminal(0);
    const std::vector<std::string> lines =
        EvictionLines(*options.size, survey->files, evicted, 80 - 9);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i == 0 && ask) {
        PrintNoteAlways("%s", lines[i].c_str());
      } else if (i == 0) {
        PrintError("%s", lines[i].c_str());
      } else {
        PrintErrorDetail("%s", lines[i].c_str() + 2);  // the detail prefix indents
      }
    }
    if (!ask) {
      PrintErrorDetail("pass --yes to store the limit and evict them (there is no terminal "
                       "to ask on), or --dry-run to only see them");
      return kExitUsage;
    }
    if (!Confirm("store the limit " + SizeText(*options.size) + " and evict " +
                 Count(evicted.size(), "file", "files") + "?")) {
      PrintNote("nothing changed");
      return kExitOk;
    }
  }
  quorbel::host::CacheSettings settings;
  settings.size_limit = *options.size;
  std::string error;
  if (!quorbel::host::WriteCacheSettings(cache.dir, settings, &error)) {
    PrintError("cannot store the limit: %s", error.c_str());
    return kExitCacheDir;
  }
  const std::optional<CacheLimit> previous = cache.limit;
  cache.limit = CacheLimit{*options.size, LimitSource::kStored};
  std::optional<Evictions> evictions =
      ApplyLimit(session, *cache.limit, KnownFiles(survey->files));
  if (!evictions) return Interrupted(session);
  ForgetNames(cache.dir, evictions->files);
  session.Stop();
  ReportEvictions(*evictions);
  if (options.json) {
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
