// A live game on a storage parent of the desktop's choosing, as the desktop
// application and the control server see it through the real executable:
// the desktop prepares the instance's storage (operation 35) and gets the
// node's signed storage proof; the control server names that binding in its
// desired state, installs a signed release there and starts the fake game.
// While it runs, the desktop reads a page of its console (36) and its install
// directory (39), and the control server receives and checks the node's own
// reports: the signed population observation, the telemetry batch, the
// signed public endpoint observation of its challenge, the answer to a
// player list request and the signed backup repository inventory, with the
// count and the list of the players the game has on. And the same game with
// another account listening on its RCON port before it: no byte of the
// password reaches that account.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "base/crypto/hpke.h"
#include "base/json/json.h"
#include "base/uuid/uuid.h"
#include "e2e/release_road.h"
#include "gamehost/nodestate/config/secrets.h"
#include "gamehost/nodestate/instancestorage/instancestorage.h"
#include "support/account_listener.h"

namespace qb::e2e {
namespace {

namespace is = gamehost::instancestorage;

// The repeated field of a message, each value's bytes.
std::vector<encoding::Bytes> repeated(const encoding::Bytes& payload, std::uint32_t number) {
  std::vector<encoding::Bytes> out;
  wire::FieldIterator it{encoding::ByteView(payload)};
  for (auto f = it.Next(); f && *f; f = it.Next()) {
    if ((*f)->number == number) out.emplace_back((*f)->bytes.begin(), (*f)->bytes.end());
  }
  return out;
}

// The keys of a JSON object in their order.
std::vector<std::string> keysOf(const json::Value& object) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  for (const json::Member& m : object.object()) out.push_back(m.key);
  return out;
}

std::uint64_t uintOf(const json::Value* v) {
  if (v == nullptr) return 0;
  auto n = v->Uint64();
  return n ? *n : 0;
}

// 4-byte big-endian length and the bytes, as the canonical forms write them.
void appendLengthAndBytes(encoding::Bytes& out, std::string_view bytes) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bytes.size() >> shift));
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void appendBigEndian(encoding::Bytes& out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

class LiveGameRoad : public ReleaseRoad {
 protected:
  void SetUp() override {
    // The storage proof names the owner account, which must be a version-7
    // identifier, as the control server gives them.
    account = "0190f5a2-4c1d-7b3e-8a9f-0000000ac001";
    rconPort = test::UnusedPort();
    ReleaseRoad::SetUp();
  }

  // The game has two players on and writes the connection totals its
  // adapter's population profile reads into the Linux installation's own
  // log root, install/logs, where the game may write.
  void AdjustManifest(json::Value& body) override {
    ReleaseRoad::AdjustManifest(body);
    testutil::At(body, "installation_profiles/1/layout/mutable_roots")
        .Push(testutil::Parse(R"({"relative_path": "install/logs", "purpose": "LOG"})"));
    testutil::At(body, "installation_profiles/1/layout/log_roots").Push(json::Value::String("install/logs"));
    // The settings the game reads are projected into its install folder.
    testutil::At(body, "installation_profiles/1/layout/mutable_roots")
        .Push(testutil::Parse(R"({"relative_path": "install/config", "purpose": "CONFIG_EFFECTIVE"})"));
    testutil::At(body, "installation_profiles/1/layout/config_bindings")
        .Push(testutil::Parse(
            R"({"render_profile_id": "server_config", "target_relative_path": "install/config/server.cfg"})"));
    json::Value& argv = testutil::At(body, "process_profiles/0/argv");
    for (const char* literal : {"--players", "2", "--valheim-log", "../logs/server.log"}) {
      argv.Push(testutil::Parse(R"({"kind": "LITERAL", "value": ")" + std::string(literal) + R"("})"));
    }
    // Its players are listed over its remote console: an RCON port of its
    // own, whose password is a secret of the configuration, rendered into
    // its settings file, where the game reads it.
    testutil::At(body, "capabilities").Push(json::Value::String("PLAYER_LIST"));
    testutil::At(body, "required_capabilities").Push(json::Value::String("PLAYER_ACTION_V1"));
    json::Value declaration =
        testutil::SignedDeclaration("player-list", "PLAYER_LIST", 5, "ACTIVE", road.signers.at("adapter"), "adapter-1");
    testutil::Set(*declaration.Find("official_evidence"), "evidence_id",
                  json::Value::String(std::string(kPlayerListEvidenceID)));
    testutil::At(body, "capability_declarations").Push(std::move(declaration));
    testutil::Put(body, "player_profiles", testutil::Parse(R"([{"player_profile_id": "rcon",
        "protocol_profile": "SOURCE_RCON_PLAYER_ADMIN_V1", "actions": [{"action": "LIST", "risk_level": "LOW"}],
        "rcon": {"port_purpose": "RCON", "credential_field": "admin_password"},
        "list_query": {"command": "ListPlayers", "response_format": "ORDINAL_NAME_ID_LINES_V1",
                       "platform_id_format": "DECIMAL_1_32", "empty_response": "No Players Connected"}}])"));
    testutil::At(body, "port_bundle").Push(testutil::Parse(R"({"port_id": "rcon", "purpose": "RCON",
        "protocol": "TCP", "default_listen_port": 2458, "default_join_port": 2458, "exposure": "INSTANCE_LOCAL",
        "required": false})"));
    testutil::Put(body, "display/port_purpose_label_keys/RCON", json::Value::String("port.game"));
    testutil::At(body, "configuration_schema/fields").Push(testutil::Parse(R"({"field_id": "admin_password",
        "group_id": "general", "label_key": "field.rate", "value_kind": "STRING", "required": false,
        "string_constraints": {"min_length": 0, "max_length": 64, "format": "PLAIN"}, "depends_on": [],
        "secret": true, "restart_required": true, "ui_hint": "SINGLE_LINE", "order": 3})"));
    testutil::At(body, "config_render_profiles/0/mappings").Push(testutil::Parse(R"({"field_id": "admin_password",
        "destination_key": "RconPassword", "destination_section": "Server", "value_encoding": "STRING",
        "missing_value_behavior": "OMIT"})"));
    argv.Push(testutil::Parse(R"({"kind": "LITERAL", "value": "--rcon-port"})"));
    argv.Push(testutil::Parse(
        R"({"kind": "PORT_VALUE", "port_id": "rcon", "port_value": "LISTEN_PORT", "prefix": "", "suffix": ""})"));
    argv.Push(testutil::Parse(R"({"kind": "LITERAL", "value": "--rcon-password-ini"})"));
    argv.Push(testutil::Parse(R"({"kind": "LITERAL", "value": "../config/server.cfg"})"));
  }
  std::string CapabilityEvidence() const override {
    return ReleaseRoad::CapabilityEvidence() + EvidenceEntry("PLAYER_LIST", kPlayerListEvidenceID);
  }
  static constexpr std::string_view kPlayerListEvidenceID = "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b72";

  // The RCON password as the control server sends it: sealed to the host's
  // agreement key for this host, instance and field.
  std::vector<test::SealedSecretDocument> RconSecret() const {
    const std::string field = "admin_password";
    const encoding::Bytes aad = gamehost::ConfigSecretAAD(ControlRoad::kHostID, instance, field, 1, 1);
    auto sealed = crypto::HpkeSeal(encoding::ByteView(road.agreementKey),
                                   encoding::AsBytes(gamehost::kSecretEnvelopeTag), encoding::ByteView(aad),
                                   encoding::AsBytes(std::string_view(kRconPassword)));
    EXPECT_TRUE(sealed) << sealed.error().Message();
    if (!sealed) return {};
    const auto digest = crypto::Sha256Sum(encoding::ByteView(aad));
    return {{.FieldID = field, .Enc = sealed->enc, .Ciphertext = sealed->ciphertext,
             .AADSHA256 = encoding::Bytes(digest.begin(), digest.end())}};
  }
  static constexpr std::string_view kRconPassword = "rcon-of-the-live-road";

  ipc::Envelope Storage(test::IPCClient& client, const std::string& action) {
    encoding::Bytes payload;
    wire::AppendStringField(payload, 1,
                            R"({"host_id":")" + std::string(ControlRoad::kHostID) + R"(","instance_id":")" + instance +
                                R"(","game_id":"valheim","parent":"","action":")" + action +
                                R"(","host_key_version":1})");
    return Call(client, ipc::OperationInstanceStorage, payload);
  }
  ipc::Envelope ConsolePage(test::IPCClient& client, const std::string& cursor) {
    encoding::Bytes payload;
    wire::AppendStringField(payload, 1, instance);
    if (!cursor.empty()) wire::AppendStringField(payload, 2, cursor);
    wire::AppendVarintField(payload, 3, 65536);
    return Call(client, ipc::OperationReadInstanceConsole, payload);
  }
  static std::string code(const ipc::Envelope& e) { return e.Error ? e.Error->Code : std::string("(no error)"); }

  // The console page's lines as "SOURCE text", each line's fields checked.
  static std::vector<std::string> pageLines(const encoding::Bytes& page, Time from, Time until) {
    std::vector<std::string> out;
    for (const encoding::Bytes& line : repeated(page, 2)) {
      wireFields f = decodeFields(line);
      const auto at = Time(std::chrono::milliseconds(f.numbers[1]));
      EXPECT_TRUE(at >= from - 1s && at <= until + 1s) << f.numbers[1];
      EXPECT_TRUE(f.texts[2] == "STDOUT" || f.texts[2] == "STDERR" || f.texts[2] == "GAME_FILE" ||
                  f.texts[2] == "SYSTEM")
          << f.texts[2];
      EXPECT_FALSE(f.texts[3].empty());
      EXPECT_LE(f.texts[3].size(), 4096u);
      out.push_back(f.texts[2] + " " + f.texts[3]);
    }
    return out;
  }
  static bool anyHas(const std::vector<std::string>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  // The kind-13 signing bytes as the control server rebuilds them: the
  // schema tag, the instance, revision, address, the ports in canonical
  // order, the observer, the nonce and the time.
  static encoding::Bytes observationCanonical(const std::string& instanceID, std::uint64_t revision,
                                              std::array<std::uint8_t, 4> address,
                                              std::vector<std::tuple<std::string, std::string, std::uint16_t>> ports,
                                              const std::string& observer, const std::string& nonce,
                                              std::int64_t observedAtMS) {
    encoding::Bytes out;
    appendLengthAndBytes(out, "quillbrook/gamehosting/public-endpoint-observation/v1");
    appendLengthAndBytes(out, instanceID);
    appendBigEndian(out, revision, 8);
    out.insert(out.end(), address.begin(), address.end());
    std::sort(ports.begin(), ports.end());
    appendBigEndian(out, ports.size(), 2);
    for (const auto& [purpose, protocol, port] : ports) {
      appendLengthAndBytes(out, purpose);
      appendLengthAndBytes(out, protocol);
      appendBigEndian(out, port, 2);
    }
    appendLengthAndBytes(out, observer);
    appendLengthAndBytes(out, nonce);
    appendBigEndian(out, static_cast<std::uint64_t>(observedAtMS), 8);
    return out;
  }

  std::uint16_t rconPort = 0;

  // The install folder's processes of the fake game.
  pid_t GameIn(const std::string& installPath) const {
    std::vector<pid_t> found = processesWith(installPath + "/game/qb-fake-game");
    std::erase_if(found, [](pid_t pid) {
      return readFile("/proc/" + std::to_string(pid) + "/cmdline").find("--internal-game-console-v2") != std::string::npos;
    });
    return found.size() == 1 ? found.front() : -1;
  }
};

