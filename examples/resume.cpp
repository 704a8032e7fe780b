// resume: a download that survives a SIGKILL of its host, with no save of its own.
//
//   resume LIBRARY CACHE_DIR
//
// Loads the library by path (quorbel::host::Library), as a host that does not link it
// does. The first run of the host, a child process, stores the even pieces of a sample
// file and is killed with SIGKILL: it never closes the file, never stops the module.
// The cache saved what it had been told on its own. The second run, a fresh module on
// the same directory, learns from the have bitmap which pieces are stored, writes only
// the others, and learns from a request posted after its last write that the file
// verified. Exits 0 when every step went as described. POSIX (fork, SIGKILL).
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include <quorbel/host/cache_directory.h>
#include <quorbel/host/content_key.h>
#include <quorbel/host/key_text.h>
#include <quorbel/host/library.h>
#include <quorbel/host/record_sink.h>
#include <quorbel/quorbel.h>

using namespace std::chrono_literals;
using quorbel::host::RecordSink;

namespace {

constexpr std::uint32_t kPieceSize = 32 * 1024;
constexpr std::uint32_t kChunkPieces = 2;
constexpr std::uint32_t kPieces = 20;
constexpr std::uint32_t kFileSize = kPieces * kPieceSize;

bool Check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "resume: %s\n", what);
  return ok;
}

struct Sample {
  std::vector<std::uint8_t> content;
  FileHash key{};
};

// A sample whose key the cache directory holds no file of, so that every run starts
// from nothing: the first seed, counting from 0, that gives such a key. The host
// helper reads the directory's names by the library's rules, without a module.
Sample FreshSample(const char* cache_dir) {
  std::vector<quorbel::host::StoredKey> stored;
  std::string error;
  quorbel::host::ListStoredKeys(cache_dir, &stored, &error);  // none when it is missing
  for (std::uint32_t seed = 0;; ++seed) {
    Sample sample;
    sample.content.resize(kFileSize);
    std::mt19937 random(seed);
    for (std::uint8_t& byte : sample.content) byte = static_cast<std::uint8_t>(random());
    quorbel::host::ContentKey(sample.content.data(), kFileSize, kPieceSize, kChunkPieces,
                              &sample.key);
    if (std::none_of(stored.begin(), stored.end(), [&](const quorbel::host::StoredKey& s) {
          return quorbel::host::SameKey(s.key, sample.key);
        })) {
      return sample;
    }
  }
}

// One run of the host: a module of its own on the cache directory.
struct Host {
  IQuorbel* module = nullptr;
  RecordSink sink;

  bool Start(const quorbel::host::Library& library, const char* cache_dir) {
    std::string error;
    module = library.CreateModule(&error);
    return Check(module != nullptr, error.c_str()) &&
           Check(module->SetCachePath(cache_dir) == 1, "the cache directory cannot be used") &&
           Check(module->Init(0, &sink, 0, 0) == 1, "the worker did not start");
  }

  // Opens the sample: its have bitmap, or one of 0 bits on failure.
  CBitmapFlags Open(const Sample& sample) {
    auto opened = sink.WaitFor<CFileCreateEvent>(
        module->OpenCacheFile(&sample.key, kFileSize, kPieceSize, kChunkPieces, std::string(),
                              std::vector<FileHash>(), 0),
        10s);
    if (opened == nullptr || opened->result != 1) return CBitmapFlags();
    return opened->bitmap;
  }

  // Writes the pieces and waits for every answer.
  bool Write(const Sample& sample, const std::vector<std::uint32_t>& pieces) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t piece : pieces) {
      const auto begin = sample.content.begin() + piece * kPieceSize;
      ids.push_back(module->WriteCacheFile(
          &sample.key, piece * kPieceSize, kPieceSize,
          boost::make_shared<std::vector<std::uint8_t>>(begin, begin + kPieceSize), piece));
    }
    for (std::uint32_t id : ids) {
      auto written = sink.WaitFor<CFileWriteEvent>(id, 10s);
      if (written == nullptr || written->result != 1) return false;
    }
    return true;
  }
};

