/*
 * Tests the drain that stops one instance and writes the result to the journal. The fixture tests
 * run stopInstanceAndRecord with a fake plan loader and stopper: the plan supplies the time-out,
 * the stopper clears the recorded process, and the drain then stores STOPPED at the next revision
 * if the desired revision leaves room. Journal and fakes live as long as the test, so later calls
 * in a test build on what earlier ones left. The other tests cover the revision rule, the
 * lifecycle mutex, the stop plan made from a manifest, and the path through the whole assembly.
 */
#include "gamehost/execution/running/desktop_drain.h"
#include "gamehost/execution/assembly_for_tests.h"

#include <gtest/gtest.h>

#include "base/sync/mutex.h"
#include "gamehost/adapter/manifest.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/nodestate/dispatch/guard.h"
#include "gamehost/execution/core/actual_revision.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/running/runtime/journal_store.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::execution::running {
namespace {

using namespace std::chrono_literals;
using runtime::RunningProcess;

// Whether process observation would take the desktop lifecycle mutex now.
bool observationCouldHold(DesktopLifecycle& lifecycle) {
  // std::defer_lock builds the guard without locking, so TryLock alone decides and a held mutex
  // gives false instead of a wait.
  sync::UniqueLock held(lifecycle.Mutex(), std::defer_lock);
  return held.TryLock();
}

// Stands in for the supervisor and logs what the drain asks of it. Calls are logged before a
// canned error is returned, so a failed stop still shows in stops, while empty waits prove that
// the drain went no further.
class recordingStopper final : public DesktopInstanceStopper {
 public:
  Error Stop(const Context& ctx, const RunningProcess& running, Duration timeout) override {
    stops.push_back(running);
    timeouts.push_back(timeout);
    deadline = ctx.Deadline();
    return stopErr;
  }
  Error WaitAndRecord(const Context& ctx, const RunningProcess& running) override {
    waits.push_back(running);
    if (waitErr) return waitErr;
    // What the supervisor's exit recording does to the journal.
    return runtime::JournalStateStore(*journal).ClearProcess(ctx, running.Process.InstanceID,
                                                             running.Process.StartMarker);
  }
  // Not owned. It must be set before WaitAndRecord runs without a waitErr, because that call
  // dereferences it; SetUp does so.
  Journal* journal = nullptr;
  Error stopErr, waitErr;
  std::vector<RunningProcess> stops, waits;
  std::vector<Duration> timeouts;
  std::optional<Time> deadline;
};

class planLoader final : public DesktopStopAdapterLoader {
 public:
  Result<StopPlan> StopPlanForInstance(const Context&, std::string_view host, std::string_view instance) override {
    asked.emplace_back(std::string(host) + "/" + std::string(instance));
    if (err) return Fail(err);
    return plan;
  }
  // One graceful stop of 45 s, within the accepted 30 to 600 s, so a test that leaves the plan
  // alone has a usable one.
  StopPlan plan{.Actions = {{.ProcessAction = true, .Operation = "GRACEFUL_STOP", .GracefulStopTimeoutSeconds = 45}}};
  Error err;
  std::vector<std::string> asked;
};

class DesktopDrainTest : public fixtures::JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    stopper_.journal = &journal();
    // Desired revision 9 is the ceiling for what a drain may store for host-a: actual revision 5
    // leaves room, 9 leaves none.
    ASSERT_FALSE(SaveDesired(journal(), ctx_, testutil::MakeDesired("host-a", 9)));
  }

  void storeActual(std::uint64_t revision, std::vector<ActualInstance> instances) {
    ActualSnapshot s = testutil::MakeActual("host-a", revision);
    s.Instances = std::move(instances);
    ASSERT_FALSE(SaveActual(journal(), ctx_, s));
  }

  // A missing snapshot fails the test without ending it and yields an empty one, so callers check
  // the size or use at(0), which throws, before they read an instance.
  ActualSnapshot actual() {
    auto pair = CurrentSnapshots(journal(), ctx_, "host-a");
    EXPECT_TRUE(pair && pair->second);
    return pair && pair->second ? *pair->second : ActualSnapshot{};
  }

  // inst-1 with its port bundle and a recorded process.
  RunningProcess recordRunning() {
    runtime::JournalStateStore store(journal());
    auto bundle = runtime::BuildPortBundle(27015, {{"GAME", "UDP", 0}});
    EXPECT_TRUE(bundle);
    auto owner = runtime::FirewallOwnershipFor("inst-1", *bundle);
    EXPECT_TRUE(owner);
    owner->OpaqueID = "rules-1";
    runtime::ProcessHandle handle{"inst-1", 4242, "start-1", "process-key"};
    EXPECT_FALSE(store.ReservePortBundle(ctx_, "inst-1", *bundle, 1 << 30));
    EXPECT_FALSE(store.SaveProcess(ctx_, handle, *owner));
    // Returned as saved, so a test can compare it with the process that the drain reads from the
    // journal and hands to the stopper.
    return RunningProcess{handle, *owner};
  }

  Result<DesktopDrainOutcome> drain() {
    return stopInstanceAndRecord(ctx_, journal(), stopper_, loader_, "host-a", "inst-1");
  }

  Context ctx_ = Background();
  recordingStopper stopper_;
  planLoader loader_;
};

