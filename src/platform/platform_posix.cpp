// POSIX implementation of the platform layer.
#include "platform/platform.h"

#include "platform/io_faults.h"
#include "platform/keeps_os_error.h"
#include "platform/open_mode.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

namespace quorbel::platform {

namespace {
pthread_mutex_t* AsMutex(unsigned char* storage) {
  return reinterpret_cast<pthread_mutex_t*>(storage);
}
}  // namespace

RecursiveLock::RecursiveLock() {
  static_assert(sizeof(pthread_mutex_t) <= sizeof(storage_), "lock storage too small");
  static_assert(alignof(pthread_mutex_t) <= 8, "lock storage misaligned");
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_t* mutex = new (storage_) pthread_mutex_t;
  if (pthread_mutex_init(mutex, &attr) != 0) std::abort();
  pthread_mutexattr_destroy(&attr);
}

RecursiveLock::~RecursiveLock() { pthread_mutex_destroy(AsMutex(storage_)); }

void RecursiveLock::Lock() {
  if (pthread_mutex_lock(AsMutex(storage_)) != 0) std::abort();
}

void RecursiveLock::Unlock() { pthread_mutex_unlock(AsMutex(storage_)); }

// ---------------------------------------------------------------------------

namespace {
pthread_cond_t* AsCondition(unsigned char* storage) {
  return reinterpret_cast<pthread_cond_t*>(storage);
}
}  // namespace

Mutex::Mutex() {
  static_assert(sizeof(pthread_mutex_t) <= sizeof(storage_), "mutex storage too small");
  static_assert(alignof(pthread_mutex_t) <= 8, "mutex storage misaligned");
  if (pthread_mutex_init(new (storage_) pthread_mutex_t, nullptr) != 0) std::abort();
}

Mutex::~Mutex() { pthread_mutex_destroy(AsMutex(storage_)); }

void Mutex::Lock() {
  if (pthread_mutex_lock(AsMutex(storage_)) != 0) std::abort();
}

void Mutex::Unlock() { pthread_mutex_unlock(AsMutex(storage_)); }

ConditionVariable::ConditionVariable() {
  static_assert(sizeof(pthread_cond_t) <= sizeof(storage_), "condition storage too small");
  static_assert(alignof(pthread_cond_t) <= 8, "condition storage misaligned");
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Timed waits measure on the clock that does not jump when the time of day is set.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (pthread_cond_init(new (storage_) pthread_cond_t, &attr) != 0) std::abort();
  pthread_condattr_destroy(&attr);
}

ConditionVariable::~ConditionVariable() { pthread_cond_destroy(AsCondition(storage_)); }

void ConditionVariable::Wait(Mutex& mutex) {
  pthread_cond_wait(AsCondition(storage_), AsMutex(mutex.storage_));
}

bool ConditionVariable::WaitFor(Mutex& mutex, std::uint32_t milliseconds) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return pthread_cond_timedwait(AsCondition(storage_), AsMutex(mutex.storage_),
                                &deadline) != ETIMEDOUT;
}

void ConditionVariable::NotifyOne() { pthread_cond_signal(AsCondition(storage_)); }

void ConditionVariable::NotifyAll() { pthread_cond_broadcast(AsCondition(storage_)); }

// ---------------------------------------------------------------------------

namespace {
struct ThreadStart {
  ThreadEntryFn entry;
  void* arg;
};

void* PosixThreadMain(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.entry(start.arg);
  return nullptr;
}
}  // namespace

static_assert(sizeof(pthread_t) <= sizeof(ThreadHandle), "pthread_t must fit a handle");

bool StartThread(ThreadEntryFn entry, void* arg, ThreadHandle* handle, std::uint32_t* id) {
  auto* start = new (std::nothrow) ThreadStart{entry, arg};
  if (start == nullptr) return false;
  // The id is written before the thread can run, as the thread-creation call of the
  // original platform does; the new thread may read it at once.
  static std::uint32_t next_id = 0;
  std::uint32_t new_id = __atomic_add_fetch(&next_id, 1, __ATOMIC_RELAXED);
  if (new_id == 0) new_id = __atomic_add_fetch(&next_id, 1, __ATOMIC_RELAXED);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, PosixThreadMain, start) != 0) {
    delete start;
    return false;
  }
  *handle = static_cast<ThreadHandle>(thread);
  *id = new_id;
  return true;
}

void JoinThread(ThreadHandle handle) {
  if (handle == 0) return;
  const pthread_t thread = static_cast<pthread_t>(handle);
  // A thread cannot wait for itself; detached, it is released when it ends.
  if (pthread_equal(thread, pthread_self())) {
    pthread_detach(thread);
  } else {
    pthread_join(thread, nullptr);
  }
}

