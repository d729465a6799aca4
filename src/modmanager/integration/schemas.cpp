// The six embedded schemas of the mod material documents and their compile.
// They refer to each other by relative references against their shared base;
// nothing outside them is ever loaded.
#include "base/json/reader.h"
#include "modmanager/integration/internal.h"

namespace qb::modmanager::integration {

namespace {

// Each included file must hold an expression that initializes a string_view, such as a string
// literal, as it is pasted between the equals sign and the semicolon.
constexpr std::string_view kDriverSchema =
#include "modmanager/integration/schema_driver.inc"
    ;
constexpr std::string_view kFamilySchema =
#include "modmanager/integration/schema_family.inc"
    ;
constexpr std::string_view kIntegrationSchema =
#include "modmanager/integration/schema_integration.inc"
    ;
constexpr std::string_view kSourceSchema =
#include "modmanager/integration/schema_source.inc"
    ;
constexpr std::string_view kTutorialSchema =
#include "modmanager/integration/schema_tutorial.inc"
    ;
constexpr std::string_view kRulesetSchema =
#include "modmanager/integration/schema_ruleset.inc"
    ;

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, since it would match at every position and the
// loop would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// Built on first use and kept for the life of the program, so the reference stays valid. The Steam
// origin is filled in from the constant that validateWorkshopSource() compares with.
const SchemaTexts& materialSchemaJSON() {
  static const SchemaTexts kTexts = {
      {"driver", std::string(kDriverSchema)},
      {"family", std::string(kFamilySchema)},
      {"integration", std::string(kIntegrationSchema)},
      {"source", replaceAll(std::string(kSourceSchema), "@STEAM_WEB_API_ORIGIN@", kSteamWebAPIOrigin)},
      {"tutorial", std::string(kTutorialSchema)},
      {"ruleset", std::string(kRulesetSchema)},
  };
  return kTexts;
}

std::string schemaURL(std::string_view kind) {
  return std::string(kSchemaBase) + "/mod-management/v1/" + std::string(kind) + ".schema.json";
}

Result<SchemaTable> compileSchemas(const SchemaTexts& texts) {
  jsonschema::Compiler compiler({.assert_format = true,
                                 .annotations = {},
                                 .loader = [](std::string_view) -> Result<json::Value> {
                                   // Reached when a reference names a schema that was not added,
                                   // and makes the compile fail.
                                   return Fail(ErrExternalSchema);
                                 }});
  // All resources are added before any is compiled, because a schema may refer to one that comes
  // later in the table.
  for (const auto& [kind, text] : texts) {
    json::Value doc = QB_TRY(json::Parse(text));
    QB_CHECK(compiler.AddResource(schemaURL(kind), std::move(doc)));
  }
  SchemaTable table;
  for (const auto& [kind, text] : texts) {
    Result<jsonschema::Schema> s = compiler.Compile(schemaURL(kind));
    if (!s) return Fail(Errorf("compile mod %s schema: %w", kind, s.error()));
    table.emplace(kind, std::move(*s));
  }
  return table;
}

}  // namespace qb::modmanager::integration
