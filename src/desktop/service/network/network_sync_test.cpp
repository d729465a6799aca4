/*
 * Runs snapshot synchronisation through a fake driver, prepared bundles, a set clock and timers
 * that only record, then reads the outcome back from the database. Many cases apply a current
 * snapshot first, sync a second one and make one step of it fail. Four records have to agree
 * afterwards: the driver's call order, the apply_state of the snapshot rows, the owned routes and
 * the active profile row. Lease timer handles or generations taken before the second sync let a
 * case tell a lease that ran on from one that was armed again.
 */
#include <gtest/gtest.h>

#include <thread>

#include "desktop/service/network/network_actor.h"
#include "desktop/service/network/network_actor_test_fixture.h"
#include "desktop/service/network/owned_routes.h"
#include "desktop/service/network/snapshot_progress.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;

// Uses the same snapshotOwnedRoutes arguments as FakeDriver's Apply and Restore, so comparisons
// hold only while both stay in step. s must be a snapshot that function accepts, since the result
// is dereferenced directly.
std::vector<OwnedRoute> routesOf(const SignedNetworkSnapshot& s) {
  return *snapshotOwnedRoutes(s.TargetDeviceID, testutil::kTunnelLUID, 5, s);
}

// The first match wins. A missing key gives a visible marker, so a failed expectation shows an
// absent attribute and not an empty one.
std::string attr(const test::CapturedRecord& r, std::string_view key) {
  for (const auto& [k, v] : r.attrs) {
    if (k == key) return v;
  }
  return "<none>";
}

// Every test starts with a running actor. SameDataPlaneGoesToTheEngineInPlace then builds and
// starts its own, because it needs a driver with the policy role.
class SnapshotSyncTest : public SnapshotNetworkActorTest {
 protected:
  void SetUp() override {
    SnapshotNetworkActorTest::SetUp();
    startActor();
  }
  std::vector<test::CapturedRecord> warnings() {
    std::vector<test::CapturedRecord> out;
    for (auto& r : logs->Records()) {
      // Matches exactly Warn, so the size checks below say nothing about records of other levels.
      if (r.level == log::Level::Warn) out.push_back(r);
    }
    return out;
  }
};

TEST_F(SnapshotSyncTest, FullApplyCommitsWithRoutesAndArmsTheLease) {
  const SignedNetworkSnapshot s = snapshot();
  ASSERT_FALSE(sync(bundle(s)));
  EXPECT_EQ(driver->Calls(), (Calls{"apply 7", "health"}));
  EXPECT_EQ(applyState(s), "ACTIVE");
  EXPECT_EQ(ownedRoutes(), routesOf(s));
  EXPECT_EQ(count("SELECT count(*) FROM route_ownership WHERE profile_id='" + kProfileA + "' AND room_id='" + kRoom +
                  "' AND next_hop IS NULL"),
            4);
  EXPECT_EQ(activeProfile(), (ActiveProfileRow{kProfileA, kRoom, 7, "ACTIVE", SnapshotUnixMilli(s.ExpiresAt)}));
  // The default snapshot() is configuration version 7 at revision 3; a successful commit records
  // that revision here.
  EXPECT_EQ(count("SELECT snapshot_revision FROM network_snapshot_watermarks WHERE profile_id='" + kProfileA + "'"), 3);
  // The lease: ExpiresAt minus the end of the Date second.
  auto lease = timers.Last();
  ASSERT_TRUE(lease);
  // The default snapshot expires 29 minutes after kNoon. The response is dated kNoon with a
  // precision of one second, so it may have been sent as late as kNoon + 1s, and 29min - 1s is
  // what surely remains.
  EXPECT_EQ(lease->delay, 29min - 1s);
  EXPECT_FALSE(timers.Stopped(lease));

  // A newer configuration replaces it; the old row becomes PREVIOUS and
  // the old lease timer stops.
  SignedNetworkSnapshot next = snapshot(8, 4);
  next.Peers.pop_back();
  ASSERT_FALSE(sync(bundle(next)));
  EXPECT_EQ(applyState(s), "PREVIOUS");
  EXPECT_EQ(applyState(next), "ACTIVE");
  EXPECT_EQ(ownedRoutes(), routesOf(next));
  EXPECT_TRUE(timers.Stopped(lease));
  // Counted over the whole table: the old row has to leave ACTIVE and the new one enter it, never
  // leaving two.
  EXPECT_EQ(count("SELECT count(*) FROM network_snapshots WHERE apply_state='ACTIVE'"), 1);
}

