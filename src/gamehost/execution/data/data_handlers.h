// The data road: backups, restores and their inventory, the deletion and
// export of managed data, the storage-root migration and its candidates,
// the maintenance occurrences and the save-set measurement. It works on the
// host, reaches the running road only through its instance control (a
// restart after a backup) and implements the safety backups the update
// roads take.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/time/time.h"
#include "gamehost/execution/data/storage_root_candidates.h"
#include "gamehost/execution/core/host.h"
#include "gamehost/execution/core/road_ports.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/protocol/control/wire_fields.h"

namespace qb::gamehost {
class Execution;
struct BackupRepositoryInventory;
struct DesiredInstance;
}  // namespace qb::gamehost
namespace qb::gamehost::backup {
class Executor;
class LinuxRepositoryPlatform;
class RepositoryPlatform;
struct BackupSubject;
struct Metadata;
struct Record;
struct SaveAction;
}  // namespace qb::gamehost::backup
namespace qb::gamehost::maintenance {
class JournalMutationLocker;
class JournalConfirmationGuard;
class OccurrenceExecutor;
class PlayerCounter;
}  // namespace qb::gamehost::maintenance
namespace qb::gamehost::storageroot {
class CandidateRegistry;
struct MigrationHost;
}  // namespace qb::gamehost::storageroot
namespace qb::gamehost::execution {
struct AssemblyForTests;
class BackupInstanceController;
}  // namespace qb::gamehost::execution

namespace qb::gamehost::execution::data {

class ManagedDataRoad;

class DataRoad final : public SafetyBackups {
 public:
  // The road with its backup and occurrence executors over the host's
  // journal. players: the player counter of the occurrences; volumes: what
  // the storage-root candidate query examines (null: the query is not
  // offered); gate: the veto on starting an occurrence (empty: none vetoes).
  static Result<std::unique_ptr<DataRoad>> New(Host& host, InstanceControl& instances,
                                               maintenance::PlayerCounter& players, StorageRootVolumeSource* volumes,
                                               OccurrenceGate gate);
  ~DataRoad();
  DataRoad(const DataRoad&) = delete;
  DataRoad& operator=(const DataRoad&) = delete;

  Result<CommandResult> CreateBackup(const Context& ctx, Execution& execution, const Command& command);
  Result<CommandResult> DeleteBackup(const Context& ctx, Execution& execution, const Command& command);
  Result<CommandResult> RestoreBackup(const Context& ctx, Execution& execution, const Command& command);

  // The backup repository every backup path uses: the desktop's selection
  // when it is AUTHORIZED, else the local repository "local-default" under
  // the managed root, created and authorised on first use.
  Result<backup::RepositoryAuthorization> AuthorizedRepository(const Context& ctx) override;
  // The save action of the instance's adapter and its desired entry.
  Result<InstanceSaveAction> ResolveBackupInputs(const Context& ctx, std::string_view instance_id) override;
  // Whether the instance can be started again after maintenance.
  Error BackupRestartInputs(const Context& ctx, std::string_view instance_id);
  // At the node's start, before a command runs again: puts the old save
  // back for every restore a crash or a power cut left in its swap
  // (backup::Executor::RecoverInterruptedRestores); the replayed command
  // then completes it.
  Error RecoverInterruptedRestores(const Context& ctx, const std::function<void(std::string_view operation_id, std::string_view instance_id)>& recovered = {});

  // The session callbacks below (the inventory producer, the population
  // source, the player query) call into this assembly for as long as the
  // session keeps them, which may be longer than the assembly lives. Each
  // call passes host_.callbacks(), which the destructor closes before any member
  // goes: calls in progress end (their contexts end) and are waited for,
  // later ones answer ErrExecutionClosed without touching the assembly.
  //
  // The control session's inventory producer: nothing below protocol minor
  // 11; otherwise the next report newer than the last one it handed out,
  // waiting for it (a day for a fresh one, an hour after a failure).
  std::function<Result<ControlBytes>(const Context&, std::uint32_t minor)> BackupInventoryReporter();

  // A backup created: an update's safety backup or a scheduled backup (the
  // executor's Create). With BackupRecords and DeleteBackupArchive, which
  // the deletion and export of managed data use, the only operations of the
  // backup executor used outside this road's own commands.
  backup::CreateResult CreateBackupArchive(const Context& ctx, const backup::CreateRequest& request) override;
  Error RequireReadyBackup(const Context& ctx, std::string_view instance_id, std::string_view backup_id,
                           const backup::RepositoryAuthorization& repository) override;
  backup::CreateResult RestoreFromBackup(const Context& ctx, const backup::RestoreRequest& request) override;

  // ---- storage-root migration (storage_root.cpp)
  // CHANGE_STORAGE_ROOT: the migration with the command's execution as its
  // progress, completed with the host's actual state.
  Result<CommandResult> ChangeStorageRoot(const Context& ctx, Execution& execution, const Command& command);
  // The storage root idle as RequireStorageRootIdle has it, and every
  // desired instance stopped (else ErrRepositoryBusy).
  Error DesktopStorageRootIdle(const Context& ctx, std::string_view host_id);
  // Runs the RUNNING desktop job id to its end and finishes its row; an
  // error leaves the row for the caller to settle.
  Error RunDesktopStorageRoot(const Context& ctx, std::string_view host_id, std::string_view id,
                              const std::string& path, const std::string& identity, std::uint64_t revision,
                              std::function<Error(const Context&)> validate);
  // The heartbeat's pass over the host's save sets (save_measurement.cpp).
  Error MeasureInstanceSaveSets(const Context& ctx, std::string_view host_id, Time now);
  maintenance::OccurrenceExecutor& Occurrences() { return *occurrences_; }

