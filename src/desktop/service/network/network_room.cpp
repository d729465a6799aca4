// Room switches (preflight and commit with rollback), disconnects, the
// foreground user's ownership of the selection, and identity revocation.
#include "base/encoding/ascii.h"
#include "desktop/service/network/network_actor.h"
#include "desktop/service/network/network_transaction.h"
#include "desktop/service/network/owned_routes.h"
#include "desktop/service/networksnapshot/network_snapshot_policy.h"
#include "desktop/storage/store.h"

namespace qb::desktop::service {

namespace {

using sqlite::Connection;
using sqlite::Tx;

// Returned when the disconnect's update does not hit exactly the one singleton row.
const Error errDisconnectRowCount = Error::New("disconnect active profile affected an unexpected row count");

}  // namespace

// Fetches and verifies the room's snapshot without taking the actor's mutex, so a slow server does
// not block the methods that need it. The result is only a proposal: CommitRoom checks the caller,
// the watermark and the lease again under the lock.
Result<PreparedRoomSwitch> SnapshotNetworkActor::PreflightRoom(const Context& ctx, std::string_view roomID,
                                                              std::uint64_t expectedConfigVersion,
                                                              const DeviceIdentity& identity) {
  if (!validCanonicalUUID(roomID) || expectedConfigVersion == 0) return Fail(ErrRoomActivationInputs);
  // Read before the fetch, so the time spent on the request later counts against the lease instead
  // of extending it.
  const Time startedAt = now_.Now();
  SnapshotBundle bundle;
  bool pinned = false;
  if (versionedFetcher_ != nullptr) {
    VersionedSnapshotFetch fetched = versionedFetcher_->FetchAtVersion(ctx, identity, roomID, expectedConfigVersion);
    if (fetched.Err) return Fail(Wrap(fetched.Err, "preflight room network snapshot: %w"));
    bundle = std::move(fetched.Bundle);
    // An exact fetch already answers for the requested version; otherwise the version is compared
    // below, after the bundle has been verified.
    pinned = fetched.Exact;
  } else {
    auto fetched = fetcher_->Fetch(ctx, identity, roomID);
    if (!fetched) return Fail(Wrap(fetched.error(), "preflight room network snapshot: %w"));
    bundle = std::move(*fetched);
  }
  if (Error err = VerifySnapshotBundle(bundle, rootPublicKey_, identity, roomID); err) return Fail(err);
  if (!pinned && bundle.Snapshot.ConfigVersion != expectedConfigVersion) return Fail(ErrActiveProfileChanged);
  return PreparedRoomSwitch{.Identity = identity, .Bundle = std::move(bundle), .StartedAt = startedAt};
}

// Works in three stages under the mutex: checks that leave the running network alone, then the
// apply, health check and commit, then a rollback if any of those three fails. The order matters
// because the lease and measurements are stopped only after the checks have passed.
Error SnapshotNetworkActor::CommitRoom(const Context& ctx, std::string_view callerSID,
                                       const PreparedRoomSwitch& prepared) {
  const std::string_view caller = trimmedSID(callerSID);
  const std::string& profile = prepared.Identity.ProfileID;
  if (caller.empty() || profile.empty() || prepared.Bundle.Snapshot.RoomID.empty()) return ErrRoomActivationInputs;
  sync::MutexLock lock(mutex_);
  // An empty caller was refused above, so while no foreground user is set nobody can commit.
  if (closed_ || !encoding::EqualFoldASCII(trimmedSID(foregroundSID_), caller)) return ErrIdentityAuthorization;

  const SnapshotBundle& bundle = prepared.Bundle;
  SignedNetworkSnapshot incoming = bundle.Snapshot;
  incoming.policyServerTime = httpDateBounds(bundle.ServerTime).second;
  // The local time belonging to the server's date is the start of the preflight, not the present,
  // which may be much later if the mutex was busy.
  incoming.policyReceivedAt = prepared.StartedAt;
  QB_CHECK(validateSnapshotWatermark(ctx, profile, incoming));

  auto active = readActiveSnapshot(ctx);
  if (!active) return active.error();
  // A selection whose snapshot is gone (a cold start, an expiry) keeps its
  // row through a rollback, so the next resynchronisation can bring it back.
  const bool selectionWithoutSnapshot = !active->profileID.empty() && !active->snapshot;
  std::optional<SignedNetworkSnapshot> previous;
  if (active->snapshot) {
    previous = restoreSnapshotPolicyClock(bundle.ServerTime, prepared.StartedAt, std::move(*active->snapshot));
  }
  const std::string previousProfile = active->profileID;

  // The same room and version at a revision not newer than the applied one:
  // nothing to do while the network is healthy, and otherwise the applied
  // row itself is applied again. It is never stored again as pending nor
  // marked rolled back, so the selection keeps its ACTIVE row.
  bool reapply = false;
  // With version 7, revision 3 applied, an incoming 7/3 or 7/2 enters this branch, while 7/4 or a
  // different version takes the normal path.
  if (previous && previousProfile == profile && previous->RoomID == incoming.RoomID &&
      previous->ConfigVersion == incoming.ConfigVersion && previous->SnapshotRevision >= incoming.SnapshotRevision) {
    auto routes = queryOwnedRoutes(ctx, std::nullopt);
    if (!routes) return routes.error();
    Error health = driver_->HealthCheck(ctx, *previous, *routes);
    if (!health) return {};  // already active and healthy
    // A cancelled context can make the health check fail by itself, and that must not count as an
    // unhealthy network worth applying again.
    if (ctx.Err()) return ctx.Err();
    reapply = true;
  }
  // Everything below uses this reference, so apply, health check, commit and lease all concern the
  // same snapshot.
  const SignedNetworkSnapshot& target = reapply ? *previous : incoming;

  // For a new snapshot the time since the preflight began is taken off, so waiting for the mutex
  // uses up lease time too.
  const Duration leaseLeft =
      reapply ? remainingRestoreLease(prepared.StartedAt, *previous, bundle)
              : remainingLeaseUntil(incoming.ExpiresAt, bundle.ServerTime, SaturatingSub(now_.Now(), prepared.StartedAt));
  // Exactly zero counts as expired. The check comes before the pending row is written, so an
  // expired preflight leaves no row behind.
  if (leaseLeft <= Duration::zero()) {
    return Errorf("%w: room snapshot lease expired during preflight", ErrSnapshotInvalid);
  }
  if (!reapply) QB_CHECK(persistPending(ctx, profile, incoming));
  auto previousRoutes = queryOwnedRoutes(ctx, std::nullopt);
  if (!previousRoutes) return previousRoutes.error();
  if (Error err = cancelMeasurementsLocked(ctx); err) {
    return Wrap(err, "stop peer measurement before room commit: %w");
  }
  // The failures above return while the old lease is still armed. From here on, every exit either
  // arms a lease again or ends without one.
  cancelLeaseLocked();

  // Stays empty when Apply itself fails and is filled when the health check or the commit fails,
  // which tells the rollback what the new snapshot put in place.
  std::vector<OwnedRoute> appliedRoutes;
  Error failure;
  if (auto applied = driver_->Apply(ctx, profile, target, *previousRoutes); !applied) {
    failure = Wrap(applied.error(), "apply switched room snapshot: %w");
  } else {
    appliedRoutes = std::move(*applied);
    if (Error err = driver_->HealthCheck(ctx, target, appliedRoutes); err) {
      failure = Wrap(err, "apply switched room snapshot: %w");
    } else if (Error commit = commitActive(ctx, profile, appliedRoutes, target); commit) {
      // The engine already runs the new snapshot at this point, so a failed commit must be rolled
      // back just like a failed apply.
      failure = commit;
    }
  }
  if (!failure) {
    armLeaseLocked(profile, leaseLeft, target);
    startMeasurementsLocked(target, appliedRoutes, prepared.CorrelationID);
    return {};
  }

  // Rollback: put the previous network back when it still has a lease and
  // is known to match the engine, else take everything down.
  const Context cleanup = WithoutCancel(ctx);
  std::optional<Duration> restoreLease;
  if (previous && !policyUncommitted_) {
    const Duration left = remainingRestoreLease(prepared.StartedAt, *previous, bundle);
    if (left > Duration::zero()) restoreLease = left;
  }
  // Null asks for removal instead of a restore. Otherwise it points into previous, which must stay
  // in place until the rollback has been stored.
  const SignedNetworkSnapshot* restoreTarget = restoreLease ? &*previous : nullptr;
  // The cleanup context ignores the caller's cancellation, since a request cancelled halfway would
  // otherwise stop the rollback as well.
  auto [restoredRoutes, restoreErr] =
      restoreOrRemoveLocked(cleanup, previousProfile, restoreTarget, *previousRoutes, appliedRoutes);
  // Changes to restored only when there was a target and the restore reported no error; a failed
  // restore is recorded as disconnected.
  std::string_view phase = kPhaseDisconnected;
  if (restoreTarget != nullptr && !restoreErr) {
    armLeaseLocked(previousProfile, *restoreLease, *restoreTarget);
    startMeasurementsLocked(*restoreTarget, restoredRoutes);
    phase = kPhaseRestored;
  }
  // Runs even after a failed restore, so that the store gets the phase really reached. The last
  // argument tells it whether a pending row was written for this attempt.
  Error persistErr = persistRollback(cleanup, profile, previousProfile, restoreTarget, selectionWithoutSnapshot,
                                     target, restoredRoutes, phase, !reapply);
  if (phase == kPhaseDisconnected) cancelLeaseLocked();
  // The original failure is part of the result, so a successful restore still reports that the
  // switch did not happen.
  return Join(failure, restoreErr, persistErr);
}

// Returns a copy, so it outlives cancelLeaseLocked and must be taken before that call. It is empty
// when no lease is armed.
std::optional<SnapshotNetworkActor::armedLease> SnapshotNetworkActor::armedLeaseLocked() const {
  if (!policyLeaseSnapshot_) return std::nullopt;
  return armedLease{.profileID = policyLeaseProfile_, .snapshot = *policyLeaseSnapshot_, .deadline = leaseDeadline_};
}

void SnapshotNetworkActor::rearmAppliedLeaseLocked(const std::optional<armedLease>& lease,
                                                   const std::vector<OwnedRoute>& routes) {
  if (!lease) return;
  // The saved deadline is a point in time, so only the rest is armed: with a deadline of 12:10 and
  // a clock at 12:04, six minutes remain. A failed removal therefore never lengthens a lease.
  armLeaseLocked(lease->profileID, SaturatingSub(lease->deadline, now_.Now()), lease->snapshot);
  startMeasurementsLocked(lease->snapshot, routes);
}

// Expects the mutex to be held. A profile that is not the selected one, or an empty selection,
// counts as success and changes nothing. The phase decides whether the selection is cleared or
// kept.
Error SnapshotNetworkActor::disconnectProfileLocked(const Context& ctx, std::string_view profileID,
                                                    std::string_view phase) {
  auto selected = database_.DB.With(ctx, [&](Connection& conn) {
    return conn.QueryOne<std::optional<std::string>>("SELECT profile_id FROM active_profile WHERE singleton_id=1");
  });
  if (!selected) return Wrap(selected.error(), "read active profile for disconnect: %w");
  if (!*selected || **selected != profileID) return {};
  if (Error err = cancelMeasurementsLocked(ctx); err) {
    return Wrap(err, "stop peer measurement before room disconnect: %w");
  }
  const std::optional<armedLease> lease = armedLeaseLocked();
  cancelLeaseLocked();
  auto routes = queryOwnedRoutes(ctx, std::nullopt);
  if (!routes) return routes.error();
  if (Error err = driver_->Remove(ctx, *routes); err) {
    // Nothing was taken down: the applied snapshot keeps running under its
    // lease.
    rearmAppliedLeaseLocked(lease, *routes);
    return Wrap(err, "remove disconnected room routes: %w");
  }
  // The store is changed only after the driver has removed the routes, so a failed removal leaves
  // rows that still describe the running network.
  return database_.DB.With(ctx, [&](Connection& conn) -> Error {
    return runNetworkTransaction(conn, "begin room disconnect: %w", "", [&](Tx& tx) -> Error {
      // Has no profile condition: the ownership rows of all profiles go, unlike in RevokeIdentity.
      QB_CHECK(tx.Exec("DELETE FROM route_ownership"));
      QB_CHECK(tx.Exec("UPDATE network_snapshots SET apply_state='PREVIOUS' WHERE apply_state='ACTIVE'"));
      Error updated;
      if (phase == kPhaseForegroundRevoked) {
        // The selection stays for the owner's return.
        updated = tx.Exec("UPDATE active_profile SET phase=?,offline_deadline=NULL,updated_at=? WHERE singleton_id=1",
                          phase, nowMilli());
      } else {
        updated = tx.Exec("UPDATE active_profile SET profile_id=NULL,room_id=NULL,config_version=NULL,phase=?,"
                          "offline_deadline=NULL,updated_at=? WHERE singleton_id=1",
                          phase, nowMilli());
      }
      QB_CHECK(updated);
      // SQLite counts the rows of the latest change only, so this must directly follow the update
      // of active_profile.
      if (tx.Conn().Changes() != 1) return errDisconnectRowCount;
      return {};
    });
  });
}

Error SnapshotNetworkActor::DisconnectRoom(const Context& ctx, std::string_view profileID) {
  sync::MutexLock lock(mutex_);
  return disconnectProfileLocked(ctx, profileID, kPhaseDisconnected);
}

// Returns the profile whose network was disconnected, or an empty string when nothing was selected
// or the new user owns the selection.
Result<std::string> SnapshotNetworkActor::ForegroundSIDChanged(const Context& ctx, const std::string& sid) {
  sync::MutexLock lock(mutex_);
  // Stored before the query, so even if the rest fails CommitRoom already measures callers against
  // the new user.
  foregroundSID_ = std::string(trimmedSID(sid));
  auto owner = database_.DB.With(ctx, [&](Connection& conn) {
    // The left join keeps the selection's row when its identity is missing. The digest is then
    // null, the selection counts as not owned, and it is disconnected.
    return conn.QueryOne<std::optional<std::string>, std::optional<encoding::Bytes>>(
        "SELECT a.profile_id,d.sid_digest FROM active_profile a LEFT JOIN device_identities d ON "
        "d.profile_id=a.profile_id WHERE a.singleton_id=1");
  });
  if (!owner) return Fail(Wrap(owner.error(), "read foreground network owner: %w"));
  const auto& [profile, digest] = *owner;
  if (!profile) return std::string();
  bool owned = false;
  // The length is checked first because std::equal gets no end for the stored digest and would
  // read past a shorter one.
  if (!foregroundSID_.empty() && digest && digest->size() == 32) {
    const auto mine = sidDigest(foregroundSID_);
    owned = std::equal(mine.begin(), mine.end(), digest->begin());
  }
  if (owned) return std::string();
  if (Error err = disconnectProfileLocked(ctx, *profile, kPhaseForegroundRevoked); err) return Fail(err);
  return *profile;
}

Error SnapshotNetworkActor::RevokeIdentity(const Context& ctx, const DeviceIdentity& identity) {
  sync::MutexLock lock(mutex_);
  auto selected = database_.DB.With(ctx, [&](Connection& conn) {
    return conn.QueryOne<std::optional<std::string>>("SELECT profile_id FROM active_profile WHERE singleton_id=1");
  });
  if (!selected) return Wrap(selected.error(), "read active profile for identity revoke: %w");
  // Another profile's network runs on: only the revoked profile's lease and
  // measurement stop.
  const bool revokedIsSelected = (*selected && **selected == identity.ProfileID) ||
                                 (policyLeaseSnapshot_ && policyLeaseProfile_ == identity.ProfileID);
  // Stays empty when another profile is running, which makes the rearm after a failed removal do
  // nothing.
  std::optional<armedLease> lease;
  if (revokedIsSelected) {
    if (Error err = cancelMeasurementsLocked(ctx); err) {
      return Wrap(err, "stop peer measurement before identity revoke: %w");
    }
    lease = armedLeaseLocked();
    cancelLeaseLocked();
  }
  // Asks for this profile's routes only, so the removal below does not touch another profile's.
  auto routes = queryOwnedRoutes(ctx, identity.ProfileID);
  if (!routes) return routes.error();
  if (Error err = driver_->Remove(ctx, *routes); err) {
    rearmAppliedLeaseLocked(lease, *routes);
    return Wrap(err, "remove revoked identity routes: %w");
  }
  QB_CHECK(database_.DB.With(ctx, [&](Connection& conn) -> Error {
    return runNetworkTransaction(conn, "begin identity network revoke: %w", "", [&](Tx& tx) -> Error {
      QB_CHECK(Wrap(tx.Exec("DELETE FROM route_ownership WHERE profile_id=?", identity.ProfileID),
                    "delete revoked route ownership: %w"));
      // The profile condition may match no row, which is fine here: a revoked identity need not be
      // the selected one, so the changed rows are not counted.
      return Wrap(tx.Exec("UPDATE active_profile SET profile_id=NULL,room_id=NULL,config_version=NULL,"
                          "phase='DISCONNECTED',offline_deadline=NULL,updated_at=? WHERE singleton_id=1 AND "
                          "profile_id=?",
                          nowMilli(), identity.ProfileID),
                  "clear revoked active profile: %w");
    });
  }));
  // Comes after the transaction, so a revoke that failed earlier leaves the gate's state for this
  // profile as it was.
  manualGate_->forgetProfile(identity.ProfileID);
  return {};
}

}  // namespace qb::desktop::service
