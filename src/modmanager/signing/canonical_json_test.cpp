/*
 * Pins the canonical JSON form by example: a table of inputs with the exact text wanted or a
 * refusal, then the size bound, then the strict decoding of a record. Accepted outputs are fed
 * back in to show that they map to themselves. The record types are made up for the last test and
 * give the decoder an id, an optional string, a decimal, a time, a list and raw JSON to work on.
 * Where a test looks at the error of a refusal, it wants domain::ErrInvalidValue whatever the
 * cause.
 */
#include "modmanager/signing/canonical_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qb::modmanager::signing {
namespace {

// Far above the longest table input, nested(66) with 132 bytes, so the refusals there come from
// the form and not from the size.
constexpr std::int64_t kBound = 4096;

struct Case {
  const char* name;
  std::string input;
  std::optional<std::string> want;  // nothing: refused
};

// nested(2) gives "[[]]". The innermost array is empty, so nested(65) is 65 levels deep, while a
// scalar put inside it sits on level 66 and is refused just as nested(66) is.
std::string nested(int arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); }

TEST(CanonicalJSON, FormsAndRefusals) {
  // Keys sort by their UTF-8 bytes: U+FF61 (EF BD A1) comes before U+1F600 (F0 9F 98 80), where
  // UTF-16 order, with D83D before FF61, would turn them round. Duplicates are found after
  // unescaping, so an escaped 0061 repeats "a". Integers end at 2^63 - 1: the next number is
  // refused, and so is 10000000000000000000, though it would fit in 64 unsigned bits.
  const Case cases[] = {
      {"order and white space", " {\n \"b\" : [ 1 , true ] ,\t\"a\" : null }\r\n", R"({"a":null,"b":[1,true]})"},
      {"nested objects sorted", R"({"z":{"y":1,"x":2},"a":{}})", R"({"a":{},"z":{"x":2,"y":1}})"},
      {"html characters", R"("<a & b>")", R"("\u003ca \u0026 b\u003e")"},
      {"line separator", "\"x\xE2\x80\xA8y\xE2\x80\xA9\"", R"("x\u2028y\u2029")"},
      {"escaped e acute lower", R"("\u00e9")", "\"\xC3\xA9\""},
      {"escaped e acute upper", R"("\u00E9")", "\"\xC3\xA9\""},
      {"delete raw", "\"\\u007f\"", "\"\x7F\""},
      {"control escape", R"("\u001F")", R"("\u001f")"},
      {"short escapes", R"("\b\f\n\r\t\"\\")", R"("\b\f\n\r\t\"\\")"},
      {"escaped slash and letter", R"("\/\u0041")", R"("/A")"},
      {"surrogate pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"key byte order", "{\"\xF0\x9F\x98\x80\":1,\"\xEF\xBD\xA1\":2,\"a\":3,\"ab\":4}",
       "{\"a\":3,\"ab\":4,\"\xEF\xBD\xA1\":2,\"\xF0\x9F\x98\x80\":1}"},
      {"zero", "0", "0"},
      {"largest", "9223372036854775807", "9223372036854775807"},
      {"top string", R"(  "x" )", R"("x")"},
      {"empty containers", "[[],{}]", "[[],{}]"},
      {"65 levels", nested(65), nested(65)},
      {"raw tab", "\"a\tb\"", std::nullopt},
      {"double zero", "00", std::nullopt},
      {"negative zero", "-0", std::nullopt},
      {"minus one", "-1", std::nullopt},
      {"fraction", "1.5", std::nullopt},
      {"exponent", "1e2", std::nullopt},
      {"two to the 63", "9223372036854775808", std::nullopt},
      {"twenty digits", "[10000000000000000000]", std::nullopt},
      {"number deep inside", R"({"a":[{"b":1.0}]})", std::nullopt},
      {"empty", "", std::nullopt},
      {"second value", "{} {}", std::nullopt},
      {"stray letter", "1 x", std::nullopt},
      {"trailing comma", "[1,]", std::nullopt},
      {"duplicate key", R"({"a":1,"a":2})", std::nullopt},
      {"duplicate key escaped", R"({"a":1,"\u0061":2})", std::nullopt},
      {"high surrogate alone", R"("\ud83d")", std::nullopt},
      {"low surrogate alone", R"("\ude00")", std::nullopt},
      {"high then plain", R"("\ud83dx")", std::nullopt},
      {"high then non-low escape", R"("\ud83d\u0041")", std::nullopt},
      {"66 levels", nested(66), std::nullopt},
      {"scalar at depth 65", std::string(65, '[') + "1" + std::string(65, ']'), std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{}", std::nullopt},
      {"invalid utf-8", "\"\xC3\x28\"", std::nullopt},
      {"comment", "{} // x", std::nullopt},
      {"single quotes", "'a'", std::nullopt},
      {"NaN", "NaN", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::string> got = CanonicalJSON(c.input, kBound);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
      // The output is its own canonical form.
      Result<std::string> again = CanonicalJSON(*got, kBound);
      ASSERT_TRUE(again.has_value()) << c.name;
      EXPECT_EQ(*again, *got) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), domain::ErrInvalidValue) << c.name;
    }
  }
}

