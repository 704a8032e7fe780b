// `quorbel serve`: the verified files of the cache over HTTP, read through the library
// (ReadCacheFileSync) on the connection threads.
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "cache_access.h"
#include "command_support.h"
#include "commands.h"
#include "exit_codes.h"
#include "http_server.h"
#include "output.h"
#include "survey.h"
#include "units.h"

namespace qbcli {

namespace {

// Reads one key through the session's module. It borrows the session, which has to outlive the
// reader, but keeps its own copy of the key, since the caller's may be gone by the time Read runs.
class CacheReader final : public ServedReader {
 public:
  CacheReader(Session& session, const FileHash& key) : session_(session), key_(key) {}
  bool Read(std::uint64_t offset, std::uint32_t length, std::uint8_t* out,
            const std::function<bool()>&) override {
    // A short count is a failure too: asked for 65536 bytes and given 4096, Read returns false.
    return session_.module()->ReadCacheFileSync(&key_, static_cast<std::uint32_t>(offset), length,
                                                out) == length;
  }

 private:
  Session& session_;
  const FileHash key_;
};

// What the cache held when the server started; the server is the cache's only user
// while it runs, so nothing changes it.
class CacheFiles final : public ServedFiles {
 public:
  CacheFiles(Session& session, const std::vector<CachedFile>& files) : session_(session) {
    for (const CachedFile& file : files) {
      ServedFile served;
      served.key = file.view.key;
      served.size = file.info ? file.info->file_size : 0;
      served.state = StateName(file.view.state);
      served.servable = file.view.state == FileState::kVerified && file.info.has_value();
      if (!served.servable) {
        served.why_not = KeyToText(served.key) + " is " + served.state + " (" +
                         std::to_string(file.view.present) + " of " +
                         std::to_string(file.view.pieces) +
                         " pieces present): only verified files are served";
      }
      // Keyed by the text form, which puts List in key order.
      files_[KeyToText(served.key)] = served;
    }
  }
  std::vector<ServedFile> List() override {
    std::vector<ServedFile> out;
    for (const auto& entry : files_) out.push_back(entry.second);
    return out;
  }
  // Only reads the map, which no method changes after construction, so connection threads need no
  // lock; the caller gets a copy.
  std::optional<ServedFile> Find(const FileHash& key) override {
    auto it = files_.find(KeyToText(key));
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  std::unique_ptr<ServedReader> Open(const FileHash& key, std::uint64_t) override {
    return std::make_unique<CacheReader>(session_, key);
  }

 private:
  Session& session_;
  std::map<std::string, ServedFile> files_;  // written before the server starts
};

}  // namespace

int RunServe(const GlobalOptions& global, const std::string& listen) {
  std::string host;
  std::uint16_t port = 0;
  std::string error;
  // Parsed before the session opens, so a bad address fails without touching the cache. An empty
  // listen means the loopback address, reachable from this machine only.
  if (!ParseListenAddress(listen.empty() ? "127.0.0.1" : listen, &host, &port, &error)) {
    PrintError("--listen: %s", error.c_str());
    return kExitUsage;
  }
  Session session;
  Cache cache;
  if (int rc = OpenCache(session, global, Access::kLook, &cache); rc != kExitOk) return rc;
  std::vector<CachedFile> files;
  if (cache.exists) {
    std::optional<Survey> survey = SurveyCache(session, cache.dir);
    if (!survey) return Interrupted(session);
    ReportDropped(survey->dropped);
    files = survey->files;
  }
  // Declared after the session and before the server: destruction runs backwards, so the server
  // goes first, then the files it points to, then the session they use.
  CacheFiles served(session, files);
  HttpServer server(&served);
  if (!server.Listen(host, port, &error)) {
    PrintError("cannot serve on %s: %s", listen.c_str(), error.c_str());
    return kExitListen;
  }
  std::size_t verified = 0;
  for (const ServedFile& file : served.List()) verified += file.servable ? 1 : 0;
  server.Start();
  PrintNote("serving %s of %s at %s/ (Ctrl-C stops)", Count(verified, "verified file", "verified files").c_str(),
            cache.dir.c_str(), server.BaseUrl().c_str());
  std::printf("%s/\n", server.BaseUrl().c_str());
  // stdout is usually fully buffered when it is a pipe, and the process now stays in the loop;
  // without the flush a script waiting for the address would not get it.
  std::fflush(stdout);
  while (!g_interrupted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The server stops first because its connection threads read through the session.
  server.Stop(true);
  session.Stop();
  PrintNote("stopped serving");
  return kExitOk;
}

}  // namespace qbcli