void ForceEndThread(ThreadHandle handle) {
  if (handle != 0) pthread_detach(static_cast<pthread_t>(handle));
}

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

void SleepMilliseconds(std::uint32_t milliseconds) {
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

void YieldThread() { sched_yield(); }

unsigned HardwareThreadCount() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

std::int64_t CurrentTime() { return static_cast<std::int64_t>(::time(nullptr)); }

// ---------------------------------------------------------------------------

PageBuffer::PageBuffer(std::size_t size) {
  static const std::size_t page = [] {
    const long value = ::sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
  }();
  void* memory = nullptr;
  if (size != 0 && ::posix_memalign(&memory, page, size) == 0) {
    data_ = static_cast<std::uint8_t*>(memory);
    size_ = size;
  }
}

PageBuffer::~PageBuffer() { std::free(data_); }

// ---------------------------------------------------------------------------

DirectoryCreation CreateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return DirectoryCreation::kCreated;
  return errno == EEXIST ? DirectoryCreation::kAlreadyExists : DirectoryCreation::kFailed;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsDirectoryEntry(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ListDirectory(const std::string& path, const std::function<void(const char* name)>& visit) {
  return io_faults::RunPathOp(io_faults::Op::kListDirectory, path, {}, [&] {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return false;
    while (dirent* entry = ::readdir(dir)) visit(entry->d_name);
    ::closedir(dir);
    return true;
  });
}

// ---------------------------------------------------------------------------

namespace {

// What an errno of a failed open (or of the calls that check it) tells the caller.
OpenError OpenErrorOf(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return OpenError::kMissing;
    case EEXIST:
      return OpenError::kExists;
    case ELOOP:  // O_NOFOLLOW met a link
      return OpenError::kLink;
    case EISDIR:
    case ENXIO:
    case ENODEV:
      return OpenError::kNotRegular;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
      return OpenError::kAccessDenied;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return OpenError::kNoResources;
    default:
      return OpenError::kOther;
  }
}

// Only a regular file is ever opened, and one with a second name only for reading: a
// stream that could write through a hard link would change the bytes under a name
// outside. kNone when the entry qualifies.
OpenError Refusal(const struct stat& st, const OpenMode& mode) {
  if (S_ISLNK(st.st_mode)) return OpenError::kLink;
  if (!S_ISREG(st.st_mode)) return OpenError::kNotRegular;
  if (mode.write && st.st_nlink != 1) return OpenError::kOtherNames;
  return OpenError::kNone;
}

void CloseKeepingOsError(int fd) {
  const KeepsOsError keeps;
  ::close(fd);
}

// Opens path with the OS call and checks what it opened, never following a link and
// never blocking (a FIFO opens at once and is then refused): the descriptor, or -1 with
// *why telling why. Nothing is truncated before the check.
int OpenPlainFile(const std::string& path, const OpenMode& mode, OpenError* why) {
  // A look at the entry first, so that a device or a FIFO is not even opened (opening
  // some devices has effects of its own); the check after the open is the one that
  // counts, since the entry can change in between.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    *why = mode.exclusive ? OpenError::kExists : Refusal(st, mode);
    if (*why != OpenError::kNone) return -1;
  } else if (errno != ENOENT || !mode.create) {
    *why = OpenErrorOf(errno);
    return -1;
  }
  int flags = mode.read && mode.write ? O_RDWR : mode.write ? O_WRONLY : O_RDONLY;
  if (mode.create) flags |= O_CREAT;
  if (mode.exclusive) flags |= O_EXCL;
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    *why = OpenErrorOf(errno);
    return -1;
  }
  // Plain files never block; the flag only served the open.
  const int status = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0) {
    *why = OpenErrorOf(errno);
  } else if ((*why = Refusal(st, mode)) == OpenError::kNone) {
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
      *why = OpenError::kOther;
    } else if (mode.truncate && ::ftruncate(fd, 0) != 0) {
      *why = OpenErrorOf(errno);
    }
  }
  if (*why != OpenError::kNone) {
    CloseKeepingOsError(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::FILE* OpenFile(const std::string& path, const char* mode) {
  OpenError ignored = OpenError::kNone;
  return OpenFile(path, mode, &ignored);
}

std::size_t MaxOpenFiles() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;  // the usual default
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > SIZE_MAX) return SIZE_MAX;
  return static_cast<std::size_t>(limit.rlim_cur);
}

