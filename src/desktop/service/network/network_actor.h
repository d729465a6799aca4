// The network state actor: the service's one owner of the overlay network of
// this PC. It stores the verified snapshot of the selected room, applies it
// through the network driver, commits it with the routes the driver reports
// or rolls back to the previous snapshot, holds the snapshot's lease until it
// runs out, refuses snapshots older than the newest one committed (the
// anti-rollback watermark), and removes every route it owns at start and at
// stop.
//
//   auto actor = QB_TRY(NewSnapshotNetworkActor(store, fetcher, rootKey, driver,
//                                               {.clock = &clock, .logger = logger, .events = publisher}));
//   QB_CHECK(actor->Start(ctx));     // cold-start recovery, then the driver
//   ...
//   QB_CHECK(actor->Drain(stopCtx));  // routes removed, driver closed
//
// The actor has no thread of its own: it runs on its callers' threads and on
// the tasks of its timers. One mutex guards it; the methods marked REQUIRES
// expect the caller to hold it, every other method that needs it takes it.
// Downloads and verification run without it. The driver's state-changing
// operations are only called with it held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sqlite/sqlite.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "base/sync/wait_group.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/ipcendpoint/local_socket_ipc.h"
#include "desktop/service/network/endpoint_coordination.h"
#include "desktop/service/network/network_driver.h"
#include "desktop/service/network/network_observers.h"
#include "desktop/service/networksnapshot/network_snapshot.h"
#include "desktop/service/networksnapshot/snapshot_fetcher.h"
#include "desktop/service/relay/relay_admission_client.h"
#include "desktop/service/stateactor/measurement_gate.h"
#include "desktop/service/stateactor/network_roles.h"
#include "gamehost/protocol/control/desired_snapshot.h"

namespace qb::desktop::storage {
class Store;
}

