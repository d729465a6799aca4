/*
 * Checks how a lease is counted, armed, expired and refused, mostly by running an actor against a
 * recording driver, a settable clock and captured timers. A test applies or arms a snapshot, takes
 * the timer from the list and calls its callback by hand, which also lets it fire stale, cancelled
 * or duplicate timers. Results are read from the driver's call list, the database rows and the
 * queue of reported errors. Only the last test uses the actor's default schedule, where the expiry
 * runs on a task of its own.
 */
#include <gtest/gtest.h>

#include "desktop/service/network/network_actor.h"
#include "desktop/service/network/network_actor_test_fixture.h"
#include "desktop/service/network/owned_routes.h"
#include "desktop/service/network/snapshot_progress.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;

TEST(RemainingLeaseUntil, CountsFromTheEndOfTheDateSecond) {
  const SnapshotTime expires = testutil::snapshotAt(kNoon + 10s);
  // The date's second ends at noon + 1 s, so 10 s less 1 s less 2 s leaves 7 s. A date 900 ms into
  // the same second has the same end and gives the same result.
  EXPECT_EQ(remainingLeaseUntil(expires, kNoon, 2s), 7s);
  EXPECT_EQ(remainingLeaseUntil(expires, kNoon + 900ms, 2s), 7s);
  // 10 s less 1 s less 10 s is -1 s, which is held at zero.
  EXPECT_EQ(remainingLeaseUntil(expires, kNoon, 10s), 0s);
  EXPECT_EQ(remainingLeaseUntil(expires, kNoon, 1h), 0s);
  // Extreme stored values neither overflow nor go negative.
  EXPECT_EQ(remainingLeaseUntil(SnapshotTimeFromUnixMilli(INT64_MIN), kNoon, 0s), 0s);
  // The largest expiry less the earliest server time is far more than a Duration can hold, so the
  // result stops at its maximum.
  EXPECT_EQ(remainingLeaseUntil(SnapshotTimeFromUnixMilli(INT64_MAX), Time::min(), 0s), Duration::max());
}

class SnapshotLeaseTest : public SnapshotNetworkActorTest {
 protected:
  void SetUp() override {
    SnapshotNetworkActorTest::SetUp();
    startActor();
  }
};

TEST_F(SnapshotLeaseTest, ExpiryDisconnectsTheSelection) {
  const SignedNetworkSnapshot s = snapshot();
  applyCurrent(s);
  auto lease = timers.Last();
  ASSERT_TRUE(lease);
  // Advancing the clock does not fire the captured timer; the callback is called separately.
  clock.Advance(lease->delay);
  lease->callback();
  EXPECT_EQ(driver->Calls(), (Calls{"remove"}));
  // The applied snapshot owns four routes, and all four must reach the driver in one removal.
  EXPECT_EQ(driver->Removed().at(0).size(), 4u);
  EXPECT_TRUE(ownedRoutes().empty());
  EXPECT_EQ(applyState(s), "EXPIRED");
  // The room stays selected; only the version and the deadline go.
  EXPECT_EQ(activeProfile(), (ActiveProfileRow{kProfileA, kRoom, std::nullopt, "DISCONNECTED", std::nullopt}));
  EXPECT_FALSE(queuedError());

  // Fired again (a late duplicate): the generation still matches, but the
  // selection no longer does, so nothing changes.
  driver->Reset();
  lease->callback();
  EXPECT_TRUE(driver->Calls().empty());
}

TEST_F(SnapshotLeaseTest, StaleOrForeignTimersChangeNothing) {
  const SignedNetworkSnapshot s = snapshot();
  applyCurrent(s);
  auto first = timers.Last();
  // A lease refresh re-arms: the first timer is superseded.
  ASSERT_FALSE(sync(bundle(snapshot(7, 4, 1, kNoon))));
  // Clears the recorded calls, so the empty list below speaks for the stale callback alone.
  driver->Reset();
  first->callback();
  EXPECT_TRUE(driver->Calls().empty());
  EXPECT_EQ(applyState(snapshot(7, 4, 1, kNoon)), "ACTIVE");
  EXPECT_EQ(activeProfile().phase, "ACTIVE");

  // The current timer, but the selection moved to another room meanwhile.
  select(kProfileA, kOtherRoom, 7, "ACTIVE", 1);
  const ActiveProfileRow moved = activeProfile();
  timers.Last()->callback();
  EXPECT_TRUE(driver->Calls().empty());
  EXPECT_EQ(activeProfile(), moved);
  EXPECT_EQ(count("SELECT count(*) FROM route_ownership"), 4);

  // A cancelled lease: a timer that fires anyway finds its generation gone.
  select(kProfileA, kRoom, 7, "ACTIVE", 1);
  locked([](LockedNetworkActor& a) {
    a.cancelLeaseLocked();
    return 0;
  });
  timers.Last()->callback();
  EXPECT_TRUE(driver->Calls().empty());
}

