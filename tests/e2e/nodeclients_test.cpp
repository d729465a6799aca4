// The node's own clients of the game host service API in the real
// executable: the control server asks the bound node whether this PC can run
// a signed game release, and the node fetches the release and its source
// policy with its client certificate from the server's origin, verifies them
// against the distribution key of the trust manifest, probes the machine and
// answers; a second question of the same release is answered from the
// node's cache. The machine is seen through a fixed os-release of its own
// (an Ubuntu 24.04 host), so that the answer does not depend on the machine
// the test runs on.
#include <sched.h>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "e2e/service_roads.h"
#include "gamehost/adapter/distribution/distribution_test_util.h"
#include "gamehost/adapter/distribution/game_release.h"
#include "gamehost/adapter/distribution/source_policy.h"
#include "gamehost/protocol/environmentquery/environmentquery.h"

namespace qb::e2e {
namespace {

using namespace std::chrono_literals;
namespace dt = gamehost::distribution::testobjects;

constexpr std::string_view kReleaseID = "0190f5a2-4c1d-7b3e-8a9f-00000000e001";
constexpr std::string_view kSteamSourceID = "valheim_steam";
constexpr std::string_view kReleasePath = "/game-host/v1/distribution/v2/releases/0190f5a2-4c1d-7b3e-8a9f-00000000e001";
constexpr std::string_view kSourcePath = "/game-host/v1/distribution/v2/sources/valheim_steam/revisions/3";
constexpr std::uint64_t kAdapterRevision = 9;

// The eleven primitive names of a node whose signed distribution is ready.
const std::vector<std::string> kPrimitives = {"ARCHIVE_V1",      "CONFIG_RENDER_V1", "CONFIG_RENDER_V2",
                                              "DISTRIBUTION_V1", "DISTRIBUTION_V2",  "HEALTH_QUERY_V1",
                                              "MOD_V1",          "PLAYER_ACTION_V1", "PROCESS_V1",
                                              "PROCESS_V2",      "SAVE_V1"};

struct Dependency {
  std::string id;
  bool satisfied = false;
  std::string version;
  std::string reason;
  bool operator==(const Dependency&) const = default;
};

// The reply (kind 28) as the control server reads it.
struct Reply {
  std::string requestID, status, rootPath;
  std::uint64_t observedAt = 0;
  std::string factsSHA256;
  std::vector<Dependency> dependencies;
  std::string osFamily, osRelease, architecture;
};

Reply decodeReply(const gamehost::ControlBytes& payload) {
  Reply out;
  wire::FieldIterator it{encoding::ByteView(payload)};
  for (;;) {
    auto f = it.Next();
    EXPECT_TRUE(f) << (f ? "" : f.error().Message());
    if (!f || !*f) break;
    const encoding::Bytes bytes((*f)->bytes.begin(), (*f)->bytes.end());
    switch ((*f)->number) {
      case 1: out.requestID = std::string(encoding::AsText(bytes)); break;
      case 2: out.status = std::string(encoding::AsText(bytes)); break;
      case 3: out.observedAt = (*f)->value; break;
      case 4: out.factsSHA256 = encoding::HexEncode(bytes); break;
      case 5: {
        wireFields d = decodeFields(bytes);
        out.dependencies.push_back({d.texts[1], d.numbers[2] == 1, d.texts[3], d.texts[4]});
        break;
      }
      case 6: {
        wireFields p = decodeFields(bytes);
        out.osFamily = p.texts[1];
        out.osRelease = p.texts[2];
        out.architecture = p.texts[3];
        break;
      }
      case 8: out.rootPath = std::string(encoding::AsText(bytes)); break;
      default: break;
    }
  }
  return out;
}

// The facts digest as the control server recomputes it: the domain tag,
// the request's adapter revision and release, every dependency in order and
// the platform.
std::string factsDigest(std::uint64_t adapter, std::string_view release, const std::vector<Dependency>& deps,
                        std::string_view family, std::string_view os_release, std::string_view arch) {
  std::string text = "quillbrook/gamehost/environment-facts/v1\n";
  text += "adapter=" + std::to_string(adapter) + "\nrelease=" + std::string(release) + "\n";
  for (const Dependency& d : deps) {
    text += "dep=" + d.id + std::string(1, '\0') + "satisfied=" + (d.satisfied ? "true" : "false") +
            std::string(1, '\0') + "version=" + d.version + std::string(1, '\0') + "reason=" + d.reason + "\n";
  }
  text += "platform=" + std::string(family) + std::string(1, '\0') + std::string(os_release) + std::string(1, '\0') +
          std::string(arch) + "\n";
  return encoding::HexEncode(crypto::Sha256Sum(text));
}

class NodeClients : public GameHostRoad {
 protected:
  void SetUp() override {
    GameHostRoad::SetUp();
    if (IsSkipped()) return;
    std::ofstream(dir.File("os-release")) << "ID=ubuntu\nVERSION_ID=\"24.04\"\nPRETTY_NAME=\"Ubuntu 24.04 LTS\"\n";
    overlays.push_back({dir.File("os-release"), "/etc/os-release"});
    ServeRelease();
  }

