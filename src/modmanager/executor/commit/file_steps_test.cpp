// File steps and rollback against the real managed file port over a
// temporary install tree: every file of the tree is compared by SHA-256
// before and after.
#include <gtest/gtest.h>

#include "base/metrics/metrics.h"
#include "modmanager/executor/commit/commit_test_files.h"
#include "modmanager/persistence/journal/steps.h"
#include "support/temp_dir.h"

namespace qb::modmanager::commit {
namespace {

using testutil::CommitRig;
using testutil::TestDigest;
using testutil::prepared;
using testutil::sha;
using testutil::stringStream;
using testutil::treeDigest;

// Runs the step functions of a commit, and the rollback behind them, on real files in a temporary
// tree. A test puts old files, plans three steps (rewrite a.pak, create b.pak, remove c.pak),
// saves their before-images, applies some or all of them and then compares tree digests and
// journal states. The order matters: before-images and journaled steps have to exist before the
// COMMITTING record, and that record before the first write. An Error is true when it holds a
// failure, so ASSERT_FALSE on a call means it succeeded.
class CommitFiles : public ::testing::Test, public CommitRig {
 protected:
  void SetUp() override { open(tree.path()); }
  ::qb::test::TempDir tree;
};

// Each bad case ends at a different check in verifiedStream::Read. "hello!" fills the declared 5
// bytes, then the one-byte probe returns "!" and 1 > 0 is a conflict. "hell" reaches the end with
// 1 byte remaining. "hellO" has the right length and fails on the digest at the end. The empty
// file goes straight to the probe, meets the end and matches the digest of no content.
TEST_F(CommitFiles, VerifiedStreamsAcceptOnlyTheDeclaredContent) {
  struct Case {
    const char* name;
    preparedFile file;
    bool ok;
  } cases[] = {
      {"exact", prepared({}, "hello"), true},
      {"one byte more", prepared({}, "hello!", 5, sha("hello")), false},
      {"one byte short", prepared({}, "hell", 5, sha("hello")), false},
      {"other digest", prepared({}, "hellO", 5, sha("hello")), false},
      {"empty", prepared({}, ""), true},
  };
  for (const Case& c : cases) {
    Error err = verifyPrepared(Background(), c.file);
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.Message();
    if (!c.ok) EXPECT_TRUE(domain::HasCode(err, domain::CodeFileConflict)) << c.name;
  }
  // An absent file inspects as the empty digest.
  Result<inspection> none = inspect(Background(), *files, {ports::RootInstall, "nothing/here"});
  // Absence is a successful result here: inspectOpened turns CodeNotFound into a default
  // inspection, which is what applyStep compares with after a removal.
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->digest.empty());
}

TEST_F(CommitFiles, StepsWriteOverWhatWasPlannedAndRecordEachState) {
  put("mods/a.pak", "old a");
  put("mods/c.pak", "old c");
  begin();
  planThree();
  // Ordinals start at 1 and the created file uses up number 2, so the backup names are before-1
  // and before-3 with a gap between them.
  ASSERT_EQ(tx.steps[0].spec.Backup->String(), binding.OperationID.String() + "/before-1");
  EXPECT_FALSE(tx.steps[1].spec.Backup) << "a created file has no before-image";
  ASSERT_EQ(tx.steps[2].spec.Backup->String(), binding.OperationID.String() + "/before-3");

  // The budget is used up exactly: 10 - 5 for a.pak, minus 0 for the created b.pak, minus 5 for
  // c.pak leaves 0, and a step is refused just when its size exceeds what is left.
  ASSERT_FALSE(tx.prepareSteps(Background(), 10));
  // The before-images hold exactly the old content.
  EXPECT_EQ(inspect(Background(), *files, backupTarget(tx.steps[2].spec))->digest, Digest(sha("old c")));
  ASSERT_FALSE(freeze());
  ASSERT_TRUE(tx.record(Background(), "COMMITTING", std::nullopt));
  ASSERT_FALSE(tx.applySteps(Background()));
  EXPECT_FALSE(tx.stepRun.staged) << "nothing is left staged";

  // Applying a step a second time writes nothing.
  bool begun = false;
  // With begun false, applyStep asks the journal to begin step 1 again. The journal reports no
  // change for an applied step, and the conflict returns before Publish is reached, so the new
  // staging object holds nothing.
  EXPECT_TRUE(domain::HasCode(tx.applyStep(Background(), tx.steps[0], *files->Staged(), begun, false),
                              domain::CodeOperationConflict));
  ASSERT_FALSE(tx.confirmFinal(Background()));
  auto steps = journal::Steps(j_, Background(), binding.OperationID, 0, 10);
  ASSERT_TRUE(steps);
  for (const journal::Step& s : *steps) EXPECT_EQ(s.State, "APPLIED");

  journal::ActualSet after = emptyBaseline(binding.InstanceID, exec.Now());
  after.Generation = dec(1);
  Result<journal::Receipt> done = tx.record(Background(), "SUCCEEDED", after);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->Body.Event.Generation, 1u);
  ASSERT_FALSE(tx.cleanup(Background()));
  EXPECT_FALSE(tx.clearBackups(Background())) << "a second clean-up finds nothing to remove";

