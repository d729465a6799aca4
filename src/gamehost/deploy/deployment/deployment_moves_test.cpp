/*
 * Exercises the move journal against a fixture journal holding one deployment, op-1, in the
 * activating phase. Moves are recorded, completed, abandoned or restored through the public
 * functions, then checked through the listing or a direct query. States those functions would not
 * produce are written with Tamper, which runs raw SQL on the tables. The fixture clock moves only
 * when a test advances it, so recorded times can be compared exactly.
 */
#include "gamehost/deploy/deployment/deployment_moves.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/deploy/deployment/deployment_test_support.h"

namespace qb::gamehost::deployment {
namespace {

using namespace std::chrono_literals;
using gamehost::fixtures::T0;
using testutil::DeploymentFixture;
using testutil::MakeDeployment;

// Builds a move that passes validation for any kind except a carry, which also needs rel. State
// and TargetIdentity stay empty, as recording expects.
GameDeploymentMove MakeMove(std::int64_t seq, std::string_view kind, std::string rel = "") {
  return GameDeploymentMove{.OperationID = "op-1",
                            .MoveSeq = seq,
                            .Kind = std::string(kind),
                            .RelativePath = std::move(rel),
                            .SourcePath = "/srv/inst/install",
                            .TargetPath = "/srv/inst/tmp/old",
                            .SourceIdentity = "volume:00000001:index:0000000000000002"};
}

class DeploymentMovesTest : public DeploymentFixture {
 protected:
  // The deployment is saved first because a move of an operation without one is refused by the
  // insert, as the orphan case in MoveValidation shows.
  void SetUp() override {
    DeploymentFixture::SetUp();
    SaveAt(MakeDeployment("op-1"), kPhaseActivating);
  }
  // A failed listing is reported as a test failure and gives an empty vector, so callers should
  // check the size before they index.
  std::vector<GameDeploymentMove> Moves() {
    auto m = GameDeploymentMoves(journal(), Background(), "op-1");
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : std::vector<GameDeploymentMove>{};
  }
};

// Cases sit on both sides of each bound: 512 against 513 bytes of relative path, 257 bytes of
// identity, and a target of "/" plus 4096 characters, which is 4097 bytes and one too many.
TEST_F(DeploymentMovesTest, MoveValidation) {
  struct Case {
    const char* name;
    GameDeploymentMove move;
    const char* message;  // nullptr: accepted
  };
  // Starts from a valid staging move and spoils one field, so the expected message can come from
  // that field alone.
  auto with = [](auto f) {
    auto m = MakeMove(1, kMoveStageOldInstall);
    f(m);
    return m;
  };
  const Case cases[] = {
      {"carry of 512", MakeMove(1, kMoveCarryMutableRoot, std::string(512, 'a')), nullptr},
      {"carry of 513", MakeMove(1, kMoveCarryMutableRoot, std::string(513, 'a')),
       "mutable carry requires a relative path"},
      {"carry without path", MakeMove(1, kMoveCarryMutableRoot), "mutable carry requires a relative path"},
      {"payload with path", MakeMove(1, kMovePlacePayload, "Saved"),
       "move kind PLACE_PAYLOAD must not carry a relative path"},
      {"unknown kind", MakeMove(1, "COPY"), "move kind \"COPY\" is unknown"},
      {"zero sequence", MakeMove(0, kMovePlacePayload), "move identity is invalid"},
      {"relative source", with([](auto& m) { m.SourcePath = "srv/install"; }), "move paths or identity are invalid"},
      {"long target", with([](auto& m) { m.TargetPath = "/" + std::string(4096, 'a'); }),
       "move paths or identity are invalid"},
      {"tab in path", with([](auto& m) { m.SourcePath = "/srv/in\tstall"; }), "move paths or identity are invalid"},
      {"C1 control", with([](auto& m) { m.SourcePath = "/srv/in\u0085stall"; }), "move paths or identity are invalid"},
      {"long identity", with([](auto& m) { m.SourceIdentity = std::string(257, 'v'); }),
       "move paths or identity are invalid"},
      {"claims target", with([](auto& m) { m.TargetIdentity = "x"; }), "move intent cannot claim a target identity"},
  };
  std::int64_t accepted = 0;
  for (const auto& c : cases) {
    Error err = RecordGameDeploymentMove(journal(), Background(), c.move);
    if (c.message == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      ++accepted;
    } else {
      EXPECT_TRUE(Is(err, ErrInvalidCommand)) << c.name;
      EXPECT_NE(err.Message().find(c.message), std::string::npos) << c.name << ": " << err.Message();
    }
  }
  // Refused moves must leave no row behind, so the table holds exactly as many rows as there were
  // accepted cases.
  EXPECT_EQ(Scalar<std::int64_t>("SELECT COUNT(*) FROM game_deployment_moves"), accepted);

  // This move is valid in itself but its operation has no deployment. The prefix is added to a
  // failed insert only, so finding it shows that validation passed and the database refused the
  // row.
  auto orphan = MakeMove(1, kMovePlacePayload);
  orphan.OperationID = "op-none";
  EXPECT_NE(RecordGameDeploymentMove(journal(), Background(), orphan).Message().find("record game deployment move: "),
            std::string::npos);
}

// Move 1 is completed and move 2 abandoned, and each transition is then tried again to show that a
// closed move stays closed.
TEST_F(DeploymentMovesTest, CompleteAndAbandonOnlyPendingIntents) {
  ASSERT_FALSE(RecordGameDeploymentMove(journal(), Background(), MakeMove(1, kMoveStageOldInstall)));
  ASSERT_FALSE(RecordGameDeploymentMove(journal(), Background(), MakeMove(2, kMovePlacePayload)));
  // The oversized identity is refused without touching the row, which is why move 1 can still be
  // completed below.
  EXPECT_TRUE(Is(CompleteGameDeploymentMove(journal(), Background(), "op-1", 1, std::string(257, 'i')),
                 ErrInvalidCommand));
  // Separates the time of completion from the time of recording, so the checks on RecordedAt can
  // tell them apart.
  clock_.Advance(10ms);
  ASSERT_FALSE(CompleteGameDeploymentMove(journal(), Background(), "op-1", 1, "id-1"));
  Error again = CompleteGameDeploymentMove(journal(), Background(), "op-1", 1, "id-other");
  EXPECT_NE(again.Message().find("move 1 of op-1 is not a pending intent"), std::string::npos) << again.Message();
  ASSERT_FALSE(AbandonGameDeploymentMove(journal(), Background(), "op-1", 2));
  EXPECT_TRUE(AbandonGameDeploymentMove(journal(), Background(), "op-1", 2));

  auto moves = Moves();
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].State, "COMPLETED");
  // The refused second completion with "id-other" left the first identity in place.
  EXPECT_EQ(moves[0].TargetIdentity, "id-1");
  EXPECT_EQ(moves[0].RecordedAt, T0() + 10ms);
  EXPECT_EQ(moves[1].State, "ABANDONED");
  // Abandoning at 10 ms did not restamp the row, so it still shows the time of the intent.
  EXPECT_EQ(moves[1].RecordedAt, T0());
  auto none = GameDeploymentMoves(journal(), Background(), "op-zzz");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Blocks the restore by one condition at a time, clearing each before the next, so that every
// ErrStaleRevision has a single cause: first the target identity, then a pending payload move,
// then activation. The last call differs from the one before it only in the activated flag.
TEST_F(DeploymentMovesTest, RestoredStagedInstallNeedsAnUntouchedSite) {
  const std::string id = MakeMove(1, kMoveStageOldInstall).SourceIdentity;
  ASSERT_FALSE(RecordGameDeploymentMove(journal(), Background(), MakeMove(1, kMoveStageOldInstall)));
  ASSERT_FALSE(CompleteGameDeploymentMove(journal(), Background(), "op-1", 1, "volume:other"));
  EXPECT_EQ(MarkStagedInstallRestored(journal(), Background(), "op-1", 1, id), ErrStaleRevision);

  // The table holds only move 1 at this point, so the UPDATE needs no WHERE clause.
  Tamper("UPDATE game_deployment_moves SET target_identity = '" + id + "'");
  ASSERT_FALSE(RecordGameDeploymentMove(journal(), Background(), MakeMove(2, kMovePlacePayload)));
  EXPECT_EQ(MarkStagedInstallRestored(journal(), Background(), "op-1", 1, id), ErrStaleRevision);
  // An abandoned payload move no longer stands in the way, which leaves activation as the next
  // obstacle.
  ASSERT_FALSE(AbandonGameDeploymentMove(journal(), Background(), "op-1", 2));

  ASSERT_FALSE(MarkGameDeploymentActivated(journal(), Background(), "op-1", "/srv/inst/tmp/old"));
  EXPECT_EQ(MarkStagedInstallRestored(journal(), Background(), "op-1", 1, id), ErrStaleRevision);
  Tamper("UPDATE game_deployment_journal SET activated = 0");
  ASSERT_FALSE(MarkStagedInstallRestored(journal(), Background(), "op-1", 1, id));
  EXPECT_EQ(Moves()[0].State, "ABANDONED");
}

// A relative source path could not have been recorded, so it can only be found when the row is
// read back, and it must surface as corruption.
TEST_F(DeploymentMovesTest, CorruptRowFailsTheListing) {
  ASSERT_FALSE(RecordGameDeploymentMove(journal(), Background(), MakeMove(1, kMoveStageOldInstall)));
  Tamper("UPDATE game_deployment_moves SET source_path = 'relative'");
  auto moves = GameDeploymentMoves(journal(), Background(), "op-1");
  ASSERT_FALSE(moves);
  EXPECT_TRUE(Is(moves.error(), ErrJournalCorrupt));
}

}  // namespace
}  // namespace qb::gamehost::deployment
