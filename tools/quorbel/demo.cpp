// `quorbel demo`: the library's main job in a minute, on the real cache directory.
// Every step says what it shows; every claim it prints is checked, and the demo fails
// (exit code 12) when the cache does not behave as described.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <thread>

#include <boost/make_shared.hpp>

#include "cache_access.h"
#include "command_support.h"
#include "commands.h"
#include "exit_codes.h"
#include "host_os.h"
#include "output.h"
#include "quorbel/host/content_key.h"
#include "survey.h"
#include "units.h"

namespace qbcli {
namespace {

// The sample: 24 whole pieces of 16 KiB and a short last one, checked in chunks of 4.
constexpr std::uint32_t kPieceSize = 16 * 1024;
// The sample has 25 pieces, so it is checked in 7 chunks: six of 4 pieces and a last one holding
// the single short piece.
constexpr std::uint32_t kChunkPieces = 4;
constexpr std::uint32_t kSampleSize = 24 * kPieceSize + 5000;
// The eviction files: 400 KiB each, so three exceed a limit of 1 MiB and two do not.
constexpr std::uint32_t kEvictionFileSize = 400 * 1024;
// A 400 KiB file then has 7 pieces: six of 65536 bytes and a last one of 16384.
constexpr std::uint32_t kEvictionPieceSize = 64 * 1024;

// Carries no message. Expect prints its error before throwing; the other places throw after a wait
// or query came back empty. RunDemo turns it into an exit code.
class DemoFailed {};

void Step(int number, const char* text) { std::printf("\n%d. %s\n", number, text); }

// The attribute lets the compiler check the arguments of each call against its format string.
void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Line(const char* format, ...) {
  std::fputs("   ", stdout);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

// Flushes standard output first, because Step leaves its heading buffered and the error on
// standard error could otherwise appear ahead of it.
void Expect(bool condition, const char* what) {
  if (condition) return;
  std::fflush(stdout);
  PrintError("demo: the cache did not behave as described: %s", what);
  throw DemoFailed();
}

// Keeps the low 8 bits of each 64-bit draw. Fresh random content gives each run a new key in
// practice, so step 3 starts from a file with no piece present.
std::vector<std::uint8_t> RandomBytes(std::size_t size, std::mt19937_64& random) {
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// A file held in memory with its layout. The key is computed from the layout as well as the bytes,
// so changing either size after MakeSample would make the key stale.
struct Sample {
  FileHash key{};
  std::vector<std::uint8_t> bytes;
  std::uint32_t piece_size = 0;
  std::uint32_t chunk_pieces = 0;
  // Rounds up, so a short tail counts as a piece: (398216 + 16383) / 16384 = 25. Needs piece_size
  // set, as its default of 0 cannot be a divisor.
  std::uint32_t pieces() const {
    return static_cast<std::uint32_t>((bytes.size() + piece_size - 1) / piece_size);
  }
};

Sample MakeSample(std::size_t size, std::uint32_t piece_size, std::uint32_t chunk_pieces,
                  std::mt19937_64& random) {
  Sample sample;
  sample.bytes = RandomBytes(size, random);
  sample.piece_size = piece_size;
  sample.chunk_pieces = chunk_pieces;
  // A status other than kOk leaves as std::bad_alloc, which RunDemo does not catch: it passes on
  // to the caller of the command.
  if (quorbel::host::ContentKey(sample.bytes.data(), sample.bytes.size(), piece_size,
                                chunk_pieces, &sample.key) != quorbel::host::KeyStatus::kOk) {
    throw std::bad_alloc();
  }
  return sample;
}

// Results of a batch of writes.
struct WriteOutcome {
  // Writes answered with a result other than 1. A damaged piece does not count here: step 3
  // expects its write to be accepted too.
  std::uint32_t refused = 0;
  std::uint32_t completions = 0;
};

// Posts one write per listed piece (piece `corrupt`, if listed, with one byte changed)
// and waits for every answer.
WriteOutcome WritePieces(Session& session, const Sample& sample,
                         const std::vector<std::uint32_t>& pieces, std::int64_t corrupt = -1) {
  IQuorbel* module = session.module();
  std::vector<std::uint32_t> ids;
  for (std::uint32_t index : pieces) {
    // Each index must be below sample.pieces(), or the subtraction in the length wraps around. For
    // piece 24 of the sample the offset is 393216 and the length min(16384, 5000) = 5000.
    const std::uint32_t offset = index * sample.piece_size;
    const std::uint32_t length = std::min<std::uint32_t>(
        sample.piece_size, static_cast<std::uint32_t>(sample.bytes.size()) - offset);
    // Each write gets its own copy under shared ownership, so the buffer can outlive this pass of
    // the loop while the write is pending. The damage goes into the copy, which leaves the sample
    // intact for the repair in step 4.
    auto buffer = boost::make_shared<std::vector<std::uint8_t>>(
        sample.bytes.begin() + offset, sample.bytes.begin() + offset + length);
    // The default of -1 matches no index, since an unsigned 32-bit value widened to 64 bits is not
    // negative. XOR with a nonzero constant is certain to change the byte.
    if (static_cast<std::int64_t>(index) == corrupt) (*buffer)[length / 2] ^= 0x5a;
    ids.push_back(module->WriteCacheFile(&sample.key, offset, length, buffer, 0));
  }
  WriteOutcome outcome;
  for (std::uint32_t id : ids) {
    std::unique_ptr<Event> answer = session.WaitFor(id);
    if (!answer) throw DemoFailed();
    if (quorbel::host::HeaderOf(answer.get()).result != 1) ++outcome.refused;
  }
  // A file's completion record follows its write at once; a round trip makes sure
  // every one has arrived.
  std::unique_ptr<Event> barrier = session.WaitFor(module->GetHaveBitmap(&sample.key, 0));
  if (!barrier) throw DemoFailed();
  // A zero timeout takes what has already arrived and ends at the first empty answer. Records of
  // other types or for other keys are discarded here.
  while (std::unique_ptr<Event> next = session.Next(std::chrono::milliseconds(0))) {
    const quorbel::host::RecordHeader header = quorbel::host::HeaderOf(next.get());
    if (header.type == EVENT_FILE_COMPLETE && SameKey(header.key, sample.key)) {
      ++outcome.completions;
    }
  }
  return outcome;
}

// Registers the sample's size and layout with the cache; WritePieces comes after it. Comparing the
// bitmap's bit count with pieces() confirms that both sides divide the file the same way.
void Create(Session& session, const Sample& sample) {
  std::uint32_t id = session.module()->OpenCacheFile(
      &sample.key, static_cast<std::uint32_t>(sample.bytes.size()), sample.piece_size,
      sample.chunk_pieces, std::string(), std::vector<FileHash>(), 0);
  std::unique_ptr<CFileCreateEvent> created = session.WaitFor<CFileCreateEvent>(id);
  if (!created) throw DemoFailed();
  Expect(created->result == 1, "OpenCacheFile answered result 0");
  Expect(created->bitmap.bit_count == sample.pieces(), "the new file has an unexpected piece count");
}

// Prints the file's state and returns it, so that the caller can check the same numbers the user
// has just seen.
FileView ShowMap(Session& session, const FileHash& key, const char* caption) {
  std::optional<Bitmaps> bitmaps = QueryBitmaps(session, key);
  if (!bitmaps) throw DemoFailed();
  Expect(bitmaps->found, "the sample file is not in the cache");
  FileView view = DescribeFile(key, bitmaps->have, bitmaps->valid);
  Line("%s: %u of %u present, %u valid", caption, view.present, view.pieces, view.valid);
  // The 7 columns taken off are the 3 spaces Line puts in front and the 4 in the format below.
  for (const std::string& line : PieceMap(bitmaps->have, bitmaps->valid, OutputWidth() - 7)) {
    Line("    %s", line.c_str());
  }
  return view;
}

std::vector<CachedFile> Listing(Session& session, const std::string& dir) {
  std::optional<Survey> survey = SurveyCache(session, dir);
  if (!survey) throw DemoFailed();
  ReportDropped(survey->dropped);
  return survey->files;
}

bool Listed(const std::vector<CachedFile>& files, const FileHash& key) {
  return std::any_of(files.begin(), files.end(),
                     [&](const CachedFile& f) { return SameKey(f.view.key, key); });
}

// Empties a cache directory through the cache itself: with a limit of 0 every file the
// list brings into the table is evicted after the list is answered.
void EmptyThroughEviction(Session& session) {
  // Asks the module for its path, so the directory emptied is whichever one the session has open.
  // Call this only while that is the scratch directory: on the user's cache it would evict
  // everything.
  const std::string dir = session.module()->GetCachePath();
  session.module()->SetCacheSize(0);
  Listing(session, dir);
  // The first listing can still show files, because eviction follows its answer. This second one
  // shows whether they are gone.
  Expect(Listing(session, dir).empty(), "a limit of 0 left files in the scratch directory");
}

// Uses one Session twice: steps 1 to 6 on the user's cache, then, after Stop, step 7 on a scratch
// directory. Setup problems come back as exit codes, failed checks as DemoFailed.
int RunDemoSteps(const GlobalOptions& global) {
  std::mt19937_64 random(std::random_device{}());
  Session session;
  Cache cache;
  if (int rc = OpenCache(session, global, Access::kCreate, &cache); rc != kExitOk) return rc;
  CacheLimit limit;
  if (!RequireLimit(cache, &limit)) return kExitCacheDir;
  std::string cache_dir = cache.dir;
  IQuorbel* module = session.module();
  std::printf("quorbel demo: cache %s (size limit %s)\n", cache_dir.c_str(),
              LimitText(limit).c_str());
  std::printf("library %s\n", session.library_path().c_str());

  Step(1, "List the cache first, so that files left by earlier runs count against the limit.");
  std::vector<CachedFile> before = Listing(session, cache_dir);
  // Kept until step 6, where AddEvictions needs the same list to tell which older files the sample
  // pushed out.
  const std::vector<KnownFile> known = KnownFiles(before);
  std::optional<Evictions> evictions = ApplyLimit(session, limit, known);
  if (!evictions) throw DemoFailed();
  Line("%s already in the cache.", Count(before.size(), "file", "files").c_str());

  Step(2, "Make a sample file.");
  Sample sample = MakeSample(kSampleSize, kPieceSize, kChunkPieces, random);
  const std::uint32_t pieces = sample.pieces();
  Line("%u bytes: %u pieces of %u bytes (the last one %u), checked in chunks of %u pieces.",
       kSampleSize, pieces, kPieceSize, kSampleSize - (pieces - 1) * kPieceSize, kChunkPieces);
  Line("key %s", KeyToText(sample.key).c_str());
  Line("(SHA-1 over the SHA-1 digests of its %u check chunks)",
       (pieces + kChunkPieces - 1) / kChunkPieces);

  Step(3, "Cache it piece by piece in shuffled order, as a swarm delivers it; one piece "
          "arrives damaged.");
  Create(session, sample);
  std::vector<std::uint32_t> order(pieces);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), random);
  // With 25 pieces this is order[8], which lies among the 12 pieces of the first half. The damage
  // is therefore already in the cache while pieces are missing, and shows up only in the check
  // after the last one.
  const std::uint32_t damaged = order[pieces / 3];
  Line("OpenCacheFile: a new file, no piece present. Piece %u will be written with one byte "
       "changed.", damaged);
  std::vector<std::uint32_t> first_half(order.begin(), order.begin() + pieces / 2);
  std::vector<std::uint32_t> second_half(order.begin() + pieces / 2, order.end());
  WriteOutcome outcome = WritePieces(session, sample, first_half, damaged);
  Expect(outcome.refused == 0 && outcome.completions == 0, "writes of the first half");
  FileView half = ShowMap(session, sample.key, "after the first half");
  Expect(half.present == first_half.size(), "the first half is not present");
  Line("While pieces are missing the valid bitmap copies the have bitmap; the check over");
  Line("the whole file runs once every piece is present.");
  // Passing the damaged index again has no effect, as that piece is not in this half: all 13
  // writes carry correct bytes.
  outcome = WritePieces(session, sample, second_half, damaged);
  Expect(outcome.refused == 0, "writes of the second half were refused");
  FileView full = ShowMap(session, sample.key, "after every piece");
  Expect(full.present == pieces && full.valid == 0 && outcome.completions == 0,
         "the damaged file verified");
  Line("Every piece is present, yet none is valid and no EVENT_FILE_COMPLETE came: the");
  Line("check over the whole file did not match the key. It cannot tell which piece is bad.");

  Step(4, "Write the damaged piece again, correctly.");
  // Without a fourth argument nothing is changed, so the right bytes overwrite the bad ones. The
  // piece was already present, yet writing it again has to bring exactly one completion.
  outcome = WritePieces(session, sample, {damaged});
  Expect(outcome.refused == 0 && outcome.completions == 1, "the repaired file did not complete");
  Line("EVENT_FILE_COMPLETE: the content now matches the key.");
  FileView repaired = ShowMap(session, sample.key, "now");
  Expect(repaired.state == FileState::kVerified, "the repaired file is not verified");

  Step(5, "Read it back and compare.");
  {
    std::unique_ptr<CFileReadEvent> read =
        session.WaitFor<CFileReadEvent>(module->ReadCacheFile(&sample.key, 0, kSampleSize, 0));
    if (!read) throw DemoFailed();
    // The size check has to come before the comparison: std::equal takes just the start of the
    // second range and would read past the end of a shorter buffer.
    Expect(read->result == 1 && read->length == kSampleSize && read->buffer &&
               read->buffer->size() >= kSampleSize,
           "the read did not return the whole file");
    const bool same =
        std::equal(sample.bytes.begin(), sample.bytes.end(), read->buffer->begin());
    Expect(same, "the bytes read back differ from the sample");
    Line("ReadCacheFile returned %u bytes, identical to the sample.", read->length);
  }

  Step(6, "List the cache.");
  std::vector<CachedFile> after = Listing(session, cache_dir);
  PrintListing(cache, after, "   ");
  Expect(Listed(after, sample.key), "the sample is not listed");
  // Older files the sample pushed out of the limit, if any: said, never silent.
  AddEvictions(session, known, &*evictions);
  // Ends the session on the user's cache before the same object opens the scratch directory.
  // AddEvictions still needs the session, so it runs first; the module pointer must not be used
  // again until it is fetched anew.
  session.Stop();
  ReportEvictions(*evictions);

  Step(7, "Evict the least recently used file when the cache is over its limit.");
  const std::string scratch = cache_dir + "/demo-eviction";
  Line("In the scratch directory %s, so that nothing of yours is evicted.", scratch.c_str());
  GlobalOptions scratch_options = global;
  scratch_options.cache = scratch;
  // A --size given by the user is dropped, since step 7 sets its own limits. The copied options
  // otherwise keep the library and quiet settings.
  scratch_options.size.reset();
  Cache scratch_cache;
  if (int rc = OpenCache(session, scratch_options, Access::kCreate, &scratch_cache); rc != kExitOk) {
    return rc;
  }
  module = session.module();
  EmptyThroughEviction(session);  // leftovers of an interrupted earlier demo
  // Replaces the limit of 0 that EmptyThroughEviction leaves behind, under which the new files
  // would be evicted. 600 MiB is far above the 1228800 bytes written next.
  module->SetCacheSize(600);
  Sample files[3];
  const char* names[3] = {"A", "B", "C"};
  for (int i = 0; i < 3; ++i) {
    files[i] = MakeSample(kEvictionFileSize, kEvictionPieceSize, 1, random);
    Create(session, files[i]);
    std::vector<std::uint32_t> all(files[i].pieces());
    std::iota(all.begin(), all.end(), 0u);
    Expect(WritePieces(session, files[i], all).completions == 1, "an eviction file did not complete");
    Line("cached %s (%s), %u bytes", names[i], KeyToText(files[i].key).c_str(), kEvictionFileSize);
  }
  Line("Last-use times count in seconds: wait one, then read A and C, so B is the oldest.");
  // A sleep of 1100 ms crosses at least one whole-second boundary, so the reads below get a later
  // last-use time than the writes of B.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::vector<std::uint8_t> piece(kEvictionPieceSize);
  // Reading the first piece is enough to renew a file's last use. Without these reads A, cached
  // first, would be the oldest instead of B.
  for (int i : {0, 2}) {
    Expect(module->ReadCacheFileSync(&files[i].key, 0, kEvictionPieceSize, piece.data()) ==
               kEvictionPieceSize,
           "reading A or C failed");
  }
  Line("SetCacheSize(1): 3 x %u = %u bytes are more than 1 MiB = 1048576 bytes.",
       kEvictionFileSize, 3 * kEvictionFileSize);
  // Dropping one file is enough: 1228800 - 409600 = 819200 bytes, below 1048576. That is why A and
  // C must both survive.
  module->SetCacheSize(1);
  // The listing waits for the eviction that the lower limit starts at once.
  std::vector<CachedFile> remaining = Listing(session, scratch);
  PrintListing(scratch_cache, remaining, "   ");
  Expect(!Listed(remaining, files[1].key), "B was not evicted");
  Expect(Listed(remaining, files[0].key) && Listed(remaining, files[2].key),
         "A or C was evicted");
  Line("B, the least recently used, was evicted (both its files deleted); A and C stay,");
  Line("%u bytes, within the limit.", 2 * kEvictionFileSize);
  // The directory has to be empty for its removal below to succeed, so A and C go first, while the
  // module is still running.
  EmptyThroughEviction(session);
  session.Stop();
  std::error_code ignored;
  // The owner's lock file is left empty once the module is gone; it goes with the
  // directory.
  std::filesystem::remove(std::filesystem::path(scratch) / CACHE_LOCK_FILE_NAME, ignored);
  // Removes the directory only if it is empty. Should something else be left in it, the call
  // fails, the error is ignored and the demo still ends with success.
  std::filesystem::remove(scratch, ignored);
  Line("The scratch directory is emptied and removed.");

  std::string program = os::ProgramDirectory() + "/quorbel";
  // Repeats a --cache given by the user, so that the printed commands look in the cache that holds
  // the sample.
  std::string cache_option = global.cache.empty() ? "" : " --cache " + global.cache;
  std::printf("\nDone. The sample stays in the cache; look at it with\n");
  std::printf("   %s show %s%s\n   %s ls%s\n", program.c_str(), KeyToText(sample.key).c_str(),
              cache_option.c_str(), program.c_str(), cache_option.c_str());
  return kExitOk;
}

}  // namespace

int RunDemo(const GlobalOptions& global) {
  try {
    return RunDemoSteps(global);
  } catch (const DemoFailed&) {
    // Checked first, because an interrupted wait and a failed check both arrive as DemoFailed, and
    // an interruption should not be reported as a cache failure.
    if (g_interrupted.load()) {
      PrintNote("interrupted");
      return kExitInterrupted;
    }
    return kExitCacheFailed;
  }
}

}  // namespace qbcli
