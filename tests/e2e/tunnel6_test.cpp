// The relay road of the real service over IPv6: the room's snapshot names a
// "DOMAIN" relay whose name has an IPv6 address alone (dnsmasq answers it),
// the test relay listens on IPv6 loopback alone, and the service's engine
// looks the name up and registers with the relay over IPv6. A relay whose
// name server never answers does not hold up the service's stop.
#include "e2e/network_road.h"
#include "support/name_server.h"
#include "support/relay/relay_server.h"
#include "support/test_ca.h"

namespace qb::e2e {
namespace {

class RelayOverIPv6Road : public NetworkRoad {
 protected:
  void SetUp() override {
    NetworkRoad::SetUp();
    if (IsSkipped()) return;
    auto started = test::RelayServer::Start(ca, "::1");
    ASSERT_TRUE(started) << started.error().Message();
    relay = std::move(*started);
  }
  // Starts the service with the name server and brings the room with the
  // relay, known as "relay6.test", into force.
  std::unique_ptr<test::IPCClient> StartInRoom(const std::string& nameServer) {
    serviceEnv = {"QUILLBROOK_TEST_NAME_SERVERS=" + nameServer};
    StartService();
    if (HasFatalFailure()) return nullptr;
    std::unique_ptr<test::IPCClient> connected = Connect();
    if (!connected || !connected->Hello()) return nullptr;
    const auto [profileID, deviceID] = EnsureIdentity(*connected);
    if (profileID.empty()) return nullptr;
    svc::SignedNetworkSnapshot snapshot = svc::testutil::validTestSnapshot(
        1, deviceID, std::string(kRoom), std::chrono::system_clock::now() - std::chrono::minutes(1));
    snapshot.STUNServers.clear();
    svc::SnapshotRelay pinned = snapshot.Relays[0];
    pinned.EndpointKind = "DOMAIN";
    pinned.Endpoint = "relay6.test";
    pinned.TLSServerNameOrIP = "relay6.test";
    pinned.TCPPort = relay->Port();
    pinned.CertificateIdentity = relay->LeafSHA256();
    snapshot.Relays = {pinned};
    wireFields done = ActivateRoom(*connected, profileID, snapshot);
    EXPECT_EQ(done.texts[2], "SUCCEEDED") << done.texts[3] << " " << done.texts[4];
    return connected;
  }
  test::TestCA ca;
  std::unique_ptr<test::RelayServer> relay;
};

TEST_F(RelayOverIPv6Road, TheServicesEngineRegistersWithItsRelayOverIPv6) {
  auto dns = test::NameServer::Start("127.0.0.1", {{"relay6.test", "::1"}});
  ASSERT_TRUE(dns) << dns.error();
  auto connected = StartInRoom((*dns)->Address());
  ASSERT_TRUE(connected);
  ASSERT_TRUE(RegisteredWith(*relay));
  EXPECT_EQ(relay->Registered(), 1u);
}

TEST_F(RelayOverIPv6Road, TheServiceStopsWhileItsRelaysNameServerIsSilent) {
  auto silent = test::SilentNameServer::Start("127.0.0.1");
  ASSERT_TRUE(silent) << silent.error();
  auto connected = StartInRoom((*silent)->Address());
  ASSERT_TRUE(connected);
  ASSERT_TRUE((*silent)->WaitForQuery(std::chrono::seconds(30))) << "the service asked no name server";

  // The stop closes the engine while its relay lookup is blocked; the
  // service exits all the same.
  connected.reset();
  ASSERT_EQ(::kill(service.pid, SIGTERM), 0);
  (void)readAll(service.out);
  EXPECT_EQ(waitExit(service.pid), 0);  // returns at all: the lookup was blocked
  service.pid = -1;
  EXPECT_EQ(relay->Registered(), 0u);
}

}  // namespace
}  // namespace qb::e2e
