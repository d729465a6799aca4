#include "modmanager/domain/values.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "modmanager/domain/errors.h"

namespace qb::modmanager::domain {
namespace {

constexpr const char* kValidID = "018f3a4e-7b1c-7d2e-9f00-0123456789ab";

TEST(IDTest, AcceptsOnlyLowerCaseVersion7WithTheRFCVariant) {
  EXPECT_FALSE(ID(kValidID).Validate());
  for (const char* bad : {"018F3A4E-7B1C-7D2E-9F00-0123456789AB", "018f3a4e-7b1c-4d2e-9f00-0123456789ab",
                          "018f3a4e-7b1c-7d2e-cf00-0123456789ab", "{018f3a4e-7b1c-7d2e-9f00-0123456789ab}",
                          "018f3a4e-7b1c-7d2e-9f00-0123456789ab\n", "018f3a4e7b1c7d2e9f000123456789ab", ""}) {
    EXPECT_TRUE(Is(ID(bad).Validate(), ErrInvalidValue)) << bad;
  }
}

TEST(DecimalTest, ParsesOnlyCanonicalDigitsUpTo63Bits) {
  EXPECT_EQ(ParseDecimal("0")->Uint64().value(), 0u);
  EXPECT_EQ(ParseDecimal("9223372036854775807")->Uint64().value(), kMaxDecimal);
  for (const char* bad : {"", "00", "01", "-1", "+1", " 1", "1.0", "\xd9\xa1", "9223372036854775808",
                          "18446744073709551616", "99999999999999999999"}) {
    auto d = ParseDecimal(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_TRUE(Is(d.error(), ErrInvalidValue));
  }
  EXPECT_FALSE(NewDecimal(kMaxDecimal + 1));
  EXPECT_TRUE(Is(Decimal().Validate(), ErrInvalidValue));
  EXPECT_FALSE(Decimal().Uint64());
}

TEST(DecimalTest, NextStopsAtTheLimit) {
  Decimal d = ParseDecimal("9223372036854775806").value();
  Decimal top = d.Next().value();
  EXPECT_EQ(top.Uint64().value(), kMaxDecimal);
  EXPECT_TRUE(Is(top.Next().error(), ErrInvalidValue));
  EXPECT_TRUE(Is(Decimal().Next().error(), ErrInvalidValue));
}

struct Counters {
  ID Owner;
  Decimal Required;
  std::optional<Decimal> Optional;
  Error Validate() const {
    QB_CHECK(Owner.Validate());
    return Required.Validate();
  }
};
QB_JSON_FIELDS(Counters, field("owner", &Counters::Owner), field("required", &Counters::Required),
               field("optional", &Counters::Optional));

TEST(DecimalTest, JSONIsAQuotedDecimalAndNeverNullOrANumber) {
  const std::string prefix = std::string("{\"owner\":\"") + kValidID + "\",\"required\":";
  Counters c;
  ASSERT_FALSE(DecodeJSON(prefix + "\"42\",\"optional\":null}", &c));
  EXPECT_EQ(c.Required.Uint64().value(), 42u);
  EXPECT_FALSE(c.Optional.has_value());
  EXPECT_EQ(json::Marshal(c).value(), prefix + "\"42\",\"optional\":null}");

  for (const char* bad : {"null", "42", "\"042\"", "\"\"", "true", "{}"}) {
    Counters before = c;
    EXPECT_TRUE(Is(DecodeJSON(prefix + bad + "}", &c), ErrInvalidValue)) << bad;
    EXPECT_EQ(c.Required, before.Required);
  }
  // A missing required decimal stays absent and the record refuses it.
  EXPECT_TRUE(Is(DecodeJSON(std::string("{\"owner\":\"") + kValidID + "\"}", &c), ErrInvalidValue));
  // Invalid values cannot be written.
  EXPECT_TRUE(Is(json::Marshal(Counters{}).error(), ErrInvalidValue));
}

TEST(DecodeJSONTest, RefusesNullUnknownKeysAndTrailingValues) {
  const std::string good = std::string("{\"owner\":\"") + kValidID + "\",\"required\":\"7\"}";
  Counters c;
  EXPECT_FALSE(DecodeJSON(" \n" + good + "\t ", &c));
  EXPECT_EQ(c.Required.Uint64().value(), 7u);
  EXPECT_TRUE(Is(DecodeJSON(" null ", &c), ErrInvalidValue));
  EXPECT_TRUE(Is(DecodeJSON<Counters>(good, nullptr), ErrInvalidValue));
  EXPECT_TRUE(Is(DecodeJSON(good.substr(0, good.size() - 1) + ",\"extra\":1}", &c), ErrInvalidValue));
  EXPECT_TRUE(Is(DecodeJSON(good + good, &c), ErrInvalidValue));
  EXPECT_TRUE(Is(DecodeJSON(good + " x", &c), ErrInvalidValue));
}

struct Refusing {
  int n = 0;
  Error Validate() const { return n == 1 ? ErrInvalidTransition : Error(); }
};
QB_JSON_FIELDS(Refusing, field("n", &Refusing::n));

TEST(DecodeJSONTest, ReturnsTheRecordsOwnErrorAndLeavesTheTarget) {
  Refusing r{.n = 5};
  Error err = DecodeJSON("{\"n\":1}", &r);
  EXPECT_EQ(err, ErrInvalidTransition);
  EXPECT_EQ(r.n, 5);
}

TEST(TextTest, ValidTextAndValidKey) {
  EXPECT_TRUE(validText(std::string(512, 'a')));
  EXPECT_FALSE(validText(std::string(513, 'a')));
  EXPECT_TRUE(validText("a b"));
  for (std::string bad : {std::string(), std::string(" a"), std::string("a "), std::string("a\nb"),
                          std::string("a\rb"), std::string("a\0b", 3), std::string("\u00a0a"),
                          std::string("a\u3000"), std::string("\ta")}) {
    EXPECT_FALSE(validText(bad)) << bad;
  }
  EXPECT_TRUE(validKey("palworld.steam:x_1-2"));
  EXPECT_TRUE(validKey(std::string(128, 'k')));
  for (std::string bad : {std::string(), std::string("a/b"), std::string("a b"), std::string("caf\u00e9"),
                          std::string(129, 'k')}) {
    EXPECT_FALSE(validKey(bad)) << bad;
  }
}

TEST(RelativePathTest, RefusesWhatWindowsCannotHoldOrThatLeavesTheRoot) {
  for (const char* good : {"game/Mods/a.pak", "COM0", "COM10/x", "AUX1", "a/b c/d", "dir/\xff", "cons.d/x.txt.a", "econ/a",
                           "caf\u00e9/\u00e9t\u00e9.txt", "aux\u00a0", "a\xe2\x80", "\uff1f\uff0a", "CONIN", "CONOUT$x",
                           "LPT\u2074", "lpt0.log", "NULL", "\u017Fon", "co n"}) {
    EXPECT_FALSE(RelativePath(good).Validate()) << good;
  }
  for (const char* bad : {"", "/a", "a/", "a//b", "./a", "a/../b", "a:b", "a\\b", "a\tb", "a?b", "a.", "a ",
                          "nul", "Nul.txt", "COM\u00b9", "lpt\u00b2.log", "Con.txt", "con .txt", "x/CONOUT$",
                          "a<b", "a|b", "a*b", "a\"b", "a\x7f", "x/con\u0131n$", "con.d/x", "x/\u00e9/a>b",
                          "caf\u00e9\x01", "lpt9", "prn  .a", "CONIN$.log", "x/conout$", "aux/y", "\u0131/com\u00b3"}) {
    EXPECT_TRUE(Is(RelativePath(bad).Validate(), ErrInvalidValue)) << bad;
  }
  EXPECT_TRUE(Is(RelativePath(std::string("a\0b", 3)).Validate(), ErrInvalidValue));
  std::string longest(1024, 'a');
  for (std::size_t i = 100; i < longest.size(); i += 100) longest[i] = '/';
  EXPECT_FALSE(RelativePath(longest).Validate());
  EXPECT_TRUE(Is(RelativePath(longest + "a").Validate(), ErrInvalidValue));
}

TEST(SteamAppIDTest, CanonicalNonZero32Bit) {
  EXPECT_TRUE(ValidSteamAppID("1"));
  EXPECT_TRUE(ValidSteamAppID("4294967295"));
  for (const char* bad : {"", "0", "007", "+7", "-7", "4294967296", "12345678901", " 7", "7a"}) {
    EXPECT_FALSE(ValidSteamAppID(bad)) << bad;
  }
}

TEST(ErrorCodeTest, CodesAndSentinelsNeverMatchEachOther) {
  Error code = ErrorCode("MOD_INVALID_INPUT").AsError();
  EXPECT_EQ(code.Message(), "MOD_INVALID_INPUT");
  EXPECT_FALSE(Is(code, ErrInvalidValue));
  EXPECT_FALSE(HasCode(ErrInvalidValue, "MOD_INVALID_INPUT"));
  EXPECT_TRUE(HasCode(Wrap(code, "apply: %w"), "MOD_INVALID_INPUT"));
  EXPECT_FALSE(HasCode(code, "MOD_NOT_FOUND"));
  EXPECT_EQ(CodeOf(Join(ErrInvalidValue, ErrorCode("MOD_NOT_FOUND").AsError())), ErrorCode("MOD_NOT_FOUND"));
}

}  // namespace
}  // namespace qb::modmanager::domain
