// Shared by the reliability tests: scratch directories, file contents with their keys
// (computed independently with OpenSSL), an in-process host that waits for its records
// with a deadline, and a plain reader of info files for checks on what lies on disk.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "quorbel/quorbel.h"
#include "support/test_support.h"

namespace reliability {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Where scratch directories go: $QUORBEL_TEST_TMPDIR, else a memory file system if
// there is one (these tests sync a lot and need no real durability: power loss is
// simulated), else the system's temporary directory.
inline fs::path ScratchRoot() {
  if (const char* dir = std::getenv("QUORBEL_TEST_TMPDIR")) return dir;
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path();
}

class TempDir : public test_support::TempDir {
 public:
  explicit TempDir(const char* tag = "qb-rel") : test_support::TempDir(tag, ScratchRoot()) {}
};

inline std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

using test_support::ReadAll;

inline bool WriteAll(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return out.good();
}

// Makes dst an exact copy of the plain files in src.
inline void CopyDirectory(const std::string& src, const std::string& dst) {
  std::error_code ec;
  fs::remove_all(dst, ec);
  fs::create_directories(dst);
  for (const auto& entry : fs::directory_iterator(src)) {
    fs::copy_file(entry.path(), fs::path(dst) / entry.path().filename());
  }
}

inline std::string Hex(const FileHash& key) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : key.bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

using test_support::Pattern;
using test_support::SameKey;
using test_support::Sha1;

// SHA-1 over the SHA-1 digests of the chunks of chunk_length bytes.
inline FileHash KeyOfContent(const Bytes& content, std::uint32_t chunk_length) {
  return test_support::ExpectedKey(content, chunk_length);
}

// A file the tests store: its sizes, its content and the key that content verifies
// against.
struct TestFile {
  TestFile() = default;
  TestFile(std::uint32_t size, std::uint32_t piece, std::uint32_t chunk, std::uint32_t seed)
      : file_size(size), piece_size(piece), chunk_pieces(chunk), content(Pattern(size, seed)) {
    key = KeyOfContent(content, piece * chunk);
  }
  std::uint32_t Pieces() const { return (file_size + piece_size - 1) / piece_size; }
  std::uint32_t PieceOffset(std::uint32_t i) const { return i * piece_size; }
  std::uint32_t PieceLength(std::uint32_t i) const {
    return std::min(piece_size, file_size - i * piece_size);
  }
  SharedBuffer Slice(std::uint32_t offset, std::uint32_t length) const {
    return boost::make_shared<std::vector<std::uint8_t>>(content.begin() + offset,
                                                         content.begin() + offset + length);
  }
  std::string Stem() const { return Hex(key); }

  FileHash key{};
  std::uint32_t file_size = 0;
  std::uint32_t piece_size = 1;
  std::uint32_t chunk_pieces = 1;
  Bytes content;
};

inline Bytes BitmapBytes(const CBitmapFlags& bitmap) {
  return Bytes(bitmap.bits, bitmap.bits + bitmap.GetByteCount());
}

// ---------------------------------------------------------------------------
// An in-process host: the one module of the process, started on a directory, with a
// sink that keeps every record by request id. Every wait has a deadline, so a lost
// record or a hung worker fails the test instead of stopping it. Not the helper's
// RecordSink: it keeps every record of an id, to tell one delivered twice.

class Host : public IEventSink {
 public:
  Host(const std::string& dir, std::uint32_t megabytes = 600) {
    if (CreateModule(MODULE_INTERFACE_VERSION, &module_) != 0) {
      module_ = nullptr;
      ADD_FAILURE() << "CreateModule failed";
      return;
    }
    EXPECT_EQ(module_->SetCachePath(dir.c_str()), 1);
    module_->SetCacheSize(megabytes);
    EXPECT_EQ(module_->Init(0, this, 0, 0), 1);
  }
  ~Host() {
    if (module_ != nullptr) {
      Stop();
      DestroyModule(MODULE_INTERFACE_VERSION, module_);
    }
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  IQuorbel* operator->() { return module_; }
  bool ok() const { return module_ != nullptr; }

  // Uninit, once; returns how long it took.
  Clock::duration Stop() {
    if (stopped_ || module_ == nullptr) return {};
    stopped_ = true;
    const auto start = Clock::now();
    module_->Uninit();
    return Clock::now() - start;
  }

  void OnEvent(Event* event) override {
    std::unique_ptr<Event> owned(event);
    std::lock_guard<std::mutex> guard(mutex_);
    const std::uint32_t id = RecordHeadOf(event).request_id;
    if (EventType(event) == EVENT_FILE_COMPLETE) {
      completions_[id].push_back(std::move(owned));
    } else {
      records_[id].push_back(std::move(owned));
    }
    changed_.notify_all();
  }

  // Posting, one helper per request kind; each returns the request id.
  std::uint32_t Open(const TestFile& f, std::uint32_t context = 0) {
    return module_->OpenCacheFile(&f.key, f.file_size, f.piece_size, f.chunk_pieces, "", {},
                                  context);
  }
  std::uint32_t Write(const TestFile& f, std::uint32_t offset, std::uint32_t length,
                      SharedBuffer bytes = nullptr) {
    if (bytes == nullptr) bytes = f.Slice(offset, length);
    return module_->WriteCacheFile(&f.key, offset, length, bytes, 0);
  }
  std::uint32_t WritePiece(const TestFile& f, std::uint32_t i) {
    return Write(f, f.PieceOffset(i), f.PieceLength(i));
  }
  std::uint32_t Read(const TestFile& f, std::uint32_t offset, std::uint32_t length) {
    return module_->ReadCacheFile(&f.key, offset, length, 0);
  }
  std::uint32_t Close(const TestFile& f) { return module_->CloseCacheFile(&f.key, 0); }
  std::uint32_t Have(const TestFile& f) { return module_->GetHaveBitmap(&f.key, 0); }
  std::uint32_t Valid(const TestFile& f) { return module_->GetValidBitmap(&f.key, 0); }
  std::uint32_t List() { return module_->GetFileList(0); }

  // Waits until every id has its record; false at the deadline.
  bool Wait(const std::vector<std::uint32_t>& ids,
            Clock::duration timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (std::uint32_t id : ids) {
        if (records_.count(id) == 0) return false;
      }
      return true;
    });
  }
  bool Wait(std::uint32_t id, Clock::duration timeout = std::chrono::seconds(30)) {
    return Wait(std::vector<std::uint32_t>{id}, timeout);
  }

