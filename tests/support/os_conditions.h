// Conditions of the operating system that tests put the library in: a moment with no
// free file descriptor, and a read-only cache directory. POSIX only.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/io_faults.h"

namespace test_support {

// While it lives the process has no free file descriptor: the soft limit is lowered
// and every descriptor below it is taken. Release (or the end of the object) gives
// them back and restores the limit. ok() tells whether the moment could be made.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, kLimit);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    lowered_ = true;
    held_.reserve(kLimit);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ok_ = errno == EMFILE;
        break;
      }
      held_.push_back(fd);
    }
  }
  ~NoFreeDescriptors() { Release(); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

  bool ok() const { return ok_; }
  void Release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = false;
  }

 private:
  // Low enough to fill quickly, above what a test process holds anyway.
  static constexpr rlim_t kLimit = 256;
  rlimit saved_{};
  bool lowered_ = false;
  bool ok_ = false;
  std::vector<int> held_;
};

// The ways a cache directory is made read-only.
enum class ReadOnlyWay {
  // Through the library's fault seam: every open of a file in it that could write is
  // refused as on a read-only medium, and so is every removal, rename and truncation.
  // Works everywhere, for root too.
  kFaultSeam,
  // Write permission taken from the directory and its files. Root ignores it.
  kModeBits,
  // The directory mounted read-only over itself, in a mount namespace of the calling
  // thread's own (threads it starts later share it; nothing outside the test sees the
  // mount). Needs the right to mount.
  kMount,
};

inline const char* ReadOnlyWayName(ReadOnlyWay way) {
  switch (way) {
    case ReadOnlyWay::kFaultSeam: return "fault seam";
    case ReadOnlyWay::kModeBits: return "mode bits";
    case ReadOnlyWay::kMount: return "read-only mount";
  }
  return "?";
}

// While it lives, dir is read-only for the library in the given way; skip() says why
// the way cannot be had here (empty when it is in force).
class ReadOnlyDirectory final : public quorbel::platform::io_faults::IHook {
 public:
  ReadOnlyDirectory(const std::string& dir, ReadOnlyWay way) : dir_(dir), way_(way) {
    switch (way) {
      case ReadOnlyWay::kFaultSeam:
        quorbel::platform::io_faults::InstallHook(this);
        break;
      case ReadOnlyWay::kModeBits:
        if (::geteuid() == 0) {
          skip_ = "running as root, which ignores permission bits (the fault seam and the "
                  "read-only mount cover this case)";
          return;
        }
        SetModes(0444, 0555);
        break;
      case ReadOnlyWay::kMount:
        if (::unshare(CLONE_NEWNS) != 0) {
          skip_ = std::string("no mount namespace of its own here: ") + std::strerror(errno);
          return;
        }
        // Nothing mounted here may reach the namespace the test was started in.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          skip_ = std::string("no bind mount here: ") + std::strerror(errno);
          return;
        }
        mounted_ = true;
        if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
          skip_ = std::string("no read-only remount here: ") + std::strerror(errno);
        }
        break;
    }
  }
  ~ReadOnlyDirectory() {
    switch (way_) {
      case ReadOnlyWay::kFaultSeam:
        quorbel::platform::io_faults::InstallHook(nullptr);
        break;
      case ReadOnlyWay::kModeBits:
        if (skip_.empty()) SetModes(0644, 0755);
        break;
      case ReadOnlyWay::kMount:
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        break;
    }
  }
  ReadOnlyDirectory(const ReadOnlyDirectory&) = delete;
  ReadOnlyDirectory& operator=(const ReadOnlyDirectory&) = delete;

  const std::string& skip() const { return skip_; }

  quorbel::platform::io_faults::Verdict Before(
      const quorbel::platform::io_faults::Call& call) override {
    using quorbel::platform::io_faults::Op;
    quorbel::platform::io_faults::Verdict verdict;
    if (call.path.compare(0, dir_.size() + 1, dir_ + "/") != 0) return verdict;
    const bool writes = call.mode != nullptr && (call.mode[0] == 'w' || std::strchr(call.mode, '+'));
    if ((call.op == Op::kOpen && writes) || call.op == Op::kRemove || call.op == Op::kRename ||
        call.op == Op::kTruncate) {
      verdict.fail = true;
      verdict.open_error = quorbel::platform::OpenError::kAccessDenied;
    }
    return verdict;
  }

 private:
  // The permission bits of the directory's regular files and of the directory.
  void SetModes(mode_t files, mode_t directory) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.is_regular_file()) ::chmod(entry.path().c_str(), files);
    }
    ::chmod(dir_.c_str(), directory);
  }

  const std::string dir_;
  const ReadOnlyWay way_;
  std::string skip_;
  bool mounted_ = false;
};

}  // namespace test_support
