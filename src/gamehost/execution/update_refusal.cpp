// UPDATE_INSTANCE and ROLLBACK. An update that names a signed game release
// goes to the deployment pipeline once its payload agrees with the signed
// installation target; the adapter-recipe game update, the rollback of one
// and the mod update are not carried by this node yet: each command is
// checked as it would be, and a well-formed one is refused with the stable
// code of the missing composition, never run half way.
#include <array>

#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/plan.h"
#include "gamehost/backup/errors.h"
#include "gamehost/command/errors.h"
#include "gamehost/control/command_batch.h"
#include "gamehost/control/envelope.h"
#include "gamehost/execution/assembly.h"
#include "gamehost/execution/deployment_assembly.h"
#include "gamehost/execution/deployment_plan.h"
#include "gamehost/deployment/errors.h"
#include "gamehost/primitive/archive.h"
#include "gamehost/primitive/fetch.h"
#include "gamehost/execution/results.h"
#include "gamehost/execution/start_internal.h"
#include "gamehost/lifecycle/start_failure.h"
#include "gamehost/node/node_identity.h"
#include "gamehost/primitive/executor.h"

namespace qb::gamehost::execution {

CommandResult updateDeniedResult(const Clock& clock, const Command& command, std::string_view default_code,
                                 const Error& cause) {
  if (std::optional<CommandResult> runtime = runtimeFailureResult(clock, cause, command)) return *runtime;
  struct row {
    std::initializer_list<const Error*> causes;
    std::string_view code;
    ErrorCategory category;
  };
  static const std::array<row, 23> rows = {{
      {{&errUpdateComponentUnsupported, &lifecycle::errActionComposition, &adapter::ErrRecipeInvalid,
        &ErrPrimitiveUnavailable},
       "ACTION_COMPOSITION_UNAVAILABLE",
       5},
      {{&errConsistencyRequiresStop, &errRollbackRequiresStopped}, "CONSISTENCY_REQUIRES_STOP", 3},
      {{&backup::ErrRepositoryAuthorization}, "BACKUP_REPOSITORY_REAUTHORIZATION_REQUIRED", 2},
      {{&errSafetyBackupNotReady}, "SAFETY_BACKUP_NOT_READY", 3},
      {{&errUpdateNotReady}, "UPDATE_INSTANCE_NOT_READY", 3},
      {{&errRollbackCheckpointUnavailable}, "ROLLBACK_CHECKPOINT_UNAVAILABLE", 3},
      {{&errRollbackTargetNotSigned}, "ROLLBACK_TARGET_NOT_SIGNED", 3},
      {{&ErrDistributionSource}, "DISTRIBUTION_SOURCE_UNAVAILABLE", 5},
      {{&adapter::ErrManifestPlatform}, "GAME_PLATFORM_UNSUPPORTED", 8},
      {{&adapter::ErrManifestCompatibility}, "HOST_UPGRADE_REQUIRED", 8},
      {{&ErrAdapterUnavailable}, "ADAPTER_UNAVAILABLE", 5},
      {{&lifecycle::errStartDesiredState}, "DESIRED_STATE_CONFLICT", 3},
      {{&errPortLeaseMismatch}, "PORT_LEASE_MISMATCH", 3},
      {{&lifecycle::errInstancePathsInvalid}, "INSTANCE_PATHS_UNAVAILABLE", 7},
      {{&ErrDistributionFetch}, "DISTRIBUTION_FETCH_FAILED", 7},
      {{&ErrDistributionIntegrity}, "DISTRIBUTION_INTEGRITY_FAILED", 7},
      {{&ErrPublisherSignature}, "PUBLISHER_SIGNATURE_INVALID", 7},
      {{&ErrArchiveUnsafe}, "ARCHIVE_ENTRY_UNSAFE", 1},
      {{&ErrArchiveFailed}, "ARCHIVE_EXTRACT_FAILED", 7},
      {{&errConfigRevisionMismatch}, "CONFIG_REVISION_MISMATCH", 3},
      {{&errConfigSchemaMismatch}, "CONFIG_SCHEMA_MISMATCH", 8},
      {{&errSecretUnsealFailed}, "SECRET_UNSEAL_FAILED", 1},
      {{&errActiveConfigMissing}, "ACTIVE_CONFIG_MISSING", 3},
  }};
  for (const row& r : rows) {
    for (const Error* e : r.causes) {
      if (Is(cause, *e)) return stableResult(clock, command, 3, r.category, r.code, false);
    }
  }
  return stableResult(clock, command, 3, 7, default_code, false);
}

Result<GameDeploymentTarget> updateDeploymentTarget(const Context& ctx, Journal* journal,
                                                    InstallAdapterLoader* loader, std::string_view instance_id,
                                                    const UpdateInstancePayload& payload) {
  if (journal == nullptr || loader == nullptr) return Fail(ErrAdapterUnavailable);
  deploymentTarget signed_target = QB_TRY(gameDeploymentTarget(ctx, *journal, *loader, instance_id, std::nullopt));
  const GameDeploymentTarget& t = signed_target.target;
  if (!validGameDeploymentTarget(t) || payload.Component != "GAME" ||
      payload.GameReleaseID != t.GameReleaseID || payload.SourceRevision != t.SourceRevision ||
      payload.UpdatePolicy != t.UpdatePolicy || payload.LicenseReceiptSHA256 != t.LicenseReceiptSHA256) {
    return Fail(deployment::errDeploymentTargetMismatch);
  }
  return t;
}

Result<CommandResult> Assembly::updateInstance(const Context& ctx, Execution& execution, const Command& command) {
  const auto* payload = command.Payload ? std::get_if<UpdateInstancePayload>(&*command.Payload) : nullptr;
  if (payload == nullptr || command.TargetID.empty()) return Fail(ErrInvalidCommand);
  if (payload->Component == "MODS") {
    return updateDeniedResult(*clock_, command, "UPDATE_EXECUTION_FAILED",
                              Errorf("%w: mod updates", errUpdateComponentUnsupported));
  }
  if (!payload->GameReleaseID.empty()) {
    if (deployments_ == nullptr) {
      return updateDeniedResult(*clock_, command, "UPDATE_EXECUTION_FAILED",
                                Errorf("%w: game release deployments", errUpdateComponentUnsupported));
    }
    Result<GameDeploymentTarget> target =
        updateDeploymentTarget(ctx, journal_, deployments_->loader.get(), command.TargetID, *payload);
    if (!target) return installDeniedResult(*clock_, target.error(), command);
    return deployments_->pipeline->startGameDeploymentCommand(ctx, execution, command, *target,
                                                              payload->RestartAfter);
  }
  if (adapters_ == nullptr || supervisor_ == nullptr || layout() == nullptr) {
    return updateDeniedResult(*clock_, command, "UPDATE_EXECUTION_FAILED", ErrAdapterUnavailable);
  }
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(*journal_, ctx));
  if (pair.HostID != command.HostID) return Fail(ErrControlFenced);
  return updateDeniedResult(*clock_, command, "UPDATE_EXECUTION_FAILED",
                            Errorf("%w: adapter-recipe game updates", errUpdateComponentUnsupported));
}

Result<CommandResult> Assembly::rollbackInstance(const Context& ctx, Execution&, const Command& command) {
  const bool empty = !command.Payload || std::holds_alternative<NoPayload>(*command.Payload);
  if (!empty || command.TargetID.empty()) return Fail(ErrInvalidCommand);
  if (adapters_ == nullptr || supervisor_ == nullptr || layout() == nullptr) {
    return updateDeniedResult(*clock_, command, "ROLLBACK_EXECUTION_FAILED", ErrAdapterUnavailable);
  }
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(*journal_, ctx));
  if (pair.HostID != command.HostID) return Fail(ErrControlFenced);
  if (QB_TRY(recordedProcess(ctx, *journal_, command.TargetID))) {
    return updateDeniedResult(*clock_, command, "ROLLBACK_EXECUTION_FAILED", errRollbackRequiresStopped);
  }
  return updateDeniedResult(*clock_, command, "ROLLBACK_EXECUTION_FAILED",
                            Errorf("%w: adapter-recipe rollbacks", errUpdateComponentUnsupported));
}

}  // namespace qb::gamehost::execution
