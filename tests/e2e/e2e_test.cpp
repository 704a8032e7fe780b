// End-to-end tests: a host built against the public header alone, loading
// libquorbel.so with dlopen and driving it through the module's table.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "host.h"
#include "support/table_slot.h"

namespace {

using host::Quorbel;
using host::Sink;

// Drives one module at a time over a directory that lasts for the whole test. Start creates,
// configures and initializes it, the helpers post a request and wait for the event with the same
// id, and Stop takes it down again. Because the directory outlives the module, a test can pair
// Start and Stop several times to see what a restart finds on disk.
class EndToEnd : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use the library's two
  // entry points and the directory without checking them again.
  void SetUp() override {
    ASSERT_TRUE(Quorbel().error.empty()) << Quorbel().error;
    ASSERT_NE(Quorbel().create, nullptr);
    ASSERT_NE(Quorbel().destroy, nullptr);
    ASSERT_FALSE(dir_.path().empty());
  }
  // gtest calls this after a failed SetUp too, and after tests that already called Stop. In both
  // cases module_ is null and there is nothing to take down.
  void TearDown() override {
    if (module_ != nullptr) Stop();
  }

  // Creates, configures and starts the module on the test's directory.
  void Start(Sink& sink, std::uint32_t megabytes = 600) {
    // The two exported functions report success as 0, while the table's methods called here report
    // it as 1. The path and the size are set before Init.
    ASSERT_EQ(Quorbel().create(MODULE_INTERFACE_VERSION, &module_), 0);
    ASSERT_EQ(module_->SetCachePath(dir_.path().c_str()), 1);
    ASSERT_EQ(module_->SetCacheSize(megabytes), 1);
    ASSERT_EQ(module_->Init(0, &sink, 0, 0), 1);
  }
  // Uninit comes before destroy. Clearing the pointer keeps TearDown from stopping the same module
  // twice and lets the test call Start again.
  void Stop() {
    EXPECT_EQ(module_->Uninit(), 1);
    EXPECT_EQ(Quorbel().destroy(MODULE_INTERFACE_VERSION, module_), 0);
    module_ = nullptr;
  }

  // Opens a file with no host text and no host keys and waits for the answer. It returns the
  // event's result, or 0 when no event came, so a caller's comparison with 1 covers both failures.
  std::uint32_t OpenFile(Sink& sink, const FileHash& key, std::uint32_t size,
                         std::uint32_t piece, std::uint32_t chunk) {
    const std::uint32_t id = module_->OpenCacheFile(&key, size, piece, chunk, "", {}, 0);
    auto create = sink.AwaitAs<CFileCreateEvent>(id, EVENT_FILE_CREATE);
    EXPECT_NE(create, nullptr);
    return create ? create->result : 0;
  }

  // Writes every piece in one go, in the given order; returns the last write's id.
  std::uint32_t PostPieces(const FileHash& key, const std::vector<std::uint8_t>& content,
                           std::uint32_t piece, const std::vector<std::uint32_t>& order,
                           std::uint32_t context = 0) {
    // Nothing is awaited here, so the writes queue up behind each other. The length is cut at the
    // end of the content: 100 bytes in pieces of 16 give index 6 the offset 96 and the length 4.
    // An index must start inside the content, or the unsigned subtraction wraps. Each write gets
    // its own context, the base plus its index, and an empty order returns 0.
    std::uint32_t last = 0;
    for (std::uint32_t index : order) {
      const std::size_t offset = static_cast<std::size_t>(index) * piece;
      const std::size_t length = std::min<std::size_t>(piece, content.size() - offset);
      last = module_->WriteCacheFile(&key, static_cast<std::uint32_t>(offset),
                                     static_cast<std::uint32_t>(length),
                                     host::Slice(content, offset, length), context + index);
    }
    return last;
  }

  // The two bitmaps answer different questions: the have bitmap tells which pieces are stored, the
  // valid bitmap which of them passed the check against the key. Both come back as the same record
  // type and differ in the event type awaited. Callers check the pointer for null before they use
  // it.
  std::unique_ptr<CInfoBitmapEvent> Bitmap(Sink& sink, const FileHash& key, bool valid) {
    const std::uint32_t id =
        valid ? module_->GetValidBitmap(&key, 0) : module_->GetHaveBitmap(&key, 0);
    return sink.AwaitAs<CInfoBitmapEvent>(id, valid ? EVENT_VALID_BITMAP : EVENT_HAVE_BITMAP);
  }

  // Asks for every file the cache holds. The request names no key, so a test can use it to see
  // files it has not opened in this module.
  std::unique_ptr<CInfoListEvent> List(Sink& sink) {
    const std::uint32_t id = module_->GetFileList(0);
    return sink.AwaitAs<CInfoListEvent>(id, EVENT_INFO_LIST);
  }

