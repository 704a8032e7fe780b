// The directory-path walk: the Windows rules replayed on a recording fake, the POSIX
// rules on the real file system.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "module/directory_path.h"

namespace quorbel {
namespace {

using platform::DirectoryCreation;
using Calls = std::vector<std::string>;

// A Windows-like name space: a set of existing directories (a trailing backslash
// names the same directory, as on Windows) and a set of paths whose creation fails.
class FakeWindowsDirectories {
 public:
  FakeWindowsDirectories(std::set<std::string> existing, std::set<std::string> failing)
      : existing_(std::move(existing)), failing_(std::move(failing)) {}

  // The returned functions capture this, so the fake must outlive every use of them.
  DirectoryOps Ops() {
    DirectoryOps ops;
    ops.create_directory = [this](const std::string& p) {
      // Recorded before the outcome is decided, so a refused creation appears in the calls too.
      calls_.push_back(p);
      if (failing_.count(p) != 0) return DirectoryCreation::kFailed;
      if (!existing_.insert(Normal(p)).second) return DirectoryCreation::kAlreadyExists;
      return DirectoryCreation::kCreated;
    };
    ops.is_directory = [this](const std::string& p) {
      ++is_directory_calls_;
      return existing_.count(Normal(p)) != 0;
    };
    return ops;
  }

  const Calls& calls() const { return calls_; }
  int is_directory_calls() const { return is_directory_calls_; }
  bool Exists(const std::string& p) const { return existing_.count(Normal(p)) != 0; }

 private:
  static std::string Normal(std::string p) {
    while (p.size() > 3 && p.back() == '\\') p.pop_back();
    return p;
  }

