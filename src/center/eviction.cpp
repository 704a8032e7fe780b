// The size limit: after every pass of the run loop, least recently used files are
// deleted, data file and info file alike, until the total size is within the limit.
//
// What counts is the declared file size of the files in the table, not the space on
// disk; files in the cache directory that are not in the table are neither counted nor
// removed. Under interface 5 eviction is silent: the host learns of it when a later
// request for the key finds no file. Each eviction is logged, and under interface 6
// told by an EVENT_FILE_EVICTED record (failure_records.cpp), right after it.
#include "center/event_center.h"
#include "center/failure_records.h"

namespace quorbel {

void CQuorbelEventCenter::EnforceSizeLimit() {
  // A stop check before every eviction: while the worker is being stopped nothing is
  // evicted, however far the total is above the limit.
  while (!IsStopRequested()) {
    EvictionNote note;
    if (!EvictOne(&note)) return;
    ReportEviction(note);
  }
}

bool CQuorbelEventCenter::EvictOne(EvictionNote* note) {
  // The lock is held for one eviction, disk removals included, and released between
  // two, so synchronous reads and configuration changes can run in between; a changed
  // limit counts from the next test.
  platform::LockGuard guard(table_lock_);
  // Equal is within the limit.
  if (total_size_ <= size_limit_ || files_.empty()) return false;

  // The oldest last-use time wins; of equal times the first in key order. Times are
  // compared as unsigned, so a negative one (only a damaged info file holds one)
  // ranks as newer than any real time. The table's eviction index keeps exactly that
  // order, current after every use, so the victim is its first entry.
  const FileHash key = *files_.NextVictim();
  std::unique_ptr<CCacheFile> victim = files_.Remove(key);
  const std::uint64_t size = victim->GetFileSize();
  note->key = key;
  note->file_size = static_cast<std::uint32_t>(size);
  note->last_use = victim->GetLastUseTime();
  note->size_limit = size_limit_;
  note->total_before = total_size_;
  total_size_ = size <= total_size_ ? total_size_ - size : 0;
  note->total_after = total_size_;
  // Closes and removes both files without saving anything first (removal failures
  // are ignored), and leaves the object unusable, so its destruction writes nothing.
  victim->Delete();
  victim.reset();
  return true;
}

}  // namespace quorbel
