// The size limit: after every pass of the run loop, least recently used files are
// deleted, data file and info file alike, until the total size is within the limit.
//
// What counts is the declared file size of the files in the table, not the space on
// disk; files in the cache directory that are not in the table are neither counted nor
// removed. Under interface 5 eviction is silent: the host learns of it when a later
// request for the key finds no file. Each eviction is logged, and under interface 6
// told by an EVENT_FILE_EVICTED record (failure_records.cpp) once the file is gone.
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
  CFileTable::Entry* victim = nullptr;
  {
    // The lock is held to choose and detach the victim; its removal runs without it,
    // so synchronous reads of other files and configuration changes go on meanwhile,
    // and a changed limit counts from the next test.
    platform::LockGuard guard(table_lock_);
    // Equal is within the limit.
    if (total_size_ <= size_limit_ || files_.empty()) return false;

    // The oldest last-use time wins, a time later than now counting as now (a clock
    // that was ahead must not make files immortal); of equal times the file the table
    // used least recently, and of files not used since they were loaded the first in
    // key order. Times are compared as unsigned, so a negative one (only a damaged
    // info file holds one) ranks as newer than any real time. The table keeps that
    // order current after every use, so the victim is found, not searched for.
    victim = files_.NextVictim(platform::CurrentTime());
    if (victim == nullptr) return false;
    note->key = victim->key();
    note->file_size = victim->file_size();
    note->last_use = victim->last_use();
    note->size_limit = size_limit_;
    note->total_before = total_size_;
    note->total_after = victim->file_size() <= total_size_ ? total_size_ - victim->file_size() : 0;
    files_.Detach(*victim);
    NoteSaveDeadlineLocked();
  }
  // Closes and removes both files without saving anything first (removal failures are
  // ignored), once a synchronous reader still using it is done, and leaves the object
  // unusable, so its destruction writes nothing.
  RemoveLeaving(*victim, /*delete_files=*/true);
  return true;
}

}  // namespace quorbel
