/*
 * Runs the activator's install swap on a temporary directory tree with a test journal and fake
 * guards, then compares the resulting files, journal rows, moves and step reports. The fixture
 * builds the activator and a default plan whose callbacks record into the fixture; a typical test
 * saves its starting journal state, lays out the directories, alters the plan and calls Activate.
 * Whether a swap counts as an update depends on an earlier installation fact in the journal, so
 * that state has to be saved first. Object identities taken before the swap tell a moved directory
 * from a copy of it.
 */
#include "gamehost/deploy/deployment/activator.h"

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/deploy/deployment/swap_test_support.h"

namespace qb::gamehost::deployment {
namespace {

using namespace testutil;

// The activator holds pointers to the fixture's journal, guards and clock. A test that needs other
// move hooks builds its own activator over the same journal, which then continues from the rows
// already written.
class ActivatorTest : public DeploymentFixture {
 protected:
  void SetUp() override {
    DeploymentFixture::SetUp();
    auto a = NewGameDeploymentActivator(&journal(), &guards_, {.clock = &clock_, .moves = moves_, .storageRoot = StorageRootAt(dir_.path())});
    ASSERT_TRUE(a);
    activator_ = std::move(*a);
  }

  // Returns a fresh plan on each call, so a test may alter one without touching the next. The
  // callbacks capture the fixture, however: steps_ and acl_calls_ keep growing across plans until
  // a test resets them. A step is recorded as its name with "-" when it starts and "+" when it
  // completes, so a name with "-" alone marks the step that failed.
  GameSwapPlan Plan() {
    GameSwapPlan p = MakeSwapPlan(dirs_);
    p.OnStep = [this](std::string_view step, bool done) {
      steps_.push_back(std::string(step) + (done ? "+" : "-"));
    };
    p.ApplyLayoutACL = [this](const Context&) {
      ++acl_calls_;
      return Error();
    };
    return p;
  }
  // Reads the journal again on each call, so a result kept from before an activation does not show
  // the moves made since.
  std::vector<GameDeploymentMove> Moves(std::string_view op = "op-1") {
    return *GameDeploymentMoves(journal(), Background(), op);
  }

