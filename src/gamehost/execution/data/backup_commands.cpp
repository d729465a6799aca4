// The backup commands (CREATE_BACKUP, DELETE_BACKUP, RESTORE_BACKUP), the
// repository every backup path uses, and the completion of a backup or
// restore together with the instance's actual state. A refused or failed
// backup operation ends as a coded result, never as an error: only
// malformed commands and journal failures are returned as errors.
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/execution/data/data_handlers.h"
#include "gamehost/execution/datasafety/backup_controller.h"
#include "gamehost/data/backup/repository_platform.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/execution/process/start_inputs.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/observe/gamequery/health.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/nodestate/node/desktop_repository.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "base/crypto/x25519.h"
#include "gamehost/execution/core/mod_lifecycle.h"

namespace qb::gamehost::execution::data {

namespace {

// The journal key of the default repository. With another value the stored authorisation would no
// longer be found, and the same folder would be authorised a second time under the new name.
constexpr std::string_view kLocalRepositoryID = "local-default";

// Refuses a missing payload, a payload of another kind, and one whose source instance is not the
// command's target, so the handlers can use the target identifier throughout. The returned pointer
// points into the command and is valid only as long as the command is.
Result<const BackupPayload*> backupPayload(const Command& command) {
  const BackupPayload* p = command.Payload ? std::get_if<BackupPayload>(&*command.Payload) : nullptr;
  if (p == nullptr || p->SourceInstanceID != command.TargetID) return Fail(ErrInvalidCommand);
  return p;
}

// Creates the local repository folder below the layout's held root (0700
// when created) and requires a real folder, not a link: the root is held
// from its trusted anchor, so a root exchanged for a link meanwhile refuses
// instead of leading the creation into another tree.
Error ensureRepositoryDirectory(const Context& ctx, const DirectoryLayout& layout) {
  fs::Dir root = QB_TRY(layout.OpenManagedDirectory(ctx, layout.RootIdentity().first));
  auto dir = root.MkdirAll(fs::RelPath::MustParse("repository"), 0700);
  if (!dir) {
    // Wrapping the authorisation error lets BackupDeniedResult recognise it and answer with the
    // reauthorisation code. Unwrapped, it would end as the general execution failure.
    return Errorf("%w: local repository root is not a real directory: %v", backup::ErrRepositoryAuthorization,
                  dir.error());
  }
  // The root is synced before the caller verifies the folder and records its authorisation, so the
  // journal does not come to name a folder whose creation was not yet flushed.
  return root.Sync();
}

}  // namespace

// Turns an error into a final result with state 3, a stable code and no retry. A wrapped error is
// matched as well: the one from ensureRepositoryDirectory becomes
// BACKUP_REPOSITORY_REAUTHORIZATION_REQUIRED with category 2. A new backup error needs a row here
// to get a code of its own.
CommandResult DataRoad::BackupDeniedResult(const Command& command, const Error& cause) const {
  struct Row {
    const Error* cause;
    std::string_view code;
    ErrorCategory category;
  };
  // The rows are tried from the top and the first match wins, so for an error that wraps several
  // of these causes the order decides the code.
  static const Row rows[] = {
      {&ErrAdapterUnavailable, "ADAPTER_UNAVAILABLE", 5},
      {&backup::ErrRepositoryAuthorization, "BACKUP_REPOSITORY_REAUTHORIZATION_REQUIRED", 2},
      {&backup::ErrDiskMeasurementUnavailable, "DISK_MEASUREMENT_UNAVAILABLE", 5},
      {&backup::ErrDiskReserve, "BACKUP_DISK_RESERVE_INSUFFICIENT", 5},
      {&backup::ErrConsistencyRequiresStop, "CONSISTENCY_REQUIRES_STOP", 1},
      {&backup::ErrUnsafeSaveSet, "UNSAFE_SAVE_SET", 8},
      {&backup::ErrRestoreTargetMismatch, "RESTORE_TARGET_MISMATCH", 3},
      {&backup::ErrBackupIntegrity, "BACKUP_INTEGRITY_FAILED", 7},
      {&backup::ErrInvalidRequest, "INVALID_BACKUP_REQUEST", 1},
  };
  // An instance folder another account may change refuses the road as it
  // refuses every other road of the instance.
  if (const runtime::Failure* failure = As<runtime::Failure>(cause);
      failure != nullptr && failure->Code == runtime::kUnsafeManagedPath) {
    return stableResult(host_.clock(), command, 3, 1, runtime::kUnsafeManagedPath, false);
  }
  for (const Row& row : rows) {
    if (Is(cause, *row.cause)) return stableResult(host_.clock(), command, 3, row.category, row.code, false);
  }
  // Journal, file system and other errors without a row share this general code.
  return stableResult(host_.clock(), command, 3, 7, "BACKUP_EXECUTION_FAILED", false);
}

// Converts the metadata of a finished backup into the evidence a command result carries. Both
// digests are stored as hex text and must decode to exactly 32 bytes, that is 64 digits. Each
// defect, including a failed Validate, is reported as the same integrity error.
Result<BackupArchiveResult> backupArchiveEvidence(std::string_view backup_id, const backup::Metadata& m) {
  auto archive = encoding::HexDecode(m.SHA256);
  auto manifest = encoding::HexDecode(m.FileManifestSHA256);
  // Everything is checked before the copies below, which take their length from the decoded data
  // and not from the arrays they fill. A size of 0 passes this check; a negative size or an unset
  // creation time does not.
  if (!archive || archive->size() != 32 || !manifest || manifest->size() != 32 || m.SizeBytes < 0 ||
      m.CreatedAt == Time{}) {
    return Fail(backup::ErrBackupIntegrity);
  }
  BackupArchiveResult r{.BackupID = std::string(backup_id),
                        .RepositoryID = m.RepositoryID,
                        .RepositoryRevision = m.RepositoryRevision,
                        .SizeBytes = m.SizeBytes,
                        .GameVersion = m.GameVersion,
                        .ReadyAt = m.CreatedAt};
  std::copy(archive->begin(), archive->end(), r.ArchiveSHA256.begin());
  std::copy(manifest->begin(), manifest->end(), r.FileManifestSHA256.begin());
  if (r.Validate()) return Fail(backup::ErrBackupIntegrity);
  return r;
}

// Looks for the desktop's selection first and for the local repository only when no selection is
// recorded. The first use of the local one runs in a fixed order: create the folder, verify it,
// record the authorisation. A failure in between leaves no authorisation, so the next call goes
// through the same steps again.
Result<backup::RepositoryAuthorization> DataRoad::AuthorizedRepository(const Context& ctx) {
  const backup::Journal& journal = backups_->BackupJournal();
  auto selection = DesktopRepository(host_.journal(), ctx);
  if (selection) {
    // A selection that is no longer authorised refuses the operation. Falling back to the local
    // repository would put backups somewhere the desktop did not choose.
    if (selection->State != "AUTHORIZED") return Fail(backup::ErrRepositoryAuthorization);
    return journal.Authorization(ctx, selection->RepositoryID);
  }
  // Only "not found" means that nothing was selected. Any other journal error is returned, since
  // treating it as no selection would switch repositories on a read failure.
  if (!Is(selection.error(), ErrRecordNotFound)) return Fail(selection.error());

  auto managed = host_.layout();
  const std::string root = managed->RootIdentity().first + "/repository";
  // The path is verified on each call that reaches the local repository, even when its
  // authorisation is already stored.
  QB_CHECK(managed->VerifyManagedPath(ctx, root));
  auto stored = journal.Authorization(ctx, kLocalRepositoryID);
  if (stored) return *stored;
  if (!Is(stored.error(), ErrRecordNotFound)) return Fail(stored.error());
  QB_CHECK(ensureRepositoryDirectory(ctx, *managed));
  // Only the root is filled in, because the identities are not known yet. VerifyRepository reports
  // them, and they become the recorded ones below.
  backup::RepositoryAuthorization candidate;
  candidate.Root = root;
  backup::RepositoryIdentity seen = QB_TRY(repositories_->VerifyRepository(ctx, candidate));
  if (!seen.ACLRestricted || !seen.LinkFree) {
    return Fail(Errorf("%w: local repository is not access-restricted and link-free",
                       backup::ErrRepositoryAuthorization));
  }
  // Records the owner, volume, directory and access identities seen just now, as the first
  // revision of this authorisation.
  backup::RepositoryAuthorization a{.RepositoryID = std::string(kLocalRepositoryID),
                                    .Root = root,
                                    .OwnerIdentity = seen.OwnerIdentity,
                                    .VolumeIdentity = seen.VolumeIdentity,
                                    .DirectoryIdentity = seen.DirectoryIdentity,
                                    .ACLIdentity = seen.ACLIdentity,
                                    .Revision = 1};
  QB_CHECK(backups_->AuthorizeRepository(ctx, a));
  return a;
}

// The host identifier comes from the installed credentials, not from the command, so the adapter
// and desired entry are looked up for this host.
Result<InstanceSaveAction> DataRoad::ResolveBackupInputs(const Context& ctx, std::string_view instance_id) {
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(host_.journal(), ctx));
  return SaveActionForInstance(host_.adapters(), ctx, pair.HostID, instance_id);
}

