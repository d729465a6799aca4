/*
 * Drives the executor against the fixture's journal, with a clock set by hand and doubles for the
 * locker, the player counter, the guard and the work. The doubles count calls and return what a
 * test puts in their fields, so a test sets the clock and the fields, calls the executor, and then
 * compares the stored record and the counters. An Error converts to true when there is one, which
 * is why success is asserted with ASSERT_FALSE on an Error and with ASSERT_TRUE on a Result.
 */
#include "gamehost/data/maintenance/executor.h"

#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/journal/data_references.h"
#include "gamehost/data/maintenance/maintenance_test_util.h"

namespace qb::gamehost::maintenance {
namespace {

using fixtures::T0;
using testutil::MaintenanceFixture;
using testutil::MakeOccurrence;
using namespace std::chrono_literals;

// Real leases of the journal; busy on request.
class Locker final : public MutationLocker {
 public:
  explicit Locker(gamehost::Journal& j) : journal_(j) {}
  Result<std::unique_ptr<MutationLease>> TryAcquire(const Context& ctx, std::string_view instance,
                                                    std::string_view owner) override {
    // Noted before the busy check, so refused attempts are listed too and an empty list proves
    // that the lease was not asked for.
    owners.emplace_back(owner);
    if (busy) return Fail(Errorf("%w: migration", ErrInstanceBusy));
    return AcquireMutation(journal_, ctx, instance, "OCCURRENCE");
  }
  gamehost::Journal& journal_;
  bool busy = false;
  std::vector<std::string> owners;
};

class Players final : public PlayerCounter {
 public:
  Result<PlayerCount> CountPlayers(const Context&, std::string_view) override {
    // Counted before a possible failure, so calls tells how often the executor asked, not how
    // often it got an answer.
    ++calls;
    if (fail) return Fail(Error::New("query failed"));
    return count;
  }
  // A known empty server by default, which lets work that requires no players run.
  PlayerCount count{0, true};
  bool fail = false;
  int calls = 0;
};

class Guard final : public ConfirmationGuard {
 public:
  // An empty refusal lets the confirmed occurrence run.
  Error RevalidateOccurrence(const Context&, const Occurrence&) override { return refusal; }
  Error refusal;
};

class FakeWork final : public Work {
 public:
  Error Preflight(const Context&) override { return preflight; }
  // The order matters: the checkpoint is saved before cancel is called, because SaveCheckpoint
  // refuses an ended context, and the failure comes last, so that a test can fail the work after
  // it has made progress.
  Result<std::string> Execute(const Context& ctx, std::string_view checkpoint, CheckpointWriter& w) override {
    ++runs;
    seen_checkpoint = std::string(checkpoint);
    // Asks about inst-1 only, so the answer is of use just for tests that run on that instance.
    lease_carried = MutationContextActive(*journal, ctx, "inst-1");
    if (!intermediate.empty()) QB_CHECK(w.SaveCheckpoint(ctx, intermediate));
    if (cancel) cancel();
    if (fail) return Fail(fail);
    return final_checkpoint;
  }
  // Must be set before Execute dereferences it; SetUp does so.
  gamehost::Journal* journal = nullptr;
  Error preflight;
  Error fail;
  std::string intermediate;
  std::string final_checkpoint = "BACKUP_READY";
  std::function<void()> cancel;
  int runs = 0;
  std::string seen_checkpoint;
  bool lease_carried = false;
};

class ExecutorTest : public MaintenanceFixture {
 protected:
  void SetUp() override {
    // The base comes first, since the locker and the executor are built on the journal it
    // provides.
    MaintenanceFixture::SetUp();
    locker_ = std::make_unique<Locker>(*shared_);
    auto e = OccurrenceExecutor::New(journal_, locker_.get(), &players_, &guard_, nullptr, &clock_, log::Logger());
    ASSERT_TRUE(e) << e.error().Message();
    executor_ = std::move(*e);
    work_.journal = shared_.get();
  }
  // Reads the journal afresh, so a test checks what was written and not just what was returned. A
  // missing record fails the test but still yields an empty record to compare.
  OccurrenceRecord stored(std::string_view id) {
    auto got = journal_.GetOccurrence(Background(), id);
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : OccurrenceRecord{};
  }
  WorkFactory factory() {
    return [this](const Occurrence& o) -> std::unique_ptr<Work> {
      // Any other action has no work, which is how a test reaches the
      // ACTION_COMPOSITION_UNAVAILABLE path.
      if (o.ActionKey != "CREATE_BACKUP") return nullptr;
      return std::make_unique<ForwardingWork>(work_);
    };
  }
  // RunDue owns and destroys the work it gets for each occurrence. This thin wrapper can go while
  // work_ keeps its counters for the assertions.
  class ForwardingWork final : public Work {
   public:
    explicit ForwardingWork(FakeWork& w) : w_(w) {}
    Error Preflight(const Context& c) override { return w_.Preflight(c); }
    Result<std::string> Execute(const Context& c, std::string_view cp, CheckpointWriter& wr) override {
      return w_.Execute(c, cp, wr);
    }
    FakeWork& w_;
  };

