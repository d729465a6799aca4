/*
 * Checks the canonical encoder and the strict readers against exact bytes and exact errors.
 * Document text goes through parse and canonical, while C++ values go straight into the
 * CanonicalJSON template, so the document encoder, the direct paths and the general path through
 * the JSON writer are each reached. The records are bound to their JSON keys by QB_JSON_FIELDS,
 * which is what lets the templates write and read them. The tests share no state and can run in
 * any order.
 */
#include "gamehost/nodestate/canonicaljson/canonical_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>

#include "base/json/reader.h"

namespace qb::gamehost::canonicaljson {
namespace {

// Repeated keys are let through so that the encoder's own last-member rule is what gets tested.
// EXPECT does not stop the test, so a failed parse must still return something: a default value,
// which encodes as null.
json::Value parse(std::string_view text) {
  json::ReadOptions opts;
  opts.allow_duplicate_keys = true;
  auto v = json::Parse(text, opts);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// The error text is streamed only when the expectation fails, so error() is not asked of a result
// that holds a value.
std::string canonical(std::string_view text) {
  auto out = CanonicalJSON(parse(text));
  EXPECT_TRUE(out.has_value()) << text << ": " << out.error().Message();
  return out ? *out : "";
}

TEST(CanonicalJSON, SortsKeysByBytesWithoutWhiteSpace) {
  EXPECT_EQ(canonical(R"( { "b" : 1 , "a" : [ true , null , "x" ] } )"), R"({"a":[true,null,"x"],"b":1})");
  // Upper case sorts first: B is 0x42, _ is 0x5F and a is 0x61.
  EXPECT_EQ(canonical(R"({"a":1,"_":2,"B":3})"), R"({"B":3,"_":2,"a":1})");
  // Keys are ordered by their decoded bytes, here 0x01 before z, and the objects nested inside are
  // sorted as well.
  EXPECT_EQ(canonical(R"({"z":{"y":{},"x":[]},"\u0001":0})"), R"({"\u0001":0,"z":{"x":[],"y":{}}})");
  // What a map would hold: the last member of a repeated key.
  EXPECT_EQ(canonical(R"({"a":1,"b":0,"a":2})"), R"({"a":2,"b":0})");
  EXPECT_EQ(*CanonicalJSON(json::Value()), "null");
  EXPECT_EQ(*CanonicalJSON(json::Value::ObjectOf()), "{}");
  EXPECT_EQ(*CanonicalJSON(json::Value::ArrayOf()), "[]");
}

TEST(CanonicalJSON, RefusesNonASCIIKeysAtAnyDepth) {
  // The escapes keep the source text ASCII; the check sees the decoded key, where the accented
  // letter is two bytes of 0x80 or more.
  for (const char* text : {R"({"\u00e9":1})", R"({"a":[{"b":{"caf\u00e9":true}}]})"}) {
    auto out = CanonicalJSON(parse(text));
    ASSERT_FALSE(out.has_value()) << text;
    EXPECT_EQ(out.error(), ErrCanonicalKeyNotASCII);
    EXPECT_EQ(out.error().Message(), "canonical JSON object key must be ASCII");
  }
}

TEST(CanonicalJSON, NumberText) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A dot, e or E sends the text through a double, so 1.50 loses its zero and 1e-400 underflows to
  // 0. The 30-digit integer has none of these and keeps its digits, though no double holds that
  // value exactly.
  const Case cases[] = {
      {"-0", "0"},
      {"0.0", "0"},
      {"-0.0", "0"},
      {"1.0", "1"},
      {"1E2", "100"},
      {"1.50", "1.5"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"1.5e-7", "1.5e-7"},
      {"-123.456e300", "-1.23456e+302"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-98765432109876543210", "-98765432109876543210"},
      {"1e-400", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical(std::string("[") + c.in + "]"), std::string("[") + c.want + "]") << c.in;
  }

  // The text is valid number grammar and fails only when converted to a double, so the error is
  // the JSON library's range error and not ErrCanonicalNumberInvalid. Overflow is refused, while
  // the underflow above is not.
  auto range = CanonicalJSON(json::Value::Number("1e400"));
  ASSERT_FALSE(range.has_value());
  EXPECT_TRUE(Is(range.error(), json::ErrNumberRange)) << range.error().Message();

  // These values are built without the reader, so the encoder's own grammar check has to refuse
  // them; a stray space or plus sign is not tidied away.
  for (const char* bad : {"", " 1", "1 ", "01", "1.", "+1", "0x10", "NaN"}) {
    auto out = CanonicalJSON(json::Value::Number(bad));
    ASSERT_FALSE(out.has_value()) << bad;
    EXPECT_EQ(out.error(), ErrCanonicalNumberInvalid) << bad;
  }
}

TEST(CanonicalJSON, Floats) {
  EXPECT_EQ(*canonicalFloat(-0.0), "0");
  EXPECT_EQ(*canonicalFloat(1e21), "1e+21");
  EXPECT_EQ(*canonicalFloat(0.1), "0.1");
  // The smallest subnormal and, below it, the largest finite double: both ends of the range must
  // keep their shortest digits.
  EXPECT_EQ(*canonicalFloat(-5e-324), "-5e-324");
  EXPECT_EQ(*canonicalFloat(1.7976931348623157e308), "1.7976931348623157e+308");
  EXPECT_EQ(*CanonicalJSON(0.1f), "0.10000000149011612");
  for (double f : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    auto out = canonicalFloat(f);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), "canonical JSON number must be finite");
  }
}

TEST(CanonicalJSON, Strings) {
  EXPECT_EQ(*CanonicalJSON("<>&\u2028/"), "\"<>&\u2028/\"");
  // The explicit length keeps the zero byte; without it the string would end after a.
  EXPECT_EQ(*CanonicalJSON(std::string("a\0b", 3)), R"("a\u0000b")");
  EXPECT_EQ(*CanonicalJSON("\x7f\x1f\b\t\n\f\r\"\\"), "\"\x7f\\u001f\\b\\t\\n\\f\\r\\\"\\\\\"");
  EXPECT_EQ(*CanonicalJSON("caf\u00e9 \U0001F600"), "\"caf\u00e9 \U0001F600\"");
  // The second text is the three-byte pattern of the surrogate U+D800, which UTF-8 does not allow.
  for (std::string_view bad : {std::string_view("ok\xff"), std::string_view("\xed\xa0\x80")}) {
    auto out = CanonicalJSON(bad);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), "canonical JSON string is not valid UTF-8");
  }
  json::Value key = json::Value::ObjectOf();
  key.Add("\x01k", json::Value::String("v"));
  EXPECT_EQ(*CanonicalJSON(key), R"({"\u0001k":"v"})");
}

