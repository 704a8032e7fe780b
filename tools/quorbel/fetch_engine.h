// The downloading side of a fetch: ranged requests to the mirrors over several
// connections at once (libcurl's multi interface, on a thread of its own), each chunk
// checked as soon as its bytes are in (on a few hashing threads) and handed to a sink
// only once it verified.
//
// Which chunk comes next: first those a reader waits for, each reader's position and
// the chunks after it in order; then the lowest chunk nobody fetches yet; at the end,
// a chunk still on its way from one mirror is asked of a second one too, and whichever
// delivers first wins. A mirror that sends a chunk that does not verify, an error or a
// wrong length has the chunk fetched elsewhere and is set aside after repeated faults
// (mirrors.h). The fetch fails when no mirror is left, or when one chunk failed from
// every mirror again and again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mirrors.h"
#include "quorbel/quorbel.h"

namespace qbcli {

// The file as the engine cuts it: chunks of chunk_length bytes, the last one shorter.
struct ChunkLayout {
  std::uint64_t size = 0;
  std::uint32_t chunk_length = 0;
  std::uint32_t chunks = 0;
  std::uint64_t Offset(std::uint32_t chunk) const {
    return static_cast<std::uint64_t>(chunk) * chunk_length;
  }
  std::uint32_t Length(std::uint32_t chunk) const;
};

// Whether a chunk's bytes are right; called on the hashing threads.
using ChunkCheck = std::function<bool(std::uint32_t chunk, const std::uint8_t* data,
                                      std::size_t size)>;

// Where verified chunks go. Put is called on a hashing thread; the sink reports back
// through FetchEngine::Stored, at once or later, from any thread.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual void Put(std::uint32_t chunk, SharedBuffer bytes) = 0;
};

struct EngineOptions {
  int connections = 8;
  // False: the mirrors do not serve byte ranges, so the file comes in one request
  // from its start (and again from its start after a fault).
  bool ranges = true;
};

struct EngineStatus {
  std::uint64_t stored_bytes = 0;
  std::uint32_t stored_chunks = 0;
  std::size_t mirrors_in_use = 0;
  bool done = false;    // every chunk stored
  bool failed = false;  // the fetch cannot go on; failure says why
  std::string failure;
};

class FetchEngine {
 public:
  FetchEngine(ChunkLayout layout, std::vector<MirrorUrl> mirrors, ChunkCheck check,
              ChunkSink* sink, EngineOptions options);
  ~FetchEngine();
  FetchEngine(const FetchEngine&) = delete;
  FetchEngine& operator=(const FetchEngine&) = delete;

  // Before Start: a chunk the sink has already; it is not fetched.
  void MarkStored(std::uint32_t chunk);
  // Starts the transfer and hashing threads. False, with the reason in *error, when
  // libcurl cannot be set up.
  bool Start(std::string* error);
  // Ends every transfer and joins the threads; chunks not yet stored are dropped.
  void Stop();

  // From the sink: chunk is stored, or (ok false) could not be stored, which ends the
  // fetch with reason.
  void Stored(std::uint32_t chunk, bool ok, const std::string& reason = std::string());

  // Readers of the file while it downloads. A reader at a chunk has it and the chunks
  // after it fetched before anything else.
  int AddReader(std::uint32_t chunk);
  void MoveReader(int reader, std::uint32_t chunk);
  void RemoveReader(int reader);

  EngineStatus Status();
  // Lines for standard error since the last call: mirrors set aside, faults.
  std::vector<std::string> TakeNotes();

  // Per mirror, for the report at the end: url, bytes received, faults, set aside.
  struct MirrorReport {
    std::string url;
    std::uint64_t bytes = 0;
    int faults = 0;
    bool set_aside = false;
    std::string last_fault;
  };
  std::vector<MirrorReport> Mirrors();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qbcli
