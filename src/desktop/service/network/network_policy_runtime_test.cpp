/*
 * Checks transport policy updates by comparing the exact sequence of calls a recording sink
 * receives, along with the returned configuration and the runtime's stored snapshot. The fixture
 * installs version 7, revision 3 before each of its tests, and the tests then submit newer, older
 * or altered snapshots against the same installed configuration. A separate test at the end covers
 * the endpoint upsert function, which needs neither the runtime nor the sink.
 */
#include "desktop/service/network/network_policy_runtime.h"

#include <gtest/gtest.h>

#include "desktop/service/network/endpoint_coordination.h"
#include "desktop/service/network/snapshot_progress.h"
#include "desktop/service/networksnapshot/snapshot_test_bundles.h"

namespace qb::desktop::service {
namespace {

const std::string kDevice = "d0000000-0000-4000-8000-00000000000a";
const std::string kRoomID = "f7a1c3e5-0b2d-4f6a-8c9e-1d3b5a7c9e0f";
const std::string kProfile = "a0000000-0000-4000-8000-00000000000a";
const Time kIssued = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(12);

// The key is one byte repeated 32 times, so two test nodes share a key exactly when their fill
// bytes are equal.
engineNodeRef node(std::int64_t id, std::uint8_t key, int home = 0, std::vector<std::string> endpoints = {}) {
  auto n = std::make_shared<engineNode>(engineNode{.ID = id, .Key = encoding::Bytes(32, key), .HomeRelayRegion = home});
  for (const auto& e : endpoints) n->Endpoints.push_back(*netip::ParseAddrPort(e));
  return n;
}

// Each call makes a new object, so installed and candidate configurations hold equal bytes behind
// different pointers and the runtime has to compare contents.
std::shared_ptr<const crypto::UniqueSecret<32>> key(std::uint8_t fill) {
  return std::make_shared<const crypto::UniqueSecret<32>>(crypto::UniqueSecret<32>::From(encoding::Bytes(32, fill)));
}

engineSnapshotConfig config(int preferred, std::map<std::string, engineNodeRef> peers) {
  engineSnapshotConfig c{.PrivateKey = key(1), .DiscoPrivateKey = key(2)};
  c.Self = node(1, 0xaa, preferred);
  c.peerByDeviceID = std::move(peers);
  c.Peers = orderedPolicyPeers(c.peerByDeviceID);
  // All routes share one prefix and are made in peer ID order, so a route's index tells which peer
  // it belongs to.
  for (const auto& p : c.Peers) c.peerByRoute.push_back({.Prefix = "100.64.0.0/32", .Node = p});
  // Region 1 has an ordinary relay and region 2 only STUN, so a fallback must drop the first and
  // keep the second.
  c.RelayMap.Regions[1] = {.Nodes = {{.Name = "r1"}}};
  c.RelayMap.Regions[2] = {.Nodes = {{.Name = "stun", .STUNOnly = true}}};
  c.RelayMap.HomeScores = {{1, 1.0}, {2, 2.0}};
  c.relayRegions.PreferredRegionID = preferred;
  return c;
}

// One object implements both interfaces, so calls made through either land in one list and their
// relative order can be checked.
class RecordingSink : public transportPolicySink, public homeRelayResetSink {
 public:
  void SetNetworkMap(const engineNodeRef& self, const std::vector<engineNodeRef>& peers) override {
    std::string line = "network self=" + std::to_string(self->HomeRelayRegion);
    // Each peer is written as ID:region, so "network self=1 10:0 20:1" means self is homed in
    // region 1, peer 10 nowhere and peer 20 in region 1.
    for (const auto& p : peers) line += " " + std::to_string(p->ID) + ":" + std::to_string(p->HomeRelayRegion);
    calls.push_back(line);
  }
  void SetRelayMap(const engineRelayMap& m) override { calls.push_back("relays " + std::to_string(m.Regions.size())); }
  int ForceSetNearestRelay(int region) override {
    calls.push_back("nearest " + std::to_string(region));
    // Zero differs from any region the runtime forces, so it reads as a refusal and starts the
    // fallback.
    return accepts ? region : 0;
  }
  homeRelayResetSink* homeRelayReset() override { return resets ? this : nullptr; }
  void SetRelayMapWithoutReSTUN(const engineRelayMap& m) override {
    calls.push_back("relays quietly " + std::to_string(m.Regions.size()));
  }
  void SetHomeless(bool h) override { calls.push_back(h ? "homeless" : "home"); }

