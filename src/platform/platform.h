// The thin operating-system layer. Everything the library and the host helper need
// from the OS goes through here, so the rest of the code includes no OS header and one
// source file per platform (platform_posix.cpp, platform_win32.cpp) carries the
// differences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/thread_annotations.h"

namespace quorbel::platform {

// ---------------------------------------------------------------------------
// Locks

// A re-entrant lock (a critical section): the thread that owns it may take it again,
// and must release it as often as it took it.
class QB_CAPABILITY("mutex") RecursiveLock {
 public:
  RecursiveLock();
  ~RecursiveLock();
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void Lock() QB_ACQUIRE();
  void Unlock() QB_RELEASE();

 private:
  // Storage for the OS object; each platform source checks that it fits.
  alignas(8) unsigned char storage_[64];
};

// Holds a RecursiveLock for the lifetime of the guard.
class QB_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(RecursiveLock& lock) QB_ACQUIRE(lock) : lock_(lock) { lock_.Lock(); }
  ~LockGuard() QB_RELEASE() { lock_.Unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  RecursiveLock& lock_;
};

// ---------------------------------------------------------------------------
// Waiting for one another: a plain lock (not re-entrant: the owner must not take it
// again) and a condition variable that waits on it. For state that threads hand to
// each other (a queue of work, a wake-up). Which lock may be taken while which is
// held is set out in one place, center/event_center.h; this layer takes no lock of
// its own inside either kind.

class QB_CAPABILITY("mutex") Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() QB_ACQUIRE();
  void Unlock() QB_RELEASE();

 private:
  friend class ConditionVariable;
  alignas(8) unsigned char storage_[64];
};

class QB_SCOPED_CAPABILITY MutexGuard {
 public:
  explicit MutexGuard(Mutex& mutex) QB_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexGuard() QB_RELEASE() { mutex_.Unlock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  Mutex& mutex_;
};

class ConditionVariable {
 public:
  ConditionVariable();
  ~ConditionVariable();
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  // Releases mutex while waiting and holds it again on return. A wait may also end
  // without a notification, so callers wait in a loop over their own condition.
  void Wait(Mutex& mutex) QB_REQUIRES(mutex);
  // As Wait, for at most about milliseconds (measured on a clock that does not jump);
  // false when the time ran out.
  bool WaitFor(Mutex& mutex, std::uint32_t milliseconds) QB_REQUIRES(mutex);
  void NotifyOne();
  void NotifyAll();

