/*
 * Checks the error values from construction to propagation: identity matching, wrapping,
 * formatting, joins, typed payloads, the QB_TRY and QB_CHECK macros, and comparison of Results.
 * The table tests build each Error while the table is initialised and then compare its message
 * with the wanted text. Small helper functions near the end give the macros real functions to
 * return from. The shared sentinels are immutable, so the tests can use them in any order.
 */
#include "base/error/error.h"

#include <gtest/gtest.h>

#include <limits>

namespace qb {
namespace {

const Error ErrA = Error::New("a failed");
const Error ErrB = Error::New("b failed");
// Same text as ErrA but a node of its own, which shows that matching ignores the text.
const Error ErrSameText = Error::New("a failed");

// A payload type known only to this test; As must find it by its type alone.
struct Failure {
  std::string Code;
  std::string Operation;
};

TEST(Error, EmptyIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Message(), "");
  // "No error" matches the empty target, while a real sentinel does not match an empty error.
  EXPECT_TRUE(Is(e, Error()));
  EXPECT_FALSE(Is(e, ErrA));
}

TEST(Error, SentinelsMatchByIdentityNotText) {
  EXPECT_TRUE(Is(ErrA, ErrA));
  EXPECT_FALSE(Is(ErrA, ErrSameText));
  EXPECT_EQ(ErrA.Message(), ErrSameText.Message());
}

// Builds three layers, each holding the one below as its cause, so Is has to go down three levels
// from outermost to reach ErrA. The intermediate error must match too, since it is a node in the
// same chain.
TEST(Error, CauseSurvivesRepeatedWrapping) {
  Error inner = Errorf("%w: checkpoint predates command", ErrA);
  Error outer = Wrap(inner, "begin game host checkpoint: %w");
  Error outermost = Errorf("step %s (%d): %w", "journal", 3, outer);
  EXPECT_EQ(outermost.Message(),
            "step journal (3): begin game host checkpoint: a failed: checkpoint predates command");
  EXPECT_TRUE(Is(outermost, ErrA));
  EXPECT_TRUE(Is(outermost, inner));
  EXPECT_FALSE(Is(outermost, ErrB));
}

// %s and %v copy only the text. The message reads as if the errors were wrapped, but no cause is
// recorded.
TEST(Error, PrintVerbsDoNotWrap) {
  Error e = Errorf("saw %s and %v", ErrA, ErrB);
  EXPECT_EQ(e.Message(), "saw a failed and b failed");
  EXPECT_FALSE(Is(e, ErrA));
  EXPECT_FALSE(Is(e, ErrB));
}

TEST(Error, SeveralWrapsKeepEveryCause) {
  Error e = Errorf("%w; %w", ErrA, ErrB);
  EXPECT_TRUE(Is(e, ErrA));
  EXPECT_TRUE(Is(e, ErrB));
  // One entry for each %w, in the order of the arguments.
  EXPECT_EQ(e.Unwrap().size(), 2u);
}

TEST(Error, FormatEdgeCases) {
  struct Case {
    Error got;
    std::string want;
  } cases[] = {
      {Errorf("100%% done"), "100% done"},
      {Errorf("%q", std::string("a\"b\n")), "\"a\\\"b\\n\""},
      {Errorf("%d %d", -5, 18446744073709551615ull), "-5 18446744073709551615"},
      {Errorf("%w", Error()), "%!w(<nil>)"},
      {Errorf("%w", "text"), "%!w(text)"},
      {Errorf("%s"), "%!s(MISSING)"},
      {Errorf("x", 1), "x%!(EXTRA 1)"},
      {Errorf("%s %s", true, 'c'), "true c"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.Message(), c.want);
  // The "%!w(<nil>)" report is only text: the result is a real error with no causes.
  EXPECT_TRUE(Errorf("%w", Error()).Unwrap().empty());
}

// %q as messages carry it: Go's escapes for the quote, the backslash,
// \n \r \t and the other controls; every byte from 0x80 up as it came, a
// stray one included, since the text is the caller's.
TEST(Error, QuotedTextEscapesTheControlsAndKeepsHighBytes) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\a\b\f\v", R"("\x07\x08\x0c\x0b")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"bad \xff\xc3 end", "\"bad \xff\xc3 end\""},
  };
  for (const auto& c : cases) {
    // The wanted text is streamed as well, to identify the failing row of the table.
    EXPECT_EQ(QuoteText(c.text), c.want) << c.want;
    // %q calls QuoteText without a rune_size, so both must agree on every row, stray high bytes
    // included.
    EXPECT_EQ(Errorf("%q", c.text).Message(), c.want);
  }
}

