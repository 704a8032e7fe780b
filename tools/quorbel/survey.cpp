/*
 * Joins what the library reports with what the directory shows, and turns the result into
 * listings, notes and JSON. SurveyCache reads the directory, then has the library list its files,
 * and the difference becomes the dropped entries. Deletions and evictions travel as KnownFile
 * lists, a key with its header, which also serve to keep the stored names in step. Functions that
 * wait on the session return nullopt when the wait is cut short, and their callers stop there. The
 * printing and JSON functions only read what they are given.
 */
#include "survey.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "command_support.h"
#include "output.h"
#include "quorbel/host/cache_names.h"
#include "units.h"

namespace qbcli {

namespace {

using quorbel::host::InfoStatus;

std::optional<InfoHeader> ReadInfo(const std::string& dir, const FileHash& key,
                                   std::string* error) {
  InfoHeader header;
  if (quorbel::host::ReadInfoHeader(dir, key, &header, error) != InfoStatus::kOk) {
    return std::nullopt;
  }
  return header;
}

// symlink_status makes a dangling link count as an entry, and a path that cannot be examined
// counts as present too, so no removal is reported without proof.
bool EntryExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() !=
         std::filesystem::file_type::not_found;
}

std::string UseText(const std::optional<InfoHeader>& info) {
  return info ? TimeText(info->last_use, false) : "last use unknown";
}

std::string SizeOf(const std::optional<InfoHeader>& info) {
  return info ? SizeText(info->file_size) : "size unknown";
}

}  // namespace

// The order of the tests matters: a link is named first whatever the info file says, then a lone
// data file, then the info file's own error. The last line is left for a key whose info file read
// well.
std::string DropReason(const quorbel::host::StoredKey& key) {
  if (key.linked) {
    return "a symbolic link sits under its name, which the cache neither follows nor removes";
  }
  if (!key.info_file && key.info_status == InfoStatus::kMissing) {
    return "a data file without its info file";
  }
  if (key.info_status != InfoStatus::kOk) return key.info_error;
  return "the cache could not open its files";
}

std::optional<Survey> SurveyCache(Session& session, const std::string& dir) {
  // The names are read from the directory: a file evicted after that would pass for
  // one the scan removed.
  if (!session.WaitForSizeLimitStep()) return std::nullopt;
  // What the directory names before the scan, read by the library's own rules, with
  // the info files' fields: the scan may remove entries it cannot open, and says
  // nothing of them.
  quorbel::host::CacheDirectorySurvey before;
  std::string error;
  // A failed reading is not fatal: before is emptied, so the library's list still comes back, with
  // headers read one by one and no dropped entries.
  if (!quorbel::host::SurveyCacheDirectory(dir, &before, &error)) {
    before = quorbel::host::CacheDirectorySurvey();
  }
  std::map<std::string, const quorbel::host::StoredKey*> stored;
  // Points into before.keys, which must stay unchanged until the loops below are done.
  for (const auto& key : before.keys) stored[KeyToText(key.key)] = &key;

  std::unique_ptr<CInfoListEvent> list =
      session.WaitFor<CInfoListEvent>(session.module()->GetFileList(0));
  if (!list) return std::nullopt;
  std::vector<std::uint32_t> have_ids;
  for (const InfoListEntry& entry : list->entries) {
    // All bitmaps are asked for before any is waited on, so the requests can overlap; have_ids[i]
    // belongs to entries[i].
    have_ids.push_back(session.module()->GetHaveBitmap(&entry.key, 0));
  }
  Survey survey;
  std::set<std::string> listed;
  for (std::size_t i = 0; i < list->entries.size(); ++i) {
    const InfoListEntry& entry = list->entries[i];
    std::unique_ptr<CInfoBitmapEvent> have = session.WaitFor<CInfoBitmapEvent>(have_ids[i]);
    if (!have) return std::nullopt;
    CachedFile file;
    // A result other than 1 gives an empty present bitmap rather than an error; the list entry's
    // own bitmap is the valid one.
    file.view = DescribeFile(entry.key, have->result == 1 ? have->bitmap : CBitmapFlags(),
                             entry.bitmap);
    auto known = stored.find(KeyToText(entry.key));
    std::string why;
    // The first reading did not name this key, so its header is read now. A key it named with a
    // bad header gets no info and shows an unknown size.
    if (known == stored.end()) {
      file.info = ReadInfo(dir, entry.key, &why);
    } else if (known->second->info_status == InfoStatus::kOk) {
      file.info = known->second->info;
    }
    survey.files.push_back(std::move(file));
    listed.insert(KeyToText(entry.key));
  }
  for (const auto& key : before.keys) {
    if (listed.count(KeyToText(key.key)) != 0) continue;
    // An empty file's info file is written and never reopened: the cache keeps no
    // empty file across runs, on purpose.
    if (key.empty_file) continue;
    DroppedEntry dropped;
    dropped.key = key.key;
    dropped.reason = DropReason(key);
    // Every entry that carried the key: "<key>x.dat" goes as "<key>.dat" does.
    dropped.removed = std::none_of(key.names.begin(), key.names.end(), [&](const std::string& name) {
      return EntryExists(dir + quorbel::host::CachePathSeparator() + name);
    });
    survey.dropped.push_back(dropped);
  }
  return survey;
}

