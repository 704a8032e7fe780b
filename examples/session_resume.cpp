// session_resume: a download on the host helper's Session that survives a SIGKILL.
//
//   session_resume LIBRARY CACHE_DIR
//
// quorbel::host::Session loads the library by path, creates the module at interface 6
// (or at 5, saying what it lacks), takes the cache directory with the size limit stored
// with it, and answers every call with a Status. The first run of the host, a child
// process, writes the first half of a sample file, saves it with Session::Save (the file
// stays open), writes a few pieces more and is killed with SIGKILL: no close, no Uninit.
// The second run, a fresh Session on the same directory, opens the file, finds every
// piece the save covered, writes the others from two threads and waits for the verdict.
// Exits 0 when every step went as described. POSIX (fork, SIGKILL).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include <quorbel/host/content_key.h>
#include <quorbel/host/key_text.h>
#include <quorbel/host/session.h>

using namespace std::chrono_literals;
using quorbel::host::Session;
using quorbel::host::Status;

namespace {

constexpr std::uint32_t kPieceSize = 16 * 1024;
constexpr std::uint32_t kChunkPieces = 4;
constexpr std::uint32_t kPieces = 24;
constexpr std::uint32_t kFileSize = kPieces * kPieceSize;
constexpr std::uint32_t kSavedPieces = kPieces / 2;  // written, then saved
constexpr std::uint32_t kUnsavedPieces = 4;          // written after the save

const Session::Layout kLayout{kFileSize, kPieceSize, kChunkPieces};

// Prints what failed, with the reason the library gave, when s is not OK.
bool Check(const Status& s, const char* what) {
  if (!s.ok()) std::fprintf(stderr, "session_resume: %s: %s\n", what, s.ToString().c_str());
  return s.ok();
}

bool Check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "session_resume: %s\n", what);
  return ok;
}

struct Sample {
  std::vector<std::uint8_t> content;
  FileHash key{};

  SharedBuffer Piece(std::uint32_t piece) const {
    const auto begin = content.begin() + piece * kPieceSize;
    return boost::make_shared<std::vector<std::uint8_t>>(begin, begin + kPieceSize);
  }
};

Sample MakeSample() {
  Sample sample;
  sample.content.resize(kFileSize);
  std::mt19937 random(2027);
  for (std::uint8_t& byte : sample.content) byte = static_cast<std::uint8_t>(random());
  quorbel::host::ContentKey(sample.content.data(), kFileSize, kPieceSize, kChunkPieces,
                            &sample.key);
  return sample;
}

// A session on the cache directory, with the library loaded from library_path.
Status OpenSession(Session& session, const char* library_path, const char* cache_dir) {
  quorbel::host::SessionOptions options;
  options.library_paths = {library_path};
  options.cache_directory = cache_dir;
  Status s = session.Open(options);
  if (s.ok() && !session.interface_note().empty()) {
    std::printf("note: %s\n", session.interface_note().c_str());
  }
  return s;
}

// Stores the pieces first to first + count - 1, each answered before the next is sent.
Status WritePieces(Session& session, const Sample& sample, std::uint32_t first,
                   std::uint32_t count) {
  for (std::uint32_t piece = first; piece < first + count; ++piece) {
    Status s = session.Write(sample.key, piece * kPieceSize, sample.Piece(piece));
    if (!s.ok()) return s;
  }
  return Status::OK();
}

