// The install swap against another account that can write the instance's
// folders: a local user who may write custom storage, the instance's own
// account in its mutable roots. Links are planted and raced by a real second
// uid; another instance's saves must stay where they are.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "gamehost/deploy/deployment/activator.h"
#include "gamehost/deploy/deployment/swap_test_support.h"
#include "support/link_race.h"

namespace qb::gamehost::deployment {
namespace {

using namespace testutil;

constexpr uid_t kOther = 60001;

// Runs a shell command as the other account, as it would run it itself.
int runAsOther(const std::string& command) {
  const std::string line = "setpriv --reuid=" + std::to_string(kOther) + " --regid=" + std::to_string(kOther) +
                           " --clear-groups sh -c '" + command + "'";
  return std::system(line.c_str());
}

void giveToOther(const stdfs::path& tree) {
  std::error_code ec;
  ::lchown(tree.c_str(), kOther, kOther);
  for (auto it = stdfs::recursive_directory_iterator(tree, ec); it != stdfs::recursive_directory_iterator(); ++it) {
    ::lchown(it->path().c_str(), kOther, kOther);
  }
}

// One instance's swap laid out below a storage root of its own: the old
// install with its save under the mutable root "Game/Saved" (given to the
// other account, as custom storage gives it to local users), the payload,
// and beside it another instance whose saves the other account must not
// reach.
struct SwapSite {
  explicit SwapSite(const stdfs::path& base)
      : base(base), dirs(base), victim(base / "instances" / "victim" / "install" / "Game") {
    ::chmod(base.c_str(), 0755);
    WriteFile(dirs.install / "bin" / "server", "v1");
    WriteFile(dirs.install / "Game" / "Saved" / "mine.sav", "my world");
    WriteFile(dirs.staging / "bin" / "server", "v2");
    WriteFile(dirs.staging / "Game" / "Saved" / "default.sav", "payload default");
    WriteFile(victim / "Saved" / "victim.sav", "the victim's world");
    for (const auto& p : {dirs.install.parent_path(), dirs.staging.parent_path().parent_path(),
                          dirs.staging.parent_path()}) {
      ::chmod(p.c_str(), 0755);
    }
    giveToOther(dirs.install);
  }
  stdfs::path base;
  InstanceDirs dirs;
  stdfs::path victim;
};

GameSwapPlan linkPlan(const SwapSite& site, std::string operation = "op-1") {
  GameSwapPlan p = MakeSwapPlan(site.dirs, std::move(operation));
  p.Layout.MutableRoots = {"Game/Saved"};
  return p;
}

bool anyCompletedCarry(Journal& journal, std::string_view operation) {
  auto moves = GameDeploymentMoves(journal, Background(), operation);
  if (!moves) return true;
  for (const auto& m : *moves) {
    if (m.Kind == kMoveCarryMutableRoot && m.State == kMoveCompleted) return true;
  }
  return false;
}

class SwapLinkTest : public DeploymentFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
    DeploymentFixture::SetUp();
    activator_ = std::move(
        *NewGameDeploymentActivator(&journal(), &guards_, {.clock = &clock_, .storageRoot = StorageRootAt(dir_.path())}));
  }
  FakeGuards guards_;
  std::unique_ptr<GameDeploymentActivator> activator_;
};

TEST_F(SwapLinkTest, LinkOnTheWayToAMutableRootRefusesTheCarry) {
  SwapSite site(dir_.path());
  SaveEarlierFact(journal());
  SaveActivating(journal());
  // The folder above the mutable root, not the root itself, becomes a link
  // to the other instance's folder of the same name.
  ASSERT_EQ(runAsOther("rm -rf " + (site.dirs.install / "Game").string() + " && ln -s " + site.victim.string() + " " +
                       (site.dirs.install / "Game").string()),
            0);
  const test::TreeState before = test::SnapshotTree(site.victim.parent_path());

  auto out = activator_->Activate(Background(), linkPlan(site));
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrGameDeploymentActivated)) << out.error().Message();
  EXPECT_TRUE(Is(out.error(), ErrGameDeploymentRepairRequired)) << out.error().Message();
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(site.victim.parent_path())), "");
  EXPECT_FALSE(stdfs::exists(site.dirs.install / "Game" / "Saved" / "victim.sav"));
  EXPECT_FALSE(anyCompletedCarry(journal(), "op-1"));
  EXPECT_NE(Load("op-1").Phase, "VERIFYING_INSTALL");

  // Recovery walks the same roots again from the storage root and refuses
  // in the same way.
  auto recovered = activator_->RecoverGameDeployment(Background(), linkPlan(site));
  ASSERT_FALSE(recovered);
  EXPECT_TRUE(Is(recovered.error(), ErrGameDeploymentRepairRequired)) << recovered.error().Message();
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(site.victim.parent_path())), "");
  EXPECT_FALSE(anyCompletedCarry(journal(), "op-1"));
}