 private:
  alignas(8) unsigned char storage_[64];
};

// ---------------------------------------------------------------------------
// Threads

using ThreadEntryFn = unsigned (*)(void* arg);

// Opaque handle of an OS thread; 0 means none.
using ThreadHandle = std::uintptr_t;

// Creates a thread that runs entry(arg) at once. On success stores a non-zero handle
// and the thread's id (never 0) and returns true; on failure returns false and writes
// neither.
bool StartThread(ThreadEntryFn entry, void* arg, ThreadHandle* handle, std::uint32_t* id);

// Waits for a thread that has finished (or is finishing) its entry function and
// releases the OS thread object. Called on the thread itself (its last owner let go of
// it from its own entry function), it releases the handle without waiting.
void JoinThread(ThreadHandle handle);

// The forced end of a thread that did not stop in time. On Windows the thread is
// terminated, unless it holds or waits for a RecursiveLock at that moment: then it is
// left to run like on POSIX, so that no lock stays owned by a thread that is gone.
// POSIX has no safe way to end a thread that may hold locks (cancellation
// unwinds C++ frames and aborts in noexcept code), so there the thread is detached:
// it keeps running until its entry function returns by itself, and the caller must
// not free anything that thread still uses. Either way the handle is released.
void ForceEndThread(ThreadHandle handle);

// Id of the calling thread, in the same form StartThread reports.
std::uint32_t CurrentThreadId();

void SleepMilliseconds(std::uint32_t milliseconds);

// Offers the rest of the calling thread's time slice to other threads that are ready.
void YieldThread();

// The hardware threads this process may run on (those of its affinity mask where the OS
// has one); at least 1.
unsigned HardwareThreadCount();

// ---------------------------------------------------------------------------
// Memory

// A buffer that starts on a page boundary, for bytes the OS copies in from files: such
// copies run at full speed only into page-aligned memory. Empty (null data) when the
// memory cannot be had.
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(std::size_t size);
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PageBuffer& operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
      PageBuffer released(std::move(*this));  // the old memory goes with it
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------
// Time

// Seconds since 1970-01-01 00:00 UTC.
std::int64_t CurrentTime();

// ---------------------------------------------------------------------------
// Directories

constexpr char kPathSeparator =
#if defined(_WIN32)
    '\\';
#else
    '/';
#endif

enum class DirectoryCreation { kCreated, kAlreadyExists, kFailed };

// One directory-creation call for exactly this path (no parents are made).
DirectoryCreation CreateDir(const std::string& path);

// True when the path names an existing directory (a link to one included).
bool IsDirectory(const std::string& path);

// True when the entry itself is a directory: a link is not followed (on Windows, a
// directory link or junction counts as a directory, which RemoveFile cannot remove
// either).
bool IsDirectoryEntry(const std::string& path);

// Calls visit with the name of every entry of the directory, "." and ".." included,
// whatever its kind. Returns false, calling nothing, when the directory cannot be
// read. Entries may be removed by visit while the walk goes on.
bool ListDirectory(const std::string& path, const std::function<void(const char* name)>& visit);

// ---------------------------------------------------------------------------
// Files: buffered streams. Every transfer goes through these so that tests can put a
// fault-injection seam in one place.

// Opens a regular file as a buffered stream. mode is "r", "r+", "w" or "w+", each with
// an optional "b"; "x" after a "w" mode creates the file exclusively (fails when any
// entry of that name exists, a dangling link included).
//
// Only a regular file is ever opened, and a stream that can write only on a file with
// one name. A symbolic link (or, on Windows, any reparse point) is never followed, a
// directory, a FIFO or a device is refused, and a mode that can write ("r+", "w")
// refuses a file that has a second name (a hard link): so an entry planted in the
// directory can neither redirect a write nor block the caller, and nothing written
// through a stream ever shows under another name. Nothing is read from, written to or
// truncated before the entry is known to qualify, and a FIFO is never waited on. A "w"
// mode truncates only after that check. A read-only stream ("r") opens a regular file
// whatever its number of names.
std::FILE* OpenFile(const std::string& path, const char* mode);
// How many files the process may hold open at once: the descriptor limit (the soft
// RLIMIT_NOFILE) on POSIX, the C run-time's stream limit (_getmaxstdio) on Windows.
// Shared with the host and with everything else in the process.
std::size_t MaxOpenFiles();
bool CloseFile(std::FILE* file);
// Absolute position; offsets up to 2^64 - 1 as far as the OS allows (2^31 to 2^32 - 1
// must work everywhere).
bool SeekTo(std::FILE* file, std::uint64_t offset);
std::size_t ReadBytes(std::FILE* file, void* buffer, std::size_t length);
// Reads up to length bytes from the absolute offset without using or moving the
// stream's position or buffer, so several threads may read one stream at once (as long
// as nothing writes or closes it meanwhile). Returns the bytes read: fewer than length
// only at the end of the file or on a failure. Bytes still in the stream's write buffer
// are not seen: flush before.
std::size_t ReadBytesAt(std::FILE* file, std::uint64_t offset, void* buffer, std::size_t length);
std::size_t WriteBytes(std::FILE* file, const void* data, std::size_t length);
// The file's length as the OS knows it (bytes still buffered in the stream are not
// counted); the stream's position is unchanged. False when it cannot be learnt.
bool FileSize(std::FILE* file, std::uint64_t* size);
// Pushes the stream's buffered bytes to the OS (not yet to the device).
bool Flush(std::FILE* file);
// Pushes the stream's buffered bytes to the OS, then sets the file's length to size
// bytes. The stream's position is left undefined: the next transfer seeks first.
bool TruncateFile(std::FILE* file, std::uint64_t size);
// Pushes the stream's buffered bytes to the OS and then to the storage device.
bool FlushAndSync(std::FILE* file);
// Makes the directory's entries (created, renamed, removed files) durable.
bool SyncDirectory(const std::string& path);

// True only when the OS says there is no entry of that name. A path that cannot be
// examined (no permission, an I/O error) is not called missing, so a caller that would
// start a file over when it is missing never does so on a passing failure.
bool PathIsMissing(const std::string& path);

// True only when the OS says an entry of that name exists and is no regular file (see
// OpenFile): a link of any kind, a directory, a FIFO, a device. A regular file is not
// foreign whatever its number of names. A path that cannot be examined is not called
// foreign.
bool PathIsForeignEntry(const std::string& path);

// Removes a file; never removes a directory, even an empty one. A symbolic link is
// removed itself, never its target.
bool RemoveFile(const std::string& path);

// Renames from over to in one atomic step: to names either its old or its new content,
// never neither.
bool RenameFile(const std::string& from, const std::string& to);

// Replaces the content of path as a whole, so that path names the old content or the
// new one at every moment: write(file) puts the new content into a temporary file,
// which is synced, renamed over path, and the directory synced. The temporary is
// created exclusively (OpenFile "wb+x"), never through an entry already there: an
// entry in the way (left by an interrupted replace, or planted: a link, a FIFO) is
// removed itself and the name tried once more, and one that will not go (a directory)
// passes the turn to the next of temp_paths, all in directory. Nothing here allocates
// once the temporary exists. A temporary that was created is removed again on every
// failure before the rename.
enum class ReplaceStep { kNone, kCreate, kWrite, kRename, kSyncDirectory };
struct ReplaceOutcome {
  // The step that failed; kNone when path names the new content durably.
  ReplaceStep failed = ReplaceStep::kNone;
  // path names the new content (true also when only the directory's sync failed: then
  // a crash may still bring back the old one).
  bool renamed = false;
  // The OS's error of the failed step (LastOsError), kept through the clean-up.
  int os_error = 0;
  // Which of temp_paths was used, or tried last.
  std::size_t temp_index = 0;
};
ReplaceOutcome ReplaceFileContents(const std::string& directory, const std::string& path,
                                   const std::string* temp_paths, std::size_t temp_count,
                                   const std::function<bool(std::FILE* file)>& write);

// What makes a file the same file under any name: its device (volume) and its number
// there.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity& other) const {
    return volume == other.volume && index == other.index;
  }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};
