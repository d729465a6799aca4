/*
 * Builds the data road and passes its archive operations on to the backup executor. The
 * constructor makes the parts that cannot fail, then New adds the two executors, which can, so a
 * caller gets either a complete road or an error. The executors work through raw pointers to those
 * parts and share the host's journal and clock.
 */
#include "gamehost/execution/data/data_handlers.h"

#include "gamehost/data/backup/executor.h"
#include "gamehost/data/backup/repository_platform.h"
#include "gamehost/execution/datasafety/backup_controller.h"
#include "gamehost/data/maintenance/executor.h"
#include "gamehost/data/maintenance/maintenance_guards.h"
#include "gamehost/data/storageroot/candidates.h"
#include "gamehost/nodestate/command/errors.h"

namespace qb::gamehost::execution::data {

DataRoad::DataRoad(Host& host, InstanceControl& instances, maintenance::PlayerCounter& players,
                   StorageRootVolumeSource* volumes)
    : host_(host), instances_(instances), volumes_(volumes), occurrencePlayers_(players) {
  runtime::NativeAdapter* native = host_.environment().Native();
  // Backups reach the disk only through the repository platform and the
  // game server only through the instance controller.
  repositories_ = std::make_unique<backup::LinuxRepositoryPlatform>(native, host_.clock());
  storageCandidates_ = std::make_unique<storageroot::CandidateRegistry>(host_.clock());
  // Both functions capture this, so the road must stay at one address; it is held by pointer and
  // cannot be copied. The layout is asked for at each call because the host's layout can be
  // rebound while the road lives.
  backupInstances_ = std::make_unique<BackupInstanceController>(
      host_.journal(), host_.supervisor(), host_.adapters(), [this] { return host_.layout(); },
      [this](const Context& ctx, std::string_view instance) { return RestartAfterBackup(ctx, instance); });
  occurrenceLocker_ = std::make_unique<maintenance::JournalMutationLocker>(host_.journal());
  occurrenceGuard_ = std::make_unique<maintenance::JournalConfirmationGuard>(host_.journal());
}

// Defined here because the header only declares the types its unique_ptr members hold, and
// deleting them needs the full types.
DataRoad::~DataRoad() = default;

Result<std::unique_ptr<DataRoad>> DataRoad::New(Host& host, InstanceControl& instances,
                                                 maintenance::PlayerCounter& players, StorageRootVolumeSource* volumes,
                                                 OccurrenceGate veto) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<DataRoad> road(new DataRoad(host, instances, players, volumes));
  Journal* journal = &host.journal();
  // A failure returns at once and destroys the half-built road. The executor's member is declared
  // after the platform and the controller it points to, so it is destroyed before them.
  road->backups_ = QB_TRY(backup::Executor::New(backup::Journal(journal), road->repositories_.get(),
                                                road->backupInstances_.get(), &host.clock()));
  maintenance::OccurrenceGate gate;
  // An empty veto must leave the gate empty. Wrapped regardless, the gate would look set and throw
  // std::bad_function_call when first asked.
  if (veto) {
    gate = [veto = std::move(veto)](const Context& ctx, const maintenance::Occurrence& o) {
      return veto(ctx, o.OccurrenceID);
    };
  }
  road->occurrences_ = QB_TRY(maintenance::OccurrenceExecutor::New(
      maintenance::Journal(journal), road->occurrenceLocker_.get(), &players, road->occurrenceGuard_.get(),
      std::move(gate), &host.clock(), host.logger()));
  return road;
}

backup::RepositoryPlatform* DataRoad::Repositories() { return repositories_.get(); }

backup::CreateResult DataRoad::CreateBackupArchive(const Context& ctx, const backup::CreateRequest& request) {
  return backups_->Create(ctx, request);
}

Result<std::vector<backup::Record>> DataRoad::BackupRecords(const Context& ctx) {
  return backups_->BackupJournal().List(ctx);
}

Error DataRoad::DeleteBackupArchive(const Context& ctx, std::string_view instance_id, std::string_view backup_id,
                                    const backup::RepositoryAuthorization& repository) {
  return backups_->Delete(ctx, instance_id, backup_id, repository);
}

Error DataRoad::RequireReadyBackup(const Context& ctx, std::string_view instance_id, std::string_view backup_id,
                                   const backup::RepositoryAuthorization& repository) {
  return backups_->RequireReadyBackup(ctx, instance_id, backup_id, repository);
}

// A failure comes back in the result's Err, so callers must check that before using the metadata.
backup::CreateResult DataRoad::RestoreFromBackup(const Context& ctx, const backup::RestoreRequest& request) {
  return backups_->Restore(ctx, request);
}

}  // namespace qb::gamehost::execution::data
