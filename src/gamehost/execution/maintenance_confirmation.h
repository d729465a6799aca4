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

namespace qb::gamehost::execution {

class Assembly;

// RESTART_INSTANCE and UPDATE_INSTANCE: the work runs at once only on a
// server `players` counts empty (or one interrupted after its work began);
// otherwise a command with a job waits at "AWAITING_CONFIRMATION" for a
// CONFIRM naming it (ErrMaintenanceAwaitingConfirmation), and one without a
// job is refused "MAINTENANCE_JOB_LINK_REQUIRED". Without a counter nobody
// is counted.
Result<CommandResult> manualMaintenance(const Context& ctx, Assembly& assembly, maintenance::PlayerCounter* players,
                                        Execution& execution, const Command& command);
// The restart (type 4) or the update (type 7) itself; any other type is
// ErrInvalidCommand.
Result<CommandResult> executeManualMaintenance(const Context& ctx, Assembly& assembly, Execution& execution,
                                               const Command& command);

Result<CommandResult> confirmMaintenance(const Context& ctx, Assembly& assembly, Execution& execution,
                                         const Command& command);

// The failed result of a refused confirmation.
CommandResult confirmationDeniedResult(const Assembly& assembly, const Command& command, const Error& cause);

}  // namespace qb::gamehost::execution
