// The stop routines shared inside the execution layer: the stop command, the
// restart, the game update, the desktop drain and the observations use them.
// A graceful stop asks the process to end the way the instance's signed stop
// profile says (an operating-system stop, a line on its standard input, or
// commands on the game's own RCON port with the password sealed in its
// active configuration), waits for the exit within the profile's time-out and
// records it. It never forces: a stop it cannot complete is an error and the
// process stays recorded.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/secret.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "gamehost/adapter/manifest.h"
#include "gamehost/execution/core/road_ports.h"
#include "gamehost/nodestate/config/active_config.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/observe/gamequery/rcon.h"
#include "gamehost/running/runtime/supervisor.h"

namespace qb::gamehost::execution {

inline const Error ErrStopProfileUnavailable = Error::New("signed stop profile cannot be resolved");
inline const Error ErrStopCommandUnavailable = Error::New("signed stop command cannot be completed");
inline const Error ErrStopExitUnconfirmed = Error::New("signed stop exit awaits process confirmation");

// Whether a graceful-stop error can only be resolved by an explicit force stop.
bool StopNeedsExplicitForce(const Error& err);

// The recorded process of an instance: nothing without a runtime row or
// without a recorded process; ErrJournalCorrupt when only one of process
// and firewall ownership is recorded.
Result<std::optional<runtime::RunningProcess>> RecordedProcess(const Context& ctx, Journal& journal,
                                                               std::string_view instance_id);
// Records the exit of a process that no longer lives; false while it lives.
Result<bool> RecordStoppedProcess(const Context& ctx, runtime::ProcessSupervisor& supervisor,
                                  const runtime::RunningProcess& running);
Error ResolveStopFailure(const Context& ctx, runtime::ProcessSupervisor& supervisor, const Error& stop_err,
                         const runtime::RunningProcess& running);
// The plain stop (30 s to stop, 30 s to wait), inside the instance's
// mutation lease.
Error StopRunningInstance(const JournalLease& lease, Journal& journal, runtime::ProcessSupervisor& supervisor,
                          std::string_view instance_id, bool force);
// The same under the lease "STOP".
Error StopRunningInstance(const Context& ctx, Journal& journal, runtime::ProcessSupervisor& supervisor,
                          std::string_view instance_id, bool force);
// The stop command's summary record.
void LogStopOutcome(const Context& ctx, const log::Logger& logger, Time started, const Clock& clock, const Error& err,
                    const Command& command);

}  // namespace qb::gamehost::execution
