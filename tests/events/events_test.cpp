// The records release what they own when destroyed through a pointer to Event, the
// way a host destroys them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "quorbel/quorbel.h"

// Live allocations made through operator new in this program, the records' own code
// included (it is linked in statically here).
static std::atomic<long> g_live_allocations{0};

// Out of line, so that the compiler does not pair an inlined new with this free.
__attribute__((noinline)) static void* TakeBlock(std::size_t size) {
  // malloc(0) may return null, which operator new would take for a failure, so an empty request
  // asks for one byte.
  return std::malloc(size == 0 ? 1 : size);
}
__attribute__((noinline)) static void ReleaseBlock(void* p) { std::free(p); }

// Replaces the global operator new for the whole program. The count rises only after the null
// check, so an allocation that throws leaves it unchanged. Relaxed order is enough because the
// counter is only compared as a number and guards no other data.
void* operator new(std::size_t size) {
  void* p = TakeBlock(size);
  if (p == nullptr) throw std::bad_alloc();
  g_live_allocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}
// The array and sized forms forward to the plain pair, so each block is counted once when taken
// and once when released, whichever form the compiler picks.
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
  // Deleting null is legal and was never counted as an allocation, so it must return before the
  // decrement or the balance would drift below the true count.
  if (p == nullptr) return;
  g_live_allocations.fetch_sub(1, std::memory_order_relaxed);
  ReleaseBlock(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// The returned handle is the sole owner, so a use count taken from it starts at 1. The 0x5a fill
// lets a test recognise the bytes later.
SharedBuffer MakeBuffer(std::size_t size) {
  return SharedBuffer(new std::vector<std::uint8_t>(size, 0x5a));
}

TEST(EventRecords, WriteAndReadRecordsDropTheirBufferReference) {
  SharedBuffer host = MakeBuffer(64);
  ASSERT_EQ(host.use_count(), 1);

  auto* write = new CFileWriteEvent;
  write->buffer = host;
  auto* read = new CFileReadEvent;
  read->buffer = host;
  EXPECT_EQ(host.use_count(), 3);

  // The static type is Event here, so the buffer reference is dropped only if the delete reaches
  // the concrete destructor. The count goes 3, 2, 1 as the two records die, and the host's own
  // reference remains.
  Event* as_event = write;
  delete as_event;
  EXPECT_EQ(host.use_count(), 2);
  as_event = read;
  delete as_event;
  EXPECT_EQ(host.use_count(), 1);
  EXPECT_EQ(host->size(), 64u);
}

TEST(EventRecords, BufferOutlivesRecordWhenHostKeepsAReference) {
  auto* read = new CFileReadEvent;
  read->buffer = MakeBuffer(16);
  SharedBuffer kept = read->buffer;
  // The record held one reference and kept holds the other, so the count must fall from 2 to 1
  // with the bytes still readable.
  delete static_cast<Event*>(read);
  ASSERT_EQ(kept.use_count(), 1);
  EXPECT_EQ((*kept)[15], 0x5a);
}

TEST(EventRecords, OwnedStorageIsReleasedThroughEventPointer) {
  // A baseline, not zero, is compared at the end because the test framework has live allocations
  // of its own.
  const long before = g_live_allocations.load();
  {
    auto* create = new CFileCreateEvent;
    // A thousand characters cannot fit inside the string object, so this forces a heap block that
    // the destructor has to free.
    create->host_string.assign(1000, 'x');
    create->host_keys.resize(50);
    create->bitmap.Resize(1000);
    create->bitmap.SetAll();

    auto* bitmap = new CInfoBitmapEvent;
    bitmap->bitmap.Resize(77);

    auto* list = new CInfoListEvent;
    for (int i = 0; i < 20; ++i) {
      InfoListEntry entry;
      entry.key.bytes[0] = static_cast<std::uint8_t>(i);
      entry.bitmap.Resize(100 + i);
      // entry is destroyed at the end of each pass. If its copy shared the same bits, the list
      // would point at freed memory and release it a second time.
      list->entries.push_back(entry);
    }
    // The list holds copies with their own bytes.
    EXPECT_NE(list->entries[0].bitmap.bits, list->entries[1].bitmap.bits);

    auto* read = new CFileReadEvent;
    read->buffer = MakeBuffer(4096);
    // Shows that the counter really sees the records' storage. Without it, the equality at the end
    // could hold merely because nothing had been counted.
    ASSERT_GT(g_live_allocations.load(), before + 20);

    Event* records[] = {create, bitmap, list, read, new CBaseEvent};
    for (Event* e : records) delete e;
  }
  EXPECT_EQ(g_live_allocations.load(), before);
}

TEST(EventRecords, FreshRecordsHoldZeroesAndEmptyMembers) {
  // Declared without an initializer, so the zeroes must come from the class itself and not from
  // the way the caller creates the object.
  CFileCreateEvent create;
  const std::uint8_t zero[20] = {};
  EXPECT_EQ(create.context, 0u);
  EXPECT_EQ(create.type, 0u);
  EXPECT_EQ(std::memcmp(create.key.bytes, zero, 20), 0);
  EXPECT_EQ(create.request_id, 0u);
  EXPECT_EQ(create.result, 0u);
  EXPECT_EQ(create.bitmap.bit_count, 0u);
  EXPECT_EQ(create.bitmap.bits, nullptr);
  EXPECT_TRUE(create.host_keys.empty());

  CFileReadEvent read;
  EXPECT_EQ(read.buffer.get(), nullptr);
  EXPECT_EQ(read.buffer.use_count(), 0);
  CInfoListEvent list;
  EXPECT_TRUE(list.entries.empty());
}

}  // namespace

