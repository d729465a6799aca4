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
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"
#include "base/crypto/sha256.h"
#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/json/json.h"
#include "base/time/format.h"
#include "base/wire/wire.h"
#include "desktop/service/controlchannel/control_channel.h"
#include "desktop/service/controlframes/control_frame.h"
#include "e2e/service_process.h"
#include "gamehost/transferbinding/transfer_binding.h"
#include "gamehost/trust/state.h"
#include "gamehost/trust/trust_testing.h"
#include "support/control/control_documents.h"
#include "support/control/control_server.h"
#include "support/ed25519_cli.h"
#include "support/device/device_api_server.h"
#include "support/gamehost/host_credentials.h"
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

constexpr std::string_view kControlPath = "/game-host-control/v1/connect";

// The game host control server: one origin that serves the trust manifests
// over HTTPS and accepts the control websocket behind mutual TLS (client
// certificates of the host CA). Each accepted control connection is handed to
// the test thread, which scripts it, and kept open until the test releases it.
class GameHostControlFake {
 public:
  GameHostControlFake(const test::TestCA& serverCA, const test::TestCA& hostCA, std::string host,
                      std::map<std::string, std::string> manifests)
      : manifests_(std::move(manifests)),
        server_(serverCA.IssueServer({.common_name = host, .dns_names = {host}, .ip_addresses = {}}), serverCA,
                [this](test::WebSocketSession& s) { serve(s); },
                {.client_cert = test::ClientCertMode::kRequire, .client_ca_pem = hostCA.cert_pem(),
                 .plain_requests = true}) {}
  ~GameHostControlFake() {
    std::lock_guard lock(mu_);
    closing_ = true;
    cv_.notify_all();
  }

  std::uint16_t Port() const { return server_.Port(); }
  int TlsFailures() const { return server_.TlsFailures(); }

