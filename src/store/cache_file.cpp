// The cache file object: factories, the open step, Close, Delete, completeness and the
// short reads for the event center. The info file is in info_file.cpp, piece transfers
// in piece_io.cpp, the content check in integrity_check.cpp.
#include "store/cache_file.h"

#include "util/file_hash_util.h"

namespace quorbel {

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
    CloseLocked();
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
                                                     OpenFailure* failure) {
  return Open(directory, key, check, failure, /*defer_small_check=*/false);
}

std::unique_ptr<CCacheFile> CCacheFile::OpenExistingForScan(const std::string& directory,
                                                            const FileHash& key,
                                                            const CheckContext* check,
                                                            OpenFailure* failure) {
  return Open(directory, key, check, failure, /*defer_small_check=*/true);
}

std::unique_ptr<CCacheFile> CCacheFile::Open(const std::string& directory, const FileHash& key,
                                             const CheckContext* check, OpenFailure* failure,
                                             bool defer_small_check) {
  std::unique_ptr<CCacheFile> file = LoadStored(directory, key, check, failure);
  if (file != nullptr) {
    platform::LockGuard guard(file->lock_);
    file->OpenAndVerifyLocked(defer_small_check);
  }
  return file;
}

std::unique_ptr<CCacheFile> CCacheFile::LoadStored(const std::string& directory,
                                                   const FileHash& key,
                                                   const CheckContext* check,
                                                   OpenFailure* failure) {
  OpenFailure ignored = OpenFailure::kNone;
  if (failure == nullptr) failure = &ignored;
  *failure = OpenFailure::kNotStored;
  // An empty directory would put every path at the root of the file system.
  if (directory.empty()) return nullptr;
  std::unique_ptr<CCacheFile> file(new CCacheFile(directory, key, check));
  platform::LockGuard guard(file->lock_);
  // Still in FILE_STATE_ERROR on failure, so destroying it writes nothing.
  *failure = file->LoadInfoLocked();
  if (*failure != OpenFailure::kNone) return nullptr;
  return file;
}

std::unique_ptr<CCacheFile> CCacheFile::Create(const std::string& directory,
                                               const FileHash& key, std::uint32_t file_size,
                                               std::uint32_t piece_size,
                                               std::uint32_t chunk_pieces,
                                               const CheckContext* check) {
  // Without a piece size there is no piece count to size the bitmaps with.
  if (directory.empty() || piece_size == 0) return nullptr;

  OpenFailure failure = OpenFailure::kNone;
  // Only the description is loaded first: a stored content of other sizes is not
  // opened and checked just to be discarded.
  std::unique_ptr<CCacheFile> existing = LoadStored(directory, key, check, &failure);
  // A stored file that cannot be read just now is not started over: that would
  // truncate a data file whose content may be perfectly good.
  if (existing == nullptr && failure == OpenFailure::kUnreadable) return nullptr;
  if (existing != nullptr) {
    std::string info_path;
    {
      platform::LockGuard guard(existing->lock_);
      const bool same = existing->file_size_ == file_size &&
                        existing->piece_size_ == piece_size &&
                        existing->chunk_pieces_ == chunk_pieces;
      if (same) {
        existing->OpenAndVerifyLocked();
        return existing;
      }
      // The stored content is being discarded, so nothing of it is saved first. Its
      // info file goes before the data file is truncated below, and that removal is
      // made durable, so a crash in between cannot leave an info file naming pieces of
      // a data file that no longer holds them (a data file without an info file is
      // removed by the next directory scan).
      existing->AbandonLocked();
      info_path = existing->PathLocked(PATH_INFO);
    }
    existing.reset();
    platform::RemoveFile(info_path);
    platform::SyncDirectory(directory);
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
  file->data_file_ = file->CreateDataFileLocked();
  // Still in FILE_STATE_ERROR, so destroying it writes no info file.
  if (file->data_file_ == nullptr) return nullptr;
  file->state_ = FILE_STATE_WRITABLE;
  file->data_dirty_ = true;  // created or truncated: make that durable before the info
  file->SaveInfoLocked();
  return file;
}

std::uint32_t CCacheFile::PieceCountLocked() const {
  // Rounded up without the overflow of (size + piece - 1) / piece near 4 GiB.
  if (piece_size_ == 0) return 0;
  return file_size_ / piece_size_ + (file_size_ % piece_size_ != 0 ? 1 : 0);
}

void CCacheFile::OpenAndVerify() {
  platform::LockGuard guard(lock_);
  OpenAndVerifyLocked();
}

void CCacheFile::OpenAndVerifyLocked(bool defer_small_check) {
  OpenDataFileLocked();
  if (EnsureDataHandleLocked()) RefreshValidityLocked(defer_small_check);
}

std::FILE* CCacheFile::CreateDataFileLocked() {
  const std::string path = PathLocked(PATH_DATA);
  std::FILE* file = platform::OpenFile(path, "wb+");
  // An entry in the way that is no plain file (a link, a FIFO, a file with a second
  // name) holds nothing of this key: it goes, itself and never what it leads to, and
  // a fresh data file takes its name. A directory stays, and the creation fails.
  if (file == nullptr && platform::PathIsForeignEntry(path) && platform::RemoveFile(path)) {
    file = platform::OpenFile(path, "wb+");
  }
  return file;
}

void CCacheFile::OpenDataFileLocked() {
  if (state_ != FILE_STATE_CLOSED) return;
  OpenDataHandleLocked(FILE_STATE_OPEN);
}

bool CCacheFile::EnsureDataHandleLocked() {
  if (state_ != FILE_STATE_OPEN && state_ != FILE_STATE_WRITABLE) return false;
  if (data_file_ != nullptr) return true;
  // Released for the budget of open files. "rb+" serves both states: a writable file
  // was created by "wb+" once, and reopening it so again would truncate it.
  return OpenDataHandleLocked(state_);
}

bool CCacheFile::OpenDataHandleLocked(std::int32_t opened_state) {
  std::string path = PathLocked(PATH_DATA);
  data_file_ = platform::OpenFile(path, "rb+");
  if (data_file_ != nullptr) {
    state_ = opened_state;
    return true;
  }
  // Only a data file that is not there, or an entry under its name that is no plain
  // file, is started afresh. A data file that exists but would not open for update (a
  // passing failure, a permission), or one the OS cannot say anything about, is left
  // as it is, with the object unusable, instead of being truncated by "wb+" along
  // with what it holds.
  if (!platform::PathIsMissing(path) && !platform::PathIsForeignEntry(path)) {
    state_ = FILE_STATE_ERROR;
    return false;
  }
  data_file_ = CreateDataFileLocked();
  if (data_file_ == nullptr) {
    state_ = FILE_STATE_ERROR;
    return false;
  }
  state_ = FILE_STATE_WRITABLE;
  have_.ClearAll();
  valid_.ClearAll();
  data_dirty_ = true;
  // The info file on disk still names the pieces of the data file that is gone;
  // replace it now rather than at the next Close, so a crash cannot leave it claiming
  // bytes the new, empty data file does not hold.
  SaveInfoLocked();
  return true;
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
  return CloseLocked();
}

bool CCacheFile::CloseLocked() {
  // SaveInfo syncs the data file first, so the info file it writes never names bytes
  // that are still in a buffer. An unusable object writes nothing; it counts as saved
  // only when the info file already holds what it knows, so pieces marked before its
  // data file became unusable (a reopen that failed) are not reported saved.
  const bool saved = state_ == FILE_STATE_ERROR ? InfoOnDiskIsCurrentLocked() : SaveInfoLocked();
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
