/*
 * Stops one instance on the desktop's behalf and then records it as STOPPED. DrainDesktopInstance
 * takes the instance's lease and hands the supervisor and adapter source, each behind a small
 * interface, to stopInstanceAndRecord. That function reads the runtime row, stops a recorded
 * process under the time-out from the adapter's stop recipe, and only then updates the actual
 * snapshot. The order matters: a failed stop returns before anything is recorded, so the snapshot
 * does not call a process stopped whose exit was not confirmed.
 */
#include "gamehost/execution/running/desktop_drain.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/sqlite/sqlite.h"
#include "gamehost/adapter/manifest.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/execution/core/actual_revision.h"
#include "gamehost/execution/core/adapter_source.h"
#include "gamehost/execution/running/running_handlers.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/running/runtime/journal_store.h"
#include "gamehost/running/runtime/supervisor.h"

namespace qb::gamehost::execution::running {
namespace {

// Adapts the process supervisor to the two calls the drain makes, so that stopInstanceAndRecord
// depends only on the interface. It borrows the supervisor and owns nothing.
class supervisorStopper final : public DesktopInstanceStopper {
 public:
  explicit supervisorStopper(runtime::ProcessSupervisor& supervisor) : supervisor_(supervisor) {}
  Error Stop(const Context& ctx, const runtime::RunningProcess& running, Duration timeout) override {
    return supervisor_.Stop(ctx, running, timeout, /*force=*/false);
  }
  Error WaitAndRecord(const Context& ctx, const runtime::RunningProcess& running) override {
    return supervisor_.WaitAndRecord(ctx, running).Err;
  }

