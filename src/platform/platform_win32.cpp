// Win32 implementation of the platform layer, for the 32-bit DLL.
//
// Locks are critical sections, threads come from the run-time's _beginthreadex,
// directories from CreateDirectoryA / GetFileAttributesA and the run-time's
// _findfirst64i32 enumeration, files are opened with CreateFileA (so that what is
// opened can be checked before anything is read or written) and then handed to the
// run-time's buffered streams with 64-bit positioning.
//
// The forced end of a thread. TerminateThread ends a thread wherever it is; a critical
// section it owns then stays owned by a thread that no longer exists, and the next
// thread that asks for it waits forever. So every thread started here counts the locks
// of this layer that it holds or is waiting for, and ForceEndThread first suspends the
// thread and looks at that count: a thread that holds none is terminated; a thread that
// holds one (or is inside this layer's own bookkeeping) is let go on, as on POSIX, and
// finishes by itself. No lock of this layer is ever left owned by an ended thread.
// What this cannot see are the run-time's own locks: a thread ended inside malloc or
// inside a stream call made outside this layer's locks can still leave one of those
// held. The event center keeps the forced end a last resort (stop checks everywhere,
// an abandonable content check); then it ends a host callback that did not return.
#include "platform/platform.h"

#include "platform/io_faults.h"
#include "platform/keeps_os_error.h"
#include "platform/open_mode.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace quorbel::platform {

namespace {

// What a thread started by StartThread shares with the owner of its handle.
struct ThreadRecord {
  ThreadEntryFn entry;
  void* arg;
  HANDLE handle;
  DWORD id;
  // Locks of this layer that the thread holds or is waiting for.
  std::atomic<long> locks;
  // One reference for the thread while it runs its entry, one for the handle's owner;
  // the last one released frees the record.
  std::atomic<long> refs;
};

void ReleaseRecord(ThreadRecord* record) {
  if (record->refs.fetch_sub(1) == 1) delete record;
}

// The calling thread's record, or null for a thread this layer did not start (the
// host's threads).
DWORD RecordSlot() {
  static const DWORD slot = [] {
    DWORD s = ::TlsAlloc();
    if (s == TLS_OUT_OF_INDEXES) std::abort();
    return s;
  }();
  return slot;
}

ThreadRecord* CurrentRecord() { return static_cast<ThreadRecord*>(::TlsGetValue(RecordSlot())); }

// Counts a lock of this layer that the calling thread starts to take (+1: before the
// wait starts, so that a thread suspended anywhere between there and the matching
// release is never terminated) or has released (-1). The host's threads count nothing.
void CountLocksHeld(long change) {
  ThreadRecord* record = CurrentRecord();
  if (record != nullptr) record->locks.fetch_add(change);
}

CRITICAL_SECTION* AsSection(unsigned char* storage) {
  return reinterpret_cast<CRITICAL_SECTION*>(storage);
}

}  // namespace

RecursiveLock::RecursiveLock() {
  static_assert(sizeof(CRITICAL_SECTION) <= sizeof(storage_), "lock storage too small");
  static_assert(alignof(CRITICAL_SECTION) <= 8, "lock storage misaligned");
  ::InitializeCriticalSection(new (storage_) CRITICAL_SECTION);
}

RecursiveLock::~RecursiveLock() { ::DeleteCriticalSection(AsSection(storage_)); }

void RecursiveLock::Lock() {
  CountLocksHeld(+1);
  ::EnterCriticalSection(AsSection(storage_));
}

void RecursiveLock::Unlock() {
  ::LeaveCriticalSection(AsSection(storage_));
  CountLocksHeld(-1);
}

// Plain locks are slim reader/writer locks taken exclusively, waited on by condition
// variables. They count as locks for the forced end like critical sections do: a thread
// that holds one, or waits for one (inside a condition wait too), is never terminated.

namespace {
SRWLOCK* AsSlimLock(unsigned char* storage) { return reinterpret_cast<SRWLOCK*>(storage); }
CONDITION_VARIABLE* AsCondition(unsigned char* storage) {
  return reinterpret_cast<CONDITION_VARIABLE*>(storage);
}
}  // namespace

