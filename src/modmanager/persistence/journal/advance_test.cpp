#include <gtest/gtest.h>

#include <string>

#include "modmanager/persistence/journal/advance.h"
#include "modmanager/persistence/journal/internal.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/receipts.h"
#include "modmanager/persistence/journal/recovery.h"
#include "modmanager/persistence/journal/steps.h"
#include "modmanager/persistence/journal/journal_test_util.h"
#include "support/crash_harness.h"
#include "support/temp_dir.h"

namespace qb::modmanager::journal {
namespace {

using namespace testutil;

class AdvanceTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    ASSERT_TRUE(journal::Begin(j_, Background(), b_, TestDigest('a'), 5));
  }
  Result<Receipt> record(std::uint64_t seq, const std::string& state, std::uint64_t gen) {
    return journal::Record(j_, Background(), TestReceipt(b_, seq, state, gen));
  }
  std::int64_t receipts() {
    return *j_.DB().With([](sqlite::Connection& c) {
      return c.QueryOne<std::int64_t>("SELECT count(*) FROM pending_receipts");
    });
  }
  Operation op() { return *journal::GetOperation(j_, Background(), b_.OperationID); }
  modwire::Binding b_ = TestBinding(1);
};

TEST_F(AdvanceTest, ReceiptsMoveTheOperationToSuccess) {
  ASSERT_TRUE(record(1, "PREPARING", 5));
  ASSERT_TRUE(record(2, "PREPARING", 5));  // progress in the same state
  ASSERT_TRUE(record(4, "VALIDATING", 5));  // sequences may skip
  ASSERT_FALSE(journal::PrepareSteps(j_, Background(), b_,
                                     {StepSpec{1, {"CONFIG", "a.cfg"}, std::nullopt, TestDigest('1'),
                                                           std::nullopt}}));
  ASSERT_TRUE(record(5, "COMMITTING", 5));
  // Same generation for a success, or a step not yet applied, conflicts.
  EXPECT_TRUE(IsConflict(record(6, "SUCCEEDED", 5).error()));
  EXPECT_TRUE(IsConflict(record(6, "SUCCEEDED", 6).error()));
  ASSERT_TRUE(*journal::BeginStep(j_, Background(), b_, 1));
  ASSERT_FALSE(journal::MarkApplied(j_, Background(), b_, 1));
  auto done = record(6, "SUCCEEDED", 6);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_FALSE(done->Acknowledged || done->CompletionConfirmed);
  Operation now = op();
  EXPECT_EQ(now.Status.State, "SUCCEEDED");
  EXPECT_EQ(now.Generation, 6u);
  EXPECT_EQ(now.BaseGeneration, 5u);
  EXPECT_EQ(now.EventSeq, 6u);
  EXPECT_EQ(journal::Actual(j_, Background(), b_.InstanceID)->Generation, *domain::NewDecimal(6));

  // An identical repeat is a replay; the same sequence with another body
  // conflicts; a terminal operation takes nothing more.
  const std::int64_t before = receipts();
  auto again = record(6, "SUCCEEDED", 6);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *done);
  EXPECT_EQ(receipts(), before);
  ReceiptBody other = TestReceipt(b_, 6, "SUCCEEDED", 6, TestSet(b_.InstanceID, 6, {202}));
  EXPECT_TRUE(IsConflict(journal::Record(j_, Background(), other).error()));
  EXPECT_TRUE(IsConflict(record(7, "SUCCEEDED", 7).error()));
  // An older progress receipt can still be replayed.
  EXPECT_TRUE(record(2, "PREPARING", 5));

  // The instance's next operation starts from the head's generation.
  ASSERT_FALSE(journal::Acknowledge(j_, Background(), b_, 6, done->Digest));
  ASSERT_FALSE(journal::ConfirmCompletion(j_, Background(), b_, 6, done->Digest));
  EXPECT_TRUE(IsConflict(journal::Begin(j_, Background(), TestBinding(2), TestDigest('a'), 5).error()));
  EXPECT_TRUE(*journal::Begin(j_, Background(), TestBinding(2), TestDigest('a'), 6));
}

