// The Quorbel host contract.
//
// A host loads libquorbel.so (quorbel.dll on Windows) at run time, looks up
// CreateModule and DestroyModule, and talks to the module only through the operation
// table of IQuorbel, the event records below and its own IEventSink. Nothing else of
// the library needs to be linked: every record is read in place and destroyed through
// its virtual destructor, which returns the memory to the library's allocator.
//
// The order of the virtual functions and of the record fields, and their widths, are
// the binary contract; do not reorder them. docs/host-guide.md says what every
// operation and record does in each state, and which thread may call what.
//
// Results: the two entry points answer 0 for success and 1 for failure; the module's
// operations answer 1 for success and 0 for failure; the request operations answer a
// request id, and their outcome arrives later as a record whose result is 1 or 0.
//
// Offsets. Each record begins with the pointer to its class's table of virtual
// functions; the fields follow in declaration order. The byte offsets given with the
// fields below are those of x86-64 with the Itanium C++ ABI (g++ and clang++ on Linux),
// measured from the start of the object as a host sees it through its Event pointer.
// Under that ABI a class derived from CBaseEvent places its first field in CBaseEvent's
// tail padding, at offset 44, not 48. The embedded library types are laid out as
// follows there:
//   CBitmapFlags (24 bytes): +0 table pointer, +8 reserved, +12 bit_count, +16 bits.
//   SharedBuffer (16 bytes): +0 pointer to the vector, +8 pointer to the shared count;
//     both null when empty.
//   std::string (32 bytes) and std::vector (24 bytes): libstdc++'s own layouts; read
//     them through their member functions.
//
// 32-bit Windows (quorbel.dll built with mingw-w64's i686 g++): the same Itanium C++
// ABI with 4-byte pointers; member functions are called with thiscall, the two entry
// points with cdecl. The records hold the host's std::string and std::vector, so the
// host is built with the same compiler and libstdc++ (an MSVC host lays out tables and
// strings differently). CBaseEvent ends without padding there, so every derived
// record's own fields start at 40. Offsets and sizes:
//   Event (4): +0 table pointer.
//   CBaseEvent (40): +4 context, +8 type, +12 key (20 bytes), +32 request_id,
//     +36 result.
//   CFileCreateEvent (104): the CBaseEvent fields, +40 file_size, +44 piece_size,
//     +48 chunk_pieces, +52 host_string, +76 host_keys, +88 bitmap.
//   CFileWriteEvent (56): the CBaseEvent fields, +40 offset, +44 length, +48 buffer.
//   CFileReadEvent (56): +4 to +36 as in CBaseEvent, +40 length, +44 offset,
//     +48 buffer.
//   CInfoBitmapEvent (56): +4 to +36 as in CBaseEvent, +40 bitmap.
//   InfoListEntry (36): +0 key, +20 bitmap.
//   CInfoListEvent (32): +4 context, +8 type, +12 request_id, +16 result, +20 entries.
//   CBitmapFlags (16): +0 table pointer, +4 reserved, +8 bit_count, +12 bits.
//   SharedBuffer (8): +0 pointer to the vector, +4 pointer to the shared count.
//   std::string (24 bytes) and std::vector (12 bytes): libstdc++'s layouts.
//   The records of interface 6 (below, after IQuorbel6's records):
//   CFailureEvent (76): the CBaseEvent fields, +40 operation, +44 reason,
//     +48 os_error, +52 message.
//   CFileEvictedEvent (64): the CBaseEvent fields, +40 file_size, +48 last_use,
//     +56 size_limit. Its 64-bit fields are declared 8-byte aligned, so these offsets
//     are the same under every 32-bit ABI (mingw aligns 64-bit members to 8 bytes,
//     Linux i386 to 4 by default).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "quorbel/bitmap_flags.h"
#include "quorbel/file_hash.h"
#include "quorbel/version.h"

#if defined(_WIN32)
#if defined(QUORBEL_BUILDING_LIBRARY)
#define QUORBEL_API __declspec(dllexport)
#else
#define QUORBEL_API __declspec(dllimport)
#endif
#else
#define QUORBEL_API __attribute__((visibility("default")))
#endif

