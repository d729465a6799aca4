// The start road of the real executable: the node, bound to the scripted
// control server, applies an instance's configuration, installs the fake
// game by its adapter's install recipe (a signed ZIP artifact from an HTTPS
// mirror named by a signed distribution source descriptor), starts it and
// reports it RUNNING with its process, captures its console, stops it by the
// adapter's stop (an operating-system stop, as the adapter declares no stop
// profile) and restarts it. The machine is taken as it is: Debian reports
// itself to adapters as the Ubuntu family at its own release ("12").
#include "base/json/reader.h"
#include "base/strings/shell_word.h"
#include "e2e/start_road.h"
#include "support/link_race.h"

namespace qb::e2e {
namespace {

TEST_F(StartRoad, InstallsStartsStopsAndRestartsTheFakeGameByItsAdapter) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-start", "STOPPED"));
    ActualEntry running = InstallAndStart(script);
    ASSERT_FALSE(HasFailure());

    // The game runs as the instance's own account, in its own group with the
    // desired memory limit, behind the instance's firewall rules.
    const pid_t game = GamePID();
    ASSERT_GT(game, 0) << "no game process of " << instance;
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(game)).c_str(), &st), 0);
    EXPECT_NE(st.st_uid, 0u);
    EXPECT_NE(readFile("/proc/" + std::to_string(game) + "/cgroup").find("quillbrook-game-"), std::string::npos);
    EXPECT_EQ(memoryLimitOf(game), "134217728");
    auto [nftRC, ruleset] = test::RunCommand("nft list ruleset 2>&1");
    EXPECT_NE(ruleset.find(std::to_string(gamePort)), std::string::npos) << ruleset;
    // Its console, read by the node's readiness query and capture.
    EXPECT_TRUE(EventuallyConsole("STDOUT READY")) << ::testing::PrintToString(ConsoleLines());
    EXPECT_TRUE(EventuallyConsole("a2s: info")) << ::testing::PrintToString(ConsoleLines());

    // STOP asks the game to stop as its adapter says, and it ends cleanly.
    // (Each change of the actual state follows a newer desired state.)
    Want(script, 3, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop", instance, {}));
    EXPECT_TRUE(EventuallyConsole("stop requested")) << ::testing::PrintToString(ConsoleLines());
    EXPECT_EQ(GamePID(), -1) << "the game still runs after its stop";
    ActualEntry stopped = UntilActual(script, "STOPPED");
    EXPECT_TRUE(stopped.populationRun.empty());
    auto [nftAfterRC, after] = test::RunCommand("nft list ruleset 2>&1");
    EXPECT_EQ(after.find(std::to_string(gamePort)), std::string::npos) << after;

    // RESTART of a stopped instance starts it again: a new process.
    Want(script, 4, "RUNNING");
    Run(script, test::LifecycleCommand(4, "cmd-restart", instance, {}));
    ActualEntry restarted = UntilActual(script, "RUNNING");
    EXPECT_EQ(restarted.populationRun.size(), 32u);
    EXPECT_NE(restarted.populationRun, running.populationRun);
    const pid_t again = GamePID();
    EXPECT_GT(again, 0);
    EXPECT_NE(again, game);

    // And RESTART of the running instance replaces its process.
    Run(script, test::LifecycleCommand(4, "cmd-restart-2", instance, {}));
    const pid_t third = GamePID();
    EXPECT_GT(third, 0);
    EXPECT_NE(third, again);
    Want(script, 5, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop-2", instance, {}));
    EXPECT_EQ(GamePID(), -1);
    (void)script.socket().Close();
  }
  road.server->Release(session);
  ResetAndStop(*client);
}

