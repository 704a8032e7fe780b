// Status: the code of each of the library's reasons, the names, and ToString.
#include "quorbel/host/status.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using quorbel::host::Status;
using Code = Status::Code;

// Checks a table of reasons against code and name, then walks the whole range of codes for
// repeated names. A reason the table of codes does not know, such as 9999, falls back to kIOError.
TEST(Status, EachReasonOfTheLibraryHasItsOwnCode) {
  struct Case {
    std::uint32_t reason;
    Code code;
    const char* name;
  };
  const Case cases[] = {
      {FAILURE_NOT_FOUND, Code::kNotFound, "NotFound"},
      {FAILURE_REFUSED, Code::kRefused, "Refused"},
      {FAILURE_NO_SPACE, Code::kNoSpace, "NoSpace"},
      {FAILURE_PERMISSION, Code::kPermission, "Permission"},
      {FAILURE_IO_ERROR, Code::kIOError, "IOError"},
      {FAILURE_OUT_OF_MEMORY, Code::kOutOfMemory, "OutOfMemory"},
      {FAILURE_TOO_LARGE, Code::kTooLarge, "TooLarge"},
      {FAILURE_IN_USE, Code::kInUse, "InUse"},
      {FAILURE_NOT_REGULAR_FILE, Code::kNotRegularFile, "NotRegularFile"},
      {FAILURE_UNUSABLE, Code::kUnusable, "Unusable"},
      {FAILURE_NOT_PRESENT, Code::kNotPresent, "NotPresent"},
      {FAILURE_NO_DESCRIPTORS, Code::kNoDescriptors, "NoDescriptors"},
      {9999, Code::kIOError, "IOError"},  // a reason of a later library
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Status::CodeOfReason(c.reason), c.code) << c.reason;
    EXPECT_STREQ(Status::CodeName(c.code), c.name);
  }
  std::set<std::string> names;
  // Counts up from 0 to kLibrary, so a code placed after kLibrary would go unchecked unless this
  // bound moves with it. insert reports false in second when a name is already in the set.
  for (int code = 0; code <= static_cast<int>(Code::kLibrary); ++code) {
    EXPECT_TRUE(names.insert(Status::CodeName(static_cast<Code>(code))).second) << code;
  }
}

// The code is derived from the reason, while the OS error and the message are carried over
// unchanged. ToString then puts the code's name and a colon before the message.
TEST(Status, AFailureRecordBecomesItsStatus) {
  CFailureEvent failure;
  failure.reason = FAILURE_NO_SPACE;
  failure.os_error = 28;
  failure.message =
      "write 00: the data file could not be written (/c/00.dat): No space left on device";
  const Status s = Status::FromFailure(failure);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.code(), Code::kNoSpace);
  EXPECT_EQ(s.os_error(), 28u);
  EXPECT_EQ(s.ToString(), "NoSpace: " + failure.message);
}

TEST(Status, OkAndAnErrorWithoutAMessage) {
  EXPECT_TRUE(Status().ok());
  EXPECT_EQ(Status::OK().ToString(), "OK");
  const Status s = Status::Error(Code::kTimedOut, "");
  EXPECT_FALSE(s.ok());
  // With an empty message ToString gives the bare name, without a trailing colon and space.
  EXPECT_EQ(s.ToString(), "TimedOut");
  EXPECT_EQ(s.os_error(), 0u);
}

}  // namespace
