// CONFIRM: the user's explicit confirmation of maintenance that waits for
// it, either an earlier RESTART_INSTANCE or UPDATE_INSTANCE stopped at
// "AWAITING_CONFIRMATION", or a scheduled occurrence waiting for
// confirmation; the confirmed work runs under this command.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/command/command.h"
#include "gamehost/command/result.h"
#include "gamehost/dispatch/dispatcher.h"

namespace qb::gamehost::execution {

class Assembly;

Result<CommandResult> confirmMaintenance(const Context& ctx, Assembly& assembly, Execution& execution,
                                         const Command& command);

// The failed result of a refused confirmation.
CommandResult confirmationDeniedResult(const Assembly& assembly, const Command& command, const Error& cause);

}  // namespace qb::gamehost::execution
