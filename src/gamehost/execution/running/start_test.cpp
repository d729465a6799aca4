// The start: the command's checks and checkpoints through the dispatcher,
// the split of a start plan, and the launch of the real fake game under the
// real supervisor, with its readiness checks and the stop of a failed start.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/execution/assembly.h"
#include "gamehost/execution/datasafety/backup_controller.h"
#include "gamehost/execution/running/lifecycle_test_util.h"
#include "gamehost/execution/process/start_inputs.h"
#include "gamehost/execution/process/start_launch.h"
#include "gamehost/execution/process/start_readiness.h"
#include "gamehost/execution/process/start_routines.h"
#include "gamehost/execution/process/stop_profile.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "platform/process_fd.h"
#include "platform/sys_error.h"
#include "support/gamehost/instance_paths.h"
#include "support/log_capture.h"

namespace qb::gamehost::execution::running {
namespace {

using fixtures::MakeCommand;
using fixtures::T0;
using testutil::AssemblyFixture;
using testutil::LiveProcessFixture;
using testutil::fakeGameStartInputs;
using namespace std::chrono_literals;

// The default id "run" is shared by every process action a case does not name, so a test that
// tells steps apart by StepID() passes its own, as "alive" does below.
adapter::Action process(std::string operation, std::string id = "run") {
  adapter::ProcessAction a;
  a.ID = std::move(id);
  a.Operation = std::move(operation);
  return adapter::Action(a);
}

// Profile and port stay at their defaults: splitting a plan goes by the kind and the order of its
// steps, and no query is sent here.
adapter::Action health(std::string id) { return adapter::Action(adapter::HealthQueryAction{.ID = std::move(id)}); }

TEST(StartPlanActions, SplitsRendersTheStartAndItsChecks) {
  adapter::ConfigRenderAction render;
  render.ID = "render";
  // The render stands after START and is still collected, so its place in the list does not
  // matter, while the two checks must come out in plan order, "ready" before "alive". The
  // FORCE_TERMINATE in the plan's second list is neither refused nor returned among the post-start
  // checks.
  adapter::Plan plan{adapter::RecipeStart, {process("START"), adapter::Action(render), health("ready"),
                                            process("CHECK_ALIVE", "alive")}, {process("FORCE_TERMINATE")}};
  auto split = StartPlanActions(plan);
  ASSERT_TRUE(split) << split.error().Message();
  EXPECT_EQ(split->renders.size(), 1u);
  EXPECT_EQ(split->process.Operation, "START");
  ASSERT_EQ(split->postStart.size(), 2u);
  EXPECT_EQ(split->postStart[0].StepID(), "ready");
  EXPECT_EQ(split->postStart[1].StepID(), "alive");

  // Each case breaks one rule of the split: the wrong recipe, a check ahead of the process it
  // would check, a second START, a process operation or a step kind a start cannot carry out, and
  // a plan with nothing to launch.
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
  // The refusals share one sentinel and one stable code, so the message is what tells an operator
  // which rule was broken. It is searched for a part rather than compared whole, which leaves room
  // for text around it.
  for (const Case& c : refused) {
    auto got = StartPlanActions(c.plan);
    ASSERT_FALSE(got) << c.says;
    EXPECT_TRUE(Is(got.error(), lifecycle::ErrActionComposition));
    EXPECT_EQ(lifecycle::startFailureCode(got.error()).Code, "ACTION_COMPOSITION_UNAVAILABLE");
    EXPECT_NE(got.error().Message().find(c.says), std::string::npos) << got.error().Message();
  }
}

TEST(StartStepTiming, KeepsFirstRunOrderAndSumsRepeatedSteps) {
  // The clock moves only inside the steps, so the measured durations are exact and can be compared
  // for equality.
  ManualClock clock(T0());
  StartStepTiming timing(clock);
  ASSERT_FALSE(timing.run("B", [&] { clock.Advance(1500us); return Error(); }));
  // A failing step is timed and listed like a successful one, and its error must come back
  // unchanged, because the start decides its refusal from it.
  Error failed = timing.run("A", [&] { clock.Advance(999us); return Error::New("no"); });
  EXPECT_EQ(failed.Message(), "no");
  ASSERT_FALSE(timing.run("B", [&] { clock.Advance(2ms); return Error(); }));
  // B ran twice but is listed once, at the place of its first run, and its durations add up: 1500
  // us + 2 ms = 3500 us.
  EXPECT_EQ(timing.order(), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(timing.durations().at("B"), Duration(3500us));
  // A null timing is allowed: the step's own result is returned and nothing is recorded.
  EXPECT_FALSE(RunStartStep(nullptr, "C", [] { return Error(); }));
}

// The error is looked at before the result. With the start's time-out and a cancellation joined,
// and a result that failed with PORT_CONFLICT besides, the outcome is TIMED_OUT and the result's
// code is dropped.
TEST(StartSummaryOutcome, TimeOutAndCancellationCarryNoCode) {
  CommandResult failed;
  failed.Failure = Failure{.Category = 3, .Code = "PORT_CONFLICT"};
  EXPECT_EQ(StartSummaryOutcome(Join(ErrStartTimedOut, ErrCanceled), failed),
            (std::pair<std::string, std::string>{"TIMED_OUT", ""}));
  EXPECT_EQ(StartSummaryOutcome(ErrCanceled, std::nullopt), (std::pair<std::string, std::string>{"CANCELED", ""}));
  // A plain passed deadline is not the start's own time-out, so it counts as an ordinary failure.
  // With no result to take a code from, the general START_EXECUTION_FAILED stands in.
  EXPECT_EQ(StartSummaryOutcome(ErrDeadlineExceeded, std::nullopt),
            (std::pair<std::string, std::string>{"FAILED", "START_EXECUTION_FAILED"}));
  // Without an error the result decides: its failure gives FAILED with that failure's code, and a
  // result without a failure gives COMPLETED.
  EXPECT_EQ(StartSummaryOutcome({}, failed), (std::pair<std::string, std::string>{"FAILED", "PORT_CONFLICT"}));
  EXPECT_EQ(StartSummaryOutcome({}, CommandResult{}), (std::pair<std::string, std::string>{"COMPLETED", ""}));
}

class StartCommandTest : public AssemblyFixture {
 protected:
  // Revisions 5 and 4 match what the tests save with saveState(5, ..., 4, ...), so the command is
  // current for the instance and a refusal comes from what the test is about, not from a stale
  // revision.
  Command start(std::uint64_t seq, LifecyclePayload payload = {}) {
    Command c = MakeCommand(CommandType::StartInstance, std::string(kHost), seq);
    c.DesiredRevision = 5;
    c.ExpectedActualRevision = 4;
    c.Payload = payload;
    return c;
  }
  Dispatched dispatch(const Command& c) {
    // An empty Dispatched has neither an error nor a result, so when the assembly cannot be built
    // the caller's own expectations fail as well.
    if (!reassemble()) return {};
    return assembled_.dispatcher->Dispatch(Background(), c);
  }
};

TEST_F(StartCommandTest, WithoutAnAdapterSourceTheStartIsRefusedAfterItsFirstCheckpoint) {
  saveState(5, DesiredRunning, 4, ActualStopped);
  Command c = start(1, {.AllowStop = true});
  auto got = dispatch(c);
  // A refused start is an outcome and not a dispatch error: StartDenied builds a failed
  // CommandResult, so Err stays empty and the reason is read from the result's Failure.
  ASSERT_FALSE(got.Err) << got.Err.Message();
  ASSERT_TRUE(got.Outcome.Result && got.Outcome.Result->Failure);
  EXPECT_EQ(got.Outcome.Result->State, 3);
  // New composes the adapter source itself; a node without a credential
  // pair is refused at its configuration store.
  EXPECT_EQ(got.Outcome.Result->Failure->Code, "CONFIG_STORE_UNAVAILABLE");
  EXPECT_EQ(got.Outcome.Result->ActualRevision, 4u) << "a refused start leaves the actual state";
  // The digest is taken over the command ID, a colon and the failure code. Checkpoints use the
  // same form with the stage in place of the code, as checked below.
  EXPECT_EQ(got.Outcome.Result->TerminalStateSHA256,
            crypto::Sha256Sum(std::string("cmd-1:CONFIG_STORE_UNAVAILABLE")));
  auto record = Record(*journal_, Background(), "cmd-1");
  ASSERT_TRUE(record && record->Checkpoint);
  // ExecuteStart saves STARTING only after the inputs are resolved, so a record still at
  // PREFLIGHTING shows that the refusal came before that point and nothing was launched.
  EXPECT_EQ(record->Checkpoint->StageKey, "PREFLIGHTING");
  EXPECT_EQ(record->Checkpoint->Progress, 5);
  EXPECT_EQ(record->Checkpoint->StateSHA256, crypto::Sha256Sum(std::string("cmd-1:PREFLIGHTING")));
  // The issue time is floored to milliseconds so that a checkpoint time kept at that precision
  // does not seem to lie before a finer issue time.
  EXPECT_GE(record->Checkpoint->ReachedAt, std::chrono::floor<std::chrono::milliseconds>(c.IssuedAt));
}

TEST_F(StartCommandTest, ARestartOrAPriorStopJobIsNotAStart) {
  saveState(5, DesiredRunning, 4, ActualStopped);
  // Either field is enough on its own to refuse the command: StartInstance rejects a payload that
  // asks for a restart or names a prior stop job, since those belong to a restart.
  for (LifecyclePayload payload : {LifecyclePayload{.RestartAfter = true}, LifecyclePayload{.PriorStopJobID = "j"}}) {
    auto got = dispatch(start(1, payload));
    // This refusal is returned as an error, unlike a denied start, so there is no result and no
    // failure code to read.
    EXPECT_TRUE(Is(got.Err, ErrInvalidCommand)) << got.Err.Message();
    EXPECT_FALSE(got.Outcome.Result);
    auto record = Record(*journal_, Background(), "cmd-1");
    // The command is in the journal although the handler refused it, because the dispatcher
    // accepts it before the handler runs. The missing checkpoint is therefore the handler's doing.
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->Checkpoint) << "no checkpoint before the checks";
  }
}

// The time of a checkpoint is the latest of the clock, the command's issue time and the previous
// checkpoint's time, so recorded progress stays in order even when the host clock is behind.
TEST(StartCheckpoint, NeverGoesBackBehindTheCommandOrAnEarlierCheckpoint) {
  ManualClock clock(T0());
  Command c = MakeCommand(CommandType::StartInstance, "h", 1);
  EXPECT_EQ(StartCheckpointReachedAt(clock, std::nullopt, c), c.IssuedAt);
  Checkpoint later = StartCheckpoint(clock, std::nullopt, c, "PREFLIGHTING", 5);
  // Worked through: the earlier checkpoint lies at issue + 10 s. With the clock at T0 + 5 s the
  // next one keeps that time; after 20 s more the clock, at T0 + 25 s, has passed it and is used
  // instead.
  later.ReachedAt = c.IssuedAt + 10s;
  clock.Advance(5s);
  Checkpoint starting = StartCheckpoint(clock, later, c, "STARTING", 50);
  EXPECT_EQ(starting.ReachedAt, c.IssuedAt + 10s);
  EXPECT_EQ(starting.StateSHA256, crypto::Sha256Sum(std::string("cmd-1:STARTING")));
  clock.Advance(20s);
  EXPECT_EQ(StartCheckpointReachedAt(clock, later, c), clock.Now());
}

class StartLaunchTest : public LiveProcessFixture {
 protected:
  void SetUp() override {
    LiveProcessFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(DeclineExitHookWithoutAssembly());
  }

