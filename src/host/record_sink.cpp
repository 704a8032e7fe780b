/*
 * Holds the records the library delivers until a caller takes them by request id, by key or in
 * order of arrival. OnEvent appends to a queue under the mutex and wakes the waiters; the waiting
 * methods all run State::Take with a match of their own, and a record taken by one is gone for the
 * others. A timeout, a raised cancel flag or Abandon ends a wait with null and leaves the queue as
 * it was.
 */
#include "quorbel/host/record_sink.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>

#include "host/host_mutex.h"

namespace quorbel::host {

namespace {

// Cancel flags are looked at this often while a wait sleeps.
constexpr std::chrono::milliseconds kCancelPoll(20);

}  // namespace

RecordHeader HeaderOf(const Event* record) { return RecordHeadOf(record); }

struct RecordSink::State {
  struct Held {
    RecordHeader header;
    std::unique_ptr<Event> record;
  };

  mutable HostMutex mutex;
  HostCondition arrived;
  std::deque<Held> held QB_GUARDED_BY(mutex);
  bool abandoned QB_GUARDED_BY(mutex) = false;
  // The pointer is atomic so that it can be exchanged while waits run. The flag itself belongs to
  // the caller and must stay alive for as long as a wait may still read it.
  std::atomic<const std::atomic<bool>*> cancel{nullptr};

  bool Cancelled() const {
    const std::atomic<bool>* flag = cancel.load(std::memory_order_acquire);
    return flag != nullptr && flag->load(std::memory_order_acquire);
  }

  // Takes the first held record that matches, waiting for one until the timeout.
  template <typename Match>
  std::unique_ptr<Event> Take(Match match, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // A limit past what the clock can count waits for ever.
    const bool forever = timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(
                                        Clock::time_point::max() - start);
    // The sum is formed only when it fits; adding milliseconds::max() to start would overflow the
    // clock's count.
    const Clock::time_point deadline = forever ? Clock::time_point::max() : start + timeout;
    HostLock lock(mutex);
    for (;;) {
      // Tested before the queue, so once abandoned or cancelled a wait returns null even if a
      // matching record is held.
      if (abandoned || Cancelled()) return nullptr;
      // The scan starts at the front, so of several matching records the oldest is taken.
      auto it = std::find_if(held.begin(), held.end(),
                             [&](const Held& h) { return match(h.header); });
      if (it != held.end()) {
        std::unique_ptr<Event> record = std::move(it->record);
        held.erase(it);
        return record;
      }
      const Clock::time_point now = Clock::now();
      // The time is tested after the search, so a zero timeout still looks through the queue once.
      if (now >= deadline) return nullptr;
      Clock::duration slice = deadline - now;
      // Raising the flag does not signal the condition, so the wait has to wake by itself to see
      // it: with 500 ms left it sleeps 20 ms and looks again.
      if (cancel.load(std::memory_order_acquire) != nullptr) slice = std::min<Clock::duration>(slice, kCancelPoll);
      // wait_for adds the slice to the current time, which would overflow with a slice reaching to
      // the clock's maximum; the loop simply starts another hour.
      if (forever && slice > std::chrono::hours(1)) slice = std::chrono::hours(1);
      arrived.wait_for(mutex, slice);
    }
  }
};

RecordSink::RecordSink() : state_(new State) {}

RecordSink::~RecordSink() { Clear(); }

void RecordSink::OnEvent(Event* event) {
  // Owned from here on. Should keeping it fail for want of memory, the record is
  // destroyed here: no exception may reach the library's worker thread.
  State::Held entry{HeaderOf(event), std::unique_ptr<Event>(event)};
  try {
    HostLock lock(state_->mutex);
    state_->held.push_back(std::move(entry));
  } catch (...) {
    return;
  }
  state_->arrived.notify_all();
}

std::unique_ptr<Event> RecordSink::WaitFor(std::uint32_t request_id,
                                           std::chrono::milliseconds timeout) {
  return state_->Take(
      [request_id](const RecordHeader& h) {
        // Follow-up records with the same id are passed over and stay held; Next can still take
        // them.
        return h.request_id == request_id && RecordKindOf(h.type).role != RecordRole::kFollowUp;
      },
      timeout);
}

std::unique_ptr<CFailureEvent> RecordSink::WaitForFailure(std::uint32_t request_id,
                                                          std::chrono::milliseconds timeout) {
  return RecordAs<CFailureEvent>(state_->Take(
      [request_id](const RecordHeader& h) {
        return h.type == EVENT_FAILURE && h.request_id == request_id;
      },
      timeout));
}

std::unique_ptr<CBaseEvent> RecordSink::WaitForCompletion(const FileHash& key,
                                                          std::chrono::milliseconds timeout) {
  return RecordAs<CBaseEvent>(state_->Take(
      [&key](const RecordHeader& h) {
        return h.type == EVENT_FILE_COMPLETE &&
               std::memcmp(h.key.bytes, key.bytes, sizeof key.bytes) == 0;
      },
      timeout));
}

std::unique_ptr<Event> RecordSink::Next(std::chrono::milliseconds timeout) {
  return state_->Take([](const RecordHeader&) { return true; }, timeout);
}

std::size_t RecordSink::Held() const {
  HostLock lock(state_->mutex);
  return state_->held.size();
}

void RecordSink::SetCancelFlag(const std::atomic<bool>* flag) {
  state_->cancel.store(flag, std::memory_order_release);
  state_->arrived.notify_all();
}

void RecordSink::Abandon() {
  {
    HostLock lock(state_->mutex);
    state_->abandoned = true;
  }
  state_->arrived.notify_all();
}

void RecordSink::Clear() {
  std::deque<State::Held> dropped;
  {
    HostLock lock(state_->mutex);
    dropped.swap(state_->held);
    // Clearing also undoes an earlier Abandon, so the sink can be waited on again.
    state_->abandoned = false;
  }
  // Destroyed outside the lock: a record's destructor runs the library's code.
}

}  // namespace quorbel::host
