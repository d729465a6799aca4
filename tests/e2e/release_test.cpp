// Signed game releases through the real executable: the control server
// signs a release of the fake game (its ZIP on an HTTPS mirror of the road's
// CA, which a test build trusts through its artifact root setting), the
// release's source policy and its authorization, and sends INSTALL with the
// release as the instance's installation target. The node fetches the facts
// with its client certificate, downloads and verifies the archive, unpacks
// and activates it, and the game starts with its rendered configuration and
// passes its health checks. UPDATE_INSTANCE to a newer signed release stops
// the game, deploys the new files and starts and health-checks it again;
// UPDATE_INSTANCE back to the first release restores its files. ROLLBACK,
// which undoes an adapter-recipe update, finds no checkpoint after release
// deployments and changes nothing.
#include "e2e/release_road.h"

namespace qb::e2e {
namespace {

TEST_F(ReleaseRoad, InstallsUpdatesAndReturnsToASignedReleaseOverTheMirror) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    installationTarget = Target(kReleaseA);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-release", "STOPPED"));
    Run(script, test::StopInstanceCommand("cmd-stop-0", instance, {}));
    Run(script, test::ApplyConfigCommand("cmd-apply", instance, 1, std::string(kSchemaRevision), {}));
    const test::CommandResultDocument installed = Run(
        script, test::InstallReleaseCommand(std::string(kInstallCommand), instance, 1, std::string(kSchemaRevision), Target(kReleaseA), {}));
    ASSERT_FALSE(HasFailure());
    // The node accepted the command before it worked on it, and its result
    // names the desired revision it installed at.
    EXPECT_EQ(answers.receipts[std::string(kInstallCommand)].size(), 1u);
    EXPECT_EQ(installed.ActualRevision, desiredRevision);
    const std::string root = InstanceRoot();
    ASSERT_FALSE(root.empty()) << "no folder of " << instance;
    ExpectInstalled(root, "server-a.zip");
    ExpectConcluded(std::string(kInstallCommand), kReleaseA);
    ExpectReceiptReported(std::string(kInstallCommand), kReleaseA, kProfile, {});
    {
      sync::MutexLock lock(mu);
      EXPECT_GE(downloads, 1);
    }

    // Started, the game renders its configuration and passes its checks.
    Want(script, 2, "RUNNING");
    Run(script, test::LifecycleCommand(1, "cmd-start", instance, {}));
    EXPECT_EQ(UntilActual(script, "RUNNING").populationRun.size(), 32u);
    const pid_t first = GamePID();
    EXPECT_GT(first, 0);
    // The adapter's INI profile: the default name and the leased game port.
    const std::string config = readFile(root + "/config/server.cfg");
    EXPECT_NE(config.find("Valheim"), std::string::npos) << config;
    EXPECT_NE(config.find(std::to_string(gamePort)), std::string::npos) << config;
    std::filesystem::create_directories(root + "/install/worlds");
    std::ofstream(root + "/install/worlds/world.fwl") << "the friends' world";

    // The newer release replaces the running game's files and starts it again.
    installationTarget = Target(kReleaseB);
    Want(script, 3, "RUNNING");
    Run(script, test::ReleaseUpdateCommand(std::string(kUpdateToBCommand), instance, Target(kReleaseB), true, {}));
    ASSERT_FALSE(HasFailure());
    ExpectInstalled(root, "server-b.zip");
    ExpectConcluded(std::string(kUpdateToBCommand), kReleaseB);
    ExpectReceiptReported(std::string(kUpdateToBCommand), kReleaseB, kProfile, {});
    const pid_t second = GamePID();
    EXPECT_GT(second, 0) << "the updated game is not running";
    EXPECT_NE(second, first);
    EXPECT_EQ(readFile(root + "/install/worlds/world.fwl"), "the friends' world");

