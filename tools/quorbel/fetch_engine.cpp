/*
 * Downloads the chunks of one file from several mirrors through libcurl, has each one checked, and
 * passes the good ones to a sink. Start launches one transfer thread, which picks requests and
 * receives bytes, and a few hashing threads, which take finished chunks from a queue. A verified
 * chunk goes to the sink and stays held until the owner reports the outcome through Stored, which
 * frees its memory budget and wakes the transfer thread for more. Chunk states, mirror records,
 * reader positions and the budget share one mutex. The transfer thread ends when every chunk is
 * stored, on failure or on Stop, and Stop must join the threads before the libcurl handle is
 * freed.
 */
#include "fetch_engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include <boost/make_shared.hpp>

#include "http_client.h"
#include "tool_lock.h"

namespace qbcli {

namespace {

using Clock = std::chrono::steady_clock;

// One request asks for about this much (whole chunks, at least one), so that requests
// are few on a large file yet a file of a few chunks still spreads over the
// connections.
constexpr std::uint64_t kRequestBytes = 2u << 20;
// A reader's position and this many chunks after it come before every other chunk.
constexpr std::uint32_t kReadAhead = 8;
constexpr unsigned kMaxHashThreads = 4;
// A chunk that failed this many times (from every mirror, more than once) ends the
// fetch: the mirrors agree with each other, not with the digest.
constexpr int kChunkFaultsPerMirror = 2;
// At the end, a chunk still on its way is asked of a second mirror only when that one
// has been this many times as fast: mirrors of about the same speed would each send it.
constexpr double kDuplicateSpeedup = 4.0;
// Bytes held in memory (on their way, being checked, being stored) stay within this.
constexpr std::uint64_t kMinBudget = 16u << 20;
constexpr std::uint64_t kMaxBudget = 512u << 20;

// Mirrors from index 64 on have no bit, since a shift that wide is undefined. Setting their mask
// changes nothing and testing it gives false.
std::uint64_t Bit(std::size_t mirror) { return mirror < 64 ? std::uint64_t{1} << mirror : 0; }

// Chunk buffers, used again once every holder lets go (the write's record, the whole
// file's hasher): a fetch then touches the same few megabytes all along instead of
// allocating, zeroing and returning a gigabyte of them. Buffers of another length
// (the last chunk) come and go as usual. The pool lives as long as its last buffer.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  BufferPool(std::size_t length, std::size_t keep) : length_(length), keep_(keep) {}
  SharedBuffer Take(std::size_t size) {
    // Only full chunks are pooled, so each buffer in the free list has the same size and needs no
    // resizing. A reused buffer still holds its old bytes; OnData overwrites all of them before
    // the chunk is queued.
    if (size != length_) return boost::make_shared<std::vector<std::uint8_t>>(size);
    std::unique_ptr<std::vector<std::uint8_t>> buffer;
    {
      ToolLock lock(mutex_);
      if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!buffer) buffer = std::make_unique<std::vector<std::uint8_t>>(size);
    std::shared_ptr<BufferPool> self = shared_from_this();
    // The deleter hands the vector back instead of freeing it. Its copy of self keeps the pool
    // alive while a buffer is still out, even after the engine is gone.
    return SharedBuffer(buffer.release(), [self](std::vector<std::uint8_t>* returned) {
      self->Give(std::unique_ptr<std::vector<std::uint8_t>>(returned));
    });
  }

 private:
  void Give(std::unique_ptr<std::vector<std::uint8_t>> buffer) {
    ToolLock lock(mutex_);
    // Past keep_ the buffer is simply freed when the argument goes out of scope.
    if (free_.size() < keep_) free_.push_back(std::move(buffer));
  }

  const std::size_t length_;
  const std::size_t keep_;
  ToolMutex mutex_;
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> free_ QBCLI_GUARDED_BY(mutex_);
};

}  // namespace

// Full length for every chunk but a short last one: 2.5 MiB in chunks of 1 MiB gives 512 KiB for
// chunk 2. The chunk must exist, or size - offset would wrap around.
std::uint32_t ChunkLayout::Length(std::uint32_t chunk) const {
  const std::uint64_t offset = Offset(chunk);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk_length, size - offset));
}

struct FetchEngine::Impl {
  // A chunk starts unassigned, is carried by one or more requests, becomes held once its bytes are
  // in, and ends as stored. A failed check takes it from held back to unassigned; stored is never
  // undone.
  struct Chunk {
    bool stored = false;
    bool held = false;  // its bytes are in, being checked or stored
    // Transfers carrying the chunk now. With ranges it reaches 2 at most, because a duplicate is
    // asked only of a chunk that has exactly one.
    std::uint8_t requests = 0;
    std::uint64_t fetching_mirrors = 0;
    std::uint64_t failed_mirrors = 0;
    int faults = 0;
  };
  // A received chunk on its way to a hashing thread. The mirror goes along so that a failed check
  // can be charged to the one that sent it.
  struct Delivery {
    std::uint32_t chunk;
    SharedBuffer bytes;
    std::size_t mirror;
  };
  struct Request {
    std::size_t mirror = 0;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
  };
  struct Transfer;

