#include "cache_access.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "exit_codes.h"
#include "host_os.h"
#include "output.h"
#include "quorbel/host/cache_owner.h"
#include "quorbel/host/cache_settings.h"
#include "units.h"

namespace qbcli {

namespace fs = std::filesystem;

namespace {

// Every module starts with this limit (the largest SetCacheSize takes), so that no
// file is evicted before the command has seen the cache and can say what went.
constexpr std::uint32_t kNoLimitMiB = 0xffffffffu;

// A refused directory is tried again when, by the time the program looks, nobody holds
// it: the holder let go in between (a short command, or another program's look at the
// lock), and the refusal says nothing about the next attempt. After this many refusals
// with the lock free each time, the refusal has another cause.
constexpr int kStartAttempts = 3;

// A test stretches the moment between a refusal and the look at who holds the
// directory: the program reads the file this variable names (a FIFO the test holds
// open) to its end first.
void PauseAfterRefusalForTesting() {
  const char* path = std::getenv("QUORBEL_CLI_PAUSE_AFTER_REFUSAL_FOR_TESTING");
  if (path == nullptr || path[0] == '\0') return;
  std::ifstream pause(path);
  std::string ignored;
  while (std::getline(pause, ignored)) {
  }
}

// Why the library refused a directory that exists: another process holds it, or it
// cannot be written, or it is not a directory. nullopt when nobody holds it now (it
// may be taken on another attempt); otherwise the exit code, the reason printed.
std::optional<int> DiagnoseRefusal(const std::string& dir, bool last_attempt) {
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  if (status.type() != fs::file_type::not_found && !fs::is_directory(status)) {
    PrintError("cannot use %s as the cache directory: it is not a directory", dir.c_str());
    return kExitCacheDir;
  }
  const quorbel::host::CacheOwner owner = quorbel::host::FindCacheOwner(dir);
  if (owner.state == quorbel::host::CacheOwner::State::kHeld) {
    const std::string who =
        owner.pid != 0 ? "process " + std::to_string(owner.pid) : std::string("another process");
    PrintError("the cache directory %s is in use by %s; one process at a time uses a cache "
               "directory: wait for it to end, or pass --cache DIR",
               dir.c_str(), who.c_str());
    return kExitCacheInUse;
  }
  const std::string why = os::WhyNotWritable(dir);
  if (!why.empty()) {
    PrintError("cannot use the cache directory %s: %s", dir.c_str(), why.c_str());
    return kExitCacheDir;
  }
  if (owner.state == quorbel::host::CacheOwner::State::kFree && !last_attempt) {
    return std::nullopt;
  }
  PrintError("the library refused the cache directory %s%s%s", dir.c_str(),
             owner.error.empty() ? "" : ": ", owner.error.c_str());
  return kExitCacheDir;
}

// The nearest existing entry above a missing path, when it is no directory: then no
// directory can be made there. Empty when the path can be created.
std::string EntryInTheWay(const std::string& missing) {
  fs::path path = fs::path(missing).parent_path();
  for (; !path.empty(); path = path.parent_path()) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) {
      if (path == path.parent_path()) break;
      continue;
    }
    return fs::is_directory(status) ? std::string() : path.string();
  }
  return std::string();
}

void ReadLimit(const GlobalOptions& global, Cache* cache) {
  if (global.size) {
    cache->limit = CacheLimit{*global.size, LimitSource::kOption};
    return;
  }
  if (!cache->exists) {
    cache->limit = CacheLimit{quorbel::host::kDefaultSizeLimit, LimitSource::kDefault};
    return;
  }
  quorbel::host::CacheSettings settings;
  std::string error;
  if (quorbel::host::ReadCacheSettings(cache->dir, &settings, &error) !=
      quorbel::host::SettingsStatus::kOk) {
    cache->limit.reset();
    cache->limit_error = "cannot read the settings file " +
                         quorbel::host::CacheSettingsPath(cache->dir) + ": " + error +
                         " ('quorbel limit SIZE' writes a new one)";
    return;
  }
  cache->limit = settings.size_limit
                     ? CacheLimit{*settings.size_limit, LimitSource::kStored}
                     : CacheLimit{quorbel::host::kDefaultSizeLimit, LimitSource::kDefault};
}

}  // namespace

