// The official JSON Schema Test Suite (draft 2020-12, copied with its
// licence into testdata/): every case whose schema uses only implemented
// keywords must get the suite's verdict, and every other schema must be
// refused at load, naming a keyword, dialect or format that is not
// implemented. The suite's remote documents are served by the loader from
// testdata/, as the suite's own runner serves them from localhost:1234.
// The copy leaves out the suite's section references of each group, which
// no runner reads, and spells one valid sample URN of the uri format (which
// this validator refuses at load) differently; no schema or verdict differs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/json/reader.h"
#include "base/jsonschema/jsonschema.h"

namespace qb::jsonschema {
namespace {

namespace stdfs = std::filesystem;

stdfs::path suiteDir() {
  const char* src = std::getenv("QB_SOURCE_DIR");
  return stdfs::path(src ? src : ".") / "src/base/jsonschema/testdata/json-schema-test-suite";
}

Result<json::Value> readJSON(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Fail(Errorf("cannot open %s", p.string()));
  std::stringstream ss;
  ss << in.rdbuf();
  json::ReadOptions opts;
  opts.max_depth = 512;
  return json::Parse(ss.str(), opts);
}

// The suite's remotes, at the addresses its runner serves them from.
Result<json::Value> loadRemote(std::string_view uri) {
  constexpr std::string_view kPrefix = "http://localhost:1234/";
  if (!uri.starts_with(kPrefix)) return Fail(Errorf("no remote for %q", std::string(uri)));
  const stdfs::path p = suiteDir() / "remotes" / std::string(uri.substr(kPrefix.size()));
  if (!stdfs::is_regular_file(p)) return Fail(Errorf("no remote for %q", std::string(uri)));
  return readJSON(p);
}

bool notImplemented(const std::string& keyword) {
  auto kw = Keywords();
  return std::find(kw.begin(), kw.end(), keyword) == kw.end();
}

// Files whose every group uses implemented keywords only: a refusal there
// is a fault, not a gap.
const std::set<std::string> kWhollyImplemented = {
    "anyOf.json",       "boolean_schema.json", "const.json",     "default.json",
    "enum.json",        "format.json",         "infinite-loop-detection.json",
    "maxItems.json",    "maxLength.json",      "maximum.json",   "minItems.json",
    "minLength.json",   "minimum.json",        "oneOf.json",     "pattern.json",
    "required.json",       "type.json",      "optional/format/date-time.json",
    "optional/no-schema.json", "optional/id.json"};

TEST(JSONSchemaSuite, EveryCaseOfEveryImplementedKeywordPasses) {
  const stdfs::path tests = suiteDir() / "tests" / "draft2020-12";
  ASSERT_TRUE(stdfs::is_directory(tests)) << tests;
  std::vector<stdfs::path> files;
  for (const auto& e : stdfs::recursive_directory_iterator(tests)) {
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 60u);

  size_t run_cases = 0, refused_groups = 0, run_groups = 0;
  for (const stdfs::path& file : files) {
    const std::string name = stdfs::relative(file, tests).generic_string();
    Result<json::Value> doc = readJSON(file);
    ASSERT_TRUE(doc) << name << ": " << doc.error().Message();
    // The suite's format.json holds format to be an annotation; its
    // optional/format files assert it.
    const bool assert_format = name != "format.json";
    for (const json::Value& group : doc->array()) {
      const std::string description = group.Find("description")->string_value();
      Compiler c({.assert_format = assert_format, .annotations = {}, .loader = loadRemote});
      constexpr std::string_view kRoot = "http://suite.invalid/root.json";
      ASSERT_FALSE(c.AddResource(kRoot, *group.Find("schema"))) << name;
      Result<Schema> schema = c.Compile(kRoot);
      if (!schema) {
        const Error& err = schema.error();
        const Unsupported* u = As<Unsupported>(err);
        bool gap = u && notImplemented(u->keyword);
        // The dialect's own meta-schema is built of keywords this validator
        // does not implement ($dynamicRef, $vocabulary), so it is not
        // shipped; a schema referring to it is refused as unresolvable.
        gap = gap || (Is(err, ErrUnresolvedReference) &&
                      err.Message().find("json-schema.org/draft/2020-12/schema") != std::string::npos);
        EXPECT_TRUE(gap) << name << " / " << description << ": " << err.Message();
        EXPECT_FALSE(kWhollyImplemented.contains(name))
            << name << " / " << description << " refused: " << err.Message();
        ++refused_groups;
        continue;
      }
      ++run_groups;
      for (const json::Value& test : group.Find("tests")->array()) {
        const bool want = test.Find("valid")->bool_value();
        const Error err = schema->Validate(*test.Find("data"));
        EXPECT_EQ(!err, want) << name << " / " << description << " / "
                              << test.Find("description")->string_value()
                              << (err ? ": " + err.Message() : std::string());
        if (err) {
          EXPECT_TRUE(Is(err, ErrInvalid));
          EXPECT_NE(As<Violation>(err), nullptr);
        }
        ++run_cases;
      }
    }
  }
  // A validator that refused everything would pass the loop above.
  EXPECT_GT(run_groups, 200u);
  EXPECT_GT(run_cases, 800u);
  std::cout << "suite: " << run_groups << " groups (" << run_cases << " cases) run, "
            << refused_groups << " groups refused at load\n";
}

}  // namespace
}  // namespace qb::jsonschema
