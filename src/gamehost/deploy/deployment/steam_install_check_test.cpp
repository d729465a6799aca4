/*
 * Exercises the depot comparison and the manifest reader, first on literal values and then on
 * files in temporary folders. The fixture runs a fake SteamCMD through a shell, feeds its output
 * to the real parser and leaves an install tree behind, so one test can follow a run from console
 * output to content proof. The last tests call the reader directly with bad ids, a folder in place
 * of the file, and a game directory whose name changes while it is held.
 */
#include "gamehost/deploy/deployment/steam_install_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fs/fs.h"
#include "gamehost/deploy/deployment/content_proof.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/deployment/results.h"
#include "gamehost/deploy/steamcmd/evidence.h"
#include "gamehost/deploy/steamcmd/output_parser.h"
#include "gamehost/deploy/steamcmd/run_failure.h"
#include "support/run_command.h"
#include "support/steamcmd/fake_steamcmd.h"
#include "support/temp_dir.h"

namespace qb::gamehost::deployment {
namespace {

namespace stdfs = std::filesystem;
using distribution::SteamDepotReference;

TEST(SteamDepots, ExactSetComparison) {
  const std::vector<SteamDepotReference> frozen = {{"1", "a"}, {"2", "b"}};
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means the sets match.
  EXPECT_FALSE(compareSteamDepots({{"1", "a"}, {"2", "b"}}, frozen));
  Error count = compareSteamDepots({{"1", "a"}, {"2", "b"}, {"3", "c"}}, frozen);
  EXPECT_EQ(count.Message(),
            "downloaded steam content drifted from the frozen release: installed depot count 3 differs from frozen set "
            "of 2");
  // Both sides have two depots, so the count check passes and the lookup of frozen depot 2 is what
  // fails.
  EXPECT_EQ(compareSteamDepots({{"1", "a"}, {"3", "c"}}, frozen).Message(),
            "downloaded steam content drifted from the frozen release: frozen depot 2 is not installed");
  EXPECT_EQ(compareSteamDepots({{"1", "x"}}, {{"1", "a"}}).Message(),
            "downloaded steam content drifted from the frozen release: depot 1 serves manifest x instead of a");
}

// A whole SteamCMD install replayed by the fake: its console output read by
// the parser and evaluated, its content log read from the mark taken before
// the run, its app manifest checked against the frozen depots, and the
// staging proven.
class FakeSteamRunTest : public ::testing::Test {
 protected:
  // What one run leaves to assert on: the exit status and a parser that has already consumed the
  // whole output.
  struct Run {
    int status = 0;
    steamcmd::steamOutputParser parser{"896660"};
  };

