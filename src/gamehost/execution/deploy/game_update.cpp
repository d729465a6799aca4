/*
 * Runs a game update that can be interrupted and settled later from one journal row. RunGameUpdate
 * takes the instance's lease, runGameUpdate admits a fresh update or decodes the stored one, and
 * gameUpdateSaga supplies the steps that move the install and config folders aside, fill new ones
 * and put the old ones back. The steps share a gameUpdateRun, whose save records a phase before
 * the folders move. A stored update that had begun to move files is rolled back, not continued.
 * UpdateGame starts updates for commands, OccurrenceWork for scheduled maintenance, which has no
 * Execution.
 */
#include "gamehost/execution/process/game_update_routines.h"
#include "base/crypto/x25519.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "base/json/bind.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/data/backup/node_operations.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/journal_encoding.h"
#include "gamehost/running/configrender/render.h"
#include "gamehost/protocol/control/actual_observations.h"
#include "gamehost/protocol/control/signed_documents.h"
#include "gamehost/deploy/deployment/installed_state.h"
#include "gamehost/execution/deploy/deploy_handlers.h"
#include "gamehost/execution/deploy/deployment_assembly.h"
#include "gamehost/execution/datasafety/backup_controller.h"
#include "gamehost/execution/datasafety/update_saga.h"
#include "gamehost/execution/process/install_routines.h"
#include "gamehost/data/backup/repository_platform.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/execution/process/start_inputs.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/execution/process/update_routines.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/data/maintenance/executor.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/running/runtime/journal_store.h"
#include "gamehost/running/runtime/memory_markers.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::deployment {
QB_JSON_FIELDS(InstalledState, field("InstanceID", &InstalledState::InstanceID),
               field("InstalledAdapterRevision", &InstalledState::InstalledAdapterRevision),
               field("PreviousAdapterRevision", &InstalledState::PreviousAdapterRevision),
               field("SafetyBackupID", &InstalledState::SafetyBackupID),
               field("UpdatedAt", &InstalledState::UpdatedAt));
}  // namespace qb::gamehost::deployment

namespace qb::gamehost::execution::deploy {

namespace {

using lifecycle::ErrActionComposition;
using lifecycle::ErrPostLaunchHealthQueryFailed;
using lifecycle::ErrModRecoveryRequired;

// These strings are stored in the row and compared again on a resume, so a changed spelling would
// no longer match rows already written. RUNNING is a state only; the three after it are terminal
// and serve as both state and phase.
constexpr std::string_view kRunning = "RUNNING";
constexpr std::string_view kSucceeded = "SUCCEEDED";
constexpr std::string_view kFailed = "FAILED";
constexpr std::string_view kRolledBack = "ROLLED_BACK";
// Phases of a RUNNING row. At PREPARING no folder has moved, so a resume ends it as FAILED; at
// MOVING or ROLLING_BACK folders may have moved, so a resume rolls back.
constexpr std::string_view kPreparing = "PREPARING";
constexpr std::string_view kMoving = "MOVING";
constexpr std::string_view kRollingBack = "ROLLING_BACK";
constexpr std::string_view kDefaultCode = "UPDATE_EXECUTION_FAILED";
// A preparation that ended the update as FAILED (a scheduled update whose
// own safety backup failed): it finishes without a rollback.
const Error errPreparationEnded = Error::New("game update preparation ended");

// The checkpoint record of one update, keys in this order.
struct gameUpdateRecord {
  std::string HostID;
  // The desired instance as loaded at preparation; a resume decodes this copy instead of loading
  // the current one.
  json::RawJSON Instance;
  deployment::InstalledState Previous;
  json::RawJSON Payload;
  // Kept so that a rollback can name the backup subject without resolving the save action again.
  backup::SaveAction Save;
  std::string Phase;
  // Empty until Ready has made the recovery folder. Rollback and clean-up act on that folder only
  // while its identity still equals this one.
  std::string RecoveryIdentity;
};
QB_JSON_FIELDS(gameUpdateRecord, field("HostID", &gameUpdateRecord::HostID),
               field("Instance", &gameUpdateRecord::Instance), field("Previous", &gameUpdateRecord::Previous),
               field("Payload", &gameUpdateRecord::Payload), field("Save", &gameUpdateRecord::Save),
               field("Phase", &gameUpdateRecord::Phase),
               field("RecoveryIdentity", &gameUpdateRecord::RecoveryIdentity));

// The relative target of an archive action in '/' form, cleaned.
}  // namespace

// One update's run: the command, the row and the record as they stand.
struct gameUpdateRun {
  // The host, command and payload are references and must outlive the run; the run must outlive
  // its saga, whose steps capture it by reference.
  Host& host;
  // Null for a scheduled update, which then takes its own safety backup and records its result
  // through the occurrence.
  Execution* execution;
  GameUpdateCheckpoint checkpoint;
  const Command& command;
  const UpdateInstancePayload& payload;
  std::string operationID;
  NodeOperationRecord row;
  gameUpdateRecord record;
  DesiredInstance desired;
  // Filled for a fresh update only. Apply and StartInputs dereference it, so neither may run for a
  // resumed one.
  std::optional<adapter::Loaded> loaded;
  InstanceDirectories dirs;
  // The instance root, held from the layout's anchor for the whole update:
  // the instance's account writes its temporary folder, where the recovery
  // folder lies, so the folders are reached beneath this handle only.
  std::shared_ptr<const DirectoryLayout> layout;
  // Set with the layout, before any step uses them.
  fs::Dir root;
  // Starting values that runGameUpdate replaces with paths from the instance's directories. With a
  // temporary folder tmp and operation ID op, recoveryRel becomes tmp/op, so removing it leaves
  // the rest of tmp alone.
  fs::RelPath install = fs::RelPath::MustParse("install");
  fs::RelPath config = fs::RelPath::MustParse("config");
  fs::RelPath recoveryRel = fs::RelPath::MustParse("tmp");
  std::string recovery;  // the recovery folder's path, for messages

