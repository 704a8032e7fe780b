// One cached file: its data file (the bytes at their own offsets), its info file (the
// description and the two piece bitmaps) and the object that ties them together.
//
// Every operation holds the object's own re-entrant lock from entry to exit. Callers
// that hold the event center's file-table lock may take it; inside it only the hashing
// pool's lock is taken (by a content check). The lock order is set out in
// center/event_center.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "quorbel/bitmap_flags.h"
#include "quorbel/file_hash.h"
#include "store/cache_directory/info_format.h"
#include "store/store_failure.h"

namespace quorbel {

constexpr std::int32_t FILE_STATE_ERROR = -1;     // not loaded, unusable, or deleted
constexpr std::int32_t FILE_STATE_CLOSED = 0;     // described in memory, data file closed
constexpr std::int32_t FILE_STATE_OPEN = 1;       // data file open "rb+", no write yet
constexpr std::int32_t FILE_STATE_WRITABLE = 2;   // data file open for writing

enum PathKind { PATH_DATA = 0, PATH_INFO = 1 };

class CHashingPool;
class IStopDeadlines;

// What the content check of a file may use besides its data file. Given to the
// factories, it must outlive the objects they make.
struct CheckContext {
  // Asked, on the thread that begins a check, for the stop deadline that thread must
  // keep (see CStopDeadline). The check polls it between blocks and, once the time left
  // runs short, is given up: the valid bitmap cleared (nothing unverified is trusted)
  // and the data left alone. Null, or no deadline for that thread: checks run in full.
  IStopDeadlines* deadlines = nullptr;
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
  // read failed), or the data file could not be opened for want of a descriptor or
  // memory: what is stored may be perfectly good, so nothing may be discarded, and the
  // next use tries again.
  kUnreadable,
  // A symbolic link (on Windows, any reparse point) sits under one of the key's names.
  // It is never followed, so nothing is stored under the key, and it is never removed
  // either: only a create request for the key replaces it, with a fresh file.
  kLinked,
};

// What the last content check of a file found, and what it cost.
struct CheckVerdict {
  enum class Outcome : std::uint8_t {
    kNone,       // no check of the present content (a piece is missing, or none ran yet)
    kMatch,      // every piece present and the content matches the key
    kMismatch,   // every piece present and the content does not match the key
    kAbandoned,  // given up (a stop ran short of time): no verdict
  };
  Outcome outcome = Outcome::kNone;
  std::uint64_t bytes = 0;         // the bytes the check covered
  std::uint64_t milliseconds = 0;  // how long it took
  unsigned threads = 0;            // hashing threads it could use, the caller's included
};

class CCacheFile {
 public:
  // Loads the file of key from directory: null when its info file is missing,
  // unreadable or holds another key. The object is returned even when its data file
  // can be neither opened nor created (it is then in FILE_STATE_ERROR). check (see
  // CheckContext) serves every content check of the object. why (unless null) says
  // what failed when the answer is null.
  static std::unique_ptr<CCacheFile> OpenExisting(const std::string& directory,
                                                  const FileHash& key,
                                                  const CheckContext* check = nullptr,
                                                  OpenFailure* failure = nullptr,
                                                  StoreFailure* why = nullptr);

  // For the directory scan, which opens many files before it publishes any: as
  // OpenExisting, except that the check of a complete file whose content fits one
  // hashing block is left pending. Its bytes are read now and kept in the object, which
  // trusts none of them until CheckPendingTogether has run.
  static std::unique_ptr<CCacheFile> OpenExistingForScan(const std::string& directory,
                                                         const FileHash& key,
                                                         const CheckContext* check,
                                                         OpenFailure* failure,
                                                         StoreFailure* why = nullptr);
  // Runs the checks that OpenExistingForScan left pending in these files, side by side
  // on the pool of check (the pool's threads hash the bytes read, they touch no file),
  // and settles each file's valid bitmap. The files must not be reachable by any other
  // thread yet. Throws std::bad_alloc when the memory for the work cannot be had; the
  // files not settled then stay untrusted and must not be adopted as they are.
  static void CheckPendingTogether(CCacheFile* const* files, std::size_t count,
                                   const CheckContext* check);