namespace qb::desktop::service {

// A game host start refused because this device is not (or no longer) in
// the host's room with the host's address.
inline const Error ErrGameHostAttachmentMismatch = Error::New("ROOM_DETACHED");

// Phases of the active_profile row.
inline constexpr std::string_view kPhaseActive = "ACTIVE";
inline constexpr std::string_view kPhaseRestored = "RESTORED";
inline constexpr std::string_view kPhaseDisconnected = "DISCONNECTED";
inline constexpr std::string_view kPhaseForegroundRevoked = "FOREGROUND_REVOKED";
inline constexpr std::string_view kPhaseExpiryFailed = "EXPIRY_FAILED";

// apply_state values of network_snapshots rows.
inline constexpr std::string_view kApplyPersistPending = "PERSIST_PENDING";
inline constexpr std::string_view kApplyActive = "ACTIVE";
inline constexpr std::string_view kApplyPrevious = "PREVIOUS";
inline constexpr std::string_view kApplyExpired = "EXPIRED";
inline constexpr std::string_view kApplyRolledBack = "ROLLED_BACK";

// Clean-ups started by the actor's timers get this long of their own.
inline constexpr Duration kTimerCleanupLimit = std::chrono::seconds(15);
// The longest delay before a synchronisation a configuration change asks for.
inline constexpr Duration kSnapshotJitterLimit = std::chrono::seconds(5);

// Stops a timer started by a schedule function; a callback already begun
// still runs (and finds its generation stale).
using StopFunc = std::function<void()>;
// Starts a one-shot timer that runs callback on a task of its own after the
// delay (at once for 0 or less).
using ScheduleFunc = std::function<StopFunc(Duration delay, std::function<void()> callback)>;

// Lease left: expiresAt − (the end of the Date second of serverTime) −
// elapsed, and 0 when that is negative.
Duration remainingLeaseUntil(SnapshotTime expiresAt, Time serverTime, Duration elapsed);

// A uniformly random duration from 0 to 5 s, both included.
Duration configChangeSnapshotJitter();

// What construction may replace; tests pass a manual clock, a schedule that
// fires when told and a jitter of their choice.
struct SnapshotNetworkActorOptions {
  const Clock* clock = nullptr;  // required: NewSnapshotNetworkActor refuses none
  ScheduleFunc schedule;         // timers of the clock, each callback on its own task, when absent
  std::function<Duration()> snapshotJitter;  // configChangeSnapshotJitter when absent
  // The driver's optional roles; none is offered unless named here.
  NetworkDriverRoles driverRoles;
  // The fetcher's version-pinned download, when it offers one; must live as
  // long as the fetcher.
  VersionedSnapshotFetcher* versionedFetcher = nullptr;
  // The roles of the relay and path observers; none runs unless named here.
  NetworkObserverRoles observers;
  // The discarding logger (the default) writes no record.
  log::Logger logger;
  // Receives measurement and relay events for the desktop application;
  // without one, no background measurement runs. Not owned: it outlives the
  // actor's work (the service's owner drains the actor first).
  RoomEventPublisher* events = nullptr;
};

// What a room switch's preflight hands to its commit.
struct PreparedRoomSwitch {
  DeviceIdentity Identity;  // caller-owned and ACTIVE
  SnapshotBundle Bundle;    // verified
  Time StartedAt{};         // the clock before the fetch began
  encoding::Bytes CorrelationID;  // set by the job before the commit
};

inline const Error ErrRoomActivationInputs = Error::New("room activation inputs are invalid");
inline const Error ErrMeasurementCanceled = Error::New("peer measurement was canceled");
inline const Error ErrMeasurementWorkerDrainTimeout =
    Error::New("peer measurement worker did not stop within the service drain deadline");

// A background measurement run, and the wait for a measurement task to end,
// are bounded by this.
inline constexpr Duration kMeasurementLimit = std::chrono::seconds(15);

// Control event types the network side reacts to.
inline constexpr std::string_view kEventRoomAccessRevoked = "room-access-revoked";
inline constexpr std::string_view kEventRoomConfigChanged = "room-config-changed";
inline constexpr std::string_view kEventRelayAdmissionChanged = "relay-admission-changed";

// The stored measurement results, as readers copy them.
struct peerMeasurementResults {
  std::vector<PeerPathMeasurement> measurements;
  Time measuredAt{};  // of the last whole-list store; zero after clearing
  std::map<relayPeerIdentity, Time> peerMeasuredAt;  // keyed as relay admissions key their peers
};

// Whether the record is one of the combinations the data plane can report.
bool validPeerMeasurement(const PeerPathMeasurement& m);
// The valid records of peers and game hosts of the snapshot, in input order.
std::vector<PeerPathMeasurement> sanitizeMeasurements(const std::vector<PeerPathMeasurement>& measurements,
                                                      const SignedNetworkSnapshot& snapshot);
// The snapshot narrowed to the requested peers and game hosts (in request
// order, each once, game hosts folded into Peers with their kind); every
// peer when none is requested. ErrMeasurementTargetsChanged for an unknown
// identifier.
Result<SignedNetworkSnapshot> selectMeasurementPeers(const std::vector<std::string>& peerIDs,
                                                     const SignedNetworkSnapshot& snapshot);

class SnapshotNetworkActor final : public SnapshotNetworkRole, public DiagnosticNetwork {
 public:
  ~SnapshotNetworkActor() override;
  SnapshotNetworkActor(const SnapshotNetworkActor&) = delete;
  SnapshotNetworkActor& operator=(const SnapshotNetworkActor&) = delete;

  // The state actor's shared gate replaces the actor's own.
  void adoptMeasurementGate(std::shared_ptr<manualMeasurementGate> gate) override EXCLUDES(mutex_);
  // Failures of background work (a lease that could not be cleaned up after
  // expiry, a transport policy expiry, a room job's persistence), for the
  // service lifecycle; capacity 1, further failures are dropped while one
  // waits.
  chan::Channel<Error> Errors() override { return errors_; }
  // Offers a background failure without waiting; dropped (and logged) while
  // one waits.
  void offerError(const Error& err) REQUIRES(mutex_);
  // The same for a caller outside the actor (the room switch jobs): takes
  // no lock, and a failure dropped is not logged.
  void offerBackgroundError(const Error& err);

  // Cold-start recovery: removes every owned route left from a previous
  // run, retires the active snapshot and records the selection as
  // "DISCONNECTED" (profile and room kept for the first resynchronisation),
  // after starting the driver.
  Error Start(const Context& ctx) override EXCLUDES(mutex_);
  // Service stop: removes every owned route, records "DISCONNECTED" with the
  // selection kept, and closes the driver whatever failed before.
  Error Drain(const Context& ctx) override EXCLUDES(mutex_);

