// The network state actor: the service's one owner of the overlay network of
// this PC. It stores the verified snapshot of the selected room, applies it
// through the network driver, commits it with the routes the driver reports
// or rolls back to the previous snapshot, holds the snapshot's lease until it
// runs out, refuses snapshots older than the newest one committed (the
// anti-rollback watermark), and removes every route it owns at start and at
// stop.
//
//   auto actor = QB_TRY(NewSnapshotNetworkActor(store, fetcher, rootKey, driver));
//   actor->SetLogger(logger);
//   QB_CHECK(actor->Start(ctx));     // cold-start recovery, then the driver
//   ...
//   QB_CHECK(actor->Drain(stopCtx));  // routes removed, driver closed
//
// The actor has no thread of its own: it runs on its callers' threads and on
// the tasks of its timers. One mutex guards it; methods named *Locked expect
// the caller to hold it, every other method takes it. Downloads and
// verification run without it. The driver's state-changing operations are
// only called with it held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
#include "base/time/clock.h"
#include "base/time/time.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/network/network_driver.h"
#include "desktop/service/networksnapshot/network_snapshot.h"
#include "desktop/service/networksnapshot/snapshot_fetcher.h"
#include "desktop/service/stateactor/measurement_gate.h"
#include "gamehost/control/desired_snapshot.h"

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
  const Clock* clock = nullptr;  // the system clock when absent
  ScheduleFunc schedule;         // timers of the clock, each callback on its own task, when absent
  std::function<Duration()> snapshotJitter;  // configChangeSnapshotJitter when absent
};

// What a room switch's preflight hands to its commit.
struct PreparedRoomSwitch {
  DeviceIdentity Identity;  // caller-owned and ACTIVE
  SnapshotBundle Bundle;    // verified
  Time StartedAt{};         // the clock before the fetch began
  encoding::Bytes CorrelationID;  // set by the job before the commit
};

inline const Error ErrRoomActivationInputs = Error::New("room activation inputs are invalid");

class SnapshotNetworkActor {
 public:
  ~SnapshotNetworkActor();
  SnapshotNetworkActor(const SnapshotNetworkActor&) = delete;
  SnapshotNetworkActor& operator=(const SnapshotNetworkActor&) = delete;

  // The state actor's shared gate replaces the actor's own.
  void adoptMeasurementGate(std::shared_ptr<manualMeasurementGate> gate);
  // A missing logger discards everything.
  void SetLogger(std::optional<log::Logger> logger);
  // Failures of background work (a lease that could not be cleaned up after
  // expiry, a transport policy expiry), for the service lifecycle; capacity
  // 1, further failures are dropped while one waits.
  chan::Channel<Error> Errors() const { return errors_; }

  // Cold-start recovery: removes every owned route left from a previous
  // run, retires the active snapshot and records the selection as
  // "DISCONNECTED" (profile and room kept for the first resynchronisation),
  // after starting the driver.
  Error Start(const Context& ctx);
  // Service stop: removes every owned route, records "DISCONNECTED" with the
  // selection kept, and closes the driver whatever failed before.
  Error Drain(const Context& ctx);

  // Before the local game host starts an instance attached to a room: this
  // device must be in that room, with that address, under an unexpired
  // snapshot of the owner profile. Every refusal is ROOM_DETACHED; a failed
  // read is returned as it is.
  Error ValidateGameHostAttachment(const Context& ctx, std::string_view ownerProfileID,
                                   const gamehost::DesiredNetworkAttachment& attachment);

  // ---- room operations (callers: the room switch workers, the state
  // actor, the local game host)

  // Fetches and verifies the room's snapshot at the expected configuration
  // version, without the lock; nothing is stored.
  Result<PreparedRoomSwitch> PreflightRoom(const Context& ctx, std::string_view roomID,
                                           std::uint64_t expectedConfigVersion, const DeviceIdentity& identity);
  // Replaces the active network with the prepared snapshot, for the
  // foreground user only; rolls back to the previous network on failure.
  Error CommitRoom(const Context& ctx, std::string_view callerSID, const PreparedRoomSwitch& prepared);
  // Takes the profile's room down when it is the selected one.
  Error DisconnectRoom(const Context& ctx, std::string_view profileID);
  // Records the new foreground user; returns the profile whose network was
  // taken down because another user owns it ("" when none).
  Result<std::string> ForegroundSIDChanged(const Context& ctx, std::string_view sid);
  // Removes the revoked profile's routes and clears it when selected.
  Error RevokeIdentity(const Context& ctx, const DeviceIdentity& identity);
  Error disconnectProfileLocked(const Context& ctx, std::string_view profileID, std::string_view phase);

