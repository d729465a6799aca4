// The start road under the service's systemd unit: the real executable runs
// with the unit's own restrictions (its capability bounding and ambient
// sets, no_new_privs, systemd's open-file limit; read from the unit file),
// binds to the scripted control server, installs the fake game, starts it as
// its own account in its own group with its memory limit, stops it, and
// after a restart of the service starts and stops it again. Without one of
// the rights the unit grants, the game host refuses games with that reason
// instead of failing a START.
#include "e2e/start_road.h"
#include "e2e/unit_restrictions.h"

namespace qb::e2e {
namespace {

std::uint64_t statusMask(pid_t pid, std::string_view key) {
  std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size()), nullptr, 16);
  }
  return ~std::uint64_t{0};
}

class UnitRoad : public StartRoad {
 protected:
  void SetUp() override {
    StartRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    unit = ReadUnitRestrictions(ServiceUnitTemplate());
    ASSERT_TRUE(unit.Read) << ServiceUnitTemplate();
    ASSERT_FALSE(unit.Bounding.empty()) << "the unit bounds no capability";
    wrapper = UnitWrapper(unit, Dropped());
    extraEnvironment.insert(extraEnvironment.end(), unit.Environment.begin(), unit.Environment.end());
  }
  virtual std::string Dropped() const { return ""; }

  // The game runs as its instance's account, in its group, with its limit.
  void ExpectConfined(pid_t game) {
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(game)).c_str(), &st), 0);
    EXPECT_NE(st.st_uid, 0u);
    EXPECT_NE(readFile("/proc/" + std::to_string(game) + "/cgroup").find("quillbrook-game-"), std::string::npos);
    EXPECT_EQ(memoryLimitOf(game), "134217728");
    EXPECT_EQ(statusMask(game, "CapEff:"), 0u) << "the game holds capabilities";
  }

  UnitRestrictions unit;
};

TEST_F(UnitRoad, HostsAGameUnderTheUnitsRestrictionsAcrossARestart) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  // The service holds exactly what the unit grants.
  const std::uint64_t granted = CapabilityMask(unit.Bounding);
  EXPECT_EQ(statusMask(service.pid, "CapBnd:"), granted);
  EXPECT_EQ(statusMask(service.pid, "CapEff:"), granted);
  EXPECT_EQ(statusMask(service.pid, "CapAmb:"), CapabilityMask(unit.Ambient));
  EXPECT_EQ(statusMask(service.pid, "NoNewPrivs:"), unit.NoNewPrivileges ? 1u : 0u);

  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-unit-1", "STOPPED"));
    InstallAndStart(script);
    ASSERT_FALSE(HasFailure());
    const pid_t game = GamePID();
    ASSERT_GT(game, 0) << "no game process of " << instance;
    ExpectConfined(game);
    EXPECT_TRUE(EventuallyConsole("STDOUT READY")) << ::testing::PrintToString(ConsoleLines());
    Want(script, 3, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop", instance, {}));
    EXPECT_EQ(GamePID(), -1) << "the game still runs after its stop";
    EXPECT_TRUE(UntilActual(script, "STOPPED").populationRun.empty());
    (void)script.socket().Close();
  }
  road.server->Release(session);
  (void)client->Close();
  client.reset();

  // systemd's stop and start: the service drains and runs again, restricted
  // as before, and hosts the game again.
  ASSERT_NO_FATAL_FAILURE(StopService());
  road.server->ReleaseWaiting();
  ASSERT_NO_FATAL_FAILURE(StartService());
  session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the restarted node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-unit-2", "STOPPED"));
    Want(script, 4, "RUNNING");
    Run(script, test::LifecycleCommand(1, "cmd-start-2", instance, {}));
    EXPECT_EQ(UntilActual(script, "RUNNING").populationRun.size(), 32u);
    const pid_t again = GamePID();
    ASSERT_GT(again, 0);
    ExpectConfined(again);
    Want(script, 5, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop-2", instance, {}));
    EXPECT_EQ(GamePID(), -1);
    (void)script.socket().Close();
  }
  road.server->Release(session);
  client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Hello());
  ResetAndStop(*client);
}

// The unit less CAP_KILL (a game of another account could not be stopped):
// the node still binds and serves, and its game host refuses the game with
// "CAPABILITY_ABSENT" and one log line naming the right, before any launch.
class UnitRoadWithoutKill : public UnitRoad {
 protected:
  std::string Dropped() const override { return "CAP_KILL"; }
};

TEST_F(UnitRoadWithoutKill, AMissingRightRefusesGamesWithItsReason) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  EXPECT_EQ(statusMask(service.pid, "CapEff:"), CapabilityMask(unit.Bounding) & ~CapabilityMask({"CAP_KILL"}));
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-unit-kill", "STOPPED"));
    Run(script, test::StopInstanceCommand("cmd-stop-0", instance, {}));
    std::vector<test::CommandResultDocument> results;
    results.push_back(RunToResult(script, test::ApplyConfigCommand("cmd-apply", instance, 1, std::string(kSchemaRevision), {})));
    results.push_back(RunToResult(script, test::InstallInstanceCommand("cmd-install", instance, 1, std::string(kSchemaRevision), {})));
    Want(script, 2, "RUNNING");
    results.push_back(RunToResult(script, test::LifecycleCommand(1, "cmd-start", instance, {})));
    const test::CommandResultDocument* refused = nullptr;
    for (const auto& r : results) {
      if (r.State != 1 && refused == nullptr) refused = &r;
    }
    ASSERT_NE(refused, nullptr) << "every command succeeded without CAP_KILL";
    ASSERT_TRUE(refused->Failure);
    EXPECT_EQ(refused->Failure->Code, "CAPABILITY_ABSENT") << refused->CommandID;
    EXPECT_EQ(results.back().Failure ? results.back().Failure->Code : "", "CAPABILITY_ABSENT");
    EXPECT_EQ(GamePID(), -1) << "a game started without the right to stop it";
    (void)script.socket().Close();
  }
  road.server->Release(session);
  const std::string reason = ServiceLogLinesWith("local_gamehost_host_validation");
  EXPECT_NE(reason.find("CAP_KILL"), std::string::npos) << reason;
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
