// Process observation and the stopped-state observation over real fake game
// processes: crashes become FAILED and count in the crash circuit, finished
// stops become STOPPED, live games stay as they are.
#include <signal.h>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "gamehost/execution/running/lifecycle_test_util.h"
#include "gamehost/execution/assembly_for_tests.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/storage_root_state.h"
#include "gamehost/running/runtime/journal_store.h"
#include "support/log_capture.h"

namespace qb::gamehost::execution::running {
namespace {

using namespace std::chrono_literals;
using testutil::LiveProcessFixture;

// Each test saves a desired and actual state for inst-1, starts a real fake game, lets it end,
// then runs one observation pass by hand and reads the journal back. Nothing here polls in the
// background, so the state changes only where a test calls an observer.
class ProcessObservationTest : public LiveProcessFixture {
 protected:
  void SetUp() override {
    LiveProcessFixture::SetUp();
    auto made = New(options());
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
    // assembly_.
    ASSERT_TRUE(made) << made.error().Message();
    assembly_ = std::move(*made);
  }

  // Reads the snapshot from the journal on each call, so an expectation sees what the pass saved.
  // An instance that is missing from the snapshot comes back default-built.
  ActualInstance Actual() {
    auto snapshots = CurrentSnapshots(journal(), Background(), std::string(kHost));
    EXPECT_TRUE(snapshots && snapshots->second);
    for (const ActualInstance& in : snapshots->second->Instances) {
      if (in.InstanceID == "inst-1") return in;
    }
    return {};
  }

  // The crash count is read through a store of its own, straight from the journal. A failed load
  // fails the test but still returns an empty circuit, so the caller can go on.
  runtime::CircuitState Circuit() {
    runtime::JournalStateStore store(journal());
    auto c = store.LoadCircuit(Background(), "inst-1");
    EXPECT_TRUE(c);
    return c ? *c : runtime::CircuitState{};
  }

