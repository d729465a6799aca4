// The storage-root migration as the execution layer runs it: the
// CHANGE_STORAGE_ROOT handler, the desktop storage-root job, and what both
// need of the assembly (the idle check, the layout rebind and the move of
// the local repository's authorization).
#include <thread>

#include "base/sqlite/sqlite.h"
#include "base/sync/mutex.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/execution/data/data_handlers.h"
#include "gamehost/execution/datasafety/backup_controller.h"
#include "gamehost/data/backup/repository_platform.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/execution/core/mod_lifecycle.h"
#include "gamehost/nodestate/journal/mod_items.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/data/maintenance/occurrence_rows.h"
#include "gamehost/nodestate/node/desktop_repository.h"
#include "gamehost/running/runtime/journal_store.h"
#include "gamehost/data/storageroot/desktop_jobs.h"
#include "gamehost/data/storageroot/migration.h"
#include "gamehost/data/storageroot/relocation.h"

namespace qb::gamehost::execution::data {
namespace {

// Both the key under which the stored authorization is looked up and the ID written back when the
// local repository moves with the root.
constexpr std::string_view kLocalRepository = "local-default";

// The command's execution as the migration's progress sink: the prior
// checkpoint, checkpoints through the dispatcher, and the host's cancel
// watch. Before the irreversible step the command's authority is checked
// once more, so a command whose authority lapsed during the copy stops there.
class executionProgress final : public storageroot::MigrationProgress {
 public:
  explicit executionProgress(Execution& execution) : execution_(execution) {}
  std::optional<Checkpoint> PriorCheckpoint() override { return execution_.PriorCheckpoint(); }
  Error SaveCheckpoint(const Context& ctx, const Checkpoint& checkpoint) override {
    if (checkpoint.Irreversible) QB_CHECK(execution_.RequireCurrentAuthority(ctx));
    return execution_.SaveCheckpoint(ctx, checkpoint);
  }
  sync::Signal StorageRootCancelWindow() override { return execution_.StorageRootCancelWindow(); }

 private:
  // Borrowed: ChangeStorageRoot keeps this sink on its stack for the one migration call, so the
  // execution outlives it.
  Execution& execution_;
};

// A desktop job as the progress sink: stages go to the job's row, a cancel
// comes from the row's flag (polled every 50 ms by the job's observer) or
// from the journal refusing the irreversible checkpoint after a cancel.
class desktopStorageProgress final : public storageroot::MigrationProgress {
 public:
  desktopStorageProgress(Journal& journal, std::string id, std::function<Error(const Context&)> validate)
      : journal_(journal), id_(std::move(id)), validate_(std::move(validate)) {}
  // Nothing to resume from: a desktop job reports no earlier checkpoint, unlike a command, whose
  // execution may hold one.
  std::optional<Checkpoint> PriorCheckpoint() override { return std::nullopt; }
  Error SaveCheckpoint(const Context& ctx, const Checkpoint& checkpoint) override {
    // The check runs before the row is written: when it fails, the row gets no irreversible mark
    // and the migration receives the error in place of a saved checkpoint.
    if (checkpoint.Irreversible) QB_CHECK(validate_(ctx));
    Error err = storageroot::CheckpointDesktopStorageJob(journal_, ctx, id_, checkpoint.StageKey, checkpoint.Irreversible);
    // The journal may refuse before the poller has read the flag. Closing the signal here tells
    // whoever watches the cancel window at once; the error still goes back to the caller.
    if (Is(err, storageroot::ErrStorageRootMigrationCanceled)) canceled_.Close();
    return err;
  }
  sync::Signal StorageRootCancelWindow() override { return canceled_; }
  // Called on the poller's thread, while the migration watches the same signal from the thread
  // that runs the job.
  void Cancel() { canceled_.Close(); }

