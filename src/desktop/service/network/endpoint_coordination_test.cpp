/*
 * Checks how endpoint updates travel in both directions. The broker tests publish local candidates
 * straight into a localEndpointBroker and read what each subscription has queued, covering the
 * replay of the latest update, the limits and cancellation. The actor tests use a driver that also
 * plays the two endpoint roles: peer updates go through the actor down to it, and local updates
 * come back up through the callback the actor installs at start and clears at drain. Reads never
 * wait, so an update has to be queued by the time publish returns.
 */
#include "desktop/service/network/endpoint_coordination.h"

#include <gtest/gtest.h>

#include "desktop/service/network/network_actor_test_fixture.h"
#include "desktop/service/stateactor/state_actor.h"

namespace qb::desktop::service {
namespace {

const std::string kProfile = "a0000000-0000-4000-8000-00000000000a";

// Candidates differ by port alone, which lets a test identify them by number. The port must be 0
// to 65535, because the parse result is dereferenced directly.
Candidate candidate(int port) {
  return Candidate{.Address = *netip::ParseAddrPort("203.0.113.7:" + std::to_string(port)), .Sources = {"STUN"}};
}

// Ports count up from firstPort: two candidates with the default get 1000 and 1001.
LocalEndpointUpdate update(std::string profile, int candidates, int firstPort = 1000) {
  LocalEndpointUpdate u{.ProfileID = std::move(profile), .RoomID = "room"};
  for (int i = 0; i < candidates; ++i) u.Candidates.push_back(candidate(firstPort + i));
  return u;
}

// Empties the queue without blocking and consumes what it reads, so a second drain of the same
// subscription shows only what was published in between.
std::vector<LocalEndpointUpdate> drain(const LocalEndpointSubscription& s) {
  std::vector<LocalEndpointUpdate> got;
  while (auto u = s.Updates.TryRecv()) got.push_back(*u);
  return got;
}

TEST(LocalEndpointBroker, LatestFirstAndOnlyForTheProfile) {
  auto broker = std::make_shared<localEndpointBroker>();
  broker->publish(update(kProfile, 2));
  broker->publish(update("other", 1));  // becomes the latest, of another profile
  auto late = broker->subscribe(kProfile);
  // The broker remembers one latest update, not one per profile: the one for "other" has displaced
  // the earlier one, so nothing is replayed here.
  EXPECT_TRUE(drain(late).empty());
  broker->publish(update(kProfile, 32));
  // Subscribing now replays the 32-candidate update, which is exactly at the limit and still
  // accepted.
  auto again = broker->subscribe(kProfile);
  auto other = broker->subscribe("other");
  ASSERT_EQ(drain(late).size(), 1u);
  auto first = drain(again);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Candidates.size(), 32u);
  EXPECT_TRUE(drain(other).empty());

  // Over the limit, or without profile or room: dropped.
  broker->publish(update(kProfile, 33));
  broker->publish(update("", 1));
  LocalEndpointUpdate noRoom = update(kProfile, 1);
  noRoom.RoomID.clear();
  broker->publish(noRoom);
  // The queue was emptied above, so anything found here would come from the three publishes just
  // made.
  EXPECT_TRUE(drain(again).empty());
}

TEST(LocalEndpointBroker, FullQueueKeepsTheNewestEight) {
  auto broker = std::make_shared<localEndpointBroker>();
  auto sub = broker->subscribe(kProfile);
  // Nine updates, ports 2000 to 2008, for a queue of eight: the oldest, 2000, gives way, leaving
  // 2001 to 2008.
  for (int i = 0; i < 9; ++i) broker->publish(update(kProfile, 1, 2000 + i));
  auto got = drain(sub);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.front().Candidates[0].Address.port(), 2001);
  EXPECT_EQ(got.back().Candidates[0].Address.port(), 2008);
}

TEST(LocalEndpointBroker, CancelOnceAndEmptyProfile) {
  auto broker = std::make_shared<localEndpointBroker>();
  auto a = broker->subscribe(kProfile);
  auto b = broker->subscribe(kProfile);
  a.Cancel();
  a.Cancel();  // does nothing the second time, and removes no one else
  broker->publish(update(kProfile, 1));
  EXPECT_TRUE(drain(a).empty());
  // Canceling stops delivery but leaves the queue open; a closed queue marks a subscription that
  // was refused from the start.
  EXPECT_FALSE(a.Updates.Closed());
  EXPECT_EQ(drain(b).size(), 1u);

  auto none = broker->subscribe("");
  EXPECT_TRUE(none.Updates.Closed());
  none.Cancel();
  // A cancel after the broker is gone is harmless.
  broker.reset();
  b.Cancel();
}

