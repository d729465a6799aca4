// The fake game server against our query clients and, where Debian has one,
// against an independent client of the same protocol (python3-rcon for
// Source RCON, quakestat for A2S, curl for the Palworld REST API), so that
// the fake is known to speak each protocol as real servers do before other
// tests rely on it.
#include "support/gamehost/fake_game/fake_game.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "base/fs/fs.h"
#include "gamehost/observe/gamequery/health.h"
#include "gamehost/observe/gamequery/rcon.h"
#include "gamehost/running/playercount/console.h"
#include "gamehost/observe/population/population_query.h"
#include "modmanager/executor/native/palworld/palworld_test_packages.h"
#include "platform/process_identity.h"
#include "support/account_listener.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

FakeGame startReady(std::vector<std::string> args) {
  FakeGame game = FakeGame::Start(args);
  EXPECT_TRUE(game.Started());
  EXPECT_TRUE(game.WaitForLine("READY"));
  return game;
}

TEST(FakeGame, SpeaksSourceRconToOurClientAndToPythonRcon) {
  FakeGame game = startReady({"--rcon-port", "0", "--rcon-password", "pw-1", "--players", "2"});
  const int port = game.Port("rcon");
  ASSERT_GT(port, 0);
  const std::string address = gamehost::loopbackRCONAddress(port);

  auto good = bytes("pw-1");
  EXPECT_FALSE(gamehost::ExecuteRCONAuth(Background(), gamehost::DialTCP, address, good, SystemClockInstance()));
  auto bad = bytes("wrong");
  EXPECT_TRUE(Is(gamehost::ExecuteRCONAuth(Background(), gamehost::DialTCP, address, bad, SystemClockInstance()),
                 gamehost::ErrRCONAuthentication));

  auto pw = bytes("pw-1");
  auto list = gamehost::executeRCON(Background(), gamehost::DialTCP, address, pw,
                                    gamehost::readRCONPlayerList, "ListPlayers", SystemClockInstance());
  ASSERT_TRUE(list) << list.error().Message();
  const std::string expected = "0. Player0, 76561198000000000\n1. Player1, 76561198000000001\n";
  EXPECT_EQ(*list, expected);

  // The same reply through an independent client. It reads one packet per
  // buffered read and so loses the verdict a Source server sends right
  // after its empty response value: it talks to the server in the
  // Minecraft manner, where the verdict comes alone.
  FakeGame plain = startReady({"--rcon-port", "0", "--rcon-password", "pw-1", "--players", "2", "--rcon-no-auth-echo"});
  auto plain_pw = bytes("pw-1");
  EXPECT_FALSE(gamehost::ExecuteRCONAuth(Background(), gamehost::DialTCP,
                                         gamehost::loopbackRCONAddress(plain.Port("rcon")), plain_pw, SystemClockInstance()));
  const auto [code, out] = RunCommand(
      "timeout 10 /usr/bin/python3 -c 'from rcon.source import Client\n"
      "with Client(\"127.0.0.1\", " + std::to_string(plain.Port("rcon")) + ", passwd=\"pw-1\") as c: print(c.run(\"ListPlayers\"), end=\"\")'");
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(out, expected);

  // The stop command ends the server after its reply.
  auto stop_pw = bytes("pw-1");
  auto reply = gamehost::ExecuteRCONStopCommand(Background(), gamehost::DialTCP, address, stop_pw,
                                                "DoExit", SystemClockInstance());
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, "Shutting down");
  EXPECT_EQ(game.Wait(), 0);
}

