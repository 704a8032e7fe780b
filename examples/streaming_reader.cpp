// streaming_reader: reading a file from its start while it is still downloading.
//
//   streaming_reader CACHE_DIR
//
// A download thread writes the pieces of a sample file in the scattered order a swarm
// delivers them, a few milliseconds apart. Meanwhile the reader, on the main thread,
// consumes the file front to back: before each piece it asks the have bitmap, and
// while the piece is not there it waits and asks again; a present piece is read with
// ReadCacheFileSync. Both threads wait on the same RecordSink, each for its own
// records. Exits 0 when the streamed bytes equal the content and the file completed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include <quorbel/host/content_key.h>
#include <quorbel/host/record_sink.h>
#include <quorbel/quorbel.h>

using namespace std::chrono_literals;
using quorbel::host::RecordSink;

namespace {

constexpr std::uint32_t kPieceSize = 8 * 1024;
constexpr std::uint32_t kChunkPieces = 8;
constexpr std::uint32_t kPieces = 64;
constexpr std::uint32_t kFileSize = kPieces * kPieceSize - 100;  // the last piece short

bool Check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "streaming_reader: %s\n", what);
  return ok;
}

std::uint32_t PieceLength(std::uint32_t piece) {
  return std::min(kPieceSize, kFileSize - piece * kPieceSize);
}

// The download: every piece once, in an order that is mostly forward with the pieces
// of each stretch of eight shuffled, the way a swarm tends to deliver them.
bool Download(IQuorbel* module, RecordSink& sink, const FileHash& key,
              const std::vector<std::uint8_t>& content) {
  std::vector<std::uint32_t> order(kPieces);
  for (std::uint32_t i = 0; i < kPieces; ++i) order[i] = i;
  std::mt19937 random(std::random_device{}());
  for (std::uint32_t start = 0; start < kPieces; start += 8) {
    std::shuffle(order.begin() + start, order.begin() + std::min(start + 8, kPieces), random);
  }
  for (std::uint32_t piece : order) {
    std::this_thread::sleep_for(3ms);
    const auto begin = content.begin() + piece * kPieceSize;
    auto bytes = boost::make_shared<std::vector<std::uint8_t>>(begin, begin + PieceLength(piece));
    auto written = sink.WaitFor<CFileWriteEvent>(
        module->WriteCacheFile(&key, piece * kPieceSize, PieceLength(piece), bytes, piece), 10s);
    if (written == nullptr || written->result != 1) return false;
  }
  return true;
}

// Waits until the have bitmap shows piece; false after ten seconds without it.
bool WaitForPiece(IQuorbel* module, RecordSink& sink, const FileHash& key,
                  std::uint32_t piece, std::uint32_t* polls) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto have = sink.WaitFor<CInfoBitmapEvent>(module->GetHaveBitmap(&key, 0), 10s);
    if (have == nullptr || have->result != 1 || have->bitmap.bit_count != kPieces) return false;
    if (have->bitmap.TestBit(piece)) return true;
    ++*polls;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

bool Run(IQuorbel* module, RecordSink& sink, const char* cache_dir) {
  if (!Check(module->SetCachePath(cache_dir) == 1, "the cache directory cannot be used") ||
      !Check(module->Init(0, &sink, 0, 0) == 1, "the worker did not start")) {
    return false;
  }
  std::vector<std::uint8_t> content(kFileSize);
  std::mt19937 random(std::random_device{}());
  for (std::uint8_t& byte : content) byte = static_cast<std::uint8_t>(random());
  FileHash key{};
  quorbel::host::ContentKey(content.data(), kFileSize, kPieceSize, kChunkPieces, &key);
  auto opened = sink.WaitFor<CFileCreateEvent>(
      module->OpenCacheFile(&key, kFileSize, kPieceSize, kChunkPieces, std::string(),
                            std::vector<FileHash>(), 0),
      10s);
  if (!Check(opened != nullptr && opened->result == 1 && opened->bitmap.bit_count == kPieces,
             "OpenCacheFile failed")) {
    return false;
  }

  bool downloaded = false;
  std::thread download([&] { downloaded = Download(module, sink, key, content); });

  std::vector<std::uint8_t> streamed;
  std::vector<std::uint8_t> piece_bytes(kPieceSize);
  std::uint32_t polls = 0;
  bool ok = true;
  for (std::uint32_t piece = 0; piece < kPieces && ok; ++piece) {
    ok = Check(WaitForPiece(module, sink, key, piece, &polls), "a piece never arrived");
    if (!ok) break;
    const std::uint32_t n = module->ReadCacheFileSync(&key, piece * kPieceSize,
                                                      PieceLength(piece), piece_bytes.data());
    ok = Check(n == PieceLength(piece), "a present piece could not be read");
    streamed.insert(streamed.end(), piece_bytes.begin(), piece_bytes.begin() + n);
  }
  download.join();
  if (!ok || !Check(downloaded, "the download failed") ||
      !Check(streamed == content, "the streamed bytes differ from the content")) {
    return false;
  }
  auto complete = sink.WaitForCompletion(key, 10s);
  if (!Check(complete != nullptr, "no EVENT_FILE_COMPLETE")) return false;
  std::printf("streamed %zu bytes while they arrived; waited for a missing piece %u time(s)\n",
              streamed.size(), polls);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: streaming_reader CACHE_DIR\n");
    return 2;
  }
  IQuorbel* module = nullptr;
  if (CreateModule(MODULE_INTERFACE_VERSION, &module) != 0) {
    std::fprintf(stderr, "streaming_reader: CreateModule failed\n");
    return 1;
  }
  RecordSink sink;
  const bool ok = Run(module, sink, argv[1]);
  sink.Abandon();
  module->Uninit();
  DestroyModule(MODULE_INTERFACE_VERSION, module);
  std::printf(ok ? "streaming_reader: ok\n" : "streaming_reader: failed\n");
  return ok ? 0 : 1;
}
