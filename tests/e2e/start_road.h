// The start road's fixture, shared by the roads that build on an installed
// and started fake game: the node, bound to the scripted control server,
// applies an instance's configuration, installs the fake game by its
// adapter's install recipe (a signed ZIP artifact from an HTTPS mirror named
// by a signed distribution source descriptor) and starts it. A road that
// needs more of the adapter (an update recipe) adjusts the manifest before
// it is signed through AdjustManifest.
#pragma once

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/crypto/ed25519.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/sync/mutex.h"
#include "base/time/format.h"
#include "base/wire/wire.h"
#include "e2e/served_adapter.h"
#include "e2e/service_roads.h"
#include "gamehost/adapter/manifest_test_util.h"
#include "gamehost/running/console/store.h"
#include "gamehost/running/platform/adapter.h"
#include "gamehost/running/runtime/native_adapter.h"
#include "modmanager/wire/chunks.h"
#include "platform/process_fd.h"
#include "platform/system_account.h"
#include "support/gamehost/fake_game/fake_game.h"
#include "support/https_server.h"
#include "support/unused_port.h"

namespace qb::e2e {

using namespace std::chrono_literals;
namespace testutil = gamehost::adapter::testutil;

inline constexpr std::string_view kSchemaRevision = "4b1d0e6c8a2f3b5d7e9f1a3c5e7b9d1f2a4c6e8b0d2f4a6c8e0b2d4f6a8c0e2b";
inline constexpr std::string_view kMirrorHost = "mirror.quillbrook.test";
inline constexpr std::string_view kSourceID = "valheim_official";
inline constexpr std::string_view kPublisherKeyRef = "valheim_release";

// The archives ZipOnce made, by the names and their contents' digests.
struct ZipsMade {
  sync::Mutex mu;
  std::map<std::string, std::string> made GUARDED_BY(mu);
};
// The zip tool's archive of files (names relative to src, as zip takes them
// on its command line), written to out and returned. The zip tool makes it
// once per test program for the same names and contents, and later roads
// get those bytes again: deflating the 7 MB fake game server cost every
// road a third of a CPU-second.
inline std::string ZipOnce(const std::string& src, const std::string& files, const std::string& out) {
  static ZipsMade zips;
  std::string key = files;
  std::istringstream names(files);
  for (std::string name; names >> name;) {
    key += '\0' + encoding::HexEncode(crypto::Sha256Sum(readFile(src + "/" + name)));
  }
  sync::MutexLock lock(zips.mu);
  if (auto it = zips.made.find(key); it != zips.made.end()) {
    std::ofstream(out, std::ios::binary) << it->second;
    return it->second;
  }
  auto [rc, output] = test::RunCommand("cd '" + src + "' && zip -q '" + out + "' " + files + " 2>&1");
  EXPECT_EQ(rc, 0) << output;
  if (rc != 0) return {};
  return zips.made[key] = readFile(out);
}

// One mod receipt as the node delivered it.
struct DeliveredReceipt {
  std::string state;
  std::string stage;
  std::uint64_t sequence = 0;
  std::string digest;  // SHA-256 of the receipt body, hex
  std::string body;    // the receipt body's JSON
};

// The processes whose command line or program (/proc/<pid>/exe: a game's
// argv[0] names its install by the descriptor the service handed it, so a
// game is found by its file) contains text, each held by its pidfd: opened
// before the command line is read and still running after, so that a signal
// sent through it reaches the process whose command line it was, not one
// that got its number after it ended.
inline std::vector<platform::ProcessFD> heldProcessesWith(std::string_view text) {
  std::vector<platform::ProcessFD> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    auto held = platform::ProcessFD::Open(pid);
    if (!held) continue;
    std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    char exe[4096];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe);
    const std::string_view program(exe, n > 0 ? static_cast<std::size_t>(n) : 0);
    if ((cmdline.find(text) != std::string::npos || program.find(text) != std::string_view::npos) &&
        !held->Exited()) {
      out.push_back(std::move(*held));
    }
  }
  ::closedir(d);
  return out;
}

// The same, by number: for what is only looked at.
inline std::vector<pid_t> processesWith(std::string_view text) {
  std::vector<pid_t> out;
  for (const platform::ProcessFD& p : heldProcessesWith(text)) out.push_back(p.pid());
  return out;
}

// The memory limit of the process's own memory cgroup, v2 or v1.
inline std::string memoryLimitOf(pid_t pid) {
  std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/cgroup"));
  std::string line, v1, v2;
  while (std::getline(lines, line)) {
    const auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers == "memory") v1 = readFile("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes");
    if (controllers.empty() && path != "/") v2 = readFile("/sys/fs/cgroup" + path + "/memory.max");
  }
  std::string limit = v2.empty() ? v1 : v2;
  while (!limit.empty() && limit.back() == '\n') limit.pop_back();
  return limit;
}

