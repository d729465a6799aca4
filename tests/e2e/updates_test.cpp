// The adapter-recipe game update of the real executable: the node installs
// and starts the fake game as on the start road, takes a safety backup of
// its saves, and UPDATE_INSTANCE replaces the game files by the adapter's
// update recipe (a newer signed ZIP from the same mirror) and starts the
// game again; ROLLBACK takes it back to the adapter it had before. A service killed while the update downloads the new files
// settles the update on its next start: the old game files come back, the
// saves are restored, and the command ends "GAME_UPDATE_ROLLED_BACK".
#include "e2e/start_road.h"

#include "base/sync/mutex.h"

namespace qb::e2e {
namespace {

constexpr std::string_view kUpdateEvidenceID = "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b62";
constexpr std::string_view kBackupEvidenceID = "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b63";
constexpr std::string_view kSafetyBackup = "safety-before-update";

// Holds the newer archive's download until the test lets it go, and tells
// the test that the update has asked for it.
class DownloadGate {
 public:
  void Close() EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    open_ = false;
  }
  void Open() EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  // In the server's thread: marks the request and waits for the gate.
  void Pass() EXCLUDES(mu_) {
    sync::UniqueLock lock(mu_);
    asked_ = true;
    cv_.NotifyAll();
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return open_; });
  }
  bool WaitAsked() EXCLUDES(mu_) {
    sync::UniqueLock lock(mu_);
    return cv_.WaitFor(lock, kHangLimit, [&]() REQUIRES(mu_) { return asked_; });
  }

 private:
  sync::Mutex mu_;
  sync::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = true;
  bool asked_ GUARDED_BY(mu_) = false;
};

class UpdateRoad : public StartRoad {
 protected:
  void SetUp() override {
    // The newer game: the same server with its version beside it.
    const std::string src = dir.File("game-v2-src");
    std::filesystem::create_directories(src);
    std::filesystem::copy_file(test::FakeGameExecutable(), src + "/qb-fake-game");
    std::ofstream(src + "/version.txt") << "2";
    newer = ZipOnce(src, "qb-fake-game version.txt", dir.File("server-v2.zip"));
    ASSERT_FALSE(newer.empty());
    StartRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ServeArtifact("server-v2.zip", newer, [this] { gate.Pass(); });
  }

  void TearDown() override {
    gate.Open();
    StartRoad::TearDown();
  }

  // The adapter also backs the instance's saves up and updates its game:
  // both capabilities declared with their signed evidence, a save profile
  // over save/worlds, and an update recipe that places the newer archive.
  void AdjustManifest(json::Value& body) override {
    testutil::Put(body, "capabilities", testutil::Parse(R"(["game-update", "backup"])"));
    json::Value declaration =
        testutil::SignedDeclaration("game-update", "GAME_UPDATE", 5, "ACTIVE", road.signers.at("adapter"), "adapter-1");
    testutil::Set(*declaration.Find("official_evidence"), "evidence_id",
                  json::Value::String(std::string(kUpdateEvidenceID)));
    testutil::At(body, "capability_declarations").Push(std::move(declaration));
    AddBackupCapability(body, kBackupEvidenceID);
    json::Value second = testutil::At(body, "distribution_artifacts/0");
    testutil::Set(second, "distribution_artifact_id", json::Value::String("server2"));
    testutil::Set(second, "artifact_reference", json::Value::String("server-v2.zip"));
    testutil::Put(second, "integrity/size_bytes", json::Value::Int(static_cast<std::int64_t>(newer.size())));
    testutil::Put(second, "integrity/sha256", json::Value::String(encoding::HexEncode(crypto::Sha256Sum(newer))));
    testutil::At(body, "distribution_artifacts").Push(std::move(second));
    json::Value update = testutil::Parse(R"({"required_capabilities": ["DISTRIBUTION_V1", "ARCHIVE_V1"],
        "steps": [], "rollback_steps": []})");
    testutil::Put(update, "steps", testutil::Parse(PlacementSteps(updateArtifact)));
    testutil::Put(body, "recipes/update", std::move(update));
  }
  std::string CapabilityEvidence() const override {
    return EvidenceEntry("GAME_UPDATE", kUpdateEvidenceID) + EvidenceEntry("BACKUP", kBackupEvidenceID);
  }

  std::string OccurrenceState(const std::string& id) {
    return JournalQuery("SELECT state FROM occurrence_journal WHERE occurrence_id = '" + id + "'");
  }

  // Installs the game, puts a world in its saves, backs it up while the
  // game is down, and starts the game.
  void Prepare(test::ScriptedControlServer& script) {
    Run(script, test::StopInstanceCommand("cmd-stop-0", instance, {}));
    Run(script, test::ApplyConfigCommand("cmd-apply", instance, 1, std::string(kSchemaRevision), {}));
    Run(script, test::InstallInstanceCommand("cmd-install", instance, 1, std::string(kSchemaRevision), {}));
    if (HasFailure()) return;
    root = InstanceRoot();
    ASSERT_FALSE(root.empty()) << "no folder of " << instance;
    std::filesystem::create_directories(root + "/save/worlds");
    std::ofstream(root + "/save/worlds/world.db") << "the friends' world, day 412";
    worldDigest = encoding::HexEncode(crypto::Sha256Sum(readFile(root + "/save/worlds/world.db")));
    Run(script, test::CreateBackupCommand("cmd-safety", instance, std::string(kSafetyBackup), {}));
    if (HasFailure()) return;
    Want(script, 2, "RUNNING");
    Run(script, test::LifecycleCommand(1, "cmd-start", instance, {}));
    if (HasFailure()) return;
    EXPECT_EQ(UntilActual(script, "RUNNING").populationRun.size(), 32u);
  }

  std::string newer;
  // The artifact the adapter's update recipe places.
  std::string updateArtifact = "server2";
  DownloadGate gate;
  std::string root;
  std::string worldDigest;
};

