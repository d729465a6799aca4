/*
 * Covers the life of planned steps in three ways: which steps are refused, how their states may
 * move forward and back, and what is left after a process is killed between two changes. The
 * fixture begins one operation and sets its state straight in the table, so that step rules can be
 * tried without running the operation's own transitions. Most tests compare the full list of
 * states after a call, which shows what a refusal left alone as well as what a success changed.
 * The crash test uses a second process on the same folder: StepsCrashChild does the work and
 * StepsCrash kills it, reopens the journal and compares it with the last report.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/steps.h"
#include "modmanager/persistence/journal/journal_test_util.h"
#include "support/crash_harness.h"
#include "support/temp_dir.h"

namespace qb::modmanager::journal {
namespace {

using namespace testutil;

// Each test starts with one operation, begun under b_ and VALIDATING, the one state in which steps
// can be prepared.
class StepsTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this line the
    // setup would go on without what the base should have prepared.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(journal::Begin(j_, Background(), b_, TestDigest('f'), 0));
    setState("VALIDATING");
  }
  // The cause is pasted in as SQL text, so a string has to bring its own quotes, as in
  // "'FAILURE'", while the default is a bare NULL.
  void setState(const std::string& state, const std::string& cause = "NULL") {
    ASSERT_FALSE(RawExec(j_, "UPDATE operation SET state = '" + state + "', rollback_cause = " + cause));
  }
  // A cancel command of the operation's attempt, later than its own.
  void requestCancellation() {
    // Attempt 1, another command id and sequence 99 make this row match the query in
    // checkCancellation for b_.
    ASSERT_FALSE(RawExec(j_, "INSERT INTO cancellation_requests VALUES ('" + b_.OperationID.String() + "', '" +
                                 b_.InstanceID.String() + "', '" + b_.HostID.String() + "', 1, '" +
                                 TestID(4000).String() + "', 99, '" + std::string(64, 'c') + "')"));
  }
  // Step n replaces file n: before digest and backup when n is odd.
  StepSpec spec(std::uint64_t n, char after = 'a') const {
    // An even n has neither Before nor Backup and so stands for a file that did not exist. Lists
    // of two or more neighbours thus cover both kinds.
    StepSpec s;
    s.Ordinal = n;
    s.Target = ManagedPath{.Root = "INSTALL", .Relative = "mods/file" + std::to_string(n) + ".dll"};
    s.After = TestDigest(after);
    if (n % 2 == 1) {
      s.Before = TestDigest('b');
      s.Backup = domain::RelativePath(b_.OperationID.String() + "/" + std::to_string(n));
    }
    return s;
  }
  std::vector<StepSpec> specs(std::uint64_t from, std::uint64_t to) const {
    std::vector<StepSpec> out;
    for (std::uint64_t n = from; n <= to; ++n) out.push_back(spec(n));
    return out;
  }
  std::vector<std::string> states() {
    auto steps = journal::Steps(j_, Background(), b_.OperationID, 0, 1000);
    EXPECT_TRUE(steps);
    std::vector<std::string> out;
    if (steps) {
      for (const Step& s : *steps) out.push_back(s.State);
    }
    return out;
  }
  modwire::Binding b_ = TestBinding(1);
};

TEST_F(StepsTest, InvalidStepsAreRefused) {
  const std::string op = b_.OperationID.String();
  // Starts from the valid step 1, which has a Before and a Backup, so a refusal comes from the
  // change made to it.
  auto with = [&](auto change) {
    StepSpec s = spec(1);
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    StepSpec step;
  } cases[] = {
      {"ordinal 0", with([](StepSpec& s) { s.Ordinal = 0; })},
      {"ordinal above bound", with([](StepSpec& s) { s.Ordinal = 100001; })},
      {"equal digests", with([](StepSpec& s) { s.After = s.Before; })},
      {"both absent", with([](StepSpec& s) { s.Before.reset(); s.After.reset(); s.Backup.reset(); })},
      {"before without backup", with([](StepSpec& s) { s.Backup.reset(); })},
      {"backup without before", with([&](StepSpec& s) { s.Before.reset(); })},
      {"backup of another operation", with([](StepSpec& s) { s.Backup = domain::RelativePath("x/1"); })},
      {"backup is the operation folder", with([&](StepSpec& s) { s.Backup = domain::RelativePath(op); })},
      {"temporary root", with([](StepSpec& s) { s.Target.Root = "TEMPORARY"; })},
      {"journal root", with([](StepSpec& s) { s.Target.Root = "MOD_JOURNAL"; })},
      {"bad path", with([](StepSpec& s) { s.Target.Relative = "../x"; })},
      {"invalid utf-8", with([](StepSpec& s) { s.Target.Relative = "mods/\xff.dll"; })},
      {"bad digest", with([](StepSpec& s) { s.After = domain::Digest("ABC"); })},
  };
  for (const Case& c : cases) {
    // Step 2 is well formed but would leave a gap, which is a conflict once the transaction runs.
    // Getting ErrInvalidValue instead shows that the list is checked before that.
    Error err = journal::PrepareSteps(j_, Background(), b_, {spec(2), c.step});
    EXPECT_TRUE(Is(err, domain::ErrInvalidValue)) << c.name << ": " << err.Message();
  }
  EXPECT_TRUE(states().empty());
}

TEST_F(StepsTest, PrepareAppendsInOrderAndRepeatsExactly) {
  ASSERT_FALSE(journal::PrepareSteps(j_, Background(), b_, specs(1, 3)));
  // Repeats steps 1 to 3 and adds 4 and 5: the stored ones are skipped and the new ones follow on.
  ASSERT_FALSE(journal::PrepareSteps(j_, Background(), b_, specs(1, 5)));
  auto steps = journal::Steps(j_, Background(), b_.OperationID, 0, 1000);
  ASSERT_TRUE(steps);
  ASSERT_EQ(steps->size(), 5u);
  for (std::uint64_t n = 1; n <= 5; ++n) {
    EXPECT_EQ(static_cast<const StepSpec&>((*steps)[n - 1]), spec(n)) << n;
    EXPECT_EQ((*steps)[n - 1].State, "PLANNED");
  }

  // Step 2 now differs from what is stored, so the call ends there and the valid step 6 behind it
  // is not added.
  std::vector<StepSpec> changed = specs(1, 3);
  changed[1].After = TestDigest('c');
  changed.push_back(spec(6));
  EXPECT_TRUE(IsConflict(journal::PrepareSteps(j_, Background(), b_, changed)));
  EXPECT_EQ(states().size(), 5u);

  // A gap, a second step for one file, and a backup path taken by another step.
  StepSpec same_file = spec(6);
  // Ordinal 6 is the next in line, so only the target, which step 2 already has, can cause the
  // refusal.
  same_file.Target = spec(2).Target;
  StepSpec same_backup = spec(7);
  same_backup.Backup = spec(5).Backup;
  EXPECT_TRUE(IsConflict(journal::PrepareStep(j_, Background(), b_, spec(7))));
  EXPECT_TRUE(IsConflict(journal::PrepareStep(j_, Background(), b_, same_file)));
  // Step 6 is fine and goes in first; the backup clash of step 7 then takes it out again, which
  // the count of 5 confirms.
  EXPECT_TRUE(IsConflict(journal::PrepareSteps(j_, Background(), b_, {spec(6), same_backup})));
  EXPECT_EQ(states().size(), 5u);

  auto page = journal::Steps(j_, Background(), b_.OperationID, 3, 1);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].Ordinal, 4u);
  EXPECT_FALSE((*page)[0].Backup);
  // The highest ordinal is a valid place to continue from and gives an empty page, while 100001 is
  // refused below.
  auto end = journal::Steps(j_, Background(), b_.OperationID, 100000, 10);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
  EXPECT_TRUE(Is(journal::Steps(j_, Background(), b_.OperationID, 0, 0).error(), domain::ErrInvalidValue));
  EXPECT_TRUE(Is(journal::Steps(j_, Background(), b_.OperationID, 100001, 1).error(), domain::ErrInvalidValue));
}

TEST_F(StepsTest, PrepareNeedsValidatingAndTheCurrentBinding) {
  // The state is right here, so the conflict comes from the binding alone.
  EXPECT_TRUE(IsConflict(journal::PrepareStep(j_, Background(), TestBinding(1, 100, 11), spec(1))));
  for (const char* state : {"PREPARING", "COMMITTING"}) {
    setState(state);
    EXPECT_TRUE(IsConflict(journal::PrepareStep(j_, Background(), b_, spec(1)))) << state;
    // An empty list is accepted in states that refuse a real step, and below even for a binding
    // whose operation was not begun.
    EXPECT_FALSE(journal::PrepareSteps(j_, Background(), b_, {})) << state;
  }
  EXPECT_FALSE(journal::PrepareSteps(j_, Background(), TestBinding(9), {}));
  EXPECT_TRUE(states().empty());
}

TEST_F(StepsTest, StepsAdvanceInOrderAndRestoreInReverse) {
  ASSERT_FALSE(journal::PrepareSteps(j_, Background(), b_, specs(1, 3)));
  EXPECT_TRUE(IsConflict(journal::BeginStep(j_, Background(), b_, 1).error()));  // still VALIDATING
  setState("COMMITTING");

  EXPECT_TRUE(IsConflict(journal::MarkApplied(j_, Background(), b_, 1)));  // PLANNED
  EXPECT_TRUE(*journal::BeginStep(j_, Background(), b_, 1));
  // The repeat is a success that answers false: the step is INTENT already and nothing is written.
  EXPECT_FALSE(*journal::BeginStep(j_, Background(), b_, 1));
  EXPECT_TRUE(IsConflict(journal::BeginStep(j_, Background(), b_, 2).error()));  // step 1 still INTENT
  EXPECT_TRUE(IsConflict(journal::BeginStep(j_, Background(), b_, 4).error()));  // no such step
  ASSERT_FALSE(journal::MarkApplied(j_, Background(), b_, 1));
  EXPECT_FALSE(journal::MarkApplied(j_, Background(), b_, 1));
  // Beginning an applied step must not take it back to INTENT, or the record would lose that its
  // file is done.
  EXPECT_FALSE(*journal::BeginStep(j_, Background(), b_, 1));  // already applied
  EXPECT_TRUE(*journal::BeginStep(j_, Background(), b_, 2));
  ASSERT_FALSE(journal::MarkApplied(j_, Background(), b_, 2));
  EXPECT_EQ(states(), (std::vector<std::string>{"APPLIED", "APPLIED", "PLANNED"}));
  EXPECT_TRUE(IsConflict(journal::MarkRestored(j_, Background(), b_, 2)));  // not rolling back

  setState("ROLLING_BACK", "'FAILURE'");
  EXPECT_TRUE(IsConflict(journal::MarkApplied(j_, Background(), b_, 3)));
  // Restoring runs from the last step down, so step 1 has to wait until step 2 is back.
  EXPECT_TRUE(IsConflict(journal::MarkRestored(j_, Background(), b_, 1)));  // step 2 still APPLIED
  // Step 3 is still PLANNED, and only INTENT or APPLIED can become RESTORED.
  EXPECT_TRUE(IsConflict(journal::MarkRestored(j_, Background(), b_, 3)));  // never begun
  ASSERT_FALSE(journal::MarkRestored(j_, Background(), b_, 2));
  ASSERT_FALSE(journal::MarkRestored(j_, Background(), b_, 1));
  EXPECT_FALSE(journal::MarkRestored(j_, Background(), b_, 1));
  // Step 3 keeps its PLANNED state through the rollback, which tells it apart from steps that were
  // begun and undone.
  EXPECT_EQ(states(), (std::vector<std::string>{"RESTORED", "RESTORED", "PLANNED"}));
}

TEST_F(StepsTest, AMarkTakesTheNextIntentInItsTransactionAndStandsWhenTheIntentIsRefused) {
  ASSERT_FALSE(journal::PrepareSteps(j_, Background(), b_, specs(1, 3)));
  setState("COMMITTING");
  // When the mark itself is refused the next step is not begun either; the unchanged states show
  // it.
  EXPECT_TRUE(IsConflict(journal::MarkAppliedAndBegin(j_, Background(), b_, 1).error()));  // step 1 PLANNED
  EXPECT_EQ(states(), (std::vector<std::string>{"PLANNED", "PLANNED", "PLANNED"}));
  ASSERT_TRUE(*journal::BeginStep(j_, Background(), b_, 1));
  EXPECT_TRUE(*journal::MarkAppliedAndBegin(j_, Background(), b_, 1));
  EXPECT_EQ(states(), (std::vector<std::string>{"APPLIED", "INTENT", "PLANNED"}));
  // A repeat changes nothing and says so, as BeginStep on a begun step.
  EXPECT_FALSE(*journal::MarkAppliedAndBegin(j_, Background(), b_, 1));
  EXPECT_EQ(states(), (std::vector<std::string>{"APPLIED", "INTENT", "PLANNED"}));

  // A pending cancellation refuses the intent; the mark is kept.
  requestCancellation();
  // Step 2 is INTENT at this point. It becomes APPLIED, and step 3 stays PLANNED because of the
  // request.
  auto canceled = journal::MarkAppliedAndBegin(j_, Background(), b_, 2);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), ErrCancelRequested));
  EXPECT_EQ(states(), (std::vector<std::string>{"APPLIED", "APPLIED", "PLANNED"}));
  ASSERT_FALSE(RawExec(j_, "DELETE FROM cancellation_requests"));

  // After the last step there is none to begin: the mark stands.
  ASSERT_TRUE(*journal::BeginStep(j_, Background(), b_, 3));
  // Step 4 does not exist, so its intent conflicts, but only after step 3 has been marked. A
  // caller that knows its last step uses MarkApplied there.
  EXPECT_TRUE(IsConflict(journal::MarkAppliedAndBegin(j_, Background(), b_, 3).error()));
  EXPECT_EQ(states(), (std::vector<std::string>{"APPLIED", "APPLIED", "APPLIED"}));

  // Not while rolling back, and not on an ordinal without a successor.
  setState("ROLLING_BACK", "'FAILURE'");
  // Step 2 is APPLIED already, yet the repeat is refused because the operation's state is checked
  // first.
  EXPECT_TRUE(IsConflict(journal::MarkAppliedAndBegin(j_, Background(), b_, 2).error()));
  // 100000 is a valid ordinal for MarkApplied but has no valid successor, so the combined call
  // refuses it.
  for (std::uint64_t ordinal : {std::uint64_t{0}, std::uint64_t{100000}}) {
    EXPECT_TRUE(Is(journal::MarkAppliedAndBegin(j_, Background(), b_,
                                                ordinal).error(), domain::ErrInvalidValue)) << ordinal;
  }
}

TEST_F(StepsTest, RestoredMarksInOneTransactionKeepTheirOrderAndStopAtTheFirstRefusal) {
  ASSERT_FALSE(journal::PrepareSteps(j_, Background(), b_, specs(1, 4)));
  setState("COMMITTING");
  for (std::uint64_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(*journal::BeginStep(j_, Background(), b_, n));
    // Step 3 is left at INTENT, so the test also restores a step whose change was announced but
    // not confirmed.
    if (n < 3) ASSERT_FALSE(journal::MarkApplied(j_, Background(), b_, n));
  }
  EXPECT_TRUE(IsConflict(journal::MarkRestoredSteps(j_, Background(), b_, {3})));  // not rolling back
  setState("ROLLING_BACK", "'FAILURE'");
  EXPECT_FALSE(journal::MarkRestoredSteps(j_, Background(), b_, {}));
  // The 0 is found before the transaction starts, so step 3 is not marked although it stands
  // first.
  EXPECT_TRUE(Is(journal::MarkRestoredSteps(j_, Background(), b_, {3, 0}), domain::ErrInvalidValue));
  EXPECT_EQ(states(), (std::vector<std::string>{"APPLIED", "APPLIED", "INTENT", "PLANNED"}));
  // Step 1 before step 2 is out of order: 3 stands, 1 is refused, 2 is not reached.
  EXPECT_TRUE(IsConflict(journal::MarkRestoredSteps(j_, Background(), b_, {3, 1, 2})));
  EXPECT_EQ(states(), (std::vector<std::string>{"APPLIED", "APPLIED", "RESTORED", "PLANNED"}));
  // Step 2 is restored and kept; step 4 is PLANNED and ends the list with a conflict.
  EXPECT_TRUE(IsConflict(journal::MarkRestoredSteps(j_, Background(), b_, {2, 4})));  // 4 never begun
  EXPECT_EQ(states(), (std::vector<std::string>{"APPLIED", "RESTORED", "RESTORED", "PLANNED"}));
  // Steps 3 and 2 are repeats that must not stop the list, so that step 1 behind them is still
  // reached and restored.
  EXPECT_FALSE(journal::MarkRestoredSteps(j_, Background(), b_, {3, 2, 1}));  // repeats change nothing
  EXPECT_EQ(states(), (std::vector<std::string>{"RESTORED", "RESTORED", "RESTORED", "PLANNED"}));
}

TEST_F(StepsTest, OlderAttemptIsRefusedAndPendingCancellationBlocksBegin) {
  ASSERT_FALSE(journal::PrepareSteps(j_, Background(), b_, specs(1, 2)));
  setState("COMMITTING");
  requestCancellation();
  auto begun = journal::BeginStep(j_, Background(), b_, 1);
  ASSERT_FALSE(begun);
  EXPECT_TRUE(Is(begun.error(), ErrCancelRequested));
  EXPECT_EQ(states(), (std::vector<std::string>{"PLANNED", "PLANNED"}));

  // A recovery attempt sees no cancellation; the first attempt's binding is
  // no longer the operation's own.
  modwire::Binding second = b_;
  second.Attempt = 2;
  second.CommandID = TestID(5000);
  second.CommandSequence = 100;
  // Both tables are written so that the operation's stored binding becomes that of the second
  // attempt. The cancellation row stays as it was.
  ASSERT_FALSE(RawExec(j_, "INSERT INTO operation_attempts VALUES ('" + b_.OperationID.String() + "', 2, '" +
                               second.CommandID.String() + "', 100); UPDATE operation SET attempt = 2;"));
  // The request still matches the first binding, but the answer is a conflict: the binding is
  // compared before cancellations are looked up.
  EXPECT_TRUE(IsConflict(journal::BeginStep(j_, Background(), b_, 1).error()));
  EXPECT_TRUE(IsConflict(journal::MarkApplied(j_, Background(), b_, 1)));
  // The request names attempt 1, and its sequence 99 is below 100, so it does not count against
  // this attempt.
  EXPECT_TRUE(*journal::BeginStep(j_, Background(), second, 1));
}

// The child walks one operation's steps, reporting each change once it has
// returned: 2n-1 after beginning step n, 2n after applying it.
TEST(StepsCrashChild, AppliesUntilKilled) {
  // In an ordinary test run there is no child environment, so this test skips itself.
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  auto j = Journal::Open(Background(), *qb::fs::Dir::Open(setup->path));
  ASSERT_TRUE(j);
  const modwire::Binding b = TestBinding(1);
  for (std::uint64_t n = 1; n <= 200; ++n) {
    ASSERT_TRUE(*journal::BeginStep(*j, Background(), b, n));
    // Reports only after the journal call has returned, so each number the parent receives stands
    // for a change that must survive. If a report cannot be sent, the walk ends without a failure.
    if (!test::Report(setup->reports, static_cast<std::int64_t>(2 * n - 1))) return;
    ASSERT_FALSE(journal::MarkApplied(*j, Background(), b, n));
    if (!test::Report(setup->reports, static_cast<std::int64_t>(2 * n))) return;
  }
}

TEST(StepsCrash, AcknowledgedStepChangesSurviveAKill) {
  // Both numbers handed to KillChildMidway grow with the round, from 3 and 0 to 48 and 5000, so
  // the rounds do not repeat the same call.
  for (int round = 0; round < 6; ++round) {
    test::TempDir dir;
    const modwire::Binding b = TestBinding(1);
    {
      auto j = Journal::Open(Background(), *qb::fs::Dir::Open(dir.path().string()));
      ASSERT_TRUE(j);
      ASSERT_TRUE(journal::Begin(*j, Background(), b, TestDigest('f'), 0));
      ASSERT_FALSE(RawExec(*j, "UPDATE operation SET state = 'VALIDATING'"));
      std::vector<StepSpec> steps;
      for (std::uint64_t n = 1; n <= 200; ++n) {
        // No Before is given, so the steps need no backup and each stands for a new file.
        steps.push_back(StepSpec{.Ordinal = n,
                                 .Target = {.Root = "CONFIG", .Relative = "f" + std::to_string(n)},
                                 .After = TestDigest('a')});
      }
      ASSERT_FALSE(journal::PrepareSteps(*j, Background(), b, steps));
      ASSERT_FALSE(RawExec(*j, "UPDATE operation SET state = 'COMMITTING'"));
      // The parent lets go of the journal before the child opens the same folder.
      ASSERT_FALSE(j->Close());
    }
    const std::int64_t last =
        testutil::KillChildMidway("StepsCrashChild.AppliesUntilKilled", dir.path().string(), 3 + round * 9, round * 1000);
    // At least one change must have been reported, or the comparison below would prove nothing.
    ASSERT_GT(last, 0);

    auto j = Journal::Open(Background(), *qb::fs::Dir::Open(dir.path().string()));
    ASSERT_TRUE(j) << j.error().Message();
    std::vector<Step> all;
    // Reads on from the last ordinal until a page is empty. The 200 steps fit in the first page
    // and the second one ends the loop.
    for (std::uint64_t after = 0;;) {
      auto page = journal::Steps(*j, Background(), b.OperationID, after, 1000);
      ASSERT_TRUE(page);
      if (page->empty()) break;
      after = page->back().Ordinal;
      all.insert(all.end(), page->begin(), page->end());
    }
    ASSERT_EQ(all.size(), 200u);
    // What was reported is there; beyond it at most one further change, and
    // the states still run APPLIED..., at most one INTENT, PLANNED...
    std::int64_t reached = 0;
    // Turns the stored states into the child's numbering. Steps come in ascending order, so the
    // last one begun decides: 1 to 4 APPLIED and 5 INTENT give 9.
    for (const Step& s : all) {
      if (s.State == "APPLIED") reached = 2 * static_cast<std::int64_t>(s.Ordinal);
      if (s.State == "INTENT") reached = 2 * static_cast<std::int64_t>(s.Ordinal) - 1;
    }
    // A lower value would mean that an acknowledged change was lost. One more is allowed because
    // the child can be killed after a change is stored but before its report arrives: after report
    // 8, both 8 and 9 are right.
    EXPECT_GE(reached, last);
    EXPECT_LE(reached, last + 1);
    for (const Step& s : all) {
      const std::int64_t n = static_cast<std::int64_t>(s.Ordinal);
      // Rebuilds the expected state of each step from that one number, so a gap or a second INTENT
      // is caught too. With 9 reached, step 4 must be APPLIED (8 is not above 9), step 5 INTENT (9
      // equals 9) and step 6 PLANNED.
      const char* want = 2 * n <= reached ? "APPLIED" : (2 * n - 1 == reached ? "INTENT" : "PLANNED");
      EXPECT_EQ(s.State, want) << n;
    }
  }
}

}  // namespace
}  // namespace qb::modmanager::journal
