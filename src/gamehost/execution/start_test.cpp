// The start: the command's checks and checkpoints through the dispatcher,
// the split of a start plan, and the launch of the real fake game under the
// real supervisor, with its readiness checks and the stop of a failed start.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "gamehost/command/errors.h"
#include "gamehost/execution/assembly.h"
#include "gamehost/execution/backup_controller.h"
#include "gamehost/execution/lifecycle_test_util.h"
#include "gamehost/execution/start_internal.h"
#include "gamehost/journal/acceptance.h"
#include "gamehost/lifecycle/start_failure.h"

namespace qb::gamehost::execution {
namespace {

using namespace testing;
using namespace std::chrono_literals;

adapter::Action process(std::string operation, std::string id = "run") {
  adapter::ProcessAction a;
  a.ID = std::move(id);
  a.Operation = std::move(operation);
  return adapter::Action(a);
}

adapter::Action health(std::string id) { return adapter::Action(adapter::HealthQueryAction{.ID = std::move(id)}); }

TEST(StartPlanActions, SplitsRendersTheStartAndItsChecks) {
  adapter::ConfigRenderAction render;
  render.ID = "render";
  adapter::Plan plan{adapter::RecipeStart, {process("START"), adapter::Action(render), health("ready"),
                                            process("CHECK_ALIVE", "alive")}, {process("FORCE_TERMINATE")}};
  auto split = startPlanActions(plan);
  ASSERT_TRUE(split) << split.error().Message();
  EXPECT_EQ(split->renders.size(), 1u);
  EXPECT_EQ(split->process.Operation, "START");
  ASSERT_EQ(split->postStart.size(), 2u);
  EXPECT_EQ(split->postStart[0].StepID(), "ready");
  EXPECT_EQ(split->postStart[1].StepID(), "alive");

  struct Case {
    adapter::Plan plan;
    std::string says;
  } refused[] = {
      {{adapter::RecipeStop, {process("START")}, {}}, "plan is not a start recipe"},
      {{adapter::RecipeStart, {health("early"), process("START")}, {}}, "health step \"early\" precedes"},
      {{adapter::RecipeStart, {process("CHECK_ALIVE", "a"), process("START")}, {}}, "alive check \"a\" precedes"},
      {{adapter::RecipeStart, {process("START"), process("START")}, {}}, "process action is not a single start"},
      {{adapter::RecipeStart, {process("START"), process("GRACEFUL_STOP")}, {}}, "\"GRACEFUL_STOP\" is unavailable"},
      {{adapter::RecipeStart, {process("START"), adapter::Action(adapter::SaveAction{.ID = "save"})}, {}},
       "step \"save\" uses an unavailable primitive"},
      {{adapter::RecipeStart, {}, {}}, "start plan declares no process action"},
  };
  for (const Case& c : refused) {
    auto got = startPlanActions(c.plan);
    ASSERT_FALSE(got) << c.says;
    EXPECT_TRUE(Is(got.error(), lifecycle::errActionComposition));
    EXPECT_EQ(lifecycle::startFailureCode(got.error()).Code, "ACTION_COMPOSITION_UNAVAILABLE");
    EXPECT_NE(got.error().Message().find(c.says), std::string::npos) << got.error().Message();
  }
}

TEST(StartStepTiming, KeepsFirstRunOrderAndSumsRepeatedSteps) {
  ManualClock clock(T0());
  startStepTiming timing(clock);
  ASSERT_FALSE(timing.run("B", [&] { clock.Advance(1500us); return Error(); }));
  Error failed = timing.run("A", [&] { clock.Advance(999us); return Error::New("no"); });
  EXPECT_EQ(failed.Message(), "no");
  ASSERT_FALSE(timing.run("B", [&] { clock.Advance(2ms); return Error(); }));
  EXPECT_EQ(timing.order(), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(timing.durations().at("B"), Duration(3500us));
  EXPECT_FALSE(runStartStep(nullptr, "C", [] { return Error(); }));
}

TEST(StartSummaryOutcome, TimeOutAndCancellationCarryNoCode) {
  CommandResult failed;
  failed.Failure = Failure{.Category = 3, .Code = "PORT_CONFLICT"};
  EXPECT_EQ(startSummaryOutcome(Join(ErrStartTimedOut, ErrCanceled), failed),
            (std::pair<std::string, std::string>{"TIMED_OUT", ""}));
  EXPECT_EQ(startSummaryOutcome(ErrCanceled, std::nullopt), (std::pair<std::string, std::string>{"CANCELED", ""}));
  EXPECT_EQ(startSummaryOutcome(ErrDeadlineExceeded, std::nullopt),
            (std::pair<std::string, std::string>{"FAILED", "START_EXECUTION_FAILED"}));
  EXPECT_EQ(startSummaryOutcome({}, failed), (std::pair<std::string, std::string>{"FAILED", "PORT_CONFLICT"}));
  EXPECT_EQ(startSummaryOutcome({}, CommandResult{}), (std::pair<std::string, std::string>{"COMPLETED", ""}));
}

class StartCommandTest : public AssemblyFixture {
 protected:
  Command start(std::uint64_t seq, LifecyclePayload payload = {}) {
    Command c = MakeCommand(CommandType::StartInstance, std::string(kHost), seq);
    c.DesiredRevision = 5;
    c.ExpectedActualRevision = 4;
    c.Payload = payload;
    return c;
  }
  Dispatched dispatch(const Command& c) {
    auto a = New(options());
    EXPECT_TRUE(a) << a.error().Message();
    assembly_ = std::move(*a);
    auto d = Dispatcher::New(journal_.get(), nullptr, assembly_->HandlerSet(), nullptr);
    EXPECT_TRUE(d) << d.error().Message();
    dispatcher_ = std::move(*d);
    return dispatcher_->Dispatch(Background(), c);
  }
  std::unique_ptr<Assembly> assembly_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(StartCommandTest, WithoutAnAdapterSourceTheStartIsRefusedAfterItsFirstCheckpoint) {
  saveState(5, DesiredRunning, 4, ActualStopped);
  Command c = start(1, {.AllowStop = true});
  auto got = dispatch(c);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  ASSERT_TRUE(got.Outcome.Result && got.Outcome.Result->Failure);
  EXPECT_EQ(got.Outcome.Result->State, 3);
  // New composes the adapter source itself; a node without a credential
  // pair is refused at its configuration store.
  EXPECT_EQ(got.Outcome.Result->Failure->Code, "CONFIG_STORE_UNAVAILABLE");
  EXPECT_EQ(got.Outcome.Result->ActualRevision, 4u) << "a refused start leaves the actual state";
  EXPECT_EQ(got.Outcome.Result->TerminalStateSHA256,
            crypto::Sha256Sum(std::string("cmd-1:CONFIG_STORE_UNAVAILABLE")));
  auto record = Record(*journal_, Background(), "cmd-1");
  ASSERT_TRUE(record && record->Checkpoint);
  EXPECT_EQ(record->Checkpoint->StageKey, "PREFLIGHTING");
  EXPECT_EQ(record->Checkpoint->Progress, 5);
  EXPECT_EQ(record->Checkpoint->StateSHA256, crypto::Sha256Sum(std::string("cmd-1:PREFLIGHTING")));
  EXPECT_GE(record->Checkpoint->ReachedAt, std::chrono::floor<std::chrono::milliseconds>(c.IssuedAt));
}

TEST_F(StartCommandTest, ARestartOrAPriorStopJobIsNotAStart) {
  saveState(5, DesiredRunning, 4, ActualStopped);
  for (LifecyclePayload payload : {LifecyclePayload{.RestartAfter = true}, LifecyclePayload{.PriorStopJobID = "j"}}) {
    auto got = dispatch(start(1, payload));
    EXPECT_TRUE(Is(got.Err, ErrInvalidCommand)) << got.Err.Message();
    EXPECT_FALSE(got.Outcome.Result);
    auto record = Record(*journal_, Background(), "cmd-1");
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->Checkpoint) << "no checkpoint before the checks";
  }
}

TEST(StartCheckpoint, NeverGoesBackBehindTheCommandOrAnEarlierCheckpoint) {
  ManualClock clock(T0());
  Command c = MakeCommand(CommandType::StartInstance, "h", 1);
  EXPECT_EQ(startCheckpointReachedAt(clock, std::nullopt, c), c.IssuedAt);
  Checkpoint later = startCheckpoint(clock, std::nullopt, c, "PREFLIGHTING", 5);
  later.ReachedAt = c.IssuedAt + 10s;
  clock.Advance(5s);
  Checkpoint starting = startCheckpoint(clock, later, c, "STARTING", 50);
  EXPECT_EQ(starting.ReachedAt, c.IssuedAt + 10s);
  EXPECT_EQ(starting.StateSHA256, crypto::Sha256Sum(std::string("cmd-1:STARTING")));
  clock.Advance(20s);
  EXPECT_EQ(startCheckpointReachedAt(clock, later, c), clock.Now());
}

class StartLaunchTest : public LiveProcessFixture {
 protected:
  // Inputs for the fake game with one readiness check of the given kind on
  // port, and no installation profile.
  startInputs inputs(std::vector<std::string> args, std::string kind, int port) {
    startInputs in = fakeGameStartInputs(port);
    in.process.Argv = std::move(args);
    adapter::HealthQueryAction check;
    check.ID = "ready";
    check.Profile.Kind = std::move(kind);
    check.Profile.TimeoutMilliseconds = 300;
    check.Profile.ResultFields = {{"HEALTHY", "BOOLEAN"}};
    check.Port = adapter::PortAssignment{port, port};
    in.postStart = {adapter::Action(check)};
    return in;
  }

  Error launch(startInputs& in, startStepTiming& timing) {
    bool released = false;
    Error err = launchPreparedStart(Background(), Background(), *supervisor_, in, nullptr, [&] { released = true; },
                                    Paths(), &timing, SystemClockInstance());
    startedReleased_ = released;
    return err;
  }
  bool startedReleased_ = false;
};

TEST_F(StartLaunchTest, StartsTheGameAndWaitsUntilItAcceptsConnections) {
  const int port = ::qb::test::UnusedPort();
  ASSERT_GT(port, 0);
  startInputs in = inputs({"--rcon-port", std::to_string(port)}, "TCP_CONNECT", port);
  startStepTiming timing(SystemClockInstance());
  Error err = launch(in, timing);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(startedReleased_) << "the preparation's deadline is released once the process runs";
  // Without an installation profile the layout, projection and native
  // steps do not run.
  EXPECT_EQ(timing.order(), (std::vector<std::string>{"PREPARE_INSTANCE_RUNTIME", "RENDER_CONFIG", "START_PROCESS",
                                                      "VERIFY_READINESS"}));
  auto running = Recorded();
  ASSERT_TRUE(running);
  ASSERT_FALSE(stopRunningInstance(Background(), journal(), *supervisor_, "inst-1", true));
  EXPECT_FALSE(Recorded());
}

TEST_F(StartLaunchTest, AGameThatDiesWhileAwaitedIsStoppedAndReportedExited) {
  const int port = ::qb::test::UnusedPort();
  startInputs in = inputs({"--crash-after-ms", "50"}, "TCP_CONNECT", port);
  startStepTiming timing(SystemClockInstance());
  Error err = launch(in, timing);
  ASSERT_TRUE(err);
  EXPECT_EQ(lifecycle::startFailureCode(err).Code, "PROCESS_EXITED_AFTER_START") << err.Message();
  EXPECT_FALSE(Recorded()) << "the exit is recorded before the failure returns";
}

TEST_F(StartLaunchTest, AFailedOneShotHealthQueryStopsTheGame) {
  const int port = ::qb::test::UnusedPort();
  // Nothing answers A2S on the port: the one query fails.
  startInputs in = inputs({}, "UDP_QUERY_PROFILE", port);
  in.postStart[0].As<adapter::HealthQueryAction>()->Profile.QueryProfile = "SOURCE_A2S_INFO_V1";
  startStepTiming timing(SystemClockInstance());
  Error err = launch(in, timing);
  ASSERT_TRUE(err);
  EXPECT_EQ(lifecycle::startFailureCode(err).Code, "HEALTH_QUERY_FAILED") << err.Message();
  EXPECT_FALSE(Recorded());
  EXPECT_EQ(timing.order().back(), "VERIFY_READINESS") << "the game had started";
}

// A restart after maintenance that finds the game still running starts no
// second process: the one recorded must live and answer the start's health
// queries, and one that does not answer is stopped by force.
TEST_F(StartLaunchTest, AGameStillRunningAfterMaintenanceMustAnswerItsHealthQueries) {
  const int port = ::qb::test::UnusedPort();
  startInputs in = inputs({"--rcon-port", std::to_string(port)}, "TCP_CONNECT", port);
  startStepTiming timing(SystemClockInstance());
  ASSERT_FALSE(launch(in, timing));
  auto before = Recorded();
  ASSERT_TRUE(before);
  Error healthy = validateMaintenanceProcess(Background(), journal(), *supervisor_, "inst-1", in);
  EXPECT_FALSE(healthy) << healthy.Message();
  auto still = Recorded();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->Process.PID, before->Process.PID) << "no second process";

  // Asked where nothing answers: stopped by force, its exit recorded.
  const int silent = ::qb::test::UnusedPort();
  startInputs unanswered = in;
  unanswered.postStart[0].As<adapter::HealthQueryAction>()->Port = adapter::PortAssignment{silent, silent};
  Error failed = validateMaintenanceProcess(Background(), journal(), *supervisor_, "inst-1", unanswered);
  EXPECT_TRUE(Is(failed, lifecycle::errHealthQueryFailed)) << failed.Message();
  EXPECT_FALSE(Recorded());
  // Nothing recorded to validate: the runtime row does not say what runs.
  EXPECT_TRUE(Is(validateMaintenanceProcess(Background(), journal(), *supervisor_, "inst-1", in), ErrJournalCorrupt));
  // A start without a health query cannot be waited for after maintenance.
  startInputs blind = in;
  blind.postStart.clear();
  EXPECT_TRUE(Is(requireHealthQuery(blind), lifecycle::errHealthQueryFailed));
}

TEST_F(StartLaunchTest, AProgramOutsideTheInstallTreeIsRefusedBeforeAnythingRuns) {
  const int port = ::qb::test::UnusedPort();
  startInputs in = inputs({}, "TCP_CONNECT", port);
  in.process.ExecutableRelativePath = "save/fake_game";
  startStepTiming timing(SystemClockInstance());
  Error err = launch(in, timing);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, lifecycle::errProcessStartFailed));
  EXPECT_FALSE(startedReleased_);
  EXPECT_FALSE(Recorded());
}

}  // namespace
}  // namespace qb::gamehost::execution
