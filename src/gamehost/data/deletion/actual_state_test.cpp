/*
 * Checks what a finished DELETE_INSTANCE does to the stored actual snapshot, on a journal the
 * fixture opens. The first tests store desired and actual snapshots and inspect what
 * nextDeletionActual builds from them. The reconcile tests journal a direct deletion, end it as
 * INCOMPLETE without touching the actual state, and then let ReconcileCompletedDeletionActual work
 * on what is stored. The last of them has a second database connection write a newer snapshot
 * while the reconcile waits for the lock.
 */
#include "gamehost/data/deletion/actual_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/dispatch/guard.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/atomic_writes.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::deletion {
namespace {

using fixtures::Failed;
using fixtures::JournalFixture;
using fixtures::MakeActual;
using fixtures::MakeCommand;
using fixtures::MakeDesired;
using fixtures::OpenTestJournal;
using fixtures::RaceBehindHeldWriteLock;
using fixtures::T0;
using namespace std::chrono_literals;

// The ASSERT macros in these helpers only leave the helper itself. A caller that must not go on
// after a failure wraps the call in ASSERT_NO_FATAL_FAILURE, as the tests do with
// completeIncomplete.
class DeletionActualTest : public JournalFixture {
 protected:
  // Sets the two revisions the result depends on: DesiredRevision is the least revision the new
  // snapshot may have, FenceRevision the least its deletion fence may have.
  Command deletion(std::uint64_t desired, std::uint64_t fence) {
    Command c = MakeCommand(CommandType::DeleteInstance, "host-a", 1, "cmd-del", "inst-1");
    c.DesiredRevision = desired;
    c.FenceRevision = fence;
    return c;
  }
  void saveDesired(std::uint64_t revision) { ASSERT_FALSE(SaveDesired(journal(), Background(), MakeDesired("host-a", revision))); }
  void saveActual(const ActualSnapshot& a) { ASSERT_FALSE(SaveActual(journal(), Background(), a)); }
  // inst-0 is in every snapshot built here, so a test can tell removing inst-1 from emptying the
  // list. With listed false the deletion target is already gone; without a fence none is added.
  ActualSnapshot actualWith(std::uint64_t revision, bool listed, std::optional<std::uint64_t> fence) {
    ActualSnapshot a = MakeActual("host-a", revision);
    a.Instances.push_back({.InstanceID = "inst-0", .Revision = 1, .State = ActualStopped});
    if (listed) a.Instances.push_back({.InstanceID = "inst-1", .Revision = 1, .State = ActualStopped});
    if (fence) {
      a.AppliedFences.push_back(
          {.Kind = FenceInstanceDeletion, .ResourceKind = "INSTANCE", .TargetID = "inst-1", .Revision = *fence});
    }
    return a;
  }

  // A direct DELETE_INSTANCE (scope 2) of instance on host.
  static Command directDeletion(const std::string& host, const std::string& instance, std::uint64_t sequence,
                                std::string id, std::uint64_t desired) {
    Command c = MakeCommand(CommandType::DeleteInstance, host, sequence, std::move(id), instance);
    c.DesiredRevision = desired;
    // Instance, host and deletion revision repeat the values of the command and its payload, so
    // that intent and command describe the same deletion. Backups and retained datasets are given
    // as explicit empty lists.
    InstanceDeletionIntent intent{.DeletionScope = 2, .InstanceID = instance, .HostID = host,
                                  .OwnerID = "0190f5a2-4c1d-7b3e-8a9f-000000000001", .DeletionRevision = 1,
                                  .DeleteConfig = true, .DeleteLiveSave = true,
                                  .BackupIDs = std::vector<std::string>{},
                                  .RetainedDatasetIDs = std::vector<std::string>{}};
    c.Payload = DeleteResourcePayload{.ResourceKind = "INSTANCE", .Disposition = "DESTROY", .DeletionRevision = 1,
                                      .InstanceDeletionIntent = intent};
    return c;
  }

