/*
 * Runs both guards on a journal fixture: leases named with and without a colon, a storage root
 * that is absent, idle or migrating, and revalidation where no credential pair is installed.
 */
#include "gamehost/data/maintenance/maintenance_guards.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/node/storage_root_state.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::maintenance {
namespace {

using fixtures::JournalFixture;

class MaintenanceGuardsTest : public JournalFixture {};

TEST_F(MaintenanceGuardsTest, TheOccurrenceLeaseIsNamedBeforeTheColonAndRefusedDuringAMigration) {
  JournalMutationLocker locker(journal());
  {
    auto lease = locker.TryAcquire(Background(), "inst-1", "OCCURRENCE:0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b5e");
    ASSERT_TRUE(lease) << lease.error().Message();
    // This call runs under the first lease's context while that lease is still held, which is the
    // case re-entry covers.
    auto whole = locker.TryAcquire((*lease)->MutationContext(Background()), "inst-1", "RESTART");
    EXPECT_TRUE(whole) << "an operation without a colon is the lease name, and the lease is re-entrant";
  }
  ASSERT_TRUE(EnsureStorageRootState(journal(), Background(),
                                     {.RootID = "local-default", .Revision = 1, .Path = "/srv/root", .Identity = "id-1"}));
  EXPECT_TRUE(locker.TryAcquire(Background(), "inst-2", "OCCURRENCE:x"));
  // The state is written straight into the table, so the refusal is tested without running a
  // migration. The unused "inst-3" rules out an older lease as its cause.
  Tamper("UPDATE storage_root_state SET state = 'MIGRATING', migrating_root = '/srv/new', migrating_identity = 'id-2'");
  auto busy = locker.TryAcquire(Background(), "inst-3", "OCCURRENCE:x");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), ErrInstanceBusy));
  EXPECT_EQ(busy.error().Message(), "INSTANCE_BUSY: storage root migration is in flight");
}

TEST_F(MaintenanceGuardsTest, RevalidationNeedsAnInstalledPair) {
  JournalConfirmationGuard guard(journal());
  // The failed pair lookup ends the check early, so the caller sees the no-rows error and not
  // ErrDesiredRevision.
  EXPECT_TRUE(Is(guard.RevalidateOccurrence(Background(), "inst-1"), sqlite::ErrNoRows));
}

}  // namespace
}  // namespace qb::gamehost::maintenance
