// The fixtures of the service's end-to-end roads: the real executable in
// the console host against loopback fakes of the device API and the control
// channel (DesktopRoad), and, for the game host node, a control server under
// a public host name behind mutual TLS whose origin also serves the trust
// manifests and any further service API route a test scripts (GameHostRoad).
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
#include "base/sync/mutex.h"
#include "base/time/format.h"
#include "base/wire/wire.h"
#include "desktop/service/controlchannel/control_channel.h"
#include "desktop/service/controlframes/control_frame.h"
#include "e2e/service_process.h"
#include "gamehost/protocol/wire/transfer_binding.h"
#include "gamehost/nodestate/trust/state.h"
#include "gamehost/nodestate/trust/trust_test_util.h"
#include "support/control/control_documents.h"
#include "support/control/control_server.h"
#include "support/ed25519_cli.h"
#include "support/device/device_api_server.h"
#include "support/gamehost/host_credentials.h"
#include "support/modplan/signed_release_plan.h"
#include "support/protoc_raw.h"
#include "support/run_command.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/websocket_server.h"

namespace qb::e2e {

namespace ipc = desktop::ipc;
namespace svc = desktop::service;

constexpr std::string_view kAccount = "7d3f1c2a-5b6e-4f70-8a9b-0c1d2e3f4a5b";
// The enrolment grant is a secret of the desktop application's sign-in.
constexpr std::string_view kGrant = "grant-5f0c2a9e7b3d4e1f8a6b9c0d1e2f3a4b";

// The control channel's server side: accepts every connection, keeps what
// it saw, and holds the connection open until the client leaves, sending a
// heartbeat every kHeartbeatEvery as a live server does (a client that hears
// nothing for 40 s ends its session and dials again).
class ControlFake {
 public:
  explicit ControlFake(svc::testutil::DeviceAPITestServer& api)
      : server_(api.ca.IssueServer(), api.ca, [this](test::WebSocketSession& s) { serve(s); }) {}
  // A fake whose connection, after the hello, carries the test's exchanges
  // (Exchange) and nothing else.
  struct Scripted {};
  ControlFake(svc::testutil::DeviceAPITestServer& api, Scripted) : ControlFake(api) {
    sync::MutexLock lock(mu_);
    scripted_ = true;
  }
  ~ControlFake() {
    sync::MutexLock lock(mu_);
    closing_ = true;
    cv_.NotifyAll();
  }

  std::string URL() const { return server_.URL(svc::desktopControlConnectPath); }

  // Waits for a connection that sent its hello; its Authorization header.
  std::optional<std::string> WaitForHello() {
    sync::UniqueLock lock(mu_);
    if (!cv_.WaitFor(lock, kHangLimit, [&]() REQUIRES(mu_) { return !hellos_.empty(); })) return std::nullopt;
    return hellos_.front();
  }

  // Of a scripted fake: sends the frame on the connection that said hello
  // and reads what the client sends until a frame for which until holds;
  // the frames read, that one last, or nullopt when the connection ended
  // first or none was there.
  using FramePredicate = std::function<bool(const encoding::Bytes&)>;
  std::optional<std::vector<encoding::Bytes>> Exchange(encoding::Bytes frame, FramePredicate until) {
    sync::UniqueLock lock(mu_);
    exchange_ = exchange{.frame = std::move(frame), .until = std::move(until)};
    cv_.NotifyAll();
    if (!cv_.WaitFor(lock, kHangLimit, [&]() REQUIRES(mu_) { return exchange_->done; })) {
      exchange_.reset();
      return std::nullopt;
    }
    std::optional<std::vector<encoding::Bytes>> out = std::move(exchange_->read);
    exchange_.reset();
    return out;
  }

 private:
  struct exchange {
    encoding::Bytes frame;
    FramePredicate until;
    bool taken = false;
    bool done = false;
    std::optional<std::vector<encoding::Bytes>> read;
  };