// The header comes from the disk and the bitmaps from the library. found is the library's word
// alone: a readable info file does not make a file found.
std::optional<OneFile> LookAtFile(Session& session, const Cache& cache, const FileHash& key) {
  OneFile one;
  if (!cache.exists) {
    one.file.view = DescribeFile(key, CBitmapFlags(), CBitmapFlags());
    return one;
  }
  std::string why;
  std::optional<InfoHeader> info = ReadInfo(cache.dir, key, &why);
  std::optional<Bitmaps> bitmaps = QueryBitmaps(session, key);
  if (!bitmaps) return std::nullopt;
  one.found = bitmaps->found;
  one.file.view = DescribeFile(key, bitmaps->have, bitmaps->valid);
  one.file.info = info;
  one.have = bitmaps->have;
  one.valid = bitmaps->valid;
  return one;
}

std::vector<KnownFile> KnownFiles(const std::vector<CachedFile>& files) {
  std::vector<KnownFile> known;
  for (const CachedFile& file : files) known.push_back(KnownFile{file.view.key, file.info});
  return known;
}

// Set difference by key, in the order of known: A, B, C without B gives A, C. Keys in gone that
// known lacks change nothing.
std::vector<KnownFile> StillThere(const std::vector<KnownFile>& known,
                                  const std::vector<KnownFile>& gone) {
  std::set<std::string> gone_keys;
  for (const KnownFile& file : gone) gone_keys.insert(KeyToText(file.key));
  std::vector<KnownFile> kept;
  for (const KnownFile& file : known) {
    if (gone_keys.count(KeyToText(file.key)) == 0) kept.push_back(file);
  }
  return kept;
}

std::optional<std::vector<KnownFile>> EvictedNow(Session& session,
                                                  const std::vector<KnownFile>& known) {
  // Waiting first lets the cache finish evicting; taking the records earlier could miss files that
  // are still to go.
  if (!session.WaitForSizeLimitStep()) return std::nullopt;
  // Every eviction has been told by its record by now, in the order the cache evicted.
  std::map<std::string, const KnownFile*> by_key;
  for (const KnownFile& file : known) by_key[KeyToText(file.key)] = &file;
  std::vector<KnownFile> evicted;
  for (const quorbel::host::Session::Eviction& eviction : session.host().TakeEvictions()) {
    auto it = by_key.find(KeyToText(eviction.key));
    // Works on a copy, so known is left as it was. A key outside known is still reported, with an
    // empty header made to carry the two fields below.
    KnownFile file = it != by_key.end() ? *it->second : KnownFile{eviction.key, std::nullopt};
    if (!file.info) file.info.emplace();
    // Size and last use as the cache counted them when it evicted the file.
    file.info->file_size = eviction.file_size;
    file.info->last_use = eviction.last_use;
    evicted.push_back(std::move(file));
  }
  return evicted;
}