namespace {

template <typename Record>
std::uint32_t TypeThroughEvent(std::uint32_t code) {
  Record record;
  // The neighbouring fields get values unlike any code under test, so reading type from the wrong
  // place would return something like 0xdeadbeef and fail.
  record.context = 0xdeadbeef;
  record.type = code;
  record.request_id = 0x01020304;
  return EventType(&record);
}

TEST(EventRecords, EventTypeReadsTheCodeOfEveryRecordClass) {
  EXPECT_EQ(TypeThroughEvent<CBaseEvent>(EVENT_FILE_CLOSE), EVENT_FILE_CLOSE);
  EXPECT_EQ(TypeThroughEvent<CFileCreateEvent>(EVENT_FILE_CREATE), EVENT_FILE_CREATE);
  EXPECT_EQ(TypeThroughEvent<CFileWriteEvent>(EVENT_FILE_WRITE), EVENT_FILE_WRITE);
  EXPECT_EQ(TypeThroughEvent<CFileReadEvent>(EVENT_FILE_READ), EVENT_FILE_READ);
  EXPECT_EQ(TypeThroughEvent<CInfoBitmapEvent>(EVENT_HAVE_BITMAP), EVENT_HAVE_BITMAP);
  EXPECT_EQ(TypeThroughEvent<CInfoListEvent>(EVENT_INFO_LIST), EVENT_INFO_LIST);
}

}  // namespace

// ---------------------------------------------------------------------------
// The records of interface 6 and the record-kind trait.

namespace {

// Subtracts addresses within a live object, since offsetof is only conditionally supported for
// classes with virtual functions. Both arguments must stay references and field must be a member
// of record; a copy would give a meaningless distance.
template <typename Record, typename Field>
std::size_t OffsetOf(const Record& record, const Field& field) {
  return static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(&field) -
                                  reinterpret_cast<const unsigned char*>(&record));
}

TEST(EventRecords, InterfaceSixRecordsReleaseWhatTheyOwnThroughEventPointer) {
  const long before = g_live_allocations.load();
  {
    auto* failure = new CFailureEvent;
    failure->message.assign(500, 'm');  // past any short-string buffer
    auto* evicted = new CFileEvictedEvent;
    ASSERT_GT(g_live_allocations.load(), before + 1);
    Event* records[] = {failure, evicted};
    for (Event* e : records) delete e;
  }
  EXPECT_EQ(g_live_allocations.load(), before);
}