  // The record of a request (null if none came), and the typed views of it.
  const Event* Record(std::uint32_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = records_.find(id);
    return it == records_.end() || it->second.empty() ? nullptr : it->second.front().get();
  }
  std::uint32_t Result(std::uint32_t id) {
    const Event* e = Record(id);
    return e == nullptr ? 0 : RecordHeadOf(e).result;
  }
  const CFileReadEvent* ReadRecord(std::uint32_t id) {
    const Event* e = Record(id);
    return e != nullptr && EventType(e) == EVENT_FILE_READ ? static_cast<const CFileReadEvent*>(e)
                                                          : nullptr;
  }
  const CInfoBitmapEvent* BitmapRecord(std::uint32_t id) {
    const Event* e = Record(id);
    return e != nullptr && (EventType(e) == EVENT_HAVE_BITMAP || EventType(e) == EVENT_VALID_BITMAP)
               ? static_cast<const CInfoBitmapEvent*>(e)
               : nullptr;
  }
  const CInfoListEvent* ListRecord(std::uint32_t id) {
    const Event* e = Record(id);
    return e != nullptr && EventType(e) == EVENT_INFO_LIST ? static_cast<const CInfoListEvent*>(e)
                                                          : nullptr;
  }
  bool Completed(std::uint32_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    return completions_.count(id) != 0;
  }
  // Every request id has at most one record (and at most one completion).
  bool EachDeliveredOnce() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& r : records_) {
      if (r.second.size() != 1) return false;
    }
    for (const auto& c : completions_) {
      if (c.second.size() != 1) return false;
    }
    return true;
  }

 private:
  IQuorbel* module_ = nullptr;
  bool stopped_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint32_t, std::vector<std::unique_ptr<Event>>> records_;
  std::map<std::uint32_t, std::vector<std::unique_ptr<Event>>> completions_;
};

// The entry for key in a list record, or null.
inline const InfoListEntry* FindEntry(const CInfoListEvent* list, const FileHash& key) {
  if (list == nullptr) return nullptr;
  for (const InfoListEntry& e : list->entries) {
    if (SameKey(e.key, key)) return &e;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Info files as they lie on disk, read by the tests' own reader.

struct InfoFile {
  FileHash key{};
  std::uint32_t file_size = 0, piece_size = 0, chunk_pieces = 0;
  std::int64_t last_use = 0;
  Bytes have, valid;
  bool HasPiece(std::uint32_t i) const {
    return i / 8 < have.size() && (have[i / 8] >> (i % 8) & 1) != 0;
  }
};

inline std::uint32_t GetU32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// The info file exactly as this library writes it (both bitmaps of the needed length,
// nothing after them), else nothing: a cut or padded file does not parse.
inline std::optional<InfoFile> ParseInfo(const Bytes& b) {
  if (b.size() < 48) return std::nullopt;
  InfoFile info;
  std::memcpy(info.key.bytes, b.data(), 20);
  info.file_size = GetU32(b, 20);
  info.piece_size = GetU32(b, 24);
  info.chunk_pieces = GetU32(b, 28);
  std::uint64_t t = 0;
  for (int i = 7; i >= 0; --i) t = t << 8 | b[32 + i];
  info.last_use = static_cast<std::int64_t>(t);
  if (info.piece_size == 0) return std::nullopt;
  const std::uint64_t pieces =
      (std::uint64_t{info.file_size} + info.piece_size - 1) / info.piece_size;
  const std::uint64_t needed = (pieces + 7) / 8;
  const std::uint64_t h = GetU32(b, 40);
  if (h != needed || b.size() < 48 + h) return std::nullopt;
  const std::uint64_t v = GetU32(b, 44 + h);
  if (v != needed || b.size() != 48 + h + v) return std::nullopt;
  info.have.assign(b.begin() + 44, b.begin() + 44 + static_cast<std::ptrdiff_t>(h));
  info.valid.assign(b.begin() + 48 + static_cast<std::ptrdiff_t>(h), b.end());
  return info;
}

// The temporary an info file is written to before it replaces the info file: two
// characters and the key's 40 digits.
inline bool IsTempInfoName(const std::string& name) {
  if (name.size() != 42) return false;
  return std::all_of(name.begin() + 2, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace reliability