  // Held by pointer in the activator, so changing or reassigning this object alters the answers of
  // an activator that already exists.
  FakeGuards guards_;
  directoryMoveHooks moves_;
  std::unique_ptr<GameDeploymentActivator> activator_;
  InstanceDirs dirs_{dir_.path()};
  std::vector<std::string> steps_;
  int acl_calls_ = 0;
};

TEST_F(ActivatorTest, UpdateSwapsInstallAndCarriesMutableRoots) {
  // The earlier fact is what makes this an update: the receipt below becomes revision 2, where a
  // swap without it records revision 1.
  SaveEarlierFact(journal());
  SaveActivating(journal());
  MakeOldInstall(dirs_.install);
  MakePayload(dirs_.staging);
  // Has to be read before the swap, because afterwards the install path names the placed payload.
  // The staged directory must carry this identity, which shows that it was renamed rather than
  // copied.
  const std::string old_id = *pathObjectIdentity(dirs_.install.string());
  int projected = 0;
  GameSwapPlan plan = Plan();
  plan.ProjectConfig = [&](const Context&) {
    ++projected;
    return Error();
  };

  auto out = activator_->Activate(Background(), plan);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_FALSE(out->FirstInstall);
  EXPECT_EQ(out->CarriedRoots, (std::vector<std::string>{"Mods", "Saved"}));
  EXPECT_EQ(out->ReceiptRevision, 2);

  EXPECT_EQ(ReadFile(dirs_.install / "bin" / "server"), "v2");
  EXPECT_EQ(ReadFile(dirs_.install / "Saved" / "world.sav"), "old world");
  EXPECT_FALSE(stdfs::exists(dirs_.install / "Saved" / "default.sav"));  // the payload's copy gave way
  EXPECT_EQ(ReadFile(dirs_.install / "Mods" / "mods.cfg"), "old mods");
  // The old install has no such root, so there is nothing to carry; the preparing step creates the
  // directory instead.
  EXPECT_TRUE(stdfs::is_directory(dirs_.install / "Absent" / "Root"));  // prepared, not carried
  EXPECT_EQ(ReadFile(dirs_.old_stage / "bin" / "server"), "v1");
  EXPECT_EQ(*pathObjectIdentity(dirs_.old_stage.string()), old_id);
  EXPECT_FALSE(stdfs::exists(dirs_.staging));
  EXPECT_EQ(acl_calls_, 1);
  EXPECT_EQ(projected, 1);

  auto row = Load("op-1");
  EXPECT_EQ(row.Phase, "VERIFYING_INSTALL");
  EXPECT_TRUE(row.Activated);
  EXPECT_TRUE(row.ReceiptRecorded);
  EXPECT_EQ(row.StagedOldInstall, dirs_.old_stage.string());
  auto fact = LoadGameInstallationFact(journal(), Background(), "inst-1");
  EXPECT_EQ(fact->fact.LastOperationID, "op-1");
  EXPECT_EQ(fact->fact.ReceiptRevision, 2);

  auto moves = Moves();
  // Fatal on a mismatch, since the loop below indexes kinds by the number of moves and would read
  // past its four elements.
  ASSERT_EQ(moves.size(), 4u);
  const char* kinds[] = {"STAGE_OLD_INSTALL", "PLACE_PAYLOAD", "CARRY_MUTABLE_ROOT", "CARRY_MUTABLE_ROOT"};
  for (std::size_t i = 0; i < moves.size(); ++i) {
    EXPECT_EQ(moves[i].Kind, kinds[i]);
    // Sequence numbers start at 1 and have no gaps: index 0 is move 1 and the last root carried,
    // index 3, is move 4.
    EXPECT_EQ(moves[i].MoveSeq, static_cast<std::int64_t>(i) + 1);
    EXPECT_EQ(moves[i].State, "COMPLETED");
    // A rename keeps the object, so the identity found at the target must equal the one journaled
    // for the source before the move.
    EXPECT_EQ(moves[i].TargetIdentity, moves[i].SourceIdentity);
  }
  EXPECT_EQ(moves[2].RelativePath, "Mods");
  // The order matters for recovery. Guards come before the first move, and MARK_ACTIVATED follows
  // PLACE_PAYLOAD directly, so a failure in any later step is reported on a deployment that is
  // already activated and has to be finalised, not swapped again.
  EXPECT_EQ(steps_, (std::vector<std::string>{
                        "RUN_ACTIVATION_GUARDS-", "RUN_ACTIVATION_GUARDS+", "STAGE_OLD_INSTALL-", "STAGE_OLD_INSTALL+",
                        "PLACE_PAYLOAD-", "PLACE_PAYLOAD+", "MARK_ACTIVATED-", "MARK_ACTIVATED+",
                        "CARRY_MUTABLE_ROOTS-", "CARRY_MUTABLE_ROOTS+", "PREPARE_MUTABLE_ROOTS-",
                        "PREPARE_MUTABLE_ROOTS+", "APPLY_LAYOUT_ACL-", "APPLY_LAYOUT_ACL+", "PROJECT_CONFIG-",
                        "PROJECT_CONFIG+", "VERIFY_INSTALL_ENTRYPOINTS-", "VERIFY_INSTALL_ENTRYPOINTS+",
                        "RECORD_INSTALL_RECEIPT-", "RECORD_INSTALL_RECEIPT+"}));

  // Once the receipt is recorded the old install can go, once.
  ASSERT_FALSE(activator_->ClearStagedOldInstall(Background(), "op-1"));
  EXPECT_FALSE(stdfs::exists(dirs_.old_stage));
  // An Error converts to false when there is no error, so this demands that clearing twice
  // succeeds. The repeat adds no move: the four moves of the swap plus one discard give the five
  // counted below.
  ASSERT_FALSE(activator_->ClearStagedOldInstall(Background(), "op-1"));
  EXPECT_EQ(Moves().back().Kind, "DISCARD_OLD_INSTALL");
  EXPECT_EQ(Moves().size(), 5u);
}

TEST_F(ActivatorTest, FirstInstallIntoAnAbsentDirectory) {
  SaveActivating(journal());
  MakePayload(dirs_.staging);
  auto out = activator_->Activate(Background(), Plan());
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->FirstInstall);
  EXPECT_TRUE(out->CarriedRoots.empty());
  EXPECT_EQ(out->ReceiptRevision, 1);
  EXPECT_EQ(Load("op-1").StagedOldInstall, "");
  // The single move shows that an absent install directory is not staged, not even as an empty
  // placeholder.
  ASSERT_EQ(Moves().size(), 1u);
  EXPECT_EQ(Moves()[0].Kind, "PLACE_PAYLOAD");
  EXPECT_EQ(ReadFile(dirs_.install / "Saved" / "default.sav"), "payload default");
  // Nothing was staged, so there is nothing to clear.
  ASSERT_FALSE(activator_->ClearStagedOldInstall(Background(), "op-1"));
}

// FirstInstall follows the journal's fact and not the disk: the install directory is missing here,
// yet the result is still an update. With no old install, the payload's own default save stays in
// place.
TEST_F(ActivatorTest, UpdateOverAnAbsentInstallStagesAndCarriesNothing) {
  SaveEarlierFact(journal());
  SaveActivating(journal());
  MakePayload(dirs_.staging);
  auto out = activator_->Activate(Background(), Plan());
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_FALSE(out->FirstInstall);
  EXPECT_TRUE(out->CarriedRoots.empty());
  EXPECT_EQ(ReadFile(dirs_.install / "Saved" / "default.sav"), "payload default");
  EXPECT_EQ(Load("op-1").StagedOldInstall, "");
}

// The reverse case: the directory exists but no fact does, so this is a first install. The empty
// directory still has to leave the target path before the payload can be renamed there, and it is
// moved aside instead of deleted.
TEST_F(ActivatorTest, FirstInstallMovesAnEmptyInstallDirectoryToItsPlaceholder) {
  SaveActivating(journal());
  MakePayload(dirs_.staging);
  stdfs::create_directories(dirs_.install);
  stdfs::create_directories(dirs_.old_stage);  // an empty stage is tolerated on a first install
  auto out = activator_->Activate(Background(), Plan());
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->FirstInstall);
  // The name depends only on the operation id, whose SHA-256 gives 64 hex digits after the prefix,
  // so the test can compute it without asking the activator.
  const auto placeholder =
      dirs_.old_stage.parent_path() / (".empty-install-" + encoding::HexEncode(crypto::Sha256Sum(std::string("op-1"))));
  EXPECT_TRUE(stdfs::is_directory(placeholder)) << placeholder;
  EXPECT_EQ(Load("op-1").StagedOldInstall, placeholder.string());
}

