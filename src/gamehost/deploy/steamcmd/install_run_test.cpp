// SteamCMD install runs with the fake SteamCMD through the real tool-run
// platform: a tool account of the test's own, a fresh resource group per
// run and the helper mode on a pseudo-terminal.
#include "base/sync/mutex.h"
#include "gamehost/deploy/steamcmd/install_run.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "base/time/clock.h"
#include "gamehost/running/runtime/tool_output.h"
#include "gamehost/deploy/steamcmd/connection_guard.h"
#include "gamehost/deploy/steamcmd/errors.h"
#include "gamehost/deploy/steamcmd/run_failure.h"
#include "platform/held_program.h"
#include "platform/tool_access.h"
#include "support/steamcmd/fake_steamcmd.h"
#include "support/temp_dir.h"

namespace qb::gamehost::steamcmd {
namespace {

using namespace std::chrono_literals;

// The transcripts below spell this id out in their own text, so a change here must be made there
// too, or the parser sees another app's completion and the run ends as COMPLETION_APP_MISMATCH.
constexpr std::string_view kApp = "896660";

// The digits after "version" are what the parser keeps as version; the first test compares them as
// text.
std::string banner() { return "Steam Console Client (c) Valve Corporation - version 1715811393"; }

class SteamInstallRun : public ::testing::Test {
 protected:
  void SetUp() override {
    test::OpenToTools(dir.path());
    work = dir.File("work");
    std::filesystem::create_directory(work);
    // The folder has to exist before write access to it can be granted, and the grant has to
    // succeed before a run, because the tool account and not the test's own user writes the game
    // files here.
    ASSERT_FALSE(platform::ToolAccessManager().GrantToolWrite(Background(), tool.account(), work));
    identity = {.InstanceID = "qb-tool-steamcmd", .Name = tool.account().Name, .OpaqueID = tool.SID()};
  }

  // Builds one run of the fake: the transcript goes to a file whose path travels in the
  // environment. Arguments in leading come before "+force_install_dir", which lets the fallback
  // test prepend the direct-connection option and later see that it was taken off.
  runtime::ProcessSpec spec(const std::string& transcript, std::vector<std::string> leading = {}) {
    runtime::ProcessSpec s;
    s.Executable = test::FakeSteamCmdPath();
    s.Arguments = std::move(leading);
    for (std::string a : std::vector<std::string>{"+force_install_dir", work + "/game", "+login", "anonymous",
                                                  "+app_update", std::string(kApp), "validate", "+quit"}) {
      s.Arguments.push_back(a);
    }
    s.Environment = {"PATH=/usr/bin:/bin", "FAKE_STEAMCMD_TRANSCRIPT=" + test::WriteSteamCmdTranscript(dir.path(), transcript)};
    s.WorkingDirectory = work;
    return s;
  }

  // Opens the folder and the program for one call. A failed open is reported but doesn't stop the
  // helper: the hook pointer is then null, and the error text is the first thing to read when a
  // run is refused.
  steamInstallResult run(const Context& ctx, const runtime::ProcessSpec& s) {
    // The working folder held, as the provider holds the workspace.
    auto held = fs::Dir::Open(s.WorkingDirectory);
    EXPECT_TRUE(held) << held.error().Message();
    // The fake lies in the build tree, root's like the service's own.
    auto program = platform::OpenSystemProgram(ctx, s.Executable);
    EXPECT_TRUE(program) << program.error().Message();
    // A copy is filled in because the two pointers aim at locals of this call; written into the
    // fixture's hooks they would dangle after the return. The locals outlive runInstall, which is
    // all the hooks need.
    steamInstallHooks with = hooks;
    with.workingDirectory = held ? &*held : nullptr;
    with.program = program ? &*program : nullptr;
    return runInstall(ctx, with, std::string(kApp), "logs/content_log.txt", [](std::int64_t) {}, identity, s);
  }

