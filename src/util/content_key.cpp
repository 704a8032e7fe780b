// Three ways of sharing a key's work among threads, picked by the shape of the content:
//  - small contents (one block at most) are each read and hashed whole by one thread,
//    many side by side;
//  - a content of several chunks has its chunks hashed side by side, in units of up to
//    one block (several short chunks) or one chunk (read block by block), the digests
//    combined in chunk order through a ring of unit slots;
//  - a content of one long chunk cannot be split: one thread reads blocks ahead into a
//    small ring while another hashes them in order.
// Each takes the same bytes in the same order as one sequential pass, so the key is the
// same bit for bit. The calling thread is the participant whose leave flag is null
// (IHashingJob::Work); it alone tells the progress hook.
#include "util/content_key.h"

#include <algorithm>
#include <new>
#include <vector>

#include "platform/platform.h"
#include "util/hashing_pool.h"
#include "util/sha1.h"

namespace quorbel {

namespace {

constexpr std::size_t kBlock = kHashBlockBytes;
constexpr std::size_t kDigestBytes = 20;
// Digests one unit of short chunks may hold, so that the slots' digests stay small
// next to the blocks however short the chunks are.
constexpr std::uint64_t kMostChunksPerUnit = 4096;
// Blocks a content of one chunk is read ahead by.
constexpr std::size_t kReadAheadBlocks = 4;

bool Raised(const std::atomic<bool>* flag) {
  return flag != nullptr && flag->load(std::memory_order_acquire);
}

// What the jobs of one call share besides their contents: what may stop them (the
// abandon flag, the stop deadline with the slowest block seen so far), and the progress
// hook with the count of bytes hashed that it is told. Without a hook nothing is
// counted, and without a deadline no block is timed, so the content check pays one
// test per block for each.
class WorkControl {
 public:
  using Clock = CStopDeadline::Clock;

  WorkControl(const std::atomic<bool>* abandon, const CStopDeadline* deadline,
              IKeyProgress* progress)
      : abandon_(abandon), deadline_(deadline), progress_(progress) {}

  bool Abandoned() const {
    return Raised(abandon_) ||
           (deadline_ != nullptr &&
            deadline_->ShouldGiveUp(Clock::duration(slowest_.load(std::memory_order_relaxed))));
  }

  // On any thread, once bytes have been hashed.
  void Hashed(std::size_t bytes) {
    if (progress_ != nullptr) hashed_.fetch_add(bytes, std::memory_order_relaxed);
  }

  // Tells the hook how far the work has got when the participant is the calling thread
  // (leave null). With no lock of the work held.
  void Report(const std::atomic<bool>* leave) {
    if (progress_ != nullptr && leave == nullptr) {
      progress_->Hashed(hashed_.load(std::memory_order_relaxed));
    }
  }

  // Times one block's read or hash (its whole step between two polls) for the
  // deadline's margin.
  class BlockTimer {
   public:
    explicit BlockTimer(WorkControl& control)
        : control_(control.deadline_ != nullptr ? &control : nullptr),
          start_(control_ != nullptr ? Clock::now() : Clock::time_point()) {}
    ~BlockTimer() {
      if (control_ != nullptr) control_->NoteBlock(Clock::now() - start_);
    }
    BlockTimer(const BlockTimer&) = delete;
    BlockTimer& operator=(const BlockTimer&) = delete;

   private:
    WorkControl* const control_;
    const Clock::time_point start_;
  };

 private:
  void NoteBlock(Clock::duration took) {
    Clock::rep slowest = slowest_.load(std::memory_order_relaxed);
    while (took.count() > slowest &&
           !slowest_.compare_exchange_weak(slowest, took.count(), std::memory_order_relaxed)) {
    }
  }