  std::unique_ptr<Locker> locker_;
  Players players_;
  Guard guard_;
  FakeWork work_;
  std::unique_ptr<OccurrenceExecutor> executor_;
};

TEST_F(ExecutorTest, NewNamesWhatIsMissing) {
  const char* const missing =
      "game host occurrence executor requires journal, locker, player counter, confirmation guard, and clock";
  EXPECT_EQ(
      OccurrenceExecutor::New(journal_, nullptr, &players_, &guard_, nullptr, &clock_, log::Logger()).error().Message(),
      missing);
  // No silent fall back to the wall clock: a time it judges by is the
  // clock it is handed.
  EXPECT_EQ(OccurrenceExecutor::New(journal_, locker_.get(), &players_, &guard_, nullptr, nullptr, log::Logger())
                .error()
                .Message(),
            missing);
  // With everything required in place, an empty gate and a discarding logger are accepted.
  EXPECT_TRUE(OccurrenceExecutor::New(journal_, locker_.get(), &players_, &guard_, nullptr, &clock_, log::Logger()));
}

TEST_F(ExecutorTest, DeliveryAcceptsSevenDaysAheadAndNoMore) {
  Occurrence edge = MakeOccurrence("occ-edge");
  // The fixture's clock stands at T0, so this is the last instant inside the window; one
  // nanosecond later is refused below.
  edge.ScheduledAt = T0() + 168h;
  edge.StartDeadline = edge.ScheduledAt + 1h;
  ASSERT_TRUE(executor_->Deliver(Background(), edge));
  Occurrence beyond = MakeOccurrence("occ-beyond");
  beyond.ScheduledAt = T0() + 168h + 1ns;
  beyond.StartDeadline = beyond.ScheduledAt;
  auto refused = executor_->Deliver(Background(), beyond);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "game host maintenance occurrence is invalid: occurrence is outside the delivered seven-day window");

