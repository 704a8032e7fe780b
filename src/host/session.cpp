/*
 * Runs one cache module from a loaded library and turns its asynchronous records into blocking
 * calls that return a Status. A request gives an id; the module's worker hands records to the tap,
 * which first updates the board of the file concerned and then passes answers to the record sink,
 * where Answer waits for that id. Waits for pieces or a verdict sleep on the boards instead.
 * Boards, evictions and the abandoned flag share one mutex. Requests need a successful Open; Close
 * ends the waits, then stops the module, then unloads the library.
 */
#include "quorbel/host/session.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "host/host_mutex.h"
#include "quorbel/host/cache_directory.h"
#include "quorbel/host/cache_owner.h"
#include "quorbel/host/cache_settings.h"
#include "quorbel/host/key_text.h"

namespace quorbel::host {

namespace {

// Orders keys by their raw bytes, compared as unsigned values, so two keys share a board exactly
// when all their bytes match.
struct KeyLess {
  bool operator()(const FileHash& a, const FileHash& b) const {
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) < 0;
  }
};

// Cancel flags are looked at this often while a wait sleeps.
constexpr std::chrono::milliseconds kCancelPoll(20);

using Clock = std::chrono::steady_clock;

// The steady clock is used so that a change of the system time does not move a deadline. The
// clock's maximum stands for "no deadline", which Remaining turns back into kForever.
Clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
  const Clock::time_point now = Clock::now();
  // Tested before the sum, because now plus a huge timeout such as milliseconds::max() would
  // overflow the clock's count.
  if (timeout >=
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + timeout;
}

std::chrono::milliseconds Remaining(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return RecordSink::kForever;
  const Clock::time_point now = Clock::now();
  if (now >= deadline) return std::chrono::milliseconds(0);
  // The cast drops fractions, so one millisecond is added: 7.4 ms left becomes 8 and 0.4 ms
  // becomes 1, and the wait does not end just short of the deadline.
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
         std::chrono::milliseconds(1);
}

Status Closed() { return Status::Error(Status::Code::kAborted, "the session is not open"); }

}  // namespace

// Divides first and then adds one for a remainder, so a size near the top of its type cannot wrap.
// 250 bytes in pieces of 100 give 2 + 1 = 3, and 200 bytes give 2. A piece size of 0 gives no
// pieces instead of a division by zero.
std::uint32_t Session::Layout::PieceCount() const {
  if (piece_size == 0) return 0;
  return file_size / piece_size + (file_size % piece_size != 0 ? 1 : 0);
}

// What the records have told of each file this session opened: the pieces present, the
// verdict on its content, whether it went. Written by the tap on the worker thread, in
// delivery order, and read by the waits.
struct Session::State {
  // kNone means that nothing has been decided since the last open or write record.
  enum class Known { kNone, kComplete, kMismatch };
  struct Board {
    Layout layout;
    // Its length is the piece count that the range checks use. present_count is the number of true
    // entries, so the two have to change together.
    std::vector<bool> present;
    std::uint32_t present_count = 0;
    Known verdict = Known::kNone;
    // A board outlives its file, so that a wait can tell "evicted or deleted" from "not opened in
    // this session". Opening the file again clears the mark.
    bool gone = false;

    // Also true for a board without pieces (0 == 0), so WaitForVerdict goes straight to its fence
    // for an empty file.
    bool AllPresent() const { return present_count == present.size(); }
    // Counts a piece once however many writes cover it, and ignores an index past the end;
    // present_count therefore cannot exceed the length of present.
    void Mark(std::uint32_t piece) {
      if (piece < present.size() && !present[piece]) {
        present[piece] = true;
        ++present_count;
      }
    }
    void Reset(const Layout& l) {
      layout = l;
      present.assign(l.PieceCount(), false);
      present_count = 0;
      verdict = Known::kNone;
      gone = false;
    }
  };

