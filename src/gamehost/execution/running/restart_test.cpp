// The restart, resource-policy, update and rollback commands through the
// dispatcher, over the real supervisor and the fake game where a process is
// involved.
#include <gtest/gtest.h>

#include "gamehost/data/backup/errors.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/deploy/deployment/installed_state.h"
#include "gamehost/running/primitive/archive.h"
#include "gamehost/running/primitive/fetch.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/execution/assembly.h"
#include "gamehost/execution/assembly_for_tests.h"
#include "gamehost/execution/running/lifecycle_test_util.h"
#include "gamehost/execution/maintenance_confirmation.h"
#include "gamehost/execution/process/stop_profile.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/execution/process/update_routines.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/nodestate/runtime/failure.h"

namespace qb::gamehost::execution::running {
namespace {

using fixtures::MakeActual;
using fixtures::MakeCommand;
using fixtures::MakeDesired;
using fixtures::T0;
using testutil::LiveProcessFixture;
using namespace std::chrono_literals;

// The helpers build one consistent story: saveInstance stores the desired and actual snapshots,
// command makes a command that fits their revisions, and dispatch sends it through a newly built
// assembly. Tests that need the node to have a host identity call installPair first.
class LifecycleCommandTest : public LiveProcessFixture {
 protected:
  // Desired revision `revision` with inst-1 as given (leases and policy
  // included), the actual one below it with inst-1 RUNNING.
  void saveInstance(DesiredProcessState state, std::vector<DesiredControlPortLease> leases,
                    std::uint64_t revision = 5) {
    // Kept so that command() can name the same pair. With 5, the desired snapshot is at 5 and the
    // actual one at 4, which leaves room for exactly one new actual revision.
    revision_ = revision;
    auto d = MakeDesired(std::string(kHost), revision);
    d.Instances.push_back({.InstanceID = "inst-1",
                           .Revision = revision,
                           .State = state,
                           .AdapterRevision = std::string(64, 'a'),
                           .ConfigRevision = 1,
                           .PortLeases = std::move(leases),
                           .ResourcePolicy = {.PolicyRevision = 2, .MemoryLimitBytes = 1ULL << 30, .CPUWeight = 40,
                                              .DiskReservePercent = 5, .EstimateRevision = 1}});
    ASSERT_FALSE(SaveDesired(*journal_, Background(), d));
    auto a = MakeActual(std::string(kHost), revision - 1);
    a.Instances.push_back({.InstanceID = "inst-1", .Revision = revision - 1, .State = ActualRunning});
    ASSERT_FALSE(SaveActual(*journal_, Background(), a));
  }

  // Call it after saveInstance, because it takes both revisions from there: 5 desired and 4
  // expected by default. Tests that make several commands give each its own seq.
  Command command(CommandType type, CommandPayload payload, std::uint64_t seq = 1) {
    Command c = MakeCommand(type, std::string(kHost), seq);
    c.DesiredRevision = revision_;
    c.ExpectedActualRevision = revision_ - 1;
    c.Payload = std::move(payload);
    return c;
  }

  // Every call reassembles first, so assembled_ is usable only after a dispatch. A failed assembly
  // gives an empty outcome, for which codeOf returns an empty string.
  Dispatched dispatch(const Command& c) {
    if (!reassemble()) return {};
    return assembled_.dispatcher->Dispatch(Background(), c);
  }

  // A missing result and a result without a failure both give an empty string, so tests can
  // compare the code or print it without checking first.
  static std::string codeOf(const Dispatched& d) {
    return d.Outcome.Result && d.Outcome.Result->Failure ? d.Outcome.Result->Failure->Code : "";
  }

