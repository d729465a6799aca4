// Synchronisation of the selected room with its newest signed snapshot, and
// the persistence of each of its steps.
#include <map>

#include "base/crypto/sha256.h"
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

constexpr std::string_view kRetireActiveSnapshots =
    "UPDATE network_snapshots SET apply_state='PREVIOUS' WHERE apply_state='ACTIVE'";
constexpr std::string_view kActivateSnapshot =
    "UPDATE network_snapshots SET apply_state='ACTIVE' WHERE profile_id=? AND room_id=? AND config_version=? AND "
    "snapshot_revision=? AND schema_version=?";
constexpr std::string_view kInsertOwnedRoute =
    "INSERT INTO route_ownership(route_id,profile_id,room_id,destination,next_hop,interface_luid,metric,created_at) "
    "VALUES(?,?,?,?,?,?,?,?)";

sqlite::Param nextHopParam(const OwnedRoute& route) {
  if (route.NextHop.empty()) return sqlite::Param(nullptr);
  return sqlite::Param(route.NextHop);
}

Error insertOwnedRoutes(Tx& tx, std::string_view profileID, std::string_view roomID,
                        const std::vector<OwnedRoute>& routes, const Clock& clock) {
  for (const auto& route : routes) {
    QB_CHECK(tx.Exec(kInsertOwnedRoute, route.RouteID, profileID, roomID, route.Destination, nextHopParam(route),
                     route.InterfaceLUID, route.Metric, UnixMilli(clock.Now())));
  }
  return {};
}

// Records a committed snapshot as the newest of its profile, room and
// schema, in the caller's transaction. Only ever moves forward, because the
// watermark check passed before every commit.
Error persistSnapshotWatermark(Tx& tx, std::string_view profileID, const SignedNetworkSnapshot& snapshot) {
  return tx.Exec(
      "INSERT INTO network_snapshot_watermarks(profile_id,room_id,schema_version,config_version,snapshot_revision,"
      "payload) VALUES(?,?,?,?,?,?)\n ON CONFLICT(profile_id,room_id,schema_version) DO UPDATE SET "
      "config_version=excluded.config_version,snapshot_revision=excluded.snapshot_revision,payload=excluded.payload",
      profileID, snapshot.RoomID, snapshot.SchemaVersion, snapshot.ConfigVersion, snapshot.SnapshotRevision,
      snapshot.Payload);
}

}  // namespace

Result<SnapshotNetworkActor::preparedSnapshot> SnapshotNetworkActor::prepareSynchronization(
    const Context& ctx, std::string_view roomID, const DeviceIdentity& identity) {
  const Time start = now_.Now();
  auto bundle = fetcher_->Fetch(ctx, identity, roomID);
  if (!bundle) return Fail(Wrap(bundle.error(), "download full network snapshot: %w"));
  if (Error err = VerifySnapshotBundle(*bundle, rootPublicKey_, identity, roomID); err) return Fail(err);
  return preparedSnapshot{.start = start, .bundle = std::move(*bundle)};
}

Error SnapshotNetworkActor::waitSnapshotJitter(const Context& ctx) {
  if (!snapshotJitter_) return {};
  const Duration delay = snapshotJitter_();
  if (delay <= Duration::zero()) return {};
  Timer timer = now_.NewTimer(delay);
  Error result;
  chan::Select(TimerCase(timer), DoneCase(ctx, [&] { result = Cause(ctx); }));
  return result;
}

