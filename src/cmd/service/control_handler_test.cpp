/*
 * Drives controlHandler::Execute on a thread of its own and plays the service manager: requests go
 * in over one channel, status reports come back over another, and the exit is read after the join.
 * A manual clock, a fake identity and a fake network take the place of real time and the system,
 * while the lifecycle loop between them is the real one. Both channels are hand-offs, so a test
 * has to receive each report before the handler can move on. Tables at the side check the exit
 * status of refused starts and the mapping of session events.
 */
#include "cmd/service/control_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmd/service/exit_status.h"
#include "desktop/storage/data_root.h"
#include "desktop/storage/store.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/trust/errors.h"

namespace qb::cmd::service {
namespace {

using desktop::service::ControlKind;
using platform::ChangeRequest;
using platform::ServiceCommand;
using platform::ServiceExit;
using platform::ServiceState;
using platform::ServiceStatus;
using std::chrono::seconds;

// Reports an empty SID and leaves a token in `calls` each time it is asked, so a test can wait for
// a refresh of the identity. TrySend keeps the caller from blocking when a test never reads the
// tokens.
class NobodyAtConsole final : public desktop::service::ForegroundIdentity {
 public:
  Result<std::string> CurrentSID() override {
    (void)calls.TrySend(1);
    return std::string();
  }
  chan::Channel<int> calls{16};
};

// A network whose start can be made to fail through `start_err`, whose drain can be held open, and
// which can report a failure in mid-run through `errors`. Set the plain fields before
// StartExecute, as other threads read them without a lock.
class FakeNetwork final : public desktop::service::NetworkState {
 public:
  Error Start(const Context&) override { return start_err; }
  Error SetForegroundSID(const Context&, const std::string&) override { return {}; }
  Error Drain(const Context&) override {
    // Counted before the wait, so a drain still held open is already included.
    ++drains;
    if (hold_drain) release.Wait();
    return {};
  }
  chan::Channel<Error> Errors() override { return errors; }

  Error start_err;
  bool hold_drain = false;
  sync::Signal release;
  std::atomic<int> drains{0};
  chan::Channel<Error> errors{1};
};

// Holds the fakes, both channels and the thread of one Execute at a time. The settings are read by
// the bootstrap when it runs, so they have to be in place before StartExecute.
class ControlHandlerTest : public ::testing::Test {
 protected:
  // The bootstrap the handler runs: optionally takes `bootstrap_time` on the
  // manual clock, then builds a lifecycle over the fakes.
  ServiceBootstrap Bootstrap() {
    return [this](BootstrapProgress& progress) -> std::pair<BootstrapResult, Error> {
      // Entered before the sleep, so that checkpoints sent while the bootstrap is slow carry this
      // phase.
      progress.Enter("open_service_database");
      if (bootstrap_time > Duration::zero()) {
        if (Error err = clock.Sleep(Background(), bootstrap_time)) return {{}, err};
      }
      if (bootstrap_err) {
        progress.Enter(fail_phase);
        // Returned without a Cleanup, as the contract of a failed bootstrap asks; `cleanups`
        // therefore stays 0 on this path.
        return {BootstrapResult{nullptr, nullptr, logger}, bootstrap_err};
      }
      // Each run gets a new lifecycle over the same identity, network and logger, so counters and
      // log lines add up across several starts in one test.
      auto life = desktop::service::NewLifecycleWithIPCAndRuntime(
          identity, network, nullptr, nullptr, desktop::service::ForegroundRefreshDelay,
          desktop::service::IdentityRetryDelay, clock, logger);
      BootstrapResult result{life,
                             [this] {
                               // Runs on the handler's bootstrap thread once the lifecycle's run
                               // has returned, whether that run failed or not.
                               ++cleanups;
                               return cleanup_err;
                             },
                             logger};
      result.ReopenLog = [this] { ++reopens; };
      return {std::move(result), Error()};
    };
  }