  // Returns each index from 0 to count - 1 once. The fixed seed makes a failure repeatable with
  // the same standard library, but std::shuffle may order differently in another one, so no test
  // may rely on a particular order.
  static std::vector<std::uint32_t> Shuffled(std::uint32_t count, std::uint32_t seed) {
    std::vector<std::uint32_t> order(count);
    for (std::uint32_t i = 0; i < count; ++i) order[i] = i;
    std::mt19937 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    return order;
  }

  // Also true for a bitmap without bits, so a test that needs the bits to be there has to compare
  // bit_count as well.
  static bool AllBits(const CBitmapFlags& bitmap, bool set) {
    for (std::uint32_t i = 0; i < bitmap.bit_count; ++i)
      if (bitmap.TestBit(i) != set) return false;
    return true;
  }

  host::TempDir dir_;
  // Not null only between Start and Stop; TearDown goes by this.
  IQuorbel* module_ = nullptr;
};

// ---------------------------------------------------------------------------
// The binary contract

TEST(LibraryExports, ExactlyCreateModuleAndDestroyModule) {
  // The dynamic symbol table is what a host can look up with dlsym. Limiting it to defined symbols
  // leaves out what the library itself imports, and the posix format puts the name first on each
  // line. Error output is merged in so that a failure message shows it.
  const std::string command = std::string("nm -D --defined-only --format=posix '") +
                              QUORBEL_LIBRARY_PATH + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  std::string all;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    all += line;
    char name[4096];
    char type = 0;
    // Lines without both a name and a type letter are skipped. The width 4095 leaves room for the
    // terminating zero in the buffer of 4096.
    if (std::sscanf(line, "%4095s %c", name, &type) == 2) names.insert(name);
  }
  // The exit status is checked before the names, so that a missing tool or library is not reported
  // as a wrong set of exports.
  ASSERT_EQ(pclose(pipe), 0) << all;
  // Comparing whole sets catches an extra export as well as a missing one.
  EXPECT_EQ(names, (std::set<std::string>{"CreateModule", "DestroyModule"})) << all;
}

// Thread-local variables of a library loaded with dlopen are allocated by glibc when a
// thread first touches them, and glibc ends the process when that allocation fails:
// the library keeps none, so no thread of it can die that way.
TEST(LibraryImage, HasNoThreadLocalStorage) {
  const std::string command =
      std::string("readelf --program-headers --wide '") + QUORBEL_LIBRARY_PATH + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string all;
  bool tls = false, load = false;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    all += line;
    char type[64];
    // The first word of a program header line is its segment type; the other lines readelf prints
    // match neither name.
    if (std::sscanf(line, " %63s", type) == 1) {
      tls = tls || std::strcmp(type, "TLS") == 0;
      load = load || std::strcmp(type, "LOAD") == 0;
    }
  }
  ASSERT_EQ(pclose(pipe), 0) << all;
  // A loadable library has at least one LOAD segment. Finding one proves that the output was
  // understood, without which the absence of TLS would mean nothing.
  ASSERT_TRUE(load) << "no program headers read:\n" << all;
  EXPECT_FALSE(tls) << all;
}

// The table positions and record offsets below are those of x86-64 with the Itanium
// C++ ABI, the layout the header documents.
#if defined(__x86_64__)

using test_support::TableSlot;

// A compiled host calls these methods by their position in the virtual table, not by name. Adding,
// removing or moving one shifts those behind it and makes existing hosts call the wrong method,
// which is why the reserved entries must keep their places. The sink's slot counts in the other
// direction: there the library calls into the host.
TEST(HostContract, OperationTablesAreInTheFixedOrder) {
  EXPECT_EQ(TableSlot(&IQuorbel::Init), 0u);
  EXPECT_EQ(TableSlot(&IQuorbel::Uninit), 1u);
  EXPECT_EQ(TableSlot(&IQuorbel::ReservedA), 2u);
  EXPECT_EQ(TableSlot(&IQuorbel::SetCachePath), 3u);
  EXPECT_EQ(TableSlot(&IQuorbel::SetCacheSize), 4u);
  EXPECT_EQ(TableSlot(&IQuorbel::GetCachePath), 5u);
  EXPECT_EQ(TableSlot(&IQuorbel::GetCacheSize), 6u);
  EXPECT_EQ(TableSlot(&IQuorbel::ReservedB), 7u);
  EXPECT_EQ(TableSlot(&IQuorbel::ReservedC), 8u);
  EXPECT_EQ(TableSlot(&IQuorbel::OpenCacheFile), 9u);
  EXPECT_EQ(TableSlot(&IQuorbel::CloseCacheFile), 10u);
  EXPECT_EQ(TableSlot(&IQuorbel::ReadCacheFile), 11u);
  EXPECT_EQ(TableSlot(&IQuorbel::ReadCacheFileSync), 12u);
  EXPECT_EQ(TableSlot(&IQuorbel::WriteCacheFile), 13u);
  EXPECT_EQ(TableSlot(&IQuorbel::ReservedD), 14u);
  EXPECT_EQ(TableSlot(&IQuorbel::GetValidBitmap), 15u);
  EXPECT_EQ(TableSlot(&IQuorbel::GetHaveBitmap), 16u);
  EXPECT_EQ(TableSlot(&IQuorbel::GetFileList), 17u);
  EXPECT_EQ(TableSlot(&IEventSink::OnEvent), 4u);
}

