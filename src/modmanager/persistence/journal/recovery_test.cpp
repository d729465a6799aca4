/*
 * Tests three parts of recovery: freezing the file digests an operation starts from, building a
 * recovery plan from that baseline and the steps, and checking the arguments of AttemptReceipt.
 * The fixture begins one operation and puts it in VALIDATING; a test then freezes a manifest, may
 * prepare steps, and reads the plan back. States and damaged rows are written with raw SQL instead
 * of the journal's own calls. A journal call that returns an Error has succeeded when that Error
 * is false, hence the many ASSERT_FALSE lines.
 */
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/recovery.h"

#include <gtest/gtest.h>

#include <string>

#include "modmanager/persistence/journal/internal.h"
#include "modmanager/persistence/journal/steps.h"
#include "modmanager/persistence/journal/journal_test_util.h"

namespace qb::modmanager::journal {
namespace {

using namespace testutil;

class RecoveryTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    // The 64 letters a and the generation 3 given here reappear literally in the expected plan
    // document below.
    ASSERT_TRUE(journal::Begin(j_, Background(), b_, TestDigest('a'), 3));
    // FreezeBefore accepts a manifest in VALIDATING and refuses it in COMMITTING, so the state is
    // set before any test runs.
    ASSERT_FALSE(RawExec(j_, "UPDATE operation SET state = 'VALIDATING'"));
  }
  // An empty SHA256 stands for a path with no earlier content: mods/b.dll pairs with a step whose
  // before digest is nullopt, while the 64 ones of mods/a.dll match the before digest of step 1.
  BeforeManifest manifest() const {
    return BeforeManifest{.PlanID = TestID(500),
                          .Paths = {{{"INSTALL", "mods/a.dll"}, std::string(64, '1')},
                                    {{"CONFIG", "game.cfg"}, ""},
                                    {{"INSTALL", "mods/b.dll"}, ""}}};
  }
  Operation op() { return *journal::GetOperation(j_, Background(), b_.OperationID); }
  std::int64_t baselines() {
    return *j_.DB().With([](sqlite::Connection& c) {
      return c.QueryOne<std::int64_t>("SELECT count(*) FROM recovery_baselines");
    });
  }
  modwire::Binding b_ = TestBinding(1);
};

TEST_F(RecoveryTest, FreezeOnceWhileValidating) {
  ASSERT_FALSE(journal::FreezeBefore(j_, Background(), b_, manifest()));
  BeforeManifest reordered = manifest();
  // Path order is not part of a manifest's identity. Swapping the first and last path still counts
  // as the same baseline, so the call succeeds and adds no second row.
  std::swap(reordered.Paths[0], reordered.Paths[2]);
  EXPECT_FALSE(journal::FreezeBefore(j_, Background(), b_, reordered));
  EXPECT_EQ(baselines(), 1);
  BeforeManifest changed = manifest();
  changed.Paths[1].SHA256 = std::string(64, '2');
  EXPECT_TRUE(IsConflict(journal::FreezeBefore(j_, Background(), b_, changed)));

  BeforeManifest twice = manifest();
  twice.Paths.push_back(twice.Paths[0]);
  BeforeManifest bad_root = manifest();
  bad_root.Paths[0].Target.Root = "TEMPORARY";
  BeforeManifest bad_digest = manifest();
  bad_digest.Paths[0].SHA256 = "1";
  // A valid but different manifest gives a conflict at this point, because a baseline is already
  // stored. These three give ErrInvalidValue instead, so the value checks win over the comparison.
  for (const BeforeManifest& m : {twice, bad_root, bad_digest}) {
    EXPECT_TRUE(Is(journal::FreezeBefore(j_, Background(), b_, m), domain::ErrInvalidValue));
  }
  // Once the state has moved on, even the identical manifest that was accepted above is refused.
  ASSERT_FALSE(RawExec(j_, "UPDATE operation SET state = 'COMMITTING'"));
  EXPECT_TRUE(IsConflict(journal::FreezeBefore(j_, Background(), b_, manifest())));
  modwire::Binding other = b_;
  other.OperationID = TestID(2);
  EXPECT_TRUE(IsConflict(journal::FreezeBefore(j_, Background(), other, manifest())));
}

