// A mod brought into a running game server through the real service: the
// scripted control server sends a signed mod plan for an installed, stopped
// instance of the fake game; the node resolves the package's release at the
// loopback release source, downloads it, prepares the directory family and
// commits it, and reports the receipt. The server then starts the instance:
// the fake game loads the committed mod folder as a mod loader does and
// prints its load marker, and once the game is ready the node reads the
// marker off the game's console and records the run's load states in the
// mod journal.
#include "base/encoding/base64.h"
#include "e2e/mod_apply_road.h"

namespace qb::e2e {
namespace {

// The package's runtime identity and content digest as the fake game's
// loader reports them.
constexpr std::string_view kIdentity = "Quill.Plugin";
const std::string kMarkerDigest(64, 'e');

class ModMutationRoad : public ModApplyRoad {
 protected:
  // The plugins of the shared road, and the manifest the fake game's mod
  // loader reads, in the folder that becomes "mods/pkg-1".
  void WriteModSource(const std::string& src) override {
    ModApplyRoad::WriteModSource(src);
    WriteTestFile(src + "/package/plugins/qb-mod.dll",
                  "identity=" + std::string(kIdentity) + "\ndigest=" + kMarkerDigest + "\n");
  }

  // One query of the mod journal by sqlite3, its output.
  std::string ModJournalQuery(const std::string& query) const {
    auto [status, output] = test::RunCommand("sqlite3 '" + ManagedRoot() +
                                             "/state/modmanager/db/journal.sqlite3' \"" + query + "\" 2>&1");
    EXPECT_EQ(status, 0) << output;
    return output;
  }
};

TEST_F(ModMutationRoad, TheCommittedModIsLoadedByTheStartedGameAndItsLoadIsObserved) {
  std::unique_ptr<test::IPCClient> client = StartWithRuntimeSettings();
  ASSERT_TRUE(client);
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  test::CommandResultDocument applied;
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenMods(script, "conn-mods"));
    ASSERT_NO_FATAL_FAILURE(Install(script));
    applied = Apply(script);
    UntilReceipt(script, "SUCCEEDED");
    ASSERT_EQ(applied.State, 1u) << (applied.Failure ? applied.Failure->Code : "") << "\n"
                                 << readFile(ProgramRoot() + "/logs/service.log");
    ASSERT_FALSE(receipts.empty());
    EXPECT_EQ(receipts.back().state, "SUCCEEDED");
    EXPECT_EQ(encoding::HexEncode(applied.TerminalStateSHA256), receipts.back().digest);
    if (applied.ActualRevision != 0) actualRevision = applied.ActualRevision;

    // The mod is in place beside the game, its manifest with it.
    const std::map<std::string, std::string> installed = TreeDigests(InstallDir());
    EXPECT_TRUE(installed.contains("./mods/pkg-1/qb-mod.dll"));
    EXPECT_TRUE(installed.contains("./mods/pkg-1/a.dll"));

    // The server wants it running and starts it.
    ASSERT_NO_FATAL_FAILURE(Want(script, desiredRevision + 1, "RUNNING"));
    Run(script, test::LifecycleCommand(1, "cmd-start", instance, {}));
    ASSERT_FALSE(HasFailure());
    ActualEntry running = UntilActual(script, "RUNNING");
    EXPECT_EQ(running.populationRun.size(), 32u);

    // The game loaded the committed mod and printed its marker, which the
    // node captured.
    const std::string marker = "QB_MOD_LOAD_V1 " + encoding::RawURLEncoding.Encode(std::string(kIdentity)) + " " +
                               kMarkerDigest + " LOADED";
    EXPECT_TRUE(EventuallyConsole("STDOUT " + marker)) << ::testing::PrintToString(ConsoleLines());
    EXPECT_TRUE(EventuallyConsole("STDOUT MODS LOADED 1")) << ::testing::PrintToString(ConsoleLines());

    // After readiness the node recorded the run's load states of the
    // committed set: the package is there, and without a mod loader in the
    // set (a directory package needs none) nothing is checked.
    std::string observed;
    for (const auto until = std::chrono::steady_clock::now() + kHangLimit;
         observed.empty() && std::chrono::steady_clock::now() < until;) {
      observed = ModJournalQuery("SELECT instance_id || ' ' || generation || ' ' || body FROM load_observations");
      if (observed.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(observed.empty()) << "no load observation was recorded\n"
                                   << readFile(ProgramRoot() + "/logs/service.log");
    EXPECT_TRUE(observed.starts_with(instance + " ")) << observed;
    EXPECT_NE(observed.find("\"NOT_CHECKED\""), std::string::npos) << observed;
    EXPECT_EQ(observed.find("\"LOADED\""), std::string::npos) << observed;

    Want(script, desiredRevision + 1, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop", instance, {}));
    EXPECT_EQ(GamePID(), -1);
    (void)script.socket().Close();
  }
  road.server->Release(connection);
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