  runtime::InstancePaths paths() const { return dirs; }

  // The instance as its safety backup and the restore of it name it: the
  // version it ran before the update, the adapter and configuration it is
  // updated to.
  backup::BackupSubject backupSubject(const backup::RepositoryAuthorization& repository) const {
    return {.InstanceID = command.TargetID,
            .Paths = paths(),
            .SaveAction = record.Save,
            .Repository = repository,
            .GameVersion = record.Previous.InstalledAdapterRevision,
            .AdapterRevision = desired.AdapterRevision,
            .ConfigRevision = std::to_string(desired.ConfigRevision)};
  }

  // Opens the instance root once, when a step first needs its folders: an
  // update that ends before anything moved touches none of them.
  Error holdRoot(const Context& ctx) {
    if (root.valid()) return {};
    root = QB_TRY(layout->OpenInstanceRoot(ctx, command.TargetID));
    return {};
  }

  // Stores the record at its phase with the row's state and the next row
  // revision.
  Error save(const Context& ctx, std::string_view phase, std::string_view state) {
    record.Phase = std::string(phase);
    std::string encoded = QB_TRY(json::Marshal(record));
    NodeOperationRecord next = row;
    next.State = std::string(state);
    next.Payload = encoding::Bytes(encoded.begin(), encoded.end());
    next.UpdatedAt = host.clock().Now();
    // A fresh row starts at revision 0, so its first save stores 1 and the next 2. If the write
    // fails, row keeps the revision last stored.
    next.RowRevision = row.RowRevision + 1;
    QB_CHECK(SaveNodeOperation(&host.journal(), ctx, nullptr, next));
    row = std::move(next);
    return {};
  }
};

// The lease callback reports success even when the update failed, because the outcome travels in
// out. If the callback never ran, out is empty and the lease's own error is returned.
Result<CommandResult> DeployRoad::RunGameUpdate(const Context& ctx, Execution* execution,
                                                const GameUpdateCheckpoint& checkpoint, const Command& command) {
  std::optional<Result<CommandResult>> out;
  Error leased = WithMutation(host_.journal(), ctx, command.TargetID, "UPDATE_GAME", [&](const JournalLease& lease) -> Error {
    out = runGameUpdate(lease, execution, checkpoint, command);
    return {};
  });
  if (!out) return Fail(leased ? leased : Error::New("game update did not run"));
  return std::move(*out);
}

namespace {

// A missing entry beneath the held root reads as absent; any other failure
// to look is not absence.
Result<bool> missingBeneath(const fs::Dir& root, const fs::RelPath& rel) {
  Result<fs::FileInfo> entry = root.Lstat(rel);
  if (entry) return false;
  if (Is(entry.error(), fs::ErrNotFound)) return true;
  return Fail(entry.error());
}

// The path of one of the instance's folders below its root.
Result<fs::RelPath> belowInstanceRoot(const InstanceDirectories& dirs, const std::string& path) {
  const std::string rel = QB_TRY(runtime::ManagedRelative(dirs.Root, path));
  // These paths are later renamed and passed to RemoveAll, which on the root would take the whole
  // instance with it.
  if (rel == ".") return Fail(Errorf("%w: %q is the instance root itself", ErrUnsafeStorageRoot, path));
  return fs::RelPath::Parse(rel);
}

// A single name such as install has no parent component, so the root itself is cloned; for
// tmp/op/install the folder tmp/op is opened.
Result<fs::Dir> parentBeneath(const fs::Dir& root, const fs::RelPath& rel) {
  std::optional<fs::RelPath> parent = rel.Parent();
  return parent ? root.OpenDir(*parent) : root.Clone();
}

// Renames from to to beneath the held root, never over an existing entry,
// durable once both folders are flushed.
Error moveBeneath(const fs::Dir& root, const fs::RelPath& from, const fs::RelPath& to) {
  const fs::Dir from_dir = QB_TRY(parentBeneath(root, from));
  const fs::Dir to_dir = QB_TRY(parentBeneath(root, to));
  // An entry already at the target fails the move, so Apply cannot overwrite a copy set aside
  // earlier, and Undo has to remove the live folder first.
  QB_CHECK(from_dir.Rename(fs::RelPath::MustParse(from.Base()), to_dir, fs::RelPath::MustParse(to.Base()),
                           fs::RenameMode::NoReplace));
  // A failed flush is reported although the rename has taken effect, so Undo looks at the disk to
  // see what moved.
  return Join(to_dir.Sync(), from_dir.Sync());
}

}  // namespace

// The update after its lease: admission, then a fresh preparation or the
// resume of the stored operation.
Result<CommandResult> DeployRoad::runGameUpdate(const JournalLease& lease, Execution* execution,
                                              const GameUpdateCheckpoint& checkpoint, const Command& command) {
  const Context& ctx = lease.Ctx();
  const auto* payload = command.Payload ? std::get_if<UpdateInstancePayload>(&*command.Payload) : nullptr;
  if (payload == nullptr || payload->Component != "GAME" || command.TargetID.empty()) return Fail(ErrInvalidCommand);
  auto deny = [&](const Error& cause) { return UpdateDeniedResult(host_.clock(), command, kDefaultCode, cause); };
  std::shared_ptr<const DirectoryLayout> managed = host_.layout();

  // Admission: nothing is written. The mod guard runs for a fresh update
  // only (below): a begun one must always be able to roll back.
  gameUpdateRun run{.host = host_,
                .execution = execution,
                .checkpoint = checkpoint,
                .command = command,
                .payload = *payload,
                .operationID = gameUpdateOperationID(command.ID),
                .layout = managed};
  if (QB_TRY(deployment::HasPendingGameUpdate(host_.journal(), ctx, command.TargetID, run.operationID))) {
    return stableResult(host_.clock(), command, 3, 7, "GAME_UPDATE_RECOVERY_REQUIRED", false);
  }
  Result<NodeOperationRecord> stored =
      NodeOperation(&host_.journal(), ctx, kNodeOperationMaintenance, run.operationID);
  const bool resumed = stored.has_value();
  // Only a missing row means a fresh update. Treating a read error as missing would prepare again
  // over an update whose folders may already have moved.
  if (!stored && !Is(stored.error(), ErrRecordNotFound)) return Fail(stored.error());

  if (resumed) {
    run.row = std::move(*stored);
    Result<gameUpdateRecord> decoded = json::Unmarshal<gameUpdateRecord>(encoding::AsText(run.row.Payload));
    if (!decoded) return Fail(Join(ErrJournalCorrupt, decoded.error()));
    run.record = std::move(*decoded);
    Result<DesiredInstance> instance = UnmarshalDesiredInstance(run.record.Instance.text);
    Result<CommandPayload> recorded = unmarshalPayload("UPDATE_INSTANCE", run.record.Payload.text);
    const auto* same = recorded ? std::get_if<UpdateInstancePayload>(&*recorded) : nullptr;
    // A resume acts on the recorded instance and payload, so a row for another host, instance or
    // payload is refused before it can move folders for the wrong command.
    if (!instance || run.record.HostID != command.HostID || instance->InstanceID != command.TargetID ||
        same == nullptr || !(*same == *payload)) {
      return Fail(Errorf("%w: game update %s does not match its command", ErrJournalCorrupt, run.operationID));
    }
    run.desired = std::move(*instance);
  } else {
    // Fresh preparation: every refusal is a terminal result.
    Result<AdapterSource::Loaded> loaded = host_.adapters().LoadForUpdate(ctx, command.HostID, command.TargetID);
    if (!loaded) return deny(loaded.error());
    run.loaded = std::move(loaded->first);
    run.desired = std::move(loaded->second);
    std::string instance = QB_TRY(MarshalDesiredInstance(run.desired));
    run.record.HostID = command.HostID;
    run.record.Instance = json::RawJSON{std::move(instance)};
    run.record.Payload = json::RawJSON{QB_TRY(marshalUpdateInstancePayload(*payload))};
    run.record.Phase = std::string(kPreparing);
    Result<std::pair<bool, deployment::InstalledState>> previous =
        deployment::InstalledStateFor(host_.journal(), ctx, command.TargetID);
    if (!previous || !previous->first) {
      return deny(Join(ErrAdapterUnavailable, previous ? Error::New("instance has no installed state") : previous.error()));
    }
    run.record.Previous = previous->second;
    // The plan and the key are resolved here only to see that they can be; later steps resolve
    // them again. A refusal now changes no files, while the same failure during the change would
    // mean a rollback.
    if (auto plan = gameUpdatePlan(*run.loaded); !plan) return deny(plan.error());
    Result<InstanceSaveAction> save = safety_.ResolveBackupInputs(ctx, command.TargetID);
    if (!save) return deny(save.error());
    run.record.Save = save->Save;
    if (Result<crypto::X25519PrivateKey> key = host_.hostAgreementPrivateKey(ctx); !key) return deny(key.error());
    frozenAdapterLoader frozen(*run.loaded, run.desired, &host_.adapters());
    Result<StartInputs> in =
        ResolveStartInputsForDeployment(ctx, host_.journal(), frozen, instances_.SecretOpener(command.TargetID),
                                        command.TargetID, payload->RestartAfter, "");
    if (!in) return deny(in.error());
    if (payload->RestartAfter && !hasHealthQuery(in->postStart)) {
      return deny(Errorf("%w: the start plan has no health query", ErrPostLaunchHealthQueryFailed));
    }
    if (QB_TRY(RecordedProcess(ctx, host_.journal(), command.TargetID)) && !payload->AllowStop) {
      return deny(ErrUpdateStopNotAuthorized);
    }
    std::string encoded = QB_TRY(json::Marshal(run.record));
    // Nothing is stored yet: the saga's Prepared step makes the first save, which fills in the
    // payload and time. The digest covers the record as it stands at PREPARING, and later saves
    // carry it over unchanged.
    run.row = NodeOperationRecord{.Component = std::string(kNodeOperationMaintenance),
                                  .OperationID = run.operationID,
                                  .RequestSHA256 = crypto::Sha256Sum(encoded),
                                  .State = std::string(kRunning),
                                  .Payload = {},
                                  .UpdatedAt = {},
                                  .RowRevision = 0};
  }

  // Common set-up.
  run.dirs = QB_TRY(managed->Instance(ctx, command.TargetID));
  run.recovery = (std::filesystem::path(run.dirs.Temporary) / run.operationID).string();
  run.install = QB_TRY(belowInstanceRoot(run.dirs, run.dirs.Install));
  run.config = QB_TRY(belowInstanceRoot(run.dirs, run.dirs.Config));
  run.recoveryRel = QB_TRY(belowInstanceRoot(run.dirs, run.recovery));
  if (resumed) {
    // The folders of a terminal row are settled, but the run may have stopped before clean-up or
    // the result, so finishing is repeated.
    if (run.row.State != kRunning) return finishGameUpdate(ctx, run);
    if (run.record.Phase == kPreparing) {
      // Ready stores MOVING before Apply moves the first folder, so a row still at PREPARING has
      // no folder to put back.
      QB_CHECK(run.save(ctx, kFailed, kFailed));
      return finishGameUpdate(ctx, run);
    }
  } else if (Error err = host_.modLifecycleGuards().checkModGameReplacement(ctx, command.TargetID)) {
    return modLifecycleDenied(host_.clock(), command, err);
  }
  backup::RepositoryAuthorization repository = QB_TRY(safety_.AuthorizedRepository(ctx));
  // A stored run is not carried forward: the new install may be half written, while the old
  // folders were moved aside by rename.
  if (resumed) return rollbackGameUpdate(ctx, run, repository);

  if (!run.checkpoint && execution != nullptr) {
    run.checkpoint = [execution, this, digest = run.row.RequestSHA256](const Context& c,
                                                                       std::string_view stage) -> Error {
      Checkpoint cp{.StageKey = std::string(stage),
                    .Progress = 0,
                    .Irreversible = true,
                    .StateSHA256 = digest,
                    .ReachedAt = host_.clock().Now()};
      return execution->SaveCheckpoint(c, cp);
    };
  }
  // A command names a backup taken earlier, which has to be ready before the saga starts. A
  // scheduled update leaves it to the saga to take one.
  if (execution != nullptr) {
    if (Error err = safety_.RequireReadyBackup(ctx, command.TargetID, payload->SafetyBackupID, repository)) {
      return deny(Join(ErrSafetyBackupNotReady, err));
    }
  }
  UpdateSaga saga = QB_TRY(gameUpdateSaga(run, repository));
  Result<UpdateSagaEnd> end = saga.Run(ctx);
  if (!end) {
    // SafetyBackupFailed has already stored FAILED, so only clean-up and the result remain. Other
    // errors leave the row as last saved, and a RUNNING one is settled by the next run of the
    // command.
    if (Is(end.error(), errPreparationEnded)) return finishGameUpdate(ctx, run);
    return Fail(end.error());
  }
  if (*end == UpdateSagaEnd::RolledBack) return rolledBackGameUpdate(ctx, run);
  // The installed state is written before SUCCEEDED. If the host stops between the two, the row is
  // still RUNNING at MOVING, so the resume rolls back and AfterRestore puts the previous state in
  // place. In the other order, a finished update could be left with the old installed state.
  QB_CHECK(deployment::SaveInstalledState(host_.journal(), ctx,
                                          {.InstanceID = command.TargetID,
                                           .InstalledAdapterRevision = run.desired.AdapterRevision,
                                           .PreviousAdapterRevision = run.record.Previous.InstalledAdapterRevision,
                                           .SafetyBackupID = payload->SafetyBackupID,
                                           .UpdatedAt = host_.clock().Now()}));
  QB_CHECK(run.save(ctx, kSucceeded, kSucceeded));
  return finishGameUpdate(ctx, run);
}

// The game's parts of the update saga: the operation row at each phase,
// the install and config folders moved aside into the recovery folder and
// the recipe's files, the configuration rendered when the game is not
// started again; back, the moved folders put in place and the previous
// installed state.
Result<UpdateSaga> DeployRoad::gameUpdateSaga(gameUpdateRun& run, const backup::RepositoryAuthorization& repository) {
  const Command& command = run.command;
  // Gives each caller its own clone of the root. It reads run.root when called, so Ready or
  // RollingBack must have opened it by then.
  auto held = [&run](const Context&) { return run.root.Clone(); };
  UpdateSagaSteps steps{
      .Prepared = [&run](const Context& c) -> Error {
        QB_CHECK(run.save(c, kPreparing, kRunning));
        return run.checkpoint ? run.checkpoint(c, kGameMaintenancePrepared) : Error();
      },
      .SafetyBackupFailed = [this, &run](const Context& c, const Error& failed) -> Error {
        host_.logger().Warn("scheduled game update safety backup failed", {{"error", failed.Message()}});
        // The special error tells runGameUpdate that the end is already stored. If this save
        // fails, the row stays at PREPARING, and the next run ends it as FAILED.
        if (Error saved = run.save(c, kFailed, kFailed)) return Join(failed, saved);
        return errPreparationEnded;
      },
      // From here every failure of the change rolls back.
      .Ready = [&run](const Context& c) -> Error {
        QB_CHECK(run.holdRoot(c));
        if (Error made = run.root.Mkdir(run.recoveryRel, 0700); made && !Is(made, fs::ErrExists)) {
          return Errorf("create game update recovery directory %q: %v", run.recovery, made);
        }
        // The identity goes into the same save as MOVING, so before the first folder moves the
        // journal knows which directory will hold the old files.
        run.record.RecoveryIdentity = QB_TRY(gameUpdateDirectoryIdentity(run.root, run.recoveryRel));
        return run.save(c, kMoving, kRunning);
      },
      .Apply = [this, &run, held](const Context& c) -> Error {
        // Each live folder is moved aside and then made anew, empty, so the recipe starts without
        // old files. A failure after install but before config leaves only install aside, which
        // Undo finds out by looking for each saved copy.
        for (const auto& [name, live] : {std::pair{"install", &run.install}, std::pair{"config", &run.config}}) {
          const fs::RelPath aside = run.recoveryRel.Join(fs::RelPath::MustParse(name));
          QB_CHECK(moveBeneath(run.root, *live, aside));
          QB_CHECK(run.root.Mkdir(*live, 0700));
        }
        QB_CHECK(PrepareUpdateInstance(c, host_.supervisor(), run.paths(), run.desired));
        auto plan = QB_TRY(gameUpdatePlan(*run.loaded));
        std::unique_ptr<RecipeFileRuntime> files = QB_TRY(
            NewRecipeFileRuntime(artifactSources_.get(), host_.artifactClient(), run.paths(), held, &host_.clock()));
        // One deadline spans all actions together. The check before each action keeps an expired
        // or cancelled recipe from starting another, and stop is called on each way out of the
        // loop.
        auto [recipe, stop] = WithTimeout(c, kRecipeRunDeadline, host_.clock());
        for (const adapter::Action& action : plan.first) {
          if (Error cancelled = recipe.Err()) {
            stop();
            return cancelled;
          }
          if (Error err = files->executor().Execute(recipe, action)) {
            stop();
            return err;
          }
        }
        stop();
        cleanInstallStaging(run.paths(), held);
        return {};
      },
      .StartInputs = [this, &run](const Context& c) -> Result<StartInputs> {
        QB_CHECK(host_.hostAgreementPrivateKey(c));
        frozenAdapterLoader frozen(*run.loaded, run.desired, &host_.adapters());
        return ResolveStartInputsWithDeployment(c, host_.journal(), frozen,
                                                instances_.SecretOpener(run.command.TargetID), run.command.TargetID,
                                                run.payload.RestartAfter, "");
      },
      .Settle = [&run, held](const Context& c, const StartInputs& in) -> Error {
        ConfigRenderRuntime render = QB_TRY(NewConfigRenderRuntime(run.paths(), held));
        for (const adapter::ConfigRenderAction& action : in.renders) QB_CHECK(render.RenderConfig(c, action));
        return {};
      },
      .RollingBack = [&run](const Context& c) -> Error {
        QB_CHECK(run.holdRoot(c));
        Result<std::string> identity = gameUpdateDirectoryIdentity(run.root, run.recoveryRel);
        // Undo deletes the live folders in favour of what lies in the recovery folder, so a
        // swapped folder must stop the rollback first. An empty identity is refused too, or it
        // would equal an empty recorded one.
        if (!identity || identity->empty() || *identity != run.record.RecoveryIdentity) {
          return Join(ErrUnsafeStorageRoot, identity ? Error::New("recovery directory changed") : identity.error());
        }
        return run.save(c, kRollingBack, kRunning);
      },
      .Undo = [&run, held](const Context&) -> Error {
        for (const auto& [name, live] : {std::pair{"install", &run.install}, std::pair{"config", &run.config}}) {
          const fs::RelPath aside = run.recoveryRel.Join(fs::RelPath::MustParse(name));
          // A saved copy that is absent was either never moved or is already back, so the live
          // folder stays. If install was returned before an interruption, the second pass skips it
          // and handles config.
          if (QB_TRY(missingBeneath(run.root, aside))) continue;
          // The live folder is the half-updated one, and moveBeneath would refuse to move onto it.
          // The saved copy is still aside at this point, so a repeat after an interruption finds
          // it.
          QB_CHECK(run.root.RemoveAll(*live));
          QB_CHECK(moveBeneath(run.root, aside, *live));
        }
        // What a cut-short download or extraction left in the staging folders.
        cleanInstallStaging(run.paths(), held);
        return {};
      },
      .AfterRestore = [this, &run](const Context& c) -> Error {
        deployment::InstalledState previous = run.record.Previous;
        previous.UpdatedAt = host_.clock().Now();
        return deployment::SaveInstalledState(host_.journal(), c, previous);
      }};
  // The backup, restore and recovery IDs derive from the operation ID: op gives op-safety,
  // op-restore and op-recovery. A resume therefore arrives at the same IDs as the interrupted run.
  return UpdateSaga::New({host_, safety_, instances_},
                         {.What = "game update",
                          .HostID = command.HostID,
                          .InstanceID = command.TargetID,
                          .RestartAfter = run.payload.RestartAfter,
                          .TakeSafetyBackup = run.execution == nullptr,
                          .SafetyBackupID = run.payload.SafetyBackupID,
                          .SafetyOperationID = run.operationID + "-safety",
                          .RestoreOperationID = run.operationID + "-restore",
                          .RecoveryBackupID = run.operationID + "-recovery",
                          .Subject = run.backupSubject(repository)},
                         std::move(steps));
}

// An update interrupted after its files began to move, settled by the
// saga's rollback.
Result<CommandResult> DeployRoad::rollbackGameUpdate(const Context& ctx, gameUpdateRun& run,
                                                     const backup::RepositoryAuthorization& repository) {
  UpdateSaga saga = QB_TRY(gameUpdateSaga(run, repository));
  // If this fails, no terminal state is stored, so the next run of the command tries the rollback
  // again.
  QB_CHECK(saga.Rollback(ctx));
  return rolledBackGameUpdate(ctx, run);
}

Result<CommandResult> DeployRoad::rolledBackGameUpdate(const Context& ctx, gameUpdateRun& run) {
  // Stored before the recovery folder is removed. An interruption in between then resumes in
  // finishGameUpdate and not in another rollback, whose identity check needs that folder.
  QB_CHECK(run.save(ctx, kRolledBack, kRolledBack));
  return finishGameUpdate(ctx, run);
}

// Expects the caller to have stored a terminal state in run.row. Clean-up can be repeated, since
// it skips a recovery folder that is already gone.
Result<CommandResult> DeployRoad::finishGameUpdate(const Context& ctx, gameUpdateRun& run) {
  Execution* execution = run.execution;
  const Command& command = run.command;
  const std::string_view state = run.row.State;
  if (!run.record.RecoveryIdentity.empty()) QB_CHECK(run.holdRoot(ctx));
  if (!run.record.RecoveryIdentity.empty() && !QB_TRY(missingBeneath(run.root, run.recoveryRel))) {
    std::string identity = QB_TRY(gameUpdateDirectoryIdentity(run.root, run.recoveryRel));
    // RemoveAll takes whatever stands at this path, so only the directory recorded at Ready may be
    // deleted.
    if (identity != run.record.RecoveryIdentity) {
      return Fail(Errorf("%w: recovery directory %q changed", ErrUnsafeStorageRoot, run.recovery));
    }
    QB_CHECK(run.root.RemoveAll(run.recoveryRel));
  }
  // Whether the game runs is read from the journal and not inferred from the update's outcome.
  const bool running = QB_TRY(RecordedProcess(ctx, host_.journal(), command.TargetID)).has_value();
  const ActualProcessState process = running ? ActualRunning : ActualStopped;
  // A SUCCEEDED row keeps this result. ROLLED_BACK changes the state to 5 and FAILED to 3 with the
  // preparation code; neither is marked retryable.
  CommandResult result = stableResult(host_.clock(), command, 1, 0, "", false);
  if (state != kSucceeded) {
    result.State = 5;
    result.Failure = Failure{.Category = 7, .Code = "GAME_UPDATE_ROLLED_BACK", .Retryable = false};
    if (state == kFailed) {
      result.State = 3;
      result.Failure->Code = "GAME_UPDATE_PREPARATION_FAILED";
    }
  }
  if (execution != nullptr) {
    ActualChange next = QB_TRY(nextActualWithInstanceState(ctx, host_.journal(), command, process));
    result.ActualRevision = next.Expected.Revision;
    QB_CHECK(execution->CompleteWithActualState(ctx, result, next.Update, nullptr));
    return result;
  }
  QB_CHECK(SaveOccurrenceActual(host_.journal(), ctx, command.ID, command.HostID, process));
  return result;
}

namespace {

// The road's game update of a command without an execution, saving its
// stages as the occurrence's checkpoints.
using scheduledGameUpdate =
    std::function<Result<CommandResult>(const Context&, const GameUpdateCheckpoint&, const Command&)>;

// Preflight decides whether the occurrence may start; Execute turns it into a command and runs the
// update. The host and safety references must outlive the work.
class gameUpdateOccurrenceWork final : public maintenance::Work {
 public:
  gameUpdateOccurrenceWork(scheduledGameUpdate update, Host& host, SafetyBackups& safety,
                           maintenance::Occurrence occurrence)
      : update_(std::move(update)), host_(host), safety_(safety), occurrence_(std::move(occurrence)) {}