  Impl(ChunkLayout l, std::vector<MirrorUrl> m, ChunkCheck c, ChunkSink* s, EngineOptions o)
      : layout(l), check(std::move(c)), sink(s), options(o), pool(std::move(m)), chunks(l.chunks) {
    options.connections = std::max(1, options.connections);
    // Without ranges a request always covers the whole file from byte 0, so a second connection
    // would only send the same bytes again.
    if (!options.ranges) options.connections = 1;
    // Aims at four requests per connection or more. With 4 connections and chunks of 256 KiB, a
    // file of 8 MiB gives 8 MiB / 16 = 512 KiB, a span of 2 chunks; a file of 1 GiB gives 64 MiB,
    // cut to kRequestBytes, a span of 8.
    const std::uint64_t spread =
        std::max<std::uint64_t>(layout.chunk_length,
                                layout.size / (static_cast<std::uint64_t>(options.connections) * 4));
    span_chunks = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(1, std::min(kRequestBytes, spread) / std::max(1u, layout.chunk_length)));
    const std::uint64_t span_bytes = static_cast<std::uint64_t>(span_chunks) * layout.chunk_length;
    // Three spans per connection leave room for one arriving, one being checked and one being
    // stored: 2 MiB * 3 * 4 connections = 24 MiB.
    budget = std::clamp<std::uint64_t>(span_bytes * 3 * static_cast<std::uint64_t>(options.connections),
                                       kMinBudget, kMaxBudget);
    // With very large chunks two spans can exceed kMaxBudget; the budget then grows past it, so
    // that a second request can start while the first is still held.
    budget = std::max(budget, 2 * span_bytes);
    buffers = std::make_shared<BufferPool>(layout.chunk_length,
                                           static_cast<std::size_t>(budget / std::max(1u, layout.chunk_length)) + 1);
  }

  // --- shared state, under mutex -----------------------------------------------------
  bool Unassigned(std::uint32_t c) const QBCLI_REQUIRES(mutex) {
    const Chunk& chunk = chunks[c];
    return !chunk.stored && !chunk.held && chunk.requests == 0;
  }
  int PickForReaders() QBCLI_REQUIRES(mutex);
  int PickLowest() QBCLI_REQUIRES(mutex);
  int PickDuplicate(bool* for_reader) QBCLI_REQUIRES(mutex);
  // Whether a chunk on its way from the mirrors in fetching is worth asking of mirror
  // too: when that one has been clearly faster (a reader waiting: faster at all).
  bool WorthAsking(std::size_t mirror, std::uint64_t fetching, bool for_reader) QBCLI_REQUIRES(mutex);
  bool NextRequest(Request* request) QBCLI_REQUIRES(mutex);
  void Fail(std::string reason) QBCLI_REQUIRES(mutex);
  void CheckChunkFaults(std::uint32_t c, const std::string& last) QBCLI_REQUIRES(mutex);
  void MirrorFault(std::size_t mirror, const std::string& what) QBCLI_REQUIRES(mutex);
  void Release(std::uint32_t c, std::size_t mirror) QBCLI_REQUIRES(mutex);

  // --- the transfer thread -----------------------------------------------------------
  void TransferLoop();
  void Fill(std::vector<Transfer*>* active);
  Transfer* Begin(const Request& request);
  void Finish(Transfer* transfer, CURLcode result);
  // --- hashing threads -----------------------------------------------------------------
  void HashLoop();
  // Ends the transfer thread's wait for its sockets. Never called with mutex held.
  void Wake() {
    ToolLock lock(mutex);
    // multi is null before Start and after Stop; a reader that moves at those times has nothing to
    // wake.
    if (multi != nullptr) curl_multi_wakeup(multi);
  }

  const ChunkLayout layout;
  const ChunkCheck check;
  ChunkSink* const sink;
  EngineOptions options;
  std::uint32_t span_chunks = 1;
  std::uint64_t budget = kMinBudget;
  std::shared_ptr<BufferPool> buffers;

  ToolMutex mutex;
  ToolCondition hash_ready;
  MirrorPool pool QBCLI_GUARDED_BY(mutex);
  std::vector<Chunk> chunks QBCLI_GUARDED_BY(mutex);
  // Every chunk below this one is stored. Since stored is never undone it only moves forward,
  // which saves rescanning the finished front of the file.
  std::uint32_t lowest_hint QBCLI_GUARDED_BY(mutex) = 0;
  // Bytes of the chunks on request or held, counted once per request that carries them.
  // NextRequest adds them; they are taken off when a chunk is skipped, fails its check, is
  // answered through Stored, or is left over when its transfer ends. A missed release would shrink
  // the budget for the rest of the fetch.
  std::uint64_t reserved QBCLI_GUARDED_BY(mutex) = 0;
  std::deque<Delivery> hash_queue QBCLI_GUARDED_BY(mutex);
  std::map<int, std::uint32_t> readers QBCLI_GUARDED_BY(mutex);
  int next_reader QBCLI_GUARDED_BY(mutex) = 1;
  std::vector<std::string> notes QBCLI_GUARDED_BY(mutex);
  EngineStatus status QBCLI_GUARDED_BY(mutex);
  bool stopping QBCLI_GUARDED_BY(mutex) = false;
  // Says the same as stopping, but OnData can read it for every block of data without taking the
  // mutex.
  std::atomic<bool> stop_flag{false};

  // Set, under mutex, before the threads start, and freed, under mutex, after they
  // end; Wake reads it under mutex, the transfer thread freely.
  CURLM* multi = nullptr;
  std::thread transfer_thread;
  std::vector<std::thread> hash_threads;
};