// The interface version of the contract below (IQuorbel and the records of 0x50001 to
// 0x50009); CreateModule and DestroyModule take it first. The library's own version
// (QUORBEL_VERSION_MAJOR, _MINOR, _PATCH) is in quorbel/version.h; a running library
// tells its own with IQuorbel6::GetLibraryVersion.
constexpr int MODULE_INTERFACE_VERSION = QUORBEL_MODULE_INTERFACE_VERSION;
// Interface 6, which a host asks for by passing this to CreateModule: the module is
// then an IQuorbel6 (below), a strict superset of interface 5, and it delivers the
// records of interface 6 as well. A module created with MODULE_INTERFACE_VERSION
// behaves exactly as interface 5 says and never delivers a record of interface 6.
// CreateModule and DestroyModule refuse every other version.
constexpr int MODULE_INTERFACE_VERSION_6 = 6;

// A reference-counted byte vector: write records share the host's buffer, read records
// hand the host the vector the read filled.
using SharedBuffer = boost::shared_ptr<std::vector<std::uint8_t>>;

// Type codes of the event records.
constexpr std::uint32_t EVENT_FILE_CREATE = 0x50001;
constexpr std::uint32_t EVENT_FILE_READ = 0x50002;
constexpr std::uint32_t EVENT_FILE_WRITE = 0x50003;
constexpr std::uint32_t EVENT_FILE_CLOSE = 0x50005;
constexpr std::uint32_t EVENT_FILE_COMPLETE = 0x50006;
constexpr std::uint32_t EVENT_HAVE_BITMAP = 0x50007;
constexpr std::uint32_t EVENT_VALID_BITMAP = 0x50008;
constexpr std::uint32_t EVENT_INFO_LIST = 0x50009;

// Type codes of interface 6, delivered only by a module created with
// MODULE_INTERFACE_VERSION_6. They live in a block of their own, 0x60001 on, the high
// digit naming the interface that brought them: no code of interface 5 (0x50001 to
// 0x50009) can ever be met again here, and the free 0x50004 stays unused, so a host of
// interface 5 that switches on the type code never mistakes a new record for an old one.
constexpr std::uint32_t EVENT_FILE_DELETE = 0x60001;   // CBaseEvent, the answer to DeleteCacheFile
constexpr std::uint32_t EVENT_FILE_SAVE = 0x60002;     // CBaseEvent, the answer to SaveCacheFile
constexpr std::uint32_t EVENT_FAILURE = 0x60003;       // CFailureEvent, after every answer 0
constexpr std::uint32_t EVENT_FILE_EVICTED = 0x60004;  // CFileEvictedEvent, after each eviction
constexpr std::uint32_t EVENT_CHECK_FAILED = 0x60005;  // CBaseEvent, where a completion would be

// Why a request answered 0: CFailureEvent::reason. A small fixed set; a later library
// may add codes, so a host treats one it does not know like FAILURE_IO_ERROR.
constexpr std::uint32_t FAILURE_NOT_FOUND = 1;        // nothing is stored under the key (never
                                                      // stored, evicted, deleted), or no file
                                                      // is open for a request that needs one
constexpr std::uint32_t FAILURE_REFUSED = 2;          // the request's own values are refused (a
                                                      // piece size of 0, a buffer shorter than
                                                      // its length, a range no piece fits)
constexpr std::uint32_t FAILURE_NO_SPACE = 3;         // the disk (or the quota) is full
constexpr std::uint32_t FAILURE_PERMISSION = 4;       // the OS denied the access
constexpr std::uint32_t FAILURE_IO_ERROR = 5;         // any other failure of the OS or the disk
constexpr std::uint32_t FAILURE_OUT_OF_MEMORY = 6;    // the memory for the work could not be had
constexpr std::uint32_t FAILURE_TOO_LARGE = 7;        // larger than a limit allows (the size
                                                      // limit, or a read far past the end)
constexpr std::uint32_t FAILURE_IN_USE = 8;           // in use elsewhere (another process)
constexpr std::uint32_t FAILURE_NOT_REGULAR_FILE = 9; // a directory, link or FIFO is where a
                                                      // file of the cache belongs
