// File naming and the info file: writer and reader, on the cache directory's
// vocabulary (the names, the info file's bytes and their reader).
#include <algorithm>

#include "store/cache_directory/info_reader.h"
#include "store/cache_directory/names.h"
#include "store/cache_file.h"
#include "util/sha1.h"

namespace quorbel {

std::string CCacheFile::GetPath(PathKind kind) {
  platform::LockGuard guard(lock_);
  return PathLocked(kind);
}

std::string CCacheFile::PathLocked(PathKind kind) const {
  return cache_directory::PathOf(directory_, kind == PATH_DATA
                                                 ? cache_directory::DataFileName(key_)
                                                 : cache_directory::InfoFileName(key_));
}

cache_directory::InfoDescription CCacheFile::DescriptionLocked() const {
  return {key_, file_size_, piece_size_, chunk_pieces_, last_use_time_};
}

bool CCacheFile::SaveInfo() {
  platform::LockGuard guard(lock_);
  BeginOperationLocked();
  return SaveInfoLocked();
}

namespace {

// Closes a stream when it goes out of scope.
class ClosesStream {
 public:
  explicit ClosesStream(std::FILE* file) : file_(file) {}
  ~ClosesStream() { platform::CloseFile(file_); }
  ClosesStream(const ClosesStream&) = delete;
  ClosesStream& operator=(const ClosesStream&) = delete;

 private:
  std::FILE* const file_;
};

}  // namespace

// Creates the file a data file's copy is written to before it is renamed into place,
// under the info file's temporary names, exclusively: an entry planted under the name
// (a link, a FIFO) is never written through. A temporary left by a crash, or a link or
// FIFO, is removed (a link itself, never its target) and the name tried once more; an
// entry that will not go (a directory) passes the turn to the next name. Null, with
// *path the last name tried, when no name can be had.
std::FILE* CCacheFile::CreateTempFile(const std::string& directory, const FileHash& key,
                                      std::string* path) {
  for (unsigned attempt = 0; attempt < cache_directory::kTempInfoNames; ++attempt) {
    *path = cache_directory::PathOf(directory, cache_directory::TempInfoName(key, attempt));
    if (std::FILE* file = platform::OpenFile(*path, "wb+x")) return file;
    // Nothing in the way: the OS refused the file itself, and would refuse another
    // name as well.
    if (platform::PathIsMissing(*path)) return nullptr;
    if (platform::RemoveFile(*path)) {
      if (std::FILE* file = platform::OpenFile(*path, "wb+x")) return file;
    }
  }
  return nullptr;
}

void CCacheFile::InfoDigestLocked(std::uint8_t digest[20], std::uint64_t* length) const {
  CSHA sha;
  std::uint64_t count = 0;
  cache_directory::EncodeInfo(DescriptionLocked(), have_, valid_,
                              [&](const std::uint8_t* bytes, std::uint32_t n) {
                                sha.Update(bytes, n);
                                count += n;
                                return true;
                              });
  sha.Final();
  sha.GetDigest(digest);
  if (length != nullptr) *length = count;
}

bool CCacheFile::InfoOnDiskIsCurrentLocked(bool confirm_on_disk) {
  if (!stored_digest_known_) return false;
  std::uint8_t digest[20];
  std::uint64_t length = 0;
  InfoDigestLocked(digest, &length);
  return std::equal(digest, digest + 20, stored_digest_) &&
         (!confirm_on_disk || InfoFileHoldsLocked(digest, length));
}

bool CCacheFile::InfoFileHoldsLocked(const std::uint8_t digest[20], std::uint64_t length) {
  std::FILE* file = platform::OpenFile(PathLocked(PATH_INFO), "rb");
  if (file == nullptr) return false;
  const ClosesStream closes(file);
  std::uint64_t on_disk = 0;
  if (!platform::FileSize(file, &on_disk) || on_disk != length) return false;
  CSHA sha;
  std::uint8_t block[4096];
  for (std::uint64_t at = 0; at < length;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, length - at));
    if (platform::ReadBytes(file, block, n) != n) return false;
    sha.Update(block, static_cast<std::uint32_t>(n));
    at += n;
  }
  sha.Final();
  std::uint8_t found[20];
  sha.GetDigest(found);
  return std::equal(found, found + 20, digest);
}

bool CCacheFile::InPlaceLocked() {
  platform::FileIdentity directory;
  if (!platform::IdentityOf(directory_, &directory)) return false;
  if (directory_known_ && directory != directory_identity_) return false;
  if (data_file_ != nullptr && !platform::IsSameFile(data_file_, PathLocked(PATH_DATA))) {
    return false;
  }
  directory_identity_ = directory;
  directory_known_ = true;
  return true;
}

void CCacheFile::NoteDirectoryLocked() {
  directory_known_ = platform::IdentityOf(directory_, &directory_identity_);
}

