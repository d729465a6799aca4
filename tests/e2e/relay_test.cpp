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
    svc::SignedNetworkSnapshot s = svc::testutil::validTestSnapshot(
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

  // The device API's requests of the method on the path, in order.
  std::vector<test::HttpRequest> requests(std::string_view method, std::string_view path) const {
    std::vector<test::HttpRequest> out;
    for (auto& r : api.server.Requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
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
  const std::string one = "/device/v1/relay-admissions/" + std::string(svc::testutil::DeviceAPITestServer::kRelayAdmissionID);
  for (const auto until = std::chrono::steady_clock::now() + kHangLimit; requests("DELETE", one).empty();) {
    ASSERT_LT(std::chrono::steady_clock::now(), until)
        << sh("cat " + dir.File("programdata") + "/QuillBrook/logs/service.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const test::HttpRequest release = requests("DELETE", one)[0];
  EXPECT_FALSE(release.Header("Idempotency-Key").empty());
  EXPECT_EQ(release.body, R"({"attempt_id":")" + attempt + R"("})") << create.body;
}

// A room of schema 2 whose one peer is reached neither directly nor through
// a relay, against a device API that grants the relay at once: the service
// holds the ACTIVE admission, renews it at half its remaining time, and on
// the control channel's notice of a newer version acknowledges it, reads
// the admission again and takes the room's newer snapshot, which admits the
// peer: its engine then uses the room's relay, with the same attempt.
TEST_F(RelayRoad, AnActiveRelayAdmissionIsRenewedAndItsNoticeBringsTheAdmittedRelayIntoUse) {
  using namespace std::chrono_literals;
  test::TestCA ca;
  auto relay = test::RelayServer::Start(ca, "127.0.0.1");
  ASSERT_TRUE(relay) << relay.error().Message();
  constexpr Duration lifetime = 9s;
  const std::string admission(svc::testutil::DeviceAPITestServer::kRelayAdmissionID);
  api.ServeActiveRelayAdmissions("40000000-0000-4000-8000-000000000001", 11, lifetime);
  api.ServeRelayTelemetry(R"({"candidates":[]})");
  ControlFake control{api, ControlFake::Scripted{}};
  road.controlURL = control.URL();
  std::unique_ptr<test::IPCClient> connected = startEnrolled();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(control.WaitForHello()) << "the control channel never connected";
  svc::SignedNetworkSnapshot snapshot = roomSnapshot(2, 1, (*relay)->Port(), (*relay)->LeafSHA256());
  const std::string relayID = snapshot.ActiveRelayID;
  const std::string peerID = snapshot.Peers[0].DeviceID;
  ASSERT_NO_FATAL_FAILURE(activate(*connected, snapshot));
  const std::size_t activated = api.Count(svc::kNetworkSnapshotCurrentPath);

  auto awaitRequest = [&](std::string_view method, const std::string& path) {
    for (const auto until = std::chrono::steady_clock::now() + kHangLimit; requests(method, path).empty();) {
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "no " << method << " " << path << "\n"
                      << sh("cat " + dir.File("programdata") + "/QuillBrook/logs/service.log");
        return std::optional<test::HttpRequest>();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::optional<test::HttpRequest>(requests(method, path)[0]);
  };
  // The relay policy state of the network state: the nested fields.
  auto relayPolicy = [&] {
    const ipc::Envelope state = Call(*connected, ipc::OperationGetNetworkState);
    const std::string policy = decodeFields(state.Payload).texts[11];
    return decodeFields(encoding::Bytes(policy.begin(), policy.end()));
  };
  auto peerOf = [](const wireFields& policy) {
    const std::string peer = policy.texts.contains(5) ? policy.texts.at(5) : std::string();
    return decodeFields(encoding::Bytes(peer.begin(), peer.end()));
  };

  // The CREATE, under the attempt as its idempotency key; answered ACTIVE.
  std::optional<test::HttpRequest> create = awaitRequest("POST", "/device/v1/relay-admissions");
  ASSERT_TRUE(create);
  const auto created = std::chrono::steady_clock::now();
  const std::string attempt = create->body.substr(15, 36);
  EXPECT_EQ(create->body, R"({"attempt_id":")" + attempt +
                              R"(","config_version":7,"network_key_revision":1,"peer":{"kind":"DEVICE","id":")" +
                              peerID + R"("},"room_id":")" + std::string(kRoom) + R"(","session_generation":12})");
  EXPECT_EQ(create->Header("Idempotency-Key"), attempt);

  // Renewed at about half the 8 s it had left on the device's clock, before
  // it ran out, expecting the version the CREATE gave, under a key of its
  // own; a good answer is followed by a refresh of the room's snapshot.
  const std::string one = "/device/v1/relay-admissions/" + admission;
  std::optional<test::HttpRequest> renew = awaitRequest("POST", one + "/renew");
  ASSERT_TRUE(renew);
  const Duration waited = std::chrono::steady_clock::now() - created;
  EXPECT_GE(waited, 2s) << "renewed at once";
  EXPECT_LT(waited, lifetime) << "renewed after the admission ran out";
  EXPECT_EQ(renew->body, R"({"attempt_id":")" + attempt +
                             R"(","config_version":7,"expected_resource_version":1,"network_key_revision":1,)"
                             R"("session_generation":12})");
  EXPECT_EQ(renew->Header("Content-Type"), "application/json");
  EXPECT_TRUE(renew->Header("Authorization").starts_with("Bearer "));
  const std::string renewKey = renew->Header("Idempotency-Key");
  EXPECT_TRUE(uuid::Parse(renewKey) && renewKey != attempt) << renewKey;
  EXPECT_GT(api.Count(svc::kNetworkSnapshotCurrentPath), activated) << "no snapshot refresh after ACTIVE";

  // The desktop sees the peer waiting for its relay under that attempt; its
  // engine has no relay yet, none of the snapshot's peers being admitted.
  const wireFields before = relayPolicy();
  EXPECT_EQ(before.texts.at(1), kRoom);
  const wireFields waitingPeer = peerOf(before);
  EXPECT_EQ(waitingPeer.texts.at(1), "DEVICE");
  EXPECT_EQ(waitingPeer.texts.at(2), peerID);
  EXPECT_EQ(waitingPeer.texts.at(3), attempt);
  EXPECT_EQ(waitingPeer.texts.at(4), "RELAY_PENDING");
  EXPECT_EQ((*relay)->Registered(), 0u);

  // The admission changes at the server, which signs the room's next
  // configuration admitting the peer (admissions are part of it) and tells
  // the device on its control channel.
  const std::uint64_t version = api.ChangeRelayAdmission();
  svc::SignedNetworkSnapshot admitted = snapshot;
  admitted.ConfigVersion = 8;
  admitted.SnapshotRevision = snapshot.SnapshotRevision + 1;
  admitted.SnapshotID = "50000000-0000-4000-8000-000000008004";
  admitted.PeerAdmissions = {{.PeerKind = "DEVICE",
                              .PeerID = peerID,
                              .AttemptID = attempt,
                              .AdmissionID = admission,
                              .State = "ACTIVE",
                              .ResourceVersion = version,
                              .PolicyRevision = 1,
                              .ScheduleEpoch = 11,
                              .RelayID = relayID,
                              .ExpiresAt = svc::testutil::snapshotAt(Time(std::chrono::system_clock::now()) + 10min)}};
  api.SetSnapshot(signer.Sign(admitted),
                  svc::testutil::TestSnapshotSigner::Manifest({signer.KeyRecord(api.clock.Now())}));
  const std::size_t refreshed = api.Count(svc::kNetworkSnapshotCurrentPath);

  encoding::Bytes notice;
  wire::AppendStringField(notice, 1, kRoom);
  wire::AppendStringField(notice, 2, attempt);
  wire::AppendStringField(notice, 3, admission);
  wire::AppendStringField(notice, 4, "ACTIVE");
  wire::AppendVarintField(notice, 6, version);
  wire::AppendVarintField(notice, 7, 1);
  wire::AppendVarintField(notice, 8, 11);
  const std::string eventID = "0190f5a2-4c1d-7b3e-8a9f-0000000000c7";
  encoding::Bytes event = svc::marshalDesktopControlFrame({.ProtocolMajor = 1,
                                                           .ProtocolMinor = 2,
                                                           .Kind = svc::desktopControlKindEvent,
                                                           .EventID = eventID,
                                                           .EventType = "relay-admission-changed",
                                                           .RoomID = std::string(kRoom),
                                                           .ConfigVersion = admitted.ConfigVersion,
                                                           .SnapshotRevision = admitted.SnapshotRevision});
  wire::AppendBytesField(event, 19, notice);
  // The event is acknowledged, with the room still active, once handled.
  auto acknowledged = control.Exchange(event, [&](const encoding::Bytes& frame) {
    wireFields f = decodeFields(frame);
    return f.numbers[3] == svc::desktopControlKindAcknowledgement && f.texts[4] == eventID;
  });
  ASSERT_TRUE(acknowledged) << "the notice was not acknowledged\n"
                            << sh("cat " + dir.File("programdata") + "/QuillBrook/logs/service.log");
  EXPECT_EQ(decodeFields(acknowledged->back()).texts[14], kRoom);
  EXPECT_GT(api.Count(svc::kNetworkSnapshotCurrentPath), refreshed) << "the notice brought no snapshot download";

  // The notice makes the next request a read of that admission: a GET
  // without body or idempotency key.
  std::optional<test::HttpRequest> get = awaitRequest("GET", one);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "");
  EXPECT_EQ(get->Header("Content-Type"), "application/json");
  EXPECT_FALSE(get->HasHeader("Idempotency-Key"));
  EXPECT_TRUE(get->Header("Authorization").starts_with("Bearer "));

  // The admitted peer brings the room's relay into the engine, which
  // registers with it; the desktop sees that relay as the one in use, and
  // the same runtime and attempt for the peer.
  ASSERT_TRUE(RegisteredWith(**relay));
  for (const auto until = std::chrono::steady_clock::now() + kHangLimit;;) {
    const ipc::Envelope state = Call(*connected, ipc::OperationGetNetworkState);
    const std::string runtime = decodeFields(state.Payload).texts[10];
    if (decodeFields(encoding::Bytes(runtime.begin(), runtime.end())).texts[1] == relayID) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the network state never showed the relay in use";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const wireFields after = relayPolicy();
  EXPECT_EQ(after.numbers.at(2), before.numbers.at(2)) << "the runtime was replaced";
  EXPECT_EQ(peerOf(after).texts.at(3), attempt);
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