  // Inputs for the fake game with one readiness check of the given kind on
  // port, and no installation profile.
  StartInputs inputs(std::vector<std::string> args, std::string kind, int port) {
    StartInputs in = fakeGameStartInputs(port);
    // The arguments of the base inputs are replaced as a whole, so the test decides whether the
    // game is told to listen on the checked port. Without "--rcon-port" the readiness check finds
    // nobody there.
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

  Error launch(StartInputs& in, StartStepTiming& timing) {
    bool released = false;
    // Caller and preparation are both the background context, so neither can be cancelled or time
    // out and a failure is one the launch decided on its own. The null argument means there are no
    // layout grants.
    Error err = LaunchPreparedStart(Background(), Background(), *supervisor_, in, nullptr, [&] { released = true; },
                                    Paths(), fixtures::HeldRootOpener(Paths().Root, true), &timing,
                                    SystemClockInstance());
    // Overwritten by each launch, also with false, so the member speaks of the latest launch only.
    // The callback takes the place of the release of the preparation deadline in ExecuteStart.
    startedReleased_ = released;
    return err;
  }
  bool startedReleased_ = false;
};

TEST_F(StartLaunchTest, StartsTheGameAndWaitsUntilItAcceptsConnections) {
  const int port = ::qb::test::UnusedPort();
  ASSERT_GT(port, 0);
  StartInputs in = inputs({"--rcon-port", std::to_string(port)}, "TCP_CONNECT", port);
  StartStepTiming timing(SystemClockInstance());
  Error err = launch(in, timing);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(startedReleased_) << "the preparation's deadline is released once the process runs";
  // Without an installation profile the layout, projection and native
  // steps do not run.
  EXPECT_EQ(timing.order(), (std::vector<std::string>{"PREPARE_INSTANCE_RUNTIME", "RENDER_CONFIG", "START_PROCESS",
                                                      "VERIFY_READINESS"}));
  auto running = Recorded();
  ASSERT_TRUE(running);
  // The game is a real process that outlives the launch, so the test has to stop it. That
  // Recorded() is empty afterwards shows that the stop was also written to the journal.
  ASSERT_FALSE(StopRunningInstance(Background(), journal(), *supervisor_, "inst-1", true));
  EXPECT_FALSE(Recorded());
}

// What mod management adds to a start: its extension rewrites what the
// supervisor launches (here the port the readiness check waits on, so the
// game is ready only when the rewrite ran) and its refusal refuses the start
// before any process runs; its ready observer is told once, of the recorded
// process, after the readiness checks passed, and an observation it could
// not make is said in the supervisor's log without failing the start.
TEST_F(StartLaunchTest, TheModStartStepsRewriteTheLaunchAndHearOfTheReadyGame) {
  const int port = ::qb::test::UnusedPort();
  ASSERT_GT(port, 0);
  std::vector<runtime::ProcessHandle> ready;
  // The observer fails on purpose. The second launch below succeeds all the same, which shows that
  // its error does not reach the result of the start.
  auto observe = [&](const Context&, const runtime::ProcessHandle& handle) {
    ready.push_back(handle);
    return Error::New("no mod log");
  };

  StartInputs refused = inputs({}, "TCP_CONNECT", port);
  refused.modStart.Extension = [](const Context&, const runtime::PreparedInstance&,
                                  const runtime::ProcessSpec&) -> Result<runtime::ProcessSpec> {
    return Fail(Error::New("mod loader files changed"));
  };
  refused.modStart.Ready = observe;
  StartStepTiming refusedTiming(SystemClockInstance());
  Error err = launch(refused, refusedTiming);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("mod loader files changed"), std::string::npos) << err.Message();
  // The extension runs inside the START_PROCESS step, so that step is listed although no process
  // came up. The two checks that follow are what prove nothing was launched.
  EXPECT_EQ(refusedTiming.order().back(), "START_PROCESS");
  EXPECT_FALSE(Recorded());
  EXPECT_TRUE(ready.empty());

