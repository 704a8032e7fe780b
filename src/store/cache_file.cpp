// The cache file object: factories, the open step, Close, Delete, completeness and the
// short reads for the event center. The info file is in info_file.cpp, piece transfers
// in piece_io.cpp, the content check in integrity_check.cpp.
#include "store/cache_file.h"

#include <algorithm>

#include "log/log.h"
#include "util/file_hash_util.h"

namespace quorbel {

namespace {
// The block in which GiveOwnName copies a data file.
constexpr std::size_t kCopyBlockBytes = std::size_t{1} << 20;

void Tell(StoreFailure* why, const StoreFailure& failure) {
  if (why != nullptr) *why = failure;
}
}  // namespace

CCacheFile::CCacheFile(const std::string& directory, const FileHash& key,
                       const CheckContext* check)
    : check_(check) {
  platform::LockGuard guard(lock_);
  directory_ = directory;
  key_ = key;
}

CCacheFile::~CCacheFile() {
  platform::LockGuard guard(lock_);
  // Nothing may leave a destructor: a save that runs out of memory (its paths are
  // built as it goes) is given up, the previous info file staying whole, and the data
  // file is closed all the same.
  try {
    BeginOperationLocked();
    const bool usable = state_ != FILE_STATE_ERROR;
    if (!CloseLocked(/*confirm_on_disk=*/false) && usable && log::Enabled()) {
      // Nobody is told otherwise: the table let go of the file (Uninit, the module's
      // destruction), and what the info file does not hold is lost to a crash now.
      log::Write(log::Level::kWarning, "save_failed",
                 {{"key", key_},
                  {"when", "the file left the table"},
                  {"what", failure_.what()},
                  {"os_error", failure_.os_error},
                  {"os_text", failure_.os_error != 0 ? platform::OsErrorText(failure_.os_error)
                                                     : std::string()}});
    }
  } catch (...) {
  }
  if (data_file_ != nullptr) {
    platform::CloseFile(data_file_);
    data_file_ = nullptr;
  }
}

std::unique_ptr<CCacheFile> CCacheFile::OpenExisting(const std::string& directory,
                                                     const FileHash& key,
                                                     const CheckContext* check,
                                                     OpenFailure* failure, StoreFailure* why) {
  return Open(directory, key, check, failure, why, /*defer_small_check=*/false);
}

std::unique_ptr<CCacheFile> CCacheFile::OpenExistingForScan(const std::string& directory,
                                                            const FileHash& key,
                                                            const CheckContext* check,
                                                            OpenFailure* failure,
                                                            StoreFailure* why) {
  return Open(directory, key, check, failure, why, /*defer_small_check=*/true);
}

std::unique_ptr<CCacheFile> CCacheFile::Open(const std::string& directory, const FileHash& key,
                                             const CheckContext* check, OpenFailure* failure,
                                             StoreFailure* why, bool defer_small_check) {
  OpenFailure ignored = OpenFailure::kNone;
  if (failure == nullptr) failure = &ignored;
  std::unique_ptr<CCacheFile> file = LoadStored(directory, key, check, failure, why);
  if (file == nullptr) return nullptr;
  platform::LockGuard guard(file->lock_);
  switch (file->OpenDataFileLocked()) {
    case platform::OpenError::kLink:
      // Never followed, never removed: nothing is stored under the key.
      *failure = OpenFailure::kLinked;
      Tell(why, file->failure_);
      return nullptr;  // unusable already, so its destruction writes nothing
    case platform::OpenError::kNoResources:
      // No descriptor or memory for it just now. The object is not kept, so nothing of
      // it goes unchecked; the next use opens and checks it afresh.
      file->AbandonLocked();
      *failure = OpenFailure::kUnreadable;
      Tell(why, file->failure_);
      return nullptr;
    default:
      break;
  }
  if (file->EnsureDataHandleLocked()) file->RefreshValidityLocked(defer_small_check);
  return file;
}

std::unique_ptr<CCacheFile> CCacheFile::LoadStored(const std::string& directory,
                                                   const FileHash& key,
                                                   const CheckContext* check,
                                                   OpenFailure* failure, StoreFailure* why) {
  OpenFailure ignored = OpenFailure::kNone;
  if (failure == nullptr) failure = &ignored;
  *failure = OpenFailure::kNotStored;
  // An empty directory would put every path at the root of the file system.
  if (directory.empty()) {
    StoreFailure none;
    none.step = StoreStep::kNoDirectory;
    Tell(why, none);
    return nullptr;
  }
  std::unique_ptr<CCacheFile> file(new CCacheFile(directory, key, check));
  platform::LockGuard guard(file->lock_);
  // Still in FILE_STATE_ERROR on failure, so destroying it writes nothing.
  *failure = file->LoadInfoLocked();
  if (*failure != OpenFailure::kNone) {
    Tell(why, file->failure_);
    return nullptr;
  }
  return file;
}

std::unique_ptr<CCacheFile> CCacheFile::Create(const std::string& directory,
                                               const FileHash& key, std::uint32_t file_size,
                                               std::uint32_t piece_size,
                                               std::uint32_t chunk_pieces,
                                               const CheckContext* check, StoreFailure* why) {
  // Without a piece size there is no piece count to size the bitmaps with.
  if (directory.empty() || piece_size == 0) {
    StoreFailure refused;
    refused.step = directory.empty() ? StoreStep::kNoDirectory : StoreStep::kNoPieceSize;
    Tell(why, refused);
    return nullptr;
  }

  OpenFailure failure = OpenFailure::kNone;
  StoreFailure stored_failure;
  // Only the description is loaded first: a stored content of other sizes is not
  // opened and checked just to be discarded.
  std::unique_ptr<CCacheFile> existing = LoadStored(directory, key, check, &failure,
                                                    &stored_failure);
  // A stored file that cannot be read just now is not started over: that would
  // truncate a data file whose content may be perfectly good.
  if (existing == nullptr && failure == OpenFailure::kUnreadable) {
    Tell(why, stored_failure);
    return nullptr;
  }
  // The stored info file stays until the new data file is had, so a create that fails
  // leaves the stored pair as it was.
  const bool info_stored = existing != nullptr;
  if (existing != nullptr) {
    {
      platform::LockGuard guard(existing->lock_);
      const bool same = existing->file_size_ == file_size &&
                        existing->piece_size_ == piece_size &&
                        existing->chunk_pieces_ == chunk_pieces;
      if (same) {
        const platform::OpenError opened = existing->OpenDataFileLocked();
        if (opened == platform::OpenError::kNoResources) {
          existing->AbandonLocked();
          Tell(why, existing->failure_);
          return nullptr;  // tried again at the next request
        }
        // A link under the data name holds nothing of the key: the file starts afresh
        // below, a fresh data file taking the link's place.
        if (opened != platform::OpenError::kLink) {
          if (existing->EnsureDataHandleLocked()) existing->RefreshValidityLocked(false);
          return existing;
        }
      }
      // The stored content is being discarded, so nothing of it is saved first.
      existing->AbandonLocked();
    }
    existing.reset();
  }

  std::unique_ptr<CCacheFile> file(new CCacheFile(directory, key, check));
  platform::LockGuard guard(file->lock_);
  file->file_size_ = file_size;
  file->piece_size_ = piece_size;
  file->chunk_pieces_ = chunk_pieces;
  file->last_use_time_ = platform::CurrentTime();
  std::uint32_t pieces = file->PieceCountLocked();
  file->have_.Resize(pieces);
  file->valid_.Resize(pieces);
  platform::OpenError open_error = platform::OpenError::kNone;
  // Still in FILE_STATE_ERROR when none is had, so destroying it writes no info file.
  file->data_file_ = file->WritableDataFileLocked(
      info_stored ? DataAccess::kReplaceStored : DataAccess::kStartOver, &open_error);
  if (file->data_file_ == nullptr) {
    Tell(why, file->failure_);
    return nullptr;
  }
  file->data_writable_ = true;
  if (!platform::TruncateFile(file->data_file_, 0)) {
    file->NoteFailureLocked(StoreStep::kWriteData);
    Tell(why, file->failure_);
    return nullptr;
  }
  file->state_ = FILE_STATE_WRITABLE;
  file->data_dirty_ = true;  // created or truncated: make that durable before the info
  file->SaveInfoLocked();
  return file;
}

std::uint32_t CCacheFile::PieceCountLocked() const {
  return cache_directory::PieceCount(file_size_, piece_size_);
}

void CCacheFile::OpenAndVerify() {
  platform::LockGuard guard(lock_);
  BeginOperationLocked();
  OpenAndVerifyLocked();
}

void CCacheFile::OpenAndVerifyLocked(bool defer_small_check) {
  OpenDataFileLocked();
  if (EnsureDataHandleLocked()) RefreshValidityLocked(defer_small_check);
}

std::FILE* CCacheFile::WritableDataFileLocked(DataAccess access, platform::OpenError* why) {
  // The names are formed first: nothing may run out of memory between the steps.
  const std::string path = PathLocked(PATH_DATA);
  const std::string info_path = access == DataAccess::kReplaceStored ? PathLocked(PATH_INFO) : "";
  // The stored info file goes once the new data file is sure to be had, and before
  // anything of the data file is emptied or an empty one appears under its name; that
  // removal is made durable, so a crash in between cannot leave an info file naming
  // pieces of a data file that no longer holds them (a data file without an info file
  // is removed by the next directory scan, an info file without one starts afresh).
  const std::string directory = directory_;
  auto drop_stored_info = [&] {
    if (access != DataAccess::kReplaceStored) return;
    platform::RemoveFile(info_path);
    platform::SyncDirectory(directory);
  };
  std::FILE* file = platform::OpenFile(path, "rb+", why);
  if (file != nullptr) {
    drop_stored_info();
    return file;
  }
  StoreStep step = StoreStep::kOpenData;
  if (access == DataAccess::kUpdate) {
    // Another name shares the bytes (a hard-link snapshot or backup, a deduplicating
    // tool): they are copied to a file of this name's own first, so that the write
    // changes nothing under the other name.
    if (*why == platform::OpenError::kOtherNames && GiveOwnNameLocked()) {
      file = platform::OpenFile(path, "rb+", why);
    }
  } else if (*why == platform::OpenError::kMissing || *why == platform::OpenError::kNotRegular ||
             *why == platform::OpenError::kLink || *why == platform::OpenError::kOtherNames) {
    // Nothing of the key is kept: whatever is in the way goes itself (a link, never what
    // it leads to; this name of a file with others, never the file under them), and a
    // fresh file takes the name. What will not go (a directory) fails the creation
    // before anything has changed.
    if (*why == platform::OpenError::kMissing || platform::RemoveFile(path)) {
      drop_stored_info();
      file = platform::OpenFile(path, "wb+x", why);
      step = StoreStep::kCreateData;
    } else {
      *why = platform::OpenError::kNotRegular;
      step = StoreStep::kClearDataName;
    }
  }
  if (file != nullptr) return file;
  NoteFailureLocked(step, *why);
  // This is where a read-only cache directory or data file (kAccessDenied) turns a
  // create or a write away; the file stays readable.
  if (*why == platform::OpenError::kAccessDenied && log::Enabled()) {
    log::Write(log::Level::kWarning, "read_only_refused",
               {{"key", key_},
                {"path", path},
                {"os_error", failure_.os_error},
                {"os_text", platform::OsErrorText(failure_.os_error)}});
  }
  return nullptr;
}

platform::OpenError CCacheFile::OpenDataFileLocked() {
  if (state_ != FILE_STATE_CLOSED) return platform::OpenError::kNone;
  return OpenDataHandleLocked(FILE_STATE_OPEN);
}

bool CCacheFile::EnsureDataHandleLocked() {
  if (state_ != FILE_STATE_OPEN && state_ != FILE_STATE_WRITABLE) return false;
  if (data_file_ != nullptr) return true;
  // Released for the budget of open files. "rb+" serves both states: a writable file
  // was created by "wb+" once, and reopening it so again would truncate it.
  return OpenDataHandleLocked(state_) == platform::OpenError::kNone;
}

platform::OpenError CCacheFile::OpenDataHandleLocked(std::int32_t opened_state) {
  const std::string path = PathLocked(PATH_DATA);
  platform::OpenError why = platform::OpenError::kNone;
  data_file_ = platform::OpenFile(path, "rb+", &why);
  data_writable_ = data_file_ != nullptr;
  if (data_file_ == nullptr &&
      (why == platform::OpenError::kAccessDenied || why == platform::OpenError::kOtherNames)) {
    // Served for reading: a read-only cache directory or data file is read, checked
    // and listed all the same, and a data file with a second name until its first
    // write gives it a name of its own.
    data_file_ = platform::OpenFile(path, "rb", &why);
  }
  if (data_file_ != nullptr) {
    state_ = opened_state;
    return platform::OpenError::kNone;
  }
  switch (why) {
    case platform::OpenError::kNoResources:
      // No descriptor or memory just now: the state stays, so the next use tries
      // again. Nothing is started over, nothing given up.
      NoteFailureLocked(StoreStep::kOpenData, why);
      return why;
    case platform::OpenError::kMissing:
    case platform::OpenError::kNotRegular:
      break;
    default:
      // A link is neither followed nor removed; a data file that exists but will not
      // open (an I/O error), or that the OS cannot say anything about, is left as it
      // is, with the object unusable, instead of being truncated along with what it
      // holds.
      NoteFailureLocked(StoreStep::kOpenData, why);
      state_ = FILE_STATE_ERROR;
      return why;
  }
  // Only a data file that is not there, or an entry under its name that holds no
  // bytes of the key (a FIFO, a device), is started afresh.
  data_file_ = WritableDataFileLocked(DataAccess::kStartOver, &why);
  if (data_file_ == nullptr) {
    if (why != platform::OpenError::kNoResources) state_ = FILE_STATE_ERROR;
    return why;
  }
  data_writable_ = true;
  state_ = FILE_STATE_WRITABLE;
  have_.ClearAll();
  valid_.ClearAll();
  data_dirty_ = true;
  // The info file on disk still names the pieces of the data file that is gone;
  // replace it now rather than at the next Close, so a crash cannot leave it claiming
  // bytes the new, empty data file does not hold.
  SaveInfoLocked();
  return platform::OpenError::kNone;
}

bool CCacheFile::WritableHandleLocked() {
  if (!EnsureDataHandleLocked()) return false;
  // The handle must be open for update, on a file with no other name: a name given to
  // it since it was opened (a hard-link snapshot of a running cache) must not see this
  // write either. A count that cannot be learnt counts as another name.
  std::uint64_t names = 0;
  if (!data_writable_ || !platform::FileLinkCount(data_file_, &names) || names != 1) {
    platform::OpenError why = platform::OpenError::kNone;
    std::FILE* writable = WritableDataFileLocked(DataAccess::kUpdate, &why);
    if (writable == nullptr) {
      // Refused with the file as it is: read-only, short of descriptors (tried again at
      // the next write) or not yet of a name of its own, it stays readable. A data file
      // gone or replaced by what is no file leaves the object unusable, as a failed
      // open does.
      if (why != platform::OpenError::kAccessDenied &&
          why != platform::OpenError::kNoResources && why != platform::OpenError::kOtherNames) {
        AbandonLocked();
      }
      return false;
    }
    if (data_file_ != nullptr) platform::CloseFile(data_file_);
    data_file_ = writable;
    data_writable_ = true;
  }
  if (state_ == FILE_STATE_OPEN) {
    state_ = FILE_STATE_WRITABLE;
    CutBackToFileSizeLocked();
  }
  return true;
}

bool CCacheFile::GiveOwnNameLocked() {
  if (data_file_ == nullptr) return false;
  // Each failing step is noted at once, with the OS's error it left.
  const auto noted = [this](bool ok) QB_REQUIRES(lock_) {
    return NoteIfFailedLocked(ok, StoreStep::kOwnName);
  };
  std::uint64_t length = 0;
  bool ok = noted(platform::FileSize(data_file_, &length));
  // Bytes past the file size are not the file's, and are left behind.
  length = std::min<std::uint64_t>(length, file_size_);
  const std::string data_path = PathLocked(PATH_DATA);
  platform::PageBuffer buffer(kCopyBlockBytes);
  std::string copy_path;
  std::FILE* copy = ok && buffer.data() != nullptr ? CreateTempFile(directory_, key_, &copy_path)
                                                   : nullptr;
  ok = noted(copy != nullptr);
  for (std::uint64_t at = 0; ok && at < length;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - at));
    ok = noted(platform::ReadBytesAt(data_file_, at, buffer.data(), want) == want &&
               platform::WriteBytes(copy, buffer.data(), want) == want);
    at += want;
  }
  if (copy != nullptr) {
    ok = noted(platform::FlushAndSync(copy)) && ok;
    ok = noted(platform::CloseFile(copy)) && ok;
  }
  // Closed before the rename: on Windows a file that is open cannot be renamed over.
  platform::CloseFile(data_file_);
  data_file_ = nullptr;
  if (copy == nullptr) return false;
  if (!ok || !noted(platform::RenameFile(copy_path, data_path))) {
    platform::RemoveFile(copy_path);
    return false;
  }
  return noted(platform::SyncDirectory(directory_));
}