// All cases run against one journal record and one install directory. A refusal that advanced the
// phase or journaled a move would therefore also upset the cases after it, not just its own check.
TEST_F(ActivatorTest, RefusalsBeforeAnyFileIsTouched) {
  MakeOldInstall(dirs_.install);
  MakePayload(dirs_.staging);
  const std::string install_id = *pathObjectIdentity(dirs_.install.string());
  // One refusal: setup alters the plan, the guards or the disk, want is matched through the error
  // chain, and message is a fragment that has to occur in the text.
  struct Case {
    const char* name;
    std::function<void(GameSwapPlan&)> setup;
    Error want;
    const char* message;
  };
  const Case cases[] = {
      {"not activating", [&](GameSwapPlan& p) { p.OperationID = "op-none"; }, ErrGameDeploymentStale,
       "operation op-none is not awaiting activation"},
      {"guard refuses",
       [&](GameSwapPlan&) { guards_.space = Errorf("%w: low", ErrGameDeploymentRepairRequired); },
       ErrGameDeploymentGuards, "pre-activation guards rejected the deployment: space budget: "},
      {"unsafe root", [&](GameSwapPlan& p) { p.Layout.MutableRoots = {"Saved", "a/../b"}; },
       ErrGameDeploymentRepairRequired, "mutable root \"a/../b\" is not a safe relative path"},
      {"root cleans to dot", [&](GameSwapPlan& p) { p.Layout.MutableRoots = {"./."}; }, ErrGameDeploymentRepairRequired,
       "is not a safe relative path"},
      {"absolute root", [&](GameSwapPlan& p) { p.Layout.MutableRoots = {"/etc"}; }, ErrGameDeploymentRepairRequired,
       "is not a safe relative path"},
      {"no layout ACL", [&](GameSwapPlan& p) { p.ApplyLayoutACL = nullptr; }, ErrGameDeploymentGuards,
       "layout ACL application is required for mutable roots"},
      {"stage exists on update",
       [&](GameSwapPlan&) { stdfs::create_directories(dirs_.old_stage); }, ErrGameDeploymentStale,
       "already exists"},
      {"veto", [&](GameSwapPlan& p) { p.BeforeSwap = [](const Context&, const GameDeploymentRecord&) {
                                         return ErrGameDeploymentOccupied;
                                       }; },
       ErrGameDeploymentOccupied, "occupied"},
  };
  SaveEarlierFact(journal());
  SaveActivating(journal());
  for (const auto& c : cases) {
    // Undoes what the previous case left in the guards and on disk; otherwise the low space budget
    // or the existing stage would refuse the following cases for the wrong reason.
    guards_ = FakeGuards{};
    stdfs::remove_all(dirs_.old_stage);
    GameSwapPlan p = Plan();
    c.setup(p);
    auto out = activator_->Activate(Background(), p);
    ASSERT_FALSE(out) << c.name;
    EXPECT_TRUE(Is(out.error(), c.want)) << c.name << ": " << out.error().Message();
    EXPECT_NE(out.error().Message().find(c.message), std::string::npos) << c.name << ": " << out.error().Message();
    EXPECT_EQ(*pathObjectIdentity(dirs_.install.string()), install_id) << c.name;
    EXPECT_TRUE(Moves().empty()) << c.name;
  }
  // The guard's own sentinel is formatted, not wrapped.
  guards_.space = Errorf("%w: low", ErrGameDeploymentRepairRequired);
  // Same setup as the guard case, now checking what must not match: a caller testing for
  // ErrGameDeploymentRepairRequired must not take a refusal made before the swap for a broken
  // install.
  auto out = activator_->Activate(Background(), Plan());
  EXPECT_FALSE(Is(out.error(), ErrGameDeploymentRepairRequired));
}