// One instance of an actual-state snapshot (kind 9): field 1 its ID, 3 its
// state, 10 its population run (only while a process is recorded).
struct ActualEntry {
  std::string state;
  std::string populationRun;
  std::uint64_t revision = 0;
};
inline std::optional<ActualEntry> actualEntry(const gamehost::ControlBytes& payload, std::string_view instance) {
  wire::FieldIterator it{encoding::ByteView(payload)};
  for (;;) {
    auto f = it.Next();
    if (!f || !*f) return std::nullopt;
    if ((*f)->number != 2) continue;
    wireFields entry = decodeFields(encoding::Bytes((*f)->bytes.begin(), (*f)->bytes.end()));
    if (entry.texts[1] != instance) continue;
    return ActualEntry{entry.texts[3], entry.texts[10], entry.numbers[2]};
  }
}

// A hold on the fake game's start: while the file exists, a game launched
// with Argv waits before it listens, so a START (or the restart after a
// restore) waits for its readiness at a point the test chose.
struct StartHold {
  StartHold() {
    folder = std::filesystem::temp_directory_path() /
             ("qb-hold-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr)));
    std::filesystem::create_directories(folder);
    // The game's own account looks for the file.
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    file = (folder / "hold").string();
  }
  ~StartHold() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  StartHold(const StartHold&) = delete;
  StartHold& operator=(const StartHold&) = delete;
  void Hold() const {
    std::ofstream(file) << "held\n";
    std::filesystem::permissions(file, std::filesystem::perms(0644));
  }
  void Release() const { std::filesystem::remove(file); }
  // The game's arguments that make it wait on the file.
  void Argv(json::Value& body) const {
    json::Value& argv = testutil::At(body, "process_profiles/0/argv");
    argv.Push(testutil::Parse(R"({"kind": "LITERAL", "value": "--hold-while"})"));
    argv.Push(testutil::Parse(R"({"kind": "LITERAL", "value": ")" + file + R"("})"));
  }

  std::filesystem::path folder;
  std::string file;
};

class StartRoad : public GameHostRoad {
 protected:
  void SetUp() override {
    GameHostRoad::SetUp();
    if (IsSkipped()) return;
    char id[40];
    std::snprintf(id, sizeof id, "%08x-%04x-7%03x-8%03x-%012x", static_cast<unsigned>(::getpid()), 0x5a7du,
                  static_cast<unsigned>(::time(nullptr)) & 0xfff, 0x2b3u, 0x57a27u);
    instance = id;
    gamePort = test::UnusedPort();

    // The mirror is reached under its public name, like the control server.
    std::ofstream(dir.File("hosts"), std::ios::app) << "127.0.0.1 " << kMirrorHost << "\n";
    // The service trusts the mirror's CA for artifacts, and admits its
    // loopback address, only because this build honours test settings.
    std::ofstream(dir.File("artifact-roots.pem")) << road.serverCA.cert_pem();
    extraEnvironment.push_back("QUILLBROOK_TEST_DEPLOYMENT_ARTIFACT_ROOT_CA=" + dir.File("artifact-roots.pem"));

    // The game archive holds the fake game server, made by the zip tool.
    const std::string src = dir.File("game-src");
    std::filesystem::create_directories(src);
    std::filesystem::copy_file(test::FakeGameExecutable(), src + "/qb-fake-game");
    archive = ZipOnce(src, "qb-fake-game", dir.File("server.zip"));
    ASSERT_FALSE(archive.empty());

    // The mirror signs what it serves with the publisher's key.
    mirror = std::make_unique<test::HttpsServer>(road.serverCA.IssueServer(
        {.common_name = std::string(kMirrorHost), .dns_names = {std::string(kMirrorHost)}, .ip_addresses = {}}));
    ServeArtifact("server.zip", archive);
    ServeSourceDescriptor();
    ServeAdapter();
  }

  // The mirror serves the artifact with ranges and the publisher's
  // signature of it; before runs in the server's thread ahead of each answer.
  void ServeArtifact(const std::string& name, const std::string& body, std::function<void()> before = {}) {
    std::string message = "quillbrook/game-artifact-publisher/v1";
    message += '\0';
    message += std::string(kSourceID) + '\0' + name + '\0';
    const auto digest = crypto::Sha256Sum(body);
    message.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    const auto signature = publisher.Sign(encoding::AsBytes(message)).value();
    mirror->Handle("/mirror/" + name,
                   [body, before = std::move(before),
                    header = encoding::StdEncoding.Encode(encoding::ByteView(signature.data(), signature.size()))](
                       const test::HttpRequest& req, test::HttpResponse& res) {
                     if (before) before();
                     res = test::RangeResponse(req, body);
                     res.SetHeader("X-Quillbrook-Publisher-Signature", header);
                   });
  }