  // May be called again in the same test, but only after Finish: assigning to a std::thread that
  // is still joinable ends the process.
  void StartExecute() {
    handler_.emplace(Bootstrap(), clock);
    thread_ = std::thread([this] { exit_ = handler_->Execute({}, requests, changes); });
  }
  // The join is what makes `exit_` readable here, as Execute's thread writes it without a lock. It
  // returns only after Execute has joined its own two threads, so counters are final by then.
  ServiceExit Finish() {
    thread_.join();
    return exit_;
  }
  // Blocks until the handler reports, so a missing report shows as a hang and not as a failed
  // comparison.
  ServiceStatus Next() { return changes.Recv().value(); }
  // A start that fails: reported as pending, then ended with the service's
  // own code 1, the phase it failed in and why, and no further report.
  void ExpectStartEndsWithCodeOne(const std::string& reason) {
    StartExecute();
    EXPECT_EQ(Next(), (ServiceStatus{ServiceState::StartPending, 0, 0, 5000}));
    ServiceExit exit = Finish();
    EXPECT_TRUE(exit.service_specific);
    EXPECT_EQ(exit.exit_code, 1u);
    EXPECT_EQ(exit.reason, reason);
    // Checked after the join, when nothing is left that could still send a report.
    EXPECT_FALSE(changes.TryRecv().has_value());
  }
  // Returns once the handler's loop has taken the request, which is before it has acted on it. To
  // see the effect, wait for a later report or for Finish.
  void Request(ServiceCommand cmd, uint32_t event = 0, ServiceStatus current = {}) {
    ASSERT_TRUE(requests.Send(ChangeRequest{cmd, event, "2", current}));
  }
  // Runs until the running report.
  void StartRunning() {
    StartExecute();
    EXPECT_EQ(Next(), (ServiceStatus{ServiceState::StartPending, 0, 0, 5000}));
    // 0x18D is runningAcceptedControls written out, five bits for the five accepted controls, so a
    // change to that mask shows up here.
    EXPECT_EQ(Next(), (ServiceStatus{ServiceState::Running, 0x18D, 0, 0}));
  }
  // Counts log lines with this text. The handler itself writes none, so they come from the
  // lifecycle, which shares the logger.
  int StopRecords() const {
    int n = 0;
    for (const auto& line : logs->Lines()) n += line.find("stop requested") != std::string::npos;
    return n;
  }

  ManualClock clock;
  std::shared_ptr<log::BufferWriter> logs = std::make_shared<log::BufferWriter>();
  log::Logger logger{
      std::make_shared<log::JSONHandler>(std::vector<std::shared_ptr<log::Writer>>{logs})};
  // Shared with the lifecycle and kept here so that tests can watch and steer the fakes while it
  // runs.
  std::shared_ptr<NobodyAtConsole> identity = std::make_shared<NobodyAtConsole>();
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
  Duration bootstrap_time = Duration::zero();
  Error bootstrap_err;
  std::string fail_phase = "bind_environment";
  Error cleanup_err;
  std::atomic<int> cleanups{0};
  std::atomic<int> reopens{0};
  chan::Channel<ChangeRequest> requests;
  chan::Channel<ServiceStatus> changes;

