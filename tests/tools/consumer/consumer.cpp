// A minimal host: create the module, start it on a cache directory, list the cache and
// stop. Linked against the installed library; prints "consumer: ok" on success.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <quorbel/quorbel.h>

namespace {

class Sink final : public IEventSink {
 public:
  void OnEvent(Event* event) override {
    const std::uint32_t type = EventType(event);
    std::uint32_t result = 0;
    if (type == EVENT_INFO_LIST) result = static_cast<CInfoListEvent*>(event)->result;
    delete event;
    std::lock_guard<std::mutex> lock(mutex_);
    type_ = type;
    result_ = result;
    done_ = true;
    cv_.notify_all();
  }

  bool Wait(std::uint32_t* type, std::uint32_t* result) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [this] { return done_; })) return false;
    *type = type_;
    *result = result_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::uint32_t type_ = 0;
  std::uint32_t result_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer CACHE_DIR\n");
    return 2;
  }
  IQuorbel* module = nullptr;
  if (CreateModule(MODULE_INTERFACE_VERSION, &module) != 0) {
    std::fprintf(stderr, "consumer: CreateModule failed\n");
    return 1;
  }
  Sink sink;
  int rc = 1;
  std::uint32_t type = 0;
  std::uint32_t result = 0;
  if (module->SetCachePath(argv[1]) == 1 && module->Init(0, &sink, 0, 0) == 1 &&
      module->GetFileList(7) == 1 && sink.Wait(&type, &result) && type == EVENT_INFO_LIST &&
      result == 1) {
    rc = 0;
  }
  module->Uninit();
  if (DestroyModule(MODULE_INTERFACE_VERSION, module) != 0) rc = 1;
  std::printf(rc == 0 ? "consumer: ok\n" : "consumer: failed\n");
  return rc;
}
