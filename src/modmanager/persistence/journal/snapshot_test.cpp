/*
 * Exercises two reads and one write on a journal opened by the fixture: the snapshot a later
 * command takes of an operation, and the trust floor kept for each scope. The first test begins an
 * operation, records one receipt and then varies the asking binding one field at a time. The
 * second raises a floor and tries to lower it. RawExec is used just once, to bring the stored
 * state out of step with the last event.
 */
#include <gtest/gtest.h>

#include <string>

#include "modmanager/persistence/journal/advance.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/snapshot.h"
#include "modmanager/persistence/journal/journal_test_util.h"

namespace qb::modmanager::journal {
namespace {

using namespace testutil;

using SnapshotTest = JournalTest;

TEST_F(SnapshotTest, SyncOfTheCurrentAttempt) {
  const modwire::Binding b = TestBinding(1);
  ASSERT_TRUE(journal::Begin(j_, Background(), b, TestDigest('a'), 0));
  // The asking command belongs to the same operation and attempt but has its own id and a sequence
  // one higher, which is what Snapshot accepts.
  modwire::Binding sync = b;
  sync.CommandID = TestID(4000);
  sync.CommandSequence = b.CommandSequence + 1;
  auto queued = journal::Snapshot(j_, Background(), sync);
  ASSERT_TRUE(queued) << queued.error().Message();
  EXPECT_EQ(queued->Operation.Binding, b);
  // No receipt has been recorded yet, so the operation comes back without an event and this is not
  // an error.
  EXPECT_FALSE(queued->Event);

  ASSERT_TRUE(journal::Record(j_, Background(), TestReceipt(b, 1, "PREPARING", 0)));
  auto prep = journal::Snapshot(j_, Background(), sync);
  ASSERT_TRUE(prep);
  ASSERT_TRUE(prep->Event);
  EXPECT_EQ(prep->Event->Status.State, "PREPARING");

  // Three near misses, each one field away from the accepted binding: the operation's own command
  // id, a sequence equal to the operation's instead of above it, and an attempt the operation has
  // not reached.
  modwire::Binding own = sync;
  own.CommandID = b.CommandID;
  modwire::Binding same_seq = sync;
  same_seq.CommandSequence = b.CommandSequence;
  modwire::Binding later_attempt = sync;
  later_attempt.Attempt = 2;
  for (const modwire::Binding& bad : {own, same_seq, later_attempt}) {
    EXPECT_TRUE(IsConflict(journal::Snapshot(j_, Background(), bad).error()));
  }
  // A wrong instance answers with the not-found code and an unknown operation with ErrNoRows, so
  // neither can be mistaken for the conflicts above.
  modwire::Binding elsewhere = sync;
  elsewhere.InstanceID = TestID(555);
  EXPECT_TRUE(domain::HasCode(journal::Snapshot(j_, Background(), elsewhere).error(), domain::CodeNotFound));
  modwire::Binding missing = sync;
  missing.OperationID = TestID(556);
  EXPECT_TRUE(Is(journal::Snapshot(j_, Background(), missing).error(), sqlite::ErrNoRows));

  // Only the operation row moves; the last event still says PREPARING. Snapshot must refuse the
  // pair rather than hand out two states that disagree.
  ASSERT_FALSE(RawExec(j_, "UPDATE operation SET state = 'VALIDATING'"));
  auto torn = journal::Snapshot(j_, Background(), sync);
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().Message(), "模组操作与最后持久事件水位不一致");
}

TEST_F(SnapshotTest, TrustFloorOnlyRises) {
  auto floor = journal::TrustFloor(j_, Background(), "PRODUCTION");
  ASSERT_TRUE(floor);
  EXPECT_EQ(*floor, *domain::NewDecimal(0));
  // Scope names are matched exactly, so lower case is an invalid value and not a scope with floor
  // 0.
  EXPECT_TRUE(Is(journal::TrustFloor(j_, Background(), "production").error(), domain::ErrInvalidValue));
  auto evidence = [](std::uint64_t rev) {
    signing::Evidence e;
    e.Purpose = "MOD_PLAN_V1";
    e.KeyID = "k1";
    e.CanonicalSHA256 = TestDigest('b');
    e.TrustRevision = *domain::NewDecimal(rev);
    return e;
  };
  EXPECT_FALSE(journal::RememberTrust(j_, Background(), "PRODUCTION", evidence(7)));
  // Repeating revision 7 is accepted, since only a lower one conflicts.
  EXPECT_FALSE(journal::RememberTrust(j_, Background(), "PRODUCTION", evidence(7)));
  EXPECT_TRUE(IsConflict(journal::RememberTrust(j_, Background(), "PRODUCTION", evidence(6))));
  EXPECT_EQ(*journal::TrustFloor(j_, Background(), "PRODUCTION"), *domain::NewDecimal(7));
  EXPECT_FALSE(journal::RememberTrust(j_, Background(), "PRODUCTION", evidence(9)));
  EXPECT_EQ(*journal::TrustFloor(j_, Background(), "PRODUCTION"), *domain::NewDecimal(9));
  EXPECT_EQ(*journal::TrustFloor(j_, Background(), "TEST"), *domain::NewDecimal(0));

  // Revision 10 lies above TEST's floor of 0, so order cannot be the reason for a refusal here:
  // one case fails on its purpose, the other on its missing revision.
  signing::Evidence other = evidence(10);
  other.Purpose = "MOD_OTHER_V1";
  signing::Evidence absent = evidence(10);
  absent.TrustRevision = domain::Decimal();
  for (const signing::Evidence& bad : {other, absent}) {
    EXPECT_TRUE(Is(journal::RememberTrust(j_, Background(), "TEST", bad), domain::ErrInvalidValue));
  }
  EXPECT_TRUE(Is(journal::RememberTrust(j_, Background(), "STAGING", evidence(1)), domain::ErrInvalidValue));
}

}  // namespace
}  // namespace qb::modmanager::journal
