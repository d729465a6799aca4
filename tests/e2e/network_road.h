// The network road's fixture: the real service in the console host, in a
// network namespace of the test's own (the test process and the service it
// starts both live in it), against the loopback fake of the device API that
// serves the room's signed snapshot; and the steps that bring a room into
// force through the local API.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>

#include "desktop/service/networksnapshot/snapshot_test_bundles.h"
#include "e2e/service_roads.h"  // the account, the grant, readFile
#include "support/netns.h"
#include "support/relay/relay_server.h"

namespace qb::e2e {

constexpr std::string_view kRoom = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";

inline std::string sh(const std::string& command) { return test::RunCommand(command).second; }

// One service of a road: its data root, the device API it enrols with and
// its process in the console host. Made inside a network namespace, its
// device API listens on that namespace's loopback, and the service it
// starts there lives there too.
class RoadService {
 public:
  RoadService() {
    EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the desktop user reaches the pipe folder
    api.ServeEnrollments();
    api.ServeSessions();
    api.ServeHeartbeats();
    api.ServeSnapshots();
    std::ofstream(dir.File("api-root.pem")) << api.ca.cert_pem();
  }
  ~RoadService() { Kill(); }
  RoadService(const RoadService&) = delete;
  RoadService& operator=(const RoadService&) = delete;

