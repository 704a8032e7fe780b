// `quorbel fetch SOURCE...`: a file from its mirrors, straight into the cache, every
// chunk verified before it is stored; resumable, within the cache's limit, and (with
// --serve) readable over HTTP while it downloads.
//
// Two ways, by what the source allows:
//   into the cache  a Metalink with SHA-1 pieces (the key follows from their digests)
//                   or URLs with --key: the cache file is opened at once, chunks are
//                   written as they verify, what the cache holds is not fetched again;
//   through a file  any other source: the file is downloaded into a scratch file in
//                   the cache directory, checked against what the Metalink says, then
//                   cached the way put caches a file (and the scratch file removed).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "cache_access.h"
#include "command_support.h"
#include "commands.h"
#include "digests.h"
#include "exit_codes.h"
#include "fetch_cache.h"
#include "fetch_engine.h"
#include "http_client.h"
#include "http_server.h"
#include "metalink.h"
#include "output.h"
#include "progress.h"
#include "quorbel/host/content_key.h"
#include "survey.h"
#include "units.h"

namespace qbcli {

namespace {

// 4 GiB - 1 = 4294967295, the largest size a 32-bit number holds. Sizes are kept in 64 bits until
// they have been compared with it; after that every byte count and chunk number of an accepted
// file fits in 32 bits.
constexpr std::uint64_t kMaxFileSize = 0xffffffffull;
// Chunks are held in memory whole while they arrive and verify.
constexpr std::uint64_t kMaxChunkLength = 64u << 20;
// How a scratch download is cut when the Metalink gives no pieces.
constexpr std::uint32_t kScratchChunk = 1u << 20;
// The range of -j is 1 to this. RunFetch refuses other values before it probes a URL or opens the
// cache.
constexpr int kMaxConnectionsOption = 64;

// Chosen while the plan is made, and acted on at the end of RunFetch: kIntoCache needs the key
// before the first byte arrives, kScratch is for sources whose key is known only once the file is
// here.
enum class Mode { kIntoCache, kScratch };

// Filled by PlanFromMetalink or PlanFromUrls and const from then on. The mode tells which group of
// fields below counts. It must outlive the engine, since the check ChunkCheckOf returns points
// into its digest lists.
struct Plan {
  Mode mode = Mode::kIntoCache;
  std::string name;  // for messages
  // Taken as the source gives it, not passed through Printable as the Metalink's name is for
  // messages. It may be empty: RunScratch then falls back to the name above.
  std::string cached_name;  // the name ls shows: the Metalink's, or the URL's last part
  std::uint64_t size = 0;
  std::vector<MirrorUrl> mirrors;
  // False only when no probed URL serves byte ranges; mirrors then holds a single entry, fetched
  // from its start.
  bool ranges = true;
  bool from_metalink = false;
  // Into the cache: the key and the layout; the chunks' SHA-1 digests, unless only a
  // key was given.
  FileHash key{};
  // With SHA-1 pieces it follows from the Metalink's piece length, and the layout options are not
  // used; otherwise it is the options' layout.
  Layout layout;
  // Indexed by chunk number. Empty when only a key was given, and RunFetch refuses --serve on that
  // sign.
  std::vector<Sha1Digest> chunk_sha1;
  // Through a file: how the download is cut, and the chunks' digests if any.
  std::uint32_t chunk_length = 0;
  // Set only for "sha-256" pieces; empty means the chunks of a scratch download are accepted
  // unchecked.
  std::string chunk_type;
  std::vector<std::vector<std::uint8_t>> chunk_digests;
  // The whole file, as the Metalink gives it.
  std::optional<Sha256Digest> sha256;
  // Both whole-file digests are cleared again for a plan that goes into the cache, so only
  // CheckScratch compares them.
  std::optional<Sha1Digest> sha1;
  std::vector<std::string> checks;  // what is verified, for the notes and the JSON
};

// Text from a Metalink or the command line could carry terminal control sequences, so control
// bytes become '?': ESC followed by "[1m" prints as "?[1m". The cast matters where char is signed:
// without it bytes from 0x80 up would be negative, test as below 0x20, and turn UTF-8 names into
// question marks.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  return out;
}

// The last part of a URL's path, without its query or fragment: the name the file
// had there.
std::string UrlFileName(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme = path.find("://");
  if (scheme != std::string::npos) path = path.substr(scheme + 3);
  const std::size_t slash = path.find('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(path.find_last_of('/') + 1);
}

std::string ChunkText(std::uint64_t count, std::uint64_t length) {
  return Count(count, "chunk", "chunks") + " of " + SizeText(length);
}

int ReadMetalinkFile(const std::string& path, MetalinkFile* file) {
  LocalFile local;
  std::string error;
  if (!local.Open(path, &error)) {
    PrintError("cannot read %s: %s", path.c_str(), error.c_str());
    return kExitBadFile;
  }
  // Tested before the text is allocated, so the size of the file on disk cannot make the program
  // take more memory than the limit. A file that cannot be read gives exit code 4, one that is
  // read but of no use gives 15.
  if (local.Size() > kMaxMetalinkBytes) {
    PrintError("%s is not a usable Metalink: it is larger than %s", path.c_str(),
               SizeText(kMaxMetalinkBytes).c_str());
    return kExitBadSource;
  }
  std::string text(static_cast<std::size_t>(local.Size()), '\0');
  if (!local.ReadAt(0, text.data(), text.size(), &error)) {
    PrintError("cannot read %s: %s", path.c_str(), error.c_str());
    return kExitBadFile;
  }
  if (!ParseMetalink(text, file, &error)) {
    PrintError("%s is not a usable Metalink: %s", path.c_str(), error.c_str());
    return kExitBadSource;
  }
  return kExitOk;
}

// A Metalink's file as a plan. Returns kExitOk or prints why and returns the exit code.
int PlanFromMetalink(const std::string& path, const FetchOptions& options, Plan* plan) {
  MetalinkFile file;
  if (int rc = ReadMetalinkFile(path, &file); rc != kExitOk) return rc;
  plan->from_metalink = true;
  // A Metalink without a name is called by its own path in messages, while cached_name stays
  // empty.
  plan->name = file.name.empty() ? path : Printable(file.name);
  plan->cached_name = file.name;
  for (const std::string& url : file.skipped_urls) {
    PrintNote("leaving out %s: only http and https URLs are fetched", Printable(url).c_str());
  }
  if (file.mirrors.empty()) {
    PrintError("%s names no http or https URL to fetch %s from", path.c_str(), plan->name.c_str());
    return kExitBadSource;
  }
  // The size cannot be left for the mirrors to tell: the limit check, the number of chunks and the
  // progress total are all worked out from it before the download starts.
  if (!file.size) {
    PrintError("%s gives no <size> for %s", path.c_str(), plan->name.c_str());
    return kExitBadSource;
  }
  if (*file.size > kMaxFileSize) {
    PrintError("%s is %s (%llu bytes); the cache holds files of at most 4 GiB - 1 byte",
               plan->name.c_str(), SizeText(*file.size).c_str(),
               static_cast<unsigned long long>(*file.size));
    return kExitTooLarge;
  }
  plan->size = *file.size;
  plan->mirrors = file.mirrors;
  // Collects the hash and piece types that fetch has no routine for, so that one loop further down
  // can tell the user about each.
  std::vector<std::string> unchecked;
  for (const NamedHash& hash : file.hashes) {
    // If the Metalink lists two hashes of one type, the later one replaces the earlier.
    if (hash.type == "sha-256") {
      Sha256Digest digest;
      std::copy(hash.digest.begin(), hash.digest.end(), digest.begin());
      plan->sha256 = digest;
    } else if (hash.type == "sha-1") {
      Sha1Digest digest;
      std::copy(hash.digest.begin(), hash.digest.end(), digest.begin());
      plan->sha1 = digest;
    } else {
      unchecked.push_back(hash.type);
    }
  }
  // Piece digests count only together with a piece length; without one the Metalink is treated as
  // having no pieces.
  const bool sha1_pieces = file.piece_length != 0 && file.piece_type == "sha-1";
  const bool sha256_pieces = file.piece_length != 0 && file.piece_type == "sha-256";
  // The limit is for pieces that will become chunks. Pieces of another type are not used, so their
  // length does not matter: the download is then cut by kScratchChunk. The test also makes the
  // casts to 32 bits below lossless.
  if (file.piece_length > kMaxChunkLength && (sha1_pieces || sha256_pieces)) {
    PrintError("%s has pieces of %s; fetch takes pieces of at most %s", path.c_str(),
               SizeText(file.piece_length).c_str(), SizeText(kMaxChunkLength).c_str());
    return kExitBadSource;
  }
  if (sha1_pieces) {
    plan->mode = Mode::kIntoCache;
    plan->layout = LayoutForChunkLength(static_cast<std::uint32_t>(file.piece_length));
    // The key is the SHA-1 of the chunk digests laid end to end in file order: three pieces give
    // the SHA-1 of 3 * 20 = 60 bytes. That is why it is known before anything is downloaded.
    // RunHashMetalink derives its key in the same way.
    Sha1 key;
    for (const auto& digest : file.piece_digests) {
      Sha1Digest d;
      std::copy(digest.begin(), digest.end(), d.begin());
      plan->chunk_sha1.push_back(d);
      key.Update(d.data(), d.size());
    }
    const Sha1Digest k = key.Final();
    std::copy(k.begin(), k.end(), plan->key.bytes);
    plan->checks.push_back("each chunk's SHA-1");
    plan->checks.push_back("the key");
  } else {
    plan->mode = Mode::kScratch;
    // Not how the download is cut, which chunk_length says, but the layout RunScratch hands on to
    // put.
    plan->layout = options.layout;
    if (sha256_pieces) {
      plan->chunk_length = static_cast<std::uint32_t>(file.piece_length);
      plan->chunk_type = file.piece_type;
      plan->chunk_digests = file.piece_digests;
      plan->checks.push_back("each chunk's SHA-256");
    } else {
      // These chunks have no digests: they only divide the work among connections and set how much
      // is fetched again when one fails.
      plan->chunk_length = kScratchChunk;
      if (file.piece_length != 0) unchecked.push_back(file.piece_type + " pieces");
    }
  }
  if (plan->mode == Mode::kIntoCache) {
    // Every byte is checked already, chunk by chunk and then as a whole against the
    // key: a digest of the whole file would be a second pass over it, checking nothing
    // more of what the mirrors sent.
    for (const NamedHash& hash : file.hashes) {
      if (hash.type == "sha-256" || hash.type == "sha-1") {
        PrintNote("the Metalink's %s of the whole file is not checked: each chunk's SHA-1 "
                  "and the key cover every byte",
                  hash.type.c_str());
      }
    }
    // Must come before the two tests that follow, which would otherwise list checks that
    // RunIntoCache does not make.
    plan->sha256.reset();
    plan->sha1.reset();
  }
  if (plan->sha256) plan->checks.push_back("the file's SHA-256");
  if (plan->sha1) plan->checks.push_back("the file's SHA-1");
  for (const std::string& type : unchecked) {
    PrintNote("the Metalink's %s is not checked (fetch checks sha-1 and sha-256)", type.c_str());
  }
  // Joins the checks into the note's wording: SHA-256 pieces and a SHA-1 of the file give "checked
  // against each chunk's SHA-256 and the file's SHA-1".
  if (plan->mode == Mode::kScratch) {
    std::string checks;
    for (const std::string& check : plan->checks) checks += (checks.empty() ? "" : " and ") + check;
    PrintNote("%s gives no SHA-1 pieces, so the chunks cannot be stored as they verify: the "
              "file is downloaded whole, %s, then cached under the key of what arrived",
              path.c_str(),
              checks.empty() ? "with nothing the Metalink says to check it against"
                             : ("checked against " + checks).c_str());
  }
  return kExitOk;
}

// URLs of mirrors: each is asked for its size, and those that agree are used.
int PlanFromUrls(const FetchOptions& options, Plan* plan) {
  plan->name = options.sources.front();
  plan->cached_name = UrlFileName(options.sources.front());
  std::vector<MirrorUrl> ranged;
  std::vector<MirrorUrl> whole;
  std::optional<std::uint64_t> size;
  std::vector<std::string> failures;
  // A URL that fails its probe is left out and the others go on; only when none is left does the
  // fetch fail, with every reason listed.
  for (const std::string& url : options.sources) {
    const UrlProbe probe = ProbeUrl(url);
    if (!probe.ok) {
      PrintNote("leaving out %s: %s", url.c_str(), probe.error.c_str());
      failures.push_back(url + ": " + probe.error);
      continue;
    }
    // The first URL that answers sets the size, and there is no vote: sizes 90, 100, 100 keep only
    // the first mirror. Mirrors of different sizes cannot hold the same file, and mixing their
    // chunks would give neither.
    if (size && probe.size != *size) {
      PrintNote("leaving out %s: it is %s bytes, the first mirror's file %s",
                url.c_str(), std::to_string(probe.size).c_str(), std::to_string(*size).c_str());
      continue;
    }
    size = probe.size;
    (probe.ranges ? ranged : whole).push_back(MirrorUrl{url, 1});
  }
  // Set exactly when some URL passed its probe, so from here on at least one of the two lists is
  // not empty, and whole.front() below is valid when ranged is empty.
  if (!size) {
    std::string all;
    for (const std::string& f : failures) all += "\n  " + f;
    PrintError("no URL could be fetched:%s", all.c_str());
    return kExitFetchFailed;
  }
  if (*size > kMaxFileSize) {
    PrintError("%s is %s (%llu bytes); the cache holds files of at most 4 GiB - 1 byte",
               plan->name.c_str(), SizeText(*size).c_str(), static_cast<unsigned long long>(*size));
    return kExitTooLarge;
  }
  plan->size = *size;
  // One mirror with byte ranges is enough to drop all those without: chunks are fetched
  // separately, which such a server cannot do.
  if (!ranged.empty()) {
    for (const MirrorUrl& m : whole) {
      PrintNote("leaving out %s: it does not serve byte ranges", m.url.c_str());
    }
    plan->mirrors = ranged;
  } else {
    PrintNote("%s does not serve byte ranges: one connection fetches the file from its start",
              whole.front().url.c_str());
    plan->mirrors = {whole.front()};
    // Reaches the engine through EngineOptions, in both ways of fetching.
    plan->ranges = false;
  }
  plan->layout = options.layout;
  if (!options.key.empty()) {
    plan->mode = Mode::kIntoCache;
    // The key is parsed only now, after the probes, so a bad key is reported after the notes about
    // mirrors that were left out.
    if (!ParseKeyArgument(options.key, &plan->key)) return kExitBadKey;
    plan->checks.push_back("the key");
    PrintNote("with a key alone, no chunk can be checked as it arrives: the cache checks the "
              "whole file against the key once every piece is stored");
  } else {
    // Without a key nothing says where in the cache the bytes belong, so the file has to arrive
    // whole first.
    plan->mode = Mode::kScratch;
    plan->chunk_length = kScratchChunk;
  }
  return kExitOk;
}

// Progress while the engine runs.
class FetchProgress {
 public:
  // to_fetch is what this run still has to download and already is what earlier runs stored, so a
  // resumed fetch starts at nothing and not part of the way along.
  FetchProgress(std::uint64_t to_fetch, std::uint64_t already)
      : already_(already),
        progress_("fetching", to_fetch, 1, Progress::Unit::kBytes,
                  Quiet() ? Progress::Show::kNever : Progress::Show::kAlways) {}
  void Update(const EngineStatus& status) {
    progress_.SetDetail(Count(status.mirrors_in_use, "mirror", "mirrors"));
    // The engine's count includes the chunks marked as stored beforehand: 50 MiB stored with 30
    // MiB from earlier shows 20 MiB. The min keeps the unsigned subtraction from wrapping to a
    // huge number should the count be below already_.
    progress_.Update(status.stored_bytes - std::min(status.stored_bytes, already_));
  }
  void Finish() { progress_.Finish(); }

 private:
  std::uint64_t already_;
  Progress progress_;
};

// The run loops call this on every turn and once more after the loop, so notes that came in with
// the last chunks are printed too.
void PrintNotes(FetchEngine& engine) {
  for (const std::string& note : engine.TakeNotes()) PrintNote("%s", note.c_str());
}

nlohmann::ordered_json MirrorsJson(FetchEngine& engine) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const FetchEngine::MirrorReport& m : engine.Mirrors()) {
    nlohmann::ordered_json entry;
    entry["url"] = m.url;
    entry["bytes"] = m.bytes;
    entry["faults"] = m.faults;
    entry["set_aside"] = m.set_aside;
    list.push_back(entry);
  }
  return list;
}

