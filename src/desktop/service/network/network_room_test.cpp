#include <gtest/gtest.h>

#include "desktop/service/network/network_actor.h"
#include "desktop/service/network/network_actor_test_fixture.h"
#include "desktop/service/network/owned_routes.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;


std::vector<OwnedRoute> routesOf(const SignedNetworkSnapshot& s) {
  return *snapshotOwnedRoutes(s.TargetDeviceID, testutil::kTunnelLUID, 5, s);
}

// A fetcher that can pin an answer to the asked version.
class VersionedFetcher final : public SnapshotFetcher, public VersionedSnapshotFetcher {
 public:
  Result<SnapshotBundle> Fetch(const Context&, const DeviceIdentity&, std::string_view) override { return next; }
  VersionedSnapshotFetch FetchAtVersion(const Context&, const DeviceIdentity&, std::string_view,
                                        std::uint64_t expected) override {
    asked = expected;
    return {.Bundle = next, .Exact = exact};
  }
  SnapshotBundle next;
  bool exact = true;
  std::uint64_t asked = 0;
};

class RoomOperationsTest : public SnapshotNetworkActorTest {
 protected:
  void SetUp() override {
    SnapshotNetworkActorTest::SetUp();
    auto digest = sidDigest(kOwnerSID);
    exec("UPDATE device_identities SET sid_digest=? WHERE profile_id=?", encoding::Bytes(digest.begin(), digest.end()),
         kProfileA);
    startActor();
    auto revoked = actor->ForegroundSIDChanged(Context(), kOwnerSID);
    ASSERT_TRUE(revoked && revoked->empty());
    driver->Reset();
  }
  PreparedRoomSwitch prepared(const SignedNetworkSnapshot& s, Time serverTime = kNoon) {
    return {.Identity = identity, .Bundle = bundle(s, serverTime), .StartedAt = clock.Now()};
  }
  void commitCurrent(const SignedNetworkSnapshot& s) {
    Error err = actor->CommitRoom(Context(), kOwnerSID, prepared(s));
    ASSERT_FALSE(err) << err.Message();
    driver->Reset();
  }
};

TEST_F(RoomOperationsTest, PreflightChecksInputsAndTheVersion) {
  for (auto [room, version] : {std::pair{kRoom, std::uint64_t{0}}, std::pair{std::string("F7A1C3E5-0B2D-4F6A-8C9E-1D3B5A7C9E0F"), std::uint64_t{7}}}) {
    auto got = actor->PreflightRoom(Context(), room, version, identity);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "room activation inputs are invalid");
  }
  {
    sync::MutexLock lock(fetcher->mu);
    fetcher->next = bundle(snapshot(7, 3));
  }
  // A plain fetcher's answer is compared with the expected version.
  EXPECT_EQ(actor->PreflightRoom(Context(), kRoom, 6, identity).error(), ErrActiveProfileChanged);
  auto ok = actor->PreflightRoom(Context(), kRoom, 7, identity);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->StartedAt, kNoon);
  EXPECT_TRUE(ok->CorrelationID.empty());
  EXPECT_EQ(count("SELECT count(*) FROM network_snapshots"), 0);

  // A pinned answer is not.
  auto versioned = std::make_shared<VersionedFetcher>();
  versioned->next = bundle(snapshot(7, 3));
  auto made = NewSnapshotNetworkActor(db.get(), versioned, signer.RootPublicKey(), driver,
                                      {.clock = &clock, .versionedFetcher = versioned.get()});
  ASSERT_TRUE(made);
  EXPECT_TRUE((*made)->PreflightRoom(Context(), kRoom, 6, identity));
  EXPECT_EQ(versioned->asked, 6u);
  versioned->exact = false;
  EXPECT_EQ((*made)->PreflightRoom(Context(), kRoom, 6, identity).error(), ErrActiveProfileChanged);
  // A forged answer fails verification.
  versioned->exact = true;
  versioned->next.Snapshot.Signature[0] ^= 1;
  EXPECT_TRUE(Is((*made)->PreflightRoom(Context(), kRoom, 7, identity).error(), ErrSnapshotInvalid));
}

