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
//
// The whole bracket over a taken-over install: the Palworld server (the
// fake game) installed by SteamCMD gets the UE4SS loader and BetterChat as
// its first native install; its start begins an application at the control
// server, snapshots the native folders, grants the game account its writes
// and launches the server, which deploys both packages and maps the loader,
// whose log beside it records BetterChat's load: the start is verified and
// succeeds. Killed after that, the stop that records its exit settles the
// run: the grants are taken back and the application closes as applied with
// its deployment in place, every event acknowledged.
#include <sys/stat.h>

#include <csignal>

#include "base/json/json.h"
#include "e2e/mod_apply_road.h"
#include "e2e/start_road.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/signing/material.h"
#include "support/link_race.h"
#include "support/modplan/signed_native_plan.h"

namespace qb::e2e {
namespace {

namespace mj = ::qb::modmanager::journal;
namespace mdomain = ::qb::modmanager::domain;

// A query of the node's mod journal, by the sqlite3 tool.
std::string modJournalQuery(const std::string& managedRoot, const std::string& statement) {
  const std::string db = managedRoot + "/state/modmanager/db/journal.sqlite3";
  auto [rc, out] = test::RunCommand("sqlite3 -cmd '.timeout 10000' '" + db + "' \"" + statement + "\" 2>&1");
  EXPECT_EQ(rc, 0) << out;
  return out;
}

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
    auto journal = mj::Journal::Open(Background(), *qb::fs::Dir::Open(ManagedRoot() + "/state/modmanager/db"));
    ASSERT_TRUE(journal) << journal.error().Message();
    const Time created = FromUnixMilli(1765000000123);
    const std::string empty = R"({"instance_id":")" + instance +
                              R"(","generation":"0","items":[],"files":[],"consistency":"CONSISTENT","observed_at":")" +
                              "2025-12-06T05:46:40.123Z" + R"("})";
    auto digest = modmanager::signing::NativeSetDigest(empty);
    ASSERT_TRUE(digest) << digest.error().Message();
    const mj::NativeSeed seed{instance, std::string(ControlRoad::kHostID), "0190f5a2-4c1d-7b3e-8a9f-000000000002",
                              "NEW", created, *digest, std::string(64, 'a')};
    Error err = mj::InitializeNative(*journal, Background(), seed);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(journal->Close());
  }

  std::string ModJournalQuery(const std::string& statement) { return modJournalQuery(ManagedRoot(), statement); }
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
    std::optional<platform::ProcessFD> game = GameAt("qb-fake-game");
    ASSERT_TRUE(game);

    // Killed mid-run, the game's exit is recorded by the stop, which also
    // settles the run's native mods (there are none), and it starts again.
    ASSERT_FALSE(game->Signal(SIGKILL));
    // The killed process itself is waited for: a look for any process of the
    // game's path also meets one that is only starting or ending, and on a
    // loaded machine a kill takes effect once the process leaves the kernel's
    // calls it was in. What runs after the stop is checked below.
    for (int i = 0; i < 3000 && !game->Exited(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(game->Exited()) << "the killed game " << game->pid() << " still runs";
    Want(script, 3, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop-killed", instance, {}));
    EXPECT_TRUE(UntilActual(script, "STOPPED").populationRun.empty());
    EXPECT_EQ(GamePID(), -1) << "a game process is left after the stop";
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

// The signed native plan of the UE4SS loader and BetterChat applied, as
// its first native install, to the Palworld server the fake SteamCMD
// installed.
class NativeModRoad : public ModApplyRoadOn<PalworldSteamRoad> {
 protected:
  void SetUp() override {
    ModApplyRoadOn<PalworldSteamRoad>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    native = std::make_unique<test::SignedNativePlan>(test::FakeGameSHA256(), Time(std::chrono::system_clock::now()));
    for (const test::ReleaseAsset& a : native->Assets()) releases->Add(a);
    // A build with test overrides takes the fake game for the verified
    // Palworld server.
    extraEnvironment.push_back(test::FakePalworldServerPin());
    applications.Routes(road, std::string(kPrincipal));
  }

  test::CommandDocument InstallCommand() const override {
    return test::InstallReleaseCommand(std::string(kSteamInstallCommand), instance, 1, std::string(kSchemaRevision),
                                       *installationTarget, {});
  }

  void WritePlanSettings(const std::string& state) override { native->WriteRuntimeSettings(state); }
  // The server names the install's Workshop source folder in the game's
  // mod settings the plan leads to.
  mw::Command PlanCommand(const test::ModPlanTarget& t) override {
    return native->Command(t);
  }
  mw::Features PlanFeatures() const override {
    mw::Features features;
    features.Management = true;
    features.Families = {"DIRECTORY_PACKAGE_V1", "STRUCTURED_ACTIVATION_V1"};
    features.Drivers = {"PALWORLD_WORKSHOP_V1", "INI_REPEAT_V1"};
    features.NativeApplication = true;
    features.DirectoryExactFiles = true;
    features.NativeFirstInstall = true;
    return features;
  }
  std::string PlanAuthority(const test::ModPlanTarget& t, encoding::ByteView body, bool materials) const override {
    return native->Authority(t, body, materials);
  }

  // The welcome with mod management, the native families and drivers and
  // native applications, then the desired state of the stopped instance.
  void OpenNativeMods(test::ScriptedControlServer& script) {
    auto hello = script.Expect(gamehost::ControlFrameNodeHello);
    ASSERT_TRUE(hello) << hello.error().Message() << "\n" << readFile(ProgramRoot() + "/logs/service.log");
    std::vector<std::string> enabled = {"MOD_DIRECTORY_EXACT_FILES_V1",        "MOD_DRIVER_INI_REPEAT_V1",
                                        "MOD_DRIVER_PALWORLD_WORKSHOP_V1",     "MOD_FAMILY_DIRECTORY_PACKAGE_V1",
                                        "MOD_FAMILY_STRUCTURED_ACTIVATION_V1", "MOD_MANAGEMENT_V1",
                                        "MOD_NATIVE_APPLICATION_V1",           "MOD_NATIVE_FIRST_INSTALL_V1"};
    std::sort(enabled.begin(), enabled.end());
    ASSERT_FALSE(script.Welcome({.Minor = minor,
                                 .ConnectionID = "conn-native-mods",
                                 .EnabledCapabilities = std::move(enabled),
                                 .CumulativeACKInterval = 1s}));
    ASSERT_NO_FATAL_FAILURE(Want(script, desiredRevision, "STOPPED"));
  }

  // The running server (its console host aside), or -1.
  pid_t PalServerPID() const { return GamePIDAt(kPalworldServer); }
  // The account a process runs as, by name.
  static std::string GameAccount(pid_t pid) {
    auto [rc, out] = test::RunCommand("ps -o user= -p " + std::to_string(pid));
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return rc == 0 ? out : "";
  }
  static std::string ACL(const std::string& path) {
    auto [rc, out] = test::RunCommand("getfacl -p '" + path + "' 2>&1");
    return out;
  }
  std::string ModJournalQuery(const std::string& statement) { return modJournalQuery(ManagedRoot(), statement); }
  // Whether the control server has received an application event of kind.
  bool SeenKind(std::string_view kind) {
    for (const auto& e : applications.Events()) {
      if (e.kind == kind) return true;
    }
    return false;
  }

  std::unique_ptr<test::SignedNativePlan> native;
  ServedNativeApplications applications;
};

TEST_F(NativeModRoad, ANativeModIsBracketedByTheNativeSessionAndAKilledGameIsSettled) {
  std::unique_ptr<test::SharedSteamToolAccount> toolAccount = SteamToolAccount();
  std::unique_ptr<test::IPCClient> client = StartWithRuntimeSettings();
  ASSERT_TRUE(client);
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenNativeMods(script));
    ASSERT_NO_FATAL_FAILURE(Install(script));
    ASSERT_FALSE(HasFailure());
    const test::CommandResultDocument applied = Apply(script);
    ASSERT_EQ(applied.State, 1u) << (applied.Failure ? applied.Failure->Code : "") << "\n"
                                 << readFile(ProgramRoot() + "/logs/service.log");
    UntilReceipt(script, "SUCCEEDED");
    const std::string game = InstanceRoot() + "/install/game";
    // The commit wrote the packages' sources and the game's mod settings;
    // nothing is deployed before the game's own start.
    EXPECT_EQ(readFile(game + "/Mods/PalModSettings.ini"), native->ModSettings(game + "/Mods/Workshop"));
    EXPECT_FALSE(std::filesystem::exists(game + "/Mods/NativeMods/UE4SS/UE4SS.dll"));

    // The start: the node asks the control server to begin an application
    // for this start, snapshots the native folders and grants the game
    // account its writes, launches the server and binds its process.
    ASSERT_NO_FATAL_FAILURE(Want(script, desiredRevision + 1, "RUNNING"));
    test::CommandDocument start = test::LifecycleCommand(1, "0190f5a2-4c1d-7b3e-8a9f-00000000c201", instance, {});
    Send(script, start);
    for (int i = 0; i < 3000 && !(SeenKind("PROCESS_BOUND") && PalServerPID() > 0); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::optional<platform::ProcessFD> server = GameAt(kPalworldServer);
    ASSERT_TRUE(server) << "the server never ran";
    const pid_t pid = server->pid();
    ASSERT_TRUE(SeenKind("PROCESS_BOUND")) << "the node bound no process of its application";
    ASSERT_EQ(applications.Begins().size(), 1u);
    EXPECT_NE(applications.Begins()[0].find("0190f5a2-4c1d-7b3e-8a9f-00000000c201"), std::string::npos)
        << applications.Begins()[0];
    const std::vector<ServedNativeApplications::Event> early = applications.Events();
    ASSERT_GE(early.size(), 2u);
    EXPECT_EQ(early[0].kind, "START_INTENT");
    EXPECT_EQ(early[0].state, "APPLYING");

    // The pre-launch snapshot and the frozen permission plan are in the
    // mod journal, one step per output file of the two packages.
    const std::string app(ServedNativeApplications::kApplicationID);
    EXPECT_EQ(ModJournalQuery("SELECT count(*) FROM native_applications WHERE application_id = '" + app + "'"),
              "1\n");
    EXPECT_EQ(ModJournalQuery("SELECT count(*) FROM native_permission_plans WHERE application_id = '" + app + "'"),
              "1\n");
    EXPECT_NE(ModJournalQuery("SELECT count(*) FROM native_steps WHERE application_id = '" + app + "'"), "0\n");

    // The server deployed the packages as its install rules say, mapped the
    // loader, and the loader logged BetterChat's load beside its module: the
    // start is verified and succeeds with the game running.
    const test::CommandResultDocument started = UntilResult(script, start.ID);
    EXPECT_EQ(started.State, 1u) << (started.Failure ? started.Failure->Code : "") << "\n"
                                 << readFile(ProgramRoot() + "/logs/service.log");
    auto kinds = [&] {
      std::string out;
      for (const auto& e : applications.Events()) out += e.kind + " " + e.state + "\n";
      return out;
    };
    for (int i = 0; i < 3000 && !SeenKind("APPLY_VERIFIED"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(SeenKind("APPLY_VERIFIED")) << kinds() << ModJournalQuery("SELECT * FROM native_event_outbox");
    ASSERT_EQ(PalServerPID(), pid) << "the verified server is not running";
    EXPECT_NE(readFile(game + "/Mods/NativeMods/UE4SS/UE4SS.log").find("PalWorkshop ready BetterChat 1.2.0\n"),
              std::string::npos);
    EXPECT_NE(readFile(game + "/Pal/Saved/Logs/Pal.log").find("PalWorkshop ready BetterChat 1.2.0\n"),
              std::string::npos);
    EXPECT_NE(readFile("/proc/" + std::to_string(pid) + "/maps").find(game + "/Mods/NativeMods/UE4SS/UE4SS.dll"),
              std::string::npos)
        << "the loader is not mapped";
    // The game account may write the managed folders while it runs.
    const std::string account = GameAccount(pid);
    ASSERT_FALSE(account.empty());
    const std::string runningACL = ACL(game + "/Mods/ManagedMods");
    EXPECT_NE(runningACL.find("user:" + account + ":rwx"), std::string::npos) << runningACL;

    // Killed after its verified start: the stop the server then asks for
    // records the game's exit, whose after-stop step takes the grants back
    // and closes the application as applied; the deployment the verified
    // run proved stays.
    ASSERT_FALSE(server->Signal(SIGKILL));
    for (int i = 0; i < 3000 && !server->Exited(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(server->Exited()) << "the killed server " << server->pid() << " still runs";
    ASSERT_NO_FATAL_FAILURE(Want(script, desiredRevision + 2, "STOPPED"));
    const test::CommandResultDocument stopped =
        RunToResult(script, test::StopInstanceCommand("cmd-stop-killed", instance, {}));
    EXPECT_EQ(stopped.State, 1u) << (stopped.Failure ? stopped.Failure->Code : "") << "\n"
                                 << readFile(ProgramRoot() + "/logs/service.log");
    for (int i = 0; i < 3000 && !SeenKind("STOP_OBSERVED"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(SeenKind("STOP_OBSERVED")) << kinds() << ModJournalQuery("SELECT * FROM native_permission_steps");
    EXPECT_EQ(kinds(),
              "START_INTENT APPLYING\nPROCESS_BOUND APPLYING\nAPPLY_VERIFIED APPLIED\nSTOP_OBSERVED APPLIED\n");
    EXPECT_EQ(PalServerPID(), -1) << "a game process is left";
    EXPECT_EQ(ModJournalQuery("SELECT DISTINCT state FROM native_steps WHERE application_id = '" + app + "'"),
              "APPLIED\n");
    EXPECT_TRUE(std::filesystem::exists(game + "/Mods/NativeMods/UE4SS/UE4SS.dll")) << "the deployment was undone";
    EXPECT_TRUE(std::filesystem::exists(game + "/Mods/ManagedMods/BetterChat/Info.json"))
        << "the deployment was undone";
    // The revoke leaves the game its read and traverse rights on what it
    // loads, and takes its write rights back.
    std::string settledACL;
    for (int i = 0; i < 500; ++i) {
      settledACL = ACL(game + "/Mods/ManagedMods");
      if (settledACL.find("user:" + account + ":r-x") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(settledACL.find("user:" + account + ":r-x"), std::string::npos) << settledACL;
    EXPECT_EQ(settledACL.find("user:" + account + ":rw"), std::string::npos) << settledACL;
    std::string outbox;
    for (int i = 0; i < 500; ++i) {
      outbox = ModJournalQuery("SELECT count(*) || ' ' || sum(ack_seq = event_seq) FROM native_event_outbox WHERE "
                               "application_id = '" + app + "'");
      if (outbox == "4 4\n") break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(outbox, "4 4\n") << "an event was never acknowledged";

    // The desktop asks where BetterChat lives: its Workshop folder, with the
    // identity it was measured by, for five seconds, and readable by the
    // desktop user.
    std::string betterChat;
    for (const auto& p : native->Packages()) {
      if (p.Name == "BetterChat") betterChat = p.Identity.PackageRef.String();
    }
    ASSERT_FALSE(betterChat.empty());
    ipc::Envelope read;
    read.Operation = ipc::OperationReadModInstallDirectory;
    wire::AppendStringField(read.Payload, 1,
                            R"({"host_id":")" + std::string(ControlRoad::kHostID) + R"(","instance_id":")" + instance +
                                R"(","package_ref":")" + betterChat + R"("})");
    // The folders from the data root down to the install, and the desktop
    // user's entries on them as getfacl sees them.
    std::vector<std::string> folders;
    for (std::string folder = game; folder.size() >= ProgramRoot().size(); folder.resize(folder.rfind('/'))) {
      folders.push_back(folder);
    }
    auto userEntries = [&] {
      std::string out;
      for (const std::string& folder : folders) {
        out += test::RunCommand("getfacl -cnp '" + folder + "' 2>&1 | grep '^user:" + std::to_string(desktopUID()) +
                                ":' | sed 's|^|" + folder + " |'").second;
      }
      return out;
    };
    const std::string entriesBefore = userEntries();
    auto answered = ReadDirectory(*client, read, "MOD_DIRECTORY_BUSY");
    ASSERT_TRUE(answered);
    ASSERT_EQ(answered->Status, ipc::StatusOK) << (answered->Error ? answered->Error->Code : "");
    EXPECT_EQ(answered->PayloadField, 91u);
    auto directory = json::Parse(decodeFields(answered->Payload).texts[1]);
    ASSERT_TRUE(directory);
    std::vector<std::string> keys;
    for (const json::Member& m : directory->object()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"host_id", "instance_id", "package_ref", "directory_path", "identity",
                                              "observed_at_unix_ms", "expires_at_unix_ms"}));
    EXPECT_EQ(directory->Find("host_id")->string_value(), ControlRoad::kHostID);
    EXPECT_EQ(directory->Find("instance_id")->string_value(), instance);
    EXPECT_EQ(directory->Find("package_ref")->string_value(), betterChat);
    const std::string modDirectory = game + "/Mods/Workshop/1";
    EXPECT_EQ(directory->Find("directory_path")->string_value(), modDirectory);
    struct stat st {};
    ASSERT_EQ(::stat(modDirectory.c_str(), &st), 0);
    const json::Value* identity = directory->Find("identity");
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->Find("volume_serial")->Uint64().value_or(0), static_cast<std::uint64_t>(st.st_dev));
    const json::Value* fileID = identity->Find("file_id");
    ASSERT_TRUE(fileID != nullptr && fileID->is_array() && fileID->array().size() == 16u);
    for (std::size_t i = 0; i < 16; ++i) {
      const std::uint64_t want = i < 8 ? (static_cast<std::uint64_t>(st.st_ino) >> (8 * i)) & 0xff : 0;
      EXPECT_EQ(fileID->array()[i].Uint64().value_or(999), want) << "file_id byte " << i;
    }
    EXPECT_EQ(directory->Find("expires_at_unix_ms")->Uint64().value_or(0),
              directory->Find("observed_at_unix_ms")->Uint64().value_or(0) + 5000);
    // A desktop user is one of the local users, as on Windows every
    // interactive user is one of the built-in Users.
    const std::string asLocalUser = "/usr/bin/setpriv --reuid=" + std::to_string(desktopUID()) + " --regid=" +
                                    std::to_string(desktopUID()) + " --groups=users -- ";
    const std::string info = test::RunCommand(asLocalUser + "find '" + modDirectory + "' -type f -exec cat {} + >/dev/null 2>&1 && echo read").second;
    EXPECT_EQ(info, "read\n") << test::RunCommand("find '" + modDirectory + "' -exec getfacl -p {} + 2>&1").second;
    // The desktop user's passage through the service's folders lasts as long
    // as the answer: once it expired, no folder from the data root down to
    // the install carries an entry for the user, as getfacl sees them.
    const std::uint64_t expires = directory->Find("expires_at_unix_ms")->Uint64().value_or(0);
    const auto until = std::chrono::system_clock::time_point(std::chrono::milliseconds(expires)) + 1500ms;
    std::this_thread::sleep_until(until);
    EXPECT_EQ(userEntries(), entriesBefore) << "the passage outlived the answer";
    (void)script.socket().Close();
  }
  road.server->Release(connection);
  ResetAndStop(*client);
}

// The game's account may write the managed mod folders while the game
// runs, and whatever runs inside the game does so as that account: while
// the game is killed and its stop takes the grants back, a process of that
// account exchanges a mod's folder it can write with a link to another
// user's tree, in a loop. The other tree never changes (digests, owners,
// modes, access lists) and the mod folder is whole where it belongs; the
// service may refuse the settlement (a link in a granted folder is a
// conflict), never follow the link.
TEST_F(NativeModRoad, AModFolderTheGameSwapsForALinkWhileItsGrantsAreTakenBackLeadsNowhere) {
  std::unique_ptr<test::SharedSteamToolAccount> toolAccount = SteamToolAccount();
  std::unique_ptr<test::IPCClient> client = StartWithRuntimeSettings();
  ASSERT_TRUE(client);
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  const std::string victim = dir.File("victim");
  std::filesystem::create_directories(victim + "/inner");
  std::ofstream(victim + "/Info.json") << "the other user's";
  std::ofstream(victim + "/inner/kept.txt") << "kept";
  ASSERT_EQ(test::RunCommand("chown -R 60002:60002 '" + victim + "' && chmod -R go-rwx '" + victim + "'").first, 0);
  const test::TreeState victimBefore = test::SnapshotTree(victim);
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenNativeMods(script));
    ASSERT_NO_FATAL_FAILURE(Install(script));
    ASSERT_FALSE(HasFailure());
    const test::CommandResultDocument applied = Apply(script);
    ASSERT_EQ(applied.State, 1u) << (applied.Failure ? applied.Failure->Code : "");
    UntilReceipt(script, "SUCCEEDED");
    const std::string game = InstanceRoot() + "/install/game";
    ASSERT_NO_FATAL_FAILURE(Want(script, desiredRevision + 1, "RUNNING"));
    test::CommandDocument start = test::LifecycleCommand(1, "0190f5a2-4c1d-7b3e-8a9f-00000000c201", instance, {});
    Send(script, start);
    const test::CommandResultDocument started = UntilResult(script, start.ID);
    ASSERT_EQ(started.State, 1u) << (started.Failure ? started.Failure->Code : "");
    for (int i = 0; i < 3000 && !SeenKind("APPLY_VERIFIED"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(SeenKind("APPLY_VERIFIED"));
    std::optional<platform::ProcessFD> server = GameAt(kPalworldServer);
    ASSERT_TRUE(server) << "the server never ran";
    const std::string uid = test::RunCommand("ps -o uid= -p " + std::to_string(server->pid()) + " | tr -d ' \\n'").second;
    ASSERT_FALSE(uid.empty());
    const std::string mod = game + "/Mods/ManagedMods/BetterChat";
    ASSERT_TRUE(std::filesystem::is_directory(mod));
    const std::string modBefore = test::RunCommand("cd '" + mod + "' && find . -type f -exec sha256sum {} + | sort").second;

    const auto account = static_cast<uint32_t>(std::stoul(uid));
    auto racer = test::LinkRacer::Start(
        {.uid = account, .gid = account, .folder = mod, .decoy = victim, .max_swaps = 1500, .pause_us = 300});
    ASSERT_TRUE(racer) << racer.error().Message();
    ASSERT_FALSE(server->Signal(SIGKILL));
    for (int i = 0; i < 3000 && !server->Exited(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(server->Exited());
    ASSERT_NO_FATAL_FAILURE(Want(script, desiredRevision + 2, "STOPPED"));
    // The stop's answer, or the session's end when the node refuses to go
    // on with a conflict it found.
    const test::CommandDocument stop = test::StopInstanceCommand("cmd-stop-killed", instance, {});
    Send(script, stop);
    for (const auto until = AnswerDeadline(); !answers.results.contains(stop.ID) &&
                                              std::chrono::steady_clock::now() < until && NextFrame(script, true);) {
    }
    const std::size_t swaps = racer->Stop();
    EXPECT_GT(swaps, 0u) << racer->output();

    EXPECT_EQ(test::DiffTrees(victimBefore, test::SnapshotTree(victim)), "");
    // The mod folder is back where it belongs, whole, whatever the stop
    // answered.
    EXPECT_EQ(test::RunCommand("cd '" + mod + "' && find . -type f -exec sha256sum {} + | sort").second, modBefore);
    (void)script.socket().Close();
  }
  road.server->Release(connection);
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
