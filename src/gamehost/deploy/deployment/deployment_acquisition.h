// The two phases of a deployment that bring the payload onto the node:
// runtime preparation (every runtime tool package of the release made ready
// in the tool cache) and acquisition (a fresh, owner-only staging directory,
// the disk admitted against a fresh measurement, the payload fetched and
// verified by the channel's provider, then completed with the Java runtime
// copy, the adapter's installation file copies and a check of the required
// entrypoints). Both run again from their start after an interruption: the
// staging directory is cleared before every acquisition.
//
//   DeploymentAcquisition acq(parts);
//   QB_CHECK(acq.prepareDeploymentRuntime(ctx, plan));
//   std::string staged = QB_TRY(acq.acquireDeploymentPayload(ctx, plan, record));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/time/clock.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "gamehost/adapter/load.h"
#include "gamehost/deploy/deployment/acquisition.h"
#include "gamehost/deploy/deployment/deployment_journal.h"
#include "gamehost/deploy/download/observation.h"
#include "gamehost/deploy/deployment/deployment_resources.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::deployment {

// The frozen facts of one deployment the two phases work from.
struct DeploymentAcquisitionPlan {
  DeploymentResourceInputs Resources;  // release, bootstrap, adapter, desired instance, paths
  const distribution::SourcePolicyV2* Policy = nullptr;
  // The plan's staging directory: {Temporary}/game-deploy/<release ID>.
  std::string StagingDir;
  // The required entrypoints of the selected layout, below the staging tree.
  std::vector<std::string> RequiredEntrypoints;
  // A SteamCMD update that carries mods installs into the operation's
  // private tool stage (StagingDir then names it) below the instance's
  // temporary directory, and the filled stage is moved into the protected
  // mod stage ModStage afterwards; empty otherwise.
  std::string ModStage;
  std::string ModToolTemporary;
  std::string ModToolOperation;
  // Where the platform makes the protected mod stage for the tool itself:
  // CreateToolStage creates StagingDir (the mod stage) in place of the
  // owner-only directory, SteamCMD installs straight into it, and SealToolStage
  // seals it for the instance as the tool releases it, given the identity the
  // tool ran under. Both set, or both empty; never with ModStage.
  std::function<Error(const Context&)> CreateToolStage;
  std::function<Error(const Context&, const runtime::InstanceIdentity& tool)> SealToolStage;
  // Set to true when the local fresh-install seal sealed the staging; may
  // be null.
  bool* LocalInstallSealed = nullptr;
};

// What the phases need of the assembly; every member but Logger is
// required where its channel or step is reached.
struct DeploymentAcquisitionParts {
  deployment::PayloadProviders Providers;
  deployment::DeploymentTools* Tools = nullptr;
  // The signed catalog's tool package of an ID.
  std::function<Result<distribution::ToolPackageV1>(const Context&, std::string_view package_id)> ResolveToolPackage;
  CapacityMeter Measure;
  // The deployment clock's activity marks: any progress, and the longer
  // allowance while SteamCMD bootstraps.
  std::function<void()> Progress;
  std::function<void()> SteamBootstrap;
  // Starts the progress monitor of one HTTP acquisition, which moves the
  // command's checkpoint from 21 to 69 as the artifacts arrive and feeds the
  // download observation; required by the HTTP channel. A report the
  // monitor refuses (its checkpoint cannot be written, the command already
  // has its result) stops the download.
  std::function<Result<std::unique_ptr<download::HTTPDeploymentProgress>>(
      const Context&, const deployment::GameDeploymentRecord&, const distribution::GameReleaseV1&)>
      StartHTTPProgress;
  log::Logger Logger;  // the discarding one: no record is written
  // The native adapter's fresh-install seal, when it offers one, and the
  // preparation of the instance's account it seals for (required with the
  // seal). Without the seal SteamCMD's staging is released as it is.
  runtime::LocalFreshInstallSealer* Sealer = nullptr;
  std::function<Result<runtime::InstanceIdentity>(const Context&, std::string_view instance_id)> PrepareIdentity;
  // Opens the root of the storage that holds an instance, the anchor the
  // staging folders are cleared and made beneath (the instance's account
  // writes the temporary folder above them). Required.
  std::function<Result<fs::Dir>(const Context&, std::string_view instance_id)> StorageRoot;
  // On which a held directory's move into the mod stage is retried;
  // required by that move ("deployment acquisition clock is required").
  const ::qb::Clock* Clock = nullptr;
};

// The release's runtime packages, with the SteamCMD bootstrap tool in place
// of the package it replaces.
std::vector<distribution::RuntimePackageReference> effectiveRuntimePackages(const DeploymentAcquisitionPlan& plan);
// The budgets of an HTTP acquisition from the release and the policy.
deployment::HTTPAcquireLimits deploymentHTTPAcquireLimits(const distribution::GameReleaseV1& release,
                                                          const distribution::SourcePolicyV2& policy);

class DeploymentAcquisition {
 public:
  explicit DeploymentAcquisition(DeploymentAcquisitionParts parts) : parts_(std::move(parts)) {}

  Error prepareDeploymentRuntime(const Context& ctx, const DeploymentAcquisitionPlan& plan);
  // The staging directory holding the verified, completed payload.
  Result<std::string> acquireDeploymentPayload(const Context& ctx, const DeploymentAcquisitionPlan& plan,
                                               const deployment::GameDeploymentRecord& record);
  Error copyDeploymentJavaRuntime(const Context& ctx, const DeploymentAcquisitionPlan& plan, const fs::Dir& staging);

 private:
  Error acquireHTTP(const Context& ctx, const DeploymentAcquisitionPlan& plan,
                    const deployment::GameDeploymentRecord& record, const fs::Dir& staging);
  Error acquireSteam(const Context& ctx, const DeploymentAcquisitionPlan& plan,
                     const deployment::GameDeploymentRecord& record, const std::string& staging,
                     const fs::Dir& held, deployment::SteamStagingHooks hooks);
  DeploymentAcquisitionParts parts_;
};

}  // namespace qb::gamehost::deployment