TEST_F(UpdateRoad, UpdatesARunningGameByItsAdapterRecipeAndStartsItAgain) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-update", "STOPPED"));
    ASSERT_NO_FATAL_FAILURE(Prepare(script));
    const pid_t before = GamePID();
    ASSERT_GT(before, 0);
    EXPECT_FALSE(std::filesystem::exists(root + "/install/game/version.txt"));

    // An update that may not stop the running game changes nothing.
    Want(script, 3, "RUNNING");
    auto refused = RunToResult(script, test::GameUpdateCommand("cmd-update-refused", instance,
                                                               std::string(kSafetyBackup), false, true, {}));
    EXPECT_EQ(refused.State, 3u);
    EXPECT_EQ(refused.Failure ? refused.Failure->Code : "", "CONSISTENCY_REQUIRES_STOP");
    EXPECT_EQ(GamePID(), before);

    // The update stops the game, places the newer files and starts it again.
    Want(script, 4, "RUNNING");
    Run(script, test::GameUpdateCommand("cmd-update", instance, std::string(kSafetyBackup), true, true, {}));
    EXPECT_EQ(readFile(root + "/install/game/version.txt"), "2");
    const pid_t after = GamePID();
    EXPECT_GT(after, 0) << "the updated game is not running";
    EXPECT_NE(after, before);
    EXPECT_EQ(UntilActual(script, "RUNNING").populationRun.size(), 32u);
    EXPECT_EQ(encoding::HexEncode(crypto::Sha256Sum(readFile(root + "/save/worlds/world.db"))), worldDigest);
    // Nothing of the update is left beside the instance.
    for (const auto& e : std::filesystem::directory_iterator(root + "/tmp")) {
      EXPECT_EQ(e.path().filename().string().rfind("game-update-", 0), std::string::npos) << e.path();
    }

    Want(script, 5, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop", instance, {}));
    EXPECT_EQ(GamePID(), -1);
    (void)script.socket().Close();
  }
  road.server->Release(session);
  ResetAndStop(*client);
}

