/*
 * Rebuilds on a real directory tree the states an interrupted swap can leave, then checks what
 * recovery and the clean-up calls make of them. Moves are journaled and renamed by hand, so a test
 * can stop between any two steps, such as after a rename but before its completion row. The
 * outcome is read from three places: the returned decision or error, the move rows, and the
 * identities or contents on disk.
 */
#include <gtest/gtest.h>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/deploy/deployment/activator.h"
#include "gamehost/deploy/deployment/swap_test_support.h"

namespace qb::gamehost::deployment {
namespace {

using namespace testutil;

class RecoveryTest : public DeploymentFixture {
 protected:
  // The base fixture is set up first, since the activator is built on its journal, clock and
  // directory.
  void SetUp() override {
    DeploymentFixture::SetUp();
    activator_ = std::move(*NewGameDeploymentActivator(&journal(), &guards_, {.clock = &clock_, .storageRoot = StorageRootAt(dir_.path())}));
  }
  // Reads the rows of op-1 only; index 0 is the move with sequence number 1.
  std::vector<GameDeploymentMove> Moves() { return *GameDeploymentMoves(journal(), Background(), "op-1"); }

  // Journals and makes the stage move of an update by hand, as an
  // interrupted swap leaves it.
  void StageByHand(bool complete) {
    // Taken before the rename: this is the identity that recovery later looks for at either path.
    const std::string id = *pathObjectIdentity(dirs_.install.string());
    RecordFirstIntent(journal(), "op-1", "STAGE_OLD_INSTALL", dirs_.install, dirs_.old_stage, id);
    // A rename does not create the target's parent directory, so it has to exist beforehand.
    stdfs::create_directories(dirs_.old_stage.parent_path());
    stdfs::rename(dirs_.install, dirs_.old_stage);
    if (complete) {
      ASSERT_FALSE(CompleteGameDeploymentMove(journal(), Background(), "op-1", 1, id));
    }
  }

  // Declared before the activator, which is given a pointer to it; members are destroyed in
  // reverse order, so the guards outlive their user.
  FakeGuards guards_;
  std::unique_ptr<GameDeploymentActivator> activator_;
  InstanceDirs dirs_{dir_.path()};
};

// Covers both halves of recovery on one row: the unfinished stage move is first adopted as
// completed, then undone, which is why it ends up ABANDONED with one adopted move reported.
TEST_F(RecoveryTest, RestoreBeforeRetryPutsTheOldInstallBack) {
  SaveEarlierFact(journal());
  SaveActivating(journal());
  MakeOldInstall(dirs_.install);
  MakePayload(dirs_.staging);
  const std::string id = *pathObjectIdentity(dirs_.install.string());
  StageByHand(/*complete=*/false);  // crashed between the rename and its completion
  GameSwapPlan plan = MakeSwapPlan(dirs_);
  plan.RestoreBeforeRetry = true;
  auto decision = activator_->RecoverGameDeployment(Background(), plan);
  ASSERT_TRUE(decision) << decision.error().Message();
  EXPECT_EQ(decision->Action, "RETRY_SWAP");
  EXPECT_EQ(decision->AdoptedMoves, 1);
  EXPECT_EQ(*pathObjectIdentity(dirs_.install.string()), id);
  EXPECT_FALSE(stdfs::exists(dirs_.old_stage));
  EXPECT_EQ(Moves()[0].State, "ABANDONED");

  // Repeating finds nothing left to restore; the retried swap stages again.
  auto again = activator_->RecoverGameDeployment(Background(), plan);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Action, "RETRY_SWAP");
  auto out = activator_->Activate(Background(), plan);
  ASSERT_TRUE(out) << out.error().Message();
  // Index 0 is still the abandoned row, so the retry's own stage move is the second one.
  EXPECT_EQ(Moves()[1].Kind, "STAGE_OLD_INSTALL");
  // The saved world came from the old install and is found in the new one, so its root was carried
  // over by the swap.
  EXPECT_EQ(ReadFile(dirs_.install / "Saved" / "world.sav"), "old world");
}

TEST_F(RecoveryTest, RestoreThatFindsTheOldInstallAlreadyBackOnlyMarksIt) {
  SaveEarlierFact(journal());
  SaveActivating(journal());
  MakeOldInstall(dirs_.install);
  MakePayload(dirs_.staging);
  StageByHand(/*complete=*/true);
  // Undone without touching the journal: the stage row still says COMPLETED while the object is
  // back at the live path.
  stdfs::rename(dirs_.old_stage, dirs_.install);  // moved back, then the process died
  GameSwapPlan plan = MakeSwapPlan(dirs_);
  plan.RestoreBeforeRetry = true;
  auto decision = activator_->RecoverGameDeployment(Background(), plan);
  ASSERT_TRUE(decision) << decision.error().Message();
  EXPECT_EQ(decision->Action, "RETRY_SWAP");
  EXPECT_EQ(Moves()[0].State, "ABANDONED");
}

TEST_F(RecoveryTest, OccupiedTargetRequiresRepair) {
  JournalStagingIntent(journal(), dirs_);
  // Even an empty directory counts as occupied, because its identity differs from the recorded
  // one.
  stdfs::create_directories(dirs_.old_stage);  // something else appeared at the target
  auto decision = activator_->RecoverGameDeployment(Background(), MakeSwapPlan(dirs_));
  ASSERT_TRUE(decision) << decision.error().Message();
  EXPECT_EQ(decision->Action, "REPAIR_REQUIRED");
  EXPECT_NE(decision->Reason.find("intended target " + dirs_.old_stage.string() + " is occupied"), std::string::npos);
  auto fact = LoadGameInstallationFact(journal(), Background(), "inst-1");
  EXPECT_EQ(fact->fact.State, "REPAIR_REQUIRED");
  // Marking raised the revision by one, from 1 to 2.
  EXPECT_EQ(fact->fact.ReceiptRevision, 2);
  // The contradictory row stays open as evidence; settling closes only rows it can explain.
  EXPECT_EQ(Moves()[0].State, "INTENT");
  // Marking again for the same operation changes nothing.
  ASSERT_FALSE(activator_->MarkGameInstallationRepairRequired(Background(), "inst-1", "op-1"));
  EXPECT_EQ(LoadGameInstallationFact(journal(), Background(), "inst-1")->fact.ReceiptRevision, 2);
}

// The payload's target is occupied while its source is intact. That would normally give a
// REPAIR_REQUIRED decision, but without a fact to mark the call fails instead.
TEST_F(RecoveryTest, ContradictionOnAFirstInstallHasNoFactToMark) {
  SaveActivating(journal());
  MakePayload(dirs_.staging);
  const std::string id = *pathObjectIdentity(dirs_.staging.string());
  RecordFirstIntent(journal(), "op-1", "PLACE_PAYLOAD", dirs_.staging, dirs_.install, id);
  stdfs::create_directories(dirs_.install);
  auto decision = activator_->RecoverGameDeployment(Background(), MakeSwapPlan(dirs_));
  ASSERT_FALSE(decision);
  EXPECT_TRUE(Is(decision.error(), ErrGameDeploymentRepairRequired));
  EXPECT_NE(decision.error().Message().find("instance inst-1 has no installation fact to mark"), std::string::npos);
}

TEST_F(RecoveryTest, TerminalDeploymentsAreLeftAlone) {
  SaveActivating(journal());
  // Terminal is set while the deployment never activated, so RESUMED here means only that nothing
  // is left to do.
  ASSERT_FALSE(SetGameDeploymentTerminal(journal(), Background(), "op-1", "FAILED", "X"));
  auto decision = activator_->RecoverGameDeployment(Background(), MakeSwapPlan(dirs_));
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->Action, "RESUMED");
  // An unknown operation is an error and not a decision, as no row tells what was going on.
  auto missing = activator_->RecoverGameDeployment(Background(), MakeSwapPlan(dirs_, "op-none"));
  EXPECT_TRUE(Is(missing.error(), ErrGameDeploymentStale));
}

