#include <gtest/gtest.h>

#include <string>

#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/journal_test_util.h"
#include "support/crash_harness.h"
#include "support/temp_dir.h"

namespace qb::modmanager::journal {
namespace {

using namespace testutil;

class OperationsTest : public JournalTest {
 protected:
  std::int64_t count(const std::string& table) {
    auto n = j_.DB().With([&](sqlite::Connection& c) {
      return c.QueryOne<std::int64_t>("SELECT count(*) FROM " + table);
    });
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }
};

TEST_F(OperationsTest, BeginCreatesQueuedOperationWithGateAndRepeatsWithoutWriting) {
  const modwire::Binding b = TestBinding(1);
  auto created = journal::BeginApply(j_, Background(), b, TestDigest('a'), TestDigest('b'), 7);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_TRUE(*created);

  auto op = journal::GetOperation(j_, Background(), b.OperationID);
  ASSERT_TRUE(op) << op.error().Message();
  EXPECT_EQ(op->Binding, b);
  EXPECT_EQ(op->PlanSHA256, TestDigest('a'));
  EXPECT_EQ(op->ApplyCommandSHA256, std::optional<domain::Digest>(TestDigest('b')));
  EXPECT_EQ(op->BaseGeneration, 7u);
  EXPECT_EQ(op->Generation, 7u);
  EXPECT_EQ(op->Status.State, "QUEUED");
  EXPECT_FALSE(op->Status.RollbackCause);
  EXPECT_FALSE(op->RecoveryRevision);
  EXPECT_EQ(op->EventSeq, 0u);
  EXPECT_EQ(*j_.GateOwner(Background(), b.InstanceID), b.OperationID);
  EXPECT_FALSE(j_.Hold(Background(), b.InstanceID, b.OperationID));

  auto again = journal::BeginApply(j_, Background(), b, TestDigest('a'), TestDigest('b'), 7);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(*again);
  // A start made without an apply digest is repeated by one that gives it.
  const modwire::Binding plain = TestBinding(2, 200);
  ASSERT_TRUE(journal::Begin(j_, Background(), plain, TestDigest('a'), 0));
  auto with_digest = journal::BeginApply(j_, Background(), plain, TestDigest('a'), TestDigest('b'), 0);
  ASSERT_TRUE(with_digest) << with_digest.error().Message();
  EXPECT_FALSE(*with_digest);
  EXPECT_FALSE(journal::GetOperation(j_, Background(), plain.OperationID)->ApplyCommandSHA256);
  EXPECT_EQ(count("operation"), 2);
  EXPECT_EQ(count("operation_attempts"), 2);
}

TEST_F(OperationsTest, DifferingRepeatIsConflict) {
  const modwire::Binding b = TestBinding(1);
  ASSERT_TRUE(journal::Begin(j_, Background(), b, TestDigest('a'), 7));
  modwire::Binding other_command = b;
  other_command.CommandID = TestID(77);
  modwire::Binding other_sequence = b;
  other_sequence.CommandSequence = 11;
  struct Case {
    const char* name;
    modwire::Binding binding;
    domain::Digest plan;
    std::uint64_t generation;
  } cases[] = {{"command", other_command, TestDigest('a'), 7},
               {"sequence", other_sequence, TestDigest('a'), 7},
               {"plan", b, TestDigest('c'), 7},
               {"generation", b, TestDigest('a'), 8}};
  for (const Case& c : cases) {
    auto r = journal::Begin(j_, Background(), c.binding, c.plan, c.generation);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(IsConflict(r.error())) << c.name << ": " << r.error().Message();
  }

  // A stored apply digest must be matched by a repeat that gives one.
  const modwire::Binding applied = TestBinding(2, 200);
  ASSERT_TRUE(journal::BeginApply(j_, Background(), applied, TestDigest('a'), TestDigest('b'), 0));
  auto differs = journal::BeginApply(j_, Background(), applied, TestDigest('a'), TestDigest('c'), 0);
  ASSERT_FALSE(differs);
  EXPECT_TRUE(IsConflict(differs.error()));
  auto missing = journal::Begin(j_, Background(), applied, TestDigest('a'), 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsConflict(missing.error()));
}

TEST_F(OperationsTest, InvalidInputIsRefusedBeforeWriting) {
  modwire::Binding second = TestBinding(1);
  second.Attempt = 2;
  modwire::Binding bad_id = TestBinding(1);
  bad_id.HostID = "not-an-id";
  for (auto r : {journal::Begin(j_, Background(), second, TestDigest('a'), 0),
                 journal::Begin(j_, Background(), bad_id, TestDigest('a'), 0),
                 journal::Begin(j_, Background(), TestBinding(1), domain::Digest("ABC"), 0),
                 journal::Begin(j_, Background(), TestBinding(1), TestDigest('a'), domain::kMaxDecimal + 1),
                 journal::BeginApply(j_, Background(), TestBinding(1), TestDigest('a'), TestDigest('A'), 0)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), domain::ErrInvalidValue)) << r.error().Message();
  }
  EXPECT_EQ(count("operation"), 0);
}