  void Kill() {
    if (service.pid > 0) {
      ::kill(service.pid, SIGKILL);
      (void)waitExit(service.pid);
      service.pid = -1;
    }
  }
  // Starts the service under the snapshot root of signer, with the
  // settings of serviceEnv added.
  void Start(const svc::testutil::TestSnapshotSigner& signer) {
    std::string origin = api.server.URL("/");
    origin.pop_back();
    std::vector<std::string> env = {
        "QUILLBROOK_SERVICE_HOST=console", "QUILLBROOK_PROGRAMDATA=" + dir.File("programdata"),
        "QUILLBROOK_PIPE_DIR=" + dir.File("run"), "QUILLBROOK_FOREGROUND_UID=" + std::to_string(foregroundUID.value_or(desktopUID())),
        "QUILLBROOK_TEST_API_ORIGIN=" + origin, "QUILLBROOK_TEST_API_ROOT_CA=" + dir.File("api-root.pem"),
        "QUILLBROOK_TEST_CONTROL_URL=" + controlURL,
        "QUILLBROOK_TEST_SNAPSHOT_ROOT_KEY=" + encoding::RawURLEncoding.Encode(signer.RootPublicKey())};
    env.insert(env.end(), serviceEnv.begin(), serviceEnv.end());
    service = spawn(ServiceExecutable(), {}, env, geteuid());
    ASSERT_GT(service.pid, 0);
    ASSERT_TRUE(waitForPipe(dir.File("run") + "/QuillBrook.Service.v1")) << "the service offered no pipe";
  }
  std::unique_ptr<test::IPCClient> Connect() {
    const auto until = std::chrono::steady_clock::now() + kHangLimit;
    for (;;) {
      auto connected = connectAsUser(dir.File("run") + "/QuillBrook.Service.v1", foregroundUID.value_or(desktopUID()));
      if (connected) return std::move(*connected);
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << connected.error().Message();
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  static ipc::Envelope Call(test::IPCClient& client, ipc::Operation op, encoding::Bytes payload = {}) {
    ipc::Envelope request;
    request.Operation = op;
    request.Payload = std::move(payload);
    auto reply = client.Call(std::move(request));
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? *reply : ipc::Envelope{};
  }
  // The terminal state of the job and its fields; a job whose events carry
  // its ID and state in other fields (a diagnostics job's: 2 and 3) names
  // them.
  static wireFields FollowJob(test::IPCClient& client, const std::string& jobID, std::uint32_t idField = 1,
                              std::uint32_t stateField = 2) {
    for (;;) {
      auto event = client.NextEvent();
      if (!event) {
        ADD_FAILURE() << event.error().Message();
        return {};
      }
      wireFields decoded = decodeFields(event->Payload);
      if (decoded.texts[idField] != jobID) continue;
      const std::string state = decoded.texts[stateField];
      if (state == "SUCCEEDED" || state == "FAILED" || state == "CANCELED") return decoded;
    }
  }
  // The device's identity for the test account: its profile ID, and the
  // device ID the device API gave it.
  std::pair<std::string, std::string> EnsureIdentity(test::IPCClient& client) {
    encoding::Bytes ensure;
    wire::AppendStringField(ensure, 1, kAccount);
    wire::AppendStringField(ensure, 2, kGrant);
    wire::AppendStringField(ensure, 3, "Desk PC");
    ipc::Envelope ensured = Call(client, ipc::OperationEnsureDeviceIdentity, ensure);
    EXPECT_EQ(ensured.Status, ipc::StatusOK) << (ensured.Error ? ensured.Error->Code : "");
    sync::MutexLock lock(api.mu);
    return {decodeFields(ensured.Payload).texts[1], api.enrolledDeviceID};
  }
  // Serves the snapshot, signed under signer's root, and brings the room
  // into force; the job's terminal fields.
  wireFields ActivateRoom(const svc::testutil::TestSnapshotSigner& signer, test::IPCClient& client,
                          const std::string& profileID, const svc::SignedNetworkSnapshot& snapshot) {
    api.SetSnapshot(signer.Sign(snapshot), svc::testutil::TestSnapshotSigner::Manifest({signer.KeyRecord(api.clock.Now())}));
    encoding::Bytes activate;
    wire::AppendStringField(activate, 1, profileID);
    wire::AppendStringField(activate, 2, kRoom);
    wire::AppendVarintField(activate, 3, snapshot.ConfigVersion);
    ipc::Envelope admitted = Call(client, ipc::OperationActivateRoom, activate);
    EXPECT_EQ(admitted.Status, ipc::StatusAccepted) << (admitted.Error ? admitted.Error->Code : "");
    if (admitted.Status != ipc::StatusAccepted) return {};
    return FollowJob(client, decodeFields(admitted.Payload).texts[1]);
  }
  // Waits until the service's engine has registered with the relay n times
  // in all.
  ::testing::AssertionResult RegisteredWith(const test::RelayServer& relay, std::size_t n = 1) {
    const auto until = std::chrono::steady_clock::now() + kHangLimit;
    while (relay.Registered() < n) {
      if (std::chrono::steady_clock::now() >= until) {
        return ::testing::AssertionFailure() << "the service never registered with its relay\n"
                                             << sh("cat " + dir.File("programdata") + "/QuillBrook/logs/service.log");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ::testing::AssertionSuccess();
  }

  test::TempDir dir;
  svc::testutil::DeviceAPITestServer api{svc::testutil::DeviceAPITestServer::RealTime{}};
  Process service;
  std::vector<std::string> serviceEnv;
  // The device control channel's server; by default none listens there.
  std::string controlURL = "wss://127.0.0.1:9/control";
  // The console user of the next start and of Connect, when not the
  // desktop user.
  std::optional<unsigned> foregroundUID;
};

class NetworkRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skip_ = test::EnterNewNetworkNamespace(); }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  }

  ::testing::AssertionResult RegisteredWith(const test::RelayServer& relay) { return road.RegisteredWith(relay); }
  void StartService() { road.Start(signer); }
  std::unique_ptr<test::IPCClient> Connect() { return road.Connect(); }
  ipc::Envelope Call(test::IPCClient& client, ipc::Operation op, encoding::Bytes payload = {}) {
    return RoadService::Call(client, op, std::move(payload));
  }
  wireFields FollowJob(test::IPCClient& client, const std::string& jobID, std::uint32_t idField = 1,
                       std::uint32_t stateField = 2) {
    return RoadService::FollowJob(client, jobID, idField, stateField);
  }
  std::pair<std::string, std::string> EnsureIdentity(test::IPCClient& client) { return road.EnsureIdentity(client); }
  wireFields ActivateRoom(test::IPCClient& client, const std::string& profileID,
                          const svc::SignedNetworkSnapshot& snapshot) {
    return road.ActivateRoom(signer, client, profileID, snapshot);
  }

  static std::string skip_;
  RoadService road;
  test::TempDir& dir = road.dir;
  svc::testutil::DeviceAPITestServer& api = road.api;
  svc::testutil::TestSnapshotSigner signer;
  Process& service = road.service;
  std::vector<std::string>& serviceEnv = road.serviceEnv;
};
inline std::string NetworkRoad::skip_;

}  // namespace qb::e2e