Mutex::Mutex() {
  static_assert(sizeof(SRWLOCK) <= sizeof(storage_), "mutex storage too small");
  ::InitializeSRWLock(new (storage_) SRWLOCK);
}

Mutex::~Mutex() {}  // a slim lock holds no resource

void Mutex::Lock() {
  CountLocksHeld(+1);
  ::AcquireSRWLockExclusive(AsSlimLock(storage_));
}

void Mutex::Unlock() {
  ::ReleaseSRWLockExclusive(AsSlimLock(storage_));
  CountLocksHeld(-1);
}

ConditionVariable::ConditionVariable() {
  static_assert(sizeof(CONDITION_VARIABLE) <= sizeof(storage_), "condition storage too small");
  ::InitializeConditionVariable(new (storage_) CONDITION_VARIABLE);
}

ConditionVariable::~ConditionVariable() {}

void ConditionVariable::Wait(Mutex& mutex) {
  ::SleepConditionVariableSRW(AsCondition(storage_), AsSlimLock(mutex.storage_), INFINITE, 0);
}

bool ConditionVariable::WaitFor(Mutex& mutex, std::uint32_t milliseconds) {
  // Measured on the tick count, which does not jump with the time of day.
  return ::SleepConditionVariableSRW(AsCondition(storage_), AsSlimLock(mutex.storage_),
                                     milliseconds, 0) != 0 ||
         ::GetLastError() != ERROR_TIMEOUT;
}

void ConditionVariable::NotifyOne() { ::WakeConditionVariable(AsCondition(storage_)); }

void ConditionVariable::NotifyAll() { ::WakeAllConditionVariable(AsCondition(storage_)); }

// ---------------------------------------------------------------------------

namespace {

unsigned __stdcall Win32ThreadMain(void* raw) {
  auto* record = static_cast<ThreadRecord*>(raw);
  ::TlsSetValue(RecordSlot(), record);
  unsigned code = record->entry(record->arg);
  ::TlsSetValue(RecordSlot(), nullptr);
  ReleaseRecord(record);
  return code;
}

ThreadRecord* AsRecord(ThreadHandle handle) { return reinterpret_cast<ThreadRecord*>(handle); }

}  // namespace

static_assert(sizeof(ThreadRecord*) <= sizeof(ThreadHandle), "a record pointer must fit a handle");

bool StartThread(ThreadEntryFn entry, void* arg, ThreadHandle* handle, std::uint32_t* id) {
  auto* record = new (std::nothrow) ThreadRecord{entry, arg, nullptr, 0, {0}, {2}};
  if (record == nullptr) return false;
  RecordSlot();  // allocated before any thread of ours can need it
  // Created suspended, so that the handle and the id are stored before the thread
  // runs: its entry function may read them at once.
  unsigned thread_id = 0;
  std::uintptr_t raw =
      ::_beginthreadex(nullptr, 0, &Win32ThreadMain, record, CREATE_SUSPENDED, &thread_id);
  if (raw == 0) {
    delete record;
    return false;
  }
  record->handle = reinterpret_cast<HANDLE>(raw);
  record->id = static_cast<DWORD>(thread_id);
  const ThreadHandle old_handle = *handle;
  const std::uint32_t old_id = *id;
  *handle = reinterpret_cast<ThreadHandle>(record);
  *id = static_cast<std::uint32_t>(thread_id);  // Windows never gives a thread the id 0
  if (::ResumeThread(record->handle) == static_cast<DWORD>(-1)) {
    // The thread never ran a single instruction of ours, so ending it is safe.
    ::TerminateThread(record->handle, 0);
    ::WaitForSingleObject(record->handle, INFINITE);
    ::CloseHandle(record->handle);
    delete record;
    *handle = old_handle;
    *id = old_id;
    return false;
  }
  return true;
}

