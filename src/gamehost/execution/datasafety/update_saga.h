// The saga of an update of an instance's files, told once for the game
// update and the mod update: the stage saved, the game stopped, a safety
// backup of the saves ready, the part's change applied, the game started
// again (or the change settled) and checked; after a failure the game is
// stopped, the part's files are put back and the saves restored from the
// safety backup. Each part (the game's recipe, the mod channel's batch)
// gives its own steps at construction; a part that journals its own order
// (the mod batch) calls the saga's phases from its hooks instead of Run.
//
//   UpdateSaga saga = QB_TRY(UpdateSaga::New({host_, safety_, instances_}, target, steps));
//   UpdateSagaEnd end = QB_TRY(saga.Run(ctx));  // Prepare, Apply, Start; after a failed change, Rollback
#pragma once

#include <functional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/data/backup/executor.h"

namespace qb::gamehost::execution {

class Host;
class InstanceControl;
class SafetyBackups;
struct StartInputs;

// Whom the saga calls: the host (journal, supervisor), the safety backups
// and the running road's stop and start.
struct UpdateSagaCollaborators {
  Host& host;
  SafetyBackups& safety;
  InstanceControl& instances;
};

// The update the saga runs.
struct UpdateSagaTarget {
  // What the log calls the update ("game update").
  std::string What;
  std::string HostID;
  std::string InstanceID;
  bool RestartAfter = false;
  // A scheduled update takes its own safety backup; a command's was made
  // ready before it was sent.
  bool TakeSafetyBackup = false;
  std::string SafetyBackupID;
  // The operations of the safety backup taken, of the restore after a
  // failure, and of the backup the restore makes of what it replaces.
  std::string SafetyOperationID;
  std::string RestoreOperationID;
  std::string RecoveryBackupID;
  backup::BackupSubject Subject;
};

// A part's steps, in the order the saga runs them.
struct UpdateSagaSteps {
  using Step = std::function<Error(const Context&)>;
  // Saves the stage the update reached before the game is stopped.
  Step Prepared;
  // What a scheduled update's failed safety backup ends with; absent, the
  // failure itself.
  std::function<Error(const Context&, const Error&)> SafetyBackupFailed;
  // Once the safety backup is ready, before anything changes; optional.
  Step Ready;
  // The part's change of files (Run only).
  Step Apply;
  // The start inputs after the change.
  std::function<Result<execution::StartInputs>(const Context&)> StartInputs;
  // What settles a change the game does not start again after; optional.
  std::function<Error(const Context&, const execution::StartInputs&)> Settle;
  // What a rollback checks or records before it stops the game; optional.
  Step RollingBack;
  // Puts the part's files back once the game is stopped, before the saves
  // are restored (Run and Rollback only).
  Step Undo;
  // What follows the restored saves; optional.
  Step AfterRestore;
};

// How a saga that ran to its end ended.
enum class UpdateSagaEnd { Applied, RolledBack };

class UpdateSaga {
 public:
  // Refuses a missing collaborator or required step, naming it.
  static Result<UpdateSaga> New(UpdateSagaCollaborators with, UpdateSagaTarget target, UpdateSagaSteps steps);

  // The whole saga: Prepare; then Apply and Start, and after a failure of
  // either (logged) the Rollback. A failed preparation or rollback is the
  // error; a change that failed and was rolled back ends RolledBack.
  Result<UpdateSagaEnd> Run(const Context& ctx);

  // The stage saved, the game stopped, the safety backup (taken when
  // asked) ready, then Ready.
  Error Prepare(const Context& ctx);
  // The change, then Start.
  Error Change(const Context& ctx);
  // The start inputs; the game started again and waited for by its health
  // query when asked, else the change settled.
  Error Start(const Context& ctx);
  // RollingBack, the game stopped, the part's files put back, the saves
  // restored.
  Error Rollback(const Context& ctx);
  // The stop of a rollback, under the instance's lease "STOP".
  Error StopForRollback(const Context& ctx);
  // The saves restored from the safety backup, then AfterRestore.
  Error Restore(const Context& ctx);

 private:
  UpdateSaga(UpdateSagaCollaborators with, UpdateSagaTarget target, UpdateSagaSteps steps)
      : with_(with), target_(std::move(target)), steps_(std::move(steps)) {}

  UpdateSagaCollaborators with_;
  UpdateSagaTarget target_;
  UpdateSagaSteps steps_;
};

}  // namespace qb::gamehost::execution