TEST_F(RecoveryTest, PlanWithoutStepsHasTheDocumentDigest) {
  BeforeManifest m{.PlanID = TestID(500), .Paths = {}};
  ASSERT_FALSE(journal::FreezeBefore(j_, Background(), b_, m));
  auto plan = journal::GetRecoveryPlan(j_, Background(), op());
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_TRUE(plan->Steps.empty());
  // The digest covers these exact bytes, so key order, the absence of spaces and the unquoted
  // generation all matter.
  const std::string doc = "{\"version\":1,\"operation_id\":\"" + b_.OperationID.String() + "\",\"instance_id\":\"" +
                          b_.InstanceID.String() + "\",\"host_id\":\"" + b_.HostID.String() +
                          "\",\"plan_sha256\":\"" + std::string(64, 'a') +
                          "\",\"generation\":3,\"before\":{\"plan_id\":\"" + TestID(500).String() +
                          "\",\"paths\":[]},\"steps\":[]}";
  EXPECT_EQ(plan->SHA256.String(), digest(doc));
  Operation gone = op();
  gone.Binding.OperationID = TestID(9);
  EXPECT_TRUE(Is(journal::GetRecoveryPlan(j_, Background(), gone).error(), sqlite::ErrNoRows));
}

TEST_F(RecoveryTest, PlanFollowsStepsAndIgnoresTheirStates) {
  ASSERT_FALSE(journal::FreezeBefore(j_, Background(), b_, manifest()));
  const std::string backup = b_.OperationID.String() + "/1";
  // Step 1 replaces a file and names a backup; step 2 creates one and has none. The manifest's
  // game.cfg has no step, which the plan allows.
  ASSERT_FALSE(journal::PrepareSteps(j_, Background(), b_,
                                     {StepSpec{1, {"INSTALL", "mods/a.dll"}, TestDigest('1'), TestDigest('3'), backup},
                                StepSpec{2, {"INSTALL", "mods/b.dll"}, std::nullopt, TestDigest('4'), std::nullopt}}));
  auto plan = journal::GetRecoveryPlan(j_, Background(), op());
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_EQ(plan->Steps.size(), 2u);
  EXPECT_EQ(plan->Steps[0].State, "PLANNED");
  // Step states change while work proceeds, so the plan reports them but its digest must stay the
  // same.
  ASSERT_FALSE(RawExec(j_, "UPDATE steps SET state = 'APPLIED' WHERE ordinal = 1;"
                           " UPDATE steps SET state = 'RESTORED' WHERE ordinal = 2"));
  auto moved = journal::GetRecoveryPlan(j_, Background(), op());
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->SHA256, plan->SHA256);
  EXPECT_EQ(moved->Steps[0].State, "APPLIED");

  // The base generation is part of what the digest names.
  Operation other = op();
  // Only the copy in memory changes and the row keeps 3, so the digest follows the Operation
  // passed in.
  other.BaseGeneration = 4;
  EXPECT_NE(journal::GetRecoveryPlan(j_, Background(), other)->SHA256, plan->SHA256);

  const std::string id = b_.OperationID.String();
  // In turn: a before digest that disagrees with the manifest, a path the manifest lacks, ordinals
  // 1 and 4 with a gap, and a stored digest that does not fit its body.
  for (const std::string& damage :
       {"UPDATE steps SET before_sha256 = '" + std::string(64, '5') + "' WHERE ordinal = 1",
        std::string("UPDATE steps SET relative_path = 'mods/c.dll' WHERE ordinal = 2"),
        std::string("UPDATE steps SET ordinal = 4 WHERE ordinal = 2"),
        "UPDATE recovery_baselines SET digest = '" + std::string(64, '0') + "'"}) {
    ASSERT_FALSE(RawExec(j_, "SAVEPOINT s; " + damage)) << damage;
    EXPECT_TRUE(IsConflict(journal::GetRecoveryPlan(j_, Background(), op()).error())) << damage;
    // ROLLBACK TO undoes the damage but leaves the savepoint open; RELEASE closes it for the next
    // round.
    ASSERT_FALSE(RawExec(j_, "ROLLBACK TO s; RELEASE s"));
  }
  EXPECT_TRUE(journal::GetRecoveryPlan(j_, Background(), op()));
}

TEST_F(RecoveryTest, AttemptReceiptArguments) {
  // Attempt 1 must come without a digest and attempt 2 with one. Well-formed arguments that do not
  // fit the journal's content give a conflict instead.
  EXPECT_TRUE(Is(journal::AttemptReceipt(j_, Background(), b_, TestDigest('c')).error(), domain::ErrInvalidValue));
  modwire::Binding second = b_;
  second.Attempt = 2;
  EXPECT_TRUE(Is(journal::AttemptReceipt(j_, Background(), second, std::nullopt).error(), domain::ErrInvalidValue));
  EXPECT_TRUE(IsConflict(journal::AttemptReceipt(j_, Background(), second, TestDigest('c')).error()));
  // Attempt 1 without any receipt yet.
  EXPECT_TRUE(IsConflict(journal::AttemptReceipt(j_, Background(), b_, std::nullopt).error()));
}

}  // namespace
}  // namespace qb::modmanager::journal
