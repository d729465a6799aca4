// The checks after a game process started: each health query and alive
// check of the adapter's start recipe in plan order, the polling readiness
// probes with their limits, then mod management's ready observer told the
// game is ready.
// A failed check stops the process and records its exit before it returns.
#include <chrono>

#include "gamehost/deploy/deployment/deployment_journal.h"
#include "gamehost/execution/process/native_ark_mods.h"
#include "gamehost/execution/process/start_inputs.h"
#include "gamehost/execution/process/start_launch.h"
#include "gamehost/execution/process/start_readiness.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/observe/gamequery/health.h"
#include "gamehost/running/lifecycle/readiness.h"
#include "gamehost/running/lifecycle/start_failure.h"

namespace qb::gamehost::execution {

using lifecycle::ErrActionComposition;
using lifecycle::ErrPostLaunchHealthQueryFailed;
using lifecycle::ErrProcessExitedAfterStart;

namespace {

Error executePostStartHealth(const Context& ctx, const Clock& clock, const HealthQueryRuntime& querier,
                             runtime::ProcessSupervisor& supervisor, const std::string& instance_id,
                             const runtime::ProcessHandle& handle, const adapter::HealthQueryAction& action) {
  auto query = [&](const Context& c) -> Error {
    Result<HealthQueryResult> got = querier.QueryHealth(c, action);
    return got ? Error() : got.error();
  };
  std::optional<Duration> limit = lifecycle::managedReadinessLimit(action.Profile.Kind);
  if (!limit) return query(ctx);
  return lifecycle::waitForManagedReadiness(
      ctx, clock, lifecycle::ReadinessWait{action.Profile.Kind, *limit, lifecycle::kReadinessPollInterval}, query,
      [&](const Context& c) { return supervisor.CheckProcessAlive(c, instance_id, handle); },
      [&](const Error& exited) { return WithStartProcessExitCause(ctx, supervisor, exited, handle); });
}

Error verifyChecks(const Context& ctx, runtime::ProcessSupervisor& supervisor, StartInputs& in,
                   const runtime::RunningProcess& running, const Clock& clock) {
  const std::string& instance_id = in.instance.InstanceID;
  const runtime::ProcessHandle& handle = running.Process;
  Result<HealthQueryRuntime> querier = NewHealthQueryRuntime(
      [&supervisor, instance_id, handle](const Context& c) { return supervisor.CheckProcessAlive(c, instance_id, handle); },
      in.secretResolver, &clock,
      ProvenRCONDialer([&supervisor, instance_id](const Context& c) { return supervisor.GameListenerOwner(c, instance_id); },
                       supervisor.logger()));
  if (!querier) return Join(ErrActionComposition, querier.error());
  for (const adapter::Action& action : in.postStart) {
    if (const auto* health = action.As<adapter::HealthQueryAction>()) {
      Error err = executePostStartHealth(ctx, clock, *querier, supervisor, instance_id, handle, *health);
      if (err && !Is(err, ErrProcessExitedAfterStart) && !Is(err, ErrCanceled) && !Is(err, ErrDeadlineExceeded)) {
        return Join(ErrPostLaunchHealthQueryFailed, err);
      }
      if (err) return err;
    } else if (action.As<adapter::ProcessAction>() != nullptr) {
      bool alive = QB_TRY(supervisor.CheckProcessAlive(ctx, instance_id, handle));
      if (!alive) return WithStartProcessExitCause(ctx, supervisor, ErrProcessExitedAfterStart, handle);
    } else {
      return Errorf("%w: step %q uses an unavailable primitive", ErrActionComposition, action.StepID());
    }
  }
  // The server installed its mods itself while it started: each requested
  // one must really be there.
  if (in.nativeModEnabled) {
    if (!in.nativeModRoot) {
      return Join(ErrPostLaunchHealthQueryFailed,
                  Error::New("the instance root of the native mod check is not composed"));
    }
    Result<fs::Dir> root = in.nativeModRoot(ctx);
    Error err = root ? verifyNativeARKModInstallation(ctx, *root, in.nativeModPaths, in.nativeModIDs)
                     : Join(ErrNativeModInstallIncomplete, root.error());
    if (err) return Join(ErrPostLaunchHealthQueryFailed, err);
  }
  // The native mods of the run are judged once the game is ready.
  if (in.nativeSession) {
    Result<modmanager::ports::NativeCompletion> verified = in.nativeSession->Verify(ctx);
    if (!verified) return verified.error();
  }
  return {};
}

// Tells the ready observer, when there is one, of the game found ready; an
// observation it could not make is said in the log and never fails the
// start.
void observeReady(const Context& ctx, const log::Logger& logger, const ReadyObserver& observer,
                  const runtime::ProcessHandle& handle) {
  if (!observer) return;
  Error err = observer(ctx, handle);
  if (!err) return;
  logger.Warn("game host mod load observation unavailable",
              {{"component", "gamehost_runtime"}, {"instance_id", handle.InstanceID}, {"error", err}});
}

}  // namespace

Error VerifyStartedProcess(const Context& ctx, runtime::ProcessSupervisor& supervisor, StartInputs& in,
                           Duration graceful_stop_timeout, const runtime::RunningProcess& running,
                           const Clock& clock) {
  if (Error err = verifyChecks(ctx, supervisor, in, running, clock); err) {
    return StopFailedStart(ctx, supervisor, graceful_stop_timeout, err, running, clock);
  }
  observeReady(ctx, supervisor.logger(), in.modStart.Ready, running.Process);
  return {};
}

Error StartOrResumeDeploymentProcess(const Context& ctx, Journal& journal, runtime::ProcessSupervisor& supervisor,
                                     std::string_view phase, std::string_view instance_id,
                                     const runtime::InstancePaths& paths, const InstanceRootOpener& root,
                                     StartInputs& in, const Clock& clock,
                                     const std::function<Error(StartInputs&)>& launch) {
  std::optional<runtime::RunningProcess> running = QB_TRY(RecordedProcess(ctx, journal, instance_id));
  if (running) {
    const bool alive = QB_TRY(supervisor.CheckProcessAlive(ctx, instance_id, running->Process));
    if (alive) {
      if (in.nativeModEnabled) {
        in.nativeModRoot = root;
        in.nativeModPaths = paths;
      }
      const Duration graceful = std::chrono::seconds(in.process.GracefulStopTimeoutSeconds);
      return VerifyStartedProcess(ctx, supervisor, in, graceful, *running, clock);
    }
    const Error frozen = lifecycle::freezeStartFailure(
        WithStartProcessExitCause(ctx, supervisor, ErrProcessExitedAfterStart, running->Process));
    runtime::ExitOutcome recorded = supervisor.WaitAndRecordStopped(ctx, *running);
    return recorded.Err ? Join(frozen, recorded.Err) : frozen;
  }
  // The process that passed its health check is gone: never start the game
  // twice on one deployment.
  if (phase == deployment::kPhaseVerifyingHealth) return ErrProcessExitedAfterStart;
  if (!launch) return Errorf("%w: the deployment start is not composed", lifecycle::ErrActionComposition);
  return launch(in);
}

}  // namespace qb::gamehost::execution
