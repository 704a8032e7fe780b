// A seam under the platform layer's file operations, for tests: a hook installed here
// sees every open, close, seek, read, write, flush, sync, rename, remove and directory
// listing before it is made, can make it fail as the OS would or make a transfer
// shorter, and hears how it went afterwards. With no hook installed a call costs one
// relaxed atomic load on top of the real operation.
//
// Each platform source wraps the body of each file function in one Run... call below,
// passing the real operation as a callable, so the seam behaves the same on every
// platform.
//
// The seam exists in test builds only: the platform layer is compiled with it for the
// programs that ask for it (the CMake property QUORBEL_IO_FAULTS_FOR_TESTING, which
// also defines the macro of that name), and without it for the library and the host
// helper, where each Run... is the real operation and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace quorbel::platform::io_faults {

enum class Op {
  kOpen,
  kClose,
  kSeek,
  kRead,
  kWrite,
  kFileSize,
  kFlush,        // stream buffer to the OS
  kSync,         // stream buffer to the OS, then to the device
  kSyncDirectory,
  kRemove,
  kRename,
  kListDirectory,
  kStat,         // PathIsMissing, PathIsLink, PathIsForeignEntry; an injected failure
                 // means "not known to be so"
  kTruncate,     // the new length in offset
};

}  // namespace quorbel::platform::io_faults

#if !defined(QUORBEL_IO_FAULTS_FOR_TESTING)

namespace quorbel::platform::io_faults {

// The real operation alone, forced inline, so that no trace of the seam is left in an
// object file at any level of optimisation.
template <class F>
[[gnu::always_inline]] inline std::FILE* RunOpen(const std::string&, const char*, OpenError*,
                                                 F&& real) {
  return real();
}
template <class F>
[[gnu::always_inline]] inline bool RunClose(std::FILE*, F&& real) {
  return real();
}
template <class F>
[[gnu::always_inline]] inline bool RunFileOp(Op, std::FILE*, std::uint64_t, F&& real) {
  return real();
}
template <class F>
[[gnu::always_inline]] inline std::size_t RunTransfer(Op, std::FILE*, std::size_t length,
                                                      F&& real) {
  return real(length);
}
template <class F>
[[gnu::always_inline]] inline std::size_t RunReadAt(std::FILE*, std::uint64_t, std::size_t length,
                                                    F&& real) {
  return real(length);
}
template <class F>
[[gnu::always_inline]] inline bool RunPathOp(Op, const std::string&, const std::string&,
                                             F&& real) {
  return real();
}

}  // namespace quorbel::platform::io_faults

#else  // QUORBEL_IO_FAULTS_FOR_TESTING

#include <atomic>

namespace quorbel::platform::io_faults {

const char* OpName(Op op);

struct Call {
  Op op;
  // The file's path; for an operation on a stream, the path the stream was opened with
  // (empty if it was opened before a hook was installed); the directory for
  // kSyncDirectory and kListDirectory; the old name for kRename.
  std::string path;
  std::string new_path;              // kRename only
  const char* mode = nullptr;        // kOpen only
  std::FILE* file = nullptr;         // the stream; for kOpen, the result (in After only)
  std::uint64_t offset = 0;          // kSeek; kRead at a position; kTruncate: the length
  std::size_t length = 0;            // kRead and kWrite: the bytes asked for
};

struct Verdict {
  // The call fails without reaching the OS: a null stream, false, or 0 bytes. (A failed
  // close still releases the stream, as a real one does.)
  bool fail = false;
  // With fail: the OS's error the failed call leaves behind (what LastOsError reads);
  // 0 leaves it as it was.
  int os_error = 0;
  // kRead and kWrite: at most this many bytes are passed on, so a write comes out short.
  std::size_t max_length = SIZE_MAX;
  // kOpen: the reason a failed open gives its caller (a read-only medium, no
  // descriptor left, ...), as the OS would have given it.
  OpenError open_error = OpenError::kOther;
};

class IHook {
 public:
  // Decides the fate of a call before it is made. May be called from any thread.
  virtual Verdict Before(const Call& call) = 0;
  // How the call went: ok is the operation's success (for kRead and kWrite: at least
  // one byte moved, or none was asked for), transferred the bytes read or written.
  // Not called for a call the hook made fail.
  virtual void After(const Call& call, bool ok, std::size_t transferred) {
    (void)call;
    (void)ok;
    (void)transferred;
  }