  void serve(test::WebSocketSession& s) {
    const std::string authorization = s.Header("Authorization").value_or("");
    if (!s.Accept(std::string(svc::desktopControlSubprotocol))) return;
    auto hello = s.Read();
    if (!hello) return;
    const std::string expected =
        encoding::ToString(svc::marshalDesktopControlFrame(svc::desktopControlHelloFrame()));
    std::size_t mine = 0;
    if (hello->data == expected) {
      sync::MutexLock lock(mu_);
      hellos_.push_back(authorization);
      mine = hellos_.size();
      cv_.NotifyAll();
    }
    // One thread reads and writes the connection: between heartbeats, the
    // test's exchanges of a scripted fake run here, one at a time, on the
    // newest connection that said hello. What else the client sends is
    // read at the next heartbeat and dropped.
    for (;;) {
      encoding::Bytes frame;
      FramePredicate until;
      {
        sync::UniqueLock lock(mu_);
        const bool woken = cv_.WaitFor(lock, kHeartbeatEvery, [&]() REQUIRES(mu_) {
          return closing_ || (scripted_ && (mine != hellos_.size() || (exchange_ && !exchange_->taken)));
        });
        if (closing_ || (scripted_ && mine != hellos_.size())) return;
        if (!woken || !scripted_) {
          lock.Unlock();
          if (!heartbeat(s)) return;
          continue;
        }
        exchange_->taken = true;
        frame = exchange_->frame;
        until = exchange_->until;
      }
      std::optional<std::vector<encoding::Bytes>> read;
      if (s.Send(encoding::ToString(frame))) {
        read.emplace();
        for (;;) {
          auto next = s.Read();
          if (!next) {
            read.reset();
            break;
          }
          read->push_back(encoding::Bytes(next->data.begin(), next->data.end()));
          if (until(read->back())) break;
        }
      }
      sync::MutexLock lock(mu_);
      if (exchange_) {
        exchange_->read = std::move(read);
        exchange_->done = true;
      }
      cv_.NotifyAll();
      if (!exchange_ || !exchange_->read) return;
    }
  }

  // Sends a heartbeat and reads until the client's answer; false when the
  // connection ended first.
  static bool heartbeat(test::WebSocketSession& s) {
    static const std::string beat =
        encoding::ToString(svc::marshalDesktopControlFrame(svc::desktopControlHeartbeatFrame()));
    if (!s.Send(beat)) return false;
    for (;;) {
      auto next = s.Read();
      if (!next) return false;
      if (next->data == beat) return true;
    }
  }
  // A quarter of the client's read deadline: the heartbeat comes in time on
  // a machine that makes this thread wait long for a core.
  static constexpr auto kHeartbeatEvery = std::chrono::seconds(10);

  sync::Mutex mu_;
  sync::CondVar cv_;
  bool scripted_ GUARDED_BY(mu_) = false;
  std::vector<std::string> hellos_ GUARDED_BY(mu_);
  std::optional<exchange> exchange_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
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
    sync::MutexLock lock(mu_);
    closing_ = true;
    cv_.NotifyAll();
  }

  std::uint16_t Port() const { return server_.Port(); }
  int TlsFailures() const { return server_.TlsFailures(); }

  // A plain request to the path (query excluded) is answered by the
  // responder from now on; a later call replaces an earlier one.
  using Responder = std::function<void(test::WebSocketSession&)>;
  void Route(std::string path, Responder responder) {
    sync::MutexLock lock(mu_);
    routes_[std::move(path)] = std::move(responder);
  }
  // Plain requests received on the path so far.
  int Requests(const std::string& path) {
    sync::MutexLock lock(mu_);
    return requests_[path];
  }

  // The next accepted control connection, or null when none came within
  // the wait.
  test::WebSocketSession* NextConnection(std::chrono::milliseconds wait = kHangLimit) {
    sync::UniqueLock lock(mu_);
    if (!cv_.WaitFor(lock, wait, [&]() REQUIRES(mu_) { return !waiting_.empty(); })) return nullptr;
    test::WebSocketSession* s = waiting_.front();
    waiting_.erase(waiting_.begin());
    return s;
  }
  // Lets go of every connection not yet taken: those of a service that has
  // since stopped are of no use to the next one.
  void ReleaseWaiting() {
    sync::MutexLock lock(mu_);
    for (test::WebSocketSession* s : waiting_) held_.at(s) = true;
    waiting_.clear();
    cv_.NotifyAll();
  }
  // Ends the test's use of the connection its handler holds.
  void Release(test::WebSocketSession* s) {
    sync::MutexLock lock(mu_);
    if (auto it = held_.find(s); it != held_.end()) it->second = true;
    cv_.NotifyAll();
  }