// Reads a 32-bit field at a documented offset of a delivered record.
std::uint32_t U32At(const Event* record, std::size_t offset) {
  // Copying the bytes avoids reading the field through a pointer of an unrelated type.
  std::uint32_t value;
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(record) + offset, sizeof value);
  return value;
}
// Gives a reference into the record itself, so it is good only while the record lives, and T must
// be the type that really lies at that offset.
template <typename T>
const T& At(const Event* record, std::size_t offset) {
  return *reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(record) + offset);
}
// Measured on a live object, because the standard offsetof is only conditionally supported for
// types with virtual functions, which these records are.
template <typename Record, typename Field>
std::size_t OffsetOf(const Record* record, const Field& field) {
  return static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(&field) -
                                  reinterpret_cast<const unsigned char*>(record));
}

// The offsets documented in the header, checked twice on records the library filled:
// the values the host wrote or expects are found at those bytes, and this host's own
// compilation of the header puts the fields there.
TEST_F(EndToEnd, DeliveredRecordsHaveTheDocumentedLayout) {
  Sink sink;
  Start(sink);
  const auto content = host::Pattern(100, 1);
  const FileHash key = host::KeyOfContent(content, 16, 2);
  const std::vector<FileHash> host_keys = {key, key, key};

  // All six requests are posted before the first answer is awaited. They are answered in order, so
  // the read and the bitmap already see the write. The contexts differ from each other so that an
  // answer carrying another request's context is noticed.
  const std::uint32_t create_id =
      module_->OpenCacheFile(&key, 100, 16, 2, "host text", host_keys, 0x11111111);
  // One write of 32 bytes fills two pieces of 16, pieces 0 and 1.
  SharedBuffer piece = host::Slice(content, 0, 32);
  const std::uint32_t write_id = module_->WriteCacheFile(&key, 0, 32, piece, 0x22222222);
  // Asks for bytes 8 to 47, of which only those up to 31 are stored, so that the length answered
  // (24) differs from the length asked (40).
  const std::uint32_t read_id = module_->ReadCacheFile(&key, 8, 40, 0x33333333);
  const std::uint32_t have_id = module_->GetHaveBitmap(&key, 0x44444444);
  const std::uint32_t close_id = module_->CloseCacheFile(&key, 0x55555555);
  const std::uint32_t list_id = module_->GetFileList(0x66666666);

  auto create = sink.Await(create_id, EVENT_FILE_CREATE);
  auto write = sink.Await(write_id, EVENT_FILE_WRITE);
  auto read = sink.Await(read_id, EVENT_FILE_READ);
  auto have = sink.Await(have_id, EVENT_HAVE_BITMAP);
  auto close = sink.Await(close_id, EVENT_FILE_CLOSE);
  auto list = sink.Await(list_id, EVENT_INFO_LIST);
  ASSERT_TRUE(create && write && read && have && close && list);

  // The common head of every keyed record.
  struct Head {
    const Event* record;
    std::uint32_t type, context, id;
  };
  // The list record is left out of this loop because it carries no key, which puts its id and
  // result at other offsets.
  for (const Head& h : {Head{create.get(), EVENT_FILE_CREATE, 0x11111111, create_id},
                        Head{write.get(), EVENT_FILE_WRITE, 0x22222222, write_id},
                        Head{read.get(), EVENT_FILE_READ, 0x33333333, read_id},
                        Head{have.get(), EVENT_HAVE_BITMAP, 0x44444444, have_id},
                        Head{close.get(), EVENT_FILE_CLOSE, 0x55555555, close_id}}) {
    SCOPED_TRACE(h.type);
    // The pointer to the virtual table takes bytes 0 to 7, so the first field starts at 8. The
    // key's 20 bytes then run from 16 to 35 and the request id follows at 36.
    EXPECT_EQ(U32At(h.record, 8), h.context);
    EXPECT_EQ(U32At(h.record, 12), h.type);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const unsigned char*>(h.record) + 16, key.bytes, 20), 0);
    EXPECT_EQ(U32At(h.record, 36), h.id);
    EXPECT_EQ(U32At(h.record, 40), 1u);  // result
  }

  const auto* c = static_cast<const CFileCreateEvent*>(create.get());
  EXPECT_EQ(U32At(c, 44), 100u);
  EXPECT_EQ(U32At(c, 48), 16u);
  EXPECT_EQ(U32At(c, 52), 2u);
  // The string takes 32 bytes (56 to 87) and the vector 24 (88 to 111). These are the sizes of
  // libstdc++, so the layout binds host and library to the same standard library as well as to the
  // same compiler ABI.
  EXPECT_EQ(At<std::string>(c, 56), "host text");
  EXPECT_EQ(At<std::vector<FileHash>>(c, 88).size(), 3u);
  EXPECT_EQ(U32At(c, 112 + 8), 0u);   // bitmap.reserved
  EXPECT_EQ(U32At(c, 112 + 12), 7u);  // bitmap.bit_count: 100 bytes in pieces of 16
  EXPECT_EQ(At<std::uint8_t*>(c, 112 + 16), c->bitmap.bits);
  EXPECT_EQ(OffsetOf(c, c->context), 8u);
  EXPECT_EQ(OffsetOf(c, c->type), 12u);
  EXPECT_EQ(OffsetOf(c, c->key), 16u);
  EXPECT_EQ(OffsetOf(c, c->request_id), 36u);
  EXPECT_EQ(OffsetOf(c, c->result), 40u);
  EXPECT_EQ(OffsetOf(c, c->file_size), 44u);
  EXPECT_EQ(OffsetOf(c, c->piece_size), 48u);
  EXPECT_EQ(OffsetOf(c, c->chunk_pieces), 52u);
  EXPECT_EQ(OffsetOf(c, c->host_string), 56u);
  EXPECT_EQ(OffsetOf(c, c->host_keys), 88u);
  EXPECT_EQ(OffsetOf(c, c->bitmap), 112u);
  EXPECT_EQ(sizeof(CFileCreateEvent), 136u);

  const auto* w = static_cast<const CFileWriteEvent*>(write.get());
  EXPECT_EQ(U32At(w, 44), 0u);   // offset
  EXPECT_EQ(U32At(w, 48), 32u);  // length
  // The record points at the very vector the host passed in: the payload is shared, not copied. A
  // shared pointer is two words here, the object at 56 and its count at 64.
  EXPECT_EQ(At<std::vector<std::uint8_t>*>(w, 56), piece.get());
  EXPECT_NE(At<void*>(w, 64), nullptr);  // the shared count
  EXPECT_EQ(OffsetOf(w, w->offset), 44u);
  EXPECT_EQ(OffsetOf(w, w->length), 48u);
  EXPECT_EQ(OffsetOf(w, w->buffer), 56u);
  EXPECT_EQ(sizeof(CFileWriteEvent), 72u);

  const auto* r = static_cast<const CFileReadEvent*>(read.get());
  // Length comes before offset in this record, the reverse of the write record. The values 24 and
  // 8 differ, so a swap would show.
  EXPECT_EQ(U32At(r, 44), 24u);  // length: bytes 8 to 31 are present
  EXPECT_EQ(U32At(r, 48), 8u);   // offset
  const auto* bytes = At<std::vector<std::uint8_t>*>(r, 56);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes, r->buffer.get());
  // The buffer keeps the size asked for even when fewer bytes were found; the length field tells
  // how many of them count.
  EXPECT_EQ(bytes->size(), 40u);
  EXPECT_EQ(OffsetOf(r, r->context), 8u);
  EXPECT_EQ(OffsetOf(r, r->key), 16u);
  EXPECT_EQ(OffsetOf(r, r->result), 40u);
  EXPECT_EQ(OffsetOf(r, r->length), 44u);
  EXPECT_EQ(OffsetOf(r, r->offset), 48u);
  EXPECT_EQ(OffsetOf(r, r->buffer), 56u);
  EXPECT_EQ(sizeof(CFileReadEvent), 72u);

  const auto* h = static_cast<const CInfoBitmapEvent*>(have.get());
  EXPECT_EQ(U32At(h, 48 + 12), 7u);
  // Bits are counted from the lowest of each byte, so pieces 0 and 1 give binary 11.
  EXPECT_EQ(At<std::uint8_t*>(h, 48 + 16)[0], 0x03);  // pieces 0 and 1
  EXPECT_EQ(OffsetOf(h, h->request_id), 36u);
  EXPECT_EQ(OffsetOf(h, h->bitmap), 48u);
  EXPECT_EQ(sizeof(CInfoBitmapEvent), 72u);

  EXPECT_EQ(sizeof(CBaseEvent), 48u);

  const auto* l = static_cast<const CInfoListEvent*>(list.get());
  // Without a key the id moves up to 16 and the result to 20, so a host must look at the type at
  // offset 12 before it reads anything behind it.
  EXPECT_EQ(U32At(l, 8), 0x66666666u);
  EXPECT_EQ(U32At(l, 12), EVENT_INFO_LIST);
  EXPECT_EQ(U32At(l, 16), list_id);
  EXPECT_EQ(U32At(l, 20), 1u);
  const auto& entries = At<std::vector<InfoListEntry>>(l, 24);
  ASSERT_EQ(entries.size(), 1u);
  const unsigned char* entry = reinterpret_cast<const unsigned char*>(entries.data());
  EXPECT_EQ(std::memcmp(entry, key.bytes, 20), 0);
  std::uint32_t entry_bits;
  // In an entry the key's 20 bytes are followed by 4 of padding, which puts the bitmap at 24 and
  // its bit count at 24 + 12 = 36.
  std::memcpy(&entry_bits, entry + 24 + 12, 4);
  EXPECT_EQ(entry_bits, 7u);
  EXPECT_EQ(OffsetOf(l, l->request_id), 16u);
  EXPECT_EQ(OffsetOf(l, l->result), 20u);
  EXPECT_EQ(OffsetOf(l, l->entries), 24u);
  EXPECT_EQ(OffsetOf(&entries[0], entries[0].bitmap), 24u);
  EXPECT_EQ(sizeof(InfoListEntry), 48u);
  EXPECT_EQ(sizeof(CInfoListEvent), 48u);
}