  test::TempDir dir;
  test::ToolAccount tool;
  std::string work;
  runtime::InstanceIdentity identity;
  PlatformSteamCmdRunner runner{test::SteamToolHelperHostPath()};
  sync::Mutex mu;
  // The observe hook appends and saw reads, both under mu. A test that replaces hooks.observe, as
  // the stall test does, leaves this empty and can't use saw.
  std::vector<steamProgress> samples GUARDED_BY(mu);
  steamInstallHooks hooks{.runner = &runner, .observe = [this](const steamProgress& p) -> Error {
                            sync::MutexLock lock(mu);
                            samples.push_back(p);
                            return {};
                          },
                          .clock = &SystemClockInstance()};
  // Tells only that a state was reported at least once, not how often or in which order.
  bool saw(std::string_view state) {
    sync::MutexLock lock(mu);
    return std::any_of(samples.begin(), samples.end(), [&](const auto& s) { return s.state == state; });
  }
};

TEST_F(SteamInstallRun, InstallsOnATerminalAndReportsProgress) {
  std::string t = R"j({"lines": [")j" + banner() + R"j(", "Loading Steam API...OK",
      "Connecting anonymously to Steam Public...OK", "Waiting for client config...OK", "Waiting for user info...OK",
      " Update state (0x61) downloading, progress: 50.00 (500 / 1000)",
      " Update state (0x61) downloading, progress: 100.00 (1000 / 1000)",
      " Update state (0x81) verifying update, progress: 50.00 (500 / 1000)",
      "Success! App '896660' fully installed."],
      "files": {"PalServer.sh": "#!/bin/sh\n"}, "manifest": {"buildid": "77", "depots": {"2394011": "55"}}})j";
  // The diagnostics reach the run through the context, and the snapshot further down is taken from
  // this same object once the run has ended.
  auto diagnostics = runtime::ToolOutputDiagnostics::New(SystemClockInstance());
  Context ctx = runtime::WithToolOutputDiagnostics(Background(), diagnostics);
  steamInstallResult r = run(ctx, spec(t));
  ASSERT_FALSE(r.err) << r.err.Message();
  // The result may carry no parser, so this has to stop the test before the pointer is followed.
  ASSERT_TRUE(r.parser);
  EXPECT_EQ(r.parser->exitCode, 0);
  EXPECT_EQ(r.parser->completedAppID, kApp);
  EXPECT_EQ(r.parser->version, "1715811393");
  EXPECT_TRUE(r.parser->loginComplete);
  // The first four states come from the start-up lines, the last two from the state texts
  // "downloading" and "verifying update".
  for (std::string_view s : {"INITIALIZING", "CONNECTING", "LOADING_CONFIG", "LOADING_INFO", "DOWNLOADING", "VALIDATING"}) {
    EXPECT_TRUE(saw(s)) << s;
  }
  EXPECT_TRUE(std::filesystem::exists(work + "/game/steamapps/appmanifest_896660.acf"));
  runtime::ToolOutputSnapshot snap = diagnostics.Snapshot();
  EXPECT_EQ(snap.Mode, "CONPTY");
  // Two downloading lines and one verifying line are counted; the completion line is not a
  // progress line.
  EXPECT_EQ(snap.ProgressLines, 3u);
  EXPECT_GT(snap.ReadBytes, 0u);
}

// Each transcript goes through the whole run and must end in a classified failure that still hands
// back its parser. The table pairs the deployment code with the exit, since neither settles the
// other: exits 137, 0 and 5 share one code here.
TEST_F(SteamInstallRun, FailuresAreClassified) {
  struct Case {
    std::string name;
    std::string transcript;
    std::string code;
    // Expected in the parser's exitCode. A killed process shows as 128 plus the signal number, so
    // 128 + 9 = 137 for SIGKILL. The "disk" case expects 0: there the error line alone makes the
    // run a failure.
    int exit;
  };
  const Case cases[] = {
      // A death part way: no completion, the exit of a killed process.
      {"died", R"j({"lines": ["Loading Steam API...OK", " Update state (0x61) downloading, progress: 1.00 (1 / 100)"],
        "die_after": 2})j",
       "STEAMCMD_EXECUTION_FAILED", 128 + 9},
      {"no subscription", R"j({"lines": ["ERROR! Failed to install app '896660' (No subscription)"], "exit": 8})j",
       "STEAM_APP_ACCESS_DENIED", 8},
      {"disk", R"j({"lines": ["Error! App '896660' state is 0x202 after update job."], "exit": 0})j",
       "STEAMCMD_EXECUTION_FAILED", 0},
      // A login prompt never answered: SteamCMD gives up on its own.
      {"login prompt", R"j({"lines": ["Logging in user 'someone' to Steam Public...", "password: ",
        "FAILED (No password given)"], "exit": 5})j",
       "STEAMCMD_EXECUTION_FAILED", 5},
  };
  for (const Case& c : cases) {
    steamInstallResult r = run(Background(), spec(c.transcript));
    ASSERT_TRUE(r.err) << c.name;
    // ErrSteamRunFailed has to stay in the chain whatever the deployment code is.
    EXPECT_TRUE(Is(r.err, ErrSteamRunFailed)) << c.name << ": " << r.err.Message();
    EXPECT_EQ(steamDeploymentErrorCode(r.err), c.code) << c.name << ": " << r.err.Message();
    ASSERT_TRUE(r.parser) << c.name;
    EXPECT_EQ(r.parser->exitCode, c.exit) << c.name;
  }
}