  std::uint64_t revision_ = 5;
};

// Two leases that PortBundlePlan accepts. Tests that are not about ports use them, so that a
// refusal there comes from the condition under test.
const std::vector<DesiredControlPortLease> kLeases = {{"GAME", "TCP", 27015, 27015}, {"QUERY", "UDP", 27016, 27016}};

// No credential pair is installed here. The three commands show three different stops: the
// maintenance gate, the missing configuration store and the payload check.
TEST_F(LifecycleCommandTest, ARestartIsCheckedAndNeedsTheAdapterSource) {
  saveInstance(DesiredRunning, kLeases);
  // A node without a credential pair cannot count the players, so the
  // maintenance gate asks for a job to confirm (its own tests hold it).
  auto got = dispatch(command(CommandType::RestartInstance, LifecyclePayload{.RestartAfter = true}));
  ASSERT_FALSE(got.Err) << got.Err.Message();
  // The refusal is a result with a code and not an error, so the control side gets an answer to
  // its command.
  EXPECT_EQ(codeOf(got), "MAINTENANCE_JOB_LINK_REQUIRED");
  // Past the gate, the assembly composes its adapter source itself; such a
  // node is refused at its configuration store.
  const Command restart = command(CommandType::RestartInstance, LifecyclePayload{.RestartAfter = true}, 2);
  Execution execution(assembled_.dispatcher.get(), restart, std::nullopt, ExecutionNormal);
  // Calls the maintenance step directly to get behind the gate that the dispatcher has just
  // applied. It relies on the assembly built by the dispatch above.
  auto past =
      executeManualMaintenance(Background(), AssemblyForTests::Maintenance(*assembled_.assembly), execution, restart);
  ASSERT_TRUE(past && past->Failure) << (past ? "no failure" : past.error().Message());
  EXPECT_EQ(past->Failure->Code, "CONFIG_STORE_UNAVAILABLE");
  // RestartInstance refuses a filled PriorStopJobID before it checks its start preconditions. The
  // same node therefore answers ErrInvalidCommand here and not CONFIG_STORE_UNAVAILABLE.
  const Command invalid = command(CommandType::RestartInstance, LifecyclePayload{.PriorStopJobID = "job"}, 3);
  Execution refused(assembled_.dispatcher.get(), invalid, std::nullopt, ExecutionNormal);
  EXPECT_TRUE(
      Is(executeManualMaintenance(Background(), AssemblyForTests::Maintenance(*assembled_.assembly), refused, invalid)
             .error(),
         ErrInvalidCommand));
}

// The saved snapshot says RUNNING but no game was started, so Prepare accepts the instance. The
// desired state stays RUNNING, which does not stop a policy from being applied.
TEST_F(LifecycleCommandTest, APolicyIsPreparedForAStoppedInstanceAndRecordsItStopped) {
  installPair();
  saveInstance(DesiredRunning, kLeases);
  auto got = dispatch(command(CommandType::ApplyResourcePolicy, NoPayload{}));
  ASSERT_FALSE(got.Err) << got.Err.Message();
  ASSERT_TRUE(got.Outcome.Result);
  // State 1 marks success here; refusals carry 3, as the last test in this file checks.
  EXPECT_EQ(got.Outcome.Result->State, 1) << codeOf(got);
  // The actual snapshot was at 4, and the completed command moves it to 5, level with the desired
  // revision.
  EXPECT_EQ(got.Outcome.Result->ActualRevision, 5u);
  auto snapshots = CurrentSnapshots(*journal_, Background(), kHost);
  ASSERT_TRUE(snapshots && snapshots->second);
  ASSERT_EQ(snapshots->second->Instances.size(), 1u);
  EXPECT_EQ(snapshots->second->Instances[0].State, ActualStopped);
}

// The desired snapshot holds only inst-1, so the lookup for inst-2 ends without a match.
TEST_F(LifecycleCommandTest, APolicyIsRefusedWithoutItsInstanceInTheDesiredState) {
  installPair();
  saveInstance(DesiredRunning, kLeases);
  // The dispatcher's guard refuses such a command first; the handler
  // refuses it on its own too.
  auto a = New(options());
  ASSERT_TRUE(a) << a.error().Message();
  Command c = command(CommandType::ApplyResourcePolicy, NoPayload{});
  c.TargetID = "inst-2";
  // A null dispatcher is enough, since the handler returns its refusal before it completes
  // anything through the execution.
  Execution unused(nullptr, c, std::nullopt, ExecutionMode{});
  auto got = AssemblyForTests::Running(**a).ApplyResourcePolicy(Background(), unused, c);
  ASSERT_TRUE(got && got->Failure) << (got ? "" : got.error().Message());
  EXPECT_EQ(got->Failure->Code, "DESIRED_STATE_CONFLICT");
}

// The only lease is GAME on port 80, so the plan fails before Prepare is asked.
TEST_F(LifecycleCommandTest, APolicyIsRefusedWithoutFittingLeases) {
  installPair();
  saveInstance(DesiredRunning, {{"GAME", "TCP", 80, 80}});
  auto got = dispatch(command(CommandType::ApplyResourcePolicy, NoPayload{}));
  ASSERT_FALSE(got.Err) << got.Err.Message();
  EXPECT_EQ(codeOf(got), "PORT_LEASE_MISMATCH");
}

// The same command as in the success test, now with a live game behind the instance. Prepare makes
// the difference, as the handler does not look at the process itself.
TEST_F(LifecycleCommandTest, APolicyIsRefusedWhileTheGameRuns) {
  installPair();
  saveInstance(DesiredRunning, kLeases);
  runtime::RunningProcess running = StartGame({});
  ASSERT_TRUE(ConsoleSays("READY"));
  auto busy = dispatch(command(CommandType::ApplyResourcePolicy, NoPayload{}));
  ASSERT_FALSE(busy.Err) << busy.Err.Message();
  EXPECT_EQ(codeOf(busy), "RUNTIME_STATE_CONFLICT");
  // A refusal must not touch the runtime row; losing it would leave a live game that nobody
  // tracks.
  EXPECT_TRUE(Recorded()) << "the running game is left as it was";
  // Ends the game so that it does not outlive the test.
  ASSERT_FALSE(StopRunningInstance(Background(), journal(), *supervisor_, "inst-1", true));
}

// Instance, leases and credential pair all fit, so the foreign host name is the only thing left to
// refuse. It returns an error and no result, unlike the other policy refusals here.
TEST_F(LifecycleCommandTest, APolicyForAnotherHostIsFenced) {
  installPair();
  saveInstance(DesiredRunning, kLeases);
  auto a = New(options());
  ASSERT_TRUE(a) << a.error().Message();
  Command c = command(CommandType::ApplyResourcePolicy, NoPayload{});
  c.HostID = "host-other";
  Execution unused(nullptr, c, std::nullopt, ExecutionMode{});
  auto got = AssemblyForTests::Running(**a).ApplyResourcePolicy(Background(), unused, c);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrControlFenced)) << got.error().Message();
}

