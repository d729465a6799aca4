// The checks of a manifest's configuration schema, its locale resources and
// the mod profiles' load bindings. The schema check hands the fields by
// identifier to the checks of everything that reads a configuration value
// (render mappings, argv tokens, health, stop and player profiles).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/value.h"
#include "gamehost/adapter/manifest.h"

namespace qb::gamehost::adapter {

using Locales = std::map<std::string, LocaleResource>;
// Fields of the manifest being validated, by field_id; they point into it.
using FieldsByID = std::map<std::string, const Field*, std::less<>>;

// Every localization key the schema uses must be an entry of this locale.
inline constexpr std::string_view referenceLocale = "zh-CN";

Result<FieldsByID> validateConfigurationSchema(const std::vector<Capability>& capabilities, const Locales& locales,
                                               std::int64_t minor, const ConfigurationSchema& schema);
Error validateFieldDefinition(const Locales& locales, std::int64_t minor, const Field& field);
// Nothing when the dependency fits the field it names; else the value
// check's error or a marker error, which callers replace by their own text.
Error errDependencyDefinition(const Dependency& dependency, const Field& referenced);
Error validateAdvancedGrammar(const AdvancedGrammar& grammar);
Error validateLocales(const Locales& locales);
Error validateModLoadBinding(const FieldsByID& fields, const ModProfile& profile, const Manifest& manifest);

}  // namespace qb::gamehost::adapter
