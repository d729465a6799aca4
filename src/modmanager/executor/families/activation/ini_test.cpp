/*
 * Checks renderINI, which edits single-valued keys addressed as "section:key", by comparing
 * complete output files. One table shows edits that must leave other bytes alone, a second shows
 * inputs that must be refused, and both run through check. The last test hands a rendered file to
 * Python's configparser, so that the escaping is judged by an independent reader.
 */
#include <gtest/gtest.h>

#include "modmanager/executor/families/activation/activation_test_support.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::modmanager::executor::families::activation {
namespace {

using testutil::code;
using testutil::field;

struct row {
  std::string name;
  std::string input;
  std::vector<replacement> fields;
  std::string want;  // the output, or the error code
};

// The size limit plays no part in these tables; it has its own assertions after the refusals.
void check(const std::vector<row>& rows) {
  for (const row& r : rows) {
    auto got = renderINI(r.input, r.fields, maxConfigBytes);
    EXPECT_EQ(got ? *got : code(got.error()), r.want) << r.name;
  }
}

TEST(INIRender, EditsInPlaceAndKeepsEveryOtherByte) {
  // Unlike in the repeated-key renderer, text after ";" belongs to the value here, so " ; note" is
  // replaced along with it while the trailing blanks stay. In the row with N:a, A:y and n:b, the
  // existing section A is extended first, then one new section takes both N keys under the
  // spelling met first. Added lines use the newline of the file's first line, even next to CR LF
  // lines.
  check({
      {"missing file: unnamed section before a new one", "",
       {field("Mods:Enabled", "true"), field("Version", "\"2\"")}, "Version=\"2\"\n[Mods]\nEnabled=true\n"},
      {"no final line feed", "a=1", {field("b", "true")}, "a=1\nb=true\n"},
      {"only a byte-order mark", "\xEF\xBB\xBF", {field("b", "true")}, "\xEF\xBB\xBF" "b=true\n"},
      {"CR LF file", "[S]\r\nx=1\r\n", {field("S:y", "true")}, "[S]\r\nx=1\r\ny=true\r\n"},
      {"first line decides the newline", "a=1\n[S]\r\nx=1\r\n", {field("S:y", "true")},
       "a=1\n[S]\r\nx=1\r\ny=true\n"},
      {"value between blanks, inline text is value", "[S]\nkey = value ; note  \n", {field("S:KEY", "\"v\"")},
       "[S]\nkey = \"v\"  \n"},
      {"keys go after trailing comments, before the next header",
       "; top\n[A]\nx=1\n; about B\n\n[B]\ny=2\n", {field("A:z", "false"), field("b:Y", "true")},
       "; top\n[A]\nx=1\n; about B\n\nz=false\n[B]\ny=true\n"},
      {"letter case of names kept", "[Mods]\nEnabled=false\n", {field("mods:enabled", "true")},
       "[Mods]\nEnabled=true\n"},
      {"same key in two sections", "[A]\nk=1\n[B]\nk=2\n", {field("B:k", "3")}, "[A]\nk=1\n[B]\nk=3\n"},
      {"unchanged value makes no edit", "  [S]  \nx = true\n", {field("S:x", "true")}, "  [S]  \nx = true\n"},
      {"empty value", "[S]\nx=\n", {field("S:x", "true")}, "[S]\nx=true\n"},
      {"extended sections, then new sections, at the end", "[A]\nx=1",
       {field("N:a", "1"), field("A:y", "2"), field("n:b", "3")}, "[A]\nx=1\ny=2\n[N]\na=1\nb=3\n"},
      {"byte-order mark kept", "\xEF\xBB\xBF[S]\nx=1\n", {field("S:x", "2")}, "\xEF\xBB\xBF[S]\nx=2\n"},
  });
}

TEST(INIRender, RefusesWhatItCannotReadWithoutDoubt) {
  // The same harmless change is used throughout, so what is refused is the input file.
  std::vector<replacement> f = {field("S:x", "true")};
  // The NUL row gives a length of 7, which reaches through the NUL byte; built without a length,
  // the string would end before it.
  check({
      {"repeated section in another case", "[Mods]\n[mods]\n", f, "MOD_FILE_CONFLICT"},
      {"repeated key in one section", "[S]\nEnabled=1\nenabled=2\n", f, "MOD_FILE_CONFLICT"},
      {"continuation", "[S]\nx=a\\\n", f, "MOD_FILE_CONFLICT"},
      {"triple single quotes", "[S]\nx='''a\n", f, "MOD_FILE_CONFLICT"},
      {"triple double quotes", "[S]\nx=\"\"\"a\n", f, "MOD_FILE_CONFLICT"},
      {"comment after a header", "[S] ; c\n", f, "MOD_FILE_CONFLICT"},
      {"blanks inside brackets", "[ S ]\n", f, "MOD_FILE_CONFLICT"},
      {"empty header", "[]\n", f, "MOD_FILE_CONFLICT"},
      {"unclosed header", "[S\n", f, "MOD_FILE_CONFLICT"},
      {"line without =", "[S]\nflag\n", f, "MOD_FILE_CONFLICT"},
      {"bad key name", "[S]\nmy key=1\n", f, "MOD_FILE_CONFLICT"},
      {"lone carriage return", "[S]\nx=1\ry=2\n", f, "MOD_FILE_CONFLICT"},
      {"NUL byte", std::string("[S]\nx=\0\n", 7), f, "MOD_FILE_CONFLICT"},
      {"U+2028", "[S]\nx=a\u2028b\n", f, "MOD_FILE_CONFLICT"},
      {"U+0085", "[S]\nx=a\u0085b\n", f, "MOD_FILE_CONFLICT"},
      {"byte-order mark inside", "[S]\nx=\xEF\xBB\xBF\n", f, "MOD_FILE_CONFLICT"},
      {"DEL", "[S]\nx=\x7f\n", f, "MOD_FILE_CONFLICT"},
  });
  // The result "[S]\nx=22\n" has 9 bytes: a limit of 8 refuses it and 9 accepts it, so the limit
  // is inclusive.
  EXPECT_EQ(code(testutil::errOf(renderINI("[S]\nx=1\n", {field("S:x", "22")}, 8))), "MOD_FILE_CONFLICT");
  EXPECT_TRUE(renderINI("[S]\nx=1\n", {field("S:x", "22")}, 9));
}

// A reference has at most one colon, with text on both sides of it. Without a colon the key
// belongs to the unnamed section at the top of the file.
TEST(INIRender, FieldReferences) {
  EXPECT_TRUE(splitINIRef("Mods:Enabled").valid);
  EXPECT_TRUE(splitINIRef("Version").valid);
  EXPECT_FALSE(splitINIRef("a:b:c").valid);
  EXPECT_FALSE(splitINIRef(":b").valid);
  EXPECT_FALSE(splitINIRef("a:").valid);
  EXPECT_EQ(splitINIRef("Mods:Enabled").section, "Mods");
  EXPECT_EQ(splitINIRef("Mods:Enabled").key, "Enabled");
}

// Python's configparser reads the written file back: the values written
// decode, as JSON, to what the plan chose, and untouched keys keep theirs.
TEST(INIRender, PythonConfigParserReadsTheResult) {
  std::string input = "; settings\n[Game]\nName = Old\nPort=8211\n";
  // The name mixes ";", "#", quotes, a backslash and a non-ASCII letter, the characters most
  // likely to be cut or changed on the way. Port is not among the fields and must read back as it
  // was.
  std::vector<replacement> fields = {
      field("Game:Name", iniEscape(encodeJSONValue(std::string("a;b#c \"q\" \\ é")))),
      field("Mods:List", iniEscape(encodeJSONValue(std::vector<std::string>{"x", "y;z"}))),
      field("Mods:On", "true"),
  };
  auto out = renderINI(input, fields, maxConfigBytes);
  ASSERT_TRUE(out);
  qb::test::TempDir dir;
  auto path = dir.Write("game.ini", *out);
  // The reader has to be set up to match: no interpolation, no inline comments, or the value would
  // be cut at ";", and optionxform = str, since configparser lower-cases keys by default. The raw
  // literal passes the backslashes on for Python to interpret.
  std::string script = R"(
import configparser, json, sys
c = configparser.ConfigParser(interpolation=None, comment_prefixes=(';', '#'), inline_comment_prefixes=None, strict=True)
c.optionxform = str
c.read(sys.argv[1], encoding='utf-8')
print(json.loads(c['Game']['Name']) == 'a;b#c "q" \\ \u00e9', c['Game']['Port'], json.loads(c['Mods']['List']), json.loads(c['Mods']['On']))
)";
  auto scriptPath = dir.Write("check.py", script);
  // Needs python3 on the machine that runs the test.
  auto [status, output] = qb::test::RunCommand("python3 " + scriptPath.string() + " " + path.string());
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "True 8211 ['x', 'y;z'] True\n") << *out;
}

}  // namespace
}  // namespace qb::modmanager::executor::families::activation
