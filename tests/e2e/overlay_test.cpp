// Two real services on one overlay: one in the test's own network
// namespace, one in a second namespace joined to it by a veth pair, each
// enrolled with a device API of its own namespace. Each brings into force
// a room whose snapshot names the other device by the tunnel keys it
// enrolled with, and the test relay on the veth address of the first
// namespace. No control connection hands over direct endpoints, so the
// engines carry the traffic through that relay: the two devices reach each
// other over the overlay by ping and by 1 MiB of TCP each way, compared by
// SHA-256. The first service's path telemetry uploads what it saw of that
// path when the service stops: a session through the relay alone.
#include "e2e/network_road.h"
#include "support/relay/relay_server.h"
#include "support/test_ca.h"

namespace qb::e2e {
namespace {

constexpr std::string_view kRelayID = "40000000-0000-4000-8000-000000000081";

struct Member {
  std::string profileID;
  std::string deviceID;
  std::string overlay;
  encoding::Bytes networkPublic;
  encoding::Bytes discoPublic;
};

class OverlayRoad : public NetworkRoad {
 protected:
  void SetUp() override {
    NetworkRoad::SetUp();
    if (IsSkipped()) return;
    auto other = test::NetNamespace::Make("qbovroad");
    if (!other) GTEST_SKIP() << other.error();
    ns.emplace(std::move(*other));
    for (const std::string& cmd : {"ip link add qbora type veth peer name qborb netns " + ns->Name(),
                                  std::string("ip addr add 172.31.81.1/24 dev qbora && ip link set qbora up"),
                                  ns->Ip() + "addr add 172.31.81.2/24 dev qborb && " + ns->Ip() + "link set qborb up"}) {
      auto [rc, out] = test::RunCommand(cmd);
      ASSERT_EQ(rc, 0) << cmd << "\n" << out;
    }
    peer = ns->Within([] { return std::make_unique<RoadService>(); });
  }
  void TearDown() override {
    peer.reset();
    ns.reset();
  }

  // The identity one service enrolled with, keys included.
  Member identityOf(RoadService& side, test::IPCClient& client, const std::string& overlay) {
    Member m;
    std::tie(m.profileID, m.deviceID) = side.EnsureIdentity(client);
    sync::MutexLock lock(side.api.mu);
    m.networkPublic = side.api.enrolledNetworkPublicKey;
    m.discoPublic = side.api.enrolledDiscoPublicKey;
    m.overlay = overlay;
    return m;
  }
  svc::SignedNetworkSnapshot snapshotFor(const Member& self, const Member& other, const svc::SnapshotRelay& relay) {
    auto s = svc::testutil::validTestSnapshot(1, self.deviceID, std::string(kRoom),
                                             std::chrono::system_clock::now() - std::chrono::minutes(1));
    s.VirtualIPv4 = self.overlay;
    s.Peers = {{.DeviceID = other.deviceID,
                .NetworkPublicKey = other.networkPublic,
                .DiscoPublicKey = other.discoPublic,
                .VirtualIPv4 = other.overlay,
                .AllowedIPv4 = {other.overlay + "/32"}}};
    s.GameHosts.clear();
    s.STUNServers.clear();
    s.Relays = {relay};
    return s;
  }

