#include "base/unicode/unicode.h"

#include <gtest/gtest.h>

namespace qb::unicode {
namespace {

TEST(UnicodeTest, NormalizationFormC) {
  struct Case {
    std::string_view in;
    bool is_nfc;
    std::string_view nfc;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"caf\u00e9", true, "caf\u00e9"},                            // é precomposed
      {"cafe\u0301", false, "caf\u00e9"},                          // e + combining acute
      {"\u1112\u1161\u11ab", false, "\ud55c"},                     // Hangul jamo compose to 한
      {"\ud55c\uad6d", true, "\ud55c\uad6d"},                      // 한국
      {"\u212a", false, "K"},                                      // Kelvin sign is a singleton
      {"\u212b", false, "\u00c5"},                                 // Angstrom sign
      {"a\u0302\u0323", false, "\u1ead"},                          // marks reordered, then composed
      {"\u0130", true, "\u0130"},                                  // İ is its own composed form
      {"\u00e9\u0301", true, "\u00e9\u0301"},                      // a second accent stays apart
  };
  for (const Case& c : cases) {
    auto is = IsNFC(c.in);
    ASSERT_TRUE(is) << c.in;
    EXPECT_EQ(*is, c.is_nfc) << c.in;
    auto n = NFC(c.in);
    ASSERT_TRUE(n) << c.in;
    EXPECT_EQ(*n, c.nfc) << c.in;
    EXPECT_TRUE(IsNFC(*n).value()) << c.in;
  }
}

TEST(UnicodeTest, InvalidUTF8IsRefused) {
  for (std::string_view bad : {"\xff", "ok\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
    auto is = IsNFC(bad);
    ASSERT_FALSE(is) << "is-NFC accepted invalid input";
    EXPECT_TRUE(Is(is.error(), ErrInvalidUTF8));
    auto n = NFC(bad);
    ASSERT_FALSE(n) << "NFC accepted invalid input";
    EXPECT_TRUE(Is(n.error(), ErrInvalidUTF8));
    auto f = SimpleFold(bad);
    ASSERT_FALSE(f) << "fold accepted invalid input";
    EXPECT_TRUE(Is(f.error(), ErrInvalidUTF8));
  }
}

TEST(UnicodeTest, Classes) {
  struct Case {
    char32_t c;
    bool letter, digit, mark;
  };
  const Case cases[] = {
      {U'a', true, false, false},       {U'\u00e9', true, false, false},
      {U'\u01c5', true, false, false},  // Lt: Dž
      {U'\u02b0', true, false, false},  // Lm: modifier h
      {U'\u4e2d', true, false, false},  // Lo: 中
      {U'\ud55c', true, false, false},  // Lo: 한
      {U'7', false, true, false},       {U'\u0663', false, true, false},  // Arabic-Indic three
      {U'\u0967', false, true, false},  // Devanagari one
      {U'\uff11', false, true, false},  // fullwidth one
      {U'\u2163', false, false, false},  // Nl: Roman numeral four is no digit
      {U'\u00b2', false, false, false},  // No: superscript two is no digit
      {U'\u0301', false, false, true},  // Mn
      {U'\u0903', false, false, true},  // Mc
      {U'\u20dd', false, false, false},  // Me: enclosing circle
      {U'_', false, false, false},      {U' ', false, false, false},
      {U'\U0001F600', false, false, false},
      {char32_t{0xD800}, false, false, false},  // a surrogate is no character
      {char32_t{0x110000}, false, false, false},
      {char32_t{0xFFFFFFFF}, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLetter(c.c), c.letter) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(IsDigit(c.c), c.digit) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(IsMark(c.c), c.mark) << std::hex << static_cast<uint32_t>(c.c);
  }
}

// The smallest member of each simple-folding orbit, after NFC.
TEST(UnicodeTest, FoldKey) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"stra\u00dfe/\u017f", "STRA\u00dfE/S", true},  // straße/ſ
      {"\u00b5", "\u039c", true},                      // µ and Μ
      {"\u03bc", "\u00b5", true},                      // μ and µ
      {"k", "\u212a", true},                            // Kelvin sign
      {"\u03c2", "\u03a3", true},                      // ς and Σ
      {"e\u0301", "\u00e9", true},                     // decomposed and precomposed é
      {"\u00df", "SS", false},
      {"\u0130", "i", false},                           // İ has no simple folding
      {"\u0131", "I", false},                           // nor ı
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FoldKey(c.a) == FoldKey(c.b), c.same) << c.a << " / " << c.b;
  }
  EXPECT_EQ(FoldKey("\u03bc"), "\u00b5");
  EXPECT_EQ(FoldKey("a\\b/c"), "A\\B/C");  // separators kept
  EXPECT_EQ(FoldKey("\xff"), "\ufffd");
  // Every ASCII character is its own key but the small letters, which fold
  // to the capitals; alone and beside a character outside ASCII alike.
  for (int c = 0; c < 0x80; ++c) {
    const char folded = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    EXPECT_EQ(FoldKey(std::string(1, static_cast<char>(c))), std::string(1, folded)) << c;
    EXPECT_EQ(FoldKey(std::string(1, static_cast<char>(c)) + "\u00b5"), std::string(1, folded) + "\u00b5") << c;
  }
}