// The desired state leases a port no entry of the adapter's port bundle
// names: the start is refused as a lease mismatch before anything listens,
// and no rule of any table opens that port.
TEST_F(StartRoad, ALeaseNoPortOfTheAdapterNamesIsRefusedAndNeverOpened) {
  std::uint16_t stray = test::UnusedPort();
  while (stray == gamePort) stray = test::UnusedPort();
  extraLeases = {{.PurposeKey = "DATABASE", .Protocol = "TCP", .ListenPort = stray, .JoinPort = stray}};
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-lease", "STOPPED"));
    InstallStopped(script);
    ASSERT_FALSE(HasFailure());
    Want(script, 2, "RUNNING");
    const test::CommandResultDocument refused =
        RunToResult(script, test::LifecycleCommand(1, "cmd-start", instance, {}));
    EXPECT_EQ(refused.State, 3u);
    EXPECT_EQ(refused.Failure ? refused.Failure->Code : "", "PORT_LEASE_MISMATCH");
    EXPECT_EQ(GamePID(), -1) << "the game runs on leases its adapter does not name";
    auto [rc, ruleset] = test::RunCommand("nft list ruleset 2>&1");
    EXPECT_EQ(ruleset.find("dport " + std::to_string(stray)), std::string::npos) << ruleset;
    Want(script, 3, "STOPPED");
    (void)script.socket().Close();
  }
  road.server->Release(session);
  ResetAndStop(*client);
}

// Killed with SIGKILL, the service leaves its game running; started again,
// it finds the game from its records and group, and STOP stops it cleanly.
TEST_F(StartRoad, AGameThatOutlivedAKilledServiceIsFoundAgainAndStopped) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  pid_t game = -1;
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-1", "STOPPED"));
    InstallAndStart(script);
    ASSERT_FALSE(HasFailure());
    game = GamePID();
    ASSERT_GT(game, 0);
    (void)script.socket().Close();
  }
  road.server->Release(session);
  (void)client->Close();
  client.reset();
  ASSERT_EQ(::kill(service.pid, SIGKILL), 0);
  (void)waitExit(service.pid);
  ::close(service.out);
  service.pid = -1;
  EXPECT_EQ(GamePID(), game) << "the game did not outlive the service";

  road.server->ReleaseWaiting();
  ASSERT_NO_FATAL_FAILURE(StartService());
  session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the restarted node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-2", "RUNNING"));
    EXPECT_EQ(GamePID(), game) << "the restarted service took the game for gone";
    Want(script, 3, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop", instance, {}));
    EXPECT_EQ(GamePID(), -1) << "the game still runs after its stop";
    EXPECT_TRUE(UntilActual(script, "STOPPED").populationRun.empty());
    auto [rc, ruleset] = test::RunCommand("nft list ruleset 2>&1");
    EXPECT_EQ(ruleset.find(std::to_string(gamePort)), std::string::npos) << ruleset;
    (void)script.socket().Close();
  }
  road.server->Release(session);
  client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Hello());
  ResetAndStop(*client);
}

// The service is killed and its game ends while it is down (as a service
// manager ends the unit's whole group): the next run's very first report of
// the instance is the truth, FAILED with desired RUNNING, never the RUNNING
// its records held, and it stays FAILED at that one revision.
TEST_F(StartRoad, AGameThatEndedWhileTheServiceWasDownIsFirstReportedFailedOnce) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  std::uint64_t runningRevision = 0;
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-1", "STOPPED"));
    runningRevision = InstallAndStart(script).revision;
    ASSERT_FALSE(HasFailure());
    (void)script.socket().Close();
  }
  road.server->Release(session);
  (void)client->Close();
  client.reset();
  ASSERT_EQ(::kill(service.pid, SIGKILL), 0);
  (void)waitExit(service.pid);
  ::close(service.out);
  service.pid = -1;

  // Every process of the game's tree ends while no service runs.
  std::vector<platform::ProcessFD> tree = heldProcessesWith(instance);
  ASSERT_FALSE(tree.empty()) << "the game did not outlive the service";
  for (const platform::ProcessFD& p : tree) (void)p.Signal(SIGKILL);
  for (const platform::ProcessFD& p : tree) {
    auto [bounded, cancel] = WithTimeout(Background(), kHangLimit);
    EXPECT_FALSE(p.WaitExited(bounded)) << "process " << p.pid() << " of the game outlived SIGKILL";
    cancel();
  }
  ASSERT_EQ(GamePID(), -1);

  road.server->ReleaseWaiting();
  ASSERT_NO_FATAL_FAILURE(StartService());
  session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the restarted node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    framesOfKind.clear();
    lastActual.clear();
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-2", "RUNNING"));
    const ActualEntry failed = UntilActual(script, "FAILED");
    ASSERT_FALSE(HasFailure());
    // An exit observed keeps the instance's revision.
    EXPECT_EQ(failed.revision, runningRevision);
    EXPECT_TRUE(failed.populationRun.empty()) << "a game that ended reports no process";
    // A few more heartbeats' worth of frames: nothing changes the report.
    for (const auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      ASSERT_TRUE(NextFrame(script));
    }
    std::vector<std::string> reported;
    for (const gamehost::ControlBytes& payload : framesOfKind[gamehost::ControlFrameActualStateSnapshot]) {
      const std::optional<ActualEntry> entry = actualEntry(payload, instance);
      if (!entry) continue;
      reported.push_back(entry->state + "@" + std::to_string(entry->revision));
    }
    ASSERT_FALSE(reported.empty());
    const std::string expected = "FAILED@" + std::to_string(failed.revision);
    EXPECT_EQ(reported, std::vector<std::string>(reported.size(), expected))
        << "the first run after the game ended reported its records before the truth\n"
        << readFile(ProgramRoot() + "/logs/service.log");
    (void)script.socket().Close();
  }
  road.server->Release(session);
  client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Hello());
  ResetAndStop(*client);
}