constexpr std::uint32_t FAILURE_UNUSABLE = 10;        // the file is known but its data file
                                                      // cannot be used just now
constexpr std::uint32_t FAILURE_NOT_PRESENT = 11;     // the piece at the offset is not stored
                                                      // yet
constexpr std::uint32_t FAILURE_NO_DESCRIPTORS = 12;  // no file descriptor (handle) was free
                                                      // just now; the next request that
                                                      // needs the file tries again

// The English name of a reason, as the library's log writes it ("not_found"); "unknown"
// for a code this header does not know.
inline const char* FailureReasonName(std::uint32_t reason) {
  switch (reason) {
    case FAILURE_NOT_FOUND: return "not_found";
    case FAILURE_REFUSED: return "refused";
    case FAILURE_NO_SPACE: return "no_space";
    case FAILURE_PERMISSION: return "permission";
    case FAILURE_IO_ERROR: return "io_error";
    case FAILURE_OUT_OF_MEMORY: return "out_of_memory";
    case FAILURE_TOO_LARGE: return "too_large";
    case FAILURE_IN_USE: return "in_use";
    case FAILURE_NOT_REGULAR_FILE: return "not_regular_file";
    case FAILURE_UNUSABLE: return "unusable";
    case FAILURE_NOT_PRESENT: return "not_present";
    case FAILURE_NO_DESCRIPTORS: return "no_descriptors";
    default: return "unknown";
  }
}

// ---------------------------------------------------------------------------
// Event records. The library creates them; from the moment a record is passed to
// IEventSink::OnEvent it belongs to the host, which destroys it with `delete` through
// a pointer to Event (or to its own class) whenever it likes. Tell the kind by
// EventType() below and cast with static_cast. Hosts never create records: the
// classes' tables and type information live in the library only, hidden (so no
// dynamic_cast, typeid or new; a host built with UBSan leaves out its vptr check,
// -fno-sanitize=vptr, which needs that type information).

// Size 8: the table pointer only.
class Event {
 public:
  virtual ~Event();
};

// Also the whole of the EVENT_FILE_CLOSE and EVENT_FILE_COMPLETE records (and of
// interface 6's EVENT_FILE_DELETE, EVENT_FILE_SAVE and EVENT_CHECK_FAILED). Size 48.
class CBaseEvent : public Event {
 public:
  ~CBaseEvent() override;

  std::uint32_t context = 0;     // +8   the host's value, returned unchanged
  std::uint32_t type = 0;        // +12  type code
  FileHash key{};                // +16  (20 bytes) the file the request is about
  std::uint32_t request_id = 0;  // +36  the id the request operation returned
  std::uint32_t result = 0;      // +40  1 done, 0 failed
};

// EVENT_FILE_CREATE. Size 136.
class CFileCreateEvent : public CBaseEvent {
 public:
  ~CFileCreateEvent() override;

  // +8 to +43: the CBaseEvent fields.
  std::uint32_t file_size = 0;      // +44
  std::uint32_t piece_size = 0;     // +48
  std::uint32_t chunk_pieces = 0;   // +52  pieces per check chunk
  std::string host_string;          // +56  (32 bytes) carried unchanged
  std::vector<FileHash> host_keys;  // +88  (24 bytes) carried unchanged
  CBitmapFlags bitmap;              // +112 (24 bytes) the file's have bitmap once handled
};

// EVENT_FILE_WRITE. Size 72.
class CFileWriteEvent : public CBaseEvent {
 public:
  ~CFileWriteEvent() override;

  // +8 to +43: the CBaseEvent fields.
  std::uint32_t offset = 0;  // +44
  std::uint32_t length = 0;  // +48  bytes taken from the start of buffer
  SharedBuffer buffer;       // +56  (16 bytes)
};

// EVENT_FILE_READ. The leading fields are those of CBaseEvent; note that length comes
// before offset here. Size 72.
class CFileReadEvent : public Event {
 public:
  ~CFileReadEvent() override;

