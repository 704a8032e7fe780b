// What a host reads of a cache directory, on the library's own vocabulary and reader
// (store/cache_directory/), so that the helper and the library name, read and judge
// every entry alike.
#include "quorbel/host/cache_directory.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include "platform/platform.h"
#include "quorbel/host/key_text.h"
#include "store/cache_directory/info_reader.h"
#include "store/cache_directory/names.h"

namespace quorbel::host {

namespace cd = quorbel::cache_directory;

namespace {

InfoHeader HeaderOf(const cd::InfoDescription& description) {
  InfoHeader header;
  header.key = description.key;
  header.file_size = description.file_size;
  header.piece_size = description.piece_size;
  header.chunk_pieces = description.chunk_pieces;
  header.last_use = description.last_use;
  return header;
}

// The reason for a verdict that is not kOk, in the words a host shows its user.
std::string Reason(const cd::InfoRead& read) {
  switch (read.failure) {
    case cd::InfoFailure::kUnreadable:
      return platform::OsErrorText(read.os_error);
    case cd::InfoFailure::kCut:
      return "the info file is " + std::to_string(read.length) + " bytes long, shorter than " +
             (read.length < cd::kDescriptionBytes ? "its fixed fields" : "its bitmaps need");
    case cd::InfoFailure::kOtherKey:
      return "the info file holds the key " + KeyToText(read.description.key);
    default:
      return cd::InfoFailureText(read.failure);
  }
}

InfoStatus StatusOf(cd::InfoFailure failure) {
  switch (failure) {
    case cd::InfoFailure::kNone: return InfoStatus::kOk;
    case cd::InfoFailure::kMissing: return InfoStatus::kMissing;
    case cd::InfoFailure::kUnreadable: return InfoStatus::kUnreadable;
    default: return InfoStatus::kDamaged;
  }
}

// The library's reader, without the bitmaps' bytes.
cd::InfoRead ReadInfo(const std::string& directory, const FileHash& key) {
  return cd::ReadInfoFile(InfoFilePath(directory, key), key, nullptr, nullptr);
}

}  // namespace

char CachePathSeparator() { return platform::kPathSeparator; }

std::string InfoFilePath(const std::string& directory, const FileHash& key) {
  return cd::PathOf(directory, cd::InfoFileName(key));
}

std::string DataFilePath(const std::string& directory, const FileHash& key) {
  return cd::PathOf(directory, cd::DataFileName(key));
}

std::uint32_t InfoHeader::PieceCount() const { return cd::PieceCount(file_size, piece_size); }

InfoStatus ReadInfoHeader(const std::string& directory, const FileHash& key, InfoHeader* header,
                          std::string* error) {
  const cd::InfoRead read = ReadInfo(directory, key);
  const InfoStatus status = StatusOf(read.failure);
  if (status == InfoStatus::kOk) {
    *header = HeaderOf(read.description);
  } else {
    *error = Reason(read);
  }
  return status;
}

InfoStatus ReadSavedInfo(const std::string& directory, const FileHash& key, SavedInfo* saved,
                         std::string* error) {
  CBitmapFlags have;
  CBitmapFlags valid;
  cd::InfoRead read;
  try {
    read = cd::ReadInfoFile(InfoFilePath(directory, key), key, &have, &valid);
  } catch (const std::bad_alloc&) {
    *error = "no memory for its bitmaps";
    return InfoStatus::kUnreadable;
  }
  const InfoStatus status = StatusOf(read.failure);
  if (status != InfoStatus::kOk) {
    *error = Reason(read);
    return status;
  }
  saved->header = HeaderOf(read.description);
  saved->have = have;
  saved->valid = valid;
  return status;
}

bool SurveyCacheDirectory(const std::string& directory, CacheDirectorySurvey* survey,
                          std::string* error, SurveyDetail detail) {
  *survey = CacheDirectorySurvey();
  if (platform::PathIsMissing(directory)) return true;
  std::vector<std::string> names;
  if (!platform::ListDirectory(directory, [&](const char* name) {
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names.push_back(name);
      })) {
    *error = platform::OsErrorText(platform::LastOsError());
    return false;
  }
  std::sort(names.begin(), names.end());

  // The keys first, by their 40 digits (so in key order), each with its verdict.
  std::map<std::string, StoredKey> keys;
  std::vector<cd::EntryName> parsed;
  for (const std::string& name : names) {
    parsed.push_back(cd::ParseEntryName(name.c_str()));
    const cd::EntryName& entry = parsed.back();
    if (entry.kind != cd::EntryKind::kData && entry.kind != cd::EntryKind::kInfo) continue;
    StoredKey& stored = keys[KeyToText(entry.key)];
    stored.key = entry.key;
    (entry.kind == cd::EntryKind::kInfo ? stored.info_file : stored.data_file) = true;
    stored.names.push_back(name);
  }
  const bool bitmaps = detail == SurveyDetail::kSavedBitmaps;
  for (auto& [text, stored] : keys) {
    cd::InfoRead read;
    bool no_memory = false;
    try {
      read = cd::ReadInfoFile(InfoFilePath(directory, stored.key), stored.key,
                              bitmaps ? &stored.saved_have : nullptr,
                              bitmaps ? &stored.saved_valid : nullptr);
    } catch (const std::bad_alloc&) {
      // No memory for the bitmaps: told as a file that cannot be read just now.
      read.failure = cd::InfoFailure::kUnreadable;
      no_memory = true;
    }
    stored.info_status = StatusOf(read.failure);
    if (stored.info_status == InfoStatus::kOk) {
      stored.info = HeaderOf(read.description);
    } else {
      stored.info_error = no_memory ? "no memory for its bitmaps" : Reason(read);
      stored.saved_have = CBitmapFlags();
      stored.saved_valid = CBitmapFlags();
    }
    stored.empty_file = read.failure == cd::InfoFailure::kNoPieces;
    stored.linked = read.failure == cd::InfoFailure::kLink ||
                    platform::PathIsLink(DataFilePath(directory, stored.key));
    survey->keys.push_back(stored);
  }

  // Then what the scan does with each entry: a key's names go with its verdict.
  for (std::size_t i = 0; i < names.size(); ++i) {
    SurveyedEntry entry;
    entry.name = names[i];
    bool removable = false;
    switch (parsed[i].kind) {
      case cd::EntryKind::kData:
      case cd::EntryKind::kInfo: {
        entry.names_key = true;
        entry.key = parsed[i].key;
        const StoredKey& stored = keys[KeyToText(entry.key)];
        // A key whose names hold a link is left whole: it opens as nothing stored, and
        // nothing of it is removed.
        if (stored.linked) {
          entry.fate = ScanFate::kKept;
        } else if (stored.info_status == InfoStatus::kOk) {
          entry.fate = ScanFate::kAdopted;
        } else if (stored.info_status == InfoStatus::kUnreadable) {
          entry.fate = ScanFate::kKept;
        } else {
          removable = true;
        }
        break;
      }
      case cd::EntryKind::kInfoTemporary:
        removable = true;
        break;
      default:
        entry.fate = ScanFate::kIgnored;
        break;
    }
    // The scan removes files only: a directory stays, and so does a symbolic link.
    if (removable) {
      const std::string path = cd::PathOf(directory, entry.name);
      entry.fate = platform::IsDirectoryEntry(path) || platform::PathIsLink(path)
                       ? ScanFate::kKept
                       : ScanFate::kRemoved;
    }
    survey->entries.push_back(std::move(entry));
  }
  return true;
}

bool ListStoredKeys(const std::string& directory, std::vector<StoredKey>* keys,
                    std::string* error) {
  CacheDirectorySurvey survey;
  const bool ok = SurveyCacheDirectory(directory, &survey, error);
  keys->swap(survey.keys);
  return ok;
}

}  // namespace quorbel::host
