// The list request: a scan of the cache directory for files the table does not hold
// yet, then one entry per file of the table, in key order, with a copy of its valid
// bitmap.
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "center/event_center.h"
#include "center/failure_records.h"
#include "log/log.h"
#include "store/cache_directory/names.h"

namespace quorbel {

namespace {

// A scan group is adopted once it holds this many files, or this many bytes of small
// contents read for their pending checks.
constexpr std::size_t kScanGroupFiles = 256;
constexpr std::uint64_t kScanGroupBytes = std::uint64_t{16} << 20;

}  // namespace

// Takes a key that has no table entry for the time the scan opens it (or removes its
// entries), so that no one opens it from disk meanwhile; false when the key has an
// entry already (ready, or being opened or removed by someone else).
class CQuorbelEventCenter::KeyTaken {
 public:
  KeyTaken(CQuorbelEventCenter& center, const FileHash& key) : center_(center) {
    platform::LockGuard guard(center_.table_lock_);
    if (!center_.files_.Holds(key)) entry_ = center_.files_.Reserve(key);
  }
  ~KeyTaken() {
    if (entry_ == nullptr) return;
    {
      platform::LockGuard guard(center_.table_lock_);
      center_.files_.Unreserve(*entry_);
    }
    center_.SignalHandOff();
  }
  KeyTaken(const KeyTaken&) = delete;
  KeyTaken& operator=(const KeyTaken&) = delete;
  explicit operator bool() const { return entry_ != nullptr; }

 private:
  CQuorbelEventCenter& center_;
  CFileTable::Entry* entry_ = nullptr;
};

struct CQuorbelEventCenter::ScanGroup {
  std::vector<std::unique_ptr<CCacheFile>> files;
  std::set<FileHash, FileHashLessFn> keys;  // of files
  std::uint64_t bytes = 0;                  // an upper bound of what they hold for checks