void JoinThread(ThreadHandle handle) {
  ThreadRecord* record = AsRecord(handle);
  if (record == nullptr) return;
  // A thread cannot wait for itself; its handle is released all the same.
  if (record->id != ::GetCurrentThreadId()) ::WaitForSingleObject(record->handle, INFINITE);
  ::CloseHandle(record->handle);
  ReleaseRecord(record);
}

void ForceEndThread(ThreadHandle handle) {
  ThreadRecord* record = AsRecord(handle);
  if (record == nullptr) return;
  HANDLE thread = record->handle;
  if (::WaitForSingleObject(thread, 0) != WAIT_OBJECT_0 &&
      ::SuspendThread(thread) != static_cast<DWORD>(-1)) {
    // SuspendThread only asks; reading the context waits until the thread has
    // really stopped, so the counts below are the thread's last word.
    CONTEXT context;
    context.ContextFlags = CONTEXT_CONTROL;
    ::GetThreadContext(thread, &context);
    const bool still_in_entry = record->refs.load() == 2;
    if (still_in_entry && record->locks.load() == 0) {
      ::TerminateThread(thread, 0);
      ::WaitForSingleObject(thread, INFINITE);
      ReleaseRecord(record);  // the reference the ended thread can no longer drop
    } else {
      // It holds a lock, or has already left its entry function: it goes on and
      // ends by itself.
      ::ResumeThread(thread);
    }
  }
  ::CloseHandle(thread);
  ReleaseRecord(record);
}

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(::GetCurrentThreadId()); }

void SleepMilliseconds(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

void YieldThread() { ::SwitchToThread(); }

unsigned HardwareThreadCount() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask)) {
    unsigned count = 0;
    for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
    if (count != 0) return count;
  }
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors != 0 ? static_cast<unsigned>(info.dwNumberOfProcessors) : 1u;
}

std::int64_t CurrentTime() { return static_cast<std::int64_t>(::_time64(nullptr)); }

// ---------------------------------------------------------------------------

// Whole pages straight from the OS, which always start on a page boundary.
PageBuffer::PageBuffer(std::size_t size) {
  if (size == 0) return;
  void* memory = ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (memory != nullptr) {
    data_ = static_cast<std::uint8_t*>(memory);
    size_ = size;
  }
}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) ::VirtualFree(data_, 0, MEM_RELEASE);
}

// ---------------------------------------------------------------------------

DirectoryCreation CreateDir(const std::string& path) {
  if (::CreateDirectoryA(path.c_str(), nullptr)) return DirectoryCreation::kCreated;
  return ::GetLastError() == ERROR_ALREADY_EXISTS ? DirectoryCreation::kAlreadyExists
                                                  : DirectoryCreation::kFailed;
}

bool IsDirectory(const std::string& path) {
  DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsDirectoryEntry(const std::string& path) {
  // The attributes of a link are its own: a directory link or junction carries
  // FILE_ATTRIBUTE_DIRECTORY as well.
  return IsDirectory(path);
}

bool ListDirectory(const std::string& path, const std::function<void(const char* name)>& visit) {
  return io_faults::RunPathOp(io_faults::Op::kListDirectory, path, {}, [&] {
    const std::string pattern = path + "\\*.*";
    _finddata64i32_t entry;
    intptr_t search = ::_findfirst64i32(pattern.c_str(), &entry);
    if (search == -1) {
      // "Nothing matches" from a directory with no entry at all (a drive root carries
      // no "." and "..") means readable and empty; anything else cannot be read.
      return errno == ENOENT && IsDirectory(path);
    }
    do {
      visit(entry.name);
    } while (::_findnext64i32(search, &entry) == 0);
    ::_findclose(search);
    return true;
  });
}

// ---------------------------------------------------------------------------

namespace {

// What a Windows error of a failed open (or of the calls that check it) tells the
// caller.
OpenError OpenErrorOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return OpenError::kMissing;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return OpenError::kExists;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return OpenError::kAccessDenied;
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_QUOTA:
      return OpenError::kNoResources;
    default:
      return OpenError::kOther;
  }
}