  std::uint32_t context = 0;     // +8
  std::uint32_t type = 0;        // +12
  FileHash key{};                // +16  (20 bytes)
  std::uint32_t request_id = 0;  // +36
  std::uint32_t result = 0;      // +40
  std::uint32_t length = 0;      // +44  asked for; on return the number of bytes read
  std::uint32_t offset = 0;      // +48
  SharedBuffer buffer;           // +56  (16 bytes) length-as-asked bytes, the tail past
                                 //      the read zero; empty when the file was not found
};

// EVENT_HAVE_BITMAP and EVENT_VALID_BITMAP. Size 72.
class CInfoBitmapEvent : public Event {
 public:
  ~CInfoBitmapEvent() override;

  std::uint32_t context = 0;     // +8
  std::uint32_t type = 0;        // +12
  FileHash key{};                // +16  (20 bytes)
  std::uint32_t request_id = 0;  // +36
  std::uint32_t result = 0;      // +40
  CBitmapFlags bitmap;           // +48  (24 bytes)
};

// One file of the cache: its key and a copy of its valid bitmap (empty when the file
// is unusable). Size 48, no table pointer.
struct InfoListEntry {
  FileHash key{};       // +0   (20 bytes)
  CBitmapFlags bitmap;  // +24  (24 bytes)
};

// EVENT_INFO_LIST (no key). Size 48.
class CInfoListEvent : public Event {
 public:
  ~CInfoListEvent() override;

  std::uint32_t context = 0;           // +8
  std::uint32_t type = 0;              // +12
  std::uint32_t request_id = 0;        // +16
  std::uint32_t result = 0;            // +20  always 1 once handled
  std::vector<InfoListEntry> entries;  // +24  (24 bytes) in ascending key order
};

// ---------------------------------------------------------------------------
// Records of interface 6, delivered only by a module created with
// MODULE_INTERFACE_VERSION_6, each a CBaseEvent, so that type, context, key, request id
// and result sit where every host reads them already. Besides these, the answers to
// DeleteCacheFile (EVENT_FILE_DELETE) and SaveCacheFile (EVENT_FILE_SAVE) and the
// EVENT_CHECK_FAILED record are plain CBaseEvent records:
//   EVENT_CHECK_FAILED: every piece of the file is present and its content does not
//     match its key. Sent where the EVENT_FILE_COMPLETE record would have been, right
//     after the record of the write after which that is so, with that write's context,
//     key and request id, and result 0.

// EVENT_FAILURE: sent right after the record of every request that answered 0, before
// any other record, with that request's context, key (zero for a GetFileList) and
// request id, and result 0. Size 88.
class CFailureEvent : public CBaseEvent {
 public:
  ~CFailureEvent() override;

  // +8 to +43: the CBaseEvent fields.
  std::uint32_t operation = 0;  // +44  the failed request's type code (EVENT_FILE_WRITE, ...)
  std::uint32_t reason = 0;     // +48  FAILURE_NOT_FOUND, ...
  std::uint32_t os_error = 0;   // +52  the OS's error number (errno; GetLastError on
                                //      Windows) where one caused it, else 0
  std::string message;          // +56  (32 bytes) English, for people: what failed, the
                                //      path concerned and the OS's own text
};

// EVENT_FILE_EVICTED: sent after each eviction by the size limit, in the order the
// evictions happen, with the evicted file's key, context 0, request id 0 (no request
// asked for it) and result 1. Once it is delivered the file is gone from the table and
// from disk. Size 64.
class CFileEvictedEvent : public CBaseEvent {
 public:
  ~CFileEvictedEvent() override;

  // +8 to +43: the CBaseEvent fields.
  std::uint32_t file_size = 0;            // +44  declared size of the file, bytes
  alignas(8) std::int64_t last_use = 0;   // +48  its last use, seconds since 1970 UTC
  std::uint64_t size_limit = 0;           // +56  the limit that evicted it, bytes
};

