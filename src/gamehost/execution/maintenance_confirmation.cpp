#include "gamehost/execution/maintenance_confirmation.h"

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/execution/assembly.h"

#include "gamehost/execution/data/data_handlers.h"
#include "gamehost/execution/deploy/deploy_handlers.h"
#include "gamehost/execution/mods/mod_handlers.h"
#include "gamehost/execution/observe/observe_handlers.h"
#include "gamehost/execution/running/running_handlers.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/data/maintenance/executor.h"
#include "gamehost/data/maintenance/records.h"

namespace qb::gamehost::execution {

CommandResult confirmationDeniedResult(const Assembly& assembly, const Command& command, const Error& cause) {
  if (Is(cause, maintenance::ErrModManagerOwnershipMismatch)) {
    return stableResult(assembly.host().clock(), command, 3, 3, "MOD_MANAGER_OWNERSHIP_MISMATCH", false);
  }
  if (Is(cause, ErrAdapterUnavailable)) {
    return stableResult(assembly.host().clock(), command, 3, 5, "ACTION_COMPOSITION_UNAVAILABLE", false);
  }
  return stableResult(assembly.host().clock(), command, 3, 3, "MAINTENANCE_CONFIRMATION_REJECTED", false);
}

Result<CommandResult> confirmMaintenance(const Context& ctx, Assembly& assembly, Execution& execution,
                                         const Command& command) {
  const auto* payload = command.Payload ? std::get_if<ConfirmationPayload>(&*command.Payload) : nullptr;
  if (payload == nullptr || command.JobID.empty() || payload->PriorCommandID.empty() == payload->OccurrenceID.empty()) {
    return Fail(Errorf("%w: a confirmation names exactly one prior command or occurrence", ErrInvalidCommand));
  }
  if (!payload->PriorCommandID.empty()) {
    Result<Command> prior = execution.ConfirmedMaintenanceCommand(ctx);
    if (!prior) return confirmationDeniedResult(assembly, command, prior.error());
    Result<CommandResult> done = executeManualMaintenance(ctx, assembly, execution, *prior);
    if (!done) return done;
    QB_CHECK(execution.CompleteConfirmedMaintenance(ctx, *done));
    return done;
  }
  maintenance::OccurrenceExecutor& occurrences = assembly.data().Occurrences();
  Result<maintenance::Occurrence> occurrence = occurrences.Resolve(ctx, payload->OccurrenceID);
  if (!occurrence) return confirmationDeniedResult(assembly, command, occurrence.error());
  std::unique_ptr<maintenance::Work> work = assembly.OccurrenceWork(*occurrence);
  if (work == nullptr) {
    return confirmationDeniedResult(assembly, command, Errorf("%w: %s", ErrAdapterUnavailable, occurrence->ActionKey));
  }
  if (Error err = work->Preflight(ctx); err) return confirmationDeniedResult(assembly, command, err);
  maintenance::RunResult run = occurrences.Confirm(ctx, occurrence->OccurrenceID, work.get());
  if (run.Err) {
    if (Is(run.Err, maintenance::ErrModManagerOwnershipMismatch) || Is(run.Err, maintenance::ErrInstanceBusy)) {
      return confirmationDeniedResult(assembly, command, run.Err);
    }
    return Fail(run.Err);
  }
  if (!run.Record) return Fail(Errorf("%w: the confirmed occurrence left no record", ErrJournalCorrupt));
  if (run.Record->State == "SUCCEEDED") return stableResult(assembly.host().clock(), command, 1, 0, "", false);
  const std::string code = run.Record->FailureCode.empty() ? "MAINTENANCE_EXECUTION_FAILED" : run.Record->FailureCode;
  return stableResult(assembly.host().clock(), command, 3, 7, code, false);
}

Result<CommandResult> executeManualMaintenance(const Context& ctx, Assembly& assembly, Execution& execution,
                                               const Command& command) {
  if (command.Type == CommandType::RestartInstance) return assembly.running().RestartInstance(ctx, execution, command);
  if (command.Type == CommandType::UpdateInstance) return assembly.UpdateInstance(ctx, execution, command);
  return Fail(Errorf("%w: manual maintenance is a restart or an update", ErrInvalidCommand));
}

Result<CommandResult> manualMaintenance(const Context& ctx, Assembly& assembly, maintenance::PlayerCounter* players,
                                        Execution& execution, const Command& command) {
  const std::optional<Checkpoint> prior = execution.PriorCheckpoint();
  if (prior && prior->StageKey == maintenance::kAwaitingConfirmation) {
    return Fail(ErrMaintenanceAwaitingConfirmation);
  }
  if (!prior) {
    // Only a counted zero lets the work run unasked: a failed query, an
    // uncounted answer or anyone playing waits for the user.
    Result<maintenance::PlayerCount> counted = players != nullptr
                                                   ? players->CountPlayers(ctx, command.TargetID)
                                                   : Result<maintenance::PlayerCount>(Fail(ErrAdapterUnavailable));
    if (!counted || !counted->Known || counted->Count != 0) {
      if (command.JobID.empty()) {
        return stableResult(assembly.host().clock(), command, 3, 8, "MAINTENANCE_JOB_LINK_REQUIRED", false);
      }
      Checkpoint waiting;
      waiting.StageKey = std::string(maintenance::kAwaitingConfirmation);
      waiting.Progress = 0;
      waiting.Irreversible = false;
      waiting.StateSHA256 = crypto::Sha256Sum(command.ID + ":" + command.JobID);
      const Time now = assembly.host().clock().Now();
      waiting.ReachedAt = now < command.IssuedAt ? command.IssuedAt : now;
      QB_CHECK(execution.SaveCheckpoint(ctx, waiting));
      return Fail(ErrMaintenanceAwaitingConfirmation);
    }
  }
  return executeManualMaintenance(ctx, assembly, execution, command);
}

}  // namespace qb::gamehost::execution
