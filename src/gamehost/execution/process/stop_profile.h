// The graceful stop by the instance's signed stop profile, and the opening
// of the active configuration's secrets it needs.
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
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "gamehost/adapter/manifest.h"
#include "gamehost/execution/core/road_ports.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/nodestate/config/active_config.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/observe/gamequery/rcon.h"
#include "gamehost/running/runtime/supervisor.h"

namespace qb::gamehost::execution {

// The envelope of a stored secret: ErrJournalCorrupt unless it belongs to
// the instance and carries a 32-byte AAD digest.
Result<ConfigSecretEnvelope> ActiveSecretEnvelope(std::string_view instance_id, const ActiveSecret& secret);
// One secret of the instance's active configuration, opened.
Result<crypto::SecretBytes> ResolveActiveConfigSecret(const Context& ctx, Journal& journal,
                                                      const ActiveSecretOpener& open, std::string_view instance_id,
                                                      std::string_view field_id);

// The RCON stops already sent, by instance, so that a retried stop of the
// same process waits for it instead of sending "save and quit" again. In
// memory only; thread-safe.
class RCONStopDispatchTracker {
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
  sync::Mutex mu_;
  std::map<std::string, Dispatch, std::less<>> entries_ GUARDED_BY(mu_);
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

struct GracefulStopInputs {
  Journal& journal;
  runtime::ProcessSupervisor& supervisor;
  StopAdapterLoader loader;
  ActiveSecretOpener opener;
  RCONStopDispatchTracker* rconDispatches = nullptr;  // may be absent
  // Required for an RCON stop: ProvenRCONDialer over the instance's
  // listener owner; absent, the stop by RCON is refused.
  RCONDialer dialer;
  const Clock* clock = nullptr;                       // required
};

struct RCONStopPlan {
  std::string Address;  // "127.0.0.1:<port>"
  crypto::SecretBytes Password;
  std::vector<std::string> Commands;
};

// The directive of the instance's stop profile and, for "SOURCE_RCON", the
// plan of commands to send.
Result<std::pair<runtime::StopDirective, std::optional<RCONStopPlan>>> ResolveStopDirective(
    const Context& ctx, const GracefulStopInputs& in, std::string_view instance_id);
// The stop credential; every failure wraps ErrStopProfileUnavailable.
Result<crypto::SecretBytes> UnsealStopCredential(const Context& ctx, Journal& journal, const ActiveSecretOpener& open,
                                                 std::string_view instance_id, std::string_view field_id);
// Sends the commands in order; a lost reply of the last one is
// ErrStopExitUnconfirmed (the server may close while it shuts down). The
// plan's password is wiped on return.
Error ExecuteRCONStopSequence(const Context& ctx, const RCONDialer& dial, RCONStopPlan& plan,
                              const Clock& clock);
// The graceful stop, inside the instance's "STOP" lease.
Error StopInstanceWithProfile(const JournalLease& lease, const GracefulStopInputs& in, std::string_view instance_id);

// The stable code and runtime step of a failed stop, for its log record.
std::pair<std::string, std::string> StopFailureDiagnosis(const Error& err);

}  // namespace qb::gamehost::execution