bool CCacheFile::HoldsDataHandle() {
  platform::LockGuard guard(lock_);
  return data_file_ != nullptr;
}

void CCacheFile::ReleaseDataHandle() {
  platform::LockGuard guard(lock_);
  if (data_file_ == nullptr) return;
  // Every write is flushed to the OS when it is made, so closing loses nothing; bytes
  // not yet synced stay marked, and the next save syncs them through a handle of its
  // own.
  platform::CloseFile(data_file_);
  data_file_ = nullptr;
}

bool CCacheFile::Close() {
  platform::LockGuard guard(lock_);
  BeginOperationLocked();
  return CloseLocked(/*confirm_on_disk=*/true);
}

bool CCacheFile::CloseLocked(bool confirm_on_disk) {
  // SaveInfo syncs the data file first, so the info file it writes never names bytes
  // that are still in a buffer. An unusable object writes nothing; it counts as saved
  // only when the info file already holds what it knows, so pieces marked before its
  // data file became unusable (a reopen that failed) are not reported saved.
  const bool saved = state_ == FILE_STATE_ERROR ? InfoOnDiskIsCurrentLocked(confirm_on_disk)
                                                : SaveInfoLocked(confirm_on_disk);
  if (data_file_ != nullptr) {
    platform::CloseFile(data_file_);
    data_file_ = nullptr;
  }
  if (state_ != FILE_STATE_ERROR) state_ = FILE_STATE_CLOSED;
  return saved;
}