// The RCON password taken from the settings file the game host renders;
// a file without one is refused at start.
TEST(FakeGame, ReadsItsRconPasswordFromItsSettingsFile) {
  TempDir dir;
  const std::string ini = (dir.path() / "server.cfg").string();
  std::ofstream(ini) << "[Server]\r\nName=Fake\r\nRconPassword=\"from-ini\"\r\n";
  FakeGame game = startReady({"--rcon-port", "0", "--rcon-password-ini", ini});
  auto pw = bytes("from-ini");
  EXPECT_FALSE(gamehost::ExecuteRCONAuth(Background(), gamehost::DialTCP,
                                         gamehost::loopbackRCONAddress(game.Port("rcon")), pw, SystemClockInstance()));
  std::ofstream(ini, std::ios::trunc) << "[Server]\nName=Fake\n";
  FakeGame refused = FakeGame::Start({"--rcon-port", "0", "--rcon-password-ini", ini});
  EXPECT_EQ(refused.Wait(), 2);
}

TEST(FakeGame, SilentRconStopIsAnUnavailableStopResponse) {
  FakeGame game = startReady({"--rcon-port", "0", "--rcon-stop-silent"});
  auto pw = bytes("rcon-secret");
  auto reply = gamehost::ExecuteRCONStopCommand(Background(), gamehost::DialTCP,
                                                gamehost::loopbackRCONAddress(game.Port("rcon")), pw, "DoExit", SystemClockInstance());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(Is(reply.error(), gamehost::ErrRCONStopResponseUnavailable));
  EXPECT_EQ(game.Wait(), 0);
}

TEST(FakeGame, AnswersA2SInfoWithAndWithoutChallenge) {
  for (bool challenge : {false, true}) {
    std::vector<std::string> args = {"--a2s-port", "0", "--players", "3", "--bots", "1", "--max-players", "10"};
    if (challenge) args.push_back("--a2s-challenge");
    FakeGame game = startReady(args);
    const int port = game.Port("a2s");
    auto count = gamehost::QueryA2SPlayerCount(Background(), port);
    ASSERT_TRUE(count) << count.error().Message();
    EXPECT_EQ(count->Players, 3);
    EXPECT_EQ(count->MaxPlayers, 10);

    // quakestat's raw line: address, name, map, max players, players (bots
    // included), ...
    const auto [code, out] = RunCommand("/usr/bin/quakestat -raw , -a2s 127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(code, 0) << out;
    EXPECT_NE(out.find("QuillBrook Fake,fake_map,10,4"), std::string::npos) << out;
  }
}

TEST(FakeGame, AnswersMinecraftStatus) {
  FakeGame game = startReady({"--mc-port", "0", "--players", "5", "--max-players", "20"});
  auto status = gamehost::QueryMinecraftStatus(Background(), game.Port("minecraft"), 2000);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->Online, 5);
  EXPECT_EQ(status->Max, 20);
  EXPECT_EQ(status->Description, "QuillBrook Fake");
  // The count follows a change made on the console.
  ASSERT_TRUE(game.WriteLine("players 7"));
  ASSERT_TRUE(game.WaitForLine("player count is now 7"));
  status = gamehost::QueryMinecraftStatus(Background(), game.Port("minecraft"), 2000);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Online, 7);
}

