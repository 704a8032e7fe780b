// `quorbel put` and `quorbel hash`: a local file's key, and the file cached the way a
// download fills a cache, within the cache's size limit.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include <boost/make_shared.hpp>

#include "cache_access.h"
#include "command_support.h"
#include "commands.h"
#include "exit_codes.h"
#include "output.h"
#include "progress.h"
#include "quorbel/host/content_key.h"
#include "survey.h"
#include "units.h"

namespace qbcli {
namespace {

// At most this much of the file is posted and not yet answered, so memory stays small
// whatever the file size while the worker always has a batch to do.
constexpr std::uint64_t kMaxBytesInFlight = 16 << 20;
constexpr std::uint32_t kMaxPiecesInFlight = 256;
constexpr std::uint64_t kMaxFileSize = 0xffffffffull;

// Opens the file to cache or hash. Returns kExitOk, or prints why and returns the exit
// code.
int OpenInput(const std::string& path, LocalFile* file) {
  std::string error;
  if (!file->Open(path, &error)) {
    PrintError("cannot read %s: %s", path.c_str(), error.c_str());
    return kExitBadFile;
  }
  if (file->Size() > kMaxFileSize) {
    PrintError("%s is %s (%llu bytes); the cache holds files of at most 4 GiB - 1 byte",
               path.c_str(), SizeText(file->Size()).c_str(),
               static_cast<unsigned long long>(file->Size()));
    return kExitTooLarge;
  }
  return kExitOk;
}

std::uint32_t PieceCount(std::uint64_t size, std::uint32_t piece_size) {
  return static_cast<std::uint32_t>((size + piece_size - 1) / piece_size);
}

// What one put does, from the cache's answer to its create request on.
struct PutJob {
  PutJob(const PutOptions& o, Session& s, const LocalFile& f) : options(o), session(s), file(f) {}
  const PutOptions& options;
  Session& session;
  const LocalFile& file;
  FileHash key{};
  std::uint64_t size = 0;
  std::uint32_t pieces = 0;
  std::vector<std::uint32_t> todo;  // pieces to write
  std::uint32_t already = 0;        // pieces the cache had before
  bool verified_before = false;     // nothing to write: the cache has it all, verified
};

// The pieces of a file whose every piece is stored but whose content did not verify:
// those whose stored bytes differ from the local file's.
bool DifferingPieces(PutJob& job) {
  const std::uint32_t piece_size = job.options.layout.piece_size;
  std::vector<std::uint8_t> local(piece_size);
  std::vector<std::uint8_t> cached(piece_size);
  for (std::uint32_t i = 0; i < job.pieces; ++i) {
    const std::uint64_t offset = static_cast<std::uint64_t>(i) * piece_size;
    const auto length =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(piece_size, job.size - offset));
    std::string error;
    if (!job.file.ReadAt(offset, local.data(), length, &error)) {
      PrintError("cannot read %s: %s", job.options.file.c_str(), error.c_str());
      return false;
    }
    const std::uint32_t n = job.session.module()->ReadCacheFileSync(
        &job.key, static_cast<std::uint32_t>(offset), length, cached.data());
    if (n != length || std::memcmp(local.data(), cached.data(), length) != 0) {
      job.todo.push_back(i);
    }
  }
  if (job.todo.empty() && job.pieces != 0) job.todo.push_back(job.pieces - 1);  // rerun the check
  return true;
}

bool IsVerified(Session& session, const FileHash& key, bool* verified) {
  std::optional<Bitmaps> stored = QueryBitmaps(session, key);
  if (!stored) return false;
  *verified = DescribeFile(key, stored->have, stored->valid).state == FileState::kVerified;
  return true;
}

// Opens the file in the cache and plans the writes: what is missing, or what differs
// when every piece is stored but did not verify. Returns kExitOk or the exit code.
int Plan(PutJob& job, const std::string& cache_dir) {
  IQuorbel* module = job.session.module();
  const Layout& layout = job.options.layout;
  const std::uint32_t create_id =
      module->OpenCacheFile(&job.key, static_cast<std::uint32_t>(job.size), layout.piece_size,
                            layout.chunk_pieces, std::string(), std::vector<FileHash>(), 0);
  std::unique_ptr<CFileCreateEvent> created = job.session.WaitFor<CFileCreateEvent>(create_id);
  if (!created) return Interrupted(job.session);
  const std::string key_text = KeyToText(job.key);
  if (created->result != 1) {
    PrintError("the cache could not create a file for %s in %s: %s", key_text.c_str(),
               cache_dir.c_str(), job.session.Reason(create_id).c_str());
    return kExitCacheFailed;
  }
  const CBitmapFlags& have = created->bitmap;
  if (have.bit_count == 0 && job.pieces != 0) {
    PrintError("the cache cannot use its files for %s in %s", key_text.c_str(), cache_dir.c_str());
    return kExitCacheFailed;
  }
  if (have.bit_count != job.pieces) {
    // The cache already holds this key in another layout.
    bool verified = false;
    if (!IsVerified(job.session, job.key, &verified)) return Interrupted(job.session);
    if (verified) {
      job.verified_before = true;
      return kExitOk;
    }
    PrintError("the cache holds %s as %u pieces, not as %u pieces of %s; put it with the "
               "layout it was started with",
               key_text.c_str(), have.bit_count, job.pieces, SizeText(layout.piece_size).c_str());
    return kExitCacheFailed;
  }
  for (std::uint32_t i = 0; i < job.pieces; ++i) {
    if (!have.TestBit(i)) job.todo.push_back(i);
  }
  job.already = job.pieces - static_cast<std::uint32_t>(job.todo.size());
  if (job.todo.empty() && job.pieces != 0) {
    bool verified = false;
    if (!IsVerified(job.session, job.key, &verified)) return Interrupted(job.session);
    if (verified) {
      job.verified_before = true;
      return kExitOk;
    }
    if (!DifferingPieces(job)) return kExitBadFile;
    PrintNote("every piece was stored but the content did not verify; rewriting %s",
              Count(job.todo.size(), "piece", "pieces").c_str());
  }
  if (job.options.shuffle) {
    std::shuffle(job.todo.begin(), job.todo.end(), std::mt19937_64(std::random_device()()));
  }
  if (job.already != 0 && job.already != job.pieces) {
    PrintNote("resuming: %u of %u pieces already stored, writing %zu", job.already, job.pieces,
              job.todo.size());
  }
  return kExitOk;
}

struct WriteOutcome {
  bool complete = false;
  std::uint32_t refused = 0;
  std::size_t answered = 0;
  std::string first_refusal;  // the library's reason for the first write it refused
};

// Posts the planned writes with at most a bounded amount in flight and collects the
// answers (the library saves the file every few seconds meanwhile). Returns kExitOk or the exit code.
int WritePieces(PutJob& job, WriteOutcome* outcome) {
  IQuorbel* module = job.session.module();
  const std::uint32_t piece_size = job.options.layout.piece_size;
  Progress progress("writing", job.todo.size(), piece_size, Progress::Unit::kPieces,
                    Quiet() ? Progress::Show::kNever : Progress::Show::kAlways);
  std::size_t posted = 0;
  std::uint64_t bytes_in_flight = 0;
  if (job.pieces == 0) {
    PrintNote("an empty file needs no storage: the cache forgets it at its next scan, and "
              "get returns it from its key alone");
    // A file of no pieces has nothing to write; a write of no bytes at its end asks
    // the cache for its verdict all the same.
    module->WriteCacheFile(&job.key, 0, 0, boost::make_shared<std::vector<std::uint8_t>>(), 0);
    posted = 1;
    job.todo.push_back(0);
  }
  while (outcome->answered < job.todo.size()) {
    while (job.pieces != 0 && posted < job.todo.size() &&
           posted - outcome->answered < kMaxPiecesInFlight && bytes_in_flight < kMaxBytesInFlight &&
           !g_interrupted.load()) {
      const std::uint64_t offset = static_cast<std::uint64_t>(job.todo[posted]) * piece_size;
      const auto length =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(piece_size, job.size - offset));
      auto buffer = boost::make_shared<std::vector<std::uint8_t>>(length);
      std::string error;
      if (!job.file.ReadAt(offset, buffer->data(), length, &error)) {
        progress.Finish();
        PrintError("cannot read %s: %s", job.options.file.c_str(), error.c_str());
        job.session.Stop();
        return kExitBadFile;
      }
      module->WriteCacheFile(&job.key, static_cast<std::uint32_t>(offset), length, buffer, 0);
      bytes_in_flight += length;
      ++posted;
    }
    std::unique_ptr<Event> next = job.session.Next(std::chrono::milliseconds(500));
    if (g_interrupted.load()) {
      progress.Finish();
      job.session.Stop();
      PrintNote("interrupted: at least %zu of %u pieces stored; put the file again to resume",
                job.already + outcome->answered - outcome->refused, job.pieces);
      return InterruptExitCode();
    }
    if (!next) continue;
    const quorbel::host::RecordHeader header = quorbel::host::HeaderOf(next.get());
    if (header.type == EVENT_FILE_WRITE) {
      ++outcome->answered;
      const std::uint32_t length = static_cast<const CFileWriteEvent*>(next.get())->length;
      bytes_in_flight -= std::min<std::uint64_t>(bytes_in_flight, length);
      if (header.result != 1 && job.pieces != 0) ++outcome->refused;
      progress.Update(outcome->answered);
    } else if (header.type == EVENT_FILE_COMPLETE && SameKey(header.key, job.key)) {
      outcome->complete = true;
    } else if (header.type == EVENT_FAILURE && outcome->first_refusal.empty()) {
      outcome->first_refusal =
          Status::FromFailure(*static_cast<const CFailureEvent*>(next.get())).ToString();
    }
  }
  progress.Finish();
  return kExitOk;
}