// One request on one connection: a run of chunks from one mirror, received into a
// buffer per chunk and handed on chunk by chunk.
struct FetchEngine::Impl::Transfer {
  Impl* impl = nullptr;
  CURL* easy = nullptr;
  Request request;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t received = 0;
  std::uint32_t passed = 0;  // chunks of the run handed on or skipped
  bool checked = false;      // the answer's status and range were looked at
  bool cancelled = false;    // given up: every chunk it carries came from elsewhere
  std::string fault;
  bool have_range = false;
  ContentRange range;
  SharedBuffer current;  // the chunk being received; null when its bytes are skipped
  Clock::time_point started;
  std::string range_text;
  char error[CURL_ERROR_SIZE] = {0};

  bool CheckAnswer();
  std::size_t OnData(const char* data, std::size_t size);
  static std::size_t DataCallback(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Transfer*>(self)->OnData(data, size * count);
  }
  static std::size_t HeaderCallback(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    const std::string line(data, size * count);
    // libcurl passes header lines of every answer, redirects included, so a range from an earlier
    // answer must not be taken for that of the final one.
    if (line.rfind("HTTP/", 0) == 0) {
      transfer->have_range = false;  // a new answer (after a redirect)
    } else if (ParseContentRangeHeader(line, &transfer->range)) {
      transfer->have_range = true;
    }
    return size * count;
  }
};

// Decides from the status line and headers whether the body can be used, and leaves the reason in
// fault if not. It runs once, before the first byte is stored, or from Finish when the answer had
// no body.
bool FetchEngine::Impl::Transfer::CheckAnswer() {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (impl->options.ranges) {
    if (status == 206) {
      if (!have_range) {
        fault = "answered 206 without a Content-Range";
        return false;
      }
      // The range must match exactly, because OnData works out the chunk of each byte from the
      // offset asked for and not from what the mirror says it sent.
      if (range.first != offset || range.last != offset + length - 1 ||
          (range.total_known && range.total != impl->layout.size)) {
        fault = "answered bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                "/" + (range.total_known ? std::to_string(range.total) : std::string("*")) +
                " to a request for " + range_text + "/" + std::to_string(impl->layout.size);
        return false;
      }
      return true;
    }
    fault = status == 200 ? std::string("answered the whole file (200) to a request for a byte range")
                          : "answered HTTP " + std::to_string(status);
    return false;
  }
  if (status != 200) {
    fault = "answered HTTP " + std::to_string(status);
    return false;
  }
  curl_off_t content_length = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &content_length);
  // libcurl reports -1 when the length is unknown; the byte count checked in Finish then has to
  // do.
  if (content_length >= 0 && static_cast<std::uint64_t>(content_length) != impl->layout.size) {
    fault = "is " + std::to_string(content_length) + " bytes long, not " +
            std::to_string(impl->layout.size);
    return false;
  }
  return true;
}

