// File naming and the info file: writer and reader.
#include <algorithm>

#include "store/cache_file.h"
#include "store/info_file_format.h"
#include "util/file_hash_util.h"
#include "util/sha1.h"

namespace quorbel {

namespace info_format {

std::string TempInfoName(const FileHash& key, unsigned attempt) {
  const char first = static_cast<char>('t' + attempt % kTempInfoNames);
  return std::string{first, '_'} + FileHashToString(key);
}

}  // namespace info_format

namespace {

using namespace info_format;

// The content of an info file, handed to put(bytes, length) in the order it is
// written: the description, then the length and the bytes of each bitmap. The writer
// and the digest of what was saved both come from here, so they cannot disagree. Stops
// at the first put that returns false.
template <class Put>
bool EmitInfo(const FileHash& key, std::uint32_t file_size, std::uint32_t piece_size,
              std::uint32_t chunk_pieces, std::int64_t last_use, const CBitmapFlags& have,
              const CBitmapFlags& valid, Put&& put) {
  std::uint8_t head[kDescriptionBytes];
  std::copy(key.bytes, key.bytes + kKeyBytes, head);
  PutU32(head + 20, file_size);
  PutU32(head + 24, piece_size);
  PutU32(head + 28, chunk_pieces);
  PutU64(head + 32, static_cast<std::uint64_t>(last_use));
  if (!put(head, sizeof head)) return false;
  for (const CBitmapFlags* bitmap : {&have, &valid}) {
    std::uint8_t length[4];
    const std::uint32_t bytes = bitmap->GetByteCount();
    PutU32(length, bytes);
    if (!put(length, sizeof length)) return false;
    // The bitmap's own bytes, as SaveBytes would copy them, taken where they lie.
    if (bytes != 0 && !put(bitmap->bits, bytes)) return false;
  }
  return true;
}

// Closes a stream when it goes out of scope.
class ClosesStream {
 public:
  explicit ClosesStream(std::FILE* file) : file_(file) {}
  ~ClosesStream() { platform::CloseFile(file_); }
  ClosesStream(const ClosesStream&) = delete;
  ClosesStream& operator=(const ClosesStream&) = delete;