  // Before the local game host starts an instance attached to a room: this
  // device must be in that room, with that address, under an unexpired
  // snapshot of the owner profile. Every refusal is ROOM_DETACHED; a failed
  // read is returned as it is.
  Error ValidateGameHostAttachment(const Context& ctx, std::string_view ownerProfileID,
                                   const gamehost::DesiredNetworkAttachment& attachment) EXCLUDES(mutex_);

  // ---- room operations (callers: the room switch workers, the state
  // actor, the local game host)

  // Fetches and verifies the room's snapshot at the expected configuration
  // version, without the lock; nothing is stored.
  Result<PreparedRoomSwitch> PreflightRoom(const Context& ctx, std::string_view roomID,
                                           std::uint64_t expectedConfigVersion, const DeviceIdentity& identity);
  // Replaces the active network with the prepared snapshot, for the
  // foreground user only; rolls back to the previous network on failure.
  Error CommitRoom(const Context& ctx, std::string_view callerSID, const PreparedRoomSwitch& prepared)
      EXCLUDES(mutex_);
  // Takes the profile's room down when it is the selected one.
  Error DisconnectRoom(const Context& ctx, std::string_view profileID) EXCLUDES(mutex_);
  // Records the new foreground user; returns the profile whose network was
  // taken down because another user owns it ("" when none).
  Result<std::string> ForegroundSIDChanged(const Context& ctx, const std::string& sid) override EXCLUDES(mutex_);
  // Removes the revoked profile's routes and clears it when selected; lease
  // and measurement stop only when it is the selected profile.
  Error RevokeIdentity(const Context& ctx, const DeviceIdentity& identity) override EXCLUDES(mutex_);

  // ---- control events (caller: the state actor)

  // Brings the selected room of the identity's profile up to date; the
  // active room afterwards ("" when none).
  Result<std::string> Resynchronize(const Context& ctx, const DeviceIdentity& identity) override EXCLUDES(mutex_);
  controlNetworkResult handleControlEvent(const Context& ctx, const DeviceIdentity& identity,
                                          const ControlEvent& event) override EXCLUDES(mutex_);
  Result<std::string> HandleControlEvent(const Context& ctx, const DeviceIdentity& identity,
                                         const ControlEvent& event) EXCLUDES(mutex_);
  // Which profile's control channel is usable, for the relay admission
  // runtime.
  void setRelayControlOnline(std::string_view profileID, bool online) override EXCLUDES(mutex_);

  // ---- endpoints (caller: the control channel through the state actor)

  LocalEndpointSubscription SubscribeLocalEndpointUpdates(std::string_view profileID) override;
  // "peer endpoint update is invalid" for an empty profile, room or peer or
  // more than 32 candidates; success without effect when the driver has no
  // dynamic peer endpoints or the actor is closed.
  Error ApplyPeerEndpointUpdate(const Context& ctx, const DeviceIdentity& identity, const PeerEndpointUpdate& update)
      EXCLUDES(mutex_);
  Error applyPeerEndpointUpdate(const Context& ctx, std::string_view profileID,
                                const PeerEndpointUpdate& update) override EXCLUDES(mutex_);

  // ---- measurement

  // A manual measurement of the caller's active room: admitted at once or
  // refused (never waits for the actor's lock); the job's ID.
  Result<std::string> MeasurePeers(const Context& ctx, const peerMeasurementRequest& request) override EXCLUDES(mutex_);
  // A copy of the stored results.
  peerMeasurementResults measurementResults() const EXCLUDES(measurementResultMutex_);
  // Restarts peer measurement on the current paths (a network change, a
  // peer endpoint that changed the engine).
  void handleNetworkChange() EXCLUDES(mutex_);

  // ---- the network state view and diagnostics

  // What the desktop application shows of the network: the phase, and in
  // an active room its profile, room, address, versions, the measured peers'
  // paths and the relay state. Never takes the actor's lock.
  Result<ipc::NetworkStateResponse> CurrentNetworkState(const Context& ctx) override;
  // Sorted name=value lines about the network side for a diagnostics job;
  // the lock is held throughout. scope decides which groups of lines come
  // (owned network check for "ALL", "ADAPTER", "ROUTES"; peer paths for
  // "ALL", "PEERS", "RELAY"); targets narrow the peer counts.
  Result<std::vector<std::string>> DiagnosticSummary(const Context& ctx, std::string_view scope,
                                                     const std::vector<std::string>& targetIDs) override
      EXCLUDES(mutex_);
  // Rebuilds the active room's adapter state and owned routes through the
  // driver and restarts the background work; "ADAPTER" and "ROUTES" do the
  // same. The rows of route_ownership are left as they are.
  Error RepairOwnedResources(const Context& ctx, std::string_view scope) override EXCLUDES(mutex_);