// What a run-time errno of a failed _open_osfhandle or _fdopen tells the caller.
OpenError OpenErrorOfErrno(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM ? OpenError::kNoResources
                                                               : OpenError::kOther;
}

// Only a file that is no directory and no reparse point (a symbolic link, a junction, a
// mount point) is ever opened, and one with a second name only for reading: a handle
// that could write through a hard link would change the bytes under a name outside.
// kNone when the file qualifies.
OpenError Refusal(const BY_HANDLE_FILE_INFORMATION& info, const OpenMode& mode) {
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return OpenError::kLink;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return OpenError::kNotRegular;
  if (mode.write && info.nNumberOfLinks != 1) return OpenError::kOtherNames;
  return OpenError::kNone;
}

// Opens path with CreateFileA and checks what it opened; a reparse point is opened
// itself, never followed, and then refused. Nothing is truncated before the check.
// INVALID_HANDLE_VALUE on failure, with *why telling why.
HANDLE OpenPlainFile(const std::string& path, const OpenMode& mode, OpenError* why) {
  DWORD access = 0;
  if (mode.read) access |= GENERIC_READ;
  if (mode.write) access |= GENERIC_WRITE;
  const DWORD disposition =
      mode.exclusive ? CREATE_NEW : mode.create ? OPEN_ALWAYS : OPEN_EXISTING;
  // Shared for reading and writing, as the run-time's fopen shares its files. Without
  // backup semantics a directory does not open at all.
  HANDLE file = ::CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    *why = OpenErrorOf(error);
    // A directory (a junction among them) answers as if access were refused; it is no
    // file to open at all.
    if (error == ERROR_ACCESS_DENIED) {
      const DWORD attributes = ::GetFileAttributesA(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *why = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? OpenError::kLink
                                                                : OpenError::kNotRegular;
      }
    }
    return file;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    *why = OpenError::kNotRegular;
  } else if (!::GetFileInformationByHandle(file, &info)) {
    *why = OpenErrorOf(::GetLastError());
  } else if ((*why = Refusal(info, mode)) == OpenError::kNone && mode.truncate &&
             !::SetEndOfFile(file)) {
    // A fresh handle stands at offset 0: setting the end there truncates.
    *why = OpenErrorOf(::GetLastError());
  }
  if (*why != OpenError::kNone) {
    // An entry refused for what it is failed no OS call: it reads as a denied access.
    const bool refused =
        *why == OpenError::kLink || *why == OpenError::kNotRegular || *why == OpenError::kOtherNames;
    const DWORD error = refused ? ERROR_ACCESS_DENIED : ::GetLastError();
    ::CloseHandle(file);
    ::SetLastError(error == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : error);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

// The OS handle under a stream; INVALID_HANDLE_VALUE when the stream has none.
HANDLE OsHandleOf(std::FILE* file) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
}

}  // namespace

namespace {

void CloseKeepingOsError(HANDLE handle) {
  const KeepsOsError keeps;
  ::CloseHandle(handle);
}

}  // namespace

std::FILE* OpenFile(const std::string& path, const char* mode) {
  OpenError ignored = OpenError::kNone;
  return OpenFile(path, mode, &ignored);
}

std::size_t MaxOpenFiles() {
  // Streams, not OS handles, run out first: the run-time refuses fopen past this many
  // (512 unless the host raised it with _setmaxstdio).
  const int streams = ::_getmaxstdio();
  return streams > 0 ? static_cast<std::size_t>(streams) : 512;
}

bool SeekTo(std::FILE* file, std::uint64_t offset) {
  return io_faults::RunFileOp(io_faults::Op::kSeek, file, offset, [&] {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
    return ::_fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
  });
}

