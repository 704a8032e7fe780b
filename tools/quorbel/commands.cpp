/*
 * Runs the hash, put, get, list and show commands, each ending in an exit code. Arguments and
 * local files are checked before a Session is started, and hash needs no Session at all. The
 * others post requests to the session's module and wait for the answering events; a wait that
 * comes back empty is treated as an interruption. Put is the longest path: it computes the key,
 * creates or reopens the cache file, writes the pieces the cache lacks, and prints the key once
 * the cache has reported the file complete or already holds it verified.
 */
#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>

#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>

#include "command_support.h"
#include "exit_codes.h"
#include "quorbel/host/content_key.h"

namespace qbcli {
namespace {

// At most this much of the file is posted and not yet answered, so memory stays small
// whatever the file size while the worker always has a batch to do.
constexpr std::uint64_t kMaxBytesInFlight = 16 << 20;
// Caps small pieces, for which the byte limit alone would allow very many requests. The two limits
// meet at pieces of 64 KiB (256 x 64 KiB = 16 MiB); larger pieces reach the byte limit first.
constexpr std::uint32_t kMaxPiecesInFlight = 256;
// While a put runs the file is closed (which saves its info file) this often, so that a
// put killed outright resumes from the last save instead of from nothing.
constexpr auto kCheckpointInterval = std::chrono::seconds(2);

bool OpenInput(const std::string& path, LocalFile* file) {
  std::string error;
  if (!file->Open(path, &error)) {
    PrintError("cannot read %s: %s", path.c_str(), error.c_str());
    return false;
  }
  return true;
}

bool ParseKeyArgument(const std::string& text, FileHash* key) {
  if (quorbel::host::KeyFromText(text, key)) return true;
  PrintError("'%s' is not a key: a key is 40 hexadecimal digits", text.c_str());
  return false;
}

// Rounds up: 10 bytes in pieces of 4 give (10 + 3) / 4 = 3, and an empty file gives 0. piece_size
// must not be 0, which CheckLayout makes sure of before the commands get here.
std::uint32_t PieceCount(std::uint64_t size, std::uint32_t piece_size) {
  return static_cast<std::uint32_t>((size + piece_size - 1) / piece_size);
}

// The pieces of a file whose every piece is stored but whose content did not verify:
// those whose stored bytes differ from the local file's.
bool DifferingPieces(Session& session, const FileHash& key, const LocalFile& file,
                     std::uint32_t piece_size, std::vector<std::uint32_t>* out) {
  const std::uint64_t size = file.Size();
  const std::uint32_t pieces = PieceCount(size, piece_size);
  std::vector<std::uint8_t> local(piece_size);
  std::vector<std::uint8_t> cached(piece_size);
  for (std::uint32_t i = 0; i < pieces; ++i) {
    const std::uint64_t offset = static_cast<std::uint64_t>(i) * piece_size;
    // The last piece may be shorter: with 10 bytes in pieces of 4, piece 2 starts at 8 and has 2
    // bytes.
    const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(piece_size, size - offset));
    std::string error;
    if (!file.ReadAt(offset, local.data(), length, &error)) {
      PrintError("cannot read the file: %s", error.c_str());
      return false;
    }
    std::uint32_t n = session.module()->ReadCacheFileSync(
        &key, static_cast<std::uint32_t>(offset), length, cached.data());
    // A short read from the cache counts as a difference too. Testing n first keeps memcmp away
    // from bytes that this read did not fill.
    if (n != length || std::memcmp(local.data(), cached.data(), length) != 0) out->push_back(i);
  }
  // With an empty list RunPut would write nothing, no completion event would follow, and the put
  // would end as not verified without a new check.
  if (out->empty() && pieces != 0) out->push_back(pieces - 1);  // rerun the check at least
  return true;
}

// The file object that list and show both print. "complete" is true only for a verified file, so
// one with every piece present but a failed check has it false.
nlohmann::json ViewJson(const FileView& view) {
  return nlohmann::json{{"key", KeyToText(view.key)},
                        {"pieces", view.pieces},
                        {"present", view.present},
                        {"valid", view.valid},
                        {"state", view.state},
                        {"complete", view.state == "verified"},
                        {"have_bitmap", view.have_hex},
                        {"valid_bitmap", view.valid_hex}};
}

// The sink RunGet hands to ReadLeading. With items of one byte fwrite returns a byte count, so a
// short write returns false and ends the reading; RunGet then finds the error on the stream.
bool WriteToFile(const std::uint8_t* data, std::size_t size, void* arg) {
  return std::fwrite(data, 1, size, static_cast<std::FILE*>(arg)) == size;
}

}  // namespace

