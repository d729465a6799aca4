// START_INSTANCE: the handler that checks the command, records its
// checkpoints, bounds the preparation by the command's issue time plus
// 300 s, resolves the inputs, launches and verifies the game, and completes
// with the instance RUNNING or with the stable code of what went wrong. Also
// the start time-out's clean-up and the start's log records.
#include <chrono>
#include <string>

#include "base/context/caused_deadline.h"
#include "base/crypto/sha256.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/config/secrets.h"
#include "gamehost/deploy/deployment/results.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/dispatch/guard.h"
#include "gamehost/execution/running/running_handlers.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/execution/process/start_inputs.h"
#include "gamehost/execution/process/start_launch.h"
#include "gamehost/execution/process/start_paths.h"
#include "gamehost/execution/process/start_routines.h"
#include "gamehost/execution/process/stop_profile.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "platform/process_fd.h"
#include "gamehost/execution/core/mod_lifecycle.h"

namespace qb::gamehost::execution::running {

using namespace std::chrono_literals;

namespace {

constexpr Duration kStartTimeoutStop = 30s;

bool timedOut(const Context& ctx) { return Cause(ctx) == ErrStartTimedOut; }

}  // namespace

runtime::LayoutAccessControl* RunningRoad::LayoutGrants() {
  // The adapter is a required part: no execution is made without one.
  return host_.environment().Native()->LayoutAccess();
}

CommandResult RunningRoad::StartDenied(const Error& err, const Command& command) {
  LogStartFailure(host_.logger(), err);
  return startDeniedResult(host_.clock(), err, command);
}

std::optional<Result<CommandResult>> RunningRoad::CheckStartPreconditions(const Context& ctx, const Context& opener_ctx,
                                                                          const Command& command,
                                                                          StartPreconditions& out) {
  std::shared_ptr<const DirectoryLayout> managed = host_.layout();
  if (Error err = host_.modLifecycleGuards().checkModLifecycle(ctx, command.TargetID)) {
    return modLifecycleDenied(host_.clock(), command, err);
  }
  if (Error err = backup::RequireSettledRestores(ctx, backup::Journal(&host_.journal()), command.TargetID)) {
    return StartDenied(err, command);
  }
  Result<crypto::X25519PrivateKey> key = host_.hostAgreementPrivateKey(ctx);
  if (!key) {
    if (timedOut(ctx)) return Fail(ErrStartTimedOut);
    return StartDenied(key.error(), command);
  }
  Result<runtime::InstancePaths> paths = StartInstancePaths(ctx, *managed, command.TargetID);
  if (!paths) {
    if (timedOut(ctx)) return Fail(ErrStartTimedOut);
    return StartDenied(paths.error(), command);
  }
  out.layout = std::move(managed);
  out.paths = *paths;
  out.opener = [this, key = std::make_shared<crypto::X25519PrivateKey>(std::move(*key)), target = command.TargetID,
                opener_ctx](const ActiveSecret& secret) -> Result<crypto::SecretBytes> {
    InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(host_.journal(), opener_ctx));
    ConfigSecretEnvelope envelope = QB_TRY(ActiveSecretEnvelope(target, secret));
    return OpenConfigSecret(key.get(), pair.HostID, target, envelope);
  };
  return std::nullopt;
}

Result<CommandResult> RunningRoad::StartInstance(const Context& caller, Execution& execution, const Command& in) {
  const Command command = in;
  // One preparation deadline for the checks here and the start after them:
  // the launch releases it once the game runs.
  CausedDeadline prep = StartPreparationDeadline(caller, command, host_.clock());
  struct releaseOnReturn {
    CausedDeadline& d;
    ~releaseOnReturn() { d.Release(); }
  } released{prep};
  const Context& ctx = prep.ctx;

  const auto* payload = command.Payload ? std::get_if<LifecyclePayload>(&*command.Payload) : nullptr;
  if (payload == nullptr || command.TargetID.empty() || !payload->PriorStopJobID.empty() || payload->RestartAfter) {
    return Fail(ErrInvalidCommand);
  }
  const std::optional<Checkpoint> prior = execution.PriorCheckpoint();
  if (!prior) {
    QB_CHECK(execution.SaveCheckpoint(
        ctx, StartCheckpoint(host_.clock(), prior, command, "PREFLIGHTING", kStartPreflightProgress)));
  }
  StartPreconditions ready;
  if (auto refused = CheckStartPreconditions(ctx, caller, command, ready)) return std::move(*refused);
  return ExecuteStart(caller, prep, execution, command, *payload, ready.opener, ready.paths);
}