  // The signed release of a Linux SteamCMD game and its source policy, which
  // declares the os-release facts as a system dependency of that platform
  // (and a Windows runtime that does not concern it).
  void ServeRelease() {
    const dt::TestObject osRelease{{{"dependency_id", dt::q("os-release")},
                                    {"kind", dt::q("SYSTEM")},
                                    {"detector", dt::q("LINUX_OS_RELEASE")},
                                    {"official_help_url", dt::q("https://help.example.com/os")},
                                    {"platforms", dt::arr({dt::q("ubuntu-amd64")})}}};
    const dt::TestObject policy =
        dt::steamPolicy()
            .with("source_id", dt::q(kSteamSourceID))
            .with("revision", "3")
            .with("platform_ids", dt::arr({dt::q("ubuntu-amd64")}))
            .with("provider_config", dt::steamProvider().with("target_os", dt::q("linux")).body())
            .with("dependency_policy", dt::arr({osRelease.body(), dt::systemDependency().body()}))
            .with("compatibility_policy",
                  dt::compatibility("[]").with("supported_platform_ids", dt::arr({dt::q("ubuntu-amd64")})).body())
            .with("issued_at", dt::stamp(road.now - 1h))
            .with("signing_key_id", dt::q("distribution-1"));
    auto depot = [](std::string id, std::string manifest) {
      return "{\"depot_id\":" + dt::q(id) + ",\"manifest_id\":" + dt::q(manifest) + "}";
    };
    const std::string depots = dt::arr({depot("2394012", "55")});
    const dt::TestObject identity{{{"identity_type", dt::q("STEAM_APP_BUILD")},
                                   {"app_id", dt::q("2394010")},
                                   {"branch", dt::q("public")},
                                   {"target_os", dt::q("linux")},
                                   {"build_id", dt::q("77")},
                                   {"depots", depots}}};
    const dt::TestObject payload{{{"payload_type", dt::q("STEAM_APP_INFO")},
                                  {"app_id", dt::q("2394010")},
                                  {"branch", dt::q("public")},
                                  {"build_id", dt::q("77")},
                                  {"app_info_sha256", dt::hex64('c')},
                                  {"depot_manifests", depots}}};
    const dt::TestObject budget{{{"installed_bytes", "1000"},
                                 {"runtime_copy_bytes", "0"},
                                 {"temporary_peak_bytes", "0"},
                                 {"protected_data_reserve_bytes", "0"}}};
    const dt::TestObject release{{
        {"release_id", dt::q(kReleaseID)},
        {"game_id", dt::q("valheim")},
        {"source_id", dt::q(kSteamSourceID)},
        {"source_revision", "3"},
        {"platform_id", dt::q("ubuntu-amd64")},
        {"upstream_version", dt::q("0.217.46")},
        {"upstream_identity", identity.body()},
        {"release_sequence", "7"},
        {"upstream_published_at", dt::stamp(road.now - 24h)},
        {"observed_at", dt::stamp(road.now - 1min)},
        {"provider_payload", payload.body()},
        {"runtime_packages", "[]"},
        {"size_budget", budget.body()},
        {"compatibility_profile_id", dt::q("valheim-linux")},
        {"license_revision", dt::hex64('9')},
        {"signing_key_id", dt::q("distribution-1")},
    }};
    const std::string releaseWire = release.wire(road.signers.at("distribution"), "quillbrook/game-release/v1");
    const std::string policyWire = policy.wire(road.signers.at("distribution"), dt::kPolicyTag);
    // What the server serves must itself verify, or the node's answer would
    // say nothing about the node.
    dt::MapKeyring keyring;
    keyring.Add("distribution-1", road.signers.at("distribution"));
    auto verifiedRelease = gamehost::distribution::VerifyGameRelease(releaseWire, &keyring, road.now);
    ASSERT_TRUE(verifiedRelease) << verifiedRelease.error().Message();
    auto verifiedPolicy = gamehost::distribution::VerifySourcePolicy(policyWire, &keyring, road.now);
    ASSERT_TRUE(verifiedPolicy) << verifiedPolicy.error().Message();
    for (const auto& [path, body] : {std::pair{std::string(kReleasePath), releaseWire},
                                     std::pair{std::string(kSourcePath), policyWire}}) {
      road.server->Route(path, [body](test::WebSocketSession& s) {
        s.Respond(200, body, {{"Content-Type", "application/json"}});
      });
    }
  }