// Both commands get past the command checks and fail in their own handling. The mod update is sent
// before a game runs, the rollback while one does.
TEST_F(LifecycleCommandTest, UpdatesAndRollbacksAreCheckedThenRefusedVisibly) {
  installPair();
  saveInstance(DesiredRunning, kLeases);
  auto mods = dispatch(command(CommandType::UpdateInstance, UpdateInstancePayload{.Component = "MODS"}));
  ASSERT_FALSE(mods.Err) << mods.Err.Message();
  EXPECT_EQ(codeOf(mods), "ADAPTER_UNAVAILABLE") << "a mod update loads the adapter it updates by";

  // The game must be running when the rollback arrives; the checkpoint saved below makes sure that
  // a missing one is not the reason for the refusal.
  runtime::RunningProcess running = StartGame({});
  // An instance with a rollback checkpoint, so the running check is reached.
  ASSERT_FALSE(deployment::SaveInstalledState(journal(), Background(),
                                              {.InstanceID = "inst-1",
                                               .InstalledAdapterRevision = std::string(64, 'b'),
                                               .PreviousAdapterRevision = std::string(64, 'a'),
                                               .SafetyBackupID = "safety-1",
                                               .UpdatedAt = T0()}));
  // Uses seq 2 because this test has already dispatched a command with seq 1.
  auto rollback = dispatch(command(CommandType::Rollback, NoPayload{}, 2));
  ASSERT_FALSE(rollback.Err) << rollback.Err.Message();
  EXPECT_EQ(codeOf(rollback), "CONSISTENCY_REQUIRES_STOP") << "a running instance is not rolled back";
  ASSERT_FALSE(StopRunningInstance(Background(), journal(), *supervisor_, "inst-1", true));
}

// Each cause is mapped without a journal or a process. The third argument is the fallback code,
// used for an error that the mapping does not know, such as the plain "other".
TEST(UpdateDeniedResult, MapsEachRefusalToItsStableCode) {
  ManualClock clock(T0());
  Command c = MakeCommand(CommandType::Rollback, "h", 1);
  struct Case {
    Error cause;
    // The joined causes fix the precedence: a repository authorization error wins over the backup
    // that is not ready, and a fetch error over the failed archive. A runtime failure passes its
    // own code through, so PORT_CONFLICT stays PORT_CONFLICT.
    std::string code;
  } cases[] = {
      {ErrUpdateComponentUnsupported, "ACTION_COMPOSITION_UNAVAILABLE"},
      {ErrRollbackRequiresStopped, "CONSISTENCY_REQUIRES_STOP"},
      {ErrRollbackCheckpointUnavailable, "ROLLBACK_CHECKPOINT_UNAVAILABLE"},
      {ErrRollbackTargetNotSigned, "ROLLBACK_TARGET_NOT_SIGNED"},
      {ErrSafetyBackupNotReady, "SAFETY_BACKUP_NOT_READY"},
      {Join(ErrSafetyBackupNotReady, backup::ErrRepositoryAuthorization), "BACKUP_REPOSITORY_REAUTHORIZATION_REQUIRED"},
      {ErrAdapterUnavailable, "ADAPTER_UNAVAILABLE"},
      {ErrDistributionSource, "DISTRIBUTION_SOURCE_UNAVAILABLE"},
      {Join(ErrArchiveFailed, ErrDistributionFetch), "DISTRIBUTION_FETCH_FAILED"},
      {ErrArchiveUnsafe, "ARCHIVE_ENTRY_UNSAFE"},
      {ErrActiveConfigMissing, "ACTIVE_CONFIG_MISSING"},
      {runtime::NewFailure("PORT_CONFLICT", "step"), "PORT_CONFLICT"},
      {Error::New("other"), "ROLLBACK_EXECUTION_FAILED"},
  };
  for (const Case& k : cases) {
    CommandResult r = UpdateDeniedResult(clock, c, "ROLLBACK_EXECUTION_FAILED", k.cause);
    // Has to be fatal, because the next line reads the code out of the failure.
    ASSERT_TRUE(r.Failure);
    EXPECT_EQ(r.Failure->Code, k.code) << k.cause.Message();
    EXPECT_EQ(r.State, 3);
  }
}

}  // namespace
}  // namespace qb::gamehost::execution::running