  mutable HostMutex mutex;
  HostCondition changed;
  std::map<FileHash, Board, KeyLess> boards QB_GUARDED_BY(mutex);
  std::vector<Eviction> evictions QB_GUARDED_BY(mutex);
  // Set by Close and cleared by Open. WaitOn looks at it before anything else.
  bool abandoned QB_GUARDED_BY(mutex) = false;
  // Borrowed from the caller, and null when no flag is set. Atomic because it is read without
  // relying on the mutex and may be exchanged while a wait runs.
  std::atomic<const std::atomic<bool>*> cancel{nullptr};
  // SessionOptions::deliver_every_record of the open session.
  std::atomic<bool> deliver_every_record{false};

  bool Cancelled() const {
    const std::atomic<bool>* flag = cancel.load(std::memory_order_acquire);
    return flag != nullptr && flag->load(std::memory_order_acquire);
  }

  // The pieces a stored write marks, as the library marks them: every piece it covers
  // whole, the file's short last piece when it reaches the file size, and nothing for a
  // write shorter than a piece that does not end there or one that runs past the
  // piece count.
  static void MarkWrite(Board& board, std::uint32_t offset, std::uint32_t length) {
    // Worked out in 64 bits, since offset plus length can pass the 32-bit range: 4,000,000,000 +
    // 1,000,000,000 would wrap.
    const std::uint64_t piece = board.layout.piece_size;
    if (piece == 0) return;
    const std::uint64_t end = std::uint64_t{offset} + length;
    const bool ends_at_file_size = end == board.layout.file_size;
    if (length < piece && !ends_at_file_size) return;
    const std::uint64_t pieces = board.present.size();
    // Rounds the start up and the end down, so partly covered pieces drop out. With pieces of 100
    // in a file of 250, a write of 150 at offset 50 ends at 200: first is 1, past_last is 2, and
    // piece 1 alone is marked. A write of 50 at offset 200 ends at the file size, so past_last is
    // 3 and the short piece 2 is marked.
    const std::uint64_t first = (std::uint64_t{offset} + piece - 1) / piece;
    const std::uint64_t past_last = ends_at_file_size ? pieces : end / piece;
    if (first >= past_last || past_last > pieces) return;
    for (std::uint64_t i = first; i < past_last; ++i) board.Mark(static_cast<std::uint32_t>(i));
  }

  // Called on the worker thread with every record, before the sink keeps it.
  void Observe(const Event* record) QB_EXCLUDES(mutex) {
    const RecordHead head = RecordHeadOf(record);
    {
      // The lock's scope closes before notify_all below, so a woken thread does not run straight
      // into a mutex that is still held.
      HostLock lock(mutex);
      // Kept for TakeEvictions whether or not the file has a board, because the cache can evict
      // files this session did not open.
      if (head.type == EVENT_FILE_EVICTED) {
        const auto* evicted = static_cast<const CFileEvictedEvent*>(record);
        evictions.push_back({head.key, evicted->file_size, evicted->last_use, evicted->size_limit});
      }
      auto it = boards.find(head.key);
      if (head.type == EVENT_FILE_CREATE && head.result == 1) {
        // Opened: the pieces present are those the record's have bitmap names.
        const auto* created = static_cast<const CFileCreateEvent*>(record);
        Board& board = boards[head.key];
        board.Reset({created->file_size, created->piece_size, created->chunk_pieces});
        if (created->bitmap.bit_count != 0 && created->bitmap.bit_count != board.present.size()) {
          // Held in another layout: OpenFile reads it from the info file; until then
          // the piece count is the held one. (No bitmap at all: the file is unusable,
          // and none of its pieces counts as present.)
          board.present.assign(created->bitmap.bit_count, false);
        }
        for (std::uint32_t i = 0; i < created->bitmap.bit_count; ++i) {
          if (created->bitmap.TestBit(i)) board.Mark(i);
        }
      } else if (it != boards.end()) {
        Board& board = it->second;
        switch (head.type) {
          case EVENT_FILE_WRITE:
            // Whatever the write did, a completion or a failed check that follows it
            // is the verdict from now on.
            board.verdict = Known::kNone;
            // A write that failed has cleared the verdict above but marks no piece.
            if (head.result == 1) {
              const auto* write = static_cast<const CFileWriteEvent*>(record);
              MarkWrite(board, write->offset, write->length);
            }
            break;
          case EVENT_FILE_COMPLETE:
            board.verdict = Known::kComplete;
            // Completion speaks for the whole file, so pieces that no write record marked count as
            // present too.
            for (std::uint32_t i = 0; i < board.present.size(); ++i) board.Mark(i);
            break;
          case EVENT_CHECK_FAILED: board.verdict = Known::kMismatch; break;
          case EVENT_FILE_EVICTED:
          case EVENT_FILE_DELETE:
            // A delete that failed leaves the file, and so its board, as it was. An eviction
            // record is taken as it comes, without a look at its result.
            if (head.type == EVENT_FILE_DELETE && head.result != 1) break;
            board.gone = true;
            // The length stays, so the piece count is still known, but no piece is present any
            // more.
            board.present.assign(board.present.size(), false);
            board.present_count = 0;
            board.verdict = Known::kNone;
            break;
          default: break;
        }
      } else {
        // No board changed, so there is nothing to wake a waiter for.
        return;
      }
    }
    changed.notify_all();
  }

