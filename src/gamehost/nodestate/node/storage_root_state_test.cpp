/*
 * Checks the storage root row on a real test journal: seeding, the guarded transitions,
 * re-recording a root found elsewhere, and damaged rows. The tests run their steps in sequence on
 * one row, so each call depends on the state and revision left by those before it. Refused steps
 * are often called with the matching revision, to show that the state alone stops them. Errors
 * compared with EXPECT_EQ must arrive unwrapped, while those tested with Is() may carry more text.
 */
#include "gamehost/nodestate/node/storage_root_state.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/command/errors.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using fixtures::OpenTestJournal;

class StorageRootStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = OpenTestJournal(dir_);
    ASSERT_TRUE(journal_);
  }

  // State is left empty on purpose: EnsureStorageRootState() sets READY itself and does not read
  // it from the seed.
  StorageRootState seed(std::string path = "/srv/qb") {
    StorageRootState s;
    s.RootID = "local-default";
    s.Revision = 1;
    s.Path = std::move(path);
    s.Identity = "id-old";
    return s;
  }

  // Runs SQL straight on the table, past the validation of the transitions, so that a test can
  // plant a damaged row.
  Error exec(std::string_view sql) {
    return journal_->With(ctx_, [&](RuntimeStatement& db) { return db.ExecScript(sql); });
  }

  Context ctx_ = Background();
  // Declared before journal_, because members are destroyed in reverse order and the journal must
  // go before the folder it lives in.
  test::TempDir dir_;
  std::unique_ptr<Journal> journal_;
};

TEST_F(StorageRootStateTest, SeedKeepsTheFirstRowAndRefusesAnInvalidSeed) {
  auto first = EnsureStorageRootState(*journal_, ctx_, seed());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->State, "READY");
  auto second = EnsureStorageRootState(*journal_, ctx_, seed("/srv/other"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Path, "/srv/qb") << "an existing row wins over the seed";

  struct Case {
    const char* name;
    void (*edit)(StorageRootState&) = nullptr;
    const char* message;
  };
  // The lengths 129 and 257 lie one past the longest root ID and identity allowed.
  const std::vector<Case> cases = {
      {"root id with a dot first", [](auto& s) { s.RootID = ".x"; }, "storage root identity is invalid"},
      {"root id of 129", [](auto& s) { s.RootID = std::string(129, 'a'); }, "storage root identity is invalid"},
      {"trailing separator", [](auto& s) { s.Path = "/srv/qb/"; }, "canonical path or identity is invalid"},
      {"relative", [](auto& s) { s.Path = "srv"; }, "canonical path or identity is invalid"},
      {"identity of 257", [](auto& s) { s.Identity = std::string(257, 'i'); }, "canonical path or identity"},
  };
  // A valid row is already stored at this point, so each case also shows that a bad seed is
  // refused and not quietly replaced by that row.
  for (const Case& c : cases) {
    StorageRootState s = seed();
    c.edit(s);
    auto r = EnsureStorageRootState(*journal_, ctx_, s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrInvalidCommand)) << c.name;
    // Only a part of the message is looked for, since the text of ErrInvalidCommand comes before
    // it.
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos) << c.name << ": " << r.error().Message();
  }
  StorageRootState one = seed();
  one.RootID = "a";
  // Needed because the validator is called directly here, and it refuses the empty state that
  // seed() leaves.
  one.State = "READY";
  EXPECT_FALSE(ValidateStorageRootState(one)) << "a root ID of one letter is valid";
}