  // Journals d and completes it as a direct deletion that ended INCOMPLETE,
  // a terminal the reconcile acts on; the actual snapshot is left as it is.
  void completeIncomplete(const Command& d) {
    // The command has to be in the journal before it can be given a result. The row inserted next
    // names the same root, /srv/x, that the outcome below reports as its ManualCleanupPath.
    ASSERT_TRUE(Accept(journal(), Background(), d));
    ASSERT_FALSE(journal().With(Background(), [&](RuntimeStatement& db) {
      return db.Exec("INSERT INTO instance_direct_deletions(command_id,root,attempt) VALUES(?,'/srv/x',1)", d.ID);
    }));
    CommandResult incomplete = Failed(T0() + 1s, "INSTANCE_FILES_CLEANUP_INCOMPLETE");
    // Identifiers and the intent's hash are taken from d rather than written out, so the result
    // fits whichever deletion the caller passes in.
    incomplete.InstanceDeletionResult = InstanceDeletionResult{
        .DirectOutcome = deletionwire::DirectOutcome{.Version = 1, .CleanupState = "INCOMPLETE",
                                                     .ManualCleanupPath = "/srv/x", .ReasonCode = "FILE_IN_USE"},
        .InstanceID = d.TargetID,
        .HostID = d.HostID,
        .DeletionRevision = 1,
        .IntentSHA256 = *std::get<DeleteResourcePayload>(*d.Payload).InstanceDeletionIntent->SHA256(),
        .RetainedManifest = RetainedManifest{}};
    // The nullptr means that no actual-state update goes with the terminal result. That leaves the
    // gap between result and snapshot which the reconcile has to close.
    Error stored = CompleteWithState(journal(), Background(), d.ID, nullptr, incomplete);
    ASSERT_FALSE(stored) << stored.Message();
  }
};

TEST_F(DeletionActualTest, WithoutAnActualSnapshotTheNewOneHoldsOnlyTheFence) {
  saveDesired(3);
  // With no actual revision to count up from, the result takes the command's desired revision, 3,
  // and the fence takes the command's fence revision, 2.
  auto next = nextDeletionActual(journal(), Background(), deletion(3, 2));
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->HostID, "host-a");
  EXPECT_EQ(next->Revision, 3u);
  EXPECT_EQ(next->CredentialEpoch, 1u);
  EXPECT_TRUE(next->Instances.empty());
  ASSERT_EQ(next->AppliedFences.size(), 1u);
  EXPECT_EQ(next->AppliedFences[0],
            (AppliedFence{.Kind = FenceInstanceDeletion, .ResourceKind = "INSTANCE", .TargetID = "inst-1", .Revision = 2}));
}

TEST_F(DeletionActualTest, RevisionsAndFencesFollowTheTable) {
  // The rows follow one rule: the new revision is the larger of actual + 1 and command_desired,
  // and it may not pass host_desired. Actual 3 with command 5 gives 5; actual 7 gives 8; actual 7
  // under a host_desired of 7 would need 8 and is refused. When the instance is gone and the fence
  // is high enough, the revision stays at 7. The fence ends as the larger of the stored and the
  // commanded one, so 1 and 4 give 4, while 6 and 4 keep 6.
  struct Case {
    const char* name;
    std::uint64_t host_desired, actual, command_desired;
    bool listed;
    std::optional<std::uint64_t> fence;
    std::uint64_t command_fence;
    std::optional<std::uint64_t> revision;  // none: ErrStaleRevision
    std::uint64_t fence_after;
  } cases[] = {
      {"below the command's revision", 9, 3, 5, true, std::nullopt, 1, 5, 1},
      {"past the command's revision", 9, 7, 5, true, std::nullopt, 1, 8, 1},
      {"already at the desired snapshot", 7, 7, 5, true, std::nullopt, 1, std::nullopt, 0},
      {"a lower fence is raised in place", 9, 7, 5, true, 1, 4, 8, 4},
      {"applied but still listed", 9, 7, 5, true, 4, 4, 8, 4},
      {"already done", 9, 7, 5, false, 6, 4, 7, 6},
  };
  std::uint64_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh journal per case: snapshot revisions never go back.
    TearDown();
    // The journal object goes before its directory does, so that no open database is left behind
    // on removed files. GoogleTest calls TearDown once more after the test body, so the fixture's
    // TearDown has to bear being repeated.
    journal_.reset();
    std::filesystem::remove_all(dir_.path() / "state");
    journal_ = OpenTestJournal(dir_, &clock_);
    ASSERT_TRUE(journal_);
    saveDesired(c.host_desired);
    saveActual(actualWith(c.actual, c.listed, c.fence));
    auto next = nextDeletionActual(journal(), Background(), deletion(c.command_desired, c.command_fence));
    // The refused row has no snapshot to look at, so its fence_after of 0 is never compared.
    if (!c.revision) {
      EXPECT_TRUE(Is(next.error(), ErrStaleRevision)) << next.error().Message();
      continue;
    }
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(next->Revision, *c.revision);
    // Two instances were stored where listed is true and one where it is false; either way just
    // inst-0 may remain.
    ASSERT_EQ(next->Instances.size(), 1u);
    EXPECT_EQ(next->Instances[0].InstanceID, "inst-0") << "other instances keep their place";
    ASSERT_EQ(next->AppliedFences.size(), 1u) << "never a second fence";
    EXPECT_EQ(next->AppliedFences[0].Revision, c.fence_after);
    ++stored;
  }
  // Five of the six rows expect a snapshot; only "already at the desired snapshot" leaves the loop
  // body early.
  EXPECT_EQ(stored, 5u);
}