  // Again: the stored record; the same ID with a flag changed: a conflict.
  auto again = executor_->Deliver(Background(), edge);
  ASSERT_TRUE(again);
  // Still the first revision: the second delivery returned the record without writing it.
  EXPECT_EQ(again->Revision, 1u);
  edge.Destructive = true;
  auto changed = executor_->Deliver(Background(), edge);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(Is(changed.error(), ErrExecutionRecovery));
}

TEST_F(ExecutorTest, DueAtScheduledTimeAndMissedOnlyAfterTheDeadline) {
  Occurrence o = MakeOccurrence("occ-1");
  ASSERT_TRUE(executor_->Deliver(Background(), o));
  // One nanosecond early the pass leaves the occurrence alone; at the scheduled time itself it
  // runs.
  clock_.Set(o.ScheduledAt - 1ns);
  ASSERT_FALSE(executor_->RunDue(Background(), factory()));
  EXPECT_EQ(work_.runs, 0);
  clock_.Set(o.ScheduledAt);
  ASSERT_FALSE(executor_->RunDue(Background(), factory()));
  EXPECT_EQ(work_.runs, 1);
  OccurrenceRecord r = stored("occ-1");
  EXPECT_EQ(r.State, "SUCCEEDED");
  EXPECT_EQ(r.Checkpoint, "BACKUP_READY");
  EXPECT_TRUE(r.StartedAt && r.FinishedAt);
  EXPECT_TRUE(work_.lease_carried);
  // A single entry: the early pass did not even ask for the lease.
  EXPECT_EQ(locker_->owners, std::vector<std::string>{"OCCURRENCE:occ-1"});

  Occurrence late = MakeOccurrence("occ-2");
  late.ScheduledAt = T0() - 2h;
  late.StartDeadline = T0() - 1h;
  ASSERT_TRUE(executor_->Deliver(Background(), late));  // stored although past
  // At the deadline itself the occurrence can still start; it is missed from the next nanosecond
  // on.
  clock_.Set(late.StartDeadline);
  EXPECT_TRUE(executor_->MarkMissed(Background()).first.empty());
  clock_.Set(late.StartDeadline + 1ns);
  auto [missed, err] = executor_->MarkMissed(Background());
  ASSERT_FALSE(err);
  EXPECT_EQ(missed, std::vector<std::string>{"occ-2"});
  EXPECT_EQ(stored("occ-2").FailureCode, "OCCURRENCE_START_DEADLINE_MISSED");
}

TEST_F(ExecutorTest, RevocationTouchesOnlyDeliveredOccurrencesUpToItsRevision) {
  // The occurrence "run" has revision 2, which the revocation up to 3 would cover. Only its
  // RUNNING state, set below, protects it.
  for (auto [id, revision] : {std::pair{"r1", 1}, std::pair{"r3", 3}, std::pair{"r4", 4}, std::pair{"run", 2}}) {
    Occurrence o = MakeOccurrence(id);
    o.ScheduleRevision = revision;
    ASSERT_TRUE(executor_->Deliver(Background(), o));
  }
  OccurrenceRecord running = stored("run");
  running.State = "RUNNING";
  running.StartedAt = T0();
  ASSERT_FALSE(journal_.PutOccurrence(Background(), &running));
  auto [revoked, err] = executor_->RevokeSchedule(Background(), "sched-1", 3);
  ASSERT_FALSE(err);
  EXPECT_EQ(revoked, (std::vector<std::string>{"r1", "r3"}));
  EXPECT_EQ(stored("r4").State, "DELIVERED");
  EXPECT_EQ(stored("run").State, "RUNNING");
  // A revocation is not a failure, so no code is stored.
  EXPECT_EQ(stored("r1").FailureCode, "");
  // Revision 0 is refused as invalid, not taken to mean that nothing matches.
  EXPECT_EQ(executor_->RevokeSchedule(Background(), "sched-1", 0).second, ErrInvalidOccurrence);
}

TEST_F(ExecutorTest, AnActionWithoutWorkFailsWithBothTimes) {
  // The factory gives no work for this action, so the pass itself must record the start and the
  // failure.
  Occurrence o = MakeOccurrence("occ-1", "inst-1", "UPDATE_GAME");
  ASSERT_TRUE(executor_->Deliver(Background(), o));
  clock_.Set(o.ScheduledAt);
  // The failure belongs to the occurrence and does not make the pass report an error.
  ASSERT_FALSE(executor_->RunDue(Background(), factory()));
  OccurrenceRecord r = stored("occ-1");
  EXPECT_EQ(r.State, "FAILED");
  EXPECT_EQ(r.FailureCode, "ACTION_COMPOSITION_UNAVAILABLE");
  EXPECT_TRUE(r.StartedAt && r.FinishedAt);
}

TEST_F(ExecutorTest, PlayerPolicyRunsOnlyOnAKnownEmptyServer) {
  struct Case {
    PlayerCount count;
    bool fail;
    std::string want;
  } cases[] = {
      {{0, true}, false, "SUCCEEDED"},
      {{2, true}, false, "AWAITING_CONFIRMATION"},
      {{0, false}, false, "AWAITING_CONFIRMATION"},
      {{0, true}, true, "AWAITING_CONFIRMATION"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own instance; on a shared one, a case left waiting would make the next one
    // merge into it.
    Occurrence o = MakeOccurrence("occ-" + std::to_string(n), "inst-" + std::to_string(n));
    ++n;
    o.RequiresEmptyPlayers = true;
    players_.count = c.count;
    players_.fail = c.fail;
    clock_.Set(o.ScheduledAt);
    auto run = executor_->Run(Background(), o, &work_);
    ASSERT_FALSE(run.Err) << run.Err.Message();
    ASSERT_TRUE(run.Record);
    EXPECT_EQ(run.Record->State, c.want);
    // A failed query is stored as 0 and not known, although the double holds a known count.
    EXPECT_EQ(run.Record->PlayerCount, c.fail ? 0 : c.count.Count);
    EXPECT_EQ(run.Record->PlayerCountKnown, !c.fail && c.count.Known);
    EXPECT_EQ(stored(o.OccurrenceID), *run.Record);
  }
}

TEST_F(ExecutorTest, ConfirmationRunsTheWaitingOccurrenceAndItsMergedTwin) {
  Occurrence first = MakeOccurrence("occ-a");
  first.RequiresEmptyPlayers = true;
  players_.count = {3, true};
  clock_.Set(first.ScheduledAt);
  // Three players on a server that must be empty: the occurrence starts, is counted and then
  // waits, without its work being executed.
  ASSERT_EQ(executor_->Run(Background(), first, &work_).Record->State, "AWAITING_CONFIRMATION");
  const auto started = stored("occ-a").StartedAt;

  // Same action on the same instance: merged, carrying the first start.
  Occurrence twin = MakeOccurrence("occ-b");
  auto merged = executor_->Run(Background(), twin, &work_);
  ASSERT_FALSE(merged.Err);
  EXPECT_EQ(merged.Record->State, "AWAITING_CONFIRMATION");
  EXPECT_EQ(merged.Record->MergedIntoOccurrenceID, "occ-a");
  EXPECT_EQ(merged.Record->StartedAt, started);
  // A different destructive action there is blocked; on another instance it runs.
  Occurrence other = MakeOccurrence("occ-c", "inst-1", "RESTART_INSTANCE");
  other.Destructive = true;
  auto blocked = executor_->Run(Background(), other, &work_);
  // Blocking is reported as an error and recorded as a final state, so both are checked.
  EXPECT_EQ(blocked.Err, ErrActionBlocked);
  EXPECT_EQ(blocked.Record->State, "SKIPPED_BLOCKED");
  EXPECT_EQ(blocked.Record->FailureCode, "SKIPPED_BLOCKED");
  Occurrence elsewhere = MakeOccurrence("occ-d", "inst-2", "RESTART_INSTANCE");
  elsewhere.Destructive = true;
  EXPECT_EQ(executor_->Run(Background(), elsewhere, &work_).Record->State, "SUCCEEDED");
  // The one run is that of occ-d. The waiting, the merged and the blocked occurrence did not reach
  // Execute.
  EXPECT_EQ(work_.runs, 1);

  // The waiting ones are never run by a pass.
  ASSERT_FALSE(executor_->RunDue(Background(), factory()));
  EXPECT_EQ(work_.runs, 1);

  // A guard refusal leaves it waiting.
  guard_.refusal = Error::New("desired state moved on");
  auto refused = executor_->Confirm(Background(), "occ-a", &work_);
  EXPECT_TRUE(Is(refused.Err, ErrConfirmationRejected));
  EXPECT_EQ(stored("occ-a").State, "AWAITING_CONFIRMATION");
  guard_.refusal = {};

  auto resolved = executor_->Resolve(Background(), "occ-b");
  ASSERT_TRUE(resolved);
  // Resolve leads from the merged occurrence to the one that waits, and that is the identifier to
  // confirm.
  EXPECT_EQ(resolved->OccurrenceID, "occ-a");
  auto confirmed = executor_->Confirm(Background(), resolved->OccurrenceID, &work_);
  ASSERT_FALSE(confirmed.Err) << confirmed.Err.Message();
  EXPECT_EQ(confirmed.Record->State, "SUCCEEDED");
  // Three players are still on the server: after a confirmation they are recorded but no longer
  // prevent the run.
  EXPECT_EQ(confirmed.Record->PlayerCount, 3);
  EXPECT_EQ(work_.runs, 2);
  // Confirming the twin now leads to the finished target, running nothing.
  auto twin_confirmed = executor_->Confirm(Background(), "occ-b", &work_);
  ASSERT_FALSE(twin_confirmed.Err);
  EXPECT_EQ(twin_confirmed.Record->Occurrence.OccurrenceID, "occ-a");
  EXPECT_EQ(work_.runs, 2);
  // The twin's own record still says it is waiting; its finished target decides.
  EXPECT_EQ(executor_->Resolve(Background(), "occ-b").error(), ErrOccurrenceTerminal);
  EXPECT_EQ(executor_->Confirm(Background(), "occ-a", &work_).Err, ErrOccurrenceTerminal);
  ASSERT_TRUE(executor_->Deliver(Background(), MakeOccurrence("occ-e")));
  // An occurrence that is only delivered cannot be confirmed; it must be waiting.
  EXPECT_EQ(executor_->Confirm(Background(), "occ-e", &work_).Err, ErrOccurrenceTerminal);
}

TEST_F(ExecutorTest, RecoveryLeavesTheRunToBeResumedWithItsCheckpoint) {
  Occurrence o = MakeOccurrence("occ-1");
  o.RequiresEmptyPlayers = true;
  ASSERT_TRUE(executor_->Deliver(Background(), o));
  clock_.Set(o.ScheduledAt);
  // The work saves a checkpoint and then asks for recovery, as a run would that stopped half way.
  work_.intermediate = "BACKUP_PREPARED";
  work_.fail = Errorf("%w: runtime state", ErrWorkRecoveryRequired);
  // A request for recovery does not fail the pass; the occurrence stays RUNNING for the next one.
  ASSERT_FALSE(executor_->RunDue(Background(), factory()));
  OccurrenceRecord r = stored("occ-1");
  EXPECT_EQ(r.State, "RUNNING");
  EXPECT_EQ(r.Checkpoint, "BACKUP_PREPARED");
  EXPECT_EQ(players_.calls, 1);

  work_.fail = {};
  work_.intermediate.clear();
  players_.count = {5, true};  // would hold a fresh run; a resumed one is not counted again
  ASSERT_FALSE(executor_->RunDue(Background(), factory()));
  // The second run begins with the checkpoint the first one saved, not with an empty one.
  EXPECT_EQ(work_.seen_checkpoint, "BACKUP_PREPARED");
  EXPECT_EQ(players_.calls, 1);
  EXPECT_EQ(stored("occ-1").State, "SUCCEEDED");
}

TEST_F(ExecutorTest, FailuresAreRecordedWithTheirCodes) {
  Occurrence o = MakeOccurrence("occ-1");
  clock_.Set(o.ScheduledAt);
  work_.preflight = Error::New("no save action");
  // Nothing was delivered beforehand: Run stores the occurrence itself.
  auto pre = executor_->Run(Background(), o, &work_);
  EXPECT_EQ(pre.Record->State, "FAILED");
  EXPECT_EQ(pre.Record->FailureCode, "MAINTENANCE_EXECUTION_FAILED");
  work_.preflight = {};

  // Cancelled mid-work: still recorded although the context has ended.
  auto [ctx, cancel] = WithCancel(Background());
  // The work ends its own context while it runs, so the final write happens after the
  // cancellation.
  work_.cancel = cancel;
  work_.fail = ErrCanceled;
  // On the same instance as occ-1, which has ended and so is no conflict.
  auto canceled = executor_->Run(ctx, MakeOccurrence("occ-2"), &work_);
  EXPECT_TRUE(Is(canceled.Err, ErrCanceled));
  EXPECT_EQ(stored("occ-2").State, "FAILED");
  EXPECT_EQ(stored("occ-2").FailureCode, "OPERATION_CANCELED");

  EXPECT_EQ(maintenanceFailureCode(ErrModManagerOwnershipMismatch), "MOD_MANAGER_OWNERSHIP_MISMATCH");
  EXPECT_EQ(maintenanceFailureCode(ErrDeadlineExceeded), "OPERATION_TIMEOUT");
  // The code is found through the wrapping as well.
  EXPECT_EQ(maintenanceFailureCode(Errorf("%w: x", ErrInstanceBusy)), "INSTANCE_BUSY");
}

TEST_F(ExecutorTest, ABusyInstanceDefersUntilTheDeadlineThenMisses) {
  Occurrence o = MakeOccurrence("occ-1");
  ASSERT_TRUE(executor_->Deliver(Background(), o));
  locker_->busy = true;
  clock_.Set(o.ScheduledAt);
  // Busy is no error of the pass, and the occurrence stays DELIVERED for a later one.
  ASSERT_FALSE(executor_->RunDue(Background(), factory()));
  EXPECT_EQ(stored("occ-1").State, "DELIVERED");
  // Between the pass's deadline check and the lease, the deadline passed.
  clock_.Set(o.StartDeadline);
  auto run = executor_->Run(Background(), o, &work_);
  // At exactly the deadline the strict comparison does not yet count as missed, so the busy error
  // comes back and nothing is written.
  EXPECT_TRUE(Is(run.Err, ErrInstanceBusy));
  EXPECT_EQ(stored("occ-1").State, "DELIVERED");
  EXPECT_EQ(work_.runs, 0);
}

TEST_F(ExecutorTest, AnInstanceBeingDeletedRefusesTheDataReference) {
  // The row is written directly, to make the journal see a deletion of inst-1 under way without
  // running one.
  ASSERT_FALSE(shared_->With(Background(), [](sqlite::Connection& db) {
    return db.Exec(
        "INSERT INTO instance_deletion_journal VALUES('cmd-del','inst-1',zeroblob(32),x'7b7d',zeroblob(32))");
  }));
  Occurrence o = MakeOccurrence("occ-1");
  clock_.Set(o.ScheduledAt);
  auto run = executor_->Run(Background(), o, &work_);
  EXPECT_TRUE(Is(run.Err, ErrDeletionBusy));
  // Without a data reference the run does not get as far as a record it could report.
  EXPECT_FALSE(run.Record);
  EXPECT_EQ(work_.runs, 0);
  EXPECT_TRUE(locker_->owners.empty());  // the reference is taken before the lease
}

}  // namespace
}  // namespace qb::gamehost::maintenance
