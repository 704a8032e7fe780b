// The validity refresh: the valid bitmap follows the have bitmap while pieces are
// missing; once all are present the content is checked against the key.
//
// The key is SHA-1 over the SHA-1 digests of the check chunks (pieces per check chunk
// times piece size bytes, the 32-bit product, the last chunk possibly shorter), taken
// from the bytes of the data file below the declared file size (fewer where the data
// file is shorter): bytes an earlier version stored past the end take no part.
#include <algorithm>
#include <memory>
#include <new>

#include "store/cache_file.h"
#include "util/file_hash_util.h"
#include "util/sha1.h"

namespace quorbel {

namespace {
// The data file is read through one buffer of this size whatever the chunk length, so
// a chunk length near 4 GiB (from a damaged info file, say) costs no more memory.
constexpr std::size_t kCheckBlockBytes = std::size_t{1} << 20;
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
  const std::uint32_t chunk_length = chunk_pieces_ * piece_size_;  // wraps as 32-bit
  CSHA file_digest;
  if (chunk_length != 0) {
    if (!platform::SeekTo(data_file_, 0)) return CheckResult::kMismatch;
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kCheckBlockBytes]);
    if (buffer == nullptr) return CheckResult::kMismatch;

    CSHA chunk_digest;
    std::uint32_t in_chunk = 0;  // bytes of the current chunk hashed so far
    std::uint8_t digest[20];
    auto finish_chunk = [&] {
      chunk_digest.Final();
      chunk_digest.GetDigest(digest);
      file_digest.Update(digest, sizeof digest);
      chunk_digest.Reset();
      in_chunk = 0;
    };
    std::uint64_t remaining = file_size_;
    while (remaining != 0) {
      // Stopping the owner must not wait for a multi-gigabyte file: the check gives
      // up between two blocks once asked to.
      if (cancel_ != nullptr && cancel_->load(std::memory_order_acquire)) {
        return CheckResult::kAbandoned;
      }
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kCheckBlockBytes));
      const std::size_t got = platform::ReadBytes(data_file_, buffer.get(), want);
      remaining -= got;
      std::size_t used = 0;
      while (used < got) {
        const std::uint32_t take = static_cast<std::uint32_t>(
            std::min<std::size_t>(got - used, chunk_length - in_chunk));
        chunk_digest.Update(buffer.get() + used, take);
        in_chunk += take;
        used += take;
        if (in_chunk == chunk_length) finish_chunk();
      }
      // A short read is the end of the data file; the digest covers what it yielded.
      if (got < want) break;
    }
    if (in_chunk != 0) finish_chunk();
  }
  file_digest.Final();
  FileHash computed;
  file_digest.GetDigest(computed.bytes);
  return FileHashEqual(computed, key_) ? CheckResult::kMatch : CheckResult::kMismatch;
}

}  // namespace quorbel
