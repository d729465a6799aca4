// Links against a signed-release update of the real executable. The install
// swap carries the instance's mutable root "data/worlds" from the old
// install into the new one: a link left in the old install in place of the
// folder above it must not carry a root-owned folder elsewhere into the
// instance, and the update is answered as failed. The instance's own
// account writes its temporary folder but cannot move the service's deploy
// folder there (the folder is the service's, with the sticky bit): its
// exchange of that folder with a link to a root-owned folder is refused,
// the root-owned folder never changes, and update after update lands with its game files and worlds
// where they belong.
#include <pwd.h>
#include <sys/stat.h>

#include "e2e/release_road.h"
#include "support/link_race.h"

namespace qb::e2e {
namespace {

class DeployLinkRoad : public ReleaseRoad {
 protected:
  // The worlds one folder deeper, so that the folder above them is part of
  // the install.
  void AdjustManifest(json::Value& body) override {
    ReleaseRoad::AdjustManifest(body);
    testutil::Put(body, "installation_profiles/1/layout/mutable_roots",
                  testutil::Parse(R"([{"relative_path": "install/data/worlds", "purpose": "DATA"}])"));
    testutil::Put(body, "installation_profiles/1/layout/save_roots", testutil::Parse(R"(["install/data/worlds"])"));
  }

  // A root-owned folder beside the service's: what a link may lead to.
  std::string MakeVictim() {
    const std::string victim = dir.File("root-owned");
    std::filesystem::create_directories(victim + "/worlds");
    std::ofstream(victim + "/worlds/other.fwl") << "someone else's world";
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(victim.c_str(), 0755);
    return victim;
  }

  // The uid the instance's game runs as.
  uid_t InstanceUID() {
    std::shared_ptr<gamehost::runtime::NativeAdapter> adapter =
        gamehost::hostplatform::CurrentForLocalDesktopWithConsoleHelper(ServiceExecutable(), SystemClockInstance());
    auto identity = adapter->PrepareIdentity(Background(), instance);
    if (!identity) return 0;
    const struct passwd* pw = ::getpwnam(identity->Name.c_str());
    return pw == nullptr ? 0 : pw->pw_uid;
  }

  // Installs release A and puts a world in its mutable root.
  void InstallA(test::ScriptedControlServer& script) {
    Run(script, test::StopInstanceCommand("cmd-stop-0", instance, {}));
    Run(script, test::ApplyConfigCommand("cmd-apply", instance, 1, std::string(kSchemaRevision), {}));
    Run(script, test::InstallReleaseCommand(std::string(kInstallCommand), instance, 1, std::string(kSchemaRevision),
                                            Target(kReleaseA), {}));
    ASSERT_FALSE(HasFailure());
    root = InstanceRoot();
    ASSERT_FALSE(root.empty()) << "no folder of " << instance;
    ASSERT_TRUE(std::filesystem::is_directory(root + "/install/data/worlds"));
    std::ofstream(root + "/install/data/worlds/world.fwl") << "the friends' world";
  }

  std::string CompletedCarries() {
    return JournalQuery("SELECT count(*) FROM game_deployment_moves WHERE kind = 'CARRY_MUTABLE_ROOT' AND "
                        "state = 'COMPLETED' AND operation_id = '" + std::string(kUpdateToBCommand) + "'");
  }

  std::string root;
};

TEST_F(DeployLinkRoad, ALinkLeftInTheOldInstallCarriesNothingAndFailsTheUpdate) {
  const std::string victim = MakeVictim();
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    installationTarget = Target(kReleaseA);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-link", "STOPPED"));
    ASSERT_NO_FATAL_FAILURE(InstallA(script));
    // The folder above the worlds is left a link to the root-owned folder,
    // as a user who may write the install would leave it.
    std::filesystem::rename(root + "/install/data", root + "/install/data-moved");
    std::filesystem::create_directory_symlink(victim, root + "/install/data");
    const test::TreeState before = test::SnapshotTree(victim);

    installationTarget = Target(kReleaseB);
    Want(script, 2, "STOPPED");
    const test::CommandResultDocument updated =
        RunToResult(script, test::ReleaseUpdateCommand(std::string(kUpdateToBCommand), instance, Target(kReleaseB),
                                                       false, {}));
    EXPECT_NE(updated.State, 1u) << "the update succeeded through the link\n"
                                 << readFile(ProgramRoot() + "/logs/service.log");
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim)), "");
    EXPECT_FALSE(std::filesystem::exists(root + "/install/data/worlds/other.fwl") &&
                 !std::filesystem::is_symlink(root + "/install/data"))
        << "the root-owned folder's world was carried into the instance";
    EXPECT_EQ(CompletedCarries(), "0\n");
    RecordProperty("refusal", updated.Failure ? updated.Failure->Code : "");
    (void)script.socket().Close();
  }
  road.server->Release(session);
  ResetAndStop(*client);
}

TEST_F(DeployLinkRoad, TheGamesAccountRacingItsStagingChangesNothingOutsideTheInstance) {
  const std::string victim = MakeVictim();
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    installationTarget = Target(kReleaseA);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-race", "STOPPED"));
    ASSERT_NO_FATAL_FAILURE(InstallA(script));
    const uid_t game = InstanceUID();
    ASSERT_NE(game, 0u) << "no account of " << instance;
    const std::string deploy = root + "/tmp/game-deploy";
    std::filesystem::create_directories(deploy);
    // The folder the account may rename in: its temporary folder.
    const std::string writable = "setpriv --reuid=" + std::to_string(game) + " --regid=" + std::to_string(game) +
                                 " --clear-groups test -w " + root + "/tmp";
    ASSERT_EQ(std::system(writable.c_str()), 0)
        << "the instance's account cannot write its temporary folder\n"
        << std::system(("getfacl -p " + root + "/tmp; ls -la " + root).c_str());
    const test::TreeState before = test::SnapshotTree(victim);

    // The temporary folder is the service's, with the sticky bit: the
    // account may write in it but cannot move the service's deploy folder
    // there (nor watch it: it is the service's alone), so it has no
    // exchange to make.
    auto racer = test::LinkRacer::Start({.uid = game, .gid = game, .folder = deploy, .decoy = victim, .max_swaps = 2});
    ASSERT_FALSE(racer) << "the instance's account exchanged the service's deploy folder";
    EXPECT_NE(racer.error().Message().find("Operation not permitted"), std::string::npos) << racer.error().Message();
    // Update after update between the two releases: each lands, the
    // root-owned folder never changes.
    std::uint64_t revision = 2;
    std::string_view installed = kReleaseA;
    std::string outcomes;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::string_view next = installed == kReleaseA ? kReleaseB : kReleaseA;
      char id[40];
      std::snprintf(id, sizeof id, "0190f5a2-4c1d-7b3e-8a9f-0000000c01%02d", round);
      installationTarget = Target(next);
      Want(script, revision++, "STOPPED");
      const test::CommandResultDocument updated =
          RunToResult(script, test::ReleaseUpdateCommand(id, instance, Target(next), false, {}));
      outcomes += (updated.State == 1 ? std::string("DONE") : updated.Failure ? updated.Failure->Code : "?") + " ";
      EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim)), "");
      ASSERT_EQ(updated.State, 1u) << (updated.Failure ? updated.Failure->Code : "");
      ExpectInstalled(root, next == kReleaseB ? "server-b.zip" : "server-a.zip");
      EXPECT_EQ(readFile(root + "/install/data/worlds/world.fwl"), "the friends' world");
      installed = next;
    }
    RecordProperty("outcomes", outcomes);
    (void)script.socket().Close();
  }
  road.server->Release(session);
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
