#include "gamehost/execution/datasafety/update_saga.h"

#include "gamehost/execution/core/host.h"
#include "gamehost/execution/core/road_ports.h"
#include "gamehost/execution/datasafety/backup_controller.h"
#include "gamehost/execution/process/game_update_routines.h"
#include "gamehost/execution/process/start_inputs.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/running/lifecycle/start_failure.h"

namespace qb::gamehost::execution {

Result<UpdateSaga> UpdateSaga::New(UpdateSagaCollaborators with, UpdateSagaTarget target, UpdateSagaSteps steps) {
  auto missing = [](std::string_view what) {
    return Fail(Errorf("%w: the update's %s is not composed", ErrAdapterUnavailable, what));
  };
  if (!steps.Prepared) return missing("prepared stage");
  if (!steps.StartInputs) return missing("start inputs");
  if (target.InstanceID.empty() || target.SafetyBackupID.empty()) return missing("instance or safety backup");
  return UpdateSaga(with, std::move(target), std::move(steps));
}

Result<UpdateSagaEnd> UpdateSaga::Run(const Context& ctx) {
  if (!steps_.Apply || !steps_.Undo) {
    return Fail(Errorf("%w: the update's change or its undo is not composed", ErrAdapterUnavailable));
  }
  QB_CHECK(Prepare(ctx));
  Error failed = Change(ctx);
  if (!failed) return UpdateSagaEnd::Applied;
  with_.host.logger().Warn(target_.What + " failed; rolling back",
                           {{"instance_id", target_.InstanceID}, {"error", failed.Message()}});
  QB_CHECK(Rollback(ctx));
  return UpdateSagaEnd::RolledBack;
}

Error UpdateSaga::Prepare(const Context& ctx) {
  QB_CHECK(steps_.Prepared(ctx));
  QB_CHECK(with_.instances.GracefulStop(ctx, target_.HostID, target_.InstanceID));
  if (target_.TakeSafetyBackup) {
    const backup::CreateRequest request =
        backup::forSubject(backup::CreateRequest{.OperationID = target_.SafetyOperationID,
                                                 .BackupID = target_.SafetyBackupID,
                                                 .Kind = "SAFETY"},
                           target_.Subject);
    if (Error err = with_.safety.CreateBackupArchive(ctx, request).Err) {
      return steps_.SafetyBackupFailed ? steps_.SafetyBackupFailed(ctx, err) : err;
    }
  }
  QB_CHECK(
      with_.safety.RequireReadyBackup(ctx, target_.InstanceID, target_.SafetyBackupID, target_.Subject.Repository));
  return steps_.Ready ? steps_.Ready(ctx) : Error();
}

Error UpdateSaga::Change(const Context& ctx) {
  if (!steps_.Apply) return Errorf("%w: the update's change is not composed", ErrAdapterUnavailable);
  QB_CHECK(steps_.Apply(ctx));
  return Start(ctx);
}

Error UpdateSaga::Start(const Context& ctx) {
  StartInputs in = QB_TRY(steps_.StartInputs(ctx));
  if (target_.RestartAfter) {
    if (!hasHealthQuery(in.postStart)) {
      return Errorf("%w: the start plan has no health query", lifecycle::ErrPostLaunchHealthQueryFailed);
    }
    return with_.instances.LaunchStartForInstance(ctx, target_.InstanceID, in);
  }
  return steps_.Settle ? steps_.Settle(ctx, in) : Error();
}

Error UpdateSaga::Rollback(const Context& ctx) {
  if (!steps_.Undo) return Errorf("%w: the update's undo is not composed", ErrAdapterUnavailable);
  if (steps_.RollingBack) QB_CHECK(steps_.RollingBack(ctx));
  QB_CHECK(StopForRollback(ctx));
  QB_CHECK(steps_.Undo(ctx));
  return Restore(ctx);
}

Error UpdateSaga::StopForRollback(const Context& ctx) {
  return StopRunningInstance(ctx, with_.host.journal(), with_.host.supervisor(), target_.InstanceID, true);
}

Error UpdateSaga::Restore(const Context& ctx) {
  const backup::RestoreRequest restore =
      backup::forSubject(backup::RestoreRequest{.OperationID = target_.RestoreOperationID,
                                                .TargetBackupID = target_.SafetyBackupID,
                                                .SafetyBackupID = target_.RecoveryBackupID},
                         target_.Subject);
  QB_CHECK(with_.safety.RestoreFromBackup(ctx, restore).Err);
  return steps_.AfterRestore ? steps_.AfterRestore(ctx) : Error();
}

}  // namespace qb::gamehost::execution