// The flags, widths and bases of the C and Go formatters that messages use:
// file modes in octal above all, where a decimal print misleads.
TEST(Error, IntegerVerbsWidthsAndFlags) {
  struct Case {
    Error got;
    std::string want;
  } cases[] = {
      {Errorf("mode %o", 01777), "mode 1777"},
      {Errorf("mode %04o", 0755u), "mode 0755"},
      {Errorf("mode %04o", 01777), "mode 1777"},
      {Errorf("mode %#o", 0600), "mode 0600"},
      {Errorf("%#o", 0), "0"},
      {Errorf("%x %X %#x", 255, 255, 48879), "ff FF 0xbeef"},
      {Errorf("%o", -8), "-10"},
      {Errorf("%d", std::numeric_limits<long long>::min()), "-9223372036854775808"},
      {Errorf("%x", std::numeric_limits<long long>::min()), "-8000000000000000"},
      {Errorf("%05d|%-5d|%5d|%+d|% d", -42, 7, 7, 7, 7), "-0042|7    |    7|+7| 7"},
      {Errorf("%llu bytes, %zu files, %ld s", 18446744073709551615ull, size_t{3}, -2L),
       "18446744073709551615 bytes, 3 files, -2 s"},
      {Errorf("[%-6s][%6s][%-4q]", "ab", "ab", "x"), "[ab    ][    ab][\"x\" ]"},
      {Errorf("%o", "text"), "%!o(text)"},
      {Errorf("%y", 3), "%!y(3)"},
      {Errorf("%d", "7"), "7"},
      {Errorf("ends with %04"), "ends with %04"},
      {Errorf("%5%"), "%"},
  };
  // Some rows cover limits: width 4 leaves the four digits of 01777 alone, the lowest long long
  // has a magnitude one above the highest, and a directive with no verb is kept as written.
  for (const auto& c : cases) EXPECT_EQ(c.got.Message(), c.want);
  Error cause = Error::New("inner");
  // Padding a %w changes only the text: "inner" has 5 bytes, so width 8 puts 3 spaces before it,
  // and the cause is still recorded.
  Error padded = Errorf("[%8w]", cause);
  EXPECT_EQ(padded.Message(), "[   inner]");
  EXPECT_TRUE(Is(padded, cause));
}

// The format is not even read when the error is empty, so a caller may wrap a result without
// testing it first.
TEST(Error, WrapOfEmptyStaysEmpty) {
  EXPECT_FALSE(Wrap(Error(), "context: %w"));
}

TEST(Error, JoinPrintsOnePerLineAndMatchesAnyMember) {
  Error wrapped = Wrap(ErrB, "drain game host: %w");
  // The empty member in the middle must leave neither a blank line nor a cause.
  Error j = Join(ErrA, Error(), wrapped);
  EXPECT_EQ(j.Message(), "a failed\ndrain game host: b failed");
  EXPECT_TRUE(Is(j, ErrA));
  EXPECT_TRUE(Is(j, ErrB));
  // The path to ErrB runs through a wrap, the join and another wrap.
  EXPECT_TRUE(Is(Wrap(j, "stop: %w"), ErrB));
  EXPECT_FALSE(Join(Error(), Error()));
  // The vector overload gives the empty error for an empty list; two empty errors compare equal
  // because neither has a node.
  EXPECT_EQ(Join(std::vector<Error>{}), Error());
}