// Takes blocks of any size and cuts them at chunk borders. With chunks of 262144 bytes and 262000
// already received, a block of 1000 puts 144 bytes in the first chunk and 856 in the next.
// Returning CURL_WRITEFUNC_ERROR makes libcurl end the transfer; fault or cancelled then tells
// Finish why.
std::size_t FetchEngine::Impl::Transfer::OnData(const char* data, std::size_t size) {
  if (impl->stop_flag.load()) return CURL_WRITEFUNC_ERROR;
  if (!checked) {
    if (!CheckAnswer()) return CURL_WRITEFUNC_ERROR;
    checked = true;
  }
  if (size > length - received) {
    fault = "sent more than the " + std::to_string(length) + " bytes asked for";
    return CURL_WRITEFUNC_ERROR;
  }
  const ChunkLayout& layout = impl->layout;
  std::size_t left = size;
  while (left != 0) {
    const std::uint64_t position = offset + received;
    const auto chunk = static_cast<std::uint32_t>(position / layout.chunk_length);
    const std::uint64_t within = position - layout.Offset(chunk);
    const std::uint32_t chunk_length = layout.Length(chunk);
    if (within == 0) {
      // A chunk starts: receive it unless it came from elsewhere meanwhile, and give
      // up the request when nothing it still carries is wanted.
      bool wanted = false;
      bool any_wanted = false;
      {
        ToolLock lock(impl->mutex);
        const Chunk& c = impl->chunks[chunk];
        wanted = !c.stored && !c.held;
        // Scans the rest of the run only when this chunk is unwanted. If a later one is still
        // needed, the transfer goes on and skips over this one.
        for (std::uint32_t i = chunk; !wanted && !any_wanted && i < request.first + request.count; ++i) {
          any_wanted = !impl->chunks[i].stored && !impl->chunks[i].held;
        }
      }
      if (!wanted && !any_wanted) {
        cancelled = true;
        return CURL_WRITEFUNC_ERROR;
      }
      current = wanted ? impl->buffers->Take(chunk_length) : SharedBuffer();
    }
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk_length - within));
    if (current) std::memcpy(current->data() + within, data, take);
    data += take;
    left -= take;
    // Skipped bytes count too; the position in the file is derived from received, so leaving them
    // out would shift every later chunk.
    received += take;
    if (within + take == chunk_length) {
      ToolLock lock(impl->mutex);
      Chunk& c = impl->chunks[chunk];
      // The chunk leaves this request here, and passed records it so that Finish does not release
      // it a second time.
      impl->Release(chunk, request.mirror);
      ++passed;
      if (!current || c.stored || c.held) {
        // A chunk that is handed on instead keeps its reservation, because its buffer stays in
        // memory until it is stored or refused.
        impl->reserved -= chunk_length;  // skipped, or delivered first by another request
      } else {
        // Set under the same lock as the queueing, so a duplicate request finishing the same chunk
        // finds it held and drops its own copy.
        c.held = true;
        impl->hash_queue.push_back(Delivery{chunk, std::move(current), request.mirror});
        impl->hash_ready.notify_one();
      }
      current.reset();
    }
  }
  return size;
}

// Takes the chunk off one request only. The caller settles reserved, since a delivered chunk still
// occupies memory.
void FetchEngine::Impl::Release(std::uint32_t c, std::size_t mirror) {
  Chunk& chunk = chunks[c];
  if (chunk.requests != 0) --chunk.requests;
  chunk.fetching_mirrors &= ~Bit(mirror);
}

int FetchEngine::Impl::PickForReaders() {
  for (const auto& [id, position] : readers) {
    const std::uint32_t end = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(layout.chunks, static_cast<std::uint64_t>(position) + kReadAhead));
    // A reader at chunk 10 is offered chunks 10 to 17. Readers are tried in the order they were
    // added, so an earlier one is served first.
    for (std::uint32_t c = position; c < end; ++c) {
      if (Unassigned(c)) return static_cast<int>(c);
    }
  }
  return -1;
}

int FetchEngine::Impl::PickLowest() {
  while (lowest_hint < layout.chunks && chunks[lowest_hint].stored) ++lowest_hint;
  // Passes over chunks that are held or on their way without moving the hint, as those can still
  // come back after a failure.
  for (std::uint32_t c = lowest_hint; c < layout.chunks; ++c) {
    if (Unassigned(c)) return static_cast<int>(c);
  }
  return -1;
}

// Runs only when no chunk is unassigned, so every missing chunk is already on its way. It picks
// one with a single request, which keeps the copies of a chunk to two.
int FetchEngine::Impl::PickDuplicate(bool* for_reader) {
  *for_reader = false;
  auto candidate = [&](std::uint32_t c) QBCLI_REQUIRES(mutex) {
    const Chunk& chunk = chunks[c];
    return !chunk.stored && !chunk.held && chunk.requests == 1;
  };
  // A chunk a reader waits for first: a player should not wait on a slow mirror.
  for (const auto& [id, position] : readers) {
    for (std::uint32_t c = position; c < layout.chunks; ++c) {
      if (candidate(c)) {
        *for_reader = true;
        return static_cast<int>(c);
      }
      // Only the first chunk the reader lacks matters. If that one already has two requests, a
      // later chunk would not help this reader sooner.
      if (!chunks[c].stored && !chunks[c].held) break;
    }
  }
  for (std::uint32_t c = lowest_hint; c < layout.chunks; ++c) {
    if (candidate(c)) return static_cast<int>(c);
  }
  return -1;
}

