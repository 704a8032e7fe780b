// The engine behind the module: the event queue the request operations post into, the
// worker thread that takes the queue in batches and runs the handlers, the file table
// with its total size against the size limit, the periodic saves and the directory scan.
//
// Lock order. This is the one statement of it; the other headers point here.
//   - The module lock (request ids), the queue lock, CThread's lock, the wake lock of
//     the worker's pause and the hand-off lock below are each taken with no other lock
//     held and none taken inside them.
//   - The file-table lock (re-entrant) guards the file table, the total size, the size
//     limit, the save interval and the cache directory. It is held only to find, insert
//     or remove a table entry and to read or change these values: never across a file's
//     check, save, open from disk or read, and never while waiting for anything.
//   - A cache file's own lock (re-entrant) may be taken with the file-table lock held,
//     never the reverse, and a thread holds at most one file's lock at a time. Under the
//     table lock the table takes only the locks of files nobody is using, so it never
//     waits behind a file's long work.
//   - The hashing pool's lock is taken alone or last, under the file-table lock and a
//     file's lock; inside it only a check job's own lock is taken, and nothing inside
//     that.
//   - The host's sink is called with none of these held.
//
// Files are worked on without the table lock: a user (a request of the worker, a
// synchronous read, a save, the list) pins the file's table entry under the lock, lets
// the lock go and works on the file, and unpins it under the lock. Eviction and
// Shutdown wait until nobody has a file pinned before they remove or destroy it, and
// while a key is being opened from disk, evicted or shut down, every user of that key
// waits for it (see file_table.h). The worker and the synchronous readers of one file
// take turns (reader_turns.h).
//
// The sources: event_center.cpp (lifecycle, queue, run loop, file table, hand-offs),
// request_handlers.cpp (the skeleton of the requests, the file requests and the
// synchronous read), delete_save_handlers.cpp (interface 6's delete and save),
// periodic_save.cpp (saves of unsaved marks, and the save both share), eviction.cpp
// (the size limit), file_list.cpp (directory scan and file list) and failure_records.cpp
// (why a request failed, evictions and failed checks: interface 6's records and the
// log's lines); the table itself, with its eviction orders, its budget of open data
// files and its save list, is file_table.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "center/file_table.h"
#include "center/thread.h"
#include "platform/platform.h"
#include "quorbel/quorbel.h"
#include "store/cache_file.h"
#include "util/file_hash_util.h"
#include "util/hashing_pool.h"

namespace quorbel {

struct FailureNote;
struct EvictionNote;

// Milliseconds of a clock that does not jump, for the deadlines of periodic saves.
std::uint64_t SteadyMilliseconds();
// The interval of periodic saves: QUORBEL_SAVE_SECONDS when it holds a whole number
// from 0 to 86400 (0: no periodic saves), else 5 seconds.
std::uint64_t SaveIntervalMilliseconds();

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
  // center was stopped). The save interval is read from QUORBEL_SAVE_SECONDS here.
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
  // placed in buffer, 0 when nothing could be read. It waits for the worker only when
  // the worker works on the same file, and then behind one request at most.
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

  // Read-outs for tests, under the file-table lock (the queue lock for the queue).
  std::string GetCacheDirectoryForTesting();
  std::uint64_t GetSizeLimitForTesting();
  std::uint64_t GetTotalSizeForTesting();
  std::size_t GetFileCountForTesting();
  // Whether the file table holds key.
  bool HasFileForTesting(const FileHash& key);
  // Number of records waiting in the event queue.
  std::size_t GetQueueLengthForTesting();
  // Threads waiting in the hand-off between users of files right now (a reader kept out
  // by the worker's turn on its file, say).
  int GetHandOffWaitersForTesting() const { return handoff_waiters_.load(); }
  // Hashing threads of the content checks from now on (0: the usual choice).
  void SetCheckThreadsForTesting(unsigned threads) { hashing_pool_.SetThreadCount(threads); }

  // The interface the module was created with: from MODULE_INTERFACE_VERSION_6 on the
  // worker also delivers the records of interface 6 (failures, evictions, failed
  // checks). MODULE_INTERFACE_VERSION until set; set before the worker starts.
  void SetInterfaceVersion(int version) { interface_version_.store(version); }

 protected:
  void Run() override;

  // Destroys every queued record without delivering it.
  void ClearQueue();

  // Inserts the object under its own key and adds its file size to the total size;
  // true and file emptied when inserted. False, leaving file with the caller and the
  // table and total size unchanged, when file is null or its key is taken (in the
  // table, or being opened or removed).
  bool AddFile(std::unique_ptr<CCacheFile>& file);

  // Evicts least recently used files until the total size is within the limit; a stop
  // check before each eviction.
  void EnforceSizeLimit();

