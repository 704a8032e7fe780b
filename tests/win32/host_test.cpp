// A 32-bit Windows host: loads quorbel.dll from its own directory with LoadLibraryA,
// finds the two entry points with GetProcAddress, drives a whole session through the
// operation table and reads every record field at its documented 32-bit byte offset
// (include/quorbel/quorbel.h), next to the same field read by name.
#include <gtest/gtest.h>

#include <windows.h>

#include <openssl/evp.h>  // Windows' own SHA-1 in this build (tests/win32/sha1_reference)

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "quorbel/quorbel.h"
#include "support/table_slot.h"

namespace {

// ---------------------------------------------------------------------------
// The 32-bit layout, as documented in the public header.

static_assert(sizeof(void*) == 4, "this host is the 32-bit one");
// Four bytes is the table pointer alone: Event carries no data of its own, so the first field of
// every record starts at offset 4.
static_assert(sizeof(Event) == 4, "");
// 4 bytes of table pointer, context and type at 4 each, a 20-byte key, then request id and result
// at 4 each: 4 + 8 + 20 + 8 = 40.
static_assert(sizeof(CBaseEvent) == 40, "");
// The record holds a string, a vector and a bitmap by value, so its size follows theirs: 52 + 24 +
// 12 + 16 = 104.
static_assert(sizeof(CFileCreateEvent) == 104, "");
static_assert(sizeof(CFileWriteEvent) == 56, "");
static_assert(sizeof(CFileReadEvent) == 56, "");
static_assert(sizeof(CInfoBitmapEvent) == 56, "");
// This record has no key, which makes it shorter than CBaseEvent: entries start at 20 and the
// vector takes 12.
static_assert(sizeof(CInfoListEvent) == 32, "");
static_assert(sizeof(InfoListEntry) == 36, "");
static_assert(sizeof(CBitmapFlags) == 16, "");
static_assert(sizeof(SharedBuffer) == 8, "");
// Host and DLL hand strings and vectors across by value inside the records, so both sides must
// agree on these library sizes; a standard library with another layout stops the build here.
static_assert(sizeof(std::string) == 24, "");
static_assert(sizeof(std::vector<FileHash>) == 12, "");
// Interface 6.
static_assert(sizeof(CFailureEvent) == 76, "");
// Three 64-bit fields after the 40 common bytes: 40 + 3 * 8 = 64. Since 40 is a multiple of 8, no
// padding is needed before them.
static_assert(sizeof(CFileEvictedEvent) == 64, "");

// Offsets from the start of the record as the host sees it through its Event pointer.
namespace at {
// Common to the records that carry a key. The step from 12 to 32 is the 20-byte key; the list
// record lacks it and therefore has its own set of offsets below.
constexpr std::size_t kContext = 4, kType = 8, kKey = 12, kRequestId = 32, kResult = 36;
// CFileCreateEvent
constexpr std::size_t kFileSize = 40, kPieceSize = 44, kChunkPieces = 48, kHostString = 52,
                      kHostKeys = 76, kCreateBitmap = 88;
// CFileWriteEvent
constexpr std::size_t kWriteOffset = 40, kWriteLength = 44, kWriteBuffer = 48;
// CFileReadEvent
constexpr std::size_t kReadLength = 40, kReadOffset = 44, kReadBuffer = 48;
// CInfoBitmapEvent
constexpr std::size_t kBitmap = 40;
// CInfoListEvent
constexpr std::size_t kListContext = 4, kListType = 8, kListRequestId = 12, kListResult = 16,
                      kEntries = 20;
// InfoListEntry, from its own start
constexpr std::size_t kEntryKey = 0, kEntryBitmap = 20;
// CBitmapFlags, from its own start
constexpr std::size_t kBitmapReserved = 4, kBitCount = 8, kBits = 12;
// SharedBuffer, from its own start: the vector pointer, then the shared count's.
constexpr std::size_t kVectorPointer = 0, kCountPointer = 4;
// CFailureEvent (interface 6)
constexpr std::size_t kOperation = 40, kReason = 44, kOsError = 48, kMessage = 52;
// CFileEvictedEvent (interface 6): its 64-bit fields 8-byte aligned
constexpr std::size_t kEvictedFileSize = 40, kLastUse = 48, kSizeLimit = 56;
}  // namespace at

const unsigned char* Bytes(const void* p) { return static_cast<const unsigned char*>(p); }

// Copies the four bytes out instead of casting the pointer, so the read depends neither on
// alignment nor on the type that really lives at that address.
std::uint32_t U32At(const void* base, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, Bytes(base) + offset, sizeof v);
  return v;
}
// The pointer read here is borrowed: what it points to still belongs to the record it came from.
const void* PtrAt(const void* base, std::size_t offset) {
  const void* v;
  std::memcpy(&v, Bytes(base) + offset, sizeof v);
  return v;
}
// Measures from the Event pointer, not from the derived record's, so an Event base that did not
// sit at the start of the record would shift the result and fail the comparison.
std::size_t OffsetOf(const Event* record, const void* field) {
  return static_cast<std::size_t>(Bytes(field) - Bytes(record));
}
FileHash KeyAt(const void* base, std::size_t offset) {
  FileHash key;
  std::memcpy(key.bytes, Bytes(base) + offset, sizeof key.bytes);
  return key;
}
bool SameKey(const FileHash& a, const FileHash& b) {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// A CBitmapFlags read through its offsets: bit count and the first byte of its bits.
void ExpectBitmapAt(const void* bitmap, std::uint32_t bit_count, unsigned char first_byte) {
  // The count is checked before the bits are touched. With 7 pieces all the bits fit in one byte,
  // so comparing the first byte covers the whole bitmap.
  EXPECT_EQ(U32At(bitmap, at::kBitCount), bit_count);
  const void* bits = PtrAt(bitmap, at::kBits);
  // A fatal failure leaves only this helper, ahead of the dereference below; the calling test goes
  // on with its next line.
  ASSERT_NE(bits, nullptr);
  EXPECT_EQ(*Bytes(bits), first_byte);
}

// ---------------------------------------------------------------------------
// The content: 100 bytes in pieces of 16, two pieces to a check chunk.

constexpr std::uint32_t kFileSize = 100, kPiece = 16, kChunkPieces = 2;

// Byte i is (i * 37 + 11) mod 256: 11, 48, 85, and at i = 7 it is 270 - 256 = 14. As 37 is odd, no
// value repeats within the 100 bytes, so a piece stored at the wrong offset shows up. None of them
// is zero either (the first zero would come at i = 145), which keeps content apart from a
// zero-filled tail.
std::vector<std::uint8_t> Content() {
  std::vector<std::uint8_t> data(kFileSize);
  for (std::uint32_t i = 0; i < kFileSize; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return data;
}

// SHA-1 over the SHA-1 digests of the check chunks, computed with Windows' SHA-1.
FileHash KeyOf(const std::vector<std::uint8_t>& data) {
  // For the 100-byte content the chunks are 32, 32, 32 and 4 bytes long, giving four digests, 80
  // bytes in all, which are then hashed once more into the key.
  std::vector<unsigned char> digests;
  const std::size_t chunk = std::size_t{kPiece} * kChunkPieces;
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // The last chunk may be short, hence the minimum: at = 96 leaves 4 bytes. The check is an
    // EXPECT because the ASSERT forms return without a value and cannot be used in a function that
    // returns one.
    EXPECT_EQ(EVP_Digest(data.data() + at, std::min(chunk, data.size() - at), d, &n, EVP_sha1(),
                         nullptr),
              1);
    // A SHA-1 digest is 20 bytes; the rest of d, sized for the longest digest, is unused and must
    // not enter the second hash.
    digests.insert(digests.end(), d, d + 20);
  }
  FileHash key;
  unsigned int n = 0;
  // The digest is written straight into the key, whose array has exactly the 20 bytes SHA-1
  // produces.
  EXPECT_EQ(EVP_Digest(digests.data(), digests.size(), key.bytes, &n, EVP_sha1(), nullptr), 1);
  return key;
}

// Lower case, high half of each byte first, so 20 bytes become 40 characters. The tests build the
// expected file names from it, so case and order matter.
std::string Hex(const FileHash& key) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : key.bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// ---------------------------------------------------------------------------
// The host's side: the sink and the loaded library.

// Not the helper's RecordSink: this host is built with mingw against the DLL alone,
// and reads the records by their offsets.
class Sink final : public IEventSink {
 public:
  // The sink owns each record it was given and deletes it through Event. No lock is taken, so no
  // OnEvent may still be running. A sink is a local of the test body and so goes before TearDown
  // unloads the DLL, whose code the records' destructors may need.
  ~Sink() {
    for (Event* e : records_) delete e;
  }
  // Called on the module's thread. It takes over the record without looking into it, notes the
  // calling thread's id and wakes Await, which does the matching.
  void OnEvent(Event* event) override {
    std::lock_guard<std::mutex> guard(mutex_);
    records_.push_back(event);
    threads_.insert(::GetCurrentThreadId());
    changed_.notify_all();
  }
  // The record of the given type and request id, waiting up to five seconds.
  Event* Await(std::uint32_t type, std::uint32_t request_id) {
    // The predicate runs before the first wait and searches everything received so far, so a
    // record that arrived before this call is not missed. Records stay in the list after being
    // found, and the sink keeps ownership of the one returned. After the timeout the result is
    // null.
    std::unique_lock<std::mutex> guard(mutex_);
    Event* found = nullptr;
    changed_.wait_for(guard, std::chrono::seconds(5), [&] {
      for (Event* e : records_) {
        // A list record keeps its request id at 12, the others at 32. The type sits at 8 in both
        // layouts and has to be compared first: a list record is 32 bytes long, so reading an id
        // at 32 would run past its end.
        const std::size_t id_at = type == EVENT_INFO_LIST ? at::kListRequestId : at::kRequestId;
        if (U32At(e, at::kType) == type && U32At(e, id_at) == request_id) found = e;
      }
      return found != nullptr;
    });
    return found;
  }
  // Returns a copy made under the lock, because the module's thread may still be adding to the
  // set.
  std::set<DWORD> threads() {
    std::lock_guard<std::mutex> guard(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event*> records_;
  std::set<DWORD> threads_;
};

std::string ProgramDirectory() {
  char path[MAX_PATH];
  // A null module means the running program itself. The returned length leaves out the terminating
  // zero, so it can size the string directly; the file name is then cut off at the last backslash.
  const DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string text(path, n);
  return text.substr(0, text.rfind('\\'));
}

// The names in the export directory of a loaded module.
std::set<std::string> ExportedNames(HMODULE module) {
  std::set<std::string> names;
  // A module handle is the address at which the image is mapped. The addresses inside the image
  // are relative to it, so each one below is added to base.
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  // An image without an export directory gives an empty set, and the address must not be followed.
  if (dir.VirtualAddress == 0) return names;
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  const auto* name_rvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  // Walks the name table only; a function exported by ordinal alone would not appear in the
  // result.
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    names.insert(reinterpret_cast<const char*>(base + name_rvas[i]));
  }
  return names;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The full path pins the load to the DLL beside this program instead of leaving it to the
    // system's search order.
    library_ = ::LoadLibraryA((ProgramDirectory() + "\\" + QUORBEL_DLL_NAME).c_str());
    ASSERT_NE(library_, nullptr) << "LoadLibraryA failed: " << ::GetLastError();
    // The cast goes by way of void* because a direct one between unrelated function pointer types
    // draws compiler warnings. The pointer is valid only while the library stays loaded.
    create_ = reinterpret_cast<CreateModuleFn>(
        reinterpret_cast<void*>(::GetProcAddress(library_, "CreateModule")));
    destroy_ = reinterpret_cast<DestroyModuleFn>(
        reinterpret_cast<void*>(::GetProcAddress(library_, "DestroyModule")));
    ASSERT_NE(create_, nullptr);
    ASSERT_NE(destroy_, nullptr);

    char temp[MAX_PATH];
    ASSERT_NE(::GetTempPathA(MAX_PATH, temp), 0u);
    // CreateDirectoryA fails for a name that already exists, so the loop moves on to the next
    // number. Success means the directory is new, and each test starts with an empty cache.
    for (unsigned n = ::GetCurrentProcessId() * 7727u;; ++n) {
      root_ = std::string(temp) + "qb-host-" + std::to_string(n);
      if (::CreateDirectoryA(root_.c_str(), nullptr)) break;
    }
    // Drive form, two levels that do not exist yet, and a trailing backslash.
    cache_ = root_ + "\\cache\\files\\";
  }
  void TearDown() override {
    // SetUp may have stopped at the load, and TearDown runs even then, so the handle can be null.
    // Modules must be destroyed by now, as their code goes with the library.
    if (library_ != nullptr) ::FreeLibrary(library_);
    std::error_code ignored;
    // The error_code form reports failure without throwing, so a leftover directory does not fail
    // the test.
    std::filesystem::remove_all(root_, ignored);
  }

  HMODULE library_ = nullptr;
  CreateModuleFn create_ = nullptr;
  DestroyModuleFn destroy_ = nullptr;
  std::string root_;
  std::string cache_;
};

TEST_F(HostTest, TheDllExportsExactlyTheTwoEntryPoints) {
  // Comparing whole sets catches an extra export as well as a missing one, and also a decorated
  // 32-bit name such as one with a leading underscore or an @ suffix.
  EXPECT_EQ(ExportedNames(library_), (std::set<std::string>{"CreateModule", "DestroyModule"}));
}

TEST_F(HostTest, ASessionReadsEveryRecordFieldAtItsThirtyTwoBitOffset) {
  const std::vector<std::uint8_t> data = Content();
  const FileHash key = KeyOf(data);

  IQuorbel* module = nullptr;
  // The entry points answer 0 for success and 1 for refusal, the reverse of the module's own
  // operations, where 1 is success. A refused version leaves the caller's pointer null.
  EXPECT_EQ(create_(4, &module), 1);
  EXPECT_EQ(module, nullptr);
  ASSERT_EQ(create_(MODULE_INTERFACE_VERSION, &module), 0);
  ASSERT_NE(module, nullptr);
  ASSERT_EQ(module->SetCachePath(cache_.c_str()), 1);
  EXPECT_EQ(module->GetCachePath(), cache_);
  // The limit in force when nobody has called SetCacheSize.
  EXPECT_EQ(module->GetCacheSize(), 600u);
  Sink sink;
  ASSERT_EQ(module->Init(0, &sink, 0, 0), 1);

  // Create.
  const std::string host_string = "carried \x01 as is";
  const std::vector<FileHash> host_keys{key, FileHash{}};
  const std::uint32_t create_id =
      module->OpenCacheFile(&key, kFileSize, kPiece, kChunkPieces, host_string, host_keys, 7);
  Event* e = sink.Await(EVENT_FILE_CREATE, create_id);
  ASSERT_NE(e, nullptr);
  {
    auto* r = static_cast<CFileCreateEvent*>(e);
    EXPECT_EQ(U32At(e, at::kContext), 7u);
    EXPECT_EQ(OffsetOf(e, &r->context), at::kContext);
    EXPECT_EQ(OffsetOf(e, &r->type), at::kType);
    EXPECT_EQ(OffsetOf(e, &r->key), at::kKey);
    EXPECT_TRUE(SameKey(KeyAt(e, at::kKey), key));
    EXPECT_EQ(OffsetOf(e, &r->request_id), at::kRequestId);
    EXPECT_EQ(U32At(e, at::kResult), 1u);
    EXPECT_EQ(OffsetOf(e, &r->result), at::kResult);
    // These three are checked by value only. The values 100, 16 and 2 differ, so two swapped
    // fields would still be noticed.
    EXPECT_EQ(U32At(e, at::kFileSize), kFileSize);
    EXPECT_EQ(U32At(e, at::kPieceSize), kPiece);
    EXPECT_EQ(U32At(e, at::kChunkPieces), kChunkPieces);
    EXPECT_EQ(OffsetOf(e, &r->host_string), at::kHostString);
    EXPECT_EQ(OffsetOf(e, &r->host_keys), at::kHostKeys);
    EXPECT_EQ(OffsetOf(e, &r->bitmap), at::kCreateBitmap);
    EXPECT_EQ(r->host_string, host_string);
    ASSERT_EQ(r->host_keys.size(), 2u);
    EXPECT_TRUE(SameKey(r->host_keys[0], key));
    // A fresh file: 7 pieces, none present.
    const void* bitmap = Bytes(e) + at::kCreateBitmap;
    // 100 bytes in pieces of 16 make six full pieces (96 bytes) and one of 4, so 7 bits.
    EXPECT_EQ(U32At(bitmap, at::kBitCount), 7u);
    EXPECT_EQ(static_cast<std::size_t>(Bytes(&r->bitmap.reserved) - Bytes(&r->bitmap)),
              at::kBitmapReserved);
    EXPECT_EQ(static_cast<std::size_t>(Bytes(&r->bitmap.bit_count) - Bytes(&r->bitmap)),
              at::kBitCount);
    EXPECT_EQ(static_cast<std::size_t>(Bytes(&r->bitmap.bits) - Bytes(&r->bitmap)), at::kBits);
    ExpectBitmapAt(bitmap, 7, 0x00);
  }

  // Writes, piece by piece; the last one completes the file.
  std::vector<SharedBuffer> buffers;
  std::uint32_t last_write = 0;
  // Seven writes, at offsets 0, 16 and so on up to 96. The context is 100 + offset, so the last
  // write carries 196 and can be told from the others.
  for (std::uint32_t offset = 0; offset < kFileSize; offset += kPiece) {
    const std::uint32_t length = std::min(kPiece, kFileSize - offset);
    // Each piece gets a vector of its own, and buffers keeps a reference to it, so the address
    // compared further down still belongs to a live vector.
    buffers.push_back(boost::make_shared<std::vector<std::uint8_t>>(
        data.begin() + offset, data.begin() + offset + length));
    last_write = module->WriteCacheFile(&key, offset, length, buffers.back(), 100 + offset);
  }
  e = sink.Await(EVENT_FILE_WRITE, last_write);
  ASSERT_NE(e, nullptr);
  {
    auto* r = static_cast<CFileWriteEvent*>(e);
    EXPECT_EQ(U32At(e, at::kResult), 1u);
    EXPECT_EQ(U32At(e, at::kContext), 196u);
    EXPECT_EQ(U32At(e, at::kWriteOffset), 96u);
    EXPECT_EQ(U32At(e, at::kWriteLength), 4u);
    EXPECT_EQ(OffsetOf(e, &r->offset), at::kWriteOffset);
    EXPECT_EQ(OffsetOf(e, &r->length), at::kWriteLength);
    EXPECT_EQ(OffsetOf(e, &r->buffer), at::kWriteBuffer);
    // The record shares the host's buffer: its vector pointer is the host's one.
    const void* shared = Bytes(e) + at::kWriteBuffer;
    // Equal addresses show that the module passed the shared pointer on instead of copying the
    // bytes.
    EXPECT_EQ(PtrAt(shared, at::kVectorPointer), buffers.back().get());
    EXPECT_NE(PtrAt(shared, at::kCountPointer), nullptr);
  }
  // Completion comes as a second record under the request id of the write that caused it; only the
  // type separates the two.
  Event* complete = sink.Await(EVENT_FILE_COMPLETE, last_write);
  ASSERT_NE(complete, nullptr);
  EXPECT_EQ(U32At(complete, at::kResult), 1u);
  EXPECT_EQ(U32At(complete, at::kContext), 196u);
  EXPECT_TRUE(SameKey(KeyAt(complete, at::kKey), key));

  // Read 100 bytes from offset 20: 80 are there, the tail of the buffer stays zero.
  const std::uint32_t read_id = module->ReadCacheFile(&key, 20, 100, 9);
  e = sink.Await(EVENT_FILE_READ, read_id);
  ASSERT_NE(e, nullptr);
  {
    auto* r = static_cast<CFileReadEvent*>(e);
    EXPECT_EQ(OffsetOf(e, &r->length), at::kReadLength);
    EXPECT_EQ(OffsetOf(e, &r->offset), at::kReadOffset);
    EXPECT_EQ(OffsetOf(e, &r->buffer), at::kReadBuffer);
    EXPECT_EQ(U32At(e, at::kResult), 1u);
    // The record's length is the number of bytes found, 100 - 20 = 80, while the buffer keeps the
    // full requested size of 100. A reader must go by the length, not by the buffer's size.
    EXPECT_EQ(U32At(e, at::kReadLength), 80u);
    EXPECT_EQ(U32At(e, at::kReadOffset), 20u);
    // Reaches the vector through the raw pointer at its offset, as a host without the shared
    // pointer's type would.
    const auto* bytes = static_cast<const std::vector<std::uint8_t>*>(
        PtrAt(Bytes(e) + at::kReadBuffer, at::kVectorPointer));
    ASSERT_NE(bytes, nullptr);
    ASSERT_EQ(bytes->size(), 100u);
    EXPECT_TRUE(std::equal(data.begin() + 20, data.end(), bytes->begin()));
    EXPECT_EQ(std::count(bytes->begin() + 80, bytes->end(), 0), 20);
  }

  // Valid bitmap: all 7 pieces verified (0x7F).
  const std::uint32_t valid_id = module->GetValidBitmap(&key, 11);
  e = sink.Await(EVENT_VALID_BITMAP, valid_id);
  ASSERT_NE(e, nullptr);
  {
    auto* r = static_cast<CInfoBitmapEvent*>(e);
    EXPECT_EQ(OffsetOf(e, &r->bitmap), at::kBitmap);
    EXPECT_EQ(U32At(e, at::kResult), 1u);
    // 0x7F is the seven low bits set; the eighth belongs to no piece and stays clear.
    ExpectBitmapAt(Bytes(e) + at::kBitmap, 7, 0x7F);
  }

  // File list: one entry, the key and its valid bitmap.
  const std::uint32_t list_id = module->GetFileList(13);
  e = sink.Await(EVENT_INFO_LIST, list_id);
  ASSERT_NE(e, nullptr);
  {
    auto* r = static_cast<CInfoListEvent*>(e);
    EXPECT_EQ(OffsetOf(e, &r->context), at::kListContext);
    EXPECT_EQ(OffsetOf(e, &r->type), at::kListType);
    EXPECT_EQ(OffsetOf(e, &r->request_id), at::kListRequestId);
    EXPECT_EQ(OffsetOf(e, &r->result), at::kListResult);
    EXPECT_EQ(OffsetOf(e, &r->entries), at::kEntries);
    EXPECT_EQ(U32At(e, at::kListContext), 13u);
    EXPECT_EQ(U32At(e, at::kListResult), 1u);
    ASSERT_EQ(r->entries.size(), 1u);
    const InfoListEntry& entry = r->entries[0];
    // Entry offsets count from the entry itself, since the entries lie in the vector's own storage
    // and not inside the record.
    EXPECT_EQ(static_cast<std::size_t>(Bytes(&entry.key) - Bytes(&entry)), at::kEntryKey);
    EXPECT_EQ(static_cast<std::size_t>(Bytes(&entry.bitmap) - Bytes(&entry)), at::kEntryBitmap);
    EXPECT_TRUE(SameKey(KeyAt(&entry, at::kEntryKey), key));
    ExpectBitmapAt(Bytes(&entry) + at::kEntryBitmap, 7, 0x7F);
  }

  // The synchronous read, on this thread.
  std::vector<std::uint8_t> back(kFileSize);
  // Returns the number of bytes read and fills the caller's memory, which must have room for the
  // length asked for.
  EXPECT_EQ(module->ReadCacheFileSync(&key, 0, kFileSize, back.data()), kFileSize);
  EXPECT_EQ(back, data);

  // Every record came on the one worker thread, never on this one.
  const std::set<DWORD> threads = sink.threads();
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(::GetCurrentThreadId()), 0u);

  EXPECT_EQ(module->Uninit(), 1);
  EXPECT_EQ(destroy_(MODULE_INTERFACE_VERSION, module), 0);
  // The pointer no longer names a live module, and the DLL is expected to answer 1 for it.
  EXPECT_EQ(destroy_(MODULE_INTERFACE_VERSION, module), 1);

  // On disk: the two files named by the key, the info file 48 + 1 + 1 bytes long.
  const std::string stem = cache_ + Hex(key);
  EXPECT_EQ(std::filesystem::file_size(stem + ".dat"), kFileSize);
  EXPECT_EQ(std::filesystem::file_size(stem + ".info"), 50u);
}