// The function returned keeps a pointer to the plan's digests, not a copy, and looks them up by
// chunk number: the plan must stay in place while the engine runs, with one digest for each chunk.
ChunkCheck ChunkCheckOf(const Plan& plan) {
  if (!plan.chunk_sha1.empty()) {
    const std::vector<Sha1Digest>* digests = &plan.chunk_sha1;
    return [digests](std::uint32_t chunk, const std::uint8_t* data, std::size_t size) {
      return Sha1Of(data, size) == (*digests)[chunk];
    };
  }
  if (plan.chunk_type == "sha-256") {
    const auto* digests = &plan.chunk_digests;
    return [digests](std::uint32_t chunk, const std::uint8_t* data, std::size_t size) {
      const Sha256Digest d = Sha256Of(data, size);
      // The four-iterator form compares lengths as well, so a digest of another length is a
      // mismatch and is not read past its end.
      return std::equal(d.begin(), d.end(), (*digests)[chunk].begin(), (*digests)[chunk].end());
    };
  }
  // Nothing to compare with: a key alone is checked over the whole file by Verdict, and a scratch
  // file by CheckScratch if the Metalink gave a whole-file hash.
  return [](std::uint32_t, const std::uint8_t*, std::size_t) { return true; };
}

// --- into the cache --------------------------------------------------------------------