TEST_F(RoomOperationsTest, CommitIsForTheForegroundUserOnly) {
  const SignedNetworkSnapshot s = snapshot();
  EXPECT_EQ(actor->CommitRoom(Context(), "S-1-22-1-1001", prepared(s)), ErrIdentityAuthorization);
  EXPECT_EQ(actor->CommitRoom(Context(), "  ", prepared(s)), ErrRoomActivationInputs);
  EXPECT_TRUE(driver->Calls().empty());

  // Case and surrounding blanks do not count.
  ASSERT_FALSE(actor->CommitRoom(Context(), " s-1-22-1-1000 ", prepared(s)));
  EXPECT_EQ(driver->Calls(), (Calls{"apply 7", "health"}));
  EXPECT_EQ(applyState(s), "ACTIVE");
  EXPECT_EQ(ownedRoutes(), routesOf(s));
  EXPECT_EQ(activeProfile(), (ActiveProfileRow{kProfileA, kRoom, 7, "ACTIVE", SnapshotUnixMilli(s.ExpiresAt)}));
  EXPECT_EQ(timers.Last()->delay, 29min - 1s);

  ASSERT_FALSE(actor->Drain(Context()));
  EXPECT_EQ(actor->CommitRoom(Context(), kOwnerSID, prepared(snapshot(8, 4))), ErrIdentityAuthorization);
}

TEST_F(RoomOperationsTest, AlreadyActiveAndHealthyChangesNothing) {
  const SignedNetworkSnapshot s = snapshot();
  commitCurrent(s);
  ASSERT_FALSE(actor->CommitRoom(Context(), kOwnerSID, prepared(s)));
  EXPECT_EQ(driver->Calls(), (Calls{"health"}));
  // Unhealthy: the applied row itself is applied again, never stored again
  // as pending nor rolled back, whether the re-apply works or not.
  const std::int64_t receivedAt = count("SELECT received_at FROM network_snapshots");
  clock.Advance(1min);
  driver->Reset();
  int checks = 0;
  {
    sync::MutexLock lock(driver->mu);
    driver->duringHealthCheck = [&] {
      if (++checks == 1) {
        driver->FailAt("health", Error::New("adapter missing"));
      } else {
        sync::MutexLock inner(driver->mu);
        driver->failures.clear();
      }
    };
  }
  ASSERT_FALSE(actor->CommitRoom(Context(), kOwnerSID, prepared(s)));
  EXPECT_EQ(driver->Calls(), (Calls{"health", "apply 7", "health"}));
  EXPECT_EQ(applyState(s), "ACTIVE");
  EXPECT_EQ(count("SELECT received_at FROM network_snapshots"), receivedAt);
  EXPECT_EQ(activeProfile().phase, "ACTIVE");

  // The re-apply fails and the rollback restores the same row: still ACTIVE.
  driver->Reset();
  {
    sync::MutexLock lock(driver->mu);
    driver->duringHealthCheck = nullptr;
  }
  driver->FailAt("health", Error::New("adapter missing"));
  const std::size_t timersBefore = timers.All().size();
  Error err = actor->CommitRoom(Context(), kOwnerSID, prepared(s));
  EXPECT_EQ(driver->Calls(), (Calls{"health", "apply 7", "health", "restore 7"}));
  EXPECT_TRUE(err.Message().starts_with("apply switched room snapshot: adapter missing")) << err.Message();
  EXPECT_GT(timers.All().size(), timersBefore);
  EXPECT_EQ(applyState(s), "ACTIVE");
  EXPECT_EQ(activeProfile().phase, "RESTORED");
  EXPECT_EQ(count("SELECT count(*) FROM network_snapshots WHERE apply_state='ACTIVE'"), 1);

  // Nothing can be restored either: the selection goes, the row stays.
  driver->Reset();
  driver->FailAt("health", Error::New("adapter missing"));
  driver->FailAt("restore", Error::New("restore failed"));
  EXPECT_TRUE(actor->CommitRoom(Context(), kOwnerSID, prepared(s)));
  EXPECT_EQ(applyState(s), "ACTIVE");
  EXPECT_EQ(activeProfile().phase, "DISCONNECTED");
}

TEST_F(RoomOperationsTest, ExpiredPreflightWritesNothing) {
  // Fetched at noon; the commit comes 31 minutes later.
  PreparedRoomSwitch p = prepared(snapshot());
  clock.Advance(31min);
  Error err = actor->CommitRoom(Context(), kOwnerSID, p);
  EXPECT_TRUE(Is(err, ErrSnapshotInvalid));
  EXPECT_EQ(err.Message(), "network snapshot is invalid: room snapshot lease expired during preflight");
  EXPECT_EQ(count("SELECT count(*) FROM network_snapshots"), 0);
  EXPECT_TRUE(driver->Calls().empty());
}

