/*
 * Builds configurations from a valid test snapshot, changed slightly in each test, and checks the
 * numbering, key ownership, routing tables, relay choice and refusals. Expected node and region
 * numbers come from an external digest tool instead of the code under test. The key test counts
 * live owners and, where supported, scans freed memory. The last test walks one relay observation
 * through its states at fixed times.
 */
#include "desktop/service/dataplane/mesh_config.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "base/crypto/unique_secret.h"
#include "base/encoding/hex.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/networksnapshot/snapshot_test_bundles.h"
#include "base/crypto/random.h"
#include "support/freed_secret_scan.h"
#include "support/run_command.h"

namespace qb::desktop::service {
namespace {

const std::string kDevice = "10000000-0000-4000-8000-000000000001";
const std::string kRoom = "70000000-0000-4000-8000-000000000001";
const Time kNow = Time(std::chrono::seconds(1800000000));

SignedNetworkSnapshot meshSnapshot(std::uint32_t schema = 1) {
  return testutil::validTestSnapshot(schema, kDevice, kRoom, kNow - std::chrono::minutes(1));
}
const encoding::Bytes kKey(32, 0x42);

// SHA-256 as the sha256sum tool computes it, the independent reference for
// the node and region numbering.
encoding::Bytes sha256sum(const std::string& text) {
  // The text is placed inside single quotes, so it must not contain one. printf with '%s' adds no
  // newline, which would change the digest. The tool prints 64 hex digits before the file name,
  // hence the cut below.
  auto [rc, out] = test::RunCommand("printf '%s' '" + text + "' | sha256sum");
  EXPECT_EQ(rc, 0);
  return *encoding::HexDecode(out.substr(0, 64));
}

TEST(MeshConfigTest, NodeAndRegionNumbersFollowTheDigest) {
  // The second form is the one runtimePeerID gives a game host that shares its ID with a member.
  for (const std::string& id : {kDevice, std::string("GAME_HOST/") + kDevice}) {
    const auto d = sha256sum(id);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
    EXPECT_EQ(nodeID(id), static_cast<std::int64_t>(v & 0x7fffffffffffffffULL));
  }
  const std::string relay = "40000000-0000-4000-8000-000000000001";
  const auto d = sha256sum(relay);
  // The region is made of the third and fourth digest bytes: 1a 2b would give 0x1a2b, or 6699.
  EXPECT_EQ(relayRegionID(relay), (d[2] << 8) | d[3]);
  EXPECT_EQ(relayRegionCode(0x1a2b), "qb-00001a2b");
}

// Copies of a configuration refer to its one key owner; once the last copy
// goes no key is left.
static_assert(!std::is_copy_constructible_v<tunneltransport::engine::PrivateKey>);

TEST(MeshConfigTest, KeysAreHeldOnceAndGoWithTheLastCopy) {
  // A baseline, since other secrets may be alive in the process; the checks below look only at the
  // difference.
  const std::size_t before = crypto::LiveUniqueSecrets();
  {
    auto cfg = buildMeshSnapshotConfig(meshSnapshot(), kKey, kNow);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    // The two are the tunnel key and the discovery key. The WireGuard settings also refer to the
    // first, but add no owner.
    EXPECT_EQ(crypto::LiveUniqueSecrets(), before + 2);
    EXPECT_TRUE(crypto::ConstantTimeEqual(cfg->PrivateKey->view(), kKey));
    // Compares the references, not the key bytes: both must point to the same owner.
    EXPECT_EQ(cfg->WireGuard.PrivateKey, cfg->PrivateKey);
    std::vector<meshSnapshotConfig> copies(5, *cfg);
    EXPECT_EQ(crypto::LiveUniqueSecrets(), before + 2);
    // Assigning a failure destroys the original configuration while the five copies live on.
    cfg = Fail(Error::New("gone"));
    EXPECT_EQ(crypto::LiveUniqueSecrets(), before + 2) << "the copies still hold the keys";
    EXPECT_TRUE(crypto::ConstantTimeEqual(copies.back().DiscoPrivateKey->view(),
                                          deriveDiscoPrivateKey(kKey).view()));
  }
  EXPECT_EQ(crypto::LiveUniqueSecrets(), before);

  // Counting owners cannot see a plain copy: no freed block may hold either
  // key once the configuration and its copies are gone.
  if (!test::FreedSecretScan::Available()) return;
  // Random, because the repeated byte of kKey could turn up in freed memory by chance and look
  // like a leak.
  const encoding::Bytes key = crypto::RandomBytes(32).value();
  const crypto::SecretBytes disco = deriveDiscoPrivateKey(key);
  std::vector<std::string> secrets{std::string(key.begin(), key.end()), std::string(disco.text())};
  std::vector<test::FreedSecretCopy> found;
  {
    // The scan has to be running before the configuration is built, so that blocks freed during
    // the build are seen too.
    test::FreedSecretScan scan(std::move(secrets));
    {
      // The inner scope ends before Stop is called, so the frees made by the configuration and its
      // copies fall within the scan.
      auto cfg = buildMeshSnapshotConfig(meshSnapshot(), key, kNow);
      ASSERT_TRUE(cfg) << cfg.error().Message();
      std::vector<meshSnapshotConfig> copies(5, *cfg);
    }
    found = scan.Stop();
  }
  EXPECT_TRUE(found.empty()) << test::DescribeCopies(found);
}

TEST(MeshConfigTest, BuildsSelfPeersRoutesAndRelayMap) {
  auto s = meshSnapshot();
  s.Peers[0].AllowedIPv4 = {"100.64.0.3/32", "100.64.9.0/24"};  // its own /32 repeated
  s.Relays[0].Priority = 7;
  auto cfg = buildMeshSnapshotConfig(s, kKey, kNow);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Self.StableID, kDevice);
  EXPECT_EQ(cfg->Self.Name, "device-" + kDevice + std::string(kNodeNameSuffix));
  EXPECT_EQ(cfg->Self.CapabilityVersion, 142);
  ASSERT_EQ(cfg->Peers.size(), 3u);
  EXPECT_TRUE(std::is_sorted(cfg->Peers.begin(), cfg->Peers.end(), [](auto& a, auto& b) { return a.ID < b.ID; }));
  const auto& first = cfg->peerByDeviceID.at(s.Peers[0].DeviceID);
  ASSERT_EQ(first.AllowedIPs.size(), 2u) << "the own /32 is listed once";
  EXPECT_EQ(first.AllowedIPs[1].bits(), 24);
  // A relay of priority 7 scores as priority 3.
  const int region = relayRegionID(s.Relays[0].RelayID);
  // The capped priority gives 100 to the power of 3.
  EXPECT_EQ(cfg->RelayMap.HomeScores.at(region), 1000000);
  EXPECT_EQ(cfg->RelayMap.Regions.at(region).RegionName, "QuillBrook relay");
  EXPECT_EQ(cfg->RelayMap.Regions.size(), 3u) << "the relay and two STUN regions";
  EXPECT_EQ(cfg->relayRegions.PreferredRegionID, region);
  EXPECT_EQ(cfg->Self.HomeRelayRegion, region);
  EXPECT_EQ(first.HomeRelayRegion, region);
  EXPECT_EQ(cfg->RelayMap.Regions.at(region).Nodes[0].CertName, "sha256-raw:" + std::string(64, 'a'));