// A game whose players its adapter cannot count (its health recipe only
// asks whether the process lives): a manual restart is refused without a
// job, and with one it waits at "AWAITING_CONFIRMATION", the game left
// running, until the server's CONFIRM names it and runs it.
class UncountedStartRoad : public StartRoad {
 protected:
  void AdjustManifest(json::Value& body) override {
    testutil::Put(body, "recipes/health/steps", testutil::Parse(R"([
        {"step_id": "probe", "primitive": "HEALTH_QUERY", "required_capability": "HEALTH_QUERY_V1",
         "operation": "QUERY", "health_profile_id": "alive"}])"));
  }
};

TEST_F(UncountedStartRoad, ARestartOfAGameWhosePlayersCannotBeCountedWaitsForItsConfirmation) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-gate", "STOPPED"));
    ASSERT_NO_FATAL_FAILURE(InstallAndStart(script));
    const pid_t first = GamePID();
    ASSERT_GT(first, 0);

    Want(script, 3, "RUNNING");
    const test::CommandResultDocument unlinked =
        RunToResult(script, test::LifecycleCommand(4, "cmd-restart-unlinked", instance, {}));
    EXPECT_EQ(unlinked.State, 3u);
    EXPECT_EQ(unlinked.Failure ? unlinked.Failure->Code : "", "MAINTENANCE_JOB_LINK_REQUIRED");
    EXPECT_EQ(GamePID(), first) << "nothing was restarted";

    test::CommandDocument restart = test::LifecycleCommand(4, "cmd-restart-linked", instance, {});
    restart.JobID = "job-restart-1";
    Send(script, restart);
    const std::string stage =
        "SELECT checkpoint_stage FROM command_journal WHERE command_id='" + restart.ID + "' AND execution_state=2";
    std::string parked;
    for (const auto until = std::chrono::steady_clock::now() + kHangLimit; std::chrono::steady_clock::now() < until;) {
      parked = JournalQuery(stage);
      if (parked == "AWAITING_CONFIRMATION\n") break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(parked, "AWAITING_CONFIRMATION\n");
    EXPECT_FALSE(answers.results.contains(restart.ID)) << "no result while it waits";
    EXPECT_EQ(GamePID(), first) << "the game runs on while the restart waits";

    test::CommandDocument confirm{.ID = "cmd-confirm", .Type = 18, .TargetID = instance, .JobID = restart.JobID,
                                  .PayloadField = 28};
    wire::AppendVarintField(confirm.Payload, 1, 1);
    wire::AppendStringField(confirm.Payload, 2, restart.ID);
    Run(script, confirm);
    const pid_t second = GamePID();
    EXPECT_GT(second, 0) << "the confirmed restart left no game running";
    EXPECT_NE(second, first);
    EXPECT_EQ(JournalQuery("SELECT execution_state FROM command_journal WHERE command_id='" + restart.ID + "'"), "3\n")
        << "the confirmed command is finished with its confirmation";

    Want(script, 4, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop", instance, {}));
    EXPECT_EQ(GamePID(), -1);
    (void)script.socket().Close();
  }
  road.server->Release(session);
  ResetAndStop(*client);
}