// The first run, in a child process. Save is interface 6's SaveCacheFile: the data file
// synced first, then the info file replaced, and the file left open; once it answers OK
// every piece written before it survives a kill. (On interface 5 the session closes the
// file instead, which saves it too.) The pieces written after it are in the data file,
// but no info file names them yet: the worker's own save would, within 5 seconds, and
// the kill comes before.
[[noreturn]] void FirstRunKilled(const char* library_path, const char* cache_dir,
                                 const Sample& sample) {
  Session session;
  if (!Check(OpenSession(session, library_path, cache_dir), "the first run's session")) _exit(1);
  std::uint32_t major = 0, minor = 0, patch = 0;
  if (session.LibraryVersion(&major, &minor, &patch).ok()) {
    std::printf("first run: library %u.%u.%u on interface %d\n", major, minor, patch,
                session.interface_version());
  }
  // Every run of the example starts from nothing: an earlier run's file goes. Interface 5
  // has no delete (kNotSupported); the run then resumes what is stored.
  const Status deleted = session.Delete(sample.key);
  if (deleted.code() != Status::Code::kNotFound &&
      deleted.code() != Status::Code::kNotSupported && !Check(deleted, "delete")) {
    _exit(1);
  }
  if (!Check(session.OpenFile(sample.key, kLayout), "the first open") ||
      !Check(WritePieces(session, sample, 0, kSavedPieces), "a write of the first run") ||
      !Check(session.Save(sample.key), "the save") ||
      !Check(WritePieces(session, sample, kSavedPieces, kUnsavedPieces),
             "a write of the first run")) {
    _exit(1);
  }
  std::printf("first run: wrote %u pieces, saved, wrote %u more; SIGKILL\n", kSavedPieces,
              kUnsavedPieces);
  std::fflush(stdout);
  raise(SIGKILL);  // no destructor, no Uninit and no close runs after this
  _exit(1);
}

// The second run: a fresh session on the directory (the OS let go of the killed run's
// lock with its process). OpenFile answers with the pieces stored; every piece of the
// save is among them, and the pieces written after it may be too, had the worker saved
// them first. The rest is written from two threads at once: any thread may call the
// session.
bool Resume(Session& session, const Sample& sample) {
  CBitmapFlags have;
  if (!Check(session.OpenFile(sample.key, kLayout, nullptr, &have), "the second open") ||
      !Check(have.bit_count == kPieces, "the file has another layout")) {
    return false;
  }
  std::vector<std::uint32_t> missing;
  for (std::uint32_t piece = 0; piece < kPieces; ++piece) {
    if (!Check(have.TestBit(piece) || piece >= kSavedPieces, "a piece the save covered is lost")) {
      return false;
    }
    if (!have.TestBit(piece)) missing.push_back(piece);
  }
  std::printf("second run: %u pieces were stored, writing the other %zu\n",
              kPieces - static_cast<std::uint32_t>(missing.size()), missing.size());

  // Two writers, each with every other missing piece.
  Status results[2];
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (std::size_t i = w; i < missing.size() && results[w].ok(); i += 2) {
        results[w] = session.Write(sample.key, missing[i] * kPieceSize, sample.Piece(missing[i]));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  if (!Check(results[0], "a write of the second run") ||
      !Check(results[1], "a write of the second run")) {
    return false;
  }

  // Interface 6 tells the verdict by a record (EVENT_FILE_COMPLETE or EVENT_CHECK_FAILED);
  // on interface 5 the session asks by a request posted after the last write. A minute:
  // only a cache that stopped answering takes that long.
  Session::Verdict verdict = Session::Verdict::kGone;
  if (!Check(session.WaitForVerdict(sample.key, &verdict, 60s), "no verdict")) return false;
  if (!Check(verdict == Session::Verdict::kComplete, "the resumed file did not verify")) {
    return false;
  }
  std::printf("second run: complete, verified against %s\n",
              quorbel::host::KeyToText(sample.key).c_str());
  return true;
}

}  // namespace

// Nothing of the library is loaded, and no other thread runs, when the process forks:
// each run's Session loads the library in its own process.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: session_resume LIBRARY CACHE_DIR\n");
    return 2;
  }
  const char* library_path = argv[1];
  const char* cache_dir = argv[2];
  const Sample sample = MakeSample();
  std::fflush(stdout);

  const pid_t child = fork();
  if (!Check(child >= 0, "fork failed")) return 1;
  if (child == 0) FirstRunKilled(library_path, cache_dir, sample);
  int status = 0;
  bool ok = Check(waitpid(child, &status, 0) == child && WIFSIGNALED(status) &&
                      WTERMSIG(status) == SIGKILL,
                  "the first run ended otherwise than by SIGKILL");
  if (ok) {
    Session session;
    ok = Check(OpenSession(session, library_path, cache_dir), "the second run's session") &&
         Resume(session, sample);
    session.Close();  // stops the module (every file saved) and unloads the library
  }
  std::printf(ok ? "session_resume: ok\n" : "session_resume: failed\n");
  return ok ? 0 : 1;
}