  // Polls up to 6000 times 10 ms apart, about a minute, because a signal or a stop line takes
  // effect some time after the call returns. A check that fails counts as not gone yet and is
  // tried again. Without this wait a pass could still find the game alive and leave the state
  // untouched.
  void WaitGone(const runtime::RunningProcess& running) {
    for (int i = 0; i < 6000; ++i) {
      auto alive = supervisor_->CheckProcessAlive(Background(), "inst-1", running.Process);
      if (alive && !*alive) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the game did not end";
  }

  std::unique_ptr<Assembly> assembly_;
};

// Both roles must point at the very same running road, so the test compares addresses and not
// behaviour.
TEST_F(ProcessObservationTest, TheAssemblyOffersBothObserversToTheControlProcessor) {
  ControlOccurrenceSinkRoles roles = assembly_->Roles();
  EXPECT_EQ(roles.ProcessActual, &AssemblyForTests::Running(*assembly_)) << "the running road observes processes";
  EXPECT_EQ(roles.StoppedActual, &AssemblyForTests::Running(*assembly_));
}

// Desired RUNNING makes FAILED the terminal state in ObserveInstanceExit, and the exit goes
// through WaitAndRecord, which counts it as a crash. The same dead process under desired STOPPED
// would end as STOPPED.
TEST_F(ProcessObservationTest, ACrashIsRecordedAsFailedAndCountsInTheCircuit) {
  saveState(5, DesiredRunning, 3, ActualRunning);
  runtime::RunningProcess running = StartGame({});
  ASSERT_TRUE(ConsoleSays("READY"));
  // Alive: nothing changes.
  ASSERT_FALSE(AssemblyForTests::TryObserveProcessActual(AssemblyForTests::Running(*assembly_), Background(), kHost));
  EXPECT_EQ(Actual().State, ActualRunning);
  EXPECT_TRUE(Recorded());

  adapter_->Kill(running.Process, SIGKILL);
  // The pass returns early on a live process, so the killed game has to be gone before the next
  // observation.
  WaitGone(running);
  ASSERT_FALSE(AssemblyForTests::TryObserveProcessActual(AssemblyForTests::Running(*assembly_), Background(), kHost));
  EXPECT_EQ(Actual().State, ActualFailed);
  EXPECT_EQ(Actual().Revision, 3u);  // an observation advances no revision
  EXPECT_FALSE(Recorded());
  EXPECT_EQ(Circuit().ConsecutiveCrashes, 1u);
  // A second pass finds nothing more to do.
  ASSERT_FALSE(AssemblyForTests::TryObserveProcessActual(AssemblyForTests::Running(*assembly_), Background(), kHost));
  // The instance is now FAILED and its process no longer recorded, so the second pass returns
  // before WaitAndRecord. A count of 2 would mean that one crash was charged twice.
  EXPECT_EQ(Circuit().ConsecutiveCrashes, 1u);
}

// With desired STOPPED the pass skips the main-process check and asks only CheckProcessAlive. Once
// the game has ended, the exit is recorded by WaitAndRecordStopped, so the crash count stays at 0.
TEST_F(ProcessObservationTest, AStopThatFinishedIsRecordedAsStoppedAndExpected) {
  saveState(5, DesiredStopped, 3, ActualStopping);
  runtime::RunningProcess running = StartGame({}, true);
  ASSERT_TRUE(ConsoleSays("READY"));
  ASSERT_FALSE(AssemblyForTests::TryObserveProcessActual(AssemblyForTests::Running(*assembly_), Background(), kHost));
  EXPECT_EQ(Actual().State, ActualStopping);  // still running: left for a later pass

  // The call only writes the line to the console; the game then ends by itself, hence the wait
  // that follows.
  ASSERT_FALSE(adapter_->WriteStopLine(Background(), running.Process, "stop"));
  WaitGone(running);
  ASSERT_FALSE(AssemblyForTests::TryObserveProcessActual(AssemblyForTests::Running(*assembly_), Background(), kHost));
  EXPECT_EQ(Actual().State, ActualStopped);
  EXPECT_FALSE(Recorded());
  EXPECT_EQ(Circuit().ConsecutiveCrashes, 0u);
}

// The game is killed before either pass, so an observation that did run would turn RUNNING into
// FAILED. RUNNING at the end therefore proves that the pass was skipped.
TEST_F(ProcessObservationTest, PassesDoNothingWhileTheDesktopDrainOrAMigrationRuns) {
  saveState(5, DesiredRunning, 3, ActualRunning);
  runtime::RunningProcess running = StartGame({});
  ASSERT_TRUE(ConsoleSays("READY"));
  adapter_->Kill(running.Process, SIGKILL);
  WaitGone(running);
  // An observer only tries the desktop lifecycle lock. Inside the drain it returns at once without
  // an error, where waiting for the lock could block the drain on itself.
  ASSERT_FALSE(AssemblyForTests::Running(*assembly_).WithDesktopDrain(Background(), [&](const Context& c) {
    EXPECT_FALSE(AssemblyForTests::TryObserveProcessActual(AssemblyForTests::Running(*assembly_), c, kHost));
    EXPECT_FALSE(AssemblyForTests::TryObserveStoppedActual(AssemblyForTests::Running(*assembly_), c, kHost));
    return Error();
  }));
  EXPECT_EQ(Actual().State, ActualRunning);
  // The root's row has to exist first, since the UPDATE below changes nothing in an empty table.
  ASSERT_TRUE(EnsureStorageRootState(journal(), Background(),
                                     {.RootID = "local-default", .Revision = 1, .Path = "/srv/root", .Identity = "id-1"}));
  ASSERT_FALSE(journal().With(Background(), [](RuntimeStatement& db) {
    // The row a migration in flight leaves.
    return db.ExecScript(
        "UPDATE storage_root_state SET state = 'MIGRATING', migrating_root = '/srv/new', "
        "migrating_identity = 'id-2';");
  }));
  // The drain is over by now, so the migration check alone holds this pass back.
  ASSERT_FALSE(AssemblyForTests::TryObserveProcessActual(AssemblyForTests::Running(*assembly_), Background(), kHost));
  EXPECT_EQ(Actual().State, ActualRunning);
  EXPECT_TRUE(Recorded());
}

// PROVISIONING is not among the five states that TryObserveProcessActual accepts, so the instance
// is skipped before a mutation lease is taken, even though its process is dead.
TEST_F(ProcessObservationTest, InstallingInstancesAreNeverObserved) {
  saveState(5, DesiredRunning, 3, ActualProvisioning);
  runtime::RunningProcess running = StartGame({});
  ASSERT_TRUE(ConsoleSays("READY"));
  adapter_->Kill(running.Process, SIGKILL);
  WaitGone(running);
  ASSERT_FALSE(AssemblyForTests::TryObserveProcessActual(AssemblyForTests::Running(*assembly_), Background(), kHost));
  EXPECT_EQ(Actual().State, ActualProvisioning);
  EXPECT_TRUE(Recorded());
}

// ObserveProcessActual returns nothing, so its warning is the only trace of a failed pass. The
// game is killed by its PID at the end because the adapter has forgotten it.
TEST_F(ProcessObservationTest, FailedPassesAreLoggedWithTheirCode) {
  auto capture = std::make_shared<test::LogCapture>();
  Options o = options();
  o.Logger = log::Logger(capture);
  // The fixture's assembly is dropped before a second one is built from the changed options, which
  // leaves the capturing logger as the only one in use.
  assembly_.reset();
  auto made = New(o);
  ASSERT_TRUE(made);
  saveState(5, DesiredRunning, 3, ActualRunning);
  runtime::RunningProcess running = StartGame({});
  // A process the adapter no longer knows cannot be judged.
  adapter_->ForgetAll();
  AssemblyForTests::Running(**made).ObserveProcessActual(Background(), kHost);
  const auto records = capture->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "实例进程状态核验或退出清理未完成，将继续重试");
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  // The code and operation come from the runtime::Failure found inside the joined errors; without
  // one they would be PROCESS_OBSERVATION_FAILED and observe_process. The comparison also fixes
  // the order of the attributes.
  EXPECT_EQ(records[0].attrs, (Attrs{{"component", "gamehost_execution"},
                                     {"event_name", "process_actual_observation_failed"},
                                     {"error_code", "RUNTIME_STATE_CONFLICT"},
                                     {"operation", "check_process_alive"},
                                     {"system_error", "0"}}));
  ::kill(static_cast<pid_t>(running.Process.PID), SIGKILL);
}

// Unlike the process observation, this one moves the revision: actual 3 under desired 5 is saved
// as 4, for the instance and the snapshot alike. The first pass finds the game alive and saves
// nothing.
TEST_F(ProcessObservationTest, StoppedObservationReportsAnEndedStopAtTheNextRevision) {
  saveState(5, DesiredStopped, 3, ActualRunning);
  runtime::RunningProcess running = StartGame({}, true);
  ASSERT_TRUE(ConsoleSays("READY"));
  ASSERT_FALSE(AssemblyForTests::TryObserveStoppedActual(AssemblyForTests::Running(*assembly_), Background(), kHost));
  EXPECT_EQ(Actual().State, ActualRunning);  // still running
  ASSERT_FALSE(adapter_->WriteStopLine(Background(), running.Process, "stop"));
  WaitGone(running);
  ASSERT_FALSE(AssemblyForTests::TryObserveStoppedActual(AssemblyForTests::Running(*assembly_), Background(), kHost));
  EXPECT_EQ(Actual().State, ActualStopped);
  EXPECT_EQ(Actual().Revision, 4u);
  EXPECT_FALSE(Recorded());
}

// No game is started, so the instance has no runtime row and its observation fails without marking
// the snapshot as changed.
TEST_F(ProcessObservationTest, StoppedObservationWithoutRuntimeRowOrRevisionRoomFails) {
  saveState(5, DesiredStopped, 3, ActualRunning);
  EXPECT_TRUE(
      Is(AssemblyForTests::TryObserveStoppedActual(AssemblyForTests::Running(*assembly_), Background(), kHost),
         ErrJournalCorrupt));
  EXPECT_EQ(Actual().State, ActualRunning);
  // Actual 6 under desired 6 leaves no higher revision to report, so the pass ends before it looks
  // at the runtime row.
  saveState(6, DesiredStopped, 6, ActualRunning);
  EXPECT_TRUE(Is(AssemblyForTests::TryObserveStoppedActual(AssemblyForTests::Running(*assembly_), Background(), kHost),
                 ErrStaleRevision));
}

}  // namespace
}  // namespace qb::gamehost::execution::running
