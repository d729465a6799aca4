// A modded game updated through SteamCMD in the real executable, run under
// the service unit's restrictions: the instance's game is a Steam app
// installed by the fake SteamCMD, a signed mod plan commits a directory
// package into it (and with it the instance's local protection), and
// UPDATE_INSTANCE to the app's next build runs the fake SteamCMD again, into
// the stage the platform makes for the tool inside the instance's private
// game-update folder. The mods are carried into the new install, and the
// game starts with them.
//
// The same update is cut short by SIGKILL at each phase: while SteamCMD
// writes into the protected stage (the fake holds on a FIFO until the test
// has killed the service), and at the committed points after it, where a
// service built with test overrides kills itself
// (QUILLBROOK_TEST_DEPLOYMENT_KILL_AT). The restarted service settles the
// update by itself: the install is wholly the old build or wholly the new
// one, with the mods whole, and the command's result reaches the server
// once.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e/mod_apply_road.h"
#include "e2e/release_road.h"
#include "e2e/unit_restrictions.h"
#include "modmanager/hostcontrol/updates.h"

namespace qb::e2e {
namespace {

constexpr std::string_view kSteamReleaseB = "0190f5a2-4c1d-7b3e-8a9f-00000000f004";
constexpr std::string_view kSteamUpdateCommand = "0190f5a2-4c1d-7b3e-8a9f-0000000c0006";
constexpr std::string_view kKillAt = "QUILLBROOK_TEST_DEPLOYMENT_KILL_AT=";
// The row the test kills itself, while the fake SteamCMD is held.
constexpr std::string_view kHeldSteamCmd = "steamcmd";

// A build of the app as the fake SteamCMD installs it: the build, its
// depot's manifest and the version file beside the game.
struct SteamBuild {
  std::string build;
  std::string depotManifest;
  std::string version;
};
const SteamBuild kBuildA{"77", "55", "A"};
const SteamBuild kBuildB{"78", "56", "B"};

class SteamModUpdateRoad : public ModApplyRoadOn<SteamReleaseRoad> {
 protected:
  using Base = ModApplyRoadOn<SteamReleaseRoad>;

  void SetUp() override {
    // The fake game, where the tool account can read it for its copy.
    gameFiles = dir.File("steam-game");
    std::filesystem::create_directories(gameFiles);
    std::filesystem::copy_file(test::FakeGameExecutable(), gameFiles + "/qb-fake-game");
    std::filesystem::permissions(gameFiles + "/qb-fake-game", std::filesystem::perms(0755));
    test::OpenToTools(gameFiles);
    installationTarget = SteamTarget(kSteamRelease);
    Base::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(ServeSteamRelease(kSteamReleaseB, kSteamUpdateCommand, kBuildB.build,
                                              kBuildB.depotManifest, 10));
    // The service as its unit runs it.
    unit = ReadUnitRestrictions(ServiceUnitTemplate());
    ASSERT_TRUE(unit.Read) << ServiceUnitTemplate();
    wrapper = UnitWrapper(unit);
    extraEnvironment.insert(extraEnvironment.end(), unit.Environment.begin(), unit.Environment.end());
  }

  static test::InstallationTargetDocument SteamTarget(std::string_view release) {
    return {.GameReleaseID = std::string(release), .SourceRevision = kSourceRevision, .ProfileID = "steam_ubuntu"};
  }
  test::CommandDocument InstallCommand() const override {
    return test::InstallReleaseCommand(std::string(kSteamInstallCommand), instance, 1, std::string(kSchemaRevision),
                                       SteamTarget(kSteamRelease), {});
  }

  // What the fake SteamCMD installs of a build; with a FIFO it holds there
  // once the files are written.
  std::string Transcript(const SteamBuild& b, const std::string& hold = "") const {
    return R"j({"lines": )j" + std::string(kSteamAppInstalledLines) + R"j(,
      "copies": {"qb-fake-game": ")j" + gameFiles + R"j(/qb-fake-game"},
      "files": {"version.txt": ")j" + b.version + R"j("},
      "manifest": {"buildid": ")j" + b.build + R"j(", "depots": {"2394012": ")j" + b.depotManifest + R"j("}})j" +
           (hold.empty() ? "" : R"j(, "hold_fifo": ")j" + hold + "\"") + "}";
  }
  std::string SteamTranscript() const override { return Transcript(kBuildA); }
  void WriteTranscript(const std::string& text) {
    const std::string path = dir.File("steam-pub") + "/transcript.json";
    std::ofstream(path, std::ios::trunc) << text;
    std::filesystem::permissions(path, std::filesystem::perms(0644));
  }