int RunHash(const std::string& path, const Layout& layout) {
  if (!CheckLayout(layout)) return kExitUsage;
  LocalFile file;
  if (!OpenInput(path, &file)) return kExitBadFile;
  // Checked before hashing, so an oversized file fails at once and not after a long read.
  if (file.Size() > 0xffffffffull) {
    PrintError("%s is %llu bytes; the cache holds files of at most 4294967295 bytes",
               path.c_str(), static_cast<unsigned long long>(file.Size()));
    return kExitTooLarge;
  }
  FileHash key{};
  if (int rc = ComputeKey(file, path, layout, &key); rc != kExitOk) return rc;
  std::printf("%s\n", KeyToText(key).c_str());
  return kExitOk;
}

// Can be repeated after an interruption: pieces the cache already has are left out, so a second
// run goes on where the first stopped. The layout has to be the same for that, because pieces are
// matched by index.
int RunPut(const GlobalOptions& global, const std::string& path, const Layout& layout,
           bool shuffle) {
  if (!CheckLayout(layout)) return kExitUsage;
  LocalFile file;
  if (!OpenInput(path, &file)) return kExitBadFile;
  const std::uint64_t size = file.Size();
  // The module takes sizes and offsets as 32-bit values. This check has to come before the casts
  // below, which would otherwise cut the size short silently.
  if (size > 0xffffffffull) {
    PrintError("%s is %llu bytes; the cache holds files of at most 4294967295 bytes",
               path.c_str(), static_cast<unsigned long long>(size));
    return kExitTooLarge;
  }
  // Widened before the shift: 4096 MB is 2^32 bytes, which would become 0 in 32 bits and refuse
  // any file that is not empty.
  const std::uint64_t limit_bytes = static_cast<std::uint64_t>(global.size_mb) << 20;
  if (size > limit_bytes) {
    // The cache would evict the file as soon as it entered.
    PrintError("%s is %s, more than the cache size limit of %u MB (see --size)", path.c_str(),
               SizeText(size).c_str(), global.size_mb);
    return kExitTooLarge;
  }
  const std::uint32_t piece_size = layout.piece_size;
  const std::uint32_t pieces = PieceCount(size, piece_size);

  FileHash key{};
  if (int rc = ComputeKey(file, path, layout, &key); rc != kExitOk) return rc;
  // Catches a signal that came after the last progress call of the hashing, before a session is
  // started for nothing.
  if (g_interrupted.load()) return kExitInterrupted;

  Session session;
  std::string cache_dir;
  if (int rc = StartSession(session, global, false, &cache_dir); rc != kExitOk) return rc;
  IQuorbel* module = session.module();

  // Files left by earlier runs enter the file table first, so the limit covers them.
  if (!ListCache(session)) return Interrupted(session);

  // The answer to this request carries the bitmap of the pieces already stored, from which the
  // list of pieces to write is made.
  const std::uint32_t create_id = module->OpenCacheFile(
      &key, static_cast<std::uint32_t>(size), piece_size, layout.chunk_pieces, std::string(),
      std::vector<FileHash>(), 0);
  std::unique_ptr<CFileCreateEvent> created = session.WaitFor<CFileCreateEvent>(create_id);
  if (!created) return Interrupted(session);
  if (created->result != 1) {
    PrintError("the cache could not create a file for %s in %s", KeyToText(key).c_str(),
               cache_dir.c_str());
    return kExitCacheFailed;
  }
  const CBitmapFlags& have = created->bitmap;
  // A bitmap without bits, where pieces were expected, means that a file is there for the key but
  // cannot be used. It is told apart here so that it is not reported as another layout below.
  if (have.bit_count == 0 && pieces != 0) {
    PrintError("the cache cannot use its files for %s in %s", KeyToText(key).c_str(),
               cache_dir.c_str());
    return kExitCacheFailed;
  }
  if (have.bit_count != pieces) {
    // The cache already holds this key in another layout (or cannot use its files).
    std::optional<Bitmaps> stored = QueryBitmaps(session, key);
    if (!stored) return Interrupted(session);
    FileView view = DescribeFile(key, stored->have, stored->valid);
    // With another piece count the indexes of the two layouts stand for different byte ranges, so
    // missing pieces cannot be filled in. Content that is already verified needs no writing,
    // whatever its layout, and counts as success.
    if (view.state == "verified") {
      PrintNote("%s is already in the cache and verified", KeyToText(key).c_str());
      std::printf("%s\n", KeyToText(key).c_str());
      return kExitOk;
    }
    PrintError(
        "the cache holds %s as %u pieces (%s), not as %u pieces of %u bytes; put it with "
        "the layout it was started with",
        KeyToText(key).c_str(), have.bit_count, view.state.c_str(), pieces, piece_size);
    return kExitCacheFailed;
  }

  std::vector<std::uint32_t> todo;
  for (std::uint32_t i = 0; i < pieces; ++i) {
    if (!have.TestBit(i)) todo.push_back(i);
  }
  const std::uint32_t already = pieces - static_cast<std::uint32_t>(todo.size());
  // Presence alone is not enough to finish: all pieces can be stored and the content still not
  // match the key, so the valid bitmap is asked for as well.
  if (todo.empty() && pieces != 0) {
    std::optional<Bitmaps> stored = QueryBitmaps(session, key);
    if (!stored) return Interrupted(session);
    if (DescribeFile(key, stored->have, stored->valid).state == "verified") {
      PrintNote("%s is already in the cache and verified", KeyToText(key).c_str());
      std::printf("%s\n", KeyToText(key).c_str());
      return kExitOk;
    }
    // Every piece is stored but the content did not verify: write again only the
    // pieces that differ from the local file.
    if (!DifferingPieces(session, key, file, piece_size, &todo)) return kExitBadFile;
    PrintNote("every piece was stored but the content did not verify; rewriting %zu piece(s)",
              todo.size());
  }
  if (shuffle) std::shuffle(todo.begin(), todo.end(), std::mt19937_64(std::random_device()()));

  PrintNote("caching %s: %s, %u piece(s) of %u bytes, check chunks of %u piece(s)", path.c_str(),
            SizeText(size).c_str(), pieces, piece_size, layout.chunk_pieces);
  if (already != 0 && already != pieces) {
    PrintNote("resuming: %u of %u pieces already stored, writing %zu", already, pieces,
              todo.size());
  }

  Progress progress("put", todo.size(), piece_size);
  bool complete = false;
  std::uint32_t refused = 0;
  std::size_t posted = 0;
  std::size_t answered = 0;
  std::uint64_t bytes_in_flight = 0;
  auto last_checkpoint = std::chrono::steady_clock::now();

  if (pieces == 0) {
    PrintNote("an empty file needs no storage: the cache forgets it at its next scan, and "
              "get returns it from its key alone");
    // A file of no pieces has nothing to write; a write of no bytes at its end asks
    // the cache for its verdict all the same.
    module->WriteCacheFile(&key, 0, 0, boost::make_shared<std::vector<std::uint8_t>>(), 0);
    ++posted;
    // A placeholder, so that the loop below waits for exactly one answer. It is never used as a
    // piece index, because the posting loop is skipped when pieces is 0.
    todo.push_back(0);
  }
  while (answered < todo.size()) {
    // Fills the window, then leaves to collect an answer. The byte limit is tested before a piece
    // is added, so it can be passed by up to one piece, and a piece larger than 16 MiB still gets
    // its turn.
    while (pieces != 0 && posted < todo.size() && posted - answered < kMaxPiecesInFlight &&
           bytes_in_flight < kMaxBytesInFlight && !g_interrupted.load()) {
      const std::uint32_t index = todo[posted];
      const std::uint64_t offset = static_cast<std::uint64_t>(index) * piece_size;
      const auto length =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(piece_size, size - offset));
      // Each write gets its own buffer, because the loop goes on to read the next piece before
      // this write has been answered.
      auto buffer = boost::make_shared<std::vector<std::uint8_t>>(length);
      std::string error;
      if (!file.ReadAt(offset, buffer->data(), length, &error)) {
        progress.Finish();
        PrintError("cannot read %s: %s", path.c_str(), error.c_str());
        session.Stop();
        return kExitBadFile;
      }
      module->WriteCacheFile(&key, static_cast<std::uint32_t>(offset), length, buffer, 0);
      bytes_in_flight += length;
      ++posted;
    }
    // The time limit lets the loop look at g_interrupted even when no event arrives. A wait that
    // times out returns null and starts another round.
    std::unique_ptr<Event> next = session.Next(std::chrono::milliseconds(500));
    if (g_interrupted.load()) {
      progress.Finish();
      session.Stop();
      PrintNote("interrupted: at least %zu of %u pieces stored; put the file again to resume",
                already + answered - refused, pieces);
      return kExitInterrupted;
    }
    if (!next) continue;
    const quorbel::host::RecordHeader header = quorbel::host::HeaderOf(next.get());
    if (header.type == EVENT_FILE_WRITE) {
      ++answered;
      const std::uint32_t length = static_cast<const CFileWriteEvent*>(next.get())->length;
      // The min keeps the unsigned counter from wrapping below 0. A wrapped value would look like
      // a full window and stop all further posting.
      bytes_in_flight -= std::min<std::uint64_t>(bytes_in_flight, length);
      // For an empty file the result of the write of no bytes is not counted as a refusal; whether
      // the put succeeded depends on the completion event alone.
      if (header.result != 1 && pieces != 0) ++refused;
      progress.Update(answered);
    } else if (header.type == EVENT_FILE_COMPLETE && SameKey(header.key, key)) {
      // Only noted here. The loop runs on until every write is answered, so no answer is left
      // uncounted.
      complete = true;
    }
    // Reached only when an event came in, since a timed-out wait skips it. The file is not opened
    // again here: later writes go on under the same key.
    if (pieces != 0 && std::chrono::steady_clock::now() - last_checkpoint >= kCheckpointInterval) {
      module->CloseCacheFile(&key, 0);
      last_checkpoint = std::chrono::steady_clock::now();
    }
  }
  progress.Finish();

  // Queue order: this answer comes after the completion record of the last write.
  std::optional<Bitmaps> final_state = QueryBitmaps(session, key);
  // An interrupted query does not undo a finished put. If the completion event was seen and no
  // write was refused, the key is printed and the result is success.
  if (!final_state) {
    if (!complete || refused != 0) return Interrupted(session);
    // Ctrl-C after the file was complete: nothing was cut short.
    session.Stop();
    std::printf("%s\n", KeyToText(key).c_str());
    return kExitOk;
  }
  // The write loop ends with the last write's answer, and the completion event can come behind it.
  // This takes what is already queued, without waiting, before complete is judged.
  while (std::unique_ptr<Event> late = session.Next(std::chrono::milliseconds(0))) {
    const quorbel::host::RecordHeader header = quorbel::host::HeaderOf(late.get());
    if (header.type == EVENT_FILE_COMPLETE && SameKey(header.key, key)) complete = true;
  }
  // Refusals are reported first, since they explain why the file is not complete; the checks below
  // would name only the result.
  if (refused != 0) {
    PrintError("the cache refused %u of %zu write(s) for %s", refused, todo.size(),
               KeyToText(key).c_str());
    return kExitCacheFailed;
  }
  if (!complete) {
    FileView view = DescribeFile(key, final_state->have, final_state->valid);
    // Separates two failures: all pieces present without a completion means wrong content
    // (kExitNotVerified), while fewer pieces mean that the cache did not keep them
    // (kExitCacheFailed).
    if (view.present == view.pieces) {
      PrintError(
          "every piece of %s is stored but the content does not match the key (did the file "
          "change while it was cached?)",
          KeyToText(key).c_str());
      return kExitNotVerified;
    }
    PrintError("%s is not complete in the cache: %u of %u pieces present", KeyToText(key).c_str(),
               view.present, view.pieces);
    return kExitCacheFailed;
  }
  session.Stop();
  std::printf("%s\n", KeyToText(key).c_str());
  return kExitOk;
}

