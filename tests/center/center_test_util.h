// Fixtures for the event center's tests: a scratch cache directory, keys, records built
// the way the module builds them, a sink that records what reaches it, hand-written
// info files, and an independent computation of a content's key (OpenSSL).
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "center/event_center.h"
#include "quorbel/quorbel.h"
#include "store/cache_directory/info_format.h"
#include "support/test_support.h"
#include "util/file_hash_util.h"

namespace center_test {

using namespace test_support;
using Clock = std::chrono::steady_clock;
using quorbel::CQuorbelEventCenter;

// A key whose first byte is first; the others are fixed. Orders as first does.
inline FileHash KeyWithFirstByte(std::uint8_t first) {
  FileHash key = KeyFromSeed(200);
  key.bytes[0] = first;
  return key;
}

// Writes an info file by hand: the given description, and a have and a valid bitmap
// with the first have_pieces (valid_pieces) bits set.
struct StoredFile {
  FileHash key{};
  std::uint32_t file_size = 0;
  std::uint32_t piece_size = 16;
  std::uint32_t chunk_pieces = 1;
  std::int64_t last_use = 1000;
  std::uint32_t have_pieces = 0;
  std::uint32_t valid_pieces = 0;
  // When set, the info file names this key in its content (not the one of its name).
  const FileHash* stored_key = nullptr;
};

inline std::uint32_t PieceCount(std::uint32_t file_size, std::uint32_t piece_size) {
  return file_size / piece_size + (file_size % piece_size != 0 ? 1 : 0);
}

inline Bytes InfoBytes(const StoredFile& file) {
  namespace fmt = quorbel::cache_directory;
  const std::uint32_t pieces = PieceCount(file.file_size, file.piece_size);
  const std::uint32_t bitmap_bytes = static_cast<std::uint32_t>(fmt::BitmapBytes(pieces));
  Bytes out(fmt::kHeadBytes + bitmap_bytes + 4 + bitmap_bytes, 0);
  const FileHash& key = file.stored_key != nullptr ? *file.stored_key : file.key;
  std::memcpy(out.data(), key.bytes, 20);
  fmt::PutU32(&out[20], file.file_size);
  fmt::PutU32(&out[24], file.piece_size);
  fmt::PutU32(&out[28], file.chunk_pieces);
  fmt::PutU64(&out[32], static_cast<std::uint64_t>(file.last_use));
  fmt::PutU32(&out[40], bitmap_bytes);
  for (std::uint32_t i = 0; i < file.have_pieces; ++i) out[44 + i / 8] |= 1u << (i % 8);
  const std::size_t valid_at = fmt::kHeadBytes + bitmap_bytes;
  fmt::PutU32(&out[valid_at], bitmap_bytes);
  for (std::uint32_t i = 0; i < file.valid_pieces; ++i) out[valid_at + 4 + i / 8] |= 1u << (i % 8);
  return out;
}

inline void WriteInfoFile(const std::string& directory, const StoredFile& file) {
  WriteAll(directory + "/" + InfoName(file.key), InfoBytes(file));
}

// The info file and an empty data file: a stored file with no piece present.
inline void WriteStoredFile(const std::string& directory, const StoredFile& file) {
  WriteInfoFile(directory, file);
  WriteAll(directory + "/" + DataName(file.key), Bytes{});
}

// The have bitmap bytes of a stored info file (empty when it cannot be read).
inline Bytes StoredHaveBytes(const std::string& directory, const FileHash& key) {
  Bytes info = ReadAll(directory + "/" + InfoName(key));
  if (info.size() < quorbel::cache_directory::kHeadBytes) return {};
  const std::uint32_t count = quorbel::cache_directory::GetU32(&info[40]);
  if (info.size() < quorbel::cache_directory::kHeadBytes + count) return {};
  return Bytes(info.begin() + 44, info.begin() + 44 + count);
}

// Stores the first `present` bytes of content as the file of key (in pieces of piece
// bytes, chunks of chunk_pieces), with no center: a file a host wrote before.
inline void StoreWritten(const std::string& directory, const FileHash& key, const Bytes& content,
                         std::uint32_t piece, std::uint32_t chunk_pieces, std::uint32_t present) {
  auto file = quorbel::CCacheFile::Create(directory, key, static_cast<std::uint32_t>(content.size()),
                                          piece, chunk_pieces);
  ASSERT_NE(file, nullptr);
  if (present != 0) {
    ASSERT_EQ(file->Write(0, content.data(), present), present);
  }
}

// ---------------------------------------------------------------------------
// Records, as the module's request operations build them.

inline std::unique_ptr<CFileCreateEvent> MakeCreate(const FileHash& key, std::uint32_t file_size,
                                                    std::uint32_t piece_size,
                                                    std::uint32_t chunk_pieces,
                                                    std::uint32_t id) {
  auto e = std::make_unique<CFileCreateEvent>();
  e->type = EVENT_FILE_CREATE;
  e->context = id + 1000;
  e->key = key;
  e->request_id = id;
  e->file_size = file_size;
  e->piece_size = piece_size;
  e->chunk_pieces = chunk_pieces;
  return e;
}

inline std::unique_ptr<CFileWriteEvent> MakeWrite(const FileHash& key, std::uint32_t offset,
                                                  SharedBuffer buffer, std::uint32_t length,
                                                  std::uint32_t id) {
  auto e = std::make_unique<CFileWriteEvent>();
  e->type = EVENT_FILE_WRITE;
  e->context = id + 1000;
  e->key = key;
  e->request_id = id;
  e->offset = offset;
  e->length = length;
  e->buffer = std::move(buffer);
  return e;
}

inline std::unique_ptr<CFileWriteEvent> MakeWrite(const FileHash& key, std::uint32_t offset,
                                                  const Bytes& bytes, std::uint32_t id) {
  return MakeWrite(key, offset, boost::make_shared<Bytes>(bytes),
                   static_cast<std::uint32_t>(bytes.size()), id);
}

inline std::unique_ptr<CFileReadEvent> MakeRead(const FileHash& key, std::uint32_t offset,
                                                std::uint32_t length, std::uint32_t id) {
  auto e = std::make_unique<CFileReadEvent>();
  e->type = EVENT_FILE_READ;
  e->context = id + 1000;
  e->key = key;
  e->request_id = id;
  e->offset = offset;
  e->length = length;
  return e;
}

inline std::unique_ptr<CBaseEvent> MakeClose(const FileHash& key, std::uint32_t id) {
  auto e = std::make_unique<CBaseEvent>();
  e->type = EVENT_FILE_CLOSE;
  e->context = id + 1000;
  e->key = key;
  e->request_id = id;
  return e;
}

inline std::unique_ptr<CInfoBitmapEvent> MakeBitmap(std::uint32_t type, const FileHash& key,
                                                    std::uint32_t id) {
  auto e = std::make_unique<CInfoBitmapEvent>();
  e->type = type;
  e->context = id + 1000;
  e->key = key;
  e->request_id = id;
  return e;
}

inline std::unique_ptr<CInfoListEvent> MakeList(std::uint32_t id) {
  auto e = std::make_unique<CInfoListEvent>();
  e->type = EVENT_INFO_LIST;
  e->context = id + 1000;
  e->request_id = id;
  return e;
}

// ---------------------------------------------------------------------------
// A sink that keeps every record it is given, in arrival order, with the time of
// arrival. A hook, when set, sees each record first on the worker thread; when it
// returns true it has taken the record (destroyed it, say) and only the summary is
// kept. Not the helper's RecordSink: the tests look at records in place (Find) and at
// the summary and arrival time of every record, those a hook took included.

struct Arrival {
  std::uint32_t type;
  std::uint32_t request_id;
  std::uint32_t result;
  Clock::time_point at;
};

class RecordingSink : public IEventSink {
 public:
  using Hook = std::function<bool(Event*)>;

