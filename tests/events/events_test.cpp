// The records release what they own when destroyed through a pointer to Event, the
// way a host destroys them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "quorbel/quorbel.h"

// Live allocations made through operator new in this program, the records' own code
// included (it is linked in statically here).
static std::atomic<long> g_live_allocations{0};

// Out of line, so that the compiler does not pair an inlined new with this free.
__attribute__((noinline)) static void* TakeBlock(std::size_t size) {
  return std::malloc(size == 0 ? 1 : size);
}
__attribute__((noinline)) static void ReleaseBlock(void* p) { std::free(p); }

void* operator new(std::size_t size) {
  void* p = TakeBlock(size);
  if (p == nullptr) throw std::bad_alloc();
  g_live_allocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live_allocations.fetch_sub(1, std::memory_order_relaxed);
  ReleaseBlock(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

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
  delete static_cast<Event*>(read);
  ASSERT_EQ(kept.use_count(), 1);
  EXPECT_EQ((*kept)[15], 0x5a);
}

TEST(EventRecords, OwnedStorageIsReleasedThroughEventPointer) {
  const long before = g_live_allocations.load();
  {
    auto* create = new CFileCreateEvent;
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
      list->entries.push_back(entry);
    }
    // The list holds copies with their own bytes.
    EXPECT_NE(list->entries[0].bitmap.bits, list->entries[1].bitmap.bits);

    auto* read = new CFileReadEvent;
    read->buffer = MakeBuffer(4096);
    ASSERT_GT(g_live_allocations.load(), before + 20);

    Event* records[] = {create, bitmap, list, read, new CBaseEvent};
    for (Event* e : records) delete e;
  }
  EXPECT_EQ(g_live_allocations.load(), before);
}

TEST(EventRecords, FreshRecordsHoldZeroesAndEmptyMembers) {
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
