// `quorbel ls`, `show` and `stats`: what the cache holds, as its files say, read
// without the directory's lock (saved_view.h). They change nothing, evict nothing
// (--size only sets the limit they measure against), and work while a host or a fetch
// uses the cache.
#include <algorithm>
#include <cstdio>

#include "cache_access.h"
#include "command_support.h"
#include "commands.h"
#include "exit_codes.h"
#include "output.h"
#include "quorbel/host/content_key.h"
#include "saved_view.h"
#include "survey.h"
#include "units.h"

namespace qbcli {
namespace {

// "in use by process 4242: ..." below a listing, when another process holds the cache.
void PrintHolder(const Holder& holder, const char* label) {
  if (!holder.held) return;
  // A pid of 0 means the holder is known to exist but not which process it is.
  const std::string who =
      holder.pid != 0 ? "process " + std::to_string(holder.pid) : std::string("another process");
  std::printf("%sin use by %s: shown as its files were last saved\n", label, who.c_str());
}

// Both keys are written whatever the holder's state. in_use_by is null when nobody holds the cache
// and also when the holder's pid is 0, so in_use alone tells whether it is held.
void AddHolderJson(const Holder& holder, nlohmann::ordered_json* doc) {
  (*doc)["in_use"] = holder.held;
  (*doc)["in_use_by"] = holder.held && holder.pid != 0 ? nlohmann::ordered_json(holder.pid)
                                                       : nullptr;
}

nlohmann::ordered_json UnopenableJson(const std::vector<UnopenableEntry>& entries) {
  // Created as an array explicitly, so that no entries gives [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const UnopenableEntry& entry : entries) {
    list.push_back(EntryJson(entry.key, entry.reason, "scan_removes", entry.scan_removes));
  }
  return list;
}

// Notes on what the view could not show.
void ReportView(const SavedView& view) {
  // One note per entry: scan_removes decides whether the reader is told that a later scan deletes
  // it or that it stays.
  for (const UnopenableEntry& entry : view.unopenable) {
    PrintNote("the cache cannot open %s (%s); %s", KeyToText(entry.key).c_str(),
              entry.reason.c_str(),
              entry.scan_removes ? "its next scan (verify, put, fetch) removes it"
                                 : "its entries stay as they are");
  }
  if (!view.names_error.empty()) {
    PrintNote("the names the files were cached under are not shown: %s", view.names_error.c_str());
  }
}

// Locates the cache and reads it. Returns kExitOk or the exit code.
int ReadCache(const GlobalOptions& global, Cache* cache, SavedView* view) {
  // The locating code's exit code is passed on unchanged, so callers return whatever this function
  // gives them before they print any result.
  if (int rc = LocateCache(global, Access::kLook, cache); rc != kExitOk) return rc;
  // A missing directory is only worth a note here: reading goes on and the caller still prints its
  // listing or totals. RunShow treats it differently, since a key asked for by name then ends in
  // kExitNotCached.
  if (!cache->exists) {
    PrintNote("there is no cache directory at %s (put creates it)", cache->dir.c_str());
  }
  if (!ReadSavedView(*cache, view)) return kExitCacheDir;
  ReportView(*view);
  return kExitOk;
}

// Prints one file as lines with a label column of 10. The info may be missing: the size line is
// then left out and the last use is "-", while the piece counts and the state come from the view
// and are still shown.
void PrintShow(const SavedFile& one, const Holder& holder) {
  const FileView& view = one.file.view;
  const auto& info = one.file.info;
  // The floor of 40 keeps the unsigned width - 10 below from wrapping around on a very narrow
  // terminal, and leaves the map at least 30 columns.
  const std::size_t width = static_cast<std::size_t>(std::max(OutputWidth(), 40));
  std::printf("%-10s%s\n", "key", KeyToText(view.key).c_str());
  if (!one.file.name.empty()) {
    std::printf("%-10s%s\n", "name", FitText(one.file.name, width - 10).c_str());
  }
  if (view.state == FileState::kEmpty) {
    std::printf("%-10s0 bytes, no pieces\n", "size");
  } else if (info) {
    // The chunk size is multiplied in 64 bits: pieces of 1 MiB at 4096 to a chunk make 4 GiB,
    // which 32 bits cannot hold.
    std::printf("%-10s%s in %s of %s, checked in chunks of %u (%s)\n", "size",
                SizeText(info->file_size).c_str(),
                Count(info->PieceCount(), "piece", "pieces").c_str(),
                SizeText(info->piece_size).c_str(), info->chunk_pieces,
                SizeText(static_cast<std::uint64_t>(info->piece_size) * info->chunk_pieces).c_str());
  }
  if (view.state != FileState::kEmpty) {
    std::printf("%-10s%u present of %u, %u valid\n", "pieces", view.present, view.pieces,
                view.valid);
  }
  // Both prefixes are 10 characters wide, so wrapped lines of the meaning continue under its first
  // word.
  std::fputs(WrapText("state     ", std::string(10, ' '),
                      std::string(StateName(view.state)) + ": " + StateMeaning(view.state), width)
                 .c_str(),
             stdout);
  // The empty content has no pieces and needs no storage, so the last use, the holder and the map
  // are all left out for it.
  if (view.state == FileState::kEmpty) return;
  std::printf("%-10s%s\n", "last use", info ? TimeText(info->last_use, true).c_str() : "-");
  PrintHolder(holder, "          ");
  const std::vector<std::string> map =
      PieceMap(one.have, one.valid, static_cast<int>(width) - 10);
  for (std::size_t i = 0; i < map.size(); ++i) {
    std::printf("%-10s%s\n", i == 0 ? "map" : "", map[i].c_str());
  }
}

}  // namespace