TEST_F(HostTest, ARestartedModuleFindsTheVerifiedFileAgain) {
  const std::vector<std::uint8_t> data = Content();
  const FileHash key = KeyOf(data);
  // Run 0 stores the file, run 1 looks for it with a new module. The DLL stays loaded in between,
  // but module and sink are new each time, so the two runs share the cache directory on disk.
  for (int run = 0; run < 2; ++run) {
    IQuorbel* module = nullptr;
    ASSERT_EQ(create_(MODULE_INTERFACE_VERSION, &module), 0);
    ASSERT_EQ(module->SetCachePath(cache_.c_str()), 1);
    Sink sink;
    ASSERT_EQ(module->Init(0, &sink, 0, 0), 1);
    if (run == 0) {
      const std::uint32_t id = module->OpenCacheFile(&key, kFileSize, kPiece, kChunkPieces,
                                                     std::string(), {}, 0);
      ASSERT_NE(sink.Await(EVENT_FILE_CREATE, id), nullptr);
      // One write of all 100 bytes spans the seven pieces and completes the file by itself, unlike
      // the piecewise writes of the session test.
      const std::uint32_t write = module->WriteCacheFile(
          &key, 0, kFileSize, boost::make_shared<std::vector<std::uint8_t>>(data), 0);
      ASSERT_NE(sink.Await(EVENT_FILE_COMPLETE, write), nullptr);
    } else {
      // OpenCacheFile is not called in this run, so the entry can only come from what the first
      // module left behind.
      const std::uint32_t list = module->GetFileList(0);
      Event* e = sink.Await(EVENT_INFO_LIST, list);
      ASSERT_NE(e, nullptr);
      auto* r = static_cast<CInfoListEvent*>(e);
      ASSERT_EQ(r->entries.size(), 1u);
      EXPECT_TRUE(SameKey(r->entries[0].key, key));
      ExpectBitmapAt(Bytes(&r->entries[0]) + at::kEntryBitmap, 7, 0x7F);
      std::vector<std::uint8_t> back(kFileSize);
      EXPECT_EQ(module->ReadCacheFileSync(&key, 0, kFileSize, back.data()), kFileSize);
      EXPECT_EQ(back, data);
    }
    EXPECT_EQ(module->Uninit(), 1);
    EXPECT_EQ(destroy_(MODULE_INTERFACE_VERSION, module), 0);
  }
}

