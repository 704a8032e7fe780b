// A cache directory renamed while a file of it is in use: the data went on into the
// moved directory, so a save at the cache path would describe a data file that is not
// there. Such a save (a Close, and the one on destruction) fails and writes nothing;
// one in an unmoved directory succeeds. (POSIX: Windows refuses to rename a directory
// that holds an open file.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/cache_file.h"
#include "store_test_util.h"

namespace {

using namespace quorbel;
using namespace store_test;

#if !defined(_WIN32)

enum class Move { kNone, kAway, kReplaced };

TEST(MovedDirectory, ASaveSucceedsOnlyWhereTheDataFileLies) {
  const Bytes content = Pattern(100, 3);
  const FileHash key = ExpectedKey(content, 16);
  const struct {
    const char* what;
    bool release_handle;
    bool closed_before;  // saved and closed once before the move: nothing left to write
    Move move;
    bool saved;
  } cases[] = {
      {"unmoved, data file open", false, false, Move::kNone, true},
      {"unmoved, data file's handle given back", true, false, Move::kNone, true},
      {"unmoved, closed before", false, true, Move::kNone, true},
      {"renamed away, data file open", false, false, Move::kAway, false},
      {"renamed away, handle given back", true, false, Move::kAway, false},
      {"another directory in its place, data file open", false, false, Move::kReplaced, false},
      {"another directory in its place, handle given back", true, false, Move::kReplaced, false},
      {"another directory in its place, closed before", false, true, Move::kReplaced, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const std::string dir = root.Sub("cache");
    const std::string moved = root.Sub("moved");
    fs::create_directory(dir);
    std::unique_ptr<CCacheFile> file = CCacheFile::Create(dir, key, 100, 16, 1);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->Write(0, content.data(), 100), 100u);
    if (c.release_handle) file->ReleaseDataHandle();
    if (c.closed_before) {
      ASSERT_TRUE(file->Close());
    }
    if (c.move != Move::kNone) fs::rename(dir, moved);
    if (c.move == Move::kReplaced) fs::create_directory(dir);

    EXPECT_EQ(file->Close(), c.saved);
    file.reset();
    if (c.saved) {
      std::unique_ptr<CCacheFile> reopened = CCacheFile::OpenExisting(dir, key);
      ASSERT_NE(reopened, nullptr);
      EXPECT_TRUE(reopened->IsComplete());
    } else {
      // Nothing was written where the cache path now leads.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/" + InfoName(key))));
      if (c.move == Move::kReplaced) {
        EXPECT_TRUE(fs::is_empty(dir));
      }
    }
  }
}

#endif

}  // namespace