TEST_F(DeletionActualTest, ADesiredSnapshotOlderThanTheCommandIsRefused) {
  // No actual snapshot is stored here, so the refusal rests on the desired revision alone: 2 is
  // below the command's 3.
  saveDesired(2);
  EXPECT_TRUE(Is(nextDeletionActual(journal(), Background(), deletion(3, 1)).error(), ErrDesiredRevision));
}

TEST_F(DeletionActualTest, ReconcileActsOnlyOnFinishedDeletionsAndOnlyOnce) {
  const std::string host = "0190f5a2-4c1d-7b3e-8a9f-fedcba987654";
  const std::string instance = "0190f5a2-4c1d-7b3e-8a9f-0000000000aa";
  // Desired 5 over actual 4 leaves room for exactly one step, to revision 5, which is also what
  // the commands ask for.
  ASSERT_FALSE(SaveDesired(journal(), Background(), MakeDesired(host, 5)));
  ActualSnapshot actual = MakeActual(host, 4);
  actual.Instances.push_back({.InstanceID = "inst-0", .Revision = 1, .State = ActualStopped});
  actual.Instances.push_back({.InstanceID = instance, .Revision = 1, .State = ActualStopped});
  saveActual(actual);
  ASSERT_FALSE(journal().With(Background(), [&](RuntimeStatement& db) -> Error {
    // Both projection tables start with one row for the deleted instance and one for inst-0. A
    // count falling from 2 to 1 therefore shows that the delete was limited to one instance.
    QB_CHECK(db.Exec("INSERT INTO actual_wire_observations VALUES(?, 1, 1), ('inst-0', 1, 1)", instance));
    return db.Exec("INSERT INTO instance_save_measurements VALUES(?,?,10,1), ('inst-0',?,10,1)", instance, host, host);
  }));
  auto count = [&](const char* table) {
    return Scalar<std::int64_t>(std::string("SELECT count(*) FROM ") + table);
  };
  auto command = [&](std::uint64_t sequence, std::string id) {
    return directDeletion(host, instance, sequence, std::move(id), 5);
  };

  // A deletion that failed without a direct outcome: nothing.
  Command refused = command(1, "cmd-refused");
  ASSERT_TRUE(Accept(journal(), Background(), refused));
  ASSERT_FALSE(CompleteWithState(journal(), Background(), refused.ID, nullptr, Failed(T0() + 1s, "CAPABILITY_UNAVAILABLE")));
  // Passing over a command is a success, not an error, so the untouched row count is what proves
  // that nothing was applied.
  EXPECT_FALSE(ReconcileCompletedDeletionActual(journal(), Background(), refused.ID));
  EXPECT_EQ(count("actual_wire_observations"), 2);

  // A direct deletion that ended INCOMPLETE still ends the instance.
  Command d = command(2, "cmd-direct");
  ASSERT_NO_FATAL_FAILURE(completeIncomplete(d));
  ASSERT_FALSE(ReconcileCompletedDeletionActual(journal(), Background(), d.ID));
  auto snapshots = CurrentSnapshots(journal(), Background(), host);
  // The second member of the pair is the actual snapshot; it must exist before the checks below
  // dereference it.
  ASSERT_TRUE(snapshots && snapshots->second);
  EXPECT_EQ(snapshots->second->Revision, 5u);
  EXPECT_EQ(snapshots->second->Instances.size(), 1u);
  EXPECT_EQ(count("actual_wire_observations"), 1);
  EXPECT_EQ(count("instance_save_measurements"), 1);
  // Again: identical bytes at the same revision, nothing more deleted.
  ASSERT_FALSE(ReconcileCompletedDeletionActual(journal(), Background(), d.ID));
  // The instance is gone and the fence applied, so the revision is kept. Counting up again would
  // need 6, beyond the desired 5, and the repeat would be refused as stale.
  EXPECT_EQ(CurrentSnapshots(journal(), Background(), host)->second->Revision, 5u);
  EXPECT_EQ(count("instance_save_measurements"), 1);
}