TEST_F(SteamInstallRun, AStalledRunIsStoppedWhenTheMonitorFails) {
  // SteamCMD stops printing for ever; the deployment's monitor gives up (its
  // observe hook fails) and the whole tool tree is ended.
  std::string t = R"j({"lines": ["Loading Steam API...OK", " Update state (0x61) downloading, progress: 1.00 (1 / 100)",
      "stalled"], "stall_after": 3, "stall_seconds": 0})j";
  const Error stop = Error::New("deployment monitor stopped the run");
  // The error is given only for "DOWNLOADING", so the INITIALIZING sample before it passes and the
  // run is stopped part way through the install, not at its start.
  hooks.observe = [&](const steamProgress& p) -> Error { return p.state == "DOWNLOADING" ? stop : Error{}; };
  steamInstallResult r = run(Background(), spec(t));
  ASSERT_TRUE(r.err);
  // The monitor's own error must still be found in the chain, so a caller can tell its own stop
  // from a failure of SteamCMD.
  EXPECT_TRUE(Is(r.err, stop)) << r.err.Message();
}

TEST_F(SteamInstallRun, ExitSevenIsConfirmedFromTheContentLog) {
  std::string t = R"j({"lines": ["Success! App '896660' fully installed."], "exit": 7,
      "manifest": {"buildid": "77"}, "content_log": [
      "[2024-05-01 10:00:00] AppID {app} update started : download 0/100, store 0/100",
      "[2024-05-01 10:00:05] AppID {app} finished update, 1 mounted depots (BuildID 77) : ok",
      "[2024-05-01 10:00:06] AppID {app} state changed : Fully Installed,",
      "[2024-05-01 10:00:07] AppID {app} scheduler finished : removed from schedule (result No Error, state 0xc)"]})j";
  steamInstallResult r = run(Background(), spec(t));
  ASSERT_FALSE(r.err) << r.err.Message();
  // evaluateSteamRun accepts exit 7 on the completion line alone, so success wouldn't prove that
  // the log was read. These two fields do: the status starts as "NOT_CHECKED", and 77 is the
  // BuildID in the "finished update" entry.
  EXPECT_EQ(r.parser->contentLogStatus, "COMPLETED");
  EXPECT_EQ(r.parser->contentBuildID, "77");
}

TEST_F(SteamInstallRun, ADirectAttemptThatNeverLoggedInFallsBackOnce) {
  std::string args_log = dir.File("out-args");
  std::filesystem::create_directory(args_log);
  // The fake runs under the tool account, which has to be able to create the argument log in this
  // folder.
  std::filesystem::permissions(args_log, std::filesystem::perms(0777));
  args_log += "/args";
  // The transcript ends at the connecting line, so loginComplete stays false, and that is what
  // permits the fallback. The fake gets the same transcript on both runs.
  std::string t = R"j({"lines": ["Loading Steam API...OK", "Connecting anonymously to Steam Public..."], "exit": 5,
      "record_args": ")j" + args_log + R"j("})j";
  steamInstallResult r = run(Background(), spec(t, {std::string(kDirectConnectionArgument), "0"}));
  // The second run fails like the first, so the error stands; the count of two below then shows
  // that no third run follows.
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(saw("CONNECTION_RETRY"));
  std::ifstream in(args_log);
  std::vector<std::string> runs;
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].find("+@nClientQueryCMDirectoryBeforeConnect"), std::string::npos);
  EXPECT_EQ(runs[1].find("+@nClientQueryCMDirectoryBeforeConnect"), std::string::npos);
  // rfind with position 0 is a starts-with test. It shows that the option's value "0" was removed
  // along with its name, since a value left behind would stand first.
  EXPECT_EQ(runs[1].rfind("[\"+force_install_dir\"", 0), 0u) << runs[1];
}

// The retry rules with an in-process runner, so the 5 s pause runs on a
// manual clock.
class scriptedRunner final : public SteamCmdRunner {
 public:
  // Must hold at least one run, because the index below is cut off at size() - 1, which wraps
  // round on an empty vector. exits needs an entry for each run.
  std::vector<std::vector<std::string>> runs;  // the lines of each run
  std::vector<int> exits;
  int calls = 0;
  Result<int> RunSteamCmd(const Context&, const SteamLineCallback& line, const runtime::InstanceIdentity&,
                          const runtime::ProcessSpec&, const SteamCmdHeld&) override {
    // Calls past the script replay the last run, so one retry too many shows up as a wrong count
    // in calls and not as a read out of range.
    std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(calls), runs.size() - 1);
    ++calls;
    for (const std::string& l : runs[i]) line(l);
    return exits[i];
  }
};