std::vector<char> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first run, in a child process. It stores the even pieces and makes no save of its
// own: no CloseCacheFile, no Uninit. The cache saves a file with pieces written since
// its last save at the latest 5 seconds after the first of them; 1 second here
// (QUORBEL_SAVE_SECONDS, read at Init) keeps the example short.
//
// A real kill comes at any moment; this one waits for a save, so that the example knows
// which pieces must be there afterwards. Each save replaces the info file, so the run
// looks at it before the last even piece is written: once the file differs from what it
// saw, a save made after every other even piece was answered is on disk.
[[noreturn]] void FirstRunKilled(const quorbel::host::Library& library, const char* cache_dir,
                                 const Sample& sample) {
  setenv("QUORBEL_SAVE_SECONDS", "1", 1);
  Host host;
  if (!host.Start(library, cache_dir)) _exit(1);
  if (!Check(host.Open(sample).bit_count == kPieces, "the first open failed")) _exit(1);
  std::vector<std::uint32_t> even;
  for (std::uint32_t i = 0; i + 2 < kPieces; i += 2) even.push_back(i);
  if (!Check(host.Write(sample, even), "a write of the first run failed")) _exit(1);
  const std::string info = quorbel::host::InfoFilePath(cache_dir, sample.key);
  const std::vector<char> seen = ReadWhole(info);
  if (!Check(host.Write(sample, {kPieces - 2}), "a write of the first run failed")) _exit(1);
  // A minute: only a cache that never saves takes that long.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ReadWhole(info) == seen) {
    if (!Check(std::chrono::steady_clock::now() < deadline, "the cache never saved")) _exit(1);
    std::this_thread::sleep_for(10ms);
  }
  std::printf("first run: wrote %u even pieces, the cache saved them; SIGKILL\n", kPieces / 2);
  std::fflush(stdout);
  raise(SIGKILL);  // no destructor, no Uninit, no close runs after this
  _exit(1);
}

// The second run: a fresh module on the directory (the OS let go of the killed run's
// lock with its process). It resumes from what the cache saved.
bool Resume(Host& host, const Sample& sample) {
  // Files left by an earlier run count against the size limit from their first list.
  auto listed = host.sink.WaitFor<CInfoListEvent>(host.module->GetFileList(0), 10s);
  if (!Check(listed != nullptr, "no answer to GetFileList")) return false;
  const CBitmapFlags have = host.Open(sample);
  if (!Check(have.bit_count == kPieces, "the second open failed")) return false;
  std::vector<std::uint32_t> missing;
  for (std::uint32_t i = 0; i < kPieces; ++i) {
    // Each even piece answered before the save that the first run waited for.
    const bool saved = i % 2 == 0 && i + 2 < kPieces;
    if (!Check(have.TestBit(i) || !saved, "a piece the cache had saved was lost")) return false;
    if (!have.TestBit(i)) missing.push_back(i);
  }
  std::printf("second run: %zu pieces were stored, writing the other %zu\n",
              kPieces - missing.size(), missing.size());
  if (!Check(host.Write(sample, missing), "a write of the second run failed")) return false;

  // The completion, when there is one, comes right after the record of the write that
  // completed the file and before the record of any request posted later. So once the
  // answer of a request posted after the last write is in, the completion is in the
  // sink already, or the content did not match its key.
  auto valid = host.sink.WaitFor<CInfoBitmapEvent>(
      host.module->GetValidBitmap(&sample.key, 0), 10s);
  auto complete = host.sink.WaitForCompletion(sample.key, 0ms);
  if (!Check(valid != nullptr && valid->bitmap.AllSet() && complete != nullptr,
             "the resumed file did not verify")) {
    return false;
  }
  std::printf("second run: complete after request %u (piece %u)\n", complete->request_id,
              complete->context);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: resume LIBRARY CACHE_DIR\n");
    return 2;
  }
  quorbel::host::Library library;
  std::string error;
  if (!library.Open(argv[1], &error)) {
    std::fprintf(stderr, "resume: %s\n", error.c_str());
    return 1;
  }
  const char* cache_dir = argv[2];
  const Sample sample = FreshSample(cache_dir);
  std::printf("key %s\n", quorbel::host::KeyToText(sample.key).c_str());
  std::fflush(stdout);

  const pid_t child = fork();
  if (!Check(child >= 0, "fork failed")) return 1;
  if (child == 0) FirstRunKilled(library, cache_dir, sample);
  int status = 0;
  bool ok = Check(waitpid(child, &status, 0) == child && WIFSIGNALED(status) &&
                      WTERMSIG(status) == SIGKILL,
                  "the first run ended otherwise than by SIGKILL");
  if (ok) {
    Host host;
    ok = host.Start(library, cache_dir) && Resume(host, sample);
    host.sink.Abandon();
    if (host.module != nullptr) {
      host.module->Uninit();
      library.DestroyModule(host.module);
    }
  }
  std::printf(ok ? "resume: ok\n" : "resume: failed\n");
  return ok ? 0 : 1;
}
