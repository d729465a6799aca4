// The running road: start, stop and restart, the configuration and resource
// policy of an instance, the process observation and the desktop drain. It
// works on the host and implements the instance control the other roads
// use (a graceful stop, a start again, the secret openers).
#pragma once

#include <memory>
#include <optional>

#include "gamehost/execution/core/host.h"
#include "gamehost/execution/core/road_ports.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/execution/running/desktop_lifecycle.h"
#include "gamehost/running/controlprocessor/control_observers.h"

namespace qb {
struct CausedDeadline;
}  // namespace qb
namespace qb::gamehost {
class Execution;
}  // namespace qb::gamehost
namespace qb::gamehost::execution {
struct AssemblyForTests;
class RCONStopDispatchTracker;
struct GracefulStopInputs;
}  // namespace qb::gamehost::execution

namespace qb::gamehost::execution::running {

class RunningRoad final : public InstanceControl,
                          public controlProcessActualObserver,
                          public controlStoppedActualObserver {
 public:
  explicit RunningRoad(Host& host);
  ~RunningRoad() override;
  RunningRoad(const RunningRoad&) = delete;
  RunningRoad& operator=(const RunningRoad&) = delete;

  // Opens the instance's sealed configuration secrets with the host
  // agreement key.
  ActiveSecretOpener SecretOpener(std::string_view instance_id) override;
  // The same with a key its caller already unsealed.
  ActiveSecretOpener SecretOpenerWithKey(const crypto::X25519PrivateKey& key, std::string_view instance_id) override;

  // Process observation of the host's instances; failures are logged.
  void ObserveProcessActual(const Context& ctx, std::string_view host_id) override;
  // The stopped-state observation of older control peers.
  void ObserveStoppedActual(const Context& ctx, std::string_view host_id) override;
  Result<CommandResult> StopInstance(const Context& ctx, Execution& execution, const Command& command);
  Result<CommandResult> ForceStopInstance(const Context& ctx, Execution& execution, const Command& command);
  Result<CommandResult> ApplyConfig(const Context& ctx, Execution& execution, const Command& command);
  Result<CommandResult> StartInstance(const Context& ctx, Execution& execution, const Command& command);
  // The dispatcher's clean-up of a start that overran its time without a
  // result: the process it left is stopped and the command ends
  // "START_TIMEOUT".
  Result<CommandResult> TimeoutStart(const Context& ctx, Execution& execution, const Command& command);
  Result<CommandResult> RestartInstance(const Context& ctx, Execution& execution, const Command& command);
  Result<CommandResult> ApplyResourcePolicy(const Context& ctx, Execution& execution, const Command& command);
  // The two halves of starting an instance again (scheduled restarts and
  // restarts after maintenance).
  Result<StartInputs> ResolveStartForInstance(const Context& ctx, const crypto::X25519PrivateKey& key,
                                              std::string_view instance_id) override;
  Error LaunchStartForInstance(const Context& ctx, std::string_view instance_id, StartInputs& in) override;

  // Ends any command for an instance whose files are gone.
  Result<CommandResult> CompleteMissingInstance(const Context& ctx, Execution& execution, const Command& command);

  // The graceful stop of an instance: the recorded process is asked to stop
  // by the adapter's signed stop profile.
  Error GracefulStop(const Context& ctx, std::string_view host_id, std::string_view instance_id) override;

  // The desktop drain of one instance (desktop_drain.h), under its "STOP"
  // lease, with the adapter source for the stop purpose.
  Error DrainDesktopInstance(const Context& ctx, std::string_view host_id, std::string_view instance_id);
  // Runs work under the desktop lifecycle mutex.
  Error WithDesktopDrain(const Context& ctx, const DesktopLifecycle::Work& work) {
    return desktopLifecycle_.WithDesktopDrain(ctx, work);
  }

 private:
  friend struct execution::AssemblyForTests;

  Error TryObserveProcessActual(const Context& ctx, std::string_view host_id);
  // One instance; the caller holds its mutation lease in ctx.
  Error ObserveInstanceExit(const Context& ctx, std::string_view host_id, std::string_view instance_id);
  Error TryObserveStoppedActual(const Context& ctx, std::string_view host_id);
  // The start after its command checks, under the caller's context, its
  // preparation bounded by prep (derived from ctx), which it releases once
  // the game is launched.
  Result<CommandResult> ExecuteStart(const Context& ctx, CausedDeadline& prep, Execution& execution,
                                     const Command& command, const LifecyclePayload& payload,
                                     const ActiveSecretOpener& opener, const runtime::InstancePaths& paths);
  // A failed start after a restart's stop: the failed result, journaled
  // with the instance STOPPED when there is an execution.
  Result<CommandResult> CompleteRestartFailure(const Context& ctx, Execution* execution, const Error& cause,
                                               const Command& command);
  // Logs the refused start and builds its failed result.
  CommandResult StartDenied(const Error& err, const Command& command);
  // What a start and a restart go on with once their common checks passed.
  struct StartPreconditions {
    std::shared_ptr<const DirectoryLayout> layout;
    runtime::InstancePaths paths;
    // Bound to the command's target and the agreement key loaded once; it
    // reads the credential pair under the opener context it was made with.
    ActiveSecretOpener opener;
  };
  // The checks a start and a restart share, under ctx: the execution is
  // composed, no mod work holds the instance, its restores are settled, the
  // host agreement key loads and the instance's folders resolve. Nothing
  // when they pass (what follows is in *out); otherwise what the command
  // ends with: its refusal, or ErrStartTimedOut when the start's deadline in
  // ctx ended them.
  std::optional<Result<CommandResult>> CheckStartPreconditions(const Context& ctx, const Context& opener_ctx,
                                                               const Command& command, StartPreconditions& out);
  // The native adapter's layout grants, an optional role of it: null when
  // the adapter does not declare them, and a start that needs them refuses.
  runtime::LayoutAccessControl* LayoutGrants();

  // Stops the recorded process of an instance under the lease "STOP".
  Error StopInstanceProcess(const Context& ctx, std::string_view instance_id, bool force);
  // What a graceful stop of the instance works with: the adapter source for
  // the stop purpose, the instance's secret opener and the assembly's one
  // RCON dispatch tracker.
  GracefulStopInputs GracefulStopInputsFor(std::string_view host_id, std::string_view instance_id);
  // Nothing, or ErrConfigNotStopped.
  Error ConfirmConfigStopped(const Context& ctx, std::string_view host_id, std::string_view instance_id);

  DesktopLifecycle& DrainLifecycle() { return desktopLifecycle_; }

  Host& host_;
  Error stopRunningProcess(const Context& ctx, std::string_view instance_id, bool force);
  // Serialises the observations that write the actual state outside commands.
  DesktopLifecycle desktopLifecycle_;
  std::unique_ptr<RCONStopDispatchTracker> rconStopDispatches_;
};

}  // namespace qb::gamehost::execution::running