TEST_F(LiveGameRoad, AGameOnTheDesktopsStorageIsReadByTheDesktopAndReportedToTheServer) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);

  // A backup repository of the user's, so that the node has an inventory to
  // report from the start of its session.
  encoding::Bytes authorize;
  wire::AppendStringField(authorize, 1, std::string(64, 'a'));
  wire::AppendStringField(authorize, 2, account);
  wire::AppendStringField(authorize, 3, ControlRoad::kHostID);
  wire::AppendStringField(authorize, 4, UserFolder("backups"));
  ipc::Envelope authorizeRequest;
  authorizeRequest.Operation = ipc::OperationAuthorizeBackupRepository;
  authorizeRequest.Payload = authorize;
  authorizeRequest.ClientOperationID = encoding::Bytes(16, 0x42);
  auto authorized = client->Call(std::move(authorizeRequest));
  ASSERT_TRUE(authorized);
  ASSERT_EQ(authorized->Status, ipc::StatusOK) << code(*authorized);
  const std::string repositoryID = decodeFields(authorized->Payload).texts[1];

  // The desktop prepares the instance's storage on the default parent.
  const Time prepared = std::chrono::system_clock::now();
  ipc::Envelope prepare = Storage(*client, "PREPARE");
  ASSERT_EQ(prepare.Status, ipc::StatusOK) << code(prepare) << " " << ServiceLogLinesWith("instance_storage");
  EXPECT_EQ(prepare.PayloadField, 70u);
  auto response = json::Parse(decodeFields(prepare.Payload).texts[1]);
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(keysOf(*response), (std::vector<std::string>{"reference", "display_path", "volume_label", "total_bytes",
                                                         "available_bytes", "observed_at", "expires_at", "proof"}))
      << "no draft outside DESCRIBE, no pending request";
  const json::Value* reference = response->Find("reference");
  ASSERT_NE(reference, nullptr);
  EXPECT_EQ(keysOf(*reference), (std::vector<std::string>{"instance_id", "candidate_id", "candidate_revision"}));
  EXPECT_EQ(reference->Find("instance_id")->string_value(), instance);
  const std::string candidate = reference->Find("candidate_id")->string_value();
  EXPECT_TRUE(uuid::ValidCanonicalV7(candidate)) << candidate;
  EXPECT_EQ(uintOf(reference->Find("candidate_revision")), 1u);
  // The default parent: beside the service's game host root.
  const std::string root = response->Find("display_path")->string_value();
  EXPECT_EQ(root, ProgramRoot() + "/game-instances/" + instance);
  const std::uint64_t total = uintOf(response->Find("total_bytes"));
  const std::uint64_t available = uintOf(response->Find("available_bytes"));
  EXPECT_GE(total, available);
  EXPECT_GT(available, 0u);
  auto observedAt = ParseRFC3339(response->Find("observed_at")->string_value());
  auto expiresAt = ParseRFC3339(response->Find("expires_at")->string_value());
  ASSERT_TRUE(observedAt && expiresAt);
  EXPECT_EQ(*expiresAt - *observedAt, std::chrono::seconds(90));
  EXPECT_TRUE(*observedAt >= prepared - 1s && *observedAt <= std::chrono::system_clock::now() + 1s);

  // The proof the desktop hands the control server: signed by the host key,
  // naming this host, owner, device and binding.
  auto proofBytes = encoding::StdEncoding.Decode(response->Find("proof")->string_value());
  ASSERT_TRUE(proofBytes);
  auto decoded = is::decode(*proofBytes);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_TRUE(crypto::Ed25519Verify(road.hostKey, is::SigningInput(decoded->ProofBytes), decoded->Signature));
  const is::Proof& proof = decoded->proof;
  EXPECT_EQ(proof.binding.InstanceID, instance);
  EXPECT_EQ(proof.binding.CandidateID, candidate);
  EXPECT_EQ(proof.binding.CandidateRevision, 1u);
  EXPECT_FALSE(proof.binding.ManagedModFiles) << "only a Palworld instance's mod files are the node's";
  EXPECT_EQ(proof.HostID, ControlRoad::kHostID);
  EXPECT_EQ(proof.OwnerID, account);
  EXPECT_EQ(proof.DeviceID, road.deviceID);
  EXPECT_EQ(proof.CredentialEpoch, 1u);
  EXPECT_EQ(proof.HostKeyVersion, 1u);
  EXPECT_EQ(proof.Sequence, 1u);
  EXPECT_EQ(proof.TotalBytes, total);
  EXPECT_EQ(proof.AvailableBytes, available);
  EXPECT_EQ(proof.ReserveBytes, std::max<std::uint64_t>(5ULL << 30, (total * 5 + 99) / 100));
  EXPECT_EQ(proof.ExpiresAt - proof.ObservedAt, std::chrono::seconds(90));
  EXPECT_EQ(proof.Nonce.size(), 32u);
  // Nothing is made on the parent before the control server names it.
  EXPECT_FALSE(std::filesystem::exists(root));

  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";

  // The challenge of the public endpoint the control server hands out, for
  // the instance's three leased ports seen from outside.
  const std::string nonce(32, 'n');
  const Time challenged = std::chrono::time_point_cast<std::chrono::milliseconds>(Time(std::chrono::system_clock::now()));
  road.server->Route("/game-host/v1/instances/" + instance + "/public-endpoint-challenges",
                     [this, nonce, challenged](test::WebSocketSession& s) {
                       s.Respond(200,
                                 R"({"instance_id":")" + instance + R"(","endpoint_revision":3,"ipv4":"8.8.4.4",)"
                                 R"("ports":[{"purpose_key":"QUERY","protocol":"TCP","port":)" +
                                     std::to_string(gamePort) + R"(},{"purpose_key":"GAME","protocol":"UDP","port":)" +
                                     std::to_string(gamePort) + R"(},{"purpose_key":"RCON","protocol":"TCP","port":)" +
                                     std::to_string(rconPort) + R"(}],"observed_at":")" + FormatRFC3339Nano(challenged) +
                                     R"(","expires_at":")" + FormatRFC3339Nano(challenged + 300s) +
                                     R"(","observer_id":"observer-e2e","nonce":")" +
                                     encoding::StdEncoding.Encode(encoding::AsBytes(nonce)) + R"("})",
                                 {{"Content-Type", "application/json"}});
                     });
  {
    test::ScriptedControlServer script = road.Script(*session);
    // The server grants the reports the node offers in its hello.
    auto hello = script.Expect(gamehost::ControlFrameNodeHello);
    ASSERT_TRUE(hello) << hello.error().Message();
    const std::string offered = test::ProtocDecodeRaw(hello->Payload);
    const std::vector<std::string> reports = {"INSTANCE_PLAYER_COUNT_V1", "PLAYER_LIST_QUERY_V1", "PUBLIC_REACHABILITY",
                                              "RUNTIME_TELEMETRY_V1"};
    for (const std::string& name : reports) EXPECT_NE(offered.find("\"" + name + "\""), std::string::npos) << name;
    ASSERT_FALSE(script.Welcome(
        {.ConnectionID = "conn-live", .EnabledCapabilities = reports, .CumulativeACKInterval = 1s}));
    // The desired state names the prepared binding for the instance
    storageBinding = is::MarshalBinding(proof.binding);
    installationTarget = Target(kReleaseA);
    // and leases the game's RCON port beside its game and query ports.
    extraLeases = {{.PurposeKey = "RCON", .Protocol = "TCP", .ListenPort = rconPort, .JoinPort = rconPort}};
    ASSERT_NO_FATAL_FAILURE(Want(script, desiredRevision, "STOPPED"));
    Run(script, test::StopInstanceCommand("cmd-stop-0", instance, {}));
    ASSERT_EQ(road.agreementKey.size(), 32u);
    Run(script, test::ApplyConfigCommand("cmd-apply", instance, 1, std::string(kSchemaRevision), "{}", RconSecret(), {}));
    Run(script, test::InstallReleaseCommand(std::string(kInstallCommand), instance, 1, std::string(kSchemaRevision),
                                            Target(kReleaseA), RconSecret(), {}));
    ASSERT_FALSE(HasFailure());
    // The instance root was made on the parent for the install, with the binding's marker.
    EXPECT_EQ(readFile(root + "/.quillbrook-instance.json"),
              R"({"instance_id":")" + instance + R"(","candidate_id":")" + candidate +
                  R"(","candidate_revision":1,"volume_identity_digest":")" + proof.binding.VolumeDigest + R"("})");
    const std::string installPath = root + "/instance/install";
    ExpectInstalled(root + "/instance", "server-a.zip");
    Want(script, 2, "RUNNING");
    Run(script, test::LifecycleCommand(1, "cmd-start", instance, {}));
    const ActualEntry started = UntilActual(script, "RUNNING");
    ASSERT_FALSE(HasFailure());
    EXPECT_GT(GameIn(installPath), 0) << "the game does not run from the prepared storage";

    // The desktop reads the console of its running game: the latest run's
    // lines, its output among them, and the process running.
    std::vector<std::string> lines;
    encoding::Bytes page;
    for (const auto until = std::chrono::steady_clock::now() + kHangLimit;;) {
      const Time asked = std::chrono::system_clock::now();
      ipc::Envelope read = ConsolePage(*client, "");
      ASSERT_EQ(read.Status, ipc::StatusOK) << code(read);
      ASSERT_EQ(read.PayloadField, 72u);
      page = read.Payload;
      wireFields fields = decodeFields(page);
      EXPECT_FALSE(fields.texts[1].empty()) << "the run";
      EXPECT_LE(fields.texts[1].size(), 64u);
      EXPECT_EQ(fields.texts[7], "RUNNING");
      EXPECT_GE(fields.numbers[6], static_cast<std::uint64_t>(UnixMilli(asked)) - 1000);
      EXPECT_LE(fields.numbers[6], static_cast<std::uint64_t>(UnixMilli(std::chrono::system_clock::now())) + 1000);
      lines = pageLines(page, Time(std::chrono::system_clock::now() - 10min), std::chrono::system_clock::now());
      if (anyHas(lines, "STDOUT READY") || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(anyHas(lines, "STDOUT READY")) << ::testing::PrintToString(lines);
    const std::string runID = decodeFields(page).texts[1];
    const std::string cursor = decodeFields(page).texts[3];
    EXPECT_FALSE(cursor.empty()) << "a page read from the tail carries where the next one starts";
    EXPECT_EQ(decodeFields(page).numbers.count(4), 0u) << "nothing more was there";

    // Its install directory, with the identity the desktop checks it by.
    ipc::Envelope install;
    install.Operation = ipc::OperationReadInstanceInstallDirectory;
    wire::AppendStringField(install.Payload, 1,
                            R"({"host_id":")" + std::string(ControlRoad::kHostID) + R"(","instance_id":")" + instance +
                                R"("})");
    auto installed = ReadDirectory(*client, install, "INSTANCE_INSTALL_DIRECTORY_BUSY");
    ASSERT_TRUE(installed);
    ASSERT_EQ(installed->Status, ipc::StatusOK) << code(*installed);
    EXPECT_EQ(installed->PayloadField, 77u);
    auto directory = json::Parse(decodeFields(installed->Payload).texts[1]);
    ASSERT_TRUE(directory);
    EXPECT_EQ(keysOf(*directory), (std::vector<std::string>{"host_id", "instance_id", "install_path", "identity",
                                                            "observed_at_unix_ms", "expires_at_unix_ms"}));
    EXPECT_EQ(directory->Find("host_id")->string_value(), ControlRoad::kHostID);
    EXPECT_EQ(directory->Find("instance_id")->string_value(), instance);
    EXPECT_EQ(directory->Find("install_path")->string_value(), installPath);
    struct stat st {};
    ASSERT_EQ(::stat(installPath.c_str(), &st), 0);
    const json::Value* identity = directory->Find("identity");
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(uintOf(identity->Find("volume_serial")), static_cast<std::uint64_t>(st.st_dev));
    const json::Value* fileID = identity->Find("file_id");
    ASSERT_TRUE(fileID != nullptr && fileID->is_array());
    ASSERT_EQ(fileID->array().size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) {
      const std::uint64_t want = i < 8 ? (static_cast<std::uint64_t>(st.st_ino) >> (8 * i)) & 0xff : 0;
      EXPECT_EQ(uintOf(&fileID->array()[i]), want) << "file_id byte " << i;
    }
    EXPECT_EQ(uintOf(directory->Find("expires_at_unix_ms")), uintOf(directory->Find("observed_at_unix_ms")) + 5000);

    // The player list the control server asks for.
    encoding::Bytes ask;
    wire::AppendStringField(ask, 1, "0190f5a2-4c1d-7b3e-8a9f-0000000e1001");
    wire::AppendStringField(ask, 2, instance);
    wire::AppendBytesField(ask, 4, encoding::Bytes(32, 0x5c));
    wire::AppendVarintField(ask, 5, static_cast<std::uint64_t>(UnixMilli(std::chrono::system_clock::now() + 8s)));
    ASSERT_FALSE(script.Send(gamehost::ControlFramePlayerListRequest, ask));

    // Every report of the running game, within the producers' periods.
    const std::vector<gamehost::ControlFrameKind> kinds = {
        gamehost::ControlFrameInstancePlayerCountObservation, gamehost::ControlFrameTelemetryBatch,
        gamehost::ControlFramePublicEndpointObservation, gamehost::ControlFramePlayerListResponse,
        gamehost::ControlFrameBackupRepositoryInventory};
    // The first count of a run is never live: log totals from before the
    // sampler first saw the run are not this run's. Wait for a live one.
    auto livePopulation = [&] {
      for (const encoding::Bytes& frame : framesOfKind[gamehost::ControlFrameInstancePlayerCountObservation]) {
        const auto samples = repeated(frame, 1);
        if (!samples.empty() && decodeFields(samples.front()).texts[9] == "FRESH") return true;
      }
      return false;
    };
    auto missing = [&] {
      return !livePopulation() ||
             std::any_of(kinds.begin(), kinds.end(), [&](auto k) { return framesOfKind[k].empty(); });
    };
    frameWait = 45s;
    // Heartbeats come all along: give up on the reports after the longest
    // of their periods twice over.
    for (const auto until = std::chrono::steady_clock::now() + 75s;
         missing() && std::chrono::steady_clock::now() < until && NextFrame(script);) {
    }
    for (auto k : kinds) EXPECT_FALSE(framesOfKind[k].empty()) << "no frame of kind " << k;
    EXPECT_TRUE(livePopulation()) << "no live count";
    ASSERT_FALSE(HasFailure());

    // Population (signature checked as it arrived): the running instance
    // at its revisions and run, by its adapter's profile for the release's
    // upstream version, counted live from the game's log: its two players,
    // no capacity (a log tells none), at the total's log time, to the
    // second, and no reason.
    wireFields population =
        decodeFields(repeated(framesOfKind[gamehost::ControlFrameInstancePlayerCountObservation].back(), 1).at(0));
    EXPECT_EQ(population.texts[1], instance);
    EXPECT_EQ(population.numbers[2], 2u) << "the desired revision it runs at";
    EXPECT_EQ(population.numbers[3], started.revision);
    EXPECT_EQ(population.texts[4], manifest.revision);
    EXPECT_EQ(population.texts[5], kReleaseA);
    EXPECT_EQ(population.texts[6].size(), 32u);
    EXPECT_EQ(population.texts[7], "VALHEIM_NATIVE_LOG_COUNT_V1");
    EXPECT_GT(population.numbers[8], static_cast<std::uint64_t>(UnixMilli(std::chrono::system_clock::now() - 60s)));
    EXPECT_EQ(population.numbers[8] % 1000, 0u) << "the log's time, in whole seconds";
    EXPECT_EQ(population.texts[9], "FRESH");
    ASSERT_EQ(population.numbers.count(10), 1u) << "the players";
    EXPECT_EQ(population.numbers[10], 2u);
    EXPECT_EQ(population.numbers.count(11), 0u) << "no capacity";
    EXPECT_EQ(population.texts.count(12), 0u) << "no reason";

    // Telemetry: a window of at most 30 s, the instance's metrics by name
    // and unit.
    const encoding::Bytes& batch = framesOfKind[gamehost::ControlFrameTelemetryBatch].back();
    wireFields window = decodeFields(batch);
    EXPECT_GT(window.numbers[2], window.numbers[1]);
    EXPECT_LE(window.numbers[2] - window.numbers[1], 30'000u);
    bool sawInstance = false;
    for (const encoding::Bytes& entry : repeated(batch, 4)) {
      if (decodeFields(entry).texts[1] != instance) continue;
      sawInstance = true;
      const auto metrics = repeated(entry, 2);
      EXPECT_GE(metrics.size(), 1u);
      EXPECT_LE(metrics.size(), 4u);
      for (const encoding::Bytes& metric : metrics) {
        wireFields m = decodeFields(metric);
        const std::map<std::string, std::string> units = {
            {"CPU_PERCENT", "PERCENT"}, {"MEMORY_BYTES", "BYTES"}, {"UPTIME_SECONDS", "SECONDS"}};
        ASSERT_TRUE(units.contains(m.texts[1])) << m.texts[1];
        EXPECT_EQ(m.texts[3], units.at(m.texts[1]));
        double value = 0;
        std::memcpy(&value, &m.numbers[2], sizeof value);
        EXPECT_GE(value, 0.0) << m.texts[1];
      }
    }
    EXPECT_TRUE(sawInstance) << test::ProtocDecodeRaw(batch);

    // The public endpoint observation of the challenge, with its listen
    // ports filled in and signed over the canonical bytes.
    const encoding::Bytes& observation = framesOfKind[gamehost::ControlFramePublicEndpointObservation].back();
    wireFields seen = decodeFields(observation);
    EXPECT_EQ(seen.texts[1], instance);
    EXPECT_EQ(seen.numbers[2], 3u);
    EXPECT_EQ(seen.texts[3], "8.8.4.4");
    const auto ports = repeated(observation, 4);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(decodeFields(ports[0]).texts[1], "QUERY") << "in the challenge's order";
    for (const encoding::Bytes& p : ports) {
      wireFields port = decodeFields(p);
      const std::uint16_t leased = port.texts[1] == "RCON" ? rconPort : gamePort;
      EXPECT_EQ(port.numbers[3], leased) << "the lease's listen port";
      EXPECT_EQ(port.numbers[4], leased);
    }
    EXPECT_EQ(seen.numbers[5], static_cast<std::uint64_t>(UnixMilli(challenged)));
    EXPECT_EQ(seen.texts[6], "observer-e2e");
    EXPECT_EQ(seen.texts[7], nonce);
    const encoding::Bytes canonical =
        observationCanonical(instance, 3, {8, 8, 4, 4}, {{"QUERY", "TCP", gamePort}, {"GAME", "UDP", gamePort}, {"RCON", "TCP", rconPort}},
                             "observer-e2e", nonce, UnixMilli(challenged));
    EXPECT_TRUE(crypto::Ed25519Verify(road.hostKey, canonical, encoding::AsBytes(seen.texts[8])))
        << "the host key signs the canonical observation";

    // The player list answer echoes the request and lists the game's two
    // players, as its console printed them, on one last page read just now
    // whose cursors live 300 s: each entry a fresh 22-character session
    // reference, the platform ID and the name, no join time.
    const encoding::Bytes& list = framesOfKind[gamehost::ControlFramePlayerListResponse].back();
    wireFields players = decodeFields(list);
    EXPECT_EQ(players.texts[1], "0190f5a2-4c1d-7b3e-8a9f-0000000e1001");
    EXPECT_EQ(players.texts[2], instance);
    ASSERT_EQ(players.texts[3], "OK") << test::ProtocDecodeRaw(list);
    EXPECT_EQ(players.texts.count(5), 0u) << "no next page";
    EXPECT_GT(players.numbers[6], static_cast<std::uint64_t>(UnixMilli(std::chrono::system_clock::now() - 60s)));
    EXPECT_LE(players.numbers[6], static_cast<std::uint64_t>(UnixMilli(std::chrono::system_clock::now())));
    EXPECT_EQ(players.numbers[7], players.numbers[6] + 300'000);
    const auto entries = repeated(list, 4);
    ASSERT_EQ(entries.size(), 2u) << test::ProtocDecodeRaw(list);
    std::set<std::string> sessionRefs;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      wireFields entry = decodeFields(entries[i]);
      EXPECT_EQ(entry.texts[1].size(), 22u);
      EXPECT_EQ(entry.texts[1].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos)
          << entry.texts[1];
      sessionRefs.insert(entry.texts[1]);
      EXPECT_EQ(entry.texts[2], std::to_string(76561198000000000ULL + i));
      EXPECT_EQ(entry.texts[3], "Player" + std::to_string(i));
      EXPECT_EQ(entry.numbers.count(4), 0u) << "no join time";
    }
    EXPECT_EQ(sessionRefs.size(), 2u);

    // The inventory of the authorised repository (signature checked as it
    // arrived): no backup yet.
    wireFields inventory = decodeFields(framesOfKind[gamehost::ControlFrameBackupRepositoryInventory].back());
    EXPECT_EQ(inventory.texts[1], repositoryID);
    EXPECT_EQ(inventory.numbers[2], 1u);
    EXPECT_TRUE(repeated(framesOfKind[gamehost::ControlFrameBackupRepositoryInventory].back(), 3).empty());
    EXPECT_GT(inventory.numbers[4], 0u);

    // Stopped, the console shows the stop after the desktop's cursor, the
    // same run, and the process stopped.
    Want(script, 3, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop", instance, {}));
    EXPECT_EQ(GameIn(installPath), -1);
    ipc::Envelope after = ConsolePage(*client, cursor);
    ASSERT_EQ(after.Status, ipc::StatusOK) << code(after);
    wireFields afterFields = decodeFields(after.Payload);
    EXPECT_EQ(afterFields.texts[1], runID);
    EXPECT_EQ(afterFields.texts[7], "STOPPED");
    const std::vector<std::string> later =
        pageLines(after.Payload, Time(std::chrono::system_clock::now() - 10min), std::chrono::system_clock::now());
    EXPECT_TRUE(anyHas(later, "stop requested")) << ::testing::PrintToString(later);
    EXPECT_FALSE(anyHas(later, "STDOUT READY")) << "only what came after the cursor";
    (void)script.socket().Close();
  }
  road.server->Release(session);
  ResetAndStop(*client);
}