 protected:
  ~IHook() = default;
};

// Installs hook for every later call; null removes it. The caller keeps the hook alive
// until it is removed and no call that saw it is still running.
void InstallHook(IHook* hook);

namespace detail {

extern std::atomic<IHook*> g_hook;

inline bool Hooked() { return g_hook.load(std::memory_order_relaxed) != nullptr; }

// The slow paths, taken only while a hook is installed. Each asks the hook, runs the
// real operation through the callable unless told to fail, and reports back.
struct BoolOp {
  virtual bool Run() = 0;

 protected:
  ~BoolOp() = default;
};
struct SizeOp {
  virtual std::size_t Run(std::size_t length) = 0;

 protected:
  ~SizeOp() = default;
};
struct OpenOp {
  virtual std::FILE* Run() = 0;

 protected:
  ~OpenOp() = default;
};

std::FILE* HookedOpen(const std::string& path, const char* mode, OpenError* why, OpenOp& real);
bool HookedClose(std::FILE* file, BoolOp& real);
bool HookedFileOp(Op op, std::FILE* file, std::uint64_t offset, BoolOp& real);
std::size_t HookedTransfer(Op op, std::FILE* file, std::uint64_t offset, std::size_t length,
                           SizeOp& real);
bool HookedPathOp(Op op, const std::string& path, const std::string& new_path, BoolOp& real);

template <class F>
struct BoolOpOf final : BoolOp {
  explicit BoolOpOf(F& f) : f_(f) {}
  bool Run() override { return f_(); }
  F& f_;
};
template <class F>
struct SizeOpOf final : SizeOp {
  explicit SizeOpOf(F& f) : f_(f) {}
  std::size_t Run(std::size_t length) override { return f_(length); }
  F& f_;
};
template <class F>
struct OpenOpOf final : OpenOp {
  explicit OpenOpOf(F& f) : f_(f) {}
  std::FILE* Run() override { return f_(); }
  F& f_;
};

}  // namespace detail

// real: std::FILE*(), which sets *why itself; an injected failure sets it from the
// verdict.
template <class F>
std::FILE* RunOpen(const std::string& path, const char* mode, OpenError* why, F&& real) {
  if (!detail::Hooked()) return real();
  detail::OpenOpOf<F> op(real);
  return detail::HookedOpen(path, mode, why, op);
}

// real: bool().
template <class F>
bool RunClose(std::FILE* file, F&& real) {
  if (!detail::Hooked()) return real();
  detail::BoolOpOf<F> op(real);
  return detail::HookedClose(file, op);
}

// kSeek (with its offset), kTruncate (with the new length), kFileSize, kFlush, kSync on
// a stream. real: bool().
template <class F>
bool RunFileOp(Op op, std::FILE* file, std::uint64_t offset, F&& real) {
  if (!detail::Hooked()) return real();
  detail::BoolOpOf<F> wrapped(real);
  return detail::HookedFileOp(op, file, offset, wrapped);
}

// kRead, kWrite. real: std::size_t(std::size_t length), moving at most length bytes.
template <class F>
std::size_t RunTransfer(Op op, std::FILE* file, std::size_t length, F&& real) {
  if (!detail::Hooked()) return real(length);
  detail::SizeOpOf<F> wrapped(real);
  return detail::HookedTransfer(op, file, 0, length, wrapped);
}

// kRead at an absolute offset, which the hook sees. real as for RunTransfer.
template <class F>
std::size_t RunReadAt(std::FILE* file, std::uint64_t offset, std::size_t length, F&& real) {
  if (!detail::Hooked()) return real(length);
  detail::SizeOpOf<F> wrapped(real);
  return detail::HookedTransfer(Op::kRead, file, offset, length, wrapped);
}

// kSyncDirectory, kRemove, kRename (path to new_path), kListDirectory. real: bool().
template <class F>
bool RunPathOp(Op op, const std::string& path, const std::string& new_path, F&& real) {
  if (!detail::Hooked()) return real();
  detail::BoolOpOf<F> wrapped(real);
  return detail::HookedPathOp(op, path, new_path, wrapped);
}

}  // namespace quorbel::platform::io_faults

#endif  // QUORBEL_IO_FAULTS_FOR_TESTING
