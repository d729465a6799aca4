// A signed mod plan applied through the real service: the scripted control
// server sends APPLY_MOD_PLAN for an installed, stopped instance of the fake
// game; the node asks the server's host-control API for the command's
// authority and its signed materials, verifies them against the host trust
// snapshot of its runtime settings, resolves the package's release at the
// loopback release source, downloads the artifact through the downloader
// over the instance's private cache folder (the release route keeps no
// copy there), prepares the directory family, commits, and reports the
// operation's receipt and the command's result. A tampered artifact is
// refused before any byte reaches the install. Over the signed release's
// game, a structured activation's file is rendered and committed with the
// package's files in each of its formats; the package committed as runtime
// content of the game's variant edits its activation file the same way; and
// the package committed as the game's Doorstop loader is run by the game's
// next start through the start-up hook.
#include <algorithm>

#include "e2e/mod_apply_road.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qb::e2e {
namespace {

TEST_F(ModApplyRoad, FetchesTheReleaseCommitsItsFilesAndReportsTheReceipt) {
  // An older installation's Workshop disk image, attached nowhere: the
  // opening retires it and its folder.
  alsoInModState = [](const std::string& state) {
    std::filesystem::create_directories(state + "/workshop-volume");
    std::ofstream(state + "/workshop-volume/steam-workshop.vhdx") << "a legacy disk image";
  };
  std::unique_ptr<test::IPCClient> client;
  ASSERT_NO_FATAL_FAILURE(ApplySucceeding(client));
  ASSERT_TRUE(client && !receipts.empty());
  EXPECT_EQ(receipts.front().stage.empty(), false) << "progress receipts carry their stage";
  EXPECT_FALSE(std::filesystem::exists(ModStateDir() + "/workshop-volume"));
  // Each stage of the commit was timed into the service log, with the
  // operation it belongs to.
  const std::string log = readFile(ProgramRoot() + "/logs/service.log");
  for (const char* stage : {"PREPARING", "VALIDATING", "COMMITTING"}) {
    bool found = false;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      found = found || (line.find("模组节点阶段耗时") != std::string::npos &&
                        line.find(std::string("\"stage\":\"") + stage + "\"") != std::string::npos &&
                        line.find("\"operation_id\":") != std::string::npos);
    }
    EXPECT_TRUE(found) << stage << " was not timed\n" << log;
  }
  // The authority was asked, and once for the materials.
  const std::string path = std::string(hc::kModCommandsPath) + std::string(kApply);
  EXPECT_GE(road.server->Requests(path), 1);
  EXPECT_GE(road.server->Requests(path + "/materials"), 1);

  // The package's files, byte for byte as the artifact holds them, beside
  // the game; the artifact was fetched once.
  const std::map<std::string, std::string> installed = TreeDigests(InstallDir());
  EXPECT_EQ(installed.at("./mods/pkg-1/a.dll"), encoding::HexEncode(crypto::Sha256Sum(std::string("alpha plugin"))));
  EXPECT_EQ(installed.at("./mods/pkg-1/sub/b.dll"),
            encoding::HexEncode(crypto::Sha256Sum(std::string("beta plugin!"))));
  EXPECT_TRUE(installed.contains("./game/qb-fake-game"));
  EXPECT_EQ(releases->ArtifactRequests(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(InstallDir().parent_path() / "modmanager" / "cache"));
  EXPECT_TRUE(CacheEntries().empty()) << "a release artifact is neither served from the cache nor kept there";
  ResetAndStop(*client);
}

// Install, then a second signed plan of its own command and operation that
// uninstalls the package: the node takes the inventory of the package's
// folder (an uninstall that removes a package is refused without it), the
// package's files leave the install, the journal's actual state holds the
// new generation without the package or any owned file, and the server gets
// the uninstall's own terminal receipt, named by its result.
TEST_F(ModApplyRoad, UninstallsTheCommittedDirectoryPackage) {
  constexpr std::string_view kUninstall = "0190f5a2-4c1d-7b3e-8a9f-00000000c102";
  constexpr std::string_view kUninstallOperation = "0190f5a2-4c1d-7b3e-8a9f-00000000d102";
  std::unique_ptr<test::IPCClient> client = StartWithRuntimeSettings();
  ASSERT_TRUE(client);
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  std::map<std::string, std::string> before;
  test::CommandResultDocument installed, uninstalled;
  std::uint64_t installedGeneration = 0;
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenMods(script, "conn-mods"));
    ASSERT_NO_FATAL_FAILURE(Install(script));
    before = TreeDigests(InstallDir());
    installed = Apply(script);
    UntilReceipt(script, "SUCCEEDED");
    ASSERT_EQ(installed.State, 1u) << (installed.Failure ? installed.Failure->Code : "") << "\n"
                                   << readFile(ProgramRoot() + "/logs/service.log");
    ASSERT_FALSE(receipts.empty());
    auto body = json::Unmarshal<modmanager::journal::ReceiptBody>(receipts.back().body);
    ASSERT_TRUE(body) << receipts.back().body;
    installedGeneration = body->Event.Generation;
    ASSERT_TRUE(body->Actual) << receipts.back().body;
    const std::vector<modmanager::journal::OwnedFile> owned = body->Actual->Files;
    EXPECT_EQ(owned.size(), 2u) << receipts.back().body;
    ASSERT_TRUE(std::filesystem::is_regular_file(InstallDir() / "mods/pkg-1/sub/b.dll"));
    if (installed.ActualRevision != 0) actualRevision = installed.ActualRevision;