  StartInputs in = inputs({}, "TCP_CONNECT", port);
  in.modStart.Extension = [port](const Context&, const runtime::PreparedInstance&,
                                 const runtime::ProcessSpec& spec) -> Result<runtime::ProcessSpec> {
    runtime::ProcessSpec changed = spec;
    changed.Arguments.insert(changed.Arguments.end(), {"--rcon-port", std::to_string(port)});
    return changed;
  };
  in.modStart.Ready = observe;
  StartStepTiming timing(SystemClockInstance());
  err = launch(in, timing);
  ASSERT_FALSE(err) << err.Message();
  auto running = Recorded();
  ASSERT_TRUE(running);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0], running->Process);
  std::vector<std::string> unavailable;
  // The capture covers both launches, yet exactly one line is expected: the refused launch never
  // reached the observer.
  for (const std::string& line : supervisorLogs_->Lines()) {
    if (line.find("game host mod load observation unavailable") != std::string::npos) unavailable.push_back(line);
  }
  ASSERT_EQ(unavailable.size(), 1u);
  // The cause is kept: the line says why the observation was unavailable.
  EXPECT_NE(unavailable[0].find("\"error\":\"no mod log\""), std::string::npos) << unavailable[0];
  EXPECT_NE(unavailable[0].find("\"instance_id\":\"inst-1\""), std::string::npos) << unavailable[0];
  ASSERT_FALSE(StopRunningInstance(Background(), journal(), *supervisor_, "inst-1", true));
  EXPECT_FALSE(Recorded());
}