  // Adopts the cache files of the directory that the table does not hold yet and
  // removes the stray entries that carry a key in their name.
  void ScanCacheDirectory();

 private:
  // Who uses a file: the worker, or a synchronous reader on a host's thread.
  enum class Side { kWorker, kReader };

  // One use of a table file, from its pin to its unpin (see file_table.h): the file
  // stays in the table and undestroyed until the use ends, and the work on it is done
  // without the file-table lock. Made under the lock (the pin), then TakeTurn without
  // it; its end takes the lock again to note what the use did.
  class FileUse {
   public:
    FileUse() = default;
    FileUse(FileUse&& other) noexcept
        : center_(std::exchange(other.center_, nullptr)),
          entry_(std::exchange(other.entry_, nullptr)),
          side_(other.side_),
          opened_(other.opened_),
          reader_slot_(std::exchange(other.reader_slot_, -1)),
          worker_turn_(std::exchange(other.worker_turn_, false)),
          kind_(other.kind_),
          marks_(other.marks_) {}
    FileUse& operator=(FileUse&&) = delete;
    FileUse(const FileUse&) = delete;
    FileUse& operator=(const FileUse&) = delete;
    ~FileUse() { End(); }

    explicit operator bool() const { return entry_ != nullptr; }
    CCacheFile* operator->() const { return &entry_->file(); }
    CCacheFile& operator*() const { return entry_->file(); }
    // The file was opened from disk for this use (it was not in the table).
    bool opened() const { return opened_; }

    // What the work did, noted when the use ends: a use in the eviction sense (a read,
    // a write, a creation); marks the info file does not hold yet; the info file now
    // holds every mark; a save of the marks that failed (tried again an interval on).
    void CountAsUse() { kind_ = CFileTable::UseKind::kUse; }
    void NoteUnsavedMarks() { marks_ = Marks::kUnsaved; }
    void NoteSaved() { marks_ = Marks::kSaved; }
    void NoteSaveFailed() { marks_ = Marks::kSaveFailed; }

   private:
    friend class CQuorbelEventCenter;
    enum class Marks { kUnchanged, kUnsaved, kSaved, kSaveFailed };

    // Adopts a pin the center has just taken under the file-table lock.
    FileUse(CQuorbelEventCenter& center, CFileTable::Entry& entry, Side side, bool opened,
            CFileTable::UseKind kind = CFileTable::UseKind::kTouch)
        : center_(&center), entry_(&entry), side_(side), opened_(opened), kind_(kind) {}
    // The worker takes its turn on the file (its earlier readers go first); a reader
    // comes in once no turn of the worker is open.
    void TakeTurn();
    void End();

    CQuorbelEventCenter* center_ = nullptr;
    CFileTable::Entry* entry_ = nullptr;
    Side side_ = Side::kWorker;
    bool opened_ = false;
    int reader_slot_ = -1;
    bool worker_turn_ = false;
    CFileTable::UseKind kind_ = CFileTable::UseKind::kTouch;
    Marks marks_ = Marks::kUnchanged;
  };

  // How a use finds a file that the table does not hold (a policy with Allowed(limit),
  // whether the key may be opened under the size limit, Refused(), why not, and
  // Open(directory, key, check, why)): TableOnly opens nothing; the others are in
  // request_handlers.cpp.
  struct TableOnly;

  // The file of key for a use by side: the table's, else one opened by open and added
  // to the table, else none, with *why (unless null) saying why none. Waits while the
  // key is being opened, evicted or shut down by someone else. Throws std::bad_alloc
  // (nothing pinned, nothing left reserved).
  template <class Open>
  FileUse UseFile(const FileHash& key, Side side, const Open& open, FailureNote* why)
      QB_EXCLUDES(table_lock_);
  // work(FileUse&) on the file UseFile finds, for the synchronous read: false when there
  // was no file or anything failed (a failed allocation, an exception of any kind);
  // nothing leaves it.
  template <class Open, class Work>
  bool WithFile(const FileHash& key, Side side, const Open& open, Work&& work) noexcept
      QB_EXCLUDES(table_lock_);

  // The skeleton of every request: result 0, then respond(Record&), which answers the
  // request in the record and returns why it left result 0 (ignored otherwise); an
  // exception of any kind means the memory for the work could not be had, and leaves
  // result 0. Then the record goes to the sink, followed by its failure record where it
  // answered 0 (DeliverAnswer). Nothing leaves it.
  template <class Record, class Respond>
  void Answer(std::unique_ptr<Record> event, Respond&& respond) QB_EXCLUDES(table_lock_, queue_lock_);
  // A request on one file: Answer with work(Record&, FileUse&) on the file UseFile finds
  // for the record's key; without one, why there is none.
  template <class Record, class Open, class Work>
  void Serve(std::unique_ptr<Record> event, const Open& open, Work&& work)
      QB_EXCLUDES(table_lock_, queue_lock_);