class CacheSink final : public ChunkSink {
 public:
  explicit CacheSink(FetchCache& cache) : cache_(cache) {}
  // Only hands the bytes over. Whether the write succeeded is learned later, in the callback of
  // Pump in RunIntoCache, which tells the engine; ScratchSink, by contrast, reports from inside
  // Put.
  void Put(std::uint32_t chunk, SharedBuffer bytes) override { cache_.Write(chunk, std::move(bytes)); }

 private:
  FetchCache& cache_;
};

// The one file being fetched, for `fetch --serve`.
class FetchFiles final : public ServedFiles {
 public:
  FetchFiles(FetchCache& cache, FetchEngine& engine) : cache_(cache), engine_(engine) {}
  // Called by RunIntoCache while the server may be answering requests, hence the atomic flag.
  void SetVerified() { verified_.store(true); }

  std::vector<ServedFile> List() override { return {Entry()}; }
  std::optional<ServedFile> Find(const FileHash& key) override {
    if (!SameKey(key, cache_.key())) return std::nullopt;
    return Entry();
  }
  // The key is not looked at, since there is just one file to open; Find is where another key is
  // turned away.
  std::unique_ptr<ServedReader> Open(const FileHash&, std::uint64_t offset) override {
    return std::make_unique<Reader>(cache_, engine_, offset);
  }