TEST(EventRecords, InterfaceSixCodesStayOutOfInterfaceFivesBlock) {
  for (std::uint32_t code : {EVENT_FILE_DELETE, EVENT_FILE_SAVE, EVENT_FAILURE,
                             EVENT_FILE_EVICTED, EVENT_CHECK_FAILED}) {
    // The upper 16 bits carry the interface number: 0x50004 >> 16 is 5, so a code like that would
    // fail here.
    EXPECT_EQ(code >> 16, 6u) << std::hex << code;
  }
}

#if defined(__x86_64__)
// The offsets the header documents for x86-64 (Itanium C++ ABI), measured on objects.
TEST(EventRecords, InterfaceSixLayoutOnX8664) {
  // The first eight bytes hold the vtable pointer, so context starts at 8. The 20-byte key then
  // runs from 16 to 36, and message takes the last 32 bytes, 56 to 88. A host compiled separately
  // relies on these positions.
  CFailureEvent f;
  EXPECT_EQ(OffsetOf(f, f.context), 8u);
  EXPECT_EQ(OffsetOf(f, f.type), 12u);
  EXPECT_EQ(OffsetOf(f, f.key), 16u);
  EXPECT_EQ(OffsetOf(f, f.request_id), 36u);
  EXPECT_EQ(OffsetOf(f, f.result), 40u);
  EXPECT_EQ(OffsetOf(f, f.operation), 44u);
  EXPECT_EQ(OffsetOf(f, f.reason), 48u);
  EXPECT_EQ(OffsetOf(f, f.os_error), 52u);
  EXPECT_EQ(OffsetOf(f, f.message), 56u);
  EXPECT_EQ(sizeof(CFailureEvent), 88u);

  CFileEvictedEvent e;
  EXPECT_EQ(OffsetOf(e, e.key), 16u);
  EXPECT_EQ(OffsetOf(e, e.result), 40u);
  // file_size ends by 48, which lets last_use start on an eight-byte boundary there.
  EXPECT_EQ(OffsetOf(e, e.file_size), 44u);
  EXPECT_EQ(OffsetOf(e, e.last_use), 48u);
  EXPECT_EQ(OffsetOf(e, e.size_limit), 56u);
  EXPECT_EQ(sizeof(CFileEvictedEvent), 64u);
}
#endif

// One row per type code: the class and role the trait gives it, and what a record of
// that class looks like through RecordHeadOf.
struct KindCase {
  std::uint32_t type;
  RecordClass record_class;
  RecordRole role;
  const char* name;
};

// Several codes share kBase, so a role cannot be derived from the class. The last two rows are
// codes without a record class; tests that build records skip them. Nothing checks that the table
// is complete, so a new code needs its row added by hand.
const KindCase kKinds[] = {
    {EVENT_FILE_CREATE, RecordClass::kFileCreate, RecordRole::kAnswer, "open"},
    {EVENT_FILE_READ, RecordClass::kFileRead, RecordRole::kAnswer, "read"},
    {EVENT_FILE_WRITE, RecordClass::kFileWrite, RecordRole::kAnswer, "write"},
    {EVENT_FILE_CLOSE, RecordClass::kBase, RecordRole::kAnswer, "close"},
    {EVENT_FILE_COMPLETE, RecordClass::kBase, RecordRole::kFollowUp, "complete"},
    {EVENT_HAVE_BITMAP, RecordClass::kInfoBitmap, RecordRole::kAnswer, "have_bitmap"},
    {EVENT_VALID_BITMAP, RecordClass::kInfoBitmap, RecordRole::kAnswer, "valid_bitmap"},
    {EVENT_INFO_LIST, RecordClass::kInfoList, RecordRole::kAnswer, "list"},
    {EVENT_FILE_DELETE, RecordClass::kBase, RecordRole::kAnswer, "delete"},
    {EVENT_FILE_SAVE, RecordClass::kBase, RecordRole::kAnswer, "save"},
    {EVENT_FAILURE, RecordClass::kFailure, RecordRole::kFollowUp, "failure"},
    {EVENT_FILE_EVICTED, RecordClass::kFileEvicted, RecordRole::kNotice, "evicted"},
    {EVENT_CHECK_FAILED, RecordClass::kBase, RecordRole::kFollowUp, "check_failed"},
    {0x50004, RecordClass::kUnknown, RecordRole::kUnknown, "unknown"},
    {0, RecordClass::kUnknown, RecordRole::kUnknown, "unknown"},
};