// The same game, whose start waits until its remote console accepts the
// instance's password, with another account of this PC listening on the
// leased RCON port after the start's port check and before the game binds
// it (the game is held before it listens): the readiness check dials that
// account's listener, and the game, released, cannot bind its port.
class HostileRconRoad : public LiveGameRoad {
 protected:
  void SetUp() override {
    hold.Hold();
    LiveGameRoad::SetUp();
  }
  void AdjustManifest(json::Value& body) override {
    LiveGameRoad::AdjustManifest(body);
    testutil::At(body, "health_profiles").Push(testutil::Parse(R"({"health_profile_id": "rcon_ready",
        "kind": "SOURCE_RCON_READINESS_V1", "port_id": "rcon", "credential_field": "admin_password",
        "timeout_milliseconds": 3000, "result_fields": [{"field": "HEALTHY", "value_kind": "BOOLEAN"}]})"));
    // Asked first after the launch: the game's other checks wait for its
    // other ports, which it listens on once released.
    json::Value::Array& steps = testutil::At(body, "recipes/start/steps").array();
    auto launch = std::find_if(steps.begin(), steps.end(), [](const json::Value& step) {
      const json::Value* id = step.Find("step_id");
      return id != nullptr && id->is_string() && id->string_value() == "launch";
    });
    ASSERT_NE(launch, steps.end());
    steps.insert(launch + 1, testutil::Parse(R"({"step_id": "rcon_ready", "primitive": "HEALTH_QUERY",
        "required_capability": "HEALTH_QUERY_V1", "operation": "QUERY", "health_profile_id": "rcon_ready"})"));
    hold.Argv(body);
  }
  static constexpr unsigned kOtherUID = 64021;
  StartHold hold;
};

