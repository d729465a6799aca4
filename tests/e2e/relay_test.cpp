// The relay road of the real service: the room's snapshot names a relay (the
// test relay on loopback, pinned by its leaf certificate's SHA-256), and the
// service's engine registers with it once the room is in force: its home
// relay, forced by the driver from the snapshot's relays.
#include "e2e/network_road.h"
#include "support/relay/relay_server.h"
#include "support/test_ca.h"
#include "support/unused_port.h"

namespace qb::e2e {
namespace {

class RelayRoad : public NetworkRoad {
 protected:
  // Starts the service and enrols the device as the desktop user; the
  // client (null after a failure).
  std::unique_ptr<test::IPCClient> startEnrolled() {
    StartService();
    if (HasFatalFailure()) return nullptr;
    std::unique_ptr<test::IPCClient> client = Connect();
    if (!client || !client->Hello()) {
      ADD_FAILURE() << "no desktop session";
      return nullptr;
    }
    std::tie(profileID, deviceID) = EnsureIdentity(*client);
    if (profileID.empty()) {
      ADD_FAILURE() << "no device identity";
      return nullptr;
    }
    return client;
  }
  // The device's snapshot of the room in the schema, with its first `peers`
  // peers, no game host and no STUN server, and its one relay on loopback at
  // the port, pinned by the leaf digest.
  svc::SignedNetworkSnapshot roomSnapshot(std::uint32_t schema, std::size_t peers, std::uint16_t port,
                                          std::string leaf = std::string(64, 'a')) const {
    svc::SignedNetworkSnapshot s = svc::testing::validTestSnapshot(
        schema, deviceID, std::string(kRoom), std::chrono::system_clock::now() - std::chrono::minutes(1));
    s.Peers.resize(peers);
    s.GameHosts.clear();
    s.STUNServers.clear();
    svc::SnapshotRelay& relay = s.Relays[0];
    relay.EndpointKind = "IPV4";
    relay.Endpoint = relay.TLSServerNameOrIP = "127.0.0.1";
    relay.TCPPort = port;
    relay.CertificateIdentity = std::move(leaf);
    return s;
  }
  // Brings the room into force.
  void activate(test::IPCClient& client, const svc::SignedNetworkSnapshot& snapshot) {
    wireFields done = ActivateRoom(client, profileID, snapshot);
    ASSERT_EQ(done.texts[2], "SUCCEEDED") << done.texts[3] << " " << done.texts[4];
  }