bool CCacheFile::SaveInfoLocked(bool confirm_on_disk) {
  if (state_ == FILE_STATE_ERROR) return false;
  // An info file lies beside the data file it describes, or it says nothing true. A
  // cache directory renamed (or another put in its place) while the file is in use would
  // get, at its path, an info file for a data file that went away with the old
  // directory: such a save fails and writes nothing.
  if (!InPlaceLocked()) {
    StoreFailure moved;
    moved.step = StoreStep::kMoved;
    NoteFailureLocked(moved);
    return false;
  }
  // The info file may only name pieces whose bytes are on the device: the data file
  // goes first. If it cannot be synced, the previous info file stays. Bytes rewritten
  // over pieces already present change no info at all, yet are pushed down here too.
  if (!SyncDataLocked()) {
    NoteFailureLocked(StoreStep::kSyncData);
    return false;
  }

  // Unchanged since it was last saved or loaded: the info file on disk holds exactly
  // this, and writing it again would cost three syncs for nothing (a cache of many
  // files shuts down without touching those it only held). A caller that must know it
  // is there has it read back: one removed or changed from outside is written again.
  std::uint8_t digest[20];
  std::uint64_t length = 0;
  InfoDigestLocked(digest, &length);
  if (stored_digest_known_ && std::equal(digest, digest + 20, stored_digest_) &&
      (!confirm_on_disk || InfoFileHoldsLocked(digest, length))) {
    return true;
  }

  // The new content is written whole to a temporary file and renamed over the info
  // file, so the info file is at every moment either the old one or the new one. Every
  // name is formed first: once the temporary exists nothing may run out of memory.
  const std::string info_path = PathLocked(PATH_INFO);
  std::string temp_paths[cache_directory::kTempInfoNames];
  for (unsigned i = 0; i < cache_directory::kTempInfoNames; ++i) {
    temp_paths[i] = cache_directory::PathOf(directory_, cache_directory::TempInfoName(key_, i));
  }
  const cache_directory::InfoDescription description = DescriptionLocked();
  // The writer runs inside this call, with the lock held.
  const CBitmapFlags* have = &have_;
  const CBitmapFlags* valid = &valid_;
  const platform::ReplaceOutcome outcome = platform::ReplaceFileContents(
      directory_, info_path, temp_paths, cache_directory::kTempInfoNames, [&](std::FILE* temp) {
        return cache_directory::EncodeInfo(description, *have, *valid,
                                           [&](const std::uint8_t* bytes, std::uint32_t length) {
                                             return platform::WriteBytes(temp, bytes, length) ==
                                                    length;
                                           });
      });
  if (outcome.failed != platform::ReplaceStep::kNone) {
    StoreFailure failure;
    switch (outcome.failed) {
      case platform::ReplaceStep::kCreate: failure.step = StoreStep::kCreateTemp; break;
      case platform::ReplaceStep::kWrite: failure.step = StoreStep::kWriteTemp; break;
      case platform::ReplaceStep::kRename: failure.step = StoreStep::kRenameInfo; break;
      default: failure.step = StoreStep::kSyncDirectory; break;
    }
    failure.os_error = outcome.os_error;
    NoteFailureLocked(failure);
  }
  if (!outcome.renamed) return false;
  // Until the rename itself is known to be durable, the info file that survives a crash
  // may be the old one or the new one, so the next save writes whatever it holds.
  if (outcome.failed != platform::ReplaceStep::kNone) {
    stored_digest_known_ = false;
    return false;
  }
  std::copy(digest, digest + 20, stored_digest_);
  stored_digest_known_ = true;
  return true;
}

bool CCacheFile::SyncDataLocked() {
  if (!data_dirty_) return true;
  bool ok;
  if (data_file_ != nullptr) {
    ok = platform::FlushAndSync(data_file_);
  } else {
    // Closed after a failed sync: open it once more only to push its bytes down.
    std::FILE* file = platform::OpenFile(PathLocked(PATH_DATA), "rb+");
    ok = file != nullptr && platform::FlushAndSync(file);
    if (file != nullptr) ok = platform::CloseFile(file) && ok;
  }
  if (ok) data_dirty_ = false;
  return ok;
}

bool CCacheFile::LoadInfo() {
  platform::LockGuard guard(lock_);
  BeginOperationLocked();
  return LoadInfoLocked() == OpenFailure::kNone;
}

OpenFailure CCacheFile::LoadInfoLocked() {
  if (state_ != FILE_STATE_ERROR) return OpenFailure::kNone;
  // Read into the object's own bitmaps: they may be large, and are emptied again when
  // the file is refused.
  const cache_directory::InfoRead read =
      cache_directory::ReadInfoFile(PathLocked(PATH_INFO), key_, &have_, &valid_);
  if (read.failure != cache_directory::InfoFailure::kNone) {
    StoreFailure failure;
    failure.step = StoreStep::kReadInfo;
    failure.info = read.failure;
    // A file that is not there or would not be read carries the OS's word; the
    // reader's own verdicts (on what it read, or on what kind of entry it met) none.
    if (read.failure == cache_directory::InfoFailure::kUnreadable ||
        read.failure == cache_directory::InfoFailure::kMissing) {
      failure.os_error = read.os_error;
    }
    NoteFailureLocked(failure);
  }
  // A link under the name is never followed: nothing is stored, and nothing of it may
  // be removed either.
  if (read.failure == cache_directory::InfoFailure::kLink) return OpenFailure::kLinked;
  if (read.failure != cache_directory::InfoFailure::kNone) {
    // Nothing of a refused file is kept around. A file that could not be read just now
    // may be perfectly good, so nothing may be discarded for it.
    have_.Resize(0);
    valid_.Resize(0);
    return read.failure == cache_directory::InfoFailure::kUnreadable ? OpenFailure::kUnreadable
                                                                       : OpenFailure::kNotStored;
  }
  file_size_ = read.description.file_size;
  piece_size_ = read.description.piece_size;
  chunk_pieces_ = read.description.chunk_pieces;
  last_use_time_ = read.description.last_use;
  state_ = FILE_STATE_CLOSED;
  NoteDirectoryLocked();
  // What was read is what the info file holds: an object still as loaded has nothing
  // to save. (Damage the reader tolerates, such as stray bits past the last piece or a
  // longer bitmap than needed, is not repaired by rewriting a file that loads fine;
  // only an explicit Close, which reads the file back, writes it out as it should be.)
  InfoDigestLocked(stored_digest_);
  stored_digest_known_ = true;
  return OpenFailure::kNone;
}

}  // namespace quorbel
