/*
 * Exercises the deployment journal functions against the game_deployment_journal table: a test
 * saves a record, calls the function under test and loads the row back to see what changed. SaveAt
 * puts a record at a chosen phase, so a test can begin in the middle of a deployment. Times are
 * compared exactly, which works because the tests advance the fixture's clock by hand. Refusals
 * are checked by error kind, by message text or by both, so rewording a journal message breaks
 * tests here.
 */
#include "gamehost/deploy/deployment/deployment_journal.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/deploy/deployment/deployment_test_support.h"

namespace qb::gamehost::deployment {
namespace {

using namespace std::chrono_literals;
using gamehost::fixtures::T0;
using testutil::DeploymentFixture;
using testutil::MakeDeployment;

class DeploymentJournalTest : public DeploymentFixture {};

TEST_F(DeploymentJournalTest, SavesAtValidatingAndReadsBackEveryColumn) {
  auto r = MakeDeployment("op-1");
  r.RequiresStart = true;
  r.CreatedAt = T0() - 1h;  // ignored: the journal stamps both times
  ASSERT_FALSE(SaveGameDeployment(journal(), Background(), r));
  auto got = Load("op-1");
  EXPECT_EQ(got.InstanceID, "inst-1");
  EXPECT_EQ(got.SourceRevision, 4);
  EXPECT_EQ(got.Phase, "VALIDATING");
  EXPECT_TRUE(got.RequiresStart);
  EXPECT_FALSE(got.Activated);
  EXPECT_EQ(got.PermissionEpoch, 3u);
  EXPECT_EQ(got.CredentialEpoch, 2u);
  EXPECT_EQ(got.CreatedAt, T0());
  EXPECT_EQ(got.UpdatedAt, T0());
  EXPECT_TRUE(got.StagedOldInstall.empty());
  // A loaded record shows an empty string for an absent path, so the raw query is what proves the
  // column holds NULL. The AND yields 1 only if all three columns are NULL.
  EXPECT_EQ(Scalar<std::int64_t>("SELECT staged_old_install IS NULL AND content_proof_sha256 IS NULL "
                                 "AND receipt_json IS NULL FROM game_deployment_journal"),
            1);

  // A second save under the same operation fails instead of overwriting the row. Only the wrapping
  // prefix is checked, not the cause behind it.
  Error again = SaveGameDeployment(journal(), Background(), r);
  EXPECT_NE(again.Message().find("save game deployment: "), std::string::npos) << again.Message();

  // An unknown operation is not an error: the result holds a value whose found is false, so
  // callers must test both.
  auto missing = LoadGameDeployment(journal(), Background(), "op-2");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
}

TEST_F(DeploymentJournalTest, SaveValidatesBeforeThePhaseRule) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*mutate)(GameDeploymentRecord&);
    const char* message;
  };
  const Case cases[] = {
      {"later phase", [](GameDeploymentRecord& r) { r.Phase = "ACQUIRING"; }, "deployment must start at VALIDATING"},
      {"bad identity and phase",
       [](GameDeploymentRecord& r) {
         // Two faults at once: the leading space spoils the identity and the phase is not
         // VALIDATING. Getting the identity message proves that field validation runs before the
         // rule about the starting phase.
         r.InstanceID = " inst";
         r.Phase = "ACQUIRING";
       },
       "deployment identity is invalid"},
      {"zero source revision", [](GameDeploymentRecord& r) { r.SourceRevision = 0; }, "deployment identity is invalid"},
      {"unknown phase", [](GameDeploymentRecord& r) { r.Phase = "DONE"; }, "deployment phase \"DONE\" is unknown"},
      {"stop state", [](GameDeploymentRecord& r) { r.StopState = "STARTING"; }, "deployment stop state is invalid"},
      {"failed without code", [](GameDeploymentRecord& r) { r.Terminal = "FAILED"; },
       "failed deployment requires an error code"},
      {"code on success",
       [](GameDeploymentRecord& r) {
         r.Terminal = "SUCCEEDED";
         r.ErrorCode = "X";
       },
       "error code is only valid on failed terminal"},
      {"receipt without flag", [](GameDeploymentRecord& r) { r.ReceiptJSON = {'{', '}'}; },
       "receipt bytes require receipt_recorded"},
  };
  for (const auto& c : cases) {
    // Each case starts from a new valid record, so the mutation is the only thing that can cause
    // the refusal.
    auto r = MakeDeployment("op-1");
    c.mutate(r);
    Error err = SaveGameDeployment(journal(), Background(), r);
    EXPECT_TRUE(Is(err, ErrInvalidCommand)) << c.name;
    EXPECT_NE(err.Message().find(c.message), std::string::npos) << c.name << ": " << err.Message();
  }
  // Checked after the whole loop: not one of the refused saves left a row behind.
  EXPECT_EQ(Scalar<std::int64_t>("SELECT COUNT(*) FROM game_deployment_journal"), 0);
}