  // Waits until ready(board) answers, the board goes, or the wait ends; with the lock
  // held on return.
  template <typename Ready>
  Status WaitOn(HostLock& lock, const FileHash& key, Clock::time_point deadline, Ready ready)
      QB_REQUIRES(mutex) {
    (void)lock;
    // Every turn looks the board up afresh, because the sleep gives up the mutex and Close may
    // clear the map meanwhile. The order of the tests counts: an ended wait wins over a ready
    // board, and a ready board wins over a passed deadline, so a timeout of 0 is a single look.
    for (;;) {
      if (abandoned || Cancelled()) {
        return Status::Error(Status::Code::kAborted, "the wait was ended");
      }
      auto it = boards.find(key);
      if (it == boards.end()) {
        return Status::Error(Status::Code::kRefused,
                             KeyToText(key) + ": the file was not opened in this session");
      }
      // Runs with the mutex held, so ready must be short and must not block.
      if (ready(it->second)) return Status::OK();
      const Clock::time_point now = Clock::now();
      if (now >= deadline) {
        return Status::Error(Status::Code::kTimedOut,
                             KeyToText(key) + ": the wait ran out of time");
      }
      Clock::duration slice = deadline - now;
      if (cancel.load(std::memory_order_acquire) != nullptr) {
        // Whoever sets the flag has no need to notify this condition, so the sleep is cut to 20 ms
        // to see the change soon.
        slice = std::min<Clock::duration>(slice, kCancelPoll);
      }
      // Without a deadline the span is nearly the clock's whole range; an hour keeps the sleep far
      // from overflow, and the loop simply goes round again.
      if (slice > std::chrono::hours(1)) slice = std::chrono::hours(1);
      changed.wait_for(mutex, slice);
    }
  }
};

// The session's own sink: tells the state what each record says, then keeps the
// answers and failure records for the waits in the record sink. What only feeds the
// state (completions, failed checks, evictions) is destroyed here, unless the session
// keeps every record (SessionOptions::deliver_every_record).
class Session::Tap final : public IEventSink {
 public:
  Tap(State& state, RecordSink& sink) : state_(state), sink_(sink) {}
  // Observing comes first for two reasons. Once the sink has the record, a waiting thread may take
  // and free it. And a caller woken by an answer, such as OpenFile, expects the board to reflect
  // that record already.
  void OnEvent(Event* event) override {
    try {
      state_.Observe(event);
    } catch (...) {
      // No memory for a new board: the record still goes where it belongs, and no
      // exception reaches the library's worker.
    }
    // Read while the record is still owned here; it is either handed to the sink or deleted below.
    const std::uint32_t type = EventType(event);
    const RecordRole role = RecordKindOf(type).role;
    if (role == RecordRole::kAnswer || type == EVENT_FAILURE ||
        state_.deliver_every_record.load(std::memory_order_relaxed)) {
      sink_.OnEvent(event);
    } else {
      delete event;
    }
  }