// A maintenance schedule asks for a game update: the occurrence scheduler
// runs it as the command would, taking its own safety backup of the saves,
// and the game runs the newer files afterwards.
TEST_F(UpdateRoad, AScheduledGameUpdateRunsWithItsOwnSafetyBackup) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-scheduled", "STOPPED"));
    ASSERT_NO_FATAL_FAILURE(Prepare(script));
    const pid_t before = GamePID();
    ASSERT_GT(before, 0);
    const Time now = Time(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
    test::OccurrenceDocument occurrence{.OccurrenceID = "occ-update-1",
                                        .ScheduleID = "sched-nightly",
                                        .ScheduledAt = now,
                                        .StartDeadline = now + std::chrono::minutes(30),
                                        .Action = "UPDATE_GAME",
                                        .InstanceID = instance,
                                        .AllowStop = true,
                                        .RestartAfter = true};
    ASSERT_FALSE(script.Send(gamehost::ControlFrameOccurrenceWindow,
                             test::SignedOccurrenceWindowPayload(1, {occurrence}, std::string(ControlRoad::kSigningKeyID),
                                                                 road.signers.at("control-signing"))));
    // The scheduler's next pass runs it; the node keeps talking meanwhile.
    std::string state;
    for (const auto until = std::chrono::steady_clock::now() + 3 * kHangLimit;
         std::chrono::steady_clock::now() < until;) {
      state = OccurrenceState("occ-update-1");
      if (state == "SUCCEEDED\n" || state == "FAILED\n") break;
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(state, "SUCCEEDED\n") << readFile(ProgramRoot() + "/logs/service.log");
    EXPECT_EQ(readFile(root + "/install/game/version.txt"), "2");
    const pid_t after = GamePID();
    EXPECT_GT(after, 0) << "the updated game is not running";
    EXPECT_NE(after, before);
    EXPECT_EQ(encoding::HexEncode(crypto::Sha256Sum(readFile(root + "/save/worlds/world.db"))), worldDigest);
    // Its own safety backup, under the operation the occurrence names.
    EXPECT_EQ(JournalQuery("SELECT state FROM backup_index WHERE backup_id LIKE 'game-update-%-safety'"), "READY\n");

    Want(script, 3, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop", instance, {}));
    EXPECT_EQ(GamePID(), -1);
    (void)script.socket().Close();
  }
  road.server->Release(session);
  ResetAndStop(*client);
}

// A rollback takes the instance back to the adapter it had before its last
// update: adapter A places the first archive (by install and by update),
// adapter B's update the newer one. After the update to B the server signs A
// back into the desired state; ROLLBACK checks the update's safety backup,
// runs A's update recipe and reports the instance stopped, with the first
// game files and the world as they were. The checkpoint is used up then.
TEST_F(UpdateRoad, ARollbackRunsThePreviousAdaptersUpdateRecipe) {
  updateArtifact = "server";
  ServeAdapter();
  const testutil::SignedManifest adapterA = manifest;
  updateArtifact = "server2";
  ServeAdapter();
  const testutil::SignedManifest adapterB = manifest;
  ASSERT_NE(adapterA.revision, adapterB.revision);
  manifest = adapterA;
  road.adapterRevision = adapterA.revision;

  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-rollback", "STOPPED"));
    ASSERT_NO_FATAL_FAILURE(Prepare(script));
    const std::string oldGame = encoding::HexEncode(crypto::Sha256Sum(readFile(root + "/install/game/qb-fake-game")));

    // Nothing to roll back yet.
    Want(script, 3, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop-1", instance, {}));
    const test::CommandDocument rollback{.ID = "cmd-rollback-early", .Type = 19, .TargetID = instance};
    const test::CommandResultDocument early = RunToResult(script, rollback);
    EXPECT_EQ(early.Failure ? early.Failure->Code : "", "ROLLBACK_CHECKPOINT_UNAVAILABLE");

    // The server moves the instance to adapter B, whose update places the
    // newer files; the configuration is applied for B first.
    manifest = adapterB;
    Want(script, 4, "STOPPED");
    Run(script, test::ApplyConfigCommand("cmd-apply-b", instance, 1, std::string(kSchemaRevision), {}));
    Run(script, test::GameUpdateCommand("cmd-update", instance, std::string(kSafetyBackup), true, false, {}));
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(readFile(root + "/install/game/version.txt"), "2");
    EXPECT_EQ(JournalQuery("SELECT installed_adapter_revision || ' ' || previous_adapter_revision || ' ' || "
                           "safety_backup_id FROM instance_installed_state WHERE instance_id = '" + instance + "'"),
              adapterB.revision + " " + adapterA.revision + " " + std::string(kSafetyBackup) + "\n");

    // Not while the server still signs adapter B.
    const test::CommandResultDocument stillB =
        RunToResult(script, test::CommandDocument{.ID = "cmd-rollback-unsigned", .Type = 19, .TargetID = instance});
    EXPECT_EQ(stillB.Failure ? stillB.Failure->Code : "", "ROLLBACK_TARGET_NOT_SIGNED");
    EXPECT_EQ(readFile(root + "/install/game/version.txt"), "2");

    // Signed back to A, the rollback restores A's files.
    manifest = adapterA;
    Want(script, 5, "STOPPED");
    Run(script, test::CommandDocument{.ID = "cmd-rollback", .Type = 19, .TargetID = instance});
    ASSERT_FALSE(HasFailure());
    EXPECT_FALSE(std::filesystem::exists(root + "/install/game/version.txt")) << "the newer files stayed";
    EXPECT_EQ(encoding::HexEncode(crypto::Sha256Sum(readFile(root + "/install/game/qb-fake-game"))), oldGame);
    EXPECT_EQ(encoding::HexEncode(crypto::Sha256Sum(readFile(root + "/save/worlds/world.db"))), worldDigest);
    EXPECT_EQ(UntilActual(script, "STOPPED").state, "STOPPED");
    EXPECT_EQ(JournalQuery("SELECT installed_adapter_revision || '|' || previous_adapter_revision || '|' || "
                           "safety_backup_id FROM instance_installed_state WHERE instance_id = '" + instance + "'"),
              adapterA.revision + "||\n");

    // The rolled-back instance starts on adapter A's files.
    Run(script, test::ApplyConfigCommand("cmd-apply-a", instance, 1, std::string(kSchemaRevision), {}));
    Want(script, 6, "RUNNING");
    Run(script, test::LifecycleCommand(1, "cmd-start-again", instance, {}));
    EXPECT_GT(GamePID(), 0);
    Want(script, 7, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop", instance, {}));
    (void)script.socket().Close();
  }
  road.server->Release(session);
  ResetAndStop(*client);
}

// The service is killed while the update downloads the newer files (the old
// ones already moved aside): its next start rolls the update back, with the
// old game files in place and the world as it was.
TEST_F(UpdateRoad, AnUpdateInterruptedByAKilledServiceIsRolledBackOnTheNextStart) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  const std::string oldGame = encoding::HexEncode(crypto::Sha256Sum(readFile(test::FakeGameExecutable())));
  test::CommandDocument update =
      test::GameUpdateCommand("cmd-update", instance, std::string(kSafetyBackup), true, false, {});
  std::uint64_t updateSequence = 0;
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-1", "STOPPED"));
    ASSERT_NO_FATAL_FAILURE(Prepare(script));
    std::ofstream(root + "/install/game/marker") << "the old install";
    gate.Close();
    Want(script, 3, "STOPPED");
    update.DesiredRevision = desiredRevision;
    update.ExpectedActualRevision = actualRevision;
    update.IssuedAt = Time(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
    updateSequence = nextSequence++;
    ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(updateSequence, {update})));
    ASSERT_TRUE(gate.WaitAsked()) << "the update never fetched the newer archive\n"
                                  << readFile(ProgramRoot() + "/logs/service.log");
    (void)script.socket().Close();
  }
  road.server->Release(session);
  (void)client->Close();
  client.reset();
  ASSERT_EQ(::kill(service.pid, SIGKILL), 0);
  (void)waitExit(service.pid);
  ::close(service.out);
  service.pid = -1;
  gate.Open();
  EXPECT_FALSE(std::filesystem::exists(root + "/install/game/marker")) << "the old install was not moved aside";

  road.server->ReleaseWaiting();
  ASSERT_NO_FATAL_FAILURE(StartService());
  session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the restarted node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-2", "STOPPED"));
    // The server delivers the unfinished command again, as it was.
    ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(updateSequence, {update})));
    while (!answers.results.contains(update.ID)) {
      if (!NextFrame(script)) break;
    }
    ASSERT_TRUE(answers.results.contains(update.ID)) << readFile(ProgramRoot() + "/logs/service.log");
    const test::CommandResultDocument result = answers.results[update.ID].front();
    if (result.ActualRevision != 0) actualRevision = result.ActualRevision;
    EXPECT_EQ(result.State, 5u);
    EXPECT_EQ(result.Failure ? result.Failure->Code : "", "GAME_UPDATE_ROLLED_BACK")
        << readFile(ProgramRoot() + "/logs/service.log");
    EXPECT_EQ(readFile(root + "/install/game/marker"), "the old install");
    EXPECT_FALSE(std::filesystem::exists(root + "/install/game/version.txt"));
    EXPECT_EQ(encoding::HexEncode(crypto::Sha256Sum(readFile(root + "/install/game/qb-fake-game"))), oldGame);
    EXPECT_EQ(encoding::HexEncode(crypto::Sha256Sum(readFile(root + "/save/worlds/world.db"))), worldDigest);
    for (const auto& e : std::filesystem::directory_iterator(root + "/tmp")) {
      EXPECT_EQ(e.path().filename().string().rfind("game-update-", 0), std::string::npos) << e.path();
      EXPECT_NE(e.path().filename(), "distribution") << "the cut-short download stayed behind";
    }
    // The settled instance starts again.
    Want(script, 4, "RUNNING");
    Run(script, test::LifecycleCommand(1, "cmd-start-again", instance, {}));
    EXPECT_GT(GamePID(), 0);
    Want(script, 5, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop", instance, {}));
    (void)script.socket().Close();
  }
  road.server->Release(session);
  client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Hello());
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
