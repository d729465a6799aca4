/*
 * Checks that PlanEnablement changes nothing but the managed digits, reports their byte offsets
 * and refuses doubtful lists as a whole. A separate test covers which outputs of Lua rules are
 * excluded.
 */
#include <gtest/gtest.h>

#include "modmanager/nativeformat/nativeformat.h"

namespace qb::modmanager::nativeformat {
namespace {

TEST(Enablement, PatchesOnlyTheDigits) {
  Result<EnablementPatch> p = PlanEnablement("Foo : 0\nBar:1\n", {{"Foo", true}});
  ASSERT_TRUE(p);
  // Digests computed with sha256sum.
  EXPECT_EQ(p->BeforeSHA256.String(), "ae981dbae162959d39a74de53f10359f1acd78b21833e4a615aa00002f058b47");
  EXPECT_EQ(p->AfterSHA256.String(), "aa1ac2081f284112d73d0bdc2be124e1b370aaf88f19deef145ca06d8ff46747");
  EXPECT_EQ(p->Bytes, "Foo : 1\nBar:1\n");
  // In "Foo : 0" the name takes bytes 0 to 2 and the colon is byte 4, which puts the digit at 6.
  EXPECT_EQ(p->Changes, (std::vector<ValueChange>{{6, '0', '1'}}));
}

TEST(Enablement, LineFormsAndEndings) {
  struct Case {
    std::string file;
    std::vector<Enablement> desired;
    std::string want;                      // patched bytes
    std::vector<std::size_t> offsets;
  };
  // In the CRLF case Bar is desired first, yet the offsets come out as 4 and 11, because changes
  // follow the file. The literals with a byte order mark are split since the "F" of "Foo" would
  // otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"\t\tFoo \t: 1 ; keep me\n", {{"Foo", false}}, "\t\tFoo \t: 0 ; keep me\n", {9}},
      {"Foo:0\r\nBar:0\r\n", {{"Bar", true}, {"Foo", false}}, "Foo:0\r\nBar:1\r\n", {4, 11}},
      {"\xEF\xBB\xBF" "Foo:0", {{"Foo", true}}, "\xEF\xBB\xBF" "Foo:1", {7}},
      {"; comment\n\nOther=2\nbad line :\nFoo:1", {{"Foo", true}}, "; comment\n\nOther=2\nbad line :\nFoo:1", {34}},
      {"Foo:1\n", {}, "Foo:1\n", {}},
  };
  for (const Case& c : cases) {
    Result<EnablementPatch> p = PlanEnablement(c.file, c.desired);
    ASSERT_TRUE(p) << c.file;
    EXPECT_EQ(p->Bytes, c.want);
    std::vector<std::size_t> offsets;
    for (const ValueChange& v : p->Changes) offsets.push_back(v.Offset);
    EXPECT_EQ(offsets, c.offsets) << c.file;
    // With nothing desired the bytes are unchanged, so both digests must agree.
    if (c.desired.empty()) EXPECT_EQ(p->BeforeSHA256, p->AfterSHA256);
  }
}

TEST(Enablement, Refusals) {
  // The text with a NUL is built with an explicit length of 7; without it the string would end
  // before the NUL and be accepted.
  const std::pair<std::string, std::vector<Enablement>> cases[] = {
      {"", {}},
      {std::string(65537, 'a'), {}},
      {std::string("Foo:1\n\0", 7), {}},
      {"foo:1\n", {{"Foo", true}}},              // other letter case
      {"Foo:1\nFoo:0\n", {{"Foo", true}}},       // twice
      {"Bar:1\n", {{"Foo", true}}},              // missing
      {"Foo:2\n", {{"Foo", true}}},
      {"Foo 1\n", {{"Foo", true}}},
      {"Foo:1 x\n", {{"Foo", true}}},
      {"Bar:1\rx\nFoo:1\n", {{"Foo", true}}},    // lone CR in an unmanaged line
      {"Foo:1\r", {{"Foo", true}}},              // CR as the last byte
      {"Foo:1\n", {{"Foo", true}, {"FOO", false}}},
      {"Foo:1\n", {{"Fo-o", true}}},
      {"\xFF", {}},
  };
  for (const auto& [file, desired] : cases) {
    Result<EnablementPatch> p = PlanEnablement(file, desired);
    // Only the first 20 bytes are printed, which keeps the 65537-byte case readable.
    EXPECT_FALSE(p) << file.substr(0, 20);
    if (!p) EXPECT_TRUE(Is(p.error(), domain::ErrInvalidValue));
  }
  // The largest accepted size, the counterpart of the refused 65537 bytes. The content need not
  // look like a list, as unmanaged lines are not judged by shape.
  EXPECT_TRUE(PlanEnablement(std::string(65536, 'a'), {}));
  std::vector<Enablement> many;
  for (int i = 0; i < 65; ++i) many.push_back({"M" + std::to_string(i), true});
  EXPECT_FALSE(PlanEnablement("x", many));
  // An unmanaged line of another shape stays, even "2".
  EXPECT_TRUE(PlanEnablement("Bar:2\nFoo:1\n", {{"Foo", true}}));
}

TEST(Enablement, LuaEnabledTxt) {
  const std::string prefix = "game/Mods/NativeMods/UE4SS/Mods/Foo";
  // Blanks around the prefix and one trailing slash are dropped before comparing, and the file
  // name matches in any letter case.
  EXPECT_TRUE(IsExcludedNativeRuleOutput("Lua", " " + prefix + "/ ", prefix + "/ENABLED.TXT"));
  EXPECT_FALSE(IsExcludedNativeRuleOutput("Lua", prefix, prefix + "/Scripts/enabled.txt"));
  EXPECT_FALSE(IsExcludedNativeRuleOutput("UE4SS", prefix, prefix + "/enabled.txt"));
  // An empty prefix excludes nothing, although the path would otherwise fit.
  EXPECT_FALSE(IsExcludedNativeRuleOutput("Lua", "", "/enabled.txt"));
  EXPECT_FALSE(IsExcludedNativeRuleOutput("Lua", prefix, prefix + "x/enabled.txt"));
}

}  // namespace
}  // namespace qb::modmanager::nativeformat
