// Library: loads libquorbel.so by path with messages that say what went wrong, and
// creates and destroys the module with this header's interface version.
#include <gtest/gtest.h>

#include "quorbel/host/library.h"

namespace {

using quorbel::host::Library;
using quorbel::host::LibraryFileName;

// Drives Library through loading, choosing among candidates, and creating and destroying modules,
// checking the error text along with the result. Open or OpenFirst has to succeed before
// CreateModule can give a module, and that module has to be destroyed before the next can be
// created. A failed load leaves the object not open, with the reason in the caller's string.
TEST(Library, MissingFileSaysWhichPathAndWhy) {
  Library library;
  std::string error;
  EXPECT_FALSE(library.Open("/nonexistent/libquorbel.so", &error));
  EXPECT_FALSE(library.IsOpen());
  // rfind with position 0 matches only at the start, so this is a prefix test; the remaining text
  // is searched for a fragment.
  EXPECT_EQ(error.rfind("cannot load /nonexistent/libquorbel.so: ", 0), 0u) << error;
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST(Library, ALibraryWithoutTheEntryPointsIsRefusedAndUnloaded) {
  Library library;
  std::string error;
  // The math library loads without trouble, so this gets past loading and fails on the entry
  // points instead.
  EXPECT_FALSE(library.Open("libm.so.6", &error));
  EXPECT_FALSE(library.IsOpen());
  EXPECT_EQ(error, "libm.so.6 is not a quorbel library (CreateModule or DestroyModule missing)");
  EXPECT_EQ(library.create_module(), nullptr);
}

TEST(Library, OpenFirstKeepsTheFirstThatLoadsAndListsEveryFailure) {
  Library library;
  std::string error;
  // The candidates fail in different ways, one at loading and one for its missing entry points,
  // before the third is kept.
  EXPECT_TRUE(library.OpenFirst({"/nonexistent/a.so", "libm.so.6", QUORBEL_LIBRARY_PATH}, &error));
  EXPECT_EQ(library.path(), QUORBEL_LIBRARY_PATH);
  EXPECT_NE(library.create_module(), nullptr);
  EXPECT_NE(library.destroy_module(), nullptr);

  Library none;
  EXPECT_FALSE(none.OpenFirst({"/nonexistent/a.so", "libm.so.6"}, &error));
  const std::string opening = std::string(LibraryFileName()) +
                              " not found; tried:\n  cannot load /nonexistent/a.so: ";
  // The message opens with a heading, then gives each failure its own line indented by two spaces,
  // in the order tried.
  EXPECT_EQ(error.rfind(opening, 0), 0u) << error;
  EXPECT_NE(error.find("\n  libm.so.6 is not a quorbel library"), std::string::npos) << error;
}

TEST(Library, OneModuleAtATime) {
  Library library;
  std::string error;
  ASSERT_TRUE(library.Open(QUORBEL_LIBRARY_PATH, &error)) << error;
  IQuorbel* module = library.CreateModule(&error);
  ASSERT_NE(module, nullptr) << error;
  EXPECT_EQ(library.CreateModule(&error), nullptr);
  EXPECT_NE(error.find("refused to create a module"), std::string::npos) << error;
  EXPECT_TRUE(library.DestroyModule(module));
  // The pointer is stale by now, and a second destroy has to report false.
  EXPECT_FALSE(library.DestroyModule(module));
  // A fresh module after the first is gone.
  module = library.CreateModule(&error);
  ASSERT_NE(module, nullptr) << error;
  EXPECT_TRUE(library.DestroyModule(module));
}

TEST(Library, NothingLoadedCreatesNothing) {
  Library library;
  std::string error;
  EXPECT_EQ(library.CreateModule(&error), nullptr);
  EXPECT_EQ(error, "no library is loaded");
  EXPECT_FALSE(library.DestroyModule(nullptr));
}

}  // namespace
