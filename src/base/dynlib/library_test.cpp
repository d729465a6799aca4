#include "base/dynlib/library.h"

#include <gtest/gtest.h>

namespace qb::dynlib {
namespace {

TEST(Library, BindsAFunctionOfALoadedLibrary) {
  auto lib = Library::Open("libm.so.6");
  ASSERT_TRUE(lib) << lib.error().Message();
  double (*cosine)(double) = nullptr;
  ASSERT_FALSE(lib->Bind(cosine, "cos"));
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
}

// A caller that cannot have its library refuses with an error naming the
// library, the function where one is missing, and the loader's reason.
TEST(Library, MissingLibraryOrFunctionIsAnErrorNamingIt) {
  auto absent = Library::Open("libqb-never-installed.so.1");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(Is(absent.error(), ErrLibraryUnavailable));
  EXPECT_NE(absent.error().Message().find("libqb-never-installed.so.1"), std::string::npos)
      << absent.error().Message();

  auto lib = Library::Open("libm.so.6");
  ASSERT_TRUE(lib);
  void (*missing)() = nullptr;
  Error err = lib->Bind(missing, "qb_no_such_function");
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrLibraryUnavailable));
  EXPECT_NE(err.Message().find("libm.so.6"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("qb_no_such_function"), std::string::npos) << err.Message();
  EXPECT_EQ(missing, nullptr);
}

}  // namespace
}  // namespace qb::dynlib
