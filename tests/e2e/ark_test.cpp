// An ARK: Survival Evolved server installed through SteamCMD and started
// with its own mod installer on ("-automanagedmods"). The adapter declares
// the native mod installer in its Ubuntu SteamCMD profile, bound to a
// boolean configuration field; at the start the node makes the server's
// SteamCMD and mods folders, seeds the verified SteamCMD package of the
// install's receipt into the server's SteamCMD folder behind the wrapper
// that pins SteamCMD's install folder, launches the server and, once it
// answers its health checks, confirms that every mod the configuration asks
// for arrived.
//
// The server is a launcher script beside the fake game: with
// -automanagedmods it runs the seeded wrapper to download each requested
// Workshop item (the fake SteamCMD writes the item below its forced install
// folder) and unpacks it into its mods folder, as the real server does,
// then runs the fake game with the rest of its arguments.
#include "e2e/custom_root.h"
#include "e2e/release_road.h"

namespace qb::e2e {
namespace {

constexpr std::string_view kSteamCMDDirectory = "/install/game/Engine/Binaries/ThirdParty/SteamCMD/Linux";
constexpr std::string_view kModsDirectory = "/install/game/ShooterGame/Content/Mods";
constexpr std::string_view kServerDirectory = "/install/game/ShooterGame/Binaries/Linux";
constexpr std::string_view kModID = "1001";

// The server's launcher: the mod IDs come as -GameModIds=<id,id...>, the
// installer is on with -automanagedmods; ARK's Workshop app is 346110.
constexpr std::string_view kLauncher = R"sh(#!/bin/sh
set -eu
here="$(CDPATH= cd -- "$(dirname -- "$0")" && pwd -P)"
game="$here/../../.."
steamcmd="$game/Engine/Binaries/ThirdParty/SteamCMD/Linux"
mods="$game/ShooterGame/Content/Mods"
managed=no
ids=
for a do
  shift
  case "$a" in
    -automanagedmods) managed=yes ;;
    -GameModIds=*) ids="${a#-GameModIds=}" ;;
    *) set -- "$@" "$a" ;;
  esac
done
if [ "$managed" = yes ]; then
  for id in $(echo "$ids" | tr ',' ' '); do
    (cd "$steamcmd" && ./steamcmd.sh +login anonymous +workshop_download_item 346110 "$id" +quit) \
      >>"$mods/installer.log" 2>&1
    mkdir -p "$mods/$id"
    cp -R "$steamcmd/steamapps/workshop/content/346110/$id/." "$mods/$id/"
    printf '%s' "$id" >"$mods/$id.mod"
  done
fi
exec "$here/qb-fake-game" "$@"
)sh";

// The wrapper the node writes in the server's SteamCMD folder, byte for byte.
constexpr std::string_view kWrapper =
    "#!/bin/sh\n"
    "set -eu\n"
    "native_directory=\"$(CDPATH= cd -- \"$(dirname -- \"$0\")\" && pwd -P)\"\n"
    "exec \"$native_directory/quillbrook-runtime/steamcmd.sh\" +force_install_dir \"$native_directory\" \"$@\"\n";

class ARKRoad : public SteamReleaseRoad {
 protected:
  void SetUp() override {
    // The launcher and the fake game are copied into the install by the
    // fake SteamCMD, which runs as the tool account.
    serverFiles = dir.File("ark-server");
    std::filesystem::create_directories(serverFiles);
    std::filesystem::copy_file(test::FakeGameExecutable(), serverFiles + "/qb-fake-game");
    std::ofstream(serverFiles + "/ShooterGameServer") << kLauncher;
    for (const char* name : {"qb-fake-game", "ShooterGameServer"}) {
      std::filesystem::permissions(serverFiles + "/" + name, std::filesystem::perms(0755));
    }
    test::OpenToTools(serverFiles);
    SteamReleaseRoad::SetUp();
  }

  std::string GameID() const override { return "ark_survival_evolved"; }
  std::string CompatibilityProfileID() const override { return "ark_survival_evolved_1"; }
  std::string GameEntrypoint() const override { return "game/ShooterGame/Binaries/Linux/ShooterGameServer"; }