  // The recipe steps that fetch, check, unpack and place an artifact in
  // install/game.
  static std::string PlacementSteps(const std::string& artifact) {
    std::string steps = R"([
        {"step_id": "fetch", "primitive": "DISTRIBUTION", "required_capability": "DISTRIBUTION_V1",
         "operation": "FETCH", "distribution_artifact_id": "@"},
        {"step_id": "check", "primitive": "ARCHIVE", "required_capability": "ARCHIVE_V1",
         "operation": "VALIDATE", "distribution_artifact_id": "@", "target_relative_path": "install/game"},
        {"step_id": "unpack", "primitive": "ARCHIVE", "required_capability": "ARCHIVE_V1",
         "operation": "EXTRACT", "distribution_artifact_id": "@", "target_relative_path": "install/game"},
        {"step_id": "place", "primitive": "ARCHIVE", "required_capability": "ARCHIVE_V1",
         "operation": "ACTIVATE", "distribution_artifact_id": "@", "target_relative_path": "install/game"}])";
    for (std::size_t at; (at = steps.find('@')) != std::string::npos;) steps.replace(at, 1, artifact);
    return steps;
  }

  void TearDown() override {
    if (IsSkipped() || instance.empty()) return;
    // Nothing of the instance stays on the machine: its game, its group and
    // its account.
    for (const platform::ProcessFD& p : heldProcessesWith(instance)) (void)p.Signal(SIGKILL);
    std::shared_ptr<gamehost::runtime::NativeAdapter> adapter =
        gamehost::hostplatform::CurrentForLocalDesktopWithConsoleHelper(ServiceExecutable(), SystemClockInstance());
    if (auto* releaser = dynamic_cast<gamehost::runtime::InstanceResourceGroupReleaser*>(adapter.get())) {
      (void)releaser->ReleaseInstanceResourceGroup(Background(), instance);
    }
    if (auto identity = adapter->PrepareIdentity(Background(), instance)) {
      (void)platform::RemoveSystemAccount(Background(), identity->Name, platform::NoRecordedFolders);
    }
  }

  // The descriptor of the official source: the mirror and the publisher key,
  // signed with the distribution key of the road's trust manifest.
  void ServeSourceDescriptor() {
    const std::string key =
        encoding::StdEncoding.Encode(encoding::ByteView(publisher.PublicKey().data(), publisher.PublicKey().size()));
    const std::string from = FormatRFC3339Nano(road.now - 24h), until = FormatRFC3339Nano(road.now + 720h);
    auto body = [&](std::string_view signature) {
      std::string sig = signature.empty() ? "" : R"(,"signature":")" + std::string(signature) + "\"";
      return R"({"channel_type":"HTTPS_FIXED_MIRROR","endpoints":["https://)" + std::string(kMirrorHost) + ":" +
             std::to_string(mirror->port()) + R"(/mirror"],"publisher_keys":[{"active_from":")" + from +
             R"(","active_until":")" + until + R"(","public_key_ed25519":")" + key +
             R"(","publisher_key_reference":")" + std::string(kPublisherKeyRef) +
             R"(","status":"ACTIVE"}],"revision":1)" + sig + R"(,"signed_at":")" +
             FormatRFC3339Nano(road.now - 1min) + R"(","signing_key_id":"distribution-1","source_id":")" +
             std::string(kSourceID) + R"("})";
    };
    std::string input = "quillbrook/game-distribution-source/v1";
    input += '\0';
    input += body("");
    const std::string document = body(encoding::StdEncoding.Encode(road.signers["distribution"].Sign(
        encoding::AsBytes(input))));
    road.server->Route("/game-host/v1/distribution/sources/" + std::string(kSourceID),
                       [document](test::WebSocketSession& s) {
                         s.Respond(200, document,
                                   {{"Content-Type", "application/json"},
                                    {"ETag", "\"" + encoding::HexEncode(crypto::Sha256Sum(document)) + "\""}});
                       });
  }

  // The fixture manifest in the recipe form this node installs: the signed
  // artifact fetched, checked, unpacked and put in place, the fake game
  // started with its query port and name, and its readiness asked by A2S.
  void ServeAdapter() {
    json::Value body = testutil::Parse(testutil::kManifestBody);
    testutil::ToLegacyMinor(body, 6);
    testutil::Put(body, "signing_key_id", json::Value::String("adapter-1"));
    testutil::Put(body, "supported_platforms/1/os_release", json::Value::String("12"));
    testutil::Put(body, "distribution_artifacts/0/artifact_reference", json::Value::String("server.zip"));
    testutil::Put(body, "distribution_artifacts/0/integrity/size_bytes",
                  json::Value::Int(static_cast<std::int64_t>(archive.size())));
    testutil::Put(body, "distribution_artifacts/0/integrity/sha256",
                  json::Value::String(encoding::HexEncode(crypto::Sha256Sum(archive))));
    testutil::Put(body, "recipes/install/steps", testutil::Parse(PlacementSteps("server")));
    testutil::Put(body, "process_profiles/0/executable_relative_path", json::Value::String("install/game/qb-fake-game"));
    testutil::Put(body, "process_profiles/0/working_directory_relative_path", json::Value::String("install/game"));
    // The game's query port, and a status port on the same number, by
    // which readiness polls until the game listens.
    testutil::At(body, "port_bundle").Push(testutil::Parse(R"({"port_id": "status", "purpose": "QUERY",
        "protocol": "TCP", "default_listen_port": 2456, "default_join_port": 2456, "exposure": "INSTANCE_LOCAL",
        "required": true})"));
    testutil::Put(body, "display/port_purpose_label_keys/QUERY", json::Value::String("port.game"));
    testutil::At(body, "health_profiles").Push(testutil::Parse(R"({"health_profile_id": "ready",
        "kind": "TCP_CONNECT", "port_id": "status", "timeout_milliseconds": 2000,
        "result_fields": [{"field": "HEALTHY", "value_kind": "BOOLEAN"}]})"));
    testutil::Put(body, "recipes/start/steps", testutil::Parse(R"([
        {"step_id": "launch", "primitive": "PROCESS", "required_capability": "PROCESS_V2",
         "operation": "START", "process_profile_id": "server"},
        {"step_id": "ready", "primitive": "HEALTH_QUERY", "required_capability": "HEALTH_QUERY_V1",
         "operation": "QUERY", "health_profile_id": "ready"},
        {"step_id": "probe", "primitive": "HEALTH_QUERY", "required_capability": "HEALTH_QUERY_V1",
         "operation": "QUERY", "health_profile_id": "query"}])"));
    // Its players are counted by A2S, so maintenance of a server nobody
    // plays on runs without asking.
    testutil::Put(body, "recipes/health/steps", testutil::Parse(R"([
        {"step_id": "players", "primitive": "HEALTH_QUERY", "required_capability": "HEALTH_QUERY_V1",
         "operation": "QUERY", "health_profile_id": "query"}])"));
    testutil::Put(body, "process_profiles/0/argv", testutil::Parse(R"([
        {"kind": "LITERAL", "value": "--a2s-port"},
        {"kind": "PORT_VALUE", "port_id": "game", "port_value": "LISTEN_PORT", "prefix": "", "suffix": ""},
        {"kind": "LITERAL", "value": "--mc-port"},
        {"kind": "PORT_VALUE", "port_id": "status", "port_value": "LISTEN_PORT", "prefix": "", "suffix": ""},
        {"kind": "LITERAL", "value": "--name"},
        {"kind": "FIELD_VALUE", "field_id": "server_name", "prefix": "", "suffix": "", "omit_if_unset": false}])"));
    AdjustManifest(body);
    manifest = testutil::Sign(std::move(body), road.signers.at("adapter"));
    road.adapterRevision = manifest.revision;

    const std::string evidence =
        std::string(R"({"capability_evidence":[{"capability":"PLAYER_COUNT","content_sha256":")") +
        std::string(testutil::kCapabilityContentSHA256) + R"(","evidence_id":")" +
        std::string(testutil::kCapabilityEvidenceID) +
        R"(","game_id":")" + GameID() + R"(","observed_at":"2026-11-02T08:00:00Z","official_source_id":"valve_a2s"})" +
        CapabilityEvidence() + "]," + R"("release_evidence":{"game_id":")" + GameID() +
        R"(","platform_ids":["ubuntu-amd64","windows-amd64"]},)" +
        R"("release_evidence_id":")" + std::string(testutil::kEvidenceID) + R"("})";
    const std::string prefix = "/game-host/v1/adapters/revisions/" + manifest.revision;
    road.server->Route(prefix + "/bundle", [payload = manifest.payload, tag = "\"" + manifest.revision + "\""](
                                               test::WebSocketSession& s) {
      s.Respond(200, payload, {{"Content-Type", std::string(kAdapterMediaType)}, {"ETag", tag}});
    });
    road.server->Route(prefix + "/evidence",
                       [evidence, tag = "\"" + encoding::HexEncode(crypto::Sha256Sum(evidence)) + "\""](
                           test::WebSocketSession& s) {
                         s.Respond(200, evidence, {{"Content-Type", "application/json"}, {"ETag", tag}});
                       });
  }

  // What a road adds to the manifest before it is signed, and the further
  // capability evidence entries it declares (each beginning with a comma).
  virtual void AdjustManifest(json::Value&) {}
  virtual std::string CapabilityEvidence() const { return ""; }
  // The game the adapter and its evidence are for.
  virtual std::string GameID() const { return "valheim"; }

  // For AdjustManifest: the adapter backs the instance's saves up, with the
  // signed "backup" declaration and its evidence, the SAVE_V1 requirement, a
  // save profile over save/worlds taken while the game is stopped and the
  // verify recipe that names it.
  void AddBackupCapability(json::Value& body, std::string_view evidence_id) const {
    testutil::At(body, "required_capabilities").Push(json::Value::String("SAVE_V1"));
    json::Value declaration =
        testutil::SignedDeclaration("backup", "BACKUP", 5, "ACTIVE", road.signers.at("adapter"), "adapter-1");
    testutil::Set(*declaration.Find("official_evidence"), "evidence_id", json::Value::String(std::string(evidence_id)));
    testutil::At(body, "capability_declarations").Push(std::move(declaration));
    testutil::Put(body, "save_profiles", testutil::Parse(R"([{"save_profile_id": "worlds",
        "save_set": [{"relative_path": "save/worlds", "kind": "DIRECTORY", "recursive": true}],
        "consistency_profile": "PROCESS_STOPPED",
        "validation": {"archive_format": "ZIP", "max_entries": 10000, "max_total_uncompressed_bytes": 1073741824,
                       "forbid_links_and_devices": true, "exclude_configuration": true, "exclude_secrets": true},
        "restore_scope": "SAME_INSTANCE"}])"));
    testutil::Put(body, "recipes/verify", testutil::Parse(R"({"required_capabilities": ["SAVE_V1"],
        "steps": [{"step_id": "save", "primitive": "SAVE", "required_capability": "SAVE_V1",
                   "operation": "VALIDATE", "save_profile_id": "worlds"}],
        "rollback_steps": []})"));
  }
  // For CapabilityEvidence: one entry, beginning with a comma.
  std::string EvidenceEntry(std::string_view capability, std::string_view evidence_id) const {
    return std::string(R"(,{"capability":")") + std::string(capability) + R"(","content_sha256":")" +
           std::string(testutil::kCapabilityContentSHA256) + R"(","evidence_id":")" + std::string(evidence_id) +
           R"(","game_id":")" + GameID() + R"(","observed_at":"2026-11-02T08:00:00Z","official_source_id":"valve_a2s"})";
  }

  // The signed desired state: the one instance, in the desired state given.
  gamehost::ControlBytes Desired(std::uint64_t revision, std::string state) const {
    test::DesiredStateDocument desired{
        .Revision = revision, .CredentialEpoch = 1, .SigningKeyID = std::string(ControlRoad::kSigningKeyID)};
    desired.Instances.push_back({.InstanceID = instance,
                                 .Revision = revision,
                                 .DesiredState = std::move(state),
                                 .AdapterRevision = manifest.revision,
                                 .ConfigRevision = configRevision,
                                 .PortLeases = {{.PurposeKey = "GAME",
                                                 .Protocol = "UDP",
                                                 .ListenPort = gamePort,
                                                 .JoinPort = gamePort},
                                                {.PurposeKey = "QUERY",
                                                 .Protocol = "TCP",
                                                 .ListenPort = gamePort,
                                                 .JoinPort = gamePort}},
                                 // A free-space reserve the test's volume (perhaps a small
                                 // memory file system) can keep.
                                 .DiskReservePercent = 5,
                                 .DiskReserveBytes = 5ULL << 30,
                                 .InstallationTarget = installationTarget,
                                 .StorageBinding = storageBinding});
    auto& leases = desired.Instances.back().PortLeases;
    leases.insert(leases.end(), extraLeases.begin(), extraLeases.end());
    return test::SignedDesiredStatePayload(desired, road.signers.at("control-signing"));
  }

  // Sends the desired state of the revision, which the commands from now on
  // run at, and reads until the node acknowledged it.
  void Want(test::ScriptedControlServer& script, std::uint64_t revision, std::string state) {
    desiredRevision = revision;
    ASSERT_FALSE(script.Send(gamehost::ControlFrameDesiredStateSnapshot, Desired(revision, std::move(state))));
    const auto until = AnswerDeadline();
    do {
      ASSERT_FALSE(Overdue(until, "the acknowledgement of desired revision " + std::to_string(revision)));
      ASSERT_TRUE(NextFrame(script));
    } while (lastKind != gamehost::ControlFrameCumulativeAcknowledgement);
  }

  // Sends the command at the revisions it runs at, in a batch of its own.
  void Send(test::ScriptedControlServer& script, test::CommandDocument command) {
    command.DesiredRevision = desiredRevision;
    command.ExpectedActualRevision = actualRevision;
    command.IssuedAt = Time(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
    EXPECT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(nextSequence++, {command})));
  }
  // Sends the command and reads until its result, whatever its state; the
  // result, whose actual revision the next command expects.
  test::CommandResultDocument RunToResult(test::ScriptedControlServer& script, test::CommandDocument command) {
    Send(script, command);
    const auto until = AnswerDeadline();
    while (!answers.results.contains(command.ID)) {
      if (Overdue(until, "the result of " + command.ID) || !NextFrame(script)) return {};
    }
    const test::CommandResultDocument result = answers.results[command.ID].front();
    if (result.ActualRevision != 0) actualRevision = result.ActualRevision;
    return result;
  }
  // The same for a command that must succeed.
  test::CommandResultDocument Run(test::ScriptedControlServer& script, test::CommandDocument command) {
    const std::string id = command.ID;
    const test::CommandResultDocument result = RunToResult(script, std::move(command));
    EXPECT_EQ(result.State, 1u) << id << ": " << (result.Failure ? result.Failure->Code : "") << "\n"
                                << readFile(ProgramRoot() + "/logs/service.log");
    return result;
  }

  // When a wait for one answer of the node gives up: the node's heartbeats
  // keep each read short, so the wait as a whole needs a bound of its own.
  std::chrono::steady_clock::time_point AnswerDeadline() const {
    return std::chrono::steady_clock::now() + std::max(answerWait, frameWait);
  }
  // Whether the deadline has passed; then the road fails, naming what never
  // came, with the service's log.
  bool Overdue(std::chrono::steady_clock::time_point deadline, const std::string& what) {
    if (std::chrono::steady_clock::now() < deadline) return false;
    ADD_FAILURE() << what << " did not come within "
                  << std::chrono::duration_cast<std::chrono::seconds>(std::max(answerWait, frameWait)).count()
                  << " s, the node's other frames coming all along\n"
                  << readFile(ProgramRoot() + "/logs/service.log");
    return true;
  }

  // Reads and records the node's next frame, reassembles mod receipt
  // transfers and acknowledges each as the server does (a receipt left
  // unacknowledged makes the node drop the session); false when none came,
  // a failure unless the test expects the connection to end (ending).
  bool NextFrame(test::ScriptedControlServer& script, bool ending = false) {
    auto frame = script.Next(frameWait);
    if (!frame) {
      if (!ending) ADD_FAILURE() << frame.error().Message() << "\n" << readFile(ProgramRoot() + "/logs/service.log");
      return false;
    }
    return Observe(script, *frame);
  }
  // Records a frame the node sent as NextFrame does, acknowledging what the
  // server acknowledges; false after a refused receipt chunk.
  bool Observe(test::ScriptedControlServer& script, const gamehost::ControlEnvelope& frame) {
    KeepAlive(script, frame);
    answers.Record(frame, road.hostKey);
    lastKind = frame.Kind;
    framesOfKind[frame.Kind].push_back(frame.Payload);
    if (frame.Kind == gamehost::ControlFrameActualStateSnapshot) lastActual = frame.Payload;
    if (frame.Kind != gamehost::ControlFrameModControlChunk) return true;
    auto body = receiptChunks.Accept(modmanager::modwire::ChunkKindReceiptTransfer, encoding::ByteView(frame.Payload));
    if (!body) {
      ADD_FAILURE() << "a receipt chunk was refused: " << body.error().Message();
      return false;
    }
    if (!*body) return true;
    wireFields transfer = decodeFields(**body);
    const std::string& eventBytes = transfer.texts[1];
    const std::string& receiptBody = transfer.texts[2];
    wireFields event = decodeFields(encoding::ToBytes(eventBytes));
    DeliveredReceipt r{.state = event.texts[3], .stage = event.texts[4], .sequence = event.numbers[2],
                       .digest = encoding::HexEncode(crypto::Sha256Sum(receiptBody)), .body = receiptBody};
    receipts.push_back(r);
    encoding::Bytes ack;
    wire::AppendBytesField(ack, 1, encoding::ToBytes(event.texts[1]));
    wire::AppendVarintField(ack, 2, r.sequence);
    wire::AppendStringField(ack, 3, r.digest);
    EXPECT_FALSE(script.Send(gamehost::ControlFrameModReceiptACK, std::move(ack)));
    return true;
  }

  // The instance in the last actual-state snapshot, once it reports the
  // state (the node sends one as each command completes, before its result).
  // Reads what the node sends until its connection ends with the killed
  // service: by then the command has no result (what: "install", "update").
  void ExpectNoResultBeforeTheKill(test::ScriptedControlServer& script, const std::string& command,
                                   std::string_view what) {
    const auto until = AnswerDeadline();
    while (!answers.results.contains(command) && !Overdue(until, "the end of the killed service's connection")) {
      auto frame = script.Next(std::chrono::seconds(60));
      if (!frame) break;
      answers.Record(*frame, road.hostKey);
    }
    EXPECT_FALSE(answers.results.contains(command)) << "the " << what << " concluded before its kill point\n"
                                                    << readFile(ProgramRoot() + "/logs/service.log");
    (void)script.socket().Close();
  }

  // Waits for the service killed with SIGKILL and forgets it.
  void ReapKilledService() {
    const std::optional<int> status = waitStatus(service.pid);
    ::close(service.out);
    service.pid = -1;
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "the service was not killed: " << *status;
  }

  // A node that never gets there (a start that failed) keeps sending its
  // heartbeats: the wait ends, failed, after two hang limits.
  ActualEntry UntilActual(test::ScriptedControlServer& script, std::string_view state) {
    const auto until = std::chrono::steady_clock::now() + 2 * kHangLimit;
    for (;;) {
      auto entry = actualEntry(lastActual, instance);
      if (entry && entry->state == state) return *entry;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the instance never reported " << state << "; last: " << (entry ? entry->state : "none") << "\n"
                      << readFile(ProgramRoot() + "/logs/service.log");
        return {};
      }
      if (!NextFrame(script)) return {};
    }
  }

  // The instance's folder, found by its install folder.
  std::string InstanceRoot() const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(
             ProgramRoot(), std::filesystem::directory_options::skip_permission_denied)) {
      if (e.is_directory() && e.path().filename() == instance && std::filesystem::is_directory(e.path() / "install")) {
        return e.path().string();
      }
    }
    return "";
  }

  // The console lines the node captured of the instance, newest page.
  std::vector<std::string> ConsoleLines() {
    std::vector<std::string> out;
    auto store = gamehost::console::NewStore(ProgramRoot() + "/gamehost/instance-console",
                                             {.clock = &SystemClockInstance()});
    if (!store) return {store.error().Message()};
    if (auto page = (*store)->Read(Background(), instance, "", gamehost::console::MaxPageBytes)) {
      for (const auto& e : page->Entries) out.push_back(e.Source + " " + e.Text);
    }
    return out;
  }
  bool EventuallyConsole(std::string_view text) {
    for (const auto until = std::chrono::steady_clock::now() + kHangLimit;;) {
      for (const std::string& line : ConsoleLines()) {
        if (line.find(text) != std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  // The fake game of the instance, as the node runs it.
  pid_t GamePID() const { return GamePIDAt("qb-fake-game"); }
  // The same for a game at another path below the install's game folder.
  pid_t GamePIDAt(std::string_view executable) const {
    std::optional<platform::ProcessFD> game = GameAt(executable);
    return game ? game->pid() : -1;
  }
  // The game held, so that it can be signalled; nothing unless exactly one
  // runs.
  std::optional<platform::ProcessFD> GameAt(std::string_view executable) const {
    std::vector<platform::ProcessFD> found = heldProcessesWith(instance + "/install/game/" + std::string(executable));
    std::erase_if(found, [](const platform::ProcessFD& p) {
      return readFile("/proc/" + std::to_string(p.pid()) + "/cmdline").find("--internal-game-console-v2") !=
             std::string::npos;
    });
    if (found.size() != 1) return std::nullopt;
    return std::move(found.front());
  }

  // Opens a control connection as a server does: the node's hello, the
  // welcome, then the desired state of the current revision.
  void Open(test::ScriptedControlServer& script, std::string connection, std::string state) {
    auto hello = script.Expect(gamehost::ControlFrameNodeHello);
    ASSERT_TRUE(hello) << hello.error().Message() << "\n" << readFile(ProgramRoot() + "/logs/service.log");
    ASSERT_FALSE(script.Welcome({.ConnectionID = std::move(connection), .CumulativeACKInterval = 1s}));
    ASSERT_NO_FATAL_FAILURE(Want(script, desiredRevision, std::move(state)));
  }

  // A stop of the instance that runs no game gives it its first actual
  // revision; the configuration is applied and the game installed.
  void InstallStopped(test::ScriptedControlServer& script) {
    Run(script, test::StopInstanceCommand("cmd-stop-0", instance, {}));
    Run(script, test::ApplyConfigCommand("cmd-apply", instance, 1, std::string(kSchemaRevision), {}));
    Run(script, test::InstallInstanceCommand("cmd-install", instance, 1, std::string(kSchemaRevision), {}));
    if (HasFailure()) return;
    EXPECT_GE(mirror->Requests().size(), 1u);
  }

  // Applies the configuration, installs the game and starts it at desired
  // revision 2; the instance's RUNNING entry.
  ActualEntry InstallAndStart(test::ScriptedControlServer& script) {
    InstallStopped(script);
    if (HasFailure()) return {};
    // The control server wants it running, and starts it.
    Want(script, 2, "RUNNING");
    Run(script, test::LifecycleCommand(1, "cmd-start", instance, {}));
    if (HasFailure()) return {};
    ActualEntry running = UntilActual(script, "RUNNING");
    EXPECT_EQ(running.populationRun.size(), 32u) << "the running instance reports its process";
    return running;
  }

  std::string instance;
  std::uint16_t gamePort = 0;
  // Leases of further ports a road's adapter declares.
  std::vector<test::DesiredPortLeaseDocument> extraLeases;
  std::string archive;
  crypto::Ed25519PrivateKey publisher = crypto::Ed25519PrivateKey::Generate().value();
  std::unique_ptr<test::HttpsServer> mirror;
  testutil::SignedManifest manifest;
  CommandAnswers answers;
  gamehost::ControlBytes lastActual;
  // Answers a heartbeat with an acknowledgement when the server has been
  // silent for a while, as a control server does: the node drops a session
  // whose server sends nothing for 90 s, which a long commit outlasts.
  void KeepAlive(test::ScriptedControlServer& script, const gamehost::ControlEnvelope& frame) {
    if (frame.Kind != gamehost::ControlFrameNodeHeartbeat) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastKeepAlive < std::chrono::seconds(30)) return;
    lastKeepAlive = now;
    EXPECT_FALSE(script.Acknowledge());
  }
  std::chrono::steady_clock::time_point lastKeepAlive = std::chrono::steady_clock::now();
  gamehost::ControlFrameKind lastKind{};
  // The payload of every frame the node sent, by kind, in order.
  std::map<gamehost::ControlFrameKind, std::vector<gamehost::ControlBytes>> framesOfKind;
  // The longest wait for the node's next frame: a road at scale, whose
  // commit writes tens of thousands of files, waits longer.
  std::chrono::milliseconds frameWait = std::chrono::seconds(60);
  // The longest wait for one answer of the node (a command's result, the
  // acknowledgement of a desired state), whatever else it sends meanwhile;
  // at least frameWait.
  std::chrono::milliseconds answerWait = 5 * kHangLimit;
  // The mod receipts the node delivered, in order.
  std::vector<DeliveredReceipt> receipts;
  modmanager::modwire::ChunkReceiver receiptChunks;
  std::uint64_t nextSequence = 1;
  std::uint64_t desiredRevision = 1;
  std::uint64_t actualRevision = 0;
  // The configuration revision the desired state names for the instance.
  std::uint64_t configRevision = 1;
  // The signed release the desired state names for the instance; none for a
  // game installed by its adapter's recipe.
  std::optional<test::InstallationTargetDocument> installationTarget;
  // The storage binding the desired state names for an instance on a
  // storage parent the desktop prepared; none in the managed root.
  std::optional<encoding::Bytes> storageBinding;
};

// Reads an install directory through the pipe as the desktop does. A read
// answers busy at once while the instance storage lock is held, and the
// node takes that lock for a moment whenever it resolves an instance's
// layout (for a command, a report, a running game's observation): on a
// loaded machine a read can land in that moment, and the desktop asks
// again. Asks for at most kHangLimit while the answer is that busy code.
inline Result<ipc::Envelope> ReadDirectory(test::IPCClient& client, const ipc::Envelope& request,
                                           std::string_view busy) {
  for (const auto until = std::chrono::steady_clock::now() + kHangLimit;;) {
    auto answered = client.Call(request);
    if (!answered || !answered->Error || answered->Error->Code != busy ||
        std::chrono::steady_clock::now() >= until) {
      return answered;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace qb::e2e
