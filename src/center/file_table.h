// The event center's table of cache files: one object per key, in key order, with two
// more orders kept beside it so that nothing has to walk the table:
//   - the eviction index, by last-use time (compared as unsigned 64-bit, so a negative
//     time ranks newest), then key: its first entry is the file eviction takes next;
//   - the handle list: the files that hold an open data-file handle, least recently
//     used first. Past the budget, the oldest of them give their handles back.
// Both are brought up to date by NoteUse after every use of a file, so they are current
// whenever the table is consulted.
//
// The table has no lock of its own: the event center guards it with its file-table
// lock. NoteUse and Clear take the files' own locks, one at a time, as the lock order
// allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "quorbel/file_hash.h"
#include "store/cache_file.h"
#include "util/file_hash_util.h"

namespace quorbel {

// How many data files an event center keeps open at once: a quarter of the files the
// process may open (the rest belong to the host, and the cache's own info files and
// directory syncs need a few at a time), at least 1 and at most 256. Read when a center
// is made and at each Startup.
std::size_t DataHandleBudget();

// Test-only: makes DataHandleBudget answer handles from now on; 0 restores the figure
// derived from the limit.
void SetDataHandleBudgetForTesting(std::size_t handles);

class CFileTable {
 public:
  CFileTable() = default;
  // Destroys every file, as Clear does.
  ~CFileTable();
  CFileTable(const CFileTable&) = delete;
  CFileTable& operator=(const CFileTable&) = delete;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool Contains(const FileHash& key) const { return entries_.count(key) != 0; }
  // The stored object of key, or null.
  CCacheFile* Find(const FileHash& key) const;

  // Inserts file under its own key, indexed by its last-use time, and counts its
  // handle; returns the stored object, file emptied. Null, leaving file with the caller
  // and the table unchanged, when file is null or its key is already there. A failed
  // allocation throws with nothing changed.
  CCacheFile* Insert(std::unique_ptr<CCacheFile>& file);

  // After a use of key's file: its place in the eviction index follows its last-use
  // time as it is now, and it becomes the newest of the handle list if it holds a
  // handle (it leaves the list if not). Then the least recently used files beyond
  // handle_budget (at least 1) give their handles back. Nothing for a key not in the
  // table. Never throws.
  void NoteUse(const FileHash& key, std::size_t handle_budget);

  // The key eviction takes next: the oldest last-use time, of equal times the first
  // in key order. Null when the table is empty.
  const FileHash* NextVictim() const;

  // Takes key's file out of the table and both orders; null when it is not there.
  std::unique_ptr<CCacheFile> Remove(const FileHash& key);

  // Destroys every file (so saves what changed and closes it), in key order, and
  // empties the table.
  void Clear();

  // Calls visit(CCacheFile&) for every file, in key order.
  template <class Visit>
  void ForEach(Visit&& visit) const {
    for (const auto& entry : entries_) visit(*entry.second.file);
  }

  // Files counted as holding a data-file handle.
  std::size_t HandleCount() const { return handle_count_; }

 private:
  // Last-use time, then key: the eviction order.
  struct IndexKey {
    std::uint64_t time;
    FileHash key;
  };
  struct IndexLess {
    bool operator()(const IndexKey& a, const IndexKey& b) const {
      if (a.time != b.time) return a.time < b.time;
      return FileHashLess(a.key, b.key);
    }
  };
  using Index = std::set<IndexKey, IndexLess>;

  struct Entry {
    std::unique_ptr<CCacheFile> file;
    Index::iterator in_index;
    // Links of the handle list (an intrusive list, so that keeping it current never
    // allocates).
    Entry* older = nullptr;
    Entry* newer = nullptr;
    bool holds_handle = false;
  };

  void Reindex(Entry& entry);
  void LinkNewest(Entry& entry);
  void Unlink(Entry& entry);

  std::map<FileHash, Entry, FileHashLessFn> entries_;
  Index index_;
  Entry* oldest_handle_ = nullptr;
  Entry* newest_handle_ = nullptr;
  std::size_t handle_count_ = 0;
};

}  // namespace quorbel
