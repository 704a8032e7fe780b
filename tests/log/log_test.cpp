// The log: the text of a line, the destinations QUORBEL_LOG names, and whole lines
// from many threads at once.
#include "log/log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace quorbel::log {
namespace {

using test_support::TempDir;

// Binary mode hands back the bytes as the log wrote them. A missing file and an empty one both
// give an empty vector, because the first getline fails.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Leaves the log off, whatever a test did.
class LogTest : public ::testing::Test {
 protected:
  // The log's destination outlives a single test. TearDown runs before dir_ is destroyed, so the
  // log lets go of a file in that directory first.
  void TearDown() override { ConfigureForTesting(nullptr); }
  TempDir dir_{"qb-log"};
};

TEST_F(LogTest, TimesAreUtcWithMilliseconds) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  // Times are milliseconds since 1970. 951782400123 is 11016 whole days plus 123 ms, so it falls
  // just after midnight. The case of -1 needs division that rounds down: second -1 with 999 ms
  // left over, where truncation would give second 0 and -1 ms.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951782400123, "2000-02-29T00:00:00.123Z"},  // a leap day of a year divisible by 400
      {1714564803250, "2024-05-01T12:00:03.250Z"},
      {4102444799999, "2099-12-31T23:59:59.999Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLine(c.ms, Level::kInfo, "e", {}), std::string(c.text) + " info e") << c.ms;
  }
}

TEST_F(LogTest, LevelsNamesAndValues) {
  FileHash key;
  // The bytes run from 0xa0 to 0xb3, all different, so a swapped or dropped byte shows in the 40
  // hex digits.
  for (int i = 0; i < 20; ++i) key.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  // Each field has a different value type. The largest 64-bit value would print as -1 if it passed
  // through a signed type.
  const std::string line = FormatLine(0, Level::kWarning, "request_failed",
                                      {{"op", "write"},
                                       {"key", key},
                                       {"id", std::uint32_t{7}},
                                       {"neg", std::int64_t{-5}},
                                       {"max", std::numeric_limits<std::uint64_t>::max()},
                                       {"flag", true}});
  EXPECT_EQ(line,
            "1970-01-01T00:00:00.000Z warn request_failed op=write "
            "key=a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3 id=7 neg=-5 "
            "max=18446744073709551615 flag=true");
  // With no fields the line ends at the event name, without a trailing space.
  EXPECT_EQ(FormatLine(0, Level::kError, "x", {}), "1970-01-01T00:00:00.000Z error x");
}

TEST_F(LogTest, ValuesThatCouldBeMisreadAreQuoted) {
  struct Case {
    // A std::string and not a const char*, so that the case with a NUL in the middle keeps all
    // five of its bytes.
    std::string value;
    const char* written;
  };
  const Case cases[] = {
      {"plain/path.dat", "plain/path.dat"},
      {"two words", "\"two words\""},
      {"", "\"\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 passes as it is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLine(0, Level::kInfo, "e", {{"v", c.value}}),
              "1970-01-01T00:00:00.000Z info e v=" + std::string(c.written))
        << c.value;
  }
}

TEST_F(LogTest, AFileIsAppendedToOneLinePerEvent) {
  const std::string path = dir_.Sub("quorbel.log");
  // The line already there shows that opening the log appends and does not truncate.
  test_support::WriteAll(path, {'o', 'l', 'd', '\n'});
  ConfigureForTesting(path.c_str());
  ASSERT_TRUE(Enabled());
  Write(Level::kInfo, "first", {{"n", 1}});
  Write(Level::kWarning, "second", {{"why", "no space"}});
  // The log is still open here, so finding the lines also shows that Write leaves nothing waiting
  // in a buffer when it returns.
  const std::vector<std::string> lines = Lines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "old");
  const std::regex time("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z ");
  EXPECT_TRUE(std::regex_search(lines[1], time)) << lines[1];
  // The time takes 24 characters and the space after it one, so the text that does not depend on
  // the clock starts at 25.
  EXPECT_EQ(lines[1].substr(25), "info first n=1");
  EXPECT_EQ(lines[2].substr(25), "warn second why=\"no space\"");
}

TEST_F(LogTest, OffWritesNothingAndAnUnopenablePathLeavesItOff) {
  const std::string path = dir_.Sub("quorbel.log");
  ConfigureForTesting(path.c_str());
  ConfigureForTesting(nullptr);
  EXPECT_FALSE(Enabled());
  Write(Level::kError, "dropped", {});
  EXPECT_TRUE(Lines(path).empty());

  ConfigureForTesting("");
  EXPECT_FALSE(Enabled());
  // A directory cannot be opened for writing by any user, root included, so this failure does not
  // depend on permissions.
  ASSERT_TRUE(std::filesystem::create_directory(dir_.Sub("a-directory")));
  // The complaint is written while the log is being configured, so the capture has to start before
  // that call.
  testing::internal::CaptureStderr();
  ConfigureForTesting(dir_.Sub("a-directory").c_str());
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(Enabled());
  EXPECT_NE(said.find("cannot open the log file " + dir_.Sub("a-directory")), std::string::npos)
      << said;
}

TEST_F(LogTest, StderrTakesTheLines) {
  ConfigureForTesting("stderr");
  ASSERT_TRUE(Enabled());
  testing::internal::CaptureStderr();
  Write(Level::kInfo, "to_stderr", {{"k", "v"}});
  const std::string said = testing::internal::GetCapturedStderr();
  // substr throws when its start lies past the end, so a short capture must stop the test here.
  ASSERT_GE(said.size(), 25u);
  EXPECT_EQ(said.substr(25), "info to_stderr k=v\n");
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  const std::string path = dir_.Sub("threads.log");
  ConfigureForTesting(path.c_str());
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long enough that a line cut by another thread's could not pass for whole.
      const std::string padding(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        // Thread 0 pads with 'a' and thread 7 with 'h'. The pattern below accepts one digit and
        // the letters a to h, so raising kThreads above 8 means changing it too.
        Write(Level::kInfo, "line", {{"thread", t}, {"index", i}, {"pad", padding}});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> lines = Lines(path);
  // 8 threads of 300 lines make 2400. A lost line or a torn one changes the count or fails the
  // pattern.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // The third group takes one letter and \3{199} demands the same letter 199 times more, which
  // makes the 200 characters of padding.
  const std::regex whole("^\\S+ info line thread=(\\d) index=(\\d+) pad=([a-h])\\3{199}$");
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(m[3].str()[0], 'a' + t);
    // insert reports false for a pair seen before, so 2400 lines must carry 2400 different pairs
    // of thread and index.
    EXPECT_TRUE(seen.insert({t, std::stoi(m[2])}).second);
  }
}

}  // namespace
}  // namespace quorbel::log
