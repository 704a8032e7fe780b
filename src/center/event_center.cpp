// The event center's lifecycle, the event queue, the run loop with its dispatch, and
// the file table.
#include "center/event_center.h"

#include <utility>

namespace quorbel {

namespace {

constexpr std::uint32_t kStopTimeoutMilliseconds = 1000;
constexpr std::uint32_t kPassPauseMilliseconds = 10;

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
    // The total is the sum over the table, which Shutdown leaves empty; only
    // synchronous reads on a stopped center can have added files since.
    std::uint64_t total = 0;
    files_.ForEach([&](CCacheFile& file) { total += file.GetFileSize(); });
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
  platform::LockGuard guard(table_lock_);
  // Destruction saves each file's info file where it changed and closes its data
  // file. Destroyed in key order, then the table is emptied.
  files_.Clear();
  total_size_ = 0;
  // Nothing of a directory moved away from is in use any more.
  earlier_holds_.clear();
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

void CQuorbelEventCenter::LetSyncReadersIn() {
  // A reader counted here is blocked on the lock or just about to take it; the worker
  // steps aside until it has, for a bounded number of turns.
  constexpr int kMostTurns = 1000;
  for (int turn = 0; turn < kMostTurns && sync_readers_waiting_.load() != 0; ++turn) {
    platform::YieldThread();
  }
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
  for (;;) {
    // Moving the list's nodes allocates nothing, so taking the batch and putting its
    // rest back cannot fail.
    std::list<std::unique_ptr<Event>> batch;
    {
      platform::LockGuard guard(queue_lock_);
      batch.splice(batch.end(), queue_);
    }
    bool stopped = false;
    while (!batch.empty()) {
      if (IsStopRequested()) {
        stopped = true;
        break;
      }
      std::unique_ptr<Event> event = std::move(batch.front());
      batch.pop_front();
      if (event == nullptr) continue;
      LetSyncReadersIn();
      try {
        Dispatch(std::move(event));
      } catch (...) {
        // The handlers catch their own failures; nothing may leave the worker.
      }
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
    if (IsStopRequested()) return;
    // An idle pass ends with the pause; a request posted (or a new size limit set)
    // meanwhile ends it at once, so that it is taken up in the next pass without delay.
    PauseUntilWoken(kPassPauseMilliseconds);
    if (IsStopRequested()) return;
  }
}

void CQuorbelEventCenter::Dispatch(std::unique_ptr<Event> event) {
  switch (EventType(event.get())) {
    case EVENT_FILE_CREATE:
      HandleFileCreate(Downcast<CFileCreateEvent>(std::move(event)));
      break;
    case EVENT_FILE_READ:
      HandleFileRead(Downcast<CFileReadEvent>(std::move(event)));
      break;
    case EVENT_FILE_WRITE:
      HandleFileWrite(Downcast<CFileWriteEvent>(std::move(event)));
      break;
    case EVENT_FILE_CLOSE:
      HandleFileClose(Downcast<CBaseEvent>(std::move(event)));
      break;
    case EVENT_HAVE_BITMAP:
      HandleHaveBitmap(Downcast<CInfoBitmapEvent>(std::move(event)));
      break;
    case EVENT_VALID_BITMAP:
      HandleValidBitmap(Downcast<CInfoBitmapEvent>(std::move(event)));
      break;
    case EVENT_INFO_LIST:
      HandleInfoList(Downcast<CInfoListEvent>(std::move(event)));
      break;
    default:
      // No request posts any other code (a completion record never enters the
      // queue). It reaches no sink; the record is destroyed here.
      break;
  }
}

void CQuorbelEventCenter::Deliver(std::unique_ptr<Event> event) {
  IEventSink* sink = nullptr;
  {
    platform::LockGuard guard(queue_lock_);
    if (worker_thread_ == platform::CurrentThreadId()) sink = sink_;
  }
  // Only a forced end leaves a worker running that may no longer deliver; the record
  // then has nobody to go to and is destroyed.
  if (sink == nullptr) return;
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

CCacheFile* CQuorbelEventCenter::AddFileLocked(std::unique_ptr<CCacheFile>& file) {
  // A failed allocation leaves the object with the caller.
  CCacheFile* stored = files_.Insert(file);
  if (stored == nullptr) return nullptr;
  total_size_ += stored->GetFileSize();
  // Opening it took a data-file handle: one more file may have to give its back.
  NoteUseLocked(stored->GetKey());
  return stored;
}

void CQuorbelEventCenter::NoteUseLocked(const FileHash& key) {
  files_.NoteUse(key, handle_budget_);
}

CCacheFile* CQuorbelEventCenter::FindFileLocked(const FileHash& key) {
  return files_.Find(key);
}

CCacheFile* CQuorbelEventCenter::FindOrOpenFileLocked(const FileHash& key) {
  if (CCacheFile* file = FindFileLocked(key)) return file;
  std::unique_ptr<CCacheFile> opened = CCacheFile::OpenExisting(cache_directory_, key, &check_context_);
  // Cannot be refused: the key was looked up under the same lock.
  return AddFileLocked(opened);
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

std::string CQuorbelEventCenter::GetCacheDirectory() {
  platform::LockGuard guard(table_lock_);
  return cache_directory_;
}

std::uint64_t CQuorbelEventCenter::GetSizeLimit() {
  platform::LockGuard guard(table_lock_);
  return size_limit_;
}

std::uint64_t CQuorbelEventCenter::GetTotalSize() {
  platform::LockGuard guard(table_lock_);
  return total_size_;
}

std::size_t CQuorbelEventCenter::GetFileCount() {
  platform::LockGuard guard(table_lock_);
  return files_.size();
}

bool CQuorbelEventCenter::HasFile(const FileHash& key) {
  platform::LockGuard guard(table_lock_);
  return files_.Contains(key);
}

std::size_t CQuorbelEventCenter::GetQueueLength() {
  platform::LockGuard guard(queue_lock_);
  return queue_.size();
}

}  // namespace quorbel
