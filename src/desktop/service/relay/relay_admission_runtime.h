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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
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
  bool Update(std::string_view profileID, const SignedNetworkSnapshot& snapshot) EXCLUDES(mutex_);
  // Stops the runtime and gives back its ACTIVE and PREPARING admissions;
  // a request in flight finishes, and an admission it won is given back too.
  void Stop() EXCLUDES(mutex_);
  // No runtime from now on. A release clean-up still running gets until ctx
  // ends to finish, then it is cancelled; either way it is joined. The
  // owner's timer tasks must have ended before the runtime is destroyed.
  void Close(const Context& ctx) EXCLUDES(mutex_);
  // True when the notice belongs to the running runtime (the caller then
  // resynchronises the room).
  bool AcceptNotice(const std::optional<relayAdmissionNotice>& notice, std::string_view profileID)
      EXCLUDES(mutex_);
  void SetControlOnline(std::string_view profileID, bool online) EXCLUDES(mutex_);
  // The latest peer endpoint update for the peer carried candidates or none.
  void SetPeerCandidates(std::string_view profileID, const relayPeerIdentity& peer, bool candidates)
      EXCLUDES(mutex_);

  // The last projection, none while no runtime runs.
  std::optional<relayProjectionRecord> Projection() const EXCLUDES(projectionMutex_);
  // The generation of the running runtime; 0 when none runs.
  std::uint64_t Generation() const EXCLUDES(mutex_);

 private:
  struct peer;
  struct runtime;
  using command = relayAdmissionCommand;

  void tick(std::uint64_t generation) EXCLUDES(mutex_);
  bool currentLocked(const std::shared_ptr<runtime>& rt) const REQUIRES(mutex_);
  void absorbSnapshotLocked(runtime& rt) REQUIRES(mutex_);
  std::optional<command> nextCommandLocked(runtime& rt, peer& p) REQUIRES(mutex_);
  void finishCommandLocked(runtime& rt, const command& cmd, const Result<relayAdmissionStatus>& result)
      REQUIRES(mutex_);
  bool publishLocked(runtime& rt) REQUIRES(mutex_) EXCLUDES(projectionMutex_);
  void stopLocked() REQUIRES(mutex_) EXCLUDES(projectionMutex_);
  void cleanupLocked(const std::string& profileID, std::vector<command> releases) REQUIRES(mutex_);
  void armTickLocked(runtime& rt, Duration delay) REQUIRES(mutex_);
  // The options' random sources are not safe to share: they are called
  // under mutex_ only.
  Duration backoffLocked(std::uint32_t failures) REQUIRES(mutex_);
  std::string newUUIDLocked() REQUIRES(mutex_);

  relayAdmissionClient* const client_;
  relayRuntimeHost& host_;
  const relayScheduleFunc schedule_;
  const sameAuthorizationFunc sameAuthorization_;
  const Clock& clock_;
  const log::Logger logger_;
  RelayAdmissionRuntimeOptions options_;

  mutable sync::Mutex mutex_;
  // The running runtime; its peers, snapshot, projection and timer are read
  // and written under mutex_, its context and identity are set before it is
  // published here.
  std::shared_ptr<runtime> current_ GUARDED_BY(mutex_);
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::string controlProfile_ GUARDED_BY(mutex_);
  bool controlOnline_ GUARDED_BY(mutex_) = false;
  bool cleanupBusy_ GUARDED_BY(mutex_) = false;
  std::thread cleanupThread_ GUARDED_BY(mutex_);
  CancelFunc cleanupCancel_ GUARDED_BY(mutex_);
  sync::Signal cleanupDone_ GUARDED_BY(mutex_);  // closed when the clean-up ends

  // The admission requests' parent: cancelled by Close, not by a stop.
  Context requests_;
  CancelFunc cancelRequests_;

  // Taken inside mutex_ by the publish, alone by the readers of Projection.
  mutable sync::Mutex projectionMutex_ ACQUIRED_AFTER(mutex_);
  std::optional<relayProjectionRecord> projection_ GUARDED_BY(projectionMutex_);
};

// The path state reason of a failed admission request.
std::string relayHTTPReason(const Error& err);

}  // namespace qb::desktop::service
