// A signed mod plan applied through the real service: the scripted control
// server sends APPLY_MOD_PLAN for an installed, stopped instance of the fake
// game; the node asks the server's host-control API for the command's
// authority and its signed materials, verifies them against the host trust
// snapshot of its runtime settings, resolves the package's release at the
// loopback release source, downloads the artifact through the downloader
// over the instance's private cache folder (the release route keeps no
// copy there), prepares the directory family, commits, and reports the
// operation's receipt and the command's result. A tampered artifact is
// refused before any byte reaches the install.
#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "e2e/start_road.h"
#include "modmanager/hostcontrol/client.h"
#include "modmanager/wire/binding.h"
#include "modmanager/wire/chunks.h"
#include "modmanager/wire/commands.h"
#include "support/modplan/signed_release_plan.h"
#include "support/release_source.h"

namespace qb::e2e {
namespace {

namespace hc = ::qb::modmanager::hostcontrol;
namespace mw = ::qb::modmanager::wire;

constexpr std::string_view kPrincipal = "0190f5a2-4c1d-7b3e-8a9f-00000000e001";
constexpr std::string_view kApply = "0190f5a2-4c1d-7b3e-8a9f-00000000c101";
constexpr std::string_view kOperation = "0190f5a2-4c1d-7b3e-8a9f-00000000d101";
constexpr std::uint32_t kMinor = 32;

class ModApplyRoad : public StartRoad {
 protected:
  void SetUp() override {
    StartRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The mod: two plugin files below "package/plugins", zipped by the zip
    // tool.
    const std::string src = dir.File("mod-src");
    WriteTestFile(src + "/package/plugins/a.dll", "alpha plugin");
    WriteTestFile(src + "/package/plugins/sub/b.dll", "beta plugin!");
    auto [rc, out] = test::RunCommand("cd '" + src + "' && zip -qr '" + dir.File("pkg.zip") + "' package 2>&1");
    ASSERT_EQ(rc, 0) << out;
    asset = {.Repository = "quill/mod", .Tag = "v1", .Name = "pkg.zip", .ReleaseID = 11, .AssetID = 22,
             .Content = readFile(dir.File("pkg.zip"))};
    releases = std::make_unique<test::ReleaseSource>(releaseCA);
    releases->Add(asset);
    std::ofstream(dir.File("mod-source-root.pem")) << releaseCA.cert_pem();
    std::string hosts;
    for (const auto& [host, port] : releases->Hosts()) {
      hosts += (hosts.empty() ? "" : ",") + host + "=" + std::to_string(port);
    }
    extraEnvironment.push_back("QUILLBROOK_TEST_MOD_SOURCE_ROOT_CA=" + dir.File("mod-source-root.pem"));
    extraEnvironment.push_back("QUILLBROOK_TEST_MOD_SOURCE_HOSTS=" + hosts);
    plan = std::make_unique<test::SignedReleasePlan>(asset, Time(std::chrono::system_clock::now()));
  }

  // Starts the service once so that it lays out the mod state folder, puts
  // the runtime settings there, and starts it again bound to the road.
  std::unique_ptr<test::IPCClient> StartWithRuntimeSettings() {
    StartService();
    if (HasFatalFailure()) return nullptr;
    StopService();
    const std::string state = ManagedRoot() + "/state/modmanager";
    EXPECT_TRUE(std::filesystem::is_directory(state)) << "the service made no mod state folder";
    plan->WriteRuntimeSettings(state);
    return StartBound();
  }

  // The control connection as this road's server opens it: mod management
  // and directory packages enabled at minor 32, then the desired state.
  void OpenMods(test::ScriptedControlServer& script, std::string connection) {
    auto hello = script.Expect(gamehost::ControlFrameNodeHello);
    ASSERT_TRUE(hello) << hello.error().Message() << "\n" << readFile(ProgramRoot() + "/logs/service.log");
    ASSERT_FALSE(script.Welcome({.Minor = kMinor,
                                 .ConnectionID = std::move(connection),
                                 .EnabledCapabilities = {"MOD_FAMILY_DIRECTORY_PACKAGE_V1", "MOD_MANAGEMENT_V1"},
                                 .CumulativeACKInterval = 1s}));
    ASSERT_NO_FATAL_FAILURE(Want(script, desiredRevision, "STOPPED"));
  }