TEST_F(StartLaunchTest, AGameThatDiesWhileAwaitedIsStoppedAndReportedExited) {
  const int port = ::qb::test::UnusedPort();
  // The game gets no port to listen on, so the TCP check cannot succeed and is still waiting when
  // the game crashes after 50 ms. The failure must name the exit rather than the unanswered check,
  // since the exit is the cause.
  StartInputs in = inputs({"--crash-after-ms", "50"}, "TCP_CONNECT", port);
  StartStepTiming timing(SystemClockInstance());
  Error err = launch(in, timing);
  ASSERT_TRUE(err);
  EXPECT_EQ(lifecycle::startFailureCode(err).Code, "PROCESS_EXITED_AFTER_START") << err.Message();
  EXPECT_FALSE(Recorded()) << "the exit is recorded before the failure returns";
}

TEST_F(StartLaunchTest, AFailedOneShotHealthQueryStopsTheGame) {
  const int port = ::qb::test::UnusedPort();
  // Nothing answers A2S on the port: the one query fails.
  StartInputs in = inputs({}, "UDP_QUERY_PROFILE", port);
  // This kind of check needs a named query profile. Unlike TCP_CONNECT, which is tried again until
  // the game accepts, it is asked once, so a living game that does not answer fails the start with
  // HEALTH_QUERY_FAILED.
  in.postStart[0].As<adapter::HealthQueryAction>()->Profile.QueryProfile = "SOURCE_A2S_INFO_V1";
  StartStepTiming timing(SystemClockInstance());
  Error err = launch(in, timing);
  ASSERT_TRUE(err);
  EXPECT_EQ(lifecycle::startFailureCode(err).Code, "HEALTH_QUERY_FAILED") << err.Message();
  EXPECT_FALSE(Recorded());
  // The last step being VERIFY_READINESS shows that the game had been launched, so the empty
  // record above means it was stopped and not that it never ran.
  EXPECT_EQ(timing.order().back(), "VERIFY_READINESS") << "the game had started";
}