  Error Preflight(const Context& ctx) override {
    if (!validScheduledUpdatePolicy("UPDATE_GAME", occurrence_)) return maintenance::ErrInvalidOccurrence;
    Result<NodeOperationRecord> row = NodeOperation(&host_.journal(), ctx, kNodeOperationMaintenance,
                                                    gameUpdateOperationID(occurrence_.OccurrenceID));
    // A begun update skips the checks below: its folders may already be aside, and a check that
    // fails now must not keep it from being rolled back.
    if (row) return {};  // begun: Execute resumes it
    // An unreadable row could belong to a begun update, so it counts as needing recovery and not
    // as a fresh start.
    if (!Is(row.error(), ErrRecordNotFound)) return Join(maintenance::ErrWorkRecoveryRequired, row.error());
    InstanceSaveAction inputs = QB_TRY(safety_.ResolveBackupInputs(ctx, occurrence_.InstanceID));
    (void)inputs;
    InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(host_.journal(), ctx));
    AdapterSource::Loaded loaded = QB_TRY(host_.adapters().LoadForUpdate(ctx, pair.HostID, occurrence_.InstanceID));
    auto plan = gameUpdatePlan(loaded.first);
    return plan ? Error() : plan.error();
  }

  Result<std::string> Execute(const Context& ctx, std::string_view, maintenance::CheckpointWriter& writer) override {
    // A restart after the update keeps the instance's memory reservation
    // while its game is down.
    std::optional<scheduledMemoryContext> memory;
    if (occurrence_.RestartAfter) {
      memory.emplace(host_.journal(), ctx, occurrence_.OccurrenceID, occurrence_.InstanceID);
    }
    // Refers into memory when that is set, so memory is declared outside the if and lives until
    // the update returns.
    const Context& working = memory ? memory->ctx() : ctx;

    const std::string operation = gameUpdateOperationID(occurrence_.OccurrenceID);
    Command command = QB_TRY(scheduledUpdateCommand(host_.journal(), working, occurrence_));
    // The backup ID uses the same -safety suffix on the operation ID as the saga's
    // SafetyOperationID, so the two spellings have to stay equal.
    command.Payload = UpdateInstancePayload{.Component = "GAME",
                                            .AllowStop = occurrence_.AllowStop,
                                            .RestartAfter = occurrence_.RestartAfter,
                                            .SafetyBackupID = operation + "-safety"};
    GameUpdateCheckpoint save = [&writer](const Context& c, std::string_view stage) {
      return writer.SaveCheckpoint(c, stage);
    };
    Result<CommandResult> result = update_(working, save, command);
    if (!result) return Fail(Join(maintenance::ErrWorkRecoveryRequired, result.error()));
    // finishGameUpdate returns state 1 for SUCCEEDED alone, so an update that was rolled back
    // cleanly still reports failure here.
    if (result->State != 1) return Fail(Error::New("GAME_UPDATE_FAILED"));
    return std::string("GAME_UPDATE_FINISHED");
  }