bool FetchEngine::Impl::WorthAsking(std::size_t mirror, std::uint64_t fetching, bool for_reader) {
  const double speed = pool.speed(mirror);
  // A mirror with no measured speed is not given duplicates, as nothing shows it would be quicker.
  if (speed <= 0) return false;
  for (std::size_t i = 0; i < pool.size() && i < 64; ++i) {
    if ((fetching & Bit(i)) == 0) continue;
    const double other = pool.speed(i);
    // With the other mirror at 1 MB/s, this one needs at least 4 MB/s, or just 1 MB/s when a
    // reader waits. A mirror whose speed is still unknown does not count against it.
    if (other > 0 && speed < (for_reader ? 1.0 : kDuplicateSpeedup) * other) return false;
  }
  return true;
}

// Picks what to ask next and from whom: chunks readers need, then the lowest unassigned one, then
// a duplicate. On success the chunks, the budget and the mirror are already booked, so each
// request must end in Finish, which undoes that. False means nothing can start now; the transfer
// loop asks again on its next round.
bool FetchEngine::Impl::NextRequest(Request* request) {
  if (stopping || status.failed || status.done) return false;
  if (reserved >= budget) return false;
  bool duplicate = false;
  bool readers_waiting = false;
  int picked = PickForReaders();
  if (picked < 0) picked = PickLowest();
  if (picked < 0 && options.ranges) {
    picked = PickDuplicate(&readers_waiting);
    duplicate = true;
  }
  if (picked < 0) return false;
  auto first = static_cast<std::uint32_t>(picked);
  const Chunk& chunk = chunks[first];
  // Passes both the mirrors that failed this chunk and those sending it now as ones to avoid. The
  // answer may still be one that is sending it, which the next check turns down.
  const int mirror = pool.Choose(chunk.failed_mirrors | chunk.fetching_mirrors);
  if (mirror < 0) return false;
  const auto m = static_cast<std::size_t>(mirror);
  if ((chunk.fetching_mirrors & Bit(m)) != 0) return false;  // no other mirror to ask
  if (duplicate && !WorthAsking(m, chunk.fetching_mirrors, readers_waiting)) return false;
  std::uint32_t count = 1;
  if (!options.ranges) {
    // One request for the whole file, from its start.
    first = 0;
    // Chunks already stored are part of this run as well; OnData receives and skips them.
    count = layout.chunks;
  } else if (!duplicate) {
    // The run stops at the first chunk that is taken, or that this mirror has failed before, so
    // that a retry can go to another mirror.
    while (count < span_chunks && first + count < layout.chunks && Unassigned(first + count) &&
           (chunks[first + count].failed_mirrors & Bit(m)) == 0) {
      ++count;
    }
  }
  std::uint64_t bytes = 0;
  for (std::uint32_t c = first; c < first + count; ++c) bytes += layout.Length(c);
  // With nothing reserved any request may start, however large. Otherwise a whole file bigger than
  // the budget, fetched without ranges, could never begin.
  if (reserved != 0 && reserved + bytes > budget) return false;
  for (std::uint32_t c = first; c < first + count; ++c) {
    ++chunks[c].requests;
    chunks[c].fetching_mirrors |= Bit(m);
  }
  reserved += bytes;
  pool.Started(m);
  request->mirror = m;
  request->first = first;
  request->count = count;
  return true;
}

void FetchEngine::Impl::Fail(std::string reason) {
  // The first reason stays; failures that follow from it do not replace it.
  if (status.failed) return;
  status.failed = true;
  status.failure = std::move(reason);
  hash_ready.notify_all();
}

void FetchEngine::Impl::MirrorFault(std::size_t mirror, const std::string& what) {
  const bool set_aside = pool.Fault(mirror, what);
  notes.push_back(pool.url(mirror) + ": " + what + "; fetching it elsewhere");
  if (set_aside) notes.push_back("setting " + pool.url(mirror) + " aside: " + pool.WhySetAside(mirror));
  // Once no mirror is usable no request can start, so the fetch ends with the last fault of each
  // one.
  if (pool.UsableCount() == 0) {
    std::string reason = "every mirror failed:";
    for (std::size_t i = 0; i < pool.size(); ++i) {
      reason += "\n  " + pool.url(i) + ": " + pool.LastFault(i);
    }
    Fail(reason);
  }
}

void FetchEngine::Impl::CheckChunkFaults(std::uint32_t c, const std::string& last) {
  // With 3 mirrors the limit is 6 faults, or kFaultsToSetAside if that is higher. Faults add up
  // over all mirrors and are not reset in between.
  const int limit = std::max(kFaultsToSetAside, kChunkFaultsPerMirror * static_cast<int>(pool.size()));
  if (chunks[c].faults >= limit) {
    Fail("chunk " + std::to_string(c) + " (bytes " + std::to_string(layout.Offset(c)) + " to " +
         std::to_string(layout.Offset(c) + layout.Length(c) - 1) + ") failed " +
         std::to_string(chunks[c].faults) + " times, from every mirror left; the last time it " + last);
  }
}