  const std::atomic<bool>* const abandon_;
  const CStopDeadline* const deadline_;
  IKeyProgress* const progress_;
  std::atomic<std::uint64_t> hashed_{0};
  std::atomic<Clock::rep> slowest_{0};
};

void FinishDigest(CSHA& sha, std::uint8_t* out) {
  sha.Final();
  sha.GetDigest(out);
}

// The digests of the chunks of bytes[0, n), which starts at a chunk boundary; returns
// how many (a shorter last chunk counts).
std::uint32_t DigestChunks(const std::uint8_t* bytes, std::size_t n, std::uint64_t chunk,
                           std::uint8_t* digests) {
  std::uint32_t count = 0;
  for (std::size_t at = 0; at < n;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, n - at));
    CSHA sha;
    sha.Update(bytes + at, static_cast<std::uint32_t>(take));
    FinishDigest(sha, digests + kDigestBytes * count);
    ++count;
    at += take;
  }
  return count;
}

// Up to want bytes from offset: where the source holds them, else read into buffer.
// *got: how many there are.
const std::uint8_t* Fetch(IContentSource* source, std::uint64_t offset, std::uint8_t* buffer,
                          std::size_t want, std::size_t* got) {
  if (const std::uint8_t* held = source->InMemory(offset, want)) {
    *got = want;
    return held;
  }
  *got = source->ReadAt(offset, buffer, want);
  return buffer;
}

// A content of at most one block, read with one read and hashed whole; returns the
// bytes hashed.
std::size_t HashWhole(ContentKeyTask& task, std::uint8_t* block) {
  std::size_t got = 0;
  const std::uint8_t* bytes =
      Fetch(task.source, 0, block, static_cast<std::size_t>(task.length), &got);
  CSHA top;
  std::uint8_t digest[kDigestBytes];
  for (std::size_t at = 0; at < got;) {
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(task.chunk_length, got - at));
    DigestChunks(bytes + at, take, task.chunk_length, digest);
    top.Update(digest, kDigestBytes);
    at += take;
  }
  FinishDigest(top, task.key.bytes);
  task.done = true;
  return got;
}

// ---------------------------------------------------------------------------
// Small contents, one per thread at a time.

class SmallContentsJob final : public IHashingJob {
 public:
  SmallContentsJob(ContentKeyTask* const* tasks, std::size_t count, WorkControl& control)
      : tasks_(tasks), count_(count), control_(control) {}

  void Work(std::uint8_t* block, const std::atomic<bool>* leave) override {
    // One content is one read: a helper asked to leave goes after the one it holds.
    while (!Raised(leave) && !control_.Abandoned()) {
      const std::size_t index = next_.fetch_add(1);
      if (index >= count_) return;
      std::size_t hashed = 0;
      {
        WorkControl::BlockTimer timer(control_);
        hashed = HashWhole(*tasks_[index], block);
      }
      control_.Hashed(hashed);
      control_.Report(leave);
    }
  }

  unsigned HelpersWanted() override {
    if (control_.Abandoned()) return 0;
    const std::size_t taken = next_.load();
    return taken >= count_ ? 0 : static_cast<unsigned>(std::min<std::size_t>(count_ - taken, 64));
  }

  bool HasWorkLeft() override { return false; }

 private:
  ContentKeyTask* const* const tasks_;
  const std::size_t count_;
  WorkControl& control_;
  std::atomic<std::size_t> next_{0};
};

// ---------------------------------------------------------------------------
// A content of several chunks.

