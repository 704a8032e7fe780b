// The handlers of the file requests, the completion record, and the synchronous read.
//
// Each handler finds its file (opening it from disk and adding it to the table where
// the request allows), does the work without the file-table lock, writes the outcome
// into the record and hands the record to the sink: exactly once, whatever happened. A
// failure of any kind, an exception included, is reported as result 0, with why (the
// log's line, and interface 6's failure record right after the answer); nothing leaves
// the worker thread. The shape they share is Answer and Serve (request_skeleton.h), on
// UseFile, which the synchronous read shares through WithFile.
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "center/event_center.h"
#include "center/failure_records.h"
#include "center/request_skeleton.h"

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
  FailureNote Refused() const { return FailureNote(); }
  std::unique_ptr<CCacheFile> Open(const std::string& directory, const FileHash& key,
                                   const CheckContext* check, StoreFailure* why) const {
    return CCacheFile::OpenExisting(directory, key, check, nullptr, why);
  }
};

// A create request reuses the stored files when the three sizes match, else starts
// afresh; a file whose size alone exceeds the size limit could never be kept, so it is
// neither created nor opened, and whatever is stored under its key stays as it is.
struct OpenForCreate {
  const CFileCreateEvent& request;
  bool Allowed(std::uint64_t size_limit) const { return request.file_size <= size_limit; }
  FailureNote Refused() const {
    return Failure(FAILURE_TOO_LARGE, "the file size alone exceeds the size limit");
  }
  std::unique_ptr<CCacheFile> Open(const std::string& directory, const FileHash& key,
                                   const CheckContext* check, StoreFailure* why) const {
    return CCacheFile::Create(directory, key, request.file_size, request.piece_size,
                              request.chunk_pieces, check, why);
  }
};

}  // namespace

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
    return FailureNote();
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
      return n != 0 ? FailureNote() : WhyFileFailed(*file);
    }
    // The buffer cannot be had: nothing is read, and the record says so with an empty
    // buffer and a length of 0. The request found the file, which counts as a use of it
    // as a read would.
    file->MarkUsed();
    request.buffer.reset();
    request.length = 0;
    return ReadLengthAllowed(file->GetFileSize(), request.offset, length)
               ? OutOfMemory()
               : Failure(FAILURE_TOO_LARGE,
                         "the length reaches more than 64 MiB past the end of the file");
  });
}

void CQuorbelEventCenter::HandleFileWrite(std::unique_ptr<CFileWriteEvent> event) {
  // Taken before the write record goes: the host may destroy it inside OnEvent.
  const std::uint32_t context = event->context;
  const FileHash key = event->key;
  const std::uint32_t request_id = event->request_id;
  bool complete = false;
  bool mismatch = false;
  Serve(std::move(event), OpenStored{}, [&](CFileWriteEvent& request, FileUse& file) {
    file.CountAsUse();
    std::uint32_t n = 0;
    FailureNote why;
    // A missing buffer, or one shorter than length, is refused outright: the write
    // would read past the host's bytes, and a partial write would store a piece that
    // the host never sent.
    const SharedBuffer& buffer = request.buffer;
    if (buffer != nullptr && buffer->size() >= request.length) {
      n = file->Write(request.offset, buffer->data(), request.length);
    } else {
      file->MarkUsed();  // refused, but the request found the file
      why = Failure(FAILURE_REFUSED, "the buffer holds fewer bytes than the length");
    }
    // Bytes went to the data file: the pieces they marked reach the info file at the
    // next save.
    if (n != 0) file.NoteUnsavedMarks();
    // Done only when every byte was stored: a host told "done" for a short write
    // would never send the rest of the piece.
    if (n != 0 && n == request.length) request.result = 1;
    if (request.result == 0 && buffer != nullptr && buffer->size() >= request.length) {
      why = WhyFileFailed(*file);
    }
    // Asked whatever the write did, so a refused write to a complete file is followed
    // by a completion record too; and for interface 6 a write to a file whose every
    // piece is present and whose check found a mismatch, by the record that says so.
    complete = file->IsComplete();
    mismatch = !complete && file->LastCheck().outcome == CheckVerdict::Outcome::kMismatch;
    return why;
  });

  // Where the completion would be: after the answer (and its failure record).
  if (mismatch) DeliverCheckFailed(context, key, request_id);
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
    if (!file->Close()) return WhyFileFailed(*file);
    request.result = 1;
    file.NoteSaved();
    return FailureNote();
  });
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
    return FailureNote();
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
