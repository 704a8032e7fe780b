// A whole host session on one cache directory, for a host that wants the library's
// requests as calls that return a Status: the library loaded, the module created
// (interface 6 where the library speaks it, else 5), the cache directory taken with
// the size limit stored with it, and the records kept and waited for.
//
//   quorbel::host::Session session;
//   quorbel::host::SessionOptions options;
//   options.cache_directory = "/home/me/.cache/quorbel";
//   Status s = session.Open(options);               // library, module, directory, limit
//   if (!s.ok()) { report(s.ToString()); return; }
//   s = session.OpenFile(key, {file_size, piece_size, chunk_pieces});
//   s = session.Write(key, offset, piece);          // from any thread, as pieces arrive
//   s = session.WaitForPieces(key, first, count);   // a reader waits for a range
//   Session::Verdict verdict;
//   s = session.WaitForVerdict(key, &verdict);      // complete, mismatch, or gone
//   session.Close();                                // or the destructor
//
// Every operation may be called from any host thread, several at once, between Open
// and Close. Each request operation posts one request and waits for its answer; a
// failure comes back as a Status naming the reason the library gave (interface 6), or
// kFailed when it gave none (interface 5: set QUORBEL_LOG=stderr to see it).
//
// What a module of interface 5 lacks, the session says, or makes up for: Delete and
// LibraryVersion answer kNotSupported, Save closes the file (which saves it too; its
// next request reopens it), and WaitForVerdict learns the verdict from a request
// posted after the last write instead of from the records of interface 6 (see there).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorbel/host/library.h"
#include "quorbel/host/record_sink.h"
#include "quorbel/host/status.h"
#include "quorbel/quorbel.h"

namespace quorbel::host {

struct SessionOptions {
  // The library files to try, in order; empty: LibraryFileName(), found the loader's
  // way.
  std::vector<std::string> library_paths;
  std::string cache_directory;
  // The size limit for this session, in MiB. Unset: the limit stored with the cache
  // directory (cache_settings.h), so that every host of a directory keeps the same
  // one, else the library's default of 600 MiB.
  std::optional<std::uint32_t> size_limit_megabytes;
  // Ask for interface 6 (falling back to 5 when the library does not speak it); false
  // asks for interface 5 alone.
  bool interface_6 = true;
  // Keep every record in sink() (for Next), not only the answers and failure records:
  // completions, failed checks and evictions too, for a host that reads them itself.
  // They feed the waits and TakeEvictions all the same.
  bool deliver_every_record = false;
};

class Session {
 public:
  // A wait without a time limit.
  static constexpr std::chrono::milliseconds kForever = RecordSink::kForever;

  // The three sizes a file is opened with.
  struct Layout {
    std::uint32_t file_size = 0;
    std::uint32_t piece_size = 0;
    std::uint32_t chunk_pieces = 0;
    bool operator==(const Layout& other) const {
      return file_size == other.file_size && piece_size == other.piece_size &&
             chunk_pieces == other.chunk_pieces;
    }
    bool operator!=(const Layout& other) const { return !(*this == other); }
    // file_size / piece_size rounded up (0 when piece_size is 0).
    std::uint32_t PieceCount() const;
  };

  enum class Verdict {
    kComplete,  // every piece present and the content matches the key
    kMismatch,  // every piece present and the content does not match
    kGone,      // the file was evicted or deleted (or is not stored at all)
  };

  // One eviction by the size limit (interface 6 only).
  struct Eviction {
    FileHash key{};
    std::uint32_t file_size = 0;
    std::int64_t last_use = 0;
    std::uint64_t size_limit = 0;
  };

  Session();
  // Closes the session.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Loads the library, creates the module, sets the cache directory (kInUse naming the
  // process that holds it, when another does) and the size limit, and starts the
  // worker. On failure nothing stays open. A session open before is closed first.
  Status Open(const SessionOptions& options);
  // Ends every wait (kAborted), stops the module (Uninit: every file saved), destroys
  // it and unloads the library. Records taken from sink() must be gone before.
  void Close();
  bool IsOpen() const;