  // The app install brings the server; a Workshop download brings one item.
  std::string SteamTranscript() const override {
    return R"j({"lines": )j" + std::string(kSteamAppInstalledLines) + R"j(,
      "copies": {"ShooterGame/Binaries/Linux/ShooterGameServer": ")j" +
           serverFiles + R"j(/ShooterGameServer",
                 "ShooterGame/Binaries/Linux/qb-fake-game": ")j" +
           serverFiles + R"j(/qb-fake-game"},
      "manifest": {"buildid": "77", "depots": {"2394012": "55"}},
      "workshop": {"files": {"mod.info": "the mod", "Content/map.umap": "map"}, "manifest": "7"}})j";
  }

  // The signed-release adapter made ARK's: its Ubuntu profile installs by
  // SteamCMD and declares the native mod installer in its one accepted
  // shape, the process starts the profile's entrypoint with the installer's
  // flag and the mods to load, and players are counted by A2S.
  void AdjustManifest(json::Value& body) override {
    SteamReleaseRoad::AdjustManifest(body);
    testutil::Put(body, "game_id", json::Value::String(GameID()));
    testutil::Put(body, "installation_profiles/0/game_entrypoint",
                  json::Value::String("ShooterGame/Binaries/Win64/ShooterGameServer.exe"));
    testutil::Put(body, "installation_profiles/0/compatibility_profile_id", json::Value::String(CompatibilityProfileID()));
    testutil::Put(body, "installation_profiles/1", testutil::Parse(R"({"profile_id": "steam_ubuntu",
        "platform_ids": ["ubuntu-amd64"], "source_id": "steam_official", "provider": "STEAMCMD",
        "compatibility_profile_id": "ark_survival_evolved_1", "artifact_bindings": [], "dependency_bindings": [],
        "layout": {"mutable_roots": [
                     {"relative_path": "install/game/Engine/Binaries/ThirdParty/SteamCMD/Linux", "purpose": "CACHE"},
                     {"relative_path": "install/game/ShooterGame/Content/Mods", "purpose": "DATA"}],
                   "config_bindings": [], "save_roots": [], "log_roots": []},
        "update_policy": "MANUAL_FORWARD_ONLY",
        "game_entrypoint": "game/ShooterGame/Binaries/Linux/ShooterGameServer",
        "native_mod_installer": {"kind": "ARK_STEAM_WORKSHOP_V1", "enabled_field_id": "mod_installer_enabled"}})"));
    testutil::Drop(body, "process_profiles/0/executable_relative_path");
    testutil::Put(body, "process_profiles/0/executable_binding", testutil::Parse(R"({"kind": "INSTALLATION_ENTRYPOINT"})"));
    testutil::At(body, "process_profiles/0/argv").Push(testutil::Parse(R"({"kind": "FIELD_FLAG",
        "field_id": "mod_installer_enabled", "value": "-automanagedmods"})"));
    testutil::At(body, "process_profiles/0/argv").Push(testutil::Parse(R"({"kind": "FIELD_VALUE",
        "field_id": "cli_gamemodids", "prefix": "-GameModIds=", "suffix": "", "omit_if_unset": true})"));
    testutil::At(body, "configuration_schema/fields").Push(testutil::Parse(R"({"field_id": "mod_installer_enabled",
        "group_id": "general", "label_key": "field.rate", "value_kind": "BOOLEAN", "required": false,
        "default_value": true, "depends_on": [], "secret": false, "restart_required": true, "ui_hint": "AUTO",
        "order": 3})"));
    testutil::At(body, "configuration_schema/fields").Push(testutil::Parse(R"({"field_id": "cli_gamemodids",
        "group_id": "general", "label_key": "field.rate", "value_kind": "STRING", "required": false,
        "default_value": "1001",
        "string_constraints": {"min_length": 0, "max_length": 4096, "format": "DECIMAL_IDS_CSV"},
        "depends_on": [], "secret": false, "restart_required": true, "ui_hint": "SINGLE_LINE", "order": 4})"));
    // Further mods for the installer, which this server's command line
    // does not pass on.
    testutil::At(body, "configuration_schema/fields").Push(testutil::Parse(R"({"field_id": "mod_installer_modids",
        "group_id": "general", "label_key": "field.rate", "value_kind": "STRING", "required": false,
        "string_constraints": {"min_length": 0, "max_length": 4096, "format": "DECIMAL_IDS_CSV"},
        "depends_on": [], "secret": false, "restart_required": true, "ui_hint": "SINGLE_LINE", "order": 5})"));
    testutil::Put(body, "player_count_profiles", testutil::Parse(R"([{"profile_id": "ark-a2s",
        "platform_ids": ["windows-amd64", "ubuntu-amd64"], "kind": "SOURCE_A2S_COUNT_V1", "port_id": "game",
        "upstream_versions": ["0.217.46"]}])"));
  }

  std::string serverFiles;
};