class ChunksJob final : public IHashingJob {
 public:
  ChunksJob(const ContentKeyTask& task, unsigned threads, WorkControl& control)
      : source_(task.source),
        length_(task.length),
        chunk_(task.chunk_length),
        chunks_per_unit_(chunk_ >= kBlock ? 1
                                          : std::min<std::uint64_t>(kBlock / chunk_,
                                                                    kMostChunksPerUnit)),
        unit_bytes_(chunks_per_unit_ * chunk_),
        units_((length_ + unit_bytes_ - 1) / unit_bytes_),
        control_(control),
        slots_(2 * std::size_t{threads} + 2),
        digests_(slots_.size() * chunks_per_unit_ * kDigestBytes) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      slots_[i].digests = digests_.data() + i * chunks_per_unit_ * kDigestBytes;
    }
    platform::MutexGuard guard(mutex_);
    end_unit_ = units_;
    parked_.reserve(slots_.size());  // so that parking a unit never allocates
  }

  void Work(std::uint8_t* block, const std::atomic<bool>* leave) QB_EXCLUDES(mutex_) override {
    mutex_.Lock();
    for (;;) {
      if (given_up_) break;
      if (control_.Abandoned()) {
        GiveUpLocked();
        break;
      }
      if (Raised(leave)) break;
      Slot* slot = nullptr;
      if (!parked_.empty()) {
        slot = parked_.back();
        parked_.pop_back();
      } else if (next_unit_ < LimitLocked()) {
        // The slot of a unit is free once the unit a ring's length before it has been
        // combined; until then, wait for the cursor to move.
        if (next_unit_ >= cursor_ + slots_.size()) {
          changed_.Wait(mutex_);
          continue;
        }
        slot = &slots_[next_unit_ % slots_.size()];
        slot->Begin(next_unit_, next_unit_ * unit_bytes_);
        ++next_unit_;
      } else {
        break;  // everything is taken up; those at it finish
      }
      slot->state = SlotState::kTaken;
      mutex_.Unlock();
      const Step step = Process(*slot, block, leave);
      mutex_.Lock();
      if (step == Step::kAbandoned) {
        GiveUpLocked();
        break;
      }
      if (step == Step::kParked) {
        slot->state = SlotState::kParked;
        parked_.push_back(slot);
      } else {
        slot->state = SlotState::kDone;
        if (slot->ended) end_unit_ = std::min(end_unit_, slot->unit + 1);
        CombineLocked();
      }
      changed_.NotifyAll();
    }
    mutex_.Unlock();
  }

  unsigned HelpersWanted() QB_EXCLUDES(mutex_) override {
    platform::MutexGuard guard(mutex_);
    if (given_up_) return 0;
    const std::uint64_t left = LimitLocked() - std::min(next_unit_, LimitLocked()) + parked_.size();
    return static_cast<unsigned>(std::min<std::uint64_t>(left, 64));
  }

  bool HasWorkLeft() QB_EXCLUDES(mutex_) override {
    platform::MutexGuard guard(mutex_);
    return !given_up_ && !parked_.empty();
  }

  // After the run: the key, or false when the work was given up or not finished.
  bool Finish(FileHash* key) QB_EXCLUDES(mutex_) {
    platform::MutexGuard guard(mutex_);
    if (given_up_ || cursor_ < LimitLocked()) return false;
    FinishDigest(top_, key->bytes);
    return true;
  }

 private:
  enum class SlotState { kFree, kTaken, kParked, kDone };
  enum class Step { kDone, kParked, kAbandoned };

  // One unit's work. While kTaken it belongs to the participant that took it, which
  // touches it without the lock; its state changes under the lock.
  struct Slot {
    SlotState state = SlotState::kFree;
    std::uint64_t unit = 0;
    std::uint64_t position = 0;  // the next byte to read (a chunk longer than a block)
    CSHA chunk;                  // that chunk's digest so far
    std::uint8_t* digests = nullptr;
    std::uint32_t digest_count = 0;
    bool ended = false;  // a read came back short: the content ends in this unit

    void Begin(std::uint64_t u, std::uint64_t start) {
      unit = u;
      position = start;
      chunk.Reset();
      digest_count = 0;
      ended = false;
    }
  };

  std::uint64_t LimitLocked() const QB_REQUIRES(mutex_) { return std::min(units_, end_unit_); }

  void GiveUpLocked() QB_REQUIRES(mutex_) {
    given_up_ = true;
    changed_.NotifyAll();
  }

  // Feeds the digests of the units done, in order, to the file digest.
  void CombineLocked() QB_REQUIRES(mutex_) {
    while (cursor_ < LimitLocked()) {
      Slot& slot = slots_[cursor_ % slots_.size()];
      if (slot.state != SlotState::kDone || slot.unit != cursor_) return;
      top_.Update(slot.digests, slot.digest_count * static_cast<std::uint32_t>(kDigestBytes));
      slot.state = SlotState::kFree;
      ++cursor_;
    }
  }

  // Without the lock: reads and hashes the unit of slot.
  Step Process(Slot& slot, std::uint8_t* block, const std::atomic<bool>* leave) {
    const std::uint64_t start = slot.unit * unit_bytes_;
    const std::uint64_t end = std::min(length_, start + unit_bytes_);
    if (unit_bytes_ <= kBlock) {
      // Whole short chunks, one read.
      const std::size_t want = static_cast<std::size_t>(end - start);
      std::size_t got = 0;
      {
        WorkControl::BlockTimer timer(control_);
        const std::uint8_t* bytes = Fetch(source_, start, block, want, &got);
        slot.digest_count = DigestChunks(bytes, got, chunk_, slot.digests);
      }
      slot.ended = got < want;
      control_.Hashed(got);
      control_.Report(leave);
      return Step::kDone;
    }
    // One long chunk, block by block; a helper asked to leave parks it between two.
    while (slot.position < end) {
      if (control_.Abandoned()) return Step::kAbandoned;
      if (Raised(leave)) return Step::kParked;
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, end - slot.position));
      std::size_t got = 0;
      {
        WorkControl::BlockTimer timer(control_);
        const std::uint8_t* bytes = Fetch(source_, slot.position, block, want, &got);
        slot.chunk.Update(bytes, static_cast<std::uint32_t>(got));
      }
      slot.position += got;
      control_.Hashed(got);
      control_.Report(leave);
      if (got < want) {
        slot.ended = true;
        break;
      }
    }
    if (slot.position > start) {
      FinishDigest(slot.chunk, slot.digests);
      slot.digest_count = 1;
    }
    return Step::kDone;
  }

  IContentSource* const source_;
  const std::uint64_t length_;
  const std::uint64_t chunk_;
  const std::uint64_t chunks_per_unit_;
  const std::uint64_t unit_bytes_;
  const std::uint64_t units_;
  WorkControl& control_;
  std::vector<Slot> slots_;  // a ring: unit u lives in slots_[u % size]
  std::vector<std::uint8_t> digests_;

  platform::Mutex mutex_;
  platform::ConditionVariable changed_;
  std::uint64_t next_unit_ QB_GUARDED_BY(mutex_) = 0;  // the next unit to take up
  std::uint64_t cursor_ QB_GUARDED_BY(mutex_) = 0;     // the next unit to combine
  std::uint64_t end_unit_ QB_GUARDED_BY(mutex_) = 0;   // units from here lie past the end
  std::vector<Slot*> parked_ QB_GUARDED_BY(mutex_);
  bool given_up_ QB_GUARDED_BY(mutex_) = false;
  CSHA top_ QB_GUARDED_BY(mutex_);
};

