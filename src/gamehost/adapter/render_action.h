// What the game adapter layer hands the configuration renderer and the
// projection: a manifest's config render profile with its mappings, the
// installation layout's mutable roots and config bindings, and the render
// action a recipe's plan builds for one file. The records are those of the
// manifest document (manifest.h declares their JSON keys).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/value.h"

namespace qb::gamehost::adapter {

// A value of a configuration as the adapter layer passes it on. The four
// canonical scalars (bool, int64, double, text) are the only ones a renderer
// takes; Absent stands for a key present with no value, and OtherValue for
// any other type the layer may carry (a narrower or unsigned integer, a list,
// an object), which the renderer refuses.
struct Absent {
  friend bool operator==(const Absent&, const Absent&) = default;
};
struct OtherValue {
  std::string Type;  // for messages and tests: "int32", "uint64", "list", "object" ...
  friend bool operator==(const OtherValue&, const OtherValue&) = default;
};
using ConfigValue = std::variant<Absent, bool, std::int64_t, double, std::string, OtherValue>;
using ConfigValues = std::map<std::string, ConfigValue>;

// port_value_source: a value of one of the instance's ports.
struct PortValueSourceSpec {
  std::string PortID;     // port_id
  std::string PortValue;  // port_value
};

// system_value_source: a value the node derives from its own facts.
struct SystemValueSourceSpec {
  std::string Value;  // value
};

// license_acceptance_source: the acceptance of a named licence.
struct LicenseAcceptanceSourceSpec {
  std::string LicenseID;  // license_id
};

// managed_path_source: a path of the instance, relative to its root.
struct ManagedPathSourceSpec {
  std::string InstanceRelativePath;  // instance_relative_path
};

struct ConfigRenderMapping {
  std::string FieldID;             // field_id; empty for the source mappings
  std::string DestinationKey;      // destination_key, unique within the profile
  std::string DestinationSection;  // destination_section ("INI" only)
  bool RepeatedValues = false;     // repeated_values
  std::string ValueEncoding;       // value_encoding: "STRING", "ENUM", ...
  std::string MissingValueBehavior;  // missing_value_behavior: "FAIL" or "OMIT"
  std::optional<PortValueSourceSpec> PortValueSource;                  // port_value_source
  std::optional<SystemValueSourceSpec> SystemValueSource;              // system_value_source
  std::optional<LicenseAcceptanceSourceSpec> LicenseAcceptanceSource;  // license_acceptance_source
  std::optional<ManagedPathSourceSpec> ManagedPathSource;              // managed_path_source
  json::Value LiteralValue;  // literal_value: any JSON value; null when absent
};

struct ConfigRenderProfile {
  std::string RenderProfileID;     // render_profile_id
  std::string Renderer;            // renderer
  std::string TargetRelativePath;  // target_relative_path
  std::string StructLineSection;   // struct_line_section (UE_INI_STRUCT_V1)
  std::string StructLineKey;       // struct_line_key (UE_INI_STRUCT_V1)
  std::vector<ConfigRenderMapping> Mappings;
};

// The advanced_grammar of a configuration schema: which free-form entries a
// configuration may add and how they are named.
struct AdvancedGrammar {
  bool Enabled = false;                        // enabled
  std::int64_t MaxEntries = 0;                 // max_entries
  std::string NameKind;                        // name_kind
  std::int64_t NameMaxLength = 0;              // name_max_length
  std::vector<std::string> AllowedValueKinds;  // allowed_value_kinds
  std::int64_t StringValueMaxLength = 0;       // string_value_max_length
  bool CaseSensitive = false;                  // case_sensitive
};

// One config render step of a recipe's plan.
struct ConfigRenderAction {
  std::string ID;
  ConfigRenderProfile Profile;
  ConfigValues Values;        // field ID -> value (secrets opened as text)
  ConfigValues SourceValues;  // destination key -> value, for mappings without a field ID
  adapter::AdvancedGrammar AdvancedGrammar;  // the schema's, copied
  ConfigValues AdvancedValues;
};

// An installation layout's mutable_roots entry.
struct MutableRoot {
  std::string RelativePath;  // relative_path
  std::string Purpose;       // purpose
};

// An installation layout's config_bindings entry.
struct ConfigBinding {
  std::string RenderProfileID;     // render_profile_id
  std::string TargetRelativePath;  // target_relative_path
};

// layout of an installation profile.
struct InstallationLayout {
  std::vector<MutableRoot> MutableRoots;
  std::vector<ConfigBinding> ConfigBindings;
  std::vector<std::string> SaveRoots;
  std::vector<std::string> LogRoots;
};

// The manifest document's names for the two layout records.
using InstallationMutableRoot = MutableRoot;
using InstallationConfigBinding = ConfigBinding;

}  // namespace qb::gamehost::adapter