// A failed removal must lose no knowledge of what is still installed: version, route rows and the
// ACTIVE state stay, and just the phase changes.
TEST_F(SnapshotLeaseTest, FailedRemovalAtExpiryIsRecordedAndReported) {
  const SignedNetworkSnapshot s = snapshot();
  applyCurrent(s);
  driver->FailAt("remove", Error::New("route delete failed"));
  timers.Last()->callback();
  EXPECT_EQ(activeProfile().phase, "EXPIRY_FAILED");
  EXPECT_EQ(activeProfile().version, 7);
  EXPECT_EQ(count("SELECT count(*) FROM route_ownership"), 4);
  EXPECT_EQ(applyState(s), "ACTIVE");
  auto err = queuedError();
  ASSERT_TRUE(err);
  // The outer text comes from expireLease and the inner one from expireLeaseLocked, in front of
  // the driver's own error.
  EXPECT_EQ(err->Message(), "expire signed network lease: remove expired network routes: route delete failed");
  // The queue holds one; a second failure meanwhile is dropped.
  offerError(Error::New("first"));
  offerError(Error::New("second"));
  EXPECT_EQ(queuedError()->Message(), "first");
  // The read above emptied the queue, which shows that the second error was dropped and not held
  // back.
  EXPECT_FALSE(queuedError());
}

TEST_F(SnapshotLeaseTest, WatermarkRefusesOlderSnapshots) {
  auto storeWatermark = [&](const SignedNetworkSnapshot& s) {
    exec("INSERT INTO network_snapshot_watermarks(profile_id,room_id,schema_version,config_version,snapshot_revision,"
         "payload) VALUES(?,?,?,?,?,?)",
         kProfileA, s.RoomID, s.SchemaVersion, s.ConfigVersion, s.SnapshotRevision, signer.Sign(s));
  };
  auto check = [&](const SignedNetworkSnapshot& incoming) {
    // The incoming snapshot goes through signing and decoding like the stored payload, so both
    // sides of the comparison are decoded snapshots.
    auto decoded = *unmarshalSignedNetworkSnapshot(signer.Sign(incoming));
    return locked([&](LockedNetworkActor& a) { return a.validateSnapshotWatermark(Context(), kProfileA, decoded); });
  };
  // No watermark: anything goes.
  EXPECT_FALSE(check(snapshot(1, 1)));

  storeWatermark(snapshot(7, 5, 1));
  // One peer fewer under the same version 7, with revision 2 below the stored 5. Both rules would
  // refuse it, so the error returned shows which one is applied first.
  SignedNetworkSnapshot otherContent = snapshot(7, 2, 1);
  otherContent.Peers.pop_back();
  struct Case {
    const char* name;
    SignedNetworkSnapshot incoming;
    Error want;
  };
  const Case cases[] = {
      {"the same snapshot again", snapshot(7, 5, 1), {}},
      {"newer revision", snapshot(7, 6, 1), {}},
      {"newer configuration, higher revision", snapshot(8, 6, 1), {}},
      // Revisions only grow within a schema, whatever the configuration.
      {"newer configuration, lower revision", snapshot(8, 1, 1), ErrTransportPolicyStale},
      {"lower revision", snapshot(7, 4, 1), ErrTransportPolicyStale},
      {"older configuration", snapshot(6, 9, 1), ErrTransportPolicyStale},
      // Content is judged before the revision.
      {"same version, other content, lower revision", otherContent, ErrSnapshotVersionContentMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.incoming), c.want);
  }

  // The highest schema's watermark counts: schema 1 after schema 2 is stale.
  storeWatermark(snapshot(3, 1, 2));
  EXPECT_EQ(check(snapshot(9, 9, 1)), ErrTransportPolicyStale);
  EXPECT_FALSE(check(snapshot(3, 1, 2)));

  // A watermark that no longer decodes stops every synchronisation.
  exec("UPDATE network_snapshot_watermarks SET payload=x'08'");
  EXPECT_EQ(check(snapshot(9, 9, 2)), ErrSnapshotInvalid);
}

