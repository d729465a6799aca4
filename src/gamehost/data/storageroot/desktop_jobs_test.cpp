/*
 * Drives the job functions against the fixture's journal and checks the candidate registry apart
 * from it. In the two job tests the order of calls matters, because a refusal depends on the row
 * that earlier calls left. Direct SQL sets up what the job functions cannot, such as a data
 * reference or an aged row. The registry test moves a manual clock to find the instant at which a
 * candidate stops resolving.
 */
#include "gamehost/data/storageroot/desktop_jobs.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/node/storage_root_state.h"
#include "gamehost/data/storageroot/candidates.h"
#include "gamehost/data/storageroot/relocation.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::storageroot {
namespace {

using fixtures::DigestOf;

// Seeds a storage root at revision 3, the revision begin() sends by default, so a test that
// changes one argument meets the refusal belonging to it.
class DesktopJobsTest : public fixtures::JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    StorageRootState seed;
    seed.RootID = "local-default";
    seed.Revision = 3;
    seed.Path = "/srv/qb";
    seed.Identity = "id";
    ASSERT_TRUE(EnsureStorageRootState(journal(), Background(), seed));
  }
  Result<bool> begin(std::string id, std::uint64_t revision = 3, std::uint8_t digest = 1,
                     std::string identity = "target") {
    return BeginDesktopStorageJob(journal(), Background(), "host-a", id, revision, DigestOf(digest), identity);
  }
};

TEST_F(DesktopJobsTest, BeginIsIdempotentAndRefusesABusyOrMovedRoot) {
  // These refusals leave no row behind, so job-1 is still a new id when it begins below.
  EXPECT_EQ(begin("job-1", 2).error(), ErrStaleRevision);
  EXPECT_EQ(begin("job-1", 3, 1, "").error(), ErrInvalidCommand);
  EXPECT_EQ(begin("job-1", 3, 1, std::string(257, 'i')).error(), ErrInvalidCommand);
  auto first = begin("job-1");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*begin("job-1")) << "the same request again";
  // Only the digest differs, 2 against the stored 1, so the id counts as taken by another request.
  EXPECT_EQ(begin("job-1", 3, 2).error(), ErrSequenceConflict);
  EXPECT_EQ(begin("job-2").error(), ErrRepositoryBusy) << "one running job";
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM desktop_storage_jobs"), 1);
  // Ends the running job, so that the next refusal can only come from the data reference.
  ASSERT_FALSE(FinishDesktopStorageJob(journal(), Background(), "job-1", "SUCCEEDED", ""));
  Tamper("INSERT INTO instance_data_references(reference_id, instance_id) VALUES('COMMAND:x', 'inst-1')");
  EXPECT_EQ(begin("job-3").error(), ErrRepositoryBusy) << "a data reference";
  Tamper("DELETE FROM instance_data_references");
  // A finished row older than seven days goes when the next job begins.
  Tamper("UPDATE desktop_storage_jobs SET created_at = created_at - 700000");
  // The 700000 seconds taken off exceed the 604800 a finished row is kept, so job-1 is purged and
  // the count stays 1 with job-4 alone.
  ASSERT_TRUE(*begin("job-4"));
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM desktop_storage_jobs"), 1);
  auto row = DesktopStorageJobRow(journal(), Background(), "host-a", "");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->JobID, "job-4");
  EXPECT_EQ(row->State, "RUNNING");
}

