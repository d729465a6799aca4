// The pieces of material validation shared by the package's files and its
// tests; not for use outside modmanager/integration.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/value.h"
#include "base/jsonschema/jsonschema.h"
#include "modmanager/integration/integration.h"

namespace qb::modmanager::integration {

inline const Error ErrExternalSchema = Error::New("mod schemas: external resources forbidden");

// Kind -> schema text, the six embedded schemas.
using SchemaTexts = std::map<std::string, std::string, std::less<>>;
const SchemaTexts& materialSchemaJSON();

// The schema identifier of a kind.
std::string schemaURL(std::string_view kind);

using SchemaTable = std::map<std::string, jsonschema::Schema, std::less<>>;
// Compiles a set of schema texts; the process's set is compiled once by
// Validate from materialSchemaJSON.
Result<SchemaTable> compileSchemas(const SchemaTexts& texts);

// The strict reader: one value, unique keys, numbers of 1 to 4 ASCII
// digits, nothing deeper than 64 levels, nothing after it.
Result<json::Value> readJSON(std::string_view text);

// The compact form with keys in byte order, as rulesets are identified.
Result<std::string> canonicalJSON(const json::Value& v);

// ---- shared predicates.
std::pair<std::uint64_t, bool> decimal(const json::Value* v);
std::string pathKey(const json::Value* path);
bool pathsOverlap(std::string_view a, std::string_view b);
bool uniqueStrings(const json::Value* array);
bool samePlatform(const json::Value* a, const json::Value* b);
bool sameContent(const json::Value* a, const json::Value* b);
bool containsBuild(const json::Value* builds, std::string_view identity);
bool coversBuilds(const json::Value* outer, const json::Value* inner);

// ---- semantic checks.
bool validURL(std::string_view text, bool origin);
Error validateSemantics(std::string_view kind, const json::Value& body);
Error validateDriver(const json::Value& body);
Error validateFamily(const json::Value& body);
Error validateIntegration(const json::Value& body);
Error validateSource(const json::Value& body);
Error validateTutorial(const json::Value& body);
Error validateNativeIntegration(const json::Value& body);
// The same against a given digest of the verified server executable (the
// build's own is PalworldServerSHA256()).
Error validateNative(const json::Value& body, std::string_view server_sha256);
Error validateCatalogQualifications(const json::Value& body);
Error validateWorkshopIntegration(const json::Value& body);
Error validateWorkshopSource(const json::Value& body);
Error validateWorkshopRules(const json::Value& body);

// The Workshop catalog identity of an integration body.
std::optional<WorkshopCatalogIdentity> workshopCatalogIdentity(const json::Value& body);

// ASCII letters in lower case (the only letters path shapes admit).
std::string lowerASCII(std::string_view s);
// Non-empty and no Unicode white space at either end.
bool trimmedText(std::string_view s);
// Whether each named member of obj is a decimal text above zero and not
// above its ceiling.
struct Ceiling {
  std::string_view key;
  std::uint64_t max;
};
bool decimalsWithin(const json::Value* obj, std::initializer_list<Ceiling> ceilings);

// Small readers over a parsed body: a member's text (empty when absent or
// not text) and a member's array (empty when absent or not an array).
std::string textOf(const json::Value* v, std::string_view key);
const json::Value::Array& arrayOf(const json::Value* v, std::string_view key);

}  // namespace qb::modmanager::integration