TEST_F(StorageRootStateTest, TransitionsAreGuardedByStateAndRevision) {
  ASSERT_TRUE(EnsureStorageRootState(*journal_, ctx_, seed()));
  // The path and identity are well formed, so the refusal comes from comparing the candidate with
  // the stored root, hence ErrStaleRevision. The trailing separator below fails earlier, as
  // ErrInvalidCommand.
  EXPECT_EQ(MarkStorageRootMigrating(*journal_, ctx_, 1, "/srv/qb", "id-new").error(), ErrStaleRevision)
      << "the current root is no candidate";
  auto bad = MarkStorageRootMigrating(*journal_, ctx_, 1, "/mnt/new/", "id-new");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrInvalidCommand));
  EXPECT_EQ(FinishStorageRootCleanup(*journal_, ctx_, 1, false).error(), ErrStaleRevision) << "nothing pending";

  auto marked = MarkStorageRootMigrating(*journal_, ctx_, 1, "/mnt/new", "id-new");
  ASSERT_TRUE(marked) << marked.error().Message();
  EXPECT_EQ(marked->State, "MIGRATING");
  EXPECT_EQ(marked->Revision, 1u);
  EXPECT_EQ(MarkStorageRootMigrating(*journal_, ctx_, 1, "/mnt/new", "id-new").error(), ErrStaleRevision)
      << "marked twice with a matching revision";
  EXPECT_EQ(FinishStorageRootCleanup(*journal_, ctx_, 1, false).error(), ErrStaleRevision) << "finish while migrating";
  // First the right revision with a path that was never marked, then the marked path with a wrong
  // revision; either mismatch alone is enough to refuse the commit.
  EXPECT_EQ(CommitStorageRootSwitch(*journal_, ctx_, 1, "/mnt/other", "id-new").error(), ErrStaleRevision);
  EXPECT_EQ(CommitStorageRootSwitch(*journal_, ctx_, 2, "/mnt/new", "id-new").error(), ErrStaleRevision);

  auto committed = CommitStorageRootSwitch(*journal_, ctx_, 1, "/mnt/new", "id-new");
  ASSERT_TRUE(committed) << committed.error().Message();
  // The only step in this test that changes the revision; the calls after it have to pass 2.
  EXPECT_EQ(committed->Revision, 2u);
  EXPECT_EQ(committed->Path, "/mnt/new");
  EXPECT_EQ(committed->PendingOldPath, "/srv/qb");
  EXPECT_EQ(committed->PendingOldIdentity, "id-old");
  EXPECT_TRUE(committed->MigratingPath.empty());
  EXPECT_EQ(ResetStorageRootMigration(*journal_, ctx_, 2).error(), ErrStaleRevision) << "reset after commit";

  auto failed = FinishStorageRootCleanup(*journal_, ctx_, 2, true);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->State, "CLEANUP_REQUIRED");
  // The revision matches, but a new migration may not start while a failed clean-up is open.
  EXPECT_EQ(MarkStorageRootMigrating(*journal_, ctx_, 2, "/mnt/third", "id-3").error(), ErrStaleRevision);
  // Recording the same failure again is allowed, so a caller can retry the clean-up as often as it
  // needs.
  auto again = FinishStorageRootCleanup(*journal_, ctx_, 2, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->State, "CLEANUP_REQUIRED");
  auto done = FinishStorageRootCleanup(*journal_, ctx_, 2, false);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->State, "READY");
  EXPECT_TRUE(done->PendingOldPath.empty());
  // The comparison includes UpdatedAt, so the time a transition returns must already have the
  // precision of the stored one.
  EXPECT_EQ(*LoadStorageRootState(*journal_, ctx_), *done);

  // A reset keeps the revision and a pending old root.
  ASSERT_TRUE(MarkStorageRootMigrating(*journal_, ctx_, 2, "/mnt/third", "id-3"));
  auto reset = ResetStorageRootMigration(*journal_, ctx_, 2);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->State, "READY");
  EXPECT_EQ(reset->Revision, 2u);
}

// The data root's own storage root found at a new place (a restore, a move,
// a copy) is recorded there; a root that was ever moved, or one in the
// middle of a move, keeps what it recorded.
TEST_F(StorageRootStateTest, TheNeverMovedRootIsRecordedWhereItIsFoundAgain) {
  ASSERT_TRUE(EnsureStorageRootState(*journal_, ctx_, seed()));
  EXPECT_TRUE(Is(RecordStorageRootFound(*journal_, ctx_, 1, "/srv/qb/", "id-new").error(), ErrInvalidCommand));
  // The row is still at revision 1, so expecting 2 is refused although the path and identity are
  // well formed.
  EXPECT_EQ(RecordStorageRootFound(*journal_, ctx_, 2, "/srv/moved", "id-new").error(), ErrStaleRevision);
  auto found = RecordStorageRootFound(*journal_, ctx_, 1, "/srv/moved", "id-new");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Revision, 1u);
  EXPECT_EQ(found->State, "READY");
  EXPECT_EQ(found->Path, "/srv/moved");
  EXPECT_EQ(found->Identity, "id-new");
  EXPECT_EQ(*LoadStorageRootState(*journal_, ctx_), *found);

  // Still revision 1, because recording the found root did not raise it.
  ASSERT_TRUE(MarkStorageRootMigrating(*journal_, ctx_, 1, "/mnt/new", "id-cand"));
  EXPECT_EQ(RecordStorageRootFound(*journal_, ctx_, 1, "/srv/third", "id-3").error(), ErrStaleRevision)
      << "a root being moved";
  ASSERT_TRUE(CommitStorageRootSwitch(*journal_, ctx_, 1, "/mnt/new", "id-cand"));
  ASSERT_TRUE(FinishStorageRootCleanup(*journal_, ctx_, 2, false));
  // After the commit and its clean-up the row is READY with nothing pending, so revision 2 is the
  // one thing left that marks the root as moved.
  EXPECT_EQ(RecordStorageRootFound(*journal_, ctx_, 2, "/srv/third", "id-3").error(), ErrStaleRevision)
      << "a root moved out of the data root";
  EXPECT_EQ(LoadStorageRootState(*journal_, ctx_)->Path, "/mnt/new");
}

TEST_F(StorageRootStateTest, ADamagedRowReadsAsCorrupt) {
  ASSERT_TRUE(EnsureStorageRootState(*journal_, ctx_, seed()));
  // An identifier that starts with a dot breaks the validator's rule, though SQLite stores it
  // without complaint.
  ASSERT_FALSE(exec("UPDATE storage_root_state SET root_id='.bad'"));
  EXPECT_EQ(LoadStorageRootState(*journal_, ctx_).error(), ErrJournalCorrupt);
  // The row is read and validated before its revision is compared, so damage shows as
  // ErrJournalCorrupt and not as ErrStaleRevision.
  EXPECT_EQ(MarkStorageRootMigrating(*journal_, ctx_, 1, "/mnt/new", "id").error(), ErrJournalCorrupt);
}

}  // namespace
}  // namespace qb::gamehost