  std::optional<test::NetNamespace> ns;
  std::unique_ptr<RoadService> peer;  // the service of the second namespace
};

TEST_F(OverlayRoad, TwoServicesInTwoNamespacesReachEachOtherByPingAndTCP) {
  test::TestCA ca;
  auto relay = test::RelayServer::Start(ca, "172.31.81.1");
  ASSERT_TRUE(relay) << relay.error().Message();

  api.ServeRelayTelemetry(R"({"candidates":[]})");
  ASSERT_NO_FATAL_FAILURE(StartService());
  ns->Within([&] { peer->Start(signer); });
  ASSERT_FALSE(HasFatalFailure());
  std::unique_ptr<test::IPCClient> clientA = Connect();
  std::unique_ptr<test::IPCClient> clientB = peer->Connect();
  ASSERT_TRUE(clientA && clientB);
  ASSERT_TRUE(clientA->Hello());
  ASSERT_TRUE(clientB->Hello());
  const Member a = identityOf(road, *clientA, "100.64.0.2");
  const Member b = identityOf(*peer, *clientB, "100.64.0.3");
  ASSERT_FALSE(a.deviceID.empty() || b.deviceID.empty());
  ASSERT_EQ(a.networkPublic.size(), 32u);
  ASSERT_EQ(b.networkPublic.size(), 32u);
  ASSERT_NE(a.networkPublic, b.networkPublic);

  const svc::SnapshotRelay pinned{.RelayID = std::string(kRelayID),
                                  .EndpointKind = "IPV4",
                                  .Endpoint = "172.31.81.1",
                                  .TCPPort = (*relay)->Port(),
                                  .UDPPort = 3478,
                                  .TLSServerNameOrIP = "172.31.81.1",
                                  .CertificateIdentity = (*relay)->LeafSHA256(),
                                  .Priority = 0};
  wireFields doneA = ActivateRoom(*clientA, a.profileID, snapshotFor(a, b, pinned));
  ASSERT_EQ(doneA.texts[2], "SUCCEEDED") << doneA.texts[3] << " " << doneA.texts[4];
  wireFields doneB = peer->ActivateRoom(signer, *clientB, b.profileID, snapshotFor(b, a, pinned));
  ASSERT_EQ(doneB.texts[2], "SUCCEEDED") << doneB.texts[3] << " " << doneB.texts[4];
  ASSERT_TRUE(road.RegisteredWith(**relay, 2));

  // The first answer may wait for the engines to give up on a direct path.
  bool answered = false;
  for (int i = 0; i < 30 && !answered; ++i) {
    answered = test::RunCommand("ping -c 1 -W 1 -I " + a.overlay + " " + b.overlay).first == 0;
  }
  ASSERT_TRUE(answered) << "no answer over the overlay\n"
                        << sh("cat " + dir.File("programdata") + "/QuillBrook/logs/service.log");
  EXPECT_EQ(test::RunCommand(ns->Exec() + "ping -c 3 -i 0.2 -W 3 " + a.overlay).first, 0);
  auto there = test::TransferOverTCP("", ns->Exec(), b.overlay, 1 << 20, dir.path());
  EXPECT_EQ(there.received, there.sent) << "to the second namespace's service";
  auto back = test::TransferOverTCP(ns->Exec(), "", a.overlay, 1 << 20, dir.path());
  EXPECT_EQ(back.received, back.sent) << "from the second namespace's service";
  EXPECT_GT((*relay)->Forwarded(), 1000u) << "the megabytes went through the relay";

  // The path telemetry sees the traffic at its next pass (every 5 s) and
  // writes the peer's path to the network event log; the service manager's
  // stop then ends the telemetry, which uploads the session it saw.
  const std::string logs = dir.File("programdata") + "/QuillBrook/logs";
  for (const auto until = std::chrono::steady_clock::now() + kHangLimit;
       test::RunCommand("grep -rqs network.path_changed '" + logs + "'").first != 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << sh("ls -la '" + logs + "'");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(::kill(service.pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(service.pid), 0);
  service.pid = -1;
  std::vector<test::HttpRequest> uploads;
  for (auto& r : api.server.Requests()) {
    if (r.method == "POST" && r.path == "/device/v1/path-samples") uploads.push_back(r);
  }
  ASSERT_EQ(uploads.size(), 1u) << "one last batch at the stop";
  EXPECT_TRUE(uploads[0].Header("Authorization").starts_with("Bearer "));
  const auto [rc, fields] = test::RunCommand(
      "printf '%s' '" + uploads[0].body +
      "' | python3 -c 'import json,sys; d=json.load(sys.stdin); print(list(d), d[\"schema_version\"]); "
      "s=d[\"sessions\"]; print(len(s), list(s[0])); "
      "print(s[0][\"room_id\"], s[0][\"peer_id\"], s[0][\"peer_kind\"], s[0][\"outcome\"], "
      "s[0][\"time_to_direct_bucket_ms\"], s[0][\"direct_family\"], s[0][\"direct_source\"])'");
  EXPECT_EQ(rc, 0) << fields;
  EXPECT_EQ(fields,
            "['schema_version', 'client_version', 'sessions'] 1\n"
            "1 ['room_id', 'peer_id', 'peer_kind', 'session_started_at', 'outcome', 'time_to_direct_bucket_ms', "
            "'direct_family', 'direct_source', 'mapping_class', 'udp', 'port_mapping', 'ipv6_global', "
            "'listen_port_fixed', 'firewall_rule']\n" +
                std::string(kRoom) + " " + b.deviceID + " DEVICE RELAY_ONLY 0 NONE NONE\n")
      << uploads[0].body;
}

}  // namespace
}  // namespace qb::e2e
