/*
 * Runs an instance deletion from the execution side: a handler prepares and starts the deletion
 * executor, and a controller lets that executor reach the instance's runtime and records. The
 * handler settles the layout, the folder judgement and any storage tie before it builds the
 * controller, so a refusal there comes before the executor runs. The controller's methods share
 * one journal and supervisor and stop at their first error. Inventory, PrepareDirectDeletion and
 * StopAndRevoke check the intent's host and owner before their other work, while the finishing
 * methods do not repeat that check.
 */
#include "gamehost/execution/datasafety/deletion_controller.h"

#include <filesystem>

#include "base/sqlite/sqlite.h"
#include "gamehost/data/backup/records.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/config/active_config.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/deploy/deployment/deployment_journal.h"
#include "gamehost/deploy/deployment/installed_state.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/instance_storage_records.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "platform/protected_folder.h"

namespace qb::gamehost::execution {

// Reads the installed pair from the journal on each call, so the answer follows what is installed
// now. One differing ID is enough to refuse, and callers run this before they read or release
// anything of the instance.
Error DeletionController::checkCredentialPair(const Context& ctx, const InstanceDeletionIntent& intent) {
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(journal_, ctx));
  if (pair.HostID != intent.HostID || pair.OwnerAccountID != intent.OwnerID) {
    return Errorf("%w: the deletion names another host or owner", ErrControlFenced);
  }
  return {};
}

Error DeletionController::PrepareDirectDeletion(const Context& ctx, const InstanceDeletionIntent& intent) {
  QB_CHECK(checkCredentialPair(ctx, intent));
  // The direct path refuses a recorded process instead of stopping it, unlike StopAndRevoke.
  std::optional<runtime::RunningProcess> running = QB_TRY(RecordedProcess(ctx, journal_, intent.InstanceID));
  if (running) return deletion::ErrInstanceMustBeStopped;
  return {};
}

// Keeps no note of how far it got: a repeat after a failure starts again at the port release, so
// each step has to accept that its work is already done.
Error DeletionController::FinishDirectDeletion(const Context& ctx, const InstanceDeletionIntent& intent) {
  const std::string& id = intent.InstanceID;
  QB_CHECK(supervisor_.ReleaseDeletedPortBundle(ctx, id, static_cast<std::uint64_t>(intent.DeletionRevision)));
  QB_CHECK(supervisor_.ReleaseDeletedResourceGroup(ctx, id));
  QB_CHECK(DeleteInstanceActiveConfig(journal_, ctx, id));
  QB_CHECK(deployment::DeleteInstanceState(journal_, ctx, id));
  // This call returns a result with a value rather than a plain error, so its error is taken out
  // by hand and the value is dropped.
  if (auto failed = deployment::FailActiveGameDeploymentsForInstance(journal_, ctx, id, "INSTANCE_DELETED"); !failed) {
    return failed.error();
  }
  return purgeDeletedInstanceModState(ctx, id);
}

Error DeletionController::purgeDeletedInstanceModState(const Context& ctx, std::string_view instance_id) const {
  return mods_.purgeDeletedInstanceModState(ctx, instance_id);
}

