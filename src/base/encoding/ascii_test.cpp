#include "base/encoding/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(ASCII, HashFoldFollowsEqualFold) {
  // Pairs of every length around the eight-byte words the hash reads, with
  // the bytes next to the letters (@ [ ` {) and non-ASCII bytes whose low
  // seven bits are letters (0xC1 is 'A' | 0x80).
  struct pair {
    std::string a, b;
  };
  std::vector<pair> cases = {{"", ""}, {"A", "a"}, {"Save/World.SAV", "save/world.sav"}, {"\xc1", "\xc1"}};
  const std::string upper = "AZ@[`{Q\xc1\xdaMixedCase/Path_0123456789";
  for (std::size_t n = 1; n <= upper.size(); ++n) cases.push_back({upper.substr(0, n), ToLowerASCII(upper.substr(0, n))});
  for (const auto& c : cases) {
    ASSERT_TRUE(EqualFoldASCII(c.a, c.b)) << c.a;
    EXPECT_EQ(HashFoldASCII(c.a), HashFoldASCII(c.b)) << c.a;
  }
  // Texts that differ after folding: each byte of a word matters, non-letters
  // next to the letters do not fold, and a trailing NUL is not the end.
  const std::vector<pair> differ = {{"@", "`"}, {"[", "{"}, {"\xc1", "\xe1"}, {"abc", "abc" + std::string(1, '\0')},
                                    {"abcdefgh", "abcdefgi"}, {"abcdefghi", "abcdefghj"}, {"a", "b"}, {"", std::string(1, '\0')}};
  for (const auto& d : differ) {
    ASSERT_FALSE(EqualFoldASCII(d.a, d.b)) << d.a;
    EXPECT_NE(HashFoldASCII(d.a), HashFoldASCII(d.b)) << d.a;
  }
}

}  // namespace
}  // namespace qb::encoding