    // The committed files have no protection that would move with them: a
    // storage-root move is refused by the mod guard, before its candidate
    // (one this server never asked for) is even looked up.
    const test::CommandResultDocument moved = RunToResult(
        script, test::StorageRootChangeCommand("cmd-move-root", std::string(ControlRoad::kHostID), "cand-1", 1, {}));
    EXPECT_EQ(moved.State, 3u);
    ASSERT_TRUE(moved.Failure) << readFile(ProgramRoot() + "/logs/service.log");
    EXPECT_EQ(moved.Failure->Code, "MOD_STORAGE_ROOT_PROTECTED");

    // The uninstall is planned against the actual state the install left.
    receipts.clear();
    plan->Uninstall(owned);
    uninstalled = UntilResult(script, SendApply(script, kUninstall, kUninstallOperation).ID);
    if (uninstalled.State == 1u) UntilReceipt(script, "SUCCEEDED");
    (void)script.socket().Close();
  }
  road.server->Release(connection);

  ASSERT_EQ(uninstalled.State, 1u) << (uninstalled.Failure ? uninstalled.Failure->Code : "") << "\n"
                                   << readFile(ProgramRoot() + "/logs/service.log");
  EXPECT_FALSE(uninstalled.Failure);
  const std::string path = std::string(hc::kModCommandsPath) + std::string(kUninstall);
  EXPECT_GE(road.server->Requests(path), 1) << "the uninstall's own authority was asked";
  EXPECT_EQ(releases->ArtifactRequests(), 1u) << "an uninstall fetches nothing";

  // The server holds the uninstall's terminal receipt: its operation, the
  // next generation, an actual set with no package and no file.
  ASSERT_FALSE(receipts.empty());
  EXPECT_EQ(receipts.back().state, "SUCCEEDED");
  EXPECT_EQ(encoding::HexEncode(uninstalled.TerminalStateSHA256), receipts.back().digest);
  auto body = json::Unmarshal<modmanager::journal::ReceiptBody>(receipts.back().body);
  ASSERT_TRUE(body) << receipts.back().body;
  EXPECT_EQ(body->Event.Binding.OperationID.String(), kUninstallOperation);
  EXPECT_EQ(body->Event.Binding.CommandID.String(), kUninstall);
  EXPECT_EQ(body->Event.Generation, installedGeneration + 1);
  ASSERT_TRUE(body->Actual) << receipts.back().body;
  EXPECT_TRUE(body->Actual->Items.empty()) << receipts.back().body;
  EXPECT_TRUE(body->Actual->Files.empty()) << receipts.back().body;

  // Every file of the package is gone (the mutation works on files, so an
  // emptied folder may stay); the install is as it was before the mod.
  EXPECT_FALSE(std::filesystem::exists(InstallDir() / "mods/pkg-1/a.dll"));
  EXPECT_FALSE(std::filesystem::exists(InstallDir() / "mods/pkg-1/sub/b.dll"));
  EXPECT_EQ(TreeDigests(InstallDir()), before);

  // The journal, read by sqlite3: the instance's head is the uninstall's
  // operation at the new generation, and it owns no file.
  auto query = [&](const std::string& sql) {
    auto [rc, out] = test::RunCommand("sqlite3 '" + ManagedRoot() + "/state/modmanager/db/journal.sqlite3' \"" +
                                      sql + "\" 2>&1");
    EXPECT_EQ(rc, 0) << out;
    return out;
  };
  EXPECT_EQ(query("SELECT operation_id || ' ' || generation FROM actual_heads WHERE instance_id = '" + instance + "'"),
            std::string(kUninstallOperation) + " " + std::to_string(installedGeneration + 1) + "\n");
  EXPECT_EQ(query("SELECT count(*) FROM owned_files WHERE instance_id = '" + instance + "'"), "0\n");
  ResetAndStop(*client);
}