// Appends to what earlier calls collected; a wait cut short leaves evictions untouched and is not
// told to the caller.
void AddEvictions(Session& session, const std::vector<KnownFile>& known,
                  Evictions* evictions) {
  std::optional<std::vector<KnownFile>> evicted = EvictedNow(session, known);
  if (!evicted) return;
  evictions->files.insert(evictions->files.end(), evicted->begin(), evicted->end());
}

std::optional<Evictions> ApplyLimit(Session& session, const CacheLimit& limit,
                                    const std::vector<KnownFile>& known) {
  // The library is given whole MiB: 1073741824 bytes shifted by 20 gives 1024. The call comes
  // before EvictedNow so that the evictions it causes are in the result.
  session.module()->SetCacheSize(static_cast<std::uint32_t>(limit.bytes >> 20));
  std::optional<std::vector<KnownFile>> evicted = EvictedNow(session, known);
  if (!evicted) return std::nullopt;
  return Evictions{limit, std::move(*evicted)};
}

namespace {

// Rewrites the names the directory keeps as change makes them.
template <typename Change>
void ChangeNames(const std::string& dir, const std::string& what, Change change) {
  quorbel::host::CacheNames names;
  std::string error;
  // A list that cannot be read counts as empty, and what change makes of it is written in its
  // place. A failed write is only a note, since the cached files themselves are not affected.
  if (!quorbel::host::ReadCacheNames(dir, &names, &error)) names.clear();
  change(&names);
  if (!quorbel::host::WriteCacheNames(dir, names, &error)) {
    PrintNote("cannot %s: %s", what.c_str(), error.c_str());
  }
}

}  // namespace

// The list is rebuilt rather than added to: names of keys not in keep are dropped, so it cannot
// grow past those files and this one. The key's own name is set last and replaces an older one.
void RememberName(const std::string& dir, const FileHash& key, const std::string& name,
                  const std::vector<KnownFile>& keep) {
  std::string base = name;
  // Both separators count on every platform: in/data.pak and in\data.pak are kept as data.pak,
  // while in/ leaves nothing and is not stored.
  if (const std::size_t slash = base.find_last_of("/\\"); slash != std::string::npos) {
    base = base.substr(slash + 1);
  }
  if (base.empty()) return;
  ChangeNames(dir, "keep the name " + base + " for ls", [&](quorbel::host::CacheNames* names) {
    quorbel::host::CacheNames kept;
    for (const KnownFile& file : keep) {
      auto known = names->find(KeyToText(file.key));
      if (known != names->end()) kept.insert(*known);
    }
    kept[KeyToText(key)] = base;
    names->swap(kept);
  });
}

void ForgetNames(const std::string& dir, const std::vector<KnownFile>& gone) {
  if (gone.empty()) return;
  ChangeNames(dir, "forget the names of the removed files", [&](quorbel::host::CacheNames* names) {
    for (const KnownFile& file : gone) names->erase(KeyToText(file.key));
  });
}

void ReportEvictions(const Evictions& evictions) {
  if (evictions.files.empty()) return;
  PrintNote("evicted %s, %s, to keep the cache within its limit of %s:",
            Count(evictions.files.size(), "file", "files").c_str(),
            SizeText(TotalBytes(evictions.files)).c_str(),
            LimitText(evictions.limit).c_str());
  for (const KnownFile& file : evictions.files) {
    PrintNote("  %s  %s  %s", KeyToText(file.key).c_str(), SizeOf(file.info).c_str(),
              UseText(file.info).c_str());
  }
}

void ReportDropped(const std::vector<DroppedEntry>& dropped) {
  for (const DroppedEntry& entry : dropped) {
    PrintNote("the cache could not open %s (%s); %s", KeyToText(entry.key).c_str(),
              entry.reason.c_str(),
              entry.removed ? "its scan removed it" : "its entries are left as they are");
  }
}

std::uint64_t TotalBytes(const std::vector<CachedFile>& files) {
  std::uint64_t total = 0;
  // An unknown size adds 0, so the total covers only the files whose header was read.
  for (const CachedFile& file : files) total += file.info ? file.info->file_size : 0;
  return total;
}

std::uint64_t TotalBytes(const std::vector<KnownFile>& files) {
  std::uint64_t total = 0;
  for (const KnownFile& file : files) total += file.info ? file.info->file_size : 0;
  return total;
}