 private:
  State& state_;
  RecordSink& sink_;
};

// The tap binds to *state_, so state_ has to be initialised first. The order of declaration in the
// class decides that, not the order written here.
Session::Session() : state_(new State), tap_(new Tap(*state_, sink_)) {}

Session::~Session() { Close(); }

// Goes through library, module, cache directory, size limit and worker, in that order. A failure
// at any step returns with module_ null, so the session counts as not open.
Status Session::Open(const SessionOptions& options) {
  Close();
  std::string error;
  const std::vector<std::string> paths = options.library_paths.empty()
                                             ? std::vector<std::string>{LibraryFileName()}
                                             : options.library_paths;
  if (!library_.OpenFirst(paths, &error)) return Status::Error(Status::Code::kLibrary, error);

  IQuorbel* module = nullptr;
  // Interface 6 is tried when asked for, and a refusal is no error: the next branch tries
  // interface 5 and note_ records what is lost. Success takes both a return of 0 and a module
  // pointer.
  if (options.interface_6 && library_.create_module()(MODULE_INTERFACE_VERSION_6, &module) == 0 &&
      module != nullptr) {
    version_ = MODULE_INTERFACE_VERSION_6;
    note_.clear();
  } else if (library_.create_module()(MODULE_INTERFACE_VERSION, &module) == 0 &&
             module != nullptr) {
    version_ = MODULE_INTERFACE_VERSION;
    note_ = options.interface_6
                ? library_.path() +
                      " does not speak module interface 6 (it refused CreateModule(6)); running "
                      "on interface 5, without DeleteCacheFile, SaveCacheFile (Save closes the "
                      "file instead) and GetLibraryVersion, without reasons for failed "
                      "requests (QUORBEL_LOG=stderr logs them), and without the records of "
                      "evictions and failed checks"
                : "interface 5 was asked for";
  } else {
    Status s = Status::Error(Status::Code::kLibrary,
                             library_.path() +
                                 " refused to create a module (only one may exist in a process "
                                 "at a time)");
    library_.Close();
    return s;
  }
  module_ = module;
  directory_ = options.cache_directory;
  {
    // An earlier Close leaves the flag set, and with it set every wait on a board would end at
    // once.
    HostLock lock(state_->mutex);
    state_->abandoned = false;
  }
  // Relaxed order is enough here, because the worker that reads it is not started until Init
  // below.
  state_->deliver_every_record.store(options.deliver_every_record, std::memory_order_relaxed);

  auto fail = [this](Status status) {
    library_.destroy_module()(MODULE_INTERFACE_VERSION, module_);
    module_ = nullptr;
    version_ = 0;
    library_.Close();
    return status;
  };

  // The call does not say why it failed, so the directory's owner is looked up: a held directory
  // gives kInUse, with the process id when it is known (not 0), and anything else gives kIOError.
  if (module_->SetCachePath(directory_.c_str()) != 1) {
    const CacheOwner owner = FindCacheOwner(directory_);
    if (owner.state == CacheOwner::State::kHeld) {
      return fail(Status::Error(
          Status::Code::kInUse,
          "the cache directory " + directory_ + " is in use by " +
              (owner.pid != 0 ? "process " + std::to_string(owner.pid) : "another process")));
    }
    return fail(Status::Error(Status::Code::kIOError,
                              "the cache directory " + directory_ + " cannot be created or taken" +
                                  (owner.error.empty() ? "" : ": " + owner.error)));
  }

  // The option wins over the stored limit, and the stored one over the default. With the option
  // given, the settings file is not read, so a damaged one does not stop the open; without it, an
  // unusable file does.
  if (options.size_limit_megabytes) {
    limit_megabytes_ = *options.size_limit_megabytes;
    limit_source_ = LimitSource::kOption;
  } else {
    CacheSettings settings;
    if (ReadCacheSettings(directory_, &settings, &error) != SettingsStatus::kOk) {
      return fail(Status::Error(
          Status::Code::kIOError,
          "the settings file " + CacheSettingsPath(directory_) + " cannot be used: " + error));
    }
    if (settings.size_limit) {
      // From bytes to units of 1 MiB, dropping the rest: 10,485,760 >> 20 is 10.
      limit_megabytes_ = static_cast<std::uint32_t>(*settings.size_limit >> 20);
      limit_source_ = LimitSource::kStored;
    } else {
      limit_megabytes_ = static_cast<std::uint32_t>(kDefaultSizeLimit >> 20);
      limit_source_ = LimitSource::kDefault;
    }
  }
  module_->SetCacheSize(limit_megabytes_);

  // Comes last because records can reach the tap from here on, and the state they are written to
  // must be ready.
  if (module_->Init(0, tap_.get(), 0, 0) != 1) {
    return fail(Status::Error(Status::Code::kLibrary, "the module's worker could not be started"));
  }
  return Status::OK();
}