TEST_F(RecoveryTest, ClearingWaitsForTheReceipt) {
  SaveActivating(journal());
  // The deployment is still activating and has no receipt, so the refusal comes before any path is
  // looked at.
  Error early = activator_->ClearStagedOldInstall(Background(), "op-1");
  EXPECT_TRUE(Is(early, ErrGameDeploymentStale));
  EXPECT_NE(early.Message().find("staged old install of op-1 is not yet confirmed"), std::string::npos);
}

TEST_F(RecoveryTest, DiscardingStaging) {
  // An unactivated first install whose empty install directory went to the
  // placeholder: the staging goes, the placeholder stays.
  SaveActivating(journal());
  MakePayload(dirs_.staging);
  stdfs::create_directories(dirs_.install);
  const std::string id = *pathObjectIdentity(dirs_.install.string());
  const auto placeholder = dirs_.old_stage.parent_path() / ".empty-install-x";
  RecordFirstIntent(journal(), "op-1", "STAGE_OLD_INSTALL", dirs_.install, placeholder, id);
  stdfs::rename(dirs_.install, placeholder);
  ASSERT_FALSE(CompleteGameDeploymentMove(journal(), Background(), "op-1", 1, id));
  // Passes because the staged directory is empty, still has its journaled identity and no
  // installation fact exists.
  ASSERT_FALSE(activator_->DiscardUnactivatedStaging(Background(), "op-1", dirs_.staging.string()));
  EXPECT_FALSE(stdfs::exists(dirs_.staging));
  EXPECT_TRUE(stdfs::is_directory(placeholder));

  // An update whose real old install is staged is never discarded blindly.
  SaveEarlierFact(journal());
  SaveActivating(journal(), "op-2");
  MakeOldInstall(dirs_.install);
  MakePayload(dirs_.staging);
  const std::string old_id = *pathObjectIdentity(dirs_.install.string());
  RecordFirstIntent(journal(), "op-2", "STAGE_OLD_INSTALL", dirs_.install, dirs_.old_stage, old_id);
  stdfs::rename(dirs_.install, dirs_.old_stage);
  ASSERT_FALSE(CompleteGameDeploymentMove(journal(), Background(), "op-2", 1, old_id));
  EXPECT_EQ(activator_->DiscardUnactivatedStaging(Background(), "op-2", dirs_.staging.string()),
            ErrGameDeploymentRepairRequired);
  // The refusal comes before any removal, so both the new staging and the old install are still
  // there.
  EXPECT_TRUE(stdfs::exists(dirs_.staging));
  EXPECT_EQ(ReadFile(dirs_.old_stage / "bin" / "server"), "v1");

  // With the install directory to restore, the old install goes back first.
  ASSERT_FALSE(activator_->discardUnactivatedStaging(Background(), "op-2", dirs_.staging.string(),
                                                     dirs_.install.string()));
  EXPECT_EQ(ReadFile(dirs_.install / "bin" / "server"), "v1");
  EXPECT_FALSE(stdfs::exists(dirs_.staging));

  // Marked directly in the journal; the flag alone blocks the clean-up, although the staging is
  // already gone.
  ASSERT_FALSE(MarkGameDeploymentActivated(journal(), Background(), "op-2", ""));
  EXPECT_TRUE(Is(activator_->DiscardUnactivatedStaging(Background(), "op-2", dirs_.staging.string()),
                 ErrGameDeploymentActivated));
}

}  // namespace
}  // namespace qb::gamehost::deployment