std::size_t ReadBytesAt(std::FILE* file, std::uint64_t offset, void* buffer, std::size_t length) {
  if (file == nullptr || length == 0 || offset > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return io_faults::RunReadAt(file, offset, length, [&](std::size_t n) -> std::size_t {
    const HANDLE handle = OsHandleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return 0;
    // A read that names its offset in an OVERLAPPED structure, on a handle opened for
    // plain (synchronous) I/O, reads there and returns when done; several threads may
    // do so at once. It moves the handle's position, which the stream does not rely
    // on: it seeks before each transfer.
    std::size_t done = 0;
    while (done < n) {
      const std::uint64_t at = offset + done;
      OVERLAPPED where = {};
      where.Offset = static_cast<DWORD>(at & 0xffffffffu);
      where.OffsetHigh = static_cast<DWORD>(at >> 32);
      const std::size_t left = n - done;
      const DWORD ask = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
      DWORD got = 0;
      if (!::ReadFile(handle, static_cast<char*>(buffer) + done, ask, &got, &where) || got == 0) {
        break;  // the end of the file (ERROR_HANDLE_EOF) or a failure
      }
      done += got;
    }
    return done;
  });
}

bool FileSize(std::FILE* file, std::uint64_t* size) {
  if (file == nullptr || size == nullptr) return false;
  return io_faults::RunFileOp(io_faults::Op::kFileSize, file, 0, [&] {
    const __int64 length = ::_filelengthi64(::_fileno(file));
    if (length < 0) return false;
    *size = static_cast<std::uint64_t>(length);
    return true;
  });
}

bool TruncateFile(std::FILE* file, std::uint64_t size) {
  if (file == nullptr || size > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return io_faults::RunFileOp(io_faults::Op::kTruncate, file, size, [&] {
    if (std::fflush(file) != 0) return false;
    const HANDLE handle = OsHandleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return false;
    // The end of the file is where the OS position stands; the stream seeks before its
    // next transfer, so moving that position here is harmless.
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    return ::SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(handle);
  });
}

bool FlushAndSync(std::FILE* file) {
  return io_faults::RunFileOp(io_faults::Op::kSync, file, 0, [&] {
    if (std::fflush(file) != 0) return false;
    const HANDLE handle = OsHandleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return false;
    if (::FlushFileBuffers(handle)) return true;
    // A handle without write access ("rb") is refused, but nothing was written through
    // it, so nothing of it is left to push (POSIX fsync accepts such a descriptor).
    return ::GetLastError() == ERROR_ACCESS_DENIED;
  });
}

bool SyncDirectory(const std::string& path) {
  return io_faults::RunPathOp(io_faults::Op::kSyncDirectory, path, {}, [&] {
    // Windows has no call that makes a directory's entries durable on their own: the
    // file system journals them, and RenameFile below asks for a write-through move.
    // Nothing to do beyond telling a missing directory from a present one.
    return IsDirectory(path);
  });
}

bool PathIsMissing(const std::string& path) {
  return io_faults::RunPathOp(io_faults::Op::kStat, path, {}, [&] {
    if (::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  });
}

bool PathIsForeignEntry(const std::string& path) {
  return io_faults::RunPathOp(io_faults::Op::kStat, path, {}, [&] {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return true;
    // A device answers with attributes of a file; only a handle tells it apart. One
    // without access rights can be had on any file.
    HANDLE file = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool foreign = ::GetFileType(file) != FILE_TYPE_DISK;
    ::CloseHandle(file);
    return foreign;
  });
}

bool RemoveFile(const std::string& path) {
  // The run-time's remove deletes files only, never a directory.
  return io_faults::RunPathOp(io_faults::Op::kRemove, path, {},
                              [&] { return std::remove(path.c_str()) == 0; });
}

bool RenameFile(const std::string& from, const std::string& to) {
  // Plain rename refuses an existing target on Windows. The write-through flag makes
  // the move itself durable before the call returns, which SyncDirectory cannot.
  return io_faults::RunPathOp(io_faults::Op::kRename, from, to, [&] {
    return ::MoveFileExA(from.c_str(), to.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  });
}

std::FILE* OpenFile(const std::string& path, const char* mode, OpenError* why) {
  *why = OpenError::kNone;
  return io_faults::RunOpen(path, mode, why, [&]() -> std::FILE* {
    OpenMode parsed;
    if (!ParseOpenMode(mode, &parsed)) {
      *why = OpenError::kOther;
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    HANDLE handle = OpenPlainFile(path, parsed, why);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    int flags = parsed.binary ? _O_BINARY : _O_TEXT;
    if (!parsed.write) flags |= _O_RDONLY;
    // The run-time's descriptors and streams run out before the OS's handles do.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
    if (fd == -1) {
      *why = OpenErrorOfErrno(errno);
      ::CloseHandle(handle);
      ::SetLastError(ERROR_TOO_MANY_OPEN_FILES);  // the run-time's table of descriptors
      return nullptr;
    }
    std::FILE* file = ::_fdopen(fd, parsed.stream_mode);
    if (file == nullptr) {
      *why = OpenErrorOfErrno(errno);
      ::_close(fd);  // closes the handle too
      ::SetLastError(ERROR_TOO_MANY_OPEN_FILES);  // the run-time's table of streams
    }
    return file;
  });
}

bool FileLinkCount(std::FILE* file, std::uint64_t* count) {
  if (file == nullptr || count == nullptr) return false;
  return io_faults::RunFileOp(io_faults::Op::kStat, file, 0, [&] {
    const HANDLE handle = OsHandleOf(file);
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle, &info)) {
      return false;
    }
    *count = info.nNumberOfLinks;
    return true;
  });
}

bool PathIsLink(const std::string& path) {
  return io_faults::RunPathOp(io_faults::Op::kStat, path, {}, [&] {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  });
}

// ---------------------------------------------------------------------------

namespace {

FileIdentity IdentityFromInformation(const BY_HANDLE_FILE_INFORMATION& info) {
  FileIdentity identity;
  identity.volume = info.dwVolumeSerialNumber;
  identity.index = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  return identity;
}

// The identity of the entry path names; follow says whether a link is followed to what
// it leads to.
bool IdentityOfEntry(const std::string& path, bool follow, FileIdentity* identity) {
  // No access asked: only the attributes are read, whoever else has the file open. Backup
  // semantics open directories as well.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE file = ::CreateFileA(path.c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = ::GetFileInformationByHandle(file, &info) != 0;
  CloseKeepingOsError(file);
  if (ok) *identity = IdentityFromInformation(info);
  return ok;
}

}  // namespace

bool IdentityOf(const std::string& path, FileIdentity* identity) {
  return IdentityOfEntry(path, /*follow=*/true, identity);
}

bool IsSameFile(std::FILE* file, const std::string& path) {
  if (file == nullptr) return false;
  const HANDLE handle = OsHandleOf(file);
  BY_HANDLE_FILE_INFORMATION info;
  FileIdentity entry;
  return handle != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(handle, &info) &&
         IdentityOfEntry(path, /*follow=*/false, &entry) &&
         IdentityFromInformation(info) == entry;
}

// ---------------------------------------------------------------------------

RegularFileOpen OpenRegularFileToRead(const std::string& path, FileHandle* handle,
                                      std::uint64_t* size) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return RegularFileOpen::kFailed;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return RegularFileOpen::kDirectory;
  // Opening a pipe or a device never waits here; its type is checked before anything
  // is read.
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return RegularFileOpen::kFailed;
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    ::CloseHandle(file);
    return RegularFileOpen::kNotRegular;
  }
  LARGE_INTEGER length;
  if (!::GetFileSizeEx(file, &length) || length.QuadPart < 0) {
    CloseKeepingOsError(file);
    return RegularFileOpen::kFailed;
  }
  *handle = reinterpret_cast<FileHandle>(file);
  *size = static_cast<std::uint64_t>(length.QuadPart);
  return RegularFileOpen::kOpened;
}

bool ReadFileAt(FileHandle handle, std::uint64_t offset, void* buffer, std::size_t length,
                std::size_t* done) {
  *done = 0;
  while (*done < length) {
    // Each read carries its own offset, so threads reading at once never share a file
    // position.
    const std::uint64_t at = offset + *done;
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(at & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const std::size_t left = length - *done;
    const DWORD ask = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD got = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle), static_cast<char*>(buffer) + *done, ask,
                    &got, &where)) {
      return ::GetLastError() == ERROR_HANDLE_EOF;
    }
    if (got == 0) return true;
    *done += got;
  }
  return true;
}