Error SnapshotNetworkActor::synchronizePreparedLocked(const Context& ctx, std::string_view roomID, Time start,
                                                      const DeviceIdentity& identity, const SnapshotBundle& bundle) {
  const std::string& profile = identity.ProfileID;
  auto current = readCurrentSnapshot(ctx, profile, roomID);
  if (!current) return current.error();

  SignedNetworkSnapshot incoming = bundle.Snapshot;
  incoming.policyServerTime = httpDateBounds(bundle.ServerTime).second;
  incoming.policyReceivedAt = start;
  if (*current) *current = restoreSnapshotPolicyClock(bundle.ServerTime, start, std::move(**current));

  QB_CHECK(validateSnapshotWatermark(ctx, profile, incoming));
  if (remainingLeaseUntil(incoming.ExpiresAt, bundle.ServerTime, SaturatingSub(now_.Now(), start)) <= Duration::zero()) {
    return Errorf("%w: snapshot lease expired during synchronization", ErrSnapshotInvalid);
  }

  if (*current) {
    const SignedNetworkSnapshot& cur = **current;
    QB_CHECK(validateSnapshotProgress(cur, incoming));
    const bool sameSchema = cur.SchemaVersion == incoming.SchemaVersion;
    if (sameSchema && cur.ConfigVersion == incoming.ConfigVersion && cur.NetworkConfigHash != incoming.NetworkConfigHash) {
      return ErrSnapshotVersionContentMismatch;
    }
    if (sameSchema && (cur.ConfigVersion > incoming.ConfigVersion || cur.SnapshotRevision >= incoming.SnapshotRevision)) {
      return {};  // not newer than what is applied
    }
    // A game host's authorisation and credentials never move back.
    std::map<std::string, const SnapshotGameHost*> hosts;
    for (const auto& host : cur.GameHosts) hosts[host.HostID] = &host;
    for (const auto& host : incoming.GameHosts) {
      auto found = hosts.find(host.HostID);
      if (found == hosts.end()) continue;
      if (host.AuthorizationRevision < found->second->AuthorizationRevision ||
          host.CredentialEpoch < found->second->CredentialEpoch) {
        return ErrSnapshotInvalid;
      }
    }
  }

  QB_CHECK(persistPending(ctx, profile, incoming));

  if (*current && sameTunnelDataPlaneAuthorization(**current, incoming)) {
    if (roles_.transportPolicy != nullptr) {
      return synchronizeTransportPolicyLocked(ctx, profile, start, **current, incoming, bundle,
                                              *roles_.transportPolicy);
    }
  }

  const bool fullApply = !*current || (*current)->SchemaVersion != incoming.SchemaVersion ||
                         (*current)->ConfigVersion != incoming.ConfigVersion;
  if (!fullApply) {
    // A newer revision of the applied configuration: only the lease moves.
    QB_CHECK(commitLeaseRefresh(ctx, profile, incoming));
    armLeaseLocked(profile, remainingLeaseUntil(incoming.ExpiresAt, bundle.ServerTime, SaturatingSub(now_.Now(), start)),
                   incoming);
    return {};
  }

  auto previousRoutes = queryOwnedRoutes(ctx, profile);
  if (!previousRoutes) return previousRoutes.error();
  if (Error err = cancelMeasurementsLocked(ctx); err) {
    return Wrap(err, "stop peer measurement before snapshot synchronization: %w");
  }
  std::vector<OwnedRoute> appliedRoutes;
  Error applyErr;
  std::string_view stage;
  if (auto applied = driver_->Apply(ctx, profile, incoming, *previousRoutes); !applied) {
    applyErr = applied.error();
    stage = "driver_apply";
  } else {
    appliedRoutes = std::move(*applied);
    if (Error err = driver_->HealthCheck(ctx, incoming, appliedRoutes); err) {
      applyErr = err;
      stage = "driver_health_check";
    }
  }
  if (applyErr) {
    return rollbackFailedApplyLocked(ctx, profile, start, *current, incoming, bundle, *previousRoutes, appliedRoutes,
                                     applyErr, stage);
  }
  if (Error err = commitActive(ctx, profile, appliedRoutes, incoming); err) {
    return rollbackFailedCommitLocked(ctx, profile, start, *current, incoming, bundle, *previousRoutes, appliedRoutes,
                                      err);
  }
  armLeaseLocked(profile, remainingLeaseUntil(incoming.ExpiresAt, bundle.ServerTime, SaturatingSub(now_.Now(), start)),
                 incoming);
  startMeasurementsLocked(incoming, appliedRoutes);
  return {};
}

