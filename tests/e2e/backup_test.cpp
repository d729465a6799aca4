// Backups of the real executable on the running fake game: CREATE_BACKUP
// stops the game at the adapter's consistency point, archives the world and
// starts the game again; RESTORE_BACKUP takes a safety snapshot of the world
// as it is now, puts the backup back and starts the game again; and
// EXPORT_MANAGED_DATA of the stopped instance's live save packages the
// world through the same adapter. Every archive is checked with unzip -t,
// its world with sha256sum, and the journal with PRAGMA integrity_check.
#include "e2e/start_road.h"

namespace qb::e2e {
namespace {

constexpr std::string_view kBackupEvidenceID = "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b73";
constexpr std::string_view kBackup = "friends-before-the-raid";
constexpr std::string_view kExportID = "01890a5d-ac96-774b-bcce-b302099a8061";

class BackupRoad : public StartRoad {
 protected:
  void AdjustManifest(json::Value& body) override {
    testutil::Put(body, "capabilities", testutil::Parse(R"(["backup"])"));
    AddBackupCapability(body, kBackupEvidenceID);
  }
  std::string CapabilityEvidence() const override { return EvidenceEntry("BACKUP", kBackupEvidenceID); }

  // CREATE_BACKUP (10) or RESTORE_BACKUP (12) that may stop the running game
  // and starts it again afterwards.
  test::CommandDocument BackupCommand(std::uint32_t type, std::string id) const {
    test::CommandDocument c = test::CreateBackupCommand(std::move(id), instance, std::string(kBackup), {});
    c.Type = type;
    wire::AppendVarintField(c.Payload, 3, 1);
    wire::AppendVarintField(c.Payload, 4, 1);
    return c;
  }

  std::string World() const { return ManagedRoot() + "/instances/" + instance + "/save/worlds/world.db"; }

  static std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  static std::string Sum(const std::string& command) {
    auto [status, out] = test::RunCommand(command + " | sha256sum");
    EXPECT_EQ(status, 0) << out;
    return out.substr(0, 64);
  }

  // The archive of a READY backup, found below the program root by the
  // path the index records, held to the index's digest and to unzip -t.
  std::string ArchiveOf(const std::string& where) {
    const std::string relative = Trimmed(JournalQuery("SELECT relative_path FROM backup_index WHERE " + where));
    EXPECT_FALSE(relative.empty()) << "no backup " << where;
    std::string found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(
             ProgramRoot(), std::filesystem::directory_options::skip_permission_denied)) {
      const std::string path = e.path().string();
      if (!relative.empty() && e.is_regular_file() && path.ends_with("/" + relative)) found = path;
    }
    EXPECT_FALSE(found.empty()) << relative;
    if (found.empty()) return "";
    EXPECT_EQ(Sum("cat '" + found + "'"),
              Trimmed(JournalQuery("SELECT lower(hex(content_sha256)) FROM backup_index WHERE " + where)));
    auto [tested, log] = test::RunCommand("unzip -tq '" + found + "'");
    EXPECT_EQ(tested, 0) << log;
    return found;
  }
};

TEST_F(BackupRoad, BacksUpARunningGameAtItsStopPointRestoresWithASafetySnapshotAndExportsTheLiveSave) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-backup", "STOPPED"));
    ASSERT_NO_FATAL_FAILURE(InstallAndStart(script));
    std::filesystem::create_directories(std::filesystem::path(World()).parent_path());
    std::ofstream(World()) << "the friends' world, day 412";
    const std::string before = Sum("cat '" + World() + "'");
    const pid_t first = GamePID();
    ASSERT_GT(first, 0);

    // The backup stops the game for its consistency point and starts it
    // again: another process runs afterwards, and the world is in the
    // archive as it was.
    Run(script, BackupCommand(10, "cmd-backup"));
    if (HasFailure()) return;
    const pid_t second = GamePID();
    EXPECT_GT(second, 0) << "the game is not running again after its backup";
    EXPECT_NE(second, first);
    const std::string archive = ArchiveOf("backup_id='" + std::string(kBackup) + "'");
    if (archive.empty()) return;
    EXPECT_EQ(Sum("unzip -p '" + archive + "' save/worlds/world.db"), before);