TEST_F(ActivatorTest, EntrypointsMustBeRegularFiles) {
  SaveActivating(journal());
  MakePayload(dirs_.staging);
  // The link leads to a real regular file, so a check that followed links would accept it. It has
  // to be refused as the link it is.
  stdfs::create_symlink(dirs_.staging / "bin" / "server", dirs_.staging / "bin" / "launcher");
  GameSwapPlan p = Plan();
  p.Layout.RequiredEntrypoints = {"bin/server", "bin/launcher"};
  const fs::Dir staged = fs::Dir::Open(dirs_.staging.string()).value();
  EXPECT_NE(verifyGamePayloadEntrypoints(staged, p.Layout.RequiredEntrypoints)
                .Message()
                .find("required entrypoint is not a regular file"),
            std::string::npos);
  // A path that climbs out of the payload and a path that names nothing give the same sentinel.
  EXPECT_TRUE(Is(verifyGamePayloadEntrypoints(staged, {"../x"}), ErrGameDeploymentIdentityMismatch));
  EXPECT_TRUE(Is(verifyGamePayloadEntrypoints(staged, {"bin/none"}), ErrGameDeploymentIdentityMismatch));

  auto out = activator_->Activate(Background(), p);
  ASSERT_FALSE(out);
  // The entrypoints are verified after the payload is placed, so the error carries both facts: the
  // deployment is activated, and it needs repair.
  EXPECT_TRUE(Is(out.error(), ErrGameDeploymentActivated));
  EXPECT_TRUE(Is(out.error(), ErrGameDeploymentRepairRequired));
  EXPECT_EQ(As<deploymentStepError>(out.error())->step, "verify_install_entrypoints");
  EXPECT_EQ(Load("op-1").Phase, "VERIFYING_INSTALL");

  // A resumed finalisation at VERIFYING_INSTALL only verifies and records.
  stdfs::remove(dirs_.install / "bin" / "launcher");
  WriteFile(dirs_.install / "bin" / "launcher", "real");
  // The failed activation had already applied the ACL. Counting from zero shows that the resumed
  // finalisation does not repeat it.
  acl_calls_ = 0;
  auto revision = activator_->finalizeAfterActivation(Background(), p);
  ASSERT_TRUE(revision) << revision.error().Message();
  EXPECT_EQ(*revision, 1);
  EXPECT_EQ(acl_calls_, 0);
}