  // Lookups: this PC's own address, the longer prefix, nothing.
  auto self = cfg->peerForIP(*netip::ParseAddr("100.64.0.2"));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->Node.StableID, kDevice);
  EXPECT_EQ(self->Prefix.bits(), 32);
  // Matched by the /24 added above, as no peer has this address as its own.
  auto inner = cfg->peerForIP(*netip::ParseAddr("100.64.9.7"));
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->Node.StableID, s.Peers[0].DeviceID);
  // Outside every peer prefix and not this device's address, so the lookup finds nothing.
  EXPECT_FALSE(cfg->peerForIP(*netip::ParseAddr("100.64.200.1")));

  const auto filter = snapshotPacketFilter(*cfg);
  ASSERT_EQ(filter.Rules.size(), 1u);
  EXPECT_EQ(filter.Rules[0].Protocols, (std::vector<int>{6, 17, 1}));
  // There is one source for each route entry, so the extra /24 is let through the filter as well.
  EXPECT_EQ(filter.Rules[0].Sources.size(), cfg->peerByRoute.size());
}

TEST(MeshConfigTest, SchemaTwoWithoutRelayAdmissionsHasOnlySTUNRegions) {
  auto s = meshSnapshot(2);
  // With no admissions no peer may use a relay, so the builder leaves out the snapshot's relays
  // and only the STUN servers make regions.
  s.PeerAdmissions.clear();
  auto cfg = buildMeshSnapshotConfigAt(s, kKey, s.IssuedAt);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  for (const auto& [id, region] : cfg->RelayMap.Regions) {
    for (const auto& n : region.Nodes) EXPECT_TRUE(n.STUNOnly) << id;
  }
  // 0 means no home: the index holds no relay, and the self node and peers must agree with it.
  EXPECT_EQ(cfg->relayRegions.PreferredRegionID, 0);
  EXPECT_EQ(cfg->Self.HomeRelayRegion, 0);
  for (const auto& p : cfg->Peers) EXPECT_EQ(p.HomeRelayRegion, 0);
}

