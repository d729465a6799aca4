// The listing of revoked creations the control session still owes an
// answer for: the host's unacknowledged install commands whose creation
// was revoked, in sequence order.
#include <gtest/gtest.h>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/running/controlprocessor/control_processor.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/nodestate/journal/tombstones.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using fixtures::JournalFixture;
using fixtures::MakeCommand;
using fixtures::T0;

class PendingRevokedTest : public JournalFixture {};

TEST_F(PendingRevokedTest, ListsTheHostsUnacknowledgedRevokedCreationsInOrder) {
  for (auto [host, seq, id] : {std::tuple{"host-a", 1u, "install-1"}, std::tuple{"host-a", 2u, "install-2"},
                               std::tuple{"host-a", 3u, "install-3"}, std::tuple{"host-b", 1u, "install-b"}}) {
    ASSERT_TRUE(Accept(journal(), Background(), MakeCommand(CommandType::Install, host, seq, id)));
  }
  Tamper("INSERT INTO instance_creation_revocations VALUES('install-3', 1), ('install-1', 1), ('install-b', 1)");
  auto listed = PendingRevokedCreationCommands(journal(), Background(), "host-a");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Command.ID, "install-1");
  EXPECT_EQ((*listed)[1].Command.ID, "install-3");

  Tamper("UPDATE command_journal SET acknowledged_at = 5 WHERE command_id = 'install-1'");
  listed = PendingRevokedCreationCommands(journal(), Background(), "host-a");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Command.ID, "install-3");
  EXPECT_TRUE(Is(PendingRevokedCreationCommands(journal(), Background(), "").error(), ErrInvalidCommand));
}

// A revoked creation that nothing else will finish is ended "ACTION_FORBIDDEN"
// by the listing: one still running is left to its run, and one that reached
// a game deployment to the deployment pipeline. Its finish time is never
// before its last checkpoint.
TEST_F(PendingRevokedTest, ARevokedCreationThatNothingElseFinishesEndsForbidden) {
  Command idle = MakeCommand(CommandType::Install, "host-a", 1, "install-idle");
  Command running = MakeCommand(CommandType::Install, "host-a", 2, "install-running");
  Command deployed = MakeCommand(CommandType::Install, "host-a", 3, "install-deployed");
  for (const Command& c : {idle, running, deployed}) ASSERT_TRUE(Accept(journal(), Background(), c));
  Checkpoint late{.StageKey = "DOWNLOADING", .Progress = 30, .ReachedAt = T0() + std::chrono::hours(1)};
  late.StateSHA256[0] = 1;
  ASSERT_FALSE(SaveCheckpoint(journal(), Background(), idle.ID, late));
  auto run = TrackCreation(journal(), Background(), running);
  ASSERT_TRUE(run) << run.error().Message();
  Tamper("INSERT INTO game_deployment_journal(operation_id, instance_id, game_id, release_id, source_id, "
         "source_revision, platform_id, phase, created_at, updated_at) "
         "VALUES('install-deployed', 'inst-1', 'game', 'rel', 'src', 1, 'linux', 'ACQUIRING', 1, 1)");
  Tamper("INSERT INTO instance_creation_revocations VALUES('install-idle', 1), ('install-running', 1), "
         "('install-deployed', 1)");

  auto listed = PendingRevokedCreationCommands(journal(), Background(), "host-a");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 3u);
  ASSERT_TRUE((*listed)[0].Result);
  const CommandResult forbidden = *(*listed)[0].Result;
  EXPECT_EQ(forbidden.State, TerminalCanceled);
  ASSERT_TRUE(forbidden.Failure);
  EXPECT_EQ(forbidden.Failure->Code, "ACTION_FORBIDDEN");
  EXPECT_EQ(forbidden.Failure->Category, 2u) << "authorization";
  EXPECT_FALSE(forbidden.Failure->Retryable);
  EXPECT_EQ(forbidden.FinishedAt, T0() + std::chrono::hours(1)) << "not before its last checkpoint";
  auto stored = Record(journal(), Background(), idle.ID);
  ASSERT_TRUE(stored && stored->Result);
  EXPECT_EQ(*stored->Result, forbidden) << "the result listed is the one journaled";
  EXPECT_FALSE((*listed)[1].Result) << "its run ends it";
  EXPECT_FALSE((*listed)[2].Result) << "the deployment pipeline concludes it";

  // Once the run has ended, nothing else will: the next listing ends it.
  run->finish();
  listed = PendingRevokedCreationCommands(journal(), Background(), "host-a");
  ASSERT_TRUE(listed);
  ASSERT_TRUE((*listed)[1].Result);
  EXPECT_EQ((*listed)[1].Result->Failure->Code, "ACTION_FORBIDDEN");
  EXPECT_FALSE((*listed)[2].Result);
  EXPECT_EQ(*(*listed)[0].Result, forbidden) << "listed again, not completed again";
}

}  // namespace
}  // namespace qb::gamehost