// A nested root whose folders above it the payload does not hold is still
// carried: they are made in the new install.
TEST_F(SwapLinkTest, NestedRootIsCarriedWhereThePayloadLacksItsParent) {
  SwapSite site(dir_.path());
  SaveEarlierFact(journal());
  SaveActivating(journal());
  stdfs::remove_all(site.dirs.staging / "Game");
  auto out = activator_->Activate(Background(), linkPlan(site));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->CarriedRoots, (std::vector<std::string>{"Game/Saved"}));
  EXPECT_EQ(ReadFile(site.dirs.install / "Game" / "Saved" / "mine.sav"), "my world");
  EXPECT_EQ(ReadFile(site.dirs.install / "bin" / "server"), "v2");
}

TEST_F(SwapLinkTest, MutableRootThatIsALinkIsNotCarried) {
  SwapSite site(dir_.path());
  SaveEarlierFact(journal());
  SaveActivating(journal());
  const auto saved = site.dirs.install / "Game" / "Saved";
  ASSERT_EQ(runAsOther("rm -rf " + saved.string() + " && ln -s " + (site.victim / "Saved").string() + " " +
                       saved.string()),
            0);
  const test::TreeState before = test::SnapshotTree(site.victim.parent_path());
  auto out = activator_->Activate(Background(), linkPlan(site));
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrGameDeploymentRepairRequired)) << out.error().Message();
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(site.victim.parent_path())), "");
  EXPECT_FALSE(anyCompletedCarry(journal(), "op-1"));
}

// The other account exchanges the folder above the mutable root in the
// staged old install with a link to the other instance's folder, in a loop,
// while recovery resumes the swap. Each round either carries this
// instance's own save or refuses; the other instance's tree never changes.
TEST_F(SwapLinkTest, RacedOldInstallNeverCarriesAnotherInstancesSaves) {
  constexpr int kRounds = 25;
  std::size_t swaps = 0;
  int carried = 0;
  // Repeated while the racer has not exchanged yet (under load a round can
  // end before its turn).
  for (test::RaceRounds raced(kRounds); raced.More(swaps > 0);) {
    const int round = raced.Attempt();
    SCOPED_TRACE("round " + std::to_string(round));
    test::TempDir dir;
    auto journal = gamehost::fixtures::OpenTestJournal(dir);
    ASSERT_NE(journal, nullptr);
    auto activator = NewGameDeploymentActivator(journal.get(), &guards_,
                                               {.clock = &clock_, .storageRoot = StorageRootAt(dir.path())});
    ASSERT_TRUE(activator);
    SwapSite site(dir.path());
    SaveEarlierFact(*journal);
    SaveActivating(*journal);
    // An interrupted attempt staged the old install; recovery resumes from
    // the staged tree, which the other account owns.
    const std::string id = *pathObjectIdentity(site.dirs.install.string());
    RecordFirstIntent(*journal, "op-1", "STAGE_OLD_INSTALL", site.dirs.install, site.dirs.old_stage, id);
    stdfs::rename(site.dirs.install, site.dirs.old_stage);
    ASSERT_FALSE(CompleteGameDeploymentMove(*journal, Background(), "op-1", 1, id));
    const test::TreeState before = test::SnapshotTree(site.victim.parent_path());

    auto racer = test::LinkRacer::Start({.uid = kOther,
                                         .gid = kOther,
                                         .folder = (site.dirs.old_stage / "Game").string(),
                                         .decoy = site.victim.string(),
                                         .max_swaps = 120,
                                         .pause_us = 1});
    ASSERT_TRUE(racer) << racer.error().Message();
    auto out = (*activator)->Activate(Background(), linkPlan(site));
    swaps += racer->Stop();

    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(site.victim.parent_path())), "");
    EXPECT_FALSE(stdfs::exists(site.dirs.install / "Game" / "Saved" / "victim.sav"));
    if (out) {
      ++carried;
      EXPECT_EQ(ReadFile(site.dirs.install / "Game" / "Saved" / "mine.sav"), "my world");
    } else {
      EXPECT_TRUE(Is(out.error(), ErrGameDeploymentRepairRequired)) << out.error().Message();
      EXPECT_TRUE(stdfs::exists(site.dirs.old_stage / "Game" / "Saved" / "mine.sav"));
    }
  }
  EXPECT_GT(swaps, 0u);
  RecordProperty("carried", carried);
  RecordProperty("swaps", static_cast<int>(swaps));
}

}  // namespace
}  // namespace qb::gamehost::deployment
