// UPDATE_INSTANCE and ROLLBACK. An update that names a signed game release
// goes to the deployment pipeline once its payload agrees with the signed
// installation target; a game update without one runs the adapter's update
// recipe (game_update.cpp); a mod update runs the game host's own mod
// channel's update batch (mod_update.cpp).
#include <array>

#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/plan.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/protocol/control/command_batch.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/execution/deploy/deploy_handlers.h"
#include "gamehost/execution/deploy/deployment_assembly.h"
#include "gamehost/execution/deploy/deployment_plan.h"
#include "gamehost/execution/process/install_routines.h"
#include "gamehost/execution/process/update_routines.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/deploy/deployment/installed_state.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/running/primitive/archive.h"
#include "gamehost/running/primitive/fetch.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/running/primitive/executor.h"

namespace qb::gamehost::execution::deploy {

// Rebuilds the target from signed state through gameDeploymentTarget and uses the payload only for
// comparison. The value returned is the signed one, so a caller that carries on with it never
// works from the command's own copy.
Result<GameDeploymentTarget> updateDeploymentTarget(const Context& ctx, Journal& journal,
                                                    InstallAdapterLoader* loader, std::string_view instance_id,
                                                    const UpdateInstancePayload& payload) {
  // Must come before the next statement, which dereferences loader.
  if (loader == nullptr) return Fail(ErrAdapterUnavailable);
  deploymentTarget signed_target = QB_TRY(gameDeploymentTarget(ctx, journal, *loader, instance_id, std::nullopt));
  const GameDeploymentTarget& t = signed_target.target;
  // A difference in any one of these fields gives the same error. With a signed SourceRevision of
  // 4, for instance, a payload saying 3 is refused even if its release, policy and licence digest
  // agree.
  if (!validGameDeploymentTarget(t) || payload.Component != "GAME" ||
      payload.GameReleaseID != t.GameReleaseID || payload.SourceRevision != t.SourceRevision ||
      payload.UpdatePolicy != t.UpdatePolicy || payload.LicenseReceiptSHA256 != t.LicenseReceiptSHA256) {
    return Fail(deployment::ErrDeploymentTargetMismatch);
  }
  // t refers into the local signed_target, so the result has to hold a copy, not the reference.
  return t;
}

// Malformed commands and a foreign host come back as errors, while a mod guard refusal or unusable
// instance paths become a CommandResult that reports the denial. Only after all of these pass does
// ExecuteRollback run.
Result<CommandResult> DeployRoad::RollbackInstance(const Context& ctx, Execution& execution, const Command& command) {
  constexpr std::string_view kCode = "ROLLBACK_EXECUTION_FAILED";
  // An absent payload and an explicit NoPayload both count as empty. The absence test goes first
  // because the optional may not be dereferenced without a value.
  const bool empty = !command.Payload || std::holds_alternative<NoPayload>(*command.Payload);
  if (!empty || command.TargetID.empty()) return Fail(ErrInvalidCommand);
  if (Error err = host_.modLifecycleGuards().checkModGameReplacement(ctx, command.TargetID)) {
    return modLifecycleDenied(host_.clock(), command, err);
  }
  // Held for the whole call and copied into OpenRoot, so Paths and the opened root come from the
  // same layout object.
  std::shared_ptr<const DirectoryLayout> managed = host_.layout();
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(host_.journal(), ctx));
  if (pair.HostID != command.HostID) return Fail(ErrControlFenced);
  Result<InstanceDirectories> dirs = managed->Instance(ctx, command.TargetID);
  // The lookup's own error is replaced by ErrInstancePathsInvalid.
  if (!dirs) return UpdateDeniedResult(host_.clock(), command, kCode, lifecycle::ErrInstancePathsInvalid);
  RollbackInputs in{
      .Clock = &host_.clock(),
      .Journal = host_.journal(),
      .Load = [this](const Context& c, std::string_view host,
                     std::string_view instance) { return host_.adapters().LoadForUpdate(c, host, instance); },
      .Supervisor = host_.supervisor(),
      .Sources = artifactSources_.get(),
      .Client = host_.artifactClient(),
      .Paths = *dirs,
      .OpenRoot = [managed, id = command.TargetID](const Context& c) { return managed->OpenInstanceRoot(c, id); },
      .SafetyBackup = [this](const Context& c, std::string_view instance, std::string_view backup) -> Error {
        // Authorization is obtained on each call, and a failure here returns before the backup is
        // checked.
        backup::RepositoryAuthorization authorization = QB_TRY(safety_.AuthorizedRepository(c));
        return safety_.RequireReadyBackup(c, instance, backup, authorization);
      }};
  return ExecuteRollback(ctx, in, execution, command);
}

}  // namespace qb::gamehost::execution::deploy