#endif  // __x86_64__

// ---------------------------------------------------------------------------
// Downloads

TEST_F(EndToEnd, WholeDownloadInShuffledOrderCompletesOnce) {
  Sink sink;
  // Since the write records are gone once delivered, the checks on them below use the list of
  // arrivals.
  sink.DeleteInsideOnEvent(EVENT_FILE_WRITE);  // the host drops write records at once
  Start(sink);
  constexpr std::uint32_t kPiece = 16 * 1024;
  const auto content = host::Pattern(64 * kPiece + 1000, 7);  // 65 pieces, the last short
  const std::uint32_t pieces = 65;
  const FileHash key = host::KeyOfContent(content, kPiece, 4);
  ASSERT_EQ(OpenFile(sink, key, static_cast<std::uint32_t>(content.size()), kPiece, 4), 1u);

  // Piece i is written with the context 1000 + i, so the context of the completion tells which
  // write brought it about.
  const std::uint32_t last = PostPieces(key, content, kPiece, Shuffled(pieces, 99), 1000);
  // The completion carries the id of the write that filled the last gap. Writes are handled in the
  // order posted, so that is the last one whatever the shuffle.
  ASSERT_TRUE(sink.AwaitArrival(last, EVENT_FILE_COMPLETE));
  auto complete = sink.Await(last, EVENT_FILE_COMPLETE);
  ASSERT_NE(complete, nullptr);
  const auto* base = static_cast<const CBaseEvent*>(complete.get());
  EXPECT_EQ(base->result, 1u);
  EXPECT_TRUE(host::SameKey(base->key, key));

  // Every write stored its piece; the completion came once, right after the last one,
  // with its context.
  const auto arrivals = sink.Arrivals();
  std::size_t writes = 0, completions = 0;
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    if (arrivals[i].type == EVENT_FILE_WRITE) {
      ++writes;
      EXPECT_EQ(arrivals[i].result, 1u) << "write " << arrivals[i].request_id;
    }
    if (arrivals[i].type == EVENT_FILE_COMPLETE) {
      ++completions;
      // Guards the look at the arrival before this one, since i - 1 would wrap at 0.
      ASSERT_GT(i, 0u);
      EXPECT_EQ(arrivals[i - 1].type, EVENT_FILE_WRITE);
      EXPECT_EQ(arrivals[i - 1].request_id, arrivals[i].request_id);
      EXPECT_EQ(arrivals[i - 1].context, arrivals[i].context);
    }
  }
  EXPECT_EQ(writes, pieces);
  EXPECT_EQ(completions, 1u);

  auto valid = Bitmap(sink, key, true);
  ASSERT_NE(valid, nullptr);
  EXPECT_EQ(valid->bitmap.bit_count, pieces);
  EXPECT_TRUE(AllBits(valid->bitmap, true));
  // Piece 64 is bit 0 of byte 8, so shifting that byte by 65 % 8 = 1 must leave nothing. The check
  // needs a piece count that is not a multiple of 8; otherwise the shift would be 0 and a properly
  // full byte would fail.
  EXPECT_EQ(valid->bitmap.bits[(pieces - 1) / 8] >> (pieces % 8), 0);  // no stray bits

  // The whole file back in one asynchronous read.
  const std::uint32_t read_id =
      module_->ReadCacheFile(&key, 0, static_cast<std::uint32_t>(content.size()), 5);
  auto read = sink.AwaitAs<CFileReadEvent>(read_id, EVENT_FILE_READ);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->result, 1u);
  EXPECT_EQ(read->length, content.size());
  ASSERT_NE(read->buffer, nullptr);
  EXPECT_EQ(*read->buffer, content);
}

