// The log lines of the worker (QUORBEL_LOG): a failed request, an eviction, a check
// verdict, a failed periodic save and a refusal of a read-only data file each write one
// line with their fields, whatever interface the module speaks.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "center_test_util.h"
#include "log/log.h"
#include "support/io_log.h"

namespace center_test {
namespace {

class LogLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    quorbel::log::ConfigureForTesting(log_path_.c_str());
  }
  void TearDown() override { quorbel::log::ConfigureForTesting(nullptr); }

  // The lines so far, without their time.
  std::vector<std::string> Lines() {
    std::ifstream in(log_path_, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(std::regex_search(line, std::regex("^\\d{4}-\\d\\d-\\d\\dT[0-9:.]{12}Z ")))
          << line;
      lines.push_back(line.size() > 25 ? line.substr(25) : line);
    }
    return lines;
  }

  // The lines of one event, in order.
  std::vector<std::string> LinesOf(const std::string& event) {
    std::vector<std::string> found;
    for (const std::string& line : Lines()) {
      const std::size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      if (line.compare(space + 1, event.size() + 1, event + " ") == 0) found.push_back(line);
    }
    return found;
  }

  TempDir dir_{"qb-log-lines"};
  TempDir log_dir_{"qb-log-file"};
  const std::string log_path_ = log_dir_.Sub("quorbel.log");
};

TEST_F(LogLinesTest, AFailedRequestNamesItsOperationKeyIdAndReason) {
  TestCenter center;
  RecordingSink sink;
  ASSERT_TRUE(center.Startup(dir_.path(), 600, &sink));
  const FileHash key = KeyFromSeed(9);
  center.Post(MakeRead(key, 0, 10, 41));
  center.Post(MakeClose(key, 42));
  ASSERT_TRUE(sink.WaitForCount(2));
  center.Shutdown();
  const std::string hex = Stem(key);
  // The path as a quoted value writes it: a backslash (Windows' separator) doubled.
  std::string path;
  for (char c : dir_.path() + quorbel::platform::kPathSeparator + hex + ".info") {
    if (c == '\\') path += '\\';
    path += c;
  }
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // No such file: errno's ENOENT and Windows' ERROR_FILE_NOT_FOUND are both 2.
  EXPECT_EQ(lines[0], "warn request_failed op=read key=" + hex +
                          " id=41 reason=not_found os_error=2 message=\"read " + hex +
                          ": nothing is stored under the key (" + path +
                          "): No such file or directory\"");
  EXPECT_EQ(lines[1], "warn request_failed op=close key=" + hex +
                          " id=42 reason=not_found os_error=0 message=\"close " + hex +
                          ": the file is not open\"");
}

TEST_F(LogLinesTest, AnEvictionNamesTheFileItsSizeLastUseLimitAndTotals) {
  TestCenter center;
  const FileHash key = KeyWithFirstByte(3);
  WriteStoredFile(dir_.path(), {key, 3000, 1024, 1, 1234});
  std::unique_ptr<quorbel::CCacheFile> file = quorbel::CCacheFile::OpenExisting(dir_.path(), key);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(center.AddFile(file));
  center.SetSizeLimitMegabytes(0);
  center.EnforceSizeLimit();
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "info evicted key=" + Stem(key) +
                          " size=3000 last_use=1234 limit=0 total_before=3000 total_after=0");
}

TEST_F(LogLinesTest, EachCheckGivesItsVerdict) {
  TestCenter center;
  RecordingSink sink;
  ASSERT_TRUE(center.Startup(dir_.path(), 600, &sink));
  const Bytes content = Pattern(2048, 5);
  const FileHash key = ExpectedKey(content, 2048);
  center.Post(MakeCreate(key, 2048, 1024, 2, 1));
  center.Post(MakeWrite(key, 0, Bytes(1024, 0), 2));  // wrong bytes in piece 0
  center.Post(MakeWrite(key, 1024, Bytes(content.begin() + 1024, content.end()), 3));
  center.Post(MakeWrite(key, 0, Bytes(content.begin(), content.begin() + 1024), 4));
  ASSERT_TRUE(sink.WaitForCount(5));  // four answers and the completion
  center.Shutdown();
  const std::string hex = Stem(key);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The check runs on the center's pool: its threads and its time are the run's own.
  const std::regex mismatch("warn check key=" + hex + " verdict=mismatch bytes=2048 ms=\\d+ threads=[1-9]\\d*");
  const std::regex match("info check key=" + hex + " verdict=match bytes=2048 ms=\\d+ threads=[1-9]\\d*");
  EXPECT_TRUE(std::regex_match(lines[0], mismatch)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], match)) << lines[1];
}