// A record of the class the trait names, filled with values that tell its fields apart.
std::unique_ptr<Event> MakeRecordOfClass(RecordClass record_class, std::uint32_t type) {
  // The lambda receives the concrete unique_ptr, so it can set the fields of that class, and
  // converts to unique_ptr<Event> only on return.
  auto fill = [type](auto record) -> std::unique_ptr<Event> {
    record->context = 0x11111111;
    record->type = type;
    record->request_id = 0x22222222;
    record->result = 1;
    // Must be if constexpr: a class without a key member would not compile with an ordinary if.
    if constexpr (kRecordHasKey<typename decltype(record)::element_type>) {
      std::memset(record->key.bytes, 0x5c, sizeof record->key.bytes);
    }
    return record;
  };
  switch (record_class) {
    case RecordClass::kBase: return fill(std::make_unique<CBaseEvent>());
    case RecordClass::kFileCreate: return fill(std::make_unique<CFileCreateEvent>());
    case RecordClass::kFileWrite: return fill(std::make_unique<CFileWriteEvent>());
    case RecordClass::kFileRead: return fill(std::make_unique<CFileReadEvent>());
    case RecordClass::kInfoBitmap: return fill(std::make_unique<CInfoBitmapEvent>());
    case RecordClass::kInfoList: return fill(std::make_unique<CInfoListEvent>());
    case RecordClass::kFailure: return fill(std::make_unique<CFailureEvent>());
    case RecordClass::kFileEvicted: return fill(std::make_unique<CFileEvictedEvent>());
    // Yields null, so callers skip kUnknown rows before asking for a record.
    case RecordClass::kUnknown: break;
  }
  return nullptr;
}

TEST(RecordKind, EveryCodeHasItsClassRoleAndName) {
  for (const KindCase& c : kKinds) {
    // Names the table row in a failure message, as all rows share the same expectation lines.
    SCOPED_TRACE(c.name);
    const RecordKind kind = RecordKindOf(c.type);
    EXPECT_EQ(kind.record_class, c.record_class);
    EXPECT_EQ(kind.role, c.role);
    EXPECT_STREQ(kind.name, c.name);
  }
}

TEST(RecordKind, HeadIsReadWhereEachClassKeepsIt) {
  for (const KindCase& c : kKinds) {
    if (c.record_class == RecordClass::kUnknown) continue;
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> record = MakeRecordOfClass(c.record_class, c.type);
    const RecordHead head = RecordHeadOf(record.get());
    EXPECT_EQ(head.type, c.type);
    EXPECT_EQ(head.context, 0x11111111u);
    EXPECT_EQ(head.request_id, 0x22222222u);
    EXPECT_EQ(head.result, 1u);
    // List records have no key of their own, so their head must report twenty zero bytes instead
    // of the 0x5c fill.
    const std::uint8_t expected = c.record_class == RecordClass::kInfoList ? 0 : 0x5c;
    for (std::uint8_t b : head.key.bytes) EXPECT_EQ(b, expected);
  }
}

