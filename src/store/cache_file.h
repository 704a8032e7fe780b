// One cached file: its data file (the bytes at their own offsets), its info file (the
// description and the two piece bitmaps) and the object that ties them together.
//
// Every operation holds the object's own re-entrant lock from entry to exit. Callers
// that hold the event center's file-table lock may take it; inside it only the hashing
// pool's lock is taken (by a content check). The lock order is set out in
// center/event_center.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "quorbel/bitmap_flags.h"
#include "quorbel/file_hash.h"

namespace quorbel {

constexpr std::int32_t FILE_STATE_ERROR = -1;     // not loaded, unusable, or deleted
constexpr std::int32_t FILE_STATE_CLOSED = 0;     // described in memory, data file closed
constexpr std::int32_t FILE_STATE_OPEN = 1;       // data file open "rb+", no write yet
constexpr std::int32_t FILE_STATE_WRITABLE = 2;   // data file open for writing

enum PathKind { PATH_DATA = 0, PATH_INFO = 1 };

class CHashingPool;

// What the content check of a file may use besides its data file. Given to the
// factories, it must outlive the objects they make.
struct CheckContext {
  // Polled between blocks of a long check: once it reads true the check is given up,
  // the valid bitmap cleared (nothing unverified is trusted) and the data left alone.
  const std::atomic<bool>* abandon = nullptr;
  // Threads to share the hashing with; null: the calling thread alone.
  CHashingPool* pool = nullptr;
};

// Why CCacheFile::OpenExisting yielded nothing.
enum class OpenFailure {
  kNone,
  // No info file, or one that is not a valid info file of this key (cut, damaged,
  // another key's): nothing usable is stored under the key.
  kNotStored,
  // The info file is there but could not be read just now (its open, its size or a
  // read failed): what is stored may be perfectly good, so nothing may be discarded.
  kUnreadable,
};

class CCacheFile {
 public:
  // Loads the file of key from directory: null when its info file is missing,
  // unreadable or holds another key. The object is returned even when its data file
  // can be neither opened nor created (it is then in FILE_STATE_ERROR). check (see
  // CheckContext) serves every content check of the object.
  static std::unique_ptr<CCacheFile> OpenExisting(const std::string& directory,
                                                  const FileHash& key,
                                                  const CheckContext* check = nullptr,
                                                  OpenFailure* failure = nullptr);

  // For the directory scan, which opens many files before it publishes any: as
  // OpenExisting, except that the check of a complete file whose content fits one
  // hashing block is left pending. Its bytes are read now and kept in the object, which
  // trusts none of them until CheckPendingTogether has run.
  static std::unique_ptr<CCacheFile> OpenExistingForScan(const std::string& directory,
                                                         const FileHash& key,
                                                         const CheckContext* check,
                                                         OpenFailure* failure);
  // Runs the checks that OpenExistingForScan left pending in these files, side by side
  // on the pool of check (the pool's threads hash the bytes read, they touch no file),
  // and settles each file's valid bitmap. The files must not be reachable by any other
  // thread yet. Throws std::bad_alloc when the memory for the work cannot be had; the
  // files not settled then stay untrusted and must not be adopted as they are.
  static void CheckPendingTogether(CCacheFile* const* files, std::size_t count,
                                   const CheckContext* check);

  // Reuses the stored file when its three sizes equal these, else starts it afresh
  // (empty data file, all bits clear). Null when the data file cannot be created or
  // piece_size is 0, and also when a stored file of the key cannot be read just now
  // (it is not started over then).
  static std::unique_ptr<CCacheFile> Create(const std::string& directory, const FileHash& key,
                                            std::uint32_t file_size, std::uint32_t piece_size,
                                            std::uint32_t chunk_pieces,
                                            const CheckContext* check = nullptr);

  // Saves the info file (when it changed) and closes the data file unless the object
  // is unusable.
  ~CCacheFile();

  CCacheFile(const CCacheFile&) = delete;
  CCacheFile& operator=(const CCacheFile&) = delete;