void CCacheFile::AbandonLocked() {
  if (data_file_ != nullptr) {
    platform::CloseFile(data_file_);
    data_file_ = nullptr;
  }
  state_ = FILE_STATE_ERROR;
}

bool CCacheFile::Delete() {
  platform::LockGuard guard(lock_);
  AbandonLocked();
  // The info file goes first: once it is gone the key is gone, and a crash before the
  // data file follows leaves only a data file without an info file, which the next
  // directory scan removes. The other way round could leave an info file naming pieces
  // of a data file that is no longer there. Neither removal is synced: whichever of
  // the two a power cut keeps, the cache reads it consistently.
  platform::RemoveFile(PathLocked(PATH_INFO));
  platform::RemoveFile(PathLocked(PATH_DATA));
  return true;
}

void CCacheFile::Discard() {
  platform::LockGuard guard(lock_);
  AbandonLocked();
}

bool CCacheFile::IsComplete() {
  platform::LockGuard guard(lock_);
  if (state_ == FILE_STATE_ERROR) return false;
  return valid_.AllSet();
}

CheckVerdict CCacheFile::LastCheck() {
  platform::LockGuard guard(lock_);
  return last_check_;
}

StoreFailure CCacheFile::LastFailure() {
  platform::LockGuard guard(lock_);
  return failure_;
}