  // Asks the node about the release with a new request; its reply.
  Reply Ask(test::ScriptedControlServer& script, CommandAnswers& answers, std::string request_id) {
    gamehost::environmentquery::Request request{.RequestID = std::move(request_id),
                                                .Deadline = road.now + 9s,
                                                .AdapterRevision = kAdapterRevision,
                                                .GameReleaseID = std::string(kReleaseID)};
    auto payload = gamehost::environmentquery::MarshalRequest(request);
    EXPECT_TRUE(payload) << payload.error().Message();
    if (!payload) return {};
    EXPECT_FALSE(script.Send(gamehost::ControlFrameGameEnvironmentRequest, *payload));
    for (;;) {
      auto frame = script.Next();
      EXPECT_TRUE(frame) << (frame ? "" : frame.error().Message()) << "\n"
                         << readFile(ProgramRoot() + "/logs/service.log");
      if (!frame) return {};
      if (frame->Kind == gamehost::ControlFrameGameEnvironmentResponse) return decodeReply(frame->Payload);
      answers.Record(*frame, road.hostKey);
    }
  }
};

TEST_F(NodeClients, AnswersAnEnvironmentQueryFromTheSignedReleaseItFetchedWithItsClientCertificate) {
  // The service is started on one processor of the machine: its heartbeat
  // counts the processors it may use, not the machine's.
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // A variable libcurl would write every TLS session's keys to: the service
  // takes it out of its environment before any connection.
  const std::string keyLog = ProgramRoot() + ".tls-keys";
  extraEnvironment.push_back("SSLKEYLOGFILE=" + keyLog);
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled the control server";
  test::ScriptedControlServer script = road.Script(*session);
  CommandAnswers answers;
  auto hello = script.Expect(gamehost::ControlFrameNodeHello);
  ASSERT_TRUE(hello) << hello.error().Message();
  ASSERT_FALSE(script.Welcome({.ConnectionID = "conn-env",
                               .EnabledCapabilities = {"GAME_ENVIRONMENT_QUERY_V1", "GAME_ENVIRONMENT_STORAGE_V1"},
                               .CumulativeACKInterval = 1s}));
  ASSERT_FALSE(script.Send(gamehost::ControlFrameDesiredStateSnapshot, road.DesiredState()));
  ASSERT_NO_FATAL_FAILURE(answers.Until(script, gamehost::ControlFrameCumulativeAcknowledgement, road.hostKey));

  const std::string first = "01890a5d-ac96-774b-bcce-b302099ae001";
  Reply reply = Ask(script, answers, first);
  ASSERT_FALSE(HasFailure());
  // Every primitive of a node with signed distribution, the operating
  // system's ABI and the os-release facts the policy asks for, and room for
  // the release, in the order of their identifiers.
  std::vector<Dependency> expected;
  for (const std::string& name : kPrimitives) expected.push_back({"CAPABILITY:" + name, true, "", ""});
  expected.push_back({"DISK_SPACE", true, "", ""});
  expected.push_back({"OS_ABI", true, "24.04", ""});
  expected.push_back({"os-release", true, "24.04", ""});
  EXPECT_EQ(reply.requestID, first);
  EXPECT_EQ(reply.status, "READY");
  EXPECT_EQ(reply.dependencies, expected);
  EXPECT_EQ(reply.osFamily, "UBUNTU");
  EXPECT_EQ(reply.osRelease, "24.04");
  EXPECT_EQ(reply.architecture, "AMD64");
  EXPECT_EQ(reply.factsSHA256, factsDigest(kAdapterRevision, kReleaseID, expected, "UBUNTU", "24.04", "AMD64"));
  EXPECT_GT(reply.observedAt, 0u);
  EXPECT_TRUE(reply.rootPath.starts_with(ProgramRoot())) << reply.rootPath;
  EXPECT_EQ(road.server->Requests(std::string(kReleasePath)), 1);
  EXPECT_EQ(road.server->Requests(std::string(kSourcePath)), 1);

  // The same release again: the same facts, and nothing fetched anew.
  const std::string second = "01890a5d-ac96-774b-bcce-b302099ae002";
  Reply again = Ask(script, answers, second);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(again.requestID, second);
  EXPECT_EQ(again.status, "READY");
  EXPECT_EQ(again.factsSHA256, reply.factsSHA256);
  EXPECT_EQ(road.server->Requests(std::string(kReleasePath)), 1);
  EXPECT_EQ(road.server->Requests(std::string(kSourcePath)), 1);
  // Every fetch was a mutually authenticated one, and no session's keys
  // were written out.
  EXPECT_EQ(road.server->TlsFailures(), 0);
  EXPECT_FALSE(std::filesystem::exists(keyLog)) << "TLS keys logged in the clear to " << keyLog;

  // The heartbeat's resources (field 3) count one logical processor
  // (field 4).
  ASSERT_NO_FATAL_FAILURE(answers.Until(script, gamehost::ControlFrameNodeHeartbeat, road.hostKey));
  wireFields heartbeat = decodeFields(answers.lastHeartbeat);
  EXPECT_EQ(decodeFields(encoding::ToBytes(heartbeat.texts[3])).numbers[4], 1u);

  road.server->Release(session);
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
