/*
 * Validates a manifest's port bundle and config render profiles, turns literal render values into
 * typed scalars and derives JVM heap sizes from a memory limit. The port map built by
 * validatePorts is an input to validateRenderProfiles, which passes each mapping to
 * validateMapping together with a record of what the profile has already used. Literals are tested
 * there through normalizeRenderLiteral, so validation and conversion share one set of rules. The
 * maps returned hold pointers into the vectors passed in, which must outlive them and must not be
 * resized meanwhile. The heap calculation stands apart and needs no manifest.
 */
#include "gamehost/adapter/ports_render.h"

#include <cmath>
#include <set>
#include <utility>

#include "base/unicode/unicode.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/field_value.h"
#include "gamehost/adapter/ini_values.h"
#include "gamehost/adapter/validation_primitives.h"

namespace qb::gamehost::adapter {

namespace {

constexpr std::int64_t kMiB = 1 << 20;
// Serves both as the initial heap and as the smallest maximum heap accepted, so the initial heap
// can never exceed the maximum.
constexpr std::int64_t kInitialHeapMiB = 512;

bool validPort(std::int64_t port) { return port >= 1 && port <= 65535; }

Error literalMismatch() { return Error::New("literal render source does not match its declared scalar encoding"); }

// Checks one mapping of profile; keys and fields already seen in the
// profile are kept by the caller across its mappings.
struct ProfileSeen {
  // Field ids already used as a source; a field may feed one mapping per profile.
  std::set<std::string> fields;
  // Destination keys as spelled in the mapping, without the section override, so the same key
  // under two different overrides collides here.
  std::set<std::string> keys;
  // Section and key of the resulting INI line, which catches two different spellings of one line
  // that the key set alone would let through.
  std::set<std::pair<std::string, std::string>> iniLines;
};

// Checks the value source first, then the field behind it, then the destination. The inserts into
// seen are part of the conditions, so a mapping must be checked once only: a second pass over the
// same mapping would report it as a duplicate.
Error validateMapping(std::int64_t minor, const ConfigRenderProfile& profile, const ConfigRenderMapping& m,
                      const FieldsByID& fields, const PortsByID& ports, ProfileSeen& seen) {
  if (m.ManagedPathSource) {
    const std::string& path = m.ManagedPathSource->InstanceRelativePath;
    if (minor < 10 || m.ValueEncoding != "STRING" || m.MissingValueBehavior != "FAIL" || !safeRelativePath(path) ||
        !path.starts_with("save/")) {
      return invalid("managed save paths require protocol minor 10 and a fixed save path");
    }
  }
  // JSON null stands for "no literal", so null cannot itself be rendered as a literal, while
  // false, 0 and an empty string do count as one.
  const bool hasLiteral = !m.LiteralValue.is_null();
  if (hasLiteral) {
    if (minor < 14 || m.MissingValueBehavior != "FAIL") return invalid("literal render sources require protocol minor 14");
    // Only success matters here; the normalized value is dropped.
    if (!normalizeRenderLiteral(m.LiteralValue, m.ValueEncoding)) return invalid("literal render source is invalid");
  }
  // Counts the sources other than a field. Exactly one source must exist in total: a port plus a
  // FieldID gives 1 with a field and fails, and a mapping with nothing set gives 0 without a field
  // and fails too.
  const int sources = (m.PortValueSource ? 1 : 0) + (m.SystemValueSource ? 1 : 0) +
                      (m.LicenseAcceptanceSource ? 1 : 0) + (m.ManagedPathSource ? 1 : 0) + (hasLiteral ? 1 : 0);
  if (sources > 1 || (sources == 1 && !m.FieldID.empty()) || (sources == 0 && m.FieldID.empty())) {
    return invalid("config render mapping value sources are not exclusive");
  }
  // Field mappings are exempt from this minimum. Managed paths and literals have already met their
  // higher ones, 10 and 14.
  if (sources == 1 && minor < 7) return invalid("config render value sources require protocol minor 7");
  if (m.PortValueSource) {
    const PortValueSourceSpec& p = *m.PortValueSource;
    if (!ports.contains(p.PortID) || !oneOf(p.PortValue, {"LISTEN_PORT", "JOIN_PORT"}) || m.ValueEncoding != "INTEGER") {
      return invalid("port value source is invalid");
    }
  }
  if (m.SystemValueSource && !oneOf(m.SystemValueSource->Value, {"JVM_MAX_HEAP", "JVM_INITIAL_HEAP"})) {
    return invalid("system value source is unknown");
  }
  if (m.LicenseAcceptanceSource && (!matches(Pattern::asciiIdentifierPattern, m.LicenseAcceptanceSource->LicenseID) ||
                                    m.ValueEncoding != "BOOLEAN")) {
    return invalid("license acceptance source is invalid");
  }
  if (!m.FieldID.empty()) {
    auto it = fields.find(m.FieldID);
    // The insert stands last, so a field is recorded only once it is known to exist and its kind
    // equals the encoding.
    if (it == fields.end() || it->second->ValueKind != m.ValueEncoding || !seen.fields.insert(m.FieldID).second) {
      return invalid("config render mapping is invalid or duplicated");
    }
    const Field& f = *it->second;
    const bool hasDefault = !f.DefaultValue.is_null();
    // Such a field can be left without a value, and FAIL would then turn a permitted omission into
    // a render failure.
    if (!f.Required && !hasDefault && m.MissingValueBehavior == "FAIL") {
      return invalid("optional render field without a default cannot require a value");
    }
    if (m.RepeatedValues) {
      if (minor < 14 || profile.Renderer != "INI" || f.Secret || f.ValueKind != "STRING") {
        return invalid("repeated INI values require a non-secret string and protocol minor 14");
      }
      if (hasDefault) {
        if (!f.DefaultValue.is_string()) return invalid("repeated INI default must be a string");
        // The default is parsed now, so a malformed list is refused with the manifest and not
        // first met when the default is used.
        if (!ParseINIValues(f.DefaultValue.string_value())) return invalid("repeated INI default is unsafe");
      }
    }
  } else if (m.RepeatedValues) {
    return invalid("repeated INI values require a field source");
  }

  // Indexed keys are accepted only with an explicit section override; without one the key must fit
  // the ordinary pattern.
  const bool indexedKeyAllowed = minor >= 14 && profile.Renderer == "INI" && !m.DestinationSection.empty();
  const bool keyHolds = matches(Pattern::destinationKeyPattern, m.DestinationKey) ||
                        (indexedKeyAllowed && matches(Pattern::indexedINIKeyPattern, m.DestinationKey));
  if (!keyHolds || !oneOf(m.MissingValueBehavior, {"OMIT", "FAIL"}) || !seen.keys.insert(m.DestinationKey).second) {
    return invalid("config render mapping is invalid or duplicated");
  }
  if (!m.DestinationSection.empty() && (profile.Renderer != "INI" ||
                                        !matches(Pattern::iniSectionPattern, m.DestinationSection) ||
                                        m.DestinationSection == "Advanced")) {
    return invalid("config render mapping section override is invalid");
  }
  // The section for this renderer belongs to the profile, in StructLineSection, so a mapping may
  // not name its own.
  if (profile.Renderer == "UE_INI_STRUCT_V1" &&
      (!m.DestinationSection.empty() || !matches(Pattern::asciiIdentifierPattern, m.DestinationKey))) {
    return invalid("UE struct line mapping keys are invalid");
  }
  if (profile.Renderer == "INI") {
    std::pair<std::string, std::string> line;
    // Without an override, the text before the first dot is the section. Key "Server.Port" and key
    // "Port" with the override "Server" both become {"Server", "Port"}, so the second is refused
    // although the keys differ. A key without a dot gets the empty section.
    std::size_t dot = m.DestinationKey.find('.');
    if (!m.DestinationSection.empty()) {
      line = {m.DestinationSection, m.DestinationKey};
    } else if (dot != std::string::npos) {
      line = {m.DestinationKey.substr(0, dot), m.DestinationKey.substr(dot + 1)};
    } else {
      line = {"", m.DestinationKey};
    }
    if (!seen.iniLines.insert(std::move(line)).second) {
      return invalid("config render mappings produce a duplicated INI line");
    }
  }
  return {};
}

}  // namespace

Result<PortsByID> validatePorts(const std::vector<PortEntry>& bundle) {
  if (bundle.empty() || bundle.size() > 32) return Fail(invalid("port bundle count is outside the schema limit"));
  PortsByID ports;
  for (const PortEntry& p : bundle) {
    if (!matches(Pattern::asciiIdentifierPattern, p.PortID) || !matches(Pattern::asciiIdentifierPattern, p.Purpose) ||
        !oneOf(p.Protocol, {"TCP", "UDP"}) || !validPort(p.DefaultListenPort) || !validPort(p.DefaultJoinPort) ||
        !oneOf(p.Exposure, {"INSTANCE_LOCAL", "ROOM", "PUBLIC"})) {
      return Fail(invalid("port bundle entry is invalid"));
    }
    // emplace leaves the first entry in place and reports false when the identifier is already
    // present.
    if (!ports.emplace(p.PortID, &p).second) return Fail(invalid("port identifiers are duplicated"));
  }
  return ports;
}

Result<RenderProfilesByID> validateRenderProfiles(std::int64_t minor, const std::vector<ConfigRenderProfile>& profiles,
                                                  const FieldsByID& fields, const PortsByID& ports) {
  if (profiles.size() > 64) return Fail(invalid("config render profile count exceeds the schema limit"));
  // A profile may hold 1024 mappings from minor 14 on, and 200 before that.
  const std::size_t mappingLimit = minor >= 14 ? 1024 : 200;
  RenderProfilesByID out;
  for (const ConfigRenderProfile& p : profiles) {
    if (!matches(Pattern::asciiIdentifierPattern, p.RenderProfileID) ||
        !oneOf(p.Renderer, {"KEY_VALUE", "INI", "JSON", "XML", "LINE_LIST", "JAVA_PROPERTIES_V1", "UE_INI_STRUCT_V1"}) ||
        !safeRelativePath(p.TargetRelativePath) || p.Mappings.size() > mappingLimit) {
      return Fail(invalid("config render profile is invalid"));
    }
    if (out.contains(p.RenderProfileID)) return Fail(invalid("config render profile identifiers are duplicated"));
    if (p.Renderer == "UE_INI_STRUCT_V1") {
      if (minor < 12) return Fail(invalid("the UE struct line renderer requires protocol minor 12"));
      if (!matches(Pattern::iniSectionPattern, p.StructLineSection) || p.StructLineSection == "Advanced" ||
          !matches(Pattern::asciiIdentifierPattern, p.StructLineKey)) {
        return Fail(invalid("UE struct line renderer is missing a valid section or line key"));
      }
    } else if (!p.StructLineSection.empty() || !p.StructLineKey.empty()) {
      // Struct line fields on any other renderer are refused rather than ignored.
      return Fail(invalid("struct line fields require the UE struct line renderer"));
    }
    // Fresh for each profile, so the same field or key may appear again in another profile.
    ProfileSeen seen;
    for (const ConfigRenderMapping& m : p.Mappings) QB_CHECK(validateMapping(minor, p, m, fields, ports, seen));
    out.emplace(p.RenderProfileID, &p);
  }
  return out;
}

Result<ConfigValue> normalizeRenderLiteral(const json::Value& literal, std::string_view encoding) {
  if (encoding == "STRING" || encoding == "ENUM") {
    if (!literal.is_string()) return Fail(literalMismatch());
    const std::string& text = literal.string_value();
    Result<bool> nfc = unicode::IsNFC(text);
    // The length 3 is needed because the set begins with a NUL, at which a plain C string would
    // end. The size limit counts bytes, not characters. The failed result is tested before it is
    // dereferenced.
    if (!nfc || !*nfc || text.size() > 16384 || text.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return Fail(literalMismatch());
    }
    return ConfigValue(text);
  }
  if (encoding == "BOOLEAN") {
    if (!literal.is_bool()) return Fail(literalMismatch());
    return ConfigValue(literal.bool_value());
  }
  const double limit = static_cast<double>(maximumSafeInteger);
  if (encoding == "INTEGER") {
    std::optional<double> d = numericValue(literal);
    // Whole numbers pass even if held as a double: 25565.0 is accepted, 1.5 is not. The finite and
    // range tests must precede the cast below, since converting a double that does not fit the
    // integer type is undefined.
    if (!d || !std::isfinite(*d) || *d != std::trunc(*d) || std::fabs(*d) > limit) return Fail(literalMismatch());
    return ConfigValue(static_cast<std::int64_t>(*d));
  }
  if (encoding == "DECIMAL") {
    std::optional<double> d = numericValue(literal);
    if (!d || !std::isfinite(*d) || std::fabs(*d) > limit) return Fail(literalMismatch());
    return ConfigValue(*d);
  }
  return Fail(literalMismatch());
}

Result<SystemValues> DeriveSystemValues(std::uint64_t memoryLimitBytes) {
  const std::uint64_t mib = memoryLimitBytes >> 20;
  // mib is below 2^44, so the product cannot overflow.
  const std::uint64_t units = (mib * 75 / 100) / 64;
  if (memoryLimitBytes == 0 || units < static_cast<std::uint64_t>(kInitialHeapMiB / 64)) {
    return Fail(Errorf("%w: memory limit %d bytes cannot back a %d MiB maximum heap", ErrSystemValueUnavailable,
                       memoryLimitBytes, kInitialHeapMiB));
  }
  // One unit is 64 MiB, or 2^26 bytes, hence the shift by 26.
  return SystemValues{{"JVM_MAX_HEAP", static_cast<std::int64_t>(units << 26)},
                      {"JVM_INITIAL_HEAP", kInitialHeapMiB * kMiB}};
}

}  // namespace qb::gamehost::adapter