// Reads the whole view first, then prints it as one JSON document or as a listing with the
// holder's line below. A failure to read returns before anything goes to stdout from here.
int RunList(const GlobalOptions& global, bool json) {
  Cache cache;
  SavedView view;
  if (int rc = ReadCache(global, &cache, &view); rc != kExitOk) return rc;
  const std::vector<CachedFile>& files = view.files;
  if (json) {
    nlohmann::ordered_json doc;
    doc["cache"] = cache.dir;
    doc["exists"] = cache.exists;
    AddHolderJson(view.holder, &doc);
    AddLimitJson(cache, &doc);
    // nlohmann turns a list of pairs that each start with a string into an object, so this is
    // {"files": n, "bytes": m} and not nested arrays.
    doc["total"] = {{"files", files.size()}, {"bytes", TotalBytes(files)}};
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const CachedFile& file : files) list.push_back(FileJson(file));
    doc["files"] = list;
    doc["unopenable"] = UnopenableJson(view.unopenable);
    // Present only when the names could not be read, so its absence means that the names in the
    // list are complete.
    if (!view.names_error.empty()) doc["names_error"] = view.names_error;
    PrintJson(doc);
  } else {
    PrintListing(cache, files, "");
    PrintHolder(view.holder, "");
  }
  return FinishOutput();
}

// Reads just the one file instead of the whole view, so ReportView's notes do not appear. What was
// found decides the exit code, and only the found file and the empty content get past the switch.
int RunShow(const GlobalOptions& global, const std::string& key_text, bool json) {
  Cache cache;
  if (int rc = LocateCache(global, Access::kLook, &cache); rc != kExitOk) return rc;
  std::vector<FileHash> keys;
  if (int rc = ResolveKeyArguments(cache, {key_text}, &keys); rc != kExitOk) return rc;
  // One argument goes in, and front() relies on a successful ResolveKeyArguments having put at
  // least one key in the list.
  const FileHash key = keys.front();
  SavedFile one = ReadSavedFile(cache, key);
  // The empty content needs no storage (the info file an empty put leaves is never
  // opened again); its key alone gives it, as get does.
  if (SameKey(key, quorbel::host::EmptyContentKey())) one.found = SavedFile::Found::kNo;
  // The empty content always arrives here as kNo and leaves with a view made from its key, even
  // when there is no cache directory. Any other key under kNo is an error.
  switch (one.found) {
    case SavedFile::Found::kYes:
      break;
    case SavedFile::Found::kNo:
      if (SameKey(key, quorbel::host::EmptyContentKey())) {
        one.file.view = EmptyContentView(key);
        break;
      }
      PrintError("%s is not in the cache %s%s", KeyToText(key).c_str(), cache.dir.c_str(),
                 cache.exists ? "" : " (there is no cache directory there)");
      return kExitNotCached;
    case SavedFile::Found::kUnopenable:
      PrintError("%s is not in the cache %s: the cache cannot open it (%s)",
                 KeyToText(key).c_str(), cache.dir.c_str(), one.reason.c_str());
      return kExitNotCached;
    // A failed read says nothing about whether the file is cached, so it gets kExitCacheFailed and
    // not the kExitNotCached of the cases above.
    case SavedFile::Found::kUnreadable:
      PrintError("cannot read the info file of %s in %s: %s", KeyToText(key).c_str(),
                 cache.dir.c_str(), one.reason.c_str());
      return kExitCacheFailed;
  }
  const Holder holder = cache.exists ? FindHolder(cache.dir) : Holder();
  if (json) {
    nlohmann::ordered_json doc;
    doc["cache"] = cache.dir;
    AddHolderJson(holder, &doc);
    const nlohmann::ordered_json file = FileJson(one.file);
    // The file's fields are lifted to the top level of the document, after cache and the holder's
    // keys. A field with the same name as one of those would overwrite it.
    for (auto it = file.begin(); it != file.end(); ++it) doc[it.key()] = it.value();
    // Set from the state rather than from an info file, which the empty content need not have.
    if (one.file.view.state == FileState::kEmpty) doc["size"] = 0;
    PrintJson(doc);
  } else {
    PrintShow(one, holder);
  }
  return FinishOutput();
}