  // Run-loop dispatch by the record's kind (RecordKindOf, VisitRecord): a request goes
  // to its handler, which always delivers it; any other record is destroyed here.
  void Dispatch(std::unique_ptr<Event> event) QB_EXCLUDES(table_lock_, queue_lock_);

  void HandleFileCreate(std::unique_ptr<CFileCreateEvent> event) QB_EXCLUDES(table_lock_);
  void HandleFileRead(std::unique_ptr<CFileReadEvent> event) QB_EXCLUDES(table_lock_);
  void HandleFileWrite(std::unique_ptr<CFileWriteEvent> event) QB_EXCLUDES(table_lock_);
  void HandleFileClose(std::unique_ptr<CBaseEvent> event) QB_EXCLUDES(table_lock_);
  // The have bitmap, or with valid the valid bitmap.
  void HandleBitmap(std::unique_ptr<CInfoBitmapEvent> event, bool valid)
      QB_EXCLUDES(table_lock_);
  void HandleInfoList(std::unique_ptr<CInfoListEvent> event) QB_EXCLUDES(table_lock_);
  // Interface 6 (delete_save_handlers.cpp); a module of interface 5 never posts them.
  void HandleFileDelete(std::unique_ptr<CBaseEvent> event) QB_EXCLUDES(table_lock_);
  void HandleFileSave(std::unique_ptr<CBaseEvent> event) QB_EXCLUDES(table_lock_);
  // The body of HandleFileDelete: takes key's file out of the table and removes its info
  // file, then its data file. True when something was removed and nothing of the key is
  // left on disk; else *why says why not.
  bool DeleteFiles(const FileHash& key, FailureNote* why) QB_EXCLUDES(table_lock_);

  // The one save of a pinned file, for SaveCacheFile and the periodic saves: the info
  // file in the durability order (the data file synced first, then the info file
  // replaced), the data file left open; the use notes what it did (saved, or failed:
  // tried again an interval on). True when the info file on disk holds the file.
  bool SaveFile(FileUse& use) QB_EXCLUDES(table_lock_);
  // The files a scan has opened and not adopted yet, in the order it met them; their
  // content checks run side by side when the group is adopted.
  struct ScanGroup;
  // The key a scan is opening, taken meanwhile (file_list.cpp).
  class KeyTaken;
  // Whether the scan should adopt the group before it opens more.
  static bool ScanGroupFull(const ScanGroup& group);
  // The log's line for an entry the scan leaves where it is, and why.
  static void LogScanLeft(const char* name, const char* why, int os_error);
  // Runs the group's pending checks, then adds its files to the table in order.
  void AdoptScanGroup(ScanGroup& group) QB_EXCLUDES(table_lock_);
  void BuildFileList(CInfoListEvent* event) QB_EXCLUDES(table_lock_);

  // Periodic saves: when the oldest unsaved marks of a file are an interval old, saves
  // that file (one file at most); true when it tried. Between requests and at the end
  // of each pass, so that a request waits behind one save at most.
  bool SaveOneDue() QB_EXCLUDES(table_lock_);
  // How long the worker's pause may last: pause_ms, or less when a save falls due
  // sooner.
  std::uint32_t PauseBeforeNextSave(std::uint32_t pause_ms) QB_EXCLUDES(table_lock_);
  // Brings next_save_due_ms_ up to date after the save list or the interval changed.
  void NoteSaveDeadlineLocked() QB_REQUIRES(table_lock_);

  // The worker's pause between passes: up to pause_ms, ended early by Wake. A wake
  // that comes while a pass runs ends the pause after it at once.
  void PauseUntilWoken(std::uint32_t pause_ms) QB_EXCLUDES(wake_lock_);
  // Ends the worker's current or next pause: a request was posted, or the size limit
  // changed. Takes the wake lock (alone) only while the worker is in its pause.
  void Wake() QB_EXCLUDES(wake_lock_);

  // Hand-offs between threads that wait for one another's use of a file to end (a key
  // being opened or removed, a file still pinned, a reader's turn). WaitForHandOff
  // returns once ready() (evaluated with no lock held; it may take the file-table
  // lock) is true, waiting between signals; SignalHandOff is given after anything that
  // may make a waiter's condition true.
  template <class Ready>
  void WaitForHandOff(Ready ready) QB_EXCLUDES(handoff_lock_, table_lock_);
  void SignalHandOff() QB_EXCLUDES(handoff_lock_);
  // For the worker's waits in its turns: watches ready() a few microseconds, then
  // waits in the hand-off.
  template <class Ready>
  void SpinThenWait(Ready ready) QB_EXCLUDES(handoff_lock_, table_lock_);
  // Until key is no longer being opened or removed by someone (it is ready or absent).
  void WaitWhileKeyTaken(const FileHash& key) QB_EXCLUDES(handoff_lock_, table_lock_);
  // The turns on a pinned file (reader_turns.h): the worker's begins once the readers
  // that came before it are done, and ends with EndWorkerTurn; a reader comes in once
  // no turn of the worker is open, into *slot.
  void TakeWorkerTurn(CFileTable::Entry& entry) QB_EXCLUDES(table_lock_);
  void EndWorkerTurn(CFileTable::Entry& entry) QB_EXCLUDES(handoff_lock_);
  void EnterAsReader(CFileTable::Entry& entry, int* slot) QB_EXCLUDES(table_lock_);
  void LeaveAsReader(CFileTable::Entry& entry, int slot) QB_EXCLUDES(handoff_lock_);

