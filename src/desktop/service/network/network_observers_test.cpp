/*
 * Runs the actor with fake device API and telemetry roles to check how observers follow a lease.
 * Applying a snapshot starts them, and the fakes count the calls that arrive from the observers'
 * own tasks. The tests wait on those counts, then look at the network state, offer relay notices
 * and drain the actor. One test makes the last path upload hang, to show that it cannot use up the
 * time the cleanup needs.
 */
#include "desktop/service/network/network_observers.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/sync/mutex.h"
#include "desktop/service/network/network_actor.h"
#include "desktop/service/network/network_actor_test_fixture.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;

// Plays both ends of path telemetry: the source that is sampled and the device API that receives
// the samples.
class fakePaths final : public PathTelemetrySource, public pathSampleReporter {
 public:
  pathState ObservePathState(Time) override {
    sync::MutexLock lock(mu);
    ++ticks;
    cv.NotifyAll();
    pathState s;
    // Gives one device with a sent byte, so that there is something to upload when the actor
    // drains.
    s.observations.push_back(
        PathPeerObservation{.PeerID = "20000000-0000-4000-8000-000000000001", .PeerKind = "DEVICE", .TxBytes = 1});
    return s;
  }
  Error ReportPathSamples(const Context& ctx, std::string_view, std::string_view,
                          const std::vector<pathSampleSession>& sessions) override {
    {
      // Records the call before it may hang, and gives up the lock before waiting. The test can
      // thus see the upload and read its deadline while the call is still blocked.
      sync::MutexLock lock(mu);
      uploads.push_back(sessions.size());
      deadlines.push_back(ctx.Deadline());
    }
    cv.NotifyAll();
    if (!hang) return {};
    ctx.Done().Wait();  // a device API that never answers
    return ctx.Err();
  }
  // The predicate runs with `mu` held, so it may read the guarded fields but must not lock `mu`
  // itself. The 10 s are a limit for a failing test; a true predicate ends the wait at once.
  template <class P>
  bool waitFor(P pred) {
    sync::UniqueLock lock(mu);
    return cv.WaitFor(lock, 10s, pred);
  }
  sync::Mutex mu;
  sync::CondVar cv;
  int ticks GUARDED_BY(mu) = 0;
  std::vector<std::size_t> uploads GUARDED_BY(mu);
  std::vector<std::optional<Time>> deadlines GUARDED_BY(mu);
  // Atomic because the test sets it without `mu`, and ReportPathSamples reads it after releasing
  // `mu`.
  std::atomic<bool> hang = false;
};

// Fails each admission call and accepts each latency report. The relay runtime therefore has to
// show its state without an answer from the device API.
class fakeRelayAPI final : public relayAdmissionClient, public relayLatencyReporter {
 public:
  Result<relayAdmissionStatus> RelayAdmission(const Context&, std::string_view,
                                              const relayAdmissionCommand&) override {
    return Fail(Error::New("device API unreachable"));
  }
  Error ReportRelayLatency(const Context&, std::string_view, std::string_view roomID, std::string_view) override {
    sync::MutexLock lock(mu);
    rooms.emplace_back(roomID);
    cv.NotifyAll();
    return {};
  }
  bool waitPasses(std::size_t n) {
    sync::UniqueLock lock(mu);
    return cv.WaitFor(lock, 10s, [&]() REQUIRES(mu) { return rooms.size() >= n; });
  }
  sync::Mutex mu;
  sync::CondVar cv;
  std::vector<std::string> rooms GUARDED_BY(mu);
};

class NetworkObserversTest : public SnapshotNetworkActorTest {
 protected:
  void SetUp() override {
    SnapshotNetworkActorTest::SetUp();
    // Builds the actor again with these roles. No relayRuntime role is named, so runtime sampling
    // stays off and the network state must have no RelayRuntime.
    makeActor(std::make_shared<testutil::FakeDriver>(), {},
              NetworkObserverRoles{.relayAdmissions = &api,
                                   .relayLatency = &api,
                                   .pathSamples = &paths,
                                   .pathTelemetry = &paths});
    startActor();
  }
  fakePaths paths;
  fakeRelayAPI api;
};

