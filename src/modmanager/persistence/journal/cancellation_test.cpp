/*
 * Exercises storing a cancel command, the refusals, and the state changes a pending cancel permits
 * or blocks. The fixture begins one operation, derives cancel commands from its binding and forces
 * its state by raw SQL, so each case starts from a chosen state without walking through the steps
 * before it. Results are checked through the returned values and through the number of stored
 * requests.
 */
#include <gtest/gtest.h>

#include <string>

#include "modmanager/persistence/journal/cancellation.h"
#include "modmanager/persistence/journal/internal.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/journal_test_util.h"
#include "support/temp_dir.h"

namespace qb::modmanager::journal {
namespace {

using namespace testutil;

class CancellationTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this test
    // Begin would run on a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(journal::Begin(j_, Background(), op_, TestDigest('f'), 0));
  }
  // The cancel command for operation 1: its own command ID and sequence.
  modwire::Binding cancel(std::uint64_t seq = 20, int command = 3000) const {
    // Copies the operation's binding, so instance, host, operation and attempt match and a test
    // changes just the part it is about.
    modwire::Binding c = op_;
    c.CommandID = TestID(command);
    c.CommandSequence = seq;
    return c;
  }
  // Both values are spliced into the SQL text: state gets its quotes here, while cause must bring
  // its own, as in "'FAILURE'", so that the default can be a bare NULL. There is no WHERE clause,
  // so every operation row changes.
  void setState(const std::string& state, const std::string& cause = "NULL") {
    ASSERT_FALSE(RawExec(j_, "UPDATE operation SET state = '" + state + "', rollback_cause = " + cause));
  }
  // A failed query gives -1, which no row count can equal, so it cannot satisfy an expected 0.
  std::int64_t stored() {
    auto n = j_.DB().With([](sqlite::Connection& c) {
      return c.QueryOne<std::int64_t>("SELECT count(*) FROM cancellation_requests");
    });
    return n ? *n : -1;
  }
  // Reads the operation afresh, so the state set by setState is the one judged. Only the check
  // runs; next is not written, and several transitions can be tried from one state.
  Error transition(const domain::OperationStatus& next) {
    return j_.DB().Transact(Background(), [&](sqlite::Tx& tx) -> Error {
      Operation op = QB_TRY(getOperation(tx.Conn(), op_.OperationID));
      return checkCancelTransition(tx, op, next);
    });
  }
  modwire::Binding op_ = TestBinding(1);
};

TEST_F(CancellationTest, StoresOnceAndRepeatsIdentically) {
  auto first = journal::RequestCancellation(j_, Background(), cancel(), TestDigest('c'));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(*first);
  auto again = journal::RequestCancellation(j_, Background(), cancel(), TestDigest('c'));
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(stored(), 1);
  EXPECT_TRUE(Is(journal::CheckCancellation(j_, Background(), op_), ErrCancelRequested));

  // Against the stored request, the first differs in command ID and sequence, the second only in
  // digest; either is enough for a conflict.
  for (auto r : {journal::RequestCancellation(j_, Background(), cancel(21, 3001), TestDigest('c')),
                 journal::RequestCancellation(j_, Background(), cancel(), TestDigest('d'))}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsConflict(r.error()));
  }
  EXPECT_EQ(stored(), 1);
}

TEST_F(CancellationTest, RefusalsAndLateCancels) {
  modwire::Binding other_instance = cancel();
  other_instance.InstanceID = TestID(999);
  modwire::Binding second_attempt = cancel();
  second_attempt.Attempt = 2;
  EXPECT_TRUE(Is(journal::RequestCancellation(j_, Background(), second_attempt, TestDigest('c')).error(),
                 domain::ErrInvalidValue));
  EXPECT_TRUE(Is(journal::RequestCancellation(j_, Background(), cancel(), domain::Digest("x")).error(),
                 domain::ErrInvalidValue));
  // The first two fail on sequence, which must be later than the operation's own. The third keeps
  // the accepted sequence 20 and conflicts through its command ID; the last names a foreign
  // instance.
  for (const modwire::Binding& c : {cancel(10), cancel(5), cancel(20, 1001), other_instance}) {
    auto r = journal::RequestCancellation(j_, Background(), c, TestDigest('c'));
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsConflict(r.error())) << r.error().Message();
  }
  // The causes carry SQL quotes or are NULL because setState pastes them unquoted.
  for (auto [state, cause] : {std::pair{"ROLLING_BACK", "'FAILURE'"}, std::pair{"SUCCEEDED", "NULL"}}) {
    setState(state, cause);
    auto r = journal::RequestCancellation(j_, Background(), cancel(), TestDigest('c'));
    ASSERT_TRUE(r) << state;
    EXPECT_FALSE(*r) << state;
  }
  EXPECT_EQ(stored(), 0);
}

TEST_F(CancellationTest, UnknownOperationIsStoredAndCommandIDServesOneOperation) {
  modwire::Binding unknown = TestBinding(2, 200, 30, 3000);
  auto r = journal::RequestCancellation(j_, Background(), unknown, TestDigest('c'));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  // Operation 1 has no request of its own and sequence 20 is acceptable, so the conflict comes
  // from command 3000 already serving operation 2, at the insert.
  auto reused = journal::RequestCancellation(j_, Background(), cancel(20, 3000), TestDigest('c'));
  ASSERT_FALSE(reused);
  EXPECT_TRUE(IsConflict(reused.error()));
  EXPECT_EQ(stored(), 1);
}

TEST_F(CancellationTest, TransitionsFollowThePendingCancellation) {
  using S = domain::OperationStatus;
  const S canceled{.State = "CANCELED"};
  const S committing{.State = "COMMITTING"};
  const S rollback_cancel{.State = "ROLLING_BACK", .RollbackCause = domain::RollbackCause("CANCELLATION")};
  const S rollback_failure{.State = "ROLLING_BACK", .RollbackCause = domain::RollbackCause("FAILURE")};
  const S preparing{.State = "PREPARING"};

  // With no cancel stored, cancelling changes conflict and ordinary ones pass.
  setState("VALIDATING");
  EXPECT_TRUE(IsConflict(transition(canceled)));
  EXPECT_FALSE(transition(committing));
  setState("COMMITTING");
  EXPECT_TRUE(IsConflict(transition(rollback_cancel)));
  EXPECT_FALSE(transition(rollback_failure));

  // From here a cancel is pending and the answers swap: a rollback for CANCELLATION passes, one
  // for FAILURE is refused.
  ASSERT_TRUE(*journal::RequestCancellation(j_, Background(), cancel(), TestDigest('c')));
  EXPECT_FALSE(transition(rollback_cancel));
  EXPECT_TRUE(Is(transition(rollback_failure), ErrCancelRequested));
  EXPECT_TRUE(Is(transition(S{.State = "SUCCEEDED"}), ErrCancelRequested));
  // Changes the operation row only; the stored cancel stays pending for the checks below.
  setState("VALIDATING");
  EXPECT_FALSE(transition(canceled));
  EXPECT_TRUE(Is(transition(committing), ErrCancelRequested));
  EXPECT_FALSE(transition(preparing));  // not a guarded change
}

}  // namespace
}  // namespace qb::modmanager::journal
