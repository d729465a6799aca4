// Our verdicts against Debian's python3-jsonschema on a schema set of the
// shape the service embeds (shared value definitions in one resource, closed
// objects referring to them from another, conditional rules) and documents
// that keep to it or break it one rule at a time.
#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/jsonschema/jsonschema.h"
#include "support/jsonschema_peer.h"

namespace qb::jsonschema {
namespace {

// Definitions that the schema below reaches by $ref; this resource sets no rule at its own top.
// Backslashes are doubled because the patterns sit in JSON strings, so \\s arrives as \s. The
// decimal rule limits digits, not value: "0" and any number of up to 19 digits without a leading
// zero pass, while "01" does not. For utc the format checks the date and the pattern demands a
// capital Z at the end.
constexpr const char* kValues = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://schemas.invalid/v1/values.schema.json",
  "$defs": {
    "id": {"type": "string", "maxLength": 36,
           "pattern": "^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"},
    "decimal": {"type": "string", "minLength": 1, "maxLength": 19, "pattern": "^(0|[1-9][0-9]{0,18})$"},
    "url": {"type": "string", "minLength": 1, "maxLength": 2048, "pattern": "^https://[^\\s@?#]+(/[^\\s?#]*)?$"},
    "utc": {"type": "string", "maxLength": 64, "format": "date-time", "pattern": "Z$"},
    "plain": {"type": "string", "pattern": "^[^\\x00-\\x1f\\x7f]+$"},
    "path": {"type": "object", "additionalProperties": false, "required": ["root", "relative"],
             "properties": {"root": {"enum": ["INSTALL", "CONFIG"]},
                            "relative": {"type": "string", "minLength": 1, "maxLength": 1024,
                                         "pattern": "^[A-Za-z0-9_+.-]+(/[A-Za-z0-9_+.-]+)*$"}}}
  }
})";

// The root's own keywords and both allOf branches must hold together. MANAGED requires links and
// narrows file from "path or null" to an object; any other mode forbids links. The oneOf wants
// exactly one of "has a label" and "size at most 100": size 50 without a label passes, as does 500
// with one, but 50 with a label meets both and 500 without meets neither. In tags, maxLength
// applies beside the $ref, not instead of it.
constexpr const char* kDoc = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://schemas.invalid/v1/doc.schema.json",
  "title": "a document", "description": "documentation only",
  "type": "object", "additionalProperties": false,
  "required": ["schema_version", "id", "revision", "mode", "file", "tags", "observed_at", "size"],
  "properties": {
    "schema_version": {"const": 1},
    "id": {"$ref": "values.schema.json#/$defs/id"},
    "revision": {"$ref": "values.schema.json#/$defs/decimal"},
    "mode": {"enum": ["GUIDED", "MANAGED"]},
    "file": {"anyOf": [{"$ref": "values.schema.json#/$defs/path"}, {"type": "null"}]},
    "tags": {"type": "array", "maxItems": 4, "uniqueItems": true,
             "items": {"$ref": "values.schema.json#/$defs/plain", "maxLength": 8},
             "contains": {"const": "main"}},
    "observed_at": {"$ref": "values.schema.json#/$defs/utc"},
    "size": {"type": "integer", "minimum": 1, "maximum": 4096},
    "links": {"type": "array", "minItems": 1, "items": {"$ref": "values.schema.json#/$defs/url"}},
    "label": {"not": {"const": "latest"}, "type": "string"}
  },
  "allOf": [
    {"if": {"properties": {"mode": {"const": "MANAGED"}}},
     "then": {"required": ["links"], "properties": {"file": {"type": "object"}}},
     "else": {"not": {"required": ["links"]}}},
    {"oneOf": [{"required": ["label"]}, {"properties": {"size": {"maximum": 100}}}]}
  ]
})";

// One valid document, and the same with one change each.
const char* kValid = R"({"schema_version": 1, "id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a6b", "revision": "0",
  "mode": "MANAGED", "file": {"root": "INSTALL", "relative": "game/Mods/a.txt"}, "tags": ["main", "x"],
  "observed_at": "2026-12-16T10:20:30Z", "size": 50, "links": ["https://example.org/a"]})";