  std::string profileID;
  std::string deviceID;
};

TEST_F(RelayRoad, TheServicesEngineRegistersWithThePinnedRelayOfItsRoom) {
  test::TestCA ca;
  auto relay = test::RelayServer::Start(ca, "127.0.0.1");
  ASSERT_TRUE(relay) << relay.error().Message();

  std::unique_ptr<test::IPCClient> connected = startEnrolled();
  ASSERT_TRUE(connected);
  ASSERT_NO_FATAL_FAILURE(activate(*connected, roomSnapshot(1, 2, (*relay)->Port(), (*relay)->LeafSHA256())));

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

  std::unique_ptr<test::IPCClient> connected = startEnrolled();
  ASSERT_TRUE(connected);
  ASSERT_NO_FATAL_FAILURE(activate(*connected, roomSnapshot(2, 0, (*relay)->Port(), (*relay)->LeafSHA256())));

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

// A room of schema 2 whose one peer is reached neither directly nor through
// a relay: the service asks the device API for a relay admission for that
// peer, and releases it when the room is left.
TEST_F(RelayRoad, ASchemaTwoRoomAsksARelayAdmissionForAnUnreachedPeerAndReleasesIt) {
  api.ServeRelayAdmissions();
  api.ServeRelayTelemetry(R"({"candidates":[]})");
  // A relay is asked for only while the device's control channel works.
  ControlFake control{api};
  road.controlURL = control.URL();
  std::unique_ptr<test::IPCClient> connected = startEnrolled();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(control.WaitForHello()) << "the control channel never connected";
  const svc::SignedNetworkSnapshot snapshot = roomSnapshot(2, 1, test::UnusedPort());
  ASSERT_NO_FATAL_FAILURE(activate(*connected, snapshot));

  auto requests = [&](std::string_view method, std::string_view path) {
    std::vector<test::HttpRequest> out;
    for (auto& r : api.server.Requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  };
  for (const auto until = std::chrono::steady_clock::now() + kHangLimit;
       requests("POST", "/device/v1/relay-admissions").empty();) {
    ASSERT_LT(std::chrono::steady_clock::now(), until)
        << sh("cat " + dir.File("programdata") + "/QuillBrook/logs/service.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const test::HttpRequest create = requests("POST", "/device/v1/relay-admissions")[0];
  EXPECT_EQ(create.Header("Content-Type"), "application/json");
  EXPECT_FALSE(create.Header("Idempotency-Key").empty());
  EXPECT_TRUE(create.Header("Authorization").starts_with("Bearer "));
  const auto [rc, fields] = test::RunCommand(
      "printf '%s' '" + create.body +
      "' | python3 -c 'import json,sys,uuid; d=json.load(sys.stdin); print(sorted(d)); "
      "print(uuid.UUID(d[\"attempt_id\"]).version, d[\"config_version\"], d[\"network_key_revision\"], "
      "d[\"session_generation\"], d[\"room_id\"], d[\"peer\"][\"kind\"], d[\"peer\"][\"id\"])'");
  EXPECT_EQ(rc, 0) << fields;
  EXPECT_EQ(fields, "['attempt_id', 'config_version', 'network_key_revision', 'peer', 'room_id', "
                    "'session_generation']\n4 7 1 12 " +
                        std::string(kRoom) + " DEVICE " + snapshot.Peers[0].DeviceID + "\n")
      << create.body;

  // The desktop sees the peer waiting for its relay, under that attempt.
  const std::string attempt = create.body.substr(15, 36);
  for (const auto until = std::chrono::steady_clock::now() + kHangLimit;;) {
    const ipc::Envelope state = Call(*connected, ipc::OperationGetNetworkState);
    const std::string payload = encoding::ToString(state.Payload);
    if (payload.find("RELAY_PENDING") != std::string::npos && payload.find(attempt) != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the network state never showed the relay attempt";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Leaving the room releases the admission, with the same attempt.
  encoding::Bytes disconnect;
  wire::AppendStringField(disconnect, 1, profileID);
  wire::AppendStringField(disconnect, 2, "USER_REQUEST");
  ipc::Envelope leaving = Call(*connected, ipc::OperationDisconnectRoom, disconnect);
  ASSERT_EQ(leaving.Status, ipc::StatusAccepted) << (leaving.Error ? leaving.Error->Code : "");
  (void)FollowJob(*connected, decodeFields(leaving.Payload).texts[1]);
  const std::string one = "/device/v1/relay-admissions/" + std::string(svc::testing::DeviceAPITestServer::kRelayAdmissionID);
  for (const auto until = std::chrono::steady_clock::now() + kHangLimit; requests("DELETE", one).empty();) {
    ASSERT_LT(std::chrono::steady_clock::now(), until)
        << sh("cat " + dir.File("programdata") + "/QuillBrook/logs/service.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const test::HttpRequest release = requests("DELETE", one)[0];
  EXPECT_FALSE(release.Header("Idempotency-Key").empty());
  EXPECT_EQ(release.body, R"({"attempt_id":")" + attempt + R"("})") << create.body;
}

// A room whose relay never answers (nothing listens on its port): once the
// home relay has been unreachable for 15 s the service reports it so, once,
// to the device API.
TEST_F(RelayRoad, ARelayUnreachableForFifteenSecondsIsReported) {
  api.ServeRelayTelemetry(R"({"candidates":[]})");
  std::unique_ptr<test::IPCClient> connected = startEnrolled();
  ASSERT_TRUE(connected);
  // Schema 1: its relays serve without admissions, so this one is the home.
  const svc::SignedNetworkSnapshot snapshot = roomSnapshot(1, 1, test::UnusedPort());
  ASSERT_NO_FATAL_FAILURE(activate(*connected, snapshot));

  auto reports = [&] {
    std::vector<test::HttpRequest> out;
    for (auto& r : api.server.Requests()) {
      if (r.method == "POST" && r.path == "/device/v1/relay-reachability") out.push_back(r);
    }
    return out;
  };
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); reports().empty();) {
    ASSERT_LT(std::chrono::steady_clock::now(), until)
        << sh("cat " + dir.File("programdata") + "/QuillBrook/logs/service.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const test::HttpRequest report = reports()[0];
  EXPECT_TRUE(report.Header("Authorization").starts_with("Bearer "));
  EXPECT_TRUE(report.body.starts_with(R"({"room_id":")" + std::string(kRoom) + R"(","relay_id":")" + snapshot.Relays[0].RelayID +
                                      R"(","state":"UNREACHABLE","observed_at":")"))
      << report.body;
  EXPECT_TRUE(report.body.ends_with("Z\"}")) << report.body;
}

}  // namespace
}  // namespace qb::e2e