void CloseFileHandle(FileHandle handle) {
  if (handle != kNoFileHandle) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

// ---------------------------------------------------------------------------

namespace {

HANDLE AsHandle(LockFileHandle handle) { return reinterpret_cast<HANDLE>(handle); }

// The one byte locked, at the offset the caller gives.
OVERLAPPED LockedRange(std::uint64_t locked_byte) {
  OVERLAPPED range{};
  range.Offset = static_cast<DWORD>(locked_byte & 0xffffffffu);
  range.OffsetHigh = static_cast<DWORD>(locked_byte >> 32);
  return range;
}

bool TryLockHandle(HANDLE file, std::uint64_t locked_byte) {
  OVERLAPPED range = LockedRange(locked_byte);
  return ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &range) != 0;
}

bool HeldElsewhere(DWORD error) {
  return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING;
}

void UnlockHandle(HANDLE file, std::uint64_t locked_byte) {
  OVERLAPPED range = LockedRange(locked_byte);
  ::UnlockFileEx(file, 0, 1, 0, &range);
}

}  // namespace

LockFileHandle OpenLockFile(const std::string& path) {
  OpenMode mode;
  ParseOpenMode("r+", &mode);
  mode.create = true;
  OpenError why = OpenError::kNone;
  HANDLE file = OpenPlainFile(path, mode, &why);
  if (file == INVALID_HANDLE_VALUE &&
      (why == OpenError::kAccessDenied || why == OpenError::kOtherNames)) {
    // A read-only lock file (or medium) still takes a lock, and so does one with a
    // second name (a hard-link snapshot of the directory), which is never written
    // through; the owner's id is then not written.
    ParseOpenMode("r", &mode);
    file = OpenPlainFile(path, mode, &why);
  }
  return file == INVALID_HANDLE_VALUE ? kNoLockFile : reinterpret_cast<LockFileHandle>(file);
}

