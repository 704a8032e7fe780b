// The module object a host obtains from CreateModule: configuration, lifecycle and
// the request operations. The engine is the event center it owns; the module itself
// keeps only its copies of the configuration and the request-id counter.
//
// One class serves both interfaces: it is an IQuorbel6, and the interface it was
// created with (told to the event center) decides whether the records of interface 6
// are delivered. A host of interface 5 never reaches the operations past slot 19.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "center/event_center.h"
#include "module/cache_directory_lock.h"
#include "platform/platform.h"
#include "quorbel/quorbel.h"
#include "store/cache_directory/names.h"

namespace quorbel {

class CQuorbelModule final : public IQuorbel6 {
 public:
  // interface_version: MODULE_INTERFACE_VERSION or MODULE_INTERFACE_VERSION_6.
  explicit CQuorbelModule(int interface_version = MODULE_INTERFACE_VERSION);
  // Stops a module the host did not Uninit (so its files are saved), then tears down
  // the event center.
  ~CQuorbelModule() override;

  CQuorbelModule(const CQuorbelModule&) = delete;
  CQuorbelModule& operator=(const CQuorbelModule&) = delete;

  // Configuration and lifecycle.
  int Init(std::uint32_t first, IEventSink* sink, std::uint32_t third,
           std::uint32_t fourth) override;
  int Uninit() override;
  int ReservedA() override;
  int SetCachePath(const char* path) override;
  int SetCacheSize(std::uint32_t megabytes) override;
  std::string GetCachePath() override;
  std::uint32_t GetCacheSize() override;
  int ReservedB() override;
  int ReservedC(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                std::uint32_t) override;

  // Requests: each returns its id at once and posts a record for the worker.
  std::uint32_t OpenCacheFile(const FileHash* key, std::uint32_t file_size,
                              std::uint32_t piece_size, std::uint32_t chunk_pieces,
                              const std::string& host_string,
                              const std::vector<FileHash>& host_keys,
                              std::uint32_t context) override;
  std::uint32_t CloseCacheFile(const FileHash* key, std::uint32_t context) override;
  std::uint32_t ReadCacheFile(const FileHash* key, std::uint32_t offset, std::uint32_t length,
                              std::uint32_t context) override;
  std::uint32_t ReadCacheFileSync(const FileHash* key, std::uint32_t offset,
                                  std::uint32_t length, std::uint8_t* buffer) override;
  std::uint32_t WriteCacheFile(const FileHash* key, std::uint32_t offset, std::uint32_t length,
                               SharedBuffer buffer, std::uint32_t context) override;
  int ReservedD(std::uint32_t, std::uint32_t, std::uint32_t) override;
  std::uint32_t GetValidBitmap(const FileHash* key, std::uint32_t context) override;
  std::uint32_t GetHaveBitmap(const FileHash* key, std::uint32_t context) override;
  std::uint32_t GetFileList(std::uint32_t context) override;

  // Interface 6.
  std::uint32_t DeleteCacheFile(const FileHash* key, std::uint32_t context) override;
  std::uint32_t SaveCacheFile(const FileHash* key, std::uint32_t context) override;
  void GetLibraryVersion(std::uint32_t* major, std::uint32_t* minor,
                         std::uint32_t* patch) override;

  // The interface the module was created with.
  int interface_version() const { return interface_version_; }

  // For tests: the engine, and a way to reach the wrap of the id counter.
  CQuorbelEventCenter& CenterForTesting() { return *center_; }
  void SetNextRequestIdForTesting(std::uint32_t id) QB_EXCLUDES(lock_);

 private:
  // Takes this request's id under the module lock. The counter wraps past 0xffffffff
  // to 1: 0 is the answer for a request that was not posted.
  std::uint32_t TakeRequestId() QB_EXCLUDES(lock_);

  // Type, context and key of a keyed record (result stays 0 for the handler).
  template <typename Record>
  std::unique_ptr<Record> NewRecord(std::uint32_t type, std::uint32_t context,
                                    const FileHash& key);

  // Posts the record build() makes and returns its request id. The id is taken only
  // once nothing can fail any more, so a request refused for want of memory returns
  // 0, posts nothing and uses up no id.
  template <typename Build>
  std::uint32_t PostRecord(Build build) QB_EXCLUDES(lock_);

  const int interface_version_;

  // Init's arguments: stored, never read (the event center keeps its own sink).
  IEventSink* sink_ = nullptr;
  std::uint32_t first_value_ = 0;
  std::uint32_t third_value_ = 0;

  // The module owns the engine, but shares it with the worker thread: a worker that
  // Uninit gave up on (a host callback that outlasts the stop's budget) still runs in
  // it, and the last of the two to let go frees it.
  const std::shared_ptr<CQuorbelEventCenter> center_;

  // Written and read without a lock: the host does not call a setter concurrently
  // with Init or the getters. The event center's copies are set under its own lock.
  std::string cache_directory_;
  std::uint32_t cache_size_megabytes_ = cache_directory::kDefaultSizeLimitMegabytes;

  // The owner locks this module holds, and the cache directory's; the event center
  // shares them. Like the directory string, used only by SetCachePath and the
  // destructor, which the host calls one at a time; no lock of their own, so that
  // SetCachePath takes each of the center's locks alone.
  CCacheDirectoryLocks directory_locks_;
  std::shared_ptr<CCacheDirectoryLock> directory_lock_;

  // Guards the request-id counter and nothing else; held alone, for a few
  // instructions.
  platform::RecursiveLock lock_;
  std::uint32_t next_request_id_ QB_GUARDED_BY(lock_) = 1;
};

}  // namespace quorbel
