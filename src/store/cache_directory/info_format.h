// The bytes of an info file: its layout, the writer's encoding and the reader's decoding
// with its verdicts, apart from any file (info_reader.h reads one from disk). The store
// writes and reads info files with it, the host helper reads them with it, the fuzzer
// drives the decoder directly; the tests keep encoders of their own.
//
// An info file is, with every integer little-endian:
//   key (20 bytes) | file size (u32) | piece size (u32) | pieces per check chunk (u32) |
//   last-use time (i64) | H (u32) | H bytes of the have bitmap |
//   V (u32) | V bytes of the valid bitmap
// and nothing else is read: bytes after the valid bitmap are ignored. The writer puts
// each bitmap's own length, (pieces + 7) / 8; the reader accepts any length at least
// that large and uses the leading bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "quorbel/bitmap_flags.h"
#include "quorbel/file_hash.h"

namespace quorbel::cache_directory {

constexpr std::uint32_t kKeyBytes = 20;
// Key, the three sizes and the last-use time.
constexpr std::uint32_t kDescriptionBytes = 40;
// The description followed by H.
constexpr std::uint32_t kHeadBytes = 44;

inline void PutU32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void PutU64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint32_t GetU32(const std::uint8_t* in) {
  return std::uint32_t{in[0]} | (std::uint32_t{in[1]} << 8) | (std::uint32_t{in[2]} << 16) |
         (std::uint32_t{in[3]} << 24);
}

inline std::uint64_t GetU64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

// Bytes a bitmap of count bits occupies, computed without 32-bit overflow.
inline std::uint64_t BitmapBytes(std::uint32_t count) {
  return (static_cast<std::uint64_t>(count) + 7) / 8;
}

// file_size / piece_size rounded up, without the overflow of (size + piece - 1) / piece
// near 4 GiB; 0 when piece_size is 0.
inline std::uint32_t PieceCount(std::uint32_t file_size, std::uint32_t piece_size) {
  if (piece_size == 0) return 0;
  return file_size / piece_size + (file_size % piece_size != 0 ? 1 : 0);
}

// The fixed fields of an info file: what describes a cached file besides its bitmaps.
struct InfoDescription {
  FileHash key{};
  std::uint32_t file_size = 0;
  std::uint32_t piece_size = 0;
  std::uint32_t chunk_pieces = 0;
  std::int64_t last_use = 0;  // seconds since 1970-01-01 00:00 UTC

  std::uint32_t Pieces() const { return PieceCount(file_size, piece_size); }
};

// The content of an info file, handed to put(bytes, length) in the order it is
// written: the description, then the length and the bytes of each bitmap (taken where
// they lie, as SaveBytes would copy them). The writer and the digest of what was saved
// both come from here, so they cannot disagree. Stops at the first put that returns
// false, and returns whether every put succeeded.
template <class Put>
bool EncodeInfo(const InfoDescription& description, const CBitmapFlags& have,
                const CBitmapFlags& valid, Put&& put) {
  std::uint8_t head[kDescriptionBytes];
  for (std::uint32_t i = 0; i < kKeyBytes; ++i) head[i] = description.key.bytes[i];
  PutU32(head + 20, description.file_size);
  PutU32(head + 24, description.piece_size);
  PutU32(head + 28, description.chunk_pieces);
  PutU64(head + 32, static_cast<std::uint64_t>(description.last_use));
  if (!put(static_cast<const std::uint8_t*>(head), std::uint32_t{sizeof head})) return false;
  for (const CBitmapFlags* bitmap : {&have, &valid}) {
    std::uint8_t length[4];
    const std::uint32_t bytes = bitmap->GetByteCount();
    PutU32(length, bytes);
    if (!put(static_cast<const std::uint8_t*>(length), std::uint32_t{sizeof length})) {
      return false;
    }
    if (bytes != 0 && !put(static_cast<const std::uint8_t*>(bitmap->bits), bytes)) return false;
  }
  return true;
}

// Why bytes are not the info file of a key. Every verdict but kUnreadable means that
// nothing usable is stored under the key (the scan removes such files); kUnreadable
// means the bytes could not be had just now, which says nothing of what is stored.
enum class InfoFailure {
  kNone,
  kMissing,       // no entry under the info file's name (info_reader.h)
  kLink,          // the entry is a symbolic link: never followed, and never removed
                  // (info_reader.h)
  kNotPlainFile,  // the entry is no plain file, and is never read (info_reader.h)
  kCut,           // shorter than its fixed fields, or than its bitmaps need
  kOtherKey,      // the key it holds is not the key it is read for
  kNoPieceSize,   // a piece size of 0 leaves the piece count undefined
  kNoPieces,      // a file of 0 bytes: a bitmap of no bits cannot be loaded
  kShortBitmap,   // a recorded bitmap length shorter than the pieces need
  kUnreadable,    // opening or reading failed
};

// A few words on a verdict, for a host's messages: "the info file is cut short".
const char* InfoFailureText(InfoFailure failure);

// Where DecodeInfo takes the bytes from.
class InfoSource {
 public:
  // Exactly length bytes at offset into out; false when they cannot be read. Asked only
  // for bytes below the length DecodeInfo was given, in ascending order.
  virtual bool ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t length) = 0;

 protected:
  ~InfoSource() = default;
};

// Bytes in memory.
class InfoBytesInMemory final : public InfoSource {
 public:
  explicit InfoBytesInMemory(const std::uint8_t* bytes) : bytes_(bytes) {}
  bool ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t length) override;

 private:
  const std::uint8_t* const bytes_;
};

// Decodes the info file of expected_key: length bytes, read through source. On kNone
// *description holds the fixed fields and, unless have and valid are null, the bitmaps
// hold piece-count bits each (bits past the last piece cleared). With null bitmaps only
// their recorded lengths are checked against the file's length and the bitmap bytes are
// never read, so the verdict is the same and nothing is allocated.
//
// A recorded length comes from outside: before anything is allocated, it must be at
// least what the bitmap needs and the bytes must really be there; bytes beyond what the
// bitmap needs are never read. On failure *description holds the fixed fields when they
// could be read (the key of kOtherKey, the sizes of kNoPieces) and the bitmaps, when
// given, are left empty.
InfoFailure DecodeInfo(InfoSource& source, std::uint64_t length, const FileHash& expected_key,
                       InfoDescription* description, CBitmapFlags* have, CBitmapFlags* valid);

}  // namespace quorbel::cache_directory
