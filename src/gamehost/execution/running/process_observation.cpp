// The observations that keep the reported actual state in step with the game
// processes between commands: a game that crashed, exited by itself or
// finished stopping is noticed, its exit recorded through the supervisor
// (which counts it in the crash circuit), and its instance moved to STOPPED
// or FAILED; a live one refreshes its RUNNING observation. The control
// processor runs them while it polls for outgoing frames: the process
// observation on connections of protocol minor 7 and later, the older
// stopped-state observation before.
#include <string>
#include <vector>

#include "base/sqlite/sqlite.h"
#include "base/sync/mutex.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/protocol/control/actual_observations.h"
#include "gamehost/execution/core/actual_revision.h"
#include "gamehost/execution/running/running_handlers.h"
#include "gamehost/execution/process/start_paths.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/storage_root_state.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/running/runtime/journal_store.h"

namespace qb::gamehost::execution::running {

namespace {

const DesiredInstance* desiredOf(const DesiredSnapshot& desired, std::string_view id) {
  for (const DesiredInstance& in : desired.Instances) {
    if (in.InstanceID == id) return &in;
  }
  return nullptr;
}

const ActualInstance* actualOf(const ActualSnapshot& actual, std::string_view id) {
  for (const ActualInstance& in : actual.Instances) {
    if (in.InstanceID == id) return &in;
  }
  return nullptr;
}

struct runtimeRow {
  bool found = false;
  std::optional<runtime::RunningProcess> running;
};

// The instance's runtime row: not found without one; ErrJournalCorrupt when
// only one of process and firewall ownership is recorded.
Result<runtimeRow> loadRuntimeRow(const Context& ctx, Journal& journal, std::string_view instance_id) {
  runtime::JournalStateStore store(journal);
  Result<runtime::RuntimeState> row = store.RuntimeState(ctx, instance_id);
  if (!row) {
    if (Is(row.error(), ErrRecordNotFound)) return runtimeRow{};
    return Fail(row.error());
  }
  if (row->Process.has_value() != row->Firewall.has_value()) return Fail(ErrJournalCorrupt);
  runtimeRow out{.found = true};
  if (row->Process) out.running = runtime::RunningProcess{*row->Process, *row->Firewall};
  return out;
}

}  // namespace

void RunningRoad::ObserveProcessActual(const Context& ctx, std::string_view host_id) {
  Error err = TryObserveProcessActual(ctx, host_id);
  if (!err || !host_.logger().Enabled(log::Level::Warn)) return;
  const auto* failure = As<runtime::Failure>(err);
  // The supervisor's failures carry no operating-system error number on this
  // platform; 0 says none was reported.
  const std::vector<log::Attr> attrs = {
      {"component", "gamehost_execution"},
      {"event_name", "process_actual_observation_failed"},
      {"error_code", failure ? failure->Code : std::string("PROCESS_OBSERVATION_FAILED")},
      {"operation", failure ? failure->Operation : std::string("observe_process")},
      {"system_error", std::int64_t{0}}};
  host_.logger().LogAttrs(log::Level::Warn, "实例进程状态核验或退出清理未完成，将继续重试", attrs);
}

Error RunningRoad::TryObserveProcessActual(const Context& ctx, std::string_view host_id) {
  sync::UniqueLock held(desktopLifecycle_.Mutex(), std::defer_lock);
  if (!held.TryLock()) return {};
  if (QB_TRY(StorageRootIsMigrating(host_.journal(), ctx))) return {};
  CurrentSnapshotPair snapshots = QB_TRY(CurrentSnapshots(host_.journal(), ctx, host_id));
  if (!snapshots.second) return {};
  std::vector<Error> errs;
  for (const ActualInstance& in : snapshots.second->Instances) {
    if (ctx.Err()) break;
    if (in.State != ActualStopped && in.State != ActualStarting && in.State != ActualRunning &&
        in.State != ActualStopping && in.State != ActualFailed) {
      continue;
    }
    errs.push_back(WithMutation(host_.journal(), ctx, in.InstanceID, "PROCESS_OBSERVATION", [&](const Context& leased) {
      return ObserveInstanceExit(leased, host_id, in.InstanceID);
    }));
  }
  return Join(errs);
}

Error RunningRoad::ObserveInstanceExit(const Context& ctx, std::string_view host_id, std::string_view instance_id) {
  CurrentSnapshotPair snapshots = QB_TRY(CurrentSnapshots(host_.journal(), ctx, host_id));
  if (!snapshots.second) return {};
  const ActualSnapshot& actual = *snapshots.second;
  const DesiredInstance* desired = desiredOf(snapshots.first, instance_id);
  if (desired == nullptr || (desired->State != DesiredStopped && desired->State != DesiredRunning)) return {};
  const ActualInstance* current = actualOf(actual, instance_id);
  if (current == nullptr) return {};
  const ActualProcessState terminal = desired->State == DesiredStopped ? ActualStopped : ActualFailed;
  if (current->State != ActualRunning && current->State != ActualStarting && current->State != ActualStopping &&
      current->State != terminal) {
    return {};
  }
  runtimeRow row = QB_TRY(loadRuntimeRow(ctx, host_.journal(), instance_id));
  if (!row.found) return {};
  // The native mod lifecycle's after-stop step belongs to the mod runtime,
  // which this node does not carry: an instance without a process needs
  // nothing more once it is terminal.
  if (!row.running && current->State == terminal) return {};
  if (row.running) {
    const runtime::ProcessHandle& handle = row.running->Process;
    if (desired->State == DesiredRunning) {
      const bool main_alive = QB_TRY(host_.supervisor().CheckMainProcessAlive(ctx, instance_id, handle));
      if (main_alive) {
        if (current->State != ActualRunning) return {};
        return SaveProcessRunningObservation(host_.journal(), ctx, instance_id, host_.clock().Now(), actual);
      }
      QB_CHECK(
          SaveProcessExitObservation(host_.journal(), ctx, instance_id, desired->State, host_.clock().Now(), actual));
    }
    const bool alive = QB_TRY(host_.supervisor().CheckProcessAlive(ctx, instance_id, handle));
    if (alive) return {};
  }
  if (!row.running || desired->State == DesiredStopped) {
    // The snapshot may have moved with the exit observation above; the
    // optimistic check compares against what is stored now.
    CurrentSnapshotPair again = QB_TRY(CurrentSnapshots(host_.journal(), ctx, host_id));
    if (!again.second) return {};
    QB_CHECK(SaveProcessExitObservation(host_.journal(), ctx, instance_id, desired->State, host_.clock().Now(),
                                        *again.second));
  }
  if (row.running) {
    runtime::ExitOutcome out = desired->State == DesiredStopped
                                   ? host_.supervisor().WaitAndRecordStopped(ctx, *row.running)
                                   : host_.supervisor().WaitAndRecord(ctx, *row.running);
    return out.Err;
  }
  return {};
}

void RunningRoad::ObserveStoppedActual(const Context& ctx, std::string_view host_id) {
  Error err = TryObserveStoppedActual(ctx, host_id);
  if (!err || !host_.logger().Enabled(log::Level::Warn)) return;
  const auto* failure = As<runtime::Failure>(err);
  const std::vector<log::Attr> attrs = {
      {"component", "gamehost_execution"},
      {"event_name", "stopped_actual_observation_failed"},
      {"error_code", failure ? failure->Code : std::string("STOP_OBSERVATION_FAILED")}};
  host_.logger().LogAttrs(log::Level::Warn, "实例停止状态对账未完成，将继续核验", attrs);
}

Error RunningRoad::TryObserveStoppedActual(const Context& ctx, std::string_view host_id) {
  sync::UniqueLock held(desktopLifecycle_.Mutex(), std::defer_lock);
  if (!held.TryLock()) return {};
  if (QB_TRY(StorageRootIsMigrating(host_.journal(), ctx))) return {};
  CurrentSnapshotPair snapshots = QB_TRY(CurrentSnapshots(host_.journal(), ctx, host_id));
  if (!snapshots.second) return {};
  const ActualSnapshot& current = *snapshots.second;
  ActualSnapshot next = current;
  bool changed = false;
  std::vector<Error> errs;
  for (const ActualInstance& in : current.Instances) {
    const DesiredInstance* desired = desiredOf(snapshots.first, in.InstanceID);
    if (desired == nullptr || desired->State != DesiredStopped) continue;
    if (in.State != ActualStarting && in.State != ActualRunning && in.State != ActualStopping) continue;
    // One new revision for every instance changed in the pass; an actual
    // snapshot already at the desired revision ends the pass unchanged.
    const std::uint64_t revision = QB_TRY(advanceActualRevision(current.Revision, 0, snapshots.first.Revision));
    errs.push_back(
        WithMutation(host_.journal(), ctx, in.InstanceID, "STOP_OBSERVATION", [&](const Context& leased) -> Error {
          runtimeRow row = QB_TRY(loadRuntimeRow(leased, host_.journal(), in.InstanceID));
          if (!row.found) return ErrJournalCorrupt;
          if (row.running) {
            const bool stopped = QB_TRY(RecordStoppedProcess(leased, host_.supervisor(), *row.running));
            if (!stopped) return {};
          }
          for (ActualInstance& entry : next.Instances) {
            if (entry.InstanceID != in.InstanceID) continue;
            entry.State = ActualStopped;
            entry.Revision = revision;
          }
          next.Revision = revision;
          changed = true;
          return {};
        }));
  }
  if (changed) errs.push_back(SaveActual(host_.journal(), ctx, next));
  return Join(errs);
}

}  // namespace qb::gamehost::execution::running
