// The skeleton every request handler shares (the handlers' sources include it; nothing
// else does): UseFile finds or opens the key's file and pins it, Answer delivers the
// record exactly once with why it failed, Serve puts the two together, and WithFile
// serves the synchronous read. Template definitions of CQuorbelEventCenter's members.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "center/event_center.h"
#include "center/failure_records.h"

namespace quorbel {

// Why a file that was found answered 0: what the store noted, or that the file is
// unusable without a cause it could name.
inline FailureNote WhyFileFailed(CCacheFile& file) {
  const StoreFailure failure = file.LastFailure();
  if (failure) return FromStore(failure);
  if (file.GetState() == FILE_STATE_ERROR) {
    return Failure(FAILURE_UNUSABLE, "the data file cannot be used",
                   StoreFailure::Subject::kDataFile);
  }
  return FailureNote();
}

// Nothing is opened: only a file the table holds.
struct CQuorbelEventCenter::TableOnly {
  bool Allowed(std::uint64_t /*size_limit*/) const { return false; }
  FailureNote Refused() const { return Failure(FAILURE_NOT_FOUND, "the file is not open"); }
  std::unique_ptr<CCacheFile> Open(const std::string&, const FileHash&, const CheckContext*,
                                   StoreFailure*) const {
    return nullptr;
  }
};

template <class Open>
CQuorbelEventCenter::FileUse CQuorbelEventCenter::UseFile(const FileHash& key, Side side,
                                                          const Open& open, FailureNote* why) {
  CFileTable::Entry* entry = nullptr;
  bool found = false;
  std::string directory;
  for (;;) {
    {
      platform::LockGuard guard(table_lock_);
      entry = files_.FindReady(key);
      if (entry != nullptr) {
        files_.Pin(*entry);
        found = true;
        break;
      }
      if (!files_.Holds(key)) {
        if (!open.Allowed(size_limit_)) {
          if (why != nullptr) *why = open.Refused();
          return FileUse();
        }
        directory = cache_directory_;
        // The key is taken while it opens: whoever else wants it waits for this open
        // instead of opening a second object of it.
        entry = files_.Reserve(key);
        break;
      }
    }
    // Being opened, evicted or shut down by someone else: its own open or removal.
    WaitWhileKeyTaken(key);
  }
  if (found) {
    FileUse use(*this, *entry, side, /*opened=*/false);
    use.TakeTurn();
    return use;
  }

  // Opened without the file-table lock: the check of a complete file runs here, and
  // users of other files need not wait for it.
  std::unique_ptr<CCacheFile> opened;
  StoreFailure failure;
  bool filled = false;
  bool threw = false;
  try {
    opened = open.Open(directory, key, &check_context_, &failure);
    platform::LockGuard guard(table_lock_);
    if (opened != nullptr) {
      const std::uint32_t size = opened->GetFileSize();
      files_.Fill(*entry, opened);  // a failed allocation leaves it with us
      filled = true;
      total_size_ += size;
      // Opening it took a data-file handle: one more file may have to give its back.
      files_.ApplyBudget(*entry, handle_budget_);
      files_.Pin(*entry);
    }
  } catch (...) {
    threw = true;
  }
  if (!filled) {
    // Destroyed (writing what it must) while the key is still taken.
    opened.reset();
    {
      platform::LockGuard guard(table_lock_);
      files_.Unreserve(*entry);
    }
    SignalHandOff();
    if (why != nullptr) *why = threw ? OutOfMemory() : FromStore(failure);
    return FileUse();
  }
  SignalHandOff();
  FileUse use(*this, *entry, side, /*opened=*/true);
  use.TakeTurn();
  return use;
}

template <class Open, class Work>
bool CQuorbelEventCenter::WithFile(const FileHash& key, Side side, const Open& open,
                                   Work&& work) noexcept {
  try {
    FileUse file = UseFile(key, side, open, nullptr);
    if (!file) return false;
    work(file);
    return true;
  } catch (...) {
    return false;
  }
}

template <class Record, class Respond>
void CQuorbelEventCenter::Answer(std::unique_ptr<Record> event, Respond&& respond) {
  event->result = 0;
  FailureNote why;
  try {
    why = respond(*event);
  } catch (...) {
    // The handlers' own steps throw only std::bad_alloc; anything else is answered the
    // same way, so that nothing leaves the worker.
    event->result = 0;
    why = OutOfMemory();
  }
  DeliverAnswer(std::move(event), why);
}

template <class Record, class Open, class Work>
void CQuorbelEventCenter::Serve(std::unique_ptr<Record> event, const Open& open, Work&& work) {
  Answer(std::move(event), [&](Record& record) {
    FailureNote why;
    FileUse file = UseFile(record.key, Side::kWorker, open, &why);
    if (!file) return why;
    return work(record, file);
  });
}

}  // namespace quorbel