TEST(RecordKind, VisitRecordSeesTheRecordAsItsOwnClass) {
  for (const KindCase& c : kKinds) {
    if (c.record_class == RecordClass::kUnknown) continue;
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> record = MakeRecordOfClass(c.record_class, c.type);
    RecordClass seen = RecordClass::kUnknown;
    const void* address = nullptr;
    EXPECT_TRUE(VisitRecord(record.get(), [&](auto& r) {
      // decltype(r) is a reference, possibly const, while the trait is looked up by the bare
      // class.
      seen = kRecordClassOf<std::remove_cv_t<std::remove_reference_t<decltype(r)>>>;
      address = &r;
      r.result = 7;  // a mutable view of the record itself
    }));
    EXPECT_EQ(seen, c.record_class);
    // An equal address proves that the visitor was handed the record itself, not a copy. The
    // result written as 7 over the earlier 1 is then read back through the head.
    EXPECT_EQ(address, static_cast<const void*>(record.get()));
    EXPECT_EQ(RecordHeadOf(record.get()).result, 7u);
  }
  // With a code that has no class, the visitor must not run and the call returns false. The const
  // pointer also exercises the read-only form.
  CBaseEvent unknown;
  unknown.type = 0x50004;
  bool called = false;
  const Event* as_event = &unknown;
  EXPECT_FALSE(VisitRecord(as_event, [&](const auto&) { called = true; }));
  EXPECT_FALSE(called);
}

// The answer comes from the code alone, without a record. A false result means that a cast to that
// class would be wrong, even where the fields look alike.
TEST(RecordKind, RecordIsATakesDerivedClassesAsTheirBase) {
  EXPECT_TRUE(RecordIsA<CBaseEvent>(EVENT_FILE_CREATE));
  EXPECT_TRUE(RecordIsA<CBaseEvent>(EVENT_FILE_WRITE));
  EXPECT_TRUE(RecordIsA<CBaseEvent>(EVENT_FAILURE));
  EXPECT_TRUE(RecordIsA<CBaseEvent>(EVENT_FILE_EVICTED));
  EXPECT_TRUE(RecordIsA<CBaseEvent>(EVENT_CHECK_FAILED));
  // Read and bitmap records repeat CBaseEvent's fields but are not derived from it.
  EXPECT_FALSE(RecordIsA<CBaseEvent>(EVENT_FILE_READ));
  EXPECT_FALSE(RecordIsA<CBaseEvent>(EVENT_HAVE_BITMAP));
  EXPECT_FALSE(RecordIsA<CBaseEvent>(EVENT_INFO_LIST));
  EXPECT_TRUE(RecordIsA<CFailureEvent>(EVENT_FAILURE));
  EXPECT_FALSE(RecordIsA<CFailureEvent>(EVENT_FILE_WRITE));
  EXPECT_TRUE(RecordIsA<CInfoBitmapEvent>(EVENT_VALID_BITMAP));
  EXPECT_FALSE(RecordIsA<CFileEvictedEvent>(0x50004));
  // Every record is an Event, so this holds even for a code that matches no concrete class.
  EXPECT_TRUE(RecordIsA<Event>(0x50004));
}

TEST(RecordKind, FailureReasonsHaveDistinctNames) {
  std::set<std::string> names;
  // Relies on the reasons being numbered without gaps between these two ends. A named reason added
  // directly after the last one makes the final check below fail until the bound is moved.
  for (std::uint32_t reason = FAILURE_NOT_FOUND; reason <= FAILURE_NO_DESCRIPTORS; ++reason) {
    const std::string name = FailureReasonName(reason);
    EXPECT_NE(name, "unknown") << reason;
    // insert reports false in second when the name is already in the set, which exposes two
    // reasons sharing one name.
    EXPECT_TRUE(names.insert(name).second) << name;
  }
  EXPECT_STREQ(FailureReasonName(0), "unknown");
  EXPECT_STREQ(FailureReasonName(FAILURE_NO_DESCRIPTORS + 1), "unknown");
}

}  // namespace