  std::set<std::string> existing_;
  std::set<std::string> failing_;
  Calls calls_;
  int is_directory_calls_ = 0;
};

struct WindowsCase {
  const char* name;
  const char* path;
  std::set<std::string> existing;
  std::set<std::string> failing;
  // The exact texts passed to create_directory, in order, including one that fails and ends the
  // walk.
  Calls expected_calls;
  bool expected_result;
};

class WindowsRules : public ::testing::TestWithParam<WindowsCase> {};

TEST_P(WindowsRules, CreationCallsAndResult) {
  const WindowsCase& c = GetParam();
  FakeWindowsDirectories fake(c.existing, c.failing);
  EXPECT_EQ(CreateDirectoryPath(c.path, PathRules::kWindows, fake.Ops()), c.expected_result);
  EXPECT_EQ(fake.calls(), c.expected_calls);
  // One query, whether the walk finished or stopped early. It is what lets a path that already
  // exists succeed after a refused step, as in FailedStepButPathExists.
  EXPECT_EQ(fake.is_directory_calls(), 1);
}

const WindowsCase kWindowsCases[] = {
    {"DriveTwoLevels", "C:\\cache\\quorbel", {"C:\\"}, {},
     {"C:\\cache", "C:\\cache\\quorbel"}, true},
    {"DriveTwoLevelsAlreadyThere", "C:\\cache\\quorbel",
     {"C:\\", "C:\\cache", "C:\\cache\\quorbel"}, {},
     {"C:\\cache", "C:\\cache\\quorbel"}, true},
    {"DriveOneComponentTrailingBackslash", "D:\\cache\\", {"D:\\"}, {},
     {"D:\\cache", "D:\\cache\\"}, true},
    {"DriveThreeLevels", "C:\\a\\b\\c", {"C:\\"}, {},
     {"C:\\a", "C:\\a\\b", "C:\\a\\b\\c"}, true},
    {"ParentCannotBeCreated", "C:\\locked\\cache", {"C:\\"}, {"C:\\locked"},
     {"C:\\locked"}, false},
    {"FailedStepButPathExists", "C:\\locked\\cache",
     {"C:\\", "C:\\locked", "C:\\locked\\cache"}, {"C:\\locked"},
     {"C:\\locked"}, true},
    {"LastStepFails", "C:\\a\\b", {"C:\\"}, {"C:\\a\\b"}, {"C:\\a", "C:\\a\\b"}, false},
    {"RelativeWithoutBackslash", "cache", {}, {}, {"cache"}, true},
    {"RelativeTwoComponents", "cache\\files", {}, {}, {"cache", "cache\\files"}, true},
    {"ShortPathSplitsAtFirstBackslash", "a\\b", {}, {}, {"a", "a\\b"}, true},
    {"DriveRootOnlyIsThreeCharacters", "C:\\", {"C:\\"}, {"C:"}, {"C:"}, true},
    {"NetworkShareAndOneDirectory", "\\\\server\\share\\cache", {"\\\\server\\share"}, {},
     {"\\\\server\\share", "\\\\server\\share\\cache"}, true},
    {"NetworkShareFailsAndPathMissing", "\\\\server\\share\\cache", {},
     {"\\\\server\\share"}, {"\\\\server\\share"}, false},
    {"NetworkShareFailsButPathExists", "\\\\server\\share\\cache",
     {"\\\\server\\share\\cache"}, {"\\\\server\\share"}, {"\\\\server\\share"}, true},
    {"NetworkShareTwoDirectories", "\\\\srv\\sh\\a\\b", {}, {},
     {"\\\\srv\\sh", "\\\\srv\\sh\\a", "\\\\srv\\sh\\a\\b"}, true},
    {"NetworkServerOnlyIsOneCall", "\\\\server", {}, {}, {"\\\\server"}, true},
    {"NetworkServerAndShareIsOneCall", "\\\\server\\share", {}, {},
     {"\\\\server\\share"}, true},
    {"ForwardSlashIsNoSeparator", "C:/a/b", {}, {}, {"C:/a/b"}, true},
    {"EmptyPath", "", {}, {""}, {""}, false},
};

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WindowsRules, ::testing::ValuesIn(kWindowsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DirectoryPath, NullPathMakesNoCall) {
  FakeWindowsDirectories fake({}, {});
  EXPECT_FALSE(CreateDirectoryPath(nullptr, PathRules::kWindows, fake.Ops()));
  EXPECT_FALSE(CreateDirectoryPath(nullptr, PathRules::kPosix, fake.Ops()));
  // Neither operation ran for either set of rules; null is refused before the walk begins.
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(fake.is_directory_calls(), 0);
}

TEST(DirectoryPath, CallerTextIsUnchanged) {
  // A writable array, so that a separator overwritten during the walk and not put back would show
  // up in the comparison with the copy.
  char path[] = "C:\\cache\\quorbel\\";
  const std::string before(path);
  FakeWindowsDirectories fake({"C:\\"}, {});
  EXPECT_TRUE(CreateDirectoryPath(path, PathRules::kWindows, fake.Ops()));
  EXPECT_EQ(before, path);
  EXPECT_TRUE(fake.Exists("C:\\cache\\quorbel"));
}

// ---------------------------------------------------------------------------
// POSIX rules on the real file system, with the calls recorded on their way through.

class PosixRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
    // array. Each test gets a fresh directory of its own.
    char pattern[] = "/tmp/quorbel-path-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(root_, error);
    // A directory that cannot be removed fails the test, so leftovers do not go unnoticed.
    EXPECT_FALSE(error) << error.message();
  }

  // Wraps the real operations: creations are noted in calls_ and then carried out, while
  // is_directory passes through unrecorded. native is captured by value because it is a local that
  // ends with this method. calls_ keeps growing until a test clears it.
  DirectoryOps Recording() {
    DirectoryOps native = NativeDirectoryOps();
    DirectoryOps ops;
    ops.create_directory = [this, native](const std::string& p) {
      calls_.push_back(p);
      return native.create_directory(p);
    };
    ops.is_directory = native.is_directory;
    return ops;
  }

  // Every prefix of path that ends before a '/', the root excluded, then path.
  static Calls PrefixesOf(const std::string& path) {
    Calls out;
    // Starts at 1 to pass over a leading slash. For /tmp/r/a the result is /tmp, /tmp/r and
    // /tmp/r/a.
    for (std::string::size_type i = 1; i < path.size(); ++i) {
      if (path[i] == '/') out.push_back(path.substr(0, i));
    }
    out.push_back(path);
    return out;
  }