TEST(CanonicalJSON, Bounds) {
  EXPECT_FALSE(CanonicalJSON("{}", 0).has_value());
  // The bound itself is checked: one above kMaxCanonicalBytes refuses even a two-byte input, while
  // the maximum passes.
  EXPECT_FALSE(CanonicalJSON("{}", kMaxCanonicalBytes + 1).has_value());
  EXPECT_TRUE(CanonicalJSON("{}", kMaxCanonicalBytes).has_value());
  // Exactly the bound, output the same size.
  EXPECT_TRUE(CanonicalJSON(R"({"a":1})", 7).has_value());
  EXPECT_FALSE(CanonicalJSON(R"({"a":1})", 6).has_value());
  // The input fits but its escaped form does not.
  Result<std::string> grown = CanonicalJSON("\"<\"", 3);
  // The escape of < takes six bytes, so with its quotes the three-byte input grows to 8. The bound
  // holds for the output too: 3 refuses and 8 is exactly enough.
  ASSERT_FALSE(grown.has_value());
  EXPECT_EQ(grown.error(), domain::ErrInvalidValue);
  EXPECT_TRUE(CanonicalJSON("\"<\"", 8).has_value());
}

// Note may be absent but not null: the accepted text below leaves it out, and the case with
// "note":null is refused.
struct Inner {
  domain::ID Ref;
  std::optional<std::string> Note;
};
QB_JSON_FIELDS(Inner, field("ref", &Inner::Ref), field("note", &Inner::Note, omitempty));

struct Outer {
  domain::Decimal Revision;
  Time At;
  std::vector<Inner> Items;
  json::RawJSON Document;
};
QB_JSON_FIELDS(Outer, field("revision", &Outer::Revision), field("at", &Outer::At), field("items", &Outer::Items),
               field("document", &Outer::Document));

TEST(DecodeClosed, RoundTripIsExact) {
  const std::string id = "01890a5d-ac96-774b-bcce-b302099a8057";
  // The arguments go in as raw JSON text, quotes included, so one case can pass "7" as a string
  // and another 7 as a number.
  auto body = [&](std::string revision, std::string at, std::string items, std::string document) {
    return "{\"revision\":" + revision + ",\"at\":" + at + ",\"items\":" + items + ",\"document\":" + document + "}";
  };
  Outer ok;
  // An empty error converts to false, which here means success. The blanks inside document show
  // that the input need not be in canonical form already.
  ASSERT_FALSE(detail::decodeClosed(
      body("\"7\"", "\"2024-05-01T10:20:30.5Z\"", "[{\"ref\":\"" + id + "\"}]", "{ \"k\" : [1] }"), ok, kBound));
  EXPECT_EQ(ok.Revision.String(), "7");
  ASSERT_EQ(ok.Items.size(), 1u);
  EXPECT_EQ(ok.Items[0].Ref.String(), id);

  // Each case departs from a good text in one point. For the unknown member, substr(1) drops the
  // opening brace of the body so that "x" can be put in front. The offset +00:00 and the fraction
  // .000 name the same instant as the plain Z form and are still refused.
  const struct {
    const char* name;
    std::string input;
  } refused[] = {
      {"unknown member", "{\"x\":1," + body("\"7\"", "\"2024-05-01T10:20:30Z\"", "[]", "{}").substr(1)},
      {"missing decimal", R"({"at":"2024-05-01T10:20:30Z","items":[],"document":{}})"},
      {"decimal as number", body("7", "\"2024-05-01T10:20:30Z\"", "[]", "{}")},
      {"time with offset", body("\"7\"", "\"2024-05-01T10:20:30+00:00\"", "[]", "{}")},
      {"time with zero fraction", body("\"7\"", "\"2024-05-01T10:20:30.000Z\"", "[]", "{}")},
      {"null list", body("\"7\"", "\"2024-05-01T10:20:30Z\"", "null", "{}")},
      {"null optional", body("\"7\"", "\"2024-05-01T10:20:30Z\"", "[{\"ref\":\"" + id + "\",\"note\":null}]", "{}")},
      {"key in other case", R"({"Revision":"7","at":"2024-05-01T10:20:30Z","items":[],"document":{}})"},
      {"invalid id", body("\"7\"", "\"2024-05-01T10:20:30Z\"", "[{\"ref\":\"x\"}]", "{}")},
      {"not canonical json", body("\"7\"", "\"2024-05-01T10:20:30Z\"", "[]", "{\"n\":1.5}")},
  };
  for (const auto& c : refused) {
    // A new record for each case, so no field carries over from the one before.
    Outer out;
    EXPECT_EQ(detail::decodeClosed(c.input, out, kBound), domain::ErrInvalidValue) << c.name;
  }
}

}  // namespace
}  // namespace qb::modmanager::signing