// Returns a transfer even when libcurl cannot start it, with easy left null. The chunks are
// already booked, and Finish needs the transfer to release them.
FetchEngine::Impl::Transfer* FetchEngine::Impl::Begin(const Request& request) {
  auto* transfer = new Transfer;
  transfer->impl = this;
  transfer->request = request;
  transfer->offset = layout.Offset(request.first);
  for (std::uint32_t c = request.first; c < request.first + request.count; ++c) {
    transfer->length += layout.Length(c);
  }
  transfer->started = Clock::now();
  // HTTP ranges include their last byte: chunk 2 alone, with chunks of 262144 bytes, is
  // 524288-786431.
  transfer->range_text = std::to_string(transfer->offset) + "-" +
                         std::to_string(transfer->offset + transfer->length - 1);
  std::string url;
  {
    ToolLock lock(mutex);
    url = pool.url(request.mirror);
  }
  CURL* easy = NewEasyHandle(url, transfer->error);
  transfer->easy = easy;
  if (easy == nullptr) return transfer;
  if (options.ranges) curl_easy_setopt(easy, CURLOPT_RANGE, transfer->range_text.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::DataCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::HeaderCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer);
  // Lets TransferLoop get back from a finished libcurl handle to its Transfer.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer);
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    curl_easy_cleanup(easy);
    transfer->easy = nullptr;
  }
  return transfer;
}

void FetchEngine::Impl::Fill(std::vector<Transfer*>* active) {
  while (active->size() < static_cast<std::size_t>(options.connections)) {
    Request request;
    {
      ToolLock lock(mutex);
      if (!NextRequest(&request)) return;
    }
    // Called after the lock is released, because Begin takes the same mutex to read the URL.
    Transfer* transfer = Begin(request);
    if (transfer->easy == nullptr) {
      transfer->fault = "cannot start a request (libcurl)";
      Finish(transfer, CURLE_FAILED_INIT);
      // Goes back to the loop instead of trying again at once, so that a failure reported by
      // Finish is seen before the next request.
      return;
    }
    active->push_back(transfer);
  }
}

// Ends a transfer in every case: it settles the result, returns what the request had booked,
// charges the mirror if it is to blame, and deletes the transfer. It takes the mutex, so it must
// be called without it, and the caller must drop its own pointer.
void FetchEngine::Impl::Finish(Transfer* transfer, CURLcode result) {
  bool ok = result == CURLE_OK && transfer->fault.empty() && !transfer->cancelled;
  // An answer with an empty body never reaches OnData, so its status has not been looked at yet.
  if (ok && !transfer->checked && !transfer->CheckAnswer()) ok = false;
  if (ok && transfer->received != transfer->length) {
    transfer->fault = "sent " + std::to_string(transfer->received) + " of the " +
                      std::to_string(transfer->length) + " bytes asked for";
    ok = false;
  }
  if (!ok && transfer->fault.empty() && !transfer->cancelled) {
    transfer->fault = transfer->error[0] != '\0' ? std::string(transfer->error)
                                                 : std::string(curl_easy_strerror(result));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - transfer->started).count();
  const Request& request = transfer->request;
  {
    ToolLock lock(mutex);
    const std::uint32_t end = request.first + request.count;
    // Chunks before this one were released as they completed. For a run of chunks 8 to 15 with 3
    // passed, 11 to 15 are released here.
    const std::uint32_t at = request.first + transfer->passed;
    for (std::uint32_t c = at; c < end; ++c) {
      Release(c, request.mirror);
      reserved -= layout.Length(c);
    }
    if (transfer->cancelled) {
      pool.Cancelled(request.mirror);
    } else {
      pool.Finished(request.mirror, transfer->received, seconds, ok);
    }
    // Transfers broken off by Stop or given up on purpose are not the mirror's doing and leave no
    // fault or note.
    if (!ok && !transfer->cancelled && !stopping) {
      std::string what = transfer->fault;
      // Only the chunk where the transfer broke off is charged; those after it were never reached
      // and stay open to this mirror. If the whole run had passed, only the mirror is charged.
      if (at < end) {
        Chunk& chunk = chunks[at];
        chunk.failed_mirrors |= Bit(request.mirror);
        ++chunk.faults;
        what = "chunk " + std::to_string(at) + ": " + what;
        CheckChunkFaults(at, transfer->fault);
      }
      MirrorFault(request.mirror, what);
    }
  }
  if (transfer->easy != nullptr) {
    // A handle must leave the multi handle before it is cleaned up, and the transfer goes last
    // because libcurl's callbacks point into it.
    curl_multi_remove_handle(multi, transfer->easy);
    curl_easy_cleanup(transfer->easy);
  }
  delete transfer;
}