// The game's account writes its temporary folder, where the service keeps
// folders of its own (the downloads, the archives, the deployments'
// staging). Before a RESTART, as that account: the profile moved aside and
// each of the service's folders put at the profile's name. The account
// cannot move them; the RESTART runs the game with a profile of its own;
// no folder of the service changes owner, mode or access list. A service
// folder found at the profile's name (moved there by an earlier version's
// rules) is refused: the RESTART is answered as failed and the folder is
// left as it was.
TEST_F(StartRoad, TheGamesAccountCannotHandTheServicesFoldersOutAsItsProfile) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-tmp", "STOPPED"));
    InstallAndStart(script);
    ASSERT_FALSE(HasFailure());
    Want(script, 3, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop-tmp", instance, {}));
    const std::string root = InstanceRoot();
    ASSERT_FALSE(root.empty());
    const std::string tmp = root + "/tmp";
    struct stat profile {};
    ASSERT_EQ(::lstat((tmp + "/profile").c_str(), &profile), 0);
    ASSERT_NE(profile.st_uid, 0u);
    const std::string as_game = "setpriv --reuid=" + std::to_string(profile.st_uid) + " --regid=" +
                                std::to_string(profile.st_gid) + " --clear-groups ";
    // The download and archive folders an install keeps there, as the
    // install makes them, where this one has cleared them away.
    for (const char* name : {"distribution", "archive"}) {
      const std::string path = tmp + "/" + name;
      if (!std::filesystem::exists(path)) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        std::ofstream(path + "/kept") << "the service's";
      }
    }
    std::map<std::string, test::TreeState> service;
    for (const auto& e : std::filesystem::directory_iterator(tmp)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0) {
        service[e.path().filename().string()] = test::SnapshotTree(e.path().string());
      }
    }
    ASSERT_GE(service.size(), 2u);
    auto [moved_rc, moved_out] = test::RunCommand(as_game + "mv '" + tmp + "/profile' '" + tmp + "/p.old' 2>&1");
    EXPECT_EQ(moved_rc, 0) << "the account's own profile: " << moved_out;
    for (const auto& [name, state] : service) {
      SCOPED_TRACE(name);
      auto [rc, out] = test::RunCommand(as_game + "mv '" + tmp + "/" + name + "' '" + tmp + "/profile' 2>&1");
      EXPECT_NE(rc, 0) << "the game's account moved the service's " << name << ": " << out;
    }
    Want(script, 4, "RUNNING");
    Run(script, test::LifecycleCommand(4, "cmd-restart-tmp", instance, {}));
    UntilActual(script, "RUNNING");
    EXPECT_GT(GamePID(), 0);
    for (const auto& [name, state] : service) {
      EXPECT_EQ(test::DiffTrees(state, test::SnapshotTree(tmp + "/" + name)), "") << name;
    }
    struct stat made {};
    ASSERT_EQ(::lstat((tmp + "/profile").c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, profile.st_uid);
    EXPECT_EQ(made.st_mode & 07777, 0700u);

    // A service folder at the profile's name, as the account could leave it
    // before the temporary folder kept the service's folders from it.
    Want(script, 5, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop-tmp-2", instance, {}));
    ASSERT_EQ(::rename((tmp + "/profile").c_str(), (tmp + "/p.old-last").c_str()), 0);
    ASSERT_EQ(::rename((tmp + "/distribution").c_str(), (tmp + "/profile").c_str()), 0);
    const test::TreeState planted = test::SnapshotTree(tmp + "/profile");
    Want(script, 6, "RUNNING");
    test::CommandResultDocument refused =
        RunToResult(script, test::LifecycleCommand(4, "cmd-restart-planted", instance, {}));
    EXPECT_NE(refused.State, 1u) << "a start that gave the account the service's folder answered success";
    EXPECT_TRUE(refused.Failure && !refused.Failure->Code.empty());
    EXPECT_EQ(test::DiffTrees(planted, test::SnapshotTree(tmp + "/profile")), "");
    EXPECT_EQ(GamePID(), -1);
    (void)script.socket().Close();
  }
  road.server->Release(session);
  ResetAndStop(*client);
}