TEST_F(EndToEnd, AsynchronousAndSynchronousReads) {
  Sink sink;
  Start(sink);
  constexpr std::uint32_t kPiece = 16;
  const auto content = host::Pattern(100, 3);
  const FileHash key = host::KeyOfContent(content, kPiece, 2);
  ASSERT_EQ(OpenFile(sink, key, 100, kPiece, 2), 1u);
  // Pieces 0 to 2 present, piece 3 missing, piece 5 present.
  const std::uint32_t last = PostPieces(key, content, kPiece, {0, 1, 2, 5});
  ASSERT_TRUE(sink.AwaitArrival(last, EVENT_FILE_WRITE));

  // Asynchronous: 100 bytes asked at 20, 28 present, the rest of the buffer zero.
  const std::uint32_t id = module_->ReadCacheFile(&key, 20, 100, 9);
  // The run starts at 20 and ends where piece 3 begins, at 48, which gives 28 bytes. Piece 5 lies
  // inside the range too but does not count, because a read stops at the first gap.
  auto read = sink.AwaitAs<CFileReadEvent>(id, EVENT_FILE_READ);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->result, 1u);
  EXPECT_EQ(read->length, 28u);
  EXPECT_EQ(read->offset, 20u);
  ASSERT_NE(read->buffer, nullptr);
  ASSERT_EQ(read->buffer->size(), 100u);
  EXPECT_TRUE(std::equal(content.begin() + 20, content.begin() + 48, read->buffer->begin()));
  EXPECT_TRUE(std::all_of(read->buffer->begin() + 28, read->buffer->end(),
                          [](std::uint8_t b) { return b == 0; }));
  // A count of one shows that the module kept no reference to the buffer it handed over.
  EXPECT_EQ(read->buffer.use_count(), 1);  // the record's reference only

  // A read that starts in the missing piece.
  const std::uint32_t gap_id = module_->ReadCacheFile(&key, 50, 10, 0);
  // Byte 50 lies in piece 3 (48 to 63). The file is known but nothing can be read there, so the
  // length is 0, unlike the answer for an unknown key below.
  auto gap = sink.AwaitAs<CFileReadEvent>(gap_id, EVENT_FILE_READ);
  ASSERT_NE(gap, nullptr);
  EXPECT_EQ(gap->result, 0u);
  EXPECT_EQ(gap->length, 0u);

  // A key without a file: nothing found, length as asked, no buffer.
  FileHash missing = key;
  missing.bytes[0] ^= 0xff;
  const std::uint32_t none_id = module_->ReadCacheFile(&missing, 0, 10, 0);
  auto none = sink.AwaitAs<CFileReadEvent>(none_id, EVENT_FILE_READ);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->result, 0u);
  EXPECT_EQ(none->length, 10u);
  EXPECT_EQ(none->buffer, nullptr);

  // Synchronous, in this thread.
  std::vector<std::uint8_t> buffer(100, 0xee);
  // The synchronous read returns the byte count directly and fills the caller's memory. The filler
  // 0xee shows where it stopped: unlike the asynchronous buffer, the rest is not zeroed.
  EXPECT_EQ(module_->ReadCacheFileSync(&key, 20, 100, buffer.data()), 28u);
  EXPECT_TRUE(std::equal(content.begin() + 20, content.begin() + 48, buffer.begin()));
  EXPECT_EQ(buffer[28], 0xee);  // nothing written past what was read
  // Bytes 80 to 95 are exactly piece 5, readable although piece 3 before it is missing.
  EXPECT_EQ(module_->ReadCacheFileSync(&key, 80, 16, buffer.data()), 16u);
  EXPECT_TRUE(std::equal(content.begin() + 80, content.begin() + 96, buffer.begin()));
  // A missing piece and an unknown file both return 0 here, so a caller of the synchronous read
  // cannot tell them apart.
  EXPECT_EQ(module_->ReadCacheFileSync(&key, 48, 16, buffer.data()), 0u);
  EXPECT_EQ(module_->ReadCacheFileSync(&missing, 0, 16, buffer.data()), 0u);
}