// A check only: the key and the resolved inputs are dropped at the end, and RestartAfterBackup
// resolves them again, since a backup or restore may lie between the two.
Error DataRoad::BackupRestartInputs(const Context& ctx, std::string_view instance_id) {
  // A restart after maintenance needs the instance's start inputs and a
  // post-start health query to wait for, checked before anything stops.
  QB_CHECK(host_.modLifecycleGuards().checkModLifecycle(ctx, instance_id));
  crypto::X25519PrivateKey key = QB_TRY(host_.hostAgreementPrivateKey(ctx));
  StartInputs in = QB_TRY(instances_.ResolveStartForInstance(ctx, key, instance_id));
  return requireHealthQuery(in);
}

Error DataRoad::RestartAfterBackup(const Context& ctx, std::string_view instance_id) {
  crypto::X25519PrivateKey key = QB_TRY(host_.hostAgreementPrivateKey(ctx));
  StartInputs in = QB_TRY(instances_.ResolveStartForInstance(ctx, key, instance_id));
  QB_CHECK(requireHealthQuery(in));
  // Still running (the maintenance did not stop it): no second process is
  // launched; the one that runs must prove itself healthy instead.
  auto running = QB_TRY(RecordedProcess(ctx, host_.journal(), instance_id));
  // The answer comes from the recorded process, read after the inputs were resolved. The running
  // process is then measured against those same inputs.
  if (running) {
    return validateMaintenanceProcess(ctx, host_.journal(), host_.supervisor(), instance_id, in);
  }
  return instances_.LaunchStartForInstance(ctx, instance_id, in);
}

