// A small host built against an installed Quorbel tree: it links the library, starts
// the module on a cache directory with the host helper's record sink, caches a small
// file whose key the helper computes, lists the cache and stops. It also holds the
// header's version against the package's (QUORBEL_PACKAGE_VERSION and
// QUORBEL_PACKAGE_INTERFACE, given by the build). Prints "consumer: ok (quorbel X.Y.Z,
// module interface N)" on success.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <quorbel/host/content_key.h>
#include <quorbel/host/record_sink.h>
#include <quorbel/quorbel.h>

namespace {

bool Run(IQuorbel* module, quorbel::host::RecordSink& sink, const char* cache_dir) {
  using namespace std::chrono_literals;
  if (module->SetCachePath(cache_dir) != 1 || module->Init(0, &sink, 0, 0) != 1) return false;
  auto content = boost::make_shared<std::vector<std::uint8_t>>(10000, 0x5a);
  FileHash key{};
  if (quorbel::host::ContentKey(content->data(), content->size(), 4096, 2, &key) !=
      quorbel::host::KeyStatus::kOk) {
    return false;
  }
  auto created = sink.WaitFor<CFileCreateEvent>(
      module->OpenCacheFile(&key, 10000, 4096, 2, std::string(), std::vector<FileHash>(), 1), 20s);
  if (created == nullptr || created->result != 1) return false;
  auto written = sink.WaitFor<CFileWriteEvent>(
      module->WriteCacheFile(&key, 0, 10000, content, 2), 20s);
  if (written == nullptr || written->result != 1) return false;
  if (sink.WaitForCompletion(key, 20s) == nullptr) return false;
  auto list = sink.WaitFor<CInfoListEvent>(module->GetFileList(3), 20s);
  return list != nullptr && list->result == 1 && list->entries.size() == 1;
}

}  // namespace

bool VersionsAgree() {
  const std::string numbers = std::to_string(QUORBEL_VERSION_MAJOR) + "." +
                              std::to_string(QUORBEL_VERSION_MINOR) + "." +
                              std::to_string(QUORBEL_VERSION_PATCH);
  if (numbers != QUORBEL_VERSION_STRING || numbers != QUORBEL_PACKAGE_VERSION ||
      MODULE_INTERFACE_VERSION != QUORBEL_PACKAGE_INTERFACE) {
    std::fprintf(stderr, "consumer: header %s (%s), interface %d; package %s, interface %d\n",
                 numbers.c_str(), QUORBEL_VERSION_STRING, MODULE_INTERFACE_VERSION,
                 QUORBEL_PACKAGE_VERSION, QUORBEL_PACKAGE_INTERFACE);
    return false;
  }
  return true;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer CACHE_DIR\n");
    return 2;
  }
  if (!VersionsAgree()) return 1;
  IQuorbel* module = nullptr;
  if (CreateModule(MODULE_INTERFACE_VERSION, &module) != 0) {
    std::fprintf(stderr, "consumer: CreateModule failed\n");
    return 1;
  }
  quorbel::host::RecordSink sink;
  int rc = Run(module, sink, argv[1]) ? 0 : 1;
  module->Uninit();
  if (DestroyModule(MODULE_INTERFACE_VERSION, module) != 0) rc = 1;
  if (rc == 0) {
    std::printf("consumer: ok (quorbel %s, module interface %d)\n", QUORBEL_VERSION_STRING,
                MODULE_INTERFACE_VERSION);
  } else {
    std::printf("consumer: failed\n");
  }
  return rc;
}
