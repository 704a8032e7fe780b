// resume: a download that survives a restart of its host.
//
//   resume LIBRARY CACHE_DIR
//
// Loads the library by path (quorbel::host::Library), as a host that does not link it
// does. The first session stores every other piece of a sample file and shuts down,
// as a host that is stopped halfway would. A second module, started afresh on the
// same directory, lists the cache, learns from the have bitmap which pieces are
// stored and writes only the rest, until the file completes. A third session reopens
// the complete file: it sends no EVENT_FILE_COMPLETE then, and its valid bitmap tells
// that it verified. Exits 0 when every step went as described.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <quorbel/host/content_key.h>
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

struct Sample {
  std::vector<std::uint8_t> content;
  FileHash key{};
};

bool Check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "resume: %s\n", what);
  return ok;
}

// One run of the host: a module of its own on the cache directory, stopped and
// destroyed at the end, as a process that exits would leave it.
class Session {
 public:
  Session(const quorbel::host::Library& library, const char* cache_dir) : library_(library) {
    std::string error;
    module_ = library_.CreateModule(&error);
    if (!Check(module_ != nullptr, error.c_str())) return;
    started_ = Check(module_->SetCachePath(cache_dir) == 1, "the cache directory cannot be used") &&
               Check(module_->Init(0, &sink_, 0, 0) == 1, "the worker did not start");
  }
  ~Session() {
    if (module_ == nullptr) return;
    sink_.Abandon();
    module_->Uninit();  // saves every open file's info file
    library_.DestroyModule(module_);
  }
  bool started() const { return started_; }
  IQuorbel* module() { return module_; }
  RecordSink& sink() { return sink_; }

 private:
  const quorbel::host::Library& library_;
  RecordSink sink_;
  IQuorbel* module_ = nullptr;
  bool started_ = false;
};

// Opens the sample and returns its have bitmap (empty on failure).
CBitmapFlags Open(Session& session, const Sample& sample) {
  auto opened = session.sink().WaitFor<CFileCreateEvent>(
      session.module()->OpenCacheFile(&sample.key, kFileSize, kPieceSize, kChunkPieces,
                                      std::string(), std::vector<FileHash>(), 0),
      10s);
  if (opened == nullptr || opened->result != 1) return CBitmapFlags();
  return opened->bitmap;
}

// Writes the listed pieces and waits for every answer.
bool Write(Session& session, const Sample& sample, const std::vector<std::uint32_t>& pieces) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t piece : pieces) {
    const auto begin = sample.content.begin() + piece * kPieceSize;
    ids.push_back(session.module()->WriteCacheFile(
        &sample.key, piece * kPieceSize, kPieceSize,
        boost::make_shared<std::vector<std::uint8_t>>(begin, begin + kPieceSize), piece));
  }
  for (std::uint32_t id : ids) {
    auto written = session.sink().WaitFor<CFileWriteEvent>(id, 10s);
    if (written == nullptr || written->result != 1) return false;
  }
  return true;
}

bool Run(const quorbel::host::Library& library, const char* cache_dir) {
  // New content on every run, so an earlier run's file in the same directory is
  // another key and does not get in the way.
  Sample sample;
  sample.content.resize(kFileSize);
  std::mt19937 random(std::random_device{}());
  for (std::uint8_t& byte : sample.content) byte = static_cast<std::uint8_t>(random());
  quorbel::host::ContentKey(sample.content.data(), kFileSize, kPieceSize, kChunkPieces,
                            &sample.key);

  {
    Session first(library, cache_dir);
    if (!first.started()) return false;
    CBitmapFlags have = Open(first, sample);
    if (!Check(have.bit_count == kPieces, "the first open failed")) return false;
    std::vector<std::uint32_t> even;
    for (std::uint32_t i = 0; i < kPieces; i += 2) {
      if (!have.TestBit(i)) even.push_back(i);
    }
    if (!Check(Write(first, sample, even), "a write of the first session failed")) return false;
    std::printf("first session: stored %zu of %u pieces, then stopped\n", even.size(), kPieces);
  }

  {
    Session second(library, cache_dir);
    if (!second.started()) return false;
    auto listed = second.sink().WaitFor<CInfoListEvent>(second.module()->GetFileList(0), 10s);
    if (!Check(listed != nullptr && !listed->entries.empty(), "the restarted cache lists nothing")) {
      return false;
    }
    CBitmapFlags have = Open(second, sample);
    if (!Check(have.bit_count == kPieces, "the second open failed")) return false;
    std::vector<std::uint32_t> rest;
    for (std::uint32_t i = 0; i < kPieces; ++i) {
      if (!have.TestBit(i)) rest.push_back(i);
    }
    if (!Check(rest.size() < kPieces, "nothing of the first session was kept") ||
        !Check(Write(second, sample, rest), "a write of the second session failed")) {
      return false;
    }
    auto complete = second.sink().WaitForCompletion(sample.key, 10s);
    if (!Check(complete != nullptr, "no EVENT_FILE_COMPLETE after the resume")) return false;
    std::printf("second session: %u pieces were stored, wrote the other %zu, complete\n",
                kPieces - static_cast<std::uint32_t>(rest.size()), rest.size());
  }

  Session third(library, cache_dir);
  if (!third.started()) return false;
  CBitmapFlags have = Open(third, sample);
  auto valid = third.sink().WaitFor<CInfoBitmapEvent>(
      third.module()->GetValidBitmap(&sample.key, 0), 10s);
  if (!Check(have.bit_count == kPieces && have.AllSet() && valid != nullptr &&
                 valid->bitmap.AllSet() && valid->bitmap.bit_count == kPieces,
             "the reopened file is not verified")) {
    return false;
  }
  // The reopened file was checked when it was opened; no completion record is sent.
  if (!Check(third.sink().WaitForCompletion(sample.key, 200ms) == nullptr,
             "a reopened complete file sent EVENT_FILE_COMPLETE")) {
    return false;
  }
  std::printf("third session: reopened, every piece valid, no completion record\n");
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
  const bool ok = Run(library, argv[2]);
  std::printf(ok ? "resume: ok\n" : "resume: failed\n");
  return ok ? 0 : 1;
}
