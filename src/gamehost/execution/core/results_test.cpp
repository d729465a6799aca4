/*
 * Checks how command results are built and how the actual-state change they carry reaches the
 * journal. The early tests cover pure rules: the digest, finish time and failure of a result, and
 * the choice of the next revision. The middle ones predict a change, save it and predict again, to
 * show that repeating a command changes nothing. The race tests declare a completion from one
 * read, let another writer in, and then store it, so order matters: accept, read, declare, foreign
 * write, store. The last test maps start errors to stable codes.
 */
#include "gamehost/execution/core/results.h"

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/protocol/control/actual_observations.h"
#include "gamehost/nodestate/dispatch/guard.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::execution {
namespace {

using namespace ::qb::gamehost::fixtures;

TEST(StableResultTest, DigestFinishTimeAndFailure) {
  ManualClock clock(T0());
  Command c = MakeCommand(CommandType::StopInstance, "h", 1, "c1");
  // The finish time is the later of the clock and the issue time. With the clock at T0 and the
  // command issued at T0+5s, the result finishes at T0+5s, so a host clock that lags cannot make a
  // command finish before it was issued.
  c.IssuedAt = T0() + std::chrono::seconds(5);  // in the future
  CommandResult failed = stableResult(clock, c, 3, 5, "X", false);
  // The digest covers the command identifier, a colon and the code, nothing else. State, category
  // and time stay out of it, so the same command ending with the same code gives the same digest
  // at any moment.
  EXPECT_EQ(failed.TerminalStateSHA256, crypto::Sha256Sum(std::string("c1:X")));
  EXPECT_EQ(failed.FinishedAt, c.IssuedAt);
  ASSERT_TRUE(failed.Failure);
  EXPECT_EQ(failed.Failure->Code, "X");
  // A plain result repeats the revision the command expected. A path that does change the actual
  // state has to overwrite this field with the new revision.
  EXPECT_EQ(failed.ActualRevision, c.ExpectedActualRevision);

  // A zero issue time lies before any clock reading, so the finish time falls back to the clock.
  c.IssuedAt = Time{};
  CommandResult ok = stableResult(clock, c, 1, 4, "", true);
  EXPECT_EQ(ok.TerminalStateSHA256, crypto::Sha256Sum(std::string("c1:")));
  EXPECT_EQ(ok.FinishedAt, clock.Now());
  EXPECT_FALSE(ok.Failure);  // no failure without a code, whatever was passed
}

// The rows fit one rule: take the larger of current+1 and the command's revision, and refuse it
// when it passes the host's desired revision. From 0 with command 7 the answer is 7, not 1; from 7
// with command 7 and host 9 it is 8; from 7 with host 7 there is no room left, which is stale. A
// command ahead of its host (10 against 9) gets its own error.
TEST(AdvanceActualRevisionTest, Rule) {
  struct Case {
    std::uint64_t current, command, host;
    // A row without a wanted value must name an error, because the refusal branch below
    // dereferences err.
    std::optional<std::uint64_t> want;
    const Error* err;
  } cases[] = {
      {0, 7, 7, 7, nullptr},
      {7, 7, 7, std::nullopt, &ErrStaleRevision},
      {7, 7, 9, 8, nullptr},
      {3, 10, 9, std::nullopt, &ErrDesiredRevision},
      {9, 9, 9, std::nullopt, &ErrStaleRevision},
  };
  for (const Case& c : cases) {
    auto got = advanceActualRevision(c.current, c.command, c.host);
    if (c.want) {
      ASSERT_TRUE(got) << c.current << " " << c.command << " " << c.host;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), *c.err));
    }
  }
}

class NextActualTest : public JournalFixture {};

// The change as the handler's read predicts it and as its update builds it
// on the snapshots stored when the completion runs.
ActualSnapshot updated(Journal& journal, const ActualChange& change, const std::string& host) {
  // The snapshots are read anew instead of being taken from the change, since Update has to work
  // on whatever is stored at that moment. Its answer has two layers: an error, or an optional that
  // is empty when there is nothing to store. EXPECT is used throughout because ASSERT cannot leave
  // a function that returns a value.
  auto stored = CurrentSnapshots(journal, Background(), host);
  EXPECT_TRUE(stored) << stored.error().Message();
  if (!stored) return {};
  auto built = change.Update(*stored);
  EXPECT_TRUE(built && *built) << (built ? "nothing built" : built.error().Message());
  return built && *built ? **built : ActualSnapshot{};
}

