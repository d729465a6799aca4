#include "base/encoding/utf8.h"

#include <gtest/gtest.h>

namespace qb::encoding {
namespace {

TEST(UTF8, DecodesBoundaries) {
  struct Case {
    std::string_view bytes;
    char32_t rune;
  } cases[] = {
      {"\x00", 0x0},          {"\x7f", 0x7F},         {"\xc2\x80", 0x80},
      {"\xdf\xbf", 0x7FF},    {"\xe0\xa0\x80", 0x800}, {"\xed\x9f\xbf", 0xD7FF},
      {"\xee\x80\x80", 0xE000}, {"\xef\xbf\xbd", 0xFFFD}, {"\xef\xbf\xbf", 0xFFFF},
      {"\xf0\x90\x80\x80", 0x10000}, {"\xf4\x8f\xbf\xbf", 0x10FFFF},
  };
  for (const auto& c : cases) {
    std::string_view bytes = c.bytes.empty() ? std::string_view("\0", 1) : c.bytes;
    SCOPED_TRACE(static_cast<unsigned>(c.rune));
    DecodedRune d = DecodeRune(bytes);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, bytes.size());
    EXPECT_TRUE(ValidUTF8(bytes));
    std::string back;
    AppendUTF8(back, c.rune);
    EXPECT_EQ(back, bytes);
  }
}

// The forms Go refuses: each is reported as U+FFFD of width 1.
TEST(UTF8, RefusesInvalidSequences) {
  for (std::string_view bad : {
           "\x80",              // lone continuation
           "\xbf",
           "\xc0\x80",          // overlong NUL
           "\xc1\xbf",          // overlong
           "\xe0\x80\x80",      // overlong 3-byte
           "\xe0\x9f\xbf",
           "\xf0\x80\x80\x80",  // overlong 4-byte
           "\xf0\x8f\xbf\xbf",
           "\xed\xa0\x80",      // surrogate U+D800
           "\xed\xbf\xbf",      // surrogate U+DFFF
           "\xf4\x90\x80\x80",  // U+110000
           "\xf5\x80\x80\x80",
           "\xff",
           "\xc2",              // truncated
           "\xe2\x82",
           "\xf0\x9f\x98",
           "\xe2\x28\xa1",      // bad continuation
       }) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    DecodedRune d = DecodeRune(bad);
    EXPECT_EQ(d.rune, kReplacementChar);
    EXPECT_EQ(d.size, 1u);
    EXPECT_FALSE(ValidUTF8(bad));
    EXPECT_FALSE(ValidUTF8(std::string("ok") + std::string(bad) + "ok"));
    auto r = DecodeUTF8(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrInvalidUTF8));
  }
  EXPECT_EQ(DecodeRune("").size, 0u);
  EXPECT_EQ(DecodeUTF8("ab\xff").error().Message(), "invalid UTF-8 at byte offset 2");
}

TEST(UTF8, CountsAndDecodesCodePoints) {
  std::string_view s = "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";  // a é 中 😀
  EXPECT_EQ(CountCodePoints(s), 4u);
  EXPECT_EQ(DecodeUTF8(s).value(), U"a\u00e9\u4e2d\U0001F600");
  EXPECT_EQ(EncodeUTF8(U"a\u00e9\u4e2d\U0001F600"), s);
  // Invalid bytes count one each, as Go counts them.
  EXPECT_EQ(CountCodePoints("a\xff\xfe" "b"), 4u);
  EXPECT_EQ(CountCodePoints("\xe2\x82"), 2u);
  EXPECT_EQ(CountCodePoints(""), 0u);
}