std::optional<std::pair<SignedNetworkSnapshot, Duration>> SnapshotNetworkActor::restoreTargetLocked(
    Time start, const std::optional<SignedNetworkSnapshot>& current, const SnapshotBundle& bundle) const {
  // After a failed in-place policy update the engine may no longer match
  // the leased snapshot, so it is not put back.
  if (!current || policyUncommitted_) return std::nullopt;
  const Duration lease = remainingRestoreLease(start, *current, bundle);
  if (lease <= Duration::zero()) return std::nullopt;
  return std::make_pair(*current, lease);
}

SnapshotNetworkActor::restoreOutcome SnapshotNetworkActor::restoreOrRemoveLocked(
    const Context& cleanup, std::string_view profileID, const SignedNetworkSnapshot* target,
    const std::vector<OwnedRoute>& previousRoutes, const std::vector<OwnedRoute>& appliedRoutes) {
  auto restored = driver_->Restore(cleanup, profileID, target, previousRoutes, appliedRoutes);
  if (restored) return {.routes = std::move(*restored)};
  // Nothing is known to be installed any more: every route involved goes.
  std::vector<OwnedRoute> involved = previousRoutes;
  involved.insert(involved.end(), appliedRoutes.begin(), appliedRoutes.end());
  return {.err = Join(restored.error(), driver_->Remove(cleanup, involved))};
}

Error SnapshotNetworkActor::rollbackFailedApplyLocked(const Context& ctx, std::string_view profileID, Time start,
                                                      const std::optional<SignedNetworkSnapshot>& current,
                                                      const SignedNetworkSnapshot& incoming,
                                                      const SnapshotBundle& bundle,
                                                      const std::vector<OwnedRoute>& previousRoutes,
                                                      const std::vector<OwnedRoute>& appliedRoutes,
                                                      const Error& applyErr, std::string_view stage) {
  // The driver has been changed: nothing the caller does may interrupt
  // putting it and the database back in step.
  const Context cleanup = WithoutCancel(ctx);
  auto target = restoreTargetLocked(start, current, bundle);
  const SignedNetworkSnapshot* targetSnapshot = target ? &target->first : nullptr;
  auto [restoredRoutes, restoreErr] =
      restoreOrRemoveLocked(cleanup, profileID, targetSnapshot, previousRoutes, appliedRoutes);
  const std::string_view phase = target && !restoreErr ? kPhaseRestored : kPhaseDisconnected;
  Error persistErr = persistRollback(cleanup, profileID, profileID, targetSnapshot, !current.has_value(), incoming,
                                     restoredRoutes, phase);
  logger_.Warn("网络快照应用失败，已执行回滚",
               {{"component", "windows_service"},
                {"event_name", "network_snapshot_apply_rollback"},
                {"stage", stage},
                {"config_version", incoming.ConfigVersion},
                {"rollback_state", phase},
                {"context_canceled", Is(applyErr, ErrCanceled)},
                {"context_deadline_exceeded", Is(applyErr, ErrDeadlineExceeded)},
                {"restore_failed", static_cast<bool>(restoreErr)}});
  if (phase == kPhaseDisconnected) {
    cancelLeaseLocked();
  } else {
    // The lease of the current snapshot was never cancelled; its observers
    // were paused for the apply and start again on the restored routes.
    rearmPolicyExpiryLocked(profileID, *current);
    startRelayRuntimeLocked(profileID, *current);
    startPathTelemetryLocked(profileID, *current);
    startMeasurementsLocked(*current, restoredRoutes);
  }
  return Join(Wrap(applyErr, "apply network snapshot: %w"), restoreErr, persistErr);
}