  // ---- synchronisation (callers: resynchronisation, control events, the
  // relay admission runtime)

  struct preparedSnapshot {
    Time start{};  // the clock just before the download began
    SnapshotBundle bundle;
  };
  // Downloads and verifies the room's snapshot; must be called without the
  // lock. "download full network snapshot: %w" for a failed download.
  Result<preparedSnapshot> prepareSynchronization(const Context& ctx, std::string_view roomID,
                                                  const DeviceIdentity& identity);
  // Brings the prepared snapshot into force: refused, ignored as not newer,
  // a full apply with commit or rollback, or a lease refresh. Lock held.
  Error synchronizePreparedLocked(const Context& ctx, std::string_view roomID, Time start,
                                  const DeviceIdentity& identity, const SnapshotBundle& bundle);
  // Waits the configuration-change delay, or until the context ends (its
  // cause is returned). Without the lock.
  Error waitSnapshotJitter(const Context& ctx);

  // The selected profile and its applied snapshot of the selected room
  // (none when nothing is selected or applied). Lock held.
  struct activeSnapshot {
    std::string profileID;
    std::optional<SignedNetworkSnapshot> snapshot;
  };
  Result<activeSnapshot> readActiveSnapshot(const Context& ctx);
  // The newest ACTIVE snapshot of the profile and room, or none.
  Result<std::optional<SignedNetworkSnapshot>> readCurrentSnapshot(const Context& ctx, std::string_view profileID,
                                                                   std::string_view roomID);

  // ---- persistence of the synchronisation's steps (lock held)

  Error persistPending(const Context& ctx, std::string_view profileID, const SignedNetworkSnapshot& snapshot);
  Error commitActive(const Context& ctx, std::string_view profileID, const std::vector<OwnedRoute>& routes,
                     const SignedNetworkSnapshot& snapshot);
  Error commitLeaseRefresh(const Context& ctx, std::string_view profileID, const SignedNetworkSnapshot& snapshot);
  Error persistRollback(const Context& ctx, std::string_view failedProfileID, std::string_view targetProfileID,
                        const SignedNetworkSnapshot* target, bool keepSelection,
                        const SignedNetworkSnapshot& failed, const std::vector<OwnedRoute>& restoredRoutes,
                        std::string_view phase);

  // ---- lease, watermark and policy expiry (lock held unless said)

  // A copy of snapshot whose policy clock is anchored to the server time and
  // start instant, unless it is the snapshot whose lease is armed, which
  // keeps its own clock.
  SignedNetworkSnapshot restoreSnapshotPolicyClock(Time serverTime, Time start, SignedNetworkSnapshot snapshot) const;
  // The lease left of a snapshot that a failed apply would restore.
  Duration remainingRestoreLease(Time start, const SignedNetworkSnapshot& snapshot, const SnapshotBundle& bundle) const;
  void armLeaseLocked(std::string_view profileID, Duration remaining, const SignedNetworkSnapshot& snapshot);
  void cancelLeaseLocked();
  void cancelLeaseTimersLocked();
  // The lease timer's callback: takes the lock.
  void expireLease(std::uint64_t generation, const std::string& profileID, const SignedNetworkSnapshot& snapshot);
  Error expireLeaseLocked(const Context& ctx, std::string_view profileID, const SignedNetworkSnapshot& snapshot);
  Error validateSnapshotWatermark(const Context& ctx, std::string_view profileID,
                                  const SignedNetworkSnapshot& incoming);
  void armPolicyExpiryLocked(std::string_view profileID, const SignedNetworkSnapshot& snapshot);
  void rearmPolicyExpiryLocked(std::string_view profileID, const SignedNetworkSnapshot& snapshot);
  // The policy timer's callback: takes the lock.
  void expireTransportPolicy(const std::string& profileID, std::uint64_t leaseGeneration,
                             std::uint64_t engineGeneration, const SignedNetworkSnapshot& snapshot);
  void reportPolicyExpiryFailure(const Error& err);
  Error pausePolicyObserversLocked(const Context& ctx);

  // Transport-policy-only synchronisation (lock held).
  Error synchronizeTransportPolicyLocked(const Context& ctx, std::string_view profileID, Time start,
                                         const SignedNetworkSnapshot& current, const SignedNetworkSnapshot& incoming,
                                         const SnapshotBundle& bundle, TransportPolicyDriver& policyDriver);