  // Writes the transcript to disk, points the fake at it through an environment variable, then
  // hands the captured output to the parser line by line. The working folder must exist first
  // because the command starts with cd.
  std::unique_ptr<Run> run(const std::string& transcript) {
    const std::string path = test::WriteSteamCmdTranscript(dir_.path(), transcript);
    stdfs::create_directories(work());
    auto result = std::make_unique<Run>();
    // With exec the shell process itself becomes the fake, so a signal that ends the fake is not
    // turned into a shell's exit status of 128 plus the signal number.
    const std::string command = "cd '" + work().string() + "' && exec env FAKE_STEAMCMD_TRANSCRIPT='" + path + "' '" +
                                test::FakeSteamCmdPath() + "' +force_install_dir '" + game().string() +
                                "' +login anonymous +app_update 896660 validate +quit";
    auto [status, output] = test::RunCommand(command);
    result->status = status;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) result->parser.line(line);
    return result;
  }
  stdfs::path work() const { return dir_.path() / "steamcmd"; }
  // The working folder held, as the run holds it.
  fs::Dir held() const {
    // Does nothing when the folder exists, so this can be called both before and after run().
    stdfs::create_directories(work());
    return fs::Dir::Open(work().string()).value();
  }
  stdfs::path staging() const { return dir_.path() / "staging"; }
  stdfs::path game() const { return staging() / "game"; }
  test::TempDir dir_;
};

// The raw string needs its json delimiter: the progress lines contain a parenthesis followed by a
// quote, which would end a plain raw string early. Build 77 appears in both the manifest and the
// content log, so the two sources agree.
constexpr const char* kInstall = R"json({
  "lines": ["Redirecting stderr to '/home/steam/Steam/logs/stderr.txt'",
            "Steam Console Client (c) Valve Corporation - version 1717887362",
            "Loading Steam API...OK",
            "Connecting anonymously to Steam Public...OK",
            "Waiting for client config...OK",
            "Waiting for user info...OK",
            " Update state (0x3) reconfiguring, progress: 0.00 (0 / 0)",
            " Update state (0x61) downloading, progress: 50.00 (500 / 1000)",
            " Update state (0x81) verifying update, progress: 100.00 (1000 / 1000)",
            "Success! App '{app}' fully installed."],
  "files": {"PalServer.sh": "#!/bin/sh\n", "Pal/Binaries/Linux/PalServer": "ELF"},
  "manifest": {"buildid": "77", "depots": {"1006": "4223", "2394012": "9951"}},
  "content_log": ["[2024-05-01 10:00:00] AppID {app} update started : download 0/1000",
                  "[2024-05-01 10:00:05] AppID {app} finished update, 2 mounted depots (BuildID 77) : ok",
                  "[2024-05-01 10:00:06] AppID {app} state changed : Fully Installed,",
                  "[2024-05-01 10:00:07] AppID {app} scheduler finished : removed from schedule (result No Error, state 0xc)"],
  "exit": 0})json";

TEST_F(FakeSteamRunTest, CompletedInstallIsVerified) {
  // Must come before run(): the cursor marks where the log stood, and completion() below reports
  // on what this run added.
  auto cursor = steamcmd::captureSteamContentLog(held(), "logs/content_log.txt");
  auto r = run(kInstall);
  ASSERT_EQ(r->status, 0);
  EXPECT_FALSE(steamcmd::evaluateSteamRun(r->parser, "896660", r->status, {}));
  EXPECT_EQ(r->parser.version, "1717887362");
  EXPECT_EQ(r->parser.completedAppID, "896660");
  EXPECT_EQ(cursor.completion(held(), "896660"), (std::pair<std::string, std::string>{"COMPLETED", "77"}));

  auto manifest = readSteamAppManifest(fs::Dir::Open(game().string()).value(), "896660");
  ASSERT_TRUE(manifest) << manifest.error().Message();
  EXPECT_EQ(manifest->buildID, "77");
  EXPECT_TRUE(manifest->fullyInstalled);
  // The same two pairs as in the transcript's manifest entry; the next line leaves one out, so 2
  // installed against 1 frozen counts as drift.
  EXPECT_FALSE(compareSteamDepots(manifest->depots, {{"1006", "4223"}, {"2394012", "9951"}}));
  EXPECT_TRUE(Is(compareSteamDepots(manifest->depots, {{"1006", "4223"}}), steamcmd::ErrSteamTargetDrifted));

  const fs::Dir parent = *fs::Dir::Open(dir_.path().string());
  const fs::Dir held = *openDeploymentTree(parent, staging().string());
  // The required file carries the game/ prefix because the tree held here is the staging, one
  // level above the folder the manifest was read from.
  auto proof = steamStagingContentProof(Background(), held, staging().string(), "896660", {"game/PalServer.sh"}, nullptr);
  ASSERT_TRUE(proof) << proof.error().Message();
  EXPECT_EQ(proof->proof.size(), 64u);
}

