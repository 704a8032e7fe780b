// The info file's decoder (store/cache_directory/info_format.h) on arbitrary bytes,
// against a plain model of the format: the verdict, the description and the bitmaps it
// must give, the same verdict whether the bitmaps are read or only their lengths
// checked, and what it decodes encoded and decoded again unchanged.
//
// Input: byte 0 holds flags, the rest is the info file.
//   bit 0: decoded as the info file of another key (the stored key with one bit turned),
//          which a file long enough to hold a key must be refused as.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "store/cache_directory/info_format.h"

using namespace quorbel;
namespace cd = quorbel::cache_directory;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::uint64_t U32(const Bytes& b, std::uint64_t at) {
  return std::uint64_t{b[at]} | std::uint64_t{b[at + 1]} << 8 | std::uint64_t{b[at + 2]} << 16 |
         std::uint64_t{b[at + 3]} << 24;
}

// What a reader must make of the bytes.
struct Model {
  cd::InfoFailure failure = cd::InfoFailure::kCut;
  std::uint32_t pieces = 0;
  Bytes have, valid;  // (pieces + 7) / 8 bytes each, bits past the last piece clear
};

Bytes Leading(const Bytes& info, std::uint64_t at, std::uint32_t pieces) {
  Bytes out(info.begin() + static_cast<std::ptrdiff_t>(at),
            info.begin() + static_cast<std::ptrdiff_t>(at + (std::uint64_t{pieces} + 7) / 8));
  if (pieces % 8 != 0) out.back() &= static_cast<std::uint8_t>(0xff >> (8 - pieces % 8));
  return out;
}

Model ParseModel(const Bytes& info, bool other_key) {
  Model m;
  const std::uint64_t size = info.size();
  if (size < 40) return m;
  if (other_key) {
    m.failure = cd::InfoFailure::kOtherKey;
    return m;
  }
  const std::uint64_t file_size = U32(info, 20);
  const std::uint64_t piece_size = U32(info, 24);
  if (piece_size == 0) {
    m.failure = cd::InfoFailure::kNoPieceSize;
    return m;
  }
  m.pieces = static_cast<std::uint32_t>((file_size + piece_size - 1) / piece_size);
  if (m.pieces == 0) {
    m.failure = cd::InfoFailure::kNoPieces;
    return m;
  }
  const std::uint64_t needed = (std::uint64_t{m.pieces} + 7) / 8;
  if (size < 44) return m;
  const std::uint64_t h = U32(info, 40);
  if (h < needed) {
    m.failure = cd::InfoFailure::kShortBitmap;
    return m;
  }
  if (size < 44 + h + 4) return m;
  const std::uint64_t v = U32(info, 44 + h);
  if (v < needed) {
    m.failure = cd::InfoFailure::kShortBitmap;
    return m;
  }
  if (size < 48 + h + v) return m;
  m.have = Leading(info, 44, m.pieces);
  m.valid = Leading(info, 48 + h, m.pieces);
  m.failure = cd::InfoFailure::kNone;
  return m;
}

Bytes BitmapBytes(const CBitmapFlags& bitmap) {
  return Bytes(bitmap.bits, bitmap.bits + bitmap.GetByteCount());
}

struct Decoded {
  cd::InfoFailure failure;
  cd::InfoDescription description;
  CBitmapFlags have, valid;
};

void Decode(const Bytes& info, const FileHash& key, bool bitmaps, Decoded* out) {
  cd::InfoBytesInMemory source(info.data());
  out->failure = cd::DecodeInfo(source, info.size(), key, &out->description,
                                bitmaps ? &out->have : nullptr, bitmaps ? &out->valid : nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool other_key = (data[0] & 1) != 0;
  const Bytes info(data + 1, data + size);
  // The key the bytes claim, zero-padded when they are too short to hold one.
  FileHash key{};
  for (std::size_t i = 0; i < info.size() && i < 20; ++i) key.bytes[i] = info[i];
  if (other_key) key.bytes[19] ^= 0x5a;

  const Model model = ParseModel(info, other_key);
  Decoded full, lengths_only;
  Decode(info, key, true, &full);
  Decode(info, key, false, &lengths_only);
  FUZZ_CHECK(full.failure == model.failure);
  FUZZ_CHECK(lengths_only.failure == model.failure);
  FUZZ_CHECK(lengths_only.have.bit_count == 0 && lengths_only.valid.bit_count == 0);
  if (model.failure != cd::InfoFailure::kNone) {
    FUZZ_CHECK(full.have.bit_count == 0 && full.valid.bit_count == 0);
    return 0;
  }
  FUZZ_CHECK(std::memcmp(full.description.key.bytes, key.bytes, 20) == 0);
  FUZZ_CHECK(full.description.file_size == U32(info, 20));
  FUZZ_CHECK(full.description.piece_size == U32(info, 24));
  FUZZ_CHECK(full.description.chunk_pieces == U32(info, 28));
  FUZZ_CHECK(full.description.Pieces() == model.pieces);
  FUZZ_CHECK(full.have.bit_count == model.pieces && full.valid.bit_count == model.pieces);
  FUZZ_CHECK(BitmapBytes(full.have) == model.have);
  FUZZ_CHECK(BitmapBytes(full.valid) == model.valid);

  // What was decoded encodes as the canonical file (each bitmap its own length, nothing
  // after the valid bitmap) and decodes again to the same.
  Bytes encoded;
  FUZZ_CHECK(cd::EncodeInfo(full.description, full.have, full.valid,
                            [&](const std::uint8_t* bytes, std::uint32_t length) {
                              encoded.insert(encoded.end(), bytes, bytes + length);
                              return true;
                            }));
  FUZZ_CHECK(encoded.size() == 48 + 2 * model.have.size());
  FUZZ_CHECK(std::memcmp(encoded.data(), info.data(), 40) == 0);
  Decoded again;
  Decode(encoded, key, true, &again);
  FUZZ_CHECK(again.failure == cd::InfoFailure::kNone);
  FUZZ_CHECK(std::memcmp(&again.description.last_use, &full.description.last_use,
                         sizeof full.description.last_use) == 0);
  FUZZ_CHECK(BitmapBytes(again.have) == model.have && BitmapBytes(again.valid) == model.valid);
  return 0;
}
