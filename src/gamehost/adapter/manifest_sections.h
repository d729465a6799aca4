// The section checks of a manifest that Manifest::validate runs in its
// fixed order after the identity and version header: capabilities and
// their declarations, platforms, installation profiles and the legacy
// artifacts, health, save, mod and player profiles, the player count
// profiles, the layout contract and stop profile, the profile capability
// and recipe checks, and the creation profile with its display texts and
// icon. Each answers nothing or the first rule it finds broken, through
// invalid (errors.h); the tables they return point into the manifest.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "gamehost/adapter/config_schema.h"
#include "gamehost/adapter/manifest.h"
#include "gamehost/adapter/ports_render.h"
#include "gamehost/adapter/process_profiles.h"

namespace qb::gamehost::adapter {

using PlatformsByID = std::map<std::string, const Platform*, std::less<>>;
using ArtifactsByID = std::map<std::string, const DistributionArtifact*, std::less<>>;
using InstallationProfilesByID = std::map<std::string, const InstallationProfile*, std::less<>>;
using HealthProfilesByID = std::map<std::string, const HealthProfile*, std::less<>>;
using SaveProfilesByID = std::map<std::string, const SaveProfile*, std::less<>>;
using ModProfilesByID = std::map<std::string, const ModProfile*, std::less<>>;
using PlayerProfilesByID = std::map<std::string, const PlayerProfile*, std::less<>>;

// ---- capabilities, platforms and legacy artifacts
// One of the eleven primitive capabilities.
bool primitiveCapabilityKnown(std::string_view token);
Error validateCapabilities(const std::vector<Capability>& product, const std::vector<PrimitiveCapability>& primitive);
Error validateCapabilityDeclarations(std::int64_t minor, const std::vector<Capability>& product,
                                     const std::vector<CapabilityDeclaration>& declarations);
Result<PlatformsByID> validatePlatforms(const std::vector<Platform>& platforms, const Locales& locales);
Result<ArtifactsByID> validateArtifacts(const std::vector<DistributionArtifact>& artifacts,
                                        const PlatformsByID& platforms);

// ---- installation profiles, layout contract and stop profile
Result<InstallationProfilesByID> validateInstallationProfiles(const Manifest& manifest, const PlatformsByID& platforms);
Error validateNativeModInstaller(const Manifest& manifest, const InstallationProfile& profile);
Result<std::vector<std::string>> collectExecutableInstancePaths(const InstallationProfilesByID& installation,
                                                                const ProcessProfilesByID& processes);
Error validateLayoutContract(const InstallationProfilesByID& installation, const RenderProfilesByID& renders,
                             const ProcessProfilesByID& processes);
Error validateStopProfile(const std::optional<StopProfile>& stop, std::int64_t minor, const PortsByID& ports,
                          const FieldsByID& fields, const PlatformsByID& platforms);
bool validRCONStopCommand(std::string_view command, std::int64_t minor);

// ---- health, save, mod and player profiles
Result<HealthProfilesByID> validateHealthProfiles(std::int64_t minor, const std::vector<HealthProfile>& profiles,
                                                  const ProcessProfilesByID& processes, const PortsByID& ports,
                                                  const FieldsByID& fields);
Result<SaveProfilesByID> validateSaveProfiles(const std::vector<SaveProfile>& profiles, const RenderProfilesByID& renders);
bool containsProtectedSaveSegment(std::string_view path);
Result<ModProfilesByID> validateModProfiles(const std::vector<ModProfile>& profiles, std::int64_t minor);
Result<PlayerProfilesByID> validatePlayerProfiles(const std::vector<PlayerProfile>& profiles, std::int64_t minor,
                                                  const PortsByID& ports, const FieldsByID& fields);
bool validPlayerCommandTemplate(std::string_view action, std::string_view commandTemplate, std::int64_t minor);
bool validPlayerRconBinding(const PlayerProfile& profile, std::int64_t minor, const PortsByID& ports,
                            const FieldsByID& fields);

// ---- player counting and listing
Error ValidatePlayerCountProfiles(const Manifest& manifest);
// A profile without list_query is acceptable.
bool validPlayerListQuery(const PlayerProfile& profile, std::int64_t minor);
// Player listing is offered: minor 6 or above, PLAYER_LIST declared, and
// exactly one player profile with an acceptable list query.
bool SupportsPlayerList(const Manifest* manifest);

// ---- profile capabilities, recipes and platform coverage
Error validateProfileCapabilities(const std::vector<Capability>& product,
                                  const std::vector<PrimitiveCapability>& primitive, const SaveProfilesByID& saves,
                                  const ModProfilesByID& mods, const PlayerProfilesByID& players);

// The maps a recipe step is resolved through.
struct StepReferences {
  const ArtifactsByID& Artifacts;
  const RenderProfilesByID& Renders;
  const ProcessProfilesByID& Processes;
  const HealthProfilesByID& Health;
  const SaveProfilesByID& Saves;
  const ModProfilesByID& Mods;
  const PlayerProfilesByID& Players;
  const InstallationProfilesByID& Installation;
};
Error validateRecipes(const std::vector<Capability>& product, const std::vector<PrimitiveCapability>& primitive,
                      const StepReferences& refs, const RecipeSet& recipes);
Error validateStep(const std::vector<std::string>& recipeCapabilities, const StepReferences& refs,
                   const PrimitiveReference& step);
// kind: 1 install .. 6 health, as the plan builder's RecipeKind.
bool recipeStepAllowed(std::uint8_t kind, bool rollback, const PrimitiveReference& step);
bool recipeStepHasProductCapability(std::uint8_t kind, const std::vector<Capability>& product,
                                    const PrimitiveReference& step);
Error validateAvailablePlatformArtifacts(const PlatformsByID& platforms, const ArtifactsByID& artifacts,
                                         const RecipeSet& recipes);

// ---- creation profile, display texts and game icon
inline constexpr std::int64_t GameIconProtocolMinor = 19;
Error validateCreationProfile(const Manifest& manifest);
Error ValidateGameIconForOnboarding(const Manifest& manifest);
// The stored icon, still Base64; empty without display bindings.
std::string GameIconPNG(const Manifest& manifest);

}  // namespace qb::gamehost::adapter
