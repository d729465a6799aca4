// RESTART_INSTANCE and APPLY_RESOURCE_POLICY, and the two halves of
// starting an instance again that the scheduled restart and the restart
// after a backup share. A restart stops the game by its adapter's stop
// profile and starts it from freshly resolved inputs; the policy command
// prepares the stopped instance again under the desired policy.
#include "gamehost/data/backup/executor.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/config/secrets.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/execution/running/running_handlers.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/execution/process/start_inputs.h"
#include "gamehost/execution/process/start_launch.h"
#include "gamehost/execution/process/start_paths.h"
#include "gamehost/execution/process/stop_profile.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/running/runtime/journal_store.h"
#include "gamehost/running/runtime/memory_markers.h"
#include "gamehost/execution/core/mod_lifecycle.h"

namespace qb::gamehost::execution::running {

// Turns the cause into a refusal result and records the instance as STOPPED. RestartInstance calls
// it only after its stop has succeeded, when that state is true. With a null execution nothing is
// saved and the result goes back without a revision set here.
Result<CommandResult> RunningRoad::CompleteRestartFailure(const Context& ctx, Execution* execution, const Error& cause,
                                                          const Command& command) {
  CommandResult result = StartDenied(cause, command);
  if (execution != nullptr) {
    ActualChange next = QB_TRY(nextActualWithInstanceState(ctx, host_.journal(), command, ActualStopped));
    result.ActualRevision = next.Expected.Revision;
    // The result and the snapshot are completed in one call, so the revision told to the control
    // side is the one saved with it.
    QB_CHECK(execution->CompleteWithActualState(ctx, result, next.Update, StateMutation{}));
  }
  return result;
}

// Checks first, then stops, resolves and launches. A refusal before the stop leaves the game as it
// was, and a failed stop is returned as an error. From the stop onwards a failure to resolve or
// launch becomes a result that records STOPPED.
Result<CommandResult> RunningRoad::RestartInstance(const Context& ctx, Execution& execution, const Command& command) {
  // A command without a payload and one with another payload type both give null here and are
  // refused as invalid.
  const auto* payload = command.Payload ? std::get_if<LifecyclePayload>(&*command.Payload) : nullptr;
  if (payload == nullptr || command.TargetID.empty() || !payload->PriorStopJobID.empty()) {
    return Fail(ErrInvalidCommand);
  }
  // The restart's opener reads the credential pair with the command's
  // context.
  StartPreconditions ready;
  // Runs before the stop, so that a node unable to start the game does not take it down first. On
  // success it fills in ready, which the references below point into.
  if (auto refused = CheckStartPreconditions(ctx, ctx, command, ready)) return std::move(*refused);
  const ActiveSecretOpener& opener = ready.opener;
  const std::shared_ptr<const DirectoryLayout>& managed = ready.layout;

  // The instance keeps its memory reservation while its game is down.
  runtime::JournalStateStore store(host_.journal());
  // The steps below use the tracked context and not ctx, since it is the one derived from the
  // restart hold.
  auto [tracked, release] =
      store.TrackRuntimeMemoryOperation(runtime::WithMemoryRestartHold(ctx, true), command.TargetID);
  // Calls release on every way out, including the early returns inside the QB macros. It holds a
  // reference, so it must be declared after release: it is then destroyed first, while the
  // function still exists. A return expression is evaluated before that, so the final state is
  // still saved under the hold.
  struct releaseOnReturn {
    std::function<void()>& fn;
    ~releaseOnReturn() { fn(); }
  } released{release};

  GracefulStopInputs stop = GracefulStopInputsFor(command.HostID, command.TargetID);
  stop.opener = opener;
  // The lease spans the stop alone; resolving and launching happen outside this callback.
  QB_CHECK(WithMutation(host_.journal(), tracked, command.TargetID, "STOP", [&](const JournalLease& lease) {
    return StopInstanceWithProfile(lease, stop, command.TargetID);
  }));

  AdapterSourceLoader loader(host_.adapters());
  Result<StartInputs> in =
      ResolveStartInputsForDeployment(tracked, host_.journal(), loader, opener, command.TargetID, true, "");
  // The game is down from here on, so a bare error would leave the stop unrecorded in the actual
  // state.
  if (!in) return CompleteRestartFailure(tracked, &execution, in.error(), command);
  in->modStart = host_.modStartSteps();
  if (Error err = LaunchPreparedStart(tracked, tracked, host_.supervisor(), *in, LayoutGrants(), {}, ready.paths,
                                      StartInstanceRoot(managed, command.TargetID), nullptr, host_.clock());
      err) {
    return CompleteRestartFailure(tracked, &execution, err, command);
  }
  // RUNNING is derived only after the launch has returned without an error.
  ActualChange next = QB_TRY(nextActualWithInstanceState(tracked, host_.journal(), command, ActualRunning));
  return completeActual(tracked, host_.clock(), execution, command, next);
}

// The first half of a start without a command: it asks the mod lifecycle guard, then resolves the
// inputs with an opener made from the caller's key for this instance. It has no stop step; the
// caller sees to that and hands the inputs to LaunchStartForInstance.
Result<StartInputs> RunningRoad::ResolveStartForInstance(const Context& ctx, const crypto::X25519PrivateKey& key,
                                                         std::string_view instance_id) {
  QB_CHECK(host_.modLifecycleGuards().checkModLifecycle(ctx, instance_id));
  AdapterSourceLoader loader(host_.adapters());
  return ResolveStartInputsForDeployment(ctx, host_.journal(), loader, SecretOpenerWithKey(key, instance_id),
                                         instance_id, true, "");
}

// The second half. It works out the paths itself, as no precondition check has supplied them, and
// writes modStart into the caller's inputs, which ResolveStartForInstance leaves unset. The caller
// gets a plain error and reports the outcome itself.
Error RunningRoad::LaunchStartForInstance(const Context& ctx, std::string_view instance_id, StartInputs& in) {
  std::shared_ptr<const DirectoryLayout> managed = host_.layout();
  runtime::InstancePaths paths = QB_TRY(StartInstancePaths(ctx, *managed, instance_id));
  in.modStart = host_.modStartSteps();
  return LaunchPreparedStart(ctx, ctx, host_.supervisor(), in, LayoutGrants(), {}, paths,
                             StartInstanceRoot(managed, instance_id), nullptr, host_.clock());
}

// Fails in two ways: a malformed command or a foreign host returns an error, while a refusal the
// control side should see returns a result with a failure code.
Result<CommandResult> RunningRoad::ApplyResourcePolicy(const Context& ctx, Execution& execution,
                                                       const Command& command) {
  const bool empty = !command.Payload || std::holds_alternative<NoPayload>(*command.Payload);
  if (!empty || command.TargetID.empty()) return Fail(ErrInvalidCommand);
  std::shared_ptr<const DirectoryLayout> managed = host_.layout();
  Result<runtime::InstancePaths> paths = StartInstancePaths(ctx, *managed, command.TargetID);
  if (!paths) return StartDenied(paths.error(), command);

  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(host_.journal(), ctx));
  // The installed pair says which host this node is. A command for another one stops here, before
  // its snapshots are read.
  if (pair.HostID != command.HostID) return Fail(ErrControlFenced);
  CurrentSnapshotPair snapshots = QB_TRY(CurrentSnapshots(host_.journal(), ctx, command.HostID));
  const DesiredInstance* desired = nullptr;
  for (const DesiredInstance& d : snapshots.first.Instances) {
    if (d.InstanceID == command.TargetID) desired = &d;
  }
  // An instance that is absent and one marked deleted get the same refusal, so desired is never
  // null below.
  if (desired == nullptr || desired->State == DesiredDeleted) {
    return StartDenied(lifecycle::ErrPolicyDesiredState, command);
  }
  // Leases for 27015 and 27016 give a plan, while a single GAME lease on port 80 is refused with
  // PORT_LEASE_MISMATCH.
  Result<PortPlan> ports = PortBundlePlan(desired->PortLeases);
  if (!ports) return StartDenied(ports.error(), command);
  runtime::PrepareRequest request{.InstanceID = command.TargetID,
                                  .Paths = *paths,
                                  .Policy = RuntimePolicyOf(desired->ResourcePolicy),
                                  .BasePort = ports->BasePort,
                                  .PortRequirements = ports->Requirements,
                                  .InstallTreeByLayout = false};
  // There is no check for a running game in this method; Prepare refuses one with
  // RUNTIME_STATE_CONFLICT.
  Result<runtime::PreparedInstance> prepared = host_.supervisor().Prepare(ctx, request);
  if (!prepared) return StartDenied(prepared.error(), command);
  // STOPPED is recorded even when the last snapshot said RUNNING, because Prepare has accepted the
  // instance as not running.
  ActualChange next = QB_TRY(nextActualWithInstanceState(ctx, host_.journal(), command, ActualStopped));
  return completeActual(ctx, host_.clock(), execution, command, next);
}

}  // namespace qb::gamehost::execution::running
