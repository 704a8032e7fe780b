// A mutex and its guard in the form clang's lock analysis understands, for the state
// the program's own threads share (the fetch engine, its readers, the server). Each
// such object has one lock of its own, and none is held while another is taken.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QBCLI_ANNOTATION(x) __attribute__((x))
#else
#define QBCLI_ANNOTATION(x)
#endif
#define QBCLI_CAPABILITY(x) QBCLI_ANNOTATION(capability(x))
#define QBCLI_SCOPED_CAPABILITY QBCLI_ANNOTATION(scoped_lockable)
#define QBCLI_GUARDED_BY(x) QBCLI_ANNOTATION(guarded_by(x))
#define QBCLI_ACQUIRE(...) QBCLI_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QBCLI_RELEASE(...) QBCLI_ANNOTATION(release_capability(__VA_ARGS__))
#define QBCLI_REQUIRES(...) QBCLI_ANNOTATION(requires_capability(__VA_ARGS__))
#define QBCLI_EXCLUDES(...) QBCLI_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace qbcli {

class QBCLI_CAPABILITY("mutex") ToolMutex {
 public:
  void lock() QBCLI_ACQUIRE() { mutex_.lock(); }
  void unlock() QBCLI_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class QBCLI_SCOPED_CAPABILITY ToolLock {
 public:
  explicit ToolLock(ToolMutex& mutex) QBCLI_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~ToolLock() QBCLI_RELEASE() { mutex_.unlock(); }
  ToolLock(const ToolLock&) = delete;
  ToolLock& operator=(const ToolLock&) = delete;

 private:
  ToolMutex& mutex_;
};

// Waits on a ToolMutex the caller holds through a ToolLock.
using ToolCondition = std::condition_variable_any;

}  // namespace qbcli
