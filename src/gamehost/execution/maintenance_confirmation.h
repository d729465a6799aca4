// CONFIRM: the user's explicit confirmation of maintenance that waits for
// it, either an earlier RESTART_INSTANCE or UPDATE_INSTANCE stopped at
// "AWAITING_CONFIRMATION", or a scheduled occurrence waiting for
// confirmation; the confirmed work runs under this command.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/data/maintenance/executor.h"

namespace qb {
class Clock;
}  // namespace qb

namespace qb::gamehost::execution {

// What manual maintenance and its confirmation act on, handed by the
// assembly when it makes its handler table: the clock results are stamped
// with, the counter of an instance's players (none counts nobody), the
// occurrence executor (none refuses a confirmed occurrence) and the work of
// an occurrence, and the restart (type 4) and the update (type 7) themselves.
// Without the clock manualMaintenance and confirmMaintenance refuse every
// command.
struct ManualMaintenance {
  const ::qb::Clock* Clock = nullptr;
  maintenance::PlayerCounter* Players = nullptr;
  maintenance::OccurrenceExecutor* Occurrences = nullptr;
  maintenance::WorkFactory OccurrenceWork;
  CommandHandlerFunc::Fn Restart;
  CommandHandlerFunc::Fn Update;
};

// RESTART_INSTANCE and UPDATE_INSTANCE: the work runs at once only on a
// server the counter counts empty (or one interrupted after its work began);
// otherwise a command with a job waits at "AWAITING_CONFIRMATION" for a
// CONFIRM naming it (ErrMaintenanceAwaitingConfirmation), and one without a
// job is refused "MAINTENANCE_JOB_LINK_REQUIRED". Without a counter nobody
// is counted.
Result<CommandResult> manualMaintenance(const Context& ctx, const ManualMaintenance& parts, Execution& execution,
                                        const Command& command);
// The restart (type 4) or the update (type 7) itself; any other type is
// ErrInvalidCommand.
Result<CommandResult> executeManualMaintenance(const Context& ctx, const ManualMaintenance& parts, Execution& execution,
                                               const Command& command);

Result<CommandResult> confirmMaintenance(const Context& ctx, const ManualMaintenance& parts, Execution& execution,
                                         const Command& command);

// The failed result of a refused confirmation.
CommandResult confirmationDeniedResult(const ::qb::Clock& clock, const Command& command, const Error& cause);

}  // namespace qb::gamehost::execution