// Three scripts cover the rule: a retry that succeeds, a retry that fails again and must not lead
// to a third run, and an error that earns no retry. In the last one the second script line would
// succeed, so a wrong retry would show both in calls and in ok.
TEST(SteamInstallRetry, MissingConfigurationIsRetriedOnceAfterFiveSeconds) {
  const std::string missing = "ERROR! Failed to install app '896660' (Missing configuration)";
  const std::string done = "Success! App '896660' fully installed.";
  ManualClock clock;
  struct Case {
    std::vector<std::vector<std::string>> runs;
    std::vector<int> exits;
    int calls;
    bool ok;
  };
  const Case cases[] = {
      {{{missing}, {done}}, {8, 0}, 2, true},
      {{{missing}, {missing}}, {8, 8}, 2, false},
      // One of the two hints alone is no missing configuration.
      {{{"ERROR! Missing configuration"}, {done}}, {8, 0}, 1, false},
  };
  for (const Case& c : cases) {
    scriptedRunner runner;
    runner.runs = c.runs;
    runner.exits = c.exits;
    std::vector<int> retries;
    steamInstallHooks hooks{.runner = &runner,
                            .onRetry = [&](int attempt) -> Error {
                              retries.push_back(attempt);
                              return {};
                            },
                            .clock = &clock};
    // runInstall blocks in its pause, so another thread has to move the clock: it waits for the
    // pause's timer and then advances exactly 5 s. In the third case no timer comes and the clock
    // stays put. The jthread joins at the end of each pass, before the runner and hooks it was
    // declared after are destroyed and before the next case uses the shared clock.
    std::jthread advance([&] {
      if (clock.BlockUntilTimers(1, 2s)) clock.Advance(5s);
    });
    steamInstallResult r =
        runInstall(Background(), hooks, "896660", "logs/content_log.txt", nullptr, {}, runtime::ProcessSpec{});
    EXPECT_EQ(runner.calls, c.calls);
    EXPECT_EQ(!r.err, c.ok) << r.err.Message();
    // The hook is called once when there is a second run and not at all otherwise.
    EXPECT_EQ(retries.size(), c.calls == 2 ? 1u : 0u);
  }
  // The text is the one that earned a retry above; only the reason differs. A process that failed
  // to start is not repeated, whatever its output says.
  EXPECT_FALSE(steamConfigurationMissing(
      newSteamRunFailure(missing, -1, "PROCESS_START_OR_WAIT_FAILED", Error::New("start failed"))));
}

// First the guard's timer on a manual clock, then the check whether the installed client library
// knows the direct-connection option.
TEST(SteamConnectionGuard, CancelsAConnectOnlyAttemptAfterFifteenSeconds) {
  ManualClock clock;
  {
    auto [ctx, cancel] = WithCancelCause(Background());
    steamConnectionGuard guard(cancel, clock);
    guard.observe({"INITIALIZING", 0, 0});
    guard.observe({"CONNECTING", 0, 0});
    // Exactly the limit, so the timer must fire at 15 s and not just after it. The cause has to be
    // the guard's own error, which sets this cancellation apart from one by the caller.
    clock.Advance(15s);
    ASSERT_TRUE(ctx.Err());
    EXPECT_TRUE(Is(Cause(ctx), ErrSteamDirectConnectionTimeout));
  }
  {
    auto [ctx, cancel] = WithCancelCause(Background());
    steamConnectionGuard guard(cancel, clock);
    // Progress ends the guard's work for good, so four times the limit passes without a cancel.
    guard.observe({"DOWNLOADING", 1, 2});
    guard.observe({"CONNECTING", 0, 0});  // finished: no timer
    clock.Advance(60s);
    EXPECT_FALSE(ctx.Err());
  }
  test::TempDir dir;
  const fs::Dir held = fs::Dir::Open(dir.path().string()).value();
  // With no library in the folder the answer is no.
  EXPECT_FALSE(steamSupportsDirectConnection(held, "linux"));
  // The marker split over the 64 KiB window, and one not ended by a zero.
  std::string lib(65536 - 10, 'x');
  lib += std::string("@nClientQueryCMDirectoryBeforeConnect") + '\0';
  dir.Write("steamclient64.dll", lib);
  EXPECT_TRUE(steamSupportsDirectConnection(held, "windows"));
  // The library that just counted for "windows" doesn't count for "linux".
  EXPECT_FALSE(steamSupportsDirectConnection(held, "linux"));
  dir.Write("steamclient64.dll", "@nClientQueryCMDirectoryBeforeConnectX");
  EXPECT_FALSE(steamSupportsDirectConnection(held, "windows"));
  // A link in the library's place is never read through.
  dir.Write("real.dll", lib);
  // real.dll holds the bytes accepted above under the library's name, so the refusal can only come
  // from the link.
  std::filesystem::remove(dir.path() / "steamclient64.dll");
  std::filesystem::create_symlink("real.dll", dir.path() / "steamclient64.dll");
  EXPECT_FALSE(steamSupportsDirectConnection(held, "windows"));
}

}  // namespace
}  // namespace qb::gamehost::steamcmd