// A plan of two families over the signed release's game (a structured
// activation writes beside the game's files, so it needs the protected
// paths of the game's installation profile): the directory package and a
// structured activation whose file in the instance's configuration gets the
// package's boolean field, rendered by the service and committed with the
// package's files in one operation, in each of the driver's formats; an
// independent reader of the format (Python's json, configparser and
// ElementTree, the Lua interpreter) reads the field back.
struct ActivationFormat {
  const char* format;
  // What reads the file at the path given as its last argument and prints
  // the field's value.
  const char* reader;
};

class ActivationFormatRoad : public ModApplyRoadOnRelease, public ::testing::WithParamInterface<ActivationFormat> {};

TEST_P(ActivationFormatRoad, CommitsAStructuredActivationBesideTheDirectoryPackage) {
  plan->AddActivation(GetParam().format);
  activation = true;
  std::unique_ptr<test::IPCClient> client;
  AppliedPlan applied;
  ASSERT_NO_FATAL_FAILURE(applied = ApplySucceeding(client));
  ASSERT_TRUE(client && !receipts.empty());

  // The package's files beside the released game; nothing else in the
  // install changed.
  std::map<std::string, std::string> want = applied.before;
  want["./mods/pkg-1/a.dll"] = encoding::HexEncode(crypto::Sha256Sum(std::string("alpha plugin")));
  want["./mods/pkg-1/sub/b.dll"] = encoding::HexEncode(crypto::Sha256Sum(std::string("beta plugin!")));
  EXPECT_EQ(TreeDigests(InstallDir()), want);
  const std::string config = InstanceFile(test::ModActivationFileOf(GetParam().format).Path);
  ASSERT_FALSE(config.empty()) << "the activation file was not written";
  if (std::string_view(GetParam().format) == "JSON") {
    // The file did not exist, so the rendering starts from "{}" and appends
    // the member compactly, with nothing around it.
    EXPECT_EQ(readFile(config), R"({"enabled":true})");
  }
  auto [rc, out] = test::RunCommand(std::string(GetParam().reader) + " '" + config + "' 2>&1");
  ASSERT_EQ(rc, 0) << out << "\n" << readFile(config);
  EXPECT_EQ(out, "true\n") << readFile(config);
  ResetAndStop(*client);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ActivationFormatRoad,
    ::testing::Values(
        ActivationFormat{"JSON", "python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))[\"enabled\"]))'"},
        ActivationFormat{"INI", "python3 -c 'import configparser,sys; c=configparser.ConfigParser(); "
                                "c.read(sys.argv[1]); print(c[\"Mods\"][\"enabled\"])'"},
        ActivationFormat{"XML", "python3 -c 'import sys,xml.etree.ElementTree as E; "
                                "print(E.parse(sys.argv[1]).getroot().find(\"enabled\").text)'"},
        ActivationFormat{"LUA_LITERAL", "echo 'print(tostring(dofile(arg[1]).enabled))' | lua5.4 -"}),
    [](const ::testing::TestParamInfo<ActivationFormat>& info) {
      std::string name = info.param.format;
      name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
      return name;
    });