  // The next accepted control connection, or null when none came.
  test::WebSocketSession* NextConnection() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kHangLimit, [&] { return !waiting_.empty(); })) return nullptr;
    test::WebSocketSession* s = waiting_.front();
    waiting_.erase(waiting_.begin());
    return s;
  }
  // Ends the test's use of the connection its handler holds.
  void Release(test::WebSocketSession* s) {
    std::lock_guard lock(mu_);
    released_.push_back(s);
    cv_.notify_all();
  }

 private:
  void serve(test::WebSocketSession& s) {
    constexpr std::string_view manifestPath = "/game-host/v1/trust-manifests/";
    if (!s.IsUpgrade()) {
      auto found = s.Target().starts_with(manifestPath)
                       ? manifests_.find(s.Target().substr(manifestPath.size()))
                       : manifests_.end();
      if (found == manifests_.end()) return s.Respond(404, "unknown");
      return s.Respond(200, found->second, {{"Content-Type", "application/json"}});
    }
    if (s.Target() != kControlPath) return s.Refuse(404);
    if (!s.Accept("quillbrook-gamehost-control-v1")) return;
    std::unique_lock lock(mu_);
    waiting_.push_back(&s);
    cv_.notify_all();
    cv_.wait(lock, [&] { return closing_ || std::find(released_.begin(), released_.end(), &s) != released_.end(); });
  }

  std::map<std::string, std::string> manifests_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<test::WebSocketSession*> waiting_;   // guarded by mu_
  std::vector<test::WebSocketSession*> released_;  // guarded by mu_
  bool closing_ = false;                           // guarded by mu_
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
    std::vector<std::string> env = {
        "QUILLBROOK_SERVICE_HOST=console", "QUILLBROOK_PROGRAMDATA=" + dir.File("programdata"),
        "QUILLBROOK_PIPE_DIR=" + dir.File("run"), "QUILLBROOK_FOREGROUND_UID=" + std::to_string(desktopUID()),
        "QUILLBROOK_TEST_API_ORIGIN=" + origin, "QUILLBROOK_TEST_API_ROOT_CA=" + dir.File("api-root.pem"),
        "QUILLBROOK_TEST_CONTROL_URL=" + control.URL()};
    env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
    service = spawn(QB_SERVICE_EXECUTABLE, {}, env, geteuid(), overlays);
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
  // Further settings of the next start (the local game host's).
  std::vector<std::string> extraEnvironment;
  // System files the next start sees replaced.
  std::vector<FileOverlay> overlays;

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

  // Starts a diagnostics job of the scope, due in ten minutes; its ID.
  std::string StartDiagnostics(test::IPCClient& client, std::string_view scope) {
    encoding::Bytes run;
    wire::AppendStringField(run, 1, scope);
    wire::AppendVarintField(run, 3, static_cast<std::uint64_t>(UnixMilli(api.clock.Now()) + 600'000));
    ipc::Envelope accepted = Call(client, ipc::OperationRunDiagnostics, run);
    EXPECT_EQ(accepted.Status, ipc::StatusAccepted) << (accepted.Error ? accepted.Error->Code : "");
    return field(accepted.Payload, 1);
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
    jobID = StartDiagnostics(*client, "CONTROL");
    ASSERT_FALSE(jobID.empty());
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
  const std::string jobID = StartDiagnostics(*client, "ALL");
  ASSERT_FALSE(jobID.empty());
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

// The local game host of a build with a trust configuration: unbound at
// first, bound by the desktop application with a bundle of the trusted host
// CA, reset again, and stopped with the service.
TEST_F(DesktopRoad, BindsAndResetsTheLocalGameHost) {
  test::TestCA hostCA("Host CA");
  const auto manifestRoot = crypto::Ed25519PublicKeyFromSeed(encoding::Bytes(32, 9));
  ASSERT_TRUE(manifestRoot);
  gamehost::trust::PublicConfig config;
  config.Version = 1;
  config.Revision = 1;
  config.ManifestRoots = {{"root-e2e", encoding::StdEncoding.Encode(*manifestRoot)}};
  config.HostCARoots = {{"ca-e2e", encoding::StdEncoding.Encode(encoding::ToBytes(hostCA.cert_der()))}};
  config.ControlEndpoint = {"wss://control.quillbrook.test", "/game-host-control/v1/connect"};
  config.TransferEndpoint = {"wss://transfer.quillbrook.test", "/game-host-transfer/v1"};
  extraEnvironment = {"QUILLBROOK_TEST_GAMEHOST_TRUST_CONFIG=" +
                      encoding::StdEncoding.Encode(encoding::ToBytes(*json::Marshal(config)))};
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::unique_ptr<test::IPCClient> connected = Connect();
  ASSERT_TRUE(connected);
  test::IPCClient& client = *connected;
  ASSERT_TRUE(client.Hello());

  // Without a control profile the state says so and nothing else.
  ipc::Envelope blocked = Call(client, ipc::OperationGetLocalGameHostState);
  ASSERT_EQ(blocked.Status, ipc::StatusOK);
  EXPECT_EQ(field(blocked.Payload, 17), "CONTROL_PROFILE_NOT_READY");

  encoding::Bytes ensure;
  wire::AppendStringField(ensure, 1, kAccount);
  wire::AppendStringField(ensure, 2, kGrant);
  wire::AppendStringField(ensure, 3, "Desk PC");
  ipc::Envelope ensured = Call(client, ipc::OperationEnsureDeviceIdentity, ensure);
  ASSERT_EQ(ensured.Status, ipc::StatusOK) << (ensured.Error ? ensured.Error->Code : "");
  const std::string profileID = field(ensured.Payload, 1);
  ASSERT_TRUE(control.WaitForHello()) << "the control channel never connected";

  ipc::Envelope unbound = Call(client, ipc::OperationGetLocalGameHostState);
  ASSERT_EQ(unbound.Status, ipc::StatusOK);
  wireFields fields = decodeFields(unbound.Payload);
  EXPECT_EQ(fields.texts[5], "UNCLAIMED");
  EXPECT_EQ(fields.texts[3], profileID);
  EXPECT_EQ(fields.texts[16], "0.1.111");
  EXPECT_EQ(fields.numbers[9], 1u);
  const std::string installationID = fields.texts[1];
  const encoding::Bytes nodeKey = encoding::ToBytes(fields.texts[10]);
  const encoding::Bytes hostKey = encoding::ToBytes(fields.texts[11]);
  ASSERT_EQ(nodeKey.size(), 32u);
  ASSERT_EQ(hostKey.size(), 32u);
  EXPECT_FALSE(fields.texts[13].empty()) << "a certificate request";

  const std::string hostID = "0190f5a2-4c1d-7b3e-8a9f-fedcba987654";
  test::HostCredentialRequest issued;
  issued.OwnerAccountID = std::string(kAccount);
  issued.HostID = hostID;
  issued.InstallationIdentityDigest = encoding::HexEncode(crypto::Sha256Sum(encoding::AsBytes(installationID)));
  std::copy(nodeKey.begin(), nodeKey.end(), issued.NodePublicKey.begin());
  issued.ControlEndpoint = "wss://control.quillbrook.test/game-host-control/v1/connect";
  issued.TransferEndpoint = "wss://transfer.quillbrook.test/game-host-transfer/v1";
  const Time now = std::chrono::time_point_cast<std::chrono::seconds>(Time(std::chrono::system_clock::now()));
  issued.NotBefore = now - std::chrono::hours(1);
  issued.NotAfter = now + std::chrono::hours(24);
  const auto fingerprint = crypto::Sha256Sum(hostKey);
  encoding::Bytes bind;
  wire::AppendStringField(bind, 1, kAccount);
  wire::AppendStringField(bind, 2, profileID);
  wire::AppendStringField(bind, 3, hostID);
  wire::AppendStringField(bind, 4, test::IssueHostCredentialBundle(hostCA, issued));
  wire::AppendBytesField(bind, 5, fingerprint);
  wire::AppendVarintField(bind, 6, 1);
  ipc::Envelope bound = Call(client, ipc::OperationBindLocalGameHost, bind);
  ASSERT_EQ(bound.Status, ipc::StatusOK) << (bound.Error ? bound.Error->Code : "");

  ipc::Envelope state = Call(client, ipc::OperationGetLocalGameHostState);
  ASSERT_EQ(state.Status, ipc::StatusOK);
  wireFields boundFields = decodeFields(state.Payload);
  EXPECT_EQ(boundFields.texts[5], "BOUND");
  EXPECT_EQ(boundFields.texts[4], hostID);
  EXPECT_EQ(boundFields.texts[6], "NOT_CONFIGURED");
  EXPECT_EQ(boundFields.numbers[9], 2u);

  // The impact of a logout on the bound host: no game server runs, nothing
  // blocks, and its drain is accepted now that the execution layer is
  // assembled. The host is the caller's own, so there is no foreign binding
  // to show or release.
  encoding::Bytes logout;
  wire::AppendVarintField(logout, 1, 3);
  ipc::Envelope impact = Call(client, ipc::OperationPreflightGameHostImpact, logout);
  ASSERT_EQ(impact.Status, ipc::StatusOK) << (impact.Error ? impact.Error->Code : "");
  wireFields impactFields = decodeFields(impact.Payload);
  EXPECT_EQ(impactFields.texts[1].size(), 32u) << "the intent";
  EXPECT_EQ(impactFields.numbers[5], 1u) << "can proceed";
  EXPECT_FALSE(impactFields.texts.contains(3)) << "no instances";
  EXPECT_FALSE(impactFields.texts.contains(6)) << "no blockers";
  EXPECT_EQ(impactFields.numbers[8] - impactFields.numbers[7], 120000u);
  encoding::Bytes room;
  wire::AppendVarintField(room, 1, 2);
  wire::AppendStringField(room, 2, hostID);
  ipc::Envelope malformed = Call(client, ipc::OperationPreflightGameHostImpact, room);
  ASSERT_TRUE(malformed.Error);
  EXPECT_EQ(malformed.Error->Code, "GAME_HOST_IMPACT_INVALID");
  encoding::Bytes drain;
  wire::AppendVarintField(drain, 1, impactFields.numbers[2]);
  wire::AppendVarintField(drain, 2, 3);
  wire::AppendVarintField(drain, 3, 1);
  ipc::Envelope drained = Call(client, ipc::OperationDrainGameHostInstances, drain);
  ASSERT_EQ(drained.Status, ipc::StatusAccepted) << (drained.Error ? drained.Error->Code : "");
  const std::string drainJob = decodeFields(drained.Payload).texts[1];
  EXPECT_EQ(FollowJob(client, drainJob, 2, 3).texts[3], "SUCCEEDED");
  ipc::Envelope foreign = Call(client, ipc::OperationGetForeignBindingSummary);
  ASSERT_EQ(foreign.Status, ipc::StatusOK) << (foreign.Error ? foreign.Error->Code : "");
  wireFields summary = decodeFields(foreign.Payload);
  EXPECT_TRUE(summary.texts[1].empty() && summary.texts[2].empty() && summary.texts[3].empty()) << "an empty summary";
  ipc::Envelope release = Call(client, ipc::OperationUnbindForeignLocalGameHost);
  ASSERT_TRUE(release.Error);
  EXPECT_EQ(release.Error->Code, "GAME_HOST_FOREIGN_UNBIND_NOT_APPLICABLE");

  // A stale revision is a conflict; the current one resets the binding.
  auto reset = [&](std::uint64_t revision) {
    encoding::Bytes request;
    wire::AppendStringField(request, 1, kAccount);
    wire::AppendStringField(request, 2, profileID);
    wire::AppendStringField(request, 3, hostID);
    wire::AppendVarintField(request, 4, revision);
    return Call(client, ipc::OperationResetLocalGameHost, request);
  };
  ipc::Envelope stale = reset(1);
  ASSERT_TRUE(stale.Error);
  EXPECT_EQ(stale.Error->Code, "GAME_HOST_RESET_CONFLICT");
  ipc::Envelope unbind = reset(2);
  ASSERT_EQ(unbind.Status, ipc::StatusOK) << (unbind.Error ? unbind.Error->Code : "");
  wireFields fresh = decodeFields(Call(client, ipc::OperationGetLocalGameHostState).Payload);
  EXPECT_EQ(fresh.texts[5], "UNCLAIMED");
  EXPECT_NE(fresh.texts[1], installationID);

  (void)client.Close();
  StopService();
  std::ifstream in(ProgramRoot() + "/logs/service.log");
  std::stringstream log;
  log << in.rdbuf();
  // The execution layer is assembled: the node no longer says it runs no command.
  EXPECT_EQ(log.str().find("\"event_name\":\"local_gamehost_execution_unassembled\""), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("\"msg\":\"QuillBrook service stopped\""), std::string::npos);
}

// A control server under a public host name for the service's game host
// node, with everything the node must trust of it: the host CA its client
// certificate comes from, the control CA of the server's certificate, the
// manifest root and one signer per manifest purpose. The trust manifests are
// served from the same origin as the control websocket.
struct ControlRoad {
  static constexpr std::string_view kHost = "control.quillbrook.test";
  static constexpr std::string_view kHostID = "0190f5a2-4c1d-7b3e-8a9f-fedcba987654";
  static constexpr std::string_view kSigningKeyID = "control-signing-1";

  ControlRoad() {
    std::map<std::string, std::string> manifests;
    for (std::string purpose : {"control-signing", "adapter", "node-release"}) {
      gamehost::trust::testdocs::Doc doc;
      doc.purpose = purpose;
      // A key of its own for each purpose: one key never serves two.
      doc.keys = {{.id = purpose + "-1",
                   .key = encoding::StdEncoding.Encode(signers[purpose].PublicKey()),
                   .from = now - std::chrono::hours(1),
                   .until = now + std::chrono::hours(720)}};
      doc.signedAt = now - std::chrono::minutes(1);
      manifests[purpose] = doc.wire(manifestRoot);
    }
    server = std::make_unique<GameHostControlFake>(serverCA, hostCA, std::string(kHost), manifests);
    origin = "wss://" + std::string(kHost) + ":" + std::to_string(server->Port());
  }

  // The scripted server of an accepted connection.
  test::ScriptedControlServer Script(test::WebSocketSession& session) const {
    return test::ScriptedControlServer(std::make_shared<test::WebSocketControlSocket>(session),
                                       {.HostID = std::string(kHostID), .CredentialEpoch = 1, .Now = now});
  }

  // The desired state the tests send: one stopped instance.
  gamehost::ControlBytes DesiredState() const {
    test::DesiredStateDocument desired{.Revision = 1, .CredentialEpoch = 1, .SigningKeyID = std::string(kSigningKeyID)};
    desired.Instances.push_back({.InstanceID = "inst-a"});
    return test::SignedDesiredStatePayload(desired, signers.at("control-signing"));
  }

  const Time now = std::chrono::time_point_cast<std::chrono::seconds>(Time(std::chrono::system_clock::now()));
  test::TestCA hostCA{"Host CA"};
  test::TestCA serverCA{"Control CA"};
  test::CliEd25519Key manifestRoot;
  std::map<std::string, test::CliEd25519Key> signers;
  std::unique_ptr<GameHostControlFake> server;
  std::string origin;
  // Known once the desktop application bound the node.
  std::string profileID;
  encoding::Bytes hostKey;  // the node's Ed25519 host public key
};

// What the control server heard of each command over one or more
// connections; every signed frame's signature is checked as it arrives.
struct CommandAnswers {
  std::map<std::string, std::vector<test::CommandReceiptDocument>> receipts;
  std::map<std::string, std::vector<test::CommandResultDocument>> results;
  int heartbeats = 0;
  gamehost::ControlBytes lastHeartbeat;

  void Record(const gamehost::ControlEnvelope& frame, const encoding::Bytes& hostKey) {
    switch (frame.Kind) {
      case gamehost::ControlFrameNodeHeartbeat:
        ++heartbeats;
        lastHeartbeat = frame.Payload;
        [[fallthrough]];
      case gamehost::ControlFrameActualStateSnapshot:
      case gamehost::ControlFrameBackupRepositoryInventory:
      case gamehost::ControlFrameInstancePlayerCountObservation: {
        Error err = test::VerifyNodeFrameSignature(frame, hostKey);
        EXPECT_FALSE(err) << err.Message();
        break;
      }
      case gamehost::ControlFrameCommandReceipt: {
        auto receipt = test::DecodeCommandReceipt(frame.Payload);
        ASSERT_TRUE(receipt) << receipt.error().Message();
        receipts[receipt->CommandID].push_back(*receipt);
        break;
      }
      case gamehost::ControlFrameCommandResult: {
        auto result = test::DecodeCommandResult(frame.Payload);
        ASSERT_TRUE(result) << result.error().Message();
        results[result->CommandID].push_back(*result);
        break;
      }
      default:
        break;
    }
  }
  // Reads and records frames until the node sent one of the kind.
  void Until(test::ScriptedControlServer& script, gamehost::ControlFrameKind kind, const encoding::Bytes& hostKey) {
    for (;;) {
      auto frame = script.Next();
      ASSERT_TRUE(frame) << frame.error().Message();
      Record(*frame, hostKey);
      if (frame->Kind == kind) return;
    }
  }
  // Reads and records frames until the node sent results of every command.
  void UntilResults(test::ScriptedControlServer& script, const std::vector<std::string>& commands,
                    const encoding::Bytes& hostKey) {
    auto missing = [&] {
      return std::any_of(commands.begin(), commands.end(), [&](const std::string& id) { return !results.contains(id); });
    };
    while (missing()) {
      auto frame = script.Next();
      ASSERT_TRUE(frame) << frame.error().Message();
      Record(*frame, hostKey);
    }
  }
};

// The trust configuration and system files of a service that talks to the
// road's control server: the control server listens on loopback under a
// public host name, and the service alone runs in a mount namespace where
// /etc/hosts names it and the system roots are the road's control CA, so the
// node's endpoint rules stay as strict as in production.
void PrepareControlRoad(const ControlRoad& road, const test::TempDir& dir, std::vector<std::string>& environment,
                        std::vector<FileOverlay>& overlays) {
  gamehost::trust::PublicConfig config;
  config.Version = 1;
  config.Revision = 1;
  config.ManifestRoots = {{"root-e2e", encoding::StdEncoding.Encode(road.manifestRoot.PublicKey())}};
  config.HostCARoots = {{"ca-e2e", encoding::StdEncoding.Encode(encoding::ToBytes(road.hostCA.cert_der()))}};
  config.ControlEndpoint = {road.origin, std::string(kControlPath)};
  config.TransferEndpoint = {"wss://transfer.quillbrook.test", "/game-host-transfer/v1"};
  environment = {"QUILLBROOK_TEST_GAMEHOST_TRUST_CONFIG=" +
                 encoding::StdEncoding.Encode(encoding::ToBytes(*json::Marshal(config)))};
  std::ofstream(dir.File("hosts")) << "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " << ControlRoad::kHost << "\n";
  std::ofstream(dir.File("roots.pem")) << road.serverCA.cert_pem();
  overlays = {{dir.File("hosts"), "/etc/hosts"}, {dir.File("roots.pem"), "/etc/ssl/certs/ca-certificates.crt"}};
}

class GameHostRoad : public DesktopRoad {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service's private /etc/hosts and roots need a mount namespace (root)";
    PrepareControlRoad(road, dir, extraEnvironment, overlays);
  }

  // Enrols the device and binds the local game host to the road's host with
  // a credential bundle of the host CA.
  void BindToRoad(test::IPCClient& client) {
    encoding::Bytes ensure;
    wire::AppendStringField(ensure, 1, kAccount);
    wire::AppendStringField(ensure, 2, kGrant);
    wire::AppendStringField(ensure, 3, "Desk PC");
    ipc::Envelope ensured = Call(client, ipc::OperationEnsureDeviceIdentity, ensure);
    ASSERT_EQ(ensured.Status, ipc::StatusOK) << (ensured.Error ? ensured.Error->Code : "");
    road.profileID = field(ensured.Payload, 1);
    // The node shows its keys once the device's control profile is active.
    ASSERT_TRUE(control.WaitForHello()) << "the control channel never connected";
    wireFields unbound;
    for (const auto until = std::chrono::steady_clock::now() + kHangLimit;;) {
      unbound = decodeFields(Call(client, ipc::OperationGetLocalGameHostState).Payload);
      if (unbound.texts[5] == "UNCLAIMED" && unbound.texts[10].size() == 32) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the local game host never showed its keys";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string installationID = unbound.texts[1];
    const encoding::Bytes nodeKey = encoding::ToBytes(unbound.texts[10]);
    road.hostKey = encoding::ToBytes(unbound.texts[11]);
    ASSERT_EQ(nodeKey.size(), 32u);
    ASSERT_EQ(road.hostKey.size(), 32u);

    test::HostCredentialRequest issued;
    issued.OwnerAccountID = std::string(kAccount);
    issued.HostID = std::string(ControlRoad::kHostID);
    issued.InstallationIdentityDigest = encoding::HexEncode(crypto::Sha256Sum(encoding::AsBytes(installationID)));
    std::copy(nodeKey.begin(), nodeKey.end(), issued.NodePublicKey.begin());
    issued.ControlEndpoint = road.origin + std::string(kControlPath);
    issued.TransferEndpoint = "wss://transfer.quillbrook.test/game-host-transfer/v1";
    issued.NotBefore = road.now - std::chrono::hours(1);
    issued.NotAfter = road.now + std::chrono::hours(24);
    encoding::Bytes bind;
    wire::AppendStringField(bind, 1, kAccount);
    wire::AppendStringField(bind, 2, road.profileID);
    wire::AppendStringField(bind, 3, ControlRoad::kHostID);
    wire::AppendStringField(bind, 4, test::IssueHostCredentialBundle(road.hostCA, issued));
    wire::AppendBytesField(bind, 5, crypto::Sha256Sum(road.hostKey));
    wire::AppendVarintField(bind, 6, 1);
    ipc::Envelope bound = Call(client, ipc::OperationBindLocalGameHost, bind);
    ASSERT_EQ(bound.Status, ipc::StatusOK) << (bound.Error ? bound.Error->Code : "");
  }

  // Starts the service and binds its game host as a desktop client; the
  // client (null after a failure).
  std::unique_ptr<test::IPCClient> StartBound() {
    StartService();
    if (HasFatalFailure()) return nullptr;
    std::unique_ptr<test::IPCClient> client = Connect();
    if (!client) return nullptr;
    EXPECT_TRUE(client->Hello());
    BindToRoad(*client);
    if (HasFatalFailure()) return nullptr;
    return client;
  }

  // Resets the binding as the client and stops the service.
  void ResetAndStop(test::IPCClient& client) {
    ResetBinding(client);
    (void)client.Close();
    StopService();
  }

  // The reset of the binding (at the revision a bind leaves).
  void ResetBinding(test::IPCClient& client) {
    encoding::Bytes reset;
    wire::AppendStringField(reset, 1, kAccount);
    wire::AppendStringField(reset, 2, road.profileID);
    wire::AppendStringField(reset, 3, ControlRoad::kHostID);
    wire::AppendVarintField(reset, 4, 2);
    ipc::Envelope unbind = Call(client, ipc::OperationResetLocalGameHost, reset);
    ASSERT_EQ(unbind.Status, ipc::StatusOK) << (unbind.Error ? unbind.Error->Code : "");
  }

  // Opens a connection as a control server does: the node's hello, the
  // welcome (heartbeats every second), then the signed desired state, which
  // the node answers once it has stored it.
  void OpenConnection(test::ScriptedControlServer& script, CommandAnswers& answers, const std::string& connection) {
    auto hello = script.Expect(gamehost::ControlFrameNodeHello);
    ASSERT_TRUE(hello) << hello.error().Message() << "\n" << readFile(ProgramRoot() + "/logs/service.log");
    EXPECT_EQ(hello->HostID, ControlRoad::kHostID);
    EXPECT_EQ(hello->CredentialEpoch, 1u);
    EXPECT_EQ(hello->Sequence, 1u);
    ASSERT_FALSE(script.Welcome({.ConnectionID = connection, .CumulativeACKInterval = std::chrono::seconds(1)}));
    ASSERT_FALSE(script.Send(gamehost::ControlFrameDesiredStateSnapshot, road.DesiredState()));
    ASSERT_NO_FATAL_FAILURE(answers.Until(script, gamehost::ControlFrameCumulativeAcknowledgement, road.hostKey));
  }

  ControlRoad road;
};

// The node dials its control server over mutual TLS (after fetching its
// trust manifests from the same origin), says hello and is welcomed; when the
// server drops the connection the node dials again.
TEST_F(GameHostRoad, DialsItsControlServerOverMutualTLSAndReconnects) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);

  // The first connection: hello and welcome; then the server drops it.
  test::WebSocketSession* first = road.server->NextConnection();
  ASSERT_NE(first, nullptr) << "the node never dialled its control server";
  EXPECT_EQ(first->ClientCommonName().empty(), false) << "a client certificate";
  {
    test::ScriptedControlServer script = road.Script(*first);
    auto hello = script.Expect(gamehost::ControlFrameNodeHello);
    ASSERT_TRUE(hello) << hello.error().Message() << "\n" << readFile(ProgramRoot() + "/logs/service.log");
    EXPECT_EQ(hello->HostID, ControlRoad::kHostID);
    ASSERT_FALSE(script.Welcome({}));
    (void)script.socket().Close();
  }
  road.server->Release(first);

  // The node dials again and starts over with a hello of its new connection.
  test::WebSocketSession* second = road.server->NextConnection();
  ASSERT_NE(second, nullptr) << "the node did not reconnect";
  {
    test::ScriptedControlServer script = road.Script(*second);
    auto hello = script.Expect(gamehost::ControlFrameNodeHello);
    ASSERT_TRUE(hello) << hello.error().Message();
    EXPECT_EQ(hello->HostID, ControlRoad::kHostID);
    EXPECT_EQ(hello->Sequence, 1u);
    (void)script.socket().Close();
  }
  road.server->Release(second);
  EXPECT_EQ(road.server->TlsFailures(), 0);

  ResetAndStop(*client);
}

// The command road: the server sends its signed desired state and a batch
// of an apply-configuration and a stop of an instance that does not run. Each
// command gets one receipt at once and one result; once the server has
// acknowledged them, a new connection after a drop repeats neither.
TEST_F(GameHostRoad, RunsACommandBatchAndAnswersEachCommandOnceAcrossReconnects) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);

  const test::CommandDocument apply =
      test::ApplyConfigCommand("cmd-apply", "inst-a", 1, std::string(64, 'b'), road.now);
  const test::CommandDocument stop = test::StopInstanceCommand("cmd-stop", "inst-a", road.now);
  CommandAnswers first;
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenConnection(script, first, "conn-1"));
    ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(1, {apply, stop})));
    ASSERT_NO_FATAL_FAILURE(first.UntilResults(script, {apply.ID, stop.ID}, road.hostKey));
    // The acknowledgement of everything read settles the results; the node
    // answers it after it has run their callbacks.
    ASSERT_FALSE(script.Acknowledge());
    ASSERT_NO_FATAL_FAILURE(first.Until(script, gamehost::ControlFrameCumulativeAcknowledgement, road.hostKey));
    // A heartbeat comes after the next poll of what the node still owes.
    ASSERT_NO_FATAL_FAILURE(first.Until(script, gamehost::ControlFrameNodeHeartbeat, road.hostKey));
    (void)script.socket().Close();
  }
  road.server->Release(connection);

  for (const auto& c : {apply, stop}) {
    ASSERT_EQ(first.receipts[c.ID].size(), 1u) << c.ID;
    EXPECT_EQ(first.receipts[c.ID][0].State, 1u) << c.ID << ": accepted";
    ASSERT_EQ(first.results[c.ID].size(), 1u) << c.ID;
    EXPECT_EQ(first.results[c.ID][0].Sequence, c.ID == apply.ID ? 1u : 2u);
  }
  // No adapter exists on this node: the configuration cannot be checked;
  // the stop finds nothing to stop and succeeds.
  const test::CommandResultDocument& applied = first.results[apply.ID][0];
  const test::CommandResultDocument& stopped = first.results[stop.ID][0];
  EXPECT_EQ(applied.State, 3u) << "failed";
  EXPECT_TRUE(applied.Failure) << "a refused configuration says why";
  EXPECT_EQ(stopped.State, 1u) << (stopped.Failure ? stopped.Failure->Code : "");
  EXPECT_FALSE(stopped.Failure);
  ASSERT_GE(first.heartbeats, 1);
  // The heartbeat reports the volume of the managed storage root, named by
  // its digest for this host.
  std::vector<wireFields> volumes;
  wire::FieldIterator heartbeat{encoding::ByteView(first.lastHeartbeat)};
  for (auto f = heartbeat.Next(); f && *f; f = heartbeat.Next()) {
    if ((*f)->number == 9) volumes.push_back(decodeFields(encoding::Bytes((*f)->bytes.begin(), (*f)->bytes.end())));
  }
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].texts[1].size(), 64u) << "the volume digest";
  EXPECT_GT(volumes[0].numbers[2], 0u) << "the volume's size";
  EXPECT_EQ(volumes[0].numbers[6], 1u) << "the volume of the managed storage root";

  CommandAnswers second;
  connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node did not reconnect";
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenConnection(script, second, "conn-2"));
    // Two heartbeats: each follows a poll of what the node still owes.
    ASSERT_NO_FATAL_FAILURE(second.Until(script, gamehost::ControlFrameNodeHeartbeat, road.hostKey));
    ASSERT_NO_FATAL_FAILURE(second.Until(script, gamehost::ControlFrameNodeHeartbeat, road.hostKey));
    (void)script.socket().Close();
  }
  road.server->Release(connection);
  EXPECT_TRUE(second.receipts.empty()) << "acknowledged commands are not announced again";
  EXPECT_TRUE(second.results.empty()) << "acknowledged results are not sent again";

  ResetAndStop(*client);
}