  // Installs build A, applies the mod plan over it, and tells the server's
  // view of the instance; the install's files with the mods.
  std::map<std::string, std::string> InstallWithMods(test::ScriptedControlServer& script) {
    Install(script);
    if (HasFailure()) return {};
    const test::CommandResultDocument applied = Apply(script);
    EXPECT_EQ(applied.State, 1u) << (applied.Failure ? applied.Failure->Code : "") << "\n"
                                 << readFile(ProgramRoot() + "/logs/service.log");
    UntilReceipt(script, "SUCCEEDED");
    ServeGameUpdateProof();
    const std::map<std::string, std::string> installed = TreeDigests(InstanceRoot() + "/install");
    EXPECT_TRUE(installed.contains("./mods/pkg-1/a.dll")) << ::testing::PrintToString(installed);
    return installed;
  }

  // From now on the server proves that the set the apply committed (as its
  // terminal receipt reported it) may be carried to build B.
  void ServeGameUpdateProof() {
    auto it = std::find_if(receipts.rbegin(), receipts.rend(),
                           [](const DeliveredReceipt& r) { return r.state == "SUCCEEDED"; });
    ASSERT_NE(it, receipts.rend()) << "the apply reported no terminal receipt";
    auto body = json::Unmarshal<modmanager::journal::ReceiptBody>(it->body);
    ASSERT_TRUE(body && body->Actual) << it->body;
    road.server->Route(std::string(hc::kGameUpdateProofPath),
                       [this, t = target, set = *body->Actual](test::WebSocketSession& s) {
                         s.Respond(200, plan->GameUpdateProof(t, s.Body(), kBuildB.build, set),
                                   {{"Content-Type", "application/json"}});
                       });
  }

  // Sends the update to build B at the next desired revision.
  void SendUpdate(test::ScriptedControlServer& script) {
    installationTarget = SteamTarget(kSteamReleaseB);
    ASSERT_NO_FATAL_FAILURE(Want(script, desiredRevision + 1, "STOPPED"));
    Send(script, test::ReleaseUpdateCommand(std::string(kSteamUpdateCommand), instance, SteamTarget(kSteamReleaseB),
                                            false, {}));
  }

  // The install is wholly one build with the mods as they were committed:
  // the same files as before the update, the mods byte for byte, and the
  // game's files all of the build; the build it holds.
  std::string ExpectWhollyOneBuild(const std::map<std::string, std::string>& before) {
    const std::string root = InstanceRoot();
    const std::map<std::string, std::string> now = TreeDigests(root + "/install");
    std::set<std::string> names, namesBefore;
    for (const auto& [name, digest] : now) names.insert(name);
    for (const auto& [name, digest] : before) namesBefore.insert(name);
    EXPECT_EQ(names, namesBefore) << "files came or went beside the game and its mods";
    for (const auto& [name, digest] : before) {
      if (name.starts_with("./mods/")) EXPECT_EQ(now.contains(name) ? now.at(name) : "", digest) << name;
    }
    EXPECT_EQ(readFile(root + "/install/game/qb-fake-game"), readFile(test::FakeGameExecutable()));
    const std::string version = readFile(root + "/install/game/version.txt");
    const std::string manifest = readFile(root + "/install/game/steamapps/appmanifest_2394010.acf");
    const SteamBuild& b = version == kBuildB.version ? kBuildB : kBuildA;
    EXPECT_TRUE(version == kBuildA.version || version == kBuildB.version) << version;
    EXPECT_NE(manifest.find("\"buildid\"\t\t\"" + b.build + "\""), std::string::npos)
        << "the app manifest is of another build than the version file\n" << manifest;
    // Nothing of the update's stages stays behind.
    auto [rc, leftovers] = test::RunCommand("find '" + root + "' -name 'game-update-*' -o -name 'mod-tool-*' 2>&1");
    EXPECT_EQ(leftovers, "") << "stages of the update stayed";
    return version;
  }