 private:
  // Keeps a reference to `clock`, which is declared earlier and so outlives it.
  std::optional<controlHandler> handler_;
  // Has to be joined through Finish before the fixture goes away, since destroying a joinable
  // std::thread ends the process.
  std::thread thread_;
  ServiceExit exit_;
};

TEST_F(ControlHandlerTest, SlowBootstrapReportsCheckpointsEveryFiveSeconds) {
  bootstrap_time = seconds(12);
  StartExecute();
  EXPECT_EQ(Next(), (ServiceStatus{ServiceState::StartPending, 0, 0, 5000}));
  // Time may move only once both waits are registered; a timer created after an Advance would
  // count from the later time and the steps below would no longer add up.
  ASSERT_TRUE(clock.BlockUntilTimers(2));  // the ticker and the bootstrap's 12 s
  clock.Advance(seconds(5));
  // Receiving after each step keeps the ticks apart: checkpoint 1 at 5 s, checkpoint 2 at 10 s.
  // The last 2 s complete the bootstrap's 12 s before a third tick is due at 15 s.
  EXPECT_EQ(Next(), (ServiceStatus{ServiceState::StartPending, 0, 1, 10000, "open_service_database"}));
  clock.Advance(seconds(5));
  EXPECT_EQ(Next(), (ServiceStatus{ServiceState::StartPending, 0, 2, 10000, "open_service_database"}));
  clock.Advance(seconds(2));
  EXPECT_EQ(Next(), (ServiceStatus{ServiceState::Running, 0x18D, 0, 0}));

  Request(ServiceCommand::Stop);
  EXPECT_EQ(Next(), (ServiceStatus{ServiceState::StopPending, 0, 0, 15000}));
  ServiceExit exit = Finish();
  EXPECT_FALSE(exit.service_specific);
  EXPECT_EQ(exit.exit_code, 0u);
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the ticker is gone
}

TEST_F(ControlHandlerTest, OnlyTheFirstStopCountsAndInterrogateIsStillAnswered) {
  // Keeps the lifecycle from ending, so the handler is still in its loop to receive the requests
  // that follow the stop.
  network->hold_drain = true;
  StartRunning();
  Request(ServiceCommand::Stop);
  EXPECT_EQ(Next(), (ServiceStatus{ServiceState::StopPending, 0, 0, 15000}));
  // These four go through because the handler drops them while stopping. Had one caused a report,
  // the handler would wait for a reader and the next Request would hang.
  Request(ServiceCommand::Stop);
  Request(ServiceCommand::Shutdown);
  Request(ServiceCommand::SessionChange, platform::SessionLogon);
  Request(ServiceCommand::ParamChange);
  // Checkpoint 7 is a value the handler would not produce here, so getting it back shows that the
  // answer is the status carried by the request.
  const ServiceStatus passed{ServiceState::StopPending, 0, 7, 15000};
  Request(ServiceCommand::Interrogate, 0, passed);
  // The next report is the interrogate's answer: the later stops sent none.
  EXPECT_EQ(Next(), passed);
  network->release.Close();
  ServiceExit exit = Finish();
  EXPECT_EQ(exit.exit_code, 0u);
  EXPECT_EQ(network->drains, 1);
  EXPECT_EQ(StopRecords(), 1);
  EXPECT_EQ(reopens, 0) << "a hang-up during the stop is not acted on";
}

// A hang-up under systemd reopens the log and the service runs on: the
// next request is answered, and the stop after it drains once.
TEST_F(ControlHandlerTest, AParamChangeReopensTheLogAndTheServiceRunsOn) {
  StartRunning();
  Request(ServiceCommand::ParamChange);
  Request(ServiceCommand::ParamChange);
  const ServiceStatus running{ServiceState::Running, 0x18D, 0, 0};
  // One loop handles requests in order, so once this answer arrives both reopenings are finished
  // and can be counted without a further wait.
  Request(ServiceCommand::Interrogate, 0, running);
  EXPECT_EQ(Next(), running);
  EXPECT_EQ(reopens, 2);
  int reopened = 0;
  for (const auto& line : logs->Lines()) reopened += line.find("SERVICE_LOG_REOPEN_REQUESTED") != std::string::npos;
  EXPECT_EQ(reopened, 2);
  EXPECT_EQ(network->drains, 0);
  Request(ServiceCommand::Stop);
  EXPECT_EQ(Next(), (ServiceStatus{ServiceState::StopPending, 0, 0, 15000}));
  EXPECT_EQ(Finish().exit_code, 0u);
  EXPECT_EQ(network->drains, 1);
  EXPECT_EQ(reopens, 2);
}

TEST_F(ControlHandlerTest, ShutdownAndPreShutdownStopAsShutdown) {
  // Both runs use one fixture and one log; Finish ends the first before the second starts, which
  // leaves one shutdown line from each.
  for (ServiceCommand cmd : {ServiceCommand::Shutdown, ServiceCommand::PreShutdown}) {
    StartRunning();
    Request(cmd);
    EXPECT_EQ(Next(), (ServiceStatus{ServiceState::StopPending, 0, 0, 15000}));
    EXPECT_EQ(Finish().exit_code, 0u);
  }
  int shutdowns = 0;
  for (const auto& line : logs->Lines()) shutdowns += line.find("\"shutdown\"") != std::string::npos;
  EXPECT_EQ(shutdowns, 2);
}

TEST_F(ControlHandlerTest, FailedBootstrapEndsWithCodeOneAndNoRunningReport) {
  bootstrap_err = Error::New("bind failed");
  ExpectStartEndsWithCodeOne("bind_environment: bind failed");
  EXPECT_EQ(cleanups, 0);  // the bootstrap undid its own steps
}

// A refusal that the next start would meet again ends with a status of its
// own, which the unit's RestartPreventExitStatus= names; anything else may
// clear and keeps 1.
TEST(StartRefusalExitStatus, RefusalsARestartCannotMendHaveTheirOwnStatus) {
  struct Case {
    std::string_view phase;
    Error err;
    int want;
  };
  // A refusal has to be recognised through %w, Wrap, Join and Typed, so the rows nest their
  // sentinels differently. The phase alone is not enough: bind_environment gives kExitDataRefused
  // with ErrEnvironmentRefused but 1 when the disk is full. In read_service_settings and
  // resolve_data_root, errors without a sentinel still give kExitConfigRefused, while in
  // open_service_database such an error gives 1.
  const Case cases[] = {
      {"open_local_game_host",
       Errorf("game host journal /var/lib/QuillBrook/gamehost/state/gamehost.db: %w: SQLite integrity check failed",
              gamehost::ErrJournalCorrupt),
       kExitDataRefused},
      {"open_local_game_host",
       Wrap(Errorf("%w: clock is behind the last configuration change", gamehost::trust::ErrRollback),
            "initialize game host public trust: %w"),
       kExitDataRefused},
      {"open_local_game_host",
       Errorf("%w: stored configuration does not match its digest", gamehost::trust::ErrInvalid), kExitDataRefused},
      {"open_service_database", Errorf("%w: version 90", desktop::storage::ErrSchemaTooNew), kExitDataRefused},
      {"open_service_database", Errorf("%w: version 3", desktop::storage::ErrMigrationChecksum), kExitDataRefused},
      {"bind_environment", Error::Typed("本机数据属于另一环境", 0, desktop::storage::ErrEnvironmentRefused),
       kExitDataRefused},
      {"bind_environment", Error::New("create environment binding: no space left on device"), 1},
      {"take_back_data_root",
       Errorf("/var/lib/QuillBrook/data/notes.bin belongs to uid 1000 and is no file the service keeps there: %w",
              platform::ErrNotTakenBack),
       kExitDataRefused},
      {"take_back_data_root", Error::New("take back: write the copy of /var/lib/QuillBrook/data/service.db: I/O error"),
       1},
      {"take_back_data_root",
       Errorf("%w: take back: create the copy of /var/lib/QuillBrook/gamehost/tools/f0003653: No space left on device",
              platform::ErrTakeBackStopped),
       kExitDataRefused},
      {"close_left_passages",
       Errorf("data root /var/lib/QuillBrook (mode 0700): its access list lets other accounts write in it "
              "(default:user:1000): %w",
              platform::ErrNotOwnFolder),
       kExitDataRefused},
      {"start_lifecycle", Join(Error::New("start background runtime"), gamehost::ErrJournalCorrupt),
       kExitDataRefused},
      // A folder of another account above the data root or the socket
      // folder is refused as one below them is.
      {"prepare_data_root",
       Errorf("data root /srv/shared/QuillBrook is refused: the folder /srv/shared above it belongs to uid 1000: %w",
              platform::ErrUntrustedParent),
       kExitDataRefused},
      {"create_ipc_endpoint",
       Errorf("local socket folder /srv/shared/run cannot hold the socket QuillBrook.Service.v1: %w",
              Errorf("the folder /srv/shared above it may be written by other users: %w", platform::ErrUntrustedParent)),
       kExitDataRefused},
      {"read_service_settings", Error::New("QUILLBROOK_FOREGROUND_UID must be a user ID or \"none\""),
       kExitConfigRefused},
      {"resolve_data_root", Error::New("resolve machine data folder: QUILLBROOK_PROGRAMDATA must be absolute"),
       kExitConfigRefused},
      {"open_service_database", Error::New("open local database: disk I/O error"), 1},
      {"lock_data_root", Error::New("another QuillBrook service is already running on this data root"), 1},
      {"open_local_game_host", Error::New("local game host private identity is unavailable"), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(startRefusalExitStatus(c.phase, c.err), c.want) << c.phase << ": " << c.err.Message();
  }
}

TEST_F(ControlHandlerTest, AStartRefusedForGoodEndsWithItsOwnStatus) {
  bootstrap_err = Errorf("game host journal /g/gamehost.db: %w: file is not a database", gamehost::ErrJournalCorrupt);
  // Read back from the progress object by Execute, which uses it both to choose the status and as
  // the prefix of the reason.
  fail_phase = "open_local_game_host";
  StartExecute();
  EXPECT_EQ(Next(), (ServiceStatus{ServiceState::StartPending, 0, 0, 5000}));
  ServiceExit exit = Finish();
  EXPECT_TRUE(exit.service_specific);
  EXPECT_EQ(exit.exit_code, static_cast<uint32_t>(kExitDataRefused));
  EXPECT_EQ(exit.reason, "open_local_game_host: " + bootstrap_err.Message());
}

TEST_F(ControlHandlerTest, LifecycleStartFailureRunsTheCleanUpAndEndsWithCodeOne) {
  // Here the bootstrap succeeds and the lifecycle's start fails, so undoing falls to the handler's
  // thread: it runs Cleanup after the failed run, and Execute waits for that before it returns.
  // Hence one clean-up, where a failed bootstrap has none.
  network->start_err = Error::New("driver missing");
  ExpectStartEndsWithCodeOne("start_lifecycle: start network state actor: driver missing");
  EXPECT_EQ(cleanups, 1);
  bool logged = false;
  for (const auto& line : logs->Lines()) {
    logged |= line.find("\"QuillBrook service lifecycle failed\",\"error\":\"start network state "
                        "actor: driver missing\"") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(ControlHandlerTest, ALifecycleEndingOnItsOwnGoesStraightToCodeOne) {
  StartRunning();
  // The channel has room for one error, so this returns at once. The lifecycle then ends unasked,
  // and the handler leaves its loop through `done` without passing beginStop.
  ASSERT_TRUE(network->errors.Send(Error::New("actor crashed")));
  ServiceExit exit = Finish();
  EXPECT_TRUE(exit.service_specific);
  EXPECT_EQ(exit.exit_code, 1u);
  EXPECT_TRUE(exit.reason.starts_with("run: ")) << exit.reason;
  EXPECT_NE(exit.reason.find("actor crashed"), std::string::npos) << exit.reason;
  EXPECT_FALSE(changes.TryRecv().has_value());  // no stop-pending report
}

TEST_F(ControlHandlerTest, CleanUpFailureAfterAStopIsCodeOne) {
  // The run itself ends without an error, so the handler marks the failure as the clean-up's and
  // the reason starts with clean_up. Had the run failed too, the prefix would be run.
  cleanup_err = Error::New("close database: busy");
  StartRunning();
  Request(ServiceCommand::Stop);
  EXPECT_EQ(Next().state, ServiceState::StopPending);
  ServiceExit exit = Finish();
  EXPECT_TRUE(exit.service_specific);
  EXPECT_EQ(exit.exit_code, 1u);
  EXPECT_EQ(exit.reason, "clean_up: close database: busy");
}

TEST_F(ControlHandlerTest, SessionChangesReachTheLoop) {
  StartRunning();
  // Takes the token of the start's own refresh, so that the next one received can only come from a
  // later refresh.
  ASSERT_TRUE(identity->calls.Recv().has_value());  // the initial refresh
  Request(ServiceCommand::SessionChange, platform::SessionLock);
  Request(ServiceCommand::SessionChange, platform::SessionConsoleConnect);
  Request(ServiceCommand::SessionChange, platform::SessionLogon);
  // The start's ticker was stopped before the running report, so the one timer awaited here
  // belongs to the lifecycle. Advancing earlier could miss it.
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  clock.Advance(seconds(4));
  ASSERT_TRUE(identity->calls.Recv().has_value());  // refreshed 4 s after the logon
  Request(ServiceCommand::Stop);
  EXPECT_EQ(Next().state, ServiceState::StopPending);
  EXPECT_EQ(Finish().exit_code, 0u);
}

TEST(SessionChangeControl, EventTypes) {
  using desktop::service::ControlSessionLocked;
  using desktop::service::ControlSessionRefresh;
  // The connect and disconnect events and the number 9 have no case of their own in the switch and
  // fall to its default, which yields no control.
  const std::pair<uint32_t, std::optional<ControlKind>> cases[] = {
      {platform::SessionConsoleConnect, std::nullopt},
      {platform::SessionConsoleDisconnect, std::nullopt},
      {platform::SessionRemoteConnect, std::nullopt},
      {platform::SessionRemoteDisconnect, std::nullopt},
      {platform::SessionLogon, ControlSessionRefresh},
      {platform::SessionLogoff, ControlSessionRefresh},
      {platform::SessionLock, ControlSessionLocked},
      {platform::SessionUnlock, ControlSessionRefresh},
      {9, std::nullopt},
  };
  for (const auto& [event, want] : cases) EXPECT_EQ(sessionChangeControl(event), want) << event;
}

TEST(DeliverControl, GivesUpOnceTheLifecycleStopped) {
  chan::Channel<desktop::service::Control> controls;
  sync::Signal stopped;
  stopped.Close();
  // With no receiver the send could never complete; the closed signal is the only way out of the
  // select.
  deliverControl(controls, stopped, desktop::service::ControlStop);  // returns, nobody listens
  std::thread reader([&] { EXPECT_EQ(controls.Recv()->Kind, desktop::service::ControlStop); });
  sync::Signal open;
  // This signal stays open, so returning proves that the reader took the control. The reader has
  // to be started first, because the call blocks this thread until then.
  deliverControl(controls, open, desktop::service::ControlStop);
  reader.join();
}

}  // namespace
}  // namespace qb::cmd::service