// A driver that hands peer endpoints to its engine: applied when the
// candidates differ from the last ones of that peer.
class EndpointDriver final : public testutil::FakeDriver, public DynamicPeerEndpointDriver, public LocalEndpointSource {
 public:
  // Returns whether the engine changed. The call is noted before anything else, so failed and
  // unchanged updates count too, and a failure leaves the stored candidates as they were. An
  // unknown peer starts with an empty list, so withdrawing it first reports no change.
  Result<bool> UpdatePeerEndpoints(std::string_view profileID, const PeerEndpointUpdate& update) override {
    (void)note("peer " + std::string(profileID) + " " + update.PeerDeviceID);
    sync::MutexLock lock(mu);
    if (fail) return Fail(fail);
    auto& last = endpoints[update.PeerDeviceID];
    if (last == update.Candidates) return false;
    last = update.Candidates;
    return true;
  }
  void SetLocalEndpointCallback(std::function<void(const LocalEndpointUpdate&)> callback) override {
    sync::MutexLock lock(mu);
    local = std::move(callback);
  }
  // Returns a copy, so the caller runs the callback without holding mu.
  std::function<void(const LocalEndpointUpdate&)> Local() {
    sync::MutexLock lock(mu);
    return local;
  }
  std::map<std::string, std::vector<Candidate>> endpoints GUARDED_BY(mu);
  std::function<void(const LocalEndpointUpdate&)> local GUARDED_BY(mu);
  Error fail GUARDED_BY(mu);
};

class PeerEndpointsTest : public SnapshotNetworkActorTest {
 protected:
  void SetUp() override {
    SnapshotNetworkActorTest::SetUp();
    // One object serves as driver and as both roles. The roles must be given before the start,
    // which is when the local callback is installed.
    makeActor(endpoints, {.localEndpoints = endpoints.get(), .peerEndpoints = endpoints.get()});
    startActor();
  }
  PeerEndpointUpdate peerUpdate(int candidates) {
    PeerEndpointUpdate u{.RoomID = kRoom, .PeerDeviceID = "peer"};
    for (int i = 0; i < candidates; ++i) u.Candidates.push_back(candidate(3000 + i));
    return u;
  }
  std::shared_ptr<EndpointDriver> endpoints = std::make_shared<EndpointDriver>();
};

TEST_F(PeerEndpointsTest, AppliedUnchangedWithdrawnAndRefused) {
  EXPECT_EQ(actor->ApplyPeerEndpointUpdate(Context(), identity, peerUpdate(33)), ErrPeerEndpointUpdateInvalid);
  EXPECT_EQ(actor->ApplyPeerEndpointUpdate(Context(), DeviceIdentity{}, peerUpdate(1)), ErrPeerEndpointUpdateInvalid);
  PeerEndpointUpdate noPeer = peerUpdate(1);
  noPeer.PeerDeviceID.clear();
  EXPECT_EQ(actor->ApplyPeerEndpointUpdate(Context(), identity, noPeer), ErrPeerEndpointUpdateInvalid);
  EXPECT_TRUE(driver->Calls().empty());

  EXPECT_FALSE(actor->ApplyPeerEndpointUpdate(Context(), identity, peerUpdate(32)));
  EXPECT_FALSE(actor->ApplyPeerEndpointUpdate(Context(), identity, peerUpdate(32)));
  EXPECT_FALSE(actor->ApplyPeerEndpointUpdate(Context(), identity, peerUpdate(0)));  // withdrawn
  // The repeated update is counted as well: the actor passes it on and leaves the comparison to
  // the driver.
  EXPECT_EQ(driver->Calls().size(), 3u);
  {
    sync::MutexLock lock(endpoints->mu);
    endpoints->fail = Error::New("engine gone");
  }
  EXPECT_EQ(actor->ApplyPeerEndpointUpdate(Context(), identity, peerUpdate(1)).Message(), "engine gone");

  // A closed actor accepts and does nothing.
  ASSERT_FALSE(actor->Drain(Context()));
  // Drain itself calls the driver to remove routes and close; clearing those calls lets the check
  // below see only the late update.
  driver->Reset();
  EXPECT_FALSE(actor->ApplyPeerEndpointUpdate(Context(), identity, peerUpdate(2)));
  EXPECT_TRUE(driver->Calls().empty());
}

TEST_F(PeerEndpointsTest, LocalEndpointsReachSubscribersFromStartToDrain) {
  auto publish = endpoints->Local();
  ASSERT_TRUE(publish);
  auto sub = actor->SubscribeLocalEndpointUpdates(kProfileA);
  publish(update(kProfileA, 3));
  // Three candidates published together arrive as one update.
  EXPECT_EQ(drain(sub).size(), 1u);
  ASSERT_FALSE(actor->Drain(Context()));
  EXPECT_FALSE(endpoints->Local());
}

TEST_F(SnapshotNetworkActorTest, PeerEndpointsWithoutTheDriverRoleAreAccepted) {
  PeerEndpointUpdate u{.RoomID = kRoom, .PeerDeviceID = "peer"};
  EXPECT_FALSE(actor->ApplyPeerEndpointUpdate(Context(), identity, u));
  // A canceled context is reported even though the missing role would otherwise mean success.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(Is(actor->ApplyPeerEndpointUpdate(ctx, identity, u), ErrCanceled));
}

}  // namespace
}  // namespace qb::desktop::service
