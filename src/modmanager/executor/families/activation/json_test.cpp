/*
 * Runs renderJSON on small literal files and compares the complete output, so a byte changed
 * outside the edited values fails a test just as a wrong value does. The first test is a table
 * whose rows hold the file, the fields and the expected text, or an error code where the file must
 * be refused. The second writes a rendered file to a temporary directory and has Python's json
 * module read it back, which checks the escaping with an independent parser.
 */
#include <gtest/gtest.h>

#include "modmanager/executor/families/activation/activation_test_support.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::modmanager::executor::families::activation {
namespace {

using testutil::code;
using testutil::field;

// The object itself counts towards the depth limit of 64: nested(63) opens 64 containers and is
// accepted, nested(64) opens 65 and is refused.
std::string nested(int arrays) {
  return "{\"a\":" + std::string(static_cast<std::size_t>(arrays), '[') + std::string(static_cast<std::size_t>(arrays), ']') + "}";
}

TEST(JSONRender, SetsTopLevelMembersAndKeepsLayout) {
  struct row {
    std::string name, input;
    std::vector<replacement> fields;
    std::string want;
  };
  std::vector<row> rows = {
      {"empty object", "{}", {field("a", "true"), field("b", "\"x\"")}, R"({"a":true,"b":"x"})"},
      {"appended after the last value", "{\n  \"a\": 1\n}\n", {field("b", "true")}, "{\n  \"a\": 1,\"b\":true\n}\n"},
      {"value already encoded", "{ \"a\" : true }", {field("a", "true")}, "{ \"a\" : true }"},
      {"escaped name matches", "{\"\\u0061\": 1, \"b\": 2}", {field("a", "false")}, "{\"\\u0061\": false, \"b\": 2}"},
      {"nested value replaced whole", "{\"a\": {\"x\": [1, 2]}, \"z\": null}", {field("a", "[\"m\"]")},
       "{\"a\": [\"m\"], \"z\": null}"},
      {"letter case adds a member", "{\"A\":1}", {field("a", "true")}, "{\"A\":1,\"a\":true}"},
      {"insertion after the largest value end", "{\"b\":2,\"a\":1}", {field("a", "3"), field("c", "4")},
       "{\"b\":2,\"a\":3,\"c\":4}"},
      {"63 nested arrays", nested(63), {field("b", "true")}, nested(63).substr(0, nested(63).size() - 1) + ",\"b\":true}"},
      {"array at the top", "[]", {field("a", "true")}, "MOD_FILE_CONFLICT"},
      {"byte-order mark", "\xEF\xBB\xBF{}", {field("a", "true")}, "MOD_FILE_CONFLICT"},
      {"duplicate in a nested object", "{\"x\":{\"a\":1,\"a\":2}}", {field("b", "true")}, "MOD_FILE_CONFLICT"},
      {"duplicate at the top", "{\"a\":1,\"a\":2}", {field("b", "true")}, "MOD_FILE_CONFLICT"},
      {"64 nested arrays", nested(64), {field("b", "true")}, "MOD_FILE_CONFLICT"},
      {"trailing data", "{} x", {field("a", "true")}, "MOD_FILE_CONFLICT"},
      {"trailing comma", "{\"a\":1,}", {field("a", "true")}, "MOD_FILE_CONFLICT"},
  };
  for (const row& r : rows) {
    // Success and failure share one column: a refused file gives its error code, compared with
    // want as plain text.
    auto got = renderJSON(r.input, r.fields, maxConfigBytes);
    EXPECT_EQ(got ? *got : code(got.error()), r.want) << r.name;
  }
}

TEST(JSONRender, PythonReadsTheResult) {
  std::string input = "{\n  \"keep\": {\"n\": 1.5e3},\n  \"name\": \"old\"\n}\n";
  // The field name overwrites an existing value while mods and on are appended, so the key order
  // printed by list(d) also shows that keep and name stayed in place.
  auto out = renderJSON(input,
                        {field("name", encodeJSONValue(std::string("<a&b>\u2028\"\\\n"))),
                         field("mods", encodeJSONValue(std::vector<std::string>{"x", "y"})), field("on", "false")},
                        maxConfigBytes);
  ASSERT_TRUE(out);
  qb::test::TempDir dir;
  auto path = dir.Write("c.json", *out);
  auto script = dir.Write("check.py", R"(
import json, sys
d = json.load(open(sys.argv[1], encoding='utf-8'))
print(d['name'] == '<a&b>\u2028"\\\n', d['keep'], d['mods'], d['on'], list(d))
)");
  auto [status, output] = qb::test::RunCommand("python3 " + script.string() + " " + path.string());
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "True {'n': 1500.0} ['x', 'y'] False ['keep', 'name', 'mods', 'on']\n") << *out;
}

}  // namespace
}  // namespace qb::modmanager::executor::families::activation