  // Copies into buffer the bytes from offset on, as far as the pieces are present and
  // at most length; returns the count (0 when nothing can be read).
  std::uint32_t Read(std::uint32_t offset, std::uint8_t* buffer, std::uint32_t length);
  // Stores length bytes at offset and marks the pieces covered whole; returns the
  // number of bytes written, 0 when refused.
  std::uint32_t Write(std::uint32_t offset, const std::uint8_t* data, std::uint32_t length);

  // Opens the data file if closed, then recomputes the valid bitmap (runs the
  // integrity check once every piece is present).
  void OpenAndVerify();
  // Saves the info file and closes the data file; the object stays usable. False when
  // the info file could not be saved (the previous one then stays on disk, whole).
  bool Close();
  // Closes the data file without saving anything (what is about to be removed need not
  // be written first), then removes the info file and the data file; leaves the object
  // in FILE_STATE_ERROR.
  bool Delete();
  // Closes the data file without saving anything and leaves the object unusable, so
  // that its destruction writes nothing either: for an object that lost the race to be
  // the one of its key (another object of the key is in use), whose view of the files
  // must not overwrite that one's.
  void Discard();
  // Every piece present and the content matches the key.
  bool IsComplete();
  // Sets the last-use time to now, as Read and Write do first: for a request that found
  // the file but was refused before it reached them, which counts as a use all the same.
  void MarkUsed();

  std::string GetPath(PathKind kind);
  // Writes the info file unless its content would be exactly what this object last
  // saved or loaded (the data file is synced first either way when it holds unsynced
  // bytes). True when the info file on disk now holds the object's description.
  bool SaveInfo();
  bool LoadInfo();

  // The budget of open data files. A file may give its data file's handle back while it
  // stays open in every other sense: its state is kept, and the next read, write or
  // check reopens the data file with "rb+" (never "wb+", which would truncate it), with
  // no new check. A reopen that fails is handled as a failed open of a closed file.
  bool HoldsDataHandle();
  void ReleaseDataHandle();

  // Short reads under the object's lock, for the event center.
  FileHash GetKey();
  std::uint32_t GetFileSize();
  std::int64_t GetLastUseTime();
  std::int32_t GetState();
  // Copies the have or valid bitmap into out unless the object is in
  // FILE_STATE_ERROR; returns whether it copied.
  bool CopyHaveBitmap(CBitmapFlags* out);
  bool CopyValidBitmap(CBitmapFlags* out);

 private:
  CCacheFile(const std::string& directory, const FileHash& key, const CheckContext* check);

  // OpenExisting, and with defer_small_check OpenExistingForScan.
  static std::unique_ptr<CCacheFile> Open(const std::string& directory, const FileHash& key,
                                          const CheckContext* check, OpenFailure* failure,
                                          bool defer_small_check);
  // The first half of Open: the object with its info file loaded (FILE_STATE_CLOSED,
  // data file not touched yet), or null with *failure saying why.
  static std::unique_ptr<CCacheFile> LoadStored(const std::string& directory,
                                                const FileHash& key, const CheckContext* check,
                                                OpenFailure* failure);

  // The bodies of the public operations, for callers that already hold the lock. The
  // lock is re-entrant, but the lock analysis does not know that, so operations call
  // these instead of one another. OpenAndVerifyLocked leaves the check of a small
  // complete file pending with defer_small_check, as OpenExistingForScan asks.
  void OpenAndVerifyLocked(bool defer_small_check = false) QB_REQUIRES(lock_);
  bool CloseLocked() QB_REQUIRES(lock_);
  bool SaveInfoLocked() QB_REQUIRES(lock_);
  OpenFailure LoadInfoLocked() QB_REQUIRES(lock_);
  std::string PathLocked(PathKind kind) const QB_REQUIRES(lock_);