// The rows fit one formula: the larger of the command's revision and current + 1, refused as stale
// when it exceeds the host's desired revision. So 2, 6, 9 gives 6 and 7, 7, 9 gives 8, while 7, 7,
// 7 would need 8 and is stale. With command 0 just current + 1 counts, as in 3, 0, 5 giving 4.
TEST(AdvanceActualRevision, FollowsTheOneRule) {
  struct row {
    std::uint64_t current, command, host;
    std::uint64_t next;  // 0: stale
  };
  for (row r : {row{0, 7, 7, 7}, row{7, 7, 9, 8}, row{7, 7, 7, 0}, row{3, 0, 5, 4}, row{5, 0, 5, 0}, row{2, 6, 9, 6}}) {
    Result<std::uint64_t> next = advanceActualRevision(r.current, r.command, r.host);
    if (r.next == 0) {
      EXPECT_TRUE(!next && Is(next.error(), ErrStaleRevision)) << r.current << " " << r.command << " " << r.host;
    } else {
      EXPECT_EQ(next.value_or(0), r.next) << r.current << " " << r.command << " " << r.host;
    }
  }
  // A command revision above the host's desired one, here 10 over 9, is reported as a different
  // error from a stale one.
  Result<std::uint64_t> ahead = advanceActualRevision(1, 10, 9);
  EXPECT_TRUE(!ahead && Is(ahead.error(), ErrDesiredRevision));
}

TEST_F(DesktopDrainTest, RunningProcessIsStoppedRecordedAndTheInstanceStoredAsStopped) {
  storeActual(5, {{.InstanceID = "inst-1", .Revision = 5, .State = ActualRunning, .HealthState = "HEALTHY"},
                  {.InstanceID = "inst-2", .Revision = 4, .State = ActualRunning}});
  RunningProcess running = recordRunning();

  auto outcome = drain();
  ASSERT_TRUE(outcome) << outcome.error().Message();
  EXPECT_TRUE(outcome->Stopped);
  EXPECT_TRUE(outcome->Recorded);
  EXPECT_EQ(loader_.asked, std::vector<std::string>{"host-a/inst-1"});
  ASSERT_EQ(stopper_.stops.size(), 1u);
  EXPECT_EQ(stopper_.stops[0], running);
  EXPECT_EQ(stopper_.waits, stopper_.stops);
  EXPECT_EQ(stopper_.timeouts, std::vector<Duration>{45s});
  ASSERT_TRUE(stopper_.deadline);
  // The Background context brings no deadline, so this one comes from the drain: the plan's 45 s
  // added to the fixture clock's time, T0.
  EXPECT_EQ(*stopper_.deadline, testutil::T0() + 45s) << "the stop is bounded by the plan's time-out";

  ActualSnapshot after = actual();
  EXPECT_EQ(after.Revision, 6u);
  ASSERT_EQ(after.Instances.size(), 2u);
  EXPECT_EQ(after.Instances[0].State, ActualStopped);
  EXPECT_EQ(after.Instances[0].Revision, 6u);
  // The drained instance alone takes the new revision; inst-2 keeps 4 although the snapshot is now
  // at 6.
  EXPECT_EQ(after.Instances[1], (ActualInstance{.InstanceID = "inst-2", .Revision = 4, .State = ActualRunning}));
}