// Three applies in a row must leave the row of this schema at the last one, version 8 with
// revision 5, including the signed bytes that later checks decode.
TEST_F(SnapshotLeaseTest, CommitsMoveTheWatermarkForward) {
  applyCurrent(snapshot(7, 3));
  applyCurrent(snapshot(7, 4, 1, kNoon));
  applyCurrent(snapshot(8, 5, 1, kNoon));
  auto row = db->DB.With([&](sqlite::Connection& c) {
    return c.QueryOne<std::int64_t, std::int64_t, encoding::Bytes>(
        "SELECT config_version,snapshot_revision,payload FROM network_snapshot_watermarks WHERE profile_id=? AND "
        "room_id=? AND schema_version=1",
        kProfileA, kRoom);
  });
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(std::get<0>(*row), 8);
  EXPECT_EQ(std::get<1>(*row), 5);
  EXPECT_EQ(std::get<2>(*row), signer.Sign(snapshot(8, 5, 1, kNoon)));
  // A replay of the older configuration is refused before anything is stored.
  const std::int64_t rows = count("SELECT count(*) FROM network_snapshots");
  EXPECT_EQ(sync(bundle(snapshot(7, 4, 1, kNoon))), ErrTransportPolicyStale);
  EXPECT_EQ(count("SELECT count(*) FROM network_snapshots"), rows);
}

TEST_F(SnapshotLeaseTest, PolicyClockOfTheRunningSnapshotStays) {
  const SignedNetworkSnapshot s = snapshot();
  applyCurrent(s);
  locked([&](LockedNetworkActor& a) {
    // Read again five minutes later, the running snapshot keeps the clock from its apply: the end
    // of the noon second, paired with a receipt at noon.
    auto running = a.restoreSnapshotPolicyClock(kNoon + 5min, kNoon + 5min, s);
    EXPECT_EQ(running.policyServerTime, kNoon + 1s);
    EXPECT_EQ(running.policyReceivedAt, kNoon);
    // Another snapshot gets a new clock. The date of 5 min 300 ms is rounded up to 5 min 1 s, and
    // the start of 4 min is taken over as it is.
    auto other = a.restoreSnapshotPolicyClock(kNoon + 5min + 300ms, kNoon + 4min, snapshot(8, 1));
    EXPECT_EQ(other.policyServerTime, kNoon + 5min + 1s);
    EXPECT_EQ(other.policyReceivedAt, kNoon + 4min);
    return 0;
  });
}

// A schema 2 snapshot under its lease, with relay admissions running out at
// the given offsets from the policy time.
class PolicyExpiryTest : public SnapshotLeaseTest {
 protected:
  // The base class has already started an actor with the plain driver; it is replaced by one that
  // is given the same object both as driver and as transport policy role.
  void SetUp() override {
    SnapshotLeaseTest::SetUp();
    makeActor(policyDriver, {.transportPolicy = policyDriver.get()});
    startActor();
  }
  SignedNetworkSnapshot withAdmissions(std::vector<std::pair<std::string, std::optional<Duration>>> admissions) {
    SignedNetworkSnapshot s = snapshot(7, 3, 2);
    // Both halves of the policy clock are set to noon, so an offset from noon is also the delay
    // expected while the test clock stands at noon.
    s.policyServerTime = kNoon;
    s.policyReceivedAt = kNoon;
    int n = 0;
    for (const auto& [state, after] : admissions) {
      SnapshotRelayAdmission a{.PeerKind = "DEVICE",
                               .PeerID = s.Peers[0].DeviceID,
                               .AdmissionID = "80000000-0000-4000-8000-00000000000" + std::to_string(++n),
                               .State = state};
      // No offset leaves ExpiresAt unset, which stands for an admission without an end.
      if (after) a.ExpiresAt = testutil::snapshotAt(kNoon + *after);
      s.PeerAdmissions.push_back(a);
    }
    return s;
  }
  // Arms directly, without storing anything. Tests that let a timer do its work select the profile
  // and store a route themselves.
  void arm(const SignedNetworkSnapshot& s) {
    locked([&](LockedNetworkActor& a) {
      a.armLeaseLocked(kProfileA, 20min, s);
      return 0;
    });
  }
  std::shared_ptr<testutil::FakePolicyDriver> policyDriver = std::make_shared<testutil::FakePolicyDriver>();
};

