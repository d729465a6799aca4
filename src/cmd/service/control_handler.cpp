#include "cmd/service/control_handler.h"

#include <chrono>
#include <thread>

#include "base/context/context.h"
#include "cmd/service/exit_status.h"

namespace qb::cmd::service {
namespace {

using desktop::service::Control;
using desktop::service::ControlKind;
using platform::ChangeRequest;
using platform::ServiceCommand;
using platform::ServiceExit;
using platform::ServiceState;
using platform::ServiceStatus;

constexpr uint32_t kStartWaitHintMs = 5000;
constexpr uint32_t kCheckpointWaitHintMs = 10000;
constexpr uint32_t kStopWaitHintMs = 15000;
constexpr Duration kCheckpointPeriod = std::chrono::seconds(5);
// The parts of a run after the bootstrap, as a failure names them.
constexpr std::string_view kStartLifecyclePhase = "start_lifecycle";
constexpr std::string_view kRunPhase = "run";
constexpr std::string_view kCleanupPhase = "clean_up";

// Joins a thread on every way out of Execute.
class Joined {
 public:
  explicit Joined(std::thread t) : t_(std::move(t)) {}
  ~Joined() {
    if (t_.joinable()) t_.join();
  }
  Joined(const Joined&) = delete;
  Joined& operator=(const Joined&) = delete;