nlohmann::ordered_json FileJson(const CachedFile& file) {
  const FileView& view = file.view;
  nlohmann::ordered_json json;
  json["key"] = KeyToText(view.key);
  // An empty name becomes JSON null, as do the header fields when there is no header, so the set
  // of fields is the same for every file.
  json["name"] = file.name.empty() ? nullptr : nlohmann::ordered_json(file.name);
  json["size"] = file.info ? nlohmann::ordered_json(file.info->file_size) : nullptr;
  json["piece_size"] = file.info ? nlohmann::ordered_json(file.info->piece_size) : nullptr;
  json["chunk_pieces"] = file.info ? nlohmann::ordered_json(file.info->chunk_pieces) : nullptr;
  json["pieces"] = view.pieces;
  json["present"] = view.present;
  json["valid"] = view.valid;
  json["state"] = StateName(view.state);
  // Goes by the state, so an empty file, which has no piece to verify, counts as complete too.
  json["complete"] = view.state == FileState::kVerified || view.state == FileState::kEmpty;
  json["last_use"] = file.info ? nlohmann::ordered_json(file.info->last_use) : nullptr;
  json["have_bitmap"] = view.have_hex;
  json["valid_bitmap"] = view.valid_hex;
  return json;
}

nlohmann::ordered_json EvictedJson(const std::optional<Evictions>& evictions) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  if (!evictions) return files;
  for (const KnownFile& file : evictions->files) {
    files.push_back(BriefJson(file.key, file.info, nullptr));
  }
  return files;
}

nlohmann::ordered_json BriefJson(const FileHash& key, const std::optional<InfoHeader>& info,
                                 const std::string* name) {
  nlohmann::ordered_json json;
  json["key"] = KeyToText(key);
  // Three cases: a null pointer leaves the field out, an empty string gives null, and other text
  // is given as it is. EvictedJson uses the first.
  if (name != nullptr) json["name"] = name->empty() ? nullptr : nlohmann::ordered_json(*name);
  json["size"] = info ? nlohmann::ordered_json(info->file_size) : nullptr;
  json["last_use"] = info ? nlohmann::ordered_json(info->last_use) : nullptr;
  return json;
}

nlohmann::ordered_json EntryJson(const FileHash& key, const std::string& reason,
                                 const char* flag_name, bool flag) {
  nlohmann::ordered_json json;
  json["key"] = KeyToText(key);
  json["reason"] = reason;
  json[flag_name] = flag;
  return json;
}

nlohmann::ordered_json DroppedJson(const std::vector<DroppedEntry>& dropped) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const DroppedEntry& entry : dropped) {
    entries.push_back(EntryJson(entry.key, entry.reason, "removed", entry.removed));
  }
  return entries;
}

std::string LimitLine(const Cache& cache, std::uint64_t bytes) {
  if (!cache.limit) return "unknown: " + cache.limit_error;
  std::string text = LimitText(*cache.limit);
  // A limit of 0 gets no percentage, which would divide by zero. 256 MiB held of 1 GiB gives 25.0%
  // used.
  if (cache.limit->bytes != 0) {
    char use[32];
    std::snprintf(use, sizeof use, ", %.1f%% used",
                  100.0 * static_cast<double>(bytes) / static_cast<double>(cache.limit->bytes));
    text += use;
  }
  return text;
}

