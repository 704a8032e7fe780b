// A fault-seam hook that fails nothing and writes down every file operation the library
// makes, for tests that check which operations happen and in what order (how many
// syncs a shutdown costs, which file a removal touches first, how many data files are
// open at once).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/io_faults.h"

namespace test_support {

namespace io_faults = quorbel::platform::io_faults;

struct IoRecord {
  io_faults::Op op;
  std::string name;      // the file name without its directory
  std::string new_name;  // kRename: the name renamed to
  std::string mode;      // kOpen: the mode
  std::size_t transferred = 0;
};

inline std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline bool HasSuffix(const std::string& s, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

class IoLog final : public io_faults::IHook {
 public:
  // Installs itself for its lifetime.
  IoLog() { io_faults::InstallHook(this); }
  ~IoLog() { io_faults::InstallHook(nullptr); }
  IoLog(const IoLog&) = delete;
  IoLog& operator=(const IoLog&) = delete;

  // Makes the next call of op fail (once), leaving os_error behind as the OS's error
  // (0: the error stays as it was).
  void FailNext(io_faults::Op op, int os_error = 0) {
    std::lock_guard<std::mutex> guard(mutex_);
    fail_next_ = op;
    fail_next_error_ = os_error;
    armed_ = true;
  }

  // Makes the next count opens of a file whose name ends in suffix fail as the OS would
  // fail them for why (count < 0: every one from now on), leaving os_error behind as the
  // OS's error (0: the error stays as it was).
  void RefuseOpens(const std::string& suffix, quorbel::platform::OpenError why, int count = 1,
                   int os_error = 0) {
    std::lock_guard<std::mutex> guard(mutex_);
    refused_suffix_ = suffix;
    refused_why_ = why;
    refusals_left_ = count;
    refused_error_ = os_error;
  }
  // How many opens RefuseOpens refused.
  int Refused() {
    std::lock_guard<std::mutex> guard(mutex_);
    return refused_;
  }

  io_faults::Verdict Before(const io_faults::Call& call) override {
    std::lock_guard<std::mutex> guard(mutex_);
    io_faults::Verdict verdict;
    if (armed_ && call.op == fail_next_) {
      armed_ = false;
      verdict.fail = true;
      verdict.os_error = fail_next_error_;
    }
    if (call.op == io_faults::Op::kOpen && refusals_left_ != 0 &&
        HasSuffix(BaseName(call.path), refused_suffix_.c_str())) {
      if (refusals_left_ > 0) --refusals_left_;
      ++refused_;
      verdict.fail = true;
      verdict.open_error = refused_why_;
      verdict.os_error = refused_error_;
    }
    return verdict;
  }

  void After(const io_faults::Call& call, bool ok, std::size_t transferred) override {
    if (!ok) return;
    std::lock_guard<std::mutex> guard(mutex_);
    IoRecord record{call.op, BaseName(call.path), BaseName(call.new_path),
                    call.mode != nullptr ? call.mode : "", transferred};
    if (call.op == io_faults::Op::kOpen && HasSuffix(record.name, ".dat")) {
      open_data_[call.file] = record.name;
      most_open_data_ = std::max(most_open_data_, open_data_.size());
    }
    if (call.op == io_faults::Op::kClose) open_data_.erase(call.file);
    records_.push_back(std::move(record));
  }

  std::vector<IoRecord> Records() {
    std::lock_guard<std::mutex> guard(mutex_);
    return records_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    records_.clear();
    most_open_data_ = open_data_.size();
  }
  std::size_t Count(const std::function<bool(const IoRecord&)>& match) {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), match));
  }
  std::size_t Count(io_faults::Op op) {
    return Count([op](const IoRecord& r) { return r.op == op; });
  }
  // Data files (".dat") opened while the log was installed and not closed yet, and the
  // most that were open at once since the last Clear.
  std::size_t OpenDataFiles() {
    std::lock_guard<std::mutex> guard(mutex_);
    return open_data_.size();
  }
  std::size_t MostOpenDataFiles() {
    std::lock_guard<std::mutex> guard(mutex_);
    return most_open_data_;
  }

 private:
  std::mutex mutex_;
  std::vector<IoRecord> records_;
  std::map<std::FILE*, std::string> open_data_;
  std::size_t most_open_data_ = 0;
  io_faults::Op fail_next_ = io_faults::Op::kOpen;
  int fail_next_error_ = 0;
  bool armed_ = false;
  std::string refused_suffix_;
  quorbel::platform::OpenError refused_why_ = quorbel::platform::OpenError::kOther;
  int refusals_left_ = 0;
  int refused_error_ = 0;
  int refused_ = 0;
};

}  // namespace test_support