 private:
  // One client's place in the file. It is registered with the engine for exactly as long as the
  // object lives, so the engine knows which chunks are being waited for.
  class Reader final : public ServedReader {
   public:
    Reader(FetchCache& cache, FetchEngine& engine, std::uint64_t offset)
        : cache_(cache), engine_(engine), id_(engine.AddReader(ChunkOf(offset))) {}
    ~Reader() override { engine_.RemoveReader(id_); }
    bool Read(std::uint64_t offset, std::uint32_t length, std::uint8_t* out,
              const std::function<bool()>& client_alive) override {
      // Moved before the wait and not after it: while this call blocks, the engine has to know the
      // chunk it is blocked on.
      engine_.MoveReader(id_, ChunkOf(offset));
      // Returns false instead of waiting for ever when the client has gone, or when a failed or
      // interrupted fetch ends the waits. A short read below counts as a failure too, so the
      // caller gets the full length or nothing.
      if (!cache_.WaitForBytes(offset, length, client_alive)) return false;
      return cache_.Read(offset, length, out) == length;
    }
    std::uint32_t BlockAt(std::uint64_t offset, std::uint32_t max) override {
      // Cuts a block at the end of its chunk, so that it depends on one chunk only and can go out
      // as soon as that one is stored. With chunks of 1000 bytes, offset 2500 and max 4000:
      // chunk_end is (2 + 1) * 1000 = 3000, so the block is 500 bytes.
      const std::uint64_t chunk_end =
          (offset / cache_.chunks().chunk_length + 1) * cache_.chunks().chunk_length;
      return static_cast<std::uint32_t>(std::min<std::uint64_t>(max, chunk_end - offset));
    }

   private:
    std::uint32_t ChunkOf(std::uint64_t offset) const {
      return static_cast<std::uint32_t>(offset / cache_.chunks().chunk_length);
    }
    // Must stay declared before id_: members are initialized in this order, and the initializer of
    // id_ calls ChunkOf, which reads cache_.
    FetchCache& cache_;
    FetchEngine& engine_;
    const int id_;
  };

  ServedFile Entry() const {
    ServedFile file;
    file.key = cache_.key();
    file.size = cache_.chunks().size;
    file.state = verified_.load() ? "verified" : "fetching";
    // True even while chunks are missing, because Read waits for them.
    file.servable = true;
    return file;
  }

  FetchCache& cache_;
  FetchEngine& engine_;
  std::atomic<bool> verified_{false};
};

// Opens the cache for a file of plan.size bytes, within the limit the cache keeps.
// Returns kExitOk, or prints why and returns the exit code.
int OpenCacheFor(const GlobalOptions& global, const Plan& plan, Session& session, Cache* cache,
                 CacheLimit* limit) {
  if (int rc = OpenCache(session, global, Access::kCreate, cache); rc != kExitOk) return rc;
  if (!RequireLimit(*cache, limit)) return kExitCacheDir;
  // A file exactly as large as the limit is still accepted.
  if (plan.size > limit->bytes) {
    // The cache would evict the file as soon as it entered.
    PrintError("%s is %s, more than the cache size limit of %s", plan.name.c_str(),
               SizeText(plan.size).c_str(), LimitText(*limit).c_str());
    return kExitTooLarge;
  }
  return kExitOk;
}

