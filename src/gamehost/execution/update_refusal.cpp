// UPDATE_INSTANCE and ROLLBACK while this node carries no game update, no
// release deployment and no mod update: each command is checked as it
// would be, and a well-formed one is refused with the stable code of the
// missing composition, never run half way.
#include <array>

#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/plan.h"
#include "gamehost/backup/errors.h"
#include "gamehost/command/errors.h"
#include "gamehost/control/envelope.h"
#include "gamehost/execution/assembly.h"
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
  static const std::array<row, 15> rows = {{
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
      {{&adapter::ErrManifestPlatform}, "GAME_PLATFORM_UNSUPPORTED", 8},
      {{&adapter::ErrManifestCompatibility}, "HOST_UPGRADE_REQUIRED", 8},
      {{&ErrAdapterUnavailable}, "ADAPTER_UNAVAILABLE", 5},
      {{&lifecycle::errStartDesiredState}, "DESIRED_STATE_CONFLICT", 3},
      {{&errPortLeaseMismatch}, "PORT_LEASE_MISMATCH", 3},
      {{&lifecycle::errInstancePathsInvalid}, "INSTANCE_PATHS_UNAVAILABLE", 7},
      {{&errConfigRevisionMismatch}, "CONFIG_REVISION_MISMATCH", 3},
      {{&errConfigSchemaMismatch}, "CONFIG_SCHEMA_MISMATCH", 8},
  }};
  for (const row& r : rows) {
    for (const Error* e : r.causes) {
      if (Is(cause, *e)) return stableResult(clock, command, 3, r.category, r.code, false);
    }
  }
  if (Is(cause, errSecretUnsealFailed)) return stableResult(clock, command, 3, 1, "SECRET_UNSEAL_FAILED", false);
  if (Is(cause, errActiveConfigMissing)) return stableResult(clock, command, 3, 3, "ACTIVE_CONFIG_MISSING", false);
  return stableResult(clock, command, 3, 7, default_code, false);
}

Result<CommandResult> Assembly::updateInstance(const Context& ctx, Execution&, const Command& command) {
  const auto* payload = command.Payload ? std::get_if<UpdateInstancePayload>(&*command.Payload) : nullptr;
  if (payload == nullptr || command.TargetID.empty()) return Fail(ErrInvalidCommand);
  if (payload->Component == "MODS") {
    return updateDeniedResult(*clock_, command, "UPDATE_EXECUTION_FAILED",
                              Errorf("%w: mod updates", errUpdateComponentUnsupported));
  }
  if (!payload->GameReleaseID.empty()) {
    return updateDeniedResult(*clock_, command, "UPDATE_EXECUTION_FAILED",
                              Errorf("%w: game release deployments", errUpdateComponentUnsupported));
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