 private:
  void serve(test::WebSocketSession& s) {
    constexpr std::string_view manifestPath = "/game-host/v1/trust-manifests/";
    if (!s.IsUpgrade()) {
      Responder route;
      {
        sync::MutexLock lock(mu_);
        const std::string path = s.Target().substr(0, s.Target().find('?'));
        ++requests_[path];
        if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
      }
      if (route) return route(s);
      auto found = s.Target().starts_with(manifestPath)
                       ? manifests_.find(s.Target().substr(manifestPath.size()))
                       : manifests_.end();
      if (found == manifests_.end()) return s.Respond(404, "unknown");
      return s.Respond(200, found->second, {{"Content-Type", "application/json"}});
    }
    if (s.Target() != kControlPath) return s.Refuse(404);
    if (!s.Accept("quillbrook-gamehost-control-v1")) return;
    sync::UniqueLock lock(mu_);
    held_.emplace(&s, false);
    waiting_.push_back(&s);
    cv_.NotifyAll();
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return closing_ || held_.at(&s); });
    // The session ends with this handler, and a later connection's session
    // may be made at the same address (its thread's stack takes over this
    // one's memory): nothing of this one may stay behind.
    held_.erase(&s);
    std::erase(waiting_, &s);
  }

  const std::map<std::string, std::string> manifests_;
  sync::Mutex mu_;
  std::map<std::string, Responder> routes_ GUARDED_BY(mu_);
  std::map<std::string, int> requests_ GUARDED_BY(mu_);
  sync::CondVar cv_;
  // The accepted control connections whose handler is still running, and
  // whether the test has let go of each; those not yet handed to the test in
  // waiting_, oldest first.
  std::map<test::WebSocketSession*, bool> held_ GUARDED_BY(mu_);
  std::vector<test::WebSocketSession*> waiting_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  test::WebSocketServer server_;
};

// The text of a field of the payload.
inline std::string field(const encoding::Bytes& payload, std::uint32_t number) { return decodeFields(payload).texts[number]; }

inline std::string readFile(const std::string& path) { return test::ReadFile(path); }