  // Reuses the stored file when its three sizes equal these, else starts it afresh
  // (empty data file, all bits clear; a link under either name is replaced by a fresh
  // file). Null when the data file cannot be created or made writable (a read-only
  // cache directory) or piece_size is 0, and also when a stored file of the key cannot
  // be read just now (it is not started over then); a create that fails leaves the
  // stored files as they were. why (unless null) says what failed when the answer is
  // null.
  static std::unique_ptr<CCacheFile> Create(const std::string& directory, const FileHash& key,
                                            std::uint32_t file_size, std::uint32_t piece_size,
                                            std::uint32_t chunk_pieces,
                                            const CheckContext* check = nullptr,
                                            StoreFailure* why = nullptr);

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
  // Saves the info file and closes the data file; the object stays usable. True only
  // when the info file on disk holds what the object holds: an unchanged file whose
  // info file was removed or changed from outside writes it again. False when it could
  // not be saved (the previous one then stays on disk, whole).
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
  // What the last content check found, while every piece is present (kNone once one is
  // missing): the verdict itself, so that a caller never has to infer it.
  CheckVerdict LastCheck();
  // Why the last operation that did not succeed (a Read or Write answering 0, a Close
  // or SaveInfo answering false, an open step) did not: what it noted where it failed.
  // An unusable object (FILE_STATE_ERROR) keeps what made it so.
  StoreFailure LastFailure();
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
  // no new check. A reopen that fails is handled as a failed open of a closed file; one
  // that fails for want of a descriptor keeps the state and is tried again at the next
  // use.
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
                                          StoreFailure* why, bool defer_small_check);
  // The first half of Open: the object with its info file loaded (FILE_STATE_CLOSED,
  // data file not touched yet), or null with *failure and *why (unless null) saying why.
  static std::unique_ptr<CCacheFile> LoadStored(const std::string& directory,
                                                const FileHash& key, const CheckContext* check,
                                                OpenFailure* failure, StoreFailure* why);

  // The bodies of the public operations, for callers that already hold the lock. The
  // lock is re-entrant, but the lock analysis does not know that, so operations call
  // these instead of one another. OpenAndVerifyLocked leaves the check of a small
  // complete file pending with defer_small_check, as OpenExistingForScan asks.
  void OpenAndVerifyLocked(bool defer_small_check = false) QB_REQUIRES(lock_);
  // With confirm_on_disk (an explicit Close), an unchanged object's info file is read
  // back to confirm that it is still what the object last saved or loaded.
  bool CloseLocked(bool confirm_on_disk) QB_REQUIRES(lock_);
  bool SaveInfoLocked(bool confirm_on_disk = false) QB_REQUIRES(lock_);
  OpenFailure LoadInfoLocked() QB_REQUIRES(lock_);
  std::string PathLocked(PathKind kind) const QB_REQUIRES(lock_);