    // The world moves on; the restore keeps it in a safety snapshot, puts
    // the backup's world back and starts the game again.
    std::ofstream(World(), std::ios::trunc) << "the raid went wrong, day 413";
    const std::string after = Sum("cat '" + World() + "'");
    Want(script, 3, "RUNNING");
    Run(script, BackupCommand(12, "cmd-restore"));
    if (HasFailure()) return;
    EXPECT_EQ(Sum("cat '" + World() + "'"), before) << "the backup's world is back";
    EXPECT_GT(GamePID(), 0) << "the game is not running again after the restore";
    const std::string safety = ArchiveOf("kind='SAFETY'");
    if (!safety.empty()) EXPECT_EQ(Sum("unzip -p '" + safety + "' save/worlds/world.db"), after);

    // The stopped instance's live save, exported through the same adapter.
    Want(script, 4, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop", instance, {}));
    EXPECT_EQ(GamePID(), -1);
    test::CommandDocument exported{.ID = "cmd-export", .Type = 20, .TargetID = std::string(ControlRoad::kHostID),
                                   .IssuedAt = {}};
    exported.PayloadField = 29;
    wire::AppendStringField(exported.Payload, 1, "LIVE_SAVE");
    wire::AppendStringField(exported.Payload, 2, instance);
    wire::AppendStringField(exported.Payload, 3, std::string(kExportID));
    Run(script, exported);
    const std::string zip = ManagedRoot() + "/staging/managed-data-export/LIVE_SAVE-" + instance + "/" +
                            std::string(kExportID) + ".zip";
    auto [tested, log] = test::RunCommand("unzip -tq '" + zip + "'");
    EXPECT_EQ(tested, 0) << log;
    EXPECT_EQ(Sum("unzip -p '" + zip + "' save/worlds/world.db"), before);
    (void)script.socket().Close();
  }
  road.server->Release(session);
  EXPECT_EQ(Trimmed(JournalQuery("PRAGMA integrity_check")), "ok");
  ResetAndStop(*client);
}

// A restore cut by the power with the backup's world swapped in and the game
// starting again on it (held before it listens, so the restore waits for its
// readiness): the service and the game end together. The next start puts
// the world the restore was replacing back before the node dials its control
// server, with no work tree left; the RESTORE, run again on the connection,
// completes from its safety snapshot, and the game runs on the backup's
// world.
class HeldRestoreRoad : public BackupRoad {
 protected:
  void AdjustManifest(json::Value& body) override {
    BackupRoad::AdjustManifest(body);
    hold.Argv(body);
  }
  std::string RestoreRecord(const std::string& field) {
    return Trimmed(JournalQuery("SELECT " + field +
                                " FROM operation_checkpoints WHERE component='BACKUP' AND "
                                "operation_id='restore:cmd-restore'"));
  }

  StartHold hold;
};