// The same package as runtime content of the game's "vanilla" variant: its
// files land where its layout maps them and its activation file in the
// instance's configuration gets the package's boolean field, in one
// operation; Python's json reads the field back.
TEST_F(ModApplyRoadOnRelease, CommitsRuntimeContentAndItsActivationFile) {
  plan->AsRuntimeContent("JSON");
  runtimeContent = true;
  std::unique_ptr<test::IPCClient> client;
  AppliedPlan applied;
  ASSERT_NO_FATAL_FAILURE(applied = ApplySucceeding(client));
  ASSERT_TRUE(client && !receipts.empty());

  std::map<std::string, std::string> want = applied.before;
  want["./mods/pkg-1/a.dll"] = encoding::HexEncode(crypto::Sha256Sum(std::string("alpha plugin")));
  want["./mods/pkg-1/sub/b.dll"] = encoding::HexEncode(crypto::Sha256Sum(std::string("beta plugin!")));
  EXPECT_EQ(TreeDigests(InstallDir()), want);
  const std::string config = InstanceFile(test::ModActivationFileOf("JSON").Path);
  ASSERT_FALSE(config.empty()) << "the runtime content's activation file was not written";
  EXPECT_EQ(readFile(config), R"({"enabled":true})");
  auto [rc, out] = test::RunCommand("python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))[\"enabled\"]))' '" +
                                    config + "' 2>&1");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "true\n");
  // The journal owns the package's files and the activation file's field.
  auto body = json::Unmarshal<modmanager::journal::ReceiptBody>(receipts.back().body);
  ASSERT_TRUE(body && body->Actual) << receipts.back().body;
  EXPECT_EQ(body->Actual->Items.size(), 1u) << receipts.back().body;
  ResetAndStop(*client);
}

// The package as the game's Doorstop loader: its library and preloader
// assembly are placed where the loader family's start-up extension names
// them, the committed set records that extension, and the game started
// afterwards gets the library preloaded and the assembly to run through the
// start-up hook, as the loader's Linux ABI names them.
class LoaderRoad : public ModApplyRoadOnRelease {
 protected:
  void WriteModSource(const std::string& src) override {
    WriteTestFile(src + "/package/libdoorstop.so", "loader library");
    WriteTestFile(src + "/package/BepInEx/core/BepInEx.Preloader.dll", "preloader assembly");
  }
};

TEST_F(LoaderRoad, CommitsTheLoaderAndTheStartedGameRunsItThroughTheStartupHook) {
  plan->AsLoader();
  loader = true;
  std::unique_ptr<test::IPCClient> client = StartWithRuntimeSettings();
  ASSERT_TRUE(client);
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenMods(script, "conn-mods"));
    ASSERT_NO_FATAL_FAILURE(Install(script));
    std::map<std::string, std::string> want = TreeDigests(InstallDir());
    const test::CommandResultDocument applied = Apply(script);
    UntilReceipt(script, "SUCCEEDED");
    ASSERT_EQ(applied.State, 1u) << (applied.Failure ? applied.Failure->Code : "") << "\n"
                                 << readFile(ProgramRoot() + "/logs/service.log");
    ASSERT_FALSE(receipts.empty());
    if (applied.ActualRevision != 0) actualRevision = applied.ActualRevision;

    want["./libdoorstop.so"] = encoding::HexEncode(crypto::Sha256Sum(std::string("loader library")));
    want["./BepInEx/core/BepInEx.Preloader.dll"] =
        encoding::HexEncode(crypto::Sha256Sum(std::string("preloader assembly")));
    EXPECT_EQ(TreeDigests(InstallDir()), want);
    auto body = json::Unmarshal<modmanager::journal::ReceiptBody>(receipts.back().body);
    ASSERT_TRUE(body && body->Actual) << receipts.back().body;
    ASSERT_TRUE(body->Actual->Loader) << receipts.back().body;
    const modmanager::ports::StartupExtension& e = body->Actual->Loader->Extension;
    EXPECT_EQ(e.Driver.String(), "DOORSTOP_MONO_V1");
    EXPECT_EQ(e.LinuxABI.String(), "UNIX_1_5");
    EXPECT_EQ(e.LoaderLibrary.Relative.String(), "libdoorstop.so");
    EXPECT_EQ(e.TargetAssembly.Relative.String(), "BepInEx/core/BepInEx.Preloader.dll");

    // The server wants it running and starts it: the game gets the
    // committed library preloaded and the committed assembly to run, by
    // their paths in the install (the game names them relative to it).
    ASSERT_NO_FATAL_FAILURE(Want(script, desiredRevision + 1, "RUNNING"));
    Run(script, test::LifecycleCommand(1, "cmd-start", instance, {}));
    ASSERT_FALSE(HasFailure()) << readFile(ProgramRoot() + "/logs/service.log");
    UntilActual(script, "RUNNING");
    EXPECT_TRUE(EventuallyConsole("STDOUT DOORSTOP PRELOAD libdoorstop.so loader library"))
        << ::testing::PrintToString(ConsoleLines());
    EXPECT_TRUE(EventuallyConsole("STDOUT DOORSTOP INVOKE BepInEx/core/BepInEx.Preloader.dll preloader assembly"))
        << ::testing::PrintToString(ConsoleLines());

    Want(script, desiredRevision + 1, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop", instance, {}));
    EXPECT_EQ(GamePID(), -1);
    (void)script.socket().Close();
  }
  road.server->Release(connection);
  ResetAndStop(*client);
}

