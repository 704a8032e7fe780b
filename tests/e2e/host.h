// What a host needs to drive libquorbel.so: the library loaded with dlopen, a sink
// that owns the delivered records, keys computed the way the cache checks them, and a
// scratch directory. Only the public header is used.
#pragma once

#include <dlfcn.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quorbel/quorbel.h"

namespace host {

// The library, loaded once per process and kept loaded.
struct Library {
  CreateModuleFn create = nullptr;
  DestroyModuleFn destroy = nullptr;
  std::string error;
};

inline const Library& Quorbel() {
  static const Library library = [] {
    Library lib;
    void* handle = dlopen(QUORBEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      lib.error = dlerror();
      return lib;
    }
    lib.create = reinterpret_cast<CreateModuleFn>(dlsym(handle, "CreateModule"));
    lib.destroy = reinterpret_cast<DestroyModuleFn>(dlsym(handle, "DestroyModule"));
    return lib;
  }();
  return library;
}

// Keeps every record (or, for the types asked, only its head, deleting the record
// inside OnEvent) in arrival order. Not the helper's RecordSink: this suite links no
// Quorbel target, and it keeps the heads of the records it deletes.
class Sink : public IEventSink {
 public:
  void DeleteInsideOnEvent(std::uint32_t type) { delete_inside_ = type; }

  void OnEvent(Event* event) override {
    const RecordHead head = RecordHeadOf(event);
    std::unique_ptr<Event> owned(event);
    if (head.type == delete_inside_) owned.reset();  // through Event*, as a host does
    std::lock_guard<std::mutex> guard(mutex_);
    arrivals_.push_back(head);
    if (owned) kept_.push_back(std::move(owned));
    changed_.notify_all();
  }

  // The record of this request and type, once it has arrived; null after the timeout.
  std::unique_ptr<Event> Await(std::uint32_t request_id, std::uint32_t type,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::unique_ptr<Event> found;
    changed_.wait_for(lock, timeout, [&] {
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        const RecordHead s = RecordHeadOf(it->get());
        if (s.request_id == request_id && s.type == type) {
          found = std::move(*it);
          kept_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  template <typename Record>
  std::unique_ptr<Record> AwaitAs(std::uint32_t request_id, std::uint32_t type) {
    return std::unique_ptr<Record>(static_cast<Record*>(Await(request_id, type).release()));
  }

  // True once a record of this request and type has arrived (kept or deleted).
  bool AwaitArrival(std::uint32_t request_id, std::uint32_t type,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const RecordHead& s : arrivals_)
        if (s.request_id == request_id && s.type == type) return true;
      return false;
    });
  }

  std::vector<RecordHead> Arrivals() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::vector<RecordHead>(arrivals_.begin(), arrivals_.end());
  }

 private:
  std::uint32_t delete_inside_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<RecordHead> arrivals_;
  std::deque<std::unique_ptr<Event>> kept_;
};

// SHA-1 over the SHA-1 digests of the check chunks, each chunk_pieces * piece_size
// bytes (the last one shorter).
inline FileHash KeyOfContent(const std::vector<std::uint8_t>& content, std::uint32_t piece_size,
                             std::uint32_t chunk_pieces) {
  const std::size_t chunk = static_cast<std::size_t>(piece_size) * chunk_pieces;
  std::vector<std::uint8_t> digests;
  for (std::size_t at = 0; at < content.size(); at += chunk) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_length = 0;
    const std::size_t n = std::min(chunk, content.size() - at);
    EVP_Digest(content.data() + at, n, md, &md_length, EVP_sha1(), nullptr);
    digests.insert(digests.end(), md, md + md_length);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_length = 0;
  EVP_Digest(digests.data(), digests.size(), md, &md_length, EVP_sha1(), nullptr);
  FileHash key{};
  std::memcpy(key.bytes, md, sizeof key.bytes);
  return key;
}

inline std::string Hex(const FileHash& key) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : key.bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

inline bool SameKey(const FileHash& a, const FileHash& b) {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

inline std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

inline SharedBuffer Slice(const std::vector<std::uint8_t>& content, std::size_t offset,
                          std::size_t length) {
  return SharedBuffer(new std::vector<std::uint8_t>(content.begin() + offset,
                                                    content.begin() + offset + length));
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/quorbel-e2e-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace host
