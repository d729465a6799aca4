/*
 * Runs renderXML over small documents and checks either the exact output text or the error code.
 * The fields handed to it carry text that encodeXMLValue has already escaped, so the second test
 * pins the escaping and the third joins both steps. That last test writes the rendered document to
 * a temporary directory and lets xmllint read the values back, which ties the expected strings to
 * an independent parser.
 */
#include <gtest/gtest.h>

#include "modmanager/executor/families/activation/activation_test_support.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::modmanager::executor::families::activation {
namespace {

using testutil::code;
using testutil::field;

TEST(XMLRender, SetsDirectChildrenOfTheRoot) {
  struct row {
    std::string name, input;
    std::vector<replacement> fields;
    // Holds the full expected document on success, or the name of the error code when the input
    // must be refused.
    std::string want;
  };
  // The list is given in its encoded form, since renderXML places a field's text between the tags
  // as it stands.
  const std::string list = "<item>a</item><item>b</item>";
  // The successful rows pin byte-exact edits: text outside the changed child stays, down to the
  // byte order mark and line breaks. A filled `<mods />` becomes `<mods >...</mods>` because the
  // blank before the slash is kept. A missing child goes directly before the root's end tag
  // without indentation, as `<b>3</b></r>` shows. The refused rows fail even where the field names
  // another child, so the whole document is checked and not just the part being edited.
  std::vector<row> rows = {
      {"missing file", "<mods></mods>", {field("enabled", "true", "BOOLEAN")}, "<mods><enabled>true</enabled></mods>"},
      {"self-closing root gains an end tag", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config a=\"1\"/>\n",
       {field("x", "1")}, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config a=\"1\"><x>1</x></config>\n"},
      {"self-closing child, empty list", "<r><mods/></r>", {field("mods", "", "STRING_LIST")}, "<r><mods/></r>"},
      {"self-closing child filled", "<r><mods /></r>", {field("mods", list, "STRING_LIST")},
       "<r><mods >" + list + "</mods></r>"},
      {"list child with layout rewritten", "<r>\n  <mods>\n    <item>x</item>\n    <item/>\n  </mods>\n</r>",
       {field("mods", list, "STRING_LIST")}, "<r>\n  <mods>" + list + "</mods>\n</r>"},
      {"new children before the end tag, after comments",
       "\xEF\xBB\xBF<r>\n  <a>1</a>\n  <!-- end -->\n</r>", {field("a", "2"), field("b", "3")},
       "\xEF\xBB\xBF<r>\n  <a>2</a>\n  <!-- end -->\n<b>3</b></r>"},
      {"unchanged", "<r><a>true</a></r>", {field("a", "true", "BOOLEAN")}, "<r><a>true</a></r>"},
      {"deeper repeats are fine", "<r><a><b/><b/></a><c>x</c></r>", {field("c", "y")}, "<r><a><b/><b/></a><c>y</c></r>"},
      {"nested element as text", "<r><a><b/></a></r>", {field("a", "x")}, "MOD_FILE_CONFLICT"},
      {"comment as boolean", "<r><a><!-- c --></a></r>", {field("a", "true", "BOOLEAN")}, "MOD_FILE_CONFLICT"},
      {"child with attributes", "<r><a k=\"v\">x</a></r>", {field("a", "y")}, "MOD_FILE_CONFLICT"},
      {"list with a foreign element", "<r><m><item>a</item><other/></m></r>", {field("m", list, "STRING_LIST")},
       "MOD_FILE_CONFLICT"},
      {"list item with attribute", "<r><m><item k='1'>a</item></m></r>", {field("m", list, "STRING_LIST")},
       "MOD_FILE_CONFLICT"},
      {"document type", "<!DOCTYPE r><r/>", {field("a", "1")}, "MOD_FILE_CONFLICT"},
      {"second instruction", "<?xml version='1.0'?><?pi x?><r/>", {field("a", "1")}, "MOD_FILE_CONFLICT"},
      {"prefixed element", "<r><p:a/></r>", {field("b", "1")}, "MOD_FILE_CONFLICT"},
      {"prefixed attribute", "<r p:k='1'/>", {field("b", "1")}, "MOD_FILE_CONFLICT"},
      {"xmlns attribute", "<r xmlns='urn:x'/>", {field("b", "1")}, "MOD_FILE_CONFLICT"},
      {"declaration after a blank line", "\n<?xml version='1.0'?><r/>", {field("b", "1")}, "MOD_FILE_CONFLICT"},
      {"declaration with another encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>", {field("b", "1")},
       "MOD_FILE_CONFLICT"},
      {"declaration in single quotes, standalone", "<?xml version='1.0' encoding='utf-8' standalone='yes' ?><r/>",
       {field("b", "1")}, "<?xml version='1.0' encoding='utf-8' standalone='yes' ?><r><b>1</b></r>"},
      {"text directly in the root", "<r>hello<a/></r>", {field("b", "1")}, "MOD_FILE_CONFLICT"},
      {"entity directly in the root", "<r>&amp;</r>", {field("b", "1")}, "MOD_FILE_CONFLICT"},
      {"attributes without a blank", "<r a=\"1\"b=\"2\"/>", {field("b", "1")}, "MOD_FILE_CONFLICT"},
      {"repeated child", "<r><a/><a/></r>", {field("b", "1")}, "MOD_FILE_CONFLICT"},
      {"mismatched end tag", "<r><a></b></r>", {field("b", "1")}, "MOD_FILE_CONFLICT"},
      {"unknown entity", "<r><a>&nbsp;</a></r>", {field("b", "1")}, "MOD_FILE_CONFLICT"},
      {"two roots", "<r/><s/>", {field("b", "1")}, "MOD_FILE_CONFLICT"},
      {"unclosed root", "<r><a/>", {field("b", "1")}, "MOD_FILE_CONFLICT"},
      {"unquoted attribute", "<r a=1/>", {field("b", "1")}, "MOD_FILE_CONFLICT"},
      {"double hyphen in a comment", "<r><!-- a -- b --></r>", {field("b", "1")}, "MOD_FILE_CONFLICT"},
  };
  for (const row& r : rows) {
    auto got = renderXML(r.input, r.fields, maxConfigBytes);
    // One comparison serves both kinds of row, so a refusal where text was expected prints the
    // code beside the wanted document.
    EXPECT_EQ(got ? *got : code(got.error()), r.want) << r.name;
  }
}

TEST(XMLRender, ValuesAreEscapedAndInvalidCharactersRefused) {
  // Tab, line feed and carriage return become character references because an XML parser may
  // normalise the literal characters, while é passes through as plain UTF-8.
  EXPECT_EQ(*encodeXMLValue(std::string("\"'&<>\t\n\ré")), "&#34;&#39;&amp;&lt;&gt;&#x9;&#xA;&#xD;é");
  // Each entry is escaped before it is wrapped in its item tags, so a "<" in a value can't open an
  // element. An empty list encodes to empty text.
  EXPECT_EQ(*encodeXMLValue(std::vector<std::string>{"a", "<"}), "<item>a</item><item>&lt;</item>");
  EXPECT_EQ(*encodeXMLValue(std::vector<std::string>{}), "");
  // The explicit length of 3 keeps the NUL inside the string; without it the constructor would
  // stop after "a".
  EXPECT_EQ(code(testutil::errOf(encodeXMLValue(std::string("a\0b", 3)))), "MOD_INVALID_INPUT");
  // U+FFFF encodes as valid UTF-8 but is no XML character, so even a reference could not carry it.
  EXPECT_EQ(code(testutil::errOf(encodeXMLValue(std::string("\uFFFF")))), "MOD_INVALID_INPUT");
  // Dots, hyphens, digits and underscores are accepted after a leading letter. A leading digit is
  // refused, and so is a colon, matching the refusal of prefixed elements in the table above.
  EXPECT_TRUE(validXMLRef("Mod.name-1_x"));
  EXPECT_FALSE(validXMLRef("1mod"));
  EXPECT_FALSE(validXMLRef("a:b"));
}

// xmllint reads the written file and finds the children with their values.
TEST(XMLRender, XmllintReadsTheResult) {
  // The child "name" already exists and is replaced, whereas "mods" and "on" are missing and get
  // added, so one document takes both paths.
  std::string input = "<?xml version=\"1.0\"?>\n<!-- settings -->\n<config version=\"2\">\n  <name>old</name>\n</config>\n";
  auto out = renderXML(input,
                       {field("name", *encodeXMLValue(std::string("a\"b'c&<d>\n"))),
                        field("mods", *encodeXMLValue(std::vector<std::string>{"x", "y"}), "STRING_LIST"),
                        field("on", "true", "BOOLEAN")},
                       maxConfigBytes);
  ASSERT_TRUE(out);
  qb::test::TempDir dir;
  auto path = dir.Write("c.xml", *out);
  // The first xmllint call only checks that the document parses; the second runs if that succeeded
  // and prints all values as one string.
  auto [status, output] = qb::test::RunCommand(
      "xmllint --noout " + path.string() + " && xmllint --xpath 'concat(string(/config/name), \"|\", "
      "/config/mods/item[1], /config/mods/item[2], \"|\", /config/on, \"|\", /config/@version)' " + path.string());
  EXPECT_EQ(status, 0) << output;
  // The line feed before the first "|" is the one from the value, restored from its reference. The
  // two items appear as "xy" because concat puts nothing between them, and the final line feed is
  // printed by xmllint.
  EXPECT_EQ(output, "a\"b'c&<d>\n|xy|true|2\n") << *out;
}

}  // namespace
}  // namespace qb::modmanager::executor::families::activation
