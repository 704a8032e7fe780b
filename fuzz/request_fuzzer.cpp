// Request sequences through the module, checked against a small in-memory model of the
// cache. Each input is a sequence of operations on three keys: create (in two shapes:
// the one the key's content verifies under, and one with another piece size), writes
// (whole pieces, partial pieces, the last piece, pieces at an offset, wrong bytes),
// reads, synchronous reads, closes, bitmap and list requests, and changes of the size
// limit. The model predicts every record: its result, the bitmap, the bytes that come
// back, whether a completion record follows, and which files an eviction may remove.
//
// The worker takes requests in the order they were posted, so the model follows them
// as they are posted; it waits for all of them (a barrier) before a synchronous read,
// before a limit change and before a create that takes the total past the limit, since
// eviction runs between the worker's batches.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "content_key.h"
#include "fuzz_check.h"
#include "quorbel/quorbel.h"
#include "util/sha1.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr int kKeys = 3;
constexpr std::uint32_t kKiB = 1024;

struct Shape {
  std::uint32_t file_size, piece_size, chunk_pieces;
  std::uint32_t Pieces() const { return file_size / piece_size + (file_size % piece_size ? 1 : 0); }
};

struct KeySpec {
  Shape shapes[2];
  Bytes content;  // verifies under shapes[0]
  FileHash key;
};

const std::vector<KeySpec>& Keys() {
  static const std::vector<KeySpec> keys = [] {
    std::vector<KeySpec> v;
    for (int k = 0; k < kKeys; ++k) {
      KeySpec s;
      // Declared sizes of 300 to 500 KiB, so limits of 0, 1 and 2 MB evict some.
      const std::uint32_t size = static_cast<std::uint32_t>(k + 3) * 100 * kKiB + 37;
      s.shapes[0] = {size, 64 * kKiB, static_cast<std::uint32_t>(k % 3 + 1)};
      s.shapes[1] = {size, 48 * kKiB, 1};
      s.content.resize(size);
      std::uint32_t x = 99991u * static_cast<std::uint32_t>(k + 1);
      for (auto& b : s.content) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
      }
      s.key = ContentKey(s.content, s.shapes[0].piece_size * s.shapes[0].chunk_pieces);
      v.push_back(std::move(s));
    }
    // The table's order is the keys' byte order; the model needs it for ties.
    return v;
  }();
  return keys;
}

bool KeyLess(int a, int b) {
  return std::memcmp(Keys()[a].key.bytes, Keys()[b].key.bytes, 20) < 0;
}

// ---------------------------------------------------------------------------
// The model of one key's file while it is in the module's file table.

struct ModelFile {
  bool present = false;  // in the file table (and so on disk)
  Shape shape{};
  Bytes data;            // the data file's bytes below the file size (none is stored past it)
  std::vector<bool> have;
  long last_use = 0;     // order of the last read, write or fresh create

  bool AllHave() const { return std::all_of(have.begin(), have.end(), [](bool b) { return b; }); }
  // The valid bitmap: a copy of the have bitmap while pieces are missing, else the
  // verdict of the content check for every piece.
  std::vector<bool> Valid(const FileHash& key) const {
    if (!AllHave()) return have;
    const bool match =
        std::memcmp(ContentKey(data, shape.piece_size * shape.chunk_pieces).bytes, key.bytes, 20) == 0;
    return std::vector<bool>(have.size(), match);
  }
};

struct Model {
  ModelFile files[kKeys];
  long clock = 0;
  std::uint64_t limit = 600ull << 20;

  std::uint64_t Total() const {
    std::uint64_t t = 0;
    for (const ModelFile& f : files) t += f.present ? f.shape.file_size : 0;
    return t;
  }
};

bool SameBits(const CBitmapFlags& bitmap, const std::vector<bool>& bits) {
  if (bitmap.bit_count != bits.size()) return false;
  for (std::uint32_t i = 0; i < bitmap.bit_count; ++i) {
    if (bitmap.TestBit(i) != bits[i]) return false;
  }
  // Bits past the last piece are clear.
  const std::uint32_t used = bitmap.bit_count % 8;
  return used == 0 || (bitmap.bits[bitmap.GetByteCount() - 1] >> used) == 0;
}

// What one request must come back with.
struct Expect {
  std::uint32_t type = 0;
  std::uint32_t result = 0;
  int key = -1;
  std::optional<std::vector<bool>> bitmap;  // have, valid or create records
  std::optional<Bytes> bytes;               // read records: the bytes read
  std::uint32_t asked = 0;                  // read records: the length asked for
  bool completion = false;                  // write records: a completion follows
  std::vector<int> listed;                  // list records, in key order
  std::vector<std::vector<bool>> listed_bits;
};

