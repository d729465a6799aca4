/*
 * Runs the local progress record against a real journal command, a clock moved by hand and a
 * captured log. The checkpoint tests feed observeHash byte counts and read back what the journal
 * then holds. The summary and ticking tests report steps and work, close the record and look at
 * the attributes of the logged lines. The record is opened without a run clock, so forwarding to
 * one is not covered.
 */
#include "gamehost/deploy/deployment/deployment_local_progress.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <tuple>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/progress.h"
#include "support/gamehost/journal_fixture.h"
#include "support/log_capture.h"

namespace qb::gamehost::deployment {
namespace {

using namespace std::chrono_literals;
using gamehost::fixtures::JournalFixture;
using gamehost::fixtures::MakeCommand;
using gamehost::fixtures::T0;

class LocalProgressTest : public JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    // observeHash looks the command up by operation identifier and fails if it cannot be read, so
    // an accepted command with the same identifier as record_ has to exist first.
    auto accepted = Accept(journal(), Background(), MakeCommand(CommandType::Install, "host-1", 1, "cmd-install"));
    ASSERT_TRUE(accepted) << accepted.error().Message();
    record_.OperationID = "cmd-install";
    clock_.Advance(1s);
  }

  std::unique_ptr<deploymentLocalProgress> Open(const Context& ctx = Background(), bool logged = true) {
    deploymentLocalProgressOptions options{.journal = &journal(), .clock = &clock_};
    if (logged) options.logger = log::Logger(logs_);
    return deploymentLocalProgress::Start(ctx, std::move(options), nullptr, "VERIFYING", record_);
  }

  std::optional<Checkpoint> Saved() {
    auto r = Record(journal(), Background(), "cmd-install");
    // A failed read and a command without a checkpoint both come back as nullopt.
    return r ? r->Checkpoint : std::nullopt;
  }

  // The attributes of the one summary line.
  std::map<std::string, std::string> Summary() {
    // Stays empty if no summary was logged, and then the attribute checks fail.
    std::map<std::string, std::string> out;
    for (const auto& r : logs_->Records()) {
      if (r.message != kLocalSummaryMessage) continue;
      for (const auto& [k, v] : r.attrs) out[k] = v;
    }
    return out;
  }

  GameDeploymentRecord record_;
  std::shared_ptr<test::LogCapture> logs_ = std::make_shared<test::LogCapture>();
};

TEST_F(LocalProgressTest, HashingProgressBecomesCheckpointsFrom71To74) {
  auto local = Open();
  // (bytes hashed, of, the checkpoint then stored; 0: none yet)
  const std::vector<std::tuple<std::int64_t, std::int64_t, int>> steps = {
      {0, 100, 0}, {10, 0, 0}, {25, 100, 71}, {49, 100, 71}, {50, 100, 72}, {100, 100, 74}, {150, 100, 74}};
  // The rows share one record and so depend on their order. A total of 0 is ignored, 49 of 100
  // gives 70 + 1.96 cut to 71, and 150 of 100 is held at 74.
  for (const auto& [hashed, total, expected] : steps) {
    SCOPED_TRACE(std::to_string(hashed) + " of " + std::to_string(total));
    ASSERT_FALSE(local->observeHash(hashed, total));
    std::optional<Checkpoint> cp = Saved();
    EXPECT_EQ(cp ? cp->Progress : 0, expected);
    // Before the first checkpoint there are no other fields to compare.
    if (!cp) continue;
    EXPECT_EQ(cp->StageKey, "VERIFYING");
    EXPECT_FALSE(cp->Irreversible);
    EXPECT_EQ(cp->StateSHA256, crypto::Sha256Sum("cmd-install:VERIFYING:" + std::to_string(expected)));
  }
  local->close({});
}

TEST_F(LocalProgressTest, AHigherJournaledCheckpointIsAdoptedAndATerminalCommandRefuses) {
  // Stands for progress saved by an earlier run, before this record is opened with its own
  // starting value of 70.
  Checkpoint at73{.StageKey = "VERIFYING", .Progress = 73, .ReachedAt = T0() + 1s};
  at73.StateSHA256 = crypto::Sha256Sum("cmd-install:VERIFYING:73");
  ASSERT_FALSE(SaveCheckpoint(journal(), Background(), "cmd-install", at73));
  auto local = Open();
  // All three give 72 (74 of 100 is 2.96, cut to 2), which is below the stored 73. The first call
  // reads the journal and adopts 73; the others then stop before reading it.
  for (std::int64_t hashed : {50, 70, 74}) {
    ASSERT_FALSE(local->observeHash(hashed, 100));
    EXPECT_EQ(Saved()->Progress, 73) << hashed;
    EXPECT_EQ(Saved()->ReachedAt, T0() + 1s) << "nothing was written again";
  }
  ASSERT_FALSE(local->observeHash(100, 100));
  EXPECT_EQ(Saved()->Progress, 74);

  // Finished meanwhile: the hashing is told to stop.
  clock_.Advance(1s);
  ASSERT_FALSE(Complete(journal(), Background(), "cmd-install", gamehost::fixtures::Failed(clock_.Now(), "X")));
  // A new record is needed: the first one is already at 74 and would return before it looked at
  // the command. This one starts at 70, so 25 of 100 gives 71 and the lookup finds the result.
  auto late = Open();
  EXPECT_EQ(late->observeHash(25, 100), ErrCommandTerminal);
  late->close({});
  local->close({});
}