 private:
  friend Result<std::shared_ptr<SnapshotNetworkActor>> NewSnapshotNetworkActor(
      storage::Store*, std::shared_ptr<SnapshotFetcher>, encoding::ByteView, std::shared_ptr<NetworkDriver>,
      SnapshotNetworkActorOptions);
  friend class SnapshotNetworkActorTest;
  friend class LockedNetworkActor;
  friend class relayActorHost;

  class timerTasks;
  struct activeMeasurementJob;

  SnapshotNetworkActor(storage::Store& database, std::shared_ptr<SnapshotFetcher> fetcher,
                       encoding::Bytes rootPublicKey, std::shared_ptr<NetworkDriver> driver,
                       SnapshotNetworkActorOptions options);

  Result<std::vector<OwnedRoute>> queryOwnedRoutes(const Context& ctx, std::optional<std::string_view> profileID);
  std::int64_t nowMilli() const;
  // Runs task on a thread of its own, joined at the actor's end.
  void goTask(std::function<void()> task);

  Error disconnectProfileLocked(const Context& ctx, std::string_view profileID, std::string_view phase)
      REQUIRES(mutex_);

  // ---- synchronisation (callers: resynchronisation, control events, the
  // relay admission runtime)

  struct preparedSnapshot {
    Time start{};  // the clock just before the download began
    SnapshotBundle bundle;
  };
  // Downloads and verifies the room's snapshot. "download full network
  // snapshot: %w" for a failed download.
  Result<preparedSnapshot> prepareSynchronization(const Context& ctx, std::string_view roomID,
                                                  const DeviceIdentity& identity) EXCLUDES(mutex_);
  // Brings the prepared snapshot into force: refused, ignored as not newer,
  // a full apply with commit or rollback, or a lease refresh.
  Error synchronizePreparedLocked(const Context& ctx, std::string_view roomID, Time start,
                                  const DeviceIdentity& identity, const SnapshotBundle& bundle) REQUIRES(mutex_);
  // Waits the configuration-change delay, or until the context ends (its
  // cause is returned).
  Error waitSnapshotJitter(const Context& ctx) EXCLUDES(mutex_);

  // The selection as control events judge it.
  struct controlSelection {
    std::string profileID;  // both empty unless both are set
    std::string roomID;
    std::optional<std::uint64_t> configVersion;
    std::string phase;
    bool synchronisableFor(const DeviceIdentity& identity) const;
  };
  Result<controlSelection> readActiveControlProfileLocked(const Context& ctx) REQUIRES(mutex_);

  // The selected profile and its applied snapshot of the selected room
  // (none when nothing is selected or applied).
  struct activeSnapshot {
    std::string profileID;
    std::optional<SignedNetworkSnapshot> snapshot;
  };
  Result<activeSnapshot> readActiveSnapshot(const Context& ctx) REQUIRES(mutex_);
  // The newest ACTIVE snapshot of the profile and room, or none.
  Result<std::optional<SignedNetworkSnapshot>> readCurrentSnapshot(const Context& ctx, std::string_view profileID,
                                                                   std::string_view roomID) REQUIRES(mutex_);

  // ---- persistence of the synchronisation's steps

  Error persistPending(const Context& ctx, std::string_view profileID, const SignedNetworkSnapshot& snapshot)
      REQUIRES(mutex_);
  Error commitActive(const Context& ctx, std::string_view profileID, const std::vector<OwnedRoute>& routes,
                     const SignedNetworkSnapshot& snapshot) REQUIRES(mutex_);
  Error commitLeaseRefresh(const Context& ctx, std::string_view profileID, const SignedNetworkSnapshot& snapshot)
      REQUIRES(mutex_);
  // markFailed clear: the failed snapshot is the row that was already
  // active (a re-apply), which keeps its state whatever the outcome.
  Error persistRollback(const Context& ctx, std::string_view failedProfileID, std::string_view targetProfileID,
                        const SignedNetworkSnapshot* target, bool keepSelection,
                        const SignedNetworkSnapshot& failed, const std::vector<OwnedRoute>& restoredRoutes,
                        std::string_view phase, bool markFailed = true) REQUIRES(mutex_);

  // ---- lease, watermark and policy expiry