bool SeekTo(std::FILE* file, std::uint64_t offset) {
  static_assert(sizeof(off_t) >= 8, "64-bit file offsets required");
  return io_faults::RunFileOp(io_faults::Op::kSeek, file, offset, [&] {
    return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
  });
}

std::size_t ReadBytesAt(std::FILE* file, std::uint64_t offset, void* buffer, std::size_t length) {
  if (file == nullptr || length == 0 || offset > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return io_faults::RunReadAt(file, offset, length, [&](std::size_t n) {
    const int fd = ::fileno(file);
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd, static_cast<char*>(buffer) + done, n - done,
                                  static_cast<off_t>(offset + done));
      if (got > 0) {
        done += static_cast<std::size_t>(got);
      } else if (got == 0 || errno != EINTR) {
        break;
      }
    }
    return done;
  });
}

bool FileSize(std::FILE* file, std::uint64_t* size) {
  if (file == nullptr || size == nullptr) return false;
  return io_faults::RunFileOp(io_faults::Op::kFileSize, file, 0, [&] {
    struct stat st;
    if (::fstat(::fileno(file), &st) != 0 || st.st_size < 0) return false;
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
  });
}

bool TruncateFile(std::FILE* file, std::uint64_t size) {
  if (file == nullptr || size > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return io_faults::RunFileOp(io_faults::Op::kTruncate, file, size, [&] {
    return std::fflush(file) == 0 && ::ftruncate(::fileno(file), static_cast<off_t>(size)) == 0;
  });
}

bool FlushAndSync(std::FILE* file) {
  return io_faults::RunFileOp(io_faults::Op::kSync, file, 0, [&] {
    return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
  });
}

bool SyncDirectory(const std::string& path) {
  return io_faults::RunPathOp(io_faults::Op::kSyncDirectory, path, {}, [&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
  });
}

bool PathIsMissing(const std::string& path) {
  return io_faults::RunPathOp(io_faults::Op::kStat, path, {}, [&] {
    // The entry itself: a dangling link is an entry, not a missing one.
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
  });
}

bool PathIsForeignEntry(const std::string& path) {
  return io_faults::RunPathOp(io_faults::Op::kStat, path, {}, [&] {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  });
}

bool RemoveFile(const std::string& path) {
  return io_faults::RunPathOp(io_faults::Op::kRemove, path, {},
                              [&] { return ::unlink(path.c_str()) == 0; });
}

bool RenameFile(const std::string& from, const std::string& to) {
  return io_faults::RunPathOp(io_faults::Op::kRename, from, to,
                              [&] { return ::rename(from.c_str(), to.c_str()) == 0; });
}

std::FILE* OpenFile(const std::string& path, const char* mode, OpenError* why) {
  *why = OpenError::kNone;
  return io_faults::RunOpen(path, mode, why, [&]() -> std::FILE* {
    OpenMode parsed;
    if (!ParseOpenMode(mode, &parsed)) {
      *why = OpenError::kOther;
      errno = EINVAL;
      return nullptr;
    }
    // An entry refused for what it is fails no OS call: it reads as a denied access.
    errno = 0;
    const int fd = OpenPlainFile(path, parsed, why);
    if (fd < 0) {
      if (errno == 0) errno = EACCES;
      return nullptr;
    }
    std::FILE* file = ::fdopen(fd, parsed.stream_mode);
    if (file == nullptr) {
      *why = OpenErrorOf(errno);  // the stream's memory (ENOMEM), or a stream limit
      CloseKeepingOsError(fd);
    }
    return file;
  });
}

bool FileLinkCount(std::FILE* file, std::uint64_t* count) {
  if (file == nullptr || count == nullptr) return false;
  return io_faults::RunFileOp(io_faults::Op::kStat, file, 0, [&] {
    struct stat st;
    if (::fstat(::fileno(file), &st) != 0) return false;
    *count = static_cast<std::uint64_t>(st.st_nlink);
    return true;
  });
}

bool PathIsLink(const std::string& path) {
  return io_faults::RunPathOp(io_faults::Op::kStat, path, {}, [&] {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  });
}

namespace {

FileIdentity IdentityFromStat(const struct stat& st) {
  FileIdentity identity;
  identity.volume = static_cast<std::uint64_t>(st.st_dev);
  identity.index = static_cast<std::uint64_t>(st.st_ino);
  return identity;
}

}  // namespace

bool IdentityOf(const std::string& path, FileIdentity* identity) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  *identity = IdentityFromStat(st);
  return true;
}

