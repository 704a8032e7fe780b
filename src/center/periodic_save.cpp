// Periodic saves: a host that is killed keeps what it was told was written.
//
// A write that stores bytes leaves marks (pieces present) that only the info file can
// keep across a crash. The worker saves each file that holds such marks at the latest
// one interval after the first of them: SaveInfo syncs the data file and then replaces
// the info file, so the info file never names a piece whose bytes are not on the
// device, and it keeps the data file open. Saves run between requests and at the end
// of a pass, one file at a time, so a request waits behind one save at most. A save
// that fails is tried again one interval later, and told in the log. SaveCacheFile of
// interface 6 saves through the same SaveFile.
#include <chrono>
#include <cstdlib>

#include "center/event_center.h"
#include "center/failure_records.h"
#include "center/request_skeleton.h"
#include "log/log.h"

namespace quorbel {

namespace {

constexpr std::uint64_t kDefaultSaveSeconds = 5;
constexpr unsigned long kMostSaveSeconds = 86400;

}  // namespace

std::uint64_t SteadyMilliseconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::uint64_t SaveIntervalMilliseconds() {
  std::uint64_t seconds = kDefaultSaveSeconds;
  const char* text = std::getenv("QUORBEL_SAVE_SECONDS");
  if (text != nullptr && *text >= '0' && *text <= '9') {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end == '\0' && value <= kMostSaveSeconds) seconds = value;
  }
  return seconds * 1000;
}

void CQuorbelEventCenter::NoteSaveDeadlineLocked() {
  std::uint64_t since_ms = 0;
  const bool any = save_interval_ms_ != 0 && files_.OldestUnsaved(&since_ms) != nullptr;
  next_save_due_ms_.store(any ? since_ms + save_interval_ms_ : kNoSaveDue);
}

bool CQuorbelEventCenter::SaveOneDue() {
  // Looked at before every request: without the file-table lock unless a save is due.
  const std::uint64_t now_ms = SteadyMilliseconds();
  if (now_ms < next_save_due_ms_.load()) return false;
  CFileTable::Entry* entry = nullptr;
  {
    platform::LockGuard guard(table_lock_);
    std::uint64_t since_ms = 0;
    entry = files_.OldestUnsaved(&since_ms);
    if (save_interval_ms_ == 0 || entry == nullptr || now_ms - since_ms < save_interval_ms_) {
      return false;
    }
    files_.Pin(*entry);
  }
  FileUse use(*this, *entry, Side::kWorker, /*opened=*/false, CFileTable::UseKind::kLook);
  use.TakeTurn();
  FailureNote why;
  try {
    if (SaveFile(use)) return true;
    why = WhyFileFailed(*use);
  } catch (...) {
    // Out of memory for the paths: as a failed save.
    why = OutOfMemory();
  }
  if (log::Enabled()) {
    std::uint64_t retry_ms = 0;
    {
      platform::LockGuard guard(table_lock_);
      retry_ms = save_interval_ms_;
    }
    std::string message;
    try {
      message = FailureMessage(EVENT_FILE_SAVE, entry->key(), why, CurrentDirectory());
    } catch (...) {
    }
    log::Write(log::Level::kWarning, "save_failed",
               {{"key", entry->key()},
                {"periodic", true},
                {"reason", FailureReasonName(why.reason)},
                {"os_error", why.os_error},
                {"retry_in_ms", retry_ms},
                {"message", message}});
  }
  return true;
}

bool CQuorbelEventCenter::SaveFile(FileUse& use) {
  // Noted first, so that a save that throws counts as failed as well: tried again an
  // interval on.
  use.NoteSaveFailed();
  if (!use->SaveInfo()) return false;
  use.NoteSaved();
  return true;
}

std::uint32_t CQuorbelEventCenter::PauseBeforeNextSave(std::uint32_t pause_ms) {
  const std::uint64_t due_ms = next_save_due_ms_.load();
  if (due_ms == kNoSaveDue) return pause_ms;
  const std::uint64_t now_ms = SteadyMilliseconds();
  if (due_ms <= now_ms) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(pause_ms, due_ms - now_ms));
}

}  // namespace quorbel