int RunIntoCache(const GlobalOptions& global, const FetchOptions& options, const Plan& plan) {
  Session session;
  Cache cache;
  CacheLimit limit;
  if (int rc = OpenCacheFor(global, plan, session, &cache, &limit); rc != kExitOk) return rc;
  const std::string key_text = KeyToText(plan.key);
  const std::uint32_t chunk_length = plan.layout.piece_size * plan.layout.chunk_pieces;
  // Rounds up, in 64 bits because plan.size is: 2500 bytes in chunks of 1000 give 3499 / 1000 = 3.
  // The size is not zero here, as RunFetch deals with empty files itself.
  const auto chunk_count = static_cast<std::uint32_t>((plan.size + chunk_length - 1) / chunk_length);
  PrintNote("fetching %s: %s, %s, into the cache as %s", plan.name.c_str(),
            SizeText(plan.size).c_str(), ChunkText(chunk_count, chunk_length).c_str(),
            key_text.c_str());

  // Files left by earlier runs enter the file table first, so the limit covers them.
  std::optional<Survey> survey = SurveyCache(session, cache.dir);
  if (!survey) return Interrupted(session);
  ReportDropped(survey->dropped);
  const std::vector<KnownFile> known = KnownFiles(survey->files);
  // Room is made among the older files before this one is opened. The list in known is kept as it
  // was at this point, for the names now and for counting evictions at the end.
  std::optional<Evictions> evictions = ApplyLimit(session, limit, known);
  if (!evictions) return Interrupted(session);

  FetchCache file(session, plan.key, plan.size, plan.layout);
  switch (file.Open(cache.dir)) {
    case FetchCache::Opened::kOk: break;
    case FetchCache::Opened::kInterrupted: return Interrupted(session);
    case FetchCache::Opened::kFailed:
    case FetchCache::Opened::kOtherLayout: return kExitCacheFailed;
  }
  // The name is the file's from its open on, so an interrupted fetch shows it too.
  RememberName(cache.dir, plan.key, plan.cached_name, StillThere(known, evictions->files));
  const ChunkLayout& chunks = file.chunks();
  // Counts what earlier runs left. Length is asked for each chunk because the last may be short:
  // 2500 bytes in chunks of 1000 end with one of 500.
  std::uint32_t already = 0;
  std::uint64_t already_bytes = 0;
  for (std::uint32_t c = 0; c < chunks.chunks; ++c) {
    if (file.Stored(c)) {
      ++already;
      already_bytes += chunks.Length(c);
    }
  }
  // The order of these declarations matters: sink, engine, served and server each refer to
  // something declared earlier, and are destroyed in reverse. An early return thus takes down the
  // server before the engine, and the engine before the sink and the file.
  CacheSink sink(file);
  EngineOptions engine_options;
  engine_options.connections = options.connections;
  engine_options.ranges = plan.ranges;
  FetchEngine engine(chunks, plan.mirrors, ChunkCheckOf(plan), &sink, engine_options);
  for (std::uint32_t c = 0; c < chunks.chunks; ++c) {
    // Has to be done before Start, so that no connection is spent on a chunk the cache already
    // holds.
    if (file.Stored(c)) engine.MarkStored(c);
  }
  FetchFiles served(file, engine);
  HttpServer server(&served);

  bool interrupted = false;
  std::string failure;
  bool fetched_now = false;
  // For a file already verified neither the engine nor the server is started; control goes on to
  // Verdict and prints the result like any other fetch.
  if (file.verified()) {
    PrintNote("%s is already in the cache and verified", key_text.c_str());
  } else {
    if (already != 0) {
      PrintNote("resuming: %u of %u chunks already stored, fetching %u", already, chunks.chunks,
                chunks.chunks - already);
    }
    std::string error;
    if (!options.serve.empty()) {
      std::string host;
      std::uint16_t port = 0;
      ParseListenAddress(options.serve, &host, &port, &error);  // checked on the command line
      // Comes before the engine starts, so an address that is taken ends the command before
      // anything is downloaded.
      if (!server.Listen(host, port, &error)) {
        PrintError("cannot serve on %s: %s", options.serve.c_str(), error.c_str());
        return kExitListen;
      }
      server.Start();
      PrintNote("serving it at %s/%s while it downloads", server.BaseUrl().c_str(), key_text.c_str());
      std::printf("%s/%s\n", server.BaseUrl().c_str(), key_text.c_str());
      // Output to a pipe is buffered, so without the flush a program waiting for the URL would not
      // see it until the download was over.
      std::fflush(stdout);
    }
    if (!engine.Start(&error)) {
      PrintError("%s", error.c_str());
      return kExitInternal;
    }
    // Stays false for a file that was verified already; that skips Save and makes "fetched" 0 in
    // the JSON.
    fetched_now = true;
    FetchProgress progress(plan.size - already_bytes, already_bytes);
    // Each turn takes in finished writes for up to 100 ms, passes their outcome to the engine,
    // then shows notes and progress. This completes the path that CacheSink::Put begins: the
    // engine counts on hearing about each chunk from here.
    for (;;) {
      const bool pumped = file.Pump(
          std::chrono::milliseconds(100),
          [&](std::uint32_t c, bool ok, const std::string& reason) {
            engine.Stored(c, ok,
                          ok ? std::string()
                             : "the cache refused the write of chunk " + std::to_string(c) +
                                   ": " + reason);
          });
      // A false return means an interruption. It is handled after the loop, together with failure,
      // so that both shut things down in the same order.
      if (!pumped) {
        interrupted = true;
        break;
      }
      PrintNotes(engine);
      const EngineStatus status = engine.Status();
      progress.Update(status);
      if (status.failed) {
        failure = status.failure;
        break;
      }
      if (status.done) break;
    }
    progress.Finish();
    PrintNotes(engine);
  }
  // Stopped first, so that no more chunks come in while the rest is wound up. This is also reached
  // when the engine was never started.
  engine.Stop();
  if (interrupted || !failure.empty()) {
    // Readers may be blocked on chunks that will now never arrive. Their waits are ended before
    // the server is stopped, which would otherwise have them still waiting. The stored count is
    // read while the session still runs.
    file.EndWaits();
    server.Stop(true);
    const std::uint32_t stored = file.StoredCount();
    session.Stop();
    if (interrupted) {
      PrintNote("interrupted: %u of %u chunks stored; fetch again to resume", stored, chunks.chunks);
      return InterruptExitCode();
    }
    PrintError("the fetch of %s failed: %s", plan.name.c_str(), failure.c_str());
    PrintNote("%u of %u chunks are stored, each verified; fetch again to resume", stored,
              chunks.chunks);
    return kExitFetchFailed;
  }

  // Every chunk is stored: the cache's own check of the whole against the key.
  std::optional<bool> verdict = file.Verdict();
  // Three outcomes: no value is an interruption, false is a mismatch, true lets the file be shown
  // as verified.
  if (!verdict) {
    server.Stop(true);
    return Interrupted(session);
  }
  // With SHA-1 pieces the key was computed from the very digests each chunk was checked against,
  // so wrong bytes from a mirror cannot be the cause. With only a key nothing was checked on
  // arrival, so either the mirrors or the key may be wrong.
  if (!*verdict) {
    server.Stop(true);
    PrintError("every piece of %s is stored but the content does not match the key: %s",
               key_text.c_str(),
               plan.chunk_sha1.empty() ? "a mirror sent wrong bytes, or the key is not this file's"
                                       : "the cache's files were changed while it ran");
    session.Stop();
    return kExitNotVerified;
  }
  served.SetVerified();
  // Saved only after the verdict, and only if this run fetched something.
  if (fetched_now) {
    std::optional<bool> saved = file.Save(cache.dir);
    if (!saved) {
      server.Stop(true);
      return Interrupted(session);
    }
    if (!*saved) {
      server.Stop(true);
      session.Stop();
      return kExitCacheFailed;
    }
  }
  // The responses in progress are finished before the program ends.
  server.Stop(false);
  // Needs the session, so it comes before Stop. Its result then decides which names are forgotten
  // and what the report and the JSON list as evicted.
  AddEvictions(session, known, &*evictions);
  ForgetNames(cache.dir, evictions->files);
  session.Stop();
  ReportEvictions(*evictions);
  if (options.json) {
    nlohmann::ordered_json doc;
    doc["cache"] = cache.dir;
    doc["key"] = key_text;
    doc["size"] = plan.size;
    doc["piece_size"] = plan.layout.piece_size;
    doc["chunk_pieces"] = plan.layout.chunk_pieces;
    // Rounds up, so a short last piece counts: 100000 bytes in pieces of 16384 give 116383 / 16384
    // = 7.
    doc["pieces"] = (plan.size + plan.layout.piece_size - 1) / plan.layout.piece_size;
    // Bytes of this run only; together with already_stored they make up the size when something
    // was fetched.
    doc["fetched"] = fetched_now ? plan.size - already_bytes : 0;
    doc["already_stored"] = already_bytes;
    doc["verified"] = plan.checks;
    doc["mirrors"] = MirrorsJson(engine);
    AddLimitJson(cache, &doc);
    doc["evicted"] = EvictedJson(evictions);
    doc["dropped"] = DroppedJson(survey->dropped);
    PrintJson(doc);
  } else {
    std::printf("%s\n", key_text.c_str());
  }
  return FinishOutput();
}