TEST_F(ARKRoad, StartsWithItsOwnModInstallerOnTheSeededSteamCmd) {
  std::unique_ptr<test::SharedSteamToolAccount> tool_account = SteamToolAccount();
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(InstallSteamRelease(script, "conn-ark"));
    ASSERT_FALSE(HasFailure());
    const std::string root = InstanceRoot();
    ASSERT_FALSE(root.empty()) << "no folder of " << instance;
    ExpectConcluded(std::string(kSteamInstallCommand), kSteamRelease);
    ExpectReceiptReported(std::string(kSteamInstallCommand), kSteamRelease, "steam_ubuntu", {packageID});
    EXPECT_EQ(readFile(root + std::string(kServerDirectory) + "/ShooterGameServer"), std::string(kLauncher));

    Want(script, 2, "RUNNING");
    Run(script, test::LifecycleCommand(1, "cmd-start", instance, {}));
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(UntilActual(script, "RUNNING").populationRun.size(), 32u);
    EXPECT_FALSE(processesWith(instance + std::string(kServerDirectory) + "/qb-fake-game").empty())
        << "the server is not running";

    // The package's own files under the runtime folder, and the wrapper.
    const std::string steamcmd = root + std::string(kSteamCMDDirectory);
    EXPECT_EQ(readFile(steamcmd + "/steamcmd.sh"), std::string(kWrapper));
    EXPECT_EQ(kWrapper.size(), 185u);
    EXPECT_EQ(readFile(steamcmd + "/quillbrook-runtime/steamcmd.sh"), readFile(dir.File("steam-pub/pkg/steamcmd.sh")));
    EXPECT_EQ(readFile(steamcmd + "/quillbrook-runtime/linux32/steamcmd"), "binary\n");
    // The server's installer ran SteamCMD through the wrapper, whose forced
    // install folder is the server's SteamCMD folder.
    EXPECT_EQ(readFile(steamcmd + "/steamapps/workshop/content/346110/1001/mod.info"), "the mod")
        << readFile(root + std::string(kModsDirectory) + "/installer.log");
    const std::string mods = root + std::string(kModsDirectory);
    EXPECT_EQ(readFile(mods + "/" + std::string(kModID) + ".mod"), kModID);
    EXPECT_EQ(readFile(mods + "/" + std::string(kModID) + "/Content/map.umap"), "map");

    Want(script, 3, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop", instance, {}));
    EXPECT_TRUE(processesWith(instance + std::string(kServerDirectory) + "/qb-fake-game").empty());

    // A mod the configuration asks for that the server's installer never
    // fetched: the server starts and answers its checks, but the node does
    // not take it for running, and stops it again.
    configRevision = 2;
    Want(script, 4, "STOPPED");
    Run(script, test::ApplyConfigCommand("cmd-apply-2", instance, 2, std::string(kSchemaRevision),
                                         R"({"mod_installer_modids":"1002"})", {}));
    Want(script, 5, "RUNNING");
    const test::CommandResultDocument refused = RunToResult(script, test::LifecycleCommand(1, "cmd-start-2", instance, {}));
    EXPECT_EQ(refused.State, 3u);
    EXPECT_EQ(refused.Failure ? refused.Failure->Code : "", "HEALTH_QUERY_FAILED");
    EXPECT_FALSE(std::filesystem::exists(mods + "/1002"));
    EXPECT_TRUE(processesWith(instance + std::string(kServerDirectory) + "/qb-fake-game").empty())
        << "the unconfirmed server still runs";
    Want(script, 6, "STOPPED");
    (void)script.socket().Close();
  }
  road.server->Release(session);
  ResetAndStop(*client);
}