  std::vector<std::string> calls;
  bool accepts = true;
  bool resets = false;
};

class PolicyRuntimeTest : public ::testing::Test {
 protected:
  // The first installation takes the generation from 0 to 1, which is why the helper below
  // defaults to 1.
  void SetUp() override { runtime.installed(kProfile, current); }
  SignedNetworkSnapshot snap(std::uint64_t version, std::uint64_t revision) {
    return testutil::validTestSnapshot(2, kDevice, kRoomID, kIssued, version, revision);
  }
  transportPolicyRuntime::updateResult update(const SignedNetworkSnapshot& incoming,
                                              const engineSnapshotConfig& candidate, std::uint64_t generation = 1) {
    return runtime.update(Context(), kProfile, generation, &sink, incoming, installed, candidate);
  }

  SignedNetworkSnapshot current = snap(7, 3);
  transportPolicyRuntime runtime;
  RecordingSink sink;
  // p1 has the larger ID, so ordering by map key and ordering by ID give different results.
  engineSnapshotConfig installed =
      config(1, {{"p1", node(20, 0x21, 1, {"198.51.100.7:41641"})}, {"p2", node(10, 0x22, 1)}});
};

TEST_F(PolicyRuntimeTest, RefusalsLeaveTheEngineUntouched) {
  auto stale = update(snap(8, 1), config(1, {}), /*generation=*/4);
  EXPECT_EQ(stale.err, ErrTransportPolicyStale);
  EXPECT_EQ(runtime.update(Context(), "other", 1, &sink, snap(8, 1), installed, config(1, {})).err,
            ErrTransportPolicyStale);
  engineSnapshotConfig otherKey = config(1, {});
  otherKey.PrivateKey = key(3);
  EXPECT_EQ(update(snap(8, 1), otherKey).err, ErrTransportPolicyRootChanged);
  SignedNetworkSnapshot otherPeers = snap(8, 1);
  // One more allowed range changes what the tunnel may carry, so the update is refused although
  // both keys still match.
  otherPeers.Peers[0].AllowedIPv4.push_back("100.64.7.0/24");
  EXPECT_EQ(update(otherPeers, config(1, {})).err, ErrTransportPolicyRootChanged);
  EXPECT_EQ(update(snap(6, 9), config(1, {})).err, ErrTransportPolicyStale);  // older configuration
  EXPECT_EQ(update(snap(7, 2), config(1, {})).err, ErrTransportPolicyStale);  // older revision
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  EXPECT_EQ(runtime.update(ended, kProfile, 1, &sink, snap(8, 1), installed, config(1, {})).err, ErrCanceled);
  EXPECT_TRUE(sink.calls.empty());
  // The vectors hold shared pointers, so equality here means the very same node objects came back.
  EXPECT_EQ(stale.config.Peers, installed.Peers);
  // A tunnel stop makes every plan stale.
  runtime.stopped();
  // Generation 2 is the right number after the stop, so the refusal comes from the cleared
  // snapshot and not from the count.
  EXPECT_EQ(update(snap(8, 1), config(1, {}), 2).err, ErrTransportPolicyStale);
}

TEST_F(PolicyRuntimeTest, UpdateCarriesLearnedEndpointsAndOrdersPeers) {
  // p1 keeps its key and its learned endpoint; p2 gets a new key; p3 is new
  // and homed elsewhere.
  engineSnapshotConfig candidate =
      config(1, {{"p1", node(20, 0x21, 1)}, {"p2", node(10, 0x32, 2)}, {"p3", node(5, 0x33, 1)}});
  auto result = update(snap(8, 4), candidate);
  ASSERT_FALSE(result.err) << result.err.Message();
  // Peer 10 moves from region 1 to 2 and is first sent with 0, while peer 20 stays in region 1.
  // Peer 5 is new and appears only in the final map. The preferred region is still 1, so the plain
  // relay map call is used.
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"network self=1 10:0 20:1", "relays 2",
                                                  "network self=1 5:1 10:2 20:1", "nearest 1"}));
  ASSERT_EQ(result.config.Peers.size(), 3u);
  EXPECT_EQ(result.config.Peers[0]->ID, 5);
  EXPECT_EQ(result.config.peerByDeviceID.at("p1")->Endpoints, installed.peerByDeviceID.at("p1")->Endpoints);
  EXPECT_TRUE(result.config.peerByDeviceID.at("p2")->Endpoints.empty());
  // Routes are served by the new nodes, the carried-over one included.
  EXPECT_EQ(result.config.peerByRoute[2].Node, result.config.peerByDeviceID.at("p1"));
  // Routes follow the IDs 5, 10 and 20, so index 2 is p1. The candidate gave p1 no endpoint, so
  // the one found here was carried over.
  EXPECT_EQ(result.config.peerByRoute[2].Node->Endpoints.size(), 1u);
  EXPECT_EQ(runtime.snapshot()->ConfigVersion, 8u);
  // The installed nodes are never changed in place.
  EXPECT_EQ(installed.peerByDeviceID.at("p2")->HomeRelayRegion, 1);
}