// After the writes: did the file verify? Returns kExitOk or the exit code.
int Verdict(PutJob& job, WriteOutcome& outcome) {
  // Queue order: this answer comes after the completion record of the last write.
  std::optional<Bitmaps> final_state = QueryBitmaps(job.session, job.key);
  if (!final_state) {
    if (!outcome.complete || outcome.refused != 0) return Interrupted(job.session);
    return kExitOk;  // a signal after the file was complete: nothing was cut short
  }
  while (std::unique_ptr<Event> late = job.session.Next(std::chrono::milliseconds(0))) {
    const quorbel::host::RecordHeader header = quorbel::host::HeaderOf(late.get());
    if (header.type == EVENT_FILE_COMPLETE && SameKey(header.key, job.key)) outcome.complete = true;
    if (header.type == EVENT_FAILURE && outcome.first_refusal.empty()) {
      // The last write's, when it was the only one refused: it follows that answer.
      outcome.first_refusal =
          Status::FromFailure(*static_cast<const CFailureEvent*>(late.get())).ToString();
    }
  }
  const std::string key_text = KeyToText(job.key);
  if (outcome.refused != 0) {
    PrintError("the cache refused %u of %zu writes for %s; the first: %s", outcome.refused,
               job.todo.size(), key_text.c_str(), outcome.first_refusal.c_str());
    return kExitCacheFailed;
  }
  if (outcome.complete) return kExitOk;
  const FileView view = DescribeFile(job.key, final_state->have, final_state->valid);
  if (view.present == view.pieces && view.pieces != 0) {
    PrintError("every piece of %s is stored but the content does not match the key (did the "
               "file change while it was cached?)",
               key_text.c_str());
    return kExitNotVerified;
  }
  PrintError("%s is not complete in the cache: %u of %u pieces present", key_text.c_str(),
             view.present, view.pieces);
  return kExitCacheFailed;
}