// The bitmaps decide what may be written before any byte is read. Without partial only a verified
// file is written; with it the stored bytes are written up to the first gap, whether or not they
// match the key.
int RunGet(const GlobalOptions& global, const std::string& key_text, const std::string& out,
           bool partial) {
  FileHash key{};
  if (!ParseKeyArgument(key_text, &key)) return kExitBadKey;
  Session session;
  std::string cache_dir;
  if (int rc = StartSession(session, global, true, &cache_dir); rc != kExitOk) return rc;

  std::optional<Bitmaps> bitmaps = QueryBitmaps(session, key);
  if (!bitmaps) return Interrupted(session);
  bool empty_content = false;
  if (!bitmaps->found) {
    // An empty file needs no storage and the cache keeps none for it across runs; its
    // key names no other content, so it is always available.
    if (!SameKey(key, quorbel::host::EmptyContentKey())) {
      PrintError("%s is not in the cache %s", KeyToText(key).c_str(), cache_dir.c_str());
      return kExitNotCached;
    }
    empty_content = true;
  }
  if (!empty_content) {
    FileView view = DescribeFile(key, bitmaps->have, bitmaps->valid);
    // Tested before the partial option is looked at, because an unusable file has no leading
    // pieces to offer.
    if (view.state == "unusable") {
      PrintError("the cache cannot use its files for %s", KeyToText(key).c_str());
      return kExitCacheFailed;
    }
    if (view.state != "verified" && !partial) {
      if (view.state == "failed check") {
        PrintError("%s: every piece is present but the content does not match the key; "
                   "--partial writes the stored bytes anyway", KeyToText(key).c_str());
      } else {
        PrintError("%s is incomplete: %u of %u pieces present; --partial writes the leading "
                   "present pieces", KeyToText(key).c_str(), view.present, view.pieces);
      }
      return kExitIncomplete;
    }
  }

  // The output is opened only after the checks above, because "wb" empties an existing file:
  // asking for a key that is missing or incomplete leaves the old output as it was.
  std::FILE* target = stdout;
  if (!out.empty() && out != "-") {
    target = std::fopen(out.c_str(), "wb");
    if (target == nullptr) {
      PrintError("cannot write %s: %s", out.c_str(), std::strerror(errno));
      return kExitOutput;
    }
  }
  std::uint64_t written = 0;
  // With pieces 0, 1 and 3 of 4 present, only 0 and 1 are written; piece 3 lies behind the gap.
  if (!empty_content) written = ReadLeading(session, key, WriteToFile, target);
  // Read before fclose, after which the stream may no longer be used.
  bool ok = std::ferror(target) == 0;
  if (target != stdout) {
    // Closing comes first in the expression so that it happens even after an earlier error. Its
    // result counts too, since buffered data may be written, and fail, only at this point.
    ok = std::fclose(target) == 0 && ok;
  } else {
    ok = std::fflush(stdout) == 0 && ok;
  }
  if (!ok) {
    PrintError("cannot write %s", out.empty() || out == "-" ? "standard output" : out.c_str());
    return kExitOutput;
  }
  if (!empty_content) {
    // Only a limit given with --size can evict the file while it is read; then what
    // was written may be cut short.
    std::optional<Bitmaps> after = QueryBitmaps(session, key);
    if (!after) return Interrupted(session);
    if (!after->found) {
      PrintError("%s was evicted while it was read (see --size); the output is incomplete",
                 KeyToText(key).c_str());
      return kExitCacheFailed;
    }
  }
  if (partial) PrintNote("wrote %llu bytes", static_cast<unsigned long long>(written));
  return kExitOk;
}