TEST(UnicodeTest, ToLowerMapsEachCodePointToItsSimpleLowerCase) {
  EXPECT_EQ(ToLower("Mods/PAK"), "mods/pak");
  EXPECT_EQ(ToLower("\u00c4RGER/\u0130/\u03a3"), "\u00e4rger/i/\u03c3");  // one code point each, never final sigma
  EXPECT_EQ(ToLower("\u00df"), "\u00df");
  EXPECT_EQ(ToLower("a\xff" "B"), "a\ufffd" "b");
}

TEST(UnicodeTest, SimpleFold) {
  struct Case {
    char32_t in, out;
  };
  const Case cases[] = {
      {U'A', U'a'},           {U'a', U'a'},          {U'I', U'i'},  // never dotless ı
      {U'\u212a', U'k'},      // Kelvin sign
      {U'\u017f', U's'},      // long s
      {U'\u0130', U'\u0130'},  // İ: only full or Turkic foldings exist, none applied
      {U'\u0131', U'\u0131'},  // ı
      {U'\u00df', U'\u00df'},  // ß never becomes "ss"
      {U'\u1e9e', U'\u00df'},  // capital sharp s
      {U'\u03a3', U'\u03c3'},  {U'\u03c2', U'\u03c3'},  // Σ and final ς
      {U'\u00b5', U'\u03bc'},  // micro sign
      {U'\u0041', U'\u0061'},  {U'7', U'7'},
      {char32_t{0x110000}, char32_t{0x110000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(SimpleFold(c.in)), static_cast<uint32_t>(c.out))
        << std::hex << static_cast<uint32_t>(c.in);
  }
  EXPECT_EQ(SimpleFold("Stra\u00dfe \u212aELVIN \u0130stanbul").value(),
            "stra\u00dfe kelvin \u0130stanbul");
  EXPECT_EQ(SimpleFold("").value(), "");
}

}  // namespace
}  // namespace qb::unicode

namespace qb::unicode {
namespace {

TEST(UnicodeTest, QuoteEscapesWhatIsNotPrintable) {
  struct row {
    std::string_view in;
    std::string_view out;
  };
  const row rows[] = {
      {"", R"("")"},
      {R"(\\?\Volume{G}\Games)", R"("\\\\?\\Volume{G}\\Games")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},     // letters stay as they are
      {"\xff" "a\xc3", R"("\xffa\xc3")"},                                // bytes of no valid UTF-8
      {"\xc2\xa0|\xe2\x80\x8b", R"("\u00a0|\u200b")"},                   // no-break space, zero width space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                           // a format character above U+FFFF
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                      // a symbol
  };
  for (const row& c : rows) EXPECT_EQ(Quote(c.in), c.out) << c.out;
  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_FALSE(IsPrint(U'\u3000'));
  EXPECT_TRUE(IsPrint(U'\u0301'));
}

}  // namespace
}  // namespace qb::unicode
