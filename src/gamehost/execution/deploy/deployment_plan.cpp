#include "gamehost/execution/deploy/deployment_plan.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/crypto/unique_secret.h"
#include "gamehost/nodestate/config/active_config.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"

namespace qb::gamehost::execution::deploy {

namespace {

using deployment::ErrDeploymentAuthorizationRevoked;
using deployment::ErrDeploymentPlatformMismatch;
using deployment::ErrDeploymentRecordDrift;
using deployment::ErrDeploymentTargetMismatch;
using deployment::stepError;

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  return (std::filesystem::path(a) / b / c).lexically_normal().string();
}

bool supportsBootstrapPlatform(std::string_view platform) {
  return platform == hostplatform::kPlatformWindowsAMD64 || platform == hostplatform::kPlatformUbuntuAMD64;
}

void wipeText(std::string& text) { crypto::Wipe(text); }

}  // namespace

std::string stagingDir(const gameDeploymentPlan& plan) {
  if (!plan.modStageParent.empty()) {
    return (std::filesystem::path(plan.modStageParent) / plan.modStageName).lexically_normal().string();
  }
  return joinPath(plan.directories.Temporary, "game-deploy", plan.release.ReleaseID);
}

std::string oldStageDir(const gameDeploymentPlan& plan) {
  if (!plan.modStageParent.empty()) return stagingDir(plan) + "-old";
  return joinPath(plan.directories.Temporary, "game-deploy", plan.release.ReleaseID + "-old");
}

std::string modSteamStage(const gameDeploymentPlan& plan, std::string_view operation) {
  return joinPath(plan.directories.Temporary, "game-deploy", "mod-tool-" + std::string(operation));
}

Result<std::vector<adapter::ConfigRenderAction>> deploymentRenderActions(const adapter::Loaded& loaded,
                                                                         std::string_view profile_id,
                                                                         const adapter::PlanInput& input) {
  adapter::Plan plan = QB_TRY(loaded.BuildPlan(input));
  std::vector<adapter::ConfigRenderAction> renders;
  renders.reserve(4);
  std::set<std::string, std::less<>> covered;
  for (const adapter::Action& action : plan.Actions) {
    if (const auto* render = action.As<adapter::ConfigRenderAction>()) {
      renders.push_back(*render);
    } else if (const auto* install = action.As<adapter::InstallationAction>()) {
      if (install->InstallationProfileID != profile_id) {
        return Fail(Errorf("%w: step %q targets profile %q", ErrDeploymentRecordDrift, install->ID,
                           install->InstallationProfileID));
      }
      covered.insert(install->Operation);
    } else if (action.As<adapter::DistributionAction>() || action.As<adapter::ArchiveAction>()) {
      return Fail(Errorf("%w: minor 7 install plan carries legacy distribution steps", ErrDeploymentRecordDrift));
    } else {
      return Fail(Errorf("%w: install step %q is not part of the deployment contract", lifecycle::ErrActionComposition,
                         action.StepID()));
    }
  }
  for (std::string_view op : {"RESOLVE", "ACQUIRE", "VERIFY", "ACTIVATE"}) {
    if (!covered.contains(op)) {
      return Fail(Errorf("%w: install plan misses the %s step", ErrDeploymentRecordDrift, std::string(op)));
    }
  }
  return renders;
}

Result<deploymentTarget> gameDeploymentTarget(const Context& ctx, Journal& journal, InstallAdapterLoader& loader,
                                              std::string_view instance_id,
                                              const std::optional<GameDeploymentTarget>& carried) {
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(journal, ctx));
  AdapterSource::Loaded loaded = QB_TRY(loader.LoadForInstall(ctx, pair.HostID, instance_id));
  const DesiredInstance& desired = loaded.second;
  if (!desired.InstallationTarget || (carried && *carried != *desired.InstallationTarget)) {
    return Fail(ErrDeploymentTargetMismatch);
  }
  return deploymentTarget{.instance = desired,
                          .target = *desired.InstallationTarget,
                          .loaded = std::make_shared<const adapter::Loaded>(std::move(loaded.first))};
}