  // A copy of snapshot whose policy clock is anchored to the server time and
  // start instant, unless it is the snapshot whose lease is armed, which
  // keeps its own clock.
  SignedNetworkSnapshot restoreSnapshotPolicyClock(Time serverTime, Time start, SignedNetworkSnapshot snapshot) const
      REQUIRES(mutex_);
  // The lease left of a snapshot that a failed apply would restore.
  Duration remainingRestoreLease(Time start, const SignedNetworkSnapshot& snapshot, const SnapshotBundle& bundle) const
      REQUIRES(mutex_);
  void armLeaseLocked(std::string_view profileID, Duration remaining, const SignedNetworkSnapshot& snapshot)
      REQUIRES(mutex_);
  void cancelLeaseLocked() REQUIRES(mutex_);
  void cancelLeaseTimersLocked() REQUIRES(mutex_);
  // The lease timer's callback.
  void expireLease(std::uint64_t generation, const std::string& profileID, const SignedNetworkSnapshot& snapshot)
      EXCLUDES(mutex_);
  Error expireLeaseLocked(const Context& ctx, std::string_view profileID, const SignedNetworkSnapshot& snapshot)
      REQUIRES(mutex_);
  Error validateSnapshotWatermark(const Context& ctx, std::string_view profileID,
                                  const SignedNetworkSnapshot& incoming) REQUIRES(mutex_);
  void armPolicyExpiryLocked(std::string_view profileID, const SignedNetworkSnapshot& snapshot) REQUIRES(mutex_);
  void rearmPolicyExpiryLocked(std::string_view profileID, const SignedNetworkSnapshot& snapshot) REQUIRES(mutex_);
  // The policy timer's callback.
  void expireTransportPolicy(const std::string& profileID, std::uint64_t leaseGeneration,
                             std::uint64_t engineGeneration, const SignedNetworkSnapshot& snapshot) EXCLUDES(mutex_);
  void reportPolicyExpiryFailure(const Error& err) REQUIRES(mutex_);
  Error pausePolicyObserversLocked(const Context& ctx) REQUIRES(mutex_);

  // Transport-policy-only synchronisation.
  Error synchronizeTransportPolicyLocked(const Context& ctx, std::string_view profileID, Time start,
                                         const SignedNetworkSnapshot& current, const SignedNetworkSnapshot& incoming,
                                         const SnapshotBundle& bundle, TransportPolicyDriver& policyDriver)
      REQUIRES(mutex_);

  // Rollback after a failed apply or health check, and after a failed commit.
  Error rollbackFailedApplyLocked(const Context& ctx, std::string_view profileID, Time start,
                                  const std::optional<SignedNetworkSnapshot>& current,
                                  const SignedNetworkSnapshot& incoming, const SnapshotBundle& bundle,
                                  const std::vector<OwnedRoute>& previousRoutes,
                                  const std::vector<OwnedRoute>& appliedRoutes, const Error& applyErr,
                                  std::string_view stage) REQUIRES(mutex_);
  Error rollbackFailedCommitLocked(const Context& ctx, std::string_view profileID, Time start,
                                   const std::optional<SignedNetworkSnapshot>& current,
                                   const SignedNetworkSnapshot& incoming, const SnapshotBundle& bundle,
                                   const std::vector<OwnedRoute>& previousRoutes,
                                   const std::vector<OwnedRoute>& appliedRoutes, const Error& commitErr)
      REQUIRES(mutex_);
  // Restores target (or nothing) after a failed apply; when that fails,
  // removes the previous and the applied routes, and no route is restored.
  struct restoreOutcome {
    std::vector<OwnedRoute> routes;
    Error err;
  };
  restoreOutcome restoreOrRemoveLocked(const Context& cleanup, std::string_view profileID,
                                       const SignedNetworkSnapshot* target,
                                       const std::vector<OwnedRoute>& previousRoutes,
                                       const std::vector<OwnedRoute>& appliedRoutes) REQUIRES(mutex_);
  // The restore target of a rollback and its lease left, or none.
  std::optional<std::pair<SignedNetworkSnapshot, Duration>> restoreTargetLocked(
      Time start, const std::optional<SignedNetworkSnapshot>& current, const SnapshotBundle& bundle) const
      REQUIRES(mutex_);
  // The armed lease, remembered before a take-down cancels it: after a
  // failed Remove the snapshot is still applied, and its lease is armed again
  // with the time it has left.
  struct armedLease {
    std::string profileID;
    SignedNetworkSnapshot snapshot;
    Time deadline{};
  };
  std::optional<armedLease> armedLeaseLocked() const REQUIRES(mutex_);
  void rearmAppliedLeaseLocked(const std::optional<armedLease>& lease, const std::vector<OwnedRoute>& routes)
      REQUIRES(mutex_);

