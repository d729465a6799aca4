// The node's clock for scheduled maintenance: every 15 s (and once at
// start) the occurrence scheduler asks the maintenance runner to run what is
// due, with the work each action key stands for, under the desktop
// lifecycle lock and never during a storage-root migration. Also the
// scheduled backup and restart work, and the actual state they leave.
#include <chrono>
#include <memory>

#include "base/crypto/x25519.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/protocol/control/actual_observations.h"
#include "gamehost/execution/assembly.h"

#include "gamehost/execution/data/data_handlers.h"
#include "gamehost/execution/deploy/deploy_handlers.h"
#include "gamehost/execution/mods/mod_handlers.h"
#include "gamehost/execution/observe/observe_handlers.h"
#include "gamehost/execution/running/running_handlers.h"
#include "gamehost/execution/datasafety/backup_controller.h"
#include "gamehost/execution/process/game_update_routines.h"
#include "gamehost/execution/mods/mod_update.h"
#include "gamehost/execution/process/start_inputs.h"
#include "gamehost/execution/process/start_paths.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/data/maintenance/executor.h"
#include "gamehost/data/maintenance/records.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/running/runtime/journal_store.h"
#include "gamehost/running/runtime/memory_markers.h"

namespace qb::gamehost::execution {

using namespace std::chrono_literals;

namespace {

constexpr Duration kSchedulerTick = 15s;

// The instance's actual state after scheduled work: RUNNING while a process
// is recorded, else STOPPED.
Error saveScheduledRuntimeState(Journal& journal, const Context& ctx, std::string_view occurrence_id,
                                std::string_view instance_id) {
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(journal, ctx));
  std::optional<runtime::RunningProcess> running = QB_TRY(RecordedProcess(ctx, journal, instance_id));
  return SaveOccurrenceActual(journal, ctx, occurrence_id, pair.HostID, running ? ActualRunning : ActualStopped);
}

// The state save after scheduled work; its failure leaves the occurrence to
// be recovered, with whatever the work itself returned.
Result<std::string> withStateSave(Journal& journal, const Context& ctx, const maintenance::Occurrence& o,
                                  Result<std::string> outcome) {
  if (o.OccurrenceID.empty()) return outcome;
  if (Error save = saveScheduledRuntimeState(journal, ctx, o.OccurrenceID, o.InstanceID); save) {
    return Fail(Join(maintenance::ErrWorkRecoveryRequired, outcome ? Error() : outcome.error(), save));
  }
  return outcome;
}

class restartOccurrenceWork final : public maintenance::Work {
 public:
  restartOccurrenceWork(Host& host, running::RunningRoad& running, maintenance::Occurrence occurrence)
      : host_(host), running_(running), occurrence_(std::move(occurrence)) {}

  Error Preflight(const Context& ctx) override {
    // A scheduled restart is refused up front when the instance could not
    // be started again.
    crypto::X25519PrivateKey key = QB_TRY(host_.hostAgreementPrivateKey(ctx));
    Result<StartInputs> in = running_.ResolveStartForInstance(ctx, key, occurrence_.InstanceID);
    return in ? Error() : in.error();
  }

  Result<std::string> Execute(const Context& ctx, std::string_view checkpoint,
                              maintenance::CheckpointWriter& writer) override {
    scheduledMemoryContext working(host_.journal(), ctx, occurrence_.OccurrenceID, occurrence_.InstanceID);
    return withStateSave(host_.journal(), working.ctx(), occurrence_, run(working.ctx(), checkpoint, writer));
  }

 private:
  Result<std::string> run(const Context& ctx, std::string_view checkpoint, maintenance::CheckpointWriter& writer) {
    const std::string& instance = occurrence_.InstanceID;
    if (checkpoint != "RESTART_STOPPED") {
      InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(host_.journal(), ctx));
      QB_CHECK(running_.GracefulStop(ctx, pair.HostID, instance));
      if (Error err = writer.SaveCheckpoint(ctx, "RESTART_STOPPED"); err) {
        return Fail(Join(maintenance::ErrWorkRecoveryRequired, err));
      }
    }
    crypto::X25519PrivateKey key = QB_TRY(host_.hostAgreementPrivateKey(ctx));
    StartInputs in = QB_TRY(running_.ResolveStartForInstance(ctx, key, instance));
    std::optional<runtime::RunningProcess> running = QB_TRY(RecordedProcess(ctx, host_.journal(), instance));
    if (running) {
      // A resumed run whose start already happened: the game it started
      // must still be there.
      if (!QB_TRY(host_.supervisor().CheckProcessAlive(ctx, instance, running->Process))) {
        return Fail(Errorf("%w: the restarted game process is gone", lifecycle::ErrProcessExitedAfterStart));
      }
    } else {
      QB_CHECK(running_.LaunchStartForInstance(ctx, instance, in));
    }
    return std::string("RESTART_COMPLETE");
  }