  // First half of OpenAndVerify: brings a closed file's data file open. kNone when it
  // is open (or was not closed), else why not (see OpenDataHandleLocked).
  platform::OpenError OpenDataFileLocked() QB_REQUIRES(lock_);
  // Opens the existing data file, for update where it may be ("rb+"), else for reading
  // ("rb": a read-only cache directory or data file, or one with a second name); the
  // state becomes opened_state. A data file that is not there, or a FIFO or device under
  // its name, is started afresh instead. On failure: with kNoResources (no descriptor or
  // memory just now) the state stays, to be tried again at the next use; otherwise the
  // object is unusable (a link under the name is neither followed nor removed).
  platform::OpenError OpenDataHandleLocked(std::int32_t opened_state) QB_REQUIRES(lock_);
  // In FILE_STATE_OPEN and FILE_STATE_WRITABLE: true when the data file's handle is
  // open, after reopening one that was released. False in every other state, and when
  // the reopen failed.
  bool EnsureDataHandleLocked() QB_REQUIRES(lock_);
  enum class DataAccess {
    kUpdate,     // the stored data file, to be written in place
    kStartOver,  // a data file whose content is discarded: the stored one, or a fresh one
    // As kStartOver, over a stored file whose info file is to go: it is removed only
    // once the data file is sure to be had, so a failure leaves the stored pair whole.
    kReplaceStored,
  };
  // The one way to a handle that may change the data file's bytes: open for update, on
  // a file of one name. kUpdate gives a data file with a second name a name of its own
  // first; kStartOver and kReplaceStored put a fresh file in place of whatever is in
  // the way and holds nothing of the key (see the definition). The existing data file
  // is never truncated here. Null when none can be had, with *why saying why.
  std::FILE* WritableDataFileLocked(DataAccess access, platform::OpenError* why)
      QB_REQUIRES(lock_);
  // For a write: makes the data file's handle one that may change its bytes (reopening,
  // or giving the data file a name of its own, as needed) and the state
  // FILE_STATE_WRITABLE. False when the write must be refused.
  bool WritableHandleLocked() QB_REQUIRES(lock_);
  // Copies the data file's bytes below the file size to a temporary in the cache
  // directory, syncs it and renames it over the data file's name, then syncs the
  // directory: every other name of the old file keeps its bytes. The data file's handle
  // is closed in every case (the next use reopens it). True when the name is now the
  // copy's.
  bool GiveOwnNameLocked() QB_REQUIRES(lock_);
  // Creates a temporary file for key in directory, exclusively (see info_file.cpp).
  static std::FILE* CreateTempFile(const std::string& directory, const FileHash& key,
                                   std::string* path);
  // Closes the data file and leaves the object unusable without saving anything: its
  // files are about to be removed or started over. Destruction then writes nothing.
  void AbandonLocked() QB_REQUIRES(lock_);
  // The fixed fields of the info file, as the object holds them now.
  cache_directory::InfoDescription DescriptionLocked() const QB_REQUIRES(lock_);
  // SHA-1 over exactly the bytes SaveInfo would write now, and (unless null) their
  // count.
  void InfoDigestLocked(std::uint8_t digest[20], std::uint64_t* length = nullptr) const
      QB_REQUIRES(lock_);
  // The object's files are where its paths say: the directory is the one the object
  // has used since it was loaded or first saved (it was not renamed, nor another put
  // in its place), and the data file open in the object, if any, is the one at its
  // path. Notes the directory the first time.
  bool InPlaceLocked() QB_REQUIRES(lock_);
  // Notes which directory the object was loaded from.
  void NoteDirectoryLocked() QB_REQUIRES(lock_);
  // The info file on disk holds exactly what the object holds now: it was last saved
  // or loaded with this content, and that save is known to be durable; with
  // confirm_on_disk, the file is also read back and found to hold those bytes.
  bool InfoOnDiskIsCurrentLocked(bool confirm_on_disk) QB_REQUIRES(lock_);
  // The info file on disk is exactly length bytes whose SHA-1 is digest.
  bool InfoFileHoldsLocked(const std::uint8_t digest[20], std::uint64_t length)
      QB_REQUIRES(lock_);
  // Second half: the valid bitmap follows the have bitmap, or the verdict of the
  // content check once every piece is present (with defer_small_check, a small
  // content is read into pending_ instead of checked).
  void RefreshValidityLocked(bool defer_small_check) QB_REQUIRES(lock_);
  // Runs the content check and notes its verdict (NoteCheckLocked).
  CheckVerdict::Outcome CheckContentLocked() QB_REQUIRES(lock_);
  // The bytes the check covers: below the file size, as far as the data file holds them.
  std::uint64_t CheckedLengthLocked() QB_REQUIRES(lock_);
  std::uint32_t ChunkLengthLocked() const QB_REQUIRES(lock_);
  // For OpenExistingForScan: reads a small complete file's content into pending_
  // instead of checking it; false when it is not small (or the memory cannot be had).
  bool DeferSmallCheckLocked() QB_REQUIRES(lock_);
  // Write past its first steps: stores the bytes and marks the pieces they cover whole;
  // *marked tells whether the marking step was reached (the valid bitmap then follows).
  std::uint32_t StoreLocked(std::uint32_t offset, const std::uint8_t* data,
                            std::uint32_t length, bool* marked) QB_REQUIRES(lock_);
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
  // The data file's handle was opened for update; false for one opened read-only.
  bool data_writable_ QB_GUARDED_BY(lock_) = false;
  // Bytes went to the data file (or it was created or truncated) since its last
  // successful sync.
  bool data_dirty_ QB_GUARDED_BY(lock_) = false;
  // The digest of the info file's content as this object last saved or loaded it, when
  // known; a save whose content has the same digest writes nothing. Unknown after a
  // save that may have replaced the info file without making that durable.
  bool stored_digest_known_ QB_GUARDED_BY(lock_) = false;
  std::uint8_t stored_digest_[20] QB_GUARDED_BY(lock_) = {};
  // The directory the object's files lie in, once known (InPlaceLocked).
  bool directory_known_ QB_GUARDED_BY(lock_) = false;
  platform::FileIdentity directory_identity_ QB_GUARDED_BY(lock_);
  const CheckContext* const check_;  // set once at construction; may be null
  // The content of a small complete file whose check was left pending by
  // OpenExistingForScan, until CheckPendingTogether.
  struct PendingContent {
    platform::PageBuffer bytes;
    std::size_t length = 0;  // of bytes, as far as the data file yielded them
  };
  std::unique_ptr<PendingContent> pending_ QB_GUARDED_BY(lock_);

  // What the public operations report besides their results (LastFailure, LastCheck).
  // Each operation begins with BeginOperationLocked, which forgets the failure of the
  // last one, unless the object is unusable: the failure that made it so stays. Only
  // the first failure an operation notes is kept (the one that caused the rest).
  void BeginOperationLocked() QB_REQUIRES(lock_);
  // Notes step as the failure, the OS's error as the failed call left it (none for an
  // entry an open refused for what it is).
  void NoteFailureLocked(StoreStep step, platform::OpenError open = platform::OpenError::kNone)
      QB_REQUIRES(lock_);
  void NoteFailureLocked(const StoreFailure& failure) QB_REQUIRES(lock_);
  // ok; when it is false, step is noted as above first.
  bool NoteIfFailedLocked(bool ok, StoreStep step) QB_REQUIRES(lock_);
  // Notes a check's verdict, and tells the log.
  void NoteCheckLocked(CheckVerdict::Outcome outcome, std::uint64_t bytes,
                       std::uint64_t milliseconds, unsigned threads) QB_REQUIRES(lock_);
  StoreFailure failure_ QB_GUARDED_BY(lock_);
  CheckVerdict last_check_ QB_GUARDED_BY(lock_);
};

}  // namespace quorbel