TEST_F(PolicyExpiryTest, ArmsOnlyForAFutureActiveAdmission) {
  struct Case {
    const char* name;
    SignedNetworkSnapshot s;
  };
  SignedNetworkSnapshot schema1 = snapshot();
  const Case cases[] = {
      {"schema 1", schema1},
      {"no admissions", withAdmissions({})},
      {"none active", withAdmissions({{"DENIED", 5min}})},
      {"active without expiry", withAdmissions({{"ACTIVE", std::nullopt}})},
      {"already run out", withAdmissions({{"ACTIVE", 0s}, {"ACTIVE", -1min}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = timers.All().size();
    arm(c.s);
    EXPECT_EQ(timers.All().size(), before + 1);  // the lease timer only
  }
  // A driver without in-place updates arms nothing either.
  makeActor(std::make_shared<testutil::FakeDriver>());
  const std::size_t before = timers.All().size();
  arm(withAdmissions({{"ACTIVE", 5min}}));
  EXPECT_EQ(timers.All().size(), before + 1);
}

TEST_F(PolicyExpiryTest, EachExpiryUpdatesTheEngineAndArmsTheNext) {
  select(kProfileA, kRoom, 7, "ACTIVE", 1);
  storeRoute(std::string(64, 'b'));
  // The earliest is not listed first, and two admissions share it. One timer at 10 min has to
  // serve both.
  arm(withAdmissions({{"ACTIVE", 20min}, {"ACTIVE", 10min}, {"ACTIVE", 10min}}));
  auto all = timers.All();
  ASSERT_EQ(all.size(), 2u);
  auto policy = all[0];  // armed before the lease timer
  EXPECT_EQ(policy->delay, 10min);
  EXPECT_EQ(all[1]->delay, 20min);

  clock.Advance(10min);
  policy->callback();
  // The call names configuration 7 and the generation 4 that was noted when the timer was armed.
  EXPECT_EQ(driver->Calls(), (Calls{"policy 7 at 4"}));
  ASSERT_EQ(timers.All().size(), 3u);
  EXPECT_EQ(timers.Last()->delay, 10min);  // the admission of 20 min, one at 10 min
  EXPECT_FALSE(queuedError());

  // The engine was reinstalled since: the next timer does nothing.
  driver->Reset();
  {
    sync::MutexLock lock(policyDriver->mu);
    // Moves the engine on from generation 4, as a full apply or a stop of the tunnel would.
    policyDriver->generation = 5;
  }
  clock.Advance(10min);
  timers.Last()->callback();
  EXPECT_TRUE(driver->Calls().empty());
  EXPECT_EQ(timers.All().size(), 3u);
}

// When the engine refuses the update, the lease must end then and not at its own time ten minutes
// later.
TEST_F(PolicyExpiryTest, FailedUpdateExpiresTheLeaseAtOnce) {
  select(kProfileA, kRoom, 7, "ACTIVE", 1);
  storeRoute(std::string(64, 'b'));
  arm(withAdmissions({{"ACTIVE", 10min}}));
  auto policy = timers.All().at(0);
  auto lease = timers.All().at(1);
  driver->FailAt("policy", Error::New("engine refused the relay map"));
  clock.Advance(10min);
  policy->callback();
  // The order matters: the update is tried first, and the tunnel is removed only after it failed.
  EXPECT_EQ(driver->Calls(), (Calls{"policy 7 at 4", "remove"}));
  EXPECT_EQ(activeProfile(), (ActiveProfileRow{kProfileA, kRoom, std::nullopt, "DISCONNECTED", std::nullopt}));
  EXPECT_TRUE(ownedRoutes().empty());
  // The lease timer was still pending, so it has to be stopped along with the lease.
  EXPECT_TRUE(timers.Stopped(lease));
  auto err = queuedError();
  ASSERT_TRUE(err);
  // The clean-up succeeded and adds nothing, so the joined error carries the engine's text alone.
  EXPECT_EQ(err->Message(), "expire relay transport policy: engine refused the relay map");
}

// The default schedule: the clock's timer hands the expiry to a task of its
// own, which takes the actor's lock.
TEST_F(SnapshotLeaseTest, DefaultScheduleRunsTheExpiryOnItsOwnTask) {
  // The fixture's actor goes first, so that two actors do not work on the same database and
  // driver.
  actor.reset();
  // Only the clock is set in the options, which leaves the schedule at its default.
  auto made = NewSnapshotNetworkActor(db.get(), fetcher, signer.RootPublicKey(), driver, {.clock = &clock});
  ASSERT_TRUE(made);
  actor = *made;
  ASSERT_FALSE(actor->Start(Context()));
  applyCurrent(snapshot());

  const std::size_t before = driver->Removed().size();
  clock.Advance(29min);
  // The expiry runs on another task, so the test waits for the removal and does not expect it as
  // soon as the clock has moved.
  ASSERT_TRUE(driver->WaitRemoved(before + 1));
  // The task holds the lock until its clean-up is committed.
  locked([](LockedNetworkActor&) { return 0; });
  EXPECT_EQ(activeProfile().phase, "DISCONNECTED");
  EXPECT_EQ(applyState(snapshot()), "EXPIRED");
}

}  // namespace
}  // namespace qb::desktop::service