 private:
  friend Result<std::shared_ptr<SnapshotNetworkActor>> NewSnapshotNetworkActor(
      storage::Store*, std::shared_ptr<SnapshotFetcher>, encoding::ByteView, std::shared_ptr<NetworkDriver>,
      SnapshotNetworkActorOptions);
  friend class SnapshotNetworkActorTest;

  class timerTasks;

  SnapshotNetworkActor(storage::Store& database, std::shared_ptr<SnapshotFetcher> fetcher,
                       encoding::Bytes rootPublicKey, std::shared_ptr<NetworkDriver> driver,
                       SnapshotNetworkActorOptions options);

  Result<std::vector<OwnedRoute>> queryOwnedRoutes(const Context& ctx, std::optional<std::string_view> profileID);
  // Offers a background failure without waiting.
  void offerError(const Error& err);
  std::int64_t nowMilli() const;

  // Rollback after a failed apply or health check, and after a failed commit.
  Error rollbackFailedApplyLocked(const Context& ctx, std::string_view profileID, Time start,
                                  const std::optional<SignedNetworkSnapshot>& current,
                                  const SignedNetworkSnapshot& incoming, const SnapshotBundle& bundle,
                                  const std::vector<OwnedRoute>& previousRoutes,
                                  const std::vector<OwnedRoute>& appliedRoutes, const Error& applyErr,
                                  std::string_view stage);
  Error rollbackFailedCommitLocked(const Context& ctx, std::string_view profileID, Time start,
                                   const std::optional<SignedNetworkSnapshot>& current,
                                   const SignedNetworkSnapshot& incoming, const SnapshotBundle& bundle,
                                   const std::vector<OwnedRoute>& previousRoutes,
                                   const std::vector<OwnedRoute>& appliedRoutes, const Error& commitErr);
  // Restores target (or nothing) after a failed apply; when that fails,
  // removes the previous and the applied routes, and no route is restored.
  struct restoreOutcome {
    std::vector<OwnedRoute> routes;
    Error err;
  };
  restoreOutcome restoreOrRemoveLocked(const Context& cleanup, std::string_view profileID,
                                       const SignedNetworkSnapshot* target,
                                       const std::vector<OwnedRoute>& previousRoutes,
                                       const std::vector<OwnedRoute>& appliedRoutes);
  // The restore target of a rollback and its lease left, or none.
  std::optional<std::pair<SignedNetworkSnapshot, Duration>> restoreTargetLocked(
      Time start, const std::optional<SignedNetworkSnapshot>& current, const SnapshotBundle& bundle) const;

  // The observers that run under a lease: peer measurement, the relay
  // admission runtime and the relay and path telemetry. They hook in here;
  // none is part of this build, so each of these succeeds and does nothing.
  Error cancelMeasurementsLocked();
  Error cancelMeasurementWorkerLocked();
  void startMeasurementsLocked(const SignedNetworkSnapshot& snapshot, const std::vector<OwnedRoute>& routes);
  void stopPeerRelayLocked();
  void updateRelayRuntimeLocked(std::string_view profileID, const SignedNetworkSnapshot& snapshot);
  void startRelayTelemetryLocked(std::string_view profileID, const SignedNetworkSnapshot& snapshot);
  void startRelayRuntimeLocked(std::string_view profileID, const SignedNetworkSnapshot& snapshot);
  void startPathTelemetryLocked(std::string_view profileID, const SignedNetworkSnapshot& snapshot);
  Error drainPathTelemetryLocked();
  Error drainRelayRuntimeLocked();

  storage::Store& database_;
  const std::shared_ptr<SnapshotFetcher> fetcher_;
  const encoding::Bytes rootPublicKey_;
  const std::shared_ptr<NetworkDriver> driver_;
  const Clock& now_;
  std::shared_ptr<timerTasks> tasks_;  // runs the default schedule's callbacks
  ScheduleFunc schedule_;
  std::function<Duration()> snapshotJitter_;
  const chan::Channel<Error> errors_{1};

  std::mutex mutex_;
  log::Logger logger_;                                     // guarded by mutex_
  StopFunc leaseStop_;                                     // guarded by mutex_
  std::uint64_t leaseGeneration_ = 0;                      // guarded by mutex_
  bool closed_ = false;                                    // guarded by mutex_
  StopFunc policyExpiryStop_;                              // guarded by mutex_
  std::optional<SignedNetworkSnapshot> policyLeaseSnapshot_;  // guarded by mutex_
  bool policyUncommitted_ = false;                         // guarded by mutex_
  std::string foregroundSID_;                              // guarded by mutex_
  std::shared_ptr<manualMeasurementGate> manualGate_;      // guarded by mutex_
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