 private:
  std::FILE* const file_;
};

// Reads one stored bitmap (its recorded length, then that many bytes) at *position into
// out, sized to piece_count bits. The recorded length comes from outside: it must be at
// least what the bitmap needs and the file must really hold that many bytes before
// anything is allocated; bytes beyond what the bitmap needs are skipped by seeking,
// never buffered.
//
// A file too short for what it claims is not a valid info file (kNotStored); a read
// that comes back short although the file is long enough is a failed read
// (kUnreadable), which must not be taken for damage.
OpenFailure ReadBitmap(std::FILE* file, std::uint64_t file_length, std::uint64_t* position,
                       std::uint32_t piece_count, CBitmapFlags* out) {
  std::uint8_t length_bytes[4];
  if (file_length < *position + sizeof length_bytes) return OpenFailure::kNotStored;
  if (platform::ReadBytes(file, length_bytes, sizeof length_bytes) != sizeof length_bytes) {
    return OpenFailure::kUnreadable;
  }
  *position += sizeof length_bytes;
  std::uint64_t recorded = GetU32(length_bytes);
  std::uint64_t needed = BitmapBytes(piece_count);
  // A bitmap of zero bits cannot be loaded: a zero-length file is not reopened.
  if (piece_count == 0 || recorded < needed) return OpenFailure::kNotStored;
  if (*position > file_length || file_length - *position < recorded) {
    return OpenFailure::kNotStored;
  }

  out->Resize(piece_count);
  if (platform::ReadBytes(file, out->bits, needed) != needed) return OpenFailure::kUnreadable;
  // The bits past the last piece stand for nothing and are kept clear.
  std::uint32_t used_in_last = piece_count % 8;
  if (used_in_last != 0) {
    out->bits[needed - 1] &= static_cast<std::uint8_t>(0xffu >> (8 - used_in_last));
  }
  *position += recorded;
  if (recorded != needed && !platform::SeekTo(file, *position)) return OpenFailure::kUnreadable;
  return OpenFailure::kNone;
}

}  // namespace

// Creates the file an info file (or a data file's copy) is written to before it is
// renamed into place, exclusively: an entry planted under the name (a link, a FIFO) is
// never written through. A temporary left by a crash, or a link or FIFO, is removed (a
// link itself, never its target) and the name tried once more; an entry that will not
// go (a directory) passes the turn to the next name. Null, with *path the last name
// tried, when no name can be had.
std::FILE* CCacheFile::CreateTempFile(const std::string& directory, const FileHash& key,
                                      std::string* path) {
  for (unsigned attempt = 0; attempt < kTempInfoNames; ++attempt) {
    *path = directory;
    *path += platform::kPathSeparator;
    *path += TempInfoName(key, attempt);
    if (std::FILE* file = platform::OpenFile(*path, "wb+x")) return file;
    // Nothing in the way: the OS refused the file itself, and would refuse another
    // name as well.
    if (platform::PathIsMissing(*path)) return nullptr;
    if (platform::RemoveFile(*path)) {
      if (std::FILE* file = platform::OpenFile(*path, "wb+x")) return file;
    }
  }
  return nullptr;
}

std::string CCacheFile::GetPath(PathKind kind) {
  platform::LockGuard guard(lock_);
  return PathLocked(kind);
}

std::string CCacheFile::PathLocked(PathKind kind) const {
  std::string path = directory_;
  path += platform::kPathSeparator;
  path += FileHashToString(key_);
  path += kind == PATH_DATA ? ".dat" : ".info";
  return path;
}

bool CCacheFile::SaveInfo() {
  platform::LockGuard guard(lock_);
  return SaveInfoLocked();
}

void CCacheFile::InfoDigestLocked(std::uint8_t digest[20], std::uint64_t* length) const {
  CSHA sha;
  std::uint64_t count = 0;
  EmitInfo(key_, file_size_, piece_size_, chunk_pieces_, last_use_time_, have_, valid_,
           [&](const std::uint8_t* bytes, std::uint32_t n) {
             sha.Update(bytes, n);
             count += n;
             return true;
           });
  sha.Final();
  sha.GetDigest(digest);
  if (length != nullptr) *length = count;
}

bool CCacheFile::InfoOnDiskIsCurrentLocked(bool confirm_on_disk) {
  if (!stored_digest_known_) return false;
  std::uint8_t digest[20];
  std::uint64_t length = 0;
  InfoDigestLocked(digest, &length);
  return std::equal(digest, digest + 20, stored_digest_) &&
         (!confirm_on_disk || InfoFileHoldsLocked(digest, length));
}

bool CCacheFile::InfoFileHoldsLocked(const std::uint8_t digest[20], std::uint64_t length) {
  std::FILE* file = platform::OpenFile(PathLocked(PATH_INFO), "rb");
  if (file == nullptr) return false;
  const ClosesStream closes(file);
  std::uint64_t on_disk = 0;
  if (!platform::FileSize(file, &on_disk) || on_disk != length) return false;
  CSHA sha;
  std::uint8_t block[4096];
  for (std::uint64_t at = 0; at < length;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, length - at));
    if (platform::ReadBytes(file, block, n) != n) return false;
    sha.Update(block, static_cast<std::uint32_t>(n));
    at += n;
  }
  sha.Final();
  std::uint8_t found[20];
  sha.GetDigest(found);
  return std::equal(found, found + 20, digest);
}

bool CCacheFile::SaveInfoLocked(bool confirm_on_disk) {
  if (state_ == FILE_STATE_ERROR) return false;
  // The info file may only name pieces whose bytes are on the device: the data file
  // goes first. If it cannot be synced, the previous info file stays. Bytes rewritten
  // over pieces already present change no info at all, yet are pushed down here too.
  if (!SyncDataLocked()) return false;

  // Unchanged since it was last saved or loaded: the info file on disk holds exactly
  // this, and writing it again would cost three syncs for nothing (a cache of many
  // files shuts down without touching those it only held). A caller that must know it
  // is there has it read back: one removed or changed from outside is written again.
  std::uint8_t digest[20];
  std::uint64_t length = 0;
  InfoDigestLocked(digest, &length);
  if (stored_digest_known_ && std::equal(digest, digest + 20, stored_digest_) &&
      (!confirm_on_disk || InfoFileHoldsLocked(digest, length))) {
    return true;
  }

  // The new content is written whole to a temporary file and renamed over the info
  // file, so the info file is at every moment either the old one or the new one. Both
  // names are formed first: once the temporary exists nothing may run out of memory.
  const std::string info_path = PathLocked(PATH_INFO);
  std::string temp_path;
  std::FILE* temp = CreateTempFile(directory_, key_, &temp_path);
  if (temp == nullptr) return false;
  bool ok = EmitInfo(key_, file_size_, piece_size_, chunk_pieces_, last_use_time_, have_,
                     valid_,
                     [&](const std::uint8_t* bytes, std::uint32_t length) {
                       return platform::WriteBytes(temp, bytes, length) == length;
                     }) &&
            platform::FlushAndSync(temp);
  ok = platform::CloseFile(temp) && ok;
  if (!ok || !platform::ReplaceFile(temp_path, info_path)) {
    platform::RemoveFile(temp_path);
    return false;
  }
  // Makes the rename itself durable. Until that is known to have worked, the info file
  // that survives a crash may be the old one or the new one, so the next save writes
  // whatever it holds.
  if (!platform::SyncDirectory(directory_)) {
    stored_digest_known_ = false;
    return false;
  }
  std::copy(digest, digest + 20, stored_digest_);
  stored_digest_known_ = true;
  return true;
}