TEST_F(OperationsTest, GateRefusesSecondOperationAndCommandCarriesOneAttempt) {
  ASSERT_TRUE(journal::Begin(j_, Background(), TestBinding(1), TestDigest('a'), 0));
  auto second = journal::Begin(j_, Background(), TestBinding(2), TestDigest('a'), 0);
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsConflict(second.error()));
  EXPECT_EQ(count("operation"), 1);

  // Another instance, but the command already carries operation 1's attempt:
  // nothing of the start stays.
  auto reused = journal::Begin(j_, Background(), TestBinding(3, 300, 10, 1001), TestDigest('a'), 0);
  ASSERT_FALSE(reused);
  EXPECT_TRUE(IsConflict(reused.error())) << reused.error().Message();
  EXPECT_EQ(count("operation"), 1);
  EXPECT_EQ(count("recovery_gate"), 1);
  EXPECT_EQ(*j_.GateOwner(Background(), TestID(300)), domain::ID());
}

TEST_F(OperationsTest, RepeatOfFirstStartSucceedsAfterRecoveryAttempt) {
  const modwire::Binding b = TestBinding(1);
  ASSERT_TRUE(journal::Begin(j_, Background(), b, TestDigest('a'), 0));
  ASSERT_FALSE(RawExec(j_, "INSERT INTO operation_attempts VALUES ('" + b.OperationID.String() + "', 2, '" +
                               TestID(555).String() + "', 20); UPDATE operation SET attempt = 2;"));
  auto op = journal::GetOperation(j_, Background(), b.OperationID);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->Binding.Attempt, 2u);
  EXPECT_EQ(op->Binding.CommandID, TestID(555));
  auto again = journal::Begin(j_, Background(), b, TestDigest('a'), 0);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(*again);
}

TEST_F(OperationsTest, HoldAdmitsOnlyTheGateOwnerWhileUnfinished) {
  const modwire::Binding b = TestBinding(1);
  ASSERT_TRUE(journal::Begin(j_, Background(), b, TestDigest('a'), 0));
  EXPECT_TRUE(IsConflict(j_.Hold(Background(), b.InstanceID, TestID(2))));
  EXPECT_TRUE(IsConflict(j_.Hold(Background(), TestID(999), b.OperationID)));
  EXPECT_TRUE(Is(j_.Hold(Background(), "x", b.OperationID), domain::ErrInvalidValue));
  // The gate stays until the terminal receipt is acknowledged, but a
  // finished operation may no longer act.
  ASSERT_FALSE(RawExec(j_, "UPDATE operation SET state = 'SUCCEEDED'"));
  EXPECT_TRUE(IsConflict(j_.Hold(Background(), b.InstanceID, b.OperationID)));
  ASSERT_FALSE(RawExec(j_, "UPDATE operation SET state = 'RECOVERY_REQUIRED', rollback_cause = 'FAILURE'"));
  EXPECT_FALSE(j_.Hold(Background(), b.InstanceID, b.OperationID));
}

TEST_F(OperationsTest, ReadersOfUnknownRowsAndInvalidIDs) {
  auto missing = journal::GetOperation(j_, Background(), TestID(5));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), sqlite::ErrNoRows));
  EXPECT_TRUE(Is(journal::GetOperation(j_, Background(), "bad").error(), domain::ErrInvalidValue));
  auto owner = j_.GateOwner(Background(), TestID(5));
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->empty());
  EXPECT_TRUE(Is(j_.GateOwner(Background(), "").error(), domain::ErrInvalidValue));
}

