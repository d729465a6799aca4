/*
 * Pins the exact messages of the record check and of the splitter around it. The first test feeds
 * single records to validateINIValue; the second drives ParseINIValues to its count and size
 * limits and through malformed text.
 */
#include "gamehost/adapter/ini_values.h"

#include <gtest/gtest.h>

namespace qb::gamehost::adapter {
namespace {

TEST(INIValueRecord, Table) {
  // Several rows differ only by quoting or parentheses: "Key=3" fails, while the same sign passes
  // in "(Key=1,Value=3)" and "\"a=b\"". U+0085 counts as white space at an edge but as a control
  // character in the middle. The last row holds U+0100, whose low byte is zero, so a check of that
  // byte alone would wrongly refuse it.
  struct Case {
    std::string record, message;  // message empty: valid
  } cases[] = {
      {"(Key=1,Value=3)", ""},
      {"Key=3", "INI value record cannot introduce an assignment"},
      {"\"a=b\"", ""},
      {"(Items[0]=1)", ""},
      {"[0]", "INI value record cannot introduce a section"},
      {"(a[b[c]])", "INI value record cannot introduce a section"},
      {"a]", "INI value record index is unbalanced"},
      {std::string(16, '(') + std::string(16, ')'), ""},
      {std::string(17, '(') + std::string(17, ')'), "INI value record nesting exceeds 16 levels"},
      {"(a[0)]", "INI value record delimiters are unbalanced"},
      {"a)", "INI value record delimiters are unbalanced"},
      {"\"a;b#c\"", ""},
      {"a;b", "INI value record cannot introduce a comment"},
      {"#a", "INI value record cannot introduce a comment"},
      {"\"abc", "INI value record delimiters are incomplete"},
      {"\"abc\\", "INI value record delimiters are incomplete"},
      {"(a", "INI value record delimiters are incomplete"},
      {"\"a\tb\"", "INI value record contains control characters"},
      {"a\xc2\x85" "b", "INI value record contains control characters"},
      {"\ta", "INI value record is empty or has surrounding whitespace"},
      {"a\xe3\x80\x80", "INI value record is empty or has surrounding whitespace"},
      {"", "INI value record is empty or has surrounding whitespace"},
      {"\xe2\x82\xac\xc4\x80", ""},
  };
  for (const Case& c : cases) {
    Error err = validateINIValue(c.record);
    // Success becomes an empty string, to match the table's empty message.
    EXPECT_EQ(err ? err.Message() : "", c.message) << c.record;
  }
}

TEST(INIValueRecords, SplitsAndBoundsTheText) {
  EXPECT_TRUE(ParseINIValues("")->empty());
  auto two = ParseINIValues("a\nb");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, (std::vector<std::string>{"a", "b"}));

  // 512 one-letter records take 1023 bytes, far below the size limit, so one more record can fail
  // only on the count.
  std::string many;
  for (int i = 0; i < 512; ++i) many += (i ? "\nx" : "x");
  EXPECT_EQ(ParseINIValues(many)->size(), 512u);
  EXPECT_EQ(ParseINIValues(many + "\nx").error().Message(), "INI value records exceed 512 entries");

  const std::string size_msg = "INI value records exceed the size limit or contain carriage returns";
  EXPECT_EQ(ParseINIValues(std::string(16385, 'a')).error().Message(), size_msg);
  EXPECT_EQ(ParseINIValues("a\r\nb").error().Message(), size_msg);
  // The byte 0xFF occurs nowhere in valid UTF-8; bad encoding shares the message for size and
  // carriage returns.
  EXPECT_EQ(ParseINIValues("a\xff").error().Message(), size_msg);
  EXPECT_EQ(ParseINIValues("a\n").error().Message(), "INI value record is empty or has surrounding whitespace");
}

}  // namespace
}  // namespace qb::gamehost::adapter