// Does nothing when no module is there, so Open and the destructor can call it at any time.
void Session::Close() {
  if (module_ == nullptr) return;
  {
    // Set under the mutex, so a waiter that has tested the flag and is about to sleep cannot miss
    // the wake that follows.
    HostLock lock(state_->mutex);
    state_->abandoned = true;
  }
  state_->changed.notify_all();
  // Waits on the sink do not see the boards' flag and need an end of their own. Both kinds are
  // ended before the module is stopped.
  sink_.Abandon();
  module_->Uninit();
  library_.destroy_module()(version_, module_);
  module_ = nullptr;
  version_ = 0;
  note_.clear();
  // Destroyed while the library that made them is still loaded.
  sink_.Clear();
  {
    // A later session may use another directory, where these boards and evictions would be wrong.
    HostLock lock(state_->mutex);
    state_->boards.clear();
    state_->evictions.clear();
  }
  library_.Close();
}

bool Session::IsOpen() const { return module_ != nullptr; }
int Session::interface_version() const { return version_; }
const std::string& Session::interface_note() const { return note_; }
const std::string& Session::library_path() const { return library_.path(); }
const std::string& Session::cache_directory() const { return directory_; }
std::uint32_t Session::size_limit_megabytes() const { return limit_megabytes_; }
Session::LimitSource Session::limit_source() const { return limit_source_; }
IQuorbel* Session::module() const { return module_; }
// Null on interface 5, where the cast would be wrong. Callers use the null as their test for what
// that interface lacks.
IQuorbel6* Session::module6() const {
  return version_ >= MODULE_INTERFACE_VERSION_6 ? static_cast<IQuorbel6*>(module_) : nullptr;
}
RecordSink& Session::sink() { return sink_; }

// The flag is kept by pointer and read at each turn of a wait, so it must outlive its use here;
// null takes it away.
void Session::SetCancelFlag(const std::atomic<bool>* flag) {
  sink_.SetCancelFlag(flag);
  state_->cancel.store(flag, std::memory_order_release);
  state_->changed.notify_all();
}

Status Session::LibraryVersion(std::uint32_t* major, std::uint32_t* minor,
                               std::uint32_t* patch) const {
  if (module_ == nullptr) return Closed();
  IQuorbel6* six = module6();
  if (six == nullptr) {
    return Status::Error(Status::Code::kNotSupported,
                         "the library speaks interface 5, which does not tell its version");
  }
  six->GetLibraryVersion(major, minor, patch);
  return Status::OK();
}