  void OnEvent(Event* event) override {
    bool taken = false;
    const RecordHead head = RecordHeadOf(event);
    Arrival arrival{head.type, head.request_id, head.result, Clock::now()};
    Hook hook;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      hook = hook_;
    }
    if (hook) taken = hook(event);
    std::lock_guard<std::mutex> guard(mutex_);
    arrivals_.push_back(arrival);
    if (!taken) records_.emplace_back(event);
    changed_.notify_all();
  }

  void SetHook(Hook hook) {
    std::lock_guard<std::mutex> guard(mutex_);
    hook_ = std::move(hook);
  }

  // Waits until at least count records have arrived; false after the timeout.
  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return arrivals_.size() >= count; });
  }

  std::size_t Count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return arrivals_.size();
  }

  std::vector<Arrival> Arrivals() {
    std::lock_guard<std::mutex> guard(mutex_);
    return arrivals_;
  }

  std::vector<std::uint32_t> RequestIds() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::uint32_t> ids;
    for (const Arrival& a : arrivals_) ids.push_back(a.request_id);
    return ids;
  }

  // The kept record with this request id and type, or null. Records stay owned by
  // the sink.
  template <class Record>
  Record* Find(std::uint32_t type, std::uint32_t request_id) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& record : records_) {
      const RecordHead head = RecordHeadOf(record.get());
      if (head.type == type && head.request_id == request_id) {
        return static_cast<Record*>(record.get());
      }
    }
    return nullptr;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Hook hook_;
  std::vector<Arrival> arrivals_;
  std::vector<std::unique_ptr<Event>> records_;
};

// The event center with its protected steps opened up for tests.
class TestCenter : public CQuorbelEventCenter {
 public:
  // As for every class derived from a CThread: the worker is stopped before this
  // class's part of the object goes, so its call of Run cannot meet the destruction.
  ~TestCenter() override { Stop(1000); }

  using CQuorbelEventCenter::AddFile;
  using CQuorbelEventCenter::ClearQueue;
  using CQuorbelEventCenter::EnforceSizeLimit;
  using CQuorbelEventCenter::ScanCacheDirectory;
};

// A fresh center on directory lists exactly `files` files, every one verified:
// everything was stored.
inline void ExpectListedVerified(const std::string& directory, std::size_t files) {
  RecordingSink sink;
  TestCenter center;
  center.Post(MakeList(1));
  ASSERT_TRUE(center.Startup(directory, 600, &sink));
  ASSERT_TRUE(sink.WaitForCount(1));
  auto* list = sink.Find<CInfoListEvent>(EVENT_INFO_LIST, 1);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->entries.size(), files);
  for (const InfoListEntry& e : list->entries) EXPECT_TRUE(e.bitmap.AllSet());
  center.Shutdown();
}

// Sets an environment variable of this process, or with null removes it.
inline void SetEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value != nullptr ? value : "");  // "" removes it there
#else
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

// Waits up to a few seconds for a condition another thread makes true.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  Clock::time_point end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

inline long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace center_test