TEST_F(DeploymentJournalTest, PhaseTransitions) {
  struct Case {
    std::string_view from, to;
    const char* message;  // nullptr: allowed
  };
  // Staying at ACTIVATING counts as moving backward. From FAILED the wording depends on the
  // target: FAILED to FAILED is reported as leaving a terminal phase, FAILED to STARTING as moving
  // backward. An unknown name is refused on either side.
  const Case cases[] = {
      {kPhaseAcquiring, kPhaseActivating, nullptr},
      {kPhaseActivating, kPhaseActivating, "phase transition ACTIVATING\u2192ACTIVATING moves backward"},
      {kPhaseSucceeded, kPhaseFailed, "terminal phase \"SUCCEEDED\" cannot be left"},
      {kPhaseFailed, kPhaseFailed, "terminal phase \"FAILED\" cannot be left"},
      {kPhaseFailed, kPhaseStarting, "phase transition FAILED\u2192STARTING moves backward"},
      {kPhaseVerifyingHealth, kPhaseFailed, nullptr},
      {"NOPE", kPhaseFailed, "phase \"NOPE\" is unknown"},
      {kPhaseValidating, "NOPE", "phase \"NOPE\" is unknown"},
  };
  for (const auto& c : cases) {
    Error err = GameDeploymentTransition(c.from, c.to);
    if (c.message == nullptr) {
      EXPECT_FALSE(err) << c.from << "->" << c.to << ": " << err.Message();
    } else {
      EXPECT_TRUE(Is(err, ErrInvalidCommand));
      EXPECT_NE(err.Message().find(c.message), std::string::npos) << err.Message();
    }
  }
}

TEST_F(DeploymentJournalTest, AdvanceIsCompareAndSet) {
  SaveAt(MakeDeployment("op-1"), kPhaseAcquiring);
  // Moves time on from the save, so the UpdatedAt check below can tell the advance's stamp from
  // the one written at T0.
  clock_.Advance(5ms);
  ASSERT_FALSE(AdvanceGameDeploymentPhase(journal(), Background(), "op-1", kPhaseAcquiring, kPhaseActivating));
  EXPECT_EQ(Load("op-1").UpdatedAt, T0() + 5ms);
  // The caller names the phase it believes is stored. The row has already moved to ACTIVATING, so
  // this stale ACQUIRING matches nothing and the phase stays as it was.
  Error err = AdvanceGameDeploymentPhase(journal(), Background(), "op-1", kPhaseAcquiring, kPhaseVerifying);
  EXPECT_TRUE(Is(err, ErrInvalidCommand));
  EXPECT_NE(err.Message().find("deployment op-1 is not at phase ACQUIRING"), std::string::npos) << err.Message();
  EXPECT_EQ(Load("op-1").Phase, "ACTIVATING");
}