TEST(Error, AsFindsTypedPayloadThroughWrapsAndJoins) {
  Error typed = Error::Typed("start: INSTANCE_BUSY", Failure{"INSTANCE_BUSY", "start"}, ErrA);
  // The payload sits in the second member and below a wrap, so the search must pass ErrB, which
  // has none, before it gets there.
  Error e = Join(ErrB, Wrap(typed, "dispatch: %w"));
  const Failure* f = As<Failure>(e);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "INSTANCE_BUSY");
  EXPECT_TRUE(Is(e, ErrA));  // the payload's cause is walked too
  // A search for another type returns null even though a payload is present.
  EXPECT_EQ(As<int>(e), nullptr);
  EXPECT_EQ(As<Failure>(ErrA), nullptr);
}

TEST(Error, AsReturnsFirstInCauseOrder) {
  Error first = Error::Typed("one", 1);
  Error second = Error::Typed("two", 2);
  EXPECT_EQ(*As<int>(Join(first, second)), 1);
  // The order of the arguments decides, not the order of creation: second is wrapped first, so its
  // 2 is found.
  EXPECT_EQ(*As<int>(Errorf("%w %w", second, first)), 2);
}

// Succeeds for 1 and up; zero and negative input give an error that names the value.
Result<int> parsePositive(int v) {
  if (v <= 0) return Fail(Errorf("not positive: %d", v));
  return v;
}

Result<int> doubled(int v) {
  // On failure the macro returns from doubled at once, carrying the same error; otherwise x gets
  // the unwrapped int. For 4 the result is 8, and for -1 the multiplication is never reached.
  int x = QB_TRY(parsePositive(v));
  return 2 * x;
}

Error checkAll(int v) {
  // QB_CHECK takes a Result as well as an Error; a successful value is discarded.
  QB_CHECK(parsePositive(v));
  // An empty error must let control continue to the return below.
  QB_CHECK(Error());
  return {};
}

// The failure crosses types here: an Error from checkAll becomes the failure side of a
// Result<std::string>.
Result<std::string> checkInResult(int v) {
  QB_CHECK(checkAll(v));
  return std::string("fine");
}

TEST(Error, TryAndCheckPropagate) {
  EXPECT_EQ(doubled(4).value(), 8);
  EXPECT_EQ(doubled(-1).error().Message(), "not positive: -1");
  EXPECT_FALSE(checkAll(3));
  EXPECT_EQ(checkAll(0).Message(), "not positive: 0");
  EXPECT_EQ(checkInResult(1).value(), "fine");
  EXPECT_FALSE(checkInResult(0).has_value());
}

// Results compare as the expected values they are, on either side, with
// another Result, a plain value or a failure; an error compares by identity.
TEST(Error, ResultsCompareAsExpectedValues) {
  const Error bad = Error::New("bad");
  EXPECT_EQ(Result<std::string>("fine"), Result<std::string>("fine"));
  EXPECT_NE(Result<std::string>("fine"), Result<std::string>("other"));
  EXPECT_EQ(Result<std::string>("fine"), "fine");
  // The plain value on the left uses the same operator, with its operands reversed by C++20's
  // rewriting rules.
  EXPECT_TRUE("fine" == Result<std::string>("fine"));
  EXPECT_TRUE(Result<int>(3) != 4 && 3 == Result<int>(3));
  EXPECT_EQ(Result<bool>(false), Result<bool>(false));
  // A false value is still a success, so it must differ from a failure; bool is where the two are
  // easiest to confuse.
  EXPECT_NE(Result<bool>(false), Result<bool>(Fail(bad)));
  EXPECT_EQ(Result<bool>(Fail(bad)), Fail(bad));
  // Same text, but each New makes its own node, so the failures differ.
  EXPECT_NE(Result<bool>(Fail(bad)), Fail(Error::New("bad")));
  // With no value to compare, two successes are equal and a success differs from a failure.
  EXPECT_EQ(Result<void>(), Result<void>());
  EXPECT_NE(Result<void>(), Result<void>(Fail(bad)));
}

}  // namespace
}  // namespace qb
