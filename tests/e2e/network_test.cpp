// The network data plane of the real service: a room's verified snapshot is
// applied through the driver in a network namespace of this test (the test
// process and the service it starts both live in it), and a killed
// service's tunnel device is removed by the next start.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/base64.h"
#include "base/wire/wire.h"
#include "desktop/service/networksnapshot/snapshot_test_bundles.h"
#include "e2e/service_process.h"
#include "support/device/device_api_server.h"
#include "support/netns.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::e2e {
namespace {

namespace ipc = desktop::ipc;
namespace svc = desktop::service;

constexpr std::string_view kAccount = "7d3f1c2a-5b6e-4f70-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kGrant = "grant-5f0c2a9e7b3d4e1f8a6b9c0d1e2f3a4b";
constexpr std::string_view kRoom = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";

std::string sh(const std::string& command) { return test::RunCommand(command).second; }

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

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class NetworkRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skip_ = test::EnterNewNetworkNamespace(); }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the desktop user reaches the pipe folder
    api.ServeEnrollments();
    api.ServeSessions();
    api.ServeHeartbeats();
    api.ServeSnapshots();
    std::ofstream(dir.File("api-root.pem")) << api.ca.cert_pem();
  }
  void TearDown() override {
    if (service.pid > 0) {
      ::kill(service.pid, SIGKILL);
      (void)waitExit(service.pid);
    }
  }

  void StartService() {
    std::string origin = api.server.URL("/");
    origin.pop_back();
    service = spawn(QB_SERVICE_EXECUTABLE, {},
                    {"QUILLBROOK_SERVICE_HOST=console", "QUILLBROOK_PROGRAMDATA=" + dir.File("programdata"),
                     "QUILLBROOK_PIPE_DIR=" + dir.File("run"),
                     "QUILLBROOK_FOREGROUND_UID=" + std::to_string(desktopUID()),
                     "QUILLBROOK_TEST_API_ORIGIN=" + origin, "QUILLBROOK_TEST_API_ROOT_CA=" + dir.File("api-root.pem"),
                     "QUILLBROOK_TEST_CONTROL_URL=wss://127.0.0.1:9/control",
                     "QUILLBROOK_TEST_SNAPSHOT_ROOT_KEY=" + encoding::RawURLEncoding.Encode(signer.RootPublicKey())},
                    geteuid());
    ASSERT_GT(service.pid, 0);
    ASSERT_TRUE(waitForPipe(dir.File("run") + "/QuillBrook.Service.v1")) << "the service offered no pipe";
  }
  std::unique_ptr<test::IPCClient> Connect() {
    const auto until = std::chrono::steady_clock::now() + kHangLimit;
    for (;;) {
      auto connected = connectAsDesktopUser(dir.File("run") + "/QuillBrook.Service.v1");
      if (connected) return std::move(*connected);
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << connected.error().Message();
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ipc::Envelope Call(test::IPCClient& client, ipc::Operation op, encoding::Bytes payload = {}) {
    ipc::Envelope request;
    request.Operation = op;
    request.Payload = std::move(payload);
    auto reply = client.Call(std::move(request));
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? *reply : ipc::Envelope{};
  }
  // The terminal state of the job and its fields.
  wireFields FollowJob(test::IPCClient& client, const std::string& jobID) {
    for (;;) {
      auto event = client.NextEvent();
      if (!event) {
        ADD_FAILURE() << event.error().Message();
        return {};
      }
      wireFields decoded = decodeFields(event->Payload);
      if (decoded.texts[1] != jobID) continue;
      const std::string state = decoded.texts[2];
      if (state == "SUCCEEDED" || state == "FAILED" || state == "CANCELED") return decoded;
    }
  }

  static std::string skip_;
  test::TempDir dir;
  svc::testing::DeviceAPITestServer api{Time(std::chrono::system_clock::now())};
  svc::testing::TestSnapshotSigner signer;
  Process service;
};
std::string NetworkRoad::skip_;

TEST_F(NetworkRoad, AppliesAVerifiedSnapshotAndTheNextStartRemovesAKilledRunsDevice) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::unique_ptr<test::IPCClient> connected = Connect();
  ASSERT_TRUE(connected);
  test::IPCClient& client = *connected;
  ASSERT_TRUE(client.Hello());

  encoding::Bytes ensure;
  wire::AppendStringField(ensure, 1, kAccount);
  wire::AppendStringField(ensure, 2, kGrant);
  wire::AppendStringField(ensure, 3, "Desk PC");
  ipc::Envelope ensured = Call(client, ipc::OperationEnsureDeviceIdentity, ensure);
  ASSERT_EQ(ensured.Status, ipc::StatusOK) << (ensured.Error ? ensured.Error->Code : "");
  const std::string profileID = decodeFields(ensured.Payload).texts[1];
  std::string deviceID;
  {
    std::lock_guard lock(api.mu);
    deviceID = api.enrolledDeviceID;
  }

  // The room's snapshot for this device, signed under the test's root. Its
  // relay and STUN servers are public names and addresses, which nothing in
  // this namespace (only loopback) can reach.
  const Time now = std::chrono::system_clock::now();
  svc::SignedNetworkSnapshot snapshot = svc::testing::validTestSnapshot(1, deviceID, std::string(kRoom), now - std::chrono::minutes(1));
  api.SetSnapshot(signer.Sign(snapshot), svc::testing::TestSnapshotSigner::Manifest({signer.KeyRecord(api.clock.Now())}));

  encoding::Bytes activate;
  wire::AppendStringField(activate, 1, profileID);
  wire::AppendStringField(activate, 2, kRoom);
  wire::AppendVarintField(activate, 3, snapshot.ConfigVersion);
  ipc::Envelope admitted = Call(client, ipc::OperationActivateRoom, activate);
  ASSERT_EQ(admitted.Status, ipc::StatusAccepted) << (admitted.Error ? admitted.Error->Code : "");
  wireFields done = FollowJob(client, decodeFields(admitted.Payload).texts[1]);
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
