// QUORBEL_LOG as a host's developer sets it: read at the log's first use, in a process
// of its own (this program), the file opened once and appended to.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "log/log.h"
#include "support/test_support.h"

namespace {

TEST(LogEnvironment, TheVariableNamesTheFileAtFirstUse) {
  test_support::TempDir dir("qb-log-env");
  const std::string path = dir.Sub("host.log");
  ASSERT_EQ(::setenv("QUORBEL_LOG", path.c_str(), 1), 0);
  EXPECT_TRUE(quorbel::log::Enabled());
  // Read once: changing the variable later changes nothing.
  ASSERT_EQ(::setenv("QUORBEL_LOG", dir.Sub("other.log").c_str(), 1), 0);
  quorbel::log::Write(quorbel::log::Level::kInfo, "hello", {{"n", 1}});
  quorbel::log::Write(quorbel::log::Level::kInfo, "again", {});
  std::ifstream in(path);
  std::string first, second;
  ASSERT_TRUE(std::getline(in, first));
  ASSERT_TRUE(std::getline(in, second));
  EXPECT_EQ(first.substr(25), "info hello n=1");
  EXPECT_EQ(second.substr(25), "info again");
  EXPECT_FALSE(test_support::Exists(dir.Sub("other.log")));
  quorbel::log::ConfigureForTesting(nullptr);
}

}  // namespace