TEST_F(HeldRestoreRoad, ARestoreCutByThePowerGetsItsWorldBackAtTheNextStartAndCompletesWhenItRunsAgain) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  std::string before, after;
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-1", "STOPPED"));
    ASSERT_NO_FATAL_FAILURE(InstallAndStart(script));
    std::filesystem::create_directories(std::filesystem::path(World()).parent_path());
    std::ofstream(World()) << "the friends' world, day 412";
    before = Sum("cat '" + World() + "'");
    Run(script, BackupCommand(10, "cmd-backup"));
    ASSERT_FALSE(HasFailure());
    std::ofstream(World(), std::ios::trunc) << "the raid went wrong, day 413";
    after = Sum("cat '" + World() + "'");

    // The restore's restart of the game is held: the restore waits with the
    // backup's world swapped in and the replaced one at its rollback path.
    hold.Hold();
    Want(script, 3, "RUNNING");
    Send(script, BackupCommand(12, "cmd-restore"));
    const auto until = AnswerDeadline();
    while (RestoreRecord("json_extract(CAST(record_json AS TEXT), '$.checkpoint')") != "RESTORE_VALIDATED" ||
           GamePID() <= 0) {
      ASSERT_FALSE(Overdue(until, "the restore's held restart"));
      ASSERT_TRUE(NextFrame(script));
    }
    ASSERT_EQ(Sum("cat '" + World() + "'"), before) << "the backup's world is not swapped in";
    // The power goes.
    std::vector<platform::ProcessFD> tree = heldProcessesWith(instance);
    ASSERT_EQ(::kill(service.pid, SIGKILL), 0);
    for (const platform::ProcessFD& p : tree) (void)p.Signal(SIGKILL);
    for (const platform::ProcessFD& p : tree) {
      auto [bounded, cancel] = WithTimeout(Background(), kHangLimit);
      EXPECT_FALSE(p.WaitExited(bounded)) << "process " << p.pid() << " of the game outlived SIGKILL";
      cancel();
    }
    ASSERT_NO_FATAL_FAILURE(ReapKilledService());
    ASSERT_FALSE(answers.results.contains("cmd-restore"));
    (void)script.socket().Close();
  }
  road.server->Release(session);
  (void)client->Close();
  client.reset();
  hold.Release();

  road.server->ReleaseWaiting();
  ASSERT_NO_FATAL_FAILURE(StartService());
  // The node dials once its start is done: by then the world is back.
  session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the restarted node never dialled its control server";
  EXPECT_EQ(Sum("cat '" + World() + "'"), after) << "the world the restore replaced is not back";
  EXPECT_EQ(RestoreRecord("state"), "RESTORING");
  EXPECT_EQ(RestoreRecord("json_extract(CAST(record_json AS TEXT), '$.checkpoint')"), "SAFETY_SNAPSHOT_READY");
  // The start says once that it put the old world back, and for which.
  {
    const std::string said = "interrupted restore recovered at start";
    const std::string recovered = ServiceLogLinesWith(said);
    EXPECT_NE(recovered.find("\"instance_id\":\"" + std::string(instance) + "\""), std::string::npos) << recovered;
    EXPECT_EQ(recovered.find(said, recovered.find(said) + 1), std::string::npos) << "said once: " << recovered;
  }
  // No staging or rollback tree of the restore is left, wherever the
  // instance keeps its work folders.
  for (const auto& e : std::filesystem::recursive_directory_iterator(
           ManagedRoot(), std::filesystem::directory_options::skip_permission_denied)) {
    const std::string leaf = e.path().filename().string();
    EXPECT_FALSE(e.is_directory() && (leaf.starts_with("rollback-") || leaf.starts_with("restore-")))
        << "left behind: " << e.path();
  }
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-2", "RUNNING"));
    const auto until = AnswerDeadline();
    while (!answers.results.contains("cmd-restore")) {
      if (Overdue(until, "the result of the restore run again") || !NextFrame(script)) break;
    }
    ASSERT_TRUE(answers.results.contains("cmd-restore"));
    const test::CommandResultDocument result = answers.results["cmd-restore"].front();
    EXPECT_EQ(result.State, 1u) << (result.Failure ? result.Failure->Code : "") << "\n"
                                << readFile(ProgramRoot() + "/logs/service.log");
    EXPECT_EQ(Sum("cat '" + World() + "'"), before) << "the backup's world is not back after the restore";
    EXPECT_EQ(RestoreRecord("state"), "RESTORED");
    const std::string safety = ArchiveOf("kind='SAFETY'");
    if (!safety.empty()) EXPECT_EQ(Sum("unzip -p '" + safety + "' save/worlds/world.db"), after);
    Want(script, 4, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop", instance, {}));
    (void)script.socket().Close();
  }
  road.server->Release(session);
  EXPECT_EQ(Trimmed(JournalQuery("PRAGMA integrity_check")), "ok");
  client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Hello());
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