 private:
  scheduledGameUpdate update_;
  Host& host_;
  SafetyBackups& safety_;
  maintenance::Occurrence occurrence_;
};

}  // namespace

// The closure captures this, so the road must outlive the work. The null execution makes the saga
// take its own safety backup.
std::unique_ptr<maintenance::Work> DeployRoad::OccurrenceWork(maintenance::Occurrence occurrence) {
  scheduledGameUpdate update = [this](const Context& ctx, const GameUpdateCheckpoint& save, const Command& command) {
    return RunGameUpdate(ctx, nullptr, save, command);
  };
  return std::make_unique<gameUpdateOccurrenceWork>(std::move(update), host_, safety_, std::move(occurrence));
}

Result<CommandResult> DeployRoad::UpdateGame(const Context& ctx, Execution& execution, const Command& command,
                                             const UpdateInstancePayload& payload) {
  // A payload naming a game release goes to the deployment pipeline and does not reach the saga
  // here.
  if (!payload.GameReleaseID.empty()) {
    if (deployments_ == nullptr) {
      return UpdateDeniedResult(host_.clock(), command, "UPDATE_EXECUTION_FAILED",
                                Errorf("%w: game release deployments", ErrUpdateComponentUnsupported));
    }
    Result<GameDeploymentTarget> target =
        updateDeploymentTarget(ctx, host_.journal(), deployments_->loader.get(), command.TargetID, payload);
    if (!target) return installDeniedResult(host_.clock(), target.error(), command);
    return deployments_->pipeline->startGameDeploymentCommand(ctx, execution, command, *target,
                                                              payload.RestartAfter);
  }
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(host_.journal(), ctx));
  // A command for a host other than the one whose credentials are installed is turned away before
  // the lease is taken.
  if (pair.HostID != command.HostID) return Fail(ErrControlFenced);
  return RunGameUpdate(ctx, &execution, nullptr, command);
}

}  // namespace qb::gamehost::execution::deploy
