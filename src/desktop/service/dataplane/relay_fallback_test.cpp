// Two drivers with the real engine, each in a namespace of this test, joined
// by a veth pair; the snapshots name the test relay on one side's address.
// With UDP on the veth dropped by an nft rule in one namespace, no direct
// path exists: the peers reach each other through the relay by ping and by
// 1 MiB of TCP each way (compared by SHA-256), the measurement reports the
// relayed path and the home relay shows as connected. Once the rule is
// gone, the direct path is verified again and traffic goes direct. A relay
// known by a name that has an IPv6 address alone carries the traffic over
// IPv6 just as well.
#include <gtest/gtest.h>

#include <thread>

#include "base/crypto/x25519.h"
#include "desktop/service/dataplane/linux_network_driver.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/networksnapshot/snapshot_test_bundles.h"
#include "support/name_server.h"
#include "support/netns.h"
#include "support/relay/relay_server.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "tunneltransport/wgengine/wg_engine.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;
using test::RunCommand;

const std::string kRoom = "70000000-0000-4000-8000-000000000002";
const std::string kRelayID = "40000000-0000-4000-8000-000000000007";
const std::string kProfile = "profile-relay";

void Must(const std::string& cmd) {
  auto [rc, out] = RunCommand(cmd);
  ASSERT_EQ(rc, 0) << cmd << "\n" << out;
}

struct Member {
  std::string deviceID;
  std::string overlay;
  encoding::Bytes privateKey;
  encoding::Bytes publicKey;
  encoding::Bytes discoPublic;
  SignedNetworkSnapshot snapshot;
  std::unique_ptr<LinuxNetworkDriver> driver;
  std::vector<OwnedRoute> routes;
  tunneltransport::wgengine::Settings engine;  // of the engine its driver starts
};

class RelayFallbackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skip_ = test::EnterNewNetworkNamespace(); }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (RunCommand("command -v nft").first != 0) GTEST_SKIP() << "nft is not installed (scripts/install-deps)";
    auto peer = test::NetNamespace::Make("qbrelayfb");
    if (!peer) GTEST_SKIP() << peer.error();
    ns.emplace(std::move(*peer));
    Must("ip link add qbrfa type veth peer name qbrfb netns " + ns->Name());
    Must("ip addr add 172.31.79.1/24 dev qbrfa && ip link set qbrfa up");
    Must(ns->Ip() + "addr add 172.31.79.2/24 dev qbrfb && " + ns->Ip() + "link set qbrfb up");
    auto relay = test::RelayServer::Start(ca, "172.31.79.1");
    ASSERT_TRUE(relay) << relay.error().Message();
    server = std::move(*relay);
    snapshotRelay = {.RelayID = kRelayID,
                     .EndpointKind = "IPV4",
                     .Endpoint = "172.31.79.1",
                     .TCPPort = server->Port(),
                     .UDPPort = 3478,
                     .TLSServerNameOrIP = "172.31.79.1",
                     .CertificateIdentity = server->LeafSHA256(),
                     .Priority = 0};

    a.deviceID = "10000000-0000-4000-8000-00000000000a";
    a.overlay = "100.64.0.2";
    b.deviceID = "10000000-0000-4000-8000-00000000000b";
    b.overlay = "100.64.0.3";
    for (Member* m : {&a, &b}) {
      auto k = crypto::X25519PrivateKey::Generate().value();
      m->privateKey.assign(k.Bytes().begin(), k.Bytes().end());
      m->publicKey.assign(k.PublicKey().begin(), k.PublicKey().end());
      auto disco = deriveDiscoPrivateKey(m->privateKey);
      auto dp = crypto::X25519PublicKeyFromPrivate(disco.view()).value();
      m->discoPublic.assign(dp.begin(), dp.end());
    }
    a.snapshot = snapshotFor(a, b);
    b.snapshot = snapshotFor(b, a);
  }
  void TearDown() override {
    for (Member* m : {&b, &a}) {
      if (!m->driver) continue;
      auto stop = [&] {
        (void)m->driver->Remove(Background(), m->routes);
        (void)m->driver->Close();
      };
      if (m == &b) {
        ns->Within(stop);
      } else {
        stop();
      }
      m->driver.reset();
    }
    server.reset();
    // The kernel tears a deleted namespace's links down later, on a work
    // queue of its own: on a loaded machine the next test's veth of the same
    // name would still find this one. Deleting it here is immediate.
    (void)RunCommand("ip link del qbrfa");
    ns.reset();
  }

  SignedNetworkSnapshot snapshotFor(const Member& self, const Member& other) {
    auto s = testutil::validTestSnapshot(1, self.deviceID, kRoom, clock.Now() - std::chrono::minutes(1));
    s.VirtualIPv4 = self.overlay;
    s.Peers = {{.DeviceID = other.deviceID,
                .NetworkPublicKey = other.publicKey,
                .DiscoPublicKey = other.discoPublic,
                .VirtualIPv4 = other.overlay,
                .AllowedIPv4 = {other.overlay + "/32"}}};
    s.GameHosts.clear();
    s.STUNServers.clear();
    s.Relays = {snapshotRelay};
    return s;
  }

  void start(Member& m, const std::string& otherUnderlay) {
    auto driver = NewLinuxNetworkDriver({.LoadTunnelKey = [&m](const Context&, std::string_view) {
                                           DevicePrivateKey k;
                                           k.Key = crypto::SecretBytes(m.privateKey);
                                           k.Identity.DeviceID = m.deviceID;
                                           return k;
                                         },
                                         .NewEngine = tunneltransport::wgengine::NewFactory(clock, m.engine),
                                         .clock = &clock});
    ASSERT_TRUE(driver) << driver.error().Message();
    m.driver = std::move(*driver);
    ASSERT_FALSE(m.driver->Start(Background()));
    auto routes = m.driver->Apply(Background(), kProfile, m.snapshot, {});
    ASSERT_TRUE(routes) << routes.error().Message();
    m.routes = *routes;
    const std::string peer = (&m == &a ? b : a).deviceID;
    auto applied = m.driver->UpdatePeerEndpoints(
        kProfile, {.RoomID = kRoom,
                   .PeerDeviceID = peer,
                   .Candidates = {{*netip::ParseAddrPort(otherUnderlay + ":41820"), {"LAN"}}}});
    ASSERT_TRUE(applied) << applied.error().Message();
  }

  // The path the measurement of the peer reports.
  std::string measuredPath(Member& m) {
    auto measure = [&] { return m.driver->MeasurePeers(Background(), m.snapshot, m.routes); };
    auto got = &m == &b ? ns->Within(measure) : measure();
    if (!got || got->empty()) return "";
    return (*got)[0].Path;
  }
  bool waitForPath(Member& m, const std::string& want) {
    for (int i = 0; i < 240; ++i) {
      if (measuredPath(m) == want) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }
  // The driver's home relay once it shows as connected, or as it stands
  // when it never does.
  ipc::RelayRuntime connectedRelayRuntime(Member& m) {
    ipc::RelayRuntime runtime;
    for (int i = 0; i < 240; ++i) {
      runtime = m.driver->RelayRuntime(clock.Now());
      if (runtime.State == "CONNECTED") break;
      std::this_thread::sleep_for(250ms);
    }
    return runtime;
  }
  // No UDP crosses the veth pair: the direct path is blocked both ways.
  void blockUDP() {
    Must(ns->Exec() + "nft add table inet qbblock");
    Must(ns->Exec() + "nft add chain inet qbblock in '{ type filter hook input priority -10; }'");
    Must(ns->Exec() + "nft add chain inet qbblock out '{ type filter hook output priority -10; }'");
    Must(ns->Exec() + "nft add rule inet qbblock in iifname qbrfb meta l4proto udp drop");
    Must(ns->Exec() + "nft add rule inet qbblock out oifname qbrfb meta l4proto udp drop");
  }
  bool pingUntilAnswered(const std::string& exec, const std::string& from, const std::string& to) {
    for (int i = 0; i < 30; ++i) {
      if (RunCommand(exec + "ping -c 1 -W 1 -I " + from + " " + to).first == 0) return true;
    }
    return false;
  }

  static std::string skip_;
  SystemClock clock;
  test::TempDir dir;
  test::TestCA ca;
  std::optional<test::NetNamespace> ns;
  std::unique_ptr<test::RelayServer> server;
  SnapshotRelay snapshotRelay;  // the one relay of both snapshots
  Member a, b;
};
std::string RelayFallbackTest::skip_;

