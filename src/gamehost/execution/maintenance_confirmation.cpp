/*
 * Holds a restart or an update of an instance until its players are counted as none or a user
 * confirms it. manualMaintenance either runs the work at once or saves a waiting checkpoint and
 * stops. confirmMaintenance later gets the stopped command back from the Execution and runs it, or
 * resolves a scheduled occurrence and runs that through its executor. Commands from both routes
 * meet in executeManualMaintenance, which picks the handler by type. A refused confirmation comes
 * back as a coded result, while malformed commands and unexpected executor failures come back as
 * errors.
 */
#include "gamehost/execution/maintenance_confirmation.h"

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/command/errors.h"
#include "base/time/clock.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/data/maintenance/executor.h"
#include "gamehost/data/maintenance/records.h"

namespace qb::gamehost::execution {

namespace {

// The assembly hands the clock with the rest; parts made without it refuse
// every command rather than stamp a result with no time.
Error errNoClock() { return Error::New("manual maintenance clock is required"); }

}  // namespace

// Only a code leaves here, not the cause's message. Is also matches wrapped errors, so
// ErrAdapterUnavailable with an action key added still gets its own code; a cause matching neither
// test falls to the general rejection.
CommandResult confirmationDeniedResult(const Clock& clock, const Command& command, const Error& cause) {
  if (Is(cause, maintenance::ErrModManagerOwnershipMismatch)) {
    return stableResult(clock, command, 3, 3, "MOD_MANAGER_OWNERSHIP_MISMATCH", false);
  }
  if (Is(cause, ErrAdapterUnavailable)) {
    return stableResult(clock, command, 3, 5, "ACTION_COMPOSITION_UNAVAILABLE", false);
  }
  return stableResult(clock, command, 3, 3, "MAINTENANCE_CONFIRMATION_REJECTED", false);
}

Result<CommandResult> confirmMaintenance(const Context& ctx, const ManualMaintenance& parts, Execution& execution,
                                         const Command& command) {
  if (parts.Clock == nullptr) return Fail(errNoClock());
  const auto* payload = command.Payload ? std::get_if<ConfirmationPayload>(&*command.Payload) : nullptr;
  // Comparing the two emptiness tests rejects both bad shapes at once: "cmd-9" with "occ-9" gives
  // false == false, and two empty IDs give true == true.
  if (payload == nullptr || command.JobID.empty() || payload->PriorCommandID.empty() == payload->OccurrenceID.empty()) {
    return Fail(Errorf("%w: a confirmation names exactly one prior command or occurrence", ErrInvalidCommand));
  }
  if (!payload->PriorCommandID.empty()) {
    Result<Command> prior = execution.ConfirmedMaintenanceCommand(ctx);
    if (!prior) return confirmationDeniedResult(*parts.Clock, command, prior.error());
    Result<CommandResult> done = executeManualMaintenance(ctx, parts, execution, *prior);
    if (!done) return done;
    // The waiting command is completed with the same result as its confirmation. Work that ends in
    // an error returns above, so the waiting command is not completed then.
    QB_CHECK(execution.CompleteConfirmedMaintenance(ctx, *done));
    return done;
  }
  maintenance::OccurrenceExecutor* occurrences = parts.Occurrences;
  if (occurrences == nullptr) return confirmationDeniedResult(*parts.Clock, command, ErrAdapterUnavailable);
  Result<maintenance::Occurrence> occurrence = occurrences->Resolve(ctx, payload->OccurrenceID);
  if (!occurrence) return confirmationDeniedResult(*parts.Clock, command, occurrence.error());
  // An empty factory and a factory that returns null end in the same refusal.
  std::unique_ptr<maintenance::Work> work = parts.OccurrenceWork ? parts.OccurrenceWork(*occurrence) : nullptr;
  if (work == nullptr) {
    return confirmationDeniedResult(*parts.Clock, command,
                                    Errorf("%w: %s", ErrAdapterUnavailable, occurrence->ActionKey));
  }
  // Preflight comes before Confirm, so work that cannot start is refused while the occurrence is
  // still unconfirmed.
  if (Error err = work->Preflight(ctx); err) return confirmationDeniedResult(*parts.Clock, command, err);
  maintenance::RunResult run = occurrences->Confirm(ctx, occurrence->OccurrenceID, work.get());
  if (run.Err) {
    // Only these two errors count as refusals; a busy instance has no code of its own and gets the
    // general one.
    if (Is(run.Err, maintenance::ErrModManagerOwnershipMismatch) || Is(run.Err, maintenance::ErrInstanceBusy)) {
      return confirmationDeniedResult(*parts.Clock, command, run.Err);
    }
    return Fail(run.Err);
  }
  if (!run.Record) return Fail(Errorf("%w: the confirmed occurrence left no record", ErrJournalCorrupt));
  if (run.Record->State == "SUCCEEDED") return stableResult(*parts.Clock, command, 1, 0, "", false);
  const std::string code = run.Record->FailureCode.empty() ? "MAINTENANCE_EXECUTION_FAILED" : run.Record->FailureCode;
  return stableResult(*parts.Clock, command, 3, 7, code, false);
}

Result<CommandResult> executeManualMaintenance(const Context& ctx, const ManualMaintenance& parts, Execution& execution,
                                               const Command& command) {
  const bool restart = command.Type == CommandType::RestartInstance;
  if (restart || command.Type == CommandType::UpdateInstance) {
    const CommandHandlerFunc::Fn& work = restart ? parts.Restart : parts.Update;
    if (!work) {
      return Fail(Errorf("%w: manual maintenance has no %s", ErrAdapterUnavailable, restart ? "restart" : "update"));
    }
    return work(ctx, execution, command);
  }
  return Fail(Errorf("%w: manual maintenance is a restart or an update", ErrInvalidCommand));
}

Result<CommandResult> manualMaintenance(const Context& ctx, const ManualMaintenance& parts, Execution& execution,
                                        const Command& command) {
  if (parts.Clock == nullptr) return Fail(errNoClock());
  maintenance::PlayerCounter* players = parts.Players;
  // A command already waiting stays waiting without a new count, even if the players have left
  // since. A checkpoint of another stage skips the count, so interrupted work goes on.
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
      // Waiting would be pointless here, since confirmMaintenance insists on a job.
      if (command.JobID.empty()) {
        return stableResult(*parts.Clock, command, 3, 8, "MAINTENANCE_JOB_LINK_REQUIRED", false);
      }
      Checkpoint waiting;
      waiting.StageKey = std::string(maintenance::kAwaitingConfirmation);
      waiting.Progress = 0;
      waiting.Irreversible = false;
      waiting.StateSHA256 = crypto::Sha256Sum(command.ID + ":" + command.JobID);
      const Time now = parts.Clock->Now();
      // A clock behind the issuer's must not date the checkpoint before its command: issued at
      // 12:05 and read as 12:00, it is stamped 12:05.
      waiting.ReachedAt = now < command.IssuedAt ? command.IssuedAt : now;
      // Saved before the error is returned, so that the next dispatch finds the checkpoint and
      // keeps waiting.
      QB_CHECK(execution.SaveCheckpoint(ctx, waiting));
      return Fail(ErrMaintenanceAwaitingConfirmation);
    }
  }
  return executeManualMaintenance(ctx, parts, execution, command);
}

}  // namespace qb::gamehost::execution
