/*
 * Gives the backup code its hold on an instance: whether it runs, how it is stopped and restarted
 * around the work, and which save files belong to it. Running or not is decided by the process
 * recorded in the journal, and a stop is made under a mutation lease. The save rule comes from the
 * instance's adapter, and a restored save is tested by collecting it as a backup would. The last
 * two functions serve a start after maintenance, which counts only when the process is alive and
 * its health queries are answered.
 */
#include "gamehost/execution/datasafety/backup_controller.h"

#include "base/sqlite/sqlite.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/execution/core/host.h"
#include "gamehost/execution/process/start_inputs.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/observe/gamequery/health.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/running/runtime/journal_store.h"

namespace qb::gamehost::execution {

namespace {

// How long the supervisor is given for a stop made for maintenance.
constexpr Duration kMaintenanceStopTimeout = std::chrono::seconds(30);

// The plan rule of a SAVE step: its profile with the save set copied, every
// configuration render target once (rendered files are never archived) and
// the save roots of the installation profile serving this platform.
backup::SaveAction saveActionOf(const adapter::Loaded& loaded, const adapter::PrimitiveReference& step) {
  const adapter::Manifest& m = loaded.verifiedManifest();
  backup::SaveAction action;
  action.ID = step.StepID;
  action.Operation = step.Operation;
  // The first profile with the step's ID is taken. If none matches, the action keeps a default
  // profile.
  for (const auto& profile : m.SaveProfiles) {
    if (profile.SaveProfileID == step.SaveProfileID) {
      action.Profile = profile;
      break;
    }
  }
  for (const auto& render : m.ConfigRenderProfiles) {
    const std::string& target = render.TargetRelativePath;
    // Two render profiles may write the same file; its path is then excluded once.
    if (std::find(action.ExcludedRelativePaths.begin(), action.ExcludedRelativePaths.end(), target) ==
        action.ExcludedRelativePaths.end()) {
      action.ExcludedRelativePaths.push_back(target);
    }
  }
  // Without a selected installation profile the save roots stay empty.
  if (auto installation = loaded.SelectedInstallationProfile()) action.SaveRoots = installation->Layout.SaveRoots;
  return action;
}

}  // namespace

// Finds the save rule of an instance by loading its adapter and taking the first SAVE step of the
// verify recipe. The desired state from the same load is returned with it, so that both describe
// the same moment.
Result<InstanceSaveAction> SaveActionForInstance(AdapterSource& adapters, const Context& ctx, std::string_view host_id,
                                                 std::string_view instance_id) {
  auto [loaded, desired] = QB_TRY(adapters.loadForInstance(ctx, host_id, instance_id, adapter::LoadPurpose{}));
  // The verify recipe is outside what a revoked adapter or a purpose
  // without it may build.
  const adapter::LoadPurpose p = loaded.purpose();
  // Create, configure and start are the purposes accepted here, and a revoked adapter is refused
  // whatever its purpose.
  if (loaded.revoked() || !(p == adapter::PurposeCreate || p == adapter::PurposeConfigure || p == adapter::PurposeStart)) {
    return Fail(Errorf("%w: game adapter recipe cannot be interpreted: recipe is outside the load purpose or "
                       "revocation boundary",
                       ErrAdapterUnavailable));
  }
  for (const auto& step : loaded.verifiedManifest().Recipes.Verify.Steps) {
    if (step.Primitive == "SAVE") return InstanceSaveAction{saveActionOf(loaded, step), desired};
  }
  return Fail(Errorf("%w: adapter verify recipe declares no save action", ErrAdapterUnavailable));
}

// A failed lookup gives empty paths and no error, so a caller that must know the reason has to ask
// the layout itself.
runtime::InstancePaths instancePaths(const Context& ctx, const DirectoryLayout& layout, std::string_view instance_id) {
  auto dirs = layout.Instance(ctx, instance_id);
  if (!dirs) return {};
  return *dirs;
}

// Asked for on each use and not kept, so that the controller follows a change of storage root.
// Null means that no layout source was set or that it had none to give.
std::shared_ptr<const DirectoryLayout> BackupInstanceController::layout() const {
  return layout_ ? layout_() : nullptr;
}

// Always refuses. The error tells the caller that a consistent copy needs the instance stopped.
Error BackupInstanceController::CreateLiveConsistencyPoint(const Context&, std::string_view, std::string_view) {
  return Errorf("%w: live consistency requires the restricted protocol runtime", backup::ErrConsistencyRequiresStop);
}

Result<bool> BackupInstanceController::IsRunning(const Context& ctx, std::string_view instance_id) {
  runtime::JournalStateStore store(journal_);
  runtime::RuntimeState row = QB_TRY(store.RuntimeState(ctx, instance_id));
  // Tells what the journal records; the operating system is not asked whether the process still
  // lives.
  return row.Process.has_value();
}

Error BackupInstanceController::StopForMaintenance(const Context& ctx, std::string_view instance_id) {
  runtime::JournalStateStore store(journal_);
  runtime::RuntimeState row = QB_TRY(store.RuntimeState(ctx, instance_id));
  // A process and its firewall record exist together or not at all, and the stop needs both. A row
  // with just one of them is treated as corrupt before anything is stopped.
  if (row.Process.has_value() != row.Firewall.has_value()) return ErrJournalCorrupt;
  // Already stopped is a success, and no lease is taken for it.
  if (!row.Process) return {};
  const runtime::RunningProcess running{*row.Process, *row.Firewall};
  return WithMutation(journal_, ctx, instance_id, "STOP", [&](const Context& leased) -> Error {
    if (Error err = supervisor_.Stop(leased, running, kMaintenanceStopTimeout, false)) {
      // A failed stop is not the last word: the outcome of this call becomes the result of the
      // whole stop.
      return ResolveStopFailure(leased, supervisor_, err, running);
    }
    // The stop request alone does not finish the work. The instance counts as stopped once its end
    // has been awaited and recorded, still under the same lease.
    return supervisor_.WaitAndRecordStopped(leased, running).Err;
  });
}

Error BackupInstanceController::StartAfterMaintenance(const Context& ctx, std::string_view instance_id) {
  // Restarting is handed in from outside, and a controller built without it can stop an instance
  // but not start it again.
  if (!restart_) return ErrRestartCompositionUnavailable;
  return restart_(ctx, instance_id);
}

Result<fs::Dir> BackupInstanceController::OpenInstanceRoot(const Context& ctx, std::string_view instance_id,
                                                          const std::string& root) {
  auto current = layout();
  if (current == nullptr) return Fail(ErrRestartCompositionUnavailable);
  // The request's paths were taken from the layout: another root there
  // means the storage moved since, and nothing is done to either.
  auto dirs = QB_TRY(current->Instance(ctx, instance_id));
  if (dirs.Root != root) return Fail(Errorf("%w: instance root changed since the request", ErrUnsafeStorageRoot));
  return current->OpenInstanceRoot(ctx, instance_id);
}

Error BackupInstanceController::ValidateRestoredSave(const Context& ctx, std::string_view instance_id,
                                                     const backup::Metadata& metadata) {
  // Compared first, so that a backup of another instance is refused before an adapter is loaded or
  // a directory opened.
  if (metadata.InstanceID != instance_id) return backup::ErrRestoreTargetMismatch;
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(journal_, ctx));
  InstanceSaveAction action = QB_TRY(SaveActionForInstance(adapters_, ctx, pair.HostID, instance_id));
  auto current = layout();
  if (current == nullptr) return ErrRestartCompositionUnavailable;
  const runtime::InstancePaths paths = QB_TRY(current->Instance(ctx, instance_id));
  // The restored save is judged beneath the instance root held from the
  // layout's anchor, as a backup archives it.
  fs::Dir root = QB_TRY(current->OpenInstanceRoot(ctx, instance_id));
  const backup::InstanceTree tree(paths.Root, std::move(root));
  // The collection itself is the test: if the save rule can gather its sources from the restored
  // tree, the save is accepted. The list is then dropped and nothing is archived.
  auto collected = backup::collectArchiveSources(ctx, tree, paths, action.Save);
  if (!collected) return collected.error();
  return {};
}