 private:
  std::thread t_;
};

}  // namespace

void deliverControl(const chan::Channel<Control>& controls, const sync::Signal& lifecycleStopped,
                    ControlKind kind) {
  chan::Select(chan::SendCase(controls, Control{kind}), sync::SignalCase(lifecycleStopped));
}

std::optional<ControlKind> sessionChangeControl(uint32_t eventType) {
  switch (eventType) {
    case platform::SessionLogon:
    case platform::SessionLogoff:
    case platform::SessionUnlock:
      return desktop::service::ControlSessionRefresh;
    case platform::SessionLock:
      return desktop::service::ControlSessionLocked;
    default:
      return std::nullopt;
  }
}

platform::ServiceExit controlHandler::Execute(std::span<const std::string>,
                                          chan::Channel<ChangeRequest> requests,
                                          chan::Channel<ServiceStatus> changes) {
  (void)changes.Send(ServiceStatus{ServiceState::StartPending, 0, 0, kStartWaitHintMs, {}});
  BootstrapProgress progress;

  chan::Channel<Control> controls;  // a hand-off: taken only while the loop waits
  chan::Channel<Error> initialized(1);
  chan::Channel<Error> done(1);
  sync::Signal lifecycleStopped;
  sync::Signal stopCheckpoints;
  sync::Signal checkpointsStopped;
  auto [ctx, cancel] = WithCancel(Background());

  // Until the checkpoint thread has ended, only it reports status, so the
  // reports never race.
  Joined checkpoints(std::thread([&] {
    Ticker tick = clock_.NewTicker(kCheckpointPeriod);
    uint32_t checkpoint = 1;
    for (bool running = true; running;) {
      chan::Select(sync::SignalCase(lifecycleStopped, [&] { running = false; }),
                   sync::SignalCase(stopCheckpoints, [&] { running = false; }),
                   TimerCase(tick, [&] {
                     (void)changes.Send(ServiceStatus{ServiceState::StartPending, 0, checkpoint,
                                                      kCheckpointWaitHintMs, progress.Phase()});
                     ++checkpoint;
                   }));
    }
    (void)tick.Stop();
    checkpointsStopped.Close();
  }));

  // A run that failed only in its clean-up; written before the send on done.
  bool cleanupFailed = false;
  // What a parameter change reopens, and the log that says so; written
  // before the lifecycle reports its start on `initialized`.
  std::function<void()> reopenLog;
  log::Logger runLogger;
  Joined bootstrap(std::thread([&, runCtx = ctx] {
    auto [result, err] = bootstrap_(progress);
    if (!err && !result.Lifecycle) {
      err = Error::New("service bootstrap returned no lifecycle");
      if (result.Cleanup) err = Join(err, result.Cleanup());
    }
    if (err) {
      // The bootstrap has undone its own steps.
      (void)initialized.TrySend(err);
      lifecycleStopped.Close();
      (void)done.Send(err);
      return;
    }
    reopenLog = result.ReopenLog;
    runLogger = result.Logger;
    // A failure before the lifecycle reports on `initialized` is its start's.
    progress.Enter(kStartLifecyclePhase);
    Error runErr = result.Lifecycle->run(runCtx, controls, initialized);
    if (runErr) {
      result.Logger.Error("QuillBrook service lifecycle failed", {{"error", runErr}});
    }
    Error final = runErr;
    if (result.Cleanup) {
      Error cleanupErr = result.Cleanup();
      cleanupFailed = cleanupErr && !runErr;
      final = Join(runErr, cleanupErr);
    }
    if (final) {
      result.Logger.Error("QuillBrook service stopped", {{"error", final}});
    } else {
      result.Logger.Info("QuillBrook service stopped");
    }
    lifecycleStopped.Close();
    (void)done.Send(final);
  }));

  Error startErr = initialized.Recv().value_or(Error());
  stopCheckpoints.Close();
  checkpointsStopped.Wait();
  if (startErr) {
    (void)done.Recv();
    cancel();
    // The phase the start stopped in: a step of the bootstrap, or the
    // lifecycle's start. A refusal that another start would meet again has
    // a status of its own, which the unit does not restart.
    const std::string phase = progress.Phase();
    return ServiceExit{true, static_cast<uint32_t>(startRefusalExitStatus(phase, startErr)),
                       phase + ": " + startErr.Message()};
  }
  (void)changes.Send(ServiceStatus{ServiceState::Running, runningAcceptedControls, 0, 0, {}});

  bool stopping = false;
  auto beginStop = [&](ControlKind kind) {
    (void)changes.Send(ServiceStatus{ServiceState::StopPending, 0, 0, kStopWaitHintMs, {}});
    deliverControl(controls, lifecycleStopped, kind);
    stopping = true;
  };
  for (;;) {
    std::optional<ServiceExit> exit;
    chan::Select(
        chan::RecvCase(done,
                       [&](std::optional<Error> result) {
                         const bool failed = result && *result;
                         const std::string_view phase = cleanupFailed ? kCleanupPhase : kRunPhase;
                         exit = failed ? ServiceExit{true, 1, std::string(phase) + ": " + result->Message()}
                                       : ServiceExit{false, 0, {}};
                       }),
        chan::RecvCase(requests, [&](std::optional<ChangeRequest> req) {
          if (!req) {
            // The host is gone; nothing more will arrive.
            requests = chan::Channel<ChangeRequest>::Nil();
            return;
          }
          if (stopping && req->cmd != ServiceCommand::Interrogate) return;
          switch (req->cmd) {
            case ServiceCommand::Interrogate:
              (void)changes.Send(req->current_status);
              return;
            case ServiceCommand::Stop:
              beginStop(desktop::service::ControlStop);
              return;
            case ServiceCommand::Shutdown:
            case ServiceCommand::PreShutdown:
              beginStop(desktop::service::ControlShutdown);
              return;
            case ServiceCommand::ParamChange:
              // A reload: the one thing the service reads again is the name
              // of its log (logrotate's postrotate moved the old one away).
              if (reopenLog) reopenLog();
              runLogger.Info("hang-up received; the service log was reopened",
                             {{"code", "SERVICE_LOG_REOPEN_REQUESTED"}});
              return;
            case ServiceCommand::SessionChange:
              if (auto kind = sessionChangeControl(req->event_type)) {
                deliverControl(controls, lifecycleStopped, *kind);
              }
              return;
          }
        }));
    if (exit) {
      cancel();
      return *exit;
    }
  }
}

}  // namespace qb::cmd::service