// A restart after maintenance that finds the game still running starts no
// second process: the one recorded must live and answer the start's health
// queries, and one that does not answer is stopped by force.
TEST_F(StartLaunchTest, AGameStillRunningAfterMaintenanceMustAnswerItsHealthQueries) {
  const int port = ::qb::test::UnusedPort();
  StartInputs in = inputs({"--rcon-port", std::to_string(port)}, "TCP_CONNECT", port);
  StartStepTiming timing(SystemClockInstance());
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
  // A copy with just the port changed: the game still runs and still listens on its first port, so
  // the unanswered query is the single reason for the stop that follows.
  StartInputs unanswered = in;
  unanswered.postStart[0].As<adapter::HealthQueryAction>()->Port = adapter::PortAssignment{silent, silent};
  Error failed = validateMaintenanceProcess(Background(), journal(), *supervisor_, "inst-1", unanswered);
  EXPECT_TRUE(Is(failed, lifecycle::ErrPostLaunchHealthQueryFailed)) << failed.Message();
  EXPECT_FALSE(Recorded());
  // Nothing recorded to validate: the runtime row does not say what runs.
  EXPECT_TRUE(Is(validateMaintenanceProcess(Background(), journal(), *supervisor_, "inst-1", in), ErrJournalCorrupt));
  // A start without a health query cannot be waited for after maintenance.
  StartInputs blind = in;
  blind.postStart.clear();
  EXPECT_TRUE(Is(requireHealthQuery(blind), lifecycle::ErrPostLaunchHealthQueryFailed));
}

TEST_F(StartLaunchTest, AProgramOutsideTheInstallTreeIsRefusedBeforeAnythingRuns) {
  const int port = ::qb::test::UnusedPort();
  StartInputs in = inputs({}, "TCP_CONNECT", port);
  in.process.ExecutableRelativePath = "save/fake_game";
  StartStepTiming timing(SystemClockInstance());
  Error err = launch(in, timing);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, lifecycle::ErrProcessStartFailed));
  // The preparation deadline is released once a process runs. A launch refused earlier leaves it
  // in force, and ExecuteStart releases it itself after the launch returns.
  EXPECT_FALSE(startedReleased_);
  EXPECT_FALSE(Recorded());
}

// ---- what a start's failure learns of its process, and the start time-out

// The attributes of the only record the capture holds.
std::map<std::string, std::string> onlyRecord(const ::qb::test::LogCapture& capture) {
  auto records = capture.Records();
  // The count is a non-fatal check, so an empty capture is handled before back() is called. The
  // map lets a test read an absent attribute as an empty string instead of failing on the lookup.
  EXPECT_EQ(records.size(), 1u);
  if (records.empty()) return {};
  return {records.back().attrs.begin(), records.back().attrs.end()};
}

