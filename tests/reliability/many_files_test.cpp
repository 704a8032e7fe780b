// More files than the process may hold open: a cache keeps only a budget of data files
// open, so every file is created, listed, read and written however many there are.
//   - More files than the C run-time's stream limit (512 on Windows), all readable, in
//     one run and after a restart (on Windows this is the run-time's own limit).
//   - With the descriptor limit lowered to 128 (POSIX): a scan of 1500 stored files
//     lists them all, new files can be created, and reads and writes across the whole
//     table succeed.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "harness.h"
#if !defined(_WIN32)
#include "support/os_conditions.h"
#endif

namespace reliability {
namespace {

constexpr std::uint32_t kPiece = 256;

std::vector<TestFile> ManyFiles(int count, std::uint32_t seed) {
  std::vector<TestFile> files;
  for (int i = 0; i < count; ++i) {
    // Two pieces, the second one short.
    files.emplace_back(kPiece + 44, kPiece, 1, seed + static_cast<std::uint32_t>(i));
  }
  return files;
}

// Creates every file and writes both pieces; true when every request said done.
void StoreAll(Host& h, const std::vector<TestFile>& files) {
  std::vector<std::uint32_t> ids;
  for (const TestFile& f : files) {
    ids.push_back(h.Open(f));
    for (std::uint32_t i = 0; i < f.Pieces(); ++i) ids.push_back(h.WritePiece(f, i));
  }
  ASSERT_TRUE(h.Wait(ids, std::chrono::seconds(120)));
  for (std::uint32_t id : ids) ASSERT_EQ(h.Result(id), 1u) << "request " << id;
}

// Reads every file asynchronously and synchronously and compares.
void ReadAllBack(Host& h, const std::vector<TestFile>& files) {
  std::vector<std::uint32_t> ids;
  for (const TestFile& f : files) ids.push_back(h.Read(f, 0, f.file_size));
  ASSERT_TRUE(h.Wait(ids, std::chrono::seconds(120)));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const CFileReadEvent* r = h.ReadRecord(ids[i]);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->result, 1u) << "file " << i;
    ASSERT_EQ(r->length, files[i].file_size);
    ASSERT_TRUE(std::equal(files[i].content.begin(), files[i].content.end(), r->buffer->begin()));
    Bytes buffer(files[i].file_size);
    ASSERT_EQ(h->ReadCacheFileSync(&files[i].key, 0, files[i].file_size, buffer.data()),
              files[i].file_size)
        << "file " << i;
    ASSERT_EQ(buffer, files[i].content);
  }
}

// Lists the cache and expects every file, verified.
void ExpectListed(Host& h, const std::vector<TestFile>& files) {
  const std::uint32_t id = h.List();
  ASSERT_TRUE(h.Wait(id, std::chrono::seconds(120)));
  const CInfoListEvent* list = h.ListRecord(id);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->entries.size(), files.size());
  for (const TestFile& f : files) {
    const InfoListEntry* e = FindEntry(list, f.key);
    ASSERT_NE(e, nullptr) << f.Stem();
    EXPECT_TRUE(e->bitmap.AllSet()) << f.Stem();
  }
}

TEST(ManyFiles, MoreFilesThanTheStreamLimitStayReadable) {
  TempDir root("qb-many");
  const std::string dir = root.Sub("cache");
  fs::create_directories(dir);
  const std::vector<TestFile> files = ManyFiles(600, 7000);
  {
    Host h(dir);
    ASSERT_TRUE(h.ok());
    StoreAll(h, files);
    if (HasFatalFailure()) return;
    ReadAllBack(h, files);
    if (HasFatalFailure()) return;
    ExpectListed(h, files);
  }
  Host h(dir);
  ASSERT_TRUE(h.ok());
  ExpectListed(h, files);
  if (HasFatalFailure()) return;
  ReadAllBack(h, files);
}

#if !defined(_WIN32)

