/*
 * Checks the renderers in two ways: whole documents against golden files, and small inputs against
 * exact text or error messages. The INI, JSON, XML, KEY_VALUE and UE struct tests also write their
 * document to a temporary directory and let an outside parser read it back, so python3, xmllint
 * and lua5.4 must be installed. The helpers build entries and a fixed profile, go through
 * renderDocument, and turn an unexpected outcome into a failed expectation or a text that will not
 * match. Setting QB_UPDATE_GOLDEN replaces the golden comparison with a rewrite, while the
 * read-back still runs.
 */
#include "gamehost/running/configrender/renderers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "gamehost/nodestate/command/errors.h"
#include "support/temp_dir.h"

namespace qb::gamehost {
namespace {

namespace fsys = std::filesystem;

// The value comes second, unlike in renderEntry, so that simple entries need only a key and a
// value. A string literal selects the string alternative of Scalar, because std::variant's
// converting constructor does not turn a pointer into bool.
renderEntry E(std::string key, Scalar v, std::string section = "", std::string kind = "STRING") {
  return renderEntry{std::move(key), std::move(section), std::move(kind), std::move(v), false};
}
renderEntry Repeated(std::string key, std::string text, std::string section = "") {
  return renderEntry{std::move(key), std::move(section), "STRING", std::move(text), true};
}
// The two struct fields are read only by UE_INI_STRUCT_V1, so one profile serves the tests of all
// renderers.
adapter::ConfigRenderProfile P(std::string renderer) {
  adapter::ConfigRenderProfile p;
  p.Renderer = std::move(renderer);
  p.StructLineSection = "/Script/Game.Settings";
  p.StructLineKey = "OptionSettings";
  return p;
}

std::string render(const std::string& renderer, const std::vector<renderEntry>& mapped,
                   const std::vector<renderEntry>& advanced = {}) {
  auto doc = renderDocument(mapped, advanced, P(renderer));
  // The streamed part is evaluated only when the expectation fails, so doc.error() is not called
  // on a rendered document. After a failure the caller gets an empty text and carries on.
  EXPECT_TRUE(doc.has_value()) << renderer << ": " << doc.error().Message();
  return doc ? *doc : "";
}

std::string renderError(const std::string& renderer, const std::vector<renderEntry>& mapped,
                        const std::vector<renderEntry>& advanced = {}) {
  auto doc = renderDocument(mapped, advanced, P(renderer));
  // No expected message equals this text, so a document that should have been refused shows up in
  // the caller's comparison.
  if (doc) return "<rendered>";
  // Comparing messages would not prove that the sentinel is wrapped, so that is checked here for
  // each error.
  EXPECT_TRUE(Is(doc.error(), ErrConfigRenderFailed)) << doc.error().Message();
  return doc.error().Message();
}

// Golden files sit beside this test; QB_UPDATE_GOLDEN=1 rewrites them.
// CTest gives the source tree's root; __FILE__ may be relative to wherever the
// compiler cache rewrote the build's paths.
fsys::path goldenPath(const std::string& name) {
  const char* root = std::getenv("QB_SOURCE_DIR");
  fsys::path dir = root != nullptr ? fsys::path(root) / "src/gamehost/running/configrender" : fsys::path(__FILE__).parent_path();
  return dir / "testdata" / name;
}

void expectGolden(const std::string& name, const std::string& doc) {
  fsys::path path = goldenPath(name);
  // Only the presence of the variable counts, so even an empty value switches to rewriting, and
  // then nothing is compared.
  if (std::getenv("QB_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << doc;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // ASSERT returns from this helper only; the calling test goes on to its read-back.
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(doc, want.str()) << name;
}

struct ToolOutput {
  std::string out;
  int status = -1;
};

// Runs the command through the shell and collects its standard output; standard error is left out
// unless the command redirects it. The status is the exit code, or -1 when popen fails or a signal
// ends the process. A shell reports a program it cannot find as 127, so a missing tool fails the
// test and does not skip it.
ToolOutput run(const std::string& cmd) {
  ToolOutput r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  // pclose waits for the process and returns a wait status, not the exit code, hence the macros on
  // the next line.
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The documents every golden test renders: keys that need splitting,
// escaping and sorting, and one value of each scalar type.
std::vector<renderEntry> iniMapped() {
  // Sorted by key, as renderDocument expects. The entries cover a leading dot, explicit sections,
  // dotted keys, a bare key that names its own section, two keys in one section, and the section
  // "advanced", which differs from the reserved name only in case.
  return {E(".Motd", "hi"),          E("ActiveMods", "", "Mods"),   E("Game.Mode", "pvp"),
          E("Lower", std::int64_t{-3}, "advanced"), E("Name", "A"), E("Pass", true, "ServerSettings"),
          E("Port", std::int64_t{7777}, "ServerSettings"), E("Rates.XP", 1.5)};
}

TEST(RenderINI, GoldenAndReadBackByConfigParser) {
  auto mapped = iniMapped();
  // Takes the place of the plain ActiveMods entry, so the document has two lines for one key. The
  // golden comparison covers both; the read-back sees only the last, (Id=2).
  mapped[1] = Repeated("ActiveMods", "(Id=1,Name=\"a;b\")\n(Id=2)", "Mods");
  std::vector<renderEntry> advanced = {E("Zed", 1e21, "", "DECIMAL"), E("alpha", "x y")};
  std::string doc = render("INI", mapped, advanced);
  expectGolden("render.ini", doc);

  test::TempDir dir;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the command below opens it.
  std::ofstream(dir.path() / "doc.ini", std::ios::binary) << doc;
  // configparser wants a header before the first line and keeps the last of
  // repeated keys; it reads names case-sensitively once optionxform is str.
  std::string script =
      "import configparser,json,sys\n"
      "p=configparser.ConfigParser(interpolation=None,strict=False,delimiters=('=',))\n"
      "p.optionxform=str\n"
      "p.read_string('[TOP]\\n'+open(sys.argv[1],encoding='utf-8').read())\n"
      "print(json.dumps({s:dict(p[s]) for s in p.sections()},sort_keys=True))\n";
  std::ofstream(dir.path() / "read.py") << script;
  ToolOutput r = run("python3 " + (dir.path() / "read.py").string() + " " + (dir.path() / "doc.ini").string());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            R"j({"Advanced": {"Zed": "1e+21", "alpha": "x y"}, "Game": {"Mode": "pvp"}, )j"
            R"j("Mods": {"ActiveMods": "(Id=2)"}, "Name": {"Name": "A"}, "Rates": {"XP": "1.5"}, )j"
            R"j("ServerSettings": {"Pass": "true", "Port": "7777"}, "TOP": {"Motd": "hi"}, )j"
            R"j("advanced": {"Lower": "-3"}})j"
            "\n");
}

TEST(RenderINI, RulesTable) {
  EXPECT_EQ(render("INI", {}), "");
  EXPECT_EQ(render("INI", {E("Game.Mode", "pvp"), E("Name", "A"), E("Port", std::int64_t{7777}, "ServerSettings")}),
            "[Game]\nMode=pvp\n[Name]\nName=A\n[ServerSettings]\nPort=7777\n");
  EXPECT_EQ(render("INI", {Repeated("K", "a\nb", "S")}), "[S]\nK=a\nK=b\n");
  EXPECT_EQ(render("INI", {Repeated("K", "", "S")}), "[S]\n");
  EXPECT_EQ(render("INI", {E("K", std::int64_t{1}, "S"), E("K", std::int64_t{2}, "T")}), "[S]\nK=1\n[T]\nK=2\n");
  // Advanced keys are not split.
  EXPECT_EQ(render("INI", {}, {E("a.b", "c")}), "[Advanced]\na.b=c\n");

  const std::string f = "game host config render failed: ";
  EXPECT_EQ(renderError("INI", {E("K", "v", "Advanced")}),
            f + "mapping section collides with the reserved advanced section");
  EXPECT_EQ(renderError("INI", {E("Advanced.K", "v")}), f + "mapping section collides with the reserved advanced section");
  // Both entries resolve to K in section S, the first by its dot and the second by its explicit
  // section.
  EXPECT_EQ(renderError("INI", {E("S.K", "a"), E("K", "b", "S")}), f + "duplicate INI key \"K\"");
  // Built by hand because Repeated takes only text, and this case needs a repeated entry with an
  // integer.
  EXPECT_EQ(renderError("INI", {renderEntry{"K", "S", "STRING", std::int64_t{1}, true}}),
            f + "repeated INI source is invalid");
  EXPECT_EQ(renderError("INI", {Repeated("K", "a=b", "S")}), f + "repeated INI value is invalid");
}

TEST(RenderJSON, GoldenAndReadBackByPython) {
  // "a..b" needs a member with an empty name between a and b. The value of game.name mixes quotes,
  // markup characters, a line feed and U+2028 with one invalid byte, which must come back as
  // U+FFFD.
  std::vector<renderEntry> mapped = {E("a..b", "empty member"), E("game.max_players", std::int64_t{16}),
                                     E("game.name", "<Tom & \"Jerry\">\n\u2028\xff"), E("pvp", true),
                                     E("rates.small", 1e-7), E("rates.two", 2.0), E("rates.xp", 0.5)};
  std::vector<renderEntry> advanced = {E("big", 1e21, "", "DECIMAL"), E("x.y", "z")};
  std::string doc = render("JSON", mapped, advanced);
  expectGolden("render.json", doc);

  test::TempDir dir;
  std::ofstream(dir.path() / "doc.json", std::ios::binary) << doc;
  // The shell sees the script in single quotes, so the script itself may use only double quotes.
  ToolOutput r = run("python3 -c 'import json,sys; d=json.load(open(sys.argv[1],\"rb\")); "
                     "print(json.dumps(d,sort_keys=True,ensure_ascii=True))' " +
                     (dir.path() / "doc.json").string());
  ASSERT_EQ(r.status, 0) << r.out;
  // 2.0 is written without a fraction and comes back as the integer 2, while 1e21 keeps its
  // exponent and comes back as a float.
  EXPECT_EQ(r.out,
            R"j({"a": {"": {"b": "empty member"}}, "advanced": {"big": 1e+21, "x.y": "z"}, )j"
            R"j("game": {"max_players": 16, "name": "<Tom & \"Jerry\">\n\u2028\ufffd"}, "pvp": true, )j"
            R"j("rates": {"small": 1e-07, "two": 2, "xp": 0.5}})j"
            "\n");
}

TEST(RenderJSON, RulesTable) {
  EXPECT_EQ(render("JSON", {}), "{}\n");
  EXPECT_EQ(render("JSON", {}, {E("k", std::int64_t{1})}), "{\"advanced\":{\"k\":1}}\n");
  EXPECT_EQ(render("JSON", {E("a", "&")}), "{\"a\":\"\\u0026\"}\n");
  const std::string f = "game host config render failed: ";
  // Here the walk meets a scalar where it needs an object; in the next case the last name is
  // already taken. Hence the different messages.
  EXPECT_EQ(renderError("JSON", {E("a", "x"), E("a.b", "y")}), f + "JSON key \"a\" collides with a scalar");
  EXPECT_EQ(renderError("JSON", {E("a", "x"), E("a", "y")}), f + "duplicate JSON key \"a\"");
  EXPECT_EQ(renderError("JSON", {E("advanced.x", "y")}), f + "mapping key collides with the reserved advanced object");
  // Only the prefix is compared, since the rest of the message comes from json::FormatFloat.
  EXPECT_TRUE(renderError("JSON", {E("a", std::numeric_limits<double>::quiet_NaN())}).starts_with(f));
  EXPECT_TRUE(renderError("JSON", {}, {E("a", std::numeric_limits<double>::infinity())}).starts_with(f));
}

TEST(RenderXML, GoldenAndReadBackByXmllint) {
  // Server.Name holds all five escaped characters and an invalid byte. The empty value must still
  // produce an element.
  std::vector<renderEntry> mapped = {E("Server.Name", "<Tom & 'Jerry' \"x\">\xff"), E("Server.Port", std::int64_t{7777}),
                                     E("_a-1", true), E("empty", "")};
  std::vector<renderEntry> advanced = {E("Motd", "hi\tthere")};
  std::string doc = render("XML", mapped, advanced);
  expectGolden("render.xml", doc);

  test::TempDir dir;
  std::string file = (dir.path() / "doc.xml").string();
  std::ofstream(file, std::ios::binary) << doc;
  ToolOutput lint = run("xmllint --noout " + file + " 2>&1");
  EXPECT_EQ(lint.status, 0) << lint.out;
  ToolOutput name = run("xmllint --xpath 'string(/configuration/Server/Name)' " + file);
  // xmllint ends what it prints with a line feed.
  EXPECT_EQ(name.out, "<Tom & 'Jerry' \"x\">\xEF\xBF\xBD\n");
  ToolOutput motd = run("xmllint --xpath 'string(/configuration/advanced/Motd)' " + file);
  EXPECT_EQ(motd.out, "hi\tthere\n");
  // "empty" sorts after "advanced", so finding advanced last shows that it follows the mapped
  // elements and is not sorted among them.
  ToolOutput last = run("xmllint --xpath 'name(/configuration/*[last()])' " + file);
  EXPECT_EQ(last.out, "advanced\n");
}

TEST(RenderXML, RulesTable) {
  EXPECT_EQ(render("XML", {}), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration></configuration>\n");
  EXPECT_EQ(render("XML", {}, {E("k", "v")}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration>\n<advanced>\n<k>v</k>\n</advanced>\n"
            "</configuration>\n");
  const std::string f = "game host config render failed: ";
  // Each row gives the mapped entries, the advanced entries and the whole message. The name of 65
  // letters is one past the limit. The row with "a.b" before "a" breaks the sorted order and so
  // reaches the check for an element that already has children. The NUL text is built with a
  // length because a plain literal would end at the zero.
  struct Case {
    std::vector<renderEntry> mapped, advanced;
    std::string message;
  } cases[] = {
      {{E("1a", "v")}, {}, f + "key segment \"1a\" is not a safe XML element name"},
      {{E("a b", "v")}, {}, f + "key segment \"a b\" is not a safe XML element name"},
      {{E(std::string(65, 'a'), "v")}, {}, f + "key segment \"" + std::string(65, 'a') + "\" is not a safe XML element name"},
      {{E("a..b", "v")}, {}, f + "key segment \"\" is not a safe XML element name"},
      {{E("advanced.k", "v")}, {}, f + "mapping key collides with the reserved advanced element"},
      {{E("a", "x"), E("a", "y")}, {}, f + "XML key \"a\" collides with a scalar"},
      {{E("a", "x"), E("a.b", "y")}, {}, f + "XML key \"a\" collides with a scalar"},
      {{E("a.b", "y"), E("a", "x")}, {}, f + "XML key \"a\" collides with a scalar"},
      {{}, {E("a.b", "v")}, f + "advanced key \"a.b\" is not a safe XML element name"},
      // XML 1.0 has no way to carry these characters, not even as references.
      {{E("a", "bell\x07")}, {}, f + "XML text holds a character XML 1.0 does not allow"},
      {{E("a", std::string("nul\0", 4))}, {}, f + "XML text holds a character XML 1.0 does not allow"},
      {{}, {E("a", "\xEF\xBF\xBE")}, f + "XML text holds a character XML 1.0 does not allow"},
  };
  for (const Case& c : cases) EXPECT_EQ(renderError("XML", c.mapped, c.advanced), c.message);
  EXPECT_EQ(render("XML", {E("_a-1", "v")}).find("<_a-1>v</_a-1>") != std::string::npos, true);
}

TEST(RenderKeyValueAndLineList, GoldenAndReadBackByLua) {
  // The section on the last entry shows that neither format writes it, and its dotted key must
  // stay whole.
  std::vector<renderEntry> mapped = {E("MaxPlayers", std::int64_t{16}), E("Rate", 100000.0),
                                     E("Section.Key", "a b", "Ignored")};
  // MaxPlayers is in the mapped list too: both lines must appear, the mapped one first, without an
  // error.
  std::vector<renderEntry> advanced = {E("Motd", "hi"), E("MaxPlayers", false)};
  std::string kv = render("KEY_VALUE", mapped, advanced);
  expectGolden("render.kv", kv);
  std::string lines = render("LINE_LIST", mapped, advanced);
  expectGolden("render.lines", lines);
  EXPECT_EQ(render("KEY_VALUE", {E("MaxPlayers", std::int64_t{16})}, {E("Motd", "hi")}), "MaxPlayers=16\nMotd=hi\n");
  EXPECT_EQ(render("KEY_VALUE", {}), "");
  EXPECT_EQ(render("LINE_LIST", {}), "");

  test::TempDir dir;
  std::ofstream(dir.path() / "doc.kv", std::ios::binary) << kv;
  // The pattern cuts at the first "=". A line without one would leave k nil, io.write would raise
  // an error, and the status would not be 0.
  std::ofstream(dir.path() / "read.lua") << "for l in io.lines(arg[1]) do\n"
                                            "  local k, v = l:match('^([^=]*)=(.*)$')\n"
                                            "  io.write(k, '|', v, '\\n')\n"
                                            "end\n";
  ToolOutput r = run("lua5.4 " + (dir.path() / "read.lua").string() + " " + (dir.path() / "doc.kv").string());
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "MaxPlayers|16\nRate|100000\nSection.Key|a b\nMotd|hi\nMaxPlayers|false\n");
}

TEST(RenderUEStructINI, GoldenAndReadBackByConfigParser) {
  // Only Difficulty depends on its kind, which keeps the text unquoted. Rate gets six decimals
  // because it holds a double, not because of "DECIMAL".
  std::vector<renderEntry> mapped = {E("Difficulty", "Hard", "", "ENUM"), E("Name", "say \"hi\" \\o/"),
                                     E("Pvp", true), E("Rate", 1.0, "", "DECIMAL")};
  std::vector<renderEntry> advanced = {E("Slots", std::int64_t{-4}, "", "INTEGER")};
  std::string doc = render("UE_INI_STRUCT_V1", mapped, advanced);
  expectGolden("render_ue.ini", doc);
  EXPECT_EQ(render("UE_INI_STRUCT_V1", {}), "[/Script/Game.Settings]\nOptionSettings=()\n");
  // The clash lies across the two lists, which end up in the same struct.
  EXPECT_EQ(renderError("UE_INI_STRUCT_V1", {E("A", "x")}, {E("A", "y")}),
            "game host config render failed: duplicate UE struct property \"A\"");

  test::TempDir dir;
  std::ofstream(dir.path() / "doc.ini", std::ios::binary) << doc;
  ToolOutput r = run("python3 -c 'import configparser,sys; p=configparser.ConfigParser(interpolation=None); "
                     "p.optionxform=str; p.read(sys.argv[1]); print(p[\"/Script/Game.Settings\"][\"OptionSettings\"])' " +
                     (dir.path() / "doc.ini").string());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "(Difficulty=Hard,Name=\"say \\\"hi\\\" \\\\o/\",Pvp=True,Rate=1.000000,Slots=-4)\n");
}

TEST(RenderJavaProperties, Golden) {
  // Covers a space inside a key, a leading and an inner space in a value, code points below and
  // above U+10000, the escaped punctuation, and a float in exponent layout. No outside parser
  // reads this format back, so the golden file and JavaEscapeTable carry the check.
  std::vector<renderEntry> mapped = {E("inner key", " lead and inner"), E("motd", "caf\xc3\xa9 \xf0\x9f\x8e\xae"),
                                     E("path", "a:b=c!d#e\\f\tg\nh"), E("rate", 1e-5)};
  std::string doc = render("JAVA_PROPERTIES_V1", mapped, {E("flag", true)});
  expectGolden("render.properties", doc);
  EXPECT_EQ(render("JAVA_PROPERTIES_V1", {}), "");
}

TEST(Renderers, ScalarTextTable) {
  // Pairs each value with its plain and its struct text. 100000 and 1e6 lie on either side of the
  // upper switch to exponents, 0.0001 and 1e-5 on either side of the lower one. With six decimals
  // 0.0000006 rounds up to 0.000001 and 0.0000004 down to 0.000000.
  struct Case {
    Scalar v;
    std::string plain;
    std::string ue;
  } cases[] = {
      {true, "true", "True"},
      {false, "false", "False"},
      {std::int64_t{-42}, "-42", "-42"},
      {std::int64_t{0}, "0", "0"},
      {100000.0, "100000", "100000.000000"},
      {123456.0, "123456", "123456.000000"},
      {1e6, "1e+06", "1000000.000000"},
      {1234567.0, "1.234567e+06", "1234567.000000"},
      {2.5, "2.5", "2.500000"},
      {0.0001, "0.0001", "0.000100"},
      {1e-5, "1e-05", "0.000010"},
      {1.5e-300, "1.5e-300", "0.000000"},
      {-0.25, "-0.25", "-0.250000"},
      {0.1, "0.1", "0.100000"},
      {1.0, "1", "1.000000"},
      {0.0000006, "6e-07", "0.000001"},
      {0.0000004, "4e-07", "0.000000"},
      {std::string("x\"y"), "x\"y", "\"x\\\"y\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatScalar(c.v), c.plain);
    // One kind serves every row, because only "ENUM" changes the result, and only for text.
    EXPECT_EQ(formatUEStructScalar("DECIMAL", c.v), c.ue) << c.plain;
  }
  EXPECT_EQ(formatUEStructScalar("ENUM", std::string("a\"b\\")), "a\"b\\");
  EXPECT_EQ(formatUEStructScalar("STRING", std::string("a\"b\\")), "\"a\\\"b\\\\\"");
}

TEST(Renderers, JavaEscapeTable) {
  EXPECT_EQ(escapeJavaPropertiesText("a b", true), "a\\ b");
  // The flag is false, yet the first space is escaped because it opens the text; the second stays
  // plain.
  EXPECT_EQ(escapeJavaPropertiesText(" a b", false), "\\ a b");
  EXPECT_EQ(escapeJavaPropertiesText("\xc3\xa9", false), "\\u00e9");
  EXPECT_EQ(escapeJavaPropertiesText("\xf0\x9f\x8e\xae", false), "\\ud83c\\udfae");
  // Both ends of the printable range: 0x01 lies below 0x20, and 0x7F is the first value after
  // 0x7E.
  EXPECT_EQ(escapeJavaPropertiesText("\x01\x7f", false), "\\u0001\\u007f");
  EXPECT_EQ(escapeJavaPropertiesText("\xff", false), "\\ufffd");
  EXPECT_EQ(escapeJavaPropertiesText("!#:=\\\t\n\f\r", false), "\\!\\#\\:\\=\\\\\\t\\n\\f\\r");
}

TEST(Renderers, UnknownRendererNames) {
  // "ini" and "Json" differ from real names only in case, which shows that the name is not
  // normalised before the lookup.
  for (std::string name : {"ini", "Json", "", "TOML"}) {
    EXPECT_EQ(renderError(name, {}), "game host config render failed: renderer \"" + name + "\" is not implemented");
  }
}

}  // namespace
}  // namespace qb::gamehost
