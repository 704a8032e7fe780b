// LoadInfo on arbitrary info-file bytes, through CCacheFile::OpenExisting as the
// directory scan and the handlers call it: the bytes are put in a scratch cache
// directory under the key they claim and under another key.
//
// Input: byte 0 holds flags, the rest is the info file.
//   bit 0: a data file is there too (else the open step has to create one);
//   bit 1: its content is made to match: the data file holds file-size bytes (if that is
//          at most 64 KiB) and the key in the info bytes is rewritten to their digest,
//          so the integrity check can pass.
// Checked: the file loads exactly when a plain model of the format says it must, with
// the stored description and bitmaps; a complete file is valid exactly when the key is
// that of the data file's bytes below the file size (bytes past it take no part); what
// loads saves and loads again unchanged; the other key's name never loads and nothing
// is written for it; no temporary is left.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "content_key.h"
#include "fuzz_check.h"
#include "store/cache_file.h"
#include "util/file_hash_util.h"
#include "util/sha1.h"

using namespace quorbel;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint32_t kMatchLimit = 64 * 1024;

std::uint32_t U32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// What a reader must make of the bytes.
struct Model {
  bool loads = false;
  std::uint32_t file_size = 0, piece_size = 0, chunk_pieces = 0, pieces = 0;
  Bytes have;  // (pieces + 7) / 8 bytes, bits past the last piece clear
};

Model ParseModel(const Bytes& info) {
  Model m;
  if (info.size() < 44) return m;
  m.file_size = U32(info, 20);
  m.piece_size = U32(info, 24);
  m.chunk_pieces = U32(info, 28);
  if (m.piece_size == 0) return m;
  m.pieces = m.file_size / m.piece_size + (m.file_size % m.piece_size != 0 ? 1 : 0);
  if (m.pieces == 0) return m;
  const std::uint64_t needed = (std::uint64_t{m.pieces} + 7) / 8;
  const std::uint64_t h = U32(info, 40);
  if (h < needed || info.size() < 44 + h + 4) return m;
  const std::uint64_t v = U32(info, 44 + h);
  if (v < needed || info.size() < 48 + h + v) return m;
  m.have.assign(info.begin() + 44, info.begin() + 44 + static_cast<std::ptrdiff_t>(needed));
  if (m.pieces % 8 != 0) m.have.back() &= static_cast<std::uint8_t>(0xff >> (8 - m.pieces % 8));
  m.loads = true;
  return m;
}

Bytes Content(std::size_t length) {
  Bytes out(length);
  std::uint32_t x = 2463534242u;
  for (auto& byte : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<std::uint8_t>(x);
  }
  return out;
}

void WriteAll(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One scratch directory per process, on a memory file system where there is one: every
// save syncs.
struct Scratch {
  Scratch() {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "qb-fuzz-info-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string path;
};

const std::string& ScratchDir() {
  static const Scratch scratch;
  return scratch.path;
}

void Clear(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
}

Bytes BitmapBytes(const CBitmapFlags& bitmap) {
  return Bytes(bitmap.bits, bitmap.bits + bitmap.GetByteCount());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  Bytes info(data + 1, data + size);
  const std::string& dir = ScratchDir();
  Clear(dir);

  Model model = ParseModel(info);
  Bytes content;
  bool content_matches = false;
  if ((flags & 1) != 0) {
    if ((flags & 2) != 0 && model.loads && model.file_size <= kMatchLimit) {
      content = Content(model.file_size);
      const FileHash key = ContentKey(content, model.chunk_pieces * model.piece_size);
      std::copy(key.bytes, key.bytes + 20, info.begin());
    } else {
      content = Content(std::min<std::size_t>(info.size(), 4096));
    }
  }
  FileHash key{};
  std::copy(info.begin(), info.begin() + std::min<std::size_t>(20, info.size()), key.bytes);
  // Computed, not assumed: the fuzzer also finds keys such as the digest of no bytes,
  // or of the checked part of a data file longer than the file size.
  if ((flags & 1) != 0 && model.loads) {
    const Bytes checked(content.begin(),
                        content.begin() + std::min<std::size_t>(content.size(), model.file_size));
    content_matches = FileHashEqual(ContentKey(checked, model.chunk_pieces * model.piece_size), key);
  }
  FileHash other = key;
  other.bytes[19] ^= 0x5a;

  const std::string stem = FileHashToString(key);
  const std::string other_stem = FileHashToString(other);
  WriteAll(dir + "/" + stem + ".info", info);
  WriteAll(dir + "/" + other_stem + ".info", info);
  if ((flags & 1) != 0) WriteAll(dir + "/" + stem + ".dat", content);

  // Another key's name: refused, and nothing is written for it.
  FUZZ_CHECK(CCacheFile::OpenExisting(dir, other) == nullptr);
  FUZZ_CHECK(!fs::exists(dir + "/" + other_stem + ".dat"));
  FUZZ_CHECK(ReadAll(dir + "/" + other_stem + ".info") == info);

  // Only files this short claim no key at all: under the zero-padded key they are
  // still refused, being too short to load.
  std::unique_ptr<CCacheFile> file = CCacheFile::OpenExisting(dir, key);
  FUZZ_CHECK((file != nullptr) == model.loads);
  if (file == nullptr) {
    FUZZ_CHECK(ReadAll(dir + "/" + stem + ".info") == info);
    FUZZ_CHECK(fs::exists(dir + "/" + stem + ".dat") == ((flags & 1) != 0));
    return 0;
  }

  FUZZ_CHECK(file->GetFileSize() == model.file_size);
  CBitmapFlags have, valid;
  const std::int32_t state = file->GetState();
  FUZZ_CHECK(state == FILE_STATE_OPEN || state == FILE_STATE_WRITABLE);
  FUZZ_CHECK(file->CopyHaveBitmap(&have) && file->CopyValidBitmap(&valid));
  FUZZ_CHECK(have.bit_count == model.pieces && valid.bit_count == model.pieces);
  if ((flags & 1) != 0) {
    FUZZ_CHECK(BitmapBytes(have) == model.have);
  } else {
    // A missing data file starts the file over.
    FUZZ_CHECK(have.CountSetFrom(0) == 0 && have.CountSetFrom(model.pieces - 1) == 0);
    FUZZ_CHECK(fs::exists(dir + "/" + stem + ".dat"));
  }
  if (!have.AllSet()) {
    FUZZ_CHECK(BitmapBytes(valid) == BitmapBytes(have));
  } else {
    FUZZ_CHECK(valid.AllSet() == content_matches);
    if (!content_matches) FUZZ_CHECK(valid.CountSetFrom(0) == 0);
  }
  FUZZ_CHECK(file->IsComplete() == valid.AllSet());

  // What loaded is saved on destruction and loads again as it was.
  file.reset();
  file = CCacheFile::OpenExisting(dir, key);
  FUZZ_CHECK(file != nullptr);
  FUZZ_CHECK(file->GetFileSize() == model.file_size);
  CBitmapFlags have2, valid2;
  FUZZ_CHECK(file->CopyHaveBitmap(&have2) && file->CopyValidBitmap(&valid2));
  FUZZ_CHECK(BitmapBytes(have2) == BitmapBytes(have));
  FUZZ_CHECK(BitmapBytes(valid2) == BitmapBytes(valid));
  file.reset();

  // Only the two files of the key and the other key's info file remain.
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    FUZZ_CHECK(name == stem + ".info" || name == stem + ".dat" || name == other_stem + ".info");
    ++entries;
  }
  FUZZ_CHECK(entries == 3);
  return 0;
}