TEST_F(DeploymentJournalTest, ActivationContentProofStopStateOnce) {
  SaveAt(MakeDeployment("op-1"), kPhaseActivating);
  ASSERT_FALSE(MarkGameDeploymentActivated(journal(), Background(), "op-1", "/srv/old"));
  // Activation is recorded once. The second call fails, and the load below shows that the first
  // path, /srv/old, was kept.
  Error again = MarkGameDeploymentActivated(journal(), Background(), "op-1", "/srv/other");
  EXPECT_NE(again.Message().find("deployment op-1 is already activated"), std::string::npos);
  EXPECT_EQ(Load("op-1").StagedOldInstall, "/srv/old");
  EXPECT_TRUE(MarkGameDeploymentActivated(journal(), Background(), "op-x", ""));

  // One character short of the 64 that a hex SHA-256 digest has.
  EXPECT_NE(SetGameDeploymentContentProof(journal(), Background(), "op-1", std::string(63, 'a'))
                .Message()
                .find("content proof must be a 64 character digest"),
            std::string::npos);
  ASSERT_FALSE(SetGameDeploymentContentProof(journal(), Background(), "op-1", std::string(64, 'a')));
  // Unlike activation, the content proof may be set again: the second digest replaces the first
  // without an error.
  ASSERT_FALSE(SetGameDeploymentContentProof(journal(), Background(), "op-1", std::string(64, 'b')));
  EXPECT_EQ(Load("op-1").ContentProofSHA256, std::string(64, 'b'));
  EXPECT_NE(SetGameDeploymentContentProof(journal(), Background(), "op-x", std::string(64, 'b'))
                .Message()
                .find("deployment op-x is missing"),
            std::string::npos);

  EXPECT_NE(SetGameDeploymentStopState(journal(), Background(), "op-1", "").Message().find("stop state \"\" is invalid"),
            std::string::npos);
  ASSERT_FALSE(SetGameDeploymentStopState(journal(), Background(), "op-1", "RUNNING"));
  EXPECT_EQ(Load("op-1").StopState, "RUNNING");
}

TEST_F(DeploymentJournalTest, Terminals) {
  SaveAt(MakeDeployment("op-1"), kPhaseVerifyingHealth);
  // SUCCEEDED is accepted only when the row's phase already says so. This one is at
  // VERIFYING_HEALTH, so the call fails and leaves the row open for the calls below.
  Error err = SetGameDeploymentTerminal(journal(), Background(), "op-1", "SUCCEEDED", "");
  EXPECT_NE(err.Message().find("deployment op-1 is already terminal or phase disagrees"), std::string::npos);
  EXPECT_NE(SetGameDeploymentTerminal(journal(), Background(), "op-1", "FAILED", "").Message().find(
                "failed terminal requires an error code"),
            std::string::npos);
  EXPECT_NE(SetGameDeploymentTerminal(journal(), Background(), "op-1", "DONE", "").Message().find(
                "terminal \"DONE\" is invalid"),
            std::string::npos);
  // FAILED needs no earlier phase change: this one call moves the phase from VERIFYING_HEALTH to
  // FAILED and stores the terminal and its code.
  ASSERT_FALSE(SetGameDeploymentTerminal(journal(), Background(), "op-1", "FAILED", "START_FAILED"));
  auto got = Load("op-1");
  EXPECT_EQ(got.Phase, "FAILED");
  EXPECT_EQ(got.Terminal, "FAILED");
  EXPECT_EQ(got.ErrorCode, "START_FAILED");
  // A terminal row takes no second terminal, not even the same one with another code.
  EXPECT_TRUE(SetGameDeploymentTerminal(journal(), Background(), "op-1", "FAILED", "OTHER"));

  SaveAt(MakeDeployment("op-2"), kPhaseSucceeded);
  // The phase agrees here, so success is accepted. The code passed with it is dropped, which keeps
  // the rule that only a failed terminal carries one.
  ASSERT_FALSE(SetGameDeploymentTerminal(journal(), Background(), "op-2", "SUCCEEDED", "IGNORED"));
  EXPECT_EQ(Load("op-2").ErrorCode, "");
  EXPECT_EQ(Load("op-2").Terminal, "SUCCEEDED");
}