// Saves the file once more (SaveCacheFile) and waits for the answer, so that a put
// reports success only when what it wrote will be found by the next run: Uninit saves
// too, but says nothing when a save fails. Returns kExitOk or the exit code.
int SaveFile(PutJob& job, const std::string& cache_dir) {
  const Status saved = job.session.host().Save(job.key);
  if (saved.code() == Status::Code::kAborted) return Interrupted(job.session);
  if (!saved.ok()) {
    PrintError("the cache could not save %s in %s: its pieces are stored but the next run "
               "will not find them: %s",
               KeyToText(job.key).c_str(), cache_dir.c_str(), saved.ToString().c_str());
    return kExitCacheFailed;
  }
  return kExitOk;
}

int PrintResult(const PutJob& job, const Cache& cache, const Evictions& evictions,
                const std::vector<DroppedEntry>& dropped, std::size_t written) {
  if (job.options.json) {
    nlohmann::ordered_json doc;
    doc["cache"] = cache.dir;
    doc["key"] = KeyToText(job.key);
    doc["size"] = job.size;
    doc["piece_size"] = job.options.layout.piece_size;
    doc["chunk_pieces"] = job.options.layout.chunk_pieces;
    doc["pieces"] = job.pieces;
    doc["written"] = written;
    AddLimitJson(cache, &doc);
    doc["evicted"] = EvictedJson(evictions);
    doc["dropped"] = DroppedJson(dropped);
    PrintJson(doc);
  } else {
    std::printf("%s\n", KeyToText(job.key).c_str());
  }
  return FinishOutput();
}

}  // namespace