// Blocks without a time limit until the answer to request_id arrives or the wait is ended. With
// record given, the caller gets the answer even when its result is a failure.
Status Session::Answer(std::uint32_t request_id, const char* what, const FileHash& key,
                       std::unique_ptr<Event>* record) {
  const std::string named = std::string(what) + " " + KeyToText(key);
  // An id of 0 means nothing was posted, so waiting for its answer would not end.
  if (request_id == 0) {
    return Status::Error(Status::Code::kOutOfMemory, named + ": the request could not be posted");
  }
  std::unique_ptr<Event> answer = sink_.WaitFor(request_id, RecordSink::kForever);
  if (answer == nullptr) {
    return Status::Error(Status::Code::kAborted, named + ": the wait was ended");
  }
  // Taken before the record is moved out to the caller, since the result is still needed below.
  const RecordHead head = RecordHeadOf(answer.get());
  if (record != nullptr) *record = std::move(answer);
  if (head.result == 1) return Status::OK();
  if (version_ >= MODULE_INTERFACE_VERSION_6) {
    // Delivered right after the answer.
    std::unique_ptr<CFailureEvent> failure = sink_.WaitForFailure(request_id, RecordSink::kForever);
    if (failure != nullptr) return Status::FromFailure(*failure);
  }
  return Status::Error(Status::Code::kFailed,
                       named +
                           ": the library answered 0 (interface 5 gives no reason; "
                           "QUORBEL_LOG=stderr logs it)");
}

// The layout is a wish: a file already held keeps its own. When *held is filled on success, the
// caller has to work with that layout; when it stays empty, no other layout was found.
Status Session::OpenFile(const FileHash& key, const Layout& layout, std::optional<Layout>* held,
                         CBitmapFlags* have) {
  if (module_ == nullptr) return Closed();
  if (held != nullptr) held->reset();
  std::unique_ptr<Event> record;
  const std::uint32_t id = module_->OpenCacheFile(&key, layout.file_size, layout.piece_size,
                                                  layout.chunk_pieces, std::string(), {}, 0);
  Status s = Answer(id, "open", key, &record);
  if (!s.ok()) return s;
  const auto* created = static_cast<const CFileCreateEvent*>(record.get());
  // Filled before the check below, so a caller that gets kUnusable also gets the empty bitmap.
  if (have != nullptr) *have = created->bitmap;
  // The library answers 1 for a file it holds but cannot use (its data file can be
  // neither opened nor created), without a bitmap.
  if (created->bitmap.bit_count == 0 && layout.PieceCount() != 0) {
    return Status::Error(Status::Code::kUnusable, "open " + KeyToText(key) +
                                                      ": the file is held, but its data file "
                                                      "cannot be used");
  }
  // A file the table holds already keeps its own layout, which the info file on disk
  // tells (written when the file was made).
  InfoHeader header;
  std::string error;
  // If the info file cannot be read, the open still succeeds and the board keeps the layout it
  // took from the record.
  if (ReadInfoHeader(directory_, key, &header, &error) == InfoStatus::kOk) {
    const Layout stored{header.file_size, header.piece_size, header.chunk_pieces};
    if (stored != layout) {
      if (held != nullptr) *held = stored;
      HostLock lock(state_->mutex);
      // The tap made the board before the answer arrived here. MarkWrite divides offsets by the
      // board's piece size, so a layout other than the stored one would mark the wrong pieces.
      auto it = state_->boards.find(key);
      if (it != state_->boards.end()) it->second.layout = stored;
    }
  }
  return Status::OK();
}

// Returns with the answer to the write itself. Whether the finished file's content is right comes
// later, through WaitForVerdict.
Status Session::Write(const FileHash& key, std::uint32_t offset, SharedBuffer bytes) {
  if (module_ == nullptr) return Closed();
  if (bytes == nullptr) {
    return Status::Error(Status::Code::kRefused, "write " + KeyToText(key) + ": no bytes");
  }
  if (bytes->size() > 0xffffffffu) {
    return Status::Error(Status::Code::kTooLarge, "write " + KeyToText(key) + ": more than 4 GiB");
  }
  // Taken before the call, because arguments are evaluated in no fixed order and the move could
  // empty bytes before its size is read.
  const auto length = static_cast<std::uint32_t>(bytes->size());
  return Answer(module_->WriteCacheFile(&key, offset, length, std::move(bytes), 0), "write", key,
                nullptr);
}