TEST_F(NextActualTest, InstanceStateFromNothingStoredAndUnchangedWhenAlreadyThere) {
  auto d = MakeDesired("h", 7);
  ASSERT_FALSE(SaveDesired(journal(), Background(), d));
  Command c = MakeCommand(CommandType::StopInstance, "h", 1, "c1", "A");
  c.DesiredRevision = 7;
  auto next = nextActualWithInstanceState(Background(), journal(), c, ActualStopped);
  ASSERT_TRUE(next) << next.error().Message();
  // With no actual snapshot stored the revision goes straight to the command's 7, and the snapshot
  // holds just the command's instance with an empty health state.
  EXPECT_EQ(next->Expected.Revision, 7u);
  ASSERT_EQ(next->Expected.Instances.size(), 1u);
  EXPECT_EQ(next->Expected.Instances[0], (ActualInstance{"A", 7, ActualStopped, ""}));
  EXPECT_EQ(updated(journal(), *next, "h"), next->Expected);
  ASSERT_FALSE(SaveActual(journal(), Background(), next->Expected));

  // Stored and desired revision are both 7 now, so an advance would be refused as stale. The call
  // succeeds because a state that is already there needs no advance, which is what lets a repeated
  // stop finish normally.
  auto same = nextActualWithInstanceState(Background(), journal(), c, ActualStopped);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Expected, next->Expected);
  // Another state at the same desired revision is stale.
  EXPECT_TRUE(Is(nextActualWithInstanceState(Background(), journal(), c, ActualRunning).error(), ErrStaleRevision));
}

TEST_F(NextActualTest, FenceAppliedOnceAndOnlyWhenDesired) {
  auto d = MakeDesired("h", 3);
  d.Fences.push_back(Fence{.Kind = FenceNetworkRevocation, .TargetID = "h", .Revision = 2});
  ASSERT_FALSE(SaveDesired(journal(), Background(), d));
  Command c = MakeCommand(CommandType::RevokeNetworkAttachment, "h", 1, "c1", "h");
  c.DesiredRevision = 3;
  // The desired fence stands at revision 2, so a command that names revision 1 is refused although
  // kind and target match. Only the fence revision differs between this call and the accepted one.
  c.FenceRevision = 1;
  EXPECT_TRUE(Is(nextActualWithFence(Background(), journal(), c).error(), ErrSafetyFence));
  c.FenceRevision = 2;
  auto next = nextActualWithFence(Background(), journal(), c);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->Expected.Revision, 3u);
  ASSERT_EQ(next->Expected.AppliedFences.size(), 1u);
  EXPECT_EQ(updated(journal(), *next, "h"), next->Expected);
  ASSERT_FALSE(SaveActual(journal(), Background(), next->Expected));
  auto again = nextActualWithFence(Background(), journal(), c);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Expected, next->Expected);  // already applied: no revision advance
}

// A handler reads the host's snapshots and declares its completion; the
// dispatcher stores it afterwards, without anything holding back the
// writers that change the actual state outside the host's command lock.
// Here such a writer holds the journal file's write lock with its change
// written when the completion is stored, so the completion must build on it.
class CompletionRaceTest : public JournalFixture {
 protected:
  // The base set-up comes first because the dispatcher is built on the fixture's journal. The
  // handler set stays empty: these tests call completeExecution directly and no handler is
  // dispatched.
  void SetUp() override {
    JournalFixture::SetUp();
    auto d = Dispatcher::New(&journal(), nullptr, HandlerSet{}, nullptr);
    ASSERT_TRUE(d) << d.error().Message();
    dispatcher_ = std::move(*d);
    // The host's desired state is at 9; instance A's own at 3.
    ASSERT_FALSE(SaveDesired(journal(), Background(), MakeDesired("h", 9)));
    // Actual revision 6 under a desired 9 leaves room for 7, 8 and 9. The stop's own desired
    // revision 3 is already behind, so its completion moves by one, to 7, and does not go back to
    // 3.
    ActualSnapshot actual = MakeActual("h", 6);
    actual.Instances = {{.InstanceID = "A", .Revision = 6, .State = ActualRunning, .HealthState = "HEALTHY"},
                        {.InstanceID = "B", .Revision = 5, .State = ActualRunning, .HealthState = "HEALTHY"}};
    ASSERT_FALSE(SaveActual(journal(), Background(), actual));
    stop_ = MakeCommand(CommandType::StopInstance, "h", 1, "stop-a", "A");
    stop_.DesiredRevision = 3;
    ASSERT_TRUE(Accept(journal(), Background(), stop_));
  }