LockAttempt TryLockFile(LockFileHandle handle, std::uint64_t locked_byte) {
  if (handle == kNoLockFile) return LockAttempt::kFailed;
  if (TryLockHandle(AsHandle(handle), locked_byte)) return LockAttempt::kTaken;
  return HeldElsewhere(::GetLastError()) ? LockAttempt::kHeldElsewhere : LockAttempt::kFailed;
}

void UnlockFile(LockFileHandle handle, std::uint64_t locked_byte) {
  // Closing releases the lock as well, but only "eventually"; unlocking first makes the
  // directory free at once.
  if (handle != kNoLockFile) UnlockHandle(AsHandle(handle), locked_byte);
}

bool IsSameFile(LockFileHandle a, LockFileHandle b) {
  BY_HANDLE_FILE_INFORMATION ia, ib;
  return a != kNoLockFile && b != kNoLockFile && ::GetFileInformationByHandle(AsHandle(a), &ia) &&
         ::GetFileInformationByHandle(AsHandle(b), &ib) &&
         IdentityFromInformation(ia) == IdentityFromInformation(ib);
}

bool ReplaceLockFileContent(LockFileHandle handle, const std::string& text) {
  if (handle == kNoLockFile) return false;
  HANDLE file = AsHandle(handle);
  DWORD written = 0;
  return ::SetFilePointer(file, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
         ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size() && ::SetEndOfFile(file);
}

void CloseLockFile(LockFileHandle handle) {
  if (handle != kNoLockFile) ::CloseHandle(AsHandle(handle));
}

LockFileProbe ProbeLockFile(const std::string& path, std::uint64_t locked_byte,
                            std::size_t content_bytes) {
  LockFileProbe probe;
  OpenMode mode;
  ParseOpenMode("r+", &mode);
  OpenError why = OpenError::kNone;
  HANDLE file = OpenPlainFile(path, mode, &why);
  // A file marked read-only is one no owner opens for writing, even where this process
  // could (wine run by root opens it all the same).
  BY_HANDLE_FILE_INFORMATION info;
  probe.writable = file != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(file, &info) &&
                   (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
  if (file == INVALID_HANDLE_VALUE &&
      (why == OpenError::kAccessDenied || why == OpenError::kOtherNames)) {
    ParseOpenMode("r", &mode);
    file = OpenPlainFile(path, mode, &why);
  }
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    probe.os_error = static_cast<int>(error);
    if (error == ERROR_SHARING_VIOLATION) {
      probe.state = LockFileProbe::State::kHeld;  // held so tightly that it cannot be read
    } else if (PathIsMissing(path)) {
      probe.state = LockFileProbe::State::kMissing;
    } else if (PathIsForeignEntry(path)) {
      probe.state = LockFileProbe::State::kNotPlainFile;
    }
    return probe;
  }
  if (TryLockHandle(file, locked_byte)) {
    UnlockHandle(file, locked_byte);
    ::CloseHandle(file);
    probe.state = LockFileProbe::State::kFree;
    return probe;
  }
  const DWORD error = ::GetLastError();
  if (!HeldElsewhere(error)) {
    probe.os_error = static_cast<int>(error);
    ::CloseHandle(file);
    ::SetLastError(error);
    return probe;
  }
  probe.state = LockFileProbe::State::kHeld;
  // Windows names no holder of a lock; only the content can.
  std::string content(content_bytes, '\0');
  std::size_t got = 0;
  ReadFileAt(reinterpret_cast<FileHandle>(file), 0, content.data(), content.size(), &got);
  content.resize(got);
  probe.content = std::move(content);
  ::CloseHandle(file);
  return probe;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

// ---------------------------------------------------------------------------

void* OpenSharedLibrary(const std::string& path, std::string* error) {
  const UINT previous = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE library = ::LoadLibraryA(path.c_str());
  const DWORD code = ::GetLastError();
  ::SetErrorMode(previous);
  if (library == nullptr) {
    *error = OsErrorText(static_cast<int>(code));
    ::SetLastError(code);
  }
  return library;
}

void* FindSharedLibrarySymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseSharedLibrary(void* library) {
  if (library != nullptr) ::FreeLibrary(static_cast<HMODULE>(library));
}

// ---------------------------------------------------------------------------

int LastOsError() { return static_cast<int>(::GetLastError()); }

void SetLastOsError(int code) { ::SetLastError(static_cast<DWORD>(code)); }

OsErrorKind KindOfOsError(int code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return OsErrorKind::kMissing;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return OsErrorKind::kNoSpace;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return OsErrorKind::kAccessDenied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return OsErrorKind::kInUse;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return OsErrorKind::kNoMemory;
    case ERROR_TOO_MANY_OPEN_FILES:
      return OsErrorKind::kNoDescriptors;
    case ERROR_DIRECTORY:
    case ERROR_CANT_ACCESS_FILE:
      return OsErrorKind::kNotRegular;
    case ERROR_FILE_TOO_LARGE:
      return OsErrorKind::kTooLarge;
    default:
      return OsErrorKind::kOther;
  }
}

std::string OsErrorText(int code) {
  // The two a user meets most often, in the words the POSIX build uses.
  const DWORD error = static_cast<DWORD>(code);
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    return "No such file or directory";
  }
  char buffer[512];
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = ::FormatMessageA(flags, nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             buffer, sizeof buffer, nullptr);
  // A system without the English texts: its own language.
  if (n == 0) {
    n = ::FormatMessageA(flags, nullptr, error, 0, buffer, sizeof buffer, nullptr);
  }
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == ' ' ||
                   buffer[n - 1] == '.')) {
    --n;
  }
  if (n == 0) return "error " + std::to_string(code);
  return std::string(buffer, n);
}

}  // namespace quorbel::platform