TEST_F(SnapshotSyncTest, RefusalsStoreNothing) {
  const SignedNetworkSnapshot s = snapshot();
  // applyCurrent leaves the driver's call list empty, so later checks see only the calls of the
  // syncs that follow.
  applyCurrent(s);
  const std::int64_t rows = count("SELECT count(*) FROM network_snapshots");

  // The same snapshot again: not newer, success, nothing done.
  ASSERT_FALSE(sync(bundle(s)));

  // Version 7 stays while the revision rises from 3 to 4. A higher revision may renew the lease of
  // the same configuration, but it may not bring changed peers under the same version.
  SignedNetworkSnapshot otherContent = snapshot(7, 4);
  otherContent.Peers[0].AllowedIPv4.pop_back();
  SignedNetworkSnapshot hostEpochBack = snapshot(8, 4);
  // Version and revision both rise here and in the next case. A counter of a single game host
  // going back is still enough to refuse the whole snapshot.
  hostEpochBack.GameHosts[0].CredentialEpoch = 1;
  SignedNetworkSnapshot hostRevisionBack = snapshot(8, 4);
  hostRevisionBack.GameHosts[0].AuthorizationRevision = 3;
  // Issued so that it expires exactly at the end of the Date second.
  const SignedNetworkSnapshot noLease = snapshot(8, 4, 1, kNoon + 1s - 30min);
  struct Case {
    const char* name;
    SnapshotBundle b;
    Error want;
    std::string text;
  };
  // The configuration version outranks the revision: version 6 at revision 9 is older than the
  // current version 7 at revision 3.
  const Case cases[] = {
      {"same version, other content", bundle(otherContent), ErrSnapshotVersionContentMismatch,
       "SNAPSHOT_VERSION_CONTENT_MISMATCH"},
      {"game host credential epoch falls", bundle(hostEpochBack), ErrSnapshotInvalid, "network snapshot is invalid"},
      {"game host revision falls", bundle(hostRevisionBack), ErrSnapshotInvalid, "network snapshot is invalid"},
      {"older configuration", bundle(snapshot(6, 9)), ErrTransportPolicyStale,
       "transport policy generation or revision is stale"},
      {"no lease left", bundle(noLease), ErrSnapshotInvalid,
       "network snapshot is invalid: snapshot lease expired during synchronization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = sync(c.b);
    // Is finds the sentinel under added text, as in the last case, where the lease reason follows
    // it. The exact message is therefore compared separately.
    EXPECT_TRUE(Is(err, c.want)) << err.Message();
    EXPECT_EQ(err.Message(), c.text);
  }
  EXPECT_EQ(count("SELECT count(*) FROM network_snapshots"), rows);
  EXPECT_TRUE(driver->Calls().empty());
  EXPECT_EQ(applyState(s), "ACTIVE");

  // Download and verification failures change nothing either.
  {
    // The lock must be gone before sync, because Fetch takes the same mutex.
    sync::MutexLock lock(fetcher->mu);
    fetcher->err = Error::New("device API returned status 503");
  }
  EXPECT_EQ(sync(bundle(snapshot(8, 4))).Message(), "download full network snapshot: device API returned status 503");
  {
    sync::MutexLock lock(fetcher->mu);
    fetcher->err = {};
  }
  SnapshotBundle forged = bundle(snapshot(8, 4));
  // Flipping a bit changes the byte whatever its value was, so the signature can't stay valid by
  // chance.
  forged.Snapshot.Signature[0] ^= 1;
  EXPECT_TRUE(Is(sync(forged), ErrSnapshotInvalid));
  EXPECT_EQ(count("SELECT count(*) FROM network_snapshots"), rows);
}

TEST_F(SnapshotSyncTest, ColdStartApplyFailureKeepsTheSelection) {
  // The profile has a selection but no applied snapshot, so the failed apply below has nothing to
  // go back to.
  select(kProfileA, kRoom, 7, "DISCONNECTED");
  const ActiveProfileRow before = activeProfile();
  driver->FailAt("apply", Error::New("tunnel install failed"));
  const SignedNetworkSnapshot s = snapshot();
  Error err = sync(bundle(s));
  EXPECT_EQ(err.Message(), "apply network snapshot: tunnel install failed");
  // No health check follows a failed apply. Restore still runs, with a null previous snapshot,
  // which the fake records as "restore none".
  EXPECT_EQ(driver->Calls(), (Calls{"apply 7", "restore none"}));
  EXPECT_EQ(applyState(s), "ROLLED_BACK");
  EXPECT_EQ(activeProfile(), before);
  EXPECT_TRUE(ownedRoutes().empty());
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  // The message says that applying the network snapshot failed and that a rollback was carried
  // out.
  EXPECT_EQ(w[0].message, "网络快照应用失败，已执行回滚");
  EXPECT_EQ(attr(w[0], "component"), "windows_service");
  EXPECT_EQ(attr(w[0], "event_name"), "network_snapshot_apply_rollback");
  EXPECT_EQ(attr(w[0], "stage"), "driver_apply");
  EXPECT_EQ(attr(w[0], "config_version"), "7");
  EXPECT_EQ(attr(w[0], "rollback_state"), "DISCONNECTED");
  EXPECT_EQ(attr(w[0], "context_canceled"), "false");
  EXPECT_EQ(attr(w[0], "restore_failed"), "false");

  // The next resynchronisation tries again, in full.
  driver->Reset();
  // A ROLLED_BACK row doesn't count as current. The same bundle is applied again here, whereas in
  // RefusalsStoreNothing the applied one is skipped as not newer.
  ASSERT_FALSE(sync(bundle(s)));
  EXPECT_EQ(applyState(s), "ACTIVE");
}

TEST_F(SnapshotSyncTest, FailedApplyRestoresTheCurrentSnapshot) {
  const SignedNetworkSnapshot current = snapshot();
  applyCurrent(current);
  auto lease = timers.Last();
  // The generation rises when the lease is armed again. An equal value later shows that no second
  // arming took place, which the Stopped flag alone can't prove.
  const std::uint64_t generation = leaseGeneration();

  SignedNetworkSnapshot next = snapshot(8, 4);
  next.Peers.pop_back();
  driver->FailAt("health", Error::New("interface address missing"));
  Error err = sync(bundle(next));
  EXPECT_EQ(err.Message(), "apply network snapshot: interface address missing");
  EXPECT_EQ(driver->Calls(), (Calls{"apply 8", "health", "restore 7"}));
  {
    sync::MutexLock lock(driver->mu);
    EXPECT_EQ(driver->restoredOver, routesOf(next));  // the failed apply's routes
  }
  EXPECT_EQ(applyState(next), "ROLLED_BACK");
  EXPECT_EQ(applyState(current), "ACTIVE");
  EXPECT_EQ(ownedRoutes(), routesOf(current));
  // RESTORED keeps the version and deadline of current. CurrentNetworkState accepts this phase
  // just like ACTIVE.
  EXPECT_EQ(activeProfile(), (ActiveProfileRow{kProfileA, kRoom, 7, "RESTORED", SnapshotUnixMilli(current.ExpiresAt)}));
  // The current lease was never cancelled.
  EXPECT_FALSE(timers.Stopped(lease));
  EXPECT_EQ(leaseGeneration(), generation);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(attr(warnings()[0], "stage"), "driver_health_check");
  EXPECT_EQ(attr(warnings()[0], "rollback_state"), "RESTORED");
}

TEST_F(SnapshotSyncTest, FailedRestoreDisconnectsAndExpiresTheCurrentSnapshot) {
  const SignedNetworkSnapshot current = snapshot();
  applyCurrent(current);
  auto lease = timers.Last();

  SignedNetworkSnapshot next = snapshot(8, 4);
  next.GameHosts.clear();
  driver->FailAt("health", Error::New("firewall check failed"));
  driver->FailAt("restore", Error::New("restore failed"));
  Error err = sync(bundle(next));
  // The two errors are joined by a line break, and the apply prefix stands once in front of the
  // pair.
  EXPECT_EQ(err.Message(), "apply network snapshot: firewall check failed\nrestore failed");
  // Remove is the last resort after the restore has failed too, and it ends the connection.
  EXPECT_EQ(driver->Calls(), (Calls{"apply 8", "health", "restore 7", "remove"}));
  // Every route involved: the previous ones, then the failed apply's.
  std::vector<OwnedRoute> involved = routesOf(current);
  // The lists are joined in this order and not merged, so a route found in both snapshots is
  // expected twice.
  for (const auto& r : routesOf(next)) involved.push_back(r);
  EXPECT_EQ(driver->Removed().at(0), involved);
  EXPECT_EQ(applyState(next), "ROLLED_BACK");
  // Nothing of current is in place any more, so its row can't stay ACTIVE as it does after a
  // successful restore.
  EXPECT_EQ(applyState(current), "EXPIRED");
  EXPECT_TRUE(ownedRoutes().empty());
  EXPECT_EQ(activeProfile(), (ActiveProfileRow{std::nullopt, std::nullopt, std::nullopt, "DISCONNECTED", std::nullopt}));
  EXPECT_TRUE(timers.Stopped(lease));
  EXPECT_EQ(attr(warnings().at(0), "restore_failed"), "true");
}

TEST_F(SnapshotSyncTest, NothingToRestoreOnceTheCurrentLeaseIsGone) {
  const SignedNetworkSnapshot current = snapshot();
  applyCurrent(current);

  // The new snapshot is dated after the current one's expiry.
  const Time later = kNoon + 30min;
  clock.Set(later);
  const SignedNetworkSnapshot next = snapshot(8, 4, 1, later - 1min);
  driver->FailAt("apply", Error::New("tunnel install failed"));
  Error err = sync(bundle(next, later));
  EXPECT_EQ(err.Message(), "apply network snapshot: tunnel install failed");
  EXPECT_EQ(driver->Calls(), (Calls{"apply 8", "restore none"}));
  EXPECT_EQ(activeProfile(), (ActiveProfileRow{std::nullopt, std::nullopt, std::nullopt, "DISCONNECTED", std::nullopt}));
  EXPECT_TRUE(ownedRoutes().empty());
  // Without a restore target its row is left alone.
  EXPECT_EQ(applyState(current), "ACTIVE");
  EXPECT_EQ(applyState(next), "ROLLED_BACK");
}

TEST_F(SnapshotSyncTest, RollbackRunsPastACancelledCaller) {
  const SignedNetworkSnapshot current = snapshot();
  applyCurrent(current);
  auto [ctx, cancel] = WithCancel(Background());
  {
    sync::MutexLock lock(driver->mu);
    // HealthCheck runs this hook before it returns its failure, so the caller's context is already
    // cancelled when the rollback starts. The restore and its database writes must finish all the
    // same.
    driver->duringHealthCheck = cancel;
  }
  driver->FailAt("health", ErrCanceled);
  Error err = sync(bundle(snapshot(8, 4)), ctx);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();
  EXPECT_EQ(attr(warnings().at(0), "context_canceled"), "true");
  EXPECT_EQ(attr(warnings().at(0), "context_deadline_exceeded"), "false");
  EXPECT_EQ(activeProfile().phase, "RESTORED");
  // Built anew for the lookup, which relies on equal arguments giving the same snapshot identity.
  EXPECT_EQ(applyState(snapshot(8, 4)), "ROLLED_BACK");
}

TEST_F(SnapshotSyncTest, FailedCommitRestoresAndRearmsTheCurrentLease) {
  const SignedNetworkSnapshot current = snapshot();
  applyCurrent(current);
  const std::uint64_t generation = leaseGeneration();

  // Two routes with one identifier cannot both be recorded.
  const SignedNetworkSnapshot next = snapshot(8, 4);
  std::vector<OwnedRoute> clash = routesOf(next);
  clash.push_back(clash.front());
  {
    sync::MutexLock lock(driver->mu);
    // Apply and health check both succeed with these routes. The first failure comes from the
    // database, after the driver has already switched to next.
    driver->applyRoutes = clash;
  }
  Error err = sync(bundle(next));
  EXPECT_TRUE(Is(err, sqlite::ErrConstraint)) << err.Message();
  EXPECT_EQ(driver->Calls(), (Calls{"apply 8", "health", "restore 7"}));
  EXPECT_EQ(applyState(next), "ROLLED_BACK");
  EXPECT_EQ(applyState(current), "ACTIVE");
  EXPECT_EQ(ownedRoutes(), routesOf(current));
  EXPECT_EQ(activeProfile().phase, "RESTORED");
  // Armed again for the current snapshot, with the lease it has left.
  EXPECT_GT(leaseGeneration(), generation);
  // The clock has not moved since current was applied, so the remaining time is the same as at
  // first.
  EXPECT_EQ(timers.Last()->delay, 29min - 1s);
  EXPECT_FALSE(timers.Stopped(timers.Last()));
  // The rollback warning is tied to a failed driver step; a failed commit shows up in the returned
  // error alone.
  EXPECT_TRUE(warnings().empty());
  // Not recorded as the newest committed snapshot.
  EXPECT_EQ(count("SELECT config_version FROM network_snapshot_watermarks"), 7);
}

TEST_F(SnapshotSyncTest, NewerRevisionOnlyRefreshesTheLease) {
  const SignedNetworkSnapshot current = snapshot();
  applyCurrent(current);
  auto lease = timers.Last();

  const SignedNetworkSnapshot refreshed = snapshot(7, 4, 1, kNoon);
  clock.Advance(30s);
  ASSERT_FALSE(sync(bundle(refreshed, kNoon + 30s)));
  EXPECT_TRUE(driver->Calls().empty());
  EXPECT_EQ(applyState(current), "PREVIOUS");
  EXPECT_EQ(applyState(refreshed), "ACTIVE");
  EXPECT_EQ(ownedRoutes(), routesOf(current));
  EXPECT_EQ(activeProfile(), (ActiveProfileRow{kProfileA, kRoom, 7, "ACTIVE", SnapshotUnixMilli(refreshed.ExpiresAt)}));
  EXPECT_EQ(count("SELECT snapshot_revision FROM network_snapshot_watermarks"), 4);
  EXPECT_TRUE(timers.Stopped(lease));
  // The refreshed snapshot expires at kNoon + 30min. The response is dated kNoon + 30s, that
  // second ends at kNoon + 31s, and 30min - 31s remain.
  EXPECT_EQ(timers.Last()->delay, 30min - 31s);

  // Refreshed for a room no longer selected: the rows move, the selection
  // stays as it is.
  select(kProfileA, kOtherRoom, 3, "ACTIVE", 99);
  const ActiveProfileRow other = activeProfile();
  // Revision 5 is newer than the committed 4, so the refresh is accepted for its own room. Writing
  // the profile row as well would undo the switch to kOtherRoom.
  ASSERT_FALSE(sync(bundle(snapshot(7, 5, 1, kNoon), kNoon + 30s)));
  EXPECT_EQ(applyState(snapshot(7, 5, 1, kNoon)), "ACTIVE");
  EXPECT_EQ(activeProfile(), other);
}

TEST_F(SnapshotSyncTest, SameDataPlaneGoesToTheEngineInPlace) {
  auto policy = std::make_shared<testutil::FakePolicyDriver>();
  // One object serves as driver and as policy role, so its policy updates and its apply calls land
  // in the same list.
  makeActor(policy, {.transportPolicy = policy.get()});
  ASSERT_FALSE(actor->Start(Context()));
  const SignedNetworkSnapshot current = snapshot(7, 3, 2);
  applyCurrent(current);
  auto lease = timers.Last();

  // Only the configuration version (a relay change) moves.
  SignedNetworkSnapshot next = snapshot(8, 4, 2);
  next.Relays[0].Priority = 20;
  ASSERT_FALSE(sync(bundle(next)));
  // The last number is the expected generation and equals the one FakePolicyDriver reports. No
  // apply, health check or restore may appear, since the tunnel stays up throughout.
  EXPECT_EQ(driver->Calls(), (Calls{"policy 8 at 4"}));
  EXPECT_EQ(applyState(current), "PREVIOUS");
  EXPECT_EQ(applyState(next), "ACTIVE");
  EXPECT_EQ(activeProfile().version, 8);
  EXPECT_TRUE(timers.Stopped(lease));
  EXPECT_FALSE(policyUncommitted());

  // The engine refuses: the applied snapshot stays, the new one waits, the
  // lease runs on, and the applied one is no longer restorable.
  driver->Reset();
  lease = timers.Last();
  SignedNetworkSnapshot refused = snapshot(9, 5, 2);
  refused.Relays[0].Priority = 30;
  driver->FailAt("policy", ErrTransportPolicyStale);
  EXPECT_EQ(sync(bundle(refused)), ErrTransportPolicyStale);
  EXPECT_EQ(applyState(next), "ACTIVE");
  // PERSIST_PENDING and not ROLLED_BACK: the driver replaced nothing, so there was nothing to roll
  // back.
  EXPECT_EQ(applyState(refused), "PERSIST_PENDING");
  EXPECT_FALSE(timers.Stopped(lease));
  // While this flag is set, RepairOwnedResources refuses with ErrTransportPolicyStale.
  EXPECT_TRUE(policyUncommitted());
}

TEST_F(SnapshotSyncTest, JitterWaitsOrEndsWithTheContext) {
  struct Case {
    Duration jitter;
    bool waits;
  };
  for (const Case& c : {Case{0ns, false}, Case{-1s, false}, Case{2s, true}}) {
    // The jitter lambda refers to c, which outlives the actor made in the same turn of the loop.
    auto made = NewSnapshotNetworkActor(db.get(), fetcher, signer.RootPublicKey(), driver,
                                        {.clock = &clock, .snapshotJitter = [&] { return c.jitter; }});
    ASSERT_TRUE(made);
    if (!c.waits) {
      // The test never advances the clock, so a zero or negative jitter has to return without
      // waiting for a timer.
      EXPECT_FALSE(LockedNetworkActor(**made).waitSnapshotJitter(Context()));
      continue;
    }
    auto [ctx, cancel] = WithCancelCause(Background());
    std::thread stopper([&] {
      // Cancels once the wait has armed its timer.
      EXPECT_TRUE(clock.BlockUntilTimers(1));
      cancel(Error::New("room switch superseded"));
    });
    Error err = LockedNetworkActor(**made).waitSnapshotJitter(ctx);
    stopper.join();
    // The caller gets the cause given to cancel, not the general cancellation error.
    EXPECT_EQ(err.Message(), "room switch superseded");
  }
  for (int i = 0; i < 100; ++i) {
    const Duration d = configChangeSnapshotJitter();
    EXPECT_GE(d, 0ns);
    EXPECT_LE(d, 5s);
  }
}

}  // namespace
}  // namespace qb::desktop::service
