// The handlers of the file requests, the completion record, and the synchronous read.
//
// Each handler finds its file (opening it from disk and adding it to the table where
// the request allows), does the work without the file-table lock, writes the outcome
// into the record and hands the record to the sink: exactly once, whatever happened. A
// failure of any kind, an exception included, is reported as result 0; nothing leaves
// the worker thread. The shape they share, with the synchronous read, is UseFile and
// WithFile below.
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "center/event_center.h"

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

// A key whose info file exists can be opened (reads, writes, bitmaps, synchronous reads).
struct OpenStored {
  bool Allowed(std::uint64_t /*size_limit*/) const { return true; }
  std::unique_ptr<CCacheFile> Open(const std::string& directory, const FileHash& key,
                                   const CheckContext* check) const {
    return CCacheFile::OpenExisting(directory, key, check);
  }
};

// A create request reuses the stored files when the three sizes match, else starts
// afresh; a file whose size alone exceeds the size limit could never be kept, so it is
// neither created nor opened, and whatever is stored under its key stays as it is.
struct OpenForCreate {
  const CFileCreateEvent& request;
  bool Allowed(std::uint64_t size_limit) const { return request.file_size <= size_limit; }
  std::unique_ptr<CCacheFile> Open(const std::string& directory, const FileHash& key,
                                   const CheckContext* check) const {
    return CCacheFile::Create(directory, key, request.file_size, request.piece_size,
                              request.chunk_pieces, check);
  }
};

}  // namespace

// Nothing is opened: only a file the table holds.
struct CQuorbelEventCenter::TableOnly {
  bool Allowed(std::uint64_t /*size_limit*/) const { return false; }
  std::unique_ptr<CCacheFile> Open(const std::string&, const FileHash&, const CheckContext*) const {
    return nullptr;
  }
};

template <class Open>
CQuorbelEventCenter::FileUse CQuorbelEventCenter::UseFile(const FileHash& key, Side side,
                                                          const Open& open) {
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
        if (!open.Allowed(size_limit_)) return FileUse();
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
  bool filled = false;
  try {
    opened = open.Open(directory, key, &check_context_);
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
  }
  if (!filled) {
    // Destroyed (writing what it must) while the key is still taken.
    opened.reset();
    {
      platform::LockGuard guard(table_lock_);
      files_.Unreserve(*entry);
    }
    SignalHandOff();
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
    FileUse file = UseFile(key, side, open);
    if (!file) return false;
    work(file);
    return true;
  } catch (...) {
    return false;
  }
}

template <class Record, class Open, class Work>
void CQuorbelEventCenter::Serve(std::unique_ptr<Record> event, const Open& open, Work&& work) {
  event->result = 0;
  Record& record = *event;
  if (!WithFile(record.key, Side::kWorker, open, [&](FileUse& file) { work(record, file); })) {
    record.result = 0;
  }
  Deliver(std::move(event));
}

void CQuorbelEventCenter::HandleFileCreate(std::unique_ptr<CFileCreateEvent> event) {
  // A file already in the table is used as it is, whatever sizes the request carries.
  const std::int64_t before = platform::CurrentTime();
  const OpenForCreate open{*event};
  Serve(std::move(event), open, [&](CFileCreateEvent& request, FileUse& file) {
    request.result = 1;
    // An unusable file still answers 1, with the record's bitmap left as it was.
    file->CopyHaveBitmap(&request.bitmap);
    // Started afresh by this request (it stamped the file now): a use of it.
    if (file.opened() && file->GetLastUseTime() >= before) file.CountAsUse();
  });
}