  // ---- peer measurement

  Error cancelMeasurementsLocked(const Context& ctx) REQUIRES(mutex_);
  Error cancelMeasurementWorkerLocked(const Context& ctx, bool clearMeasurements) REQUIRES(mutex_);
  void resetMeasurementWorkerLocked(bool clearMeasurements) REQUIRES(mutex_) EXCLUDES(measurementResultMutex_);
  void startMeasurementsLocked(const SignedNetworkSnapshot& snapshot, const std::vector<OwnedRoute>& routes,
                               encoding::ByteView correlationID = {}) REQUIRES(mutex_);
  // The worker's task, without the lock.
  void runMeasurementWorker(Context ctx, SignedNetworkSnapshot snapshot, std::vector<OwnedRoute> routes,
                            encoding::Bytes correlationID, RoomEventPublisher* publisher,
                            std::shared_ptr<Timer> limit, sync::Signal done);
  // Waits for the worker to end (up to 15 s), then starts the pending
  // restart.
  void restartMeasurementsAfter(sync::Signal worker) EXCLUDES(mutex_);
  // Waits for the signal, at most 15 s.
  bool waitMeasurementTask(const sync::Signal& done);
  void storeMeasurements(const std::vector<PeerPathMeasurement>& measurements) EXCLUDES(measurementResultMutex_);
  void mergeMeasurements(const std::vector<PeerPathMeasurement>& measurements) EXCLUDES(measurementResultMutex_);
  void recordPeerMeasurement(const SignedNetworkSnapshot& snapshot, const PeerPathMeasurement& measurement);
  void publishPeerMeasurement(RoomEventPublisher* publisher, encoding::ByteView correlationID,
                              const PeerPathMeasurement& measurement) const;
  void publishMeasurementStateRefresh(RoomEventPublisher* publisher,
                                      encoding::ByteView correlationID) const;
  void runExplicitMeasurement(Context ctx, std::shared_ptr<activeMeasurementJob> job,
                              std::optional<sync::Signal> predecessor, std::vector<OwnedRoute> routes,
                              SignedNetworkSnapshot selected, std::map<std::string, std::string> kinds,
                              bool subset, RoomEventPublisher* publisher);
  void publishExplicitMeasurementTerminal(RoomEventPublisher* publisher,
                                          const activeMeasurementJob& job, std::string_view state,
                                          std::string_view code) const;
  void logExplicitMeasurementTerminal(const activeMeasurementJob& job, std::string_view state, std::string_view code,
                                      std::string_view stage, std::size_t peerCount, const Error& err) const;
  Error tryMeasurePeersLocked(const Context& ctx, const peerMeasurementRequest& request, std::string& jobID)
      REQUIRES(mutex_);

  // ---- observers under a lease: the relay admission runtime and the relay
  // and path telemetry (network_observers.cpp). Without its roles an
  // observer does not run, and without a relay admission runtime a notice
  // is refused.
  void stopPeerRelayLocked() REQUIRES(mutex_);
  void updateRelayRuntimeLocked(std::string_view profileID, const SignedNetworkSnapshot& snapshot) REQUIRES(mutex_);
  void startRelayTelemetryLocked(std::string_view profileID, const SignedNetworkSnapshot& snapshot) REQUIRES(mutex_);
  void startRelayRuntimeLocked(std::string_view profileID, const SignedNetworkSnapshot& snapshot) REQUIRES(mutex_);
  void startPathTelemetryLocked(std::string_view profileID, const SignedNetworkSnapshot& snapshot) REQUIRES(mutex_);
  // The pause before a transport policy update: path telemetry keeps its
  // sessions for the next start, the relay runtime sampler its answer.
  Error drainPathTelemetryLocked(const Context& ctx) REQUIRES(mutex_);
  Error drainRelayRuntimeLocked(const Context& ctx) REQUIRES(mutex_);
  // With peer measurement: path telemetry concludes and uploads its last
  // batch within half the time ctx has left, the relay runtime answer is
  // forgotten, relay latency telemetry ends.
  Error stopPathTelemetryLocked(const Context& ctx) REQUIRES(mutex_);
  Error stopRelayRuntimeLocked(const Context& ctx) REQUIRES(mutex_);
  Error drainRelayTelemetryLocked(const Context& ctx) REQUIRES(mutex_);
  networkObservers& observersLocked() REQUIRES(mutex_);
  bool acceptRelayNoticeLocked(const std::optional<relayAdmissionNotice>& notice, const DeviceIdentity& identity)
      REQUIRES(mutex_);
  void markRelayPeerCandidatesLocked(std::string_view profileID, const PeerEndpointUpdate& update) REQUIRES(mutex_);