TEST_F(ModApplyRoad, ATamperedArtifactIsRefusedBeforeAnyByteReachesTheInstall) {
  std::unique_ptr<test::IPCClient> client = StartWithRuntimeSettings();
  ASSERT_TRUE(client);
  releases->SetArtifactMode(test::ArtifactMode::kTampered);
  const auto [before, result] = InstallAndApply();
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(result.State, 3u);
  ASSERT_TRUE(result.Failure);
  EXPECT_EQ(result.Failure->Code, "MOD_FILE_CONFLICT") << readFile(ProgramRoot() + "/logs/service.log");
  EXPECT_GE(releases->ArtifactRequests(), 1u);
  EXPECT_EQ(TreeDigests(InstallDir()), before) << "nothing of the tampered artifact reached the install";
  ResetAndStop(*client);
}

// The service dies (SIGKILL) while the artifact of an admitted apply is in
// flight; started again, it settles the operation it left open, leaves the
// install as it was, and reports the command once.
TEST_F(ModApplyRoad, AServiceKilledDuringTheApplySettlesTheOperationAndReportsItOnce) {
  std::unique_ptr<test::IPCClient> client = StartWithRuntimeSettings();
  ASSERT_TRUE(client);
  releases->SetArtifactMode(test::ArtifactMode::kStall);
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  std::map<std::string, std::string> before;
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenMods(script, "conn-1"));
    ASSERT_NO_FATAL_FAILURE(Install(script));
    before = TreeDigests(InstallDir());
    SendApply(script);
    for (const auto until = std::chrono::steady_clock::now() + kHangLimit; releases->ArtifactRequests() == 0;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until)
          << "the artifact was never asked for\n" << readFile(ProgramRoot() + "/logs/service.log");
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(::kill(service.pid, SIGKILL), 0);
    (void)waitExit(service.pid);
    service.pid = -1;
    (void)script.socket().Close();
  }
  road.server->Release(connection);
  ASSERT_FALSE(answers.results.contains(std::string(kApply))) << "the apply ended before the kill";

  releases->SetArtifactMode(test::ArtifactMode::kServe);
  ASSERT_NO_FATAL_FAILURE(StartService());
  connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the restarted node never dialled its control server";
  test::CommandResultDocument result;
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenMods(script, "conn-2"));
    result = UntilResult(script, std::string(kApply));
    // The settled operation's receipt is replayed; whatever else the
    // connection carries, the result is not repeated.
    UntilReceipt(script, "FAILED_UNCHANGED");
    ASSERT_FALSE(script.Acknowledge());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(NextFrame(script));
    (void)script.socket().Close();
  }
  road.server->Release(connection);

  ASSERT_EQ(answers.results[std::string(kApply)].size(), 1u);
  // Nothing was committed before the kill: the operation ends unchanged.
  EXPECT_EQ(result.State, 3u);
  ASSERT_TRUE(result.Failure);
  EXPECT_EQ(result.Failure->Code, "MOD_WRITE_FAILED");
  EXPECT_EQ(TreeDigests(InstallDir()), before) << "the install is as it was before the apply";
  ASSERT_FALSE(receipts.empty());
  EXPECT_EQ(receipts.back().state, "FAILED_UNCHANGED");
  EXPECT_EQ(encoding::HexEncode(result.TerminalStateSHA256), receipts.back().digest);
  EXPECT_EQ(std::count_if(receipts.begin(), receipts.end(),
                          [](const DeliveredReceipt& r) { return r.state == "FAILED_UNCHANGED"; }),
            1)
      << "the settled operation is reported once";

  client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Hello());
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
