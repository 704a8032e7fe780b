#include "module/quorbel_module.h"

#include <utility>

#include "log/log.h"
#include "module/directory_path.h"
#include "quorbel/version.h"
#include "store/cache_directory/lock_owner.h"

namespace quorbel {

CQuorbelModule::CQuorbelModule(int interface_version)
    : interface_version_(interface_version), center_(std::make_shared<CQuorbelEventCenter>()) {
  center_->SetInterfaceVersion(interface_version);
}

CQuorbelModule::~CQuorbelModule() {
  // Uninit is the host's job; a module destroyed while running would otherwise lose
  // what its open files have not saved yet. On a stopped center this returns at once.
  center_->Shutdown();
  // Every file is saved: the cache directory is free for the next owner.
  center_->DropDirectoryHolds();
}

int CQuorbelModule::Init(std::uint32_t first, IEventSink* sink, std::uint32_t third,
                         std::uint32_t /*fourth*/) {
  sink_ = sink;
  first_value_ = first;
  third_value_ = third;
  try {
    return center_->Startup(cache_directory_, cache_size_megabytes_, sink) ? 1 : 0;
  } catch (...) {
    // Out of memory before the worker started: not started.
    return 0;
  }
}

int CQuorbelModule::Uninit() {
  // Allocates nothing that could fail it (each file's save gives up on its own).
  center_->Shutdown();
  return 1;
}

int CQuorbelModule::ReservedA() { return 0; }

namespace {

// The log's line for a refused SetCachePath: why, and the OS's error where one caused it.
void LogRefusedPath(const char* path, const char* why, int os_error, std::uint64_t pid = 0) {
  if (!log::Enabled()) return;
  log::Write(log::Level::kWarning, "set_cache_path_refused",
             {{"path", path != nullptr ? path : ""},
              {"why", why},
              {"pid", pid},
              {"os_error", os_error},
              {"os_text", os_error != 0 ? platform::OsErrorText(os_error) : std::string()}});
}

// The process that holds the lock of directory, as far as anything vouches for it (0:
// nothing does). A look from outside, for the log alone.
std::uint64_t HolderOf(const std::string& directory) {
  const platform::LockFileProbe probe = platform::ProbeLockFile(
      CacheLockFilePath(directory), cache_directory::kLockedByteOnWindows,
      cache_directory::kLockFileTextMax);
  return probe.state == platform::LockFileProbe::State::kHeld
             ? cache_directory::VouchedLockOwner(probe)
             : 0;
}

}  // namespace

int CQuorbelModule::SetCachePath(const char* path) {
  try {
    if (path == nullptr) {
      LogRefusedPath(path, "no path", 0);
      return 0;
    }
    // The OS's error of the directory creation that failed, if one did.
    int creation_error = 0;
    DirectoryOps ops = NativeDirectoryOps();
    ops.create_directory = [&creation_error](const std::string& step) {
      const platform::DirectoryCreation made = platform::CreateDir(step);
      if (made == platform::DirectoryCreation::kFailed) creation_error = platform::LastOsError();
      return made;
    };
    if (!CreateDirectoryPath(path, kNativePathRules, ops)) {
      if (log::Enabled()) {
        const bool denied =
            platform::KindOfOsError(creation_error) == platform::OsErrorKind::kAccessDenied;
        const char* why = !platform::PathIsMissing(path) && !platform::IsDirectory(path)
                              ? "not a directory"
                          : denied ? "permission"
                                   : "the directory cannot be created";
        LogRefusedPath(path, why, creation_error);
      }
      return 0;
    }
    // A directory another process owns is refused like one that cannot be used.
    CCacheDirectoryLocks::Outcome outcome;
    std::shared_ptr<CCacheDirectoryLock> lock = directory_locks_.Acquire(path, &outcome);
    if (lock == nullptr) {
      if (outcome == CCacheDirectoryLocks::Outcome::kOwnedElsewhere) {
        LogRefusedPath(path, "held by another process", 0, log::Enabled() ? HolderOf(path) : 0);
      } else {
        LogRefusedPath(path, "its lock file cannot be opened or locked", platform::LastOsError());
      }
      return 0;
    }
    std::string directory = path;
    center_->SetCacheDirectory(directory, lock);
    // Nothing below can fail. The previous directory's lock goes with the last
    // reference to it (the event center keeps one while the directory is in use).
    cache_directory_.swap(directory);
    directory_lock_ = std::move(lock);
    return 1;
  } catch (...) {
    // Out of memory: refused, nothing changed (a lock taken just now is let go).
    LogRefusedPath(path, "out of memory", 0);
    return 0;
  }
}

int CQuorbelModule::SetCacheSize(std::uint32_t megabytes) {
  cache_size_megabytes_ = megabytes;
  center_->SetSizeLimitMegabytes(megabytes);
  return 1;
}

std::string CQuorbelModule::GetCachePath() {
  try {
    return cache_directory_;
  } catch (...) {
    // No memory for the copy: the empty string, which needs none.
    return std::string();
  }
}

std::uint32_t CQuorbelModule::GetCacheSize() { return cache_size_megabytes_; }

int CQuorbelModule::ReservedB() { return 1; }

int CQuorbelModule::ReservedC(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                              std::uint32_t) {
  return 1;
}

int CQuorbelModule::ReservedD(std::uint32_t, std::uint32_t, std::uint32_t) { return 1; }

// ---------------------------------------------------------------------------

void CQuorbelModule::SetNextRequestIdForTesting(std::uint32_t id) {
  platform::LockGuard guard(lock_);
  next_request_id_ = id;
}

std::uint32_t CQuorbelModule::TakeRequestId() {
  platform::LockGuard guard(lock_);
  const std::uint32_t id = next_request_id_;
  next_request_id_ = id + 1 == 0 ? 1 : id + 1;
  return id;
}

template <typename Record>
std::unique_ptr<Record> CQuorbelModule::NewRecord(std::uint32_t type, std::uint32_t context,
                                                  const FileHash& key) {
  auto record = std::make_unique<Record>();
  record->context = context;
  record->type = type;
  record->key = key;
  return record;
}

template <typename Build>
std::uint32_t CQuorbelModule::PostRecord(Build build) {
  try {
    auto record = build();
    auto* posted = record.get();
    CQuorbelEventCenter::QueueEntry entry = CQuorbelEventCenter::MakeQueueEntry(std::move(record));
    // Nothing can fail from here on: only now is an id used up.
    const std::uint32_t id = TakeRequestId();
    posted->request_id = id;
    center_->Post(std::move(entry));
    // Not read from the record: the worker may have handed it to the host already.
    return id;
  } catch (...) {
    // Out of memory (the only failure while building): nothing is posted, and no id
    // is used up. An exception must not cross into the host's code.
    return 0;
  }
}

std::uint32_t CQuorbelModule::OpenCacheFile(const FileHash* key, std::uint32_t file_size,
                                            std::uint32_t piece_size,
                                            std::uint32_t chunk_pieces,
                                            const std::string& host_string,
                                            const std::vector<FileHash>& host_keys,
                                            std::uint32_t context) {
  if (key == nullptr) return 0;
  return PostRecord([&] {
    auto record = NewRecord<CFileCreateEvent>(EVENT_FILE_CREATE, context, *key);
    record->file_size = file_size;
    record->piece_size = piece_size;
    record->chunk_pieces = chunk_pieces;
    record->host_string = host_string;
    record->host_keys = host_keys;
    return record;
  });
}

std::uint32_t CQuorbelModule::CloseCacheFile(const FileHash* key, std::uint32_t context) {
  if (key == nullptr) return 0;
  return PostRecord([&] { return NewRecord<CBaseEvent>(EVENT_FILE_CLOSE, context, *key); });
}

std::uint32_t CQuorbelModule::ReadCacheFile(const FileHash* key, std::uint32_t offset,
                                            std::uint32_t length, std::uint32_t context) {
  if (key == nullptr) return 0;
  return PostRecord([&] {
    auto record = NewRecord<CFileReadEvent>(EVENT_FILE_READ, context, *key);
    record->length = length;
    record->offset = offset;
    return record;
  });
}

std::uint32_t CQuorbelModule::ReadCacheFileSync(const FileHash* key, std::uint32_t offset,
                                                std::uint32_t length, std::uint8_t* buffer) {
  if (key == nullptr || buffer == nullptr) return 0;
  return center_->ReadSync(*key, offset, length, buffer);
}

std::uint32_t CQuorbelModule::WriteCacheFile(const FileHash* key, std::uint32_t offset,
                                             std::uint32_t length, SharedBuffer buffer,
                                             std::uint32_t context) {
  if (key == nullptr) return 0;
  return PostRecord([&] {
    auto record = NewRecord<CFileWriteEvent>(EVENT_FILE_WRITE, context, *key);
    record->offset = offset;
    record->length = length;
    // The record's own reference; the argument's goes when this returns.
    record->buffer = buffer;
    return record;
  });
}

std::uint32_t CQuorbelModule::GetValidBitmap(const FileHash* key, std::uint32_t context) {
  if (key == nullptr) return 0;
  return PostRecord(
      [&] { return NewRecord<CInfoBitmapEvent>(EVENT_VALID_BITMAP, context, *key); });
}

std::uint32_t CQuorbelModule::GetHaveBitmap(const FileHash* key, std::uint32_t context) {
  if (key == nullptr) return 0;
  return PostRecord(
      [&] { return NewRecord<CInfoBitmapEvent>(EVENT_HAVE_BITMAP, context, *key); });
}

std::uint32_t CQuorbelModule::GetFileList(std::uint32_t context) {
  return PostRecord([&] {
    auto record = std::make_unique<CInfoListEvent>();
    record->context = context;
    record->type = EVENT_INFO_LIST;
    return record;
  });
}

}  // namespace quorbel

namespace quorbel {

// ---------------------------------------------------------------------------
// Interface 6

std::uint32_t CQuorbelModule::DeleteCacheFile(const FileHash* key, std::uint32_t context) {
  if (key == nullptr) return 0;
  return PostRecord([&] { return NewRecord<CBaseEvent>(EVENT_FILE_DELETE, context, *key); });
}

std::uint32_t CQuorbelModule::SaveCacheFile(const FileHash* key, std::uint32_t context) {
  if (key == nullptr) return 0;
  return PostRecord([&] { return NewRecord<CBaseEvent>(EVENT_FILE_SAVE, context, *key); });
}

void CQuorbelModule::GetLibraryVersion(std::uint32_t* major, std::uint32_t* minor,
                                       std::uint32_t* patch) {
  // The numbers this library was built with (quorbel/version.h, from the project
  // version), whatever header the host compiled against.
  if (major != nullptr) *major = QUORBEL_VERSION_MAJOR;
  if (minor != nullptr) *minor = QUORBEL_VERSION_MINOR;
  if (patch != nullptr) *patch = QUORBEL_VERSION_PATCH;
}

}  // namespace quorbel
