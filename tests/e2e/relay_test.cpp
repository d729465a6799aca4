// The relay road of the real service: the room's snapshot names a relay (the
// test relay on loopback, pinned by its leaf certificate's SHA-256), and the
// service's engine registers with it once the room is in force: its home
// relay, forced by the driver from the snapshot's relays.
#include "e2e/network_road.h"
#include "support/relay/relay_server.h"
#include "support/test_ca.h"

namespace qb::e2e {
namespace {

class RelayRoad : public NetworkRoad {};

TEST_F(RelayRoad, TheServicesEngineRegistersWithThePinnedRelayOfItsRoom) {
  test::TestCA ca;
  auto relay = test::RelayServer::Start(ca, "127.0.0.1");
  ASSERT_TRUE(relay) << relay.error().Message();

  ASSERT_NO_FATAL_FAILURE(StartService());
  std::unique_ptr<test::IPCClient> connected = Connect();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(connected->Hello());
  const auto [profileID, deviceID] = EnsureIdentity(*connected);
  ASSERT_FALSE(profileID.empty());

  svc::SignedNetworkSnapshot snapshot = svc::testing::validTestSnapshot(1, deviceID, std::string(kRoom),
                                                                        std::chrono::system_clock::now() - std::chrono::minutes(1));
  snapshot.STUNServers.clear();
  svc::SnapshotRelay pinned = snapshot.Relays[0];
  pinned.EndpointKind = "IPV4";
  pinned.Endpoint = "127.0.0.1";
  pinned.TLSServerNameOrIP = "127.0.0.1";
  pinned.TCPPort = (*relay)->Port();
  pinned.CertificateIdentity = (*relay)->LeafSHA256();
  snapshot.Relays = {pinned};
  wireFields done = ActivateRoom(*connected, profileID, snapshot);
  ASSERT_EQ(done.texts[2], "SUCCEEDED") << done.texts[3] << " " << done.texts[4];

  ASSERT_TRUE(RegisteredWith(**relay));
  EXPECT_EQ((*relay)->Registered(), 1u);
}

// A room of schema 2 with no other member: at the lease the service reports
// its latency to the relays of the directory the device API lists (the test
// relay, by a pinned TLS connection) and probes the snapshot's relay itself
// over the relay protocol, as a prober of its own key.
TEST_F(RelayRoad, ASchemaTwoRoomReportsRelayLatencyAndProbesItsSignedRelay) {
  test::TestCA ca;
  auto relay = test::RelayServer::Start(ca, "127.0.0.1");
  ASSERT_TRUE(relay) << relay.error().Message();
  const std::string relayID = "40000000-0000-4000-8000-000000000001";
  api.ServeRelayTelemetry(R"({"candidates":[{"relay_id":")" + relayID +
                          R"(","endpoint":"127.0.0.1","tcp_port":)" + std::to_string((*relay)->Port()) +
                          R"(,"certificate_identity":")" + (*relay)->LeafSHA256() + R"("}]})");

  ASSERT_NO_FATAL_FAILURE(StartService());
  std::unique_ptr<test::IPCClient> connected = Connect();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(connected->Hello());
  const auto [profileID, deviceID] = EnsureIdentity(*connected);
  ASSERT_FALSE(profileID.empty());

  svc::SignedNetworkSnapshot snapshot = svc::testing::validTestSnapshot(
      2, deviceID, std::string(kRoom), std::chrono::system_clock::now() - std::chrono::minutes(1));
  snapshot.Peers.clear();
  snapshot.GameHosts.clear();
  snapshot.STUNServers.clear();
  svc::SnapshotRelay& pinned = snapshot.Relays[0];
  pinned.EndpointKind = "IPV4";
  pinned.Endpoint = pinned.TLSServerNameOrIP = "127.0.0.1";
  pinned.TCPPort = (*relay)->Port();
  pinned.CertificateIdentity = (*relay)->LeafSHA256();
  wireFields done = ActivateRoom(*connected, profileID, snapshot);
  ASSERT_EQ(done.texts[2], "SUCCEEDED") << done.texts[3] << " " << done.texts[4];

  auto samples = [&] {
    std::vector<test::HttpRequest> out;
    for (auto& r : api.server.Requests()) {
      if (r.path == "/device/v1/relay-samples") out.push_back(r);
    }
    return out;
  };
  auto prober = [&] {
    const auto names = (*relay)->ApplicationNames();
    return std::find(names.begin(), names.end(), "relay-prober") != names.end();
  };
  for (const auto until = std::chrono::steady_clock::now() + kHangLimit;
       samples().empty() || !prober();) {
    ASSERT_LT(std::chrono::steady_clock::now(), until)
        << "samples " << samples().size() << ", prober " << prober() << "\n"
        << sh("cat " + dir.File("programdata") + "/QuillBrook/logs/service.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // The directory of the room, asked with the device's session.
  bool asked = false;
  for (auto& r : api.server.Requests()) {
    if (r.path != "/device/v1/relay-directory") continue;
    asked = true;
    EXPECT_EQ(r.target, "/device/v1/relay-directory?room_id=" + std::string(kRoom));
    EXPECT_TRUE(r.Header("Authorization").starts_with("Bearer ")) << r.Header("Authorization");
  }
  EXPECT_TRUE(asked);
  // One sample for the one relay: its keys in their order, a success.
  const test::HttpRequest sample = samples()[0];
  EXPECT_TRUE(sample.Header("Authorization").starts_with("Bearer "));
  EXPECT_TRUE(sample.body.starts_with(R"({"room_id":")" + std::string(kRoom) + R"(","relay_id":")" + relayID +
                                      R"(","window_start":")"))
      << sample.body;
  const auto [rc, checked] = test::RunCommand(
      "printf '%s' '" + sample.body +
      "' | python3 -c 'import json,sys; d=json.load(sys.stdin); "
      "print(list(d)); print(d[\"path_kind\"], d[\"result\"], d[\"packet_loss_bucket_basis_points\"], "
      "d[\"rtt_bucket_ms\"] in (25,50,100,200,500,1000,2000), d[\"window_start\"] <= d[\"window_end\"])'");
  EXPECT_EQ(rc, 0) << checked;
  EXPECT_EQ(checked,
            "['room_id', 'relay_id', 'window_start', 'window_end', 'path_kind', 'rtt_bucket_ms', "
            "'packet_loss_bucket_basis_points', 'result', 'client_version']\nRELAY_TCP SUCCESS 0 True True\n")
      << sample.body;
}

}  // namespace
}  // namespace qb::e2e