std::string LimitText(const CacheLimit& limit) {
  switch (limit.source) {
    case LimitSource::kDefault: return SizeText(limit.bytes) + " (the default; none stored)";
    case LimitSource::kStored: return SizeText(limit.bytes) + " (stored)";
    case LimitSource::kOption: return SizeText(limit.bytes) + " (--size, this command only)";
  }
  return SizeText(limit.bytes);
}

const char* LimitSourceName(LimitSource source) {
  switch (source) {
    case LimitSource::kDefault: return "default";
    case LimitSource::kStored: return "stored";
    case LimitSource::kOption: return "option";
  }
  return "default";
}

int ResolveCacheDir(const GlobalOptions& global, std::string* dir) {
  fs::path path;
  const char* named = std::getenv("QUORBEL_CACHE");
  if (!global.cache.empty()) {
    path = global.cache;
  } else if (named != nullptr && named[0] != '\0') {
    path = named;
  } else {
    // Relative values of XDG_CACHE_HOME are to be ignored.
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    if (xdg != nullptr && fs::path(xdg).is_absolute()) {
      path = fs::path(xdg) / "quorbel";
    } else if (home != nullptr && home[0] != '\0') {
      path = fs::path(home) / ".cache" / "quorbel";
    } else {
      PrintError("no cache directory: set HOME, XDG_CACHE_HOME or QUORBEL_CACHE, or pass "
                 "--cache DIR");
      return kExitCacheDir;
    }
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) {
    PrintError("cannot use the cache directory %s: %s", path.string().c_str(),
               ec.message().c_str());
    return kExitCacheDir;
  }
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\') &&
         !(text.size() == 3 && text[1] == ':')) {
    text.pop_back();
  }
  *dir = text;
  return kExitOk;
}

int LocateCache(const GlobalOptions& global, Access access, Cache* cache) {
  if (int rc = ResolveCacheDir(global, &cache->dir); rc != kExitOk) return rc;
  std::error_code ec;
  const fs::file_status status = fs::status(cache->dir, ec);
  if (status.type() == fs::file_type::not_found) {
    // Missing, or under something that is no directory (a path under a regular file
    // reads as missing too): only the first can become a cache directory.
    if (const std::string in_the_way = EntryInTheWay(cache->dir); !in_the_way.empty()) {
      PrintError("%s the cache directory %s: %s is not a directory",
                 access == Access::kLook ? "cannot use" : "cannot create", cache->dir.c_str(),
                 in_the_way.c_str());
      return kExitCacheDir;
    }
    if (access == Access::kLook) {
      cache->exists = false;
      ReadLimit(global, cache);
      return kExitOk;
    }
    fs::create_directories(cache->dir, ec);
    if (ec) {
      PrintError("cannot create the cache directory %s: %s", cache->dir.c_str(),
                 ec.message().c_str());
      return kExitCacheDir;
    }
  } else if (ec) {
    PrintError("cannot use the cache directory %s: %s", cache->dir.c_str(), ec.message().c_str());
    return kExitCacheDir;
  } else if (!fs::is_directory(status)) {
    PrintError("cannot use %s as the cache directory: it is not a directory",
               cache->dir.c_str());
    return kExitCacheDir;
  }
  cache->exists = true;
  ReadLimit(global, cache);
  return kExitOk;
}

int OpenCache(Session& session, const GlobalOptions& global, Access access, Cache* cache) {
  if (int rc = LocateCache(global, access, cache); rc != kExitOk) return rc;
  if (!cache->exists) return kExitOk;
  for (int attempt = 1;; ++attempt) {
    std::string error;
    const StartError started = session.Start(global.library, cache->dir, kNoLimitMiB, &error);
    if (started == StartError::kNone) break;
    if (started == StartError::kLibrary) {
      PrintError("%s", error.c_str());
      return kExitLibrary;
    }
    PauseAfterRefusalForTesting();
    if (std::optional<int> rc = DiagnoseRefusal(cache->dir, attempt == kStartAttempts)) {
      return *rc;
    }
  }
  // Read again now that no other host can write them.
  ReadLimit(global, cache);
  return kExitOk;
}

bool RequireLimit(const Cache& cache, CacheLimit* limit) {
  if (cache.limit) {
    *limit = *cache.limit;
    return true;
  }
  PrintError("%s", cache.limit_error.c_str());
  return false;
}

int Interrupted(Session& session) {
  session.Stop();
  PrintNote("interrupted; what was stored is kept");
  return InterruptExitCode();
}

}  // namespace qbcli