// One pass over the files collects the counts per state and the oldest and newest use; the JSON
// and the text are then both made from these.
int RunStats(const GlobalOptions& global, bool json) {
  Cache cache;
  SavedView view;
  if (int rc = ReadCache(global, &cache, &view); rc != kExitOk) return rc;
  const std::vector<CachedFile>& files = view.files;
  const std::uint64_t bytes = TotalBytes(files);
  // counts[i] belongs to states[i], and this order is also the order of the output. The 4 is
  // repeated in the array below and in three loops, so a further state has to be added to all of
  // them.
  const FileState states[] = {FileState::kVerified, FileState::kIncomplete,
                              FileState::kFailedCheck, FileState::kUnusable};
  std::size_t counts[4] = {};
  // These point into view.files, which must not change while they are used. They stay null when no
  // file has a readable info.
  const CachedFile* oldest = nullptr;
  const CachedFile* newest = nullptr;
  for (const CachedFile& file : files) {
    for (int i = 0; i < 4; ++i) counts[i] += file.view.state == states[i] ? 1 : 0;
    if (!file.info) continue;
    // The comparisons are strict, so among equal times the first file wins: with last uses 50, 20
    // and 20, oldest is the second file and newest the first. A single file is both.
    if (oldest == nullptr || file.info->last_use < oldest->info->last_use) oldest = &file;
    if (newest == nullptr || file.info->last_use > newest->info->last_use) newest = &file;
  }
  if (json) {
    nlohmann::ordered_json doc;
    doc["cache"] = cache.dir;
    doc["exists"] = cache.exists;
    AddHolderJson(view.holder, &doc);
    doc["files"] = files.size();
    doc["bytes"] = bytes;
    AddLimitJson(cache, &doc);
    // A fraction, not a percentage: 3 GiB under a limit of 4 GiB gives 0.75, and a cache over its
    // limit gives more than 1. Null without a limit, or with one of 0, which cannot be divided by.
    doc["use"] = cache.limit && cache.limit->bytes != 0
                     ? nlohmann::ordered_json(static_cast<double>(bytes) /
                                              static_cast<double>(cache.limit->bytes))
                     : nullptr;
    nlohmann::ordered_json by_state;
    // States with a count of 0 are kept here, so that a script finds the same keys each time; the
    // text below drops them.
    for (int i = 0; i < 4; ++i) by_state[StateName(states[i])] = counts[i];
    doc["states"] = by_state;
    doc["oldest_use"] = oldest ? nlohmann::ordered_json(oldest->info->last_use) : nullptr;
    doc["newest_use"] = newest ? nlohmann::ordered_json(newest->info->last_use) : nullptr;
    doc["unopenable"] = UnopenableJson(view.unopenable);
    PrintJson(doc);
    return FinishOutput();
  }
  std::string by_state;
  for (int i = 0; i < 4; ++i) {
    if (counts[i] == 0) continue;
    // The first state opens with a colon and the rest with commas, to follow the file count
    // directly. With no files the string stays empty and the line is just 0.
    by_state += (by_state.empty() ? ": " : ", ") + std::to_string(counts[i]) + " " + StateName(states[i]);
  }
  // At least 40, so that the unsigned width - 12 for the path cannot wrap around.
  const std::size_t width = static_cast<std::size_t>(std::max(OutputWidth(), 40));
  std::printf("%-12s%s\n", "cache", FitPath(cache.dir, width - 12).c_str());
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
  // Twelve spaces put the line under the values, whose labels are 12 wide here and 10 in
  // PrintShow.
  PrintHolder(view.holder, "            ");
  return FinishOutput();
}

}  // namespace qbcli