// Collects what the deletion may touch. A single backup, dataset or adapter that cannot be settled
// fails the whole inventory, so the caller never works from a partial one.
Result<deletion::DeletionInventory> DeletionController::Inventory(const Context& ctx,
                                                                  const InstanceDeletionIntent& intent) {
  QB_CHECK(checkCredentialPair(ctx, intent));
  if (layout_ == nullptr) return Fail(Errorf("%w: no layout", ErrInvalidCommand));
  deletion::DeletionInventory inventory;
  inventory.InstanceRoot = QB_TRY(layout_->Instance(ctx, intent.InstanceID)).Root;

  const backup::Journal backups(&journal_);
  std::vector<backup::Record> records = QB_TRY(backups.List(ctx));
  for (const backup::Record& r : records) {
    // The list covers the whole journal, so records of other instances, other operations and
    // unfinished backups are passed over here.
    if (r.OperationKind != "CREATE" || r.State != "READY" || r.Metadata.InstanceID != intent.InstanceID) continue;
    backup::RepositoryAuthorization repository = QB_TRY(backups.Authorization(ctx, r.RepositoryID));
    // An empty repository ID means no authorisation was found. Skipping the backup would leave its
    // archive out of the inventory unnoticed, so the deletion fails instead.
    if (repository.RepositoryID.empty()) {
      return Fail(Errorf("%w: backup %s has no authorised repository", ErrInvalidCommand, r.Metadata.BackupID));
    }
    // Normalising works on the text alone and follows no links. With root /b, "x/../y" becomes
    // /b/y, while "../y" becomes /y, outside the root the next check is given.
    const std::string archive = (std::filesystem::path(repository.Root) / r.RelativePath).lexically_normal().string();
    QB_CHECK(deletion::verifyLocalDeletionPath(ctx, *layout_, archive, repository.Root));
    // emplace keeps the first entry when the ID is already there, so a second archive under the
    // same ID would be lost without this test.
    if (!inventory.BackupPaths.emplace(r.Metadata.BackupID, archive).second) {
      return Fail(Errorf("%w: backup %s is recorded twice", ErrInvalidCommand, r.Metadata.BackupID));
    }
  }
  // The intent's list must be contained in what was found, but need not name all of it: with b1
  // and b2 found, an intent of b2 and b3 fails on b3. An absent list counts as empty.
  for (const std::string& id : intent.BackupIDs.value_or(std::vector<std::string>{})) {
    if (!inventory.BackupPaths.contains(id)) {
      return Fail(Errorf("%w: backup %s has no archive on this node", ErrInvalidCommand, id));
    }
  }
  const std::string retained = (std::filesystem::path(layout_->RootIdentity().first) / "retained").string();
  for (const std::string& id : intent.RetainedDatasetIDs.value_or(std::vector<std::string>{})) {
    // The ID is joined as it stands, not normalised, so one holding ".." reaches VerifyPath
    // unclean and is refused there.
    const std::string path = (std::filesystem::path(retained) / id).string();
    QB_CHECK(VerifyPath(ctx, path));
    // A dataset named twice gives the same path, so the ignored second insert loses nothing.
    inventory.RetainedPaths.emplace(id, path);
  }
  if (sources_.Adapters != nullptr) {
    // The adapter of the entry the deletion fenced: the game's save roots,
    // and the schema that decides what of the configuration is kept.
    CurrentSnapshotPair snapshots = QB_TRY(CurrentSnapshots(journal_, ctx, intent.HostID));
    for (const DesiredInstance& in : snapshots.first.Instances) {
      // An entry without an adapter revision is passed over, which leaves the inventory's adapter
      // null rather than failing.
      if (in.InstanceID != intent.InstanceID || in.AdapterRevision.empty()) continue;
      adapter::Loaded loaded =
          QB_TRY(sources_.Adapters->loadVerified(ctx, in.AdapterRevision, adapter::PurposeDelete));
      inventory.Adapter = std::make_shared<const adapter::Loaded>(std::move(loaded));
      break;
    }
  }
  // Values are read only when the configuration is to be kept; otherwise the inventory's
  // configuration stays unset.
  if (!intent.DeleteConfig) {
    // Calling an empty std::function throws, so a missing secrets source is replaced by an empty
    // opener.
    const ActiveSecretOpener open = sources_.Secrets ? sources_.Secrets(intent.InstanceID) : ActiveSecretOpener();
    std::optional<ActiveConfigInput> active = QB_TRY(LoadActiveConfigInput(ctx, journal_, open, intent.InstanceID));
    if (active) inventory.Config = active->Input;
  }
  return inventory;
}

Error DeletionController::FinishStagedDeletion(const Context& ctx, const InstanceDeletionIntent& intent) {
  return DeleteInstanceActiveConfig(journal_, ctx, intent.InstanceID);
}

Error DeletionController::StopAndRevoke(const Context& ctx, const InstanceDeletionIntent& intent) {
  return StopAndRevoke(ctx, intent, nullptr);
}

// The order matters: a failed stop returns before the ports and resource group are released, so
// they are not taken from a process that may still run. The active configuration is left in place
// for the finishing step to delete.
Error DeletionController::StopAndRevoke(const Context& ctx, const InstanceDeletionIntent& intent,
                                        const std::function<Error(std::string_view phase)>& phase) {
  QB_CHECK(checkCredentialPair(ctx, intent));
  std::optional<runtime::RunningProcess> running = QB_TRY(RecordedProcess(ctx, journal_, intent.InstanceID));
  // A deletion runs as a command of the instance, inside the lease the
  // dispatcher took for it.
  if (running) QB_CHECK(StopRunningInstance(JournalLease::Carried(ctx), journal_, supervisor_, intent.InstanceID, true));
  // Told even when no process was recorded. An error from the callback ends the method with
  // nothing released yet.
  if (phase) QB_CHECK(phase("CLEANING_RUNTIME"));
  const std::string& id = intent.InstanceID;
  QB_CHECK(supervisor_.ReleaseDeletedPortBundle(ctx, id, static_cast<std::uint64_t>(intent.DeletionRevision)));
  QB_CHECK(supervisor_.ReleaseDeletedResourceGroup(ctx, id));
  QB_CHECK(deployment::DeleteInstanceState(journal_, ctx, id));
  if (auto failed = deployment::FailActiveGameDeploymentsForInstance(journal_, ctx, id, "INSTANCE_DELETED"); !failed) {
    return failed.error();
  }
  return {};
}

// The configuration goes last, so it is still there if failing the deployments returns an error.
Error DeletionController::FinishDirectoryDeletion(const Context& ctx, const InstanceDeletionIntent& intent) {
  if (auto failed =
          deployment::FailActiveGameDeploymentsForInstance(journal_, ctx, intent.InstanceID, "INSTANCE_DELETED");
      !failed) {
    return failed.error();
  }
  return DeleteInstanceActiveConfig(journal_, ctx, intent.InstanceID);
}