 private:
  friend struct execution::AssemblyForTests;
  friend class ManagedDataRoad;

  Host& SharedHost() const { return host_; }
  // The instance a backup command backs up or restores, with the current
  // repository authorisation; first the restart's inputs when the command
  // restarts the instance. The cause when any of them is missing.
  Result<backup::BackupSubject> BackupCommandSubject(const Context& ctx, const Command& command, bool restart_after);
  Error RestartAfterBackup(const Context& ctx, std::string_view instance_id);
  // Completes a backup or restore command with the instance's actual state:
  // a cause becomes its coded result; only journal errors are returned.
  Result<CommandResult> CompleteBackupStateWithArchive(const Context& ctx, Execution* execution, const Command& command,
                                                       const Error& cause,
                                                       const std::optional<BackupArchiveResult>& archive);
  CommandResult BackupDeniedResult(const Command& command, const Error& cause) const;
  // The stored report while it is fresh, else a new scan, under the
  // inventory's own lease.
  Result<BackupRepositoryInventory> LoadOrScanRepositoryInventory(const Context& ctx);
  Result<BackupRepositoryInventory> LoadOrScanRepositoryInventory(const JournalLease& lease);
  // Every record of the backup journal; the deletion and export of managed
  // data find a backup by them.
  Result<std::vector<backup::Record>> BackupRecords(const Context& ctx);
  // Removes one READY backup of the instance; a pruned one is success.
  Error DeleteBackupArchive(const Context& ctx, std::string_view instance_id, std::string_view backup_id,
                            const backup::RepositoryAuthorization& repository);
  // The repository platform's atomic publish and checks; null without one.
  backup::RepositoryPlatform* Repositories();
  // No instance running or owning a process, no occurrence in flight.
  Error RequireStorageRootIdle(const Context& ctx, std::string_view host_id);
  Error RebindManagedLayout(std::shared_ptr<const DirectoryLayout> next);
  // The control session's candidate query for the host: none (and no error)
  // without a volume source; ErrStorageRootCandidatesUnavailable without a
  // host ID. The query never fails: its failures answer "UNAVAILABLE".
  Result<StorageRootCandidateQuery> StorageRootCandidates(std::string_view host_id);
  // One volume's candidate, registered when it is safe.
  storagerootquery::Candidate EvaluateStorageRootCandidate(const Context& ctx, const StorageRootState& row,
                                                           const StorageRootVolume& volume);
  Error MigrateRepositoryAuthorization(const Context& ctx);

  DataRoad(Host& host, InstanceControl& instances, maintenance::PlayerCounter& players,
           StorageRootVolumeSource* volumes);
  storageroot::MigrationHost migrationHost();
  Host& host_;
  InstanceControl& instances_;
  std::unique_ptr<backup::LinuxRepositoryPlatform> repositories_;
  std::unique_ptr<storageroot::CandidateRegistry> storageCandidates_;
  StorageRootVolumeSource* volumes_ = nullptr;
  std::unique_ptr<BackupInstanceController> backupInstances_;
  std::unique_ptr<backup::Executor> backups_;  // never null once New returns
  std::unique_ptr<maintenance::JournalMutationLocker> occurrenceLocker_;
  std::unique_ptr<maintenance::JournalConfirmationGuard> occurrenceGuard_;
  maintenance::PlayerCounter& occurrencePlayers_;
  std::unique_ptr<maintenance::OccurrenceExecutor> occurrences_;  // never null once New returns
};


// The evidence of a created backup; ErrBackupIntegrity for metadata that
// cannot give it.
Result<BackupArchiveResult> backupArchiveEvidence(std::string_view backup_id, const backup::Metadata& metadata);
// "restore-safety-" and the first 16 bytes of SHA-256 of the command ID.
std::string restoreSafetyBackupID(std::string_view command_id);

// One measurement pass: every desired instance not deleted keeps a figure
// younger than five minutes or is measured again with the backup's rules;
// an instance that cannot be measured, or whose save set is empty, loses
// its figure. No desired snapshot yet: nothing is written.
// The instance's folders, and its root held from the layout's anchor: the
// save set is found only beneath that handle.
struct SaveSetRoot {
  runtime::InstancePaths Paths;
  fs::Dir Root;
};
using SaveSetPaths = std::function<Result<SaveSetRoot>(const DesiredInstance&)>;
using SaveSetAction =
    std::function<Result<backup::SaveAction>(const Context&, std::string_view host_id, std::string_view instance_id)>;
Error measureInstanceSaveSets(const Context& ctx, std::string_view host_id, Time now, Journal& journal,
                              const SaveSetPaths& paths_for, const SaveSetAction& save_action_for);

}  // namespace qb::gamehost::execution::data
