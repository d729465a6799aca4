// The desktop main road of the real executable: the service runs in the
// console host against loopback fakes of the device API and the control
// channel (named through the test settings of the build), and the test talks
// to its pipe as the foreground user's desktop application would.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/time/format.h"
#include "base/wire/wire.h"
#include "desktop/service/controlchannel/control_channel.h"
#include "desktop/service/controlframes/control_frame.h"
#include "e2e/service_process.h"
#include "gamehost/transferbinding/transfer_binding.h"
#include "support/ed25519_cli.h"
#include "support/device/device_api_server.h"
#include "support/protoc_raw.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/websocket_server.h"

namespace qb::e2e {
namespace {

namespace ipc = desktop::ipc;
namespace svc = desktop::service;

constexpr std::string_view kAccount = "7d3f1c2a-5b6e-4f70-8a9b-0c1d2e3f4a5b";
// The enrolment grant is a secret of the desktop application's sign-in.
constexpr std::string_view kGrant = "grant-5f0c2a9e7b3d4e1f8a6b9c0d1e2f3a4b";

// The control channel's server side: accepts every connection, keeps what
// it saw, and holds the connection open until the client leaves.
class ControlFake {
 public:
  explicit ControlFake(svc::testing::DeviceAPITestServer& api)
      : server_(api.ca.IssueServer(), api.ca, [this](test::WebSocketSession& s) { serve(s); }) {}

  std::string URL() const { return server_.URL(svc::desktopControlConnectPath); }

