// The tests' way into an assembly: the host and the roads it owns, which the
// product reaches only through what the assembly hands each part when it
// builds it (and the desktop through desktop_faces.h), and the steps a road
// keeps to itself that tests drive directly. Included by tests only.
//
//   data::DataRoad& data = AssemblyForTests::Data(*assembly);
//   Error err = AssemblyForTests::RestartAfterBackup(data, ctx, "inst-1");
#pragma once

#include "gamehost/data/backup/executor.h"
#include "gamehost/execution/assembly.h"
#include "gamehost/execution/core/host.h"
#include "gamehost/execution/data/data_handlers.h"
#include "gamehost/execution/deploy/deploy_handlers.h"
#include "gamehost/execution/maintenance_confirmation.h"
#include "gamehost/execution/mods/mod_handlers.h"
#include "gamehost/execution/observe/observe_handlers.h"
#include "gamehost/execution/running/running_handlers.h"
#include "gamehost/protocol/control/backup_inventory.h"

namespace qb::gamehost::execution {

struct AssemblyForTests {
  static Host& SharedHost(const Assembly& a) { return a.host_; }
  static running::RunningRoad& Running(Assembly& a) { return *a.running_; }
  static data::DataRoad& Data(Assembly& a) { return *a.data_; }
  static deploy::DeployRoad& Deploy(Assembly& a) { return *a.deploy_; }
  static observe::ObserveRoad& Observe(Assembly& a) { return *a.observe_; }
  static mods::ModsRoad& Mods(Assembly& a) { return *a.mods_; }
  // What the assembly's RESTART_INSTANCE, UPDATE_INSTANCE and CONFIRM act on.
  static ManualMaintenance Maintenance(Assembly& a) { return a.manualMaintenanceParts(); }

  // ---- the running road's own steps
  static Error TryObserveProcessActual(running::RunningRoad& r, const Context& ctx, std::string_view host_id) {
    return r.TryObserveProcessActual(ctx, host_id);
  }
  static Error TryObserveStoppedActual(running::RunningRoad& r, const Context& ctx, std::string_view host_id) {
    return r.TryObserveStoppedActual(ctx, host_id);
  }
  static Error ConfirmConfigStopped(running::RunningRoad& r, const Context& ctx, std::string_view host_id,
                                    std::string_view instance_id) {
    return r.ConfirmConfigStopped(ctx, host_id, instance_id);
  }
  static running::DesktopLifecycle& DrainLifecycle(running::RunningRoad& r) { return r.DrainLifecycle(); }

  // ---- the data road's own steps and its backup executor
  static backup::Executor& Backups(Assembly& a) { return *a.data_->backups_; }
  static CommandResult BackupDeniedResult(const data::DataRoad& r, const Command& command, const Error& cause) {
    return r.BackupDeniedResult(command, cause);
  }
  static Error RestartAfterBackup(data::DataRoad& r, const Context& ctx, std::string_view instance_id) {
    return r.RestartAfterBackup(ctx, instance_id);
  }
  static Result<BackupRepositoryInventory> LoadOrScanRepositoryInventory(data::DataRoad& r, const Context& ctx) {
    return r.LoadOrScanRepositoryInventory(ctx);
  }
  static Result<data::StorageRootCandidateQuery> StorageRootCandidates(data::DataRoad& r, std::string_view host_id) {
    return r.StorageRootCandidates(host_id);
  }
  static storagerootquery::Candidate EvaluateStorageRootCandidate(data::DataRoad& r, const Context& ctx,
                                                                  const StorageRootState& row,
                                                                  const data::StorageRootVolume& volume) {
    return r.EvaluateStorageRootCandidate(ctx, row, volume);
  }

  // ---- the deploy road's own steps
  static Result<CommandResult> RunGameUpdate(deploy::DeployRoad& r, const Context& ctx, Execution* execution,
                                             const GameUpdateCheckpoint& checkpoint, const Command& command) {
    return r.RunGameUpdate(ctx, execution, checkpoint, command);
  }
};

}  // namespace qb::gamehost::execution
