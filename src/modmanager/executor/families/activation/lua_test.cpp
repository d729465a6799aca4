/*
 * Checks renderLua and encodeLuaValue against exact text and then against a real Lua interpreter.
 * The table test compares whole files, so layout, comments and quoting outside the edited values
 * have to survive unchanged; refused inputs are recognised by their error code. The second test
 * renders a file, writes it to a temporary directory and runs a script that loads it with dofile,
 * which needs lua5.4 on the path.
 */
#include <gtest/gtest.h>

#include "modmanager/executor/families/activation/activation_test_support.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::modmanager::executor::families::activation {
namespace {

using testutil::code;
using testutil::field;

// The string sits inside n tables and those inside the returned one, so tables(63) reaches 64
// levels and passes while tables(64) goes one too deep.
std::string tables(int n) {
  return "return {[\"a\"]=" + std::string(static_cast<std::size_t>(n), '{') + "\"s\"" +
         std::string(static_cast<std::size_t>(n), '}') + "}\n";
}

TEST(LuaRender, SetsEntriesOfTheReturnedTable) {
  struct row {
    std::string name, input;
    std::vector<replacement> fields;
    std::string want;
  };
  // The accepted rows come first and vary where the comma and the insertion point fall; the
  // refused rows each break one rule of the accepted subset.
  std::vector<row> rows = {
      {"missing file", "return {}\n", {field("a", "true")}, "return {[\"a\"]=true,}\n"},
      {"entry on its own line", "return {\n  [\"a\"] = \"x\"\n}\n", {field("b", "false")},
       "return {\n  [\"a\"] = \"x\"\n,[\"b\"]=false,}\n"},
      {"trailing comma", "return {[\"a\"]=true,}", {field("b", "false")}, "return {[\"a\"]=true,[\"b\"]=false,}"},
      {"single-quoted key matches", "-- config\nreturn { ['a'] = false, -- on?\n}\n", {field("a", "true")},
       "-- config\nreturn { ['a'] = true, -- on?\n}\n"},
      {"unchanged", "return {[\"a\"]={\"x\",\"y\"}}", {field("a", "{\"x\",\"y\"}")}, "return {[\"a\"]={\"x\",\"y\"}}"},
      {"escaped key and nested tables", "return {[\"\\065\"]={{'p'},{}},}", {field("A", "true")},
       "return {[\"\\065\"]=true,}"},
      {"63 nested tables", tables(63), {field("b", "true")}, tables(63).substr(0, tables(63).size() - 2) + ",[\"b\"]=true,}\n"},
      {"64 nested tables", tables(64), {field("b", "true")}, "MOD_FILE_CONFLICT"},
      {"number value", "return {[\"a\"]=1}", {field("b", "true")}, "MOD_FILE_CONFLICT"},
      {"bare identifier key", "return {a=true}", {field("b", "true")}, "MOD_FILE_CONFLICT"},
      {"long comment", "--[[ x ]]\nreturn {}", {field("b", "true")}, "MOD_FILE_CONFLICT"},
      {"comment in a nested table", "return {[\"a\"]={ -- x\n\"s\"}}", {field("b", "true")}, "MOD_FILE_CONFLICT"},
      {"code after the table", "return {}\nprint(1)", {field("b", "true")}, "MOD_FILE_CONFLICT"},
      {"no return", "{}", {field("b", "true")}, "MOD_FILE_CONFLICT"},
      {"two-digit escape", "return {[\"\\65\"]=true}", {field("b", "true")}, "MOD_FILE_CONFLICT"},
      {"hexadecimal escape", "return {[\"\\x41\"]=true}", {field("b", "true")}, "MOD_FILE_CONFLICT"},
      {"repeated key", "return {[\"a\"]=true,['a']=false}", {field("b", "true")}, "MOD_FILE_CONFLICT"},
      {"byte-order mark", "\xEF\xBB\xBFreturn {}", {field("b", "true")}, "MOD_FILE_CONFLICT"},
      {"raw line break in a string", "return {[\"a\"]=\"x\ny\"}", {field("b", "true")}, "MOD_FILE_CONFLICT"},
      {"function call", "return {[\"a\"]=f()}", {field("b", "true")}, "MOD_FILE_CONFLICT"},
  };
  for (const row& r : rows) {
    auto got = renderLua(r.input, r.fields, maxConfigBytes);
    EXPECT_EQ(got ? *got : code(got.error()), r.want) << r.name;
  }
  // The line feed becomes \010 and byte 127 becomes \127, while the quote and the backslash just
  // gain a backslash.
  EXPECT_EQ(encodeLuaValue(std::string("a\nb\"c\\\x7f")), "\"a\\010b\\\"c\\\\\\127\"");
  EXPECT_EQ(encodeLuaValue(std::vector<std::string>{}), "{}");
}

// Lua itself loads the written file and sees the values the plan chose.
TEST(LuaRender, LuaLoadsTheResult) {
  // The last entry already ends with a comma, so the new entries follow without another one. The
  // keep entry isn't among the fields and proves that an untouched nested table still loads.
  std::string input = "-- settings\nreturn {\n  ['keep'] = {'x', {true}},\n  [\"name\"] = 'old',\n}\n";
  auto out = renderLua(input,
                       {field("name", encodeLuaValue(std::string("é\n\"\\\t"))),
                        field("mods", encodeLuaValue(std::vector<std::string>{"a", "b"})), field("on", "true")},
                       maxConfigBytes);
  ASSERT_TRUE(out);
  qb::test::TempDir dir;
  auto path = dir.Write("c.lua", *out);
  // The script spells the accented letter as its two UTF-8 bytes, 195 and 169, because the encoder
  // copies bytes above 127 unchanged.
  auto script = dir.Write("check.lua", R"(
local t = dofile(arg[1])
print(t.name == "\195\169\n\"\\\t", t.keep[1], t.keep[2][1], t.mods[1] .. t.mods[2], t.on)
)");
  auto [status, output] = qb::test::RunCommand("lua5.4 " + script.string() + " " + path.string());
  EXPECT_EQ(status, 0) << output;
  // Lua's print separates its arguments with tabs, hence the tabs in the expected line.
  EXPECT_EQ(output, "true\tx\ttrue\tab\ttrue\n") << *out;
}

}  // namespace
}  // namespace qb::modmanager::executor::families::activation
