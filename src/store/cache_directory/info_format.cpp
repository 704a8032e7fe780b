#include "store/cache_directory/info_format.h"

#include <cstring>

namespace quorbel::cache_directory {

namespace {

// One stored bitmap at *position (its recorded length, then that many bytes), for a file
// of pieces pieces. Into out unless out is null; *position moves past it.
InfoFailure DecodeBitmap(InfoSource& source, std::uint64_t length, std::uint64_t* position,
                         std::uint32_t pieces, CBitmapFlags* out) {
  std::uint8_t length_bytes[4];
  if (length < *position + sizeof length_bytes) return InfoFailure::kCut;
  if (!source.ReadAt(*position, length_bytes, sizeof length_bytes)) {
    return InfoFailure::kUnreadable;
  }
  *position += sizeof length_bytes;
  const std::uint64_t recorded = GetU32(length_bytes);
  const std::uint64_t needed = BitmapBytes(pieces);
  if (recorded < needed) return InfoFailure::kShortBitmap;
  if (length - *position < recorded) return InfoFailure::kCut;
  if (out != nullptr) {
    out->Resize(pieces);
    if (!source.ReadAt(*position, out->bits, static_cast<std::size_t>(needed))) {
      return InfoFailure::kUnreadable;
    }
    // The bits past the last piece stand for nothing and are kept clear.
    const std::uint32_t used_in_last = pieces % 8;
    if (used_in_last != 0) {
      out->bits[needed - 1] &= static_cast<std::uint8_t>(0xffu >> (8 - used_in_last));
    }
  }
  *position += recorded;
  return InfoFailure::kNone;
}

}  // namespace

const char* InfoFailureText(InfoFailure failure) {
  switch (failure) {
    case InfoFailure::kNone: return "a good info file";
    case InfoFailure::kMissing: return "no info file";
    case InfoFailure::kLink:
      return "the info file's name holds a symbolic link, which the cache never follows "
             "nor removes";
    case InfoFailure::kNotPlainFile:
      return "the info file's name holds no regular file (a directory, a FIFO or a "
             "device), which the cache never reads";
    case InfoFailure::kCut: return "the info file is cut short";
    case InfoFailure::kOtherKey: return "the info file holds another key";
    case InfoFailure::kNoPieceSize: return "the info file gives a piece size of 0";
    case InfoFailure::kNoPieces:
      return "the info file describes an empty file, which the cache does not keep";
    case InfoFailure::kShortBitmap:
      return "a bitmap of the info file is shorter than its pieces need";
    case InfoFailure::kUnreadable: return "the info file cannot be read";
  }
  return "?";
}

bool InfoBytesInMemory::ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t length) {
  std::memcpy(out, bytes_ + offset, length);
  return true;
}

InfoFailure DecodeInfo(InfoSource& source, std::uint64_t length, const FileHash& expected_key,
                       InfoDescription* description, CBitmapFlags* have, CBitmapFlags* valid) {
  if (length < kDescriptionBytes) return InfoFailure::kCut;
  std::uint8_t head[kDescriptionBytes];
  if (!source.ReadAt(0, head, sizeof head)) return InfoFailure::kUnreadable;
  InfoDescription read;
  std::memcpy(read.key.bytes, head, kKeyBytes);
  read.file_size = GetU32(head + 20);
  read.piece_size = GetU32(head + 24);
  read.chunk_pieces = GetU32(head + 28);
  read.last_use = static_cast<std::int64_t>(GetU64(head + 32));
  *description = read;
  // An info file moved to another key's name is refused.
  if (std::memcmp(read.key.bytes, expected_key.bytes, kKeyBytes) != 0) {
    return InfoFailure::kOtherKey;
  }
  if (read.piece_size == 0) return InfoFailure::kNoPieceSize;
  const std::uint32_t pieces = read.Pieces();
  // A zero-length file has no pieces; a bitmap of no bits cannot be loaded, so such a
  // file is written once and never reopened.
  if (pieces == 0) return InfoFailure::kNoPieces;
  std::uint64_t position = kDescriptionBytes;
  InfoFailure failure = DecodeBitmap(source, length, &position, pieces, have);
  if (failure == InfoFailure::kNone) failure = DecodeBitmap(source, length, &position, pieces, valid);
  if (failure != InfoFailure::kNone && have != nullptr) {
    // Nothing of a refused file is kept around.
    have->Resize(0);
    if (valid != nullptr) valid->Resize(0);
  }
  return failure;
}

}  // namespace quorbel::cache_directory