TEST_F(DeploymentJournalTest, ActiveDeploymentsOfAnInstance) {
  SaveAt(MakeDeployment("op-a"), kPhaseAcquiring);
  SaveAt(MakeDeployment("op-b"), kPhaseStopping);  // same updated_at: the greater identifier wins
  SaveAt(MakeDeployment("op-c", "inst-2"), kPhaseValidating);
  auto active = ActiveGameDeploymentForInstance(journal(), Background(), "inst-1");
  ASSERT_TRUE(active && active->found);
  EXPECT_EQ(active->record.OperationID, "op-b");
  // The named operation is left out of the search: op-b still counts beside op-a, while inst-2 has
  // nothing besides op-c.
  EXPECT_TRUE(*HasOtherActiveGameDeployment(journal(), Background(), "inst-1", "op-a"));
  EXPECT_FALSE(*HasOtherActiveGameDeployment(journal(), Background(), "inst-2", "op-c"));
  // An empty instance gives ErrInvalidCommand here, but ErrJournalCorrupt from
  // FailActiveGameDeploymentsForInstance below, so callers cannot treat the two alike.
  EXPECT_EQ(HasOtherActiveGameDeployment(journal(), Background(), "", "op-c").error(), ErrInvalidCommand);

  auto failed = FailActiveGameDeploymentsForInstance(journal(), Background(), "inst-1", "INSTANCE_DELETED");
  ASSERT_TRUE(failed);
  // The count is of rows changed: op-a and op-b belong to inst-1, op-c does not.
  EXPECT_EQ(*failed, 2);
  // The bulk failure sets the terminal but leaves the phase where the deployment stopped, unlike
  // SetGameDeploymentTerminal, which moves the phase to FAILED too.
  EXPECT_EQ(Load("op-a").Phase, "ACQUIRING");
  EXPECT_EQ(Load("op-b").Terminal, "FAILED");
  EXPECT_FALSE(ActiveGameDeploymentForInstance(journal(), Background(), "inst-1")->found);
  EXPECT_TRUE(Is(FailActiveGameDeploymentsForInstance(journal(), Background(), "", "X").error(), ErrJournalCorrupt));
}

TEST_F(DeploymentJournalTest, GameIDReplacesOnlyAPlaceholder) {
  auto r = MakeDeployment("op-1");
  r.GameID = "pending-op-1";
  SaveAt(r, kPhaseValidating);
  ASSERT_FALSE(SetGameDeploymentGameID(journal(), Background(), "op-1", "valheim"));
  EXPECT_EQ(Load("op-1").GameID, "valheim");
  // Once a real identifier is stored, a further call succeeds without changing it. The return
  // value does not tell the caller which of the two happened.
  ASSERT_FALSE(SetGameDeploymentGameID(journal(), Background(), "op-1", "terraria"));
  EXPECT_EQ(Load("op-1").GameID, "valheim");
}

TEST_F(DeploymentJournalTest, CorruptRowsAndClosedJournal) {
  SaveAt(MakeDeployment("op-1"), kPhaseActivating);
  // Writes past the journal's own checks a state that a save refuses: a failed terminal with no
  // code. Loading applies the same rule and reports it as ErrJournalCorrupt rather than
  // ErrInvalidCommand.
  Tamper("UPDATE game_deployment_journal SET terminal = 'FAILED', error_code = ''");
  auto got = LoadGameDeployment(journal(), Background(), "op-1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrJournalCorrupt));
  EXPECT_NE(got.error().Message().find("failed deployment requires an error code"), std::string::npos);

  // After the close, both a read and a write report ErrJournalCorrupt, so that kind does not by
  // itself mean a bad row.
  ASSERT_FALSE(journal().Close());
  EXPECT_TRUE(Is(LoadGameDeployment(journal(), Background(), "op-1").error(), ErrJournalCorrupt));
  EXPECT_TRUE(Is(MarkGameDeploymentActivated(journal(), Background(), "op-1", ""), ErrJournalCorrupt));
}

}  // namespace
}  // namespace qb::gamehost::deployment
