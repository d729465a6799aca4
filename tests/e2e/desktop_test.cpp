// The desktop main road of the real executable: the service runs in the
// console host against loopback fakes of the device API and the control
// channel (named through the test settings of the build), and the test talks
// to its pipe as the foreground user's desktop application would.
#include "e2e/service_roads.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/freed_secret_scan.h"

namespace qb::e2e {
namespace {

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
    sync::MutexLock lock(api.mu);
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
    sync::MutexLock lock(api.mu);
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
  // Read as the desktop user it was built for, as the application reads it.
  const std::string asDesktop = asUser(desktopUID());
  auto [tested, listing] = test::RunCommand(asDesktop + "unzip -t '" + partPath + "'");
  EXPECT_EQ(tested, 0) << listing;
  auto [extracted, bytes] = test::RunCommand(asDesktop + "unzip -p '" + partPath + "'");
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

// Once the enrolment is answered and the control channel has dialled with
// the session's bearer header, the service's memory (read as root through
// /proc) holds no copy of the grant or of the header: not in the IPC frames
// the grant came in, its decoded copies or the enrolment request, nor in the
// buffers of the upgrade or of the HTTPS requests that carried the header.
// A copy in use by a request in flight (a heartbeat) is gone at a later
// scan; one let go unwiped stays in every one. The test build's allocator
// writes over the first 16 bytes of a freed block, so the grant's tail is
// looked for, which a freed block holding the grant alone still shows; the
// header is looked for whole, as the request heads that carry it hold it
// (a block of the header alone is the in-process scans' to see).
TEST_F(DesktopRoad, NoCopyOfTheGrantOrTheBearerHeaderOutlivesItsUse) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading the service's memory needs root";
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
  std::optional<std::string> authorization = control.WaitForHello();
  ASSERT_TRUE(authorization) << "the control channel never connected";
  const std::string bearer = *authorization;
  ASSERT_EQ(bearer, "Bearer token-1");
  // The device API's own requests with the header: the heartbeat.
  for (const auto until = std::chrono::steady_clock::now() + kHangLimit;
       api.Count(svc::kDeviceHeartbeatsPath) == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the service sent no heartbeat";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<test::LiveSecretCopy> grants, bearers;
  for (int scan = 0; scan < 20; ++scan) {
    if (scan > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    grants = test::LiveSecretCopiesIn(service.pid, kGrant.substr(16));
    bearers = test::LiveSecretCopiesIn(service.pid, bearer);
    if (grants.empty() && bearers.empty()) break;
  }
  EXPECT_TRUE(grants.empty()) << "the grant:\n" << test::DescribeLiveCopies(grants);
  EXPECT_TRUE(bearers.empty()) << "the bearer header:\n" << test::DescribeLiveCopies(bearers);
  (void)client.Close();
  StopService();
}

// The command-line client with the arguments as the user; its output.
std::string clientAs(unsigned uid, const std::string& client, const std::vector<std::string>& args,
                     int* status = nullptr) {
  Process cli = spawn(client, args, {}, geteuid(), {}, asUserArgv(uid));
  std::string out = readAll(cli.out);
  const int code = waitExit(cli.pid);
  if (status != nullptr) *status = code;
  return out;
}

// What follows key on the first line that has it, up to the next space.
std::string valueAfter(const std::string& out, std::string_view key, std::string_view line = "") {
  std::size_t at = line.empty() ? out.find(key) : out.find(key, out.find(line));
  if (at == std::string::npos || (!line.empty() && out.find(line) == std::string::npos)) return "";
  at += key.size();
  return out.substr(at, out.find_first_of(" \n", at) - at);
}

// Each desktop user opens the diagnostic part built for them, as that user,
// and no other user's; a new session is handed the ends of its own user's
// earlier jobs alone, and the client waits for its own job past them.
TEST_F(DesktopRoad, EachDesktopUserOpensOnlyTheirOwnDiagnosticPart) {
  if (geteuid() != 0) GTEST_SKIP() << "a second desktop account needs root";
  DesktopAccount second;
  ASSERT_NE(second.uid(), 0u);
  // Where both users can run it, as the desktop application is installed.
  const std::string client = dir.File("quillbrook-ipc-client");
  std::filesystem::copy_file(IPCClientExecutable(), client);
  ASSERT_EQ(::chmod(client.c_str(), 0755), 0);
  const std::vector<std::string> build = {"--pipe", Pipe(), "--diagnostic-part", "JOBS", "--events", "2"};

  ASSERT_NO_FATAL_FAILURE(StartService());
  int status = -1;
  const std::string first = clientAs(desktopUID(), client, build, &status);
  ASSERT_EQ(status, 0) << first;
  EXPECT_NE(first.find("response operation=BuildServiceDiagnosticPart status=ACCEPTED job_id="), std::string::npos) << first;
  EXPECT_NE(first.find(" readable=yes "), std::string::npos) << first;
  EXPECT_NE(first.find(" sha256=match\n"), std::string::npos) << first;
  const std::string firstPart = valueAfter(first, "part path=");
  ASSERT_FALSE(firstPart.empty()) << first;
  StopService();

  // The second user at the console.
  foregroundUID = second.uid();
  ASSERT_NO_FATAL_FAILURE(StartService());
  const std::string own = clientAs(second.uid(), client, build, &status);
  ASSERT_EQ(status, 0) << own;
  EXPECT_EQ(own.find("replayed event"), std::string::npos) << "another user's job ends reached this session\n" << own;
  EXPECT_NE(own.find(" sha256=match\n"), std::string::npos) << own;
  const std::string ownPart = valueAfter(own, "part path=");
  const std::string ownJob = valueAfter(own, "job_id=", "response operation=BuildServiceDiagnosticPart");
  ASSERT_FALSE(ownPart.empty()) << own;
  ASSERT_EQ(ownJob.size(), 36u) << own;
  EXPECT_EQ(std::filesystem::path(ownPart).parent_path(), std::filesystem::path(firstPart).parent_path());

  // Neither user opens the other's part, nor lists the folder of parts.
  const std::string asSecond = asUser(second.uid());
  const std::string asFirst = asUser(desktopUID());
  EXPECT_EQ(test::RunCommand(asSecond + "cat '" + ownPart + "' >/dev/null 2>&1").first, 0);
  EXPECT_NE(test::RunCommand(asSecond + "cat '" + firstPart + "' >/dev/null 2>&1").first, 0);
  EXPECT_NE(test::RunCommand(asFirst + "cat '" + ownPart + "' >/dev/null 2>&1").first, 0);
  const std::string parts = std::filesystem::path(ownPart).parent_path().string();
  EXPECT_NE(test::RunCommand(asSecond + "ls '" + parts + "' >/dev/null 2>&1").first, 0);
  EXPECT_NE(test::RunCommand(asSecond + "ls '" + ProgramRoot() + "' >/dev/null 2>&1").first, 0);

  // The next session of the second user is owed the end of the earlier
  // job; the client shows it as replayed and waits for its own.
  const std::string next = clientAs(second.uid(), client, build, &status);
  ASSERT_EQ(status, 0) << next;
  const std::string replayed = valueAfter(next, "job_id=", "replayed event");
  EXPECT_EQ(replayed, ownJob) << next;
  const std::string nextJob = valueAfter(next, "job_id=", "response operation=BuildServiceDiagnosticPart");
  ASSERT_EQ(nextJob.size(), 36u) << next;
  EXPECT_NE(nextJob, ownJob);
  EXPECT_NE(next.find("event sequence="), std::string::npos);
  EXPECT_NE(next.find(" job_id=" + nextJob + " state=SUCCEEDED progress=100"), std::string::npos) << next;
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
  // A reset that meets the binding still held (a game process of the drain
  // not yet gone, on a loaded machine) is answered busy, retryable after a
  // pause; the desktop retries it so, bounded by attempts.
  ipc::Envelope unbind = reset(2);
  for (int attempt = 0; attempt < 20 && unbind.Error && unbind.Error->Code == "GAME_HOST_RESET_BUSY"; ++attempt) {
    EXPECT_TRUE(unbind.Error->Retryable);
    std::this_thread::sleep_for(std::chrono::milliseconds(unbind.Error->RetryAfterMilliseconds.value_or(2000)));
    unbind = reset(2);
  }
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
  gamehost::ControlBytes nodeHello;
  test::WebSocketSession* second = road.server->NextConnection();
  ASSERT_NE(second, nullptr) << "the node did not reconnect";
  {
    test::ScriptedControlServer script = road.Script(*second);
    auto hello = script.Expect(gamehost::ControlFrameNodeHello);
    ASSERT_TRUE(hello) << hello.error().Message();
    EXPECT_EQ(hello->HostID, ControlRoad::kHostID);
    EXPECT_EQ(hello->Sequence, 1u);
    nodeHello = hello->Payload;
    (void)script.socket().Close();
  }
  road.server->Release(second);
  EXPECT_EQ(road.server->TlsFailures(), 0);

  // A desktop learns the node's capabilities from its own Hello: the
  // service's names, then the node's, each of which the node also sent its
  // control server (as protoc reads the node's hello). One desktop session
  // is served at a time: the next begins once the first has ended.
  (void)client->Close();
  client = Connect();
  ASSERT_TRUE(client);
  auto offered = client->Hello();
  ASSERT_TRUE(offered) << offered.error().Message();
  const std::vector<std::string> base = {"multiplexing", "event-sequence", "idempotency-v1", "diagnostics-v1",
                                         "peer-measurement-v1", "transfer-endpoint-signing-v1"};
  ASSERT_GT(offered->Capabilities.size(), base.size());
  EXPECT_TRUE(std::equal(base.begin(), base.end(), offered->Capabilities.begin()));
  const std::vector<std::string> node(offered->Capabilities.begin() + static_cast<std::ptrdiff_t>(base.size()),
                                      offered->Capabilities.end());
  EXPECT_EQ(node.front(), "INSTANCE_DIRECTORY_DELETE_V2") << "the node's names follow, in their order";
  const std::string sent = test::ProtocDecodeRaw(nodeHello);
  for (const std::string& name : node) {
    EXPECT_NE(sent.find("\"" + name + "\""), std::string::npos) << name << " is not the node's";
  }
  for (std::string_view name : {"LOCAL_INSTANCE_STORAGE_V1", "gamehost-foreign-unbind-v1", "GAME_DISTRIBUTION_V2"}) {
    EXPECT_EQ(std::count(node.begin(), node.end(), name), 1) << name;
  }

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