  // The whole map is compared, so c.pak still being there, or any leftover temporary file, would
  // fail the test as surely as wrong content.
  std::map<std::string, std::string> want = {{"mods/a.pak", sha("new a!")}, {"mods/b.pak", sha("new b")}};
  EXPECT_EQ(treeDigest(tree.path() / "install"), want);
  EXPECT_TRUE(treeDigest(tree.path() / "journal").empty()) << "before-images are removed after success";
  EXPECT_EQ(receipts, 4);
}

TEST_F(CommitFiles, RefusalsBeforeAnythingIsWritten) {
  put("mods/a.pak", "old a");
  put("mods/c.pak", "old c");
  begin();
  planThree();
  // The digest covers the install and journal folders together, so a before-image written ahead of
  // the budget check would show up. With 9 bytes, 4 are left when the third step asks for 5.
  const auto before = treeDigest(tree.path());
  // Ten bytes are touched: a budget of nine saves no before-image at all.
  EXPECT_TRUE(domain::HasCode(tx.prepareSteps(Background(), 9), domain::CodeFileConflict));
  EXPECT_EQ(treeDigest(tree.path()), before);

  // An old file at a before-image path is refused, not overwritten.
  stringStream stale("stale");
  ASSERT_FALSE(files->Replace(Background(), backupTarget(tx.steps[0].spec), stale, dec(5), std::nullopt));
  // The stale content does not match the digest of "old a", so saveBackup keeps the step out of
  // backups, and a later clearBackups will not try to remove a file this commit did not write.
  EXPECT_TRUE(tx.prepareSteps(Background(), 10));
  EXPECT_EQ(inspect(Background(), *files, backupTarget(tx.steps[0].spec))->digest, Digest(sha("stale")));
}

TEST_F(CommitFiles, ATargetChangedAfterPlanningIsNotOverwritten) {
  put("mods/a.pak", "old a");
  put("mods/c.pak", "old c");
  ASSERT_NO_FATAL_FAILURE(startCommit());
  stringStream user("user!");
  // The user's text is 5 bytes long, just like "old a", so the size cannot reveal the edit. The
  // refusal has to come from the planned Before digest that stageStep hands to the file port.
  ASSERT_FALSE(files->Replace(Background(), {ports::RootInstall, "mods/a.pak"}, user, dec(5), Digest(sha("old a"))));
  EXPECT_TRUE(domain::HasCode(tx.applySteps(Background(), 1), domain::CodeFileConflict));
  EXPECT_EQ(inspect(Background(), *files, {ports::RootInstall, "mods/a.pak"})->digest, Digest(sha("user!")));
}

TEST_F(CommitFiles, AFailureWhileWritingRollsEveryFileBack) {
  put("mods/a.pak", "old a");
  put("mods/c.pak", "old c");
  put("mods/keep.txt", "untouched");
  const auto before = treeDigest(tree.path() / "install");
  ASSERT_NO_FATAL_FAILURE(startCommit());
  ASSERT_FALSE(tx.applySteps(Background(), 2));
  // The third step began but its write never happened.
  ASSERT_TRUE(*journal::BeginStep(j_, Background(), binding, 3));

  // The failure ends the COMMITTING stage; the rollback is a stage of its own.
  metrics::InMemory meter;
  exec.Meter = &meter;
  auto [receipt, err] = tx.failed(Background(), domain::CodeWriteFailed.AsError());
  // The fixture's exec outlives the local meter, so the pointer is taken back before the test
  // ends.
  exec.Meter = nullptr;
  EXPECT_EQ(meter.Histogram("mod_stage_duration", {{"stage", "COMMITTING"}}).count, 1u);
  EXPECT_EQ(meter.Histogram("mod_stage_duration", {{"stage", "ROLLING_BACK"}}).count, 1u);
  ASSERT_TRUE(receipt) << err.Message();
  EXPECT_EQ(receipt->Body.Event.Status.State, "FAILED_ROLLED_BACK");
  ASSERT_TRUE(receipt->Body.Event.Error);
  EXPECT_EQ(receipt->Body.Event.Error->Code, domain::CodeWriteFailed);
  EXPECT_TRUE(domain::HasCode(err, domain::CodeWriteFailed)) << "the cause stays in the error";
  EXPECT_EQ(treeDigest(tree.path() / "install"), before);
  EXPECT_TRUE(treeDigest(tree.path() / "journal").empty());
  auto steps = journal::Steps(j_, Background(), binding.OperationID, 0, 10);
  ASSERT_TRUE(steps);
  // Step 3 counts as restored too, although its removal never took place: a begun step may have
  // changed its file, so the rollback has to settle it as well.
  for (const journal::Step& s : *steps) EXPECT_EQ(s.State, "RESTORED") << s.Ordinal;
}

