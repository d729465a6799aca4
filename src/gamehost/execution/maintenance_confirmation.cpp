#include "gamehost/execution/maintenance_confirmation.h"

#include "gamehost/command/errors.h"
#include "gamehost/execution/assembly.h"
#include "gamehost/execution/results.h"
#include "gamehost/maintenance/executor.h"
#include "gamehost/maintenance/records.h"

namespace qb::gamehost::execution {

CommandResult confirmationDeniedResult(const Assembly& assembly, const Command& command, const Error& cause) {
  if (Is(cause, maintenance::ErrModManagerOwnershipMismatch)) {
    return stableResult(assembly.clock(), command, 3, 3, "MOD_MANAGER_OWNERSHIP_MISMATCH", false);
  }
  if (Is(cause, ErrAdapterUnavailable)) {
    return stableResult(assembly.clock(), command, 3, 5, "ACTION_COMPOSITION_UNAVAILABLE", false);
  }
  return stableResult(assembly.clock(), command, 3, 3, "MAINTENANCE_CONFIRMATION_REJECTED", false);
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
    Result<CommandResult> done = prior->Type == CommandType::RestartInstance
                                     ? assembly.restartInstance(ctx, execution, *prior)
                                     : assembly.updateInstance(ctx, execution, *prior);
    if (!done) return done;
    QB_CHECK(execution.CompleteConfirmedMaintenance(ctx, *done));
    return done;
  }
  maintenance::OccurrenceExecutor* occurrences = assembly.occurrences();
  if (occurrences == nullptr) return confirmationDeniedResult(assembly, command, ErrAdapterUnavailable);
  Result<maintenance::Occurrence> occurrence = occurrences->Resolve(ctx, payload->OccurrenceID);
  if (!occurrence) return confirmationDeniedResult(assembly, command, occurrence.error());
  std::unique_ptr<maintenance::Work> work = assembly.occurrenceWork(*occurrence);
  if (work == nullptr) {
    return confirmationDeniedResult(assembly, command, Errorf("%w: %s", ErrAdapterUnavailable, occurrence->ActionKey));
  }
  if (Error err = work->Preflight(ctx); err) return confirmationDeniedResult(assembly, command, err);
  maintenance::RunResult run = occurrences->Confirm(ctx, occurrence->OccurrenceID, work.get());
  if (run.Err) {
    if (Is(run.Err, maintenance::ErrModManagerOwnershipMismatch) || Is(run.Err, maintenance::ErrInstanceBusy)) {
      return confirmationDeniedResult(assembly, command, run.Err);
    }
    return Fail(run.Err);
  }
  if (!run.Record) return Fail(Errorf("%w: the confirmed occurrence left no record", ErrJournalCorrupt));
  if (run.Record->State == "SUCCEEDED") return stableResult(assembly.clock(), command, 1, 0, "", false);
  const std::string code = run.Record->FailureCode.empty() ? "MAINTENANCE_EXECUTION_FAILED" : run.Record->FailureCode;
  return stableResult(assembly.clock(), command, 3, 7, code, false);
}

}  // namespace qb::gamehost::execution