struct Inner {
  double ratio = 0;
  std::string note;
};
// With omitempty an empty note is not written at all, which is why the first item below encodes as
// {"ratio":1}.
QB_JSON_FIELDS(Inner, field("ratio", &Inner::ratio), field("note", &Inner::note, json::omitempty));

// Gathers the shapes that have no direct path: a list of records, an empty optional, bytes and a
// map with integer values.
struct Record {
  std::string zeta;
  std::int64_t alpha = 0;
  std::vector<Inner> items;
  std::optional<Inner> missing;
  json::Bytes blob;
  std::map<std::string, int> counts;
};
QB_JSON_FIELDS(Record, field("zeta", &Record::zeta), field("alpha", &Record::alpha), field("items", &Record::items),
               field("missing", &Record::missing), field("blob", &Record::blob), field("counts", &Record::counts));

TEST(CanonicalJSON, RecordsEncodeAsTheMapTheyReadBackAs) {
  Record r;
  r.zeta = "bad\xff";
  r.alpha = -7;
  r.items = {{1.0, ""}, {2.5e-7, "<x>"}};
  // The bytes FB FF give the base64 digits 62, 63 and 60, so the text holds + and / and one
  // padding sign.
  r.blob = {0xfb, 0xff};
  r.counts = {{"b", 2}, {"a", 1}};
  auto got = CanonicalJSON(r);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const std::string want =
      R"({"alpha":-7,"blob":"+/8=","counts":{"a":1,"b":2},"items":[{"ratio":1},{"note":"<x>","ratio":2.5e-7}],)"
      "\"missing\":null,\"zeta\":\"bad\uFFFD\"}";
  EXPECT_EQ(*got, want);
  // Writing, reading and encoding by hand must end in the same bytes as the template does in one
  // call.
  auto text = json::Marshal(r);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*CanonicalJSON(parse(*text)), want);

  // Inside a record the JSON writer meets the NaN first, so its error comes back and not
  // ErrCanonicalNumberNotFinite.
  Record nan;
  nan.items = {{std::nan(""), ""}};
  auto refused = CanonicalJSON(nan);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), json::ErrUnsupportedValue)) << refused.error().Message();

  std::map<std::string, int> non_ascii{{"\u00e9", 1}};
  EXPECT_EQ(CanonicalJSON(non_ascii).error(), ErrCanonicalKeyNotASCII);
}

// Maps of texts (locale entries) take a direct road; it must give what the
// writer, the reader and the document model's encoder give.
TEST(CanonicalJSON, TextMapsEncodeAsTheDocumentTheyReadBackAs) {
  using Texts = std::map<std::string, std::string>;
  // The empty map and the map with the invalid byte leave the direct road and are settled by the
  // general path; the others stay on it.
  const std::vector<Texts> cases = {
      {{"b", "2"}, {"a", "1"}, {"B", "<>&"}},
      {{"k", "\u2028 \u2029 caf\u00e9 \U0001F600 /"}, {"\x01k", std::string("a\0b", 3)}},
      {{"q", "\x7f\x1f\b\t\n\f\r\"\\"}},
      {},
      {{"z", "bad\xff"}, {"a", "ok"}},
  };
  for (const Texts& texts : cases) {
    auto text = json::Marshal(texts);
    ASSERT_TRUE(text.has_value());
    auto got = CanonicalJSON(texts);
    ASSERT_TRUE(got.has_value()) << *text;
    EXPECT_EQ(*got, *CanonicalJSON(parse(*text))) << *text;
  }
  EXPECT_EQ(*CanonicalJSON(cases[0]), R"({"B":"<>&","a":"1","b":"2"})");
  EXPECT_EQ(*CanonicalJSON(cases[4]), "{\"a\":\"ok\",\"z\":\"bad\uFFFD\"}");
  EXPECT_EQ(CanonicalJSON(Texts{{"a", "1"}, {"\u00e9", "x"}}).error(), ErrCanonicalKeyNotASCII);
  // The key check runs before any text is appended, so an invalid byte in a key is reported as
  // non-ASCII and not as bad UTF-8.
  EXPECT_EQ(CanonicalJSON(Texts{{"\xff", "x"}}).error(), ErrCanonicalKeyNotASCII);
}