// The identity of what path names, links followed (for a directory). False when it
// cannot be learnt.
bool IdentityOf(const std::string& path, FileIdentity* identity);
// True when the entry path names (itself, no link followed) is the file open in file.
bool IsSameFile(std::FILE* file, const std::string& path);

// Why an open failed, as far as its callers act on it.
enum class OpenError {
  kNone,
  kMissing,       // no entry of that name
  kExists,        // "x": the name is taken
  kLink,          // a symbolic link (on Windows, any reparse point): never followed
  kNotRegular,    // a directory, a FIFO, a device
  kOtherNames,    // a mode that can write, on a file that has another name as well
  kAccessDenied,  // the access asked for is refused: a read-only medium, or no permission
  kNoResources,   // no descriptor (handle, stream) or no memory to be had just now
  kOther,         // anything else, an I/O error among them
};

// OpenFile, telling why when it fails (*why is kNone on success).
std::FILE* OpenFile(const std::string& path, const char* mode, OpenError* why);

// How many names (hard links) the open file has. False when that cannot be learnt.
bool FileLinkCount(std::FILE* file, std::uint64_t* count);

// True only when the OS says the entry of that name is a symbolic link (on Windows,
// any reparse point). A path that cannot be examined is not called a link.
bool PathIsLink(const std::string& path);

// ---------------------------------------------------------------------------
// A host's own files: regular files opened for reading only. Unlike OpenFile these are
// files a user names, so links are followed and a file with several names is as good
// as any; but only a regular file is ever opened, and never with a wait: a FIFO, a
// socket or a device is refused at once.

using FileHandle = std::intptr_t;
constexpr FileHandle kNoFileHandle = -1;

enum class RegularFileOpen {
  kOpened,
  kFailed,      // the OS refused it: LastOsError says why
  kDirectory,
  kNotRegular,  // a FIFO, a socket, a device
};
// Opens path for reading; on kOpened *handle is the open file and *size its length.
RegularFileOpen OpenRegularFileToRead(const std::string& path, FileHandle* handle,
                                      std::uint64_t* size);
// Reads up to length bytes at offset into buffer, without a shared position, so that
// several threads may read one handle at once. *done is the count read: fewer than
// length at the end of the file, or when the OS's read failed, which returns false
// (LastOsError says why).
bool ReadFileAt(FileHandle handle, std::uint64_t offset, void* buffer, std::size_t length,
                std::size_t* done);
void CloseFileHandle(FileHandle handle);

// ---------------------------------------------------------------------------
// Lock files: an exclusive hold on one file, released by the OS when the last handle on
// it is closed or the process ends, however it ends, so a killed process never leaves a
// stale lock behind. The handle is not inherited by programs started from this process
// (close-on-exec). POSIX: flock on the whole file (per open file, so a second handle
// conflicts even in the same process). Windows: LockFileEx on the one byte at offset
// locked_byte, which the caller puts far past any content so that others can still read
// the file (POSIX ignores it).

