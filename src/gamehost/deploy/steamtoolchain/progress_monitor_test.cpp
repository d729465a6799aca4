// The SteamCMD progress monitor on a real journal with a manual clock.
#include "gamehost/deploy/steamtoolchain/progress_monitor.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/progress.h"
#include "support/gamehost/journal_fixture.h"
#include "support/log_capture.h"

namespace qb::gamehost::steamcmd {
namespace {

using fixtures::Failed;
using fixtures::JournalFixture;
using fixtures::MakeCommand;
using fixtures::T0;
using namespace std::chrono_literals;

// Gives a marker for a missing key, so that a test can tell it from an attribute with an empty
// value.
std::string attr(const test::CapturedRecord& r, std::string_view key) {
  for (const auto& [k, v] : r.attrs) {
    if (k == key) return v;
  }
  return "<absent>";
}

// Accepts an install command in a real journal and starts the monitor on it in SetUp, so the first
// snapshot record is already captured when a test body begins.
class SteamProgressMonitor : public JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    clock_.Set(T0() + 10s);
    // observe reads this command's record and returns an error without it, so the command is
    // accepted before the monitor starts.
    auto acc = Accept(journal(), Background(), MakeCommand(CommandType::Install, "host-1", 1, "cmd-install"));
    ASSERT_TRUE(acc) << acc.error().Message();
    logs = std::make_shared<test::LogCapture>();
    auto started = SteamDeploymentProgress::Start(
        Background(), {.journal = &journal(), .store = &store, .logger = log::Logger(logs), .clock = &clock_},
        {.OperationID = "cmd-install", .InstanceID = "inst-1"});
    ASSERT_TRUE(started) << started.error().Message();
    monitor = std::move(*started);
  }
  std::pair<std::string, int> saved() {
    auto r = Record(journal(), Background(), "cmd-install");
    if (!r || !r->Checkpoint) return {"", 0};
    return {r->Checkpoint->StageKey, r->Checkpoint->Progress};
  }
  // Returns the tick count of the last checkpoint's time, a mark to compare for equality and not a
  // number of writes.
  int writes() {
    // Each write moves ReachedAt on by at least 1 ms.
    auto r = Record(journal(), Background(), "cmd-install");
    return r && r->Checkpoint ? static_cast<int>(r->Checkpoint->ReachedAt.time_since_epoch().count()) : 0;
  }

  // Declared before the monitor: members are destroyed in reverse order, so the monitor closes its
  // tracker while the store still exists.
  download::DeploymentDownloadObservations store;
  std::shared_ptr<test::LogCapture> logs;
  std::unique_ptr<SteamDeploymentProgress> monitor;
};

// One long sequence on one command: each step relies on the checkpoint the former left, so the
// steps cannot be reordered.
TEST_F(SteamProgressMonitor, MapsSamplesIntoItsBandNeverGoingDown) {
  // The first record before any sample.
  auto first = logs->Records();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(attr(first[0], "steam_state"), "WAITING_FOR_PROGRESS");
  EXPECT_EQ(attr(first[0], "steam_phase"), "STARTUP_OR_METADATA");
  EXPECT_EQ(attr(first[0], "progress_observed"), "false");

  struct Step {
    steamProgress sample;
    std::string stage;
    int progress;
  };
  // Worked values: 20 + 35 * 0.5 = 37.5 is cut to 37, 1500 of 1000 is capped at 55, and 55 + 7 *
  // 0.5 = 58.5 is cut to 58. A total of 0 maps to nothing and leaves 58; the full commit gives 62
  // + 7 = 69.
  const Step steps[] = {
      {{"DOWNLOADING", 0, 1000}, "DOWNLOADING", 20},
      {{"DOWNLOADING", 500, 1000}, "DOWNLOADING", 37},
      {{"DOWNLOADING", 1500, 1000}, "DOWNLOADING", 55},
      {{"VALIDATING", 500, 1000}, "STEAM_VERIFYING", 58},
      {{"VALIDATING", 0, 0}, "STEAM_VERIFYING", 58},
      {{"DOWNLOADING", 10, 1000}, "DOWNLOADING", 58},  // a later download keeps the progress
      {{"UPDATING", 1000, 1000}, "STEAM_COMMITTING", 69},
  };
  for (const Step& s : steps) {
    clock_.Advance(1s);
    ASSERT_FALSE(monitor->observe(s.sample)) << s.sample.state;
    EXPECT_EQ(saved(), (std::pair<std::string, int>{s.stage, s.progress})) << s.sample.state << s.sample.processedBytes;
  }
  // The same sample again writes nothing; "OTHER" touches no journal.
  int before = writes();
  // Moves the clock so that an unwanted write would show as a later checkpoint time.
  clock_.Advance(1s);
  ASSERT_FALSE(monitor->observe({"UPDATING", 1000, 1000}));
  ASSERT_FALSE(monitor->observe({"OTHER", 1, 2}));
  EXPECT_EQ(writes(), before);

  // After a configuration retry the same sample is written again.
  ASSERT_FALSE(monitor->configurationRetry(2));
  // The retry changes the stage and keeps the 69 reached before it.
  EXPECT_EQ(saved(), (std::pair<std::string, int>{"STEAM_CONFIGURATION_RETRY", 69}));
  clock_.Advance(1s);
  ASSERT_FALSE(monitor->observe({"UPDATING", 1000, 1000}));
  EXPECT_EQ(saved(), (std::pair<std::string, int>{"STEAM_COMMITTING", 69}));

  // A command with a result refuses further progress.
  ASSERT_FALSE(Complete(journal(), Background(), "cmd-install", Failed(clock_.Now())));
  // The result is tested before anything is written, so the error comes back although the sample
  // itself is well formed.
  Error terminal = monitor->observe({"DOWNLOADING", 1, 2});
  EXPECT_TRUE(Is(terminal, ErrCommandTerminal)) << terminal.Message();
  monitor->close();
  auto last = logs->Records().back();
  EXPECT_EQ(attr(last, "event_name"), "steamcmd_acquisition_progress");
  // Having once seen a sample with a total is remembered, so the closing record still says true.
  EXPECT_EQ(attr(last, "progress_observed"), "true");
}

TEST_F(SteamProgressMonitor, InstallResultLevels) {
  steamInstallDiagnostic d;
  d.exitCode = 7;
  monitor->installResult(d);
  // The same exit code with an error code is a failed run, which drops the record from Warn to
  // Info.
  d.errorCode = "STEAM_NETWORK_TIMEOUT";
  monitor->installResult(d);
  std::vector<test::CapturedRecord> results;
  for (const auto& r : logs->Records()) {
    if (attr(r, "event_name") == "steamcmd_install_result") results.push_back(r);
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].level, log::Level::Warn);
  EXPECT_EQ(results[0].message, "SteamCMD 非零退出，安装结果已通过完整核验");
  EXPECT_EQ(results[1].level, log::Level::Info);
  // The two edges of the age: a time that was not set gives -1, one in the future gives 0.
  EXPECT_EQ(steamDiagnosticAge(Time{}, clock_.Now()), -1);
  EXPECT_EQ(steamDiagnosticAge(clock_.Now() + 5s, clock_.Now()), 0);
}

}  // namespace
}  // namespace qb::gamehost::steamcmd
