// What the validator adds to the suite's verdicts: refusals at load, the
// loader rule, failure locations and exact numbers.
#include "base/jsonschema/jsonschema.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/json/reader.h"

namespace qb::jsonschema {
namespace {

// Test documents and schemas go through here, so each check works on the reader's own json::Value.
// Text that does not parse is recorded as a failure and gives a default Value, which lets the
// calling test run on; gtest's ASSERT_ macros cannot serve here because they return without a
// value.
json::Value parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

constexpr std::string_view kBase = "https://schemas.invalid/v1/";

Result<Schema> compileOne(std::string_view schema, Options opts = {}) {
  Compiler c(std::move(opts));
  const std::string uri = std::string(kBase) + "one.schema.json";
  QB_CHECK(c.AddResource(uri, parse(schema)));
  return c.Compile(uri);
}

TEST(JSONSchema, RefusesAtLoadWhatItDoesNotImplement) {
  const struct {
    const char* schema;
    // The text expected in Unsupported::keyword. A refused value is reported with its keyword, as
    // in format "email", and a $ref to the plain name "#name" is reported as $anchor, the keyword
    // that would have to define that name.
    const char* keyword;
  } cases[] = {
      {R"({"patternProperties": {"a": true}})", "patternProperties"},
      {R"({"properties": {"a": {"unevaluatedProperties": false}}})", "unevaluatedProperties"},
      {R"({"$defs": {"unused": {"multipleOf": 2}}})", "multipleOf"},  // even where nothing refers
      {R"({"x-mod-invariant": "plan"})", "x-mod-invariant"},
      {R"({"format": "email"})", "format \"email\""},
      {R"({"$schema": "http://json-schema.org/draft-07/schema#"})",
       "$schema \"http://json-schema.org/draft-07/schema#\""},
      {R"({"$ref": "#name"})", "$anchor"},
  };
  for (const auto& c : cases) {
    Result<Schema> s = compileOne(c.schema);
    ASSERT_FALSE(s) << c.schema;
    EXPECT_TRUE(Is(s.error(), ErrUnsupported)) << s.error().Message();
    const Unsupported* u = As<Unsupported>(s.error());
    // Stops the test when the error carries no payload, since the next line reads through the
    // pointer.
    ASSERT_NE(u, nullptr) << c.schema;
    EXPECT_EQ(u->keyword, c.keyword);
  }
  // Declared annotations are ignored; with format assertion off every
  // format is an annotation.
  EXPECT_TRUE(compileOne(R"({"x-mod-invariant": "plan"})", {.annotations = {"x-mod-invariant"}}));
  EXPECT_TRUE(compileOne(R"({"format": "email"})", {.assert_format = false}));
}

// Most cases give a known keyword a value of the wrong kind or range. The last is a cycle: a
// refers to b, whose allOf leads back to a, and no step moves into a property or an item, so
// validation would stay on the same value for ever.
TEST(JSONSchema, RefusesMalformedSchemas) {
  for (const char* schema : {
           R"({"type": "text"})", R"({"minLength": -1})", R"({"maxItems": 1.5})",
           R"({"required": ["a", "a"]})", R"({"allOf": []})", R"({"items": [true]})",
           R"({"pattern": "(unclosed"})", R"({"$id": "other.json#frag"})", R"(7)",
           // Back to itself without descending: would never end.
           R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"allOf": [{"$ref": "#/$defs/a"}]}}, "$ref": "#/$defs/a"})",
       }) {
    Result<Schema> s = compileOne(schema);
    ASSERT_FALSE(s) << schema;
    // Either error passes, so this loop fixes that a schema is refused, not which of the two
    // errors each one gets.
    EXPECT_TRUE(Is(s.error(), ErrInvalidSchema) || Is(s.error(), ErrUnsupported)) << s.error().Message();
  }
  // Recursion through a property is fine.
  Result<Schema> tree = compileOne(R"({"properties": {"child": {"$ref": "#"}}, "required": ["v"]})");
  ASSERT_TRUE(tree) << tree.error().Message();
  // The $ref to "#" applies the whole schema again to each child, one level deeper in the instance
  // each time. It ends at the innermost object, which has no child.
  EXPECT_FALSE(tree->Validate(parse(R"({"v": 1, "child": {"v": 2, "child": {"v": 3}}})")));
  // The middle object lacks v. The top and the innermost object have it, so the failure can only
  // come from following the reference.
  EXPECT_TRUE(tree->Validate(parse(R"({"v": 1, "child": {"child": {"v": 3}}})")));
}

TEST(JSONSchema, ReferencesResolveBetweenRegisteredSchemasAndNothingElseWithoutALoader) {
  Compiler c;
  ASSERT_FALSE(c.AddResource(std::string(kBase) + "driver.schema.json", parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$id": "https://schemas.invalid/v1/driver.schema.json",
    "$defs": {"managed_path": {"type": "object", "required": ["root"],
              "properties": {"root": {"enum": ["INSTALL", "CONFIG"]}}, "additionalProperties": false}}})")));
  ASSERT_FALSE(c.AddResource(std::string(kBase) + "family.schema.json", parse(R"({
    "$id": "https://schemas.invalid/v1/family.schema.json",
    "properties": {"target": {"$ref": "driver.schema.json#/$defs/managed_path"}}})")));
  Result<Schema> family = c.Compile(std::string(kBase) + "family.schema.json");
  ASSERT_TRUE(family) << family.error().Message();
  EXPECT_FALSE(family->Validate(parse(R"({"target": {"root": "INSTALL"}})")));
  Error err = family->Validate(parse(R"({"target": {"root": "INSTALL", "extra": 1}})"));
  ASSERT_TRUE(Is(err, ErrInvalid));
  const Violation* v = As<Violation>(err);
  ASSERT_NE(v, nullptr);
  // For additionalProperties the location is the property that is not allowed, not the object
  // holding it.
  EXPECT_EQ(v->instance_location, "/target/extra");
  // The location is given in the document where the keyword stands, not as a path through the $ref
  // in the family schema.
  EXPECT_EQ(v->keyword_location,
            "https://schemas.invalid/v1/driver.schema.json#/$defs/managed_path/additionalProperties");
  // The pointer of a failing keyword is its own.
  err = family->Validate(parse(R"({"target": {"root": "ELSEWHERE"}})"));
  EXPECT_EQ(As<Violation>(err)->keyword_location,
            "https://schemas.invalid/v1/driver.schema.json#/$defs/managed_path/properties/root/enum");

  // Registering a schema whose reference leads nowhere succeeds; the reference is only looked up
  // by Compile.
  ASSERT_FALSE(c.AddResource(std::string(kBase) + "tutorial.schema.json",
                             parse(R"({"$ref": "https://elsewhere.invalid/x.json"})")));
  Result<Schema> outside = c.Compile(std::string(kBase) + "tutorial.schema.json");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(Is(outside.error(), ErrUnresolvedReference)) << outside.error().Message();

  // A loader's refusal is the cause of the compile error.
  const Error refused = Error::New("schemas: external resources forbidden");
  // The lambda holds refused by reference, so refused has to be declared before this Compiler and
  // outlive it.
  Compiler offline({.loader = [&](std::string_view) -> Result<json::Value> { return Fail(refused); }});
  ASSERT_FALSE(offline.AddResource("https://a.invalid/s.json", parse(R"({"$ref": "https://b.invalid/t.json"})")));
  outside = offline.Compile("https://a.invalid/s.json");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(Is(outside.error(), refused));
  // A failed compile leaves nothing half built behind.
  EXPECT_FALSE(offline.Compile("https://a.invalid/s.json"));
}

// The minimum is 2^64, one more than a 64-bit unsigned integer holds, and 1e400 is beyond the
// range of a double. Both bounds are inclusive, as the first two instances show.
TEST(JSONSchema, NumbersCompareExactlyByTheirText) {
  Result<Schema> s = compileOne(R"({"type": "integer", "minimum": 18446744073709551616, "maximum": 1e400})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(s->Validate(parse("18446744073709551616.0")));
  EXPECT_FALSE(s->Validate(parse("1e400")));
  // As a double this would round up to 2^64 and pass the minimum.
  EXPECT_TRUE(s->Validate(parse("18446744073709551615")));
  // Still a whole number, since the exponent exceeds the count of decimals, so only the maximum
  // can refuse it.
  EXPECT_TRUE(s->Validate(parse("1.00000000000000000000000001e400")));
  EXPECT_TRUE(s->Validate(parse("18446744073709551616.5")));  // not an integer

  Result<Schema> u = compileOne(R"({"uniqueItems": true, "items": {"const": 1}})");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->Validate(parse("[1]")));
  // 1.0 here and 10e-1 below are the number 1 in other spellings: they satisfy const, and
  // uniqueItems must see them as repeats of the first item.
  EXPECT_TRUE(u->Validate(parse("[1, 1.0]")));
  EXPECT_TRUE(u->Validate(parse("[1, 10e-1]")));
}

// The pattern is searched for anywhere in the string, so "Z$" constrains the end alone. The valid
// value has 20 characters.
TEST(JSONSchema, DateTimeIsAssertedAndLengthsCountCodePoints) {
  Result<Schema> s = compileOne(R"({"type": "string", "format": "date-time", "pattern": "Z$", "maxLength": 24})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Validate(parse(R"("2026-12-16T10:20:30Z")")));
  EXPECT_TRUE(s->Validate(parse(R"("2026-13-16T10:20:30Z")")));
  // A well-formed date-time, but it ends in an offset instead of Z, and its 25 characters also
  // exceed maxLength.
  EXPECT_TRUE(s->Validate(parse(R"("2026-12-16T10:20:30+00:00")")));
  EXPECT_TRUE(s->Validate(parse(R"("2026-12-16T10:20:30.0000Z")")));  // 25 characters
  Result<Schema> len = compileOne(R"({"maxLength": 2, "minLength": 2})");
  ASSERT_TRUE(len);
  // Two code points in five bytes of UTF-8, so counting bytes would break maxLength.
  EXPECT_FALSE(len->Validate(parse(R"("ß猫")")));
  // One code point in two bytes: counting bytes would wrongly satisfy minLength.
  EXPECT_TRUE(len->Validate(parse(R"("ß")")));
}

TEST(JSONSchema, PatternsReadWhiteSpaceAsECMAScriptDoes) {
  Result<Schema> s = compileOne(R"({"pattern": "^https://[^\\s@?#]+$"})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(s->Validate(parse(R"("https://example.org")")));
  EXPECT_TRUE(s->Validate(parse(R"("https://example.org\u00a0x")")));
  EXPECT_TRUE(s->Validate(parse(R"("https://exa\u2028mple.org")")));
  EXPECT_TRUE(s->Validate(parse(R"("https://exa\u000bmple.org")")));
  Result<Schema> dot = compileOne(R"({"pattern": "^a.b$"})");
  ASSERT_TRUE(dot);
  // One code point of two bytes, which the dot has to take as a single character.
  EXPECT_FALSE(dot->Validate(parse(R"("a\u00e9b")")));
  // U+2028 here and the carriage return below are line terminators to ECMA-262, whereas RE2's own
  // dot would match both.
  EXPECT_TRUE(dot->Validate(parse(R"("a\u2028b")")));
  EXPECT_TRUE(dot->Validate(parse(R"("a\rb")")));
}

// A compiled schema keeps no state while it validates: many threads share it.
TEST(JSONSchema, OneSchemaValidatesOnManyThreadsAtOnce) {
  Result<Schema> s = compileOne(R"({"type": "array", "uniqueItems": true,
    "items": {"anyOf": [{"type": "string", "pattern": "^[a-z]+$"}, {"type": "integer", "maximum": 100}]}})");
  ASSERT_TRUE(s);
  const json::Value good = parse(R"(["a", "b", 1, 2, 3])");
  // Each item satisfies anyOf, so only uniqueItems refuses this array.
  const json::Value bad = parse(R"(["a", "a"])");
  std::vector<std::jthread> threads;
  // Threads count wrong verdicts here, and the test's own thread makes the one assertion at the
  // end.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (s->Validate(good) || !s->Validate(bad)) ++wrong;
      }
    });
  }
  // Destroying a jthread joins it, so the count is final when it is read below. The join must also
  // come before the end of the scope, because wrong is declared after threads and would be
  // destroyed while they still used it.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qb::jsonschema