// ---------------------------------------------------------------------------
// A content of one chunk longer than a block.

class OneChunkJob final : public IHashingJob {
 public:
  OneChunkJob(const ContentKeyTask& task, std::vector<std::uint8_t*> ring, WorkControl& control)
      : source_(task.source),
        length_(task.length),
        control_(control),
        ring_(std::move(ring)),
        state_(ring_.size(), BlockState::kEmpty),
        where_(ring_.size(), nullptr),
        got_(ring_.size(), 0) {
    platform::MutexGuard guard(mutex_);
    end_block_ = (length_ + kBlock - 1) / kBlock;
  }

  void Work(std::uint8_t* /*block*/, const std::atomic<bool>* leave) QB_EXCLUDES(mutex_)
      override {
    mutex_.Lock();
    for (;;) {
      if (given_up_) break;
      if (control_.Abandoned()) {
        given_up_ = true;
        changed_.NotifyAll();
        break;
      }
      if (hash_next_ >= end_block_) break;  // all hashed
      if (Raised(leave)) break;             // every step is one block
      const std::size_t ring = ring_.size();
      const std::size_t hash_slot = static_cast<std::size_t>(hash_next_ % ring);
      if (!hashing_ && state_[hash_slot] == BlockState::kFull) {
        // The blocks are hashed in order, by one participant at a time.
        hashing_ = true;
        const std::size_t n = got_[hash_slot];
        const std::uint8_t* const bytes = where_[hash_slot];
        mutex_.Unlock();
        {
          WorkControl::BlockTimer timer(control_);
          chunk_.Update(bytes, static_cast<std::uint32_t>(n));
        }
        control_.Hashed(n);
        control_.Report(leave);
        mutex_.Lock();
        state_[hash_slot] = BlockState::kEmpty;
        ++hash_next_;
        hashing_ = false;
        changed_.NotifyAll();
        continue;
      }
      if (read_next_ < end_block_ && read_next_ < hash_next_ + ring) {
        const std::uint64_t index = read_next_++;
        const std::size_t read_slot = static_cast<std::size_t>(index % ring);
        state_[read_slot] = BlockState::kReading;
        const std::uint64_t at = index * kBlock;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, length_ - at));
        mutex_.Unlock();
        std::size_t got = 0;
        const std::uint8_t* bytes = nullptr;
        {
          WorkControl::BlockTimer timer(control_);
          bytes = Fetch(source_, at, ring_[read_slot], want, &got);
        }
        control_.Report(leave);
        mutex_.Lock();
        where_[read_slot] = bytes;
        got_[read_slot] = got;
        state_[read_slot] = BlockState::kFull;
        // A short read ends the content: this block is its last.
        if (got < want) end_block_ = std::min(end_block_, index + 1);
        changed_.NotifyAll();
        continue;
      }
      changed_.Wait(mutex_);
    }
    mutex_.Unlock();
  }

  unsigned HelpersWanted() QB_EXCLUDES(mutex_) override {
    platform::MutexGuard guard(mutex_);
    return !given_up_ && read_next_ < end_block_ ? 1 : 0;
  }

  bool HasWorkLeft() override { return false; }

  bool Finish(FileHash* key) QB_EXCLUDES(mutex_) {
    platform::MutexGuard guard(mutex_);
    if (given_up_ || hash_next_ < end_block_) return false;
    CSHA top;
    if (chunk_.ByteCount() != 0) {
      std::uint8_t digest[kDigestBytes];
      FinishDigest(chunk_, digest);
      top.Update(digest, kDigestBytes);
    }
    FinishDigest(top, key->bytes);
    return true;
  }

 private:
  enum class BlockState { kEmpty, kReading, kFull };

  IContentSource* const source_;
  const std::uint64_t length_;
  WorkControl& control_;
  const std::vector<std::uint8_t*> ring_;  // block i is read into ring_[i % size]

  platform::Mutex mutex_;
  platform::ConditionVariable changed_;
  std::vector<BlockState> state_ QB_GUARDED_BY(mutex_);
  // Where each full block's bytes are (its ring buffer, or the source's memory), and
  // how many.
  std::vector<const std::uint8_t*> where_ QB_GUARDED_BY(mutex_);
  std::vector<std::size_t> got_ QB_GUARDED_BY(mutex_);
  std::uint64_t read_next_ QB_GUARDED_BY(mutex_) = 0;
  std::uint64_t hash_next_ QB_GUARDED_BY(mutex_) = 0;
  std::uint64_t end_block_ QB_GUARDED_BY(mutex_) = 0;
  bool hashing_ QB_GUARDED_BY(mutex_) = false;
  bool given_up_ QB_GUARDED_BY(mutex_) = false;
  // Touched only by the participant that holds hashing_, and after the run.
  CSHA chunk_;
};