  // 6, or 5 when the library does not speak 6 (or 6 was not asked for); 0 while closed.
  int interface_version() const;
  // Empty on interface 6; else what the session runs without, and why.
  const std::string& interface_note() const;
  const std::string& library_path() const;
  const std::string& cache_directory() const;
  // The limit set at Open, in MiB, and whether it came from the options, the cache
  // directory's settings or the library's default.
  std::uint32_t size_limit_megabytes() const;
  enum class LimitSource { kDefault, kStored, kOption };
  LimitSource limit_source() const;

  // The module, for what the session does not wrap. Requests posted on it directly are
  // answered into sink(), where they stay until taken; their records still feed
  // WaitForPieces and WaitForVerdict.
  IQuorbel* module() const;
  // The module as an IQuorbel6; null on interface 5.
  IQuorbel6* module6() const;
  RecordSink& sink();

  // Every wait ends (kAborted) once *flag is true; for a flag a signal handler sets.
  void SetCancelFlag(const std::atomic<bool>* flag);

  // The loaded library's own version (interface 6; kNotSupported on 5).
  Status LibraryVersion(std::uint32_t* major, std::uint32_t* minor, std::uint32_t* patch) const;

  // Opens (creates or reopens) key's file. A file the library already holds in another
  // layout is used as it is: *held (when given) then receives that layout, and stays
  // empty when the layouts agree. have (when given) receives the pieces present.
  Status OpenFile(const FileHash& key, const Layout& layout, std::optional<Layout>* held = nullptr,
                  CBitmapFlags* have = nullptr);
  // Stores bytes (all of them) at offset: a whole piece, or the file's last piece.
  Status Write(const FileHash& key, std::uint32_t offset, SharedBuffer bytes);
  // Copies the bytes at offset, as far as the pieces are present and at most length,
  // into buffer, on the calling thread; *read gets the count. kNotPresent when not a
  // byte is there, kNotFound without a file.
  Status ReadSync(const FileHash& key, std::uint32_t offset, std::uint32_t length,
                  std::uint8_t* buffer, std::uint32_t* read);
  // Saves the file without closing it (interface 6); on interface 5 closes it, which
  // saves it too.
  Status Save(const FileHash& key);
  // Closes the file's data file after saving it; the file stays in the cache.
  Status CloseFile(const FileHash& key);
  // Removes the file from the cache (interface 6; kNotSupported on 5).
  Status Delete(const FileHash& key);

  // Waits until the pieces first to first + count - 1 of key's file are all present,
  // woken by the records of the writes that store them (no polling). OK then; kNotFound
  // once the file is evicted or deleted (interface 6 tells it); kRefused for a file this
  // session has not opened or a range past its last piece.
  Status WaitForPieces(const FileHash& key, std::uint32_t first, std::uint32_t count,
                       std::chrono::milliseconds timeout = kForever);

  // Waits for the verdict on key's content: once every piece is present, whether it
  // matched its key, or that the file went. On interface 6 the records say it
  // (EVENT_FILE_COMPLETE, EVENT_CHECK_FAILED, EVENT_FILE_EVICTED, a delete). Otherwise,
  // and for a file that was complete before any write of this session, a request is
  // posted once every piece is present: the completion of a write is delivered right
  // after that write's record and before the record of any request posted later, so
  // when the answer of that later request arrives, no completion means no match (its
  // answer, the valid bitmap, says it as well; an answer 0 means the file is gone).
  // Pieces that never arrive: kTimedOut after timeout.
  Status WaitForVerdict(const FileHash& key, Verdict* verdict,
                        std::chrono::milliseconds timeout = kForever);

  // The evictions the records told since the last call, in order (interface 6).
  std::vector<Eviction> TakeEvictions();

 private:
  struct State;
  class Tap;
  Status Answer(std::uint32_t request_id, const char* what, const FileHash& key,
                std::unique_ptr<Event>* record);

  Library library_;
  RecordSink sink_;
  std::unique_ptr<State> state_;
  std::unique_ptr<Tap> tap_;
  IQuorbel* module_ = nullptr;
  int version_ = 0;
  std::string note_;
  std::string directory_;
  std::uint32_t limit_megabytes_ = 0;
  LimitSource limit_source_ = LimitSource::kDefault;
};

}  // namespace quorbel::host