using LockFileHandle = std::intptr_t;
constexpr LockFileHandle kNoLockFile = -1;

// Opens path for locking, created if missing, under the rules of OpenFile (a plain
// file only, no link followed, never blocking); read-only when it cannot be opened
// for writing (a read-only file or medium still takes a lock). kNoLockFile on failure.
LockFileHandle OpenLockFile(const std::string& path);

enum class LockAttempt { kTaken, kHeldElsewhere, kFailed };

// Takes the exclusive lock without waiting: kHeldElsewhere when another handle holds
// it (in any process, this one included).
LockAttempt TryLockFile(LockFileHandle handle, std::uint64_t locked_byte);

// Releases the lock. A forked child shares the parent's open file, and with it a lock
// that only closing every handle would end; an explicit release ends it for all of
// them.
void UnlockFile(LockFileHandle handle, std::uint64_t locked_byte);

// Whether two open handles name the same file.
bool IsSameFile(LockFileHandle a, LockFileHandle b);

// Replaces the file's whole content with text. Written from the start and then cut to
// its length, so a reader meanwhile sees text followed at most by a tail of the old
// content.
bool ReplaceLockFileContent(LockFileHandle handle, const std::string& text);

// Closes the handle (which releases a lock only it holds).
void CloseLockFile(LockFileHandle handle);

// A look at a lock file from outside: whether someone holds its lock (tried without
// waiting and let go at once; for that instant another process's attempt fails too),
// and what the file says meanwhile. Opened under the rules of OpenFile, never created.
struct LockFileProbe {
  enum class State {
    kMissing,       // no entry of that name
    kFree,          // nobody holds the lock
    kHeld,          // another handle holds it
    kNotPlainFile,  // the entry is no plain file (see OpenFile): no lock can be taken
    kFailed,        // it could not be opened or tried: os_error says why
  };
  State state = State::kFailed;
  int os_error = 0;
  // kHeld: the first bytes of the file (at most content_bytes of them).
  std::string content;
  // kHeld: this process could open the file for writing, and it is not marked
  // read-only (an owner like this process could have written its content).
  bool writable = false;
  // kHeld: the processes the OS itself names as holding the lock (Linux lists them in
  // /proc/locks; 0 for one it cannot name). Empty when the OS names none.
  std::vector<std::uint32_t> holders;
};
LockFileProbe ProbeLockFile(const std::string& path, std::uint64_t locked_byte,
                            std::size_t content_bytes);

// The calling process's id, as the OS names it.
std::uint32_t CurrentProcessId();

// ---------------------------------------------------------------------------
// Shared libraries: dlopen, LoadLibraryA.

// Loads the library at path (a bare file name is looked up the loader's way): every
// symbol resolved at once and none offered to other libraries; on Windows without the
// error box Windows shows for a missing or broken DLL. Null, with the loader's
// explanation in *error, when it cannot be loaded.
void* OpenSharedLibrary(const std::string& path, std::string* error);
// The address of an exported symbol, or null.
void* FindSharedLibrarySymbol(void* library, const char* name);
void CloseSharedLibrary(void* library);

// ---------------------------------------------------------------------------
// The OS's errors, for messages and logs.

// The OS's error code for the calling thread's last failed call (errno on POSIX,
// GetLastError on Windows). Each function of this layer that fails leaves it as the
// failing OS call set it: what it closes or removes on its way out does not change it.
// A refusal of this layer's own (an entry that is no plain file) reads as a denied
// access (EACCES, ERROR_ACCESS_DENIED).
int LastOsError();
void SetLastOsError(int code);
// The English text of such a code, such as "No such file or directory".
std::string OsErrorText(int code);

// What kind of failure such a code names, for callers that tell a host why.
enum class OsErrorKind {
  kOther,          // anything else: an I/O error, or a code with no kind of its own
  kMissing,        // no entry of that name (or of a directory on the way)
  kNoSpace,        // the disk or the quota is full
  kAccessDenied,   // no permission, or a read-only medium
  kInUse,          // the file is in use (locked or shared out) elsewhere
  kNoMemory,       // the OS ran out of memory
  kNoDescriptors,  // no file descriptor (handle) is free in the process or the system
  kNotRegular,     // a directory, a link or a device where a file was wanted
  kTooLarge,       // past the largest file the OS or the process allows
};
OsErrorKind KindOfOsError(int code);

}  // namespace quorbel::platform
