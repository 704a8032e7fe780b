// Finding the cache directory, opening it (a session of the library on it), and the
// size limit a command keeps the cache within.
//
// Looking (ls, show, stats, get, verify, rm, clear, limit without a size) never
// creates a directory: a cache directory that is not there is an empty cache. Only
// put, fetch, demo and limit SIZE create one. ls, show, stats and limit without a size
// only locate the directory; the others take it, one process at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands.h"
#include "host_session.h"

namespace qbcli {

enum class LimitSource { kDefault, kStored, kOption };

struct CacheLimit {
  std::uint64_t bytes = 0;
  LimitSource source = LimitSource::kDefault;
};

// "600 MiB (the default; none stored)", "1 GiB (stored)", "2 MiB (--size, this command
// only)".
std::string LimitText(const CacheLimit& limit);
// "default", "stored", "option": the JSON "limit_source".
const char* LimitSourceName(LimitSource source);

struct Cache {
  std::string dir;
  // False when looking at a directory that is not there: no session was started.
  bool exists = false;
  // --size, else the limit stored in the directory, else the default. Empty when the
  // stored settings cannot be read; limit_error says why.
  std::optional<CacheLimit> limit;
  std::string limit_error;
};

enum class Access {
  kLook,    // a missing directory is an empty cache, left missing
  kCreate,  // the directory is created when missing
};

// --cache, else $QUORBEL_CACHE, else $XDG_CACHE_HOME/quorbel, else ~/.cache/quorbel,
// as an absolute path.
// On failure prints the reason and returns the exit code; kExitOk otherwise.
int ResolveCacheDir(const GlobalOptions& global, std::string* dir);

// Resolves the directory, creates it when missing for kCreate, and reads the stored
// settings, without taking the directory: what the commands that only read it need
// (saved_view.h). On failure prints the reason and returns the exit code.
int LocateCache(const GlobalOptions& global, Access access, Cache* cache);

// Resolves the directory and, unless it is missing and only looked at, starts session
// on it with no size limit in force (the commands that keep the cache within its
// limit apply it themselves, see survey.h), then reads the stored settings while the
// session holds the directory. On failure prints the reason (the owner's process id
// when another process holds the directory) and returns the exit code.
int OpenCache(Session& session, const GlobalOptions& global, Access access, Cache* cache);

// The limit for a command that keeps the cache within it; prints the reason and
// returns false when the stored settings cannot be read.
bool RequireLimit(const Cache& cache, CacheLimit* limit);

// The exit code of a command whose wait was cut short by a signal; stops the session.
int Interrupted(Session& session);

}  // namespace qbcli