// The service dies (SIGKILL) after the server read a command's receipt and
// before it read its result; the restarted service reports the command on
// its next connection, once.
TEST_F(GameHostRoad, ReportsACommandOnceAfterBeingKilledBetweenItsReceiptAndItsResult) {
  {
    std::unique_ptr<test::IPCClient> client = StartBound();
    ASSERT_TRUE(client);
    (void)client->Close();
  }
  const test::CommandDocument stop = test::StopInstanceCommand("cmd-stop", "inst-a", road.now);
  CommandAnswers killed;
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenConnection(script, killed, "conn-1"));
    ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(1, {stop})));
    ASSERT_NO_FATAL_FAILURE(killed.Until(script, gamehost::ControlFrameCommandReceipt, road.hostKey));
    ASSERT_EQ(::kill(service.pid, SIGKILL), 0);
    (void)waitExit(service.pid);
    service.pid = -1;
    (void)script.socket().Close();
  }
  road.server->Release(connection);
  ASSERT_EQ(killed.receipts[stop.ID].size(), 1u);
  EXPECT_EQ(killed.receipts[stop.ID][0].State, 1u);
  ASSERT_TRUE(killed.results.empty()) << "the result was read before the kill";

  ASSERT_NO_FATAL_FAILURE(StartService());
  CommandAnswers restarted;
  connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the restarted node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenConnection(script, restarted, "conn-2"));
    ASSERT_NO_FATAL_FAILURE(restarted.UntilResults(script, {stop.ID}, road.hostKey));
    ASSERT_FALSE(script.Acknowledge());
    ASSERT_NO_FATAL_FAILURE(restarted.Until(script, gamehost::ControlFrameCumulativeAcknowledgement, road.hostKey));
    ASSERT_NO_FATAL_FAILURE(restarted.Until(script, gamehost::ControlFrameNodeHeartbeat, road.hostKey));
    ASSERT_NO_FATAL_FAILURE(restarted.Until(script, gamehost::ControlFrameNodeHeartbeat, road.hostKey));
    (void)script.socket().Close();
  }
  road.server->Release(connection);
  // The new connection announces the command it holds once, as already
  // known, and reports it exactly once.
  ASSERT_EQ(restarted.receipts[stop.ID].size(), 1u);
  EXPECT_EQ(restarted.receipts[stop.ID][0].State, 2u) << "a duplicate: the command was stored before the kill";
  ASSERT_EQ(restarted.results[stop.ID].size(), 1u);
  EXPECT_EQ(restarted.results[stop.ID][0].Sequence, 1u);

  std::unique_ptr<test::IPCClient> client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Hello());
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