  // The apply command of the signed plan, its authority (with and without
  // the materials) served by the control server's host-control API from
  // now on; sent at the next sequence.
  test::CommandDocument SendApply(test::ScriptedControlServer& script) {
    target = {.HostID = std::string(ControlRoad::kHostID), .InstanceID = instance, .CommandID = std::string(kApply),
              .OperationID = std::string(kOperation), .AccountID = std::string(kPrincipal),
              .CommandSequence = nextSequence, .DesiredRevision = desiredRevision, .ConfigRevision = 1};
    mw::Command command = plan->Command(target);
    mw::Features features;
    features.Management = true;
    features.Families = {"DIRECTORY_PACKAGE_V1"};
    auto encoded = mw::EncodeCommand(command, features, kMinor);
    EXPECT_TRUE(encoded) << (encoded ? "" : encoded.error().Message());
    test::CommandDocument apply{.ID = std::string(kApply), .Type = 22, .TargetID = instance,
                                .DeclaredMinor = kMinor, .PayloadField = 30};
    if (!encoded) return apply;
    apply.Payload.assign(encoded->Bytes.begin(), encoded->Bytes.end());
    const std::string path = std::string(hc::kModCommandsPath) + std::string(kApply);
    for (bool materials : {false, true}) {
      const std::string answer = plan->Authority(target, encoding::ByteView(apply.Payload), materials);
      road.server->Route(path + (materials ? "/materials" : ""), [answer](test::WebSocketSession& s) {
        s.Respond(200, answer, {{"Content-Type", "application/json"}});
      });
    }
    Send(script, apply);
    return apply;
  }

  // Reads until the command's result; the first one.
  test::CommandResultDocument UntilResult(test::ScriptedControlServer& script, const std::string& command) {
    while (!answers.results.contains(command)) {
      if (!NextFrame(script)) return {};
    }
    return answers.results[command].front();
  }

  // Reads until the node delivered a receipt in the state (the terminal
  // receipt may follow the command's result).
  void UntilReceipt(test::ScriptedControlServer& script, std::string_view state) {
    while (std::none_of(receipts.begin(), receipts.end(), [&](const DeliveredReceipt& r) { return r.state == state; })) {
      if (!NextFrame(script)) return;
    }
  }

  test::CommandResultDocument Apply(test::ScriptedControlServer& script) {
    return UntilResult(script, SendApply(script).ID);
  }

  // Installs the fake game (the instance stays stopped).
  void Install(test::ScriptedControlServer& script) {
    Run(script, test::StopInstanceCommand("cmd-stop-0", instance, {}));
    Run(script, test::ApplyConfigCommand("cmd-apply", instance, 1, std::string(kSchemaRevision), {}));
    Run(script, test::InstallInstanceCommand("cmd-install", instance, 1, std::string(kSchemaRevision), {}));
  }

  // The instance's install folder: the one whose game/qb-fake-game the
  // install placed.
  std::filesystem::path InstallDir() const {
    auto [rc, out] = test::RunCommand("find '" + ManagedRoot() + "' -path '*" + instance +
                                      "*/game/qb-fake-game' -type f -print -quit");
    EXPECT_EQ(rc, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_FALSE(out.empty()) << "the fake game was not installed";
    return std::filesystem::path(out).parent_path().parent_path();
  }

  test::TestCA releaseCA{"Release CA"};
  std::unique_ptr<test::ReleaseSource> releases;
  test::ReleaseAsset asset;
  std::unique_ptr<test::SignedReleasePlan> plan;
  test::ModPlanTarget target;
};

TEST_F(ModApplyRoad, FetchesTheReleaseCommitsItsFilesAndReportsTheReceipt) {
  std::unique_ptr<test::IPCClient> client = StartWithRuntimeSettings();
  ASSERT_TRUE(client);
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  test::CommandResultDocument result;
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenMods(script, "conn-mods"));
    ASSERT_NO_FATAL_FAILURE(Install(script));
    result = Apply(script);
    UntilReceipt(script, "SUCCEEDED");
    (void)script.socket().Close();
  }
  road.server->Release(connection);

  EXPECT_EQ(result.State, 1u) << (result.Failure ? result.Failure->Code : "") << "\n"
                              << readFile(ProgramRoot() + "/logs/service.log");
  EXPECT_FALSE(result.Failure);
  // The operation's terminal receipt reached the server, and the command's
  // result names it by its digest.
  ASSERT_FALSE(receipts.empty());
  EXPECT_EQ(receipts.front().stage.empty(), false) << "progress receipts carry their stage";
  EXPECT_EQ(receipts.back().state, "SUCCEEDED");
  EXPECT_EQ(encoding::HexEncode(result.TerminalStateSHA256), receipts.back().digest);
  // The authority was asked, and once for the materials.
  const std::string path = std::string(hc::kModCommandsPath) + std::string(kApply);
  EXPECT_GE(road.server->Requests(path), 1);
  EXPECT_GE(road.server->Requests(path + "/materials"), 1);