  // When the key cannot be noted the file is still adopted; a second object of it that
  // the scan may then open is refused by the table.
  void Add(std::unique_ptr<CCacheFile> file, const FileHash& key, std::uint64_t size) {
    files.push_back(std::move(file));
    bytes += size;
    keys.insert(key);
  }
};

void CQuorbelEventCenter::LogScanLeft(const char* name, const char* why, int os_error) {
  if (!log::Enabled()) return;
  log::Write(log::Level::kInfo, "scan_left",
             {{"name", name},
              {"why", why},
              {"os_error", os_error},
              {"os_text", os_error != 0 ? platform::OsErrorText(os_error) : std::string()}});
}

bool CQuorbelEventCenter::ScanGroupFull(const ScanGroup& group) {
  return group.files.size() >= kScanGroupFiles || group.bytes >= kScanGroupBytes;
}

void CQuorbelEventCenter::AdoptScanGroup(ScanGroup& group) {
  bool checked = true;
  try {
    std::vector<CCacheFile*> files;
    for (const auto& file : group.files) files.push_back(file.get());
    CCacheFile::CheckPendingTogether(files.data(), files.size(), &check_context_);
  } catch (...) {
    // Without the memory for their checks the files are not adopted now; they stay on
    // disk for a later scan.
    checked = false;
  }
  for (auto& file : group.files) {
    if (!checked) break;
    try {
      // Refused only when a synchronous read opened the key meanwhile (or is opening
      // it): the table's object is the one that counts, and this one goes without
      // writing anything. The files stay on disk either way.
      if (!AddFile(file)) file->Discard();
    } catch (...) {
      // A failed allocation skips this file, as it would skip its entry.
    }
  }
  group.files.clear();
  group.keys.clear();
  group.bytes = 0;
}

void CQuorbelEventCenter::HandleInfoList(std::unique_ptr<CInfoListEvent> event) {
  // A list request reports success even when the directory cannot be read; only a
  // list that cannot be built for want of memory fails.
  event->result = 1;
  try {
    ScanCacheDirectory();
  } catch (...) {
  }
  try {
    BuildFileList(event.get());
  } catch (...) {
    // Out of memory part way: a list that leaves out files would pass for the whole
    // table, so the request fails instead, with no entries.
    std::vector<InfoListEntry>().swap(event->entries);
    event->result = 0;
  }
  DeliverAnswer(std::move(event), OutOfMemory());
}

void CQuorbelEventCenter::ScanCacheDirectory() {
  // One copy serves the whole scan, so a change of the cache directory meanwhile does
  // not mix two directories.
  std::string directory;
  // Keeps the directory this process's own until the scan is done, even if the cache
  // directory moves meanwhile.
  std::shared_ptr<const void> hold;
  {
    platform::LockGuard guard(table_lock_);
    directory = cache_directory_;
    hold = directory_hold_;
  }
  // Without a directory every path below would name the current directory or the
  // root of the file system; the scan is skipped and the list still sent.
  if (directory.empty()) return;

  ScanGroup group;
  // why: the reason the name goes, for the log, which tells whether it went.
  auto remove_entry = [&](const char* name, const char* why) {
    // Files only: a subdirectory (or a file that will not go) stays, and the scan
    // goes on. A symbolic link is never removed either: it is not the cache's, and
    // nothing is listed for it.
    const std::string path = cache_directory::PathOf(directory, name);
    if (platform::PathIsLink(path)) {
      LogScanLeft(name, "a symbolic link, which the cache never removes", 0);
    } else if (platform::RemoveFile(path)) {
      log::Write(log::Level::kInfo, "scan_removed", {{"name", name}, {"why", why}});
    } else if (log::Enabled()) {
      const int os_error = platform::LastOsError();
      log::Write(log::Level::kInfo, "scan_left",
                 {{"name", name},
                  {"why", "it cannot be removed"},
                  {"removal_for", why},
                  {"os_error", os_error},
                  {"os_text", platform::OsErrorText(os_error)}});
    }
  };

  // Entries of every kind come here by name; the scan never descends.
  platform::ListDirectory(directory, [&](const char* name) {
    // Once a stop is requested the scan adopts and deletes nothing more; the list of
    // what the table holds is still sent.
    if (IsStopRequested()) return;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return;
    try {
      const cache_directory::EntryName entry = cache_directory::ParseEntryName(name);
      const FileHash& key = entry.key;
      if (entry.kind == cache_directory::EntryKind::kData ||
          entry.kind == cache_directory::EntryKind::kInfo) {
        // A file the table holds is never touched by the scan, whatever its state on
        // disk; nor is one opened by this scan and not adopted yet, nor one that a
        // synchronous read is opening (or one being removed).
        if (group.keys.count(key) != 0) return;
        OpenFailure failure = OpenFailure::kNone;
        StoreFailure why;
        std::unique_ptr<CCacheFile> opened;
        {
          // The key is taken while the scan opens it (or removes its entry), so that
          // nobody opens it from disk meanwhile; once opened it is free again, so a
          // synchronous read of it need not wait for the rest of the group.
          KeyTaken taken(*this, key);
          if (!taken) return;
          // Opened without the file-table lock: a complete file is checked here, and
          // users of other files need not wait for that. A small one is checked later,
          // with the rest of its group.
          opened =
              CCacheFile::OpenExistingForScan(directory, key, &check_context_, &failure, &why);
          // A name that carries a key but does not open (no info file, an unreadable
          // one, or one for another key) goes; its partner meets the same fate. One
          // that merely could not be read just now stays for a later scan: a passing
          // failure must not cost a stored file. Nor does a key with a link under one
          // of its names lose the other.
          if (opened == nullptr) {
            switch (failure) {
              case OpenFailure::kNotStored:
                remove_entry(name, why.step == StoreStep::kReadInfo
                                       ? cache_directory::InfoFailureText(why.info)
                                       : why.what());
                break;
              case OpenFailure::kUnreadable:
                LogScanLeft(name, "it could not be read just now; a later scan looks again",
                            why.os_error);
                break;
              case OpenFailure::kLinked:
                LogScanLeft(name, "a symbolic link sits under a name of its key", 0);
                break;
              case OpenFailure::kNone: break;
            }
          }
        }
        if (opened == nullptr) return;
        // Its check is done or needs no file any more; until it is adopted it must not
        // hold a descriptor outside the table's budget of open data files. Its next use
        // reopens the data file, without a check.
        opened->ReleaseDataHandle();
        const std::uint64_t size = opened->GetFileSize();
        group.Add(std::move(opened), key, size);
        if (ScanGroupFull(group)) AdoptScanGroup(group);
        return;
      }
      switch (entry.kind) {
        case cache_directory::EntryKind::kInfoTemporary:
          remove_entry(name, "a temporary an interrupted save left");
          break;
        case cache_directory::EntryKind::kOther:
          LogScanLeft(name, "not a name of the cache", 0);
          break;
        default:
          break;  // the lock and settings files: the cache's own
      }
    } catch (...) {
      // A failed allocation skips this entry; the directory walk is not left early.
    }
  });
  // Every file opened is adopted, also once a stop has been requested.
  AdoptScanGroup(group);
}

void CQuorbelEventCenter::BuildFileList(CInfoListEvent* event) {
  // The files of the table as it is now, pinned, so that none goes while its bitmap is
  // copied; the copies are made without the file-table lock, so a file busy with a
  // synchronous reader's check delays only the list. Entries go after whatever the
  // record held already; room for them all is made first, so that growing the vector
  // never copies the entries (and their bitmaps) made so far.
  std::vector<CFileTable::Entry*> pinned;
  struct Unpin {
    CQuorbelEventCenter& center;
    std::vector<CFileTable::Entry*>& pinned;
    ~Unpin() {
      bool left_last = false;
      {
        platform::LockGuard guard(center.table_lock_);
        for (CFileTable::Entry* entry : pinned) {
          left_last |= center.files_.Unpin(*entry, CFileTable::UseKind::kLook,
                                           center.handle_budget_);
        }
      }
      if (left_last) center.SignalHandOff();
    }
  } unpin{*this, pinned};
  {
    platform::LockGuard guard(table_lock_);
    event->entries.reserve(event->entries.size() + files_.size());
    // The table's order is ascending key order.
    files_.PinEveryReady(&pinned);
  }
  for (CFileTable::Entry* pinned_entry : pinned) {
    InfoListEntry entry;
    entry.key = pinned_entry->key();
    TakeWorkerTurn(*pinned_entry);
    try {
      // An unusable file is listed with an empty bitmap.
      pinned_entry->file().CopyValidBitmap(&entry.bitmap);
    } catch (...) {
      EndWorkerTurn(*pinned_entry);
      throw;
    }
    EndWorkerTurn(*pinned_entry);
    event->entries.push_back(entry);
  }
}

}  // namespace quorbel