TEST(FakeGame, AnswersThePalworldRestApi) {
  FakeGame game = startReady({"--rest-port", "0", "--rest-password", "pal", "--players", "4"});
  const int port = game.Port("rest");
  auto pw = bytes("pal");
  // The game is the process the fixture started, as this test's account.
  const platform::LoopbackOwner owner{.UID = ::geteuid(), .Members = [pid = game.pid()] {
                                        return Result<std::vector<pid_t>>(std::vector<pid_t>{pid});
                                      }};
  auto count = gamehost::population::queryPalworldPopulation(Background(), port, pw, owner);
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(count->Count, 4);
  EXPECT_EQ(count->Capacity, 16);
  auto wrong = bytes("nope");
  auto refused = gamehost::population::queryPalworldPopulation(Background(), port, wrong, owner);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), gamehost::playercount::ErrAuthentication));
  // Without the game's identity nothing is asked.
  EXPECT_TRUE(Is(gamehost::population::queryPalworldPopulation(Background(), port, pw, {}).error(),
                 platform::ErrLoopbackOwnerMissing));
  // Another account listening on a port the game named: the request, and
  // the password in it, never goes out.
  if (::geteuid() == 0) {
    test::AccountListener other(64014, {});
    ASSERT_NE(other.port(), 0);
    auto stolen = gamehost::population::queryPalworldPopulation(Background(), other.port(), pw, owner);
    ASSERT_FALSE(stolen);
    EXPECT_TRUE(Is(stolen.error(), platform::ErrLoopbackPeerUnproven)) << stolen.error().Message();
    EXPECT_NE(As<platform::LoopbackPeerForeign>(stolen.error()), nullptr);
    EXPECT_EQ(other.NextConnectionBytes(), 0);
  }

  const auto [code, out] =
      RunCommand("curl -s -u admin:pal http://127.0.0.1:" + std::to_string(port) + "/v1/api/players");
  ASSERT_EQ(code, 0) << out;
  EXPECT_NE(out.find("\"name\":\"Player3\""), std::string::npos) << out;
  const auto [shut, shut_out] =
      RunCommand("curl -s -f -X POST -u admin:pal http://127.0.0.1:" + std::to_string(port) + "/v1/api/shutdown");
  EXPECT_EQ(shut, 0) << shut_out;
  EXPECT_EQ(game.Wait(), 0);
}

// The connection totals the game logs are what our Valheim reader counts:
// totals of this run only, following the count as it changes.
TEST(FakeGame, LogsValheimConnectionTotalsOurReaderCounts) {
  TempDir dir;
  const auto notBefore = std::chrono::system_clock::now();
  FakeGame game = startReady({"--valheim-log", (dir.path() / "logs/server.log").string(), "--players", "3"});
  gamehost::population::valheimPopulationReader reader(SystemClockInstance());
  auto countIs = [&](int want) {
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      auto install = fs::Dir::Open(dir.path().string());
      if (!install) continue;
      auto got = reader.read(Background(), *install, "logs/server.log", notBefore);
      if (got && got->Count == want) {
        EXPECT_LE(got->Observed, std::chrono::system_clock::now());
        EXPECT_GE(got->Observed, notBefore - 1s) << "stamped to the second";
        return true;
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  };
  EXPECT_TRUE(countIs(3));
  ASSERT_TRUE(game.WriteLine("players 0"));
  EXPECT_TRUE(countIs(0));
}

TEST(FakeGame, StopsBySignalOrStdinLineAndWritesItsLog) {
  TempDir dir;
  const std::string log = (dir.path() / "server.log").string();
  {
    FakeGame game = startReady({"--log-file", log, "--stop-line", "quit"});
    ASSERT_TRUE(game.WriteLine("say hello there"));
    ASSERT_TRUE(game.WaitForLine("[say] hello there"));
    ASSERT_TRUE(game.WriteLine("quit"));
    EXPECT_EQ(game.Wait(), 0);
  }
  {
    FakeGame game = startReady({"--log-file", log, "--exit-code", "0"});
    game.Signal(SIGTERM);
    EXPECT_EQ(game.Wait(), 0);
  }
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("] [say] hello there"), std::string::npos);
  EXPECT_NE(text.str().find("stop requested (stdin)"), std::string::npos);
  EXPECT_NE(text.str().find("stop requested (signal SIGTERM)"), std::string::npos);
}