// Stores the outcome of a create or restore together with the instance's state. It runs after
// failures too, because an operation that failed halfway may already have stopped the server. With
// a null execution the result is built and returned but not declared for storage.
Result<CommandResult> DataRoad::CompleteBackupStateWithArchive(const Context& ctx, Execution* execution,
                                                               const Command& command, const Error& cause,
                                                               const std::optional<BackupArchiveResult>& archive) {
  // Read after the operation, so a stop or restart made by it is seen. A recorded process means
  // running, none means stopped.
  auto running = QB_TRY(RecordedProcess(ctx, host_.journal(), command.TargetID));
  ActualChange next =
      QB_TRY(nextActualWithInstanceState(ctx, host_.journal(), command, running ? ActualRunning : ActualStopped));
  CommandResult r = cause ? BackupDeniedResult(command, cause) : stableResult(host_.clock(), command, 1, 0, "", false);
  if (!cause && archive) r.BackupArchiveResult = *archive;
  // Replaces the revision stableResult took from the command with the predicted one. The
  // prediction rests on the snapshots read above.
  r.ActualRevision = next.Expected.Revision;
  // The update function is handed over, not the predicted snapshot, so the change can be built on
  // the snapshots stored when the completion runs. A write that came in between is then kept.
  if (execution != nullptr) QB_CHECK(execution->CompleteWithActualState(ctx, r, next.Update, nullptr));
  return r;
}

// Collects what an operation needs before it touches the save. The restart check comes first, so
// an instance that could not be started again is refused while it still runs. The repository comes
// last because asking for it may create the local one.
Result<backup::BackupSubject> DataRoad::BackupCommandSubject(const Context& ctx, const Command& command,
                                                             bool restart_after) {
  if (restart_after) QB_CHECK(BackupRestartInputs(ctx, command.TargetID));
  InstanceSaveAction inputs = QB_TRY(ResolveBackupInputs(ctx, command.TargetID));
  backup::RepositoryAuthorization repository = QB_TRY(AuthorizedRepository(ctx));
  return backup::BackupSubject{.InstanceID = command.TargetID,
                               .Paths = instancePaths(ctx, *host_.layout(), command.TargetID),
                               .SaveAction = inputs.Save,
                               .Repository = std::move(repository),
                               .GameVersion = inputs.Desired.AdapterRevision,
                               .AdapterRevision = inputs.Desired.AdapterRevision,
                               .ConfigRevision = std::to_string(inputs.Desired.ConfigRevision)};
}

// The subject is built by a callback because the instances to recover become known only inside the
// controller. Each is resolved when it is asked for, and an instance whose save action cannot be
// resolved returns that error to the controller.
Error DataRoad::RecoverInterruptedRestores(const Context& ctx, const std::function<void(std::string_view operation_id, std::string_view instance_id)>& recovered) {
  return backups_->RecoverInterruptedRestores(
      ctx, [this](const Context& c, std::string_view instance_id) -> Result<backup::BackupSubject> {
        // Only the instance's paths and save action are needed to put its
        // save back; the repository is not touched.
        InstanceSaveAction inputs = QB_TRY(ResolveBackupInputs(c, instance_id));
        return backup::BackupSubject{.InstanceID = std::string(instance_id),
                                     .Paths = instancePaths(c, *host_.layout(), instance_id),
                                     .SaveAction = inputs.Save};
      },
      recovered);
}