TEST_F(EndToEnd, CompleteFileWhoseContentDoesNotMatchItsKey) {
  Sink sink;
  Start(sink);
  constexpr std::uint32_t kPiece = 4096;
  auto content = host::Pattern(10 * kPiece, 5);
  const FileHash key = host::KeyOfContent(content, kPiece, 3);
  // The change must come after the key is computed. Byte 12345 lies in piece 3 (12288 to 16383),
  // so a single bit in one of ten pieces is wrong.
  content[12345] ^= 1;  // what arrives differs from what the key describes
  ASSERT_EQ(OpenFile(sink, key, static_cast<std::uint32_t>(content.size()), kPiece, 3), 1u);
  const std::uint32_t last = PostPieces(key, content, kPiece, Shuffled(10, 4));
  // Requests are answered in order: once the valid bitmap is back, a completion for
  // any of the writes would have arrived before it.
  auto valid = Bitmap(sink, key, true);
  auto have = Bitmap(sink, key, false);
  ASSERT_TRUE(valid && have);
  // A wait of zero is enough, because both bitmaps were asked for after the last write and have
  // already been answered.
  ASSERT_TRUE(sink.AwaitArrival(last, EVENT_FILE_WRITE, std::chrono::milliseconds(0)));
  for (const RecordHead& s : sink.Arrivals()) {
    EXPECT_NE(s.type, EVENT_FILE_COMPLETE);
    if (s.type == EVENT_FILE_WRITE) {
      EXPECT_EQ(s.result, 1u);
    }
  }
  EXPECT_EQ(valid->result, 1u);
  EXPECT_EQ(valid->bitmap.bit_count, 10u);
  // One wrong bit leaves every piece unverified, also those whose own bytes are right, while the
  // have bitmap stays full.
  EXPECT_TRUE(AllBits(valid->bitmap, false));
  EXPECT_TRUE(AllBits(have->bitmap, true));

  // The stored bytes are still readable.
  std::vector<std::uint8_t> buffer(content.size());
  EXPECT_EQ(module_->ReadCacheFileSync(&key, 0, static_cast<std::uint32_t>(buffer.size()),
                                       buffer.data()),
            content.size());
  EXPECT_EQ(buffer, content);
}