// Any count other than 0 is a success, so a caller that needs the full length must compare *read
// with it. The rest of the method just finds a reason for a count of 0.
Status Session::ReadSync(const FileHash& key, std::uint32_t offset, std::uint32_t length,
                         std::uint8_t* buffer, std::uint32_t* read) {
  if (module_ == nullptr) return Closed();
  const std::uint32_t n = module_->ReadCacheFileSync(&key, offset, length, buffer);
  if (read != nullptr) *read = n;
  if (n != 0) return Status::OK();
  // The synchronous read gives no reason; the have bitmap tells whether the file is
  // there and the piece at the offset is present.
  std::unique_ptr<Event> record;
  // When this request fails, its own reason is returned as the reason for the read.
  Status s = Answer(module_->GetHaveBitmap(&key, 0), "read", key, &record);
  if (!s.ok()) return s;
  const auto* bitmap = static_cast<const CInfoBitmapEvent*>(record.get());
  std::uint32_t piece_size = 0;
  {
    // A file not opened in this session has no board; its piece size then comes from the info
    // file.
    HostLock lock(state_->mutex);
    auto it = state_->boards.find(key);
    if (it != state_->boards.end()) piece_size = it->second.layout.piece_size;
  }
  InfoHeader header;
  std::string error;
  if (piece_size == 0 && ReadInfoHeader(directory_, key, &header, &error) == InfoStatus::kOk) {
    piece_size = header.piece_size;
  }
  const std::string named = "read " + KeyToText(key);
  if (length == 0) {
    return Status::Error(Status::Code::kRefused, named + ": a length of 0 reads nothing");
  }
  // With pieces of 100, offset 250 falls in piece 2. The range test keeps TestBit within the
  // bitmap, and an unknown piece size leads to the general error below.
  if (piece_size != 0 && offset / piece_size < bitmap->bitmap.bit_count &&
      !bitmap->bitmap.TestBit(offset / piece_size)) {
    return Status::Error(Status::Code::kNotPresent,
                         named + ": the piece at the offset is not present");
  }
  return Status::Error(Status::Code::kFailed, named + ": nothing could be read at the offset");
}

// On interface 5 this closes the file, so a caller that goes on using it must expect that.
Status Session::Save(const FileHash& key) {
  if (module_ == nullptr) return Closed();
  if (IQuorbel6* six = module6()) return Answer(six->SaveCacheFile(&key, 0), "save", key, nullptr);
  return Answer(module_->CloseCacheFile(&key, 0), "save", key, nullptr);
}

Status Session::CloseFile(const FileHash& key) {
  if (module_ == nullptr) return Closed();
  return Answer(module_->CloseCacheFile(&key, 0), "close", key, nullptr);
}

Status Session::Delete(const FileHash& key) {
  if (module_ == nullptr) return Closed();
  IQuorbel6* six = module6();
  if (six == nullptr) {
    return Status::Error(Status::Code::kNotSupported, "delete " + KeyToText(key) +
                                                          ": the library speaks interface 5, which "
                                                          "has no request that deletes a file");
  }
  return Answer(six->DeleteCacheFile(&key, 0), "delete", key, nullptr);
}

Status Session::WaitForPieces(const FileHash& key, std::uint32_t first, std::uint32_t count,
                              std::chrono::milliseconds timeout) {
  if (module_ == nullptr) return Closed();
  const Clock::time_point deadline = DeadlineAfter(timeout);
  HostLock lock(state_->mutex);
  bool gone = false;
  bool out_of_range = false;
  Status s = state_->WaitOn(lock, key, deadline, [&](const State::Board& board) {
    // Answering true here and for a bad range ends the wait at once instead of at the deadline;
    // the two flags tell these cases from success afterwards.
    if (board.gone) return gone = true;
    // In 64 bits, first 4,294,967,295 with count 2 gives 4,294,967,297 and is refused, where 32
    // bits would give 1. Past this test the 32-bit sum in the loop cannot wrap.
    if (std::uint64_t{first} + count > board.present.size()) return out_of_range = true;
    for (std::uint32_t i = first; i < first + count; ++i) {
      if (!board.present[i]) return false;
    }
    return true;
  });
  if (!s.ok()) return s;
  if (gone) {
    return Status::Error(Status::Code::kNotFound,
                         KeyToText(key) + ": the file was evicted or deleted");
  }
  if (out_of_range) {
    return Status::Error(Status::Code::kRefused,
                         KeyToText(key) + ": pieces " + std::to_string(first) + " to " +
                             std::to_string(std::uint64_t{first} + count - 1) +
                             " run past the file's last piece");
  }
  return Status::OK();
}

