// The validity refresh: the valid bitmap follows the have bitmap while pieces are
// missing; once all are present the content is checked against the key.
//
// The key is SHA-1 over the SHA-1 digests of the check chunks (pieces per check chunk
// times piece size bytes, the 32-bit product, the last chunk possibly shorter), taken
// from the bytes of the data file below the declared file size (fewer where the data
// file is shorter): bytes an earlier version stored past the end take no part.
//
// The check runs under the object's lock on the calling thread, which shares the
// hashing with the threads of the check context's pool. Those read the data file
// through positional reads of this object's stream and take no lock of the store: the
// caller holds the object's lock for the whole check, so nothing writes, moves or
// closes the stream meanwhile.
#include <algorithm>

#include "store/cache_file.h"
#include "util/content_key.h"
#include "util/file_hash_util.h"

namespace quorbel {

namespace {

// The data file as the content check reads it.
class DataFileSource final : public IContentSource {
 public:
  explicit DataFileSource(std::FILE* file) : file_(file) {}
  std::size_t ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) override {
    return platform::ReadBytesAt(file_, offset, buffer, length);
  }

 private:
  std::FILE* const file_;
};

}  // namespace

void CCacheFile::RefreshValidityLocked() {
  if (!have_.AllSet()) {
    valid_.CopyFrom(have_);
    return;
  }
  // Anything short of a full match, an abandoned check included, leaves nothing
  // trusted; the next OpenAndVerify checks again. The have bitmap is never touched.
  if (CheckContentLocked() == CheckResult::kMatch) {
    valid_.SetAll();
  } else {
    valid_.ClearAll();
  }
}

CCacheFile::CheckResult CCacheFile::CheckContentLocked() {
  // The bytes below the file size, or those the data file holds when it is shorter. A
  // length that cannot be learnt is taken as the file size: reads then end where the
  // data file does.
  std::uint64_t length = file_size_;
  std::uint64_t on_disk = 0;
  if (platform::FileSize(data_file_, &on_disk)) length = std::min(length, on_disk);

  DataFileSource source(data_file_);
  ContentKeyTask task;
  task.source = &source;
  task.length = length;
  task.chunk_length = chunk_pieces_ * piece_size_;  // wraps as 32-bit
  ComputeContentKeys(&task, 1, check_ != nullptr ? check_->pool : nullptr,
                     check_ != nullptr ? check_->abandon : nullptr);
  // Not done: given up, or not even a block of memory could be had.
  if (!task.done) return CheckResult::kAbandoned;
  return FileHashEqual(task.key, key_) ? CheckResult::kMatch : CheckResult::kMismatch;
}

}  // namespace quorbel