// With the service running, the instance root is left as a put-back road's
// chown alone leaves it: root's, the group of another account, 0770, a
// named entry giving that account write. That account could replace the
// game's folders with its own: the control server's START is refused as
// an unsafe managed path before anything is done (the game never started,
// the root's access list as that state left it), and the command the
// service logs with the refusal, run as logged, closes it. The same holds
// for a folder the start hands to the game (its save folder) opened to
// that account. Once both are closed the next START runs the game.
TEST_F(StartRoad, AnInstanceRootAnotherAccountMayChangeIsRefusedBeforeTheGameStarts) {
  DesktopAccount other;
  ASSERT_NE(other.uid(), 0u);
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-opened-root", "STOPPED"));
    InstallStopped(script);
    ASSERT_FALSE(HasFailure());
    const std::string root = InstanceRoot();
    ASSERT_FALSE(root.empty());
    const std::string uid = std::to_string(other.uid());
    // The root itself, and a folder the start hands to the game.
    struct opening {
      std::string folder;
      std::string change;
    };
    const std::string save = root + "/save";
    const opening openings[] = {
        {root, "chgrp \"$(id -g " + uid + ")\" '" + root + "' && chmod 0770 '" + root + "' && setfacl -m u:" + uid +
                   ":rwx '" + root + "'"},
        {save, "mkdir -p '" + save + "' && setfacl -m u:" + uid + ":rwx '" + save + "'"},
    };
    std::uint64_t revision = 2;
    for (const opening& o : openings) {
      SCOPED_TRACE(o.folder);
      ASSERT_EQ(test::RunCommand(o.change).first, 0);
      const std::string acl = test::RunCommand("getfacl -p '" + o.folder + "'").second;

      Want(script, revision++, "RUNNING");
      const test::CommandResultDocument refused = RunToResult(
          script, test::LifecycleCommand(1, "cmd-start-opened-" + std::to_string(revision), instance, {}));
      EXPECT_EQ(refused.State, 3u);
      EXPECT_EQ(refused.Failure ? refused.Failure->Code : "", "UNSAFE_MANAGED_PATH")
          << ServiceLogLinesWith("local_gamehost_instance_folder_refused");
      EXPECT_EQ(GamePID(), -1) << "the game started on a folder another account may change";
      EXPECT_EQ(test::RunCommand("getfacl -p '" + o.folder + "'").second, acl) << "the refused start changed it";

      // The command the refusal names, from the service's log: the last
      // refusal logged is this one's.
      std::string remedy;
      std::istringstream log(readFile(ProgramRoot() + "/logs/service.log"));
      for (std::string line; std::getline(log, line);) {
        if (line.find("local_gamehost_instance_folder_refused") == std::string::npos) continue;
        Result<json::Value> record = json::Parse(line);
        ASSERT_TRUE(record) << line;
        const json::Value* error = record->Find("error");
        ASSERT_TRUE(error != nullptr && error->is_string()) << line;
        const std::string& text = error->string_value();
        const std::string opening = "make it the service's own (";
        const std::size_t from = text.find(opening);
        const std::size_t to = text.rfind(") and try again");
        ASSERT_TRUE(from != std::string::npos && to != std::string::npos && to > from) << text;
        remedy = text.substr(from + opening.size(), to - from - opening.size());
      }
      ASSERT_FALSE(remedy.empty()) << "no refusal in the service's log";
      EXPECT_NE(remedy.find("'" + o.folder + "'"), std::string::npos) << remedy;
      auto [rc, out] = test::RunCommand("bash -c " + strings::ShellWord(remedy).value() + " 2>&1");
      ASSERT_EQ(rc, 0) << remedy << ": " << out;
    }

    Want(script, revision++, "RUNNING");
    Run(script, test::LifecycleCommand(1, "cmd-start-closed", instance, {}));
    UntilActual(script, "RUNNING");
    EXPECT_GT(GamePID(), 0);
    Want(script, revision++, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop-closed", instance, {}));
    EXPECT_EQ(GamePID(), -1);
    (void)script.socket().Close();
  }
  road.server->Release(session);
  ResetAndStop(*client);
}

