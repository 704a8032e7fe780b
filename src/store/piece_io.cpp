// Piece transfers: Read and Write.
//
// No byte at or past the declared file size is ever stored or returned. A write that
// runs past the end stores the bytes below it and is otherwise treated as posted (its
// acceptance, the pieces it marks, the count it reports), so a host that sends a full
// piece-size buffer for the short last piece is served as it expects, and the data
// file never grows past the size the content check covers.
//
// Offsets, lengths and counts are unsigned 32-bit. Sums and products that can pass
// 2^32 (offset + length, offset + piece size - 1, the end of a run of pieces) are
// formed in 64 bits: wherever the 32-bit forms do not wrap the results are the same,
// and where they would wrap they would name the wrong pieces (a range near 4 GiB
// could seem to start at piece 0 or to end at the file size).
#include <algorithm>

#include "store/cache_file.h"

namespace quorbel {

namespace {
constexpr std::uint64_t kOffsetLimit = std::uint64_t{1} << 32;
}  // namespace

std::uint32_t CCacheFile::Read(std::uint32_t offset, std::uint8_t* buffer,
                               std::uint32_t length) {
  platform::LockGuard guard(lock_);
  BeginOperationLocked();
  last_use_time_ = platform::CurrentTime();
  if (state_ == FILE_STATE_CLOSED) OpenAndVerifyLocked();
  // Also reopens a data file whose handle was released for the budget.
  if (!EnsureDataHandleLocked()) return 0;
  if (buffer == nullptr) {
    NoteFailureLocked(StoreStep::kNoBuffer);
    return 0;
  }
  if (length == 0) {
    NoteFailureLocked(StoreStep::kEmptyRead);
    return 0;
  }
  // Bytes at or past the declared size are not the file's, whatever the data file
  // holds there (an earlier version let writes grow it).
  if (offset >= file_size_) {
    NoteFailureLocked(StoreStep::kPastEnd);
    return 0;
  }

  const std::uint64_t piece = piece_size_;
  const std::uint32_t first = static_cast<std::uint32_t>(offset / piece);
  // One past the last piece the range touches.
  const std::uint64_t end = (std::uint64_t{offset} + length - 1) / piece + 1;
  std::uint64_t run = have_.CountSetFrom(first);
  run = std::min(run, end - first);
  if (run == 0) {
    NoteFailureLocked(StoreStep::kNotPresent);
    return 0;
  }
  // Bytes from the offset to the end of the run, never more than asked for.
  const std::uint64_t limit =
      std::min<std::uint64_t>((first + run) * piece, file_size_) - offset;
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(length, limit));
  const std::size_t read =
      platform::SeekTo(data_file_, offset) ? platform::ReadBytes(data_file_, buffer, count) : 0;
  if (read == 0) NoteFailureLocked(StoreStep::kReadData);
  return static_cast<std::uint32_t>(read);
}

std::uint32_t CCacheFile::Write(std::uint32_t offset, const std::uint8_t* data,
                                std::uint32_t length) {
  platform::LockGuard guard(lock_);
  BeginOperationLocked();
  last_use_time_ = platform::CurrentTime();
  if (data == nullptr) {
    NoteFailureLocked(StoreStep::kNoBuffer);
    return 0;
  }

  const std::uint64_t end = std::uint64_t{offset} + length;
  // Past 2^32 the range cannot be described in 32 bits at all; in 32-bit arithmetic
  // it would wrap and could pass for a write ending at the file size.
  if (end > kOffsetLimit) {
    NoteFailureLocked(StoreStep::kPast4GiB);
    return 0;
  }
  const std::uint64_t piece = piece_size_;
  const bool ends_at_file_size = end == file_size_;
  if (length < piece && !ends_at_file_size) {
    NoteFailureLocked(StoreStep::kShortPiece);
    return 0;
  }

  // A closed file is opened without its check: the write checks it once, at its end,
  // whether or not it gets as far as storing anything.
  const bool reopened = state_ == FILE_STATE_CLOSED;
  if (reopened) OpenDataFileLocked();
  bool marked = false;
  const std::uint32_t written = StoreLocked(offset, data, length, &marked);
  if ((reopened || marked) && EnsureDataHandleLocked()) RefreshValidityLocked(false);
  return written;
}

std::uint32_t CCacheFile::StoreLocked(std::uint32_t offset, const std::uint8_t* data,
                                      std::uint32_t length, bool* marked) {
  if (!WritableHandleLocked()) return 0;
  const std::uint64_t piece = piece_size_;
  const bool ends_at_file_size = std::uint64_t{offset} + length == file_size_;

  // The bytes below the file size; a write wholly past it stores nothing.
  const std::uint32_t in_range =
      offset < file_size_ ? static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                length, std::uint64_t{file_size_} - offset))
                          : 0;
  std::uint32_t written = length;
  if (in_range != 0) {
    // A failed seek would put the bytes at some other offset while the pieces of this
    // one were marked; nothing is written instead.
    if (!platform::SeekTo(data_file_, offset)) {
      NoteFailureLocked(StoreStep::kWriteData);
      return 0;
    }
    data_dirty_ = true;
    std::uint32_t stored =
        static_cast<std::uint32_t>(platform::WriteBytes(data_file_, data, in_range));
    if (stored != in_range) NoteFailureLocked(StoreStep::kWriteData);
    // The stream may hold the bytes it accepted in its buffer; only once they have
    // reached the OS do they count as written. If that fails it is unknown how many
    // did, so none is counted and no piece is marked.
    if (!platform::Flush(data_file_)) {
      NoteFailureLocked(StoreStep::kWriteData);
      stored = 0;
    }
    // Every byte the file can hold was stored: the write counts as posted. Otherwise
    // its true count, from which only the pieces those bytes fill are marked.
    if (stored != in_range) written = stored;
  }

  if (written >= piece || ends_at_file_size) {
    const std::uint32_t pieces = PieceCountLocked();
    // The first piece that starts at or after the offset.
    const std::uint64_t first = (std::uint64_t{offset} + piece - 1) / piece;
    // One past the last piece covered whole. Reaching the file size covers the short
    // last piece, but only if the bytes up to it were really written: a short write
    // marks just the pieces its bytes fill.
    const std::uint64_t stored_end = std::uint64_t{offset} + written;
    const std::uint64_t past_last = stored_end == file_size_ ? pieces : stored_end / piece;
    if (first < past_last && past_last <= pieces) {
      for (std::uint64_t i = first; i < past_last; ++i) {
        have_.SetBit(static_cast<std::uint32_t>(i));
      }
    }
    // The valid bitmap follows, marked or not.
    *marked = true;
  }
  return written;
}

void CCacheFile::CutBackToFileSizeLocked() {
  // A data file that an earlier version let grow past the declared size. Its extra
  // bytes take no part in reads or the content check, and once cut they cannot come
  // back; if the cut fails they stay harmless.
  std::uint64_t length = 0;
  if (!platform::FileSize(data_file_, &length) || length <= file_size_) return;
  if (platform::TruncateFile(data_file_, file_size_)) data_dirty_ = true;
}

}  // namespace quorbel