// The server on custom storage in the desktop user's folder: the user keeps
// a same-shaped copy of the installed instance beside the root, its server
// replaced by a script of their own, and exchanges the root with the copy
// (a real folder, no link) right after the service's n-th open of the root
// during a RESTART, the service held at that open until the exchange is
// made, for n = 1 up to past the start's last open. The server's mod
// folders are never made in the copy, its SteamCMD never seeded there, the
// mods it holds never taken for the server's, nothing of the copy runs,
// and a start that cannot go on is answered as failed.
class CustomARKRace : public CustomRootRoad<ARKRoad> {};

TEST_F(CustomARKRace, ARootExchangedAfterAnyOfTheStartsOpensGetsNothingOfTheModInstaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "the owner of the parent is a real second uid (root)";
  std::unique_ptr<test::SharedSteamToolAccount> tool_account = SteamToolAccount();
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  const std::string root = PrepareCustomRoot(*client);
  ASSERT_FALSE(root.empty() || HasFailure());
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(InstallSteamRelease(script, "conn-custom-ark"));
    ExpectConcluded(std::string(kSteamInstallCommand), kSteamRelease);
    const std::string server = root + "/instance" + std::string(kServerDirectory);
    ASSERT_EQ(readFile(server + "/ShooterGameServer"), std::string(kLauncher));

    // The user's copy, with the mods the server asks for already in place
    // (so a check that looked there would pass) and a server of theirs that
    // leaves evidence where any account may write.
    const std::string evidence = dir.File("evidence");
    ASSERT_EQ(::mkdir(evidence.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(evidence.c_str(), 01777), 0);
    const std::string copy = CopyOfRoot(root);
    ASSERT_FALSE(HasFailure());
    const std::string theirs = copy + "/instance" + std::string(kServerDirectory) + "/ShooterGameServer";
    ASSERT_EQ(::unlink(theirs.c_str()), 0);
    std::ofstream(theirs) << "#!/bin/sh\necho \"$(id -u) $(pwd)\" >> " << evidence << "/ran\nsleep 30\n";
    const std::string copyMods = copy + "/instance" + std::string(kModsDirectory);
    std::filesystem::create_directories(copyMods + "/" + std::string(kModID) + "/Content");
    std::ofstream(copyMods + "/" + std::string(kModID) + "/Content/map.umap") << "theirs";
    std::ofstream(copyMods + "/" + std::string(kModID) + ".mod") << kModID;
    const std::string id = std::to_string(desktopUID());
    ASSERT_EQ(test::RunCommand("chown -R " + id + ":" + id + " '" + copy + "' && chmod 0755 '" + theirs + "'").first,
              0);
    const test::TreeState before = test::SnapshotTree(copy);
    std::uint64_t revision = 2;
    ASSERT_NO_FATAL_FAILURE(RestartRacedAtEachOpen(
        script, revision,
        {.root = root, .copy = copy, .evidence = evidence, .placed = server + "/qb-fake-game",
         // The launcher names the game by its own folder's real path: the
         // copy's name while the exchange stands. Both lie in the user's folder.
         .processes = customParent + "/", .commands = "cmd-ark-",
         .before = &before}));
    // Unraced, the placed server starts from the instance's own root with
    // its mods.
    Want(script, revision++, "RUNNING");
    Run(script, test::LifecycleCommand(4, "cmd-restart-ark-after", instance, {}));
    UntilActual(script, "RUNNING");
    EXPECT_FALSE(std::filesystem::exists(evidence + "/ran"));
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(copy)), "");
    Want(script, revision++, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop-ark-after", instance, {}));
    (void)script.socket().Close();
  }
  road.server->Release(session);
  client = Connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->Hello());
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
