#include "gamehost/deploy/deployment/deployment_acquisition.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/fs/fs.h"
#include "gamehost/deploy/deployment/activator.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/deployment/installation_copy.h"
#include "gamehost/deploy/deployment/mod_carry.h"
#include "gamehost/deploy/deployment/volume.h"
#include "gamehost/adapter/distribution/tool_errors.h"
#include "platform/protected_folder.h"

namespace qb::gamehost::deployment {

namespace {

using deployment::filesystemError;
using deployment::stepError;

// Removes the staging tree beneath the held storage root, links as links:
// the instance's account writes the temporary folder above it, and a folder
// on the way swapped for a link fails the removal instead of redirecting it.
Error clearDir(const fs::Dir& root, const std::string& path) {
  fs::RelPath rel = QB_TRY(deployment::belowHeldRoot(root, path));
  return root.RemoveAll(rel);
}

// Makes the staging folder itself, new, beneath the held storage root (the
// folders on the way as they are, missing ones 0755), and protects the very
// folder made (the service's, 0700, no ACL entries) through its descriptor,
// which it hands back: the providers write beneath it.
Result<fs::Dir> createOwnerOnly(const fs::Dir& root, const std::string& path) {
  fs::RelPath rel = QB_TRY(deployment::belowHeldRoot(root, path));
  std::optional<fs::RelPath> parent_rel = rel.Parent();
  fs::Dir parent = parent_rel ? QB_TRY(root.MkdirAll(*parent_rel, 0755)) : QB_TRY(root.Clone());
  const fs::RelPath name = fs::RelPath::MustParse(rel.Base());
  QB_CHECK(parent.Mkdir(name, 0700));
  fs::Dir made = QB_TRY(parent.OpenDir(name));
  fs::FileInfo info = QB_TRY(made.Info());
  // Another account may have put a folder of its own in place of the one
  // just made: only an empty folder of the service's own is taken on.
  if (info.uid != ::geteuid() || !QB_TRY(made.ReadDir()).empty()) {
    return Fail(Errorf("%w: %s was replaced while it was made", deployment::ErrGameDeploymentIdentityMismatch, path));
  }
  QB_CHECK(platform::ProtectOpenFolder(made.fd(), path));
  return made;
}

// The staging a tool run filled, opened beneath the held storage root.
Result<fs::Dir> openStaging(const fs::Dir& root, const std::string& path) {
  fs::RelPath rel = QB_TRY(deployment::belowHeldRoot(root, path));
  return root.OpenDir(rel);
}

}  // namespace

std::vector<distribution::RuntimePackageReference> effectiveRuntimePackages(const DeploymentAcquisitionPlan& plan) {
  std::vector<distribution::RuntimePackageReference> out = plan.Resources.Release->RuntimePackages;
  const auto* binding = plan.Resources.Bootstrap;
  const auto* tool = plan.Resources.BootstrapTool;
  if (binding == nullptr || tool == nullptr) return out;
  for (distribution::RuntimePackageReference& p : out) {
    if (p.PackageID == binding->OriginalPackageID) {
      p = {.PackageID = tool->PackageID, .Version = tool->Version, .SizeBytes = tool->SizeBytes,
           .ExpandedSizeBytes = 0};
    }
  }
  return out;
}

deployment::HTTPAcquireLimits deploymentHTTPAcquireLimits(const distribution::GameReleaseV1& release,
                                                          const distribution::SourcePolicyV2& policy) {
  const distribution::SizeBudget& b = release.SizeBudget;
  const std::int64_t files = std::clamp<std::int64_t>(policy.CompatibilityPolicy.MaxFileCount, 0, 100000);
  return {.MaxDownloadBytes = b.DownloadBytes && *b.DownloadBytes >= 1 ? *b.DownloadBytes : b.InstalledBytes,
          .MaxExpandedBytes = b.InstalledBytes,
          .MaxFileCount = static_cast<int>(files)};
}

Error DeploymentAcquisition::prepareDeploymentRuntime(const Context& ctx, const DeploymentAcquisitionPlan& plan) {
  for (const distribution::RuntimePackageReference& ref : effectiveRuntimePackages(plan)) {
    if (Error err = ctx.Err()) return err;
    if (!parts_.ResolveToolPackage) return stepError("resolve_tool_package", tools::ErrToolsUnavailable);
    Result<distribution::ToolPackageV1> package = parts_.ResolveToolPackage(ctx, ref.PackageID);
    if (!package) return stepError("resolve_tool_package", package.error());
    if (parts_.Tools == nullptr) return stepError("prepare_tool_package", tools::ErrToolsUnavailable);
    if (Error err = parts_.Tools->PreparePackage(ctx, *package)) return stepError("prepare_tool_package", err);
  }
  return {};
}

Error DeploymentAcquisition::copyDeploymentJavaRuntime(const Context& ctx, const DeploymentAcquisitionPlan& plan,
                                                       const fs::Dir& staging) {
  for (const distribution::RuntimePackageReference& ref : effectiveRuntimePackages(plan)) {
    if (!parts_.ResolveToolPackage) return tools::ErrToolsUnavailable;
    distribution::ToolPackageV1 package = QB_TRY(parts_.ResolveToolPackage(ctx, ref.PackageID));
    if (package.Tool != "TEMURIN_JDK") continue;
    // Only the first Java runtime is copied; later packages are not looked at.
    if (parts_.Tools == nullptr) return tools::ErrToolsUnavailable;
    fs::Dir destination = QB_TRY(staging.MkdirAll(fs::RelPath::MustParse("runtime/java"), 0700));
    return parts_.Tools->CopyJavaRuntime(ctx, package, destination);
  }
  return {};
}

Result<std::string> DeploymentAcquisition::acquireDeploymentPayload(const Context& ctx,
                                                                    const DeploymentAcquisitionPlan& plan,
                                                                    const deployment::GameDeploymentRecord& record) {
  if (plan.Resources.Release == nullptr || plan.Policy == nullptr || plan.Resources.Adapter == nullptr ||
      plan.StagingDir.empty()) {
    return Fail(deployment::ErrDeploymentRecordDrift);
  }
  std::string staging = plan.StagingDir;
  const bool transfer = !plan.ModStage.empty();
  const bool platform_stage = static_cast<bool>(plan.CreateToolStage);
  if (platform_stage && (transfer || !plan.SealToolStage || plan.Policy->ProviderConfig.Provider != "STEAMCMD")) {
    return Fail(deployment::ErrDeploymentRecordDrift);
  }
  if (!parts_.StorageRoot) {
    return Fail(filesystemError("open_instance_storage", Error::New("the held root of the instance's storage is required")));
  }
  Result<fs::Dir> root = parts_.StorageRoot(ctx, record.InstanceID);
  if (!root) return Fail(filesystemError("open_instance_storage", root.error()));
  std::string tool_identity;
  // The staging as made, held from here to the end: its parent is the
  // game's account's temporary folder, which can rename it away meanwhile.
  std::optional<fs::Dir> held;
  if (platform_stage) {
    // The platform makes the protected stage itself, in the form the tool
    // may write into and the instance's seal then takes over.
    if (Error err = clearDir(*root, staging)) return Fail(filesystemError("clear_payload_staging", err));
    if (Error err = plan.CreateToolStage(ctx)) return Fail(filesystemError("create_protected_tool_staging", err));
  } else if (transfer) {
    // SteamCMD never writes into the protected stage itself: a fresh tool
    // stage takes the run, and only that directory object moves on.
    if (Error err = clearDir(*root, plan.ModStage)) return Fail(filesystemError("clear_payload_staging", err));
    QB_CHECK(deployment::clearModSteamStage(*root, plan.ModToolTemporary, plan.ModToolOperation));
    tool_identity = QB_TRY(deployment::createModSteamStage(*root, plan.ModToolTemporary, plan.ModToolOperation));
  } else {
    if (Error err = clearDir(*root, staging)) return Fail(filesystemError("clear_payload_staging", err));
    Result<fs::Dir> made = createOwnerOnly(*root, staging);
    if (!made) return Fail(filesystemError("create_payload_staging", made.error()));
    held = std::move(*made);
  }
  // The disk is admitted before the first byte is fetched.
  if (Error err = admitDiskBeforeAcquire(ctx, plan.Resources, parts_.Measure)) {
    return Fail(stepError("admit_deployment_disk", err));
  }
  if (plan.Policy->ProviderConfig.Provider == "STEAMCMD") {
    if (!held) {
      // The stage the platform or the mod transfer made, taken on from here
      // through a handle beneath the held root.
      Result<fs::Dir> opened = openStaging(*root, staging);
      if (!opened) return Fail(filesystemError("open_payload_staging", opened.error()));
      held = std::move(*opened);
    }
    deployment::SteamStagingHooks hooks;
    if (platform_stage) {
      hooks.SealStaging = plan.SealToolStage;
    } else if (!transfer && parts_.Sealer != nullptr && parts_.Sealer->SupportsLocalFreshInstallSeal()) {
      // The download is sealed for the instance as SteamCMD releases it,
      // so that the activation need not walk the install again.
      const std::string parent = std::filesystem::path(staging).parent_path().string();
      if (Error err = parts_.Sealer->SecureDeploymentStagingParent(ctx, *root, parent)) {
        return Fail(stepError("secure_deployment_staging_parent", err));
      }
      if (!parts_.PrepareIdentity) {
        return Fail(stepError("prepare_seal_identity",
                              Error::New("the fresh-install seal requires the instance account's preparation")));
      }
      auto instance = parts_.PrepareIdentity(ctx, record.InstanceID);
      if (!instance) return Fail(stepError("prepare_seal_identity", instance.error()));
      hooks.ReleaseStagingOverride = [sealer = parts_.Sealer, instance = *instance, flag = plan.LocalInstallSealed](
                                         const Context& c, const runtime::InstanceIdentity& tool,
                                         const fs::Dir& held_staging, const std::string& dir) -> Result<bool> {
        bool sealed = QB_TRY(sealer->SealFreshLocalInstallStaging(c, tool, instance, held_staging, dir));
        if (sealed && flag != nullptr) *flag = true;
        return sealed;
      };
    }
    QB_CHECK(acquireSteam(ctx, plan, record, staging, *held, std::move(hooks)));
    if (transfer) {
      if (parts_.Clock == nullptr) {
        return Fail(stepError("secure_mod_game_candidate", Error::New("deployment acquisition clock is required")));
      }
      if (Error err = deployment::secureModSteamCandidate(ctx, *root, staging, plan.ModStage, tool_identity,
                                                          *parts_.Clock)) {
        return Fail(stepError("secure_mod_game_candidate", err));
      }
      staging = plan.ModStage;
      // Only the tool stage's directory object moved on; it is held again
      // under its new name.
      Result<fs::Dir> moved = openStaging(*root, staging);
      if (!moved) return Fail(filesystemError("open_payload_staging", moved.error()));
      held = std::move(*moved);
    }
  } else if (transfer) {
    return Fail(deployment::ErrDeploymentRecordDrift);
  } else {
    if (!held) return Fail(deployment::ErrDeploymentRecordDrift);
    QB_CHECK(acquireHTTP(ctx, plan, record, *held));
  }

  if (Error err = copyDeploymentJavaRuntime(ctx, plan, *held)) return Fail(stepError("copy_java_runtime", err));
  const adapter::Loaded& loaded = *plan.Resources.Adapter;
  const std::string& platform = loaded.SelectedPlatform.PlatformID;
  const adapter::InstallationProfile* profile = nullptr;
  for (const adapter::InstallationProfile& p : loaded.verifiedManifest().InstallationProfiles) {
    if (std::find(p.PlatformIDs.begin(), p.PlatformIDs.end(), platform) != p.PlatformIDs.end()) {
      profile = &p;
      break;
    }
  }
  if (profile == nullptr) return Fail(deployment::ErrDeploymentRecordDrift);
  std::vector<deployment::InstallationFileCopy> copies;
  for (const adapter::InstallationFileCopy& c : profile->FileCopies) {
    copies.push_back({.SourceRelativePath = c.SourceRelativePath, .TargetRelativePath = c.TargetRelativePath});
  }
  if (Error err = deployment::prepareInstallationFiles(ctx, *held, copies,
                                                       plan.Resources.Release->SizeBudget.InstalledBytes)) {
    return Fail(stepError("prepare_installation_files", err));
  }
  if (Error err = deployment::verifyGamePayloadEntrypoints(*held, plan.RequiredEntrypoints)) {
    return Fail(stepError("verify_staged_entrypoints", err));
  }
  return staging;
}

Error DeploymentAcquisition::acquireHTTP(const Context& ctx, const DeploymentAcquisitionPlan& plan,
                                         const deployment::GameDeploymentRecord& record, const fs::Dir& staging) {
  const distribution::GameReleaseV1& release = *plan.Resources.Release;
  if (!release.ProviderPayload.HTTP() || !parts_.Providers.HTTP) return deployment::ErrDeploymentUnsupportedProvider;
  if (!parts_.StartHTTPProgress) return Error::New("an HTTP acquisition requires its download progress monitor");
  std::unique_ptr<deployment::HTTPPayloadProvider> provider = QB_TRY(parts_.Providers.HTTP(
      *plan.Policy, {.OperationID = record.OperationID, .Activity = parts_.Progress, .Logger = parts_.Logger}));
  const deployment::HTTPAcquireLimits limits = deploymentHTTPAcquireLimits(release, *plan.Policy);
  std::unique_ptr<download::HTTPDeploymentProgress> monitor = QB_TRY(parts_.StartHTTPProgress(ctx, record, release));
  auto [acquire_ctx, cancel] = WithCancel(ctx);
  // The provider calls back from one task at a time, so the remembered
  // failure needs no lock.
  Error progress_failure;
  auto progress = [&](std::string_view artifact, std::int64_t bytes) {
    if (progress_failure) return;
    if (Error err = monitor->Observe(std::string(artifact), bytes)) {
      progress_failure = err;
      cancel();
    }
  };
  Error err = provider->AcquireAndVerify(acquire_ctx, release, *plan.Policy, staging, limits, progress);
  cancel();
  monitor->Close();
  if (progress_failure) return stepError("save_http_download_checkpoint", progress_failure);
  return err;
}

Error DeploymentAcquisition::acquireSteam(const Context& ctx, const DeploymentAcquisitionPlan& plan,
                                          const deployment::GameDeploymentRecord& record, const std::string& staging,
                                          const fs::Dir& held, deployment::SteamStagingHooks hooks) {
  std::optional<distribution::SteamcmdProviderConfig> steam = plan.Policy->ProviderConfig.Steam();
  if (!steam) return deployment::ErrDeploymentUnsupportedProvider;
  const std::string package_id =
      plan.Resources.Bootstrap ? plan.Resources.Bootstrap->SelectedPackageID : steam->ToolPackageID;
  if (!parts_.ResolveToolPackage) return tools::ErrToolsUnavailable;
  distribution::ToolPackageV1 package = QB_TRY(parts_.ResolveToolPackage(ctx, package_id));
  // This node runs SteamCMD only through a provider it was given.
  if (!parts_.Providers.Steam) return deployment::ErrDeploymentUnsupportedProvider;
  std::unique_ptr<deployment::SteamPayloadProvider> provider = QB_TRY(parts_.Providers.Steam());
  if (parts_.SteamBootstrap) parts_.SteamBootstrap();
  deployment::SteamAcquisition acquisition{
      .Release = plan.Resources.Release,
      .Policy = plan.Policy,
      .Package = &package,
      .Bootstrap = plan.Resources.Bootstrap ? std::optional(*plan.Resources.Bootstrap) : std::nullopt,
      .StagingDir = staging,
      .Staging = &held,
      .Deployment = {.OperationID = record.OperationID,
                     .CommandID = record.OperationID,
                     .InstanceID = record.InstanceID,
                     .ReleaseID = record.ReleaseID},
      .Progress = [this](std::int64_t) {
        if (parts_.Progress) parts_.Progress();
      }};
  acquisition.Hooks = std::move(hooks);
  return provider->AcquireAndVerify(ctx, acquisition);
}

}  // namespace qb::gamehost::deployment