TEST_F(DesktopJobsTest, CancelWorksOnlyBeforeTheIrreversibleStep) {
  ASSERT_TRUE(*begin("job-1"));
  ASSERT_FALSE(CheckpointDesktopStorageJob(journal(), Background(), "job-1", "COPY", false));
  EXPECT_FALSE(*DesktopStorageCancellation(journal(), Background(), "job-1"));
  ASSERT_FALSE(CancelDesktopStorageJob(journal(), Background(), "host-a", "job-1"));
  ASSERT_FALSE(CancelDesktopStorageJob(journal(), Background(), "host-a", "job-1")) << "asking twice succeeds";
  EXPECT_TRUE(*DesktopStorageCancellation(journal(), Background(), "job-1"));
  EXPECT_FALSE(CheckpointDesktopStorageJob(journal(), Background(), "job-1", "VERIFY", false))
      << "a reversible checkpoint is still recorded";
  // The refused checkpoint writes nothing, which is why the stage read back below is still VERIFY.
  EXPECT_TRUE(Is(CheckpointDesktopStorageJob(journal(), Background(), "job-1", "SWITCH", true),
                 ErrStorageRootMigrationCanceled));
  EXPECT_EQ(FinishDesktopStorageJob(journal(), Background(), "job-1", "RUNNING", ""), ErrInvalidCommand);
  ASSERT_FALSE(FinishDesktopStorageJob(journal(), Background(), "job-1", "CANCELED", "STORAGE_ROOT_MIGRATION_CANCELED"));
  // Returns no error although nothing is updated: the row has left RUNNING, so CANCELED stays.
  ASSERT_FALSE(FinishDesktopStorageJob(journal(), Background(), "job-1", "SUCCEEDED", ""));
  auto row = *DesktopStorageJobRow(journal(), Background(), "host-a", "job-1");
  EXPECT_EQ(row.State, "CANCELED") << "a finished row never changes";
  EXPECT_EQ(row.Stage, "VERIFY");
  EXPECT_EQ(CancelDesktopStorageJob(journal(), Background(), "host-a", "job-1"), ErrCommandTerminal);

  // With job-1 finished a new job may begin. This one takes the irreversible step before the
  // cancel is asked for, the reverse of the order above.
  ASSERT_TRUE(*begin("job-2"));
  ASSERT_FALSE(CheckpointDesktopStorageJob(journal(), Background(), "job-2", "SWITCH", true));
  EXPECT_EQ(CancelDesktopStorageJob(journal(), Background(), "host-a", "job-2"), ErrCommandTerminal);
  EXPECT_EQ(CancelDesktopStorageJob(journal(), Background(), "host-b", "job-2"), ErrCommandTerminal);
  EXPECT_TRUE(DesktopStorageJobRow(journal(), Background(), "host-a", "job-2")->Irreversible);
}

TEST(CandidateRegistry, SameCandidateWithinItsLifeThenANewOne) {
  ManualClock clock(fixtures::T0());
  CandidateRegistry registry(clock);
  RegisteredCandidate a = registry.Register("/mnt/b/QuillBrookGameHost", "id-b");
  EXPECT_EQ(a.ID, "cand-1");
  EXPECT_EQ(a.Revision, 1u);
  EXPECT_EQ(registry.Register("/mnt/b/QuillBrookGameHost", "id-b").ID, "cand-1");
  EXPECT_EQ(registry.Register("/mnt/b/QuillBrookGameHost", "id-other").ID, "cand-2") << "another directory";
  // The id is known, but it was issued with revision 1; both must match.
  EXPECT_FALSE(registry.Resolve("cand-1", 2));
  clock.Advance(std::chrono::seconds(600));
  ASSERT_TRUE(registry.Resolve("cand-1", 1)) << "the expiry instant still resolves";
  EXPECT_EQ(registry.Resolve("cand-1", 1)->Path, "/mnt/b/QuillBrookGameHost");
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(registry.Resolve("cand-1", 1));
  // Path and identity are those of the first registration, yet the expired cand-1 is not revived.
  // The other directory took number 2, so this one gets 3, as id and as revision.
  RegisteredCandidate again = registry.Register("/mnt/b/QuillBrookGameHost", "id-b");
  EXPECT_EQ(again.ID, "cand-3");
  EXPECT_EQ(again.Revision, 3u);
}

}  // namespace
}  // namespace qb::gamehost::storageroot
