// Local mod management in the real executable: the service opens the mod
// manager's state below the game host root, and the mod lifecycle guard
// holds an instance whose mod files a takeover left half protected (the
// pending record in the mod journal) until that takeover is complete and
// the roots carry the taken-over list; the start then runs and leaves that
// list alone.
#include <filesystem>

#include "e2e/start_road.h"

namespace qb::e2e {
namespace {

TEST_F(StartRoad, AStartWaitsForAnUnfinishedModTakeover) {
  std::unique_ptr<test::IPCClient> client = StartBoundWithMods();
  ASSERT_TRUE(client);
  const std::string journal = ManagedRoot() + "/state/modmanager/db/journal.sqlite3";
  ASSERT_TRUE(std::filesystem::is_regular_file(journal)) << "the service opened no mod journal";
  const auto sql = [&](const std::string& statement) {
    auto [rc, out] = test::RunCommand("sqlite3 -cmd '.timeout 10000' '" + journal + "' \"" + statement + "\" 2>&1");
    EXPECT_EQ(rc, 0) << out;
  };

  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-mods", "STOPPED"));
    Run(script, test::StopInstanceCommand("cmd-stop-0", instance, {}));
    Run(script, test::ApplyConfigCommand("cmd-apply", instance, 1, std::string(kSchemaRevision), {}));
    Run(script, test::InstallInstanceCommand("cmd-install", instance, 1, std::string(kSchemaRevision), {}));
    ASSERT_FALSE(HasFailure());

    // A takeover of the instance's mod roots began and never completed.
    sql("INSERT INTO local_protected_instances(instance_id, host_id, ownership_revision, roots_sha256, pending) "
        "VALUES('" + instance + "', '" + std::string(ControlRoad::kHostID) + "', 1, '" + std::string(64, 'a') +
        "', 1)");
    Want(script, 2, "RUNNING");
    const test::CommandResultDocument refused =
        RunToResult(script, test::LifecycleCommand(1, "cmd-start-held", instance, {}));
    EXPECT_EQ(refused.State, 3u) << "the start ran past an unfinished takeover";
    ASSERT_TRUE(refused.Failure);
    // The lifecycle guard asks the journal before the local start guard is
    // reached, so the refusal is the pending recovery's, not a detached room.
    EXPECT_EQ(refused.Failure->Code, "MOD_RECOVERY_REQUIRED") << "the lifecycle guard's refusal";
    EXPECT_EQ(GamePID(), -1) << "a game runs although its start was refused";

    // A takeover recorded complete whose roots never got the taken-over
    // list holds the start as well: the node grants nothing on such a tree,
    // and the game could not read it.
    sql("UPDATE local_protected_instances SET pending = 0 WHERE instance_id = '" + instance + "'");
    const test::CommandResultDocument unprotected =
        RunToResult(script, test::LifecycleCommand(1, "cmd-start-unprotected", instance, {}));
    EXPECT_EQ(unprotected.State, 3u) << "the start ran on an install that was never taken over";
    EXPECT_EQ(GamePID(), -1) << "a game runs on an install that was never taken over";

    // Once the roots carry what the takeover leaves on them (the service
    // owns them; the game and the local users only read), the same instance
    // starts and the node leaves that list as it is.
    std::string instanceRoot;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ManagedRoot())) {
      if (entry.is_directory() && entry.path().filename() == instance &&
          entry.path().parent_path().filename() == "instances") {
        instanceRoot = entry.path().string();
        break;
      }
    }
    ASSERT_FALSE(instanceRoot.empty()) << "the instance has no folder";
    const auto facl = [](const std::string& path) {
      return test::RunCommand("getfacl --omit-header --numeric --absolute-names '" + path + "'").second;
    };
    const std::string installACL = facl(instanceRoot + "/install");
    const std::size_t at = installACL.find("\nuser:");
    ASSERT_NE(at, std::string::npos) << installACL;
    const std::string gameUID = installACL.substr(at + 6, installACL.find(':', at + 6) - at - 6);
    const std::string takenOver = "u::rwx,u:" + gameUID + ":r-x,g::---,g:100:r-x,m::r-x,o::---";
    for (const char* root : {"/install", "/config"}) {
      auto [rc, out] = test::RunCommand("setfacl -R -b -k '" + instanceRoot + root + "' && setfacl -R --set " +
                                        takenOver + " '" + instanceRoot + root + "' 2>&1");
      ASSERT_EQ(rc, 0) << out;
    }
    const std::string configTaken = facl(instanceRoot + "/config");
    Want(script, 3, "RUNNING");
    Run(script, test::LifecycleCommand(1, "cmd-start", instance, {}));
    EXPECT_EQ(UntilActual(script, "RUNNING").populationRun.size(), 32u);
    EXPECT_GT(GamePID(), 0);
    EXPECT_EQ(facl(instanceRoot + "/config"), configTaken) << "the start granted on a taken-over tree";
    EXPECT_EQ(facl(instanceRoot + "/install").find("group:100:rwx"), std::string::npos)
        << "the start opened a taken-over install to the local users";

    Want(script, 4, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop", instance, {}));
    EXPECT_EQ(GamePID(), -1);
    (void)script.socket().Close();
  }
  road.server->Release(session);
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