TEST_F(AdvanceTest, RefusedAdvancesWriteNothing) {
  ASSERT_TRUE(record(3, "PREPARING", 5));
  EXPECT_TRUE(IsConflict(record(3, "VALIDATING", 5).error()));  // sequence reused
  EXPECT_TRUE(IsConflict(record(2, "VALIDATING", 5).error()));  // stale
  EXPECT_TRUE(IsConflict(record(4, "VALIDATING", 6).error()));  // generation moved
  EXPECT_TRUE(Is(record(4, "COMMITTING", 5).error(), domain::ErrInvalidTransition));
  modwire::Binding other = b_;
  other.CommandSequence++;
  EXPECT_TRUE(IsConflict(journal::Record(j_, Background(), TestReceipt(other, 4, "VALIDATING", 5)).error()));
  ReceiptBody bad = TestReceipt(b_, 4, "SUCCEEDED", 6);
  bad.Actual.reset();
  EXPECT_TRUE(Is(journal::Record(j_, Background(), bad).error(), domain::ErrInvalidValue));
  ReceiptBody missing = TestReceipt(TestBinding(9), 1, "PREPARING", 5);
  EXPECT_TRUE(Is(journal::Record(j_, Background(), missing).error(), sqlite::ErrNoRows));
  EXPECT_EQ(receipts(), 1);
  EXPECT_EQ(op().EventSeq, 3u);
  EXPECT_EQ(op().Status.State, "PREPARING");
}

TEST_F(AdvanceTest, RollbackChecksStepsAndKeepsItsCause) {
  ASSERT_TRUE(record(1, "PREPARING", 5));
  ASSERT_TRUE(record(2, "VALIDATING", 5));
  ASSERT_FALSE(journal::PrepareSteps(j_, Background(), b_,
                                     {StepSpec{1, {"CONFIG", "a.cfg"}, std::nullopt, TestDigest('1'),
                                                           std::nullopt}}));
  ASSERT_TRUE(record(3, "COMMITTING", 5));
  ASSERT_TRUE(*journal::BeginStep(j_, Background(), b_, 1));
  ASSERT_FALSE(journal::MarkApplied(j_, Background(), b_, 1));
  ASSERT_TRUE(record(4, "ROLLING_BACK", 5));
  ReceiptBody cancelled = TestReceipt(b_, 5, "ROLLING_BACK", 5);
  cancelled.Event.Status.RollbackCause = domain::RollbackCause("CANCELLATION");
  EXPECT_TRUE(Is(journal::Record(j_, Background(), cancelled).error(), domain::ErrInvalidTransition));
  EXPECT_TRUE(IsConflict(record(5, "FAILED_ROLLED_BACK", 5).error()));
  ASSERT_FALSE(journal::MarkRestored(j_, Background(), b_, 1));
  auto rolled = record(5, "FAILED_ROLLED_BACK", 5);
  ASSERT_TRUE(rolled) << rolled.error().Message();
  // The first terminal receipt of the instance creates its head.
  EXPECT_EQ(journal::Actual(j_, Background(), b_.InstanceID)->Generation, *domain::NewDecimal(5));
}