void CCacheFile::BeginOperationLocked() {
  if (state_ != FILE_STATE_ERROR) failure_ = StoreFailure();
}

void CCacheFile::NoteFailureLocked(StoreStep step, platform::OpenError open) {
  StoreFailure failure;
  failure.step = step;
  failure.open = open;
  failure.os_error = platform::LastOsError();
  // An entry an open refused for what it is (a link, a directory, a file with a second
  // name) failed no OS call: the platform layer reports that as a denied access, which
  // would only mislead here.
  const bool refused_for_its_kind =
      open == platform::OpenError::kLink || open == platform::OpenError::kNotRegular ||
      open == platform::OpenError::kOtherNames || open == platform::OpenError::kExists;
  if (refused_for_its_kind && step != StoreStep::kClearDataName) failure.os_error = 0;
  // So is a refusal of the request's own values: whatever the OS last said is stale.
  if (failure.subject() == StoreFailure::Subject::kNone) failure.os_error = 0;
  NoteFailureLocked(failure);
}

bool CCacheFile::NoteIfFailedLocked(bool ok, StoreStep step) {
  if (!ok) NoteFailureLocked(step);
  return ok;
}

void CCacheFile::NoteFailureLocked(const StoreFailure& failure) {
  if (!failure_) failure_ = failure;
}