// Lists the keys first and then asks for the state of each. Nothing is printed until both steps
// are done, so an interruption leaves no partial listing.
int RunList(const GlobalOptions& global, bool json) {
  Session session;
  std::string cache_dir;
  if (int rc = StartSession(session, global, true, &cache_dir); rc != kExitOk) return rc;
  std::optional<std::vector<InfoListEntry>> entries = ListCache(session);
  if (!entries) return Interrupted(session);

  std::optional<std::vector<FileView>> views = DescribeAll(session, *entries);
  if (!views) return Interrupted(session);
  // The views hold all that is printed, so the session can end before the output starts.
  session.Stop();

  if (json) {
    // Started as an array so that an empty cache prints "files": [] and not null.
    nlohmann::json files = nlohmann::json::array();
    for (const FileView& view : *views) files.push_back(ViewJson(view));
    nlohmann::json doc{{"cache", cache_dir}, {"files", files}};
    std::printf("%s\n", doc.dump(2).c_str());
  } else {
    PrintListing(cache_dir, *views, "");
  }
  // Flushing here turns a failed write, such as a full disk, into kExitOutput; at normal exit it
  // would go unnoticed.
  return std::fflush(stdout) == 0 ? kExitOk : kExitOutput;
}

// Reports the state without judging it: an incomplete or failed file still gives kExitOk, and only
// a key that is not in the cache gives kExitNotCached.
int RunShow(const GlobalOptions& global, const std::string& key_text, bool json) {
  FileHash key{};
  if (!ParseKeyArgument(key_text, &key)) return kExitBadKey;
  Session session;
  std::string cache_dir;
  if (int rc = StartSession(session, global, true, &cache_dir); rc != kExitOk) return rc;
  std::optional<Bitmaps> bitmaps = QueryBitmaps(session, key);
  if (!bitmaps) return Interrupted(session);
  session.Stop();
  if (!bitmaps->found) {
    PrintError("%s is not in the cache %s", KeyToText(key).c_str(), cache_dir.c_str());
    return kExitNotCached;
  }
  FileView view = DescribeFile(key, bitmaps->have, bitmaps->valid);
  if (json) {
    std::printf("%s\n", ViewJson(view).dump(2).c_str());
  } else {
    // The last branch takes any state not named before it, so a new state needs its own line here
    // or it is described as unusable.
    const char* meaning = view.state == "verified"       ? "complete, the content matches the key"
                          : view.state == "failed check" ? "every piece present, but the content does not match the key"
                          : view.state == "incomplete"   ? "pieces missing (until every piece is present, the present ones count as valid)"
                                                         : "the cache cannot use this file";
    std::printf("key     %s\n", KeyToText(key).c_str());
    std::printf("pieces  %u present of %u, %u valid\n", view.present, view.pieces, view.valid);
    std::printf("state   %s: %s\n", view.state.c_str(), meaning);
    std::vector<std::string> map = PieceMap(bitmaps->have, bitmaps->valid);
    for (std::size_t i = 0; i < map.size(); ++i) {
      // Only the first row carries the label; the others are indented by the same 8 columns so
      // that the map lines up.
      std::printf("%s%s\n", i == 0 ? "map     " : "        ", map[i].c_str());
    }
  }
  return std::fflush(stdout) == 0 ? kExitOk : kExitOutput;
}

}  // namespace qbcli
