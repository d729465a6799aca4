#include "gamehost/adapter/manifest_validation.h"

#include <set>

#include "gamehost/adapter/config_schema.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/manifest.h"
#include "gamehost/adapter/manifest_sections.h"
#include "gamehost/adapter/ports_render.h"
#include "gamehost/adapter/process_profiles.h"
#include "gamehost/adapter/validation_primitives.h"

namespace qb::gamehost::adapter {

// The sections run in a fixed order and each later one takes the tables the
// earlier ones return, so a reference is only ever checked against a
// section that has already passed. The first failure is returned unchanged.
Error Manifest::validate() const {
  const Manifest& m = *this;
  // 1. identity
  if (m.ManifestVersion != 1 || !matches(Pattern::gameIDPattern, m.GameID) ||
      !matches(Pattern::sha256Pattern, m.AdapterRevision) || !matches(Pattern::sha256Pattern, m.CanonicalSHA256) ||
      !matches(Pattern::uuidPattern, m.ReleaseEvidenceID) || m.SigningKeyID.empty() || m.SigningKeyID.size() > 128) {
    return invalid("manifest identity fields are invalid");
  }
  // 2. protocol and node range
  const std::int64_t minor = m.AdapterProtocolVersion.Minor;
  if (m.AdapterProtocolVersion.Major != 1 || minor < 0 ||
      !versionRangeValid(m.NodeVersionRange.Minimum, m.NodeVersionRange.MaximumExclusive)) {
    return invalid("protocol or node version range is invalid");
  }
  // 3-6. creation profile, capabilities, their declarations, platforms
  QB_CHECK(validateCreationProfile(m));
  QB_CHECK(validateCapabilities(m.Capabilities, m.RequiredCapabilities));
  QB_CHECK(validateCapabilityDeclarations(minor, m.Capabilities, m.CapabilityDeclarations));
  PlatformsByID platforms = QB_TRY(validatePlatforms(m.SupportedPlatforms, m.Locales));
  // 7-9. configuration schema, installation profiles, legacy artifacts
  FieldsByID fields = QB_TRY(validateConfigurationSchema(m.Capabilities, m.Locales, minor, m.ConfigurationSchema));
  InstallationProfilesByID installation = QB_TRY(validateInstallationProfiles(m, platforms));
  ArtifactsByID artifacts;
  if (minor < 7) artifacts = QB_TRY(validateArtifacts(m.DistributionArtifacts, platforms));
  // 10-15. ports, player counting, public probe, render, process and health profiles
  PortsByID ports = QB_TRY(validatePorts(m.PortBundle));
  QB_CHECK(ValidatePlayerCountProfiles(m));
  QB_CHECK(validatePublicProbeProfile(m, ports));
  RenderProfilesByID renders = QB_TRY(validateRenderProfiles(minor, m.ConfigRenderProfiles, fields, ports));
  ProcessProfilesByID processes =
      QB_TRY(validateProcessProfiles(minor, m.ProcessProfiles, fields, ports, m.InstallationProfiles));
  HealthProfilesByID health = QB_TRY(validateHealthProfiles(minor, m.HealthProfiles, processes, ports, fields));
  // 16-17. layout contract and stop profile
  QB_CHECK(validateLayoutContract(installation, renders, processes));
  QB_CHECK(validateStopProfile(m.StopProfile, minor, ports, fields, platforms));
  // 18-21. save and mod profiles, mod load fields, player profiles
  SaveProfilesByID saves = QB_TRY(validateSaveProfiles(m.SaveProfiles, renders));
  ModProfilesByID mods = QB_TRY(validateModProfiles(m.ModProfiles, minor));
  std::set<std::string_view> loadFields;
  for (const ModProfile& p : m.ModProfiles) {
    if (p.LoadBinding && !loadFields.insert(p.LoadBinding->ConfigField).second) {
      return invalid("mod load fields must be unique");
    }
    QB_CHECK(validateModLoadBinding(fields, p, m));
  }
  PlayerProfilesByID players = QB_TRY(validatePlayerProfiles(m.PlayerProfiles, minor, ports, fields));
  // 22-25. profile capabilities, locales, recipes, platform coverage
  QB_CHECK(validateProfileCapabilities(m.Capabilities, m.RequiredCapabilities, saves, mods, players));
  QB_CHECK(validateLocales(m.Locales));
  StepReferences refs{artifacts, renders, processes, health, saves, mods, players, installation};
  QB_CHECK(validateRecipes(m.Capabilities, m.RequiredCapabilities, refs, m.Recipes));
  if (minor >= 7) return {};
  return validateAvailablePlatformArtifacts(platforms, artifacts, m.Recipes);
}

}  // namespace qb::gamehost::adapter