// A START that the power cut after its game was launched: the game and the
// service end together, the START journaled as accepted and the game's
// process recorded. At the next start the record of the vanished game is
// settled before the first report, and the START the node runs again
// launches the game and succeeds, without waiting for the periodic process
// observation. The game is held before it listens (the file it waits on),
// so that the kill lands while the START waits for its readiness.
class HeldStartRoad : public StartRoad {
 protected:
  void SetUp() override {
    hold.Hold();
    StartRoad::SetUp();
  }
  void AdjustManifest(json::Value& body) override { hold.Argv(body); }

  StartHold hold;
};

TEST_F(HeldStartRoad, AStartCutByThePowerAfterItsLaunchRunsAgainAtOnceAfterTheBoot) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  pid_t held = -1;
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-1", "STOPPED"));
    InstallStopped(script);
    ASSERT_FALSE(HasFailure());
    Want(script, 2, "RUNNING");
    Send(script, test::LifecycleCommand(1, "cmd-start", instance, {}));
    // The START has launched the game and recorded its process; the game
    // waits on the hold file, so the START waits for its readiness.
    const std::string recorded = "SELECT count(*) FROM instance_runtime WHERE process_json IS NOT NULL;";
    const auto until = AnswerDeadline();
    // Both stay so until the kill: the game runs held, and its record stays.
    while (JournalQuery(recorded) != "1\n" || (held = GamePID()) <= 0) {
      ASSERT_FALSE(Overdue(until, "the recorded process of the held start"));
      ASSERT_TRUE(NextFrame(script));
    }
    ASSERT_FALSE(answers.results.contains("cmd-start")) << "the start ended while its game was held";
    // The power goes: the service and every process of the game end at once.
    std::vector<platform::ProcessFD> tree = heldProcessesWith(instance);
    ASSERT_EQ(::kill(service.pid, SIGKILL), 0);
    for (const platform::ProcessFD& p : tree) (void)p.Signal(SIGKILL);
    for (const platform::ProcessFD& p : tree) {
      auto [bounded, cancel] = WithTimeout(Background(), kHangLimit);
      EXPECT_FALSE(p.WaitExited(bounded)) << "process " << p.pid() << " of the game outlived SIGKILL";
      cancel();
    }
    ASSERT_NO_FATAL_FAILURE(ReapKilledService());
    (void)script.socket().Close();
  }
  road.server->Release(session);
  (void)client->Close();
  client.reset();
  ASSERT_EQ(GamePID(), -1);
  ASSERT_EQ(JournalQuery("SELECT count(*) FROM instance_runtime WHERE process_json IS NOT NULL;"), "1\n")
      << "the kill left no record of the launched game";
  // After the boot the game is not held.
  hold.Release();

  road.server->ReleaseWaiting();
  ASSERT_NO_FATAL_FAILURE(StartService());
  session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the restarted node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-2", "RUNNING"));
    const auto until = AnswerDeadline();
    while (!answers.results.contains("cmd-start")) {
      if (Overdue(until, "the result of the replayed start") || !NextFrame(script)) break;
    }
    ASSERT_TRUE(answers.results.contains("cmd-start"));
    const test::CommandResultDocument result = answers.results["cmd-start"].front();
    const std::string log = readFile(ProgramRoot() + "/logs/service.log");
    EXPECT_EQ(result.State, 1u) << (result.Failure ? result.Failure->Code : "") << "\n" << log;
    EXPECT_NE(log.find("recorded game process gone at start"), std::string::npos) << log;
    EXPECT_EQ(log.find("RUNTIME_STATE_CONFLICT"), std::string::npos) << log;
    const pid_t again = GamePID();
    EXPECT_GT(again, 0) << "the replayed start left no game running";
    EXPECT_NE(again, held);
    EXPECT_FALSE(HasFailure()) << log;
    Want(script, 3, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop", instance, {}));
    EXPECT_EQ(GamePID(), -1) << "the game still runs after its stop";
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