    // An update the signed state does not name is refused and changes nothing.
    const test::CommandResultDocument drifted =
        RunToResult(script, test::ReleaseUpdateCommand(std::string(kDriftCommand), instance, Target(kReleaseA), true, {}));
    EXPECT_EQ(drifted.Failure ? drifted.Failure->Code : "", "INSTALL_TARGET_DRIFTED");
    EXPECT_EQ(GamePID(), second);

    // Back to the first release, signed again by the server.
    installationTarget = Target(kReleaseA);
    Want(script, 4, "RUNNING");
    Run(script, test::ReleaseUpdateCommand(std::string(kUpdateToACommand), instance, Target(kReleaseA), true, {}));
    ASSERT_FALSE(HasFailure());
    ExpectInstalled(root, "server-a.zip");
    ExpectConcluded(std::string(kUpdateToACommand), kReleaseA);
    ExpectReceiptReported(std::string(kUpdateToACommand), kReleaseA, kProfile, {});
    EXPECT_GT(GamePID(), 0);
    EXPECT_EQ(readFile(root + "/install/worlds/world.fwl"), "the friends' world");

    // ROLLBACK undoes adapter-recipe updates only: after release
    // deployments there is no checkpoint, and the stopped game stays as is.
    Want(script, 5, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop", instance, {}));
    EXPECT_EQ(GamePID(), -1);
    const test::CommandResultDocument rollback =
        RunToResult(script, test::CommandDocument{.ID = "cmd-rollback", .Type = 19, .TargetID = instance});
    EXPECT_EQ(rollback.State, 3u);
    EXPECT_EQ(rollback.Failure ? rollback.Failure->Code : "", "ROLLBACK_CHECKPOINT_UNAVAILABLE");
    ExpectInstalled(root, "server-a.zip");
    // Nothing of the three deployments stays beside the instance.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root + "/tmp")) {
      const std::string path = e.path().string();
      EXPECT_TRUE(path.find(kReleaseA) == std::string::npos && path.find(kReleaseB) == std::string::npos) << path;
    }
    (void)script.socket().Close();
  }
  road.server->Release(session);
  ResetAndStop(*client);
}

TEST_F(SteamReleaseRoad, InstallsASignedReleaseThroughSteamCmd) {
  std::unique_ptr<test::SharedSteamToolAccount> tool_account = SteamToolAccount();
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(InstallSteamRelease(script, "conn-steam"));
    ASSERT_FALSE(HasFailure());
    const std::string root = InstanceRoot();
    ASSERT_FALSE(root.empty()) << "no folder of " << instance;
    // What the fake SteamCMD wrote is the install, as it wrote it.
    EXPECT_EQ(readFile(root + "/install/game/qb-fake-game"), "#!/bin/sh\nexec sleep 1000\n");
    EXPECT_EQ(readFile(root + "/install/game/version.txt"), "0.217.46");
    // ... but no longer as the tool account's: the service owns every entry
    // of the install, and the tool account is named in no access list, so
    // mods can be applied over it and no later tool run can change it.
    {
      auto [rc, strangers] = test::RunCommand("find '" + root + "/install' ! -uid 0 -printf '%u %p\\n' 2>&1");
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(strangers, "");
      auto tool = gamehost::hostplatform::CurrentForLocalDesktopWithConsoleHelper(ServiceExecutable(), SystemClockInstance())
                      ->PrepareIdentity(Background(), "qb-tool-steamcmd");
      ASSERT_TRUE(tool) << tool.error().Message();
      auto [aclRC, lists] = test::RunCommand("getfacl -R -p '" + root + "/install' 2>&1");
      EXPECT_EQ(aclRC, 0) << lists;
      EXPECT_EQ(lists.find("user:" + tool->Name + ":"), std::string::npos) << lists;
    }
    ExpectConcluded(std::string(kSteamInstallCommand), kSteamRelease);
    ExpectReceiptReported(std::string(kSteamInstallCommand), kSteamRelease, "steam_ubuntu", {packageID});
    (void)script.socket().Close();
  }
  road.server->Release(session);
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