  // Waits for a connection that sent its hello; its Authorization header.
  std::optional<std::string> WaitForHello() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kHangLimit, [&] { return !hellos_.empty(); })) return std::nullopt;
    return hellos_.front();
  }

 private:
  void serve(test::WebSocketSession& s) {
    const std::string authorization = s.Header("Authorization").value_or("");
    if (!s.Accept(std::string(svc::desktopControlSubprotocol))) return;
    auto hello = s.Read();
    if (!hello) return;
    const std::string expected =
        encoding::ToString(svc::marshalDesktopControlFrame(svc::desktopControlHelloFrame()));
    if (hello->data == expected) {
      std::lock_guard lock(mu_);
      hellos_.push_back(authorization);
      cv_.notify_all();
    }
    while (s.Read()) {
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> hellos_;  // guarded by mu_
  test::WebSocketServer server_;
};

// The text of a field of the payload.
std::string field(const encoding::Bytes& payload, std::uint32_t number) { return decodeFields(payload).texts[number]; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds a request of the device API until the test lets it go.
class RequestGate {
 public:
  void Hold() {
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangLimit, [&] { return held_ > 0; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool open_ = false;
};

class DesktopRoad : public ::testing::Test {
 protected:
  DesktopRoad() {
    EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the desktop user reaches the pipe folder
    api.ServeEnrollments();
    api.ServeSessions();
    api.ServeHeartbeats();
    std::ofstream(dir.File("api-root.pem")) << api.ca.cert_pem();
  }
  ~DesktopRoad() override {
    gate.Open();  // before the servers stop and wait for their requests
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
                     "QUILLBROOK_TEST_CONTROL_URL=" + control.URL()},
                    geteuid());
    ASSERT_GT(service.pid, 0);
    ASSERT_TRUE(waitForPipe(Pipe())) << "the service offered no pipe";
  }
  // SIGTERM is the service manager's stop: the service drains and exits 0.
  void StopService() {
    ASSERT_EQ(::kill(service.pid, SIGTERM), 0);
    (void)readAll(service.out);
    EXPECT_EQ(waitExit(service.pid), 0);
    service.pid = -1;
  }
  std::string Pipe() const { return dir.File("run") + "/QuillBrook.Service.v1"; }
  // A pipe left by a killed run exists before the next run listens on it.
  std::unique_ptr<test::IPCClient> Connect() {
    const auto until = std::chrono::steady_clock::now() + kHangLimit;
    for (;;) {
      auto connected = connectAsDesktopUser(Pipe());
      if (connected) return std::move(*connected);
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << connected.error().Message();
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string ProgramRoot() const { return dir.File("programdata") + "/QuillBrook"; }

  // Waits for the terminal event of the job (whose ID and state the events
  // carry in those fields); its fields.
  wireFields FollowJob(test::IPCClient& client, const std::string& jobID, int idField, int stateField) {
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

  // A request of the operation with the payload, answered.
  ipc::Envelope Call(test::IPCClient& client, ipc::Operation op, encoding::Bytes payload = {}) {
    ipc::Envelope request;
    request.Operation = op;
    request.Payload = std::move(payload);
    auto reply = client.Call(std::move(request));
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? *reply : ipc::Envelope{};
  }

  test::TempDir dir;
  RequestGate gate;
  svc::testing::DeviceAPITestServer api{Time(std::chrono::system_clock::now())};
  ControlFake control{api};
  Process service;
};

TEST_F(DesktopRoad, EnrolsConnectsSignsBuildsAPartSwitchesSupportModeAndRemovesTheIdentity) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::unique_ptr<test::IPCClient> connected = Connect();
  ASSERT_TRUE(connected);
  test::IPCClient& client = *connected;

  auto hello = client.Hello();
  ASSERT_TRUE(hello) << hello.error().Message();
  EXPECT_EQ(hello->Capabilities,
            (std::vector<std::string>{"multiplexing", "event-sequence", "idempotency-v1", "diagnostics-v1",
                                      "peer-measurement-v1", "transfer-endpoint-signing-v1"}));

  // The network state of the foreground user: no network after a start.
  ipc::Envelope network = Call(client, ipc::OperationGetNetworkState);
  ASSERT_EQ(network.Status, ipc::StatusOK) << (network.Error ? network.Error->Code : "");
  wireFields state = decodeFields(network.Payload);
  EXPECT_EQ(state.texts[1], "DISCONNECTED");  // the service state
  EXPECT_EQ(state.texts[6], "DISCONNECTED");  // the control channel

  // Enrolment, then the control channel's challenge login and connection.
  encoding::Bytes ensure;
  wire::AppendStringField(ensure, 1, kAccount);
  wire::AppendStringField(ensure, 2, kGrant);
  wire::AppendStringField(ensure, 3, "Desk PC");
  ipc::Envelope ensured = Call(client, ipc::OperationEnsureDeviceIdentity, ensure);
  ASSERT_EQ(ensured.Status, ipc::StatusOK) << (ensured.Error ? ensured.Error->Code : "");
  std::string deviceID;
  {
    std::lock_guard lock(api.mu);
    deviceID = api.enrolledDeviceID;
  }
  wireFields identity = decodeFields(ensured.Payload);
  EXPECT_EQ(identity.texts[2], deviceID);
  EXPECT_EQ(identity.numbers[5], 1u);  // the credential epoch
  EXPECT_EQ(identity.texts[6], "ACTIVE");
  const std::string profileID = identity.texts[1];
  ASSERT_EQ(profileID.size(), 36u);

  std::optional<std::string> authorization = control.WaitForHello();
  ASSERT_TRUE(authorization) << "the control channel never connected";
  EXPECT_EQ(*authorization, "Bearer token-1");  // the session of a signed challenge
  EXPECT_EQ(api.Count(svc::kDeviceAuthChallengesPath), api.Count(svc::kDeviceAuthSessionsPath));

  // Once the control channel shows the profile active, a transfer endpoint
  // binding is signed with the enrolled device key, as openssl confirms.
  for (const auto until = std::chrono::steady_clock::now() + kHangLimit;
       decodeFields(Call(client, ipc::OperationGetNetworkState).Payload).texts[6] == "DISCONNECTED";) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the control channel never showed the profile";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const encoding::Bytes endpointKey(32, 0x5a), transcript(32, 0xc3);
  const std::string session = "0190a8f4-0000-7000-8000-0000000000e1";
  const std::string source = "0190a8f4-0000-7000-8000-0000000000e2";
  const std::string node = "0190a8f4-0000-7000-8000-0000000000e3";
  const Time expiresAt = FromUnixMilli(UnixMilli(Time(std::chrono::system_clock::now())) + 120'000);
  encoding::Bytes sign;
  wire::AppendStringField(sign, 1, session);
  wire::AppendStringField(sign, 2, source);
  wire::AppendStringField(sign, 3, node);
  wire::AppendVarintField(sign, 4, static_cast<std::uint64_t>(UnixMilli(expiresAt)));
  wire::AppendBytesField(sign, 5, endpointKey);
  wire::AppendBytesField(sign, 6, transcript);
  wire::AppendStringField(sign, 7, "BACKUP");
  ipc::Envelope signedEndpoint = Call(client, ipc::OperationSignTransferEndpoint, sign);
  ASSERT_EQ(signedEndpoint.Status, ipc::StatusOK) << (signedEndpoint.Error ? signedEndpoint.Error->Code : "");
  wireFields signature = decodeFields(signedEndpoint.Payload);
  EXPECT_EQ(signature.texts[1], deviceID);
  auto binding = gamehost::transferbinding::TransferEndpointBindingBytes(
      session, "BACKUP", source, node, expiresAt, endpointKey, transcript);
  ASSERT_TRUE(binding);
  encoding::Bytes publicKey;
  {
    std::lock_guard lock(api.mu);
    publicKey = api.publicKey;
  }
  EXPECT_TRUE(test::CliEd25519Verify(publicKey, *binding, encoding::ToBytes(signature.texts[2])));

  // A room switch is admitted as a job; without the room's snapshot (the
  // fake serves none) it fails and nothing is applied.
  encoding::Bytes activate;
  wire::AppendStringField(activate, 1, profileID);
  wire::AppendStringField(activate, 2, "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d");
  wire::AppendVarintField(activate, 3, 1);
  ipc::Envelope admitted = Call(client, ipc::OperationActivateRoom, activate);
  ASSERT_EQ(admitted.Status, ipc::StatusAccepted) << (admitted.Error ? admitted.Error->Code : "");
  const std::string roomJob = field(admitted.Payload, 1);
  EXPECT_EQ(FollowJob(client, roomJob, 1, 2).texts[2], "FAILED");

  ipc::Envelope profiles = Call(client, ipc::OperationListDeviceProfiles);
  ASSERT_EQ(profiles.Status, ipc::StatusOK);
  EXPECT_EQ(field(encoding::ToBytes(field(profiles.Payload, 1)), 1), profileID);

  // Support mode on, read back, off.
  encoding::Bytes on;
  wire::AppendBoolField(on, 1, true);
  ipc::Envelope enabled = Call(client, ipc::OperationSetSupportMode, on);
  ASSERT_EQ(enabled.Status, ipc::StatusOK);
  EXPECT_EQ(test::ProtocDecodeRaw(enabled.Payload).substr(0, 8), "1: 1\n2: ");
  ipc::Envelope current = Call(client, ipc::OperationGetSupportMode);
  ASSERT_EQ(current.Status, ipc::StatusOK);
  EXPECT_EQ(current.Payload, enabled.Payload);
  ipc::Envelope disabled = Call(client, ipc::OperationSetSupportMode);
  ASSERT_EQ(disabled.Status, ipc::StatusOK);
  EXPECT_TRUE(disabled.Payload.empty());

  // A diagnostic part of the service logs, components and jobs: a zip that
  // unzip reads, with the secrets of the log masked. The record below
  // stands for one that carried a secret.
  {
    std::ofstream log(ProgramRoot() + "/logs/service.log", std::ios::app);
    log << "{\"time\":\"" << FormatRFC3339Nano(Time(std::chrono::system_clock::now()))
        << "\",\"level\":\"INFO\",\"msg\":\"probe\",\"password\":\"hunter2-in-the-log\"}\n"
        << "Authorization: Bearer bearer-in-the-log\n";
  }
  encoding::Bytes part;
  wire::AppendStringField(part, 1, "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a");
  for (std::string_view selection : {"LOGS", "COMPONENTS", "JOBS"}) wire::AppendStringField(part, 2, selection);
  wire::AppendVarintField(part, 3, static_cast<std::uint64_t>(UnixMilli(api.clock.Now()) - 3'600'000));
  wire::AppendVarintField(part, 4, 50u << 20);
  ipc::Envelope accepted = Call(client, ipc::OperationBuildServiceDiagnosticPart, part);
  ASSERT_EQ(accepted.Status, ipc::StatusAccepted) << (accepted.Error ? accepted.Error->Code : "");
  const std::string partJob = field(accepted.Payload, 1);
  wireFields terminal = FollowJob(client, partJob, 2, 3);
  ASSERT_EQ(terminal.texts[3], "SUCCEEDED") << terminal.texts[5];
  const std::string partPath = terminal.texts[6];
  ASSERT_FALSE(partPath.empty());
  auto [tested, listing] = test::RunCommand("unzip -t '" + partPath + "'");
  EXPECT_EQ(tested, 0) << listing;
  auto [extracted, bytes] = test::RunCommand("unzip -p '" + partPath + "'");
  ASSERT_EQ(extracted, 0) << bytes;
  EXPECT_NE(bytes.find("[REDACTED]"), std::string::npos);
  const std::string machineKey = readFile(ProgramRoot() + "/protection/machine.key");
  ASSERT_FALSE(machineKey.empty());
  for (const std::string& secret : {std::string("hunter2-in-the-log"), std::string("bearer-in-the-log"),
                                    std::string(kGrant), std::string("token-1"), machineKey}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << "a secret in the part: " << secret;
  }

  // Removal answers at once, with the profile as the job.
  encoding::Bytes remove;
  wire::AppendStringField(remove, 1, profileID);
  wire::AppendStringField(remove, 2, deviceID);
  ipc::Envelope removed = Call(client, ipc::OperationRemoveDeviceIdentity, remove);
  ASSERT_EQ(removed.Status, ipc::StatusOK) << (removed.Error ? removed.Error->Code : "");
  wireFields removal = decodeFields(removed.Payload);
  EXPECT_EQ(removal.texts[1], profileID);
  EXPECT_EQ(removal.texts[2], "SUCCEEDED");
  ipc::Envelope none = Call(client, ipc::OperationListDeviceProfiles);
  ASSERT_EQ(none.Status, ipc::StatusOK);
  EXPECT_TRUE(none.Payload.empty());

  (void)client.Close();
  StopService();
}

// A diagnostics job cut short by a kill is failed with "SERVICE_RESTARTED"
// at the next start, and the user learns it right after Hello.
TEST_F(DesktopRoad, AJobCutShortByAKillIsFailedAtTheNextStart) {
  // The job's control probe asks the device API's origin; it is held there.
  api.server.Handle("/", [this](const test::HttpRequest&, test::HttpResponse&) { gate.Hold(); });
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::string jobID;
  {
    std::unique_ptr<test::IPCClient> client = Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Hello());
    encoding::Bytes run;
    wire::AppendStringField(run, 1, "CONTROL");
    wire::AppendVarintField(run, 3, static_cast<std::uint64_t>(UnixMilli(api.clock.Now()) + 600'000));
    ipc::Envelope accepted = Call(*client, ipc::OperationRunDiagnostics, run);
    ASSERT_EQ(accepted.Status, ipc::StatusAccepted) << (accepted.Error ? accepted.Error->Code : "");
    jobID = field(accepted.Payload, 1);
    ASSERT_TRUE(gate.WaitHeld()) << "the job never reached its control probe";
    ASSERT_EQ(::kill(service.pid, SIGKILL), 0);
    EXPECT_EQ(waitExit(service.pid), -1);
    service.pid = -1;
  }
  gate.Open();

  ASSERT_NO_FATAL_FAILURE(StartService());
  std::unique_ptr<test::IPCClient> client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Hello());
  wireFields terminal = FollowJob(*client, jobID, 2, 3);
  EXPECT_EQ(terminal.texts[3], "FAILED");
  EXPECT_EQ(terminal.texts[5], "SERVICE_RESTARTED");
  (void)client->Close();
  StopService();
}

// A database that does not open is replaced at the start, and the health
// lines of the next diagnostics job count that one recovery.
TEST_F(DesktopRoad, AReplacedDatabaseCountsOneRecovery) {
  // A first run binds the data root; then its database is overwritten.
  ASSERT_NO_FATAL_FAILURE(StartService());
  StopService();
  std::ofstream(ProgramRoot() + "/data/service.db", std::ios::trunc) << std::string(8192, 'x');
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::unique_ptr<test::IPCClient> client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Hello());
  encoding::Bytes run;
  wire::AppendStringField(run, 1, "ALL");
  wire::AppendVarintField(run, 3, static_cast<std::uint64_t>(UnixMilli(api.clock.Now()) + 600'000));
  ipc::Envelope accepted = Call(*client, ipc::OperationRunDiagnostics, run);
  ASSERT_EQ(accepted.Status, ipc::StatusAccepted) << (accepted.Error ? accepted.Error->Code : "");
  const std::string jobID = field(accepted.Payload, 1);
  // The results are the repeated field 10 of the end event.
  std::vector<std::string> results;
  for (bool ended = false; !ended;) {
    auto event = client->NextEvent();
    ASSERT_TRUE(event) << event.error().Message();
    wireFields decoded = decodeFields(event->Payload);
    if (decoded.texts[2] != jobID || decoded.texts[3] == "RUNNING") continue;
    ASSERT_EQ(decoded.texts[3], "SUCCEEDED") << decoded.texts[5];
    ended = true;
    wire::FieldIterator it{encoding::ByteView(event->Payload)};
    for (auto f = it.Next(); f && *f; f = it.Next()) {
      if ((*f)->number == 10) results.emplace_back(encoding::AsText((*f)->bytes));
    }
  }
  EXPECT_NE(std::find(results.begin(), results.end(), "service_recoveries=1"), results.end())
      << ::testing::PrintToString(results);
  (void)client->Close();
  StopService();
}

}  // namespace
}  // namespace qb::e2e