TEST_F(FakeSteamRunTest, FailedAndKilledRuns) {
  auto failed = run(R"json({"lines": ["Steam Console Client (c) Valve Corporation - version 1",
                                  "ERROR! Failed to install app '{app}' (No subscription)"], "exit": 8})json");
  Error err = steamcmd::evaluateSteamRun(failed->parser, "896660", failed->status, {});
  EXPECT_EQ(steamcmd::steamDeploymentErrorCode(err), "STEAM_APP_ACCESS_DENIED");
  // Wrapping the error in a step must not hide its code: the same one comes back through the outer
  // error.
  EXPECT_EQ(deploymentErrorCode(stepError("acquire_game_payload", err)), "STEAM_APP_ACCESS_DENIED");
  // The game directory is there (the provider makes it before the run);
  // no manifest in it.
  stdfs::create_directories(game());
  // The opener's failure is wrapped by the reader, so an absent manifest answers to the same error
  // as a malformed one.
  EXPECT_TRUE(Is(readSteamAppManifest(fs::Dir::Open(game().string()).value(), "896660").error(), ErrSteamVerifyFailed));

  auto killed = run(R"json({"lines": ["Loading Steam API...OK",
                                  " Update state (0x61) downloading, progress: 1.00 (10 / 1000)"], "die_after": 2})json");
  EXPECT_EQ(killed->status, -1);
  // The download line got through before the process died, but no success line did, so the parser
  // knows of a start and of no completed app.
  EXPECT_TRUE(killed->parser.installationStarted);
  EXPECT_EQ(killed->parser.completedAppID, "");
}

TEST(SteamAppManifestReader, RefusesBadAppIDsAndNonFiles) {
  test::TempDir dir;
  const fs::Dir held = fs::Dir::Open(dir.path().string()).value();
  // Zero is excluded, 4294967296 is one past the 32-bit maximum, and a sign is not a digit. The
  // whole message is compared: had the reader gone on to open a file, it would carry the
  // "appmanifest is unreadable" suffix.
  for (const char* app : {"0", "4294967296", "-1", "+5"}) {
    EXPECT_EQ(readSteamAppManifest(held, app).error().Message(), ErrSteamVerifyFailed.Message()) << app;
  }
  // The id is valid this time, so the refusal comes from opening or reading a directory where a
  // file is expected.
  stdfs::create_directories(dir.path() / "steamapps/appmanifest_10.acf");
  EXPECT_NE(readSteamAppManifest(held, "10").error().Message().find("appmanifest is unreadable"),
            std::string::npos);
}

// The game directory is read through the handle the provider opened from
// its staging: once it is held, its name may lead elsewhere (a link, or
// another real folder put in its place by the owner of a folder above,
// holding a manifest that claims another build), and what is read is still
// the run's.
TEST(SteamAppManifestReader, TheHeldGameDirectoryIsReadWhateverItsNameNamesMeanwhile) {
  test::TempDir dir;
  // An app id and a build id are enough for the parser; without a depot table the depots map just
  // stays empty.
  auto write = [&](const std::string& game, const std::string& build) {
    stdfs::create_directories(dir.path() / game / "steamapps");
    std::ofstream(dir.path() / game / "steamapps/appmanifest_10.acf")
        << "\"AppState\"\n{\n\"appid\" \"10\"\n\"buildid\" \"" << build << "\"\n}\n";
  };
  write("game", "77");
  write("fake", "99");
  auto held = fs::Dir::Open((dir.path() / "game").string());
  ASSERT_TRUE(held) << held.error().Message();
  // Renaming does not disturb an open directory handle: it still refers to the folder with build
  // 77, now called "moved".
  stdfs::rename(dir.path() / "game", dir.path() / "moved");
  stdfs::create_directory_symlink(dir.path() / "fake", dir.path() / "game");
  auto read = readSteamAppManifest(*held, "10");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->buildID, "77");
  // Removes only the symlink, not the folder it points to, so "fake" is still there to be renamed
  // into its place.
  stdfs::remove(dir.path() / "game");
  stdfs::rename(dir.path() / "fake", dir.path() / "game");
  read = readSteamAppManifest(*held, "10");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->buildID, "77");
}

}  // namespace
}  // namespace qb::gamehost::deployment