bool IsSameFile(std::FILE* file, const std::string& path) {
  struct stat open_file, entry;
  return file != nullptr && ::fstat(::fileno(file), &open_file) == 0 &&
         ::lstat(path.c_str(), &entry) == 0 &&
         IdentityFromStat(open_file) == IdentityFromStat(entry);
}

// ---------------------------------------------------------------------------

RegularFileOpen OpenRegularFileToRead(const std::string& path, FileHandle* handle,
                                      std::uint64_t* size) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, and a
  // device may wait for its hardware. The type is checked before anything is read; for
  // a regular file the flag changes nothing.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return RegularFileOpen::kFailed;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    CloseKeepingOsError(fd);
    return RegularFileOpen::kFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return S_ISDIR(st.st_mode) ? RegularFileOpen::kDirectory : RegularFileOpen::kNotRegular;
  }
  *handle = static_cast<FileHandle>(fd);
  *size = static_cast<std::uint64_t>(st.st_size);
  return RegularFileOpen::kOpened;
}

bool ReadFileAt(FileHandle handle, std::uint64_t offset, void* buffer, std::size_t length,
                std::size_t* done) {
  *done = 0;
  while (*done < length) {
    if (offset + *done > static_cast<std::uint64_t>(INT64_MAX)) return true;  // past any end
    const ssize_t got = ::pread(static_cast<int>(handle), static_cast<char*>(buffer) + *done,
                                length - *done, static_cast<off_t>(offset + *done));
    if (got > 0) {
      *done += static_cast<std::size_t>(got);
    } else if (got == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

void CloseFileHandle(FileHandle handle) {
  if (handle != kNoFileHandle) ::close(static_cast<int>(handle));
}

// ---------------------------------------------------------------------------

LockFileHandle OpenLockFile(const std::string& path) {
  OpenMode read_write;
  ParseOpenMode("r+", &read_write);
  read_write.create = true;
  OpenError why = OpenError::kNone;
  int fd = OpenPlainFile(path, read_write, &why);
  if (fd < 0 && (why == OpenError::kAccessDenied || why == OpenError::kOtherNames)) {
    // A read-only lock file (or medium) still takes a lock, and so does one with a
    // second name (a hard-link snapshot of the directory), which is never written
    // through; the owner's id is then not written.
    OpenMode read_only;
    ParseOpenMode("r", &read_only);
    fd = OpenPlainFile(path, read_only, &why);
  }
  return fd < 0 ? kNoLockFile : static_cast<LockFileHandle>(fd);
}

namespace {

int FlockRetrying(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

LockAttempt TryLockFile(LockFileHandle handle, std::uint64_t /*locked_byte: the whole file*/) {
  if (handle == kNoLockFile) return LockAttempt::kFailed;
  if (FlockRetrying(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0) return LockAttempt::kTaken;
  return errno == EWOULDBLOCK ? LockAttempt::kHeldElsewhere : LockAttempt::kFailed;
}

void UnlockFile(LockFileHandle handle, std::uint64_t /*locked_byte*/) {
  if (handle != kNoLockFile) FlockRetrying(static_cast<int>(handle), LOCK_UN);
}

bool IsSameFile(LockFileHandle a, LockFileHandle b) {
  struct stat sa, sb;
  return a != kNoLockFile && b != kNoLockFile && ::fstat(static_cast<int>(a), &sa) == 0 &&
         ::fstat(static_cast<int>(b), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool ReplaceLockFileContent(LockFileHandle handle, const std::string& text) {
  if (handle == kNoLockFile) return false;
  const int fd = static_cast<int>(handle);
  const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
  return written == static_cast<ssize_t>(text.size()) &&
         ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

void CloseLockFile(LockFileHandle handle) {
  if (handle != kNoLockFile) ::close(static_cast<int>(handle));
}

namespace {

// The processes Linux names as holding a flock lock on the file open in fd: the lines of
// /proc/locks that name its device and inode ("1: FLOCK  ADVISORY  WRITE 4242
// fe:00:10961658 0 EOF"; blocked waiters, marked "->", hold nothing), each process once.
// The list is read in one go, but it is made afresh by the kernel as it is read, and
// locks taken and released meanwhile (by any process) can make a line appear twice or
// not at all: so the pids are kept once each, and a list that names no holder of a lock
// known to be held is read again, a few times. Empty elsewhere, or when the list cannot
// be read.
std::vector<std::uint32_t> FlockHolders(int fd) {
  std::vector<std::uint32_t> holders;
#if defined(__linux__)
  struct stat st;
  if (::fstat(fd, &st) != 0) return holders;
  constexpr int kReadings = 4;
  for (int reading = 0; reading < kReadings && holders.empty(); ++reading) {
    std::ifstream locks("/proc/locks");
    std::ostringstream whole;
    whole << locks.rdbuf();
    std::istringstream lines(whole.str());
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string number, kind, mode, access, where;
      long long pid = -1;
      if (!(fields >> number >> kind) || kind != "FLOCK") continue;
      if (!(fields >> mode >> access >> pid >> where) || pid < 0) continue;
      unsigned major_number = 0, minor_number = 0;
      unsigned long long inode = 0;
      if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) {
        continue;
      }
      if (major_number == major(st.st_dev) && minor_number == minor(st.st_dev) &&
          inode == static_cast<unsigned long long>(st.st_ino)) {
        holders.push_back(static_cast<std::uint32_t>(pid));
      }
    }
  }
  std::sort(holders.begin(), holders.end());
  holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
#else
  (void)fd;
#endif
  return holders;
}

}  // namespace

LockFileProbe ProbeLockFile(const std::string& path, std::uint64_t /*locked_byte*/,
                            std::size_t content_bytes) {
  LockFileProbe probe;
  OpenMode mode;
  ParseOpenMode("r+", &mode);
  OpenError why = OpenError::kNone;
  int fd = OpenPlainFile(path, mode, &why);
  probe.writable = fd >= 0;
  if (fd < 0 && (why == OpenError::kAccessDenied || why == OpenError::kOtherNames)) {
    ParseOpenMode("r", &mode);
    fd = OpenPlainFile(path, mode, &why);
  }
  if (fd < 0) {
    probe.os_error = errno;
    if (PathIsMissing(path)) {
      probe.state = LockFileProbe::State::kMissing;
    } else if (PathIsForeignEntry(path)) {
      probe.state = LockFileProbe::State::kNotPlainFile;
    }
    return probe;
  }
  if (FlockRetrying(fd, LOCK_EX | LOCK_NB) == 0) {
    FlockRetrying(fd, LOCK_UN);
    ::close(fd);
    probe.state = LockFileProbe::State::kFree;
    return probe;
  }
  if (errno != EWOULDBLOCK) {
    probe.os_error = errno;
    CloseKeepingOsError(fd);
    return probe;
  }
  probe.state = LockFileProbe::State::kHeld;
  std::string content(content_bytes, '\0');
  const ssize_t got = ::pread(fd, content.data(), content.size(), 0);
  content.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  probe.content = std::move(content);
  probe.holders = FlockHolders(fd);
  ::close(fd);
  return probe;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

// ---------------------------------------------------------------------------

void* OpenSharedLibrary(const std::string& path, std::string* error) {
  ::dlerror();
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    *error = why != nullptr ? why : "cannot be loaded";
  }
  return library;
}

void* FindSharedLibrarySymbol(void* library, const char* name) { return ::dlsym(library, name); }

void CloseSharedLibrary(void* library) {
  if (library != nullptr) ::dlclose(library);
}

// ---------------------------------------------------------------------------

int LastOsError() { return errno; }

void SetLastOsError(int code) { errno = code; }

namespace {

// strerror_r comes in two forms: the XSI one fills the buffer, GNU's may return a
// static text instead.
[[maybe_unused]] const char* ErrorTextFrom(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* ErrorTextFrom(const char* result, const char*) { return result; }

}  // namespace

OsErrorKind KindOfOsError(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return OsErrorKind::kMissing;
    case ENOSPC:
#if defined(EDQUOT)
    case EDQUOT:
#endif
      return OsErrorKind::kNoSpace;
    case EACCES:
    case EPERM:
    case EROFS:
      return OsErrorKind::kAccessDenied;
    case EBUSY:
    case ETXTBSY:
      return OsErrorKind::kInUse;
    case ENOMEM:
      return OsErrorKind::kNoMemory;
    case EMFILE:
    case ENFILE:
      return OsErrorKind::kNoDescriptors;
    case EISDIR:
    case ELOOP:
    case ENXIO:
    case ENODEV:
      return OsErrorKind::kNotRegular;
    case EFBIG:
      return OsErrorKind::kTooLarge;
    default:
      return OsErrorKind::kOther;
  }
}

std::string OsErrorText(int code) {
  char buffer[256] = {};
  const char* text = ErrorTextFrom(::strerror_r(code, buffer, sizeof buffer), buffer);
  if (text == nullptr || text[0] == '\0') return "error " + std::to_string(code);
  return text;
}

}  // namespace quorbel::platform