TEST_F(LocalProgressTest, TheSummaryNamesItsOutcomeTheModesAndEveryStepsTime) {
  {
    auto local = Open();
    local->setProofMode("FULL_CONTENT");
    local->setACLMode("FULL_TREE_WALK");
    local->step("COMPUTE_CONTENT_PROOF", false);
    local->totals(3, 300, 4);
    // The summary counts work done, not the announced totals, hence 2 entries and 200 bytes below
    // rather than 3 and 300.
    local->work(2, 200);
    clock_.Advance(1500ms);
    local->step("COMPUTE_CONTENT_PROOF", true);
    // Left open on purpose. The 250 ms that follow are added by close, which treats its own time
    // as the step's end.
    local->step("LEFT_OPEN", false);
    clock_.Advance(250ms);
    local->close({});
    local->close({});  // once only
    auto s = Summary();
    EXPECT_EQ(s["event_name"], "game_deployment_local_summary");
    EXPECT_EQ(s["stage"], "VERIFYING");
    EXPECT_EQ(s["outcome"], "COMPLETED");
    EXPECT_EQ(s["entries"], "2");
    EXPECT_EQ(s["bytes"], "200");
    EXPECT_EQ(s["workers"], "4");
    EXPECT_EQ(s["proof_mode"], "FULL_CONTENT");
    EXPECT_EQ(s["acl_mode"], "FULL_TREE_WALK");
    EXPECT_EQ(s["COMPUTE_CONTENT_PROOF_ms"], "1500");
    EXPECT_EQ(s["LEFT_OPEN_ms"], "250") << "a step never completed still counts";
    EXPECT_FALSE(s.contains("error_code"));
  }
  struct Case {
    const char* name;
    // Non-empty means the context is cancelled with this cause before close is called.
    Error contextCause;  // empty: the context stays live
    Error closedWith;
    std::string outcome;
    std::string code;  // empty: not checked
  };
  for (const Case& c : {Case{"cancelled plainly", ErrCanceled, {}, "CANCELED", ""},
                        Case{"out of budget", ErrDeploymentBudgetExceeded, {}, "FAILED", "DEPLOYMENT_BUDGET_EXCEEDED"},
                        Case{"failed itself", {}, ErrDeploymentBudgetExceeded, "FAILED", "DEPLOYMENT_BUDGET_EXCEEDED"}}) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so Summary does not mix in attributes from the case before.
    logs_ = std::make_shared<test::LogCapture>();
    auto [ctx, cancel] = WithCancelCause(Background());
    auto local = Open(ctx);
    // A plain cancellation is made by passing no cause; the record then sees ErrCanceled and
    // reports CANCELED.
    if (c.contextCause) cancel(c.contextCause == ErrCanceled ? Error() : c.contextCause);
    // The first two cases close with no error and still do not end as COMPLETED, because the
    // context's cause comes first.
    local->close(c.closedWith);
    auto s = Summary();
    EXPECT_EQ(s["outcome"], c.outcome);
    EXPECT_TRUE(s.contains("error_code"));
    if (!c.code.empty()) EXPECT_EQ(s["error_code"], c.code);
  }
}

TEST_F(LocalProgressTest, AnOpenRecordLogsItsProgressOnEachTick) {
  // The short interval replaces the default of 30 seconds. The ticks come in real time, since this
  // test does not advance clock_.
  deploymentLocalProgressOptions options{
      .journal = &journal(), .logger = log::Logger(logs_), .clock = &clock_, .logInterval = 5ms};
  auto local = deploymentLocalProgress::Start(Background(), std::move(options), nullptr, "ACTIVATING", record_);
  local->step("PLACE_PAYLOAD", false);
  local->work(1, 10);
  // A tick may fall before the work was counted (the test's thread waits
  // behind the ticker on a loaded machine): the line looked for is one
  // logged after it.
  auto counted = [&] {
    for (const auto& r : logs_->Records()) {
      if (r.message != kLocalProgressMessage) continue;
      for (const auto& [k, v] : r.attrs) {
        if (k == "entries_done" && v == "1") return true;
      }
    }
    return false;
  };
  // Waits for a matching line for up to 20000 sleeps of 1 ms, so at least 20 seconds pass before
  // it gives up. A tick normally ends it much sooner.
  for (int i = 0; i < 20000 && !counted(); ++i) std::this_thread::sleep_for(1ms);
  local->close({});
  std::map<std::string, std::string> line;
  // Later lines overwrite earlier ones, so the map ends with the last progress line. No step
  // starts after the work is counted, so that line still shows 1 entry.
  for (const auto& r : logs_->Records()) {
    if (r.message != kLocalProgressMessage) continue;
    for (const auto& [k, v] : r.attrs) line[k] = v;
  }
  EXPECT_EQ(line["event_name"], "game_deployment_local_progress");
  EXPECT_EQ(line["stage"], "ACTIVATING");
  EXPECT_EQ(line["entries_done"], "1");
  EXPECT_EQ(line["bytes_done"], "10");
  // Nothing logs once the record is closed.
  const std::size_t after = logs_->Records().size();
  // Four times the interval, enough for a thread still running to log again. close has joined it,
  // so the count must not change.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(logs_->Records().size(), after);
}

}  // namespace
}  // namespace qb::gamehost::deployment