// ---------------------------------------------------------------------------

// Blocks from the pool's spares, else fresh ones.
platform::PageBuffer TakeBlock(CHashingPool* pool) {
  return pool != nullptr ? pool->TakeBlock() : platform::PageBuffer(kBlock);
}

void GiveBack(CHashingPool* pool, platform::PageBuffer block) {
  if (pool != nullptr) pool->GiveBack(std::move(block));
}

// Runs job on the calling thread alone: no thread is woken for it.
void RunAlone(IHashingJob& job, CHashingPool* pool) {
  platform::PageBuffer block = TakeBlock(pool);
  if (block.data() == nullptr) throw std::bad_alloc();
  job.Work(block.data(), nullptr);
  GiveBack(pool, std::move(block));
}

void RunJob(IHashingJob& job, CHashingPool* pool) {
  if (pool != nullptr) {
    pool->Run(job);
  } else {
    RunAlone(job, nullptr);
  }
}

unsigned Threads(CHashingPool* pool) { return pool != nullptr ? pool->ThreadCount() : 1; }

void ComputeSmall(std::vector<ContentKeyTask*>& tasks, CHashingPool* pool,
                  WorkControl& control) {
  SmallContentsJob job(tasks.data(), tasks.size(), control);
  if (tasks.size() > 1 && Threads(pool) > 1) {
    pool->Run(job);
  } else {
    RunAlone(job, pool);  // one content, or nobody to share with
  }
}