 private:
  Journal& journal_;
  std::string id_;
  std::function<Error(const Context&)> validate_;
  sync::Signal canceled_;
};

// The job's cancel poller: one read of the row's flag every 50 ms until the
// flag is set, a read fails (taken as a cancel) or the job ends.
class cancelPoller {
 public:
  // The thread starts inside the initializer list and uses the mutex, the condition and the flag
  // right away, which works because members are built in declaration order and the thread is last.
  // The journal and the progress sink are held by reference and must outlive the poller; the ID is
  // moved into the thread.
  cancelPoller(Journal& journal, std::string id, desktopStorageProgress& progress)
      : thread_([this, &journal, id = std::move(id), &progress] {
          sync::UniqueLock lock(mu_);
          while (!stop_) {
            // The lock is released for the journal read, so the destructor can set the stop flag
            // without waiting for the database.
            lock.Unlock();
            // Read under a background context: a failed read counts as a cancel, so the end of the
            // caller's own context must not make this read fail.
            auto flag = storageroot::DesktopStorageCancellation(journal, Background(), id);
            lock.Lock();
            if (!flag || *flag) {
              progress.Cancel();
              return;
            }
            // The predicate is tested before sleeping, so a stop set during the read above ends
            // the loop at once, even though its notification found nobody waiting.
            changed_.WaitFor(lock, std::chrono::milliseconds(50), [this]() REQUIRES(mu_) { return stop_; });
          }
        }) {}
  // Sets the flag, wakes the thread, and then the member's own destructor joins it. Without the
  // flag that join would last until the row's cancel flag was set or a read failed.
  ~cancelPoller() {
    {
      sync::MutexLock lock(mu_);
      stop_ = true;
    }
    changed_.NotifyAll();
  }

