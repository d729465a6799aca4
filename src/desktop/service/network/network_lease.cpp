// The lease of the applied snapshot, the anti-rollback watermark and the
// transport policy expiry of relay admissions.
#include <limits>

#include "desktop/service/network/network_actor.h"
#include "desktop/service/network/network_transaction.h"
#include "desktop/service/network/owned_routes.h"
#include "desktop/service/network/snapshot_progress.h"
#include "desktop/service/networksnapshot/network_snapshot_policy.h"
#include "desktop/storage/store.h"

namespace qb::desktop::service {

namespace {

using sqlite::Connection;
using sqlite::Tx;

// Differences of stored and received instants are worked in 128 bits so
// that extreme values cannot overflow, then held within a Duration.
Duration clampToDuration(__int128 nanoseconds) {
  // A span that has already run out becomes zero, so callers get no negative lease or delay; one
  // too long for a Duration becomes the longest Duration.
  if (nanoseconds <= 0) return Duration::zero();
  const __int128 max = std::numeric_limits<Duration::rep>::max();
  return Duration(static_cast<Duration::rep>(nanoseconds > max ? max : nanoseconds));
}

__int128 snapshotNanos(SnapshotTime t) { return static_cast<__int128>(SnapshotUnixMilli(t)) * 1'000'000; }
__int128 timeNanos(Time t) { return t.time_since_epoch().count(); }

}  // namespace

// Rounding the date up can shorten the lease but not lengthen it. With an expiry at 12:00:10, a
// date of 12:00:00 and 2 s elapsed, the second ends at 12:00:01 and 7 s are left.
Duration remainingLeaseUntil(SnapshotTime expiresAt, Time serverTime, Duration elapsed) {
  // The server's Date names a whole second: take it at the end of that
  // second, and count every local moment since the fetch began.
  const Time upper = httpDateBounds(serverTime).second;
  return clampToDuration(snapshotNanos(expiresAt) - timeNanos(upper) - elapsed.count());
}

// Sets the pair of instants from which the snapshot's policy time is worked out: the server's time
// and the local moment that belongs to it. The argument is a copy, so the caller's snapshot stays
// as it was.
SignedNetworkSnapshot SnapshotNetworkActor::restoreSnapshotPolicyClock(Time serverTime, Time start,
                                                                       SignedNetworkSnapshot snapshot) const {
  if (policyLeaseSnapshot_ && policyLeaseSnapshot_->SnapshotID == snapshot.SnapshotID) {
    // Re-reading the running snapshot never moves its policy clock.
    snapshot.policyServerTime = policyLeaseSnapshot_->policyServerTime;
    snapshot.policyReceivedAt = policyLeaseSnapshot_->policyReceivedAt;
    return snapshot;
  }
  // Both halves lean to the late side: the server second is taken at its end and paired with the
  // start of the fetch, so the fetch's own duration counts as time passed.
  snapshot.policyServerTime = httpDateBounds(serverTime).second;
  snapshot.policyReceivedAt = start;
  return snapshot;
}

// Takes the smaller of two counts: one from the bundle's server date, one from the snapshot's own
// policy clock. Because a running snapshot keeps its old policy clock, fetching it again with an
// earlier server date cannot stretch its lease.
Duration SnapshotNetworkActor::remainingRestoreLease(Time start, const SignedNetworkSnapshot& snapshot,
                                                     const SnapshotBundle& bundle) const {
  const Time now = now_.Now();
  Duration left = remainingLeaseUntil(snapshot.ExpiresAt, bundle.ServerTime, SaturatingSub(now, start));
  if (snapshot.SchemaVersion == 2 && snapshot.policyReceivedAt) {
    const Duration byPolicy =
        clampToDuration(snapshotNanos(snapshot.ExpiresAt) - snapshotNanos(snapshot.policyTime(now)));
    left = std::min(left, byPolicy);
  }
  return left;
}

// Replaces any earlier lease. Whatever was armed is cancelled first, then the snapshot becomes the
// policy lease, its observers are started, and the policy timer and the lease timer are set, in
// that order. Needs the mutex held.
void SnapshotNetworkActor::armLeaseLocked(std::string_view profileID, Duration remaining,
                                          const SignedNetworkSnapshot& snapshot) {
  // Copied before the cancel, which resets policyLeaseSnapshot_; a reference into that field would
  // dangle afterwards.
  SignedNetworkSnapshot copy = snapshot;
  cancelLeaseTimersLocked();
  if (closed_) return;
  // Raised a second time after the cancel, and the new value goes into the callback. From
  // generation 4 the cancel gives 5 and this gives 6, so a late callback carrying 4 returns
  // without acting.
  const std::uint64_t generation = ++leaseGeneration_;
  policyLeaseSnapshot_ = copy;
  policyLeaseProfile_ = std::string(profileID);
  leaseDeadline_ = now_.Now() + std::max(remaining, Duration::zero());
  policyUncommitted_ = false;
  updateRelayRuntimeLocked(profileID, copy);
  startRelayTelemetryLocked(profileID, copy);
  startRelayRuntimeLocked(profileID, copy);
  startPathTelemetryLocked(profileID, copy);
  // Must follow the raise of leaseGeneration_, since the policy timer records its current value to
  // recognise a later re-arm.
  armPolicyExpiryLocked(profileID, copy);
  // The profile and snapshot are captured by value because the callback runs long after the
  // caller's arguments are gone.
  leaseStop_ = schedule_(remaining, [this, generation, profile = std::string(profileID), copy] {
    expireLease(generation, profile, copy);
  });
}

void SnapshotNetworkActor::cancelLeaseTimersLocked() {
  policyLeaseSnapshot_.reset();
  policyLeaseProfile_.clear();
  // The stop function is cleared once used, so a later cancel does not call it again.
  if (policyExpiryStop_) {
    policyExpiryStop_();
    policyExpiryStop_ = nullptr;
  }
  // Raised even when nothing was armed, so a callback that already began
  // finds itself stale.
  ++leaseGeneration_;
  if (leaseStop_) {
    leaseStop_();
    leaseStop_ = nullptr;
  }
}

// Ends the lease together with the peer relay. armLeaseLocked uses the timer half alone, because
// it goes on to update and start the relay runtime for the new snapshot.
void SnapshotNetworkActor::cancelLeaseLocked() {
  stopPeerRelayLocked();
  cancelLeaseTimersLocked();
}

// The lease timer's callback, which takes the mutex itself. It does not raise the generation, so a
// duplicate firing passes this check and is stopped by the selection check in expireLeaseLocked
// instead.
void SnapshotNetworkActor::expireLease(std::uint64_t generation, const std::string& profileID,
                                       const SignedNetworkSnapshot& snapshot) {
  sync::MutexLock lock(mutex_);
  if (closed_ || generation != leaseGeneration_) return;
  leaseStop_ = nullptr;
  stopPeerRelayLocked();
  // A timer has no caller whose context could bound the work, so the clean-up gets a time limit of
  // its own.
  auto [ctx, cancel] = WithTimeout(Background(), kTimerCleanupLimit, now_);
  Error err = expireLeaseLocked(ctx, profileID, snapshot);
  cancel();
  if (err) offerError(Wrap(err, "expire signed network lease: %w"));
}

// Removes the tunnel first and changes the stored ownership only after that succeeded. If removal
// fails, the route rows and the ACTIVE snapshot stay, so a later operation still knows which
// routes it has to delete.
Error SnapshotNetworkActor::expireLeaseLocked(const Context& ctx, std::string_view profileID,
                                              const SignedNetworkSnapshot& snapshot) {
  auto selection = database_.DB.With(ctx, [&](Connection& conn) {
    return conn.QueryOne<std::optional<std::string>, std::optional<std::string>, std::optional<std::int64_t>>(
        "SELECT profile_id,room_id,config_version FROM active_profile WHERE singleton_id=1");
  });
  if (!selection) return Wrap(selection.error(), "read expiring active profile: %w");
  const auto& [profile, room, version] = *selection;
  // The sign is tested before the cast, as -1 would turn into the largest unsigned version. A null
  // version, which a completed expiry leaves behind, also ends here.
  if (!profile || !room || !version || *profile != profileID || *room != snapshot.RoomID || *version < 0 ||
      static_cast<std::uint64_t>(*version) != snapshot.ConfigVersion) {
    return {};  // the lease belongs to a selection that is gone
  }
  // Measurements run without the actor's mutex, so they have to be stopped before the routes they
  // use are removed.
  if (Error err = cancelMeasurementsLocked(ctx); err) {
    return Wrap(err, "stop peer measurement before lease expiry cleanup: %w");
  }
  auto routes = queryOwnedRoutes(ctx, profileID);
  if (!routes) return routes.error();
  if (Error err = driver_->Remove(ctx, *routes); err) {
    // Recorded whatever the caller's state; a failure to record it changes
    // nothing that a later operation would not write again.
    (void)database_.DB.With(WithoutCancel(ctx), [&](Connection& conn) -> Error {
      return conn.Exec("UPDATE active_profile SET phase='EXPIRY_FAILED',updated_at=? WHERE singleton_id=1 AND "
                       "profile_id=?",
                       nowMilli(), profileID);
    });
    return Wrap(err, "remove expired network routes: %w");
  }
  return database_.DB.With(ctx, [&](Connection& conn) -> Error {
    // One transaction for all three tables: ownership, snapshot state and selection change
    // together or not at all.
    return runNetworkTransaction(
        conn, "begin expired lease commit: %w", "commit expired lease cleanup: %w", [&](Tx& tx) -> Error {
          QB_CHECK(Wrap(tx.Exec("DELETE FROM route_ownership WHERE profile_id=?", profileID),
                        "delete expired route ownership: %w"));
          // Matches the exact revision and just the ACTIVE state, so another revision of the same
          // configuration keeps its own state.
          QB_CHECK(Wrap(tx.Exec("UPDATE network_snapshots SET apply_state='EXPIRED' WHERE profile_id=? AND "
                                "room_id=? AND config_version=? AND snapshot_revision=? AND schema_version=? AND "
                                "apply_state='ACTIVE'",
                                profileID, snapshot.RoomID, snapshot.ConfigVersion, snapshot.SnapshotRevision,
                                snapshot.SchemaVersion),
                        "expire active snapshot: %w"));
          return Wrap(tx.Exec("UPDATE active_profile SET config_version=NULL,phase='DISCONNECTED',"
                              "offline_deadline=NULL,updated_at=? WHERE singleton_id=1 AND profile_id=? AND room_id=?",
                              nowMilli(), profileID, snapshot.RoomID),
                      "disconnect expired active profile: %w");
        });
  });
}

// Compares an incoming snapshot with the newest one recorded for the profile and room, and refuses
// a step back. It reads only; the watermark is not moved here.
Error SnapshotNetworkActor::validateSnapshotWatermark(const Context& ctx, std::string_view profileID,
                                                      const SignedNetworkSnapshot& incoming) {
  auto payload = database_.DB.With(ctx, [&](Connection& conn) -> Result<std::optional<encoding::Bytes>> {
    // The highest schema comes first, so a schema 1 snapshot is measured against a schema 2
    // watermark when both are stored.
    auto rows = conn.Query(
        "SELECT payload FROM network_snapshot_watermarks WHERE profile_id=? AND room_id=? ORDER BY schema_version "
        "DESC LIMIT 1",
        profileID, incoming.RoomID);
    if (!rows) return Fail(rows.error());
    if (!QB_TRY(rows->Step())) return std::optional<encoding::Bytes>();
    return QB_TRY(rows->Column<encoding::Bytes>(0));
  });
  if (!payload) return Wrap(payload.error(), "read snapshot security watermark: %w");
  // No row at all means nothing has been recorded for this room yet, and the snapshot passes.
  if (!*payload) return {};
  // A payload that cannot be decoded is an error and not a missing watermark, otherwise a damaged
  // row would switch the check off.
  auto previous = unmarshalSignedNetworkSnapshot(**payload);
  if (!previous) return previous.error();
  // Content before progress: a reissue under the same version must be the
  // same configuration, whatever its revision.
  if (previous->SchemaVersion == incoming.SchemaVersion && previous->ConfigVersion == incoming.ConfigVersion &&
      previous->NetworkConfigHash != incoming.NetworkConfigHash) {
    return ErrSnapshotVersionContentMismatch;
  }
  QB_CHECK(validateSnapshotProgress(*previous, incoming));
  // An equal revision passes, so the same snapshot can be taken again. After revision 5, revision
  // 4 of the same schema is stale.
  if (previous->SchemaVersion == incoming.SchemaVersion && incoming.SnapshotRevision < previous->SnapshotRevision) {
    return ErrTransportPolicyStale;
  }
  return {};
}

// Plans one timer for the earliest active admission still to run out. Later admissions need none
// yet, because expireTransportPolicy calls this again after each firing.
void SnapshotNetworkActor::armPolicyExpiryLocked(std::string_view profileID, const SignedNetworkSnapshot& snapshot) {
  if (snapshot.SchemaVersion != 2) return;
  TransportPolicyDriver* policyDriver = roles_.transportPolicy;
  if (policyDriver == nullptr) return;
  const SnapshotTime policyNow = snapshot.policyTime(now_.Now());
  std::optional<SnapshotTime> earliest;
  for (const auto& admission : snapshot.PeerAdmissions) {
    // An admission that ends exactly now is skipped. Were it kept, the firing at its own expiry
    // would arm a timer with zero delay again and again.
    if (admission.State != "ACTIVE" || !admission.ExpiresAt || *admission.ExpiresAt <= policyNow) continue;
    if (!earliest || *admission.ExpiresAt < *earliest) earliest = admission.ExpiresAt;
  }
  if (!earliest) return;
  // Noted at arming, so that the callback can tell whether the engine has been reinstalled or
  // stopped in the meantime.
  const std::uint64_t engineGeneration = policyDriver->TransportGeneration();
  const std::uint64_t leaseGeneration = leaseGeneration_;
  // Both instants are on the policy clock, so the local clock's offset from the server does not
  // enter the delay.
  const Duration delay = clampToDuration(snapshotNanos(*earliest) - snapshotNanos(policyNow));
  policyExpiryStop_ = schedule_(delay, [this, profile = std::string(profileID), leaseGeneration, engineGeneration,
                                        copy = snapshot] {
    expireTransportPolicy(profile, leaseGeneration, engineGeneration, copy);
  });
}

// Replaces the policy timer alone; the lease timer, its deadline and its generation stay as they
// are.
void SnapshotNetworkActor::rearmPolicyExpiryLocked(std::string_view profileID, const SignedNetworkSnapshot& snapshot) {
  if (policyExpiryStop_) {
    policyExpiryStop_();
    policyExpiryStop_ = nullptr;
  }
  armPolicyExpiryLocked(profileID, snapshot);
}

void SnapshotNetworkActor::reportPolicyExpiryFailure(const Error& err) {
  offerError(Wrap(err, "expire relay transport policy: %w"));
}

// Hands the engine the same snapshot again once its policy time has passed an admission's expiry.
// Observers are paused around the update and started again after it, and then the next expiry is
// armed.
void SnapshotNetworkActor::expireTransportPolicy(const std::string& profileID, std::uint64_t leaseGeneration,
                                                 std::uint64_t engineGeneration,
                                                 const SignedNetworkSnapshot& snapshot) {
  sync::MutexLock lock(mutex_);
  if (closed_ || leaseGeneration != leaseGeneration_) return;
  policyExpiryStop_ = nullptr;
  TransportPolicyDriver* policyDriver = roles_.transportPolicy;
  // A full apply or a stop of the tunnel since arming: the engine no longer
  // runs what this timer was planned against.
  if (policyDriver == nullptr || policyDriver->TransportGeneration() != engineGeneration) return;
  auto [ctx, cancel] = WithTimeout(Background(), kTimerCleanupLimit, now_);
  if (Error err = pausePolicyObserversLocked(ctx); err) {
    cancel();
    reportPolicyExpiryFailure(err);
    return;
  }
  if (Error err = policyDriver->UpdateTransportPolicy(ctx, profileID, snapshot, engineGeneration); err) {
    // An engine that refused the update may still use the admission that ran out, so the whole
    // lease ends now. The clean-up is cut loose from the timer's limit, which the failed update
    // may have used up.
    Error expired = expireLeaseLocked(WithoutCancel(ctx), profileID, snapshot);
    // Stops the lease timer too, as the lease it was set for has just been ended.
    cancelLeaseLocked();
    cancel();
    reportPolicyExpiryFailure(Join(err, expired));
    return;
  }
  auto routes = queryOwnedRoutes(ctx, profileID);
  cancel();
  if (!routes) {
    reportPolicyExpiryFailure(routes.error());
    return;
  }
  startRelayRuntimeLocked(profileID, snapshot);
  startPathTelemetryLocked(profileID, snapshot);
  startMeasurementsLocked(snapshot, *routes);
  armPolicyExpiryLocked(profileID, snapshot);
}

// Stops at the first step that fails and returns its error, so the caller does not touch the
// engine while an observer may still be running.
Error SnapshotNetworkActor::pausePolicyObserversLocked(const Context& ctx) {
  QB_CHECK(drainPathTelemetryLocked(ctx));
  QB_CHECK(drainRelayRuntimeLocked(ctx));
  return cancelMeasurementWorkerLocked(ctx, false);
}

// Moves a running tunnel to the incoming policy without a new apply: pause the observers, update
// the engine, commit, then re-arm the lease. The commit comes after the update, so the store does
// not name a policy the engine refused.
Error SnapshotNetworkActor::synchronizeTransportPolicyLocked(const Context& ctx, std::string_view profileID,
                                                             Time start, const SignedNetworkSnapshot& current,
                                                             const SignedNetworkSnapshot& incoming,
                                                             const SnapshotBundle& bundle,
                                                             TransportPolicyDriver& policyDriver) {
  // Read before anything is paused; a failure here leaves the observers and the engine as they
  // were.
  auto routes = queryOwnedRoutes(ctx, profileID);
  if (!routes) return routes.error();
  QB_CHECK(pausePolicyObserversLocked(ctx));
  const std::uint64_t generation = policyDriver.TransportGeneration();
  if (Error err = policyDriver.UpdateTransportPolicy(ctx, profileID, incoming, generation); err) {
    // The engine may now run neither snapshot's policy exactly: the current
    // one is no longer restorable.
    policyUncommitted_ = true;
    // The observers were paused for the update, so they are started again for the snapshot whose
    // lease still runs.
    startRelayRuntimeLocked(profileID, current);
    startPathTelemetryLocked(profileID, current);
    startMeasurementsLocked(current, *routes);
    return err;
  }
  // The engine already runs the incoming policy but the store does not say so. Rather than keep a
  // tunnel that the records do not describe, this stops it and records the profile as
  // disconnected.
  if (Error commitErr = commitLeaseRefresh(ctx, profileID, incoming); commitErr) {
    auto [cleanupCtx, cancel] = WithTimeout(WithoutCancel(ctx), kTimerCleanupLimit, now_);
    // Both calls are arguments of Join, so the tunnel is removed even when stopping the
    // measurements fails.
    Error cleanupErr = Join(cancelMeasurementsLocked(cleanupCtx), driver_->Remove(cleanupCtx, *routes));
    cancel();
    Error rollbackErr =
        persistRollback(WithoutCancel(ctx), profileID, profileID, &current, false, incoming, {}, kPhaseDisconnected);
    cancelLeaseLocked();
    return Join(commitErr, cleanupErr, rollbackErr);
  }
  // The time since the fetch began is taken at this point, so the update and the commit count
  // against the lease. Arming also clears policyUncommitted_ and starts the relay runtime and path
  // telemetry, which leaves just the measurements to start.
  armLeaseLocked(profileID,
                 remainingLeaseUntil(bundle.Snapshot.ExpiresAt, bundle.ServerTime, SaturatingSub(now_.Now(), start)),
                 incoming);
  startMeasurementsLocked(incoming, *routes);
  return {};
}

}  // namespace qb::desktop::service
