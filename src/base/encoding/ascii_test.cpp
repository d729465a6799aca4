#include "base/encoding/ascii.h"

#include <gtest/gtest.h>

namespace qb::encoding {
namespace {

TEST(ASCII, FoldsOnlyLetters) {
  EXPECT_EQ(ToLowerASCII("S-1-5-18 AbZ@[`{"), "s-1-5-18 abz@[`{");
  EXPECT_EQ(ToUpperASCII("s-1-22-1-1000 aBz@[`{"), "S-1-22-1-1000 ABZ@[`{");
  // Non-ASCII bytes pass through untouched (no Unicode folding of É or é).
  EXPECT_EQ(ToLowerASCII("\xc3\x89t\xc3\xa9"), "\xc3\x89t\xc3\xa9");
  EXPECT_EQ(ToUpperASCII("\xc3\xa9"), "\xc3\xa9");
}

TEST(ASCII, EqualFold) {
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("abc", "abcd"));
  EXPECT_FALSE(EqualFoldASCII("@", "`"));  // 0x40 and 0x60 differ by the case bit but are not letters
  EXPECT_FALSE(EqualFoldASCII("[", "{"));
  EXPECT_FALSE(EqualFoldASCII("\xc3\x89", "\xc3\xa9"));
}

}  // namespace
}  // namespace qb::encoding
