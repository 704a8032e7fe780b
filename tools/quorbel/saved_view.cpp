/*
 * Builds the picture of a cache from its directory without opening a session, so it can be had
 * while another process uses the cache. ReadSavedView surveys the whole directory and
 * ReadSavedFile reads one key; both pass a readable info file through FileOf, which checks the
 * saved bitmaps against the data file, and then let AddNames fill in the name. ReadSavedView also
 * asks FindHolder who has the directory. Nothing is kept between calls: results go into the
 * caller's structures.
 */
#include "saved_view.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "command_support.h"
#include "output.h"
#include "quorbel/host/cache_names.h"
#include "quorbel/host/cache_owner.h"

namespace qbcli {

namespace fs = std::filesystem;
using quorbel::host::InfoStatus;

namespace {

// The bitmaps the library opens a file with, as far as the directory shows: a data
// file that is missing, or no plain file, leaves no piece present (the library
// starts it over, empty), and a directory in its place makes the file unusable.
void ApplyDataEntry(const std::string& dir, const FileHash& key, CBitmapFlags* have,
                    CBitmapFlags* valid) {
  std::error_code ec;
  // symlink_status does not follow a link, so a link to a plain file is not taken for one. An
  // error gives another type too and ends in the clearing below.
  const fs::file_type type =
      fs::symlink_status(quorbel::host::DataFilePath(dir, key), ec).type();
  if (type == fs::file_type::regular) return;
  if (type == fs::file_type::directory) {
    *have = CBitmapFlags();
    *valid = CBitmapFlags();
    return;
  }
  have->ClearAll();
  valid->ClearAll();
}

// have and valid are outputs: the saved bitmaps as corrected by the state of the data file. The
// view is described from the corrected ones, so its counts and these bitmaps agree.
CachedFile FileOf(const std::string& dir, const quorbel::host::SavedInfo& saved,
                  CBitmapFlags* have, CBitmapFlags* valid) {
  *have = saved.have;
  *valid = saved.valid;
  ApplyDataEntry(dir, saved.header.key, have, valid);
  CachedFile file;
  file.view = DescribeFile(saved.header.key, *have, *valid);
  file.info = saved.header;
  return file;
}

}  // namespace

Holder FindHolder(const std::string& dir) {
  Holder holder;
  std::ifstream lock(dir + quorbel::host::CachePathSeparator() + CACHE_LOCK_FILE_NAME,
                     std::ios::binary);
  if (!lock) return holder;
  char text[32] = {};
  // A lock file shorter than 32 bytes puts the stream in a fail state, but gcount still tells how
  // much was read: 4 for the text 4711.
  lock.read(text, sizeof text);
  const std::string content(text, static_cast<std::size_t>(lock.gcount()));
  if (quorbel::host::OwnerPidFromLockText(content) == 0) return holder;
  const quorbel::host::CacheOwner owner = quorbel::host::FindCacheOwner(dir);
  holder.held = owner.state == quorbel::host::CacheOwner::State::kHeld;
  holder.pid = holder.held ? owner.pid : 0;
  return holder;
}

void AddNames(const std::string& dir, std::vector<CachedFile*> files, std::string* error) {
  quorbel::host::CacheNames names;
  if (!quorbel::host::ReadCacheNames(dir, &names, error)) {
    *error = "cannot read " + quorbel::host::CacheNamesPath(dir) + ": " + *error;
    return;
  }
  for (CachedFile* file : files) {
    auto name = names.find(KeyToText(file->view.key));
    if (name != names.end()) file->name = name->second;
  }
}

bool ReadSavedView(const Cache& cache, SavedView* view) {
  *view = SavedView();
  if (!cache.exists) return true;
  quorbel::host::CacheDirectorySurvey survey;
  std::string error;
  if (!quorbel::host::SurveyCacheDirectory(cache.dir, &survey, &error,
                                           quorbel::host::SurveyDetail::kSavedBitmaps)) {
    PrintError("cannot read the cache directory %s: %s", cache.dir.c_str(), error.c_str());
    return false;
  }
  // The survey tells fates by entry name and groups names by key, so this map joins the two for
  // scan_removes below.
  std::map<std::string, quorbel::host::ScanFate> fates;
  for (const quorbel::host::SurveyedEntry& entry : survey.entries) fates[entry.name] = entry.fate;
  for (const quorbel::host::StoredKey& key : survey.keys) {
    if (key.info_status == InfoStatus::kOk && !key.linked) {
      quorbel::host::SavedInfo saved;
      saved.header = key.info;
      saved.have = key.saved_have;
      saved.valid = key.saved_valid;
      CBitmapFlags have;
      CBitmapFlags valid;
      view->files.push_back(FileOf(cache.dir, saved, &have, &valid));
      continue;
    }
    // The empty content's info file is written and never reopened: the cache keeps no
    // empty file across runs, on purpose.
    if (key.empty_file) continue;
    UnopenableEntry entry;
    entry.key = key.key;
    entry.reason = DropReason(key);
    entry.scan_removes = true;
    for (const std::string& name : key.names) {
      // One entry that stays is enough to turn this false: of two names with only one removed, the
      // key still has a file.
      entry.scan_removes = entry.scan_removes && fates[name] == quorbel::host::ScanFate::kRemoved;
    }
    view->unopenable.push_back(entry);
  }
  std::vector<CachedFile*> files;
  // Pointers are taken only now that files is complete; a push_back after this could move the
  // elements and leave them dangling.
  for (CachedFile& file : view->files) files.push_back(&file);
  AddNames(cache.dir, files, &view->names_error);
  view->holder = FindHolder(cache.dir);
  return true;
}

SavedFile ReadSavedFile(const Cache& cache, const FileHash& key) {
  SavedFile one;
  one.file.view = DescribeFile(key, CBitmapFlags(), CBitmapFlags());
  if (!cache.exists) return one;
  quorbel::host::SavedInfo saved;
  std::string error;
  // Only kOk goes on to the data file. A missing info file gives kNo even when a data file lies
  // there, since found starts as kNo.
  switch (quorbel::host::ReadSavedInfo(cache.dir, key, &saved, &error)) {
    case InfoStatus::kOk:
      break;
    case InfoStatus::kMissing:
      return one;
    case InfoStatus::kUnreadable:
      one.found = SavedFile::Found::kUnreadable;
      one.reason = error;
      return one;
    case InfoStatus::kDamaged:
      one.found = SavedFile::Found::kUnopenable;
      one.reason = error;
      return one;
  }
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(quorbel::host::DataFilePath(cache.dir, key), ec))) {
    one.found = SavedFile::Found::kUnopenable;
    one.reason = "a symbolic link sits under its data file's name, which the cache neither "
                 "follows nor removes";
    return one;
  }
  one.found = SavedFile::Found::kYes;
  one.file = FileOf(cache.dir, saved, &one.have, &one.valid);
  std::string names_error;
  // Runs after FileOf, whose result replaces the whole of one.file and would wipe a name set
  // earlier. A failure here only leaves the name empty.
  AddNames(cache.dir, {&one.file}, &names_error);
  return one;
}

}  // namespace qbcli