// ---------------------------------------------------------------------------
// Across restarts and in the directory

TEST_F(EndToEnd, ContentPersistsAcrossModulesOnTheSameDirectory) {
  constexpr std::uint32_t kPiece = 8192;
  const auto content = host::Pattern(20 * kPiece + 77, 11);  // 21 pieces
  const FileHash key = host::KeyOfContent(content, kPiece, 5);
  // The shuffled order is split into 10 and 11 pieces, so each half is scattered over the file and
  // the restart has to restore a bitmap with gaps.
  const std::vector<std::uint32_t> order = Shuffled(21, 8);
  const std::vector<std::uint32_t> first_half(order.begin(), order.begin() + 10);
  const std::vector<std::uint32_t> second_half(order.begin() + 10, order.end());

  {
    Sink sink;
    Start(sink);
    ASSERT_EQ(OpenFile(sink, key, static_cast<std::uint32_t>(content.size()), kPiece, 5), 1u);
    // Waiting for the last write of the batch covers the earlier ones too, so all ten pieces are
    // stored before the module stops.
    ASSERT_TRUE(sink.AwaitArrival(PostPieces(key, content, kPiece, first_half), EVENT_FILE_WRITE));
    Stop();
  }
  {
    Sink sink;
    Start(sink);
    // The file is not opened first: the new module has to answer from what the previous one left
    // in the directory.
    auto have = Bitmap(sink, key, false);
    ASSERT_NE(have, nullptr);
    EXPECT_EQ(have->result, 1u);
    ASSERT_EQ(have->bitmap.bit_count, 21u);
    for (std::uint32_t i = 0; i < 21; ++i) {
      const bool expected =
          std::find(first_half.begin(), first_half.end(), i) != first_half.end();
      EXPECT_EQ(have->bitmap.TestBit(i), expected) << "piece " << i;
    }
    std::vector<std::uint8_t> buffer(kPiece);
    const std::uint32_t present = first_half[0];
    // The piece may be the short last one, depending on the shuffle. Piece 20 starts at 163840 of
    // 163917 bytes, which leaves 77 to read.
    EXPECT_EQ(module_->ReadCacheFileSync(&key, present * kPiece, kPiece, buffer.data()),
              std::min<std::size_t>(kPiece, content.size() - present * kPiece));

    // Reopening with the same sizes keeps what is there; the rest completes the file.
    ASSERT_EQ(OpenFile(sink, key, static_cast<std::uint32_t>(content.size()), kPiece, 5), 1u);
    const std::uint32_t last = PostPieces(key, content, kPiece, second_half);
    EXPECT_TRUE(sink.AwaitArrival(last, EVENT_FILE_COMPLETE));
    Stop();
  }
  {
    Sink sink;
    Start(sink);
    // The third module again opens nothing, so the full bitmap in the list shows that the
    // completed state reached the disk.
    auto list = List(sink);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->entries.size(), 1u);
    EXPECT_TRUE(host::SameKey(list->entries[0].key, key));
    EXPECT_TRUE(AllBits(list->entries[0].bitmap, true));
    EXPECT_EQ(list->entries[0].bitmap.bit_count, 21u);
    std::vector<std::uint8_t> buffer(content.size());
    EXPECT_EQ(module_->ReadCacheFileSync(&key, 0, static_cast<std::uint32_t>(buffer.size()),
                                         buffer.data()),
              content.size());
    EXPECT_EQ(buffer, content);
  }
}