TEST_F(PolicyRuntimeTest, HomeRelayThatDoesNotTakeFallsBackWithoutRelays) {
  sink.accepts = false;
  sink.resets = true;
  engineSnapshotConfig candidate = config(3, {{"p1", node(20, 0x21, 3)}});
  auto result = update(snap(8, 4), candidate);
  EXPECT_EQ(result.err.Message(), "transport policy home relay was not installed");
  // The preferred region goes from 1 to 3 and the sink offers a reset, so the quiet path runs. p2
  // is missing from the candidate and p1 changes region, so both start at 0. After the refused
  // force, all homes become 0 and only the STUN region is left.
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"network self=1 10:0 20:0", "relays quietly 2",
                                                  "network self=3 20:3", "homeless", "home", "nearest 3",
                                                  "network self=0 20:0", "relays 1"}));
  EXPECT_EQ(result.config.RelayMap.Regions.size(), 1u);
  EXPECT_EQ(result.config.RelayMap.HomeScores.count(1), 0u);
  EXPECT_EQ(result.config.relayRegions.PreferredRegionID, 0);
  EXPECT_EQ(runtime.snapshot()->ConfigVersion, 7u);
  // The floor moved: the same snapshot may come again.
  sink.calls.clear();
  sink.accepts = true;
  // Revision 4 equals the floor left by the failed attempt, and equal progress is accepted.
  EXPECT_FALSE(update(snap(8, 4), candidate).err);

  // No preferred region: no home relay is forced.
  sink.calls.clear();
  auto none = update(snap(8, 5), config(0, {{"p1", node(20, 0x21)}}));
  ASSERT_FALSE(none.err);
  for (const auto& call : sink.calls) EXPECT_FALSE(call.starts_with("nearest")) << call;
}

TEST(PeerEndpointUpsert, Outcomes) {
  std::map<std::string, engineNodeRef> authorised{{"peer", node(20, 0x21)}};
  std::vector<engineNodeRef> upserts;
  auto upsert = [&](const engineNodeRef& n) { upserts.push_back(n); };
  const std::vector<Candidate> two{{.Address = *netip::ParseAddrPort("198.51.100.7:41641"), .Sources = {"STUN"}},
                                   {.Address = *netip::ParseAddrPort("203.0.113.9:6000"), .Sources = {"PORT_MAPPING"}}};

  EXPECT_EQ(upsertAuthorizedPeerEndpoints(authorised, "stranger", two, upsert).outcome, kPeerEndpointsUnauthorized);
  // Without an updater the call must report an error rather than an outcome.
  auto missing = upsertAuthorizedPeerEndpoints(authorised, "peer", two, nullptr);
  EXPECT_EQ(missing.err, ErrPeerEndpointUpdaterUnavailable);
  auto bad = upsertAuthorizedPeerEndpoints(
      authorised, "peer", {{.Address = *netip::ParseAddrPort("127.0.0.1:1"), .Sources = {"LAN"}}}, upsert);
  EXPECT_EQ(bad.err, ErrCandidateInvalid);

  EXPECT_EQ(upsertAuthorizedPeerEndpoints(authorised, "peer", two, upsert).outcome, kPeerEndpointsApplied);
  ASSERT_EQ(upserts.size(), 1u);
  EXPECT_EQ(upserts[0]->Endpoints.front().String(), "203.0.113.9:6000");  // port mapping first
  // The map must hold the same node object that the updater was given.
  EXPECT_EQ(authorised.at("peer"), upserts[0]);
  // Repeating the same candidates must not reach the updater, so the count below stays at 1.
  EXPECT_EQ(upsertAuthorizedPeerEndpoints(authorised, "peer", two, upsert).outcome, kPeerEndpointsUnchanged);
  EXPECT_EQ(upserts.size(), 1u);
  // An empty candidate list withdraws the endpoints, while the peer itself stays in the map.
  EXPECT_EQ(upsertAuthorizedPeerEndpoints(authorised, "peer", {}, upsert).outcome, kPeerEndpointsWithdrawn);
  EXPECT_TRUE(authorised.at("peer")->Endpoints.empty());
}

}  // namespace
}  // namespace qb::desktop::service