// Checks the text of the path first, so a relative path or one like /a/../b is refused before the
// layout is asked about it.
Error DeletionController::VerifyPath(const Context& ctx, const std::string& path) {
  if (layout_ == nullptr) return Errorf("%w: no layout", ErrUnsafeStorageRoot);
  if (path.empty() || !runtime::CanonicalAbsolute(path)) {
    return Errorf("%w: %s is not absolute and clean", ErrUnsafeStorageRoot, path);
  }
  QB_CHECK(layout_->VerifyManagedPath(ctx, path));
  return deletion::verifyLocalDeletionPath(ctx, *layout_, path, layout_->RootIdentity().first);
}

// False, not an error, when the payload is absent, of another type or without an intent.
bool directoryScopeDeletion(const Command& command) {
  const auto* payload = command.Payload ? std::get_if<DeleteResourcePayload>(&*command.Payload) : nullptr;
  return payload != nullptr && payload->InstanceDeletionIntent &&
         payload->InstanceDeletionIntent->DeletionScope == deletionwire::DirectoryScope;
}

Result<CommandResult> deleteInstance(const Context& ctx, Journal& journal, runtime::ProcessSupervisor& supervisor,
                                     std::shared_ptr<const DirectoryLayout> managed, const Clock& clock,
                                     Execution& execution, const Command& command,
                                     DeletionConfigSources sources, ModLifecycleGuards mods) {
  std::shared_ptr<const DirectoryLayout> layout = QB_TRY(managed->ForInstance(ctx, command.TargetID));
  // A null layout means the instance has none of its own, and the managed one serves instead.
  if (layout == nullptr) layout = managed;
  // Nothing is removed or moved in a folder another account may change: the
  // deletion fails as UNSAFE_MANAGED_PATH until the command the refusal
  // names closes it.
  if (Error refused = layout->JudgeInstanceFolders(ctx, command.TargetID);
      Is(refused, ::qb::platform::ErrNotOwnFolder)) {
    // A refusal that has a result form ends the command with that result; otherwise it goes back
    // as an error.
    if (std::optional<CommandResult> unsafe = runtimeFailureResult(clock, refused, command)) return *unsafe;
    return Fail(refused);
  }
  // An instance on custom storage bound to this host: a staged deletion
  // ties its retained dataset to the storage record first, so the record
  // outlives the instance for as long as the dataset refers to it.
  std::optional<InstanceStorageRecord> storage = QB_TRY(InstanceStorage(journal, ctx, command.TargetID));
  if (storage && storage->State == InstanceStorageBound) {
    const auto* payload = command.Payload ? std::get_if<DeleteResourcePayload>(&*command.Payload) : nullptr;
    // The scope decides whether a dataset must be tied, so bound storage cannot go on without an
    // intent.
    if (payload == nullptr || !payload->InstanceDeletionIntent) {
      return Fail(Errorf("%w: deletion of bound storage carries no intent", ErrInvalidCommand));
    }
    const InstanceDeletionIntent& intent = *payload->InstanceDeletionIntent;
    if (intent.DeletionScope == 0) {
      QB_CHECK(deletion::BindRetainedInstance(journal, ctx, intent.RetainedDatasetID, command.TargetID));
    }
  }
  const auto* payload = command.Payload ? std::get_if<DeleteResourcePayload>(&*command.Payload) : nullptr;
  const bool direct = payload != nullptr && payload->InstanceDeletionIntent &&
                      payload->InstanceDeletionIntent->DeletionScope == deletionwire::DirectScope;
  // The mod guards are copied, not moved, because the purge after the executor still needs them.
  // Controller and executor share one layout, so both judge paths against the same root.
  auto controller = std::make_shared<DeletionController>(journal, supervisor, layout, std::move(sources), mods);
  auto executor = QB_TRY(deletion::DeletionExecutor::New(&journal, layout, controller));
  Result<CommandResult> deleted = executor->Execute(ctx, &execution, command);
  // The direct deletion purged the mod state as its own last step.
  if (direct) return deleted;
  return purgeAfterDeletion(ctx, mods, command, std::move(deleted));
}

Result<CommandResult> purgeAfterDeletion(const Context& ctx, const ModLifecycleGuards& mods, const Command& command,
                                         Result<CommandResult> deleted) {
  // An error, or a result without a deletion result, passes through unchanged and the mod state
  // stays.
  if (!deleted || !deleted->InstanceDeletionResult) return deleted;
  // A purge failure is returned in place of the finished result, which leaves the command open so
  // that a later delivery can purge again.
  QB_CHECK(mods.purgeDeletedInstanceModState(ctx, command.TargetID));
  return deleted;
}

}  // namespace qb::gamehost::execution
