// The refusals and rollback of an update (update_routines.h), shared by the game
// update, the mod update and ROLLBACK: the denied result, the preparation of
// the instance for an update, the completion of a failed one, and the
// rollback to the recorded checkpoint.
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/execution/process/update_routines.h"

#include <array>

#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/plan.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/protocol/control/command_batch.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/execution/process/install_routines.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/deploy/deployment/installed_state.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/running/primitive/archive.h"
#include "gamehost/running/primitive/fetch.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/running/primitive/executor.h"

namespace qb::gamehost::execution {

// Looks for a runtime failure in cause first, then for the first matching row of the table, and
// falls back to default_code with category 7. It only builds the result; storing it is left to the
// caller.
CommandResult UpdateDeniedResult(const Clock& clock, const Command& command, std::string_view default_code,
                                 const Error& cause) {
  if (std::optional<CommandResult> runtime = runtimeFailureResult(clock, cause, command)) return *runtime;
  struct row {
    std::initializer_list<const Error*> causes;
    std::string_view code;
    ErrorCategory category;
  };
  // The order of rows matters when cause joins several errors. ExecuteRollback joins
  // ErrSafetyBackupNotReady with the check's own error; if that one is ErrRepositoryAuthorization,
  // its earlier row wins and the code is BACKUP_REPOSITORY_REAUTHORIZATION_REQUIRED. Keep the
  // array size equal to the number of rows: a smaller one does not compile, a larger one adds
  // empty rows that never match.
  static const std::array<row, 23> rows = {{
      {{&ErrUpdateComponentUnsupported, &lifecycle::ErrActionComposition, &adapter::ErrRecipeInvalid,
        &ErrPrimitiveUnavailable},
       "ACTION_COMPOSITION_UNAVAILABLE",
       5},
      {{&ErrUpdateStopNotAuthorized, &ErrRollbackRequiresStopped}, "CONSISTENCY_REQUIRES_STOP", 3},
      {{&backup::ErrRepositoryAuthorization}, "BACKUP_REPOSITORY_REAUTHORIZATION_REQUIRED", 2},
      {{&ErrSafetyBackupNotReady}, "SAFETY_BACKUP_NOT_READY", 3},
      {{&ErrUpdateNotReady}, "UPDATE_INSTANCE_NOT_READY", 3},
      {{&ErrRollbackCheckpointUnavailable}, "ROLLBACK_CHECKPOINT_UNAVAILABLE", 3},
      {{&ErrRollbackTargetNotSigned}, "ROLLBACK_TARGET_NOT_SIGNED", 3},
      {{&ErrDistributionSource}, "DISTRIBUTION_SOURCE_UNAVAILABLE", 5},
      {{&adapter::ErrManifestPlatform}, "GAME_PLATFORM_UNSUPPORTED", 8},
      {{&adapter::ErrManifestCompatibility}, "HOST_UPGRADE_REQUIRED", 8},
      {{&ErrAdapterUnavailable}, "ADAPTER_UNAVAILABLE", 5},
      {{&lifecycle::ErrStartDesiredState}, "DESIRED_STATE_CONFLICT", 3},
      {{&ErrPortLeaseMismatch}, "PORT_LEASE_MISMATCH", 3},
      {{&lifecycle::ErrInstancePathsInvalid}, "INSTANCE_PATHS_UNAVAILABLE", 7},
      {{&ErrDistributionFetch}, "DISTRIBUTION_FETCH_FAILED", 7},
      {{&ErrDistributionIntegrity}, "DISTRIBUTION_INTEGRITY_FAILED", 7},
      {{&ErrPublisherSignature}, "PUBLISHER_SIGNATURE_INVALID", 7},
      {{&ErrArchiveUnsafe}, "ARCHIVE_ENTRY_UNSAFE", 1},
      {{&ErrArchiveFailed}, "ARCHIVE_EXTRACT_FAILED", 7},
      {{&ErrConfigRevisionMismatch}, "CONFIG_REVISION_MISMATCH", 3},
      {{&ErrConfigSchemaMismatch}, "CONFIG_SCHEMA_MISMATCH", 8},
      {{&ErrSecretUnsealFailed}, "SECRET_UNSEAL_FAILED", 1},
      {{&ErrActiveConfigMissing}, "ACTIVE_CONFIG_MISSING", 3},
  }};
  for (const row& r : rows) {
    for (const Error* e : r.causes) {
      // Is also finds causes that are wrapped or joined, so callers may add context to an error
      // without losing its code.
      if (Is(cause, *e)) return stableResult(clock, command, 3, r.category, r.code, false);
    }
  }
  return stableResult(clock, command, 3, 7, default_code, false);
}

// The port plan is made first because the request needs its base port and requirements. Leases
// that cannot be planned end the call before the supervisor is involved.
Error PrepareUpdateInstance(const Context& ctx, runtime::ProcessSupervisor& supervisor,
                            const runtime::InstancePaths& paths, const DesiredInstance& desired) {
  PortPlan ports = QB_TRY(PortBundlePlan(desired.PortLeases));
  runtime::PrepareRequest prepare = instancePrepareRequest(desired.InstanceID, paths, desired.ResourcePolicy,
                                                           ports.BasePort, ports.Requirements, false);
  Result<runtime::PreparedInstance> prepared = supervisor.Prepare(ctx, prepare);
  return prepared ? Error{} : prepared.error();
}

// Without an execution the denial is returned and nothing is written. With one, the denial and the
// STOPPED state are completed in a single call, and an error in doing so replaces the denial.
Result<CommandResult> CompleteUpdateFailure(const Context& ctx, const Clock& clock, Journal& journal,
                                            Execution* execution, const Command& command,
                                            std::string_view default_code, const Error& cause) {
  CommandResult result = UpdateDeniedResult(clock, command, default_code, cause);
  if (execution == nullptr) return result;
  ActualChange next = QB_TRY(nextActualWithInstanceState(ctx, journal, command, ActualStopped));
  // Set before the completion, so that the stored result names the same revision as the returned
  // one.
  result.ActualRevision = next.Expected.Revision;
  QB_CHECK(execution->CompleteWithActualState(ctx, result, next.Update, nullptr));
  return result;
}

// All refusals come before the first change to files: a checkpoint must exist, no process may be
// recorded, and the desired state must be present and name the old revision. These refusals are
// returned without completing the execution, whereas a failed recipe goes through
// CompleteUpdateFailure.
Result<CommandResult> ExecuteRollback(const Context& ctx, const RollbackInputs& in, Execution& execution,
                                      const Command& command) {
  constexpr std::string_view kCode = "ROLLBACK_EXECUTION_FAILED";
  auto deny = [&](const Error& cause) { return UpdateDeniedResult(*in.Clock, command, kCode, cause); };
  Journal& journal = in.Journal;
  auto [found, state] = QB_TRY(deployment::InstalledStateFor(journal, ctx, command.TargetID));
  if (!found || state.PreviousAdapterRevision.empty()) return deny(ErrRollbackCheckpointUnavailable);
  // Any recorded process counts as running here, even one that has already died but whose exit was
  // not yet recorded.
  if (QB_TRY(RecordedProcess(ctx, journal, command.TargetID))) return deny(ErrRollbackRequiresStopped);
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(journal, ctx));
  Result<AdapterSource::Loaded> loaded = in.Load(ctx, pair.HostID, command.TargetID);
  if (!loaded) return deny(loaded.error());
  const DesiredInstance& desired = loaded->second;
  if (desired.State == DesiredDeleted) return deny(lifecycle::ErrStartDesiredState);
  // The server signs the old revision back into the desired state first.
  if (desired.AdapterRevision != state.PreviousAdapterRevision) return deny(ErrRollbackTargetNotSigned);
  // With r2 installed and r1 as the previous revision, the files are replaced. If r1 is already
  // installed, for instance when an earlier attempt saved its state but did not complete, the file
  // steps are skipped and only the saving and completion are repeated.
  if (state.InstalledAdapterRevision != state.PreviousAdapterRevision) {
    // Checked before the instance is prepared or any file changes, so a rollback never starts
    // without its safety backup.
    if (Error err = in.SafetyBackup(ctx, command.TargetID, state.SafetyBackupID)) {
      return deny(Join(ErrSafetyBackupNotReady, err));
    }
    if (Error err = PrepareUpdateInstance(ctx, in.Supervisor, in.Paths, desired)) return deny(err);
    // Turns the loaded adapter into the same kind of plan an update uses, so the rollback runs as
    // an install of the older revision.
    auto plan = updatePlan(loaded->first);
    if (!plan) return deny(plan.error());
    Result<std::unique_ptr<RecipeFileRuntime>> files = NewRecipeFileRuntime(in.Sources, in.Client, in.Paths, in.OpenRoot, in.Clock);
    if (!files) return deny(files.error());
    // From here on the game files may be partly replaced. A failure therefore clears the staging
    // area and reports the actual state through the execution, not just a denial.
    if (Error err = runInstallActions(ctx, *in.Clock, (*files)->executor(), plan->first, plan->second)) {
      cleanInstallStaging(in.Paths, in.OpenRoot);
      return CompleteUpdateFailure(ctx, *in.Clock, journal, &execution, command, kCode, err);
    }
  }
  // Saved only after the recipe has succeeded. A failed one leaves the installed revision as it
  // was, so a new attempt runs the file steps again.
  QB_CHECK(deployment::SaveInstalledState(journal, ctx,
                                          {.InstanceID = command.TargetID,
                                           .InstalledAdapterRevision = state.PreviousAdapterRevision,
                                           .UpdatedAt = in.Clock->Now()}));
  // The instance is reported as STOPPED, since a rollback does not start the game.
  ActualChange next = QB_TRY(nextActualWithInstanceState(ctx, journal, command, ActualStopped));
  return completeActual(ctx, *in.Clock, execution, command, next);
}

}  // namespace qb::gamehost::execution
