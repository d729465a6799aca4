// The frozen description of one game deployment: the journaled record, the
// signed desired state with the instance's installation target, the signed
// adapter manifest and the signed catalog objects, checked against each
// other before every phase. Nothing is installed from a plan that does not
// agree with the record the command froze when it was accepted: every
// disagreement is refused as drift.
//
//   gameDeploymentPlan plan = QB_TRY(resolveGameDeploymentPlan(ctx, parts, record.OperationID, record));
//   std::string staging = stagingDir(plan);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/adapter/load.h"
#include "gamehost/adapter/plan.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/deploy/deployment/activator.h"
#include "gamehost/deploy/deployment/deployment_journal.h"
#include "gamehost/deploy/deployment/mod_carry.h"
#include "gamehost/adapter/distribution/game_release.h"
#include "gamehost/adapter/distribution/source_policy.h"
#include "gamehost/adapter/distribution/tool_package.h"
#include "gamehost/execution/deploy/deployment_guards.h"
#include "gamehost/execution/process/installation_paths.h"
#include "gamehost/execution/process/install_routines.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/snapshot.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::execution::deploy {

struct gameDeploymentPlan {
  // The committed mod set carried across this game update; none without.
  std::optional<deployment::ModSet> modSet;
  // Empty while no mods are carried across the game update.
  std::string modStageParent;
  std::string modStageName;
  // Set for game updates: the last veto before the directory switch.
  std::function<Error(const Context&, const deployment::GameDeploymentRecord&)> checkModSwitch;
  std::optional<distribution::SteamBootstrapBindingV1> bootstrap;
  distribution::ToolPackageV1 bootstrapTool;
  bool localInstallSealed = false;
  InstanceDirectories directories;
  std::shared_ptr<const adapter::Loaded> loaded;
  DesiredInstance instance;
  GameDeploymentTarget target;
  distribution::GameReleaseV1 release;
  distribution::SourcePolicyV2 policy;
  deployment::GameActivationLayout layout;
  adapter::InstallationLayout installationLayout;
  std::vector<adapter::ConfigRenderAction> renders;
  std::map<std::string, std::uint16_t> assignments;
  std::uint16_t base = 0;
  std::vector<runtime::PortRequirement> requirements;

  runtime::InstancePaths paths() const {
    return {directories.Root, directories.Install, directories.Config,
            directories.Save, directories.Log,     directories.Temporary};
  }
};

// What plan resolution reads; every member but Bindings is required.
struct DeploymentPlanParts {
  ::qb::gamehost::Journal* Journal = nullptr;
  std::function<Result<InstanceDirectories>(const Context&, std::string_view instance_id)> Layout;
  InstallAdapterLoader* Loader = nullptr;
  GameDistributionFacts* Facts = nullptr;
  // The optional bootstrap role of the facts.
  SteamBootstrapBindings* Bindings = nullptr;
  // Opens one sealed secret of the instance's active configuration.
  std::function<ActiveSecretOpener(std::string_view instance_id)> Secrets;
};

// {Temporary}/game-deploy/<release ID>, or the mod stage when mods are
// carried; the old install's stage is the same path followed by "-old".
std::string stagingDir(const gameDeploymentPlan& plan);
std::string oldStageDir(const gameDeploymentPlan& plan);
std::string modSteamStage(const gameDeploymentPlan& plan, std::string_view operation);

// The configuration render steps of the install plan; the plan must cover
// RESOLVE, ACQUIRE, VERIFY and ACTIVATE for the profile and carry no legacy
// distribution or archive step.
Result<std::vector<adapter::ConfigRenderAction>> deploymentRenderActions(const adapter::Loaded& loaded,
                                                                         std::string_view profile_id,
                                                                         const adapter::PlanInput& input);

// The instance's desired state, its installation target (which must equal
// carried, when given) and its adapter.
struct deploymentTarget {
  DesiredInstance instance;
  GameDeploymentTarget target;
  std::shared_ptr<const adapter::Loaded> loaded;
};
Result<deploymentTarget> gameDeploymentTarget(const Context& ctx, Journal& journal, InstallAdapterLoader& loader,
                                              std::string_view instance_id,
                                              const std::optional<GameDeploymentTarget>& carried);

// The signed target of an UPDATE_INSTANCE that names a release: the
// payload (component "GAME", release, source revision, update policy and
// licence receipt) must equal it, else ErrDeploymentTargetMismatch.
Result<GameDeploymentTarget> updateDeploymentTarget(const Context& ctx, Journal& journal,
                                                    InstallAdapterLoader* loader, std::string_view instance_id,
                                                    const UpdateInstancePayload& payload);

Result<gameDeploymentPlan> resolveGameDeploymentPlan(const Context& ctx, const DeploymentPlanParts& parts,
                                                     std::string_view operation_id,
                                                     const deployment::GameDeploymentRecord& record);

// The release's build identity for the receipt: "steam-app-<app>-build-<b>"
// or "<identity type>-<version ID>".
std::string upstreamBuildIdentity(const distribution::GameReleaseV1& release);
// The release's runtime packages (the bootstrap tool in place of the one it
// replaces), distinct and sorted.
std::vector<std::string> runtimePackageReferenceIDs(const gameDeploymentPlan& plan);

}  // namespace qb::gamehost::execution::deploy