// --- through a scratch file ------------------------------------------------------------

class ScratchSink final : public ChunkSink {
 public:
  ScratchSink(int fd, const ChunkLayout& layout) : fd_(fd), layout_(layout) {}
  // The sink and the engine need each other, and the engine takes the sink in its constructor, so
  // the pointer is filled in afterwards. It must be set before Start, since Put uses it without a
  // test.
  void SetEngine(FetchEngine* engine) { engine_ = engine; }
  void Put(std::uint32_t chunk, SharedBuffer bytes) override {
    const std::uint8_t* data = bytes->data();
    std::size_t left = bytes->size();
    // pwrite takes its own offset and leaves the descriptor's position alone, so chunks can be
    // written in whatever order they arrive, and calls do not disturb one another.
    off_t offset = static_cast<off_t>(layout_.Offset(chunk));
    while (left != 0) {
      const ssize_t n = ::pwrite(fd_, data, left, offset);
      if (n <= 0) {
        // errno means something only when n is negative. A signal just repeats the write; a return
        // of 0 is reported as no space, because repeating it could loop for ever.
        if (n < 0 && errno == EINTR) continue;
        engine_->Stored(chunk, false, std::string("cannot write the scratch file: ") +
                                          (n < 0 ? std::strerror(errno) : "no space"));
        return;
      }
      // pwrite may take only part of the data, so the loop goes on from where it stopped. The
      // chunk is reported as stored only once nothing is left.
      data += n;
      left -= static_cast<std::size_t>(n);
      offset += n;
    }
    engine_->Stored(chunk, true);
  }

 private:
  const int fd_;
  const ChunkLayout layout_;
  FetchEngine* engine_ = nullptr;
};

// Checks the downloaded file against the Metalink's whole-file hashes. Returns kExitOk
// or prints why and returns the exit code.
int CheckScratch(const std::string& path, const Plan& plan) {
  // Without a whole-file hash a second pass over the file would have nothing to prove, so the file
  // is not even opened.
  if (!plan.sha256 && !plan.sha1) return kExitOk;
  LocalFile local;
  std::string error;
  if (!local.Open(path, &error)) {
    PrintError("cannot read the scratch file %s: %s", path.c_str(), error.c_str());
    return kExitCacheDir;
  }
  Sha256 sha256;
  Sha1 sha1;
  std::vector<std::uint8_t> block(1u << 20);
  // One pass feeds both digests, in blocks of 1 MiB: a file of 2.5 MiB is read as 1, 1 and 0.5. An
  // empty file skips the loop, and its digests are those of no data.
  for (std::uint64_t offset = 0; offset < local.Size();) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), local.Size() - offset));
    if (!local.ReadAt(offset, block.data(), n, &error)) {
      PrintError("cannot read the scratch file %s: %s", path.c_str(), error.c_str());
      return kExitCacheDir;
    }
    if (plan.sha256) sha256.Update(block.data(), n);
    if (plan.sha1) sha1.Update(block.data(), n);
    offset += n;
    if (g_interrupted.load()) return InterruptExitCode();
  }
  if (plan.sha256 && sha256.Final() != *plan.sha256) {
    PrintError("what the mirrors sent for %s does not match the Metalink's SHA-256",
               plan.name.c_str());
    return kExitNotVerified;
  }
  if (plan.sha1 && sha1.Final() != *plan.sha1) {
    PrintError("what the mirrors sent for %s does not match the Metalink's SHA-1", plan.name.c_str());
    return kExitNotVerified;
  }
  return kExitOk;
}