TEST(MeshConfigTest, DeviceThatIsAlsoAGameHostIsTwoPeers) {
  auto s = meshSnapshot(2);
  // Gives a game host the ID of a member. Schema 2 must then prefix the host's ID, which changes
  // the hashed text and so yields a different node number; with equal IDs the build would be
  // refused.
  s.GameHosts[0].HostID = s.Peers[0].DeviceID;
  auto cfg = buildMeshSnapshotConfigAt(s, kKey, s.IssuedAt);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_TRUE(cfg->peerByDeviceID.contains("GAME_HOST/" + s.Peers[0].DeviceID));
  EXPECT_NE(cfg->peerByDeviceID.at("GAME_HOST/" + s.Peers[0].DeviceID).ID,
            cfg->peerByDeviceID.at(s.Peers[0].DeviceID).ID);
}

TEST(MeshConfigTest, RefusedSnapshots) {
  struct row {
    const char* name;
    void (*change)(SignedNetworkSnapshot&) = nullptr;
    const char* want;
  } rows[] = {
      {"duplicate key", [](auto& s) { s.Peers[1].NetworkPublicKey = s.Peers[0].NetworkPublicKey; }, "network snapshot is invalid"},
      {"relay IPv4 endpoint", [](auto& s) { s.Relays[0].EndpointKind = "IPV4"; }, "network snapshot is invalid"},
      {"relay TLS identity", [](auto& s) { s.Relays[0].CertificateIdentity = "abc"; }, "network snapshot is invalid"},
  };
  // Each row alters a fresh valid snapshot, so one row's change can't cause another row's refusal.
  for (const auto& r : rows) {
    auto s = meshSnapshot();
    r.change(s);
    auto cfg = buildMeshSnapshotConfig(s, kKey, kNow);
    ASSERT_FALSE(cfg) << r.name;
    // Looks for the wrapped error, so the detailed message may change freely.
    EXPECT_TRUE(Is(cfg.error(), ErrSnapshotInvalid)) << r.name << ": " << cfg.error().Message();
  }
}

TEST(RelayRuntimeTest, StatesAndRoundTrip) {
  using namespace std::chrono_literals;
  EXPECT_EQ(relayRuntimeRTTMilliseconds(1200us), 2u);
  EXPECT_EQ(relayRuntimeRTTMilliseconds(0s), 1u);
  EXPECT_EQ(relayRuntimeRTTMilliseconds(-5s), 1u);
  EXPECT_EQ(relayRuntimeRTTMilliseconds(90s), 60000u);
  EXPECT_EQ(deriveRelayRuntime({}, kNow).State, "NONE");
  relayHomeObservation o{.RelayID = "r", .Latency = 30ms, .LatencyMeasured = true, .ConnectStartedAt = kNow};
  // 10 s into the attempt with no frame yet, which is within the 15 s grace period.
  EXPECT_EQ(deriveRelayRuntime(o, kNow + 10s).State, "CONNECTING");
  // At 16 s the grace period is over and there is still no frame.
  EXPECT_EQ(deriveRelayRuntime(o, kNow + 16s).State, "UNREACHABLE");
  o.LastFrameAt = kNow + 20s;
  auto connected = deriveRelayRuntime(o, kNow + 30s);
  EXPECT_EQ(connected.State, "CONNECTED");
  EXPECT_EQ(connected.RTTMilliseconds, 30u);
  EXPECT_EQ(connected.ObservedAtUnixMilliseconds, UnixMilli(kNow + 30s));
  // The last frame was at 20 s, so it is now 76 s old, one second past the limit.
  EXPECT_EQ(deriveRelayRuntime(o, kNow + 96s).State, "UNREACHABLE");
}

}  // namespace
}  // namespace qb::desktop::service