// Builds the documents as text edits of kValid, in the order of the list. No expected verdict is
// noted beside an edit, because the peer supplies it.
std::vector<std::string> documents() {
  // Each pair is the text to find and its replacement. The text must appear in kValid exactly,
  // spaces and commas included, and only its first occurrence changes. For example, 7e8f to 4e8f
  // alters the digit that the id pattern fixes at 7. Eight ß are 16 bytes but eight code points,
  // which sets the two ways of counting maxLength apart.
  const std::vector<std::pair<std::string, std::string>> edits = {
      {"", ""},
      {R"("schema_version": 1)", R"("schema_version": 1.0)"},
      {R"("schema_version": 1)", R"("schema_version": "1")"},
      {R"("revision": "0")", R"("revision": "01")"},
      {R"("revision": "0")", R"("revision": "9223372036854775807")"},
      {R"("revision": "0")", R"("revision": "12345678901234567890")"},
      {R"(7e8f)", R"(4e8f)"},
      {R"("mode": "MANAGED")", R"("mode": "GUIDED")"},
      {R"("mode": "MANAGED", "file": {"root": "INSTALL", "relative": "game/Mods/a.txt"})",
       R"("mode": "GUIDED", "file": null)"},
      {R"(, "links": ["https://example.org/a"])", ""},
      {R"("root": "INSTALL")", R"("root": "install")"},
      {R"("game/Mods/a.txt")", R"("/game/a.txt")"},
      {R"("game/Mods/a.txt")", R"("game//a.txt")"},
      {R"("relative": "game/Mods/a.txt")", R"("relative": "game/Mods/a.txt", "extra": 1)"},
      {R"(["main", "x"])", R"(["x"])"},
      {R"(["main", "x"])", R"(["main", "main"])"},
      {R"(["main", "x"])", R"(["main", "x", "y", "z", "w"])"},
      {R"(["main", "x"])", R"(["main", "longer than 8"])"},
      {R"(["main", "x"])", R"(["main", "a\tb"])"},
      {R"(["main", "x"])", R"(["main", "ßßßßßßßß"])"},
      {R"("2026-12-16T10:20:30Z")", R"("2026-12-16T10:20:30+01:00")"},
      {R"("2026-12-16T10:20:30Z")", R"("2026-02-30T10:20:30Z")"},
      {R"("2026-12-16T10:20:30Z")", R"("2026-12-31T23:59:60Z")"},
      {R"("2026-12-16T10:20:30Z")", R"("2026-12-16t10:20:30.123456z")"},
      {R"("2026-12-16T10:20:30Z")", R"("2026-12-16 10:20:30Z")"},
      {R"("size": 50)", R"("size": 50.0)"},
      {R"("size": 50)", R"("size": 50.5)"},
      {R"("size": 50)", R"("size": 0)"},
      {R"("size": 50)", R"("size": 4097)"},
      {R"("size": 50)", R"("size": 500)"},
      {R"("size": 50)", R"("size": 500, "label": "v1")"},
      {R"("size": 50)", R"("size": 50, "label": "v1")"},
      {R"("size": 50)", R"("size": 500, "label": "latest")"},
      {R"("https://example.org/a")", R"("https://user@example.org/a")"},
      {R"("https://example.org/a")", R"("https://exa mple.org")"},
      {R"("https://example.org/a")", R"("https://example.org/a\u00a0b")"},
      {R"("https://example.org/a")", R"("http://example.org/a")"},
      {R"(["https://example.org/a"])", "[]"},
      {R"("schema_version": 1, )", ""},
  };
  std::vector<std::string> out;
  for (const auto& [from, to] : edits) {
    std::string doc = kValid;
    // The empty pair leaves kValid as it is, so the unedited document is compared too.
    if (!from.empty()) {
      const size_t at = doc.find(from);
      // Catches an edit that has gone stale after a change to kValid. Without this the document
      // would go in unedited and its rule would go untested with no sign of it.
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) doc.replace(at, from.size(), to);
    }
    out.push_back(doc);
  }
  return out;
}

// Both validators get the same two schemas and the same document texts, and their verdicts are
// matched by index. Disagreement in either direction fails, whether this validator is too strict
// or too lenient.
TEST(JSONSchemaPeer, VerdictsMatchDebiansPython3JSONSchema) {
  const std::vector<std::string> docs = documents();
  const test::PeerResult peer = test::PeerValidate(
      {{"https://schemas.invalid/v1/values.schema.json", kValues},
       {"https://schemas.invalid/v1/doc.schema.json", kDoc}},
      "https://schemas.invalid/v1/doc.schema.json", docs);
  // Without the peer's verdicts there is nothing to compare, so the test stops here with the
  // peer's error.
  ASSERT_TRUE(peer.ok) << peer.error;

  Compiler c;
  // This Compiler has no loader, so the values resource must be registered before Compile follows
  // the references to it.
  ASSERT_FALSE(c.AddResource("https://schemas.invalid/v1/values.schema.json", *json::Parse(kValues)));
  ASSERT_FALSE(c.AddResource("https://schemas.invalid/v1/doc.schema.json", *json::Parse(kDoc)));
  Result<Schema> schema = c.Compile("https://schemas.invalid/v1/doc.schema.json");
  ASSERT_TRUE(schema) << schema.error().Message();
  size_t valid = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    Result<json::Value> doc = json::Parse(docs[i]);
    // Every edit has to leave well-formed JSON, since the test is about schema rules and not about
    // the reader.
    ASSERT_TRUE(doc) << docs[i];
    const Error err = schema->Validate(*doc);
    // An empty Error means valid, hence the negation. On a mismatch the output shows the document
    // and, if this validator refused it, the reason.
    EXPECT_EQ(!err, peer.valid[i]) << docs[i] << (err ? "\n" + err.Message() : std::string());
    // Counts the peer's verdicts, not this validator's, so the bounds below describe the document
    // set itself.
    valid += peer.valid[i];
  }
  // Both kinds of verdict are represented.
  EXPECT_GE(valid, 5u);
  // Two validators that agree on everything prove little if nearly all documents fall on one side.
  // When editing kValid or the list, keep at least 5 valid and 20 invalid documents.
  EXPECT_GE(docs.size() - valid, 20u);
}

}  // namespace
}  // namespace qb::jsonschema