// The type code of any record, read without knowing its class: every record keeps
// context and then type right after its table pointer (offset 12 on x86-64).
inline std::uint32_t EventType(const Event* event) {
  std::uint32_t type = 0;
  std::memcpy(&type, reinterpret_cast<const unsigned char*>(event) + sizeof(void*) +
                         sizeof(std::uint32_t),
              sizeof type);
  return type;
}

// ---------------------------------------------------------------------------
// The kind of a record by its type code: the class it is delivered as, and its role
// among the records of a request. Header-only; with it a host never writes the switch
// on type codes itself.

enum class RecordClass : std::uint8_t {
  kUnknown,      // no record of this header has the code
  kBase,         // CBaseEvent
  kFileCreate,   // CFileCreateEvent
  kFileWrite,    // CFileWriteEvent
  kFileRead,     // CFileReadEvent
  kInfoBitmap,   // CInfoBitmapEvent
  kInfoList,     // CInfoListEvent
  kFailure,      // CFailureEvent
  kFileEvicted,  // CFileEvictedEvent
};

enum class RecordRole : std::uint8_t {
  kUnknown,
  kAnswer,    // the one record of a request, carrying its id
  kFollowUp,  // follows the answer of the request whose id it repeats (completion,
              // failed check, failure)
  kNotice,    // asked for by no request (eviction); request id 0
};

struct RecordKind {
  RecordClass record_class;
  RecordRole role;
  const char* name;  // short English name, as the library's log writes it ("write")
};

constexpr RecordKind RecordKindOf(std::uint32_t type) {
  switch (type) {
    case EVENT_FILE_CREATE: return {RecordClass::kFileCreate, RecordRole::kAnswer, "open"};
    case EVENT_FILE_READ: return {RecordClass::kFileRead, RecordRole::kAnswer, "read"};
    case EVENT_FILE_WRITE: return {RecordClass::kFileWrite, RecordRole::kAnswer, "write"};
    case EVENT_FILE_CLOSE: return {RecordClass::kBase, RecordRole::kAnswer, "close"};
    case EVENT_FILE_COMPLETE: return {RecordClass::kBase, RecordRole::kFollowUp, "complete"};
    case EVENT_HAVE_BITMAP: return {RecordClass::kInfoBitmap, RecordRole::kAnswer, "have_bitmap"};
    case EVENT_VALID_BITMAP: return {RecordClass::kInfoBitmap, RecordRole::kAnswer, "valid_bitmap"};
    case EVENT_INFO_LIST: return {RecordClass::kInfoList, RecordRole::kAnswer, "list"};
    case EVENT_FILE_DELETE: return {RecordClass::kBase, RecordRole::kAnswer, "delete"};
    case EVENT_FILE_SAVE: return {RecordClass::kBase, RecordRole::kAnswer, "save"};
    case EVENT_FAILURE: return {RecordClass::kFailure, RecordRole::kFollowUp, "failure"};
    case EVENT_FILE_EVICTED: return {RecordClass::kFileEvicted, RecordRole::kNotice, "evicted"};
    case EVENT_CHECK_FAILED: return {RecordClass::kBase, RecordRole::kFollowUp, "check_failed"};
    default: return {RecordClass::kUnknown, RecordRole::kUnknown, "unknown"};
  }
}

// The tag of each record class, and whether a record of a class can be seen as Record:
// its own class, CBaseEvent for every class derived from it, and Event for any.
template <typename Record>
inline constexpr RecordClass kRecordClassOf = RecordClass::kUnknown;
template <>
inline constexpr RecordClass kRecordClassOf<CBaseEvent> = RecordClass::kBase;
template <>
inline constexpr RecordClass kRecordClassOf<CFileCreateEvent> = RecordClass::kFileCreate;
template <>
inline constexpr RecordClass kRecordClassOf<CFileWriteEvent> = RecordClass::kFileWrite;
template <>
inline constexpr RecordClass kRecordClassOf<CFileReadEvent> = RecordClass::kFileRead;
template <>
inline constexpr RecordClass kRecordClassOf<CInfoBitmapEvent> = RecordClass::kInfoBitmap;
template <>
inline constexpr RecordClass kRecordClassOf<CInfoListEvent> = RecordClass::kInfoList;
template <>
inline constexpr RecordClass kRecordClassOf<CFailureEvent> = RecordClass::kFailure;
template <>
inline constexpr RecordClass kRecordClassOf<CFileEvictedEvent> = RecordClass::kFileEvicted;