TEST(FakeGame, CrashesHangsOrIgnoresStopsWhenToldTo) {
  {
    FakeGame game = startReady({"--crash-after-ms", "50", "--crash-code", "71"});
    EXPECT_EQ(game.Wait(), 71);
  }
  {
    FakeGame game = startReady({"--ignore-stops", "--rcon-port", "0"});
    game.Signal(SIGTERM);
    ASSERT_TRUE(game.WaitForLine("ignoring stop request (signal SIGTERM)"));
    // It still serves while it ignores the stop.
    auto pw = bytes("rcon-secret");
    EXPECT_FALSE(gamehost::ExecuteRCONAuth(Background(), gamehost::DialTCP,
                                           gamehost::loopbackRCONAddress(game.Port("rcon")), pw, SystemClockInstance()));
    EXPECT_EQ(game.Wait(100ms), -1);
    game.Signal(SIGKILL);
    EXPECT_EQ(game.Wait(), 128 + SIGKILL);
  }
  {
    FakeGame game = startReady({"--hang", "--mc-port", "0"});
    auto status = gamehost::QueryMinecraftStatus(Background(), game.Port("minecraft"), 300);
    EXPECT_FALSE(status);
    game.Signal(SIGTERM);
    EXPECT_EQ(game.Wait(100ms), -1);
  }
}

