// The event center's lifecycle, the event queue, the run loop with its dispatch, the
// file table and the hand-offs between the threads that use its files.
#include "center/event_center.h"

#include <chrono>
#include <type_traits>
#include <utility>

#include "log/log.h"

namespace quorbel {

namespace {

constexpr std::uint32_t kStopTimeoutMilliseconds = 1000;
constexpr std::uint32_t kPassPauseMilliseconds = 10;
// How long the worker watches a synchronous reader of its file before it sleeps.
constexpr std::uint64_t kTurnSpinMicroseconds = 20;

std::uint64_t SteadyMicroseconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::uint64_t MegabytesToBytes(std::uint32_t megabytes) {
  return static_cast<std::uint64_t>(megabytes) << 20;
}

template <class Record>
std::unique_ptr<Record> Downcast(std::unique_ptr<Event> event) {
  return std::unique_ptr<Record>(static_cast<Record*>(event.release()));
}

}  // namespace

CQuorbelEventCenter::CQuorbelEventCenter() = default;

CQuorbelEventCenter::~CQuorbelEventCenter() {
  Stop(kStopTimeoutMilliseconds);
  ClearQueue();
  // A host that never called Uninit would otherwise lose what its open files have not
  // saved yet; on a center that was shut down the table is empty already.
  DestroyFiles();
}

bool CQuorbelEventCenter::Startup(const std::string& directory, std::uint32_t megabytes,
                                  IEventSink* sink) {
  if (sink == nullptr) return false;
  // A running worker keeps its sink, directory and limit; Start would refuse anyway,
  // and nothing is to change before it does.
  if (GetState() != THREAD_STOPPED) return false;
  {
    platform::LockGuard guard(queue_lock_);
    sink_ = sink;
  }
  {
    platform::LockGuard guard(table_lock_);
    cache_directory_ = directory;
    size_limit_ = MegabytesToBytes(megabytes);
    handle_budget_ = DataHandleBudget();
    save_interval_ms_ = SaveIntervalMilliseconds();
    NoteSaveDeadlineLocked();
    // The total is the sum over the table, which Shutdown leaves empty; only
    // synchronous reads on a stopped center can have added files since.
    std::uint64_t total = 0;
    files_.ForEachReady([&](CFileTable::Entry& entry) { total += entry.file_size(); });
    total_size_ = total;
  }
  return Start();
}

void CQuorbelEventCenter::Shutdown() {
  // The worker stops at its next stop check: after the request in progress, the
  // eviction in progress, or within the 10 ms pause. A content check in progress runs
  // on, so that its verdict is delivered, unless the time left of the budget runs short
  // (the worker's stop deadline): then it is given up in time for the worker to deliver
  // the request and return. Only a worker stuck beyond that (a disk that no longer
  // answers, a sink that does not return) is given up on, and then the file-table lock
  // below waits for it. Checks on the host's threads (synchronous reads) never hear the
  // worker's stop.
  Stop(kStopTimeoutMilliseconds);
  {
    platform::LockGuard guard(queue_lock_);
    sink_ = nullptr;
    worker_thread_ = 0;
  }
  ClearQueue();
  DestroyFiles();
  // The hashing threads leave what they hold at their next block and are joined; a
  // synchronous read checking a file meanwhile finishes on its own thread, and a later
  // check starts them again.
  hashing_pool_.Shutdown();
}

void CQuorbelEventCenter::DestroyFiles() {
  // In key order, one at a time, each without the file-table lock: destruction saves
  // the info file where it changed (with its syncs) and closes the data file. A file
  // that a synchronous reader still uses goes once the read is done; the reader's
  // other files stay usable meanwhile.
  FileHash after{};
  bool first = true;
  for (;;) {
    CFileTable::Entry* entry = nullptr;
    {
      platform::LockGuard guard(table_lock_);
      entry = files_.NextReady(first ? nullptr : &after);
      if (entry == nullptr) break;
      after = entry->key();
      first = false;
      files_.Detach(*entry);
      NoteSaveDeadlineLocked();
    }
    RemoveLeaving(*entry, /*delete_files=*/false);
  }
  platform::LockGuard guard(table_lock_);
  // Nothing of a directory moved away from is in use any more.
  earlier_holds_.clear();
}

void CQuorbelEventCenter::RemoveLeaving(CFileTable::Entry& entry, bool delete_files) {
  std::unique_ptr<CCacheFile> file = TakeLeavingFile(entry);
  // The key stays taken until its files are gone or saved, so nobody opens a second
  // object of it from disk meanwhile.
  if (file != nullptr && delete_files) {
    try {
      file->Delete();
    } catch (...) {
      // Out of memory for the paths: the object is unusable already and writes nothing
      // more; its files stay on disk for a later scan to find. It leaves the table all
      // the same.
    }
  }
  file.reset();
  EraseLeaving(entry);
}

std::unique_ptr<CCacheFile> CQuorbelEventCenter::TakeLeavingFile(CFileTable::Entry& entry) {
  WaitForHandOff([&] {
    platform::LockGuard guard(table_lock_);
    return entry.users() == 0;
  });
  platform::LockGuard guard(table_lock_);
  return files_.TakeFile(entry);
}

void CQuorbelEventCenter::EraseLeaving(CFileTable::Entry& entry) {
  {
    platform::LockGuard guard(table_lock_);
    // It counts until its files are gone.
    const std::uint64_t size = entry.file_size();
    total_size_ = size <= total_size_ ? total_size_ - size : 0;
    files_.Erase(entry);
  }
  SignalHandOff();
}

void CQuorbelEventCenter::Post(std::unique_ptr<Event> event) {
  if (event == nullptr) return;
  Post(MakeQueueEntry(std::move(event)));
}

CQuorbelEventCenter::QueueEntry CQuorbelEventCenter::MakeQueueEntry(std::unique_ptr<Event> event) {
  QueueEntry entry;
  if (event != nullptr) entry.push_back(std::move(event));
  return entry;
}

void CQuorbelEventCenter::Post(QueueEntry entry) {
  {
    // Moving list nodes allocates nothing.
    platform::LockGuard guard(queue_lock_);
    queue_.splice(queue_.end(), entry);
  }
  Wake();
}

template <class Ready>
void CQuorbelEventCenter::WaitForHandOff(Ready ready) {
  for (;;) {
    // Counted in before the generation is read: a signal after the condition was
    // tested either sees the waiter and notifies it, or moved the generation before
    // the waiter read it.
    handoff_waiters_.fetch_add(1);
    const std::uint64_t generation = handoff_generation_.load();
    if (ready()) {
      handoff_waiters_.fetch_sub(1);
      return;
    }
    {
      platform::MutexGuard guard(handoff_lock_);
      while (handoff_generation_.load() == generation) handed_off_.Wait(handoff_lock_);
    }
    handoff_waiters_.fetch_sub(1);
  }
}

void CQuorbelEventCenter::SignalHandOff() {
  handoff_generation_.fetch_add(1);
  if (handoff_waiters_.load() == 0) return;
  // Taking the lock waits until a waiter that saw the old generation is inside its
  // wait, so the notification cannot fall between its test and its wait.
  { platform::MutexGuard guard(handoff_lock_); }
  handed_off_.NotifyAll();
}

void CQuorbelEventCenter::WaitWhileKeyTaken(const FileHash& key) {
  WaitForHandOff([&] {
    platform::LockGuard guard(table_lock_);
    return !files_.Holds(key) || files_.FindReady(key) != nullptr;
  });
}

template <class Ready>
void CQuorbelEventCenter::SpinThenWait(Ready ready) {
  // What the worker waits for here (a reader to come in, or to finish its read) takes
  // microseconds: it watches a little while before it sleeps, which would cost a
  // wake-up for every request.
  const std::uint64_t spin_until = SteadyMicroseconds() + kTurnSpinMicroseconds;
  while (!ready()) {
    if (SteadyMicroseconds() >= spin_until) {
      WaitForHandOff(ready);
      return;
    }
  }
}

void CQuorbelEventCenter::TakeWorkerTurn(CFileTable::Entry& entry) {
  entry.turns().TakeWorkerTurn([this](auto ready) { SpinThenWait(ready); });
}

void CQuorbelEventCenter::EndWorkerTurn(CFileTable::Entry& entry) {
  entry.turns().EndWorkerTurn([this] { SignalHandOff(); });
}

void CQuorbelEventCenter::EnterAsReader(CFileTable::Entry& entry, int* slot) {
  entry.turns().EnterAsReader(
      slot, [this](auto ready) { WaitForHandOff(ready); }, [this] { SignalHandOff(); });
}

void CQuorbelEventCenter::LeaveAsReader(CFileTable::Entry& entry, int slot) {
  entry.turns().LeaveAsReader(slot, [this] { SignalHandOff(); });
}

void CQuorbelEventCenter::FileUse::TakeTurn() {
  if (side_ == Side::kReader) {
    center_->EnterAsReader(*entry_, &reader_slot_);
  } else {
    center_->TakeWorkerTurn(*entry_);
    worker_turn_ = true;
  }
}

void CQuorbelEventCenter::FileUse::End() {
  if (entry_ == nullptr) return;
  if (reader_slot_ >= 0) center_->LeaveAsReader(*entry_, reader_slot_);
  if (worker_turn_) center_->EndWorkerTurn(*entry_);
  const std::uint64_t now_ms = SteadyMilliseconds();
  bool left_last = false;
  {
    platform::LockGuard guard(center_->table_lock_);
    CFileTable& files = center_->files_;
    switch (marks_) {
      case Marks::kUnchanged:
        break;
      case Marks::kUnsaved:
        files.NoteUnsaved(*entry_, now_ms);
        break;
      case Marks::kSaved:
        files.NoteSaved(*entry_);
        break;
      case Marks::kSaveFailed:
        // Tried again an interval from now.
        files.NoteSaved(*entry_);
        files.NoteUnsaved(*entry_, now_ms);
        break;
    }
    if (marks_ != Marks::kUnchanged) center_->NoteSaveDeadlineLocked();
    left_last = files.Unpin(*entry_, kind_, center_->handle_budget_);
  }
  // Eviction or Shutdown waits for the last user of a file that is leaving.
  if (left_last) center_->SignalHandOff();
  entry_ = nullptr;
}

void CQuorbelEventCenter::Wake() {
  wake_pending_.store(true);
  if (!worker_pausing_.load()) return;
  // Taking the lock waits until the worker is inside its wait (or done with it), so
  // the notification cannot fall between its look at the flag and its wait.
  { platform::MutexGuard guard(wake_lock_); }
  woken_.NotifyOne();
}

void CQuorbelEventCenter::PauseUntilWoken(std::uint32_t pause_ms) {
  platform::MutexGuard guard(wake_lock_);
  worker_pausing_.store(true);
  if (!wake_pending_.load()) woken_.WaitFor(wake_lock_, pause_ms);
  worker_pausing_.store(false);
  wake_pending_.store(false);
}

void CQuorbelEventCenter::ClearQueue() {
  std::list<std::unique_ptr<Event>> doomed;
  {
    platform::LockGuard guard(queue_lock_);
    doomed.swap(queue_);
  }
  // Destroyed outside the queue lock: a record's destructor runs no code of ours, but
  // there is no reason to hold the lock for it.
  doomed.clear();
}

void CQuorbelEventCenter::Run() {
  const std::uint32_t self = platform::CurrentThreadId();
  {
    platform::LockGuard guard(queue_lock_);
    worker_thread_ = self;
  }
  bool save_let_in = true;
  for (;;) {
    // Moving the list's nodes allocates nothing, so taking the batch and putting its
    // rest back cannot fail.
    std::list<std::unique_ptr<Event>> batch;
    {
      platform::LockGuard guard(queue_lock_);
      batch.splice(batch.end(), queue_);
    }
    // At most one save between two requests, so that none waits behind more than one:
    // a save is let in once a request has been handled since the last, or when the
    // pass found the queue empty (nobody waits then).
    if (batch.empty()) save_let_in = true;
    bool stopped = false;
    while (!batch.empty()) {
      if (IsStopRequested()) {
        stopped = true;
        break;
      }
      std::unique_ptr<Event> event = std::move(batch.front());
      batch.pop_front();
      if (event == nullptr) continue;
      if (save_let_in && SaveOneDue()) save_let_in = false;
      try {
        Dispatch(std::move(event));
      } catch (...) {
        // The handlers catch their own failures; nothing may leave the worker.
      }
      save_let_in = true;
    }
    if (stopped && !batch.empty()) {
      // Ahead of whatever was posted meanwhile, in their order; unless Shutdown gave
      // up on this worker and has cleared the queue: then they go with the batch.
      platform::LockGuard guard(queue_lock_);
      if (worker_thread_ == self) queue_.splice(queue_.begin(), batch);
    }
    try {
      EnforceSizeLimit();
    } catch (...) {
    }
    // And one at the end of the pass: an idle worker saves one file per pass and looks
    // at the queue in between.
    bool saved = false;
    if (save_let_in && !IsStopRequested()) saved = SaveOneDue();
    if (saved) save_let_in = false;
    if (IsStopRequested()) return;
    // An idle pass ends with the pause, cut short when a save falls due; a request
    // posted (or a new size limit set) meanwhile ends it at once, so that it is taken
    // up in the next pass without delay. After a save the next pass follows at once,
    // in case more are due.
    const std::uint32_t pause_ms = saved ? 0 : PauseBeforeNextSave(kPassPauseMilliseconds);
    if (pause_ms != 0) PauseUntilWoken(pause_ms);
    if (IsStopRequested()) return;
  }
}

void CQuorbelEventCenter::Dispatch(std::unique_ptr<Event> event) {
  const std::uint32_t type = EventType(event.get());
  // Only requests are posted (a completion, a failure or an eviction record never
  // enters the queue). Anything else reaches no sink: it is destroyed here.
  if (RecordKindOf(type).role != RecordRole::kAnswer) return;
  VisitRecord(event.get(), [&](auto& record) {
    using Record = std::remove_reference_t<decltype(record)>;
    std::unique_ptr<Record> request = Downcast<Record>(std::move(event));
    if constexpr (std::is_same_v<Record, CFileCreateEvent>) {
      HandleFileCreate(std::move(request));
    } else if constexpr (std::is_same_v<Record, CFileReadEvent>) {
      HandleFileRead(std::move(request));
    } else if constexpr (std::is_same_v<Record, CFileWriteEvent>) {
      HandleFileWrite(std::move(request));
    } else if constexpr (std::is_same_v<Record, CInfoBitmapEvent>) {
      HandleBitmap(std::move(request), /*valid=*/type == EVENT_VALID_BITMAP);
    } else if constexpr (std::is_same_v<Record, CInfoListEvent>) {
      HandleInfoList(std::move(request));
    } else if constexpr (std::is_same_v<Record, CBaseEvent>) {
      switch (type) {
        case EVENT_FILE_CLOSE: HandleFileClose(std::move(request)); break;
        case EVENT_FILE_DELETE: HandleFileDelete(std::move(request)); break;
        case EVENT_FILE_SAVE: HandleFileSave(std::move(request)); break;
        default: break;
      }
    }
  });
}

void CQuorbelEventCenter::Deliver(std::unique_ptr<Event> event) {
  IEventSink* sink = nullptr;
  {
    platform::LockGuard guard(queue_lock_);
    if (worker_thread_ == platform::CurrentThreadId()) sink = sink_;
  }
  // Only a forced end leaves a worker running that may no longer deliver; the record
  // then has nobody to go to and is destroyed.
  if (sink == nullptr) {
    if (!log::Enabled()) return;
    const RecordHead head = RecordHeadOf(event.get());
    log::Write(log::Level::kWarning, "record_dropped",
               {{"op", RecordKindOf(head.type).name},
                {"key", head.key},
                {"id", head.request_id},
                {"why", "a stop gave up on the worker that made it"}});
    return;
  }
  Event* handed_over = event.release();
  try {
    sink->OnEvent(handed_over);
  } catch (...) {
    // An exception from the host's code must not end the worker (nor the process).
  }
}

bool CQuorbelEventCenter::AddFile(std::unique_ptr<CCacheFile>& file) {
  platform::LockGuard guard(table_lock_);
  return AddFileLocked(file) != nullptr;
}

CFileTable::Entry* CQuorbelEventCenter::AddFileLocked(std::unique_ptr<CCacheFile>& file) {
  // A failed allocation leaves the object with the caller.
  CFileTable::Entry* entry = files_.Insert(file);
  if (entry == nullptr) return nullptr;
  total_size_ += entry->file_size();
  // Opening it took a data-file handle: one more file may have to give its back.
  files_.ApplyBudget(*entry, handle_budget_);
  return entry;
}

void CQuorbelEventCenter::SetCacheDirectory(const std::string& directory,
                                            std::shared_ptr<const void> hold) {
  // Read first: the thread lock is taken alone. Only the host's own Init could change
  // it meanwhile, and the host does not call both at once.
  const bool worker_stopped = GetState() == THREAD_STOPPED;
  std::string copy = directory;
  platform::LockGuard guard(table_lock_);
  if (directory_hold_ != nullptr && directory_hold_ != hold &&
      !(worker_stopped && files_.empty())) {
    earlier_holds_.push_back(std::move(directory_hold_));  // unchanged if this throws
  }
  cache_directory_.swap(copy);
  directory_hold_ = std::move(hold);
}

void CQuorbelEventCenter::DropDirectoryHolds() {
  platform::LockGuard guard(table_lock_);
  earlier_holds_.clear();
  directory_hold_.reset();
}

void CQuorbelEventCenter::SetSizeLimitMegabytes(std::uint32_t megabytes) {
  {
    platform::LockGuard guard(table_lock_);
    size_limit_ = MegabytesToBytes(megabytes);
  }
  // The size-limit step that follows the pause applies it.
  Wake();
}

std::string CQuorbelEventCenter::GetCacheDirectoryForTesting() {
  platform::LockGuard guard(table_lock_);
  return cache_directory_;
}

std::uint64_t CQuorbelEventCenter::GetSizeLimitForTesting() {
  platform::LockGuard guard(table_lock_);
  return size_limit_;
}

std::uint64_t CQuorbelEventCenter::GetTotalSizeForTesting() {
  platform::LockGuard guard(table_lock_);
  return total_size_;
}

std::size_t CQuorbelEventCenter::GetFileCountForTesting() {
  platform::LockGuard guard(table_lock_);
  return files_.size();
}

bool CQuorbelEventCenter::HasFileForTesting(const FileHash& key) {
  platform::LockGuard guard(table_lock_);
  return files_.Contains(key);
}

std::size_t CQuorbelEventCenter::GetQueueLengthForTesting() {
  platform::LockGuard guard(queue_lock_);
  return queue_.size();
}

}  // namespace quorbel
