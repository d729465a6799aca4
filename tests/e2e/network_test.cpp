// The network data plane of the real service: a room's verified snapshot is
// applied through the driver in a network namespace of this test (the test
// process and the service it starts both live in it), and a killed
// service's tunnel device is removed by the next start.
#include "e2e/network_road.h"

namespace qb::e2e {
namespace {

// The rules of the service's firewall table, one line each.
std::vector<std::string> firewallRules() {
  std::vector<std::string> rules;
  std::istringstream in(sh("nft list table inet quillbrook_network_v1 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    line.erase(0, line.find_first_not_of(" \t"));
    if (line.empty() || line.starts_with("table ") || line.starts_with("chain ") || line.starts_with("type ") ||
        line.starts_with("comment ") || line.starts_with("}")) {
      continue;
    }
    rules.push_back(line);
  }
  return rules;
}

TEST_F(NetworkRoad, AppliesAVerifiedSnapshotAndTheNextStartRemovesAKilledRunsDevice) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::unique_ptr<test::IPCClient> connected = Connect();
  ASSERT_TRUE(connected);
  test::IPCClient& client = *connected;
  ASSERT_TRUE(client.Hello());

  const auto [profileID, deviceID] = EnsureIdentity(client);
  ASSERT_FALSE(profileID.empty());

  // The room's snapshot for this device, signed under the test's root. Its
  // relay and STUN servers are public names and addresses, which nothing in
  // this namespace (only loopback) can reach.
  const Time now = std::chrono::system_clock::now();
  svc::SignedNetworkSnapshot snapshot = svc::testutil::validTestSnapshot(1, deviceID, std::string(kRoom), now - std::chrono::minutes(1));
  wireFields done = ActivateRoom(client, profileID, snapshot);
  ASSERT_EQ(done.texts[2], "SUCCEEDED") << done.texts[3] << " " << done.texts[4];

  // The device is up with the snapshot's address and its on-link routes.
  const std::string link = sh("ip -d link show QuillBrook");
  EXPECT_NE(link.find("alias QuillBrook Tunnel"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_NE(sh("ip -4 -o addr show dev QuillBrook").find("inet 100.64.0.2/32"), std::string::npos);
  const std::string routes = sh("ip -4 route show dev QuillBrook");
  for (const char* want : {"100.64.0.3 proto static scope link metric 5", "100.64.0.4 proto static scope link metric 5",
                           "100.64.0.9 proto static scope link metric 5",
                           "100.64.9.0/24 proto static scope link metric 5"}) {
    EXPECT_NE(routes.find(want), std::string::npos) << want << "\n" << routes;
  }
  // The firewall table holds exactly its eight rules.
  const std::vector<std::string> rules = firewallRules();
  EXPECT_EQ(rules.size(), 8u) << sh("nft list table inet quillbrook_network_v1");
  for (const auto& rule : rules) EXPECT_NE(rule.find("comment \"QuillBrook.Network.v1."), std::string::npos) << rule;
  // The network event log recorded the engine's start for the apply.
  const std::string log = readFile(dir.File("programdata") + "/QuillBrook/logs/network.log");
  EXPECT_NE(log.find(R"("event":"network.engine_started")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("reason":"STARTED")"), std::string::npos) << log;
  EXPECT_EQ(log.find(deviceID), std::string::npos) << "no raw identifier in the network log";

  // Killed, the service leaves its persistent device behind; the next start
  // finds it by its mark and removes it.
  ASSERT_EQ(::kill(service.pid, SIGKILL), 0);
  (void)waitExit(service.pid);
  service.pid = -1;
  connected.reset();
  ASSERT_NE(sh("ip -d link show QuillBrook").find("alias QuillBrook Tunnel"), std::string::npos);
  const std::string killedIndex = sh("ip -o link show QuillBrook | cut -d: -f1");
  ASSERT_FALSE(killedIndex.empty());
  ASSERT_NO_FATAL_FAILURE(StartService());
  auto again = Connect();
  ASSERT_TRUE(again);
  // Gone, or replaced by a device of the new run's own re-apply of the room.
  const auto until = std::chrono::steady_clock::now() + kHangLimit;
  while (sh("ip -o link show QuillBrook 2>/dev/null | cut -d: -f1") == killedIndex) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the stale device was not removed\n" << sh("ip -d link show");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace
}  // namespace qb::e2e
