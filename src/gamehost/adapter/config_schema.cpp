/*
 * Validates the parts of a manifest that describe its configuration: the schema with its groups
 * and fields, the locale texts, and the field through which a mod profile passes its load list.
 * validateConfigurationSchema walks groups, then fields in document order, and hands each field to
 * validateFieldDefinition and each dependency to errDependencyDefinition. It returns a map of
 * fields that validateModLoadBinding takes as input, so the schema check has to come first. Each
 * check stops at its first failure, and some rules depend on the protocol minor the manifest
 * declares.
 */
#include "gamehost/adapter/config_schema.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/encoding/utf8.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/field_value.h"
#include "gamehost/adapter/validation_primitives.h"
#include "gamehost/nodestate/canonicaljson/canonical_json.h"

namespace qb::gamehost::adapter {

namespace {

// The one error errDependencyDefinition gives of its own; never shown.
const Error errorsMarker = Error::New("invalid dependency");

// A key the reference locale defines.
bool referenceKey(const Locales& locales, std::string_view key) {
  // A missing reference locale makes the lookup false instead of failing, so every required key is
  // then refused. validateLocales reports the missing locale itself.
  auto it = locales.find(std::string(referenceLocale));
  return it != locales.end() && it->second.Entries.contains(std::string(key));
}

// A locale key in grammar that the reference locale defines; an empty
// optional key passes.
bool optionalLocaleKey(const Locales& locales, const std::string& key) {
  return key.empty() || (matches(Pattern::localeKeyPattern, key) && referenceKey(locales, key));
}

bool requiredLocaleKey(const Locales& locales, const std::string& key) {
  return matches(Pattern::localeKeyPattern, key) && referenceKey(locales, key);
}

// A double cannot tell neighbouring integers apart once they grow large enough, hence the bound on
// magnitude. 3.0 passes, while 2.5 fails because trunc gives 2.
bool safeWhole(double d) {
  return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= static_cast<double>(maximumSafeInteger);
}

}  // namespace

// The returned map holds pointers to the elements of schema.Fields, so the schema must outlive it
// and that vector must not be changed meanwhile.
Result<FieldsByID> validateConfigurationSchema(const std::vector<Capability>& capabilities, const Locales& locales,
                                               std::int64_t minor, const ConfigurationSchema& schema) {
  // Minor 13 allows 200 fields and minor 14 allows 1024.
  const std::size_t fieldLimit = minor >= 14 ? 1024 : 200;
  if (!matches(Pattern::sha256Pattern, schema.SchemaRevision) || schema.Groups.size() > 20 ||
      schema.Fields.size() > fieldLimit) {
    return Fail(invalid("configuration schema header is invalid"));
  }
  std::set<std::string> required;
  for (const Capability& c : schema.CapabilityRequirements) {
    // insert reports false for a token already seen, which is how duplicates are found here and in
    // the sets below.
    if (!HasCapability(capabilities, c.Token) || !required.insert(c.Token).second) {
      return Fail(invalid("configuration schema requires an unavailable or duplicate capability"));
    }
  }

  std::set<std::string> groups;
  std::set<std::int64_t> groupOrders;
  for (const FieldGroup& g : schema.Groups) {
    // Order numbers must be unique among the groups but may have gaps. A repeated order gives this
    // general message, a repeated identifier the one below.
    if (!matches(Pattern::asciiIdentifierPattern, g.GroupID) || !requiredLocaleKey(locales, g.LabelKey) ||
        !optionalLocaleKey(locales, g.DescriptionKey) || g.Order < 0 || !groupOrders.insert(g.Order).second) {
      return Fail(invalid("configuration group is invalid"));
    }
    if (!groups.insert(g.GroupID).second) return Fail(invalid("configuration group identifiers are duplicated"));
  }

  FieldsByID fields;
  std::set<std::string> orders;
  for (const Field& f : schema.Fields) {
    // Groups are complete by now, so a field may name any group of the schema whatever its
    // position. The value kind must be checked here, since validateFieldDefinition has no branch
    // that refuses an unknown one.
    if (!groups.contains(f.GroupID) || !matches(Pattern::asciiIdentifierPattern, f.FieldID) ||
        !requiredLocaleKey(locales, f.LabelKey) || !optionalLocaleKey(locales, f.HelpKey) || f.Order < 0 ||
        !oneOf(f.ValueKind, {"BOOLEAN", "INTEGER", "DECIMAL", "STRING", "ENUM"}) ||
        !oneOf(f.UIHint, {"AUTO", "SINGLE_LINE", "MULTILINE", "SLIDER"})) {
      return Fail(invalid("configuration field header is invalid"));
    }
    // The zero byte keeps the pairs apart: without it, group "a1" with order 2 and group "a" with
    // order 12 would both give "a12". Two groups may use the same order number for their fields.
    std::string orderKey = f.GroupID + '\0' + std::to_string(f.Order);
    if (fields.contains(f.FieldID) || !orders.insert(orderKey).second) {
      return Fail(invalid("configuration field identifier or order is duplicated"));
    }
    QB_CHECK(validateFieldDefinition(locales, minor, f));
    for (const Dependency& d : f.DependsOn) {
      // The current field enters the map only after this loop. A dependency on itself or on a
      // later field is therefore not found, which also makes dependency cycles impossible.
      auto earlier = fields.find(d.FieldID);
      if (earlier == fields.end() || errDependencyDefinition(d, *earlier->second)) {
        return Fail(invalid("field dependency must reference a compatible earlier field"));
      }
    }
    fields.emplace(f.FieldID, &f);
  }
  QB_CHECK(validateAdvancedGrammar(schema.AdvancedGrammar));
  return fields;
}

Error validateFieldDefinition(const Locales& locales, std::int64_t minor, const Field& field) {
  // Counts how many of the three constraint forms are present. Each kind wants a count of one
  // together with its own form, or none for BOOLEAN, so a form belonging to another kind is
  // refused.
  const int constraintKinds = (field.NumberConstraints ? 1 : 0) + (field.StringConstraints ? 1 : 0) +
                              (field.EnumOptions.empty() ? 0 : 1);
  const std::string& kind = field.ValueKind;
  if (kind == "STRING") {
    const auto& s = field.StringConstraints;
    if (constraintKinds != 1 || !s || s->MinLength < 0 || s->MaxLength < 1 || s->MaxLength > 16384 ||
        s->MaxLength < s->MinLength || !oneOf(s->Format, {"PLAIN", "ASCII_TOKEN", "DECIMAL_IDS_CSV", "FILE_NAME_TOKEN"})) {
      return invalid("string field constraint is invalid");
    }
    // The format is tied to the declared minor, so a manifest for minor 7 cannot use it even when
    // the checking node is newer.
    if (s->Format == "DECIMAL_IDS_CSV" && minor < 8) return invalid("decimal ID list fields require protocol minor 8");
    if (s->Format == "FILE_NAME_TOKEN" && minor < 15) return invalid("file name token fields require protocol minor 15");
  } else if (kind == "BOOLEAN") {
    if (constraintKinds != 0) return invalid("boolean field carries an unrelated constraint");
  } else if (kind == "INTEGER" || kind == "DECIMAL") {
    const auto& n = field.NumberConstraints;
    if (constraintKinds != 1 || !n || !std::isfinite(n->Minimum) || !std::isfinite(n->Maximum) ||
        !std::isfinite(n->Step) || n->Minimum > n->Maximum || !(n->Step > 0) ||
        !optionalLocaleKey(locales, n->UnitKey)) {
      return invalid("numeric field constraint is invalid");
    }
    // DECIMAL skips this test: a step of 0.5 is valid there and refused for INTEGER.
    if (kind == "INTEGER" && (!safeWhole(n->Minimum) || !safeWhole(n->Maximum) || !safeWhole(n->Step))) {
      return invalid("integer field constraint contains a fractional value");
    }
  } else if (kind == "ENUM") {
    if (constraintKinds != 1 || field.EnumOptions.empty() || field.EnumOptions.size() > 100) {
      return invalid("enum field options are invalid");
    }
    // Views are enough, as the options stay in place for as long as this set lives.
    std::set<std::string_view> values;
    for (const EnumOption& o : field.EnumOptions) {
      if (o.Value.empty() || o.Value.size() > 128 || !requiredLocaleKey(locales, o.LabelKey) ||
          !values.insert(o.Value).second) {
        return invalid("enum field option is invalid or duplicated");
      }
    }
  }
  const bool hasDefault = !field.DefaultValue.is_null();
  // A secret must be entered by someone, so a default in the manifest is refused, and so is any
  // kind other than STRING.
  if (field.Secret && (kind != "STRING" || hasDefault)) return invalid("secret field must be a default-free string");
  if (hasDefault) {
    // Comes after the constraints have been checked, because the default is judged against them.
    // Only success matters here; the normalised value is dropped.
    Result<ConfigValue> normalised = normalizeFieldValue(field.DefaultValue, field);
    if (!normalised) {
      return Errorf("%w: field %q default does not satisfy its own constraint: %v", ErrManifestInvalid, field.FieldID,
                    normalised.error());
    }
  }
  // Only the number is limited here. What each dependency refers to needs the earlier fields and
  // is checked by validateConfigurationSchema.
  if (field.DependsOn.size() > 8) return invalid("field dependency count exceeds the schema limit");
  return {};
}

Error errDependencyDefinition(const Dependency& dependency, const Field& referenced) {
  const std::string& op = dependency.Operator;
  // A condition on a secret may ask only whether it is set, so no comparison value for it can
  // appear in the manifest.
  if (referenced.Secret && op != "IS_SET" && op != "IS_NOT_SET") return errorsMarker;
  const std::size_t n = dependency.Values.size();
  // Starts false so that an unknown operator fails along with a wrong number of values.
  bool countHolds = false;
  if (op == "EQUALS" || op == "NOT_EQUALS") {
    countHolds = n == 1;
  } else if (op == "IN" || op == "NOT_IN") {
    countHolds = n >= 1 && n <= 100;
  } else if (op == "IS_SET" || op == "IS_NOT_SET") {
    countHolds = n == 0;
  }
  if (!countHolds) return errorsMarker;
  for (const json::Value& v : dependency.Values) {
    // Each comparison value must be acceptable as a value of the referenced field itself; an ENUM
    // field, for example, is held to its own options.
    Result<ConfigValue> normalised = normalizeFieldValue(v, referenced);
    if (!normalised) return normalised.error();
  }
  return {};
}

// The bounds on names and strings apply to a disabled grammar too. The two rules at the end tie
// the switch to the entry count: disabled means exactly 0 entries, enabled means 1 to 200 and at
// least one value kind.
Error validateAdvancedGrammar(const AdvancedGrammar& g) {
  if (g.MaxEntries < 0 || g.MaxEntries > 200 || g.NameMaxLength < 1 || g.NameMaxLength > 128 ||
      g.StringValueMaxLength < 1 || g.StringValueMaxLength > 16384 ||
      !oneOf(g.NameKind, {"ASCII_IDENTIFIER", "DOTTED_ASCII_IDENTIFIER"})) {
    return invalid("advanced grammar bounds are invalid");
  }
  std::set<std::string_view> kinds;
  for (const std::string& k : g.AllowedValueKinds) {
    if (!oneOf(k, {"BOOLEAN", "INTEGER", "DECIMAL", "STRING"}) || !kinds.insert(k).second) {
      return invalid("advanced grammar value kind is invalid or duplicated");
    }
  }
  if (!g.Enabled && g.MaxEntries > 0) return invalid("disabled advanced grammar must accept zero entries");
  if (g.Enabled && (g.MaxEntries == 0 || g.AllowedValueKinds.empty())) {
    return invalid("enabled advanced grammar cannot accept any value");
  }
  return {};
}

Error validateLocales(const Locales& locales) {
  if (locales.empty()) return invalid("locale resources are empty");
  if (!locales.contains(std::string(referenceLocale))) return invalid("zh-CN locale resource is required");
  for (const auto& [tag, resource] : locales) {
    // The locale is written both as the map key and inside the resource, and the two must agree.
    if (resource.Locale != tag || !matches(Pattern::localePattern, tag) || resource.Entries.size() > 4096 ||
        !matches(Pattern::sha256Pattern, resource.EntriesSHA256)) {
      return invalid("locale resource header is invalid");
    }
    for (const auto& [key, text] : resource.Entries) {
      // Length is counted in code points, not bytes: 240 Chinese characters of three bytes each
      // take 720 bytes in UTF-8 and still pass.
      if (!matches(Pattern::localeKeyPattern, key) || text.empty() || encoding::CountCodePoints(text) > 240 ||
          !safeLocalizedText(text)) {
        return invalid("locale resource contains an unsafe key or value");
      }
    }
    // The hash is taken over the canonical JSON of the entries, so whitespace and key order in the
    // manifest do not affect it. Changing any text means computing the hash again.
    Result<std::string> canonical = canonicaljson::CanonicalJSON(resource.Entries);
    if (!canonical) return invalid("locale resource cannot be canonicalized");
    if (encoding::HexEncode(crypto::Sha256Sum(*canonical)) != resource.EntriesSHA256) {
      return invalid("locale resource hash does not match its entries");
    }
  }
  return {};
}

// Expects the map validateConfigurationSchema returned for this same manifest. Below minor 3 a
// binding is forbidden, from minor 3 on it is required.
Error validateModLoadBinding(const FieldsByID& fields, const ModProfile& profile, const Manifest& manifest) {
  const std::int64_t minor = manifest.AdapterProtocolVersion.Minor;
  if (minor < 3) {
    if (profile.LoadBinding) return invalid("mod load binding requires protocol minor 3");
    return {};
  }
  if (!profile.LoadBinding || profile.LoadBinding->Encoding != "DECIMAL_IDS_CSV") {
    return invalid("mod load binding is required");
  }
  const std::string& fieldID = profile.LoadBinding->ConfigField;
  auto it = fields.find(fieldID);
  const Field* f = it == fields.end() ? nullptr : it->second;
  // The limits make room for a long list and for an empty one, since the minimum length must be 0.
  // A field with dependencies is refused, so the load list cannot hinge on another setting.
  if (f == nullptr || f->Secret || f->ValueKind != "STRING" || !f->StringConstraints ||
      f->StringConstraints->MinLength != 0 || f->StringConstraints->MaxLength < 3299 ||
      f->StringConstraints->Format != "PLAIN" || !f->DependsOn.empty()) {
    return invalid("mod load field is invalid");
  }
  // A profile that mentions the field is not enough: a START step must name that profile. The
  // first consumer found settles the check, either an argv token or a render mapping.
  for (const PrimitiveReference& step : manifest.Recipes.Start.Steps) {
    if (step.Primitive == "PROCESS") {
      for (const ProcessProfile& p : manifest.ProcessProfiles) {
        if (p.ProcessProfileID != step.ProcessProfileID) continue;
        for (const ArgvToken& t : p.Argv) {
          if (t.Kind == "FIELD_VALUE" && t.FieldID == fieldID) return {};
        }
        // Reached once the named profile has been searched without a hit. The search then moves on
        // to the next step, as a later one may still consume the field.
        break;
      }
    } else if (step.Primitive == "CONFIG_RENDER") {
      for (const ConfigRenderProfile& r : manifest.ConfigRenderProfiles) {
        if (r.RenderProfileID != step.RenderProfileID) continue;
        for (const ConfigRenderMapping& m : r.Mappings) {
          if (m.FieldID == fieldID) return {};
        }
        break;
      }
    }
  }
  return invalid("mod load field must be consumed by START");
}

}  // namespace qb::gamehost::adapter
