// A configuration as it is submitted for a game instance and as the
// adapter's schema check (Loaded::ValidateConfig, load.h) returns it. The
// check itself reads only the verified copy of the manifest inside Loaded.
#pragma once

#include <map>
#include <string>

#include "base/json/value.h"
#include "gamehost/adapter/render_action.h"

namespace qb::gamehost::adapter {

// Submitted values: JSON scalars (numbers keep their decimal text) for the
// non-secret fields and the advanced entries, plain texts for the secret
// fields.
struct ConfigInput {
  std::map<std::string, json::Value> KnownValues;
  std::map<std::string, json::Value> AdvancedValues;
  std::map<std::string, std::string> SecretValues;
};

// Normalised values: ENUM and STRING as text, BOOLEAN as bool, DECIMAL as
// double, INTEGER as int64; advanced entries under their canonical names.
struct ValidatedConfig {
  ConfigValues KnownValues;
  ConfigValues AdvancedValues;
  std::map<std::string, std::string> SecretValues;
};

// What instance deletion keeps of a configuration: no secret, only whether
// each secret field held one. JSON keys known_values, advanced_values,
// secret_markers.
struct RetainedConfig {
  ConfigValues KnownValues;
  ConfigValues AdvancedValues;
  std::map<std::string, bool> SecretMarkers;
};

}  // namespace qb::gamehost::adapter