  // Set at construction and only read afterwards, from any thread.
  storage::Store& database_;
  const std::shared_ptr<SnapshotFetcher> fetcher_;
  VersionedSnapshotFetcher* const versionedFetcher_;
  const encoding::Bytes rootPublicKey_;
  const std::shared_ptr<NetworkDriver> driver_;
  const NetworkDriverRoles roles_;
  const NetworkObserverRoles observerRoles_;
  const std::shared_ptr<localEndpointBroker> endpointBroker_ = std::make_shared<localEndpointBroker>();
  const Clock& now_;
  std::shared_ptr<timerTasks> tasks_;  // runs the default schedule's callbacks and the measurement tasks
  ScheduleFunc schedule_;
  std::function<Duration()> snapshotJitter_;
  const chan::Channel<Error> errors_{1};

  sync::Mutex mutex_;
  const log::Logger logger_;
  StopFunc leaseStop_ GUARDED_BY(mutex_);
  std::uint64_t leaseGeneration_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
  StopFunc policyExpiryStop_ GUARDED_BY(mutex_);
  std::optional<SignedNetworkSnapshot> policyLeaseSnapshot_ GUARDED_BY(mutex_);
  std::string policyLeaseProfile_ GUARDED_BY(mutex_);
  Time leaseDeadline_ GUARDED_BY(mutex_) = Time{};
  bool policyUncommitted_ GUARDED_BY(mutex_) = false;
  std::string foregroundSID_ GUARDED_BY(mutex_);
  RoomEventPublisher* const events_;
  std::shared_ptr<manualMeasurementGate> manualGate_ GUARDED_BY(mutex_);
  networkObservers observers_ GUARDED_BY(mutex_);  // made on first use
  networkObserverViews observerViews_;
  std::string relayControlProfile_ GUARDED_BY(mutex_);
  bool relayControlOnline_ GUARDED_BY(mutex_) = false;

  // The measurement worker group; the wait group itself is safe for the
  // workers, which leave it without the lock.
  std::optional<CancelCauseFunc> measurementCancel_ GUARDED_BY(mutex_);
  sync::WaitGroup measurementWorkers_;
  std::optional<sync::Signal> measurementDone_ GUARDED_BY(mutex_);
  std::optional<sync::Signal> measurementRestartFor_ GUARDED_BY(mutex_);
  std::optional<SignedNetworkSnapshot> measurementSnapshot_ GUARDED_BY(mutex_);
  encoding::Bytes measurementCorrelation_ GUARDED_BY(mutex_);
  std::vector<OwnedRoute> measurementRoutes_ GUARDED_BY(mutex_);
  std::shared_ptr<activeMeasurementJob> explicitMeasurement_ GUARDED_BY(mutex_);

  // The stored results; taken after mutex_ when both are held.
  mutable sync::SharedMutex measurementResultMutex_;
  std::vector<PeerPathMeasurement> lastMeasurements_ GUARDED_BY(measurementResultMutex_);
  Time lastMeasuredAt_ GUARDED_BY(measurementResultMutex_) = Time{};
  std::map<relayPeerIdentity, Time> lastPeerMeasuredAt_ GUARDED_BY(measurementResultMutex_);
};

// The database, fetcher and driver must be present and the root key 32
// bytes ("snapshot database, fetcher, root key, and network driver are
// required"). The actor keeps its own copy of the key.
Result<std::shared_ptr<SnapshotNetworkActor>> NewSnapshotNetworkActor(storage::Store* database,
                                                                       std::shared_ptr<SnapshotFetcher> fetcher,
                                                                       encoding::ByteView rootPublicKey,
                                                                       std::shared_ptr<NetworkDriver> driver,
                                                                       SnapshotNetworkActorOptions options = {});

}  // namespace qb::desktop::service
