/*
 * Checks the actor's read side, CurrentNetworkState and DiagnosticSummary, and the repair done by
 * RepairOwnedResources, against a fake driver. The fixture starts an actor in SetUp; a test then
 * applies or stores a snapshot, waits for measurements where it needs them, and compares the
 * reported values. setUpActor can be called again to put an actor with extra driver roles or
 * observers in place of the first. Measurements and relay samples arrive apart from the applying
 * call, so tests wait for them before reading.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/encoding/hex.h"
#include "desktop/service/network/network_actor.h"
#include "desktop/service/network/network_actor_test_fixture.h"
#include "desktop/service/network/snapshot_progress.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;
using testutil::directMeasurement;


// The driver's two optional diagnostic roles.
class ReportingDriver final : public testutil::FakeDriver,
                              public AdapterRecoveryReporter,
                              public NetworkFirewallStatusReporter {
 public:
  // These lines are expected unchanged among the ALL summary's own lines, at their sorted places.
  std::vector<std::string> AdapterRecoverySummary() override {
    return {"stale_tunnel_devices_removed=2", "tunnel_name_fallbacks=1"};
  }
  // The bare word returned here becomes the value of a summary line, network_firewall=verified.
  std::string NetworkFirewallStatus() override { return "verified"; }
};

// Reduces summary lines to the part before the first '='. A line without '=' is kept whole,
// because find then returns npos and substr takes the full string.
std::vector<std::string> keys(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.substr(0, l.find('=')));
  return out;
}

// Matches the complete line, key and value, so "paths_direct=3" does not match "paths_direct=30".
bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Fixture that pairs the fake driver with a recording publisher, so that a test can wait for
// published events before it looks at a view.
class NetworkViewTest : public SnapshotNetworkActorTest {
 protected:
  void SetUp() override {
    SnapshotNetworkActorTest::SetUp();
    setUpActor(driver);
  }
  // Builds and starts an actor, then makes the owner's profile the foreground one. SetUp calls it
  // with no roles or observers; a test that needs them calls it again.
  void setUpActor(std::shared_ptr<testutil::FakeDriver> d, NetworkDriverRoles roles = {},
                  NetworkObserverRoles observers = {}) {
    // A plain pointer, so the events member has to stay alive as long as the actor publishes.
    publisher = events.get();
    makeActor(std::move(d), roles, std::move(observers));
    startActor();
    ownProfileAsForeground(kOwnerSID);
  }
  // Hides the base method of the same name and supplies this fixture's publisher to it.
  void applyAndMeasure(const SignedNetworkSnapshot& s) { SnapshotNetworkActorTest::applyAndMeasure(s, *events); }
  Result<std::vector<std::string>> summary(std::string_view scope, std::vector<std::string> targets = {}) {
    return actor->DiagnosticSummary(Context(), scope, targets);
  }

  // Created by the member initializer, so it already exists when SetUp hands its address to the
  // actor.
  std::shared_ptr<testutil::RecordingPublisher> events = std::make_shared<testutil::RecordingPublisher>();
};

TEST_F(NetworkViewTest, ViewOutsideAnActiveRoomHoldsOnlyThePhase) {
  auto idle = actor->CurrentNetworkState(Context());
  ASSERT_TRUE(idle) << idle.error().Message();
  EXPECT_EQ(idle->ServiceState, "DISCONNECTED");
  EXPECT_TRUE(idle->ActiveProfileID.empty());

  // A phase other than ACTIVE or RESTORED shows nothing else, even with an
  // active snapshot stored.
  storeSnapshot(snapshot(), "ACTIVE");
  // The selection names version 7, whose snapshot was just stored as ACTIVE, so the empty fields
  // below can come only from the phase.
  select(kProfileA, kRoom, 7, "EXPIRY_FAILED");
  auto failed = actor->CurrentNetworkState(Context());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->ServiceState, "EXPIRY_FAILED");
  EXPECT_TRUE(failed->ActiveRoomID.empty());
  EXPECT_TRUE(failed->VirtualIPv4.empty());

  // ACTIVE without an ACTIVE row of that version.
  select(kProfileA, kRoom, 8, "ACTIVE");
  auto missing = actor->CurrentNetworkState(Context());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNetworkNotActive));
}

TEST_F(NetworkViewTest, ViewOfTheActiveRoomWithItsMeasuredPeers) {
  {
    // The lock covers the replacement of the measure callback, and the inner scope releases it
    // before applyCurrent sets the driver to work.
    sync::MutexLock lock(driver->mu);
    // Reported out of order, with a peer the snapshot does not know.
    driver->measure = [](const Context&, const SignedNetworkSnapshot&) -> Result<std::vector<PeerPathMeasurement>> {
      // Four measurements go in and three come out: the device ending in 00ff is dropped, and the
      // host, reported first, is expected last.
      return std::vector<PeerPathMeasurement>{directMeasurement("GAME_HOST", kHost, 100),
                                              directMeasurement("DEVICE", "20000000-0000-4000-8000-0000000000ff"),
                                              directMeasurement("DEVICE", kPeer2, 50),
                                              directMeasurement("DEVICE", kPeer1, 25)};
    };
  }
  applyCurrent(snapshot());
  // The peer paths are filled in by a measurement that follows the apply, so the view is read
  // after four events have been recorded.
  ASSERT_TRUE(events->WaitFor(4));
  // Written straight into the table to show that the view takes the deadline from the stored
  // selection.
  exec("UPDATE active_profile SET offline_deadline=?", UnixMilli(kNoon + 1h));

  auto view = actor->CurrentNetworkState(Context());
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->ServiceState, "ACTIVE");
  EXPECT_EQ(view->ActiveProfileID, kProfileA);
  EXPECT_EQ(view->ActiveRoomID, kRoom);
  EXPECT_EQ(view->VirtualIPv4, "100.64.0.2");
  EXPECT_EQ(view->ConfigurationVersion, 7u);
  EXPECT_EQ(view->OfflineDeadlineUnixMilliseconds, UnixMilli(kNoon + 1h));
  // Each entry is peer, path kind and round trip joined by '|', so the measurement of 25 for the
  // first peer reads as its ID followed by "|DIRECT|25".
  EXPECT_EQ(view->PeerPathSummaries,
            (std::vector<std::string>{kPeer1 + "|DIRECT|25", kPeer2 + "|DIRECT|50", kHost + "|DIRECT|100"}));
  ASSERT_EQ(view->PeerDataPlaneSummaries.size(), 3u);
  EXPECT_EQ(view->PeerDataPlaneSummaries[0].PeerID, kPeer1);
  EXPECT_EQ(view->PeerDataPlaneSummaries[2].PeerID, kHost);
  EXPECT_EQ(view->PeerDataPlaneSummaries[2].HandshakeState, "ESTABLISHED");
  EXPECT_TRUE(view->PeerDataPlaneSummaries[2].TxObserved);
  // This actor was built without a relay runtime source, so the view has no record to carry.
  EXPECT_FALSE(view->RelayRuntime);
  EXPECT_FALSE(view->RelayPolicyState);
}

// The data plane's home relay, as the relay runtime sampler asks for it.
class fakeRelayRuntime final : public RelayRuntimeSource {
 public:
  // Echoes the sampling time it is given, with fixed values for the rest that the test can
  // recognise in the view.
  ipc::RelayRuntime RelayRuntime(Time at) override {
    return ipc::RelayRuntime{.RelayID = "40000000-0000-4000-8000-000000000001",
                             .State = "ACTIVE",
                             .RTTMilliseconds = 42,
                             .ObservedAtUnixMilliseconds = UnixMilli(at)};
  }
};

TEST_F(NetworkViewTest, ViewCarriesTheRelayRuntimeOfTheActiveRoom) {
  fakeRelayRuntime relays;
  // SetUp's actor has no observers, so a new one is started with the relay source.
  setUpActor(driver, {}, NetworkObserverRoles{.relayRuntime = &relays});
  applyCurrent(snapshot());
  // The sampler takes its first sample on its own task.
  std::optional<ipc::RelayRuntime> seen;
  // Polls at 1 ms steps with a limit of 10 s on the steady clock, so a sampler that produces
  // nothing fails the test and does not hang it.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!seen && std::chrono::steady_clock::now() < until) {
    auto view = actor->CurrentNetworkState(Context());
    ASSERT_TRUE(view) << view.error().Message();
    seen = view->RelayRuntime;
    if (!seen) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->RelayID, "40000000-0000-4000-8000-000000000001");
  EXPECT_EQ(seen->RTTMilliseconds, 42u);

  // Once the room is left, the record is not shown for another selection.
  ASSERT_FALSE(actor->DisconnectRoom(Context(), kProfileA));
  auto after = actor->CurrentNetworkState(Context());
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->RelayRuntime);
}

TEST_F(NetworkViewTest, SummaryOfAllWithBothDriverRoles) {
  auto reporting = std::make_shared<ReportingDriver>();
  // One object serves as driver and as both reporter roles. The roles are plain pointers, so the
  // object must live as long as the actor uses them.
  setUpActor(reporting, {.adapterRecovery = reporting.get(), .firewallStatus = reporting.get()});
  applyAndMeasure(snapshot());

  auto lines = summary("ALL");
  ASSERT_TRUE(lines) << lines.error().Message();
  // Compares the full list, so a missing, extra or misplaced key fails. The keys are in
  // alphabetical order, with the driver's two recovery lines sorted in among the others.
  EXPECT_EQ(keys(*lines),
            (std::vector<std::string>{
                "config_version", "data_plane_available", "data_plane_unavailable", "hopx_tcp_443_observed",
                "network", "network_config_hash", "network_firewall", "owned_network", "owned_routes",
                "paths_direct", "paths_hopx", "paths_unreachable", "peer_count", "relay_candidates",
                "requested_targets", "service", "snapshot_revision", "snapshot_valid",
                "stale_tunnel_devices_removed", "stun_udp_3478_observed", "system_stack_available",
                "system_stack_not_verified", "system_stack_unavailable", "tunnel_name_fallbacks",
                "wireguard_established", "wireguard_expired", "wireguard_handshaking", "wireguard_not_established",
                "wireguard_peer_not_created", "wireguard_rx_observed", "wireguard_tx_observed"}));
  // The expected hash is taken from the stored snapshot. The summary shows its first 8 bytes,
  // which are 16 hex digits.
  const SignedNetworkSnapshot stored = *locked([](LockedNetworkActor& a) { return a.readActiveSnapshot(Context()); })
                                            ->snapshot;
  for (const std::string& want :
       {std::string("network=active"), std::string("config_version=7"), std::string("snapshot_revision=3"),
        std::string("snapshot_valid=true"), std::string("peer_count=3"), std::string("relay_candidates=1"),
        std::string("owned_network=healthy"), std::string("network_firewall=verified"),
        std::string("owned_routes=4"), std::string("paths_direct=3"), std::string("wireguard_established=3"),
        std::string("requested_targets=0"), std::string("hopx_tcp_443_observed=false"),
        std::string("stun_udp_3478_observed=unknown"),
        "network_config_hash=" + encoding::HexEncode(encoding::ByteView(stored.NetworkConfigHash).first(8))}) {
    EXPECT_TRUE(has(*lines, want)) << want;
  }

  // A failing health check is reported as degraded, not as an error; an
  // expired snapshot is still the active network.
  driver->FailAt("health", Error::New("tunnel down"));
  // Moves the test clock past the snapshot's validity, which turns snapshot_valid to false while
  // network stays active.
  clock.Advance(31min);
  auto later = summary("ROUTES");
  ASSERT_TRUE(later);
  EXPECT_TRUE(has(*later, "owned_network=degraded"));
  EXPECT_TRUE(has(*later, "snapshot_valid=false"));
  EXPECT_TRUE(has(*later, "network=active"));
  EXPECT_FALSE(has(*later, "paths_direct=3"));  // no peer lines for ROUTES
}

TEST_F(NetworkViewTest, SummaryScopesAndTargets) {
  auto control = summary("CONTROL");
  ASSERT_TRUE(control) << control.error().Message();
  // With no room the CONTROL summary shrinks to exactly these three lines.
  EXPECT_EQ(*control, (std::vector<std::string>{"network=disconnected", "owned_routes=0", "service=healthy"}));

  applyAndMeasure(snapshot());
  // The same ID twice, and not one of the snapshot's peers: requested_targets counts both entries,
  // while the path and handshake counts stay at 0.
  auto peers = summary("PEERS", {"70000000-0000-4000-8000-000000000001", "70000000-0000-4000-8000-000000000001"});
  ASSERT_TRUE(peers);
  EXPECT_TRUE(has(*peers, "requested_targets=2"));
  EXPECT_TRUE(has(*peers, "paths_direct=0"));
  EXPECT_TRUE(has(*peers, "wireguard_tx_observed=0"));
  EXPECT_TRUE(has(*peers, "hopx_tcp_443_observed=false"));
  EXPECT_FALSE(has(*peers, "owned_network=healthy"));  // no owned network check for PEERS
  // Naming one known peer narrows the counts from three paths to one.
  auto one = summary("RELAY", {kPeer2});
  ASSERT_TRUE(one);
  EXPECT_TRUE(has(*one, "paths_direct=1"));
  EXPECT_TRUE(has(*one, "requested_targets=1"));

  // owned_routes counts every profile's rows.
  storeRoute(std::string(64, 'e'), kProfileB);
  // The snapshot gave four routes and the row stored for the other profile makes five.
  auto all = summary("CONTROL");
  ASSERT_TRUE(all);
  EXPECT_TRUE(has(*all, "owned_routes=5"));

  // A context canceled before the call must produce an error, not a partial summary.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(actor->DiagnosticSummary(ctx, "ALL", {}));
}

TEST_F(NetworkViewTest, RepairRebuildsTheActiveRoomAndRestartsMeasurement) {
  // PEERS is a valid summary scope but not a repair scope, and it is refused for that reason even
  // though no room is active yet. ADAPTER passes the scope test and then fails for want of a room.
  EXPECT_EQ(actor->RepairOwnedResources(Context(), "PEERS").Message(), "network repair scope is invalid");
  EXPECT_EQ(actor->RepairOwnedResources(Context(), "ADAPTER").Message(), "no active QuillBrook network resources");

  const SignedNetworkSnapshot s = snapshot();
  applyAndMeasure(s);
  storeRoute(std::string(64, 'e'), kProfileB);
  const std::vector<OwnedRoute> before = ownedRoutes();
  // Taken before the repair, so the wait below needs one more measurement than the apply already
  // caused.
  const std::size_t measured = driver->Measured().size();

  ASSERT_FALSE(actor->RepairOwnedResources(Context(), "ROUTES"));
  // The repair restores first and then checks health, and makes no other driver call.
  EXPECT_EQ(driver->Calls(), (std::vector<std::string>{"restore 7", "health"}));
  {
    sync::MutexLock lock(driver->mu);
    // Only the active profile's routes are deleted and rebuilt.
    EXPECT_EQ(driver->restoredOver.size(), 4u);
  }
  EXPECT_TRUE(driver->WaitMeasured(measured + 1));
  EXPECT_EQ(ownedRoutes(), before);  // no row changes

  driver->Reset();
  driver->FailAt("restore", Error::New("adapter gone"));
  Error failed = actor->RepairOwnedResources(Context(), "ADAPTER");
  EXPECT_EQ(failed.Message(), "rebuild owned network resources: adapter gone");
  // Reset clears the restore failure set above. Otherwise the repair would stop there again and
  // not reach the health check.
  driver->Reset();
  driver->FailAt("health", Error::New("still down"));
  EXPECT_EQ(actor->RepairOwnedResources(Context(), "ADAPTER").Message(),
            "recheck repaired network resources: still down");

  driver->Reset();
  // With the transport policy uncommitted the repair must stop before it touches the driver, hence
  // the empty call list.
  setPolicyUncommitted(true);
  EXPECT_TRUE(Is(actor->RepairOwnedResources(Context(), "ADAPTER"), ErrTransportPolicyStale));
  EXPECT_TRUE(driver->Calls().empty());
}

}  // namespace
}  // namespace qb::desktop::service
