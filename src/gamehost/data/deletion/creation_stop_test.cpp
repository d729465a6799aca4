// A deletion that stops a creation: the fence cancels the running INSTALL
// at once, the deletion waits at its own turn until the creation's runs
// have ended, and the INSTALL ends "CREATION_STOP_REQUESTED".
#include "gamehost/data/deletion/creation_stop.h"

#include <gtest/gtest.h>

#include <thread>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/dispatch/guard.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/journal/tombstones.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::deletion {
namespace {

using fixtures::JournalFixture;
using fixtures::MakeCommand;
using fixtures::MakeCreationStopDeletion;
using fixtures::MakeDesired;

constexpr std::string_view kHost = "0190f5a2-4c1d-7b3e-8a9f-fedcba987654";
constexpr std::string_view kInstance = "0190f5a2-4c1d-7b3e-8a9f-0000000000aa";
// The deletion names its creation by this command ID and by kJob; the INSTALL found under the ID
// must also carry that job.
constexpr std::string_view kInstall = "0190f5a2-4c1d-7b3e-8a9f-2000000000aa";
constexpr std::string_view kJob = "0190f5a2-4c1d-7b3e-8a9f-3000000000aa";

// Each test starts with the INSTALL accepted but unfinished and with no run of it tracked; a test
// that needs a running creation starts one with TrackCreation.
class CreationStopTest : public JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    // The desired snapshot at revision 5 already has the instance deleted and fenced, which is the
    // state the deletion's own DesiredRevision of 5 refers to.
    DesiredSnapshot d = MakeDesired(std::string(kHost), 5);
    d.Instances.push_back({.InstanceID = std::string(kInstance), .Revision = 5, .State = DesiredDeleted,
                           .AdapterRevision = std::string(64, 'a'), .ConfigRevision = 1});
    d.Fences.push_back({.Kind = FenceInstanceDeletion, .ResourceKind = "INSTANCE",
                        .TargetID = std::string(kInstance), .Revision = 1, .Disposition = "DESTROY"});
    ASSERT_FALSE(SaveDesired(journal(), Background(), d));
    install_ = MakeCommand(CommandType::Install, std::string(kHost), 1, std::string(kInstall), std::string(kInstance));
    install_.JobID = std::string(kJob);
    ASSERT_TRUE(Accept(journal(), Background(), install_));
  }

  // Passing another job makes a deletion that names the right INSTALL but the wrong creation.
  Command deletion(std::string job = std::string(kJob)) {
    Command c = MakeCreationStopDeletion(std::string(kHost), 2, "0190f5a2-4c1d-7b3e-8a9f-100000000011",
                                         std::string(kInstance), std::string(kInstall), std::move(job));
    c.DesiredRevision = 5;
    return c;
  }

  Command install_;
};

TEST_F(CreationStopTest, TheFenceCancelsTheCreationAndTheDeletionWaitsForItsEnd) {
  // Tracking registers the run under the INSTALL's ID, which is how the preflight finds it to
  // cancel.
  auto run = TrackCreation(journal(), Background(), install_);
  ASSERT_TRUE(run) << run.error().Message();
  const Command d = deletion();
  ASSERT_FALSE(PreflightCreationStop(journal(), Background(), d));
  EXPECT_EQ(Cause(run->ctx), ErrCreationStopped) << "the running creation is cancelled at once";
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM instance_creation_stop_fences"), 1);
  ASSERT_FALSE(PreflightCreationStop(journal(), Background(), d)) << "a repeat changes nothing";
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM instance_creation_stop_fences"), 1);

  // Starts as an error, so the check after the join passes only if the call returned and overwrote
  // it.
  Error waited = Error::New("not returned");
  std::thread deleting([&] { waited = awaitCreationStopped(journal(), Background(), d); });
  // This may happen before or after the other thread begins to wait. Both orders must end well,
  // because a run that is already done does not block the wait.
  run->finish();  // the cancelled creation unwinds
  deleting.join();
  EXPECT_FALSE(waited) << waited.Message();
  auto record = Record(journal(), Background(), kInstall);
  ASSERT_TRUE(record && record->Result && record->Result->Failure);
  // The cancelled run stored no result itself; this one was written by the waiting deletion after
  // the run had ended.
  EXPECT_EQ(record->Result->State, 4u);
  EXPECT_EQ(record->Result->Failure->Code, "CREATION_STOP_REQUESTED");
  EXPECT_EQ(record->Result->Failure->Category, 3u);
  EXPECT_TRUE(Is(TrackCreation(journal(), Background(), install_).error(), ErrCreationStopped))
      << "a fenced creation never runs again";
}

TEST_F(CreationStopTest, AWaitEndsWithItsContextAndTheFenceStays) {
  auto run = TrackCreation(journal(), Background(), install_);
  ASSERT_TRUE(run);
  ASSERT_FALSE(PreflightCreationStop(journal(), Background(), deletion()));
  // The dispatch gives up while the creation still unwinds.
  auto [ctx, cancel] = WithCancel(Background());
  Error waited;
  // The thread works on its own copy of the context. Wherever the cancel reaches it, the run is
  // still unfinished, so the call has no way to succeed.
  std::thread deleting([&, c = ctx] { waited = awaitCreationStopped(journal(), c, deletion()); });
  cancel();
  deleting.join();
  EXPECT_TRUE(waited) << "ended by its context while the creation still runs";
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM instance_creation_stop_fences"), 1);
  auto record = Record(journal(), Background(), kInstall);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->Result) << "the INSTALL stays open until its runs ended";
  // Finished last, so that the creation counts as running through all the checks above.
  run->finish();
}

TEST_F(CreationStopTest, ADeletionNamingAnotherCreationLeavesNoFence) {
  // The job ends in bb where the accepted INSTALL has aa. That comparison comes before the
  // deletion is accepted, so neither table gets a row.
  EXPECT_TRUE(Is(PreflightCreationStop(journal(), Background(), deletion("0190f5a2-4c1d-7b3e-8a9f-3000000000bb")),
                 ErrInvalidCommand));
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM instance_creation_stop_fences"), 0);
  // Nor the deletion itself: no later dispatch finds it to refuse again.
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM command_journal WHERE command_type = 13"), 0);
  // The same for a deletion the guard refuses (its desired revision is gone).
  Command stale = deletion();
  // The stored desired snapshot is at 5, so a command built for 4 is turned down by the guard,
  // again before anything is stored.
  stale.DesiredRevision = 4;
  EXPECT_TRUE(isStableGuardDenial(PreflightCreationStop(journal(), Background(), stale)));
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM command_journal WHERE command_type = 13"), 0);
  // A StopInstance carries no creation stop, so the call returns at once, without the preflight
  // that would reject it as ErrInvalidCommand.
  Command plain = MakeCommand(CommandType::StopInstance, std::string(kHost), 3);
  EXPECT_FALSE(awaitCreationStopped(journal(), Background(), plain)) << "nothing to wait for";
}

}  // namespace
}  // namespace qb::gamehost::deletion
