// The bounded start: a START_INSTANCE reaches a terminal within budgets
// counted from the time the server issued it, and a start that runs out of
// time without a result is cleaned up in safety-only mode under the
// instance's lease.
#include <optional>

#include "base/context/caused_deadline.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/journal/progress.h"

namespace qb::gamehost {

// Counted from the command itself and not from this call, so a start that is delivered again
// doesn't gain fresh preparation time.
CausedDeadline StartPreparationDeadline(const Context& parent, const Command& command, const Clock& clock) {
  return WithDeadlineCause(parent, StartPreparationEnd(command), clock, ErrStartTimedOut);
}

// Accept runs again here even if the caller has already accepted the command. The second call may
// then report a duplicate, so a delivery of ReceiptAccepted overrides it.
Dispatched Dispatcher::dispatchStartBounded(const Context& ctx, const Command& command_in, ReceiptState delivery) {
  auto acc = Accept(*journal_, ctx, command_in);
  if (!acc) return Dispatched{DispatchOutcome{.Receipt = ReceiptRejected}, acc.error()};
  const Command command = acc->Record.Command;
  const ReceiptState receipt = delivery == ReceiptAccepted ? ReceiptAccepted : acc->Receipt;
  if (acc->Record.Result) {
    return Dispatched{DispatchOutcome{receipt, acc->Record.Checkpoint, acc->Record.Result}, {}};
  }
  // Expiry is tested only on first acceptance, so a redelivered start goes on under its budgets.
  // An expiry equal to the present time counts as expired.
  if (receipt == ReceiptAccepted && command.ExpiresAt && !(clock().Now() < *command.ExpiresAt)) {
    CommandResult expired = deniedResult(command, TerminalFailed, 6, "COMMAND_EXPIRED", false);
    if (Error err = Complete(*journal_, ctx, command.ID, expired); err) return Dispatched{DispatchOutcome{}, err};
    return Dispatched{DispatchOutcome{receipt, std::nullopt, expired}, {}};
  }

  // The preparation deadline is nested in the execution deadline, and dispatchAccepted gets both:
  // the shorter one as its context, the longer one through the pointer.
  CausedDeadline bounded = WithDeadlineCause(ctx, StartExecutionEnd(command), clock(), ErrStartTimedOut);
  CausedDeadline preparation = StartPreparationDeadline(bounded.ctx, command, clock());
  Dispatched run = dispatchAccepted(preparation.ctx, command, delivery, &bounded.ctx);
  run.Outcome.Receipt = receipt;
  preparation.cancel();

  // An error of this kind counts as expired preparation only once the clock has reached the
  // preparation end; a caller that cancels earlier gets the run back unchanged below.
  const bool preparation_expired =
      run.Err && (Is(run.Err, ErrDeadlineExceeded) || Is(run.Err, ErrCanceled) || run.Err == ErrStartTimedOut) &&
      !(clock().Now() < StartPreparationEnd(command));
  // A result wins over an expired deadline.
  if (run.Outcome.Result ||
      !(preparation_expired || run.Err == ErrStartTimedOut || Cause(bounded.ctx) == ErrStartTimedOut)) {
    bounded.cancel();
    return run;
  }

  // Out of time without a result: the clean-up runs on its own budget, not
  // stopped by the caller's cancellation.
  auto [cleanup_ctx, cancel_cleanup] = WithTimeout(WithoutCancel(ctx), StartCleanupBudget, clock());
  // If the clean-up fails, the caller still gets the outcome of the start, with the clean-up's
  // error.
  DispatchOutcome result_outcome = run.Outcome;
  const Error start_err = run.Err;
  auto work = [&](const Context& lease_ctx) -> Error {
    // Reread under the lease, since the command may have got its result while this call waited;
    // that result is returned and no clean-up runs.
    auto record = Record(*journal_, lease_ctx, command.ID);
    if (!record) return Join(start_err, record.error());
    if (record->Result) {
      result_outcome = DispatchOutcome{ReceiptDuplicate, record->Checkpoint, record->Result};
      return {};
    }
    if (!handlers_.StartTimeout) return ErrStartTimedOut;
    Execution execution(this, command, record->Checkpoint, ExecutionSafetyOnly);
    auto result = handlers_.StartTimeout->Execute(lease_ctx, execution, command);
    if (!result) return result.error();
    auto stored = completeExecution(lease_ctx, command, execution, *result);
    if (!stored) return stored.error();
    log(lease_ctx, LogCommandTerminal, command, stored->Failure ? &*stored->Failure : nullptr);
    result_outcome = DispatchOutcome{receipt, execution.PriorCheckpoint(), *stored};
    return {};
  };
  Error err;
  // The lease variable lives to the end of the function, so the lease object outlasts the work
  // done under it.
  auto lease = services_.AcquireMutation(cleanup_ctx, command.TargetID, "START_TIMEOUT");
  if (!lease) {
    err = lease.error();
  } else {
    err = work((*lease)->MutationContext(cleanup_ctx));
  }
  cancel_cleanup();
  bounded.cancel();
  return Dispatched{result_outcome, err};
}

}  // namespace qb::gamehost
