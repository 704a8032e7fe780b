// The engine behind the module: the event queue the request operations post into, the
// worker thread that takes the queue in batches and runs the handlers, the file table
// with its total size against the size limit, and the directory scan.
//
// Locks. The queue lock guards the event queue; the file-table lock (re-entrant) the
// file table, the total size, the size limit and the cache directory. The file-table
// lock may be held when a cache file's own lock is taken, never the reverse, and at
// most one file's lock at a time. The queue lock, CThread's lock and the wake lock of the
// worker's pause are each taken with no other lock held; the hashing pool's lock is
// taken last, under the file-table and a file's lock. The host's sink is called with
// none of them held.
//
// The sources: event_center.cpp (lifecycle, queue, run loop, file table),
// request_handlers.cpp (the file requests and the synchronous read), eviction.cpp (the
// size limit) and file_list.cpp (directory scan and file list); the table itself, with
// its eviction index and its budget of open data files, is file_table.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "center/file_table.h"
#include "center/thread.h"
#include "platform/platform.h"
#include "quorbel/quorbel.h"
#include "store/cache_file.h"
#include "util/file_hash_util.h"
#include "util/hashing_pool.h"

namespace quorbel {

class CQuorbelEventCenter : public CThread {
 public:
  CQuorbelEventCenter();
  // Stops the worker, destroys queued records undelivered, and destroys (so saves and
  // closes) any cache file still in the table. A class derived from this one stops
  // the worker in its own destructor (see CThread).
  ~CQuorbelEventCenter() override;

  // Installs sink, directory and limit and starts the worker. False, changing
  // nothing, for a null sink or while a worker runs. The total size is set to the sum
  // of the file sizes in the table (0 unless synchronous reads opened files while the
  // center was stopped).
  bool Startup(const std::string& directory, std::uint32_t megabytes, IEventSink* sink);
  // Stops the worker (up to 1000 ms), forgets the sink, destroys queued records
  // undelivered and every cache file (saving their info files). Size limit and cache
  // directory keep their values. Once it returns no new OnEvent begins, even from a
  // worker that the stop gave up on; one that began before may still be running if it
  // takes longer than the stop's budget.
  void Shutdown();

  // Appends a record at the back of the event queue; the queue owns it from now on. A
  // null record is ignored. Throws std::bad_alloc when the queue entry cannot be made
  // (the record is then destroyed and nothing is queued).
  void Post(std::unique_ptr<Event> event);

  // The same in two steps, for a caller that still has to finish the record once
  // nothing can fail: MakeQueueEntry wraps the record in its queue entry (throws
  // std::bad_alloc, destroying the record), Post(entry) appends it and allocates
  // nothing.
  using QueueEntry = std::list<std::unique_ptr<Event>>;
  static QueueEntry MakeQueueEntry(std::unique_ptr<Event> event);
  void Post(QueueEntry entry);

  // The synchronous read, on the caller's thread: finds the key's file in the table or
  // opens it from the cache directory and adds it, then reads. The number of bytes
  // placed in buffer, 0 when nothing could be read.
  std::uint32_t ReadSync(const FileHash& key, std::uint32_t offset, std::uint32_t length,
                         std::uint8_t* buffer);

  // Configuration, written under the file-table lock; takes effect at the next request
  // (directory) or the next size-limit step (limit).
  //
  // hold is what keeps the directory this process's own (the module's directory lock;
  // null for a center used on its own); the center keeps it while it may write there.
  // A directory moved away from may still be written to while the worker runs (files
  // of it stay in the table, a scan of it may be under way), so its hold is kept until
  // the table is next emptied (Shutdown); with the worker stopped and the table empty
  // it goes at once. Throws std::bad_alloc, changing nothing, when memory runs out.
  void SetCacheDirectory(const std::string& directory, std::shared_ptr<const void> hold = nullptr);
  void SetSizeLimitMegabytes(std::uint32_t megabytes);
  // Lets go of every directory hold; for the module's teardown, after Shutdown. (A
  // worker that Shutdown gave up on may keep the center alive a while longer, but it
  // writes nothing more.)
  void DropDirectoryHolds();