bool CCacheFile::SyncDataLocked() {
  if (!data_dirty_) return true;
  bool ok;
  if (data_file_ != nullptr) {
    ok = platform::FlushAndSync(data_file_);
  } else {
    // Closed after a failed sync: open it once more only to push its bytes down.
    std::FILE* file = platform::OpenFile(PathLocked(PATH_DATA), "rb+");
    ok = file != nullptr && platform::FlushAndSync(file);
    if (file != nullptr) ok = platform::CloseFile(file) && ok;
  }
  if (ok) data_dirty_ = false;
  return ok;
}

bool CCacheFile::LoadInfo() {
  platform::LockGuard guard(lock_);
  return LoadInfoLocked() == OpenFailure::kNone;
}

OpenFailure CCacheFile::LoadInfoLocked() {
  if (state_ != FILE_STATE_ERROR) return OpenFailure::kNone;
  platform::OpenError why = platform::OpenError::kNone;
  std::FILE* file = platform::OpenFile(PathLocked(PATH_INFO), "rb", &why);
  if (file == nullptr) {
    // A link under the name is never followed: nothing is stored, and nothing of it
    // may be removed either.
    if (why == platform::OpenError::kLink) return OpenFailure::kLinked;
    // Anything else that is no regular file (a FIFO, a device, a directory) is never
    // read: it counts as nothing stored, like no entry. (A regular file with a second
    // name is read like any other: the info file is only ever replaced by a rename, so
    // the other name keeps its bytes.)
    if (why == platform::OpenError::kMissing || why == platform::OpenError::kNotRegular) {
      return OpenFailure::kNotStored;
    }
    return OpenFailure::kUnreadable;
  }

  // Damage is told from a failed read by the file's length: what the length says is
  // missing is damage, what a read fails to bring although it is there is not.
  // Closed on every way out, a failed allocation of a bitmap included.
  const ClosesStream closes(file);
  OpenFailure outcome = OpenFailure::kUnreadable;
  std::uint64_t file_length = 0;
  std::uint8_t head[kDescriptionBytes];
  if (!platform::FileSize(file, &file_length)) {
    outcome = OpenFailure::kUnreadable;
  } else if (file_length < sizeof head) {
    outcome = OpenFailure::kNotStored;
  } else if (platform::ReadBytes(file, head, sizeof head) == sizeof head) {
    FileHash stored;
    std::copy(head, head + kKeyBytes, stored.bytes);
    std::uint32_t file_size = GetU32(head + 20);
    std::uint32_t piece_size = GetU32(head + 24);
    std::uint32_t chunk_pieces = GetU32(head + 28);
    std::int64_t last_use = static_cast<std::int64_t>(GetU64(head + 32));
    // An info file moved to another key's name is refused; a piece size of 0 leaves
    // the piece count undefined, so such a file is unreadable too.
    outcome = OpenFailure::kNotStored;
    if (FileHashEqual(stored, key_) && piece_size != 0) {
      file_size_ = file_size;
      piece_size_ = piece_size;
      chunk_pieces_ = chunk_pieces;
      last_use_time_ = last_use;
      std::uint32_t pieces = PieceCountLocked();
      std::uint64_t position = kDescriptionBytes;
      outcome = ReadBitmap(file, file_length, &position, pieces, &have_);
      if (outcome == OpenFailure::kNone) {
        outcome = ReadBitmap(file, file_length, &position, pieces, &valid_);
      }
    }
  }
  if (outcome != OpenFailure::kNone) {
    // Nothing of a refused file is kept around.
    have_.Resize(0);
    valid_.Resize(0);
    return outcome;
  }
  state_ = FILE_STATE_CLOSED;
  // What was read is what the info file holds: an object still as loaded has nothing
  // to save. (Damage the reader tolerates, such as stray bits past the last piece or a
  // longer bitmap than needed, is not repaired by rewriting a file that loads fine;
  // only an explicit Close, which reads the file back, writes it out as it should be.)
  InfoDigestLocked(stored_digest_);
  stored_digest_known_ = true;
  return OpenFailure::kNone;
}

}  // namespace quorbel