void ComputeLarge(ContentKeyTask& task, CHashingPool* pool, WorkControl& control) {
  const std::uint64_t chunks = (task.length + task.chunk_length - 1) / task.chunk_length;
  if (chunks > 1) {
    ChunksJob job(task, Threads(pool), control);
    RunJob(job, pool);
    task.done = job.Finish(&task.key);
    return;
  }
  // Read ahead only when a second thread can hash meanwhile.
  const std::uint64_t blocks = (task.length + kBlock - 1) / kBlock;
  const std::size_t ring_size =
      Threads(pool) > 1 ? static_cast<std::size_t>(std::min<std::uint64_t>(kReadAheadBlocks, blocks)) : 1;
  std::vector<platform::PageBuffer> ring;
  std::vector<std::uint8_t*> blocks_of_ring;
  for (std::size_t i = 0; i < ring_size; ++i) {
    platform::PageBuffer block = TakeBlock(pool);
    if (block.data() == nullptr) break;
    blocks_of_ring.push_back(block.data());
    ring.push_back(std::move(block));
  }
  // Fewer blocks read ahead by less; none at all leaves nothing to read into.
  if (ring.empty()) throw std::bad_alloc();
  {
    OneChunkJob job(task, blocks_of_ring, control);
    RunJob(job, pool);
    task.done = job.Finish(&task.key);
  }
  for (platform::PageBuffer& block : ring) GiveBack(pool, std::move(block));
}

}  // namespace

void ComputeContentKeys(ContentKeyTask* tasks, std::size_t count, CHashingPool* pool,
                        const std::atomic<bool>* abandon, IKeyProgress* progress,
                        const CStopDeadline* deadline) {
  WorkControl control(abandon, deadline, progress);
  for (std::size_t i = 0; i < count; ++i) tasks[i].done = false;
  std::vector<ContentKeyTask*> small;
  for (std::size_t i = 0; i < count; ++i) {
    ContentKeyTask& task = tasks[i];
    if (task.chunk_length == 0 || task.length == 0 || task.source == nullptr) {
      CSHA nothing;
      FinishDigest(nothing, task.key.bytes);
      task.done = true;
    } else if (task.length <= kBlock) {
      small.push_back(&task);
    }
  }
  if (!small.empty()) ComputeSmall(small, pool, control);
  for (std::size_t i = 0; i < count; ++i) {
    ContentKeyTask& task = tasks[i];
    if (task.done || task.length <= kBlock) continue;
    if (control.Abandoned()) break;
    ComputeLarge(task, pool, control);
  }
}

}  // namespace quorbel