Result<CommandResult> RunningRoad::ExecuteStart(const Context& ctx, CausedDeadline& prep, Execution& execution,
                                                const Command& command, const LifecyclePayload&,
                                                const ActiveSecretOpener& opener, const runtime::InstancePaths& paths) {
  StartStepTiming timing(host_.clock());
  Result<CommandResult> out = [&]() -> Result<CommandResult> {
    AdapterSourceLoader loader(host_.adapters());
    std::optional<StartInputs> in;
    Error resolved = timing.run("RESOLVE_START_INPUTS", [&]() -> Error {
      in = QB_TRY(
          ResolveStartInputsForDeployment(prep.ctx, host_.journal(), loader, opener, command.TargetID, true, ""));
      return {};
    });
    if (resolved) {
      if (timedOut(prep.ctx)) return Fail(ErrStartTimedOut);
      return StartDenied(resolved, command);
    }
    // With a native mod lifecycle the run is bracketed by its native
    // application, which the start's contexts name so that the guards
    // deeper in the start recognise it as this start's own.
    Context caller = ctx;
    Context preparation = prep.ctx;
    // An instance whose ID the mod manager cannot name has no native mods.
    if (!modmanager::domain::ID(command.TargetID).Validate()) in->nativeLifecycle = host_.modNativeLifecycle();
    in->modStart = host_.modStartSteps();
    if (in->nativeLifecycle != nullptr) {
      // The dispatcher bounds the whole start by its command's issue time
      // (a timer that cancels the context rather than a deadline it
      // carries); a caller's own deadline, when it has one, is kept.
      const Time deadline = ctx.Deadline().value_or(StartExecutionEnd(command));
      modmanager::ports::NativeStartRequest request{.InstanceID = modmanager::domain::ID(command.TargetID),
                                                    .StartCommandID = modmanager::domain::ID(command.ID),
                                                    .Deadline = deadline};
      in->nativeRequest = request;
      caller = WithValue(ctx, modNativeStartKey, request);
      preparation = WithValue(prep.ctx, modNativeStartKey, request);
      Result<modmanager::domain::Decimal> run = modmanager::domain::NewDecimal(command.Sequence);
      if (command.Sequence == 0 || !run) return Fail(ErrInvalidCommand);
      in->nativeRun = *run;
    }
    const std::optional<Checkpoint> prior = execution.PriorCheckpoint();
    if (!prior || prior->StageKey == "PREFLIGHTING") {
      QB_CHECK(execution.SaveCheckpoint(
          ctx, StartCheckpoint(
                   host_.clock(), prior, command, "STARTING",
                   prior && prior->Progress > kStartStartingProgress ? prior->Progress : kStartStartingProgress)));
    }
    Error launched = LaunchPreparedStart(
        caller, preparation, host_.supervisor(), *in, LayoutGrants(), [&prep] { prep.Release(); }, paths,
        StartInstanceRoot(host_.layout(), command.TargetID), &timing, host_.clock());
    if (launched) {
      if (timedOut(prep.ctx) && !timedOut(ctx)) {
        // Only a deadline that ended the preparation itself counts; a
        // failure the launch decided on its own stands.
        if (Is(launched, ErrCanceled) || Is(launched, ErrDeadlineExceeded) || Is(launched, ErrStartTimedOut)) {
          return Fail(ErrStartTimedOut);
        }
      }
      return StartDenied(launched, command);
    }
    ActualChange next = QB_TRY(nextActualWithInstanceState(ctx, host_.journal(), command, ActualRunning));
    return completeActual(ctx, host_.clock(), execution, command, next);
  }();
  prep.Release();
  if (timedOut(ctx)) out = Fail(ErrStartTimedOut);
  auto [outcome, code] = StartSummaryOutcome(out ? Error() : out.error(),
                                             out ? std::optional<CommandResult>(*out) : std::nullopt);
  LogStartSummary(host_.logger(), timing, outcome, code);
  return out;
}

Result<CommandResult> RunningRoad::TimeoutStart(const Context& ctx, Execution& execution, const Command& command) {
  CommandResult result = stableResult(host_.clock(), command, 3, 6, "START_TIMEOUT", false);
  Error err =
      WithMutation(host_.journal(), ctx, command.TargetID, "START_TIMEOUT", [&](const Context& leased) -> Error {
        GuardState guard =
            QB_TRY(CurrentGuard(host_.journal(), leased, GuardRequest{command.HostID, command.TargetID}));
        // The desired state moved on: what runs now is another command's.
        if (!guard.DesiredKnown || guard.DesiredRevision != command.DesiredRevision) return {};
        std::optional<runtime::RunningProcess> running =
            QB_TRY(RecordedProcess(leased, host_.journal(), command.TargetID));
        if (running) {
          if (!QB_TRY(RecordStoppedProcess(leased, host_.supervisor(), *running))) {
            Error stop = host_.supervisor().Stop(leased, *running, kStartTimeoutStop, true);
            Result<bool> gone = RecordStoppedProcess(leased, host_.supervisor(), *running);
            if (!gone) return Join(stop, gone.error());
            if (!*gone) {
              if (Error force = host_.supervisor().ForceStop(leased, *running); force) return Join(stop, force);
              QB_CHECK(host_.supervisor().WaitAndRecordStopped(leased, *running).Err);
            }
          }
        }
        ActualChange next = QB_TRY(nextActualWithInstanceState(leased, host_.journal(), command, ActualStopped));
        result.ActualRevision = next.Expected.Revision;
        return execution.CompleteWithActualState(leased, result, next.Update, StateMutation{});
      });
  if (err) return Fail(err);
  return result;
}

}  // namespace qb::gamehost::execution::running