void CQuorbelEventCenter::HandleFileRead(std::unique_ptr<CFileReadEvent> event) {
  // Without a file: result 0, length and buffer unchanged.
  Serve(std::move(event), OpenStored{}, [](CFileReadEvent& request, FileUse& file) {
    file.CountAsUse();
    const std::uint32_t length = request.length;
    SharedBuffer bytes;
    if (ReadLengthAllowed(file->GetFileSize(), request.offset, length)) {
      try {
        bytes = boost::make_shared<std::vector<std::uint8_t>>(length);
      } catch (const std::bad_alloc&) {
      } catch (const std::length_error&) {
      }
    }
    if (bytes != nullptr) {
      const std::uint32_t n = file->Read(request.offset, bytes->data(), length);
      request.buffer = std::move(bytes);
      request.length = n;
      if (n != 0) request.result = 1;
    } else {
      // The buffer cannot be had: nothing is read, and the record says so with an
      // empty buffer and a length of 0. The request found the file, which counts as a
      // use of it as a read would.
      file->MarkUsed();
      request.buffer.reset();
      request.length = 0;
    }
  });
}

void CQuorbelEventCenter::HandleFileWrite(std::unique_ptr<CFileWriteEvent> event) {
  // Taken before the write record goes: the host may destroy it inside OnEvent.
  const std::uint32_t context = event->context;
  const FileHash key = event->key;
  const std::uint32_t request_id = event->request_id;
  bool complete = false;
  Serve(std::move(event), OpenStored{}, [&](CFileWriteEvent& request, FileUse& file) {
    file.CountAsUse();
    std::uint32_t n = 0;
    // A missing buffer, or one shorter than length, is refused outright: the write
    // would read past the host's bytes, and a partial write would store a piece that
    // the host never sent.
    const SharedBuffer& buffer = request.buffer;
    if (buffer != nullptr && buffer->size() >= request.length) {
      n = file->Write(request.offset, buffer->data(), request.length);
    } else {
      file->MarkUsed();  // refused, but the request found the file
    }
    // Bytes went to the data file: the pieces they marked reach the info file at the
    // next save.
    if (n != 0) file.NoteUnsavedMarks();
    // Done only when every byte was stored: a host told "done" for a short write
    // would never send the rest of the piece.
    if (n != 0 && n == request.length) request.result = 1;
    // Asked whatever the write did, so a refused write to a complete file is followed
    // by a completion record too.
    complete = file->IsComplete();
  });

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
  // Nothing is opened: a key not in the table has no file to close. A closed file stays
  // in the table and in the total size; its next request reopens it.
  Serve(std::move(event), TableOnly{}, [](CBaseEvent& request, FileUse& file) {
    // Done only when the info file was saved: a host told "done" would count on pieces
    // that a crash can take back.
    if (file->Close()) {
      request.result = 1;
      file.NoteSaved();
    }
  });
}

void CQuorbelEventCenter::HandleHaveBitmap(std::unique_ptr<CInfoBitmapEvent> event) {
  HandleBitmap(std::move(event), /*valid=*/false);
}

void CQuorbelEventCenter::HandleValidBitmap(std::unique_ptr<CInfoBitmapEvent> event) {
  HandleBitmap(std::move(event), /*valid=*/true);
}

void CQuorbelEventCenter::HandleBitmap(std::unique_ptr<CInfoBitmapEvent> event, bool valid) {
  Serve(std::move(event), OpenStored{}, [valid](CInfoBitmapEvent& request, FileUse& file) {
    // An unusable file answers 1 with the record's bitmap left as it was.
    if (valid) {
      file->CopyValidBitmap(&request.bitmap);
    } else {
      file->CopyHaveBitmap(&request.bitmap);
    }
    request.result = 1;
  });
}

std::uint32_t CQuorbelEventCenter::ReadSync(const FileHash& key, std::uint32_t offset,
                                            std::uint32_t length, std::uint8_t* buffer) {
  // Runs on the host's thread, behind the module's table of operations: a failed
  // allocation while opening the file is answered like any other failure.
  std::uint32_t n = 0;
  const bool found = WithFile(key, Side::kReader, OpenStored{}, [&](FileUse& file) {
    file.CountAsUse();
    n = file->Read(offset, buffer, length);
  });
  return found ? n : 0;
}

}  // namespace quorbel