// ---------------------------------------------------------------------------
// The host side.

// Keeps the records by request id. Not the helper's RecordSink: it checks, as each
// record comes, that no request is answered twice.
class Sink final : public IEventSink {
 public:
  void OnEvent(Event* event) override {
    std::unique_ptr<Event> owned(event);
    std::lock_guard<std::mutex> guard(mutex_);
    const RecordHead head = RecordHeadOf(event);
    const std::uint32_t id = head.request_id;
    if (head.type == EVENT_FILE_COMPLETE) {
      FUZZ_CHECK(completions_.count(id) == 0);
      completions_[id] = std::move(owned);
    } else {
      FUZZ_CHECK(records_.count(id) == 0);  // exactly once
      records_[id] = std::move(owned);
    }
    changed_.notify_all();
  }

  bool WaitFor(const std::vector<std::uint32_t>& ids) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (std::uint32_t id : ids) {
        if (records_.count(id) == 0) return false;
      }
      return true;
    });
  }
  // Called only once the worker has nothing left of the sequence.
  std::map<std::uint32_t, std::unique_ptr<Event>> records_, completions_;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

struct Scratch {
  Scratch() {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "qb-fuzz-requests-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string path;
};

IQuorbel* Module() {
  static IQuorbel* module = [] {
    IQuorbel* m = nullptr;
    FUZZ_CHECK(CreateModule(MODULE_INTERFACE_VERSION, &m) == 0);
    return m;
  }();
  return module;
}

class Run {
 public:
  explicit Run(const std::string& dir) : dir_(dir), m_(Module()) {
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    FUZZ_CHECK(m_->SetCachePath(dir.c_str()) == 1);
    m_->SetCacheSize(600);
    FUZZ_CHECK(m_->Init(0, &sink_, 0, 0) == 1);
  }
  ~Run() {
    Barrier();
    const auto start = std::chrono::steady_clock::now();
    m_->Uninit();
    FUZZ_CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(3));
  }

  // Waits for every posted request and checks each record against its expectation.
  void Barrier() {
    std::vector<std::uint32_t> ids;
    for (const auto& e : expected_) ids.push_back(e.first);
    // A completion record follows its write record; once a later request is answered,
    // every completion before it is in.
    ids.push_back(m_->GetFileList(0));
    if (!sink_.WaitFor(ids)) {
      std::fprintf(stderr, "requests got no record within 20 s\n");
      std::abort();
    }
    for (const auto& [id, want] : expected_) Check(id, want);
    expected_.clear();
  }

  void Create(int k, int shape_index) {
    const KeySpec& file = Keys()[k];
    const Shape& shape = file.shapes[shape_index];
    ModelFile& f = model_.files[k];
    // An open that can never fit the limit is refused and changes nothing.
    if (!f.present && shape.file_size > model_.limit) {
      CreateNow(k, shape);
      return;
    }
    if (!f.present && model_.Total() + shape.file_size > model_.limit) {
      // The total will pass the limit: the worker evicts after the batch that holds
      // this create, so it goes alone, and what went is observed.
      Barrier();
      CreateNow(k, shape);
      Barrier();
      ObserveEviction();
      return;
    }
    CreateNow(k, shape);
  }