 private:
  sync::Mutex mu_;
  sync::CondVar changed_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::jthread thread_;  // declared last: joined before the members above go
};

}  // namespace

// Hands the migration its view of the assembly as callbacks, the same for a command and for a
// desktop job. The callbacks capture this object, so the returned value must not outlive it.
storageroot::MigrationHost DataRoad::migrationHost() {
  storageroot::MigrationHost h;
  h.journal = &host_.journal();
  h.candidates = storageCandidates_.get();
  h.clock = &host_.clock();
  // Asked anew on each call: after the rebind the migration gets the new layout, not the one bound
  // when this value was built.
  h.layout = [this] { return host_.layout(); };
  // An empty string stands for an environment without a service layout.
  h.serviceRoot = [this] {
    std::shared_ptr<const DirectoryLayout> service = host_.environment().ServiceLayout();
    return service ? service->RootIdentity().first : std::string();
  };
  h.hardenCandidate = [this](const fs::Dir& candidate) { return host_.storageRoot().HardenCandidate(candidate); };
  h.rootIdentity = [this](const std::string& path) { return host_.storageRoot().RootIdentity(path); };
  h.openManagedLayout = [this](const Context& ctx, const StorageRootState& row, const fs::Dir& root) {
    return host_.storageRoot().OpenHeldManagedLayout(ctx, row, root);
  };
  h.rebindManagedLayout = [this](std::shared_ptr<const DirectoryLayout> next) {
    return RebindManagedLayout(std::move(next));
  };
  h.migrateRepositoryAuthorization = [this](const Context& ctx) { return MigrateRepositoryAuthorization(ctx); };
  h.requireIdle = [this](const Context& ctx, std::string_view host) { return RequireStorageRootIdle(ctx, host); };
  // The guards are copied into the check, which runs long after this function has returned.
  // Without mod guards the relocation hooks stay unset.
  ModLifecycleGuards guards = host_.modLifecycleGuards();
  if (guards.Mods) {
    h.modRelocation = storageroot::MigrationHost::ModRelocation{
        .check = [guards](const Context& ctx, std::string_view host) { return guards.checkModRelocation(ctx, host); },
        .denied = [](const Error& cause) {
          // The denial's own category, code and retry hint become the outcome's, so the command's
          // result tells why the mods held the move back.
          const ModLifecycleDenial denial = modLifecycleDenial(cause);
          return storageroot::MigrationOutcome{.State = TerminalFailed, .Category = denial.Category,
                                               .Code = std::string(denial.Code), .Retryable = denial.Retryable};
        }};
  }
  return h;
}

// A migration that ends without success is still an answer to the command: its state and code
// become a stable result. Only a failure to run the migration at all leaves here as an error.
Result<CommandResult> DataRoad::ChangeStorageRoot(const Context& ctx, Execution& execution, const Command& command) {
  executionProgress progress(execution);
  storageroot::MigrationOutcome outcome =
      QB_TRY(storageroot::migrateStorageRoot(ctx, migrationHost(), progress, command));
  if (!outcome.Succeeded()) {
    return stableResult(host_.clock(), command, outcome.State, outcome.Category, outcome.Code, outcome.Retryable);
  }
  return completeActual(ctx, host_.clock(), execution, command, QB_TRY(unchangedActual(ctx, host_.journal(), command)));
}

// Idle means that several independent records agree: no pending mod work, no instance reported as
// other than stopped, no recorded process and no occurrence in flight. The first that disagrees,
// or that cannot be read, refuses the move. The host ID narrows only the snapshots; runtime rows
// and occurrences are read for the whole journal.
Error DataRoad::RequireStorageRootIdle(const Context& ctx, std::string_view host_id) {
  // Mod work of the game host's own channel that a restart must settle
  // first would lose its files under it.
  if (QB_TRY(HasPendingModMutation(host_.journal(), ctx, ""))) return Error::New("mod recovery is pending");
  CurrentSnapshotPair snapshots = QB_TRY(guardSnapshots(host_.journal(), ctx, host_id));
  // Without an actual snapshot there is no reported state to check, and the runtime rows and
  // occurrences below decide alone.
  if (snapshots.second) {
    for (const ActualInstance& instance : snapshots.second->Instances) {
      if (instance.State != ActualStopped) return Errorf("instance %s is not stopped", instance.InstanceID);
    }
  }
  runtime::JournalStateStore store(host_.journal());
  // Checked besides the snapshot, since an instance can be reported as stopped while its runtime
  // row still holds a process.
  for (const runtime::RuntimeState& state : QB_TRY(store.RuntimeStates(ctx))) {
    if (state.Process) return Errorf("instance %s still owns a managed process", state.InstanceID);
  }
  for (const OccurrenceJournalEntry& entry : QB_TRY(ListOccurrenceJournal(&host_.journal(), ctx))) {
    if (entry.State == "RUNNING" || entry.State == "AWAITING_CONFIRMATION") {
      return Errorf("occurrence %s is still in flight", entry.OccurrenceID);
    }
  }
  return {};
}

// Stricter than the command's check: the desired state must be stopped too. An instance that is
// stopped now but wanted running passes the check below, yet could be started during the copy, so
// it is refused here.
Error DataRoad::DesktopStorageRootIdle(const Context& ctx, std::string_view host_id) {
  CurrentSnapshotPair snapshots = QB_TRY(guardSnapshots(host_.journal(), ctx, host_id));
  for (const DesiredInstance& instance : snapshots.first.Instances) {
    if (instance.State != DesiredStopped) return ErrRepositoryBusy;
  }
  return RequireStorageRootIdle(ctx, host_id);
}

// The environment switches first, and the host then takes the layout the environment now holds. If
// the switch fails, the host keeps its old layout.
Error DataRoad::RebindManagedLayout(std::shared_ptr<const DirectoryLayout> next) {
  if (next == nullptr) return Error::New("storage root rebind requires a layout");
  QB_CHECK(host_.environment().SwitchManagedLayout(next));
  return host_.setLayout(host_.environment().ManagedLayout());
}

// Authorizes the repository beneath whatever root the host has bound at the time of the call, so
// the layout must be rebound before this runs.
Error DataRoad::MigrateRepositoryAuthorization(const Context& ctx) {
  // A repository the desktop user chose does not move with the root.
  auto selection = DesktopRepository(host_.journal(), ctx);
  if (selection) return {};
  // Only a missing record means that the user chose nothing; another read error ends the move
  // instead of being taken for that.
  if (!Is(selection.error(), ErrRecordNotFound)) return selection.error();
  auto stored = backups_->BackupJournal().Authorization(ctx, kLocalRepository);
  // Without a stored authorization there is nothing to carry over, which counts as success.
  if (!stored) return Is(stored.error(), ErrRecordNotFound) ? Error{} : stored.error();
  backup::RepositoryAuthorization moved;
  moved.Root = host_.layout()->RootIdentity().first + "/repository";
  // Only the path is given to the verification. The identities stored below come from what it saw
  // there, because the old record describes the directory under the former root.
  backup::RepositoryIdentity seen = QB_TRY(repositories_->VerifyRepository(ctx, moved));
  if (!seen.ACLRestricted || !seen.LinkFree) {
    return Errorf("%w: migrated repository is not access-restricted and link-free", backup::ErrRepositoryAuthorization);
  }
  moved.RepositoryID = std::string(kLocalRepository);
  moved.OwnerIdentity = seen.OwnerIdentity;
  moved.VolumeIdentity = seen.VolumeIdentity;
  moved.DirectoryIdentity = seen.DirectoryIdentity;
  moved.ACLIdentity = seen.ACLIdentity;
  // One above the stored revision, so a record at 4 is replaced by one at 5.
  moved.Revision = stored->Revision + 1;
  return backups_->AuthorizeRepository(ctx, moved);
}

Error DataRoad::RunDesktopStorageRoot(const Context& ctx, std::string_view host_id, std::string_view id,
                                      const std::string& path, const std::string& identity, std::uint64_t revision,
                                      std::function<Error(const Context&)> validate) {
  if (storageCandidates_ == nullptr || !validate) {
    return Errorf("%w: desktop storage root job is not composed", ErrInvalidCommand);
  }
  // Taken before the checks, so that what they find is read with the lease already held. It lives
  // to the end of the function, past the recording of the job's end.
  std::unique_ptr<MutationLease> lease =
      QB_TRY(AcquireMutation(host_.journal(), ctx, host_id, storageroot::kMigrationLeaseOperation));
  QB_CHECK(validate(ctx));
  QB_CHECK(DesktopStorageRootIdle(ctx, host_id));
  StorageRootState row = QB_TRY(LoadStorageRootState(host_.journal(), ctx));
  // Refuses a caller who decided on an older row, for example one that names revision 3 when the
  // row is at 4, and a row that is not ready.
  if (row.Revision != revision || row.State != StorageRootReady) return ErrStaleRevision;
  // Gives the chosen directory an ID and a revision, which is how the command built below names
  // its target.
  storageroot::RegisteredCandidate candidate = storageCandidates_->Register(path, identity);
  CurrentSnapshotPair kept = QB_TRY(guardSnapshots(host_.journal(), ctx, host_id));
  // The strict check before the irreversible step: the caller's own check,
  // then no change of the host's desired or actual state since the start.
  auto strict = [this, validate, kept, host = std::string(host_id)](const Context& c) -> Error {
    QB_CHECK(validate(c));
    CurrentSnapshotPair now = QB_TRY(guardSnapshots(host_.journal(), c, host));
    // A missing actual snapshot counts as revision 0, so a first one at revision 1 that appears
    // during the copy is seen as a change.
    const std::uint64_t keptActual = kept.second ? kept.second->Revision : 0;
    const std::uint64_t nowActual = now.second ? now.second->Revision : 0;
    if (now.first.Revision != kept.first.Revision || now.first.CredentialEpoch != kept.first.CredentialEpoch ||
        now.first.PermissionEpoch != kept.first.PermissionEpoch || nowActual != keptActual) {
      return ErrStaleRevision;
    }
    return {};
  };
  desktopStorageProgress progress(host_.journal(), std::string(id), strict);
  // This command exists only in memory. It lets the job take the same migration path as
  // CHANGE_STORAGE_ROOT, with the job's ID as its own and the host as its target.
  Command command;
  command.Type = CommandType::ChangeStorageRoot;
  command.ID = std::string(id);
  command.HostID = std::string(host_id);
  command.TargetID = std::string(host_id);
  command.Payload = StorageRootChangePayload{candidate.ID, candidate.Revision};
  storageroot::MigrationOutcome outcome;
  {
    // The inner scope joins the poller before the outcome is judged. An early return from the
    // migration line runs the same destructor, so the thread never outlives the sink it refers to.
    cancelPoller poller(host_.journal(), std::string(id), progress);
    outcome = QB_TRY(storageroot::migrateStorageRoot(lease->MutationContext(ctx), migrationHost(), progress, command));
  }
  std::string state = outcome.State == TerminalCanceled ? "CANCELED" : outcome.Succeeded() ? "SUCCEEDED" : "FAILED";
  std::string code = outcome.Code;
  // Neither read is allowed to fail the job: if one cannot be made, the state simply stays FAILED.
  // Past the irreversible step a failure also stays FAILED, even with the cancel flag set.
  auto cancelRequested = storageroot::DesktopStorageCancellation(host_.journal(), ctx, id);
  auto job = storageroot::DesktopStorageJobRow(host_.journal(), ctx, host_id, id);
  if (state == "FAILED" && cancelRequested && *cancelRequested && job && !job->Irreversible) {
    // A failure caused by the stop of a cancelled job counts as a cancel.
    state = "CANCELED";
    code = "STORAGE_ROOT_MIGRATION_CANCELED";
  }
  return storageroot::FinishDesktopStorageJob(host_.journal(), ctx, id, state, code);
}

}  // namespace qb::gamehost::execution::data