// One health query among the actions is enough. The check below passes a live process when there
// is nothing to query, so this is what rules out a start that could not be confirmed.
Error requireHealthQuery(const StartInputs& in) {
  for (const adapter::Action& action : in.postStart) {
    if (action.As<adapter::HealthQueryAction>() != nullptr) return {};
  }
  return Errorf("%w: the instance's start has no health query to wait for", lifecycle::ErrPostLaunchHealthQueryFailed);
}

Error validateMaintenanceProcess(const Context& ctx, Journal& journal, runtime::ProcessSupervisor& supervisor,
                                 std::string_view instance_id, const StartInputs& in) {
  std::optional<runtime::RunningProcess> running = QB_TRY(RecordedProcess(ctx, journal, instance_id));
  if (!running) return Errorf("%w: no process is recorded for the running instance", ErrJournalCorrupt);
  // Copied, because the callback below keeps the ID while the argument is only a view.
  const std::string id(instance_id);
  const runtime::ProcessHandle handle = running->Process;
  HealthQueryRuntime querier = QB_TRY(NewHealthQueryRuntime(
      [&supervisor, id, handle](const Context& c) { return supervisor.CheckProcessAlive(c, id, handle); },
      in.secretResolver, &journal.Clock()));
  // Asked before the first query, so that a process which is already gone is reported as an exit
  // and not as a failed health query. There is nothing to stop in that case.
  Result<bool> alive = supervisor.CheckProcessAlive(ctx, id, handle);
  if (!alive) return Join(lifecycle::ErrProcessExitedAfterStart, alive.error());
  if (!*alive) return lifecycle::ErrProcessExitedAfterStart;
  for (const adapter::Action& action : in.postStart) {
    const auto* health = action.As<adapter::HealthQueryAction>();
    // The other post-start actions are passed over here, not run.
    if (health == nullptr) continue;
    Result<HealthQueryResult> answered = querier.QueryHealth(ctx, *health);
    if (answered) continue;
    // A server that does not answer is not left running unconfirmed; the
    // stop runs to its end even when the caller's context ends.
    Error stopped = StopRunningInstance(WithoutCancel(ctx), journal, supervisor, instance_id, true);
    // All three causes are joined, so a failed stop does not hide why the server was stopped. The
    // first unanswered query ends the loop.
    return Join(lifecycle::ErrPostLaunchHealthQueryFailed, answered.error(), stopped);
  }
  return {};
}

}  // namespace qb::gamehost::execution