  // Hands a finished record to the host's sink. Never with a lock of the center held:
  // inside OnEvent the host may post and read synchronously.
  void Deliver(std::unique_ptr<Event> event) QB_EXCLUDES(table_lock_, queue_lock_);

  // Interface 6 and the log (failure_records.cpp).
  bool DeliversInterface6() const {
    return interface_version_.load() >= MODULE_INTERFACE_VERSION_6;
  }
  // Delivers a request's record. When it answered 0, the failure is logged and, with
  // interface 6, a CFailureEvent built from why is delivered right after it.
  void DeliverAnswer(std::unique_ptr<Event> record, const FailureNote& why)
      QB_EXCLUDES(table_lock_, queue_lock_);
  // After one eviction: its log line and, with interface 6, its CFileEvictedEvent.
  void ReportEviction(const EvictionNote& note) QB_EXCLUDES(table_lock_, queue_lock_);
  // After a write whose file holds every piece and does not match its key: with
  // interface 6, the EVENT_CHECK_FAILED record with the write's context, key and id.
  void DeliverCheckFailed(std::uint32_t context, const FileHash& key, std::uint32_t request_id)
      QB_EXCLUDES(table_lock_, queue_lock_);
  // A copy of the cache directory as it is now. Throws std::bad_alloc.
  std::string CurrentDirectory() QB_EXCLUDES(table_lock_);

  // AddFile for a caller that holds the file-table lock; returns the stored entry.
  CFileTable::Entry* AddFileLocked(std::unique_ptr<CCacheFile>& file) QB_REQUIRES(table_lock_);
  // One eviction: false when there was nothing (more) to evict; else *note says what
  // went.
  bool EvictOne(EvictionNote* note) QB_EXCLUDES(table_lock_);
  // For an entry that was just detached (leaving): waits until nobody uses it, then
  // deletes its files (with delete_files) or destroys the object (saving what changed),
  // without the file-table lock, and removes the entry and its size from the total.
  void RemoveLeaving(CFileTable::Entry& entry, bool delete_files) QB_EXCLUDES(table_lock_);
  // Its two halves: the file of a detached entry, once nobody uses it (the key stays
  // taken), and the entry's end (its size off the total, the key free again).
  std::unique_ptr<CCacheFile> TakeLeavingFile(CFileTable::Entry& entry) QB_EXCLUDES(table_lock_);
  void EraseLeaving(CFileTable::Entry& entry) QB_EXCLUDES(table_lock_);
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
  // Marks are saved at the latest this long after the first one not saved; 0: only
  // closes, creations and Shutdown save.
  std::uint64_t save_interval_ms_ QB_GUARDED_BY(table_lock_) = 0;
  // When the oldest unsaved marks fall due (kNoSaveDue: none), written under the
  // file-table lock with the save list, read without it before every request.
  static constexpr std::uint64_t kNoSaveDue = ~std::uint64_t{0};
  std::atomic<std::uint64_t> next_save_due_ms_{kNoSaveDue};

  // The wake-up of the worker's pause. wake_pending_ is set by Wake and cleared by the
  // pause; worker_pausing_ is set while the worker waits. Both are stored and loaded in
  // sequential order, so that a Wake either sees the worker pausing (and notifies it
  // under the lock) or is seen by the worker before it starts to wait.
  platform::Mutex wake_lock_;
  platform::ConditionVariable woken_;
  std::atomic<bool> wake_pending_{false};
  std::atomic<bool> worker_pausing_{false};

  // The hand-offs: every signal counts up the generation; a waiter counts itself in,
  // notes the generation, tests its condition and sleeps until the generation moves.
  // A signal takes the lock only while someone waits.
  platform::Mutex handoff_lock_;
  platform::ConditionVariable handed_off_;
  std::atomic<std::uint64_t> handoff_generation_{0};
  std::atomic<int> handoff_waiters_{0};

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

  // See SetInterfaceVersion.
  std::atomic<int> interface_version_{MODULE_INTERFACE_VERSION};
};

}  // namespace quorbel