TEST_F(OperationsTest, BlockedOperationsPagesByInstance) {
  for (int i : {3, 1, 2}) ASSERT_TRUE(journal::Begin(j_, Background(), TestBinding(i, 100 + i), TestDigest('a'), 0));
  auto first = journal::BlockedOperations(j_, Background(), domain::ID(), 2);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].Binding.InstanceID, TestID(101));
  EXPECT_EQ((*first)[1].Binding.InstanceID, TestID(102));
  auto rest = journal::BlockedOperations(j_, Background(), TestID(102), 1000);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].Binding.OperationID, TestID(3));
  for (std::uint64_t limit : {0ull, 1001ull}) {
    auto r = journal::BlockedOperations(j_, Background(), domain::ID(), limit);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), domain::ErrInvalidValue));
  }
  EXPECT_TRUE(Is(journal::BlockedOperations(j_, Background(), "bad", 1).error(), domain::ErrInvalidValue));
}

TEST_F(OperationsTest, HasCommandAttempt) {
  const modwire::Binding b = TestBinding(1);
  ASSERT_TRUE(journal::Begin(j_, Background(), b, TestDigest('a'), 0));
  auto known = journal::HasCommandAttempt(j_, Background(), b.CommandID, b.HostID, b.InstanceID, b.CommandSequence);
  ASSERT_TRUE(known);
  EXPECT_TRUE(*known);
  auto unknown = journal::HasCommandAttempt(j_, Background(), TestID(42), b.HostID, b.InstanceID, 1);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  auto other = journal::HasCommandAttempt(j_, Background(), b.CommandID, b.HostID, b.InstanceID, b.CommandSequence + 1);
  ASSERT_FALSE(other);
  EXPECT_TRUE(IsConflict(other.error()));
  EXPECT_TRUE(Is(journal::HasCommandAttempt(j_, Background(), b.CommandID, b.HostID, b.InstanceID, 0).error(),
                 domain::ErrInvalidValue));
}

// The crash child starts operations one by one, each on its own instance,
// and reports each start once Begin has returned.
TEST(OperationsCrashChild, BeginsUntilKilled) {
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  auto j = Journal::Open(Background(), *qb::fs::Dir::Open(setup->path));
  ASSERT_TRUE(j);
  for (int k = 1; k < 100000; ++k) {
    auto r = journal::Begin(*j, Background(), TestBinding(k, 100000 + k), TestDigest('a'), 0);
    ASSERT_TRUE(r && *r);
    if (!test::Report(setup->reports, k)) return;
  }
}

TEST(OperationsCrash, AcknowledgedStartsSurviveAKillAndNoneIsHalfWritten) {
  for (int round = 0; round < 8; ++round) {
    test::TempDir dir;
    {
      auto j = Journal::Open(Background(), *qb::fs::Dir::Open(dir.path().string()));
      ASSERT_TRUE(j);
      ASSERT_FALSE(j->Close());
    }
    const std::int64_t last =
        testutil::KillChildMidway("OperationsCrashChild.BeginsUntilKilled", dir.path().string(), 5 + round * 7, round * 1000);
    ASSERT_GT(last, 0);

    auto j = Journal::Open(Background(), *qb::fs::Dir::Open(dir.path().string()));
    ASSERT_TRUE(j) << j.error().Message();
    for (int i = 1; i <= last; ++i) {
      auto op = journal::GetOperation(*j, Background(), TestID(i));
      ASSERT_TRUE(op) << "start " << i << " lost";
      EXPECT_EQ(*j->GateOwner(Background(), TestID(100000 + i)), TestID(i));
    }
    // Every operation row comes with its attempt and its gate.
    auto torn = j->DB().With([](sqlite::Connection& c) {
      return c.QueryOne<std::int64_t>(
          "SELECT count(*) FROM operation o WHERE NOT EXISTS (SELECT 1 FROM operation_attempts a"
          " WHERE a.operation_id = o.operation_id) OR NOT EXISTS (SELECT 1 FROM recovery_gate g"
          " WHERE g.operation_id = o.operation_id)");
    });
    ASSERT_TRUE(torn);
    EXPECT_EQ(*torn, 0);
  }
}

}  // namespace
}  // namespace qb::modmanager::journal
