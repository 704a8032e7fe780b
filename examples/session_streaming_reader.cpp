// session_streaming_reader: playing a file from its start while another thread
// downloads it, on the host helper's Session.
//
//   session_streaming_reader LIBRARY CACHE_DIR
//
// A download thread writes the pieces of a sample file through the session in the
// scattered order a swarm delivers them. Meanwhile the reader, on the main thread,
// consumes the file front to back in reads of three pieces, a player's buffer: before
// each it calls Session::WaitForPieces, which returns once those pieces are present. The
// wait is woken by the records of the writes that store the pieces, so the reader asks
// the cache nothing while it waits and never sleeps. Exits 0 when the streamed bytes
// equal the content and the content verified against its key.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include <quorbel/host/content_key.h>
#include <quorbel/host/session.h>

using namespace std::chrono_literals;
using quorbel::host::Session;
using quorbel::host::Status;

namespace {

constexpr std::uint32_t kPieceSize = 8 * 1024;
constexpr std::uint32_t kChunkPieces = 8;
constexpr std::uint32_t kPieces = 64;
constexpr std::uint32_t kFileSize = kPieces * kPieceSize - 100;  // the last piece short
constexpr std::uint32_t kReadPieces = 3;                          // pieces per read

bool Check(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "session_streaming_reader: %s: %s\n", what, s.ToString().c_str());
  }
  return s.ok();
}

bool Check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "session_streaming_reader: %s\n", what);
  return ok;
}

std::uint32_t PieceLength(std::uint32_t piece) {
  return std::min(kPieceSize, kFileSize - piece * kPieceSize);
}

// The download: every piece once, mostly forward, the pieces of each stretch of eight
// shuffled, the way a swarm tends to deliver them. Session::Write waits for each answer.
Status Download(Session& session, const FileHash& key, const std::vector<std::uint8_t>& content) {
  std::vector<std::uint32_t> order(kPieces);
  for (std::uint32_t i = 0; i < kPieces; ++i) order[i] = i;
  std::mt19937 random(11);
  for (std::uint32_t start = 0; start < kPieces; start += 8) {
    std::shuffle(order.begin() + start, order.begin() + std::min(start + 8, kPieces), random);
  }
  for (std::uint32_t piece : order) {
    const auto begin = content.begin() + piece * kPieceSize;
    Status s = session.Write(key, piece * kPieceSize, boost::make_shared<std::vector<std::uint8_t>>(
                                                          begin, begin + PieceLength(piece)));
    if (!s.ok()) return s;
  }
  return Status::OK();
}

bool Run(Session& session) {
  std::vector<std::uint8_t> content(kFileSize);
  std::mt19937 random(2028);
  for (std::uint8_t& byte : content) byte = static_cast<std::uint8_t>(random());
  FileHash key{};
  quorbel::host::ContentKey(content.data(), kFileSize, kPieceSize, kChunkPieces, &key);

  // Every run of the example streams from nothing: an earlier run's file goes (interface
  // 6; on interface 5, which has no delete, the reader finds it stored and reads it).
  const Status deleted = session.Delete(key);
  if (deleted.code() != Status::Code::kNotFound &&
      deleted.code() != Status::Code::kNotSupported && !Check(deleted, "delete")) {
    return false;
  }
  // WaitForPieces waits only on a file this session opened.
  if (!Check(session.OpenFile(key, {kFileSize, kPieceSize, kChunkPieces}), "open")) return false;

  Status downloaded;
  std::thread download([&] { downloaded = Download(session, key, content); });

  std::vector<std::uint8_t> streamed(kFileSize);
  std::uint32_t reads = 0;
  bool ok = true;
  for (std::uint32_t first = 0; first < kPieces && ok; first += kReadPieces) {
    const std::uint32_t count = std::min(kReadPieces, kPieces - first);
    // A minute: only a download that stopped keeps a reader waiting that long.
    ok = Check(session.WaitForPieces(key, first, count, 60s), "the pieces never arrived");
    if (!ok) break;
    const std::uint32_t offset = first * kPieceSize;
    const std::uint32_t length = std::min(count * kPieceSize, kFileSize - offset);
    std::uint32_t n = 0;
    ok = Check(session.ReadSync(key, offset, length, streamed.data() + offset, &n),
               "present pieces could not be read") &&
         Check(n == length, "a read came back short");
    ++reads;
  }
  download.join();
  if (!ok || !Check(downloaded, "the download failed") ||
      !Check(streamed == content, "the streamed bytes differ from the content")) {
    return false;
  }
  Session::Verdict verdict = Session::Verdict::kGone;
  if (!Check(session.WaitForVerdict(key, &verdict, 60s), "no verdict") ||
      !Check(verdict == Session::Verdict::kComplete, "the content did not verify")) {
    return false;
  }
  std::printf("streamed %zu bytes in %u reads, each once its pieces were there; verified\n",
              streamed.size(), reads);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: session_streaming_reader LIBRARY CACHE_DIR\n");
    return 2;
  }
  quorbel::host::SessionOptions options;
  options.library_paths = {argv[1]};
  options.cache_directory = argv[2];
  Session session;
  bool ok = Check(session.Open(options), "the session");
  if (ok) ok = Run(session);
  session.Close();
  std::printf(ok ? "session_streaming_reader: ok\n" : "session_streaming_reader: failed\n");
  return ok ? 0 : 1;
}
