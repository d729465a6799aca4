// The stop routines shared inside the execution layer: the game update, the
// restart check after a backup and the graceful stop's fallback use them.
#pragma once

#include <optional>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/journal/journal.h"
#include "gamehost/runtime/supervisor.h"

namespace qb::gamehost::execution {

inline const Error errStopProfileUnresolved = Error::New("signed stop profile cannot be resolved");
inline const Error errStopCommandIncomplete = Error::New("signed stop command cannot be completed");

// Whether a graceful-stop error can only be resolved by an explicit force stop.
bool stopNeedsExplicitForce(const Error& err);

// The recorded process of an instance: nothing without a runtime row or
// without a recorded process; ErrJournalCorrupt when only one of process
// and firewall ownership is recorded.
Result<std::optional<runtime::RunningProcess>> recordedProcess(const Context& ctx, Journal& journal,
                                                               std::string_view instance_id);
// Records the exit of a process that no longer lives; false while it lives.
Result<bool> recordStoppedProcess(const Context& ctx, runtime::ProcessSupervisor& supervisor,
                                  const runtime::RunningProcess& running);
Error resolveStopFailure(const Context& ctx, runtime::ProcessSupervisor& supervisor, const Error& stop_err,
                         const runtime::RunningProcess& running);
// The stop itself; the caller holds the instance's mutation lease in ctx.
Error stopRunningInstanceLocked(const Context& ctx, Journal& journal, runtime::ProcessSupervisor& supervisor,
                                std::string_view instance_id, bool force);
// The same under the lease "STOP".
Error stopRunningInstance(const Context& ctx, Journal& journal, runtime::ProcessSupervisor& supervisor,
                          std::string_view instance_id, bool force);

}  // namespace qb::gamehost::execution