// ---------------------------------------------------------------------------
// Interface 6 on the 32-bit ABI: the new operations in their slots, and the new records
// read at their documented offsets.

using test_support::TableSlot;

TEST_F(HostTest, InterfaceSixOperationsFollowTheDestructorsSlots) {
  // GetFileList is at 17 and the next operation at 20: the two slots between are those a virtual
  // destructor takes in the table under GCC's ABI. The newer operations come after them, so the
  // earlier slots keep their numbers.
  EXPECT_EQ(TableSlot(&IQuorbel6::GetFileList), 17u);
  EXPECT_EQ(TableSlot(&IQuorbel6::DeleteCacheFile), 20u);
  EXPECT_EQ(TableSlot(&IQuorbel6::SaveCacheFile), 21u);
  EXPECT_EQ(TableSlot(&IQuorbel6::GetLibraryVersion), 22u);
}

TEST_F(HostTest, InterfaceSixRecordsAtTheirThirtyTwoBitOffsets) {
  const std::vector<std::uint8_t> data = Content();
  const FileHash key = KeyOf(data);
  IQuorbel* created = nullptr;
  ASSERT_EQ(create_(MODULE_INTERFACE_VERSION_6, &created), 0);
  // The cast holds only because version 6 was asked for above. On a module of the older interface
  // the added calls would read beyond its operation table.
  auto* module = static_cast<IQuorbel6*>(created);
  // Starting from 99 makes an output that was left unwritten show as a mismatch. The call also
  // comes before SetCachePath and Init, so it must work on a module not yet initialised.
  std::uint32_t major = 99, minor = 99, patch = 99;
  module->GetLibraryVersion(&major, &minor, &patch);
  EXPECT_EQ(major, static_cast<std::uint32_t>(QUORBEL_VERSION_MAJOR));
  EXPECT_EQ(minor, static_cast<std::uint32_t>(QUORBEL_VERSION_MINOR));
  EXPECT_EQ(patch, static_cast<std::uint32_t>(QUORBEL_VERSION_PATCH));
  ASSERT_EQ(module->SetCachePath(cache_.c_str()), 1);
  Sink sink;
  ASSERT_EQ(module->Init(0, &sink, 0, 0), 1);

  // A read of a key never stored: the answer 0, then its failure record.
  const std::uint32_t read_id = module->ReadCacheFile(&key, 0, 10, 0x1234);
  Event* failure = sink.Await(EVENT_FAILURE, read_id);
  ASSERT_NE(failure, nullptr);
  {
    auto* r = static_cast<CFailureEvent*>(failure);
    EXPECT_EQ(OffsetOf(failure, &r->operation), at::kOperation);
    EXPECT_EQ(OffsetOf(failure, &r->reason), at::kReason);
    EXPECT_EQ(OffsetOf(failure, &r->os_error), at::kOsError);
    EXPECT_EQ(OffsetOf(failure, &r->message), at::kMessage);
    EXPECT_EQ(U32At(failure, at::kContext), 0x1234u);
    EXPECT_TRUE(SameKey(KeyAt(failure, at::kKey), key));
    EXPECT_EQ(U32At(failure, at::kResult), 0u);
    // The operation field carries the event type of the request that failed, here a read.
    EXPECT_EQ(U32At(failure, at::kOperation), EVENT_FILE_READ);
    EXPECT_EQ(U32At(failure, at::kReason), FAILURE_NOT_FOUND);
    EXPECT_EQ(U32At(failure, at::kOsError), 2u);  // ERROR_FILE_NOT_FOUND, of the info file's open
    // Views the string in place, without a copy, so the reference is good only as long as the sink
    // keeps the record.
    const auto& message = *reinterpret_cast<const std::string*>(Bytes(failure) + at::kMessage);
    EXPECT_NE(message.find(Hex(key) + ".info"), std::string::npos) << message;
  }

  // A file, saved and then evicted by a limit of 0.
  const std::uint32_t open_id =
      module->OpenCacheFile(&key, kFileSize, kPiece, kChunkPieces, std::string(), {}, 0);
  ASSERT_NE(sink.Await(EVENT_FILE_CREATE, open_id), nullptr);
  // No piece has been written at this point; the save is still expected to succeed for a file that
  // has only been opened.
  const std::uint32_t save_id = module->SaveCacheFile(&key, 5);
  Event* saved = sink.Await(EVENT_FILE_SAVE, save_id);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(U32At(saved, at::kResult), 1u);
  EXPECT_EQ(module->SetCacheSize(0), 1);
  // The eviction follows from SetCacheSize, which returns a status and no request id, so the
  // record is looked up under id 0.
  Event* evicted = sink.Await(EVENT_FILE_EVICTED, 0);
  ASSERT_NE(evicted, nullptr);
  {
    auto* r = static_cast<CFileEvictedEvent*>(evicted);
    EXPECT_EQ(OffsetOf(evicted, &r->file_size), at::kEvictedFileSize);
    EXPECT_EQ(OffsetOf(evicted, &r->last_use), at::kLastUse);
    EXPECT_EQ(OffsetOf(evicted, &r->size_limit), at::kSizeLimit);
    EXPECT_TRUE(SameKey(KeyAt(evicted, at::kKey), key));
    EXPECT_EQ(U32At(evicted, at::kResult), 1u);
    // The field is 64 bits wide. On little-endian x86 its low half comes first, so a 32-bit read
    // gives 100.
    EXPECT_EQ(U32At(evicted, at::kEvictedFileSize), kFileSize);
    std::int64_t last_use = 0;
    std::memcpy(&last_use, Bytes(evicted) + at::kLastUse, sizeof last_use);
    EXPECT_GT(last_use, 1500000000);  // a time of this century, in seconds
    std::uint64_t limit = 1;
    std::memcpy(&limit, Bytes(evicted) + at::kSizeLimit, sizeof limit);
    EXPECT_EQ(limit, 0u);
  }
  // Gone from disk; a delete now finds nothing.
  const std::uint32_t delete_id = module->DeleteCacheFile(&key, 0);
  Event* deleted = sink.Await(EVENT_FILE_DELETE, delete_id);
  ASSERT_NE(deleted, nullptr);
  EXPECT_EQ(U32At(deleted, at::kResult), 0u);
  // A failed delete produces two records under one id: the answer with result 0 and this failure
  // record.
  ASSERT_NE(sink.Await(EVENT_FAILURE, delete_id), nullptr);

  EXPECT_EQ(module->Uninit(), 1);
  // Version 6 destroys a module of version 6.
  EXPECT_EQ(destroy_(MODULE_INTERFACE_VERSION_6, module), 0);
}

TEST_F(HostTest, AModuleOfInterfaceFiveRefusesDestroyModuleSix) {
  IQuorbel* module = nullptr;
  ASSERT_EQ(create_(MODULE_INTERFACE_VERSION, &module), 0);
  // The version given must match the one the module was created with. A refusal has to leave the
  // module alive, which the GetCacheSize call proves before the right version destroys it.
  EXPECT_EQ(destroy_(MODULE_INTERFACE_VERSION_6, module), 1);
  EXPECT_EQ(module->GetCacheSize(), 600u);
  EXPECT_EQ(destroy_(MODULE_INTERFACE_VERSION, module), 0);
}

}  // namespace