TEST(StartAndStopRecords, CarryTheOperatingSystemErrorAndTheChildExitOfTheChain) {
  // A real child that failed, as the account tools fail during a start.
  Error tool = ::qb::platform::RunSystemToolChecked(Background(), "/usr/bin/dash", {"-c", "echo refused; exit 9"}, 5s);
  ASSERT_TRUE(tool);
  struct Case {
    const char* name;
    Error err;
    std::string os;
    std::optional<std::string> exit;
  };
  // The values that stand for "none" differ: os_error_code is always written and is 0 without a
  // system error, while subprocess_exit_code is left out when no child took part and is -1 when a
  // child failed but its exit is not known.
  const std::vector<Case> cases = {
      {"a failed system call deep in the chain",
       Errorf("prepare instance: %w",
              runtime::NewFailure(runtime::kStartPermissionDenied, "create_game_process",
                                  ::qb::platform::SysError("create game process", EACCES))),
       std::to_string(EACCES), std::nullopt},
      {"a child that exited with 9", Errorf("create account: %w", tool), "0", "9"},
      {"a child whose exit is unknown",
       Error::Typed("helper failed", ::qb::platform::ChildExitError{.Exit = std::nullopt}), "0", "-1"},
      {"no error number and no child", Error::New("nothing below"), "0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<::qb::test::LogCapture>();
    log::Logger logger(capture);
    LogStartFailure(logger, c.err);
    auto start = onlyRecord(*capture);
    EXPECT_EQ(start["event_name"], "game_instance_start_failed");
    EXPECT_EQ(start["os_error_code"], c.os);
    // contains() has to be asked before the operator[] of the next line, which would insert the
    // key and make it seem present.
    EXPECT_EQ(start.contains("subprocess_exit_code"), c.exit.has_value());
    if (c.exit) EXPECT_EQ(start["subprocess_exit_code"], *c.exit);

    // The stop gets a capture of its own because onlyRecord expects a single record in each. It
    // must find the same error number in the same chain as the start record did.
    auto stopped = std::make_shared<::qb::test::LogCapture>();
    log::Logger stop_logger(stopped);
    ManualClock clock(T0());
    LogStopOutcome(Background(), stop_logger, clock.Now(), clock, c.err,
                   MakeCommand(CommandType::StopInstance, "h", 1));
    auto stop = onlyRecord(*stopped);
    EXPECT_EQ(stop["event_name"], "game_instance_stop_summary");
    EXPECT_EQ(stop["os_error_code"], c.os);
  }
}

class StartExitCauseTest : public LiveProcessFixture {};

TEST_F(StartExitCauseTest, OnlyAFailureOfTheStartItselfLearnsOfAnOutOfMemoryDeath) {
  // From here on the adapter reports a killed process as one that ran out of memory, so SIGKILL
  // can play that part without the game using up any memory.
  adapter_->ReportKillsAsOutOfMemory(true);
  runtime::RunningProcess running = StartGame({});
  ASSERT_FALSE(running.Process.OpaqueID.empty());
  adapter_->Kill(running.Process, SIGKILL);
  const Error plain = Error::New("readiness check failed");
  Error learned;
  // The kill takes effect a little later, so the cause is asked for again until the exit can be
  // seen. The loop ends at the first typed failure, or gives up after 12000 tries of 5 ms, about
  // 60 s.
  for (int i = 0; i < 12000; ++i) {
    learned = WithStartProcessExitCause(Background(), *supervisor_, plain, running.Process);
    if (As<runtime::Failure>(learned) != nullptr) break;
    std::this_thread::sleep_for(5ms);
  }
  const auto* oom = As<runtime::Failure>(learned);
  ASSERT_NE(oom, nullptr) << "the start's own failure learns of the kill: " << learned.Message();
  EXPECT_EQ(oom->Code, "PROCESS_OUT_OF_MEMORY");
  EXPECT_EQ(oom->Operation, "observe_start_process_exit");
  // The learned cause is added to the original failure and does not replace it, so callers that
  // test for the first error still find it.
  EXPECT_TRUE(Is(learned, plain));

  // What ended the start from outside stays its cause, exactly.
  const std::vector<std::pair<const char*, Error>> kept = {
      {"no cause", Error()},
      {"a stale permission epoch", Errorf("start: %w", ErrPermissionEpoch)},
      {"the start time-out", ErrStartTimedOut},
      {"a cancellation", Errorf("wait: %w", ErrCanceled)},
      {"a passed deadline", ErrDeadlineExceeded},
  };
  for (const auto& [name, cause] : kept) {
    SCOPED_TRACE(name);
    Error got = WithStartProcessExitCause(Background(), *supervisor_, cause, running.Process);
    // Compared with == and not Is, because the cause has to come back as it was, without wrapping.
    // For "no cause" this means that a dead process does not turn a success into a failure.
    EXPECT_TRUE(got == cause) << got.Message();
  }
  // With the caller's context already cancelled even the start's own failure is returned
  // unchanged, although the same process and error gave the out-of-memory cause above.
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(WithStartProcessExitCause(ended, *supervisor_, plain, running.Process) == plain);
}

// A START delivered again after its preparation budget ran out: the
// dispatcher hands it to the start time-out.
class StartTimeoutTest : public LiveProcessFixture {
 protected:
  Command start() {
    Command c = MakeCommand(CommandType::StartInstance, std::string(kHost), 1);
    c.DesiredRevision = 5;
    c.ExpectedActualRevision = 4;
    c.ExpiresAt = c.IssuedAt + 300s;
    return c;
  }
  Dispatched overrun(const Command& c) {
    if (!reassemble()) return {};
    // The command is accepted before the clock moves, so the journal already knows it when it is
    // dispatched late. That makes the dispatch below a repeated delivery and not a new command.
    auto accepted = Accept(*journal_, Background(), c);
    EXPECT_TRUE(accepted) << accepted.error().Message();
    // One second past the preparation budget, counted from the issue time, is enough for the
    // dispatcher to choose TimeoutStart over StartInstance.
    clock_.Set(c.IssuedAt + StartPreparationBudget + 1s);
    return assembled_.dispatcher->Dispatch(Background(), c);
  }
  // Reads the instance back from the journal's actual snapshot, so the tests compare what was
  // stored with what the command's result claims.
  std::optional<ActualInstance> actual() {
    auto snapshots = CurrentSnapshots(*journal_, Background(), kHost);
    EXPECT_TRUE(snapshots && snapshots->second);
    for (const ActualInstance& in : snapshots->second->Instances) {
      if (in.InstanceID == "inst-1") return in;
    }
    return std::nullopt;
  }
};

TEST_F(StartTimeoutTest, TheProcessLeftBehindIsStoppedAndTheStartEndsTimedOut) {
  saveState(5, DesiredRunning, 4, ActualStarting);
  runtime::RunningProcess running = StartGame({});
  ASSERT_TRUE(Recorded());
  Dispatched d = overrun(start());
  // A time-out whose clean-up succeeded is a completed command: the failure is in the result and
  // Err is empty. TimeoutStart returns an error only when the clean-up itself fails.
  ASSERT_FALSE(d.Err) << d.Err.Message();
  ASSERT_TRUE(d.Outcome.Result && d.Outcome.Result->Failure);
  EXPECT_EQ(d.Outcome.Result->State, 3);
  EXPECT_EQ(d.Outcome.Result->Failure->Code, "START_TIMEOUT");
  EXPECT_EQ(d.Outcome.Result->Failure->Category, 6);
  EXPECT_FALSE(d.Outcome.Result->Failure->Retryable);
  EXPECT_FALSE(Recorded()) << "the process is stopped and its exit recorded";
  // Signal 0 delivers nothing and only asks whether the PID exists. A zombie would still count as
  // existing, so this also requires that the dead game has been reaped.
  EXPECT_EQ(::kill(static_cast<pid_t>(running.Process.PID), 0), -1) << "the game no longer runs";
  auto in = actual();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->State, ActualStopped);
  // The result and the stored instance must name the same revision, as the server compares its
  // later commands with it. It started at 4, and writing STOPPED moved it on.
  EXPECT_EQ(d.Outcome.Result->ActualRevision, in->Revision);
  EXPECT_GT(in->Revision, 4u);
}

