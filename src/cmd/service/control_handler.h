// The service control handler: owns the status reports of one service run.
// It keeps the service manager patient while the bootstrap runs on a thread
// of its own, reports running once the lifecycle loop says it started, turns
// the manager's requests into lifecycle controls, and ends with the exit code
// once the lifecycle has ended and the bootstrap's clean-up has run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/chan/chan.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "base/time/clock.h"
#include "desktop/service/lifecycle/lifecycle.h"
#include "platform/service_host.h"

namespace qb::cmd::service {

// What the bootstrap returns besides its error.
struct BootstrapResult {
  // The loop to run; absent on failure.
  std::shared_ptr<desktop::service::Lifecycle> Lifecycle;
  // The undo chain; absent when nothing needs undoing or it already ran.
  std::function<Error()> Cleanup;
  // The service log whenever it could be created, also on failure; the
  // discarding one when it could not.
  log::Logger Logger;
  // Opens the service log's file again by its name (a hang-up under systemd,
  // after logrotate moved it away); absent when there is no file to reopen.
  std::function<void()> ReopenLog;
};

// The part of the start the bootstrap is in, named as its failure record
// names it: the control handler reads it for the manager's status line while
// the bootstrap runs on its own thread, and a failed start is reported with
// the phase it stopped in. Safe to use from both threads.
class BootstrapProgress {
 public:
  void Enter(std::string_view phase) {
    sync::MutexLock lock(mu_);
    phase_ = phase;
  }
  std::string Phase() const {
    sync::MutexLock lock(mu_);
    return phase_;
  }

 private:
  mutable sync::Mutex mu_;
  std::string phase_ GUARDED_BY(mu_);
};

// Builds the service once per start, entering each of its phases on
// `progress`; on failure it has already undone its steps.
using ServiceBootstrap = std::function<std::pair<BootstrapResult, Error>(BootstrapProgress& progress)>;

// The accepted-controls mask of a running service: stop, shutdown,
// parameter change (the log reopened), session change and pre-shutdown.
inline constexpr uint32_t runningAcceptedControls = platform::AcceptStop | platform::AcceptShutdown |
                                                    platform::AcceptParamChange | platform::AcceptSessionChange |
                                                    platform::AcceptPreShutdown;

class controlHandler final : public platform::ServiceHandler {
 public:
  // The clock paces the start-pending checkpoints.
  controlHandler(ServiceBootstrap bootstrap, const Clock& clock)
      : bootstrap_(std::move(bootstrap)), clock_(clock) {}

  // The manager's arguments are ignored.
  platform::ServiceExit Execute(std::span<const std::string> args,
                                chan::Channel<platform::ChangeRequest> requests,
                                chan::Channel<platform::ServiceStatus> changes) override;

 private:
  ServiceBootstrap bootstrap_;
  const Clock& clock_;
};

// Hands a control to the lifecycle loop, or gives up once the lifecycle has
// stopped: it never blocks after the loop ended.
void deliverControl(const chan::Channel<desktop::service::Control>& controls,
                    const sync::Signal& lifecycleStopped, desktop::service::ControlKind kind);

// The control a session change of this event type becomes, if any.
std::optional<desktop::service::ControlKind> sessionChangeControl(uint32_t eventType);

}  // namespace qb::cmd::service