// Holds a request of the device API until the test lets it go.
class RequestGate {
 public:
  void Hold() {
    sync::UniqueLock lock(mu_);
    ++held_;
    cv_.NotifyAll();
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return open_; });
  }
  bool WaitHeld() {
    sync::UniqueLock lock(mu_);
    return cv_.WaitFor(lock, kHangLimit, [&]() REQUIRES(mu_) { return held_ > 0; });
  }
  void Open() {
    sync::MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }

 private:
  sync::Mutex mu_;
  sync::CondVar cv_;
  int held_ GUARDED_BY(mu_) = 0;
  bool open_ GUARDED_BY(mu_) = false;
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
    SpawnService();
    ASSERT_GT(service.pid, 0);
    ASSERT_TRUE(waitForPipe(Pipe())) << "the service offered no pipe";
  }
  // Starts the service without waiting for it to serve (a start that is to
  // be refused).
  void SpawnService() {
    std::string origin = api.server.URL("/");
    origin.pop_back();
    std::vector<std::string> env = {
        "QUILLBROOK_SERVICE_HOST=console", "QUILLBROOK_PROGRAMDATA=" + ProgramData(),
        "QUILLBROOK_PIPE_DIR=" + PipeDir(),
        "QUILLBROOK_FOREGROUND_UID=" + std::to_string(foregroundUID.value_or(desktopUID())),
        "QUILLBROOK_TEST_API_ORIGIN=" + origin, "QUILLBROOK_TEST_API_ROOT_CA=" + dir.File("api-root.pem"),
        "QUILLBROOK_TEST_CONTROL_URL=" + control.URL()};
    env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
    service = spawn(ServiceExecutable(), {}, env, geteuid(), overlays, wrapper, serviceOpenFiles);
  }
  // SIGTERM is the service manager's stop: the service drains and exits 0.
  void StopService() {
    ASSERT_EQ(::kill(service.pid, SIGTERM), 0);
    (void)readAll(service.out);
    EXPECT_EQ(waitExit(service.pid), 0);
    service.pid = -1;
  }
  std::string Pipe() const { return PipeDir() + "/QuillBrook.Service.v1"; }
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
  std::string ProgramRoot() const { return ProgramData() + "/QuillBrook"; }
  // The machine data folder and the socket folder of the next start: the
  // road's own unless a road names others (a data root moved elsewhere, a
  // second service beside the first).
  std::string ProgramData() const { return programData.empty() ? dir.File("programdata") : programData; }
  std::string PipeDir() const { return pipeDir.empty() ? dir.File("run") : pipeDir; }
  std::string programData;
  std::string pipeDir;
  // The service log's lines that contain text, for the first line of a
  // failure's message (the whole log, attached after it, scrolls away).
  std::string ServiceLogLinesWith(std::string_view text) const {
    std::string out;
    std::istringstream log(readFile(ProgramRoot() + "/logs/service.log"));
    for (std::string line; std::getline(log, line);) {
      if (line.find(text) != std::string::npos) out += line + " ";
    }
    return out.empty() ? "(no service log line has " + std::string(text) + ")" : out;
  }
  // Further settings of the next start (the local game host's).
  std::vector<std::string> extraEnvironment;
  // The console user of the next start, when not the desktop user.
  std::optional<unsigned> foregroundUID;
  // What the next start runs in front of the service (the restrictions of
  // its systemd unit: e2e/unit_restrictions.h).
  std::vector<std::string> wrapper;
  // The service's soft limit of open files at the next start, when a road
  // runs it as systemd does (1024); else the test's own.
  std::optional<rlim_t> serviceOpenFiles;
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
  svc::testutil::DeviceAPITestServer api{svc::testutil::DeviceAPITestServer::RealTime{}};
  ControlFake control{api};
  Process service;
};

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
    for (std::string purpose : {"control-signing", "adapter", "node-release", "distribution", "mod_source"}) {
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

  // The desired state the tests send: one stopped instance, "inst-a".
  gamehost::ControlBytes DesiredState() const {
    test::DesiredStateDocument desired{.Revision = 1, .CredentialEpoch = 1, .SigningKeyID = std::string(kSigningKeyID)};
    desired.Instances.push_back({.InstanceID = "inst-a", .AdapterRevision = adapterRevision});
    return test::SignedDesiredStatePayload(desired, signers.at("control-signing"));
  }
  // The adapter revision the desired state assigns to the instance.
  std::string adapterRevision = std::string(64, 'a');

  const Time now = std::chrono::time_point_cast<std::chrono::seconds>(Time(std::chrono::system_clock::now()));
  test::TestCA hostCA{"Host CA"};
  test::TestCA serverCA{"Control CA"};
  test::CliEd25519Key manifestRoot;
  std::map<std::string, test::CliEd25519Key> signers;
  std::unique_ptr<GameHostControlFake> server;
  std::string origin;
  // Known once the desktop application bound the node.
  std::string profileID;
  std::string deviceID;  // the enrolled device's, once bound
  encoding::Bytes hostKey;  // the node's Ed25519 host public key
  encoding::Bytes agreementKey;  // the node's X25519 host agreement public key: secrets are sealed to it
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
  // The longest wait for what Until and UntilResults wait for, while the
  // node's heartbeats keep coming.
  static constexpr auto kAnswerWait = 5 * kHangLimit;

  // Reads and records frames until the node sent one of the kind.
  void Until(test::ScriptedControlServer& script, gamehost::ControlFrameKind kind, const encoding::Bytes& hostKey) {
    for (const auto until = std::chrono::steady_clock::now() + kAnswerWait;;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until)
          << "no frame of kind " << kind << " within " << kAnswerWait.count() << " s";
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
    for (const auto until = std::chrono::steady_clock::now() + kAnswerWait; missing();) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "not every command's result came within "
                                                         << kAnswerWait.count() << " s";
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
inline void PrepareControlRoad(const ControlRoad& road, const test::TempDir& dir, std::vector<std::string>& environment,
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

  // The desktop's bind request of the node the installation and its node
  // key name to the road's host: a credential bundle of the host CA for the
  // node key, valid from an hour before the road's time for a day, and the
  // digest of the host key the node showed (road.hostKey).
  encoding::Bytes BindRequest(const std::string& installationID, const encoding::Bytes& nodeKey) const {
    test::HostCredentialRequest issued;
    issued.OwnerAccountID = account;
    issued.HostID = std::string(ControlRoad::kHostID);
    issued.InstallationIdentityDigest = encoding::HexEncode(crypto::Sha256Sum(encoding::AsBytes(installationID)));
    std::copy(nodeKey.begin(), nodeKey.end(), issued.NodePublicKey.begin());
    issued.ControlEndpoint = road.origin + std::string(kControlPath);
    issued.TransferEndpoint = "wss://transfer.quillbrook.test/game-host-transfer/v1";
    issued.NotBefore = road.now - std::chrono::hours(1);
    issued.NotAfter = road.now + std::chrono::hours(24);
    encoding::Bytes bind;
    wire::AppendStringField(bind, 1, account);
    wire::AppendStringField(bind, 2, road.profileID);
    wire::AppendStringField(bind, 3, ControlRoad::kHostID);
    wire::AppendStringField(bind, 4, test::IssueHostCredentialBundle(road.hostCA, issued));
    wire::AppendBytesField(bind, 5, crypto::Sha256Sum(road.hostKey));
    wire::AppendVarintField(bind, 6, 1);
    return bind;
  }

  // Enrols the device and binds the local game host to the road's host with
  // a credential bundle of the host CA.
  void BindToRoad(test::IPCClient& client) {
    encoding::Bytes ensure;
    wire::AppendStringField(ensure, 1, account);
    wire::AppendStringField(ensure, 2, kGrant);
    wire::AppendStringField(ensure, 3, "Desk PC");
    ipc::Envelope ensured = Call(client, ipc::OperationEnsureDeviceIdentity, ensure);
    ASSERT_EQ(ensured.Status, ipc::StatusOK) << (ensured.Error ? ensured.Error->Code : "");
    road.profileID = field(ensured.Payload, 1);
    road.deviceID = field(ensured.Payload, 2);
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
    road.agreementKey = encoding::ToBytes(unbound.texts[12]);
    ASSERT_EQ(nodeKey.size(), 32u);
    ASSERT_EQ(road.hostKey.size(), 32u);

    ipc::Envelope bound = Call(client, ipc::OperationBindLocalGameHost, BindRequest(installationID, nodeKey));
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

  // The game host's mod state folder, which only runtime settings in it
  // give local mod management: a machine without it has none.
  std::string ModStateDir() const { return ManagedRoot() + "/state/modmanager"; }

  // Starts the service once so that it lays out its state, makes the mod
  // state folder (private) and lets write put the runtime settings into it,
  // then starts the service again bound to the road; the client (null
  // after a failure).
  std::unique_ptr<test::IPCClient> StartBoundWithModSettings(
      const std::function<void(const std::string& modState)>& write) {
    StartService();
    if (HasFatalFailure()) return nullptr;
    StopService();
    if (HasFatalFailure()) return nullptr;
    EXPECT_FALSE(std::filesystem::exists(ModStateDir())) << "a machine without mod settings got a mod state folder";
    std::filesystem::create_directories(ModStateDir());
    EXPECT_EQ(::chmod(ModStateDir().c_str(), 0700), 0);
    write(ModStateDir());
    if (HasFatalFailure()) return nullptr;
    return StartBound();
  }

  // The same with the runtime settings of a release plan (its trust and its
  // one release source): local mod management for a road that applies no
  // plan of its own.
  std::unique_ptr<test::IPCClient> StartBoundWithMods() {
    return StartBoundWithModSettings([](const std::string& state) {
      const test::ReleaseAsset asset{.Repository = "quill/mod", .Tag = "v1", .Name = "pkg.zip", .ReleaseID = 11,
                                     .AssetID = 22, .Content = "zip"};
      test::SignedReleasePlan(asset, Time(std::chrono::system_clock::now())).WriteRuntimeSettings(state);
    });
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
    wire::AppendStringField(reset, 1, account);
    wire::AppendStringField(reset, 2, road.profileID);
    wire::AppendStringField(reset, 3, ControlRoad::kHostID);
    wire::AppendVarintField(reset, 4, 2);
    ipc::Envelope unbind = Call(client, ipc::OperationResetLocalGameHost, reset);
    ASSERT_EQ(unbind.Status, ipc::StatusOK) << (unbind.Error ? unbind.Error->Code : "");
    // The node is unbound at once: a fresh identity waits to be claimed.
    EXPECT_EQ(decodeFields(Call(client, ipc::OperationGetLocalGameHostState).Payload).texts[5], "UNCLAIMED");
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

  // A folder of the desktop user that only the user can reach: what the
  // desktop application offers as a new root or a backup repository.
  std::string UserFolder(const std::string& name) {
    const std::string path = dir.File(name);
    std::filesystem::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), desktopUID(), desktopUID()), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
    return path;
  }

  // The game host's managed storage root.
  std::string ManagedRoot() const { return ProgramRoot() + "/gamehost"; }

  static void WriteTestFile(const std::filesystem::path& p, std::string_view content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }

  // sha256sum of every file below folder, by path relative to it.
  static std::map<std::string, std::string> TreeDigests(const std::filesystem::path& folder) {
    auto [status, output] =
        test::RunCommand("cd '" + folder.string() + "' && find . -type f -print0 | sort -z | xargs -0r sha256sum");
    EXPECT_EQ(status, 0) << output;
    std::map<std::string, std::string> m;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) m[line.substr(66)] = line.substr(0, 64);
    return m;
  }

  // One query of the game host journal by sqlite3, its output.
  std::string JournalQuery(const std::string& query) const {
    auto [status, output] = test::RunCommand("sqlite3 '" + ManagedRoot() + "/state/gamehost.db' \"" + query + "\"");
    EXPECT_EQ(status, 0) << output;
    return output;
  }

  ControlRoad road;
  // The account the node is bound for; a test may name another before it
  // starts the service.
  std::string account = std::string(kAccount);
};


}  // namespace qb::e2e