Result<CommandResult> DataRoad::CreateBackup(const Context& ctx, Execution& execution, const Command& command) {
  const BackupPayload* p = QB_TRY(backupPayload(command));
  auto subject = BackupCommandSubject(ctx, command, p->RestartAfter);
  // Nothing has been stopped or archived at this point, so the refusal is returned directly and
  // the actual state is left alone. After Create the outcome has to go through
  // CompleteBackupStateWithArchive instead.
  if (!subject) return BackupDeniedResult(command, subject.error());
  // The operation identifier is derived from the command's, so running the same command again
  // names the same operation and Create can resume or replay it instead of making a second
  // archive.
  const backup::CreateRequest request = backup::forSubject(backup::CreateRequest{.OperationID = "command:" + command.ID,
                                                                                .BackupID = p->BackupID,
                                                                                .Kind = "MANUAL",
                                                                                .AllowStop = p->AllowStop,
                                                                                .RestartAfter = p->RestartAfter},
                                                          *subject);
  backup::CreateResult created = backups_->Create(ctx, request);
  Error cause = created.Err;
  std::optional<BackupArchiveResult> evidence;
  if (!cause) {
    // A create without an error must still bring metadata with an archive digest. Without them the
    // command ends as an integrity failure, because its result could not prove which archive was
    // made. The null check also guards the dereference in the next branch.
    if (!created.Metadata || created.Metadata->SHA256.empty()) {
      cause = backup::ErrBackupIntegrity;
    } else if (auto e = backupArchiveEvidence(p->BackupID, *created.Metadata)) {
      evidence = *e;
    } else {
      cause = e.error();
    }
  }
  return CompleteBackupStateWithArchive(ctx, &execution, command, cause, evidence);
}

// Deleting an archive does not touch the running instance, so the execution is unused and no
// actual-state change is declared.
Result<CommandResult> DataRoad::DeleteBackup(const Context& ctx, Execution&, const Command& command) {
  const BackupPayload* p = QB_TRY(backupPayload(command));
  // There is nothing to restart after a deletion, so the flag makes the command malformed, which
  // is an error and not a coded refusal.
  if (p->RestartAfter) return Fail(ErrInvalidCommand);
  auto repository = AuthorizedRepository(ctx);
  if (!repository) return BackupDeniedResult(command, repository.error());
  if (Error err = backups_->Delete(ctx, command.TargetID, p->BackupID, *repository)) {
    return BackupDeniedResult(command, err);
  }
  return stableResult(host_.clock(), command, 1, 0, "", false);
}

// The same command always gives the same name, so a repeated restore refers to the safety backup
// it already made. The first 16 of the 32 digest bytes become 32 hex digits, and with the
// 15-character prefix the name has 47 characters however long the command identifier is.
std::string restoreSafetyBackupID(std::string_view command_id) {
  const auto sum = crypto::Sha256Sum(command_id);
  return "restore-safety-" + encoding::HexEncode(encoding::ByteView(sum.data(), 16));
}

Result<CommandResult> DataRoad::RestoreBackup(const Context& ctx, Execution& execution, const Command& command) {
  const BackupPayload* p = QB_TRY(backupPayload(command));
  // Saves are not put back under mod work that has not settled.
  if (Error err = host_.modLifecycleGuards().checkModLifecycle(ctx, command.TargetID)) {
    // Checked here for each restore, since BackupCommandSubject reaches this guard only when a
    // restart was asked for. The refusal uses the mod codes, not the backup table.
    return modLifecycleDenied(host_.clock(), command, err);
  }
  auto running = QB_TRY(RecordedProcess(ctx, host_.journal(), command.TargetID));
  // The restore request below is given no AllowStop, so the missing permission is enforced here.
  // It comes before the subject is built, so this refusal does not create a repository.
  if (running && !p->AllowStop) return BackupDeniedResult(command, backup::ErrConsistencyRequiresStop);
  auto subject = BackupCommandSubject(ctx, command, p->RestartAfter);
  if (!subject) return BackupDeniedResult(command, subject.error());
  // The "restore:" prefix keeps these operation identifiers apart from the "command:" ones that
  // CreateBackup uses.
  const backup::RestoreRequest request =
      backup::forSubject(backup::RestoreRequest{.OperationID = "restore:" + command.ID,
                                                .TargetBackupID = p->BackupID,
                                                .SafetyBackupID = restoreSafetyBackupID(command.ID),
                                                .RestartAfter = p->RestartAfter},
                         *subject);
  backup::CreateResult restored = backups_->Restore(ctx, request);
  // A restore yields no new archive for the command to report, so no evidence is passed. Its
  // error, if there is one, becomes the coded result while the state after the restore is still
  // recorded.
  return CompleteBackupStateWithArchive(ctx, &execution, command, restored.Err, std::nullopt);
}

}  // namespace qb::gamehost::execution::data