  // The stop handler's own read and declaration, then the dispatcher's
  // store racing behind other's write; what the store returned.
  Result<CommandResult> stopRacing(const std::function<Error(sqlite::Connection&)>& other) {
    Execution execution(dispatcher_.get(), stop_, std::nullopt, ExecutionNormal);
    ActualChange next = QB_TRY(nextActualWithInstanceState(Background(), journal(), stop_, ActualStopped));
    EXPECT_EQ(next.Expected.Revision, 7u) << "the handler's read predicts the next revision";
    // This only declares the completion on the execution. Nothing is stored until
    // completeExecution runs in the race below, which leaves the gap the other writer uses.
    CommandResult declared = QB_TRY(completeActual(Background(), clock_, execution, stop_, next));
    // Starting from a failure makes a race in which the store never ran show up as an error in the
    // caller.
    Result<CommandResult> stored = Fail(Error::New("the completion did not run"));
    EXPECT_NO_FATAL_FAILURE(RaceBehindHeldWriteLock(
        journal(), dir_, other,
        [&] { stored = dispatcher_->completeExecution(Background(), stop_, execution, declared); }));
    return stored;
  }

  ActualSnapshot storedActual() {
    auto now = CurrentSnapshots(journal(), Background(), "h");
    EXPECT_TRUE(now && now->second);
    return now && now->second ? *now->second : ActualSnapshot{};
  }

  std::unique_ptr<Dispatcher> dispatcher_;
  Command stop_;
};

TEST_F(CompletionRaceTest, AnOccurrenceWriteBeforeTheStoreKeepsTheOccurrencesState) {
  // The racing write names just the occurrence and the host, so this row is what ties occ-1 to
  // instance B.
  ASSERT_FALSE(journal().With(Background(), [&](RuntimeStatement& db) {
    return db.Exec(
        "INSERT INTO occurrence_journal(occurrence_id, schedule_id, schedule_revision, instance_id, action_sha256, "
        "state, record_json, record_sha256, updated_at, row_revision) "
        "VALUES('occ-1', 'sched-1', 1, 'B', zeroblob(32), 'RUNNING', x'7b7d', zeroblob(32), 5, 1)");
  }));
  // The scheduled maintenance stops B: its state changes, the revision does not.
  Result<CommandResult> stored = stopRacing(
      [](sqlite::Connection& other) { return saveOccurrenceActualWithStatement(other, "occ-1", "h", ActualStopping); });
  ASSERT_TRUE(stored) << stored.error().Message();
  // The other writer left the revision at 6, so the handler's prediction of 7 still holds. What
  // must not survive is the handler's old view of B as running.
  EXPECT_EQ(stored->ActualRevision, 7u);
  ActualSnapshot now = storedActual();
  EXPECT_EQ(now.Revision, 7u);
  EXPECT_EQ(now.Instances,
            (std::vector<ActualInstance>{
                {.InstanceID = "A", .Revision = 7, .State = ActualStopped, .HealthState = "HEALTHY"},
                {.InstanceID = "B", .Revision = 5, .State = ActualStopping, .HealthState = "HEALTHY"}}));
  auto record = Record(journal(), Background(), "stop-a");
  ASSERT_TRUE(record && record->Result);
  EXPECT_EQ(*record->Result, *stored);
}