TEST_F(EndToEnd, ListScanAdoptsGoodFilesAndDeletesBrokenOnes) {
  constexpr std::uint32_t kPiece = 1024;
  const auto content = host::Pattern(4 * kPiece, 21);
  const FileHash good = host::KeyOfContent(content, kPiece, 2);
  {
    Sink sink;
    Start(sink);
    ASSERT_EQ(OpenFile(sink, good, 4 * kPiece, kPiece, 2), 1u);
    ASSERT_TRUE(sink.AwaitArrival(PostPieces(good, content, kPiece, {0, 1, 2, 3}),
                                  EVENT_FILE_COMPLETE));
    Stop();
  }
  // Both keys differ from the good one by a single bit, so they are valid names for which the
  // module never stored anything.
  FileHash orphan = good, moved = good;
  orphan.bytes[0] ^= 0x01;
  moved.bytes[0] ^= 0x02;
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the module starts.
  auto write_file = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.File(name), std::ios::binary) << bytes;
  };
  auto copy_file = [&](const std::string& from, const std::string& to) {
    std::ifstream in(dir_.File(from), std::ios::binary);
    std::ofstream(dir_.File(to), std::ios::binary) << in.rdbuf();
  };
  // A data file without its info file.
  write_file(host::Hex(orphan) + ".dat", "orphan");
  // An info file under another key's name, with a data file of that name.
  copy_file(host::Hex(good) + ".info", host::Hex(moved) + ".info");
  write_file(host::Hex(moved) + ".dat", "moved");
  // A 42-character stray name ending in a key's text.
  const std::string stray = "x." + host::Hex(orphan);
  write_file(stray, "stray");
  // Names the cache does not own.
  const std::string upper = host::Hex(orphan) + ".DAT";
  write_file(upper, "upper");
  write_file("notes.txt", "notes");
  const std::string subdir = "y." + host::Hex(moved);  // 42 characters, a directory
  ASSERT_EQ(mkdir(dir_.File(subdir).c_str(), 0777), 0);

  Sink sink;
  Start(sink);
  // The files are checked only after this answer has arrived, since the scan behind the list does
  // the deleting.
  auto list = List(sink);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->result, 1u);
  ASSERT_EQ(list->entries.size(), 1u);
  EXPECT_TRUE(host::SameKey(list->entries[0].key, good));
  EXPECT_TRUE(AllBits(list->entries[0].bitmap, true));

  EXPECT_TRUE(host::Exists(dir_.File(host::Hex(good) + ".dat")));
  EXPECT_TRUE(host::Exists(dir_.File(host::Hex(good) + ".info")));
  EXPECT_FALSE(host::Exists(dir_.File(host::Hex(orphan) + ".dat")));
  // The copied info file goes together with the data file beside it, while the good file it was
  // copied from stays.
  EXPECT_FALSE(host::Exists(dir_.File(host::Hex(moved) + ".info")));
  EXPECT_FALSE(host::Exists(dir_.File(host::Hex(moved) + ".dat")));
  EXPECT_FALSE(host::Exists(dir_.File(stray)));
  EXPECT_TRUE(host::Exists(dir_.File(upper)));
  EXPECT_TRUE(host::Exists(dir_.File("notes.txt")));
  // Its name has the same form as the stray file that was deleted; being a directory is what keeps
  // it.
  EXPECT_TRUE(host::Exists(dir_.File(subdir)));
}

TEST_F(EndToEnd, OldestFileIsEvictedWhenTheLimitIsExceeded) {
  Sink sink;
  Start(sink, 1);  // 1 MiB
  constexpr std::uint32_t kPiece = 64 * 1024;
  constexpr std::uint32_t kSize = 10 * kPiece;  // 640 KiB each: two do not fit
  // These keys are made up and belong to no content. That does no harm here, because neither file
  // is ever completed and checked.
  FileHash first{}, second{};
  first.bytes[0] = 0x10;   // used first and also first in key order: the victim
  second.bytes[0] = 0x20;
  const auto content = host::Pattern(kSize, 2);

  ASSERT_EQ(OpenFile(sink, first, kSize, kPiece, 4), 1u);
  // Only 3 of 10 pieces are written, 192 KiB, and none of the second file. The stored bytes alone
  // would fit into 1 MiB, so the eviction shows that the sizes given at opening count against the
  // limit: 2 x 640 KiB = 1280 KiB.
  ASSERT_TRUE(sink.AwaitArrival(PostPieces(first, content, kPiece, {0, 1, 2}), EVENT_FILE_WRITE));
  const std::string first_dat = dir_.File(host::Hex(first) + ".dat");
  const std::string first_info = dir_.File(host::Hex(first) + ".info");
  // Makes sure the data file was there, or its absence later would prove nothing.
  ASSERT_TRUE(host::Exists(first_dat));

  ASSERT_EQ(OpenFile(sink, second, kSize, kPiece, 4), 1u);
  // Eviction follows the batch; give the worker a few passes (it removes the info
  // file first, then the data file).
  for (int i = 0; i < 500 && (host::Exists(first_info) || host::Exists(first_dat)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above ends as soon as both files are gone and otherwise gives up after 500 sleeps of
  // 10 ms, about five seconds. These checks tell which of the two happened.
  EXPECT_FALSE(host::Exists(first_info));
  EXPECT_FALSE(host::Exists(first_dat));
  // Opening alone creates the info file, before any piece is written.
  EXPECT_TRUE(host::Exists(dir_.File(host::Hex(second) + ".info")));

  // To the host an evicted file looks like one that was never opened: result 0 for the bitmap, 0
  // bytes from a read and no entry in the list.
  auto gone = Bitmap(sink, first, false);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->result, 0u);
  std::vector<std::uint8_t> buffer(kPiece);
  EXPECT_EQ(module_->ReadCacheFileSync(&first, 0, kPiece, buffer.data()), 0u);
  auto list = List(sink);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->entries.size(), 1u);
  EXPECT_TRUE(host::SameKey(list->entries[0].key, second));
}

}  // namespace