template <typename Record>
constexpr bool RecordIsA(std::uint32_t type) {
  const RecordClass actual = RecordKindOf(type).record_class;
  if constexpr (std::is_same_v<Record, Event>) {
    return true;
  } else if constexpr (std::is_same_v<Record, CBaseEvent>) {
    return actual == RecordClass::kBase || actual == RecordClass::kFileCreate ||
           actual == RecordClass::kFileWrite || actual == RecordClass::kFailure ||
           actual == RecordClass::kFileEvicted;
  } else {
    return actual != RecordClass::kUnknown && actual == kRecordClassOf<Record>;
  }
}

// Calls visit with the record as its own class (a reference to CBaseEvent,
// CFileReadEvent, ...); false, calling nothing, for a type code this header does not
// know. Every class has context, type, request_id and result; all but CInfoListEvent
// have key (kRecordHasKey).
template <typename Record>
inline constexpr bool kRecordHasKey = !std::is_same_v<std::remove_cv_t<Record>, CInfoListEvent>;

namespace quorbel_record_detail {
// Calls visit with record as a Class, as const as record is.
template <typename Class, typename EventPointer, typename Visit>
bool VisitAs(EventPointer record, Visit& visit) {
  constexpr bool kConst = std::is_const_v<std::remove_pointer_t<EventPointer>>;
  using Target = std::conditional_t<kConst, const Class, Class>;
  visit(*static_cast<Target*>(record));
  return true;
}
}  // namespace quorbel_record_detail

template <typename EventPointer, typename Visit>
bool VisitRecord(EventPointer record, Visit&& visit) {
  static_assert(std::is_same_v<std::remove_cv_t<std::remove_pointer_t<EventPointer>>, Event>,
                "VisitRecord takes an Event pointer");
  using namespace quorbel_record_detail;
  switch (RecordKindOf(EventType(record)).record_class) {
    case RecordClass::kBase: return VisitAs<CBaseEvent>(record, visit);
    case RecordClass::kFileCreate: return VisitAs<CFileCreateEvent>(record, visit);
    case RecordClass::kFileWrite: return VisitAs<CFileWriteEvent>(record, visit);
    case RecordClass::kFileRead: return VisitAs<CFileReadEvent>(record, visit);
    case RecordClass::kInfoBitmap: return VisitAs<CInfoBitmapEvent>(record, visit);
    case RecordClass::kInfoList: return VisitAs<CInfoListEvent>(record, visit);
    case RecordClass::kFailure: return VisitAs<CFailureEvent>(record, visit);
    case RecordClass::kFileEvicted: return VisitAs<CFileEvictedEvent>(record, visit);
    case RecordClass::kUnknown: break;
  }
  return false;
}

// The fields every record carries, read where its class keeps them. key stays zero for
// EVENT_INFO_LIST, which has none; all stay zero (but type) for an unknown code.
struct RecordHead {
  std::uint32_t type = 0;
  std::uint32_t context = 0;
  std::uint32_t request_id = 0;
  std::uint32_t result = 0;
  FileHash key{};
};

inline RecordHead RecordHeadOf(const Event* record) {
  RecordHead head;
  head.type = EventType(record);
  VisitRecord(record, [&head](const auto& r) {
    head.context = r.context;
    head.request_id = r.request_id;
    head.result = r.result;
    if constexpr (kRecordHasKey<std::remove_reference_t<decltype(r)>>) {
      std::memcpy(head.key.bytes, r.key.bytes, sizeof head.key.bytes);
    }
  });
  return head;
}

// ---------------------------------------------------------------------------
// The host's sink. The library calls only OnEvent, the fifth entry of the table, on
// its worker thread with no library lock held. Inside it the host may destroy the
// record, post requests and call ReadCacheFileSync, but must not call Uninit or
// DestroyModule.
//
// Once Uninit returns, no new call of OnEvent begins. Uninit waits up to one second
// for the worker; a call that takes longer than that goes on after Uninit (and even
// DestroyModule) has returned, and ends safely when it returns (on Windows the worker
// is ended instead). A host whose OnEvent can be that slow keeps its sink alive, and
// the library loaded, until that call has returned.