TEST_F(HostileRconRoad, AnotherAccountListeningOnTheRconPortReceivesNoByteOfThePassword) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another account needs root to make";
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  test::ScriptedControlServer script = road.Script(*session);
  installationTarget = Target(kReleaseA);
  extraLeases = {{.PurposeKey = "RCON", .Protocol = "TCP", .ListenPort = rconPort, .JoinPort = rconPort}};
  ASSERT_NO_FATAL_FAILURE(Open(script, "conn-hostile-rcon", "STOPPED"));
  Run(script, test::StopInstanceCommand("cmd-stop-0", instance, {}));
  Run(script, test::ApplyConfigCommand("cmd-apply", instance, 1, std::string(kSchemaRevision), "{}", RconSecret(), {}));
  Run(script, test::InstallReleaseCommand(std::string(kInstallCommand), instance, 1, std::string(kSchemaRevision),
                                          Target(kReleaseA), RconSecret(), {}));
  ASSERT_FALSE(HasFailure());
  Want(script, 2, "RUNNING");
  {
    // The start passed its port check and launched the game, which waits
    // on the hold before it listens.
    Send(script, test::LifecycleCommand(1, "cmd-start", instance, {}));
    auto until = AnswerDeadline();
    while (GamePID() <= 0) {
      ASSERT_FALSE(Overdue(until, "the held game of the start"));
      ASSERT_TRUE(NextFrame(script));
    }
    test::AccountListener other(kOtherUID, {.Port = rconPort, .Connections = 16});
    ASSERT_EQ(other.port(), rconPort);
    // The readiness check dials the other account's listener.
    until = AnswerDeadline();
    while (other.Received().Connections == 0) {
      ASSERT_FALSE(Overdue(until, "the readiness check's dial of the RCON port"));
      ASSERT_TRUE(NextFrame(script));
    }
    // Released, the game cannot bind its RCON port and leaves.
    hold.Release();
    until = AnswerDeadline();
    while (!answers.results.contains("cmd-start")) {
      ASSERT_FALSE(Overdue(until, "the result of the start"));
      ASSERT_TRUE(NextFrame(script));
    }
    const test::CommandResultDocument refused = answers.results["cmd-start"].front();
    if (refused.ActualRevision != 0) actualRevision = refused.ActualRevision;
    // The start fails, and says so: the game left before readiness
    // confirmed it.
    EXPECT_EQ(refused.State, 3u);
    EXPECT_EQ(refused.Failure ? refused.Failure->Code : "", "PROCESS_EXITED_AFTER_START");
    // The listener was dialled and got nothing: no byte of the password.
    const test::AccountListener::Tally tally = other.Received();
    EXPECT_GE(tally.Connections, 1);
    EXPECT_EQ(tally.Bytes, 0);
    // The service named the listener's account, once.
    const std::string log = readFile(ProgramRoot() + "/logs/service.log");
    std::size_t named = 0;
    for (std::size_t at = log.find("LOOPBACK_LISTENER_FOREIGN"); at != std::string::npos;
         at = log.find("LOOPBACK_LISTENER_FOREIGN", at + 1)) {
      ++named;
      const std::string line = log.substr(at, log.find('\n', at) - at);
      EXPECT_NE(line.find("\"uid\":" + std::to_string(kOtherUID)), std::string::npos) << line;
    }
    EXPECT_EQ(named, 1u) << log;
    EXPECT_EQ(log.find(kRconPassword), std::string::npos);
  }

  // With the port the game's again, readiness proves the game's own
  // listener (its account, its cgroup) and the start completes.
  Run(script, test::LifecycleCommand(1, "cmd-start-2", instance, {}));
  UntilActual(script, "RUNNING");
  EXPECT_GT(GamePID(), 0);
  Want(script, 3, "STOPPED");
  Run(script, test::StopInstanceCommand("cmd-stop", instance, {}));
}

}  // namespace
}  // namespace qb::e2e
