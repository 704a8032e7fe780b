// A plain mutex and its guard in the form clang's lock analysis understands, for the
// host helper's own state.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace quorbel::host {

class QB_CAPABILITY("mutex") HostMutex {
 public:
  void lock() QB_ACQUIRE() { mutex_.lock(); }
  void unlock() QB_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class QB_SCOPED_CAPABILITY HostLock {
 public:
  explicit HostLock(HostMutex& mutex) QB_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~HostLock() QB_RELEASE() { mutex_.unlock(); }
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;

 private:
  HostMutex& mutex_;
};

// Waits on a HostMutex the caller holds through a HostLock.
using HostCondition = std::condition_variable_any;

}  // namespace quorbel::host