class IEventSink {
 public:
  virtual void Reserved1() {}
  virtual void Reserved2() {}
  virtual void Reserved3() {}
  virtual void Reserved4() {}
  virtual void OnEvent(Event* event) = 0;

 protected:
  ~IEventSink() = default;  // the library never destroys a sink
};

// ---------------------------------------------------------------------------
// One owner per cache directory. SetCachePath takes an exclusive lock on the file
// CACHE_LOCK_FILE_NAME inside the directory (creating it if missing) and refuses the
// directory, returning 0 and changing nothing, while another process holds that lock,
// or when the file cannot be opened and locked (a directory, a link or a FIFO under
// that name is refused too). The lock moves with the module to the next directory it
// is given (a directory the module moves away from while its worker runs stays locked
// until Uninit, as files of it may still be in use), DestroyModule releases it, and
// the OS releases it when the process ends, however it ends.
//
// The lock: on POSIX flock(LOCK_EX) on the whole file; on Windows LockFileEx of the one
// byte at offset 2^32 (0x100000000), so that the file stays readable. Both are locks
// of the open file: a second open of it in the owning process conflicts as well.
//
// The file's content while it is held: the owner's process id in decimal ASCII
// followed by one line feed, "4242\n", and nothing else; the owner empties it when it
// lets go. A program that wants to name the owner first tries the lock itself, without
// waiting, exactly as above; only when that fails does the content name a live owner
// (a free lock means a stale file, whatever it says). Read the digits up to the first
// line feed: while a new owner writes its id the old one's tail may still follow for
// a moment. The directory scan leaves this file alone.
constexpr char CACHE_LOCK_FILE_NAME[] = "quorbel.lock";

// ---------------------------------------------------------------------------
// The module. Configuration and lifecycle (table positions 0 to 8).
class IModule {
 public:
  // Starts the worker with sink (1; 0 for a null sink or a running module). first and
  // third are the host's own values, stored and never read; fourth is ignored: pass 0.
  virtual int Init(std::uint32_t first, IEventSink* sink, std::uint32_t third,
                   std::uint32_t fourth) = 0;                      // 0
  // Stops the worker (within about a second), saves and closes every file, and
  // destroys every request still queued without delivering it. Always 1.
  virtual int Uninit() = 0;                                         // 1
  virtual int ReservedA() = 0;                                      // 2
  virtual int SetCachePath(const char* path) = 0;                   // 3
  // The limit in MiB (2^20 bytes); 0 evicts everything, 0xffffffff is no limit in
  // practice. Applied at the worker's next size-limit step.
  virtual int SetCacheSize(std::uint32_t megabytes) = 0;            // 4
  virtual std::string GetCachePath() = 0;                           // 5
  virtual std::uint32_t GetCacheSize() = 0;                         // 6
  virtual int ReservedB() = 0;                                      // 7
  virtual int ReservedC(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                        std::uint32_t) = 0;                         // 8

 protected:
  ~IModule() = default;  // no table slot: the destructor is IQuorbel's last entry
};