// After an offline restart the actual snapshot still says RUNNING while no
// process is recorded: the drain has nothing to stop and records STOPPED
// instead of failing the whole drain as a corrupt journal.
TEST_F(DesktopDrainTest, InstanceWithoutRecordedProcessIsRecordedStoppedWithoutAStop) {
  storeActual(5, {{.InstanceID = "inst-1", .Revision = 5, .State = ActualRunning}});
  for (bool withRow : {false, true}) {
    SCOPED_TRACE(withRow ? "runtime row without a process" : "no runtime row");
    if (withRow) {
      // Saving a process and clearing it again leaves the runtime row in place with no process in
      // it.
      RunningProcess running = recordRunning();
      ASSERT_FALSE(runtime::JournalStateStore(journal()).ClearProcess(ctx_, "inst-1", running.Process.StartMarker));
      // The first pass stored STOPPED at revision 6, so RUNNING is put back at 7 to give the
      // second pass something to change; its drain ends at 8.
      storeActual(7, {{.InstanceID = "inst-1", .Revision = 7, .State = ActualRunning}});
    }
    auto outcome = stopInstanceAndRecord(ctx_, journal(), stopper_, loader_, "host-a", "inst-1");
    ASSERT_TRUE(outcome) << outcome.error().Message();
    EXPECT_FALSE(outcome->Stopped);
    EXPECT_TRUE(outcome->Recorded);
    EXPECT_EQ(actual().Instances.at(0).State, ActualStopped);
  }
  EXPECT_TRUE(stopper_.stops.empty());
  EXPECT_EQ(actual().Revision, 8u);
}

// The drain runs outside the dispatcher's host lock, so a command may store
// the host's next snapshot while the drain records its stop. That command's
// store holds the journal file's write lock until the drain waits for it;
// the drain must then build on the command's snapshot, not be refused as
// stale for the one it had read.
TEST_F(DesktopDrainTest, ADrainOvertakenByACommandCompletionBuildsOnItsSnapshot) {
  storeActual(5, {{.InstanceID = "inst-1", .Revision = 5, .State = ActualRunning},
                  {.InstanceID = "inst-2", .Revision = 5, .State = ActualStopped}});
  // The overtaking snapshot turns inst-2 from STOPPED to RUNNING, which makes a lost update
  // visible: a drain writing back its first read would show inst-2 as STOPPED again.
  ActualSnapshot completed = testutil::MakeActual("host-a", 6);
  completed.Instances = {{.InstanceID = "inst-1", .Revision = 5, .State = ActualRunning},
                         {.InstanceID = "inst-2", .Revision = 6, .State = ActualRunning}};
  const std::string document = *MarshalActualSnapshot(completed);

  // Starts as a failure, so the check below cannot pass if the race helper never runs the drain.
  Result<DesktopDrainOutcome> outcome = Fail(Error::New("the drain did not run"));
  ASSERT_NO_FATAL_FAILURE(fixtures::RaceBehindHeldWriteLock(
      journal(), dir_,
      [&](sqlite::Connection& other) { return saveSnapshotWithStatement(other, "host-a", 6, document, false, 0); },
      [&] { outcome = stopInstanceAndRecord(ctx_, journal(), stopper_, loader_, "host-a", "inst-1"); }));
  ASSERT_TRUE(outcome) << outcome.error().Message();
  EXPECT_TRUE(outcome->Recorded);
  EXPECT_EQ(actual().Revision, 7u);
  EXPECT_EQ(actual().Instances,
            (std::vector<ActualInstance>{{.InstanceID = "inst-1", .Revision = 7, .State = ActualStopped},
                                         {.InstanceID = "inst-2", .Revision = 6, .State = ActualRunning}}));
}

// The drain stays within the host's desired revision: at the desired
// revision already, raising it would make the server's next commands stale.
TEST_F(DesktopDrainTest, ActualRevisionNeverPassesTheDesiredRevision) {
  storeActual(9, {{.InstanceID = "inst-1", .Revision = 9, .State = ActualRunning}});
  recordRunning();
  auto outcome = drain();
  ASSERT_TRUE(outcome) << outcome.error().Message();
  // The process is stopped all the same; the snapshot write alone is left out, because 9 + 1 would
  // pass the desired 9. Stopped and Recorded therefore have to be read separately.
  EXPECT_TRUE(outcome->Stopped);
  EXPECT_FALSE(outcome->Recorded);
  EXPECT_EQ(actual().Revision, 9u);
  EXPECT_EQ(actual().Instances.at(0).State, ActualRunning);

  // No actual snapshot yet: the instance appears at the next revision.
  ASSERT_FALSE(SaveDesired(journal(), ctx_, [] {
    DesiredSnapshot d = testutil::MakeDesired("host-b", 3);
    return d;
  }()));
  auto fresh = stopInstanceAndRecord(ctx_, journal(), stopper_, loader_, "host-b", "inst-9");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  auto b = CurrentSnapshots(journal(), ctx_, "host-b");
  ASSERT_TRUE(b && b->second);
  // A host without an actual snapshot counts from 0, so its first revision is 1, within the
  // desired 3.
  EXPECT_EQ(b->second->Revision, 1u);
  EXPECT_EQ(b->second->Instances,
            (std::vector<ActualInstance>{{.InstanceID = "inst-9", .Revision = 1, .State = ActualStopped}}));

  // Already STOPPED: nothing changes.
  auto again = stopInstanceAndRecord(ctx_, journal(), stopper_, loader_, "host-b", "inst-9");
  ASSERT_TRUE(again);
  // Recorded tells whether this call wrote a snapshot, not whether the instance is stored as
  // STOPPED.
  EXPECT_FALSE(again->Recorded);
}