// The mod loader of the fake: one marker per mod folder with a manifest, in
// folder order, the identity in unpadded URL-safe base64 as python3's
// base64 module writes it; a mod that refuses the start ends the game before
// it is ready.
TEST(FakeGame, LoadsItsModsPrintsTheirMarkersAndFailsWhenAModSaysSo) {
  TempDir dir;
  auto write = [&](const std::string& mod, const std::string& manifest) {
    std::filesystem::create_directories(dir.path() / "mods" / mod);
    std::ofstream(dir.path() / "mods" / mod / "qb-mod.dll") << manifest;
  };
  const std::string digest(64, 'a');
  write("b-second", "identity=quill.second\ndigest=" + digest + "\nload=FAILED\n");
  write("a-first", "identity=quill/first?>\ndigest=" + digest + "\n");
  std::filesystem::create_directories(dir.path() / "mods" / "no-manifest");
  auto expectedIdentity = [](const std::string& identity) {
    auto [rc, out] = RunCommand("python3 -c 'import base64,sys; "
                                "print(base64.urlsafe_b64encode(sys.argv[1].encode()).decode().rstrip(\"=\"))' '" +
                                identity + "'");
    EXPECT_EQ(rc, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  const std::string marker = (dir.path() / "loaded.txt").string();
  {
    FakeGame game = startReady({"--mods-dir", (dir.path() / "mods").string(), "--mod-load-marker", marker});
    const std::string first = "QB_MOD_LOAD_V1 " + expectedIdentity("quill/first?>") + " " + digest + " LOADED";
    const std::string second = "QB_MOD_LOAD_V1 " + expectedIdentity("quill.second") + " " + digest + " FAILED";
    std::vector<std::string> markers;
    for (const std::string& line : game.Lines()) {
      if (line.starts_with("QB_MOD_LOAD_V1 ")) markers.push_back(line);
    }
    EXPECT_EQ(markers, (std::vector<std::string>{first, second}));
    EXPECT_TRUE(std::find(game.Lines().begin(), game.Lines().end(), "MODS LOADED 2") != game.Lines().end());
    std::ifstream in(marker);
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_EQ(file.str(), first + "\n" + second + "\n");
    game.Signal(SIGTERM);
    EXPECT_EQ(game.Wait(), 0);
  }

  write("c-third", "identity=quill.third\ndigest=" + digest + "\nstart=fail\n");
  FakeGame refused = FakeGame::Start({"--mods-dir", (dir.path() / "mods").string(), "--crash-code", "71"});
  ASSERT_TRUE(refused.Started());
  EXPECT_TRUE(refused.WaitForLine("MOD START FAILED c-third"));
  EXPECT_EQ(refused.Wait(), 71);
  EXPECT_TRUE(std::none_of(refused.Lines().begin(), refused.Lines().end(),
                           [](const std::string& l) { return l.starts_with("READY"); }));
}

// Posing as the Palworld server, the game deploys its active Workshop
// packages as the server does: what it leaves is held to the mod manager's
// own model of that deployment (the package's description, its install
// record and the deployment check), its loader is mapped where the native
// runtime's module check looks for it, and a Lua package's load is logged
// by the server and by the loader.
TEST(FakeGame, DeploysPalworldWorkshopPackagesAsTheModelExpects) {
  namespace pw = ::qb::modmanager::executor::native::palworld;
  TempDir dir;
  const std::filesystem::path game = dir.path() / "game";
  dir.Write("game/Mods/PalModSettings.ini",
            "[/Script/Pal.PalModSettings]\nConfigVersion=1.0\nbGlobalEnableMod=true\nActiveModList=BetterChat\n"
            "ActiveModList=UE4SSExperimentalPW\nWorkshopRootDir=" + (game / "Mods/Workshop").string() + "\n");
  for (const auto& [path, content] : pw::testutil::kTree) dir.Write("game/Mods/Workshop/1/" + path, content);
  const std::string loaderInfo =
      R"({"PackageName": "UE4SSExperimentalPW", "Version": "3.0.1", "InstallRule": [{"Type": "UE4SS", "IsServer": true, "Targets": ["."]}]})";
  dir.Write("game/Mods/Workshop/2/Info.json", loaderInfo);
  dir.Write("game/Mods/Workshop/2/UE4SS.dll", std::string(8192, 'M'));
  // Not in the active list: left alone.
  dir.Write("game/Mods/Workshop/3/Info.json",
            R"({"PackageName": "Other", "Version": "1", "InstallRule": [{"Type": "Lua", "IsServer": true, "Targets": ["."]}]})");

  FakeGame server = startReady({"--palworld-workshop", game.string()});
  const std::string loader = (game / "Mods/NativeMods/UE4SS/UE4SS.dll").string();
  auto mapped = platform::ProcessMappedFiles(server.pid(), 4096);
  ASSERT_TRUE(mapped) << mapped.error().Message();
  EXPECT_NE(std::find(mapped->begin(), mapped->end(), loader), mapped->end()) << "the loader is not mapped";
  EXPECT_FALSE(std::filesystem::exists(game / "Mods/ManagedMods/Other"));

  // BetterChat's outputs, as the runtime observes them under its roots.
  pw::Observation seen;
  for (const std::string root : {"Mods/NativeMods/UE4SS/Mods/BetterChat", "Mods/ManagedMods/BetterChat"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(game / root)) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = "game/" + entry.path().lexically_relative(game).generic_string();
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      seen.Files.push_back({modmanager::domain::RelativePath(relative), bytes.str().size(),
                            modmanager::domain::Digest(pw::testutil::sha(bytes.str()))});
      if (entry.path().extension() == ".json") seen.Controls[relative] = bytes.str();
    }
  }
  const pw::Description chat = pw::testutil::betterChat();
  EXPECT_FALSE(chat.VerifyRecord(seen.Controls[pw::testutil::kManaged + "/Info.json"],
                                 seen.Controls[pw::testutil::kManaged + "/InstallManifest.json"]));
  EXPECT_FALSE(pw::CheckDeployment({chat}, {}, {}, seen));

  // The server's own log and the loader's, beside its module.
  for (const char* path : {"Pal/Saved/Logs/Pal.log", "Mods/NativeMods/UE4SS/UE4SS.log"}) {
    std::ifstream log(game / path);
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("PalWorkshop ready BetterChat 1.2.0\n"), std::string::npos) << path << ": " << text.str();
  }
  server.Signal(SIGKILL);
  EXPECT_EQ(server.Wait(), 128 + SIGKILL);

  // Settings it cannot read stop the start.
  std::filesystem::remove(game / "Mods/PalModSettings.ini");
  FakeGame refused = FakeGame::Start({"--palworld-workshop", game.string(), "--crash-code", "72"});
  EXPECT_TRUE(refused.WaitForLine("PALWORKSHOP NO SETTINGS"));
  EXPECT_EQ(refused.Wait(), 72);
}

}  // namespace
}  // namespace qb::test