  void Write(int k, std::uint32_t piece, int kind, std::uint32_t shift) {
    const KeySpec& file = Keys()[k];
    ModelFile& f = model_.files[k];
    const Shape shape = f.present ? f.shape : file.shapes[0];
    const std::uint32_t pieces = shape.Pieces();
    piece %= pieces;
    std::uint32_t offset = piece * shape.piece_size;
    std::uint32_t length = std::min(shape.piece_size, shape.file_size - offset);
    bool wrong = false;
    switch (kind) {
      case 0: break;                                   // a whole piece
      case 1: length = std::max<std::uint32_t>(1, length / 3); break;  // part of one
      case 2: offset = (pieces - 1) * shape.piece_size;                 // the last piece
              length = shape.file_size - offset; break;
      case 3: offset += shift % shape.piece_size; break;               // shifted by a bit
      case 4: wrong = true; break;                                      // wrong bytes
      default: offset = shape.file_size - std::min(shape.file_size, shift % 100 + 1);
               length = shape.file_size - offset; break;                // a tail
    }
    Bytes bytes(length);
    for (std::uint32_t i = 0; i < length; ++i) {
      const std::uint64_t at = std::uint64_t{offset} + i;
      bytes[i] = at < file.content.size() ? file.content[at] : static_cast<std::uint8_t>(at);
    }
    if (wrong && length > 0) bytes[length / 2] ^= 0x5a;

    Expect e;
    e.type = EVENT_FILE_WRITE;
    e.key = k;
    if (f.present) {
      f.last_use = ++model_.clock;
      const std::uint64_t end = std::uint64_t{offset} + length;
      const bool ends_at_size = end == f.shape.file_size;
      if (length >= f.shape.piece_size || ends_at_size) {
        // The part of a write that runs past the file size is not stored; the pieces
        // it marks are counted from the whole length all the same.
        const std::uint64_t stored_end = std::min<std::uint64_t>(end, f.shape.file_size);
        if (offset < stored_end) {
          if (f.data.size() < stored_end) f.data.resize(stored_end, 0);
          std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(stored_end - offset),
                    f.data.begin() + offset);
        }
        const std::uint64_t p = f.shape.piece_size;
        const std::uint64_t first = (offset + p - 1) / p;
        const std::uint64_t past = ends_at_size ? f.shape.Pieces() : end / p;
        if (first < past && past <= f.shape.Pieces()) {
          for (std::uint64_t i = first; i < past; ++i) f.have[i] = true;
        }
        e.result = length > 0 ? 1 : 0;
      }
      const std::vector<bool> valid = f.Valid(file.key);
      e.completion = std::all_of(valid.begin(), valid.end(), [](bool b) { return b; });
    }
    const std::uint32_t id = m_->WriteCacheFile(&file.key, offset, length,
                                                boost::make_shared<Bytes>(bytes), 0);
    expected_[id] = e;
  }

  void Read(int k, std::uint32_t piece, std::uint32_t delta, std::uint32_t length, bool sync) {
    const KeySpec& file = Keys()[k];
    ModelFile& f = model_.files[k];
    const Shape shape = f.present ? f.shape : file.shapes[0];
    const std::uint32_t offset = (piece % shape.Pieces()) * shape.piece_size + delta % shape.piece_size;
    Bytes want;
    if (f.present) {
      f.last_use = ++model_.clock;
      if (length != 0) {
        const std::uint64_t p = f.shape.piece_size;
        const std::uint64_t first = offset / p;
        const std::uint64_t end = (std::uint64_t{offset} + length - 1) / p + 1;
        std::uint64_t run = 0;
        while (first + run < f.have.size() && f.have[first + run]) ++run;
        run = std::min(run, end - first);
        if (run != 0) {
          const std::uint64_t count = std::min<std::uint64_t>(length, (first + run) * p - offset);
          const std::uint64_t avail = offset < f.data.size() ? f.data.size() - offset : 0;
          want.assign(f.data.begin() + offset,
                      f.data.begin() + offset + static_cast<std::ptrdiff_t>(std::min(count, avail)));
        }
      }
    }
    if (sync) {
      Barrier();
      Bytes buffer(length + 1, 0xee);
      const std::uint32_t n = m_->ReadCacheFileSync(&file.key, offset, length, buffer.data());
      FUZZ_CHECK(n == want.size());
      FUZZ_CHECK(std::equal(want.begin(), want.end(), buffer.begin()));
      FUZZ_CHECK(buffer[length] == 0xee);  // nothing past the length asked for
      return;
    }
    Expect e;
    e.type = EVENT_FILE_READ;
    e.key = k;
    e.result = want.empty() ? 0 : 1;
    e.asked = length;
    if (f.present) e.bytes = want;
    expected_[m_->ReadCacheFile(&file.key, offset, length, 0)] = e;
  }

  void Close(int k) {
    Expect e;
    e.type = EVENT_FILE_CLOSE;
    e.key = k;
    e.result = model_.files[k].present ? 1 : 0;
    expected_[m_->CloseCacheFile(&Keys()[k].key, 0)] = e;
  }

  void Bitmap(int k, bool valid) {
    const ModelFile& f = model_.files[k];
    Expect e;
    e.type = valid ? EVENT_VALID_BITMAP : EVENT_HAVE_BITMAP;
    e.key = k;
    e.result = f.present ? 1 : 0;
    if (f.present) e.bitmap = valid ? f.Valid(Keys()[k].key) : f.have;
    const FileHash& key = Keys()[k].key;
    expected_[valid ? m_->GetValidBitmap(&key, 0) : m_->GetHaveBitmap(&key, 0)] = e;
  }

  void List() { expected_[m_->GetFileList(0)] = ListExpectation(); }

  void SetLimit(std::uint32_t megabytes) {
    Barrier();
    m_->SetCacheSize(megabytes);
    model_.limit = std::uint64_t{megabytes} << 20;
    ObserveEviction();
  }

 private:
  void CreateNow(int k, const Shape& shape) {
    ModelFile& f = model_.files[k];
    Expect e;
    e.type = EVENT_FILE_CREATE;
    e.key = k;
    e.result = 1;
    if (!f.present && shape.file_size > model_.limit) {
      // Larger than the limit alone: answered 0, nothing created, evicted or removed.
      e.result = 0;
      e.bitmap = std::vector<bool>();  // the record's bitmap left as it was: empty
      const KeySpec& file = Keys()[k];
      expected_[m_->OpenCacheFile(&file.key, shape.file_size, shape.piece_size,
                                  shape.chunk_pieces, "fuzz", {}, 0)] = e;
      return;
    }
    if (!f.present) {
      // Nothing of the key is on disk (it never was, or it was evicted): a fresh file.
      f.present = true;
      f.shape = shape;
      f.data.clear();
      f.have.assign(shape.Pieces(), false);
      f.last_use = ++model_.clock;
    }
    // A file in the table is used as it is, whatever sizes the request carries.
    e.bitmap = f.have;
    const KeySpec& file = Keys()[k];
    expected_[m_->OpenCacheFile(&file.key, shape.file_size, shape.piece_size, shape.chunk_pieces,
                                "fuzz", {}, 0)] = e;
  }

  Expect ListExpectation() const {
    Expect e;
    e.type = EVENT_INFO_LIST;
    e.result = 1;
    std::vector<int> order;
    for (int k = 0; k < kKeys; ++k) {
      if (model_.files[k].present) order.push_back(k);
    }
    std::sort(order.begin(), order.end(), KeyLess);
    for (int k : order) {
      e.listed.push_back(k);
      e.listed_bits.push_back(model_.files[k].Valid(Keys()[k].key));
    }
    return e;
  }

  // The worker evicts between batches once the total passes the limit. Two list
  // requests in a row: the second is handled in a later pass than the first, after an
  // eviction step that saw the limit. The files that went must be a choice the rule
  // allows: within the limit afterwards, no more than needed, and never a file used
  // later than one kept whose key comes first (the last-use time has whole seconds,
  // ties go to key order).
  void ObserveEviction() {
    const std::uint32_t first = m_->GetFileList(0);
    FUZZ_CHECK(sink_.WaitFor({first}));
    const std::uint32_t second = m_->GetFileList(0);
    FUZZ_CHECK(sink_.WaitFor({second}));
    const auto* list = static_cast<const CInfoListEvent*>(sink_.records_[second].get());
    std::set<int> kept;
    for (const InfoListEntry& entry : list->entries) {
      int found = -1;
      for (int k = 0; k < kKeys; ++k) {
        if (std::memcmp(entry.key.bytes, Keys()[k].key.bytes, 20) == 0) found = k;
      }
      FUZZ_CHECK(found >= 0 && model_.files[found].present);
      kept.insert(found);
    }
    std::vector<int> evicted;
    for (int k = 0; k < kKeys; ++k) {
      if (model_.files[k].present && kept.count(k) == 0) evicted.push_back(k);
    }
    std::uint64_t kept_total = 0;
    for (int k : kept) kept_total += model_.files[k].shape.file_size;
    FUZZ_CHECK(kept_total <= model_.limit);
    if (!evicted.empty()) {
      bool one_was_needed = false;
      for (int k : evicted) {
        one_was_needed = one_was_needed || kept_total + model_.files[k].shape.file_size > model_.limit;
        for (int j : kept) {
          FUZZ_CHECK(!(model_.files[j].last_use <= model_.files[k].last_use && KeyLess(j, k)));
        }
      }
      FUZZ_CHECK(one_was_needed);
    }
    for (int k : evicted) {
      model_.files[k] = ModelFile();
      // Both of its files are gone from disk.
      const std::string stem = Hex(Keys()[k].key);
      FUZZ_CHECK(!fs::exists(dir_ + "/" + stem + ".dat") && !fs::exists(dir_ + "/" + stem + ".info"));
    }
  }

  static std::string Hex(const FileHash& key) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : key.bytes) {
      s += digits[b >> 4];
      s += digits[b & 15];
    }
    return s;
  }

  void Check(std::uint32_t id, const Expect& want) {
    auto it = sink_.records_.find(id);
    FUZZ_CHECK(it != sink_.records_.end());
    const Event* event = it->second.get();
    FUZZ_CHECK(EventType(event) == want.type);
    const bool completed = sink_.completions_.count(id) != 0;
    switch (want.type) {
      case EVENT_FILE_CREATE: {
        const auto* r = static_cast<const CFileCreateEvent*>(event);
        FUZZ_CHECK(r->result == want.result);
        if (want.bitmap) FUZZ_CHECK(SameBits(r->bitmap, *want.bitmap));
        break;
      }
      case EVENT_FILE_WRITE: {
        const auto* r = static_cast<const CFileWriteEvent*>(event);
        FUZZ_CHECK(r->result == want.result);
        FUZZ_CHECK(completed == want.completion);
        if (completed) {
          const auto* c = static_cast<const CBaseEvent*>(sink_.completions_[id].get());
          FUZZ_CHECK(c->type == EVENT_FILE_COMPLETE && c->result == 1);
          FUZZ_CHECK(std::memcmp(c->key.bytes, Keys()[want.key].key.bytes, 20) == 0);
        }
        break;
      }
      case EVENT_FILE_READ: {
        const auto* r = static_cast<const CFileReadEvent*>(event);
        FUZZ_CHECK(r->result == want.result);
        if (want.bytes) {
          FUZZ_CHECK(r->length == want.bytes->size());
          FUZZ_CHECK(r->buffer != nullptr && r->buffer->size() == want.asked);
          FUZZ_CHECK(std::equal(want.bytes->begin(), want.bytes->end(), r->buffer->begin()));
          FUZZ_CHECK(std::all_of(r->buffer->begin() + r->length, r->buffer->end(),
                                 [](std::uint8_t b) { return b == 0; }));
        }
        break;
      }
      case EVENT_FILE_CLOSE:
        FUZZ_CHECK(static_cast<const CBaseEvent*>(event)->result == want.result);
        break;
      case EVENT_HAVE_BITMAP:
      case EVENT_VALID_BITMAP: {
        const auto* r = static_cast<const CInfoBitmapEvent*>(event);
        FUZZ_CHECK(r->result == want.result);
        if (want.bitmap) FUZZ_CHECK(SameBits(r->bitmap, *want.bitmap));
        break;
      }
      case EVENT_INFO_LIST: {
        const auto* r = static_cast<const CInfoListEvent*>(event);
        FUZZ_CHECK(r->result == 1);
        FUZZ_CHECK(r->entries.size() == want.listed.size());
        for (std::size_t i = 0; i < want.listed.size(); ++i) {
          FUZZ_CHECK(std::memcmp(r->entries[i].key.bytes, Keys()[want.listed[i]].key.bytes, 20) == 0);
          FUZZ_CHECK(SameBits(r->entries[i].bitmap, want.listed_bits[i]));
        }
        break;
      }
      default:
        FUZZ_CHECK(false);
    }
    if (want.type != EVENT_FILE_WRITE) FUZZ_CHECK(!completed);
  }

  const std::string dir_;
  IQuorbel* m_;
  Sink sink_;
  Model model_;
  std::map<std::uint32_t, Expect> expected_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  FuzzedDataProvider in(data, size);
  Run run(scratch.path);
  for (int op = 0; op < 48 && in.remaining_bytes() > 0; ++op) {
    const int k = in.ConsumeIntegralInRange(0, kKeys - 1);
    switch (in.ConsumeIntegralInRange(0, 9)) {
      case 0: run.Create(k, in.ConsumeBool() ? 1 : 0); break;
      case 1:
      case 2:
      case 3: run.Write(k, in.ConsumeIntegral<std::uint8_t>(), in.ConsumeIntegralInRange(0, 5),
                        in.ConsumeIntegral<std::uint16_t>()); break;
      case 4:
      case 5: run.Read(k, in.ConsumeIntegral<std::uint8_t>(), in.ConsumeIntegral<std::uint16_t>(),
                       in.ConsumeIntegralInRange<std::uint32_t>(0, 200 * kKiB), in.ConsumeBool()); break;
      case 6: run.Close(k); break;
      case 7: run.Bitmap(k, in.ConsumeBool()); break;
      case 8: run.List(); break;
      default: {
        static const std::uint32_t limits[] = {0, 1, 2, 600};
        run.SetLimit(limits[in.ConsumeIntegralInRange(0, 3)]);
        break;
      }
    }
  }
  return 0;
}