  // First half of OpenAndVerify: brings a closed file's data file open.
  void OpenDataFileLocked() QB_REQUIRES(lock_);
  // Creates (or truncates) the data file with "wb+"; null when that fails.
  std::FILE* CreateDataFileLocked() QB_REQUIRES(lock_);
  // Opens the existing data file with "rb+"; the state becomes opened_state. A data file
  // that is not there is started afresh instead. True when the handle is open.
  bool OpenDataHandleLocked(std::int32_t opened_state) QB_REQUIRES(lock_);
  // In FILE_STATE_OPEN and FILE_STATE_WRITABLE: true when the data file's handle is
  // open, after reopening one that was released. False in every other state, and when
  // the reopen failed (the object is then unusable).
  bool EnsureDataHandleLocked() QB_REQUIRES(lock_);
  // Closes the data file and leaves the object unusable without saving anything: its
  // files are about to be removed or started over. Destruction then writes nothing.
  void AbandonLocked() QB_REQUIRES(lock_);
  // SHA-1 over exactly the bytes SaveInfo would write now.
  void InfoDigestLocked(std::uint8_t digest[20]) const QB_REQUIRES(lock_);
  // The info file on disk holds exactly what the object holds now: it was last saved
  // or loaded with this content, and that save is known to be durable.
  bool InfoOnDiskIsCurrentLocked() const QB_REQUIRES(lock_);
  // Second half: the valid bitmap follows the have bitmap, or the verdict of the
  // content check once every piece is present (with defer_small_check, a small
  // content is read into pending_ instead of checked).
  void RefreshValidityLocked(bool defer_small_check) QB_REQUIRES(lock_);
  enum class CheckResult { kMatch, kMismatch, kAbandoned };
  CheckResult CheckContentLocked() QB_REQUIRES(lock_);
  // The bytes the check covers: below the file size, as far as the data file holds them.
  std::uint64_t CheckedLengthLocked() QB_REQUIRES(lock_);
  std::uint32_t ChunkLengthLocked() const QB_REQUIRES(lock_);
  // For OpenExistingForScan: reads a small complete file's content into pending_
  // instead of checking it; false when it is not small (or the memory cannot be had).
  bool DeferSmallCheckLocked() QB_REQUIRES(lock_);
  // Cuts a data file longer than the file size back to it.
  void CutBackToFileSizeLocked() QB_REQUIRES(lock_);
  // Pushes bytes written to the data file down to the device, so that an info file
  // saved afterwards names only pieces whose bytes are durable.
  bool SyncDataLocked() QB_REQUIRES(lock_);
  std::uint32_t PieceCountLocked() const QB_REQUIRES(lock_);

  platform::RecursiveLock lock_;
  std::FILE* data_file_ QB_GUARDED_BY(lock_) = nullptr;
  std::string directory_ QB_GUARDED_BY(lock_);
  std::int32_t state_ QB_GUARDED_BY(lock_) = FILE_STATE_ERROR;
  FileHash key_ QB_GUARDED_BY(lock_){};
  std::uint32_t file_size_ QB_GUARDED_BY(lock_) = 0;
  std::uint32_t piece_size_ QB_GUARDED_BY(lock_) = 0;
  std::uint32_t chunk_pieces_ QB_GUARDED_BY(lock_) = 0;
  std::int64_t last_use_time_ QB_GUARDED_BY(lock_) = 0;
  CBitmapFlags have_ QB_GUARDED_BY(lock_);
  CBitmapFlags valid_ QB_GUARDED_BY(lock_);
  // Bytes went to the data file (or it was created or truncated) since its last
  // successful sync.
  bool data_dirty_ QB_GUARDED_BY(lock_) = false;
  // The digest of the info file's content as this object last saved or loaded it, when
  // known; a save whose content has the same digest writes nothing. Unknown after a
  // save that may have replaced the info file without making that durable.
  bool stored_digest_known_ QB_GUARDED_BY(lock_) = false;
  std::uint8_t stored_digest_[20] QB_GUARDED_BY(lock_) = {};
  const CheckContext* const check_;  // set once at construction; may be null
  // The content of a small complete file whose check was left pending by
  // OpenExistingForScan, until CheckPendingTogether.
  struct PendingContent {
    platform::PageBuffer bytes;
    std::size_t length = 0;  // of bytes, as far as the data file yielded them
  };
  std::unique_ptr<PendingContent> pending_ QB_GUARDED_BY(lock_);
};

}  // namespace quorbel