TEST_F(RoomOperationsTest, FailedCommitRollsBack) {
  const SignedNetworkSnapshot current = snapshot();
  commitCurrent(current);

  // Restored: the previous network and its lease come back.
  SignedNetworkSnapshot next = snapshot(8, 4);
  next.Peers.pop_back();
  driver->FailAt("apply", Error::New("tunnel install failed"));
  Error err = actor->CommitRoom(Context(), kOwnerSID, prepared(next));
  EXPECT_EQ(err.Message(), "apply switched room snapshot: tunnel install failed");
  EXPECT_EQ(driver->Calls(), (Calls{"apply 8", "restore 7"}));
  EXPECT_EQ(applyState(next), "ROLLED_BACK");
  EXPECT_EQ(applyState(current), "ACTIVE");
  EXPECT_EQ(ownedRoutes(), routesOf(current));
  EXPECT_EQ(activeProfile().phase, "RESTORED");
  EXPECT_FALSE(timers.Stopped(timers.Last()));

  // The restore fails too: every route involved is removed, all three
  // failures are reported, and the network is down.
  driver->Reset();
  driver->FailAt("health", Error::New("firewall check failed"));
  driver->FailAt("restore", Error::New("restore failed"));
  driver->FailAt("remove", Error::New("route delete failed"));
  SignedNetworkSnapshot third = snapshot(9, 5);
  third.GameHosts.clear();
  err = actor->CommitRoom(Context(), kOwnerSID, prepared(third));
  EXPECT_EQ(err.Message(), "apply switched room snapshot: firewall check failed\nrestore failed\nroute delete failed");
  EXPECT_EQ(driver->Calls(), (Calls{"apply 9", "health", "restore 7", "remove"}));
  std::vector<OwnedRoute> involved = routesOf(current);
  for (const auto& r : routesOf(third)) involved.push_back(r);
  EXPECT_EQ(driver->Removed().at(0), involved);
  EXPECT_EQ(applyState(current), "EXPIRED");
  EXPECT_TRUE(ownedRoutes().empty());
  EXPECT_EQ(activeProfile(), (ActiveProfileRow{std::nullopt, std::nullopt, std::nullopt, "DISCONNECTED", std::nullopt}));
  EXPECT_TRUE(timers.Stopped(timers.Last()));
}

TEST_F(RoomOperationsTest, FailedCommitKeepsASelectionWithoutSnapshot) {
  // After a cold start the room is selected but nothing is applied.
  select(kProfileA, kRoom, 7, "DISCONNECTED");
  const ActiveProfileRow before = activeProfile();
  driver->FailAt("apply", Error::New("tunnel install failed"));
  Error err = actor->CommitRoom(Context(), kOwnerSID, prepared(snapshot()));
  EXPECT_EQ(driver->Calls(), (Calls{"apply 7", "restore none"}));
  EXPECT_EQ(activeProfile(), before);
  EXPECT_EQ(applyState(snapshot()), "ROLLED_BACK");
}

TEST_F(RoomOperationsTest, DisconnectTakesOnlyTheSelectedProfileDown) {
  const SignedNetworkSnapshot s = snapshot();
  commitCurrent(s);
  ASSERT_FALSE(actor->DisconnectRoom(Context(), kProfileB));
  EXPECT_TRUE(driver->Calls().empty());
  EXPECT_EQ(activeProfile().phase, "ACTIVE");

  ASSERT_FALSE(actor->DisconnectRoom(Context(), kProfileA));
  EXPECT_EQ(driver->Calls(), (Calls{"remove"}));
  EXPECT_EQ(driver->Removed().at(0), routesOf(s));
  EXPECT_TRUE(ownedRoutes().empty());
  EXPECT_EQ(applyState(s), "PREVIOUS");
  EXPECT_EQ(activeProfile(), (ActiveProfileRow{std::nullopt, std::nullopt, std::nullopt, "DISCONNECTED", std::nullopt}));
  EXPECT_TRUE(timers.Stopped(timers.Last()));
}