// Each round starts what the budget and connections allow, moves data, settles finished transfers,
// drops those on mirrors no longer usable, and then sleeps. The active list belongs to this thread
// alone and needs no lock.
void FetchEngine::Impl::TransferLoop() {
  std::vector<Transfer*> active;
  for (;;) {
    {
      ToolLock lock(mutex);
      if (stopping || status.failed || status.done) break;
    }
    Fill(&active);
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&transfer));
      // Copied before Finish, because the message is no longer valid once its handle is removed
      // from the multi handle.
      const CURLcode result = message->data.result;
      // Taken off the list first, since Finish deletes the transfer.
      active.erase(std::remove(active.begin(), active.end(), transfer), active.end());
      Finish(transfer, result);
    }
    // Requests to a mirror that was set aside meanwhile go elsewhere.
    for (auto it = active.begin(); it != active.end();) {
      bool usable = true;
      {
        ToolLock lock(mutex);
        usable = pool.usable((*it)->request.mirror);
      }
      if (usable) {
        ++it;
        continue;
      }
      (*it)->cancelled = true;
      Finish(*it, CURLE_OK);
      it = active.erase(it);
    }
    // Sleeps until a socket is ready, Wake is called or 100 ms pass. Stored, a failed check and a
    // moved reader call Wake so that new work starts without waiting out the 100 ms.
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  // Marked as cancelled so that no mirror is charged for the end of the fetch; the handles must
  // all be gone before Stop frees the multi handle.
  for (Transfer* transfer : active) {
    transfer->cancelled = true;
    Finish(transfer, CURLE_OK);
  }
}

void FetchEngine::Impl::HashLoop() {
  for (;;) {
    Delivery delivery;
    {
      ToolLock lock(mutex);
      while (hash_queue.empty() && !stopping) hash_ready.wait(mutex);
      // Leaves chunks still queued unchecked; Stop clears the queue after the threads have ended.
      if (stopping) return;
      delivery = std::move(hash_queue.front());
      hash_queue.pop_front();
    }
    const std::uint32_t length = layout.Length(delivery.chunk);
    // Hashing runs without the lock, so several chunks are checked at once while data keeps
    // arriving.
    const bool verified = check(delivery.chunk, delivery.bytes->data(), length);
    if (verified) {
      {
        ToolLock lock(mutex);
        pool.Verified(delivery.mirror);
      }
      // The chunk stays held and reserved after this, until the owner answers through Stored.
      // Without that answer its budget would never come back.
      sink->Put(delivery.chunk, std::move(delivery.bytes));
      continue;
    }
    {
      ToolLock lock(mutex);
      Chunk& chunk = chunks[delivery.chunk];
      // Makes the chunk unassigned again unless another request is still carrying it, so that it
      // can be picked anew.
      chunk.held = false;
      reserved -= length;
      chunk.failed_mirrors |= Bit(delivery.mirror);
      ++chunk.faults;
      MirrorFault(delivery.mirror, "chunk " + std::to_string(delivery.chunk) + " did not verify");
      CheckChunkFaults(delivery.chunk, "did not verify");
    }
    // The freed budget and the chunk to be fetched again are both work for the transfer thread.
    // The lock has to be released first, as Wake takes it.
    Wake();
  }
}

FetchEngine::FetchEngine(ChunkLayout layout, std::vector<MirrorUrl> mirrors, ChunkCheck check,
                         ChunkSink* sink, EngineOptions options)
    : impl_(std::make_unique<Impl>(layout, std::move(mirrors), std::move(check), sink, options)) {}

FetchEngine::~FetchEngine() { Stop(); }

// For chunks that are in the cache without having been fetched here: unlike Stored it leaves held
// and the budget alone and wakes nobody.
void FetchEngine::MarkStored(std::uint32_t chunk) {
  ToolLock lock(impl_->mutex);
  Impl::Chunk& c = impl_->chunks[chunk];
  if (c.stored) return;
  c.stored = true;
  ++impl_->status.stored_chunks;
  impl_->status.stored_bytes += impl_->layout.Length(chunk);
  impl_->status.done = impl_->status.stored_chunks == impl_->layout.chunks;
}

