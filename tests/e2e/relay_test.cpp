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

}  // namespace
}  // namespace qb::e2e
