// The configuration check of a loaded adapter: submitted values against the
// verified copy of the manifest's configuration schema.
#include <re2/re2.h>

#include <cmath>
#include <set>

#include "base/unicode/unicode.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/field_value.h"
#include "gamehost/adapter/ini_values.h"
#include "gamehost/adapter/load.h"

namespace qb::gamehost::adapter {

namespace {

using FieldMap = std::map<std::string, const Field*, std::less<>>;
using SecretStates = std::map<std::string, bool, std::less<>>;

// The map holds pointers into schema.Fields, so the schema must outlive it and stay unchanged
// meanwhile. If two fields shared an ID, emplace would keep the first.
FieldMap fieldsOf(const ConfigurationSchema& schema) {
  FieldMap out;
  for (const Field& f : schema.Fields) out.emplace(f.FieldID, &f);
  return out;
}

// The type of the listed value decides the comparison: a bool matches only a bool, text only equal
// text, and numbers compare as doubles, so an int64 3 equals a double 3.0. A type mismatch gives
// false, not an error.
bool scalarEqual(const ConfigValue& actual, const ConfigValue& listed) {
  if (const bool* b = std::get_if<bool>(&listed)) {
    const bool* a = std::get_if<bool>(&actual);
    return a != nullptr && *a == *b;
  }
  auto number = [](const ConfigValue& v) -> std::optional<double> {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    return std::nullopt;
  };
  if (std::optional<double> l = number(listed)) {
    std::optional<double> a = number(actual);
    return a && *a == *l;
  }
  if (const auto* s = std::get_if<std::string>(&listed)) {
    const auto* a = std::get_if<std::string>(&actual);
    return a != nullptr && *a == *s;
  }
  return false;
}

// Whether every dependency of the field holds; a dependency may only name an
// earlier field, so the known values and secret states are final for it.
Result<bool> dependenciesActive(const std::vector<Dependency>& deps, const FieldMap& fields,
                                const ConfigValues& known, const SecretStates& secrets) {
  // The dependencies are joined by AND: the first that does not hold ends the loop with false and
  // later ones are not looked at. An empty list leaves the field active.
  for (const Dependency& d : deps) {
    auto it = fields.find(d.FieldID);
    if (it == fields.end()) return Fail(Errorf("%w: dependency references unknown field %q", ErrConfigInvalid, d.FieldID));
    const Field& named = *it->second;
    bool present = false;
    const ConfigValue* actual = nullptr;
    if (named.Secret) {
      // For a secret only its set state is known here, so the comparing operators have nothing to
      // work on. Refusing them also keeps the dereference of actual below valid, since a secret
      // that is present leaves actual null.
      if (d.Operator != "IS_SET" && d.Operator != "IS_NOT_SET") return Fail(ErrConfigInvalid);
      auto s = secrets.find(d.FieldID);
      present = s != secrets.end() && s->second;
    } else if (auto k = known.find(d.FieldID); k != known.end()) {
      present = true;
      actual = &k->second;
    }
    bool holds = false;
    if (d.Operator == "IS_SET") {
      holds = present;
    } else if (d.Operator == "IS_NOT_SET") {
      holds = !present;
    } else if (d.Operator == "IN" || d.Operator == "EQUALS" || d.Operator == "NOT_IN" || d.Operator == "NOT_EQUALS") {
      bool positive = d.Operator == "IN" || d.Operator == "EQUALS";
      // An absent field satisfies neither direction, because holds stays false for NOT_IN and
      // NOT_EQUALS too. With NOT_IN and the list "a", a known "b" holds, while a known "a" or no
      // value at all does not.
      if (present) {
        bool found = false;
        for (const json::Value& v : d.Values) {
          // The listed value is normalised by the rules of the named field, as the known value
          // was, so both sides reach scalarEqual in the same form.
          Result<ConfigValue> listed = normalizeFieldValue(v, named);
          if (!listed) return Fail(Errorf("%w: dependency value is invalid", ErrConfigInvalid));
          if (scalarEqual(*actual, *listed)) {
            found = true;
            break;
          }
        }
        holds = positive ? found : !found;
      }
    } else {
      return Fail(Errorf("%w: dependency operator is unknown", ErrConfigInvalid));
    }
    if (!holds) return false;
  }
  return true;
}

// The pattern carries no anchors, because advancedNameValid uses FullMatch. The static is built
// once, on the first call.
const re2::RE2& advancedIdentifier() {
  static const re2::RE2 p("[A-Za-z_][A-Za-z0-9_]*");
  return p;
}
// One or more identifiers joined by single dots: "a.b1" matches, while "a..b", ".a" and "a." do
// not.
const re2::RE2& dottedAdvancedIdentifier() {
  static const re2::RE2 p("[A-Za-z_][A-Za-z0-9_]*(?:\\.[A-Za-z_][A-Za-z0-9_]*)*");
  return p;
}

// The length is counted in bytes, which equals characters for the ASCII names the patterns accept.
// A NameKind other than these two refuses every name.
bool advancedNameValid(const AdvancedGrammar& g, const std::string& name) {
  if (name.empty() || static_cast<std::int64_t>(name.size()) > g.NameMaxLength) return false;
  if (g.NameKind == "ASCII_IDENTIFIER") return re2::RE2::FullMatch(name, advancedIdentifier());
  if (g.NameKind == "DOTTED_ASCII_IDENTIFIER") return re2::RE2::FullMatch(name, dottedAdvancedIdentifier());
  return false;
}

// The kind name and the normalised value of one advanced entry.
Result<std::pair<std::string, ConfigValue>> normalizeAdvancedValue(const AdvancedGrammar& g, const json::Value& v) {
  if (v.is_bool()) return std::pair<std::string, ConfigValue>{"BOOLEAN", v.bool_value()};
  if (v.is_string()) {
    Result<bool> nfc = unicode::IsNFC(v.string_value());
    // The limit counts UTF-8 bytes, so a two-byte letter uses up two. A failed normalisation check
    // and a negative answer are refused alike.
    if (!nfc || !*nfc || static_cast<std::int64_t>(v.string_value().size()) > g.StringValueMaxLength) {
      return Fail(Error::New("string is not valid bounded NFC UTF-8"));
    }
    return std::pair<std::string, ConfigValue>{"STRING", v.string_value()};
  }
  std::optional<double> d = numericValue(v);
  if (!d || !std::isfinite(*d)) return Fail(Error::New("value is not a supported finite scalar"));
  // The kind follows the numeric value and not its spelling: 2.0 is an INTEGER and 2.5 a DECIMAL.
  // A whole number beyond maximumSafeInteger becomes a DECIMAL, and the same bound keeps the cast
  // to int64 in range.
  if (*d == std::trunc(*d) && std::fabs(*d) <= static_cast<double>(maximumSafeInteger)) {
    return std::pair<std::string, ConfigValue>{"INTEGER", static_cast<std::int64_t>(*d)};
  }
  return std::pair<std::string, ConfigValue>{"DECIMAL", *d};
}

Result<ConfigValues> validateAdvancedValues(const AdvancedGrammar& g, const std::map<std::string, json::Value>& in) {
  ConfigValues out;
  // This must come before the Enabled test: a configuration without advanced entries passes even
  // where the grammar is disabled.
  if (in.empty()) return out;
  if (!g.Enabled || static_cast<std::int64_t>(in.size()) > g.MaxEntries) {
    return Fail(Errorf("%w: advanced values are disabled or exceed the entry limit", ErrConfigInvalid));
  }
  for (const auto& [name, value] : in) {
    if (!advancedNameValid(g, name)) return Fail(Errorf("%w: advanced field name %q is invalid", ErrConfigInvalid, name));
    std::string canonical = name;
    // Folding only A to Z is enough, since the name has already matched one of the ASCII patterns.
    if (!g.CaseSensitive) {
      for (char& c : canonical) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    // The submitted names are distinct, but folding can merge them: "Port" and "port" both become
    // "port". Without this test emplace would silently drop the second value.
    if (out.contains(canonical)) return Fail(Errorf("%w: duplicate canonical advanced field name", ErrConfigInvalid));
    Result<std::pair<std::string, ConfigValue>> classified = normalizeAdvancedValue(g, value);
    if (!classified) return Fail(Errorf("%w: advanced field %q: %v", ErrConfigInvalid, name, classified.error()));
    bool allowed = false;
    // The kind must be listed by name, so an empty AllowedValueKinds refuses every entry.
    for (const std::string& k : g.AllowedValueKinds) allowed = allowed || k == classified->first;
    if (!allowed) return Fail(Errorf("%w: advanced field %q uses a disallowed value kind", ErrConfigInvalid, name));
    out.emplace(std::move(canonical), std::move(classified->second));
  }
  return out;
}

// The one walk behind every entry point; markers only in public mode.
Result<ValidatedConfig> validateConfig(const Manifest& m, const ConfigInput& in, const std::map<std::string, bool>& markers,
                                       bool publicMode) {
  const ConfigurationSchema& schema = m.ConfigurationSchema;
  FieldMap fields = fieldsOf(schema);
  // Unknown IDs have to be refused here, because the walk below visits only the fields of the
  // schema and would never notice them. A secret submitted as a known value is refused too, which
  // keeps it out of KnownValues.
  for (const auto& [id, _] : in.KnownValues) {
    auto it = fields.find(id);
    if (it == fields.end() || it->second->Secret) {
      return Fail(Errorf("%w: unknown or secret known field %q", ErrConfigInvalid, id));
    }
  }
  for (const auto& [id, _] : in.SecretValues) {
    auto it = fields.find(id);
    if (it == fields.end() || !it->second->Secret) {
      return Fail(Errorf("%w: unknown or non-secret secret field %q", ErrConfigInvalid, id));
    }
  }
  SecretStates secretStates;
  // In public mode the set states are complete before the walk starts. Otherwise the markers are
  // ignored, and the states fill up as the walk accepts each secret value.
  if (publicMode) {
    for (const auto& [id, set] : markers) {
      auto it = fields.find(id);
      if (it == fields.end() || !it->second->Secret) return Fail(ErrConfigInvalid);
      secretStates[id] = set;
    }
  }
  ValidatedConfig out;
  for (const Field& f : schema.Fields) {
    // The accepted values are passed, not the submitted ones. A default taken by an earlier field
    // therefore counts as set, and an earlier field that was inactive counts as absent for the
    // fields that depend on it.
    bool active = QB_TRY(dependenciesActive(f.DependsOn, fields, out.KnownValues, secretStates));
    if (!active) {
      // A value for an inactive field is refused rather than dropped. A marker of false is no
      // submission, so a public caller may name an inactive secret field that way.
      bool submitted = in.KnownValues.contains(f.FieldID) || in.SecretValues.contains(f.FieldID);
      if (publicMode && f.Secret) {
        auto s = secretStates.find(f.FieldID);
        submitted = submitted || (s != secretStates.end() && s->second);
      }
      if (submitted) return Fail(Errorf("%w: inactive field %q was submitted", ErrConfigInvalid, f.FieldID));
      continue;
    }
    if (f.Secret) {
      if (publicMode) {
        auto s = secretStates.find(f.FieldID);
        // Only the marker can answer for a secret here, and a missing marker counts the same as
        // false.
        if (f.Required && (s == secretStates.end() || !s->second)) return Fail(ErrConfigInvalid);
        continue;
      }
      auto s = in.SecretValues.find(f.FieldID);
      if (s == in.SecretValues.end()) {
        if (f.Required) return Fail(Errorf("%w: required secret field %q is missing", ErrConfigInvalid, f.FieldID));
        continue;
      }
      Result<ConfigValue> v = normalizeFieldValue(json::Value::String(s->second), f);
      if (!v) return Fail(Errorf("%w: field %q: %v", ErrConfigInvalid, f.FieldID, v.error()));
      out.SecretValues[f.FieldID] = std::get<std::string>(*v);
      // The state is set only once the value has been accepted, for the dependencies of later
      // fields. An optional secret that was left out gets no entry, which dependenciesActive reads
      // as not set.
      secretStates[f.FieldID] = true;
      continue;
    }
    const json::Value* value = nullptr;
    // A submitted value wins over the default, even a JSON null: it is found in the map, so the
    // null itself goes on to normalizeFieldValue.
    if (auto k = in.KnownValues.find(f.FieldID); k != in.KnownValues.end()) {
      value = &k->second;
    } else if (!f.DefaultValue.is_null()) {
      value = &f.DefaultValue;
    }
    if (value == nullptr) {
      if (f.Required) return Fail(Errorf("%w: required field %q is missing", ErrConfigInvalid, f.FieldID));
      continue;
    }
    // A default passes through the same normalisation as a submitted value, so one that the field
    // does not accept fails the whole check.
    Result<ConfigValue> v = normalizeFieldValue(*value, f);
    if (!v) return Fail(Errorf("%w: field %q: %v", ErrConfigInvalid, f.FieldID, v.error()));
    out.KnownValues[f.FieldID] = std::move(*v);
  }
  out.AdvancedValues = QB_TRY(validateAdvancedValues(schema.AdvancedGrammar, in.AdvancedValues));
  // This runs after the walk so that it sees the final texts, including those that came from
  // defaults.
  if (Error err = validateRepeatedConfig(m.ConfigRenderProfiles, out.KnownValues); err) {
    return Fail(Errorf("%w: %v", ErrConfigInvalid, err));
  }
  return out;
}

}  // namespace

Error validateRepeatedConfig(const std::vector<ConfigRenderProfile>& profiles, const ConfigValues& known) {
  for (const ConfigRenderProfile& p : profiles) {
    for (const ConfigRenderMapping& mapping : p.Mappings) {
      if (!mapping.RepeatedValues) continue;
      auto it = known.find(mapping.FieldID);
      // A mapped field without a value is skipped, since whether it is required was already
      // settled by the walk in validateConfig, and a template may leave it out.
      if (it == known.end()) continue;
      const auto* text = std::get_if<std::string>(&it->second);
      if (text == nullptr) return Error::New("INI value records must be a string");
      QB_CHECK(ParseINIValues(*text));
    }
  }
  return {};
}

Result<ValidatedConfig> Loaded::ValidateConfig(const ConfigInput& input) const {
  return validateConfig(verifiedManifest_, input, {}, false);
}

Result<std::vector<Field>> Loaded::ValidatePublicConfig(const std::map<std::string, json::Value>& known,
                                                        const std::map<std::string, json::Value>& advanced,
                                                        const std::map<std::string, bool>& markers) const {
  ConfigInput in{.KnownValues = known, .AdvancedValues = advanced, .SecretValues = {}};
  ValidatedConfig validated = QB_TRY(validateConfig(verifiedManifest_, in, markers, true));
  FieldMap fields = fieldsOf(verifiedManifest_.ConfigurationSchema);
  SecretStates states(markers.begin(), markers.end());
  std::vector<Field> out;
  for (const Field& f : verifiedManifest_.ConfigurationSchema.Fields) {
    if (!f.Secret) continue;
    // The walk does not return which fields were active, so the answer is worked out again from
    // its normalised values and the same markers. Unknown or non-secret markers have already been
    // refused by then.
    bool active = QB_TRY(dependenciesActive(f.DependsOn, fields, validated.KnownValues, states));
    Field copy = f;
    // Every secret field is returned, in schema order, but a required one whose dependencies do
    // not hold is reported as not required.
    copy.Required = f.Required && active;
    out.push_back(std::move(copy));
  }
  return out;
}

Error Loaded::ValidateTemplateValues(const std::map<std::string, json::Value>& known,
                                     const std::map<std::string, json::Value>& advanced) const {
  // Only the submitted values are checked, one by one. Defaults, required fields and dependencies
  // play no part, so a partly filled template passes.
  FieldMap fields = fieldsOf(verifiedManifest_.ConfigurationSchema);
  ConfigValues normalised;
  for (const auto& [id, value] : known) {
    auto it = fields.find(id);
    if (it == fields.end() || it->second->Secret) {
      return Errorf("%w: unknown or secret template field %q", ErrConfigInvalid, id);
    }
    Result<ConfigValue> v = normalizeFieldValue(value, *it->second);
    if (!v) return Errorf("%w: field %q: %v", ErrConfigInvalid, id, v.error());
    normalised[id] = std::move(*v);
  }
  if (Error err = validateRepeatedConfig(verifiedManifest_.ConfigRenderProfiles, normalised); err) {
    return Errorf("%w: %v", ErrConfigInvalid, err);
  }
  Result<ConfigValues> adv = validateAdvancedValues(verifiedManifest_.ConfigurationSchema.AdvancedGrammar, advanced);
  if (!adv) return adv.error();
  return {};
}

Result<RetainedConfig> Loaded::RetentionConfig(const ConfigInput& input) const {
  ValidatedConfig v = QB_TRY(ValidateConfig(input));
  RetainedConfig out{.KnownValues = std::move(v.KnownValues), .AdvancedValues = std::move(v.AdvancedValues), .SecretMarkers = {}};
  // The secret values were not moved out of v above, so they can still be asked here. Every secret
  // field gets a marker, which is false where no value was given or the field was inactive.
  for (const Field& f : verifiedManifest_.ConfigurationSchema.Fields) {
    if (f.Secret) out.SecretMarkers[f.FieldID] = v.SecretValues.contains(f.FieldID);
  }
  return out;
}

}  // namespace qb::gamehost::adapter