  // Holds the service's SteamCMD run: opens the FIFO the fake waits on for
  // writing once the fake has it open; the descriptor, -1 when it never came.
  int WaitHeldSteamCmd(const std::string& fifo) {
    for (const auto until = std::chrono::steady_clock::now() + kHangLimit;
         std::chrono::steady_clock::now() < until;) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) return fd;
      if (errno != ENXIO) break;
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }


  std::string gameFiles;
  UnitRestrictions unit;
};

TEST_F(SteamModUpdateRoad, CarriesTheModsAcrossTheSteamCmdUpdateAndStartsTheGameWithThem) {
  std::unique_ptr<test::SharedSteamToolAccount> tool_account = SteamToolAccount();
  std::unique_ptr<test::IPCClient> client = StartWithRuntimeSettings();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(OpenMods(script, "conn-steam-mods"));
    const std::map<std::string, std::string> before = InstallWithMods(script);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(readFile(InstanceRoot() + "/install/game/version.txt"), kBuildA.version);

    WriteTranscript(Transcript(kBuildB));
    ASSERT_NO_FATAL_FAILURE(SendUpdate(script));
    while (!answers.results.contains(std::string(kSteamUpdateCommand))) {
      if (!NextFrame(script)) break;
    }
    ASSERT_TRUE(answers.results.contains(std::string(kSteamUpdateCommand)));
    const test::CommandResultDocument updated = answers.results[std::string(kSteamUpdateCommand)].front();
    ASSERT_EQ(updated.State, 1u) << (updated.Failure ? updated.Failure->Code : "") << "\n"
                                 << readFile(ProgramRoot() + "/logs/service.log");
    if (updated.ActualRevision != 0) actualRevision = updated.ActualRevision;
    EXPECT_EQ(ExpectWhollyOneBuild(before), kBuildB.version);
    ExpectConcluded(std::string(kSteamUpdateCommand), kSteamReleaseB);

    // The game starts on the new build with the mods in place.
    ASSERT_NO_FATAL_FAILURE(Want(script, desiredRevision + 1, "RUNNING"));
    Run(script, test::LifecycleCommand(1, "cmd-start", instance, {}));
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(UntilActual(script, "RUNNING").state, "RUNNING");
    EXPECT_GT(GamePID(), 0) << "the updated game is not running";
    const std::map<std::string, std::string> running = TreeDigests(InstanceRoot() + "/install");
    for (const auto& [name, digest] : before) {
      if (name.starts_with("./mods/")) EXPECT_EQ(running.contains(name) ? running.at(name) : "", digest) << name;
    }
    ASSERT_NO_FATAL_FAILURE(Want(script, desiredRevision + 1, "STOPPED"));
    Run(script, test::StopInstanceCommand("cmd-stop-end", instance, {}));
    (void)script.socket().Close();
  }
  road.server->Release(session);
  ResetAndStop(*client);
}

// A row: the phase and the point the service is killed at.
struct KillPoint {
  std::string_view phase;
  std::string_view point;
};
std::ostream& operator<<(std::ostream& out, const KillPoint& k) { return out << k.phase << " " << k.point; }