TEST_F(NetworkObserversTest, ALeaseStartsTheObserversAndTheDrainStillCleansUpBehindASlowUpload) {
  // The last argument is the schema, 2 here. ASchemaOneRoomRunsNoRelayAdmissions passes 1 and gets
  // the opposite answer to the same kind of notice.
  const SignedNetworkSnapshot room = snapshot(7, 3, 2);
  applyCurrent(room);
  ASSERT_TRUE(api.waitPasses(1));
  ASSERT_TRUE(paths.waitFor([&]() REQUIRES(paths.mu) { return paths.ticks >= 1; }));
  {
    sync::MutexLock lock(api.mu);
    EXPECT_EQ(api.rooms[0], kRoom);
  }

  // The relay admission runtime runs for the schema-2 room: a notice of an
  // attempt it does not know belongs to it.
  relayAdmissionNotice notice{.roomID = kRoom,
                              .attemptID = "a1000000-0000-4000-8000-000000000001",
                              .admissionID = "a2000000-0000-4000-8000-000000000001",
                              .state = "REVOKED",
                              .version = 1};
  EXPECT_TRUE(locked([&](LockedNetworkActor& a) { return a.acceptRelayNoticeLocked(notice, identity); }));
  // The network state shows the projection: one peer state per peer device
  // and game host.
  auto state = actor->CurrentNetworkState(Context());
  ASSERT_TRUE(state) << state.error().Message();
  ASSERT_TRUE(state->RelayPolicyState);
  EXPECT_EQ(state->RelayPolicyState->RoomID, kRoom);
  EXPECT_EQ(state->RelayPolicyState->Peers.size(), room.Peers.size() + room.GameHosts.size());
  EXPECT_FALSE(state->RelayRuntime);  // the driver offers no relay runtime
  // Same notice and device under another profile: the runtime must refuse it, as its lease belongs
  // to the first profile.
  auto other = identity;
  other.ProfileID = kProfileB;
  EXPECT_FALSE(locked([&](LockedNetworkActor& a) { return a.acceptRelayNoticeLocked(notice, other); }));

  // Set before the drain starts, so the upload it makes is the one that hangs.
  paths.hang = true;
  // Drain with 4 s left: the last path upload hangs and gets half of them;
  // routes, rows and the driver are cleaned up after it all the same.
  auto [drainCtx, cancel] = WithTimeout(Background(), 4s, clock);
  Error drained;
  // Drain blocks in the hanging upload until the clock moves, so it needs its own thread.
  // `drained` is read after the join.
  std::thread drain([&] { drained = actor->Drain(drainCtx); });
  ASSERT_TRUE(paths.waitFor([&]() REQUIRES(paths.mu) { return !paths.uploads.empty(); }));
  {
    sync::MutexLock lock(paths.mu);
    ASSERT_TRUE(paths.deadlines[0]);
    // Half of the 4 s left is 2 s. The clock has not moved since the context was made, so the
    // deadline is exactly now + 2s.
    EXPECT_EQ(*paths.deadlines[0], clock.Now() + 2s);
  }
  // Ends the upload by its deadline and leaves the drain the other 2 s for the cleanup.
  clock.Advance(2s);
  drain.join();
  cancel();
  // The upload that timed out does not make the drain fail.
  EXPECT_FALSE(drained) << drained.Message();
  auto calls = driver->Calls();
  // The removal must have happened and closing the driver must come last, since a closed driver
  // could not be asked to remove anything.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "remove"), calls.end());
  EXPECT_EQ(calls.back(), "close");
  EXPECT_EQ(count("SELECT COUNT(*) FROM route_ownership"), 0);
  // The notice accepted earlier is refused now, which shows that the drain stopped the relay
  // runtime too.
  EXPECT_FALSE(locked([&](LockedNetworkActor& a) { return a.acceptRelayNoticeLocked(notice, identity); }));
}

TEST_F(NetworkObserversTest, ASchemaOneRoomRunsNoRelayAdmissions) {
  applyCurrent(snapshot(7, 3, 1));
  relayAdmissionNotice notice{.roomID = kRoom,
                              .attemptID = "a1000000-0000-4000-8000-000000000001",
                              .admissionID = "a2000000-0000-4000-8000-000000000001",
                              .state = "REVOKED",
                              .version = 1};
  // The profile matches, so the refusal comes from the room's schema: no admission runtime serves
  // it.
  EXPECT_FALSE(locked([&](LockedNetworkActor& a) { return a.acceptRelayNoticeLocked(notice, identity); }));
  // The drain must also succeed where the relay runtime had nothing to run.
  EXPECT_FALSE(actor->Drain(Context()));
}

}  // namespace
}  // namespace qb::desktop::service
