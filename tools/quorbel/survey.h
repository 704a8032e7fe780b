// What a command learns of the whole cache, and what the cache evicted while it ran.
//
// The cache keeps its size limit after every batch of requests, and tells each
// eviction by a record (EVENT_FILE_EVICTED, interface 6) that the session keeps.
// Every session starts with no limit in force (cache_access.h), so a survey sees every
// file the scan brings in; a command then puts its limit in force with ApplyLimit,
// and waits until the cache has kept it to say what went.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache_access.h"
#include "host_session.h"
#include "quorbel/host/cache_directory.h"
#include "view.h"

namespace qbcli {

using quorbel::host::InfoHeader;

// One file of the cache: its bitmaps as the library reports them, and the leading
// fields of its info file (absent when that cannot be read).
struct CachedFile {
  FileView view;
  std::optional<InfoHeader> info;
  std::string name;  // the name it was put or fetched under; empty when unknown
};

// A key the directory named that the scan did not bring in: the library could not
// open it, and the scan removed its entries (or left them, when they cannot be
// removed).
struct DroppedEntry {
  FileHash key{};
  std::string reason;
  bool removed = false;
};

struct Survey {
  std::vector<CachedFile> files;      // key order
  std::vector<DroppedEntry> dropped;  // key order
};

// Why the library's scan does not open a key the directory names (the helper's
// survey of it).
std::string DropReason(const quorbel::host::StoredKey& key);

// Lists the cache (the library's scan of the directory) and asks each file's have
// bitmap. nullopt on a signal.
std::optional<Survey> SurveyCache(Session& session, const std::string& dir);

// One file (the table holds nothing else yet): its bitmaps and its info file's fields.
// nullopt on a signal; view.state is kUnusable and found false when it is not there,
// as in a cache whose directory is missing (then nothing is asked).
struct OneFile {
  bool found = false;
  CachedFile file;
  CBitmapFlags have;
  CBitmapFlags valid;
};
std::optional<OneFile> LookAtFile(Session& session, const Cache& cache, const FileHash& key);

// Files known before some work, to tell afterwards which of them went.
struct KnownFile {
  FileHash key{};
  std::optional<InfoHeader> info;
};
std::vector<KnownFile> KnownFiles(const std::vector<CachedFile>& files);
// The files of known that are not among gone.
std::vector<KnownFile> StillThere(const std::vector<KnownFile>& known,
                                  const std::vector<KnownFile>& gone);

struct Evictions {
  CacheLimit limit;
  std::vector<KnownFile> files;
};

// Puts limit in force and waits until the cache has kept it; returns what it evicted
// (known gives what else is known of those files). Files the table does not hold stay
// out of it, and so out of reach of the limit. nullopt on a signal.
std::optional<Evictions> ApplyLimit(Session& session, const CacheLimit& limit,
                                    const std::vector<KnownFile>& known);
// What the cache evicted since the limit was put in force (after work that added
// files, like a put), in the order it evicted them; known gives what else is known of
// them. nullopt on a signal.
std::optional<std::vector<KnownFile>> EvictedNow(Session& session,
                                                  const std::vector<KnownFile>& known);
// Adds what the cache evicted since evictions was made (or last added to) to it; on a
// signal nothing is added.
void AddEvictions(Session& session, const std::vector<KnownFile>& known,
                  Evictions* evictions);

// Remembers that key was cached under name (its base name is kept), for ls to show
// (quorbel/host/cache_names.h); the names of files other than key and those in keep
// are left out. Only while the session holds the directory. A failure is a note: the
// file is cached all the same.
void RememberName(const std::string& dir, const FileHash& key, const std::string& name,
                  const std::vector<KnownFile>& keep);
// Leaves the names of the files in gone out (they were removed).
void ForgetNames(const std::string& dir, const std::vector<KnownFile>& gone);

// Notes on standard error: what was evicted, and for which limit; what the scan
// dropped.
void ReportEvictions(const Evictions& evictions);
void ReportDropped(const std::vector<DroppedEntry>& dropped);

// "600 MiB (the default; none stored), 12.5% used", or why the limit is unknown.
std::string LimitLine(const Cache& cache, std::uint64_t bytes);
// The table of `quorbel ls` (two lines of totals, then one line per file), each line
// starting with indent, within the width of standard output: keys are cut to a
// prefix that tells them apart (12 digits at least) unless whole keys fit, names to
// what is left.
void PrintListing(const Cache& cache, const std::vector<CachedFile>& files, const char* indent);

// The sum of the sizes of files (those whose info file could not be read count 0).
std::uint64_t TotalBytes(const std::vector<CachedFile>& files);
std::uint64_t TotalBytes(const std::vector<KnownFile>& files);

// JSON of a file; of one in brief (key, name when known, size, last use); of
// evictions ("evicted"); of an entry the cache cannot open (key, reason and a flag
// named flag_name: whether it was, or will be, removed); of dropped entries; of a
// limit.
nlohmann::ordered_json FileJson(const CachedFile& file);
nlohmann::ordered_json BriefJson(const FileHash& key, const std::optional<InfoHeader>& info,
                                 const std::string* name);
nlohmann::ordered_json EvictedJson(const std::optional<Evictions>& evictions);
nlohmann::ordered_json EntryJson(const FileHash& key, const std::string& reason,
                                 const char* flag_name, bool flag);
nlohmann::ordered_json DroppedJson(const std::vector<DroppedEntry>& dropped);
void AddLimitJson(const Cache& cache, nlohmann::ordered_json* doc);

}  // namespace qbcli