void PrintListing(const Cache& cache, const std::vector<CachedFile>& files, const char* indent) {
  const std::size_t width =
      static_cast<std::size_t>(std::max(OutputWidth(), 40)) - std::strlen(indent);
  const std::uint64_t bytes = TotalBytes(files);
  const std::string totals =
      ": " + Count(files.size(), "file", "files") + ", " + SizeText(bytes);
  // Guards the unsigned subtraction: with totals as wide as the line, the path gets 10 columns and
  // the line may run over.
  const std::size_t room = width > totals.size() ? width - totals.size() : 10;
  std::printf("%s%s%s\n", indent, FitPath(cache.dir, room).c_str(), totals.c_str());
  std::printf("%slimit %s\n", indent, LimitLine(cache, bytes).c_str());
  if (files.empty()) return;
  std::vector<std::string> sizes;
  std::vector<std::string> counts;
  std::size_t size_width = 4;    // "SIZE"
  std::size_t count_width = 6;   // "PIECES"
  std::size_t state_width = 5;   // "STATE"
  std::size_t name_width = 0;
  for (const CachedFile& file : files) {
    sizes.push_back(file.info ? SizeText(file.info->file_size) : "?");
    counts.push_back(std::to_string(file.view.present) + "/" + std::to_string(file.view.pieces));
    size_width = std::max(size_width, sizes.back().size());
    count_width = std::max(count_width, counts.back().size());
    state_width = std::max(state_width, std::string(StateName(file.view.state)).size());
    name_width = std::max(name_width, TextColumns(file.name));
  }
  constexpr std::size_t kTimeWidth = 16;  // "2026-12-22 20:06"
  constexpr std::size_t kShortestName = 12;
  // Two spaces go before each column: with the smallest widths, 2+4+2+6+2+5+2+16 = 39. A name asks
  // for at most 14 more, so whole keys then need 79 columns without names and up to 93 with them.
  const std::size_t rest = 2 + size_width + 2 + count_width + 2 + state_width + 2 + kTimeWidth;
  const std::size_t name_column = name_width == 0 ? 0 : 2 + std::min(name_width, kShortestName);
  // Whole keys when they fit beside the rest, else the shortest prefix that tells
  // every listed key apart, and 12 digits at least.
  std::size_t key_width = 40;
  if (key_width + rest + name_column > width) {
    key_width = 12;
    // Comparing neighbours is enough only because files are in key order. Neighbours sharing 14
    // digits raise the width to 15; equal keys stop at 40.
    for (std::size_t i = 1; i < files.size(); ++i) {
      const std::string a = KeyToText(files[i - 1].view.key);
      const std::string b = KeyToText(files[i].view.key);
      std::size_t common = 0;
      while (common < a.size() && a[common] == b[common]) ++common;
      key_width = std::max(key_width, std::min<std::size_t>(common + 1, 40));
    }
  }
  const std::size_t used = key_width + rest;
  // With 12-digit keys and the smallest widths, used is 51, and 80 columns leave 27 for the name.
  // Zero means no name column, and the test also keeps the subtraction from wrapping.
  const std::size_t name_room = name_width == 0 || used + 2 >= width ? 0 : width - used - 2;
  std::string header = std::string(indent) + Padded("KEY", key_width, false) + "  " +
                       Padded("SIZE", size_width, true) + "  " +
                       Padded("PIECES", count_width, true) + "  " +
                       Padded("STATE", state_width, false) + "  " +
                       (name_room != 0 ? Padded("LAST USE", kTimeWidth, false) + "  NAME"
                                       : std::string("LAST USE"));
  std::printf("%s\n", header.c_str());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const CachedFile& file = files[i];
    const std::string time = file.info ? TimeText(file.info->last_use, false) : "-";
    std::string line = std::string(indent) + KeyToText(file.view.key).substr(0, key_width) +
                       "  " + Padded(sizes[i], size_width, true) + "  " +
                       Padded(counts[i], count_width, true) + "  " +
                       Padded(StateName(file.view.state), state_width, false) + "  ";
    // A row without a name ends at the time, unpadded, so it gets no trailing spaces.
    if (name_room != 0 && !file.name.empty()) {
      line += Padded(time, kTimeWidth, false) + "  " + FitText(file.name, name_room);
    } else {
      line += time;
    }
    std::printf("%s\n", line.c_str());
  }
}

void AddLimitJson(const Cache& cache, nlohmann::ordered_json* doc) {
  // With an unknown limit the reason takes the place of limit_source and limit is null, so a
  // reader can tell that from a limit of 0.
  if (cache.limit) {
    (*doc)["limit"] = cache.limit->bytes;
    (*doc)["limit_source"] = LimitSourceName(cache.limit->source);
  } else {
    (*doc)["limit"] = nullptr;
    (*doc)["limit_error"] = cache.limit_error;
  }
}

}  // namespace qbcli
