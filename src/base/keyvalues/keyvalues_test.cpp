/*
 * Checks the KeyValues reader through Parse alone. One test reads a small document and looks at
 * its keys, values and nested table; the other runs a table of inputs, each with its own options
 * and either an expected refusal or none. Refusals are compared by exact message, so rewording one
 * in the parser breaks these tests. A few decoded results are then checked by content, since the
 * table shows only that an input was read.
 */
#include "base/keyvalues/keyvalues.h"

#include <gtest/gtest.h>

namespace qb::keyvalues {
namespace {

TEST(KeyValues, ReadsNestedTablesAndValues) {
  // Covers mixed blanks, an empty value and a line comment after a closing brace.
  auto doc = Parse("\"Root\"\n{\n\t\"a\"\t\t\"1\"\n\t\"t\" { \"b\" \"\" } // note\n}\n", Options{});
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->RootKey, "Root");
  EXPECT_EQ(doc->RootKeyRaw, "\"Root\"");
  EXPECT_EQ(doc->Root->values.at("a"), "1");
  EXPECT_EQ(doc->Root->tables.at("t")->values.at("b"), "");
}

// Each option of the dialect, on an input it decides.
TEST(KeyValues, TheDialectIsTheOptions) {
  const Options basic;
  const Options extended{.Escaping = Escapes::Extended};
  // Turns every yes-or-no option away from its default, so the same input can be run under both
  // settings.
  const Options strict{.BlockComments = true, .LineBreaks = false, .EmptyKeys = false, .FoldKeys = true};
  struct Case {
    const char* name;
    std::string input;
    Options options;
    const char* refusal;  // nullptr: read
  };
  // Raw literals pass their backslashes on to the parser; inputs that need a real line break or
  // special bytes use ordinary ones. Bounds are tried on both sides where it matters: with
  // MaxToken 5, "a\"" is exactly 5 bytes as written and is read, while "ab\"" has 6 and is
  // refused.
  const std::vector<Case> cases = {
      {"basic escapes", R"("r" { "s" "\"\\\n\r\t" })", basic, nullptr},
      {"an extended escape in the basic dialect", R"("r" { "s" "\x41" })", basic, "escape is unknown"},
      {"extended escapes", R"("r" { "s" "\a\b\f\v\101\x41\u00e9\U0001F600" })", extended, nullptr},
      {"a surrogate", R"("r" { "s" "\uD800" })", extended, "escape is unknown"},
      {"an octal above a byte", R"("r" { "s" "\777" })", extended, "escape is unknown"},
      {"a block comment where none is allowed", "\"r\" { /* c */ }", basic, "string expected"},
      {"a block comment", "\"r\" { /* c */ }", strict, nullptr},
      {"an unterminated block comment", "\"r\" { } /* c", strict, "comment is unterminated"},
      {"a line break in a string", "\"r\" { \"s\" \"a\nb\" }", basic, nullptr},
      {"a line break where none is allowed", "\"r\" { \"s\" \"a\nb\" }", strict, "string holds a line break"},
      {"an empty key", R"("r" { "" "v" })", basic, nullptr},
      {"an empty key where none is allowed", R"("r" { "" "v" })", strict, "key is empty"},
      {"two spellings of one key", R"("r" { "Size" "1" "size" "2" })", basic, nullptr},
      {"two spellings of one folded key", R"("r" { "Size" "1" "size" "2" })", strict, "field \"size\" is duplicated"},
      {"a key as value and table", R"("r" { "a" "1" "a" {} })", basic, "key \"a\" has conflicting types"},
      {"the depth at its bound", R"("r" { "a" { } })", Options{.MaxDepth = 2}, nullptr},
      {"the depth past its bound", R"("r" { "a" { "b" { } } })", Options{.MaxDepth = 2}, "nesting exceeds its bound"},
      {"keys past their bound", R"("r" { "a" "1" "b" "2" })", Options{.MaxKeys = 1}, "node count exceeds its bound"},
      {"a string past its unquoted bound", R"("r" { "abc" "1" })", Options{.MaxString = 2}, "string exceeds its bound"},
      {"a token at its written bound", R"("r" { "a\"" "1" })", Options{.MaxToken = 5}, nullptr},
      {"a token past its written bound", R"("r" { "ab\"" "1" })", Options{.MaxToken = 5}, "string exceeds its bound"},
      {"trailing content", R"("r" { } x)", basic, "has trailing content"},
      {"a byte order mark", "\xEF\xBB\xBF\"r\" { }", basic, "string expected"},
  };
  for (const Case& c : cases) {
    auto doc = Parse(c.input, c.options);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(doc) << c.name << ": " << doc.error().Message();
      continue;
    }
    // Stops the whole test if the input was read, because the checks below need an error to look
    // at.
    ASSERT_FALSE(doc) << c.name;
    EXPECT_TRUE(Is(doc.error(), ErrSyntax)) << c.name;
    EXPECT_EQ(doc.error().Message(), c.refusal) << c.name;
  }
  auto decoded = Parse(R"("r" { "s" "\101\x42\u00e9" })", extended);
  ASSERT_TRUE(decoded);
  // Octal 101 is 65 and hexadecimal 42 is 66, "A" and "B"; U+00E9 becomes the two bytes C3 A9.
  EXPECT_EQ(decoded->Root->values.at("s"), "AB\xC3\xA9");
  auto folded = Parse(R"("r" { "NeedsUpdate" "0" })", strict);
  ASSERT_TRUE(folded);
  // The key is stored folded, so lookups must use lower case.
  EXPECT_TRUE(folded->Root->values.contains("needsupdate"));
}

}  // namespace
}  // namespace qb::keyvalues
