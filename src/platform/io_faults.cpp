#include "platform/io_faults.h"

#include <map>

#include "platform/platform.h"

namespace quorbel::platform::io_faults {

namespace detail {
std::atomic<IHook*> g_hook{nullptr};
}  // namespace detail

namespace {

// The path each open stream was opened with, so that the hook can be told which file a
// stream operation touches. Its lock is taken alone and never held while the hook runs.
class StreamPaths {
 public:
  void Remember(std::FILE* file, const std::string& path) {
    LockGuard guard(lock_);
    paths_[file] = path;
  }
  void Forget(std::FILE* file) {
    LockGuard guard(lock_);
    paths_.erase(file);
  }
  std::string Find(std::FILE* file) {
    LockGuard guard(lock_);
    auto it = paths_.find(file);
    return it == paths_.end() ? std::string() : it->second;
  }

 private:
  RecursiveLock lock_;
  std::map<std::FILE*, std::string> paths_ QB_GUARDED_BY(lock_);
};

StreamPaths& Paths() {
  static StreamPaths* paths = new StreamPaths;  // outlives every static user
  return *paths;
}

IHook* CurrentHook() { return detail::g_hook.load(std::memory_order_acquire); }

// Asks the hook about call; a failure it decides leaves the OS error it names, as the
// failed OS call would.
Verdict Ask(IHook* hook, const Call& call) {
  if (hook == nullptr) return Verdict();
  const Verdict verdict = hook->Before(call);
  if (verdict.fail && verdict.os_error != 0) SetLastOsError(verdict.os_error);
  return verdict;
}

}  // namespace

const char* OpName(Op op) {
  switch (op) {
    case Op::kOpen: return "open";
    case Op::kClose: return "close";
    case Op::kSeek: return "seek";
    case Op::kRead: return "read";
    case Op::kWrite: return "write";
    case Op::kFileSize: return "file-size";
    case Op::kFlush: return "flush";
    case Op::kSync: return "sync";
    case Op::kSyncDirectory: return "sync-directory";
    case Op::kRemove: return "remove";
    case Op::kRename: return "rename";
    case Op::kListDirectory: return "list-directory";
    case Op::kStat: return "stat";
    case Op::kTruncate: return "truncate";
  }
  return "?";
}

void InstallHook(IHook* hook) { detail::g_hook.store(hook, std::memory_order_release); }

namespace detail {

std::FILE* HookedOpen(const std::string& path, const char* mode, OpenError* why, OpenOp& real) {
  IHook* hook = CurrentHook();
  Call call;
  call.op = Op::kOpen;
  call.path = path;
  call.mode = mode;
  const Verdict verdict = Ask(hook, call);
  if (verdict.fail) {
    *why = verdict.open_error;
    return nullptr;
  }
  std::FILE* file = real.Run();
  if (file != nullptr) Paths().Remember(file, path);
  call.file = file;
  if (hook != nullptr) hook->After(call, file != nullptr, 0);
  return file;
}

bool HookedClose(std::FILE* file, BoolOp& real) {
  IHook* hook = CurrentHook();
  Call call;
  call.op = Op::kClose;
  call.path = Paths().Find(file);
  call.file = file;
  const Verdict verdict = hook != nullptr ? hook->Before(call) : Verdict();
  // A close releases the stream whatever its outcome; an injected failure only changes
  // what the caller is told.
  Paths().Forget(file);
  const bool ok = real.Run();
  if (verdict.fail) {
    if (verdict.os_error != 0) SetLastOsError(verdict.os_error);
    return false;
  }
  if (hook != nullptr) hook->After(call, ok, 0);
  return ok;
}

bool HookedFileOp(Op op, std::FILE* file, std::uint64_t offset, BoolOp& real) {
  IHook* hook = CurrentHook();
  Call call;
  call.op = op;
  call.path = Paths().Find(file);
  call.file = file;
  call.offset = offset;
  if (Ask(hook, call).fail) return false;
  const bool ok = real.Run();
  if (hook != nullptr) hook->After(call, ok, 0);
  return ok;
}

std::size_t HookedTransfer(Op op, std::FILE* file, std::uint64_t offset, std::size_t length,
                           SizeOp& real) {
  IHook* hook = CurrentHook();
  Call call;
  call.op = op;
  call.path = Paths().Find(file);
  call.file = file;
  call.offset = offset;
  call.length = length;
  std::size_t allowed = length;
  const Verdict verdict = Ask(hook, call);
  if (verdict.fail) return 0;
  if (verdict.max_length < allowed) allowed = verdict.max_length;
  const std::size_t moved = real.Run(allowed);
  if (hook != nullptr) hook->After(call, moved > 0 || length == 0, moved);
  return moved;
}

bool HookedPathOp(Op op, const std::string& path, const std::string& new_path, BoolOp& real) {
  IHook* hook = CurrentHook();
  Call call;
  call.op = op;
  call.path = path;
  call.new_path = new_path;
  if (Ask(hook, call).fail) return false;
  const bool ok = real.Run();
  if (hook != nullptr) hook->After(call, ok, 0);
  return ok;
}

}  // namespace detail

}  // namespace quorbel::platform::io_faults