int RunScratch(const GlobalOptions& global, const FetchOptions& options, const Plan& plan) {
  std::string dir;
  {
    // The cache directory must be there, and not another process's, before anything
    // is downloaded into it.
    Session session;
    Cache cache;
    CacheLimit limit;
    if (int rc = OpenCacheFor(global, plan, session, &cache, &limit); rc != kExitOk) return rc;
    // Copied out because the session and the cache end with this block. They are not held during
    // the download, nor when RunPut, which is given only the options, comes to use the cache.
    dir = cache.dir;
  }
  // A name the cache's scan leaves alone, chosen here: nothing of the source names it.
  std::string path = dir + "/quorbel-fetch-XXXXXX";
  // mkostemp writes the name it chose over the X's, so path must be a writable buffer, and it
  // holds the real name only after this call.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    PrintError("cannot create a scratch file in %s: %s", dir.c_str(), std::strerror(errno));
    return kExitCacheDir;
  }
  // Removes the scratch file on every return from here on. It is declared before the engine and so
  // destroyed after it: the descriptor stays open as long as the engine exists.
  struct Scratch {
    int fd;
    std::string path;
    ~Scratch() {
      if (fd >= 0) ::close(fd);
      ::unlink(path.c_str());
    }
  } scratch{fd, path};
  PrintNote("fetching %s: %s, downloaded first into %s", plan.name.c_str(),
            SizeText(plan.size).c_str(), path.c_str());
  ChunkLayout chunks;
  chunks.size = plan.size;
  chunks.chunk_length = plan.chunk_length;
  // Rounds up as in RunIntoCache. An empty file gives 0 chunks; the download is then skipped, and
  // the empty scratch file goes on to put.
  chunks.chunks = static_cast<std::uint32_t>((plan.size + plan.chunk_length - 1) / plan.chunk_length);
  ScratchSink sink(fd, chunks);
  EngineOptions engine_options;
  engine_options.connections = options.connections;
  engine_options.ranges = plan.ranges;
  FetchEngine engine(chunks, plan.mirrors, ChunkCheckOf(plan), &sink, engine_options);
  sink.SetEngine(&engine);
  std::string error;
  if (chunks.chunks != 0) {
    if (!engine.Start(&error)) {
      PrintError("%s", error.c_str());
      return kExitInternal;
    }
    FetchProgress progress(plan.size, 0);
    EngineStatus status;
    // No Pump is needed here, since ScratchSink reports each write itself: this thread only sleeps
    // and shows progress. status keeps the last snapshot for the test after the loop.
    while (!g_interrupted.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      PrintNotes(engine);
      status = engine.Status();
      progress.Update(status);
      if (status.failed || status.done) break;
    }
    progress.Finish();
    engine.Stop();
    PrintNotes(engine);
    // Looked at before the failure, so an interrupted fetch ends with the interrupt's exit code
    // whatever the engine last reported.
    if (g_interrupted.load()) {
      PrintNote("interrupted; a download without a key or SHA-1 pieces starts over next time");
      return InterruptExitCode();
    }
    if (status.failed) {
      PrintError("the fetch of %s failed: %s", plan.name.c_str(), status.failure.c_str());
      return kExitFetchFailed;
    }
  }
  if (int rc = CheckScratch(path, plan); rc != kExitOk) return rc;
  ::close(scratch.fd);
  // Keeps the destructor from closing the descriptor a second time. By then RunPut could have been
  // given the same number for a file of its own.
  scratch.fd = -1;
  PutOptions put;
  put.file = path;
  put.name = plan.cached_name.empty() ? plan.name : plan.cached_name;
  put.layout = plan.layout;
  put.json = options.json;
  // The scratch file is removed only after RunPut has returned, so it is there for as long as put
  // reads it.
  return RunPut(global, put);
}

}  // namespace