class SteamModUpdateCrashRoad : public SteamModUpdateRoad, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(SteamModUpdateCrashRoad, AKilledUpdateEndsOnTheOldBuildOrTheNewOneWithItsModsAndReportsOnce) {
  const KillPoint kill = GetParam();
  const bool held = kill.point == kHeldSteamCmd;
  const std::string command(kSteamUpdateCommand);
  std::unique_ptr<test::SharedSteamToolAccount> tool_account = SteamToolAccount();
  std::unique_ptr<test::IPCClient> client = StartWithRuntimeSettings();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  std::map<std::string, std::string> before;
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(OpenMods(script, "conn-first"));
    before = InstallWithMods(script);
    ASSERT_FALSE(HasFailure());
    (void)script.socket().Close();
  }
  road.server->Release(session);
  (void)client->Close();
  client.reset();
  ASSERT_NO_FATAL_FAILURE(StopService());

  // The update, by a service that dies at the row's point.
  const std::string fifo = dir.File("steam-pub") + "/hold.fifo";
  if (held) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
    WriteTranscript(Transcript(kBuildB, fifo));
  } else {
    WriteTranscript(Transcript(kBuildB));
    extraEnvironment.push_back(std::string(kKillAt) + std::string(kill.point));
  }
  road.server->ReleaseWaiting();
  ASSERT_NO_FATAL_FAILURE(StartService());
  client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Hello());
  session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server again";
  int hold = -1;
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(OpenMods(script, "conn-crash"));
    ASSERT_NO_FATAL_FAILURE(SendUpdate(script));
    if (held) {
      hold = WaitHeldSteamCmd(fifo);
      ASSERT_GE(hold, 0) << "SteamCMD never reached its hold\n" << readFile(ProgramRoot() + "/logs/service.log");
      ASSERT_EQ(::kill(service.pid, SIGKILL), 0);
    }
    // The connection ends with the killed service, before any result.
    ExpectNoResultBeforeTheKill(script, command, "update");
  }
  road.server->Release(session);
  (void)client->Close();
  client.reset();
  ASSERT_NO_FATAL_FAILURE(ReapKilledService());
  // The held run ends unfinished; the next one installs the build whole.
  WriteTranscript(Transcript(kBuildB));
  if (hold >= 0) ::close(hold);
  ASSERT_FALSE(HasFailure());

  // The next start is an ordinary one.
  std::erase_if(extraEnvironment, [](const std::string& e) { return e.starts_with(kKillAt); });
  road.server->ReleaseWaiting();
  ASSERT_NO_FATAL_FAILURE(StartService());
  session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the restarted node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(OpenMods(script, "conn-restarted"));
    // Nobody delivers the command again: the node settles it by itself.
    while (!answers.results.contains(command)) {
      if (!NextFrame(script)) break;
    }
    ASSERT_TRUE(answers.results.contains(command)) << readFile(ProgramRoot() + "/logs/service.log");
    const test::CommandResultDocument result = answers.results[command].front();
    if (result.ActualRevision != 0) actualRevision = result.ActualRevision;
    // A later command's whole round trip brings no second result.
    Run(script, test::StopInstanceCommand("cmd-stop-1", instance, {}));
    EXPECT_EQ(answers.results[command].size(), 1u);

    const std::string version = ExpectWhollyOneBuild(before);
    if (result.State == 1) {
      EXPECT_EQ(version, kBuildB.version);
      ExpectConcluded(command, kSteamReleaseB);
    } else {
      EXPECT_EQ(version, kBuildA.version) << "a failed update left the instance on the new build";
    }
    // Settled at every point, the update is finished, not given up.
    EXPECT_EQ(result.State, 1u) << (result.Failure ? result.Failure->Code : "") << "\n"
                                << readFile(ProgramRoot() + "/logs/service.log");
    (void)script.socket().Close();
  }
  road.server->Release(session);
  client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Hello());
  ResetAndStop(*client);
}

INSTANTIATE_TEST_SUITE_P(Phases, SteamModUpdateCrashRoad,
                         ::testing::Values(KillPoint{"acquire", kHeldSteamCmd},
                                           KillPoint{"acquired", "phase:VERIFYING"},
                                           KillPoint{"verified", "phase:ACTIVATING"},
                                           KillPoint{"activate", "step:STAGE_OLD_INSTALL"},
                                           KillPoint{"activate", "step:PLACE_PAYLOAD"},
                                           KillPoint{"activate", "step:MARK_ACTIVATED"},
                                           KillPoint{"protect", "step:APPLY_LAYOUT_ACL"},
                                           KillPoint{"configure", "step:RECORD_INSTALL_RECEIPT"}),
                         [](const ::testing::TestParamInfo<KillPoint>& info) {
                           std::string name(info.param.point);
                           std::erase_if(name, [](char c) { return c == ':' || c == '_'; });
                           return std::string(info.param.phase) + "_" + name;
                         });

}  // namespace
}  // namespace qb::e2e