struct Target {
  std::string kind;
  std::int64_t count = 0;
  std::map<std::string, std::string> locales;
  std::optional<Inner> inner;
};
QB_JSON_FIELDS(Target, field("kind", &Target::kind), field("count", &Target::count),
               field("locales", &Target::locales), field("inner", &Target::inner));

TEST(DecodeStrict, ReadsOneDocumentWithKnownKeys) {
  Target t;
  // An Error tests true when it holds a failure, so ASSERT_FALSE means success. KIND matches the
  // field by ignoring case, and the later kind then overwrites it.
  ASSERT_FALSE(decodeStrict(R"({"KIND":"a","count":2,"kind":"b","locales":{"any":"x"},"inner":null})"
                            " \n\t\r\n",
                            t));
  EXPECT_EQ(t.kind, "b");
  EXPECT_EQ(t.count, 2);
  EXPECT_EQ(t.locales.at("any"), "x");
  EXPECT_FALSE(t.inner.has_value());

  struct Case {
    const char* name;
    const char* payload;
    Error want;  // empty: the reader's own error, not the multiple-values one
  };
  // What follows the first value is read into a record without fields: {} and null fit and give
  // ErrMultipleJSONValues, while a member, a number or garbage gives the reader's error. With
  // three documents the rest is cut after the second one and judged on that alone.
  const Case cases[] = {
      {"trailing empty object", R"({"kind":"a"} {})", ErrMultipleJSONValues},
      {"trailing null", R"({"kind":"a"} null)", ErrMultipleJSONValues},
      {"three documents", R"({} {} {})", ErrMultipleJSONValues},
      {"trailing object with members", R"({"kind":"a"} {"x":1})", json::ErrUnknownField},
      {"trailing number", R"({"kind":"a"} 1)", json::ErrType},
      {"trailing garbage", R"({"kind":"a"} x)", json::ErrSyntax},
      {"unknown key", R"({"kind":"a","extra":1})", json::ErrUnknownField},
      {"unknown key in nested record", R"({"inner":{"ratio":1,"nope":2}})", json::ErrUnknownField},
      {"wrong kind", R"({"count":"2"})", json::ErrType},
      {"empty", "", json::ErrSyntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Target out;
    Error err = decodeStrict(c.payload, out);
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, c.want)) << err.Message();
    if (c.want != ErrMultipleJSONValues) {
      EXPECT_FALSE(Is(err, ErrMultipleJSONValues)) << err.Message();
    }
  }
  Target out;
  EXPECT_EQ(decodeStrict(R"({"extra":1})", out).Message(), R"(json: unknown field "extra")");
  EXPECT_EQ(decodeStrict("{} {}", out).Message(), "multiple JSON values are not allowed");
}

// Values are not looked at, so a kind of 1 passes as well as a text. In the case with Kind, which
// is both unknown and leaves kind missing, the unknown key is reported because that loop runs
// first.
TEST(AssertExactKeys, ChecksTheKeySetOnly) {
  EXPECT_FALSE(assertExactKeys(R"({"kind":"x","value":null})", {"kind"}, {"value", "other"}));
  EXPECT_FALSE(assertExactKeys(R"({"kind":1})", {"kind"}, {}));

  Error extra = assertExactKeys(R"({"kind":"x","extra":1})", {"kind"}, {});
  EXPECT_EQ(extra.Message(), R"(unknown union field "extra")");
  Error missing = assertExactKeys("{}", {"kind"}, {});
  EXPECT_EQ(missing.Message(), R"(required union field "kind" is missing)");
  Error second = assertExactKeys(R"({"kind":1})", {"kind", "primitive"}, {});
  EXPECT_EQ(second.Message(), R"(required union field "primitive" is missing)");
  // Letter case matters here, unlike the record reader's matching.
  EXPECT_EQ(assertExactKeys(R"({"Kind":1})", {"kind"}, {}).Message(), R"(unknown union field "Kind")");
  EXPECT_TRUE(Is(assertExactKeys("[1]", {"kind"}, {}), json::ErrType));
  EXPECT_TRUE(Is(assertExactKeys(R"({"kind":)", {"kind"}, {}), json::ErrSyntax));
}

}  // namespace
}  // namespace qb::gamehost::canonicaljson