  // Read-outs for the module and for tests, under the file-table lock.
  std::string GetCacheDirectory();
  std::uint64_t GetSizeLimit();
  std::uint64_t GetTotalSize();
  std::size_t GetFileCount();
  // Whether the file table holds key.
  bool HasFile(const FileHash& key);
  // Number of records waiting in the event queue.
  std::size_t GetQueueLength();
  // Hashing threads of the content checks from now on (0: the usual choice).
  void SetCheckThreadsForTesting(unsigned threads) { hashing_pool_.SetThreadCount(threads); }

 protected:
  void Run() override;

  // Destroys every queued record without delivering it.
  void ClearQueue();

  // Inserts the object under its own key and adds its file size to the total size;
  // true and file emptied when inserted. False, leaving file with the caller and the
  // table and total size unchanged, when file is null or its key is already there.
  bool AddFile(std::unique_ptr<CCacheFile>& file);

  // Evicts least recently used files until the total size is within the limit; a stop
  // check before each eviction.
  void EnforceSizeLimit();

  // Adopts the cache files of the directory that the table does not hold yet and
  // removes the stray entries that carry a key in their name.
  void ScanCacheDirectory();

 private:
  // Made by every request and synchronous read right after it takes the file-table
  // lock, for the key it works on. When it goes, however the request ends, the key's
  // file (if the table holds it by then) has its place in the eviction index and in
  // the handle budget brought up to date, before the lock is released.
  class FileUse {
   public:
    FileUse(CQuorbelEventCenter& center, const FileHash& key) QB_REQUIRES(center.table_lock_)
        : center_(center), key_(key) {}
    ~FileUse() { center_.NoteUseLocked(key_); }
    FileUse(const FileUse&) = delete;
    FileUse& operator=(const FileUse&) = delete;

   private:
    CQuorbelEventCenter& center_;
    const FileHash key_;
  };

  // Run-loop dispatch on the record's type code; the record always reaches the sink
  // unless its code has no handler.
  void Dispatch(std::unique_ptr<Event> event) QB_EXCLUDES(table_lock_, queue_lock_);

  void HandleFileCreate(std::unique_ptr<CFileCreateEvent> event) QB_EXCLUDES(table_lock_);
  void HandleFileRead(std::unique_ptr<CFileReadEvent> event) QB_EXCLUDES(table_lock_);
  void HandleFileWrite(std::unique_ptr<CFileWriteEvent> event) QB_EXCLUDES(table_lock_);
  void HandleFileClose(std::unique_ptr<CBaseEvent> event) QB_EXCLUDES(table_lock_);
  void HandleHaveBitmap(std::unique_ptr<CInfoBitmapEvent> event) QB_EXCLUDES(table_lock_);
  void HandleValidBitmap(std::unique_ptr<CInfoBitmapEvent> event) QB_EXCLUDES(table_lock_);
  // The body of both: the have bitmap, or with valid the valid bitmap.
  void HandleBitmap(std::unique_ptr<CInfoBitmapEvent> event, bool valid)
      QB_EXCLUDES(table_lock_);
  void HandleInfoList(std::unique_ptr<CInfoListEvent> event) QB_EXCLUDES(table_lock_);
  // The files a scan has opened and not adopted yet, in the order it met them; their
  // content checks run side by side when the group is adopted.
  struct ScanGroup;
  // Whether the scan should adopt the group before it opens more.
  static bool ScanGroupFull(const ScanGroup& group);
  // Runs the group's pending checks, then adds its files to the table in order.
  void AdoptScanGroup(ScanGroup& group) QB_EXCLUDES(table_lock_);
  void BuildFileList(CInfoListEvent* event) QB_EXCLUDES(table_lock_);

