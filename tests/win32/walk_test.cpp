// The directory-path walk with the Windows rules against the real CreateDirectoryA and
// GetFileAttributesA: every creation call is recorded on its way to the platform layer,
// and the outcome is what Windows itself makes of the path.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "module/directory_path.h"

namespace quorbel {
namespace {

using Calls = std::vector<std::string>;

static_assert(kNativePathRules == PathRules::kWindows, "the Windows build walks by Windows rules");

// The platform's own directory operations, with each creation call written down.
class RecordingNativeOps {
 public:
  DirectoryOps Ops() {
    DirectoryOps native = NativeDirectoryOps();
    DirectoryOps ops;
    ops.create_directory = [this, native](const std::string& p) {
      calls_.push_back(p);
      return native.create_directory(p);
    };
    ops.is_directory = native.is_directory;
    return ops;
  }
  const Calls& calls() const { return calls_; }

 private:
  Calls calls_;
};

// A fresh directory below the Windows temporary directory, in drive form
// ("C:\users\...\Temp\qb-walk-N"), removed afterwards.
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char base[MAX_PATH];
    ASSERT_NE(::GetTempPathA(MAX_PATH, base), 0u);
    ASSERT_EQ(base[1], ':') << "expected a drive-form temporary directory: " << base;
    for (unsigned n = ::GetCurrentProcessId() * 104729u;; ++n) {
      root_ = std::string(base) + "qb-walk-" + std::to_string(n);
      if (::CreateDirectoryA(root_.c_str(), nullptr)) break;
      ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    }
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  static bool IsDir(const std::string& p) {
    const DWORD a = ::GetFileAttributesA(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  // Every proper prefix of path that ends before a backslash, after the drive root:
  // what the walk asks for, in order, before the whole path.
  static Calls DriveFormPrefixes(const std::string& path) {
    Calls prefixes;
    for (std::string::size_type at = path.find('\\', 3); at != std::string::npos;
         at = path.find('\\', at + 1)) {
      prefixes.push_back(path.substr(0, at));
    }
    return prefixes;
  }

  std::string root_;
};

TEST_F(WalkTest, DriveFormCreatesEveryComponentTopDownButNeverTheDriveOrItsRoot) {
  const std::string path = root_ + "\\a\\b";
  RecordingNativeOps ops;
  EXPECT_TRUE(CreateDirectoryPath(path.c_str(), PathRules::kWindows, ops.Ops()));
  Calls expected = DriveFormPrefixes(path);
  expected.push_back(path);
  EXPECT_EQ(ops.calls(), expected);
  ASSERT_GE(ops.calls().size(), 3u);
  EXPECT_NE(ops.calls().front(), path.substr(0, 2));
  EXPECT_NE(ops.calls().front(), path.substr(0, 3));
  EXPECT_TRUE(IsDir(root_ + "\\a"));
  EXPECT_TRUE(IsDir(path));

  // Again: every step now meets ERROR_ALREADY_EXISTS, which counts as success.
  RecordingNativeOps again;
  EXPECT_TRUE(CreateDirectoryPath(path.c_str(), PathRules::kWindows, again.Ops()));
  EXPECT_EQ(again.calls(), expected);
}

TEST_F(WalkTest, TrailingBackslashAsksForTheComponentThenTheWholeText) {
  const std::string path = root_ + "\\one\\";
  RecordingNativeOps ops;
  EXPECT_TRUE(CreateDirectoryPath(path.c_str(), PathRules::kWindows, ops.Ops()));
  ASSERT_GE(ops.calls().size(), 2u);
  const Calls tail(ops.calls().end() - 2, ops.calls().end());
  EXPECT_EQ(tail, (Calls{root_ + "\\one", path}));
  EXPECT_TRUE(IsDir(root_ + "\\one"));
}

TEST_F(WalkTest, AFileInTheWayCountsAsExistingButTheWalkFails) {
  const std::string file = root_ + "\\plain";
  HANDLE h = ::CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ::CloseHandle(h);
  const std::string path = file + "\\child";
  RecordingNativeOps ops;
  EXPECT_FALSE(CreateDirectoryPath(path.c_str(), PathRules::kWindows, ops.Ops()));
  // The file answers ERROR_ALREADY_EXISTS, so the walk goes on and the child fails.
  ASSERT_GE(ops.calls().size(), 2u);
  EXPECT_EQ(ops.calls().back(), path);
  EXPECT_EQ(ops.calls()[ops.calls().size() - 2], file);
  EXPECT_FALSE(IsDir(path));
}

TEST_F(WalkTest, AMissingParentThatCannotBeMadeStopsTheWalk) {
  // A forward slash is no separator for the walk: "a/b" is one component, which
  // CreateDirectoryA cannot make while "a" is missing; the walk stops there.
  const std::string path = root_ + "\\x/y\\z";
  RecordingNativeOps ops;
  EXPECT_FALSE(CreateDirectoryPath(path.c_str(), PathRules::kWindows, ops.Ops()));
  ASSERT_FALSE(ops.calls().empty());
  EXPECT_EQ(ops.calls().back(), root_ + "\\x/y");
  EXPECT_FALSE(IsDir(root_ + "\\x"));
}

TEST_F(WalkTest, RelativePathWithoutBackslashIsOneCallBelowTheCurrentDirectory) {
  char previous[MAX_PATH];
  ASSERT_NE(::GetCurrentDirectoryA(MAX_PATH, previous), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryA(root_.c_str()));
  RecordingNativeOps ops;
  const bool made = CreateDirectoryPath("relative", PathRules::kWindows, ops.Ops());
  ::SetCurrentDirectoryA(previous);
  EXPECT_TRUE(made);
  EXPECT_EQ(ops.calls(), Calls{"relative"});
  EXPECT_TRUE(IsDir(root_ + "\\relative"));
}

TEST_F(WalkTest, DriveRootAloneIsAcceptedAsAnExistingDirectory) {
  RecordingNativeOps ops;
  EXPECT_TRUE(CreateDirectoryPath("C:\\", PathRules::kWindows, ops.Ops()));
  // Three characters: the first prefix ends at the first backslash ("C:"); whatever
  // that call answers, the drive root is a directory.
  ASSERT_FALSE(ops.calls().empty());
  EXPECT_EQ(ops.calls().front(), "C:");
}

TEST_F(WalkTest, NetworkFormAsksForServerAndShareFirstAndStopsWhenThatFails) {
  // No such server: the first request fails with something other than
  // ERROR_ALREADY_EXISTS, so nothing below the share is attempted.
  const std::string path = "\\\\qb-no-such-server\\share\\dir";
  RecordingNativeOps ops;
  EXPECT_FALSE(CreateDirectoryPath(path.c_str(), PathRules::kWindows, ops.Ops()));
  EXPECT_EQ(ops.calls(), Calls{"\\\\qb-no-such-server\\share"});

  // A server name alone is created in a single call.
  RecordingNativeOps server_only;
  EXPECT_FALSE(CreateDirectoryPath("\\\\qb-no-such-server", PathRules::kWindows,
                                   server_only.Ops()));
  EXPECT_EQ(server_only.calls(), Calls{"\\\\qb-no-such-server"});
}

TEST_F(WalkTest, NetworkFormOverAnExistingDirectoryIsAcceptedWhateverTheFirstStepSays) {
  // "\\?\C:\..." has the network form's two leading backslashes: "?" takes the place
  // of the server and "C:" that of the share. The path already exists, so the result
  // is 1 whether or not Windows accepts the request for "\\?\C:".
  ASSERT_TRUE(::CreateDirectoryA((root_ + "\\present").c_str(), nullptr));
  const std::string path = "\\\\?\\" + root_ + "\\present";
  RecordingNativeOps ops;
  EXPECT_TRUE(CreateDirectoryPath(path.c_str(), PathRules::kWindows, ops.Ops()));
  ASSERT_FALSE(ops.calls().empty());
  EXPECT_EQ(ops.calls().front(), "\\\\?\\" + root_.substr(0, 2));
}

TEST_F(WalkTest, NullPathFailsWithoutAnyCall) {
  RecordingNativeOps ops;
  EXPECT_FALSE(CreateDirectoryPath(nullptr, PathRules::kWindows, ops.Ops()));
  EXPECT_TRUE(ops.calls().empty());
}

}  // namespace
}  // namespace quorbel