TEST_F(RoomOperationsTest, ForegroundChangeRevokesAnotherUsersNetwork) {
  const SignedNetworkSnapshot s = snapshot();
  commitCurrent(s);
  // The owner again, written differently: nothing happens.
  auto same = actor->ForegroundSIDChanged(Context(), " s-1-22-1-1000");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "");
  EXPECT_TRUE(driver->Calls().empty());

  auto other = actor->ForegroundSIDChanged(Context(), "S-1-22-1-1001");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(*other, kProfileA);
  EXPECT_EQ(driver->Calls(), (Calls{"remove"}));
  EXPECT_EQ(activeProfile(), (ActiveProfileRow{kProfileA, kRoom, 7, "FOREGROUND_REVOKED", std::nullopt}));
  EXPECT_EQ(applyState(s), "PREVIOUS");
  // The new user cannot commit the old user's switch.
  EXPECT_EQ(actor->CommitRoom(Context(), kOwnerSID, prepared(snapshot(8, 4))), ErrIdentityAuthorization);

  // No user at all also revokes; no selection revokes nothing.
  select(std::nullopt, std::nullopt, std::nullopt, "DISCONNECTED");
  driver->Reset();
  auto none = actor->ForegroundSIDChanged(Context(), "");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_TRUE(driver->Calls().empty());
}

TEST_F(RoomOperationsTest, RevocationRemovesOnlyThatProfilesRoutes) {
  const SignedNetworkSnapshot s = snapshot();
  commitCurrent(s);
  storeRoute(std::string(64, 'e'), kProfileB);
  auto gate = std::make_shared<manualMeasurementGate>(clock);
  actor->adoptMeasurementGate(gate);

  DeviceIdentity other{.ProfileID = kProfileB};
  const std::uint64_t generation = leaseGeneration();
  ASSERT_FALSE(actor->RevokeIdentity(Context(), other));
  EXPECT_EQ(driver->Removed().at(0).size(), 1u);
  EXPECT_EQ(ownedRoutes(), routesOf(s));
  EXPECT_EQ(activeProfile().profile, kProfileA);
  // The selected network runs on under its lease.
  EXPECT_EQ(leaseGeneration(), generation);
  EXPECT_FALSE(timers.Stopped(timers.Last()));

  driver->Reset();
  ASSERT_FALSE(actor->RevokeIdentity(Context(), identity));
  EXPECT_EQ(driver->Removed().at(0), routesOf(s));
  EXPECT_TRUE(ownedRoutes().empty());
  EXPECT_EQ(activeProfile(), (ActiveProfileRow{std::nullopt, std::nullopt, std::nullopt, "DISCONNECTED", std::nullopt}));
  EXPECT_EQ(applyState(s), "ACTIVE");  // snapshot rows keep their states

}

TEST_F(RoomOperationsTest, FailedRemovalKeepsTheAppliedLease) {
  const SignedNetworkSnapshot s = snapshot();
  commitCurrent(s);
  ASSERT_EQ(timers.Last()->delay, 29min - 1s);
  driver->FailAt("remove", Error::New("route delete failed"));

  // A disconnect whose removal fails leaves the network up: its lease runs
  // on with the time it has left.
  clock.Advance(4min);
  EXPECT_EQ(actor->DisconnectRoom(Context(), kProfileA).Message(), "remove disconnected room routes: route delete failed");
  EXPECT_EQ(timers.Last()->delay, 25min - 1s);
  EXPECT_FALSE(timers.Stopped(timers.Last()));
  EXPECT_EQ(activeProfile().phase, "ACTIVE");

  clock.Advance(5min);
  EXPECT_EQ(actor->RevokeIdentity(Context(), identity).Message(), "remove revoked identity routes: route delete failed");
  EXPECT_EQ(timers.Last()->delay, 20min - 1s);
  EXPECT_FALSE(timers.Stopped(timers.Last()));
  EXPECT_EQ(ownedRoutes(), routesOf(s));

  // The re-armed lease expires as any other.
  driver->Reset();
  timers.Last()->callback();
  EXPECT_EQ(driver->Calls(), (Calls{"remove"}));
  EXPECT_EQ(activeProfile().phase, "DISCONNECTED");
  EXPECT_EQ(applyState(s), "EXPIRED");
  EXPECT_TRUE(ownedRoutes().empty());
}

}  // namespace
}  // namespace qb::desktop::service