// The control loop reconciles a finished deletion while the command worker
// completes the host's next deletion. The reconcile's transaction waits for
// the journal file's write lock, which a second connection holds while it
// stores the next deletion's snapshot, as that completion does; the lock is
// let go only once the reconcile is waiting for it. The reconcile must then
// build on the newer snapshot, not store the one it started from.
TEST_F(DeletionActualTest, AReconcileOvertakenByAnotherDeletionBuildsOnItsSnapshot) {
  const std::string host = "0190f5a2-4c1d-7b3e-8a9f-fedcba987654";
  const std::string first = "0190f5a2-4c1d-7b3e-8a9f-0000000000c1";
  const std::string second = "0190f5a2-4c1d-7b3e-8a9f-0000000000c2";
  // Desired 3 gives both deletions their step: the actual snapshot goes from 1 to 2 for the first
  // and from 2 to 3 for the second.
  ASSERT_FALSE(SaveDesired(journal(), Background(), MakeDesired(host, 3)));
  // The first deletion is finished and applied at revision 2.
  const Command done = directDeletion(host, first, 1, "cmd-first", 2);
  ActualSnapshot applied = MakeActual(host, 1);
  applied.Instances.push_back({.InstanceID = second, .Revision = 1, .State = ActualStopped});
  applied.Instances.push_back({.InstanceID = first, .Revision = 1, .State = ActualStopped});
  saveActual(applied);
  // The first deletion is applied by hand before its result is stored, so the reconcile later
  // finds a finished deletion whose effect is already in the snapshot.
  applied = *nextDeletionActual(journal(), Background(), done);
  ASSERT_EQ(applied.Revision, 2u);
  saveActual(applied);
  ASSERT_NO_FATAL_FAILURE(completeIncomplete(done));
  // What the second deletion's completion stores: revision 3.
  const ActualSnapshot newer = *nextDeletionActual(journal(), Background(), directDeletion(host, second, 2, "cmd-second", 3));
  ASSERT_EQ(newer.Revision, 3u);
  // Kept as bytes, because the final comparison must notice any change to the stored document and
  // not just a different revision.
  const std::string document = *MarshalActualSnapshot(newer);

  Error reconciled;
  // The first callback writes through the second connection while that one holds the lock; the
  // other runs the reconcile that has to wait for it. The reconcile's error is kept in a variable
  // outside and checked after the race is over.
  ASSERT_NO_FATAL_FAILURE(RaceBehindHeldWriteLock(
      journal(), dir_,
      [&](sqlite::Connection& other) { return saveSnapshotWithStatement(other, host, newer.Revision, document, false, 1); },
      [&] { reconciled = ReconcileCompletedDeletionActual(journal(), Background(), done.ID); }));
  EXPECT_FALSE(reconciled) << reconciled.Message();

  auto now = CurrentSnapshots(journal(), Background(), host);
  ASSERT_TRUE(now && now->second);
  // Revision 3 already lacks the first instance and carries its fence, so the reconcile has
  // nothing to add. Revision 2 here would mean that it had stored what it read before the wait.
  EXPECT_EQ(now->second->Revision, 3u);
  EXPECT_EQ(*MarshalActualSnapshot(*now->second), document) << "the newer snapshot stays as it was stored";
}

}  // namespace
}  // namespace qb::gamehost::deletion