Error SnapshotNetworkActor::rollbackFailedCommitLocked(const Context& ctx, std::string_view profileID, Time start,
                                                       const std::optional<SignedNetworkSnapshot>& current,
                                                       const SignedNetworkSnapshot& incoming,
                                                       const SnapshotBundle& bundle,
                                                       const std::vector<OwnedRoute>& previousRoutes,
                                                       const std::vector<OwnedRoute>& appliedRoutes,
                                                       const Error& commitErr) {
  const Context cleanup = WithoutCancel(ctx);
  auto target = restoreTargetLocked(start, current, bundle);
  const SignedNetworkSnapshot* targetSnapshot = target ? &target->first : nullptr;
  auto [restoredRoutes, restoreErr] =
      restoreOrRemoveLocked(cleanup, profileID, targetSnapshot, previousRoutes, appliedRoutes);
  std::string_view phase = kPhaseDisconnected;
  if (target && !restoreErr) {
    armLeaseLocked(profileID, target->second, target->first);
    startMeasurementsLocked(target->first, restoredRoutes);
    phase = kPhaseRestored;
  }
  Error persistErr = persistRollback(cleanup, profileID, profileID, targetSnapshot, !current.has_value(), incoming,
                                     restoredRoutes, phase);
  if (phase == kPhaseDisconnected) cancelLeaseLocked();
  return Join(commitErr, restoreErr, persistErr);
}

Error SnapshotNetworkActor::persistPending(const Context& ctx, std::string_view profileID,
                                           const SignedNetworkSnapshot& snapshot) {
  auto digest = crypto::Sha256Sum(snapshot.Payload);
  const encoding::Bytes sha256(digest.begin(), digest.end());
  const std::int64_t receivedAt = nowMilli();
  Error err = database_.DB.With(ctx, [&](Connection& conn) -> Error {
    return conn.Exec(
        "INSERT INTO network_snapshots(profile_id,room_id,snapshot_id,config_version,snapshot_revision,"
        "network_config_hash,received_at,issued_at,valid_from,expires_at,signing_key_id,payload,signature,sha256,"
        "apply_state,schema_version) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,'PERSIST_PENDING',?) "
        "ON CONFLICT(profile_id,room_id,schema_version,config_version,snapshot_revision) DO UPDATE SET "
        "snapshot_id=excluded.snapshot_id,network_config_hash=excluded.network_config_hash,"
        "received_at=excluded.received_at,issued_at=excluded.issued_at,valid_from=excluded.valid_from,"
        "expires_at=excluded.expires_at,signing_key_id=excluded.signing_key_id,payload=excluded.payload,"
        "signature=excluded.signature,sha256=excluded.sha256,apply_state='PERSIST_PENDING'",
        profileID, snapshot.RoomID, snapshot.SnapshotID, snapshot.ConfigVersion, snapshot.SnapshotRevision,
        snapshot.NetworkConfigHash, receivedAt, SnapshotUnixMilli(snapshot.IssuedAt),
        SnapshotUnixMilli(snapshot.ValidFrom), SnapshotUnixMilli(snapshot.ExpiresAt), snapshot.SigningKeyID,
        snapshot.Payload, snapshot.Signature, sha256, snapshot.SchemaVersion);
  });
  return Wrap(err, "persist pending network snapshot: %w");
}

Error SnapshotNetworkActor::commitActive(const Context& ctx, std::string_view profileID,
                                         const std::vector<OwnedRoute>& routes,
                                         const SignedNetworkSnapshot& snapshot) {
  return database_.DB.With(ctx, [&](Connection& conn) -> Error {
    return runNetworkTransaction(
        conn, "begin active snapshot commit: %w", "commit active network snapshot: %w", [&](Tx& tx) -> Error {
          QB_CHECK(tx.Exec(kRetireActiveSnapshots));
          QB_CHECK(tx.Exec(kActivateSnapshot, profileID, snapshot.RoomID, snapshot.ConfigVersion,
                           snapshot.SnapshotRevision, snapshot.SchemaVersion));
          QB_CHECK(tx.Exec("DELETE FROM route_ownership"));
          QB_CHECK(insertOwnedRoutes(tx, profileID, snapshot.RoomID, routes, now_));
          QB_CHECK(tx.Exec("UPDATE active_profile SET profile_id=?,room_id=?,config_version=?,phase='ACTIVE',"
                           "offline_deadline=?,updated_at=? WHERE singleton_id=1",
                           profileID, snapshot.RoomID, snapshot.ConfigVersion, SnapshotUnixMilli(snapshot.ExpiresAt),
                           nowMilli()));
          return persistSnapshotWatermark(tx, profileID, snapshot);
        });
  });
}

