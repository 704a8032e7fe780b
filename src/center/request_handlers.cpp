// The handlers of the file requests, the completion record, and the synchronous read.
//
// Each handler finds its file under the file-table lock (opening it from disk and
// adding it to the table where the request allows), does the work, writes the outcome
// into the record, releases the lock and hands the record to the sink: exactly once,
// whatever happened. A failure of any kind, an exception included, is reported as
// result 0; nothing leaves the worker thread. Each handler also notes why it answered
// 0 (`why`, failure_records.cpp: the log's line and interface 6's CFailureEvent).
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "center/event_center.h"
#include "center/failure_records.h"
#include "log/log.h"

namespace quorbel {

namespace {

// A read record carries a buffer of the length asked for, zero past what was read.
// Bytes past the end of the file are always zero, so a length beyond the file's end
// only costs memory; it is allowed up to this much (a host reading fixed-size blocks
// asks past the end at the last one), and a larger one must be covered by the file.
// A length from a damaged or hostile request (up to 4 GiB) thus never makes a giant
// allocation for a small file.
constexpr std::uint32_t kReadSlackBytes = std::uint32_t{64} << 20;

bool ReadLengthAllowed(std::uint32_t file_size, std::uint32_t offset, std::uint32_t length) {
  const std::uint32_t in_file = offset < file_size ? file_size - offset : 0;
  return length <= in_file || length <= kReadSlackBytes;
}

}  // namespace

void CQuorbelEventCenter::HandleFileCreate(std::unique_ptr<CFileCreateEvent> event) {
  event->result = 0;
  FailureNote why;
  try {
    platform::LockGuard guard(table_lock_);
    const FileUse use(*this, event->key);
    CCacheFile* file = FindFileLocked(event->key);
    if (file == nullptr) {
      // Reuses the stored files when the three sizes match, else starts afresh. A file
      // already in the table is used as it is, whatever sizes the request carries.
      ClearOsError();
      std::unique_ptr<CCacheFile> made =
          CCacheFile::Create(cache_directory_, event->key, event->file_size,
                             event->piece_size, event->chunk_pieces, &check_context_);
      if (made == nullptr) why = WhyCreateFailedLocked(*event, CapturedOsError());
      file = AddFileLocked(made);
    }
    if (file != nullptr) {
      event->result = 1;
      // An unusable file still answers 1, with the record's bitmap left as it was.
      file->CopyHaveBitmap(&event->bitmap);
    }
  } catch (...) {
    event->result = 0;
    why = OutOfMemory();
  }
  DeliverAnswer(std::move(event), why);
}

void CQuorbelEventCenter::HandleFileRead(std::unique_ptr<CFileReadEvent> event) {
  event->result = 0;
  FailureNote why;
  try {
    platform::LockGuard guard(table_lock_);
    const FileUse use(*this, event->key);
    ClearOsError();
    // Without a file: result 0, length and buffer unchanged.
    if (CCacheFile* file = FindOrOpenFileLocked(event->key)) {
      const std::uint32_t length = event->length;
      SharedBuffer bytes;
      if (ReadLengthAllowed(file->GetFileSize(), event->offset, length)) {
        try {
          bytes = boost::make_shared<std::vector<std::uint8_t>>(length);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
      }
      if (bytes != nullptr) {
        ClearOsError();
        const std::uint32_t n = file->Read(event->offset, bytes->data(), length);
        const int os_error = CapturedOsError();
        event->buffer = std::move(bytes);
        event->length = n;
        if (n != 0) event->result = 1;
        if (n == 0) why = WhyReadFailed(*file, event->offset, length, os_error);
      } else {
        // The buffer cannot be had: nothing is read, and the record says so with an
        // empty buffer and a length of 0. The request found the file, which counts as
        // a use of it as a read would.
        file->MarkUsed();
        event->buffer.reset();
        event->length = 0;
        why = ReadLengthAllowed(file->GetFileSize(), event->offset, length)
                  ? OutOfMemory()
                  : Failure(FAILURE_TOO_LARGE,
                            "the length reaches more than 64 MiB past the end of the file");
      }
    } else {
      why = WhyNoFileLocked(event->key, CapturedOsError());
    }
  } catch (...) {
    event->result = 0;
    why = OutOfMemory();
  }
  DeliverAnswer(std::move(event), why);
}

void CQuorbelEventCenter::HandleFileWrite(std::unique_ptr<CFileWriteEvent> event) {
  event->result = 0;
  bool complete = false;
  FailureNote why;
  // Interface 6 and the log: every piece present, yet the content does not match.
  bool mismatch = false;
  std::uint32_t file_size = 0;
  try {
    platform::LockGuard guard(table_lock_);
    const FileUse use(*this, event->key);
    ClearOsError();
    if (CCacheFile* file = FindOrOpenFileLocked(event->key)) {
      std::uint32_t n = 0;
      // A missing buffer, or one shorter than length, is refused outright: the write
      // would read past the host's bytes, and a partial write would store a piece
      // that the host never sent.
      const SharedBuffer& buffer = event->buffer;
      if (buffer != nullptr && buffer->size() >= event->length) {
        ClearOsError();
        n = file->Write(event->offset, buffer->data(), event->length);
      } else {
        file->MarkUsed();  // refused, but the request found the file
      }
      // Done only when every byte was stored: a host told "done" for a short write
      // would never send the rest of the piece.
      if (n != 0 && n == event->length) event->result = 1;
      if (event->result == 0) why = WhyWriteFailed(*file, *event, n, CapturedOsError());
      // Asked whatever the write did, so a refused write to a complete file is
      // followed by a completion record too.
      complete = file->IsComplete();
      // A check given up on by a stop that ran out of time is no verdict.
      if (!complete && (DeliversInterface6() || log::Enabled())) {
        mismatch = file->HasAllPieces() && !check_context_.abandon->load();
      }
      file_size = file->GetFileSize();
    } else {
      why = WhyNoFileLocked(event->key, CapturedOsError());
    }
  } catch (...) {
    event->result = 0;
    why = OutOfMemory();
  }

  // Taken before the write record goes: the host may destroy it inside OnEvent.
  const std::uint32_t context = event->context;
  const FileHash key = event->key;
  const std::uint32_t request_id = event->request_id;
  // A stored write with every piece present ran the check.
  const bool checked = event->result == 1;
  DeliverAnswer(std::move(event), why);

  if (complete || mismatch) {
    ReportCheckVerdict(checked, complete, file_size, context, key, request_id);
  }
  if (!complete) return;
  std::unique_ptr<CBaseEvent> completion;
  try {
    completion = std::make_unique<CBaseEvent>();
  } catch (const std::bad_alloc&) {
    return;  // nothing to send it in
  }
  completion->context = context;
  completion->type = EVENT_FILE_COMPLETE;
  completion->key = key;
  completion->request_id = request_id;
  completion->result = 1;
  Deliver(std::move(completion));
}

void CQuorbelEventCenter::HandleFileClose(std::unique_ptr<CBaseEvent> event) {
  event->result = 0;
  FailureNote why;
  try {
    platform::LockGuard guard(table_lock_);
    const FileUse use(*this, event->key);
    // Nothing is opened: a key not in the table has no file to close. A closed file
    // stays in the table and in the total size; its next request reopens it.
    if (CCacheFile* file = FindFileLocked(event->key)) {
      // Done only when the info file was saved: a host told "done" would count on
      // pieces that a crash can take back.
      ClearOsError();
      if (file->Close()) {
        event->result = 1;
      } else {
        why = OsFailure(CapturedOsError(), FAILURE_IO_ERROR, "the info file could not be saved",
                        FailureNote::Path::kInfoFile);
      }
    } else {
      why = Failure(FAILURE_NOT_FOUND, "the file is not open");
    }
  } catch (...) {
    event->result = 0;
    why = OutOfMemory();
  }
  DeliverAnswer(std::move(event), why);
}

void CQuorbelEventCenter::HandleHaveBitmap(std::unique_ptr<CInfoBitmapEvent> event) {
  HandleBitmap(std::move(event), /*valid=*/false);
}

void CQuorbelEventCenter::HandleValidBitmap(std::unique_ptr<CInfoBitmapEvent> event) {
  HandleBitmap(std::move(event), /*valid=*/true);
}

void CQuorbelEventCenter::HandleBitmap(std::unique_ptr<CInfoBitmapEvent> event, bool valid) {
  event->result = 0;
  FailureNote why;
  try {
    platform::LockGuard guard(table_lock_);
    const FileUse use(*this, event->key);
    ClearOsError();
    if (CCacheFile* file = FindOrOpenFileLocked(event->key)) {
      // An unusable file answers 1 with the record's bitmap left as it was.
      if (valid) {
        file->CopyValidBitmap(&event->bitmap);
      } else {
        file->CopyHaveBitmap(&event->bitmap);
      }
      event->result = 1;
    } else {
      why = WhyNoFileLocked(event->key, CapturedOsError());
    }
  } catch (...) {
    event->result = 0;
    why = OutOfMemory();
  }
  DeliverAnswer(std::move(event), why);
}

std::uint32_t CQuorbelEventCenter::ReadSync(const FileHash& key, std::uint32_t offset,
                                            std::uint32_t length, std::uint8_t* buffer) {
  try {
    // Counted while it waits for the lock: the worker lets it in before its next
    // request.
    sync_readers_waiting_.fetch_add(1);
    platform::LockGuard guard(table_lock_);
    sync_readers_waiting_.fetch_sub(1);
    const FileUse use(*this, key);
    CCacheFile* file = FindOrOpenFileLocked(key);
    if (file == nullptr) return 0;
    return file->Read(offset, buffer, length);
  } catch (...) {
    // Runs on the host's thread, behind the module's table of operations: a failed
    // allocation while opening the file is answered like any other failure.
    return 0;
  }
}

}  // namespace quorbel