TEST_F(StartTimeoutTest, AProcessAlreadyGoneIsOnlyRecorded) {
  saveState(5, DesiredRunning, 4, ActualStarting);
  runtime::RunningProcess running = StartGame({});
  // The game is killed before the time-out is handled. When RecordStoppedProcess already finds the
  // exit, TimeoutStart skips both the stop and the forced stop, but it still writes the instance
  // as STOPPED.
  adapter_->Kill(running.Process, SIGKILL);
  Dispatched d = overrun(start());
  ASSERT_FALSE(d.Err) << d.Err.Message();
  ASSERT_TRUE(d.Outcome.Result && d.Outcome.Result->Failure);
  EXPECT_EQ(d.Outcome.Result->Failure->Code, "START_TIMEOUT");
  EXPECT_FALSE(Recorded());
  EXPECT_EQ(actual()->State, ActualStopped);
}

TEST_F(StartTimeoutTest, ADesiredStateThatMovedOnIsLeftAsItIs) {
  // The server has since asked for revision 6: what runs is not this start's.
  saveState(6, DesiredRunning, 4, ActualStarting);
  runtime::RunningProcess running = StartGame({});
  // The command carries desired revision 5 and the guard now reads 6, so TimeoutStart leaves
  // before it looks up the process. The command still ends START_TIMEOUT, while the process, the
  // state and revision 4 stay untouched.
  Dispatched d = overrun(start());
  ASSERT_FALSE(d.Err) << d.Err.Message();
  ASSERT_TRUE(d.Outcome.Result && d.Outcome.Result->Failure);
  EXPECT_EQ(d.Outcome.Result->Failure->Code, "START_TIMEOUT");
  auto still = Recorded();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->Process.PID, running.Process.PID);
  auto in = actual();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->State, ActualStarting);
  EXPECT_EQ(in->Revision, 4u);
  ASSERT_FALSE(StopRunningInstance(Background(), journal(), *supervisor_, "inst-1", true));
}

TEST_F(StartTimeoutTest, AProcessWithoutItsFirewallRecordIsACorruptJournal) {
  saveState(5, DesiredRunning, 4, ActualStarting);
  runtime::RunningProcess running = StartGame({});
  Error tampered = journal_->With(Background(), [](RuntimeStatement& db) -> Error {
    // The table's own checks would refuse a running row without its firewall record, so they are
    // suspended for this one update.
    QB_CHECK(db.ExecScript("PRAGMA ignore_check_constraints = ON;"));
    // The error is held back instead of returned at once, so the checks are switched on again even
    // when the update fails.
    Error e = db.ExecScript(
        "UPDATE instance_runtime SET firewall_json = NULL, firewall_sha256 = NULL WHERE instance_id = 'inst-1'");
    QB_CHECK(db.ExecScript("PRAGMA ignore_check_constraints = OFF;"));
    return e;
  });
  ASSERT_FALSE(tampered) << tampered.Message();
  Dispatched d = overrun(start());
  // A record that cannot be trusted ends the clean-up with an error instead of a START_TIMEOUT
  // result, so the test has to kill the game itself.
  EXPECT_TRUE(Is(d.Err, ErrJournalCorrupt)) << d.Err.Message();
  adapter_->Kill(running.Process, SIGKILL);
}

// ---- the start of a deployment that restarts its game, resumed