bool FetchEngine::Start(std::string* error) {
  if (!InitHttp(error)) return false;
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    *error = "libcurl cannot start its transfers";
    return false;
  }
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(impl_->options.connections) * 2);
  {
    // Readers may already be waking the transfer thread that is about to start.
    ToolLock lock(impl_->mutex);
    impl_->multi = multi;
  }
  // hardware_concurrency may return 0 when the number is unknown. Half the cores hash, within 1 to
  // kMaxHashThreads: 2 cores give 1 thread, 4 give 2 and 16 give 4.
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const unsigned hashers = std::clamp(hardware / 2, 1u, kMaxHashThreads);
  for (unsigned i = 0; i < hashers; ++i) impl_->hash_threads.emplace_back([this] { impl_->HashLoop(); });
  impl_->transfer_thread = std::thread([this] { impl_->TransferLoop(); });
  return true;
}

// May be called again, as the destructor does after an explicit Stop: joined threads are no longer
// joinable and multi is null by then.
void FetchEngine::Stop() {
  {
    ToolLock lock(impl_->mutex);
    // Set under the mutex, so a hashing thread cannot miss it between testing the condition and
    // going to sleep.
    impl_->stopping = true;
    impl_->hash_ready.notify_all();
  }
  impl_->stop_flag.store(true);
  // Cuts short the wait for sockets; the flags above must be set first, or the transfer thread
  // could wake, see no reason to end and sleep again.
  impl_->Wake();
  if (impl_->transfer_thread.joinable()) impl_->transfer_thread.join();
  for (std::thread& thread : impl_->hash_threads) {
    if (thread.joinable()) thread.join();
  }
  impl_->hash_threads.clear();
  ToolLock lock(impl_->mutex);
  // Comes after the joins, because the transfer thread uses multi without the lock while it runs.
  if (impl_->multi != nullptr) {
    curl_multi_cleanup(impl_->multi);
    impl_->multi = nullptr;
  }
  impl_->hash_queue.clear();
}

// The answer to a chunk given to the sink. A refused write ends the whole fetch, since another
// mirror would not help. The reservation is returned in both cases, and testing held keeps a
// repeated answer from returning it twice.
void FetchEngine::Stored(std::uint32_t chunk, bool ok, const std::string& reason) {
  {
    ToolLock lock(impl_->mutex);
    Impl::Chunk& c = impl_->chunks[chunk];
    if (!ok) {
      impl_->Fail(reason);
    } else if (!c.stored) {
      c.stored = true;
      ++impl_->status.stored_chunks;
      impl_->status.stored_bytes += impl_->layout.Length(chunk);
      impl_->status.done = impl_->status.stored_chunks == impl_->layout.chunks;
    }
    if (c.held) {
      c.held = false;
      impl_->reserved -= impl_->layout.Length(chunk);
    }
  }
  impl_->Wake();
}

int FetchEngine::AddReader(std::uint32_t chunk) {
  int id = 0;
  {
    ToolLock lock(impl_->mutex);
    id = impl_->next_reader++;
    // A position past the end is cut to the number of chunks, where the reader asks for nothing.
    // Ids start at 1 and are not used again after RemoveReader.
    impl_->readers[id] = std::min(chunk, impl_->layout.chunks);
  }
  impl_->Wake();
  return id;
}

void FetchEngine::MoveReader(int reader, std::uint32_t chunk) {
  {
    ToolLock lock(impl_->mutex);
    auto it = impl_->readers.find(reader);
    // A reader still in the same chunk changes nothing, so frequent calls do not keep waking the
    // transfer thread.
    if (it == impl_->readers.end() || it->second == chunk) return;
    it->second = std::min(chunk, impl_->layout.chunks);
  }
  impl_->Wake();
}

void FetchEngine::RemoveReader(int reader) {
  ToolLock lock(impl_->mutex);
  impl_->readers.erase(reader);
}

EngineStatus FetchEngine::Status() {
  ToolLock lock(impl_->mutex);
  EngineStatus out = impl_->status;
  // Filled in from the pool at the time of the call; the other fields are kept up to date as
  // chunks are stored.
  out.mirrors_in_use = impl_->pool.InUse();
  return out;
}

std::vector<std::string> FetchEngine::TakeNotes() {
  ToolLock lock(impl_->mutex);
  std::vector<std::string> out;
  // Empties the list as it hands it over, so each note is given out once.
  out.swap(impl_->notes);
  return out;
}

std::vector<FetchEngine::MirrorReport> FetchEngine::Mirrors() {
  // Held for the whole loop, so that the figures of all mirrors belong to the same moment.
  ToolLock lock(impl_->mutex);
  std::vector<MirrorReport> out;
  for (std::size_t i = 0; i < impl_->pool.size(); ++i) {
    MirrorReport report;
    report.url = impl_->pool.url(i);
    report.bytes = impl_->pool.bytes(i);
    report.faults = impl_->pool.faults(i);
    report.set_aside = !impl_->pool.usable(i);
    report.last_fault = impl_->pool.LastFault(i);
    out.push_back(report);
  }
  return out;
}

}  // namespace qbcli