// Works in two stages: the boards are watched until they give a verdict or show all pieces
// present, and in the second case a request to the module settles it. *verdict is written only
// when OK is returned.
Status Session::WaitForVerdict(const FileHash& key, Verdict* verdict,
                               std::chrono::milliseconds timeout) {
  if (module_ == nullptr) return Closed();
  const Clock::time_point deadline = DeadlineAfter(timeout);
  // From the board: a verdict, the file gone, or every piece present without a verdict
  // yet (then the fence below decides).
  auto decided = [verdict](const State::Board& board) {
    if (board.gone) {
      *verdict = Verdict::kGone;
      return true;
    }
    if (board.verdict == State::Known::kComplete) {
      *verdict = Verdict::kComplete;
      return true;
    }
    if (board.verdict == State::Known::kMismatch) {
      *verdict = Verdict::kMismatch;
      return true;
    }
    return false;
  };
  {
    // The scope ends before the fence. Holding the mutex while waiting on the sink would block the
    // worker in Observe, and the answer could not arrive.
    HostLock lock(state_->mutex);
    Status s = state_->WaitOn(lock, key, deadline, [&](const State::Board& board) {
      return decided(board) || board.AllPresent();
    });
    if (!s.ok()) return s;
    // WaitOn returns OK with the lock still held, so the board it found is still in the map.
    if (decided(state_->boards.find(key)->second)) return Status::OK();
  }
  // The fence: its answer comes after the completion of every write whose record came
  // before it, and its valid bitmap is the verdict.
  const std::uint32_t id = module_->GetValidBitmap(&key, 0);
  if (id == 0) return Status::Error(Status::Code::kOutOfMemory, "the request could not be posted");
  std::unique_ptr<Event> answer = sink_.WaitFor(id, Remaining(deadline));
  if (answer == nullptr) {
    // A null answer does not say why the wait ended; the clock tells a timeout from an abort.
    return Status::Error(
        Clock::now() >= deadline ? Status::Code::kTimedOut : Status::Code::kAborted,
        KeyToText(key) + ": no answer to the request that tells the verdict");
  }
  const auto* valid = static_cast<const CInfoBitmapEvent*>(answer.get());
  // Its failure record is not wanted: the answer says enough.
  if (valid->result == 0 && version_ >= MODULE_INTERFACE_VERSION_6) {
    // Taken out and dropped, so that it does not stay behind in the sink.
    sink_.WaitForFailure(id, RecordSink::kForever);
  }
  std::uint32_t pieces = 0;
  {
    HostLock lock(state_->mutex);
    auto it = state_->boards.find(key);
    if (it != state_->boards.end()) {
      // Records delivered ahead of the fence's answer may have brought a verdict by now, and that
      // wins over the bitmap.
      if (decided(it->second)) return Status::OK();
      pieces = static_cast<std::uint32_t>(it->second.present.size());
    }
  }
  if (valid->result == 0) {
    *verdict = Verdict::kGone;
    return Status::OK();
  }
  // Has to come before AllSet, which needs a real bitmap to judge. After it, 3 pieces with 2 valid
  // ones give kMismatch; on interface 5, which sends no record of a failed check, this is how a
  // mismatch shows.
  if (valid->bitmap.bit_count == 0 && pieces != 0) {
    return Status::Error(Status::Code::kUnusable,
                         KeyToText(key) + ": the file's data file cannot be used");
  }
  *verdict = valid->bitmap.AllSet() ? Verdict::kComplete : Verdict::kMismatch;
  return Status::OK();
}

// The swap empties the list under the lock, so an eviction is handed out once.
std::vector<Session::Eviction> Session::TakeEvictions() {
  HostLock lock(state_->mutex);
  std::vector<Session::Eviction> taken;
  taken.swap(state_->evictions);
  return taken;
}

}  // namespace quorbel::host
