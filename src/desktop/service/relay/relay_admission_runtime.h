// The relay admission runtime of the active room: one state machine per peer
// of a schema-2 snapshot (each peer device and game host) that watches
// whether the peer is reached directly or through a relay, decides when the
// device needs a relay admission for it, sends the admission operations with
// retry and backoff, follows the service's admission notices, refreshes the
// signed snapshot when an admission changed (a relay is used only when the
// signed snapshot admits it), gives admissions back once a direct path holds,
// and keeps a per-peer projection for the network state view.
//
// The network actor owns it and calls Update, Stop, AcceptNotice,
// SetControlOnline and SetPeerCandidates with its own lock held; the runtime
// calls back into the actor only from its tick, without its own lock, through
// relayRuntimeHost. One admission request is in flight at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/signal.h"
#include "base/time/clock.h"
#include "desktop/ipc/messages_network_state.h"
#include "desktop/service/controlframes/relay_admission_notice.h"
#include "desktop/service/networksnapshot/network_snapshot.h"
#include "desktop/service/relay/path_telemetry.h"
#include "desktop/service/relay/relay_admission_client.h"
#include "tunneltransport/peerfallback/peer_fallback.h"

namespace qb::desktop::service {

inline constexpr Duration kRelayRequestLimit = std::chrono::seconds(5);
inline constexpr Duration kRelayCleanupLimit = std::chrono::seconds(15);
inline constexpr Duration kRelayMeasurementInterval = std::chrono::seconds(5);
inline constexpr Duration kRelayObservationAge = std::chrono::seconds(20);

// One stored peer measurement, as far as the runtime reads it.
struct relayMeasurement {
  std::string PeerKind;
  std::string PeerID;
  std::string Path;  // "DIRECT", "HOPX" or "UNREACHABLE"
  std::string DataPlaneState;
  std::string HandshakeState;
};

// A copy of the network actor's stored measurement results.
struct relayMeasurementView {
  std::vector<relayMeasurement> measurements;
  Time measuredAt{};
  std::map<relayPeerIdentity, Time> peerMeasuredAt;
};

// What the runtime needs of the network actor; every call takes the actor's
// lock itself and is made without the runtime's.
class relayRuntimeHost {
 public:
  virtual ~relayRuntimeHost() = default;
  virtual relayMeasurementView relayMeasurements() = 0;
  // due: 5 s have passed since the runtime last started a measurement. Then,
  // when no measurement worker is registered, reads the profile's owned
  // routes and starts one for the snapshot (true); otherwise forgets a
  // finished worker, keeping its results.
  virtual bool driveRelayMeasurement(const Context& ctx, std::string_view profileID,
                                     const SignedNetworkSnapshot& snapshot, bool due) = 0;
  // Downloads and verifies the room's snapshot for the snapshot's device
  // (5 s) and brings it into force (30 s); a newer lease comes back through
  // Update.
  virtual Error refreshRelaySnapshot(const Context& ctx, std::string_view profileID,
                                     const SignedNetworkSnapshot& snapshot) = 0;
  // A network-state refresh event without correlation.
  virtual void publishRelayStateRefresh() = 0;
};

// A one-shot timer on a task of its own; returns its stop function (the
// network actor's schedule function fits).
using relayScheduleFunc = std::function<std::function<void()>(Duration delay, std::function<void()> callback)>;

struct relayProjectionRecord {
  std::string profileID;
  std::uint64_t configVersion = 0;
  ipc::RelayPolicyNetworkState state;
};

struct RelayAdmissionRuntimeOptions {
  // A uniform number in [0, 1) for the backoff jitter; random when absent.
  std::function<double()> uniform;
  // A new canonical version-4 UUID; randomUUID when absent.
  std::function<std::string()> newUUID;
};

class RelayAdmissionRuntime {
 public:
  // client absent: no runtime ever runs. schedule and sameAuthorization are
  // required; a runtime without them refuses to start (logged).
  RelayAdmissionRuntime(relayAdmissionClient* client, relayRuntimeHost& host, relayScheduleFunc schedule,
                        sameAuthorizationFunc sameAuthorization, const Clock& clock, log::Logger logger,
                        RelayAdmissionRuntimeOptions options = {});
  ~RelayAdmissionRuntime();
  RelayAdmissionRuntime(const RelayAdmissionRuntime&) = delete;
  RelayAdmissionRuntime& operator=(const RelayAdmissionRuntime&) = delete;

  // Starts, refreshes or stops the runtime for a newly armed lease. True
  // when the projection changed (the caller publishes the refresh event).
  bool Update(std::string_view profileID, const SignedNetworkSnapshot& snapshot);
  // Stops the runtime and gives back its ACTIVE and PREPARING admissions;
  // a request in flight finishes, and an admission it won is given back too.
  void Stop();
  // No runtime from now on. A release clean-up still running gets until ctx
  // ends to finish, then it is cancelled; either way it is joined. The
  // owner's timer tasks must have ended before the runtime is destroyed.
  void Close(const Context& ctx);
  // True when the notice belongs to the running runtime (the caller then
  // resynchronises the room).
  bool AcceptNotice(const std::optional<relayAdmissionNotice>& notice, std::string_view profileID);
  void SetControlOnline(std::string_view profileID, bool online);
  // The latest peer endpoint update for the peer carried candidates or none.
  void SetPeerCandidates(std::string_view profileID, const relayPeerIdentity& peer, bool candidates);

  // The last projection, none while no runtime runs.
  std::optional<relayProjectionRecord> Projection() const;
  // The generation of the running runtime; 0 when none runs.
  std::uint64_t Generation() const;

 private:
  struct peer;
  struct runtime;
  using command = relayAdmissionCommand;

  void tick(std::uint64_t generation);
  bool currentLocked(const std::shared_ptr<runtime>& rt) const;
  void absorbSnapshotLocked(runtime& rt);
  std::optional<command> nextCommandLocked(runtime& rt, peer& p);
  void finishCommandLocked(runtime& rt, const command& cmd, const Result<relayAdmissionStatus>& result);
  bool publishLocked(runtime& rt);
  void stopLocked();
  void cleanupLocked(const std::string& profileID, std::vector<command> releases);
  void armTickLocked(runtime& rt, Duration delay);
  Duration backoffLocked(std::uint32_t failures);
  std::string newUUIDLocked();

  relayAdmissionClient* const client_;
  relayRuntimeHost& host_;
  const relayScheduleFunc schedule_;
  const sameAuthorizationFunc sameAuthorization_;
  const Clock& clock_;
  const log::Logger logger_;
  RelayAdmissionRuntimeOptions options_;

  mutable std::mutex mutex_;
  std::shared_ptr<runtime> current_;  // guarded by mutex_
  std::uint64_t generation_ = 0;      // guarded by mutex_
  bool closed_ = false;               // guarded by mutex_
  std::string controlProfile_;        // guarded by mutex_
  bool controlOnline_ = false;        // guarded by mutex_
  bool cleanupBusy_ = false;          // guarded by mutex_
  std::thread cleanupThread_;         // guarded by mutex_
  CancelFunc cleanupCancel_;          // guarded by mutex_
  sync::Signal cleanupDone_;          // guarded by mutex_; closed when the clean-up ends

  // The admission requests' parent: cancelled by Close, not by a stop.
  Context requests_;
  CancelFunc cancelRequests_;

  mutable std::mutex projectionMutex_;
  std::optional<relayProjectionRecord> projection_;  // guarded by projectionMutex_
};

// The path state reason of a failed admission request.
std::string relayHTTPReason(const Error& err);

}  // namespace qb::desktop::service
