/*
 * Checks normalizeFieldValue from JSON text to result, with fields built in memory by small
 * helpers. Most cases sit in one table that pairs a value and a field with the exact error
 * message, or "ok". The typed integer result and the overlong ID list are checked apart from it.
 */
#include "gamehost/adapter/field_value.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"

namespace qb::gamehost::adapter {
namespace {

json::Value parse(std::string_view text) { return json::Parse(text).value(); }

// A minimum length of 0 lets the empty string past the length check, so that the format check is
// what judges it.
Field stringField(std::string format, std::int64_t maxLength = 4096) {
  Field f;
  f.FieldID = "f";
  f.ValueKind = "STRING";
  f.StringConstraints = StringConstraints{0, maxLength, std::move(format)};
  return f;
}

// Fills the constraints for either number kind; without them checkNumberConstraint would refuse
// every value.
Field numberField(std::string kind, double minimum, double maximum, double step) {
  Field f;
  f.FieldID = "n";
  f.ValueKind = std::move(kind);
  f.NumberConstraints = NumberConstraints{minimum, maximum, step, ""};
  return f;
}

// Reduces a result to one string, so that success and each failure compare the same way. The
// stored value is dropped, so "ok" says nothing about its type.
std::string outcome(std::string_view value, const Field& field) {
  Result<ConfigValue> r = normalizeFieldValue(parse(value), field);
  return r ? "ok" : r.error().Message();
}

TEST(FieldValue, NormalisesByKind) {
  Field integer = numberField("INTEGER", 0, 10, 1);
  // "5.0" is written as a fraction but has a whole value, so INTEGER accepts it. std::get then
  // shows that an int64 is held, not a double, as it throws for another alternative.
  Result<ConfigValue> five = normalizeFieldValue(parse("5.0"), integer);
  ASSERT_TRUE(five);
  EXPECT_EQ(std::get<std::int64_t>(*five), 5);

  // The maximum lies far above 2^53, so 9007199254740992 can fail only the safe integer check and
  // not the range.
  Field big = numberField("INTEGER", 0, 1e17, 1);
  // These bounds and the step are exact in binary, so 1.75 lands on step 5 without leaning on the
  // tolerance.
  Field decimal = numberField("DECIMAL", 0.5, 2.5, 0.25);
  Field flag;
  flag.ValueKind = "BOOLEAN";
  Field choice;
  choice.ValueKind = "ENUM";
  choice.EnumOptions = {{"easy", "k"}, {"hard", "k"}};
  struct Case {
    std::string value;
    Field field;
    std::string outcome;
  } cases[] = {
      {"null", flag, "null is not a scalar value"},
      {"true", flag, "ok"},
      {"1", flag, "value must be boolean"},
      {"\"hard\"", choice, "ok"},
      {"\"Hard\"", choice, "enum value is not declared"},
      {"1", choice, "enum value must be a string"},
      {"9007199254740992", big, "value must be a JavaScript-safe integer"},
      {"2.5", integer, "value must be a JavaScript-safe integer"},
      {"11", integer, "value is outside the allowed range"},
      {"1.75", decimal, "ok"},
      {"1.8", decimal, "value does not satisfy the configured step"},
      {"\"1\"", decimal, "value must be a finite number"},
      {"1e999", decimal, "value must be a finite number"},
      {"\"e\\u0301\"", stringField("PLAIN"), "value must be valid NFC UTF-8"},
      {"\"abcd\"", stringField("PLAIN", 3), "value length is outside the allowed range"},
      {"\"名名名\"", stringField("PLAIN", 3), "ok"},
      {"\".x\"", stringField("ASCII_TOKEN"), "value does not match the ASCII token grammar"},
      {"\"v1.2:3+b\"", stringField("ASCII_TOKEN"), "ok"},
      {"\"con.txt\"", stringField("FILE_NAME_TOKEN"), "value is not a portable file name token"},
      {"\"Lpt1\"", stringField("FILE_NAME_TOKEN"), "value is not a portable file name token"},
      {"\"NUL.tar.gz\"", stringField("FILE_NAME_TOKEN"), "value is not a portable file name token"},
      {"\"name.\"", stringField("FILE_NAME_TOKEN"), "value is not a portable file name token"},
      {"\"com10\"", stringField("FILE_NAME_TOKEN"), "ok"},
      {"\"console\"", stringField("FILE_NAME_TOKEN"), "ok"},
      {"\"123,456\"", stringField("DECIMAL_IDS_CSV"), "ok"},
      {"\"\"", stringField("DECIMAL_IDS_CSV"), "decimal ID must be positive and have no leading zeros"},
      {"\"012\"", stringField("DECIMAL_IDS_CSV"), "decimal ID must be positive and have no leading zeros"},
      {"\"1 2\"", stringField("DECIMAL_IDS_CSV"), "decimal ID contains a non-digit character"},
      {"\"18446744073709551616\"", stringField("DECIMAL_IDS_CSV"), "decimal ID exceeds the uint64 range"},
      {"\"18446744073709551615\"", stringField("DECIMAL_IDS_CSV"), "ok"},
      {"\"7,7\"", stringField("DECIMAL_IDS_CSV"), "decimal ID list contains a duplicate"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.value, c.field), c.outcome) << c.value;

  // The IDs 1 to 101 are valid and distinct, and the text is 295 characters, below the 4096 limit,
  // so only the entry count can refuse it.
  std::string list;
  for (int i = 1; i <= 101; ++i) list += (i > 1 ? "," : "") + std::to_string(i);
  EXPECT_EQ(outcome("\"" + list + "\"", stringField("DECIMAL_IDS_CSV")), "decimal ID list exceeds 100 entries");
}

}  // namespace
}  // namespace qb::gamehost::adapter