// Lowers the soft descriptor limit for its lifetime.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(soft, saved_.rlim_max);
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(ManyFiles, EveryFileWorksUnderALowDescriptorLimit) {
  TempDir root("qb-fdlimit");
  const std::string dir = root.Sub("cache");
  fs::create_directories(dir);
  const std::vector<TestFile> stored = ManyFiles(1500, 20000);
  {
    Host h(dir);
    ASSERT_TRUE(h.ok());
    StoreAll(h, stored);
  }
  if (HasFatalFailure()) return;

  DescriptorLimit limit(128);
  ASSERT_TRUE(limit.ok());
  Host h(dir);
  ASSERT_TRUE(h.ok());
  // The scan adopts every stored file, and every later list finds them in the table.
  ExpectListed(h, stored);
  if (HasFatalFailure()) return;
  ExpectListed(h, stored);
  if (HasFatalFailure()) return;
  // New files all open.
  const std::vector<TestFile> fresh = ManyFiles(100, 40000);
  StoreAll(h, fresh);
  if (HasFatalFailure()) return;
  // Reads across the whole table, and a write to every tenth stored file (its second
  // piece again), all succeed.
  ReadAllBack(h, stored);
  if (HasFatalFailure()) return;
  std::vector<std::uint32_t> writes;
  for (std::size_t i = 0; i < stored.size(); i += 10) writes.push_back(h.WritePiece(stored[i], 1));
  ASSERT_TRUE(h.Wait(writes, std::chrono::seconds(120)));
  for (std::uint32_t id : writes) EXPECT_EQ(h.Result(id), 1u);
  ReadAllBack(h, fresh);
  if (HasFatalFailure()) return;
  std::vector<TestFile> all = stored;
  all.insert(all.end(), fresh.begin(), fresh.end());
  ExpectListed(h, all);
}

// A moment with no free descriptor costs the requests made in it, nothing more: a
// partial file whose data file is closed, and a complete one not yet opened, both need
// a descriptor then and are refused; once descriptors are free the same files take
// writes, complete and verify, without an Uninit in between.
TEST(ManyFiles, AMomentWithoutDescriptorsCostsOnlyTheRequestsMadeInIt) {
  TempDir dir("qb-nofd");
  const TestFile partial(8 * kPiece, kPiece, 2, 50);
  const TestFile complete(8 * kPiece, kPiece, 2, 51);
  {
    Host h(dir.path());
    ASSERT_TRUE(h.ok());
    std::vector<std::uint32_t> ids = {h.Open(complete)};
    for (std::uint32_t i = 0; i < complete.Pieces(); ++i) ids.push_back(h.WritePiece(complete, i));
    ASSERT_TRUE(h.Wait(ids));
    for (std::uint32_t id : ids) ASSERT_EQ(h.Result(id), 1u);
  }
  Host h(dir.path());
  ASSERT_TRUE(h.ok());
  // Each kind of request the moment sees is made once before it: the sanitizers check
  // a record's type through a pipe of their own the first time they meet it, which a
  // moment without descriptors would fail.
  std::vector<std::uint32_t> ids = {h.Open(partial), h.Valid(partial)};
  for (std::uint32_t i = 0; i < 4; ++i) ids.push_back(h.WritePiece(partial, i));
  ids.push_back(h.Close(partial));  // the data file is closed now
  ASSERT_TRUE(h.Wait(ids));
  for (std::uint32_t id : ids) ASSERT_EQ(h.Result(id), 1u);

  std::uint32_t refused_write = 0, refused_valid = 0;
  {
    test_support::NoFreeDescriptors none;
    ASSERT_TRUE(none.ok());
    refused_write = h.WritePiece(partial, 4);
    refused_valid = h.Valid(complete);
    const bool answered = h.Wait({refused_write, refused_valid});
    none.Release();
    ASSERT_TRUE(answered);
  }
  EXPECT_EQ(h.Result(refused_write), 0u);
  EXPECT_EQ(h.Result(refused_valid), 0u);

  ids.clear();
  for (std::uint32_t i = 4; i < partial.Pieces(); ++i) ids.push_back(h.WritePiece(partial, i));
  const std::uint32_t valid_partial = h.Valid(partial);
  const std::uint32_t valid_complete = h.Valid(complete);
  ids.push_back(valid_partial);
  ids.push_back(valid_complete);
  ASSERT_TRUE(h.Wait(ids));
  for (std::uint32_t id : ids) EXPECT_EQ(h.Result(id), 1u) << "request " << id;
  for (std::uint32_t id : {valid_partial, valid_complete}) {
    ASSERT_NE(h.BitmapRecord(id), nullptr);
    EXPECT_TRUE(h.BitmapRecord(id)->bitmap.AllSet()) << "request " << id;
  }
}

#endif  // !_WIN32

}  // namespace
}  // namespace reliability
