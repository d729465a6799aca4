// Local mod management in the real executable: the service opens the mod
// manager's state below the game host root, and the mod lifecycle guard
// holds an instance whose mod files a takeover left half protected (the
// pending record in the mod journal) until that takeover is complete; the
// start then runs.
#include "e2e/start_road.h"

namespace qb::e2e {
namespace {

TEST_F(StartRoad, AStartWaitsForAnUnfinishedModTakeover) {
  std::unique_ptr<test::IPCClient> client = StartBound();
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

    // Once the takeover is recorded complete, the same instance starts.
    sql("UPDATE local_protected_instances SET pending = 0 WHERE instance_id = '" + instance + "'");
    Want(script, 3, "RUNNING");
    Run(script, test::LifecycleCommand(1, "cmd-start", instance, {}));
    EXPECT_EQ(UntilActual(script, "RUNNING").populationRun.size(), 32u);
    EXPECT_GT(GamePID(), 0);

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