TEST_F(CompletionRaceTest, ADrainOrDeploymentStoredBeforeTheStoreNoLongerMakesTheCommandStale) {
  // The desktop drain (or a background deployment) records B stopped at the
  // next revision, the one the handler's read predicted for itself.
  Result<CommandResult> stored = stopRacing([](sqlite::Connection& other) -> Error {
    auto drained = updateActualWithStatement(
        other, "h", [](const CurrentSnapshotPair& s) -> Result<std::optional<ActualSnapshot>> {
          ActualSnapshot n = *s.second;
          n.Revision = 7;
          // The whole entry is replaced, so B's health state becomes empty. The final snapshot
          // must show that too, which proves B was taken from the stored state and not from the
          // handler's earlier read.
          n.Instances[1] = {.InstanceID = "B", .Revision = 7, .State = ActualStopped};
          return n;
        });
    return drained ? Error() : drained.error();
  });
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->ActualRevision, 8u) << "the revision moves once more, for the command's own change";
  ActualSnapshot now = storedActual();
  EXPECT_EQ(now.Revision, 8u);
  EXPECT_EQ(now.Instances, (std::vector<ActualInstance>{
                               {.InstanceID = "A", .Revision = 8, .State = ActualStopped, .HealthState = "HEALTHY"},
                               {.InstanceID = "B", .Revision = 7, .State = ActualStopped}}));
  auto record = Record(journal(), Background(), "stop-a");
  ASSERT_TRUE(record && record->Result);
  EXPECT_EQ(record->Result->ActualRevision, 8u);

  // With no revision left below the host's desired one the store is still
  // refused as stale, and neither the result nor a snapshot is stored.
  Command start = MakeCommand(CommandType::StartInstance, "h", 2, "start-a", "A");
  start.DesiredRevision = 3;
  ASSERT_TRUE(Accept(journal(), Background(), start));
  Execution execution(dispatcher_.get(), start, std::nullopt, ExecutionNormal);
  // The stored revision is 8 and the host's desired one is 9, so the prediction of 9 is valid here
  // and the declaration succeeds. The refusal can come only from the later store.
  auto next = nextActualWithInstanceState(Background(), journal(), start, ActualRunning);
  ASSERT_TRUE(next) << next.error().Message();
  auto declared = completeActual(Background(), clock_, execution, start, *next);
  ASSERT_TRUE(declared) << declared.error().Message();
  ActualSnapshot full = storedActual();
  // Another writer takes the last free revision. The rebuilt change would need 10, which is above
  // the desired 9.
  full.Revision = 9;
  full.Instances[1].Revision = 9;
  ASSERT_FALSE(SaveActual(journal(), Background(), full));
  auto refused = dispatcher_->completeExecution(Background(), start, execution, *declared);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrStaleRevision)) << refused.error().Message();
  auto unfinished = Record(journal(), Background(), "start-a");
  ASSERT_TRUE(unfinished);
  EXPECT_FALSE(unfinished->Result);
  EXPECT_EQ(storedActual(), full);
}

}  // namespace
}  // namespace qb::gamehost::execution

namespace qb::gamehost::execution {
namespace {

TEST(StartDeniedResult, CarriesTheStableCodeAndADigestOfItAlone) {
  ManualClock clock{testutil::T0()};
  Command command = testutil::MakeCommand(CommandType::StartInstance, "host-a", 4, "cmd-start");
  command.ExpectedActualRevision = 9;
  // Two errors are joined, and the code comes from the runtime failure rather than from the
  // general start error. The text "probe_ports" does not enter the digest checked below.
  const CommandResult a = startDeniedResult(clock, Join(runtime::NewFailure("PORT_CONFLICT", "probe_ports"),
                                                        lifecycle::ErrProcessStartFailed), command);
  EXPECT_EQ(a.State, 3);
  EXPECT_EQ(a.ActualRevision, 9u);
  ASSERT_TRUE(a.Failure);
  EXPECT_EQ(a.Failure->Code, "PORT_CONFLICT");
  EXPECT_EQ(a.Failure->Category, 3);
  EXPECT_FALSE(a.Failure->Retryable);
  EXPECT_EQ(a.TerminalStateSHA256, crypto::Sha256Sum(std::string("cmd-start:PORT_CONFLICT")));
  const CommandResult b = startDeniedResult(clock, lifecycle::ErrSecretUnsealFailed, command);
  EXPECT_EQ(b.Failure->Code, "SECRET_UNSEAL_FAILED");
  EXPECT_EQ(b.Failure->Category, 1);
  // This error carries no runtime failure, so runtimeFailureResult gives nothing for it. The code
  // and category seen in b therefore come from startDeniedResult's handling of the lifecycle
  // error.
  EXPECT_FALSE(runtimeFailureResult(clock, lifecycle::ErrSecretUnsealFailed, command));
}

}  // namespace
}  // namespace qb::gamehost::execution
