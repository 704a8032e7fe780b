// whole_flow: the life of one cached file, from its key to shutdown.
//
//   whole_flow CACHE_DIR
//
// Makes a sample file of 11 pieces, computes its key, opens it in the cache, writes
// the pieces in shuffled order, waits for the completion, reads it back both ways,
// lists the cache, closes the file and shuts the module down. Exits 0 when the cache
// answered every step as expected.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <quorbel/host/content_key.h>
#include <quorbel/host/key_text.h>
#include <quorbel/host/record_sink.h>
#include <quorbel/quorbel.h>

using namespace std::chrono_literals;
using quorbel::host::RecordSink;

namespace {

constexpr std::uint32_t kPieceSize = 16 * 1024;
constexpr std::uint32_t kChunkPieces = 4;  // the content is checked in chunks of 64 KiB
// 10 * 16384 + 1234 = 165074 bytes. At four pieces a chunk that makes three chunks, the last
// holding pieces 8 to 10: 2 * 16384 + 1234 = 34002 bytes.
constexpr std::uint32_t kFileSize = 10 * kPieceSize + 1234;  // 11 pieces, the last short

// Says what went wrong; every step below gives up on the first surprise.
bool Check(bool ok, const char* what) {
  // Hands ok back unchanged, so a step and its message fit in one condition and a chain of them
  // stops at the first failure.
  if (!ok) std::fprintf(stderr, "whole_flow: %s\n", what);
  return ok;
}

bool Run(IQuorbel* module, RecordSink& sink, const char* cache_dir) {
  // The directory and the size limit are set before Init starts the worker, and || keeps that
  // order: a failed step skips the ones after it.
  if (!Check(module->SetCachePath(cache_dir) == 1, "the cache directory cannot be used") ||
      !Check(module->SetCacheSize(64) == 1, "SetCacheSize failed") ||  // 64 MiB
      !Check(module->Init(0, &sink, 0, 0) == 1, "the worker did not start")) {
    return false;
  }

  // Files left by an earlier run count against the size limit from their first list.
  auto listed = sink.WaitFor<CInfoListEvent>(module->GetFileList(0), 10s);
  if (!Check(listed != nullptr, "no answer to GetFileList")) return false;
  std::printf("the cache holds %zu file(s)\n", listed->entries.size());

  std::vector<std::uint8_t> content(kFileSize);
  // The fixed seed gives the same content, and so the same key, on every run. That is how a later
  // run on the same directory can find its pieces already stored.
  std::mt19937 random(2026);
  for (std::uint8_t& byte : content) byte = static_cast<std::uint8_t>(random());
  FileHash key{};
  if (!Check(quorbel::host::ContentKey(content.data(), content.size(), kPieceSize,
                                       kChunkPieces, &key) == quorbel::host::KeyStatus::kOk,
             "no key")) {
    return false;
  }
  std::printf("key %s\n", quorbel::host::KeyToText(key).c_str());

  // The request returns an id at once; WaitFor turns it into the matching record, or null, so the
  // pointer is tested before result.
  auto opened = sink.WaitFor<CFileCreateEvent>(
      module->OpenCacheFile(&key, kFileSize, kPieceSize, kChunkPieces, std::string(),
                            std::vector<FileHash>(), 0),
      10s);
  if (!Check(opened != nullptr && opened->result == 1, "OpenCacheFile failed")) return false;
  // A reference into the record, valid because opened lives until Run returns.
  const CBitmapFlags& have = opened->bitmap;
  const std::uint32_t pieces = have.bit_count;
  if (!Check(pieces == 11, "the cache cannot use this file")) return false;

  // Only the pieces the cache lacks are written, so a partly stored file is continued and a full
  // one leaves this list empty.
  std::vector<std::uint32_t> missing;
  for (std::uint32_t i = 0; i < pieces; ++i) {
    if (!have.TestBit(i)) missing.push_back(i);
  }
  std::shuffle(missing.begin(), missing.end(), random);
  std::vector<std::uint32_t> writes;
  for (std::uint32_t piece : missing) {
    // For piece 10 the offset is 163840 and the length min(16384, 1234) = 1234; every earlier
    // piece gets the full 16384.
    const std::uint32_t offset = piece * kPieceSize;
    const std::uint32_t length = std::min(kPieceSize, kFileSize - offset);
    auto bytes = boost::make_shared<std::vector<std::uint8_t>>(
        content.begin() + offset, content.begin() + offset + length);
    // Posted without waiting, so several writes can be outstanding. The piece number goes along as
    // the context, which the completion message below prints as the piece.
    writes.push_back(module->WriteCacheFile(&key, offset, length, bytes, piece));
  }
  // The ten seconds apply to each wait, not to the whole batch.
  for (std::uint32_t id : writes) {
    auto written = sink.WaitFor<CFileWriteEvent>(id, 10s);
    if (!Check(written != nullptr && written->result == 1, "a write failed")) return false;
  }
  std::printf("wrote %zu of %u pieces\n", missing.size(), pieces);

  // With nothing missing this run makes no write that could complete the file, so the other branch
  // asks for the valid bitmap instead.
  if (!missing.empty()) {
    auto complete = sink.WaitForCompletion(key, 10s);
    if (!Check(complete != nullptr, "no EVENT_FILE_COMPLETE")) return false;
    std::printf("complete after request %u (piece %u)\n", complete->request_id,
                complete->context);
  } else {
    auto valid = sink.WaitFor<CInfoBitmapEvent>(module->GetValidBitmap(&key, 0), 10s);
    if (!Check(valid != nullptr && valid->bitmap.AllSet(), "the stored file does not verify")) {
      return false;
    }
    std::printf("already complete from an earlier run\n");
  }

  auto read = sink.WaitFor<CFileReadEvent>(module->ReadCacheFile(&key, 0, kFileSize, 0), 10s);
  // The length is compared before std::equal, which reads kFileSize bytes from the buffer and
  // would run past a shorter one.
  if (!Check(read != nullptr && read->result == 1 && read->length == kFileSize &&
                 std::equal(content.begin(), content.end(), read->buffer->begin()),
             "ReadCacheFile did not return the content")) {
    return false;
  }
  // The read starts at 160074, inside piece 9, and crosses into the short last piece: 3766 bytes
  // from piece 9 and 1234 from piece 10.
  std::vector<std::uint8_t> tail(5000);
  const std::uint32_t n =
      module->ReadCacheFileSync(&key, kFileSize - 5000, 5000, tail.data());
  if (!Check(n == 5000 && std::equal(tail.begin(), tail.end(), content.end() - 5000),
             "ReadCacheFileSync did not return the tail")) {
    return false;
  }
  std::printf("read %u bytes asynchronously and %u synchronously\n", read->length, n);

  listed = sink.WaitFor<CInfoListEvent>(module->GetFileList(0), 10s);
  if (!Check(listed != nullptr, "no answer to GetFileList")) return false;
  for (const InfoListEntry& entry : listed->entries) {
    // An entry with a bitmap of no bits is listed as not verified, whatever AllSet would say of
    // it.
    std::printf("  %s %s\n", quorbel::host::KeyToText(entry.key).c_str(),
                entry.bitmap.bit_count != 0 && entry.bitmap.AllSet() ? "verified" : "not verified");
  }
  auto closed = sink.WaitFor(module->CloseCacheFile(&key, 0), 10s);
  return Check(closed != nullptr && quorbel::host::HeaderOf(closed.get()).result == 1,
               "CloseCacheFile failed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: whole_flow CACHE_DIR\n");
    return 2;
  }
  IQuorbel* module = nullptr;
  // Success is 0 here, while the module's own calls above report it as 1.
  if (CreateModule(MODULE_INTERFACE_VERSION, &module) != 0) {
    std::fprintf(stderr, "whole_flow: CreateModule failed\n");
    return 1;
  }
  RecordSink sink;
  // Run's early returns all come back here, so the shutdown below follows a failed step too. The
  // worker was given the sink's address in Init; the sink is a local of main and outlives Uninit
  // and DestroyModule.
  const bool ok = Run(module, sink, argv[1]);
  sink.Abandon();
  module->Uninit();
  DestroyModule(MODULE_INTERFACE_VERSION, module);
  std::printf(ok ? "whole_flow: ok\n" : "whole_flow: failed\n");
  return ok ? 0 : 1;
}