// Everything that can be judged from the command line is refused first, before a URL is probed, a
// Metalink read or the cache opened.
int RunFetch(const GlobalOptions& global, const FetchOptions& options) {
  if (!CheckLayout(options.layout)) return kExitUsage;
  if (options.connections < 1 || options.connections > kMaxConnectionsOption) {
    PrintError("-j: %d is not a number of connections from 1 to %d", options.connections,
               kMaxConnectionsOption);
    return kExitUsage;
  }
  std::vector<std::string> urls;
  std::vector<std::string> files;
  for (const std::string& source : options.sources) {
    if (IsHttpUrl(source)) {
      urls.push_back(source);
    } else if (source.find("://") != std::string::npos) {
      PrintError("'%s': only http and https URLs are fetched", Printable(source).c_str());
      return kExitUsage;
    } else {
      files.push_back(source);
    }
  }
  // Leaves two cases: exactly one Metalink file, or nothing but URLs.
  if (!files.empty() && (files.size() > 1 || !urls.empty())) {
    PrintError("give one Metalink file, or the URLs of mirrors of one file");
    return kExitUsage;
  }
  if (!files.empty() && !options.key.empty()) {
    PrintError("--key goes with URLs: a Metalink's key follows from its SHA-1 pieces");
    return kExitUsage;
  }
  if (!options.serve.empty()) {
    std::string host;
    std::uint16_t port = 0;
    std::string error;
    // Only a check: the host and port are dropped, and RunIntoCache parses the text again when it
    // listens.
    if (!ParseListenAddress(options.serve, &host, &port, &error)) {
      PrintError("--serve: %s", error.c_str());
      return kExitUsage;
    }
  }
  // Shared by two refusals: URLs are turned away at once, even with --key, while a Metalink has to
  // be read before it is known to have no SHA-1 pieces.
  const char* const kServeNeeds =
      "--serve serves a file from the cache while it downloads, every chunk verified before "
      "it is stored: that needs a Metalink with SHA-1 pieces";
  if (!options.serve.empty() && files.empty()) {
    PrintError("%s", kServeNeeds);
    return kExitUsage;
  }
  Plan plan;
  if (!files.empty()) {
    if (int rc = PlanFromMetalink(files.front(), options, &plan); rc != kExitOk) return rc;
  } else {
    FetchOptions url_options = options;
    url_options.sources = urls;
    if (int rc = PlanFromUrls(url_options, &plan); rc != kExitOk) return rc;
  }
  if (!options.serve.empty() && plan.chunk_sha1.empty()) {
    PrintError("%s", kServeNeeds);
    return kExitUsage;
  }
  // Only for a plan whose key is known. There is nothing to download, so the key is compared with
  // that of empty content and printed without opening the cache. An empty file without a key goes
  // through RunScratch.
  if (plan.size == 0 && plan.mode == Mode::kIntoCache) {
    PrintNote("an empty file needs no storage: get returns it from its key alone");
    const FileHash empty = quorbel::host::EmptyContentKey();
    if (!SameKey(empty, plan.key)) {
      PrintError("%s is empty, but the key %s is not the key of an empty file", plan.name.c_str(),
                 KeyToText(plan.key).c_str());
      return kExitNotVerified;
    }
    std::printf("%s\n", KeyToText(plan.key).c_str());
    return FinishOutput();
  }
  return plan.mode == Mode::kIntoCache ? RunIntoCache(global, options, plan)
                                       : RunScratch(global, options, plan);
}

// `quorbel hash FILE --metalink [URL...]`.
int RunHashMetalink(const GlobalOptions&, const std::string& path, const Layout& layout,
                    const std::vector<std::string>& urls) {
  if (!CheckLayout(layout)) return kExitUsage;
  for (const std::string& url : urls) {
    if (!IsHttpUrl(url)) {
      PrintError("'%s' is not an http or https URL", Printable(url).c_str());
      return kExitUsage;
    }
  }
  LocalFile file;
  std::string error;
  if (!file.Open(path, &error)) {
    PrintError("cannot read %s: %s", path.c_str(), error.c_str());
    return kExitBadFile;
  }
  if (file.Size() > kMaxFileSize) {
    PrintError("%s is %s (%llu bytes); the cache holds files of at most 4 GiB - 1 byte",
               path.c_str(), SizeText(file.Size()).c_str(),
               static_cast<unsigned long long>(file.Size()));
    return kExitTooLarge;
  }
  const std::uint32_t chunk_length = quorbel::host::CheckChunkLength(layout.piece_size, layout.chunk_pieces);
  Progress progress("hashing", file.Size(), 1, Progress::Unit::kBytes,
                    Quiet() ? Progress::Show::kNever : Progress::Show::kTerminalOnly);
  // One pass over the file feeds three digests: whole takes every byte, chunk takes the bytes of
  // the current chunk, and key takes only the finished chunk digests. PlanFromMetalink computes
  // the key in the same way, so a fetch of this Metalink ends up under the key noted here.
  std::vector<Sha1Digest> pieces;
  Sha256 whole;
  Sha1 chunk;
  Sha1 key;
  constexpr std::size_t kBlock = 1u << 20;
  std::vector<std::uint8_t> block(kBlock);
  std::uint64_t in_chunk = 0;
  for (std::uint64_t offset = 0; offset < file.Size();) {
    // The smallest of the block, the rest of the file and the rest of the chunk, so one read never
    // spans two chunks. A 2.5 MiB file in chunks of 2 MiB is read as 1 and 1 for the first chunk,
    // then 0.5 for the second.
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>({kBlock, file.Size() - offset, chunk_length - in_chunk}));
    if (!file.ReadAt(offset, block.data(), n, &error)) {
      progress.Finish();
      PrintError("cannot read %s: %s", path.c_str(), error.c_str());
      return kExitBadFile;
    }
    whole.Update(block.data(), n);
    chunk.Update(block.data(), n);
    offset += n;
    in_chunk += n;
    // The second condition closes a short last chunk. When the file ends exactly on a chunk
    // boundary both hold at once, and still only one digest is added. An empty file never gets
    // here: it has no pieces, and its key is the SHA-1 of no data.
    if (in_chunk == chunk_length || offset == file.Size()) {
      pieces.push_back(chunk.Final());
      // Final ends a digest, so the same object must be reset before it takes the next chunk.
      chunk.Reset();
      key.Update(pieces.back().data(), pieces.back().size());
      in_chunk = 0;
    }
    progress.Update(offset);
    if (g_interrupted.load()) {
      progress.Finish();
      PrintNote("interrupted");
      return InterruptExitCode();
    }
  }
  progress.Finish();
  std::string name = path;
  // Only the last part of the path goes into the Metalink: the directories on this machine mean
  // nothing to whoever fetches the file.
  if (const std::size_t slash = name.find_last_of('/'); slash != std::string::npos) {
    name = name.substr(slash + 1);
  }
  const Sha1Digest k = key.Final();
  std::fputs(WriteMetalink(name, file.Size(), whole.Final(), chunk_length, pieces, urls).c_str(),
             stdout);
  // Given as a note and not as part of the Metalink, which can be worked out to the same key from
  // its pieces.
  PrintNote("key %s", HexText(k.data(), k.size()).c_str());
  return FinishOutput();
}

}  // namespace qbcli