// A usable plan has exactly one action, a process action with GRACEFUL_STOP and 30 to 600 s
// inclusive, and no rollback. A process is recorded first, since without one an empty stops list
// would prove nothing.
TEST_F(DesktopDrainTest, UnusableStopPlansAreRefusedBeforeAnythingStops) {
  storeActual(5, {{.InstanceID = "inst-1", .Revision = 5, .State = ActualRunning}});
  recordRunning();
  StopPlanAction graceful{.ProcessAction = true, .Operation = "GRACEFUL_STOP", .GracefulStopTimeoutSeconds = 30};
  struct row {
    const char* name;
    StopPlan plan;
  };
  auto with = [&](auto change) {
    StopPlanAction a = graceful;
    change(a);
    return StopPlan{.Actions = {a}};
  };
  for (const row& r : {
           row{"no action", StopPlan{}},
           row{"two actions", StopPlan{.Actions = {graceful, graceful}}},
           row{"a rollback action", StopPlan{.Actions = {graceful}, .RollbackActions = {graceful}}},
           row{"not a process action", with([](StopPlanAction& a) { a.ProcessAction = false; })},
           row{"another operation", with([](StopPlanAction& a) { a.Operation = "FORCE_STOP"; })},
           row{"29 s", with([](StopPlanAction& a) { a.GracefulStopTimeoutSeconds = 29; })},
           row{"601 s", with([](StopPlanAction& a) { a.GracefulStopTimeoutSeconds = 601; })},
       }) {
    SCOPED_TRACE(r.name);
    loader_.plan = r.plan;
    auto outcome = drain();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(Is(outcome.error(), ErrInvalidSnapshot)) << outcome.error().Message();
  }
  EXPECT_TRUE(stopper_.stops.empty());

  // Both bounds are usable.
  for (std::int64_t seconds : {600, 30}) {
    loader_.plan = with([&](StopPlanAction& a) { a.GracefulStopTimeoutSeconds = seconds; });
    // The 600 s drain cleared the process, so the second one needs a new record. It is stopped
    // although the snapshot already says STOPPED: the recorded process decides, not the stored
    // state.
    if (seconds == 30) recordRunning();
    auto outcome = drain();
    ASSERT_TRUE(outcome) << outcome.error().Message();
  }
  EXPECT_EQ(stopper_.timeouts, (std::vector<Duration>{600s, 30s}));
}

TEST_F(DesktopDrainTest, FailuresLeaveTheActualSnapshotAsItWas) {
  storeActual(5, {{.InstanceID = "inst-1", .Revision = 5, .State = ActualRunning}});
  recordRunning();

  loader_.err = Error::New("game host adapter is unavailable");
  auto loadFailed = drain();
  ASSERT_FALSE(loadFailed);
  EXPECT_EQ(loadFailed.error(), loader_.err);
  loader_.err = {};

  stopper_.stopErr = Error::New("graceful stop timed out");
  auto stopFailed = drain();
  ASSERT_FALSE(stopFailed);
  EXPECT_EQ(stopFailed.error(), stopper_.stopErr);
  // After a failed stop the process may still be running, so its exit is neither awaited nor
  // recorded.
  EXPECT_TRUE(stopper_.waits.empty());
  EXPECT_EQ(actual().Revision, 5u);

  // A recorded process without its firewall ownership is a corrupt row.
  Tamper("UPDATE instance_runtime SET firewall_json = NULL, firewall_sha256 = NULL WHERE instance_id = 'inst-1'");
  // stopErr is still set, so getting ErrJournalCorrupt instead shows that the row is rejected
  // before a stop is tried.
  auto corrupt = drain();
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(Is(corrupt.error(), ErrJournalCorrupt)) << corrupt.error().Message();
  EXPECT_EQ(actual().Instances.at(0).State, ActualRunning);
}