  // The package's files, byte for byte as the artifact holds them, beside
  // the game; the artifact was fetched once.
  const std::map<std::string, std::string> installed = TreeDigests(InstallDir());
  EXPECT_EQ(installed.at("./mods/pkg-1/a.dll"), encoding::HexEncode(crypto::Sha256Sum(std::string("alpha plugin"))));
  EXPECT_EQ(installed.at("./mods/pkg-1/sub/b.dll"),
            encoding::HexEncode(crypto::Sha256Sum(std::string("beta plugin!"))));
  EXPECT_TRUE(installed.contains("./game/qb-fake-game"));
  EXPECT_EQ(releases->ArtifactRequests(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(InstallDir().parent_path() / "modmanager" / "cache"));
  ResetAndStop(*client);
}

TEST_F(ModApplyRoad, ATamperedArtifactIsRefusedBeforeAnyByteReachesTheInstall) {
  std::unique_ptr<test::IPCClient> client = StartWithRuntimeSettings();
  ASSERT_TRUE(client);
  releases->SetArtifactMode(test::ArtifactMode::kTampered);
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  std::map<std::string, std::string> before;
  test::CommandResultDocument result;
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenMods(script, "conn-mods"));
    ASSERT_NO_FATAL_FAILURE(Install(script));
    before = TreeDigests(InstallDir());
    result = Apply(script);
    (void)script.socket().Close();
  }
  road.server->Release(connection);

  EXPECT_EQ(result.State, 3u);
  ASSERT_TRUE(result.Failure);
  EXPECT_EQ(result.Failure->Code, "MOD_FILE_CONFLICT") << readFile(ProgramRoot() + "/logs/service.log");
  EXPECT_GE(releases->ArtifactRequests(), 1u);
  EXPECT_EQ(TreeDigests(InstallDir()), before) << "nothing of the tampered artifact reached the install";
  ResetAndStop(*client);
}

// The service dies (SIGKILL) while the artifact of an admitted apply is in
// flight; started again, it settles the operation it left open, leaves the
// install as it was, and reports the command once.
TEST_F(ModApplyRoad, AServiceKilledDuringTheApplySettlesTheOperationAndReportsItOnce) {
  std::unique_ptr<test::IPCClient> client = StartWithRuntimeSettings();
  ASSERT_TRUE(client);
  releases->SetArtifactMode(test::ArtifactMode::kStall);
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  std::map<std::string, std::string> before;
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenMods(script, "conn-1"));
    ASSERT_NO_FATAL_FAILURE(Install(script));
    before = TreeDigests(InstallDir());
    SendApply(script);
    for (const auto until = std::chrono::steady_clock::now() + kHangLimit; releases->ArtifactRequests() == 0;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until)
          << "the artifact was never asked for\n" << readFile(ProgramRoot() + "/logs/service.log");
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(::kill(service.pid, SIGKILL), 0);
    (void)waitExit(service.pid);
    service.pid = -1;
    (void)script.socket().Close();
  }
  road.server->Release(connection);
  ASSERT_FALSE(answers.results.contains(std::string(kApply))) << "the apply ended before the kill";

  releases->SetArtifactMode(test::ArtifactMode::kServe);
  ASSERT_NO_FATAL_FAILURE(StartService());
  connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the restarted node never dialled its control server";
  test::CommandResultDocument result;
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenMods(script, "conn-2"));
    result = UntilResult(script, std::string(kApply));
    // The settled operation's receipt is replayed; whatever else the
    // connection carries, the result is not repeated.
    UntilReceipt(script, "FAILED_UNCHANGED");
    ASSERT_FALSE(script.Acknowledge());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(NextFrame(script));
    (void)script.socket().Close();
  }
  road.server->Release(connection);

  ASSERT_EQ(answers.results[std::string(kApply)].size(), 1u);
  // Nothing was committed before the kill: the operation ends unchanged.
  EXPECT_EQ(result.State, 3u);
  ASSERT_TRUE(result.Failure);
  EXPECT_EQ(result.Failure->Code, "MOD_WRITE_FAILED");
  EXPECT_EQ(TreeDigests(InstallDir()), before) << "the install is as it was before the apply";
  ASSERT_FALSE(receipts.empty());
  EXPECT_EQ(receipts.back().state, "FAILED_UNCHANGED");
  EXPECT_EQ(encoding::HexEncode(result.TerminalStateSHA256), receipts.back().digest);
  EXPECT_EQ(std::count_if(receipts.begin(), receipts.end(),
                          [](const DeliveredReceipt& r) { return r.state == "FAILED_UNCHANGED"; }),
            1)
      << "the settled operation is reported once";

  client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Hello());
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