int RunHash(const GlobalOptions&, const std::string& path, const Layout& layout) {
  if (!CheckLayout(layout)) return kExitUsage;
  LocalFile file;
  if (int rc = OpenInput(path, &file); rc != kExitOk) return rc;
  FileHash key{};
  if (int rc = ComputeKey(file, path, layout, &key); rc != kExitOk) return rc;
  std::printf("%s\n", KeyToText(key).c_str());
  return FinishOutput();
}

int RunPut(const GlobalOptions& global, const PutOptions& options) {
  if (!CheckLayout(options.layout)) return kExitUsage;
  LocalFile file;
  if (int rc = OpenInput(options.file, &file); rc != kExitOk) return rc;
  Session session;
  Cache cache;
  if (int rc = OpenCache(session, global, Access::kCreate, &cache); rc != kExitOk) return rc;
  CacheLimit limit;
  if (!RequireLimit(cache, &limit)) return kExitCacheDir;
  PutJob job(options, session, file);
  job.size = file.Size();
  job.pieces = PieceCount(job.size, options.layout.piece_size);
  if (job.size > limit.bytes) {
    // The cache would evict the file as soon as it entered.
    PrintError("%s is %s, more than the cache size limit of %s", options.file.c_str(),
               SizeText(job.size).c_str(), LimitText(limit).c_str());
    return kExitTooLarge;
  }
  PrintNote("caching %s: %s, %s of %s, checked in chunks of %u (%s)", options.file.c_str(),
            SizeText(job.size).c_str(), Count(job.pieces, "piece", "pieces").c_str(),
            SizeText(options.layout.piece_size).c_str(), options.layout.chunk_pieces,
            SizeText(static_cast<std::uint64_t>(options.layout.piece_size) *
                     options.layout.chunk_pieces)
                .c_str());
  if (int rc = ComputeKey(file, options.file, options.layout, &job.key); rc != kExitOk) return rc;

  // Files left by earlier runs enter the file table first, so the limit covers them.
  std::optional<Survey> survey = SurveyCache(session, cache.dir);
  if (!survey) return Interrupted(session);
  ReportDropped(survey->dropped);
  const std::vector<KnownFile> known = KnownFiles(survey->files);
  std::optional<Evictions> evictions = ApplyLimit(session, limit, known);
  if (!evictions) return Interrupted(session);

  if (int rc = Plan(job, cache.dir); rc != kExitOk) return rc;
  // The name is the file's from its open on, so an interrupted put shows it too.
  if (job.pieces != 0) {
    RememberName(cache.dir, job.key, options.name.empty() ? options.file : options.name,
                 StillThere(known, evictions->files));
  }
  WriteOutcome outcome;
  if (job.verified_before) {
    PrintNote("%s is already in the cache and verified", KeyToText(job.key).c_str());
  } else {
    if (int rc = WritePieces(job, &outcome); rc != kExitOk) return rc;
    if (int rc = Verdict(job, outcome); rc != kExitOk) return rc;
    // An empty file is not kept across runs anyway.
    if (job.pieces != 0) {
      if (int rc = SaveFile(job, cache.dir); rc != kExitOk) return rc;
    }
  }
  // The new file may have pushed older ones out.
  AddEvictions(session, known, &*evictions);
  ForgetNames(cache.dir, evictions->files);
  session.Stop();
  ReportEvictions(*evictions);
  const std::size_t written = job.pieces == 0 ? 0 : outcome.answered - outcome.refused;
  return PrintResult(job, cache, *evictions, survey->dropped, written);
}

}  // namespace qbcli
