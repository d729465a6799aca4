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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/secret.h"
#include "gamehost/execution/core/road_ports.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "gamehost/adapter/manifest.h"
#include "gamehost/nodestate/config/active_config.h"
#include "gamehost/observe/gamequery/rcon.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/running/runtime/supervisor.h"

namespace qb::gamehost::execution {

inline const Error errStopProfileUnavailable = Error::New("signed stop profile cannot be resolved");
inline const Error errStopCommandUnavailable = Error::New("signed stop command cannot be completed");
inline const Error errStopExitUnconfirmed = Error::New("signed stop exit awaits process confirmation");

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
// The plain stop (30 s to stop, 30 s to wait); the caller holds the
// instance's mutation lease in ctx.
Error stopRunningInstanceLocked(const Context& ctx, Journal& journal, runtime::ProcessSupervisor& supervisor,
                                std::string_view instance_id, bool force);
// The same under the lease "STOP".
Error stopRunningInstance(const Context& ctx, Journal& journal, runtime::ProcessSupervisor& supervisor,
                          std::string_view instance_id, bool force);

// The envelope of a stored secret: ErrJournalCorrupt unless it belongs to
// the instance and carries a 32-byte AAD digest.
Result<ConfigSecretEnvelope> activeSecretEnvelope(std::string_view instance_id, const ActiveSecret& secret);
// One secret of the instance's active configuration, opened.
Result<crypto::SecretBytes> resolveActiveConfigSecret(const Context& ctx, Journal& journal,
                                                      const ActiveSecretOpener& open, std::string_view instance_id,
                                                      std::string_view field_id);

// The RCON stops already sent, by instance, so that a retried stop of the
// same process waits for it instead of sending "save and quit" again. In
// memory only; thread-safe.
class rconStopDispatchTracker {
 public:
  struct Dispatch {
    std::int64_t PID = 0;
    std::string StartMarker;
    std::string OpaqueID;
    Time Deadline{};
  };
  // The entry of this very process; an entry of another process is dropped.
  std::optional<Dispatch> lookup(std::string_view instance_id, const runtime::ProcessHandle& handle);
  void record(std::string_view instance_id, const runtime::ProcessHandle& handle, Time deadline);
  void clear(std::string_view instance_id);

 private:
  std::mutex mu_;
  std::map<std::string, Dispatch, std::less<>> entries_;
};

// What a graceful stop reads of the instance's signed adapter: its stop
// profile (none: the fallback OS stop of 30 s), the identifier of the
// selected platform and the listen ports of its signed leases by adapter
// port ID (or why they cannot be worked out).
struct StopAdapterFacts {
  std::optional<adapter::StopProfile> Profile;
  std::string PlatformID;
  std::map<std::string, std::uint16_t> ListenPorts;
  Error PortsError;
};
using StopAdapterLoader =
    std::function<Result<StopAdapterFacts>(const Context&, std::string_view instance_id)>;

struct gracefulStopInputs {
  Journal* journal = nullptr;
  runtime::ProcessSupervisor* supervisor = nullptr;
  StopAdapterLoader loader;
  ActiveSecretOpener opener;
  rconStopDispatchTracker* rconDispatches = nullptr;  // may be absent
  // Required for an RCON stop: ProvenRCONDialer over the instance's
  // listener owner; absent, the stop by RCON is refused.
  RCONDialer dialer;
  const Clock* clock = nullptr;                       // required
};

struct rconStopPlan {
  std::string Address;  // "127.0.0.1:<port>"
  crypto::SecretBytes Password;
  std::vector<std::string> Commands;
};

// The directive of the instance's stop profile and, for "SOURCE_RCON", the
// plan of commands to send.
Result<std::pair<runtime::StopDirective, std::optional<rconStopPlan>>> resolveStopDirective(
    const Context& ctx, const gracefulStopInputs& in, std::string_view instance_id);
// The stop credential; every failure wraps errStopProfileUnavailable.
Result<crypto::SecretBytes> unsealStopCredential(const Context& ctx, Journal& journal, const ActiveSecretOpener& open,
                                                 std::string_view instance_id, std::string_view field_id);
// Sends the commands in order; a lost reply of the last one is
// errStopExitUnconfirmed (the server may close while it shuts down). The
// plan's password is wiped on return.
Error executeRCONStopSequence(const Context& ctx, const RCONDialer& dial, rconStopPlan& plan,
                              const Clock& clock);
// The graceful stop; the caller holds the instance's "STOP" lease in ctx.
Error stopInstanceWithProfileLocked(const Context& ctx, const gracefulStopInputs& in, std::string_view instance_id);

// The stable code and runtime step of a failed stop, for its log record.
std::pair<std::string, std::string> stopFailureDiagnosis(const Error& err);
// The stop command's summary record.
void logStopOutcome(const Context& ctx, const log::Logger& logger, Time started, const Clock& clock, const Error& err,
                    const Command& command);

}  // namespace qb::gamehost::execution