  static bool IsDir(const std::string& p) {
    struct stat st;
    // Asks the system directly and not through the operations under test. stat follows symbolic
    // links, so a link to a directory counts as one.
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  std::string root_;
  Calls calls_;
};

TEST_F(PosixRules, AbsolutePathCreatesEveryComponentButNeverTheRoot) {
  const std::string path = root_ + "/a/b/c";
  EXPECT_TRUE(CreateDirectoryPath(path.c_str(), PathRules::kPosix, Recording()));
  EXPECT_TRUE(IsDir(root_ + "/a/b/c"));
  // The list includes /tmp and the test's own root, which exist already, so the walk must carry on
  // past directories it did not create.
  EXPECT_EQ(calls_, PrefixesOf(path));
  EXPECT_NE(calls_.front(), "/");

  // The second walk finds every component in place and must make the same calls and succeed again.
  calls_.clear();
  EXPECT_TRUE(CreateDirectoryPath(path.c_str(), PathRules::kPosix, Recording()));
  EXPECT_EQ(calls_, PrefixesOf(path));
}

TEST_F(PosixRules, TrailingSlashAsksForTheComponentThenTheWholeText) {
  const std::string path = root_ + "/cache/";
  EXPECT_TRUE(CreateDirectoryPath(path.c_str(), PathRules::kPosix, Recording()));
  ASSERT_GE(calls_.size(), 2u);
  // Only the last two calls matter here. The first creates the directory; the second names it
  // again with the slash and finds it there.
  EXPECT_EQ(calls_[calls_.size() - 2], root_ + "/cache");
  EXPECT_EQ(calls_.back(), path);
  EXPECT_TRUE(IsDir(root_ + "/cache"));
}

TEST_F(PosixRules, RegularFileInTheWayStopsTheWalk) {
  { std::ofstream(root_ + "/file") << "x"; }
  const std::string path = root_ + "/file/x/y";
  EXPECT_FALSE(CreateDirectoryPath(path.c_str(), PathRules::kPosix, Recording()));
  // "file" exists (as a file), "file/x" fails, "file/x/y" is never attempted.
  ASSERT_FALSE(calls_.empty());
  // Creating a name that a regular file holds counts as already existing, so the walk goes one
  // step beyond the file before it fails.
  EXPECT_EQ(calls_.back(), root_ + "/file/x");
}

TEST_F(PosixRules, ExistingRegularFileIsNoDirectory) {
  { std::ofstream(root_ + "/plain") << "x"; }
  const std::string path = root_ + "/plain";
  EXPECT_FALSE(CreateDirectoryPath(path.c_str(), PathRules::kPosix, Recording()));
  // Every creation step was passed, the file's own name included, so the false result comes from
  // the is_directory check at the end.
  EXPECT_EQ(calls_, PrefixesOf(path));
}

TEST_F(PosixRules, RelativePathIsCreatedBelowTheCurrentDirectory) {
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  // The current directory belongs to the whole process. Nothing between here and the change back
  // may return early, or later tests would run inside a directory that TearDown removes; the
  // results are therefore kept in locals and checked afterwards.
  ASSERT_EQ(chdir(root_.c_str()), 0);
  const bool one = CreateDirectoryPath("single", PathRules::kPosix, Recording());
  // Copied because the second walk records into the same calls_, which is cleared first.
  const Calls one_calls = calls_;
  calls_.clear();
  const bool two = CreateDirectoryPath("outer/inner", PathRules::kPosix, Recording());
  ASSERT_EQ(chdir(previous), 0);

  EXPECT_TRUE(one);
  EXPECT_EQ(one_calls, Calls{"single"});
  EXPECT_TRUE(two);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(calls_, (Calls{"outer", "outer/inner"}));
  EXPECT_TRUE(IsDir(root_ + "/single"));
  EXPECT_TRUE(IsDir(root_ + "/outer/inner"));
}

TEST_F(PosixRules, RootAloneIsAnExistingDirectory) {
  EXPECT_TRUE(CreateDirectoryPath("/", PathRules::kPosix, Recording()));
  // With nothing before the slash there is no prefix to create, so the whole text is the single
  // call. This is the one case where the root itself is asked for.
  EXPECT_EQ(calls_, Calls{"/"});
}

TEST_F(PosixRules, EmptyPathIsRefused) {
  EXPECT_FALSE(CreateDirectoryPath("", PathRules::kPosix, Recording()));
  EXPECT_EQ(calls_, Calls{""});
}

}  // namespace
}  // namespace quorbel