// ASCII runs are skipped eight bytes at a time; what follows one must be
// seen wherever it falls in such a word.
TEST(UTF8, SkipsASCIIRunsAtEveryOffset) {
  for (std::size_t before = 0; before < 18; ++before) {
    const std::string head(before, 'a'), tail(11, 'b');
    EXPECT_EQ(ASCIIPrefix(head + "\xc3\xa9" + tail), before);
    EXPECT_EQ(ASCIIPrefix(head), before);
    EXPECT_EQ(CountCodePoints(head + "\xc3\xa9" + tail), before + 12);
    EXPECT_EQ(CountCodePoints(head + "\xff" + tail), before + 12);
    EXPECT_TRUE(ValidUTF8(head + "\xe4\xb8\xad" + tail));
    EXPECT_FALSE(ValidUTF8(head + "\xe4\xb8" + tail));
    EXPECT_FALSE(ValidUTF8(head + "\x80"));
  }
}

TEST(UTF8, EncodesUnencodableAsReplacement) {
  EXPECT_EQ(EncodeUTF8(std::u32string{0xD800, 0xDFFF, 0x110000}), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(UTF8, ControlClasses) {
  struct Case {
    char32_t r;
    bool c0, del, c1, bidi;
  } cases[] = {
      {0x00, true, false, false, false},   {0x09, true, false, false, false},
      {0x1F, true, false, false, false},   {0x20, false, false, false, false},
      {0x7E, false, false, false, false},  {0x7F, false, true, false, false},
      {0x80, false, false, true, false},   {0x85, false, false, true, false},
      {0x9F, false, false, true, false},   {0xA0, false, false, false, false},
      {0x2029, false, false, false, false}, {0x202A, false, false, false, true},
      {0x202E, false, false, false, true}, {0x202F, false, false, false, false},
      {0x2065, false, false, false, false}, {0x2066, false, false, false, true},
      {0x2069, false, false, false, true}, {0x206A, false, false, false, false},
      {0x200E, false, false, false, false},  // LRM is a format character, not a control here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.r));
    EXPECT_EQ(IsC0Control(c.r), c.c0);
    EXPECT_EQ(IsDEL(c.r), c.del);
    EXPECT_EQ(IsC1Control(c.r), c.c1);
    EXPECT_EQ(IsBidiControl(c.r), c.bidi);
    EXPECT_EQ(IsControl(c.r), c.c0 || c.del || c.c1);
  }
}

TEST(UTF8, FindsControlsByClass) {
  std::string_view s = "name\xe2\x80\xae" "exe\x7f\xc2\x85\t";  // U+202E at 4, DEL at 10, NEL at 11, TAB at 13
  EXPECT_EQ(FindControl(s, kBidi), 4u);
  EXPECT_EQ(FindControl(s, kDEL), 10u);
  EXPECT_EQ(FindControl(s, kC1), 11u);
  EXPECT_EQ(FindControl(s, kC0), 13u);
  EXPECT_EQ(FindControl(s, kAllControls), 10u);
  EXPECT_EQ(FindControl(s, kControlsAndBidi), 4u);
  EXPECT_FALSE(ContainsControl("plain text \xe4\xb8\xad", kControlsAndBidi));
  // A raw 0x85 byte is invalid UTF-8, not the C1 control U+0085.
  EXPECT_FALSE(ContainsControl("a\x85", kC1));
  EXPECT_EQ(FindControl("\xff\x01", kC0), 1u);
}

TEST(UTF8, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  S-1-22-1-1000 \n", "S-1-22-1-1000"},
      {"\xc2\xa0" "a b\xe3\x80\x80", "a b"},  // NBSP, ideographic space
      {"\xe2\x80\x8a" "x" "\xe2\x80\xa8", "x"},    // hair space, line separator
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},           // zero width space is not white space
      {" \x85 ", "\x85"},                          // a raw 0x85 byte is invalid, not NEL
      {"\xc2\x85x\xc2\x85", "x"},                  // the encoded NEL is
      {"x \xe3\x80", "x \xe3\x80"},                 // a truncated tail stays
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  EXPECT_TRUE(IsSpace(U'\u2000'));
  EXPECT_FALSE(IsSpace(U'\u200B'));
}

}  // namespace
}  // namespace qb::encoding