// Requests (positions 9 to 17) and the destructor (last; under the Itanium ABI it
// takes the two entries 18 and 19). Request operations return at once with a request
// id; the outcome arrives later as a record through OnEvent. Ids count up from 1
// across all kinds and wrap past 0xffffffff to 1, so 0 names no request: an operation
// given a null key posts nothing and returns 0.
class IQuorbel : public IModule {
 public:
  virtual std::uint32_t OpenCacheFile(const FileHash* key, std::uint32_t file_size,
                                      std::uint32_t piece_size, std::uint32_t chunk_pieces,
                                      const std::string& host_string,
                                      const std::vector<FileHash>& host_keys,
                                      std::uint32_t context) = 0;                   // 9
  virtual std::uint32_t CloseCacheFile(const FileHash* key, std::uint32_t context) = 0;  // 10
  virtual std::uint32_t ReadCacheFile(const FileHash* key, std::uint32_t offset,
                                      std::uint32_t length, std::uint32_t context) = 0;  // 11
  // Reads in the caller's thread into buffer (at least length bytes); returns the
  // number of bytes copied, 0 when nothing could be read or key or buffer is null.
  virtual std::uint32_t ReadCacheFileSync(const FileHash* key, std::uint32_t offset,
                                          std::uint32_t length, std::uint8_t* buffer) = 0;  // 12
  virtual std::uint32_t WriteCacheFile(const FileHash* key, std::uint32_t offset,
                                       std::uint32_t length, SharedBuffer buffer,
                                       std::uint32_t context) = 0;                  // 13
  virtual int ReservedD(std::uint32_t, std::uint32_t, std::uint32_t) = 0;          // 14
  virtual std::uint32_t GetValidBitmap(const FileHash* key, std::uint32_t context) = 0;  // 15
  virtual std::uint32_t GetHaveBitmap(const FileHash* key, std::uint32_t context) = 0;   // 16
  virtual std::uint32_t GetFileList(std::uint32_t context) = 0;                     // 17

 protected:
  // Last entry of the table. Hosts release the module with DestroyModule only.
  virtual ~IQuorbel() = default;
};

// ---------------------------------------------------------------------------
// Interface 6: every operation of IQuorbel in its slot (the destructor included), and
// after them, from slot 20 on (under the Itanium ABI, where the destructor takes 18 and
// 19), the operations below. A module created with MODULE_INTERFACE_VERSION_6 is an
// IQuorbel6: CreateModule writes it to its IQuorbel* out, and the host converts it with
// static_cast<IQuorbel6*>. Never convert a module created with MODULE_INTERFACE_VERSION.
class IQuorbel6 : public IQuorbel {
 public:
  // Requests, posted like the others: an id from the same counter, handled in posting
  // order, answered by a CBaseEvent record.
  //
  // Takes key's file out of the table and removes its info file, then its data file,
  // from the cache directory; a key stored on disk but not in the table is removed as
  // well. EVENT_FILE_DELETE, result 1 when something was removed and nothing of the key
  // is left on disk.
  virtual std::uint32_t DeleteCacheFile(const FileHash* key, std::uint32_t context) = 0;  // 20
  // Saves key's file, which must be in the table, without closing it: the data file is
  // synced first, then the info file replaced (the order a crash cannot break).
  // EVENT_FILE_SAVE, result 1 only when the info file on disk holds what the file holds.
  virtual std::uint32_t SaveCacheFile(const FileHash* key, std::uint32_t context) = 0;    // 21
  // Synchronous, in the caller's thread: the running library's own version numbers
  // (those of the quorbel/version.h it was built with, which may differ from the one
  // the host compiled against). Null pointers are skipped.
  virtual void GetLibraryVersion(std::uint32_t* major, std::uint32_t* minor,
                                 std::uint32_t* patch) = 0;                                 // 22

 protected:
  ~IQuorbel6() override = default;
};

// ---------------------------------------------------------------------------
// Exported entry points. Both return 0 on success and 1 on failure.

extern "C" {
// Creates the one module of the process; out (not null) is written only on success.
// version is MODULE_INTERFACE_VERSION (an IQuorbel of interface 5) or
// MODULE_INTERFACE_VERSION_6 (an IQuorbel6); any other is refused.
QUORBEL_API int CreateModule(int version, IQuorbel** out);
// Destroys the module CreateModule returned; any other pointer is refused. Call Uninit
// first; a module still running is stopped as Uninit would stop it. Version
// MODULE_INTERFACE_VERSION destroys any module; MODULE_INTERFACE_VERSION_6 only one
// created with it (for a module of interface 5 it is refused, the module left as it was).
QUORBEL_API int DestroyModule(int version, IQuorbel* module);
}

using CreateModuleFn = int (*)(int version, IQuorbel** out);
using DestroyModuleFn = int (*)(int version, IQuorbel* module);