// The OS's errors the seam leaves behind, as each platform reports them.
#if defined(_WIN32)
constexpr int kOsNoSpace = 112;      // ERROR_DISK_FULL
constexpr int kOsAccessDenied = 5;   // ERROR_ACCESS_DENIED
#else
constexpr int kOsNoSpace = ENOSPC;
constexpr int kOsAccessDenied = EACCES;
#endif

TEST_F(LogLinesTest, AFailedPeriodicSaveIsToldWithWhenItIsTriedAgain) {
  SetEnvironment("QUORBEL_SAVE_SECONDS", "1");
  test_support::IoLog io;
  TestCenter center;
  RecordingSink sink;
  ASSERT_TRUE(center.Startup(dir_.path(), 600, &sink));
  SetEnvironment("QUORBEL_SAVE_SECONDS", nullptr);
  const FileHash key = KeyFromSeed(12);
  center.Post(MakeCreate(key, 8192, 4096, 1, 1));
  ASSERT_TRUE(sink.WaitForCount(1));
  // The first periodic save's rename fails on a full disk; the next one, an interval
  // on, stores the piece. The saves are seen by their renames, not by reading the info
  // file meanwhile: on Windows a reader's open file keeps a rename from replacing it.
  using Op = test_support::io_faults::Op;
  const auto info_renames = [&] {
    return io.Count([](const test_support::IoRecord& r) {
      return r.op == Op::kRename && test_support::HasSuffix(r.new_name, ".info");
    });
  };
  const std::size_t renamed_before = info_renames();
  io.FailNext(Op::kRename, kOsNoSpace);
  center.Post(MakeWrite(key, 0, Pattern(4096, 12), 2));
  ASSERT_TRUE(sink.WaitForCount(2));
  // Saves come a second apart; the bound is generous for a loaded host.
  ASSERT_TRUE(
      Eventually([&] { return info_renames() > renamed_before; }, std::chrono::seconds(30)));
  center.Shutdown();
  const Bytes have = StoredHaveBytes(dir_.path(), key);
  ASSERT_FALSE(have.empty());
  EXPECT_EQ(have[0] & 1, 1);
  const std::string hex = Stem(key);
  const std::vector<std::string> lines = LinesOf("save_failed");
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(Lines());
  const std::regex expected("warn save_failed key=" + hex +
                            " periodic=true reason=no_space os_error=" +
                            std::to_string(kOsNoSpace) + " retry_in_ms=1000 message=\"save " +
                            hex + ": [^\"]*\\.info\\): " +
                            quorbel::platform::OsErrorText(kOsNoSpace) + "\"");
  EXPECT_TRUE(std::regex_match(lines[0], expected)) << lines[0];
}

TEST_F(LogLinesTest, ARefusedDataFileIsToldAsARefusalOfAReadOnlyFile) {
  test_support::IoLog io;
  TestCenter center;
  RecordingSink sink;
  ASSERT_TRUE(center.Startup(dir_.path(), 600, &sink));
  const FileHash key = KeyFromSeed(13);
  io.RefuseOpens(".dat", quorbel::platform::OpenError::kAccessDenied, -1, kOsAccessDenied);
  center.Post(MakeCreate(key, 8192, 4096, 1, 1));
  ASSERT_TRUE(sink.WaitForCount(1));
  center.Shutdown();
  const std::string hex = Stem(key);
  const std::vector<std::string> refused = LinesOf("read_only_refused");
  ASSERT_EQ(refused.size(), 1u);
  const std::regex expected("warn read_only_refused key=" + hex + " path=\"?[^ ]*" + hex +
                            "\\.dat\"? os_error=" + std::to_string(kOsAccessDenied) +
                            " os_text=\"" + quorbel::platform::OsErrorText(kOsAccessDenied) + "\"");
  EXPECT_TRUE(std::regex_match(refused[0], expected)) << refused[0];
  const std::vector<std::string> failed = LinesOf("request_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("op=open key=" + hex + " id=1 reason=permission os_error=" +
                           std::to_string(kOsAccessDenied) + " "),
            std::string::npos)
      << failed[0];
}

}  // namespace
}  // namespace center_test
