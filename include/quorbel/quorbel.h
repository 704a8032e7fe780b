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
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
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

// The one interface version this library speaks; CreateModule and DestroyModule refuse
// any other. The library's own version (QUORBEL_VERSION_MAJOR, _MINOR, _PATCH) is in
// quorbel/version.h.
constexpr int MODULE_INTERFACE_VERSION = QUORBEL_MODULE_INTERFACE_VERSION;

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

// Also the whole of the EVENT_FILE_CLOSE and EVENT_FILE_COMPLETE records. Size 48.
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
// Exported entry points. Both return 0 on success and 1 on failure.

extern "C" {
// Creates the one module of the process; out (not null) is written only on success.
QUORBEL_API int CreateModule(int version, IQuorbel** out);
// Destroys the module CreateModule returned; any other pointer is refused. Call Uninit
// first; a module still running is stopped as Uninit would stop it.
QUORBEL_API int DestroyModule(int version, IQuorbel* module);
}

using CreateModuleFn = int (*)(int version, IQuorbel** out);
using DestroyModuleFn = int (*)(int version, IQuorbel* module);