Result<gameDeploymentPlan> resolveGameDeploymentPlan(const Context& ctx, const DeploymentPlanParts& parts,
                                                     std::string_view operation_id,
                                                     const deployment::GameDeploymentRecord& record) {
  if (parts.Journal == nullptr || !parts.Layout || parts.Loader == nullptr || parts.Facts == nullptr ||
      !parts.Secrets) {
    return Fail(Errorf("%w: deployment plan resolution is not composed", ErrGameDistributionUnavailable));
  }
  Journal& journal = *parts.Journal;
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(journal, ctx));
  gameDeploymentPlan plan;
  Result<InstanceDirectories> dirs = parts.Layout(ctx, record.InstanceID);
  if (!dirs) return Fail(stepError("resolve_instance_directories", dirs.error()));
  plan.directories = std::move(*dirs);
  Result<AdapterSource::Loaded> loaded = parts.Loader->LoadForInstall(ctx, pair.HostID, record.InstanceID);
  if (!loaded) return Fail(stepError("load_install_adapter", loaded.error()));
  plan.instance = loaded->second;
  plan.loaded = std::make_shared<const adapter::Loaded>(std::move(loaded->first));
  const adapter::Loaded& adapter = *plan.loaded;
  const adapter::Manifest& manifest = adapter.verifiedManifest();
  if (plan.instance.AdapterRevision != manifest.AdapterRevision) {
    return Fail(Errorf("%w: desired adapter revision drifted", ErrDeploymentRecordDrift));
  }
  if (!plan.instance.InstallationTarget) {
    return Fail(Errorf("%w: desired carries no installation target", ErrDeploymentRecordDrift));
  }
  plan.target = *plan.instance.InstallationTarget;
  if (plan.target.GameReleaseID != record.ReleaseID ||
      static_cast<std::int64_t>(plan.target.SourceRevision) != record.SourceRevision) {
    return Fail(Errorf("%w: frozen target moved under operation %s", ErrDeploymentRecordDrift, operation_id));
  }
  if (manifest.GameID != record.GameID) {
    return Fail(Errorf("%w: adapter game %q disagrees with release game %q", ErrDeploymentRecordDrift,
                       manifest.GameID, record.GameID));
  }
  auto facts = parts.Facts->ResolveGameRelease(ctx, record.ReleaseID);
  if (!facts) return Fail(stepError("resolve_release", facts.error()));
  plan.release = std::move(facts->first);
  plan.policy = std::move(facts->second);
  if (plan.release.GameID != manifest.GameID) {
    return Fail(Errorf("%w: release and adapter game identities disagree", ErrDeploymentRecordDrift));
  }
  if (plan.release.SourceRevision != record.SourceRevision) {
    return Fail(Errorf("%w: release source revision moved", ErrDeploymentRecordDrift));
  }
  if (plan.release.SourceID != record.SourceID || plan.policy.SourceID != record.SourceID ||
      plan.release.PlatformID != record.PlatformID) {
    return Fail(Errorf("%w: release source or platform moved", ErrDeploymentRecordDrift));
  }
  if (Error err = parts.Facts->ResolveAuthorization(ctx, record.ReleaseID)) {
    // A projection the catalog answered but that does not allow the release
    // is the revocation itself; anything else failed to ask.
    if (Is(err, ErrDeploymentAuthorizationRevoked)) return Fail(ErrDeploymentAuthorizationRevoked);
    return Fail(stepError("resolve_authorization", err));
  }
  std::optional<adapter::InstallationProfile> profile = adapter.SelectedInstallationProfile();
  if (!profile || profile->ProfileID != plan.target.ProfileID) {
    return Fail(Errorf("%w: selected installation profile is not the frozen target", ErrDeploymentRecordDrift));
  }
  plan.layout = {.ProfileID = profile->ProfileID,
                 .MutableRoots = installationMutableRootPaths(*profile),
                 .RequiredEntrypoints = gameDeploymentEntrypoints(adapter, *profile)};
  plan.installationLayout = profile->Layout;
  PortPlan ports = QB_TRY(StartPortPlan(plan.instance.PortLeases, adapter));
  plan.assignments = ports.Assignments;
  plan.base = ports.BasePort;
  plan.requirements = ports.Requirements;

  Result<adapter::ValidatedConfig> config =
      ResolveDeploymentConfig(ctx, journal, parts.Secrets(record.InstanceID), adapter, record.InstanceID);
  if (!config) return Fail(stepError("resolve_install_configuration", config.error()));
  adapter::PlanInput input;
  input.Recipe = adapter::RecipeInstall;
  input.Config = std::move(*config);
  for (const auto& [id, port] : plan.assignments) input.Ports[id] = adapter::PortAssignment{port, port};
  input.MemoryLimitBytes = plan.instance.ResourcePolicy.MemoryLimitBytes;
  for (const adapter::ConfigRenderProfile& render : manifest.ConfigRenderProfiles) {
    for (const adapter::ConfigRenderMapping& mapping : render.Mappings) {
      if (mapping.LicenseAcceptanceSource) input.AcceptedLicenses[mapping.LicenseAcceptanceSource->LicenseID] = true;
    }
  }
  Result<std::vector<adapter::ConfigRenderAction>> renders =
      deploymentRenderActions(adapter, profile->ProfileID, input);
  for (auto& [id, text] : input.Config.SecretValues) wipeText(text);
  if (!renders) return Fail(stepError("build_install_plan", renders.error()));
  plan.renders = std::move(*renders);
  if (Error err = deployment::SetGameDeploymentGameID(journal, ctx, operation_id, plan.release.GameID)) {
    return Fail(stepError("persist_deployment_identity", err));
  }

  std::optional<distribution::SteamcmdProviderConfig> steam = plan.policy.ProviderConfig.Steam();
  if (steam && supportsBootstrapPlatform(plan.release.PlatformID) && parts.Bindings != nullptr) {
    SteamBootstrapBindings::Binding binding =
        QB_TRY(parts.Bindings->ResolveSteamBootstrapBinding(ctx, operation_id));
    const distribution::SteamBootstrapBindingV1& b = binding.Record;
    if (b.HostID != pair.HostID || b.InstanceID != record.InstanceID || b.GameReleaseID != plan.release.ReleaseID ||
        b.SourceID != plan.release.SourceID || b.SourceRevision != plan.release.SourceRevision ||
        b.PlatformID != plan.release.PlatformID) {
      return Fail(ErrDeploymentTargetMismatch);
    }
    if (b.OriginalPackageID != plan.policy.ProviderConfig.ToolPackageID) return Fail(ErrDeploymentTargetMismatch);
    plan.bootstrapTool = QB_TRY(parts.Facts->ResolveToolPackage(ctx, b.SelectedPackageID));
    if (plan.bootstrapTool.PlatformID != plan.release.PlatformID) return Fail(ErrDeploymentPlatformMismatch);
    QB_TRY(distribution::SteamBootstrapFilename(plan.bootstrapTool));
    QB_CHECK(parts.Bindings->SaveSteamBootstrapBinding(ctx, binding.SignedBytes));
    plan.bootstrap = b;
  }
  return plan;
}

std::string upstreamBuildIdentity(const distribution::GameReleaseV1& release) {
  const distribution::UpstreamIdentity& id = release.UpstreamIdentity;
  if (id.IdentityType == "STEAM_APP_BUILD") return "steam-app-" + id.AppID + "-build-" + id.BuildID;
  return id.IdentityType + "-" + id.VersionID;
}

std::vector<std::string> runtimePackageReferenceIDs(const gameDeploymentPlan& plan) {
  std::set<std::string> ids;
  for (const distribution::RuntimePackageReference& ref : plan.release.RuntimePackages) {
    if (plan.bootstrap && ref.PackageID == plan.bootstrap->OriginalPackageID) {
      ids.insert(plan.bootstrapTool.PackageID);
    } else {
      ids.insert(ref.PackageID);
    }
  }
  return {ids.begin(), ids.end()};
}

}  // namespace qb::gamehost::execution::deploy