Error SnapshotNetworkActor::commitLeaseRefresh(const Context& ctx, std::string_view profileID,
                                               const SignedNetworkSnapshot& snapshot) {
  return database_.DB.With(ctx, [&](Connection& conn) -> Error {
    return runNetworkTransaction(conn, "begin lease refresh commit: %w", "", [&](Tx& tx) -> Error {
      QB_CHECK(Wrap(tx.Exec(kRetireActiveSnapshots), "retire previous snapshot lease: %w"));
      QB_CHECK(Wrap(tx.Exec(kActivateSnapshot, profileID, snapshot.RoomID, snapshot.ConfigVersion,
                            snapshot.SnapshotRevision, snapshot.SchemaVersion),
                    "activate renewed snapshot lease: %w"));
      // Another selected profile or room changes nothing, which is right:
      // the refreshed snapshot is stored but not what the user selected.
      QB_CHECK(Wrap(tx.Exec("UPDATE active_profile SET config_version=?,phase='ACTIVE',offline_deadline=?,"
                            "updated_at=? WHERE singleton_id=1 AND profile_id=? AND room_id=?",
                            snapshot.ConfigVersion, SnapshotUnixMilli(snapshot.ExpiresAt), nowMilli(), profileID,
                            snapshot.RoomID),
                    "persist renewed offline deadline: %w"));
      return persistSnapshotWatermark(tx, profileID, snapshot);
    });
  });
}

Error SnapshotNetworkActor::persistRollback(const Context& ctx, std::string_view failedProfileID,
                                            std::string_view targetProfileID, const SignedNetworkSnapshot* target,
                                            bool keepSelection, const SignedNetworkSnapshot& failed,
                                            const std::vector<OwnedRoute>& restoredRoutes, std::string_view phase,
                                            bool markFailed) {
  return database_.DB.With(ctx, [&](Connection& conn) -> Error {
    return runNetworkTransaction(conn, "", "", [&](Tx& tx) -> Error {
      if (markFailed) {
        QB_CHECK(tx.Exec("UPDATE network_snapshots SET apply_state='ROLLED_BACK' WHERE profile_id=? AND room_id=? AND "
                         "config_version=? AND snapshot_revision=? AND schema_version=?",
                         failedProfileID, failed.RoomID, failed.ConfigVersion, failed.SnapshotRevision,
                         failed.SchemaVersion));
      }
      const bool restored = target != nullptr && phase == kPhaseRestored;
      // A re-applied row is both the failed snapshot and the target: it
      // keeps its state.
      if (target != nullptr && !restored && markFailed) {
        QB_CHECK(tx.Exec("UPDATE network_snapshots SET apply_state='EXPIRED' WHERE profile_id=? AND room_id=? AND "
                         "config_version=? AND snapshot_revision=? AND schema_version=? AND apply_state='ACTIVE'",
                         targetProfileID, target->RoomID, target->ConfigVersion, target->SnapshotRevision,
                         target->SchemaVersion));
      }
      QB_CHECK(tx.Exec("DELETE FROM route_ownership"));
      if (target != nullptr) QB_CHECK(insertOwnedRoutes(tx, targetProfileID, target->RoomID, restoredRoutes, now_));
      if (keepSelection) return {};
      constexpr std::string_view update =
          "UPDATE active_profile SET profile_id=?,room_id=?,config_version=?,phase=?,offline_deadline=?,updated_at=? "
          "WHERE singleton_id=1";
      if (restored) {
        return tx.Exec(update, targetProfileID, target->RoomID, target->ConfigVersion, phase,
                       SnapshotUnixMilli(target->ExpiresAt), nowMilli());
      }
      return tx.Exec(update, nullptr, nullptr, nullptr, phase, nullptr, nowMilli());
    });
  });
}

}  // namespace qb::desktop::service