TEST_F(AdvanceTest, RecoveryAttemptsRebindUnderAClaim) {
  ASSERT_TRUE(record(1, "PREPARING", 5));
  ASSERT_TRUE(record(2, "VALIDATING", 5));
  ASSERT_TRUE(record(3, "COMMITTING", 5));
  ASSERT_TRUE(record(4, "ROLLING_BACK", 5));
  ASSERT_TRUE(record(5, "RECOVERY_REQUIRED", 5));

  auto rebound = [&](std::uint64_t attempt, int command, std::uint64_t seq) {
    modwire::Binding b = b_;
    b.Attempt = attempt;
    b.CommandID = TestID(command);
    b.CommandSequence = b_.CommandSequence + attempt;
    ReceiptBody body = TestReceipt(b, seq, "ROLLING_BACK", 5);
    body.Event.RecoveryRevision = 2;
    return body;
  };
  const RecoveryClaim claim{.PreviousRevision = 1, .CommandSHA256 = TestDigest('c')};
  // Two attempts ahead needs a claim; the previous command cannot come back.
  EXPECT_TRUE(IsConflict(journal::Record(j_, Background(), rebound(3, 3001, 6)).error()));
  ReceiptBody reused = rebound(2, 0, 6);
  reused.Event.Binding.CommandID = b_.CommandID;
  EXPECT_TRUE(IsConflict(journal::Record(j_, Background(), reused).error()));
  EXPECT_TRUE(Is(journal::RecordRecoveryAttempt(j_, Background(), rebound(3, 3001, 6),
                                                RecoveryClaim{.PreviousRevision = 2, .CommandSHA256 = TestDigest('c')})
                     .error(),
                 domain::ErrInvalidValue));
  auto r = journal::RecordRecoveryAttempt(j_, Background(), rebound(3, 3001, 6), claim);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(op().Binding.Attempt, 3u);
  EXPECT_EQ(op().RecoveryRevision, 2u);
  // A replay names the same claim; the first attempt's receipts are no
  // longer pending for delivery, and its binding cannot record any more.
  EXPECT_TRUE(journal::RecordRecoveryAttempt(j_, Background(), rebound(3, 3001, 6), claim));
  EXPECT_TRUE(IsConflict(journal::RecordRecoveryAttempt(j_, Background(), rebound(3, 3001, 6),
                                                        RecoveryClaim{1, TestDigest('d')})
                             .error()));
  EXPECT_TRUE(IsConflict(record(2, "VALIDATING", 5).error()));
  EXPECT_EQ(*journal::PendingSequences(j_, Background(), b_.OperationID, 0, 100), (std::vector<std::uint64_t>{6}));

  auto answer = journal::AttemptReceipt(j_, Background(), rebound(3, 3001, 6).Event.Binding, TestDigest('c'));
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->Body.Event.EventSeq, 6u);
  EXPECT_TRUE(IsConflict(journal::AttemptReceipt(j_, Background(), rebound(3, 3001, 6).Event.Binding,
                                                 TestDigest('d')).error()));
  auto first = journal::AttemptReceipt(j_, Background(), b_, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Body.Event.EventSeq, 5u);
}

// The child records progress receipts of one operation, reporting each
// sequence once Record has returned.
TEST(AdvanceCrashChild, RecordsUntilKilled) {
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  auto j = Journal::Open(Background(), *qb::fs::Dir::Open(setup->path));
  ASSERT_TRUE(j);
  const modwire::Binding b = TestBinding(1);
  for (std::uint64_t seq = 1; seq < 100000; ++seq) {
    ASSERT_TRUE(journal::Record(*j, Background(), TestReceipt(b, seq, "PREPARING", 0)));
    if (!test::Report(setup->reports, static_cast<std::int64_t>(seq))) return;
  }
}

TEST(AdvanceCrash, RecordedReceiptsSurviveAKillWithTheirOperation) {
  for (int round = 0; round < 6; ++round) {
    test::TempDir dir;
    const modwire::Binding b = TestBinding(1);
    {
      auto j = Journal::Open(Background(), *qb::fs::Dir::Open(dir.path().string()));
      ASSERT_TRUE(j);
      ASSERT_TRUE(journal::Begin(*j, Background(), b, TestDigest('f'), 0));
      ASSERT_FALSE(j->Close());
    }
    const std::int64_t last =
        testutil::KillChildMidway("AdvanceCrashChild.RecordsUntilKilled", dir.path().string(), 3 + round * 7, round * 1000);
    ASSERT_GT(last, 0);

    auto j = Journal::Open(Background(), *qb::fs::Dir::Open(dir.path().string()));
    ASSERT_TRUE(j) << j.error().Message();
    auto op = journal::GetOperation(*j, Background(), b.OperationID);
    ASSERT_TRUE(op);
    EXPECT_GE(op->EventSeq, static_cast<std::uint64_t>(last));
    EXPECT_LE(op->EventSeq, static_cast<std::uint64_t>(last + 1));
    // The operation stands exactly at its newest receipt, and every receipt
    // up to it reads back against its digest.
    auto newest = j->DB().With([](sqlite::Connection& c) {
      return c.QueryOne<std::int64_t>("SELECT max(event_seq) FROM pending_receipts");
    });
    ASSERT_TRUE(newest);
    EXPECT_EQ(static_cast<std::uint64_t>(*newest), op->EventSeq);
    for (std::uint64_t seq = 1; seq <= op->EventSeq; ++seq) {
      ASSERT_TRUE(journal::GetReceipt(*j, Background(), b.OperationID, seq)) << seq;
    }
  }
}

}  // namespace
}  // namespace qb::modmanager::journal
