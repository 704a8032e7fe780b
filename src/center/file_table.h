// The event center's table of cache files: one entry per key, in key order, with the
// orders kept beside it so that nothing has to walk the table:
//   - the eviction index: by last-use time (compared as unsigned 64-bit, so a negative
//     time ranks newest), then by the order in which the table saw the files used
//     (files not used since they were loaded first), then by key; and the same files by
//     use order alone, for when every file counts as used now (see NextVictim);
//   - the handle list: the files that hold an open data-file handle, least recently
//     used first. Past the budget, the oldest of them give their handles back;
//   - the save list: the files with marks (pieces written) that their info files do
//     not hold yet, in the order of their first such mark.
//
// A file is worked on without the table's lock: whoever uses it pins its entry under
// the lock (Pin), lets the lock go, works, and unpins it under the lock again (Unpin).
// So the table never reads a file that anyone is using: what it knows of a file (its
// last-use time, whether it holds a handle) it reads when the last user has left, and
// a file that is in use keeps its handle until then.
//
// An entry is in one of three states. Ready: the file is in the table, counted, and may
// be pinned. Opening: its key is being opened from disk by someone, outside the lock.
// Leaving: it is being evicted or shut down, outside the lock. While an entry opens or
// leaves, nobody else may open its key from disk (two objects of one key would write
// each other's info file), so users of the key wait for it to become ready or to go.
//
// The table has no lock of its own: the event center guards it with its file-table
// lock. The only file locks it takes are those of files nobody has pinned, one at a
// time, as the lock order allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "center/reader_turns.h"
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
  class Entry;

 private:
  // A place in one of the two eviction orders.
  struct IndexKey {
    std::uint64_t time;
    std::uint64_t order;
    FileHash key;
    const Entry* entry;  // not part of the order
  };
  struct ByTime {
    bool operator()(const IndexKey& a, const IndexKey& b) const;
  };
  struct ByOrder {
    bool operator()(const IndexKey& a, const IndexKey& b) const;
  };
  using TimeIndex = std::set<IndexKey, ByTime>;
  using OrderIndex = std::set<IndexKey, ByOrder>;

  // A place in an intrusive list of entries (so that keeping the list current never
  // allocates).
  struct Links {
    Entry* older = nullptr;
    Entry* newer = nullptr;
    bool linked = false;
  };
  // Such a list, oldest first, through the links `links` of each entry.
  class Chain {
   public:
    explicit Chain(Links Entry::*links) : links_(links) {}
    void PushNewest(Entry& entry);
    void Unlink(Entry& entry);
    bool Holds(const Entry& entry) const;
    Entry* oldest() const { return oldest_; }
    Entry* newest() const { return newest_; }
    Entry* NewerThan(const Entry& entry) const;
    std::size_t size() const { return size_; }
    void Reset() {
      oldest_ = newest_ = nullptr;
      size_ = 0;
    }

   private:
    Links Entry::*const links_;
    Entry* oldest_ = nullptr;
    Entry* newest_ = nullptr;
    std::size_t size_ = 0;
  };

 public:
  // What a use did to its file, as the user tells Unpin.
  enum class UseKind {
    kLook,    // read bitmaps or the description only: nothing the table keeps changed
    kTouch,   // may have changed what the table keeps (a handle, the last-use time)
    kUse,     // a use in the eviction sense: a read, a write, a creation
  };

  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // Only while pinned, or while the entry leaves and nobody has it pinned.
    CCacheFile& file() const { return *file_; }
    const FileHash& key() const { return key_; }
    std::uint32_t file_size() const { return file_size_; }
    // The last-use time the eviction order knows (as of the last time nobody used it).
    std::int64_t last_use() const { return last_use_; }
    bool ready() const { return state_ == State::kReady; }
    int users() const { return users_; }
    // The turns of the worker and the synchronous readers on this file; used without
    // the table's lock while the entry is pinned.
    CReaderTurns& turns() { return turns_; }

   private:
    friend class CFileTable;
    enum class State { kOpening, kReady, kLeaving };

    std::unique_ptr<CCacheFile> file_;
    FileHash key_{};
    State state_ = State::kOpening;
    std::uint32_t file_size_ = 0;
    int users_ = 0;
    // The strongest use reported by users still to be applied by the last to leave.
    UseKind pending_ = UseKind::kLook;
    // As of the last time nobody used the file.
    std::int64_t last_use_ = 0;
    std::uint64_t order_ = 0;  // 0: not used since it was loaded
    // Positions in the two eviction orders (while ready).
    TimeIndex::iterator by_time_;
    OrderIndex::iterator by_order_;
    // Places in the handle list and the save list.
    Links handle_links_;
    Links unsaved_links_;
    std::uint64_t unsaved_since_ms_ = 0;
    CReaderTurns turns_;
  };

  CFileTable() = default;
  // Destroys every file, as Clear does.
  ~CFileTable();
  CFileTable(const CFileTable&) = delete;
  CFileTable& operator=(const CFileTable&) = delete;

  // Files the table holds: ready ones, and those leaving until they are erased (a file
  // being evicted counts until its files are gone).
  std::size_t size() const { return ready_count_ + leaving_count_; }
  bool empty() const { return size() == 0; }
  bool Contains(const FileHash& key) const {
    auto found = entries_.find(key);
    return found != entries_.end() && found->second.state_ != Entry::State::kOpening;
  }
  // The ready entry of key, or null.
  Entry* FindReady(const FileHash& key) const;
  // Whether key has an entry in any state.
  bool Holds(const FileHash& key) const { return entries_.count(key) != 0; }

  // Inserts file under its own key as a ready entry, indexed by its last-use time, and
  // counts its handle; returns the entry, file emptied. Null, leaving file with the
  // caller and the table unchanged, when file is null or its key has an entry already.
  // A failed allocation throws with nothing changed.
  Entry* Insert(std::unique_ptr<CCacheFile>& file);

  // Opening: Reserve makes an opening entry for a key that has none (throws
  // std::bad_alloc, changing nothing); Fill makes it ready with the file opened for it
  // (file emptied; a failed allocation throws, leaving file with the caller and the
  // entry opening); Unreserve takes away an entry that is still opening.
  Entry* Reserve(const FileHash& key);
  void Fill(Entry& entry, std::unique_ptr<CCacheFile>& file);
  void Unreserve(Entry& entry);

  // A user begins or ends its use of a ready (or, for Unpin, a leaving) entry. The last
  // user to leave a ready entry applies what the users did: with kTouch or kUse its
  // place in the eviction index follows its last-use time as it is now, and it becomes
  // the newest of the handle list if it holds a handle (it leaves the list if not);
  // kUse also makes it the most recently used in use order. Then files beyond
  // handle_budget (at least 1) that nobody uses give their handles back, least
  // recently used first. Unpin answers true when a leaving entry's last user left
  // (whoever waits for that may go on). Never throws.
  void Pin(Entry& entry) { ++entry.users_; }
  // Pins every ready entry and appends it to out, in key order. Throws std::bad_alloc
  // (pinning nothing) when out cannot be made large enough.
  void PinEveryReady(std::vector<Entry*>* out);
  bool Unpin(Entry& entry, UseKind kind, std::size_t handle_budget);
  // After an insertion: files beyond handle_budget that nobody uses, keep apart, give
  // their handles back, least recently used first.
  void ApplyBudget(const Entry& keep, std::size_t handle_budget);

  // Whether the file has marks its info file does not hold (NoteUnsaved), since
  // now_ms of a steady clock unless it had some already; NoteSaved: it has none now.
  void NoteUnsaved(Entry& entry, std::uint64_t now_ms);
  void NoteSaved(Entry& entry);
  // The file with the oldest unsaved marks, and since when; null when there is none.
  Entry* OldestUnsaved(std::uint64_t* since_ms) const;

  // The ready entry eviction takes next, at time now (seconds): the oldest last-use time, a
  // time later than now counting as now; of equal times the one used least recently,
  // and of files not used since they were loaded the first in key order. Null when no
  // file is ready.
  Entry* NextVictim(std::int64_t now) const;

  // Leaving: Detach takes a ready entry out of the table's counts and orders (it keeps
  // its key, so the key stays taken); TakeFile hands over the file of a leaving entry
  // that nobody uses any more, for the caller to delete or destroy without the lock;
  // Erase then removes the entry.
  void Detach(Entry& entry);
  std::unique_ptr<CCacheFile> TakeFile(Entry& entry);
  void Erase(Entry& entry);

  // The first ready entry in key order after the given key (from the start when null).
  Entry* NextReady(const FileHash* after) const;

  // Destroys every file (so saves what changed and closes it), in key order, and
  // empties the table. Only for a table nobody else can reach.
  void Clear();

  // Calls visit(Entry&) for every ready entry, in key order.
  template <class Visit>
  void ForEachReady(Visit&& visit) const {
    for (auto& entry : entries_) {
      if (entry.second.ready()) visit(const_cast<Entry&>(entry.second));
    }
  }

  // Files counted as holding a data-file handle.
  std::size_t HandleCount() const { return handles_.size(); }

 private:
  void Index(Entry& entry);
  void Unindex(Entry& entry);
  void Reindex(Entry& entry, std::int64_t last_use, std::uint64_t order);

  std::map<FileHash, Entry, FileHashLessFn> entries_;
  std::size_t ready_count_ = 0;
  std::size_t leaving_count_ = 0;
  TimeIndex by_time_;
  OrderIndex by_order_;
  std::uint64_t last_order_ = 0;
  Chain handles_{&Entry::handle_links_};
  Chain unsaved_{&Entry::unsaved_links_};
};

}  // namespace quorbel