TEST_F(ActivatorTest, RetriedActivationContinuesFromTheStagedOldInstall) {
  SaveEarlierFact(journal());
  SaveActivating(journal());
  MakeOldInstall(dirs_.install);
  MakePayload(dirs_.staging);
  // The payload rename fails for good the first time.
  activator_.reset();
  // Only a rename whose source is the staging directory fails; others really happen. The old
  // install is thus staged and the swap stops halfway. The sleep hook returns at once, so waits
  // between attempts cost no time.
  directoryMoveHooks failing;
  failing.rename = [&](const std::string& from, const std::string& to) -> Error {
    if (from == dirs_.staging.string()) return Error::New("injected rename failure");
    std::error_code ec;
    stdfs::rename(from, to, ec);
    return ec ? Error::New(ec.message()) : Error();
  };
  failing.sleep = [](const Context&, Duration) { return Error(); };
  auto a = NewGameDeploymentActivator(&journal(), &guards_, {.clock = &clock_, .moves = failing, .storageRoot = StorageRootAt(dir_.path())});
  auto first = (*a)->Activate(Background(), Plan());
  ASSERT_FALSE(first);
  EXPECT_EQ(As<deploymentStepError>(first.error())->step, "place_payload");
  EXPECT_FALSE(Is(first.error(), ErrGameDeploymentActivated));
  // Index 1 is the payload move. It was journaled before the rename was tried, so the failure
  // leaves it at INTENT for recovery to settle.
  EXPECT_EQ(Moves()[1].State, "INTENT");

  auto decision = (*a)->RecoverGameDeployment(Background(), Plan());
  ASSERT_TRUE(decision) << decision.error().Message();
  EXPECT_EQ(decision->Action, "RETRY_SWAP");
  EXPECT_EQ(Moves()[1].State, "ABANDONED");

  auto a2 = NewGameDeploymentActivator(&journal(), &guards_, {.clock = &clock_, .storageRoot = StorageRootAt(dir_.path())});
  // The first attempt recorded its own STAGE_OLD_INSTALL start, which would spoil the count of
  // zero expected from the second.
  steps_.clear();
  auto second = (*a2)->Activate(Background(), Plan());
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(std::count(steps_.begin(), steps_.end(), "STAGE_OLD_INSTALL-"), 0);
  EXPECT_EQ(ReadFile(dirs_.install / "Saved" / "world.sav"), "old world");
  EXPECT_EQ(Moves()[2].Kind, "PLACE_PAYLOAD");
  // The abandoned move keeps its number and row: staging is 1, the abandoned placement 2, and the
  // retried placement gets a new row numbered 3.
  EXPECT_EQ(Moves()[2].MoveSeq, 3);
}

// Builds by hand the state after a completed staging move: the intent journaled, the directory
// renamed, and move 1 completed with the directory's identity.
TEST_F(ActivatorTest, ReplacedStagedInstallIsAnIdentityMismatch) {
  const std::string id = JournalStagingIntent(journal(), dirs_);
  stdfs::create_directories(dirs_.old_stage.parent_path());
  stdfs::rename(dirs_.install, dirs_.old_stage);
  ASSERT_FALSE(CompleteGameDeploymentMove(journal(), Background(), "op-1", 1, id));
  // Someone swaps the staged directory for a copy.
  stdfs::rename(dirs_.old_stage, dir_.path() / "moved-away");
  // The copy has the same content but is another object. The original stays on disk under its new
  // name, so its identity remains in use and cannot be given to the copy.
  stdfs::copy(dir_.path() / "moved-away", dirs_.old_stage, stdfs::copy_options::recursive);
  auto out = activator_->Activate(Background(), Plan());
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrGameDeploymentIdentityMismatch)) << out.error().Message();
  // The mismatch has to be found before the payload moves, so staging is still there for a later
  // attempt.
  EXPECT_TRUE(stdfs::exists(dirs_.staging));
}

TEST(ActivatorConstruction, RequiresJournalAndGuards) {
  FakeGuards guards;
  EXPECT_EQ(NewGameDeploymentActivator(nullptr, &guards).error(), ErrJournalCorrupt);
  test::TempDir dir;
  auto journal = gamehost::fixtures::OpenTestJournal(dir);
  auto missing = NewGameDeploymentActivator(journal.get(), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrGameDeploymentGuards));
  // Without the held storage root there is nothing to reach the install
  // from but its path: refused.
  auto unanchored = NewGameDeploymentActivator(journal.get(), &guards);
  ASSERT_FALSE(unanchored);
  EXPECT_TRUE(Is(unanchored.error(), ErrGameDeploymentGuards));
  // No silent fall back to the wall clock.
  auto root = [](const Context&, std::string_view) -> Result<fs::Dir> { return Fail(Error::New("unused")); };
  // The root function fails whenever it is called, yet the last construction below succeeds with
  // it: the constructor requires the function but does not depend on its result.
  auto unclocked = NewGameDeploymentActivator(journal.get(), &guards, {.storageRoot = root});
  ASSERT_FALSE(unclocked);
  EXPECT_EQ(unclocked.error().Message(), "game deployment activator clock is required");
  ManualClock clock;
  EXPECT_TRUE(NewGameDeploymentActivator(journal.get(), &guards, {.clock = &clock, .storageRoot = root}));
}

}  // namespace
}  // namespace qb::gamehost::deployment
