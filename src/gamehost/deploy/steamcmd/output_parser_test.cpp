/*
 * Feeds literal console lines to the parser and checks the fields, the hook calls and the verdict,
 * with no process involved. Recorded collects what the hooks receive, so a test can tell a line
 * that was reported from one that only changed a field. Line order is part of most inputs: the
 * parser carries state from line to line, and swapping two lines can change the result. The last
 * test sets the content-log fields by hand and walks the rules of evaluateSteamRun.
 */
#include "gamehost/deploy/steamcmd/output_parser.h"

#include <gtest/gtest.h>

#include <vector>

#include "gamehost/deploy/steamcmd/errors.h"
#include "gamehost/deploy/steamcmd/run_failure.h"

namespace qb::gamehost::steamcmd {
namespace {

// The hooks capture this, so the object has to outlive the parser and stay where it is. The
// diagnostics handed over share their counts with the member, which is why Snapshot here sees the
// parser's records.
struct Recorded {
  std::vector<std::int64_t> progress;
  std::vector<steamProgress> observed;
  std::vector<std::string> phases;
  runtime::ToolOutputDiagnostics diagnostics = runtime::ToolOutputDiagnostics::New(SystemClockInstance());

  steamOutputHooks hooks() {
    return {.progress = [this](std::int64_t n) { progress.push_back(n); },
            .observe = [this](const steamProgress& p) { observed.push_back(p); },
            .onPhase = [this](std::string_view p) { phases.emplace_back(p); },
            .diagnostics = diagnostics};
  }
};

// Empty for success and also for an error that holds no steamRunFailure; Rules therefore checks
// ErrSteamRunFailed as well.
std::string reasonOf(const Error& err) {
  const auto* failure = As<steamRunFailure>(err);
  return failure ? failure->reason : "";
}

TEST(SteamOutputParser, ProgressLines) {
  Recorded r;
  steamOutputParser p("896660", r.hooks());
  const std::string line = "Update state (0x61) downloading, progress: 12.50 (125 / 1000)";
  p.line(line);
  // The blanks and the carriage return are trimmed, so this is the same sample again: observed
  // twice, but passed to progress once.
  p.line("  " + line + "\r");
  ASSERT_EQ(r.observed.size(), 2u);
  EXPECT_EQ(r.observed[0], (steamProgress{"DOWNLOADING", 125, 1000}));
  EXPECT_EQ(r.progress, (std::vector<std::int64_t>{125}));
  // 0x61 is 6 * 16 + 1 = 97.
  EXPECT_EQ(r.diagnostics.Snapshot().NativeState, 97u);
  EXPECT_TRUE(p.loginComplete);
  EXPECT_TRUE(p.installationStarted);

  p.line("Update state (0x81) verifying install, progress: 0.00 (0 / 0)");
  // Zero of zero is a valid sample, and a state text outside the known list becomes OTHER.
  EXPECT_EQ(r.observed.back(), (steamProgress{"OTHER", 0, 0}));

  // A processed count above its total is consumed without callbacks.
  const size_t observed = r.observed.size();
  p.line("Update state (0x61) downloading, progress: 99.00 (2000 / 1000)");
  EXPECT_EQ(r.observed.size(), observed);
  EXPECT_EQ(r.phases.back(), "OTHER");
  auto snap = r.diagnostics.Snapshot();
  EXPECT_EQ(snap.RejectedProgressLines, 1u);
  // Four lines looked like progress: three accepted and the one above refused.
  EXPECT_EQ(snap.ProgressLines, 3u);
}

TEST(SteamOutputParser, StartupPhasesBannerAndCompletion) {
  Recorded r;
  steamOutputParser p("896660", r.hooks());
  p.line("Steam Console Client (c) Valve Corporation");
  EXPECT_EQ(p.version, "");
  p.line("Steam Console Client (c) Valve Corporation - version 1717887362");
  EXPECT_EQ(p.version, "1717887362");
  p.line("Loading Steam API...OK");
  // Without the three dots this is no announcement, so the list of phases below has INITIALIZING
  // once.
  p.line("Loading Steam API");
  p.line("Connecting anonymously to Steam Public...OK");
  EXPECT_FALSE(p.loginComplete);
  p.line("Waiting for client config...OK");
  EXPECT_TRUE(p.loginComplete);
  // Has to be compared before the completion lines, which add an "OTHER" phase each.
  EXPECT_EQ(r.phases, (std::vector<std::string>{"INITIALIZING", "CONNECTING", "LOADING_CONFIG"}));
  p.line("Success! App '896660' fully installed.");
  p.line("Success! App '896660' fully installed.");
  // Two completions, one reset to 0.
  EXPECT_EQ(r.progress, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(p.completedAppID, "896660");
  EXPECT_FALSE(p.completionMismatch);
  EXPECT_FALSE(evaluateSteamRun(p, "896660", 0, {}));

  p.line("Success! App '228980' fully installed.");
  p.line("Success! App '896660' fully installed.");
  // The last completion names the right app, yet the one for 228980 before it still decides.
  EXPECT_EQ(reasonOf(evaluateSteamRun(p, "896660", 0, {})), "COMPLETION_APP_MISMATCH");
}

TEST(SteamOutputParser, ErrorTailKeepsTheLastEight) {
  steamOutputParser p("1");
  EXPECT_EQ(p.tailSummary(), "(no error lines)");
  // The phrase counts in the middle of a line and in capitals. As the first of nine error lines it
  // is the one that drops out of the eight.
  p.line("Something FATAL ERROR happened");
  for (int i = 1; i <= 8; ++i) p.line("ERROR! line " + std::to_string(i));
  p.line("plain output");
  EXPECT_EQ(p.tail.size(), 8u);
  EXPECT_EQ(p.tail.front(), "ERROR! line 1");
  // Thirty characters are two entries of 13, the separator of 3 between them and the blank that
  // opens the next separator.
  EXPECT_EQ(p.tailSummary().substr(0, 30), "ERROR! line 1 | ERROR! line 2 ");
  // No install had started here; the lines block recovery because they are not recoverable
  // timeouts.
  EXPECT_TRUE(p.outputErrorBlocksRecovery);
}

TEST(SteamOutputParser, ByteCounts) {
  EXPECT_EQ(*parsePositiveBytes("0"), 0);
  // 2^61 - 1, the highest count accepted; the first bad value is one more.
  EXPECT_EQ(*parsePositiveBytes("2305843009213693951"), 2305843009213693951);
  for (const char* bad : {"2305843009213693952", "-1", "", "12a", "+3"}) {
    EXPECT_FALSE(parsePositiveBytes(bad)) << bad;
  }
}

TEST(SteamOutputParser, Classifiers) {
  EXPECT_EQ(steamProgressState("VeRiFyInG UpDaTe"), "VALIDATING");
  EXPECT_EQ(steamProgressState("COMMITTING"), "UPDATING");
  EXPECT_EQ(steamProgressState("reconfiguring"), "PREPARING_CONTENT");
  EXPECT_EQ(steamProgressState("staging"), "OTHER");
  EXPECT_EQ(steamStartupPhase("Waiting for user info...OK"), "LOADING_INFO");
  // The classifier doesn't trim; line does that before calling it.
  EXPECT_EQ(steamStartupPhase(" Loading Steam API..."), "");
}

// Each row changes little from a neighbour, so a failing name points at one rule. "start failure"
// has a completion and exit 0, which shows that a run error outranks both.
TEST(SteamRunEvaluation, Rules) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int exit_code;
    std::string build_id;
    std::string log_status;
    bool run_error;
    std::string reason;  // empty for success
  };
  const std::string done = "Success! App '10' fully installed.";
  // A timeout that may be excused. "excused timeout" and "error after install started" differ only
  // in the progress line before it, and that line alone turns success into OUTPUT_ERROR.
  const std::string timeout = "ERROR! Timeout downloading item 10";
  const Case cases[] = {
      {"start failure", {done}, 0, "", "NOT_CHECKED", true, "PROCESS_START_OR_WAIT_FAILED"},
      {"nonzero exit", {done}, 8, "", "NOT_CHECKED", false, "NONZERO_EXIT"},
      {"exit 7 with completion", {done}, 7, "", "NOT_CHECKED", false, ""},
      {"exit 7 with content log build", {}, 7, "77", "COMPLETED", false, ""},
      {"exit 7 without evidence", {}, 7, "", "NOT_CHECKED", false, "NONZERO_EXIT"},
      {"exit 7 with error lines", {timeout, done}, 7, "77", "COMPLETED", false, "NONZERO_EXIT"},
      {"no completion", {}, 0, "", "NOT_CHECKED", false, "COMPLETION_MISSING"},
      {"excused timeout", {timeout, done}, 0, "77", "COMPLETED", false, ""},
      {"timeout without content log", {timeout, done}, 0, "", "NOT_CHECKED", false, "OUTPUT_ERROR"},
      {"error after install started",
       {"Update state (0x61) downloading, progress: 1.00 (1 / 100)", timeout, done}, 0, "77", "COMPLETED", false,
       "OUTPUT_ERROR"},
      {"unrecoverable error", {"ERROR! Failed to install app '10' (No subscription)", done}, 0, "77", "COMPLETED",
       false, "OUTPUT_ERROR"},
  };
  for (const auto& c : cases) {
    steamOutputParser p("10");
    for (const auto& l : c.lines) p.line(l);
    // Set after the lines and before the evaluation, in place of reading a content log.
    p.contentBuildID = c.build_id;
    p.contentLogStatus = c.log_status;
    const Error run_error = c.run_error ? Error::New("exec: not found") : Error();
    Error err = evaluateSteamRun(p, "10", c.exit_code, run_error);
    EXPECT_EQ(reasonOf(err), c.reason) << c.name;
    if (err) EXPECT_TRUE(Is(err, ErrSteamRunFailed)) << c.name;
    // The original error must remain in the chain beneath the run failure.
    if (c.run_error) EXPECT_TRUE(Is(err, run_error)) << c.name;
  }
}

}  // namespace
}  // namespace qb::gamehost::steamcmd
