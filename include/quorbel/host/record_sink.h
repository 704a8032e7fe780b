// An IEventSink that keeps the records the worker delivers and lets host threads wait
// for the ones they care about: the answer to request N, the completion of key K, or
// simply the next record.
//
//   quorbel::host::RecordSink sink;
//   module->Init(0, &sink, 0, 0);
//   std::uint32_t id = module->GetFileList(0);
//   auto list = sink.WaitFor<CInfoListEvent>(id, std::chrono::seconds(10));
//   if (list) { ... list->entries ... }     // destroyed with the unique_ptr
//
// Records are held in delivery order until a wait takes them; each is taken once.
// Every wait may be called from any host thread, several at once (each record goes to
// one of them). Records still held when the sink is destroyed or cleared are destroyed
// then, so the library must still be loaded (see library.h). A record a host never
// waits for stays held: take it with Next or drop it with Clear.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "quorbel/quorbel.h"

namespace quorbel::host {

// The fields every record carries, read where its class keeps them (quorbel.h's
// record-kind trait). key stays zero for EVENT_INFO_LIST, which has none.
using RecordHeader = RecordHead;
RecordHeader HeaderOf(const Event* record);

// Whether a record of this type code can be seen as Record (its own class, CBaseEvent
// for the classes derived from it, Event for any).
template <typename Record>
bool HasRecordType(std::uint32_t type) {
  return RecordIsA<Record>(type);
}

// The record as its own class, or null (the record is destroyed) when its type code
// does not belong to that class.
template <typename Record>
std::unique_ptr<Record> RecordAs(std::unique_ptr<Event> record) {
  if (record == nullptr || !HasRecordType<Record>(EventType(record.get()))) return nullptr;
  return std::unique_ptr<Record>(static_cast<Record*>(record.release()));
}

class RecordSink final : public IEventSink {
 public:
  // A wait without a time limit.
  static constexpr std::chrono::milliseconds kForever = std::chrono::milliseconds::max();

  RecordSink();
  ~RecordSink();
  RecordSink(const RecordSink&) = delete;
  RecordSink& operator=(const RecordSink&) = delete;

  // Called by the library on its worker thread: keeps the record and wakes the waits.
  void OnEvent(Event* event) override;

  // The record that answers request_id (never one that follows an answer and repeats
  // its id: EVENT_FILE_COMPLETE, and interface 6's EVENT_FAILURE and
  // EVENT_CHECK_FAILED), taken out of the sink. Null when it has not arrived within
  // timeout, or the wait was cancelled (SetCancelFlag, Abandon).
  std::unique_ptr<Event> WaitFor(std::uint32_t request_id, std::chrono::milliseconds timeout);
  // The same, as the record's own class (null as well when the type does not match).
  template <typename Record>
  std::unique_ptr<Record> WaitFor(std::uint32_t request_id, std::chrono::milliseconds timeout) {
    return RecordAs<Record>(WaitFor(request_id, timeout));
  }

  // The next EVENT_FILE_COMPLETE record for key, taken out of the sink: its request_id
  // and context are those of the write after which the file verified. Null after the
  // timeout or a cancel. A file that was complete before it was opened (reopened from
  // disk, for example) sends none: ask its valid bitmap instead.
  std::unique_ptr<CBaseEvent> WaitForCompletion(const FileHash& key,
                                                std::chrono::milliseconds timeout);

  // Interface 6: the CFailureEvent that follows the answer 0 of request_id, taken out
  // of the sink. It is delivered right after that answer, so a host that has the
  // answer waits for it only as long as the worker takes to send the next record.
  std::unique_ptr<CFailureEvent> WaitForFailure(std::uint32_t request_id,
                                                std::chrono::milliseconds timeout);

  // The oldest record held, of any kind; null after the timeout or a cancel. A timeout
  // of zero takes what has arrived without waiting.
  std::unique_ptr<Event> Next(std::chrono::milliseconds timeout);

  // The number of records held.
  std::size_t Held() const;

  // Every wait ends once *flag is true (it is looked at every 20 ms or so), returning
  // null; for a flag a signal handler sets. Null stops looking. Set it before waiting.
  void SetCancelFlag(const std::atomic<bool>* flag);

  // Ends every wait now and makes each later one return null at once, until Clear.
  // For a host about to call Uninit, which destroys queued requests undelivered: any
  // thread still waiting for one of them is released instead of waiting to its
  // timeout.
  void Abandon();

  // Destroys every record held and ends Abandon.
  void Clear();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorbel::host
