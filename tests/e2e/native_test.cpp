// Native mods in the real executable. The node assembles the native session
// coordinator over its real native runtime factory and offers native
// applications to its control server; every run of the fake game passes
// through the native lifecycle, which finds nothing native to bracket for
// an instance without a native head, and a game killed mid-run is settled
// by its stop. A start of an instance whose mod journal holds a native head
// goes through the factory's preflight, which must prove the install's
// native folders empty through the managed file port: over an install the
// mod manager never took over (the local users may write there) that proof
// is impossible, and the start is refused with MOD_FILE_CONFLICT before the
// control server is asked to begin an application and before any game
// runs.
#include <sys/stat.h>

#include <csignal>

#include "e2e/start_road.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/signing/material.h"

namespace qb::e2e {
namespace {

namespace mj = ::qb::modmanager::journal;
namespace mdomain = ::qb::modmanager::domain;

class NativeRoad : public StartRoad {
 protected:
  // The connection with mod management and native applications enabled.
  void OpenNative(test::ScriptedControlServer& script, std::string connection) {
    auto hello = script.Expect(gamehost::ControlFrameNodeHello);
    ASSERT_TRUE(hello) << hello.error().Message() << "\n" << readFile(ProgramRoot() + "/logs/service.log");
    const std::string payload = encoding::ToString(hello->Payload);
    EXPECT_NE(payload.find("MOD_MANAGEMENT_V1"), std::string::npos);
    EXPECT_NE(payload.find("MOD_NATIVE_APPLICATION_V1"), std::string::npos)
        << "the node does not offer native applications";
    ASSERT_FALSE(script.Welcome({.Minor = 32,
                                 .ConnectionID = std::move(connection),
                                 .EnabledCapabilities = {"MOD_MANAGEMENT_V1", "MOD_NATIVE_APPLICATION_V1"},
                                 .CumulativeACKInterval = 1s}));
    ASSERT_NO_FATAL_FAILURE(Want(script, desiredRevision, "STOPPED"));
  }

  // Gives the instance a native head in the mod journal, as the first
  // native plan for it would: applied, stopped, holding the empty set.
  void SeedNativeHead() {
    auto journal = mj::Journal::Open(Background(), ManagedRoot() + "/state/modmanager/db");
    ASSERT_TRUE(journal) << journal.error().Message();
    const Time created = FromUnixMilli(1765000000123);
    const std::string empty = R"({"instance_id":")" + instance +
                              R"(","generation":"0","items":[],"files":[],"consistency":"CONSISTENT","observed_at":")" +
                              "2025-12-06T05:46:40.123Z" + R"("})";
    auto digest = modmanager::signing::NativeSetDigest(empty);
    ASSERT_TRUE(digest) << digest.error().Message();
    const mj::NativeSeed seed{instance, std::string(ControlRoad::kHostID), "0190f5a2-4c1d-7b3e-8a9f-000000000002",
                              "NEW", created, *digest, std::string(64, 'a')};
    Error err = journal->InitializeNative(Background(), seed);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(journal->Close());
  }

  std::string ModJournalQuery(const std::string& statement) {
    const std::string db = ManagedRoot() + "/state/modmanager/db/journal.sqlite3";
    auto [rc, out] = test::RunCommand("sqlite3 -cmd '.timeout 10000' '" + db + "' \"" + statement + "\" 2>&1");
    EXPECT_EQ(rc, 0) << out;
    return out;
  }
};

TEST_F(NativeRoad, EveryRunPassesTheNativeLifecycleAndANativeHeadNeedsATakenOverInstall) {
  // A build with test overrides takes the fake game for the verified
  // Palworld server.
  extraEnvironment.push_back(test::FakePalworldServerPin());
  std::unique_ptr<test::IPCClient> client = StartBoundWithMods();
  ASSERT_TRUE(client);
  EXPECT_NE(readFile(ProgramRoot() + "/logs/service.log").find(test::FakeGameSHA256()), std::string::npos)
      << "the service did not take the test server digest";
  EXPECT_EQ(readFile(ProgramRoot() + "/logs/service.log").find("原生应用启动对账仍需恢复"), std::string::npos)
      << "nothing was left to reconcile at start-up";
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(OpenNative(script, "conn-native"));
    ASSERT_NO_FATAL_FAILURE(InstallAndStart(script));
    const pid_t game = GamePID();
    ASSERT_GT(game, 0);

    // Killed mid-run, the game's exit is recorded by the stop, which also
    // settles the run's native mods (there are none), and it starts again.
    ASSERT_EQ(::kill(game, SIGKILL), 0);
    for (int i = 0; i < 500 && GamePID() != -1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(GamePID(), -1);
    Want(script, 3, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop-killed", instance, {}));
    EXPECT_TRUE(UntilActual(script, "STOPPED").populationRun.empty());
    Want(script, 4, "RUNNING");
    Run(script, test::LifecycleCommand(1, "cmd-start-again", instance, {}));
    EXPECT_GT(GamePID(), 0);
    Want(script, 5, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop", instance, {}));
    EXPECT_EQ(GamePID(), -1);
    EXPECT_EQ(ModJournalQuery("SELECT count(*) FROM native_heads"), "0\n") << "a run without native mods left a head";

    // With a native head the start is checked by the native runtime
    // factory, whose file port refuses an install that was never taken over:
    // refused before any application is begun or game started. (Its command
    // is one the mod manager can name, as a control server's are.)
    ASSERT_NO_FATAL_FAILURE(SeedNativeHead());
    Want(script, 6, "RUNNING");
    const test::CommandResultDocument refused =
        RunToResult(script, test::LifecycleCommand(1, "0190f5a2-4c1d-7b3e-8a9f-00000000c0de", instance, {}));
    EXPECT_EQ(refused.State, 3u);
    ASSERT_TRUE(refused.Failure);
    EXPECT_EQ(refused.Failure->Code, "MOD_FILE_CONFLICT") << readFile(ProgramRoot() + "/logs/service.log");
    EXPECT_EQ(GamePID(), -1) << "a game runs although its native start was refused";
    EXPECT_EQ(ModJournalQuery("SELECT count(*) FROM native_applications"), "0\n")
        << "an application was begun for a start that cannot be bracketed";
    EXPECT_EQ(ModJournalQuery("SELECT blocked FROM native_heads"), "0\n") << "the refused start blocked the head";
    // To open the instance's four roots at all the preflight made its
    // private stage and journal folders, which only a commit made before.
    for (const char* dir : {"staging", "instances"}) {
      struct stat st {};
      EXPECT_EQ(::stat((ManagedRoot() + "/state/modmanager/" + dir + "/" + instance).c_str(), &st), 0) << dir;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
    }
    (void)script.socket().Close();
  }
  road.server->Release(session);
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
