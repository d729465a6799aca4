// A signed-release install of the real executable cut short by SIGKILL at
// each boundary of its phases: the download (the archive's request held by
// the mirror, and the service killed by the test), and the committed points
// after it (unpacked into the staging, verified, the old install staged
// aside, the payload placed, the install marked activated, its configuration
// projected, its receipt recorded), where a service built with test
// overrides kills itself (QUILLBROOK_TEST_DEPLOYMENT_KILL_AT). The restarted
// service settles the install by itself: the instance's game files are
// wholly the old ones (none) or wholly the new release's, never a mix, and
// the command's result reaches the control server once. The update of an
// installed release to a newer one is killed at the same points and ends
// wholly on the one or the other.
#include <sys/wait.h>

#include "e2e/release_road.h"

namespace qb::e2e {
namespace {

constexpr std::string_view kKillAt = "QUILLBROOK_TEST_DEPLOYMENT_KILL_AT=";
// The download row: the test kills the service while the mirror holds the
// archive's request.
constexpr std::string_view kHeldDownload = "download";

// A row: the boundary and the committed point the service is killed at,
// the phase or activation step that has just ended (the download row is
// killed while it downloads). The service unpacks the archive into the
// staging as it downloads it, so "extract" ends where verification begins.
struct KillPoint {
  std::string_view boundary;
  std::string_view point;
};

std::ostream& operator<<(std::ostream& out, const KillPoint& k) { return out << k.boundary << " " << k.point; }

class DeploymentCrashRoad : public ReleaseRoad, public ::testing::WithParamInterface<KillPoint> {
 protected:
  // The files below a folder by sha256sum; none for a folder that is not there.
  static std::map<std::string, std::string> FilesOf(const std::string& folder) {
    if (!std::filesystem::exists(folder)) return {};
    return TreeDigests(folder);
  }
  void Crash(bool update);
};

// The install of release A (update: A installed, then the update to B),
// killed at the row's point and settled by the next start.
void DeploymentCrashRoad::Crash(bool update) {
  const KillPoint kill = GetParam();
  const bool held = kill.point == kHeldDownload;
  if (held) {
    const std::string name = update ? "server-b.zip" : "server-a.zip";
    mirror->Handle("/releases/" + name,
                   [this, body = releases.at(name)](const test::HttpRequest& req, test::HttpResponse& res) {
                     gate.Hold();
                     res = test::RangeResponse(req, body);
                   });
  }
  const std::string command(update ? kUpdateToBCommand : kInstallCommand);
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    installationTarget = Target(kReleaseA);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-first", "STOPPED"));
    Run(script, test::StopInstanceCommand("cmd-stop-0", instance, {}));
    Run(script, test::ApplyConfigCommand("cmd-apply", instance, 1, std::string(kSchemaRevision), {}));
    // The release the update replaces is installed by a service that is
    // not to be killed.
    if (update) {
      Run(script, test::InstallReleaseCommand(std::string(kInstallCommand), instance, 1, std::string(kSchemaRevision),
                                              Target(kReleaseA), {}));
    }
    ASSERT_FALSE(HasFailure());
    (void)script.socket().Close();
  }
  road.server->Release(session);
  (void)client->Close();
  client.reset();
  ASSERT_NO_FATAL_FAILURE(StopService());
  if (!held) extraEnvironment.push_back(std::string(kKillAt) + std::string(kill.point));
  road.server->ReleaseWaiting();
  ASSERT_NO_FATAL_FAILURE(StartService());
  client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Hello());
  session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server again";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-crash", "STOPPED"));
    if (update) {
      installationTarget = Target(kReleaseB);
      Want(script, 2, "STOPPED");
      Send(script, test::ReleaseUpdateCommand(command, instance, Target(kReleaseB), false, {}));
    } else {
      Send(script, test::InstallReleaseCommand(command, instance, 1, std::string(kSchemaRevision), Target(kReleaseA), {}));
    }
    if (held) {
      ASSERT_TRUE(gate.WaitHeld()) << "the install never asked for the archive\n"
                                   << readFile(ProgramRoot() + "/logs/service.log");
      ASSERT_EQ(::kill(service.pid, SIGKILL), 0);
    }
    // The connection ends with the killed service, before any result.
    ExpectNoResultBeforeTheKill(script, command, "install");
  }
  road.server->Release(session);
  (void)client->Close();
  client.reset();
  ASSERT_NO_FATAL_FAILURE(ReapKilledService());
  gate.Open();
  ASSERT_FALSE(HasFailure());

  // The next start is an ordinary one.
  std::erase_if(extraEnvironment, [](const std::string& e) { return e.starts_with(kKillAt); });
  road.server->ReleaseWaiting();
  ASSERT_NO_FATAL_FAILURE(StartService());
  session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the restarted node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-restarted", "STOPPED"));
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

    const std::string root = InstanceRoot();
    ASSERT_FALSE(root.empty()) << "no folder of " << instance;
    const std::map<std::string, std::string> installed = FilesOf(root + "/install/game");
    const std::map<std::string, std::string> before =
        update ? TreeDigests(dir.File("server-a.zip-src")) : std::map<std::string, std::string>{};
    if (result.State == 1) {
      EXPECT_EQ(installed, TreeDigests(dir.File(update ? "server-b.zip-src" : "server-a.zip-src")));
      ExpectConcluded(command, update ? kReleaseB : kReleaseA);
    } else {
      EXPECT_EQ(installed, before) << "a failed deployment left the instance between its releases";
    }
    // Settled at every point, the deployment is finished, not given up.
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

TEST_P(DeploymentCrashRoad, AKilledInstallEndsOnTheOldReleaseOrTheNewOneAndReportsOnce) { Crash(false); }

TEST_P(DeploymentCrashRoad, AKilledUpdateEndsOnTheOldReleaseOrTheNewOneAndReportsOnce) { Crash(true); }

INSTANTIATE_TEST_SUITE_P(Boundaries, DeploymentCrashRoad,
                         ::testing::Values(KillPoint{"download", kHeldDownload},
                                           KillPoint{"extract", "phase:VERIFYING"},
                                           KillPoint{"verify", "phase:ACTIVATING"},
                                           KillPoint{"activate", "step:STAGE_OLD_INSTALL"},
                                           KillPoint{"activate", "step:PLACE_PAYLOAD"},
                                           KillPoint{"activate", "step:MARK_ACTIVATED"},
                                           KillPoint{"configure", "step:PROJECT_CONFIG"},
                                           KillPoint{"configure", "step:RECORD_INSTALL_RECEIPT"}),
                         [](const ::testing::TestParamInfo<KillPoint>& info) {
                           std::string name(info.param.point);
                           std::erase_if(name, [](char c) { return c == ':' || c == '_'; });
                           return std::string(info.param.boundary) + "_" + name;
                         });

}  // namespace
}  // namespace qb::e2e