  // The worker's pause between passes: up to pause_ms, ended early by Wake. A wake
  // that comes while a pass runs ends the pause after it at once.
  void PauseUntilWoken(std::uint32_t pause_ms) QB_EXCLUDES(wake_lock_);
  // Ends the worker's current or next pause: a request was posted, or the size limit
  // changed. Takes the wake lock (alone) only while the worker is in its pause.
  void Wake() QB_EXCLUDES(wake_lock_);
  // Before the worker takes the file-table lock for its next request: lets synchronous
  // reads that wait for the lock have it first, so that a worker kept busy by a stream
  // of requests (which no pause separates any more) never shuts them out.
  void LetSyncReadersIn() QB_EXCLUDES(table_lock_);

  // Hands a finished record to the host's sink. Never with a lock of the center held:
  // inside OnEvent the host may post and read synchronously.
  void Deliver(std::unique_ptr<Event> event) QB_EXCLUDES(table_lock_, queue_lock_);

  // The stored object of key, or null.
  CCacheFile* FindFileLocked(const FileHash& key) QB_REQUIRES(table_lock_);
  // The stored object of key, else the one opened from the cache directory and added
  // to the table, else null.
  CCacheFile* FindOrOpenFileLocked(const FileHash& key) QB_REQUIRES(table_lock_);
  // AddFile for a caller that holds the file-table lock; returns the stored object.
  CCacheFile* AddFileLocked(std::unique_ptr<CCacheFile>& file) QB_REQUIRES(table_lock_);
  // After a use of key's file: the eviction index follows its last-use time, and the
  // least recently used data files beyond the budget are closed.
  void NoteUseLocked(const FileHash& key) QB_REQUIRES(table_lock_);
  // One eviction: false when there was nothing (more) to evict.
  bool EvictOne() QB_EXCLUDES(table_lock_);
  void DestroyFiles() QB_EXCLUDES(table_lock_);

  platform::RecursiveLock queue_lock_;
  std::list<std::unique_ptr<Event>> queue_ QB_GUARDED_BY(queue_lock_);

  platform::RecursiveLock table_lock_;
  std::string cache_directory_ QB_GUARDED_BY(table_lock_);
  std::shared_ptr<const void> directory_hold_ QB_GUARDED_BY(table_lock_);
  // Holds of directories moved away from while they may still be in use.
  std::vector<std::shared_ptr<const void>> earlier_holds_ QB_GUARDED_BY(table_lock_);
  CFileTable files_ QB_GUARDED_BY(table_lock_);
  std::size_t handle_budget_ QB_GUARDED_BY(table_lock_) = DataHandleBudget();
  std::uint64_t size_limit_ QB_GUARDED_BY(table_lock_) = 0;
  std::uint64_t total_size_ QB_GUARDED_BY(table_lock_) = 0;

  // The wake-up of the worker's pause. wake_pending_ is set by Wake and cleared by the
  // pause; worker_pausing_ is set while the worker waits. Both are stored and loaded in
  // sequential order, so that a Wake either sees the worker pausing (and notifies it
  // under the lock) or is seen by the worker before it starts to wait.
  platform::Mutex wake_lock_;
  platform::ConditionVariable woken_;
  std::atomic<bool> wake_pending_{false};
  std::atomic<bool> worker_pausing_{false};
  // Synchronous reads waiting for the file-table lock.
  std::atomic<int> sync_readers_waiting_{0};

  // The content checks of the files in the table share the hashing with this pool
  // and give up when a stop of the worker is about to run out of its time.
  CHashingPool hashing_pool_;
  const CheckContext check_context_{StopDeadlines(), &hashing_pool_};

  // Who may deliver: the host's sink, and the OS id of the worker thread whose run
  // loop the center runs now (0 when none). Under the queue lock, so that Shutdown,
  // once it has cleared them, knows that no new OnEvent begins: a worker that a stop
  // gave up on (still inside a slow OnEvent, say) delivers nothing more, puts nothing
  // back into the queue, and cannot reach the sink of a later Startup either.
  IEventSink* sink_ QB_GUARDED_BY(queue_lock_) = nullptr;
  std::uint32_t worker_thread_ QB_GUARDED_BY(queue_lock_) = 0;
};

}  // namespace quorbel