TEST_F(CommitFiles, AUserEditBeforeTheRollbackParksTheOperation) {
  put("mods/a.pak", "old a");
  put("mods/c.pak", "old c");
  ASSERT_NO_FATAL_FAILURE(startCommit());
  ASSERT_FALSE(tx.applySteps(Background(), 1));
  stringStream user("edited by hand");
  // The expected digest is that of "new a!", the content step 1 has just written. The file
  // therefore matches neither the step's before-image nor its result when the rollback looks at
  // it.
  ASSERT_FALSE(files->Replace(Background(), {ports::RootInstall, "mods/a.pak"}, user, dec(64), Digest(sha("new a!"))));
  exec.RecoveryEvidence = true;

  auto [receipt, err] = tx.failed(Background(), domain::CodeWriteFailed.AsError());
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->Body.Event.Status.State, "RECOVERY_REQUIRED");
  EXPECT_TRUE(receipt->Body.RecoveryJournalSHA256);
  EXPECT_TRUE(domain::HasCode(err, domain::CodeRecoveryRequired));
  EXPECT_TRUE(domain::HasCode(err, domain::CodeFileConflict));
  // Nothing the user wrote is overwritten and the before-images stay.
  EXPECT_EQ(inspect(Background(), *files, {ports::RootInstall, "mods/a.pak"})->digest, Digest(sha("edited by hand")));
  // The two files are before-1 and before-3; b.pak was to be created and has no before-image.
  EXPECT_EQ(treeDigest(tree.path() / "journal").size(), 2u);
  // The gate stays with the parked operation.
  EXPECT_EQ(*j_.GateOwner(Background(), binding.InstanceID), binding.OperationID);
}

TEST_F(CommitFiles, AFailureBeforeCommittingEndsUnchangedAndClearsBackups) {
  put("mods/a.pak", "old a");
  put("mods/c.pak", "old c");
  const auto before = treeDigest(tree.path() / "install");
  begin();
  planThree();
  ASSERT_FALSE(tx.prepareSteps(Background(), 10));
  // COMMITTING was not recorded, so no target was touched and the operation can end as unchanged
  // without a rollback. Just the before-images have to go.
  auto [receipt, err] = tx.failed(Background(), Error::New("reconciliation found a stranger"));
  ASSERT_TRUE(receipt) << err.Message();
  EXPECT_EQ(receipt->Body.Event.Status.State, "FAILED_UNCHANGED");
  EXPECT_EQ(receipt->Body.Event.Error->Code, domain::CodeWriteFailed) << "a cause without a code";
  EXPECT_EQ(treeDigest(tree.path() / "install"), before);
  EXPECT_TRUE(treeDigest(tree.path() / "journal").empty());

  // The repeated command is answered from the journal.
  Executor::replayed again = exec.replay(Background(), TestDigest('a'), TestDigest('b'), 0, binding);
  EXPECT_TRUE(again.answered);
  ASSERT_TRUE(again.receipt);
  EXPECT_EQ(again.receipt->Body.Event.Status.State, "FAILED_UNCHANGED");
  // The first digest differs while the operation stays the same, so the stored receipt is not
  // handed out for what is another command.
  EXPECT_TRUE(domain::HasCode(exec.replay(Background(), TestDigest('c'), TestDigest('b'), 0, binding).err,
                              domain::CodeOperationConflict));
}

}  // namespace
}  // namespace qb::modmanager::commit