 private:
  runtime::ProcessSupervisor& supervisor_;
};

// The time-out of a usable desktop stop plan, or ErrInvalidSnapshot.
Result<std::int64_t> desktopStopTimeout(const StopPlan& plan) {
  // The count is checked before front() is read, so an empty plan is refused here. Rollback
  // actions are refused too, as the drain would not run them.
  if (plan.Actions.size() != 1 || !plan.RollbackActions.empty()) {
    return Fail(Wrap(ErrInvalidSnapshot, "%w: desktop stop plan must hold exactly one action"));
  }
  const StopPlanAction& action = plan.Actions.front();
  if (!action.ProcessAction || action.Operation != kGracefulStopOperation) {
    return Fail(Wrap(ErrInvalidSnapshot, "%w: desktop stop plan must be a graceful process stop"));
  }
  // Both bounds are inclusive: 30 and 600 pass, 29 and 601 do not. A step that named no known
  // process profile arrives with 0 and is refused here as well.
  if (action.GracefulStopTimeoutSeconds < kMinimumDesktopStopSeconds ||
      action.GracefulStopTimeoutSeconds > kMaximumDesktopStopSeconds) {
    return Fail(Wrap(ErrInvalidSnapshot, "%w: desktop stop time-out must lie between 30 and 600 seconds"));
  }
  return action.GracefulStopTimeoutSeconds;
}

// Records the instance as STOPPED; false when the revision rule leaves no
// room or the instance already is STOPPED. The snapshot is read in the
// transaction that stores it: the drain runs outside the dispatcher's host
// lock, and a command completing between a separate read and save would
// leave the drain's revision behind, refused as stale.
Result<bool> recordStopped(const Context& ctx, Journal& journal, std::string_view host_id,
                           std::string_view instance_id) {
  auto stored = QB_TRY(UpdateActual(
      journal, ctx, host_id, [&](const CurrentSnapshotPair& current) -> Result<std::optional<ActualSnapshot>> {
        const auto& [desired, actual] = current;
        ActualSnapshot next;
        // Works on a copy of the stored snapshot, so other instances and applied fences are
        // carried over. Without a stored one it starts at revision 0 with the desired snapshot's
        // epochs.
        if (actual) {
          next = *actual;
        } else {
          next = ActualSnapshot{.HostID = desired.HostID,
                                .Revision = 0,
                                .CredentialEpoch = desired.CredentialEpoch,
                                .PermissionEpoch = desired.PermissionEpoch};
        }
        auto it = std::find_if(next.Instances.begin(), next.Instances.end(),
                               [&](const ActualInstance& i) { return i.InstanceID == instance_id; });
        // Tested before the revision is advanced, so a repeated drain uses up no revision. An
        // empty optional tells UpdateActual to store nothing, and the function then returns false.
        if (it != next.Instances.end() && it->State == ActualStopped) return std::nullopt;
        // Command revision 0 stands for a change without a command, leaving the host's desired
        // revision as the limit. Actual 7 under desired 9 has room; actual 9 under desired 9 is
        // stale, which the next lines treat as nothing to record and not as a failure.
        Result<std::uint64_t> revision = advanceActualRevision(next.Revision, 0, desired.Revision);
        if (!revision) {
          if (Is(revision.error(), ErrStaleRevision)) return std::nullopt;
          return Fail(revision.error());
        }
        if (it != next.Instances.end()) {
          it->State = ActualStopped;
          it->Revision = *revision;
        } else {
          next.Instances.push_back(ActualInstance{.InstanceID = std::string(instance_id), .Revision = *revision,
                                                  .State = ActualStopped});
        }
        // The snapshot and the changed instance carry the same new revision; the other instances
        // keep theirs.
        next.Revision = *revision;
        return next;
      }));
  return stored.has_value();
}

// Looks up the time-out through the profile ID the step names. Without a match it stays 0, which
// desktopStopTimeout later rejects.
StopPlanAction planAction(const adapter::Manifest& manifest, const adapter::PrimitiveReference& step) {
  StopPlanAction action{.ProcessAction = step.Primitive == "PROCESS", .Operation = step.Operation};
  for (const adapter::ProcessProfile& profile : manifest.ProcessProfiles) {
    if (profile.ProcessProfileID == step.ProcessProfileID) {
      action.GracefulStopTimeoutSeconds = profile.GracefulStopTimeoutSeconds;
    }
  }
  return action;
}

}  // namespace

StopPlan stopPlanOf(const adapter::Manifest& manifest) {
  StopPlan plan;
  for (const auto& step : manifest.Recipes.Stop.Steps) plan.Actions.push_back(planAction(manifest, step));
  for (const auto& step : manifest.Recipes.Stop.RollbackSteps) {
    plan.RollbackActions.push_back(planAction(manifest, step));
  }
  return plan;
}

Result<StopPlan> desktopStopAdapterSource::StopPlanForInstance(const Context& ctx, std::string_view host_id,
                                                               std::string_view instance_id) {
  // PurposeStop is what lets the recipe load when an ordinary load of the adapter might be
  // refused.
  AdapterSource::Loaded loaded = QB_TRY(adapters_.loadForInstance(ctx, host_id, instance_id, adapter::PurposeStop));
  return stopPlanOf(loaded.first.verifiedManifest());
}

Error RunningRoad::DrainDesktopInstance(const Context& ctx, std::string_view host_id, std::string_view instance_id) {
  // Every stop of a game process runs under the instance's "STOP" lease.
  return WithMutation(host_.journal(), ctx, instance_id, "STOP", [&](const Context& leased) -> Error {
    // Stopper and loader live only for this call, which finishes before the lease is given back.
    // The work runs on the leased context, not on the outer one.
    std::unique_ptr<DesktopInstanceStopper> stopper = supervisorDesktopStopper(host_.supervisor());
    desktopStopAdapterSource loader(host_.adapters());
    Result<DesktopDrainOutcome> outcome =
        stopInstanceAndRecord(leased, host_.journal(), *stopper, loader, host_id, instance_id);
    if (!outcome) return outcome.error();
    // An unrecorded drain is still a success: the instance was already STOPPED or the revision had
    // no room. The log keeps whether a process was stopped.
    if (!outcome->Recorded) {
      host_.logger().Info("桌面排空已停止实例，实际状态保持不变", {{"event_name", "desktop_instance_drain"},
                                                                   {"instance_id", std::string(instance_id)},
                                                                   {"stopped", outcome->Stopped}});
    }
    return Error{};
  });
}

std::unique_ptr<DesktopInstanceStopper> supervisorDesktopStopper(runtime::ProcessSupervisor& supervisor) {
  return std::make_unique<supervisorStopper>(supervisor);
}

Result<DesktopDrainOutcome> stopInstanceAndRecord(const Context& ctx, Journal& journal,
                                                  DesktopInstanceStopper& stopper, DesktopStopAdapterLoader& loader,
                                                  std::string_view host_id, std::string_view instance_id) {
  if (ctx.Err()) return Fail(Cause(ctx));
  runtime::JournalStateStore store(journal);
  Result<runtime::RuntimeState> row = store.RuntimeState(ctx, instance_id);
  // A missing row is a normal case and means that no process is recorded; any other read error
  // ends the drain before it touches anything.
  if (!row && !Is(row.error(), ErrRecordNotFound)) return Fail(Wrap(row.error(), "read instance runtime row: %w"));

  DesktopDrainOutcome outcome;
  if (row && row->Process) {
    // Firewall is dereferenced without a check because the store fails the read of a row that has
    // a process but no firewall ownership.
    const runtime::RunningProcess running{.Process = *row->Process, .Firewall = *row->Firewall};
    // The adapter is loaded only when there is a process to stop, so an instance without one can
    // be drained even if its adapter cannot be loaded.
    StopPlan plan = QB_TRY(loader.StopPlanForInstance(ctx, host_id, instance_id));
    const std::int64_t seconds = QB_TRY(desktopStopTimeout(plan));
    const Duration timeout = std::chrono::seconds(seconds);
    // One deadline covers both calls: with 30 seconds, a Stop that takes 20 leaves 10 for the exit
    // to be seen and recorded.
    auto [stopCtx, cancel] = WithTimeout(ctx, timeout, journal.Clock());
    Error err = stopper.Stop(stopCtx, running, timeout);
    if (!err) err = stopper.WaitAndRecord(stopCtx, running);
    // Runs before the error check so that the timer is released on both paths.
    cancel();
    if (err) return Fail(err);
    outcome.Stopped = true;
  }
  // Uses the caller's context, since stopCtx is already cancelled by now.
  outcome.Recorded = QB_TRY(recordStopped(ctx, journal, host_id, instance_id));
  return outcome;
}

Error DesktopLifecycle::WithDesktopDrain(const Context& ctx, const Work& work) {
  // Held until the work returns, so one drain's whole stop and wait keeps other users of this
  // mutex out.
  sync::MutexLock lock(mutex_);
  // Checked after the lock is taken, because the context may be cancelled while waiting for it;
  // the work is then not started.
  if (ctx.Err()) return Cause(ctx);
  return work(ctx);
}

}  // namespace qb::gamehost::execution::running