TEST_F(RelayFallbackTest, TrafficGoesThroughTheRelayWhileNoDirectPathWorksAndBackDirectAfter) {
  blockUDP();
  start(a, "172.31.79.2");
  ns->Within([&] { start(b, "172.31.79.1"); });
  ASSERT_TRUE(a.driver && b.driver);

  ASSERT_TRUE(pingUntilAnswered("", a.overlay, b.overlay)) << "no answer through the relay";
  EXPECT_EQ(RunCommand(ns->Exec() + "ping -c 3 -i 0.2 -W 3 " + a.overlay).first, 0);
  auto there = test::TransferOverTCP("", ns->Exec(), b.overlay, 1 << 20, dir.path());
  EXPECT_EQ(there.received, there.sent) << "to the relayed peer";
  auto back = test::TransferOverTCP(ns->Exec(), "", a.overlay, 1 << 20, dir.path());
  EXPECT_EQ(back.received, back.sent) << "from the relayed peer";
  EXPECT_GT(server->Forwarded(), 1000u) << "the megabytes went through the relay";
  EXPECT_TRUE(waitForPath(a, "HOPX"));

  // The home relay is the snapshot's relay, and frames arrive from it.
  const ipc::RelayRuntime runtime = connectedRelayRuntime(a);
  EXPECT_EQ(runtime.State, "CONNECTED");
  EXPECT_EQ(runtime.RelayID, kRelayID);
  EXPECT_GE(runtime.RTTMilliseconds, 1u);

  // The direct path works again: the peers find it and leave the relay.
  Must(ns->Exec() + "nft delete table inet qbblock");
  EXPECT_TRUE(waitForPath(a, "DIRECT"));
  EXPECT_TRUE(waitForPath(b, "DIRECT"));
  const auto relayed = server->Forwarded();
  auto direct = test::TransferOverTCP("", ns->Exec(), b.overlay, 1 << 20, dir.path());
  EXPECT_EQ(direct.received, direct.sent) << "over the direct path";
  EXPECT_LT(server->Forwarded() - relayed, 100u) << "the transfer went direct";
}

// The relay is a "DOMAIN" relay whose name has an IPv6 address alone, and
// it listens on IPv6 alone: each side looks the name up in a name server of
// its own namespace and reaches the relay over IPv6.
TEST_F(RelayFallbackTest, ARelayReachedOverIPv6CarriesTheTrafficWhenNoDirectPathWorks) {
  Must("ip addr add fd7a:51:79::1/64 dev qbrfa nodad");
  Must(ns->Ip() + "addr add fd7a:51:79::2/64 dev qbrfb nodad");
  auto relay6 = test::RelayServer::Start(ca, "fd7a:51:79::1");
  ASSERT_TRUE(relay6) << relay6.error().Message();
  const std::vector<std::pair<std::string, std::string>> records = {{"relay6.test", "fd7a:51:79::1"}};
  auto dnsA = test::NameServer::Start("127.0.0.1", records);
  ASSERT_TRUE(dnsA) << dnsA.error();
  auto dnsB = ns->Within([&] { return test::NameServer::Start("127.0.0.1", records); });
  ASSERT_TRUE(dnsB) << dnsB.error();
  a.engine.resolver.servers = {(*dnsA)->Address()};
  b.engine.resolver.servers = {(*dnsB)->Address()};
  snapshotRelay = {.RelayID = kRelayID,
                   .EndpointKind = "DOMAIN",
                   .Endpoint = "relay6.test",
                   .TCPPort = (*relay6)->Port(),
                   .UDPPort = 3478,
                   .TLSServerNameOrIP = "relay6.test",
                   .CertificateIdentity = (*relay6)->LeafSHA256(),
                   .Priority = 0};
  a.snapshot = snapshotFor(a, b);
  b.snapshot = snapshotFor(b, a);

  blockUDP();
  start(a, "172.31.79.2");
  ns->Within([&] { start(b, "172.31.79.1"); });
  ASSERT_TRUE(a.driver && b.driver);

  ASSERT_TRUE(pingUntilAnswered("", a.overlay, b.overlay)) << "no answer through the IPv6 relay";
  auto there = test::TransferOverTCP("", ns->Exec(), b.overlay, 1 << 20, dir.path());
  EXPECT_EQ(there.received, there.sent) << "to the relayed peer";
  EXPECT_GT((*relay6)->Forwarded(), 500u) << "the megabyte went through the IPv6 relay";
  EXPECT_EQ(server->Forwarded(), 0u) << "the IPv4 relay is in no snapshot";
  EXPECT_TRUE(waitForPath(a, "HOPX"));
  const ipc::RelayRuntime runtime = connectedRelayRuntime(a);
  EXPECT_EQ(runtime.State, "CONNECTED");
  EXPECT_EQ(runtime.RelayID, kRelayID);
}

}  // namespace
}  // namespace qb::desktop::service
