#include "gamehost/adapter/manifest_validation.h"

#include <set>

#include "gamehost/adapter/config_schema.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/manifest.h"
#include "gamehost/adapter/ports_render.h"
#include "gamehost/adapter/process_profiles.h"
#include "gamehost/adapter/validation_primitives.h"

namespace qb::gamehost::adapter {

// The sections run in a fixed order and each later one takes the tables the
// earlier ones return, so a reference is only ever checked against a
// section that has already passed.
Error Manifest::validate() const {
  const Manifest& m = *this;
  if (m.ManifestVersion != 1 || !matches(Pattern::gameIDPattern, m.GameID) ||
      !matches(Pattern::sha256Pattern, m.AdapterRevision) || !matches(Pattern::sha256Pattern, m.CanonicalSHA256) ||
      !matches(Pattern::uuidPattern, m.ReleaseEvidenceID) || m.SigningKeyID.empty() || m.SigningKeyID.size() > 128) {
    return invalid("manifest identity fields are invalid");
  }
  const std::int64_t minor = m.AdapterProtocolVersion.Minor;
  if (m.AdapterProtocolVersion.Major != 1 || minor < 0 ||
      !versionRangeValid(m.NodeVersionRange.Minimum, m.NodeVersionRange.MaximumExclusive)) {
    return invalid("protocol or node version range is invalid");
  }

  FieldsByID fields = QB_TRY(validateConfigurationSchema(m.Capabilities, m.Locales, minor, m.ConfigurationSchema));

  PortsByID ports = QB_TRY(validatePorts(m.PortBundle));
  QB_CHECK(validatePublicProbeProfile(m, ports));
  [[maybe_unused]] RenderProfilesByID renders = QB_TRY(validateRenderProfiles(minor, m.ConfigRenderProfiles, fields, ports));
  [[maybe_unused]] ProcessProfilesByID processes =
      QB_TRY(validateProcessProfiles(minor, m.ProcessProfiles, fields, ports, m.InstallationProfiles));

  std::set<std::string_view> loadFields;
  for (const ModProfile& p : m.ModProfiles) {
    if (p.LoadBinding && !loadFields.insert(p.LoadBinding->ConfigField).second) {
      return invalid("mod load fields must be unique");
    }
    QB_CHECK(validateModLoadBinding(fields, p, m));
  }

  return validateLocales(m.Locales);
}

}  // namespace qb::gamehost::adapter