  Host& host_;
  running::RunningRoad& running_;
  maintenance::Occurrence occurrence_;
};

class backupOccurrenceWork final : public maintenance::Work {
 public:
  backupOccurrenceWork(Host& host, data::DataRoad& data, maintenance::Occurrence occurrence)
      : host_(host), data_(data), occurrence_(std::move(occurrence)) {}

  Error Preflight(const Context& ctx) override {
    QB_CHECK(data_.ResolveBackupInputs(ctx, occurrence_.InstanceID));
    if (occurrence_.RestartAfter) return data_.BackupRestartInputs(ctx, occurrence_.InstanceID);
    return {};
  }

  Result<std::string> Execute(const Context& ctx, std::string_view, maintenance::CheckpointWriter& writer) override {
    std::optional<scheduledMemoryContext> working;
    if (occurrence_.RestartAfter) {
      working.emplace(host_.journal(), ctx, occurrence_.OccurrenceID, occurrence_.InstanceID);
    }
    const Context& c = working ? working->ctx() : ctx;
    InstanceSaveAction inputs = QB_TRY(data_.ResolveBackupInputs(c, occurrence_.InstanceID));
    backup::RepositoryAuthorization repository = QB_TRY(data_.AuthorizedRepository(c));
    QB_CHECK(writer.SaveCheckpoint(c, "BACKUP_PREPARED"));
    backup::CreateRequest request{.OperationID = "occurrence:" + occurrence_.OccurrenceID,
                                  .BackupID = "sched-" + occurrence_.OccurrenceID,
                                  .InstanceID = occurrence_.InstanceID,
                                  .Kind = "SCHEDULED",
                                  .Paths = instancePaths(c, *host_.layout(), occurrence_.InstanceID),
                                  .SaveAction = inputs.Save,
                                  .Repository = repository,
                                  .AllowStop = occurrence_.AllowStop,
                                  .RestartAfter = occurrence_.RestartAfter,
                                  .GameVersion = inputs.Desired.AdapterRevision,
                                  .AdapterRevision = inputs.Desired.AdapterRevision,
                                  .ConfigRevision = std::to_string(inputs.Desired.ConfigRevision)};
    backup::CreateResult created = data_.CreateBackupArchive(c, request);
    Result<std::string> outcome = std::string("BACKUP_READY");
    if (created.Err) {
      outcome = Fail(created.Err);
    } else if (!created.Metadata || created.Metadata->SHA256.empty()) {
      outcome = Fail(backup::ErrBackupIntegrity);
    }
    // The state is saved whatever the backup did: it may have stopped and
    // restarted the game.
    if (Error save = saveScheduledRuntimeState(host_.journal(), c, occurrence_.OccurrenceID, occurrence_.InstanceID);
        save) {
      return Fail(Join(maintenance::ErrWorkRecoveryRequired, created.Err, save));
    }
    return outcome;
  }

 private:
  Host& host_;
  data::DataRoad& data_;
  maintenance::Occurrence occurrence_;
};

}  // namespace

std::unique_ptr<maintenance::Work> Assembly::OccurrenceWork(const maintenance::Occurrence& occurrence) {
  if (occurrence.ActionKey == "CREATE_BACKUP") return std::make_unique<backupOccurrenceWork>(host_, *data_, occurrence);
  if (occurrence.ActionKey == "RESTART_INSTANCE")
    return std::make_unique<restartOccurrenceWork>(host_, *running_, occurrence);
  if (occurrence.ActionKey == "UPDATE_GAME") return deploy_->OccurrenceWork(occurrence);
  if (occurrence.ActionKey == "UPDATE_MODS") return mods_->OccurrenceWork(occurrence);
  return nullptr;
}

Error Assembly::RunOccurrenceScheduler(const Context& ctx) {
  const maintenance::WorkFactory factory = [this](const maintenance::Occurrence& o) { return OccurrenceWork(o); };
  while (true) {
    bool migrating = QB_TRY(StorageRootIsMigrating(host_.journal(), ctx));
    if (!migrating) {
      Error pass =
          running_->WithDesktopDrain(ctx, [&](const Context& c) { return data_->Occurrences().RunDue(c, factory); });
      if (pass) return ctx.Err() ? Cause(ctx) : pass;
    }
    if (Error err = host_.clock().Sleep(ctx, kSchedulerTick); err) return Cause(ctx) ? Cause(ctx) : err;
  }
}

}  // namespace qb::gamehost::execution