void CCacheFile::NoteCheckLocked(CheckVerdict::Outcome outcome, std::uint64_t bytes,
                                 std::uint64_t milliseconds, unsigned threads) {
  last_check_.outcome = outcome;
  last_check_.bytes = bytes;
  last_check_.milliseconds = milliseconds;
  last_check_.threads = threads;
  const char* verdict = outcome == CheckVerdict::Outcome::kMatch      ? "match"
                        : outcome == CheckVerdict::Outcome::kMismatch ? "mismatch"
                                                                      : "abandoned";
  log::Write(outcome == CheckVerdict::Outcome::kMatch ? log::Level::kInfo : log::Level::kWarning,
             "check",
             {{"key", key_},
              {"verdict", verdict},
              {"bytes", bytes},
              {"ms", milliseconds},
              {"threads", threads}});
}

void CCacheFile::MarkUsed() {
  platform::LockGuard guard(lock_);
  last_use_time_ = platform::CurrentTime();
}

FileHash CCacheFile::GetKey() {
  platform::LockGuard guard(lock_);
  return key_;
}

std::uint32_t CCacheFile::GetFileSize() {
  platform::LockGuard guard(lock_);
  return file_size_;
}

std::int64_t CCacheFile::GetLastUseTime() {
  platform::LockGuard guard(lock_);
  return last_use_time_;
}

std::int32_t CCacheFile::GetState() {
  platform::LockGuard guard(lock_);
  return state_;
}

bool CCacheFile::CopyHaveBitmap(CBitmapFlags* out) {
  platform::LockGuard guard(lock_);
  if (out == nullptr || state_ == FILE_STATE_ERROR) return false;
  out->CopyFrom(have_);
  return true;
}

bool CCacheFile::CopyValidBitmap(CBitmapFlags* out) {
  platform::LockGuard guard(lock_);
  if (out == nullptr || state_ == FILE_STATE_ERROR) return false;
  out->CopyFrom(valid_);
  return true;
}

}  // namespace quorbel