TEST(DesktopLifecycle, EndedContextRunsNothingAndObservationHoldsItOnlyWhileFree) {
  DesktopLifecycle lifecycle;
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the call, so the drain must return the context's cause and skip the work.
  cancel();
  bool ran = false;
  Error err = lifecycle.WithDesktopDrain(ctx, [&](const Context&) -> Error {
    ran = true;
    return {};
  });
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_FALSE(ran);

  Error result = lifecycle.WithDesktopDrain(Background(), [&](const Context&) -> Error {
    EXPECT_FALSE(observationCouldHold(lifecycle)) << "observation skips its pass while a drain runs";
    return Error::New("work failed");
  });
  EXPECT_EQ(result.Message(), "work failed");
  // The work failed, yet the mutex is free again; a lock kept after an error would block later
  // drains.
  EXPECT_TRUE(observationCouldHold(lifecycle));
}

TEST(StopPlanOf, StopRecipeStepsBecomeActionsWithTheirProcessTimeOut) {
  adapter::Manifest m;
  // The profiles differ in time-out, 90 and 31, so the 90 expected below proves that the lookup
  // goes by the step's ProcessProfileID.
  m.ProcessProfiles = {adapter::ProcessProfile{.ProcessProfileID = "server", .GracefulStopTimeoutSeconds = 90},
                       adapter::ProcessProfile{.ProcessProfileID = "helper", .GracefulStopTimeoutSeconds = 31}};
  adapter::PrimitiveReference stop;
  stop.StepID = "stop_server";
  stop.Primitive = "PROCESS";
  stop.Operation = "GRACEFUL_STOP";
  stop.ProcessProfileID = "server";
  // A step of another primitive stays in the plan as a non-process action with time-out 0.
  // Dropping it would let a recipe with extra steps pass as a single graceful stop.
  adapter::PrimitiveReference save;
  save.StepID = "save_world";
  save.Primitive = "SAVE";
  save.Operation = "BACKUP";
  m.Recipes.Stop.Steps = {stop, save};
  m.Recipes.Stop.RollbackSteps = {stop};
  StopPlan plan = stopPlanOf(m);
  ASSERT_EQ(plan.Actions.size(), 2u);
  EXPECT_TRUE(plan.Actions[0].ProcessAction);
  EXPECT_EQ(plan.Actions[0].Operation, "GRACEFUL_STOP");
  EXPECT_EQ(plan.Actions[0].GracefulStopTimeoutSeconds, 90);
  EXPECT_FALSE(plan.Actions[1].ProcessAction);
  EXPECT_EQ(plan.Actions[1].GracefulStopTimeoutSeconds, 0);
  EXPECT_EQ(plan.RollbackActions.size(), 1u);
}

class AssemblyDesktopDrainTest : public testutil::AssemblyFixture {};

TEST_F(AssemblyDesktopDrainTest, InstanceWithoutProcessIsRecordedStoppedUnderTheDesktopLifecycleMutex) {
  saveState(9, DesiredRunning, 5, ActualRunning);
  auto assembly = New(options());
  ASSERT_TRUE(assembly) << assembly.error().Message();
  Error err = AssemblyForTests::Running(**assembly).WithDesktopDrain(Background(), [&](const Context& ctx) -> Error {
    EXPECT_FALSE(observationCouldHold(AssemblyForTests::DrainLifecycle(AssemblyForTests::Running(**assembly))));
    // Runs with the mutex already held by WithDesktopDrain; as that mutex is not re-entrant,
    // DrainDesktopInstance must not take it again.
    return AssemblyForTests::Running(**assembly).DrainDesktopInstance(ctx, kHost, "inst-1");
  });
  ASSERT_FALSE(err) << err.Message();
  auto pair = CurrentSnapshots(*journal_, Background(), kHost);
  ASSERT_TRUE(pair && pair->second);
  EXPECT_EQ(pair->second->Revision, 6u);
  EXPECT_EQ(pair->second->Instances.at(0).State, ActualStopped);
}

}  // namespace
}  // namespace qb::gamehost::execution::running