class DeploymentResumeStartTest : public LiveProcessFixture {
 protected:
  // Resumes at phase; counts the launches of a fresh start, which succeed.
  // Bounded: a process that never answers is waited for until the start's
  // deadline.
  Error resume(std::string_view phase, StartInputs& in, Duration budget = 20s) {
    // The deadline runs on the system clock because the processes and their checks take real time.
    // A test that expects no answer passes a shorter budget than the default 20 s.
    auto [ctx, cancel] = WithTimeout(Background(), budget, SystemClockInstance());
    Error err = StartOrResumeDeploymentProcess(ctx, journal(), *supervisor_, phase, "inst-1", Paths(),
                                               fixtures::HeldRootOpener(Paths().Root, true), in,
                                               SystemClockInstance(), [this](StartInputs&) {
                                                 ++launches_;
                                                 return Error();
                                               });
    cancel();
    return err;
  }
  // The arguments are left as they are, since these tests start the game themselves with StartGame
  // and the inputs serve to check it.
  StartInputs checked(int port) {
    StartInputs in = fakeGameStartInputs(port);
    adapter::HealthQueryAction check;
    check.ID = "ready";
    check.Profile.Kind = "TCP_CONNECT";
    check.Profile.TimeoutMilliseconds = 300;
    check.Profile.ResultFields = {{"HEALTHY", "BOOLEAN"}};
    check.Port = adapter::PortAssignment{port, port};
    in.postStart = {adapter::Action(check)};
    return in;
  }
  int launches_ = 0;
};

TEST_F(DeploymentResumeStartTest, ARecordedProcessThatDiedFailsTheStartWithItsExitAndIsRecordedStopped) {
  for (bool oom : {false, true}) {
    SCOPED_TRACE(oom ? "killed by its memory limit" : "crashed");
    adapter_->ReportKillsAsOutOfMemory(oom);
    runtime::RunningProcess running = StartGame({});
    ASSERT_FALSE(running.Process.OpaqueID.empty());
    adapter_->Kill(running.Process, SIGKILL);
    // Waits until the killed game is seen as gone, so that the resume meets a dead process and not
    // a dying one. A liveness check that fails counts as gone too, and the wait is limited to
    // about 60 s.
    for (int i = 0; i < 12000 && adapter_->CheckProcessAlive(Background(), running.Process).value_or(false); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    StartInputs in = checked(::qb::test::UnusedPort());
    Error err = resume("STARTING", in);
    ASSERT_TRUE(err) << "a dead game is never reported running";
    EXPECT_TRUE(Is(err, lifecycle::ErrProcessExitedAfterStart)) << err.Message();
    // Both rounds keep ErrProcessExitedAfterStart in the chain, but the code reported is the more
    // precise one when the memory limit was the cause.
    EXPECT_EQ(lifecycle::startFailureCode(err).Code, oom ? "PROCESS_OUT_OF_MEMORY" : "PROCESS_EXITED_AFTER_START");
    EXPECT_EQ(launches_, 0) << "the game is not started again";
    // This also matters to the loop: the second round starts a game for the same instance and
    // needs the first one's record to be cleared.
    EXPECT_FALSE(Recorded()) << "the exit is recorded";
  }
}

TEST_F(DeploymentResumeStartTest, ALiveRecordedProcessIsAdoptedOnlyWhenItPassesItsChecks) {
  const int port = ::qb::test::UnusedPort();
  runtime::RunningProcess running = StartGame({"--rcon-port", std::to_string(port)});
  StartInputs in = checked(port);
  Error adopted = resume("VERIFYING_HEALTH", in);
  EXPECT_FALSE(adopted) << adopted.Message();
  EXPECT_EQ(launches_, 0) << "no second process";
  auto still = Recorded();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->Process.PID, running.Process.PID);

  // Alive but not answering its health check: stopped, its failure returned.
  const int silent = ::qb::test::UnusedPort();
  StartInputs unanswered = checked(silent);
  // A TCP check is tried again until the deadline, so the budget is cut to 2 s. Which error comes
  // back is left open; what counts is that there is one and that the game was stopped.
  Error failed = resume("STARTING", unanswered, 2s);
  EXPECT_TRUE(failed) << "an unverified process is not adopted";
  EXPECT_FALSE(Recorded());
  EXPECT_EQ(launches_, 0);
}

TEST_F(DeploymentResumeStartTest, WithoutARecordedProcessOnlyARecordBeforeItsHealthCheckStartsTheGame) {
  StartInputs in = checked(::qb::test::UnusedPort());
  // At VERIFYING_HEALTH a game had already been launched, so a missing process means that it
  // exited, and starting another would hide that. At STARTING the launch may not have happened
  // yet, so the same inputs lead to exactly one launch.
  Error gone = resume("VERIFYING_HEALTH", in);
  EXPECT_TRUE(Is(gone, lifecycle::ErrProcessExitedAfterStart)) << gone.Message();
  EXPECT_EQ(launches_, 0);
  EXPECT_FALSE(resume("STARTING", in));
  EXPECT_EQ(launches_, 1);
}

}  // namespace
}  // namespace qb::gamehost::execution::running
