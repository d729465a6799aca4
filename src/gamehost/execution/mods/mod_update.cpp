/*
 * Updates the mods recorded for one instance, either for a command with an execution or for a
 * scheduled maintenance occurrence without one; both roads meet in RunLocalModUpdate. A fresh run
 * first checks that it may proceed and freezes its inputs into a JSON binding, while a resumed run
 * takes its inputs from the journaled binding and skips those checks. The mod batch then drives
 * the work and calls the update saga through hooks to prepare, start, stop and restore the
 * instance. Completion records the resulting process state, through the execution when there is
 * one and under the command ID otherwise.
 */
#include "gamehost/execution/mods/mod_update.h"

#include "base/crypto/sha256.h"
#include "base/json/bind.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/journal_encoding.h"
#include "gamehost/running/configrender/render.h"
#include "gamehost/protocol/control/actual_observations.h"
#include "gamehost/execution/core/actual_revision.h"
#include "gamehost/execution/mods/mod_handlers.h"
#include "gamehost/execution/datasafety/backup_controller.h"
#include "gamehost/execution/datasafety/update_saga.h"
#include "gamehost/execution/process/game_update_routines.h"
#include "gamehost/execution/process/install_routines.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/execution/mods/mutate_mods.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/execution/process/start_inputs.h"
#include "gamehost/execution/process/start_launch.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/execution/process/update_routines.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/data/maintenance/executor.h"
#include "gamehost/mods/modchannel/install_batch.h"
#include "gamehost/mods/modchannel/mod_journal.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/running/runtime/journal_store.h"
#include "gamehost/protocol/control/envelope.h"

namespace qb::gamehost::execution::mods {

namespace {

using lifecycle::ErrPostLaunchHealthQueryFailed;

// Handed over with the cause in each denial from the three fresh-update stages below.
constexpr std::string_view kDefaultCode = "UPDATE_EXECUTION_FAILED";

// What a fresh update froze and a resumed one works from alone.
struct localModUpdateBinding {
  // A resumed update is refused when this differs from the command's host.
  std::string HostID;
  // The whole desired instance as marshaled at the freeze, so a resumed run keeps the old revision
  // and policy even if the desired state has moved on since.
  json::RawJSON Instance;
  backup::SaveAction Save;
  // Compared field for field with the payload of the resuming command, so one command ID can't be
  // resumed with other options.
  json::RawJSON Payload;
};
// These keys are the journaled form. An update frozen before a rename must still be readable after
// it, so a changed key affects updates that are under way.
QB_JSON_FIELDS(localModUpdateBinding, field("host_id", &localModUpdateBinding::HostID),
               field("instance", &localModUpdateBinding::Instance), field("save", &localModUpdateBinding::Save),
               field("payload", &localModUpdateBinding::Payload));

// The three IDs depend only on the command ID, so a resumed update names the same operations and
// backup as the run it continues. The prefixes keep the three apart for one command.
std::string safetyOperationID(std::string_view id) { return "mod-safety-" + modUpdateToken(id); }
std::string restoreOperationID(std::string_view id) { return "mod-restore-" + modUpdateToken(id); }
std::string recoveryBackupID(std::string_view id) { return "mod-recovery-" + modUpdateToken(id); }

// What a mod update works from: frozen by a fresh update, read back by a
// resumed one (which loads the adapter of the frozen revision when it
// first needs it).
struct localModUpdateInputs {
  // Empty after a resume until start inputs are first needed; a fresh update fills it at once.
  std::optional<adapter::Loaded> loaded;
  DesiredInstance desired;
  backup::SaveAction save;
  adapter::ModAction action;
  // The marshaled localModUpdateBinding, handed to the batch unchanged. A resumed update passes on
  // the stored text instead of marshaling it again.
  std::string binding;
};

// A stage's refusal of the update, answered as the command's result;
// nothing when the update goes on.
using modUpdateDenial = std::optional<CommandResult>;

// The inputs a resumed update froze, which must answer this command.
Result<localModUpdateInputs> recoveredModUpdateInputs(modchannel::FoundModUpdateRecovery recovery,
                                                      const Command& command, const UpdateInstancePayload& payload) {
  // A failed decode is carried into the two results that depend on it, so nothing is dereferenced
  // before the joint check below.
  Result<localModUpdateBinding> stored = json::Unmarshal<localModUpdateBinding>(recovery.Recovery.Binding);
  Result<DesiredInstance> instance =
      stored ? UnmarshalDesiredInstance(stored->Instance.text) : Result<DesiredInstance>(Fail(stored.error()));
  Result<CommandPayload> recorded =
      stored ? unmarshalPayload("UPDATE_INSTANCE", stored->Payload.text) : Result<CommandPayload>(Fail(stored.error()));
  // Null when the payload failed to decode or holds another command's type; both count as a
  // mismatch.
  const auto* same = recorded ? std::get_if<UpdateInstancePayload>(&*recorded) : nullptr;
  // The order matters: the short-circuit on stored and instance guards the dereferences that
  // follow. A decode failure and a mismatch end in the same corrupt-journal error.
  if (!stored || !instance || stored->HostID != command.HostID || instance->InstanceID != command.TargetID ||
      same == nullptr || !(*same == payload)) {
    return Fail(Errorf("%w: mod update %s does not match its command", ErrJournalCorrupt, command.ID));
  }
  // The mod action comes from the recovery record, not from the binding, and loaded stays empty
  // for the caller to fill on demand.
  localModUpdateInputs out;
  out.desired = std::move(*instance);
  out.save = std::move(stored->Save);
  out.action = std::move(recovery.Recovery.Action);
  out.binding = std::move(recovery.Recovery.Binding);
  return out;
}

// A fresh update freezes its adapter, instance, mod action and save action,
// once its start plan resolves (with a health query when it restarts).
Result<modUpdateDenial> freezeModUpdate(const Context& ctx, Host& host, SafetyBackups& safety,
                                        InstanceControl& instances, Execution* execution, const Command& command,
                                        const UpdateInstancePayload& payload, localModUpdateInputs& out) {
  // A denial is a successful Result that holds the command's answer. QB_TRY, QB_CHECK and Fail
  // leave as errors instead, so choosing between them decides whether the caller gets a result or
  // a failure.
  auto deny = [&](const Error& cause) {
    return modUpdateDenial(UpdateDeniedResult(host.clock(), command, kDefaultCode, cause));
  };
  // Completion will have to move the actual revision, so a command whose revisions don't allow
  // that fails here, before anything is frozen. The scheduled road completes without an execution
  // and skips this.
  if (execution != nullptr) {
    CurrentSnapshotPair snapshots = QB_TRY(CurrentSnapshots(host.journal(), ctx, command.HostID));
    if (!snapshots.second) return Fail(ErrInvalidSnapshot);
    QB_CHECK(advanceActualRevision(snapshots.second->Revision, command.DesiredRevision, snapshots.first.Revision));
  }
  Result<AdapterSource::Loaded> update = host.adapters().LoadForUpdate(ctx, command.HostID, command.TargetID);
  if (!update) return deny(update.error());
  out.loaded = std::move(update->first);
  out.desired = std::move(update->second);
  Result<adapter::ModAction> built = modUpdateAction(ctx, host.journal(), *out.loaded, command.TargetID);
  if (!built) return deny(built.error());
  out.action = std::move(*built);
  Result<InstanceSaveAction> saved = safety.ResolveBackupInputs(ctx, command.TargetID);
  if (!saved) return deny(saved.error());
  out.save = std::move(saved->Save);
  // The key itself is dropped; the call only proves that it can be had now, before the update
  // changes anything. Failure here is an error, not a denial.
  QB_CHECK(host.hostAgreementPrivateKey(ctx));
  // Resolves the start plan against the adapter and instance just frozen, the same pair that the
  // later start uses.
  frozenAdapterLoader frozen(*out.loaded, out.desired, &host.adapters());
  Result<StartInputs> in =
      ResolveStartInputsForDeployment(ctx, host.journal(), frozen, instances.SecretOpener(command.TargetID),
                                      command.TargetID, payload.RestartAfter, "");
  if (!in) return deny(in.error());
  // A restart is judged by the health query, so a plan without one is refused up front. An update
  // that leaves the game stopped needs none.
  if (payload.RestartAfter && !hasHealthQuery(in->postStart)) {
    return deny(Errorf("%w: the start plan has no health query", ErrPostLaunchHealthQueryFailed));
  }
  // The save action is copied, not moved, because the caller still needs it for the saga's
  // subject.
  localModUpdateBinding frozenBinding{.HostID = command.HostID,
                                      .Instance = json::RawJSON{QB_TRY(MarshalDesiredInstance(out.desired))},
                                      .Save = out.save,
                                      .Payload = json::RawJSON{QB_TRY(marshalUpdateInstancePayload(payload))}};
  out.binding = QB_TRY(json::Marshal(frozenBinding));
  return modUpdateDenial();
}

// A fresh update is admitted against the instance's measured capacity and
// the memory other instances hold.
Result<modUpdateDenial> admitModUpdate(const Context& ctx, Host& host, const Command& command,
                                       const DesiredInstance& desired, const runtime::InstancePaths& paths) {
  auto deny = [&](const Error& cause) {
    return modUpdateDenial(UpdateDeniedResult(host.clock(), command, kDefaultCode, cause));
  };
  // A missing adapter or a refused admission is a denial, while a failed measurement or journal
  // read is an error.
  runtime::NativeAdapter* native = host.environment().Native();
  if (native == nullptr) return deny(Errorf("%w: no native adapter", ErrAdapterUnavailable));
  runtime::CapacityMeasurement measured = QB_TRY(native->MeasureCapacity(ctx, paths));
  runtime::JournalStateStore store(host.journal());
  // The target's ID goes along so that its own memory isn't counted against it.
  const std::uint64_t committed = QB_TRY(store.CommittedMemoryBytes(ctx, command.TargetID));
  Result<runtime::AdmissionResult> admitted =
      host.supervisor().AdmitResources(RuntimePolicyOf(desired.ResourcePolicy), measured, committed);
  if (!admitted) return deny(admitted.error());
  return modUpdateDenial();
}

// A fresh update stops a running instance only when the command allows it,
// and goes on only behind a named safety backup (proved ready when a
// command runs it).
Result<modUpdateDenial> modUpdateMayStop(const Context& ctx, Host& host, SafetyBackups& safety, Execution* execution,
                                         const Command& command, const UpdateInstancePayload& payload,
                                         const backup::RepositoryAuthorization& repository) {
  auto deny = [&](const Error& cause) {
    return modUpdateDenial(UpdateDeniedResult(host.clock(), command, kDefaultCode, cause));
  };
  // Running means that the journal has a recorded process for the instance; the process itself
  // isn't probed here.
  const bool running = QB_TRY(RecordedProcess(ctx, host.journal(), command.TargetID)).has_value();
  if (running && !payload.AllowStop) return deny(ErrUpdateStopNotAuthorized);
  // Both roads need a backup name. The scheduled one derives it from the occurrence ID, so this
  // refuses a command that names none.
  if (payload.SafetyBackupID.empty()) return deny(ErrSafetyBackupNotReady);
  // Without an execution the saga takes the backup itself later on, so there is none to prove
  // ready yet.
  if (execution != nullptr) {
    if (Error err = safety.RequireReadyBackup(ctx, command.TargetID, payload.SafetyBackupID, repository)) {
      return deny(Join(ErrSafetyBackupNotReady, err));
    }
  }
  return modUpdateDenial();
}

}  // namespace

// Builds one action over the IDs of all recorded mods, then checks each mod against the action's
// profile. A single mismatch refuses the whole update: with three mods, one of them installed in
// another folder, none is updated. The fresh update turns the error into a denial, while the
// occurrence's preflight returns it.
Result<adapter::ModAction> modUpdateAction(const Context& ctx, Journal& journal, const adapter::Loaded& loaded,
                                           std::string_view instance_id) {
  std::vector<ModState> states = QB_TRY(ModStates(journal, ctx, instance_id));
  std::vector<std::string> ids;
  ids.reserve(states.size());
  for (const ModState& s : states) ids.push_back(s.ModID);
  adapter::ModAction action = QB_TRY(resolveModInstallAction(loaded, "UPDATE", ids));
  for (const ModState& s : states) {
    if (s.SourceID != action.Profile.OfficialSourceID || s.InstallRelativePath != action.Profile.InstallRelativePath) {
      return Fail(Errorf("%w: mod %s was installed from another source or folder than the adapter's mod profile",
                         ErrInvalidCommand, s.ModID));
    }
  }
  return action;
}

// Holds the instance's mutation lease while the update runs. The callback can return only an
// Error, so the real result travels through out.
Result<CommandResult> ModsRoad::UpdateMods(const Context& ctx, Execution& execution, const Command& command,
                                           const UpdateInstancePayload& payload) {
  std::optional<Result<CommandResult>> out;
  Error leased = WithMutation(host_.journal(), ctx, command.TargetID, "UPDATE_MODS", [&](const Context& c) -> Error {
    // The update's own failure stays inside out, and the callback reports success, so a failure
    // isn't mistaken for a lease error.
    out = RunLocalModUpdate(c, &execution, command, payload, nullptr);
    return {};
  });
  // An empty out means the callback never ran, most likely because the lease was refused, so the
  // lease error becomes the answer.
  if (!out) out = Fail(leased ? leased : Error::New("mod update did not run"));
  // Some errors have a command result of their own and are answered with it; the rest go back as
  // errors.
  if (!*out) {
    if (std::optional<CommandResult> failed = modCommandFailureResult(host_.clock(), command, out->error()))
      return *failed;
  }
  return std::move(*out);
}

// Needs the caller to settle exclusivity: UpdateMods takes the lease first. A null execution marks
// the scheduled road, and a set checkpoint replaces the execution's own checkpoints. The host,
// writer and payload checks run for fresh and resumed updates alike, before the recovery record is
// read.
Result<CommandResult> ModsRoad::RunLocalModUpdate(const Context& ctx, Execution* execution, const Command& command,
                                                  const UpdateInstancePayload& payload,
                                                  const GameUpdateCheckpoint& checkpoint) {
  const Clock& clock = host_.clock();
  std::shared_ptr<const DirectoryLayout> managed = host_.layout();
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(host_.journal(), ctx));
  if (pair.HostID != command.HostID) return Fail(ErrControlFenced);
  if (Error denied = host_.modLifecycleGuards().requireLegacyModWriter(ctx, command.TargetID)) {
    return modLifecycleDenied(clock, command, denied);
  }
  // Mods are updated only as a whole and without a chosen version, so a payload naming either
  // another component or a target version is answered with a result instead of an error.
  if (payload.Component != "MODS" || !payload.TargetVersion.empty()) {
    return stableResult(clock, command, 3, 5, "MOD_VERSION_PIN_UNAVAILABLE", false);
  }
  modchannel::FoundModUpdateRecovery recovery =
      QB_TRY(modchannel::ModUpdateRecoveryFor(host_.journal(), ctx, command.ID, command.TargetID));
  // Read before the record is moved from below. It gates each check that applies only before the
  // first change, such as capacity, permission to stop and backup readiness.
  const bool resumed = recovery.Found;

  localModUpdateInputs inputs;
  if (resumed) {
    inputs = QB_TRY(recoveredModUpdateInputs(std::move(recovery), command, payload));
  } else if (modUpdateDenial denied =
                 QB_TRY(freezeModUpdate(ctx, host_, safety_, instances_, execution, command, payload, inputs))) {
    return *denied;
  }
  // A reference, so that an adapter loaded on demand is kept for later calls.
  std::optional<adapter::Loaded>& loaded = inputs.loaded;
  const DesiredInstance& desired = inputs.desired;
  const adapter::ModAction& action = inputs.action;

  const runtime::InstancePaths paths = QB_TRY(managed->Instance(ctx, command.TargetID));
  // A resumed update may already have stopped the game or changed mods, so refusing it now for
  // lack of memory would leave it half done.
  if (!resumed) {
    if (modUpdateDenial denied = QB_TRY(admitModUpdate(ctx, host_, command, desired, paths))) return *denied;
  }
  // Needed on a resume too, since the saga's subject carries it for backup and restore.
  backup::RepositoryAuthorization repository = QB_TRY(safety_.AuthorizedRepository(ctx));
  if (!resumed) {
    if (modUpdateDenial denied = QB_TRY(modUpdateMayStop(ctx, host_, safety_, execution, command, payload, repository))) {
      return *denied;
    }
  }

  std::shared_ptr<const http::Client> http = QB_TRY(ModChannelHTTP());
  modchannel::ModChannelClient channel = QB_TRY(modchannel::NewModChannelClient(*http));
  SignedModSourceResolver sources(host_.newClient(), host_.environment().GetVerifier(), clock);
  // The key is fetched for each credential and dropped when the call returns, so it isn't held
  // through the whole update.
  modchannel::ModCredentialOpener opener = [&](const trust::ModSource& source) -> Result<crypto::SecretBytes> {
    crypto::X25519PrivateKey key = QB_TRY(host_.hostAgreementPrivateKey(ctx));
    return modchannel::OpenModSourceCredential(&key, source);
  };
  // The open root directory is moved into the install runtime, which holds it from then on.
  fs::Dir held = QB_TRY(managed->OpenInstanceRoot(ctx, command.TargetID));
  std::unique_ptr<modchannel::ModInstallRuntime> mods = QB_TRY(modchannel::NewModInstallRuntime(
      &host_.journal(), paths, std::move(held), &sources, &channel, opener, host_.logger()));

  // The occurrence's callback comes first and takes only the stage, so progress is dropped there.
  // With neither callback nor execution nothing is saved, and that counts as success.
  auto saveCheckpoint = [&](const Context& c, std::string_view stage, std::uint8_t progress) -> Error {
    if (checkpoint) return checkpoint(c, stage);
    if (execution == nullptr) return {};
    Checkpoint cp{.StageKey = std::string(stage),
                  .Progress = progress,
                  .Irreversible = true,
                  .StateSHA256 = managedDataCheckpointDigest(command),
                  .ReachedAt = clock.Now()};
    return execution->SaveCheckpoint(c, cp);
  };
  // Start inputs from the frozen adapter and instance: a resumed update
  // loads the adapter of the frozen revision once.
  auto loadInputs = [&](const Context& c, const std::optional<std::vector<ModState>>& states) -> Result<StartInputs> {
    // Loaded by the frozen revision, not the current one, so a newer adapter can't slip into a
    // resumed update.
    if (!loaded) loaded = QB_TRY(host_.adapters().loadVerified(c, desired.AdapterRevision, adapter::PurposeStart));
    QB_CHECK(host_.hostAgreementPrivateKey(c));
    frozenAdapterLoader frozen(*loaded, desired, &host_.adapters());
    // With no states given, the mods are taken as they stand now; the restore path passes the
    // states from before the update.
    return ResolveStartInputsWithModStates(c, host_.journal(), frozen, instances_.SecretOpener(command.TargetID),
                                           command.TargetID, false, states, "");
  };
  // Progress is the share of mods already passed: with three mods, indexes 0, 1 and 2 give 0, 33
  // and 66. The zero test avoids a division by zero, and the multiplication comes first so that
  // integer division doesn't round everything down to 0.
  const std::size_t count = action.ModIDs.size();
  modchannel::BeforeModMutation beforeMutation = [&](const Context& c, std::size_t index) -> Error {
    return saveCheckpoint(c, kModItemPrepared, static_cast<std::uint8_t>(count == 0 ? 0 : index * 100 / count));
  };

  // The saga's parts for the mod batch, which journals its own order and
  // calls the saga's phases from its hooks.
  const std::vector<ModState>* previousStates = nullptr;
  // The steps and hooks capture locals by reference, so they may run only while this call is
  // active. That holds because the batch finishes before the return.
  UpdateSagaSteps steps{
      .Prepared = [&](const Context& c) { return saveCheckpoint(c, kModMaintenancePrepared, 0); },
      .Ready = [&](const Context& c) { return PrepareUpdateInstance(c, host_.supervisor(), paths, desired); },
      .StartInputs = [&](const Context& c) -> Result<StartInputs> {
        // Checked before the start inputs are resolved, so the updated game isn't started unless
        // the batch's journal is at the point of validation.
        QB_CHECK(modchannel::CheckModUpdateValidation(host_.journal(), c, command.ID, command.TargetID));
        return loadInputs(c, std::nullopt);
      },
      .AfterRestore = [&](const Context& c) -> Error {
        // Uses the mod states from before the update, so the configuration rendered next matches
        // the mods just rolled back. Needs previousStates, which the RestoreAfterRollback hook
        // sets first.
        StartInputs in = QB_TRY(loadInputs(c, *previousStates));
        ConfigRenderRuntime render = QB_TRY(NewConfigRenderRuntime(
            paths, [&](const Context& rc) { return managed->OpenInstanceRoot(rc, command.TargetID); }));
        // The first failed render ends the restore with its error.
        for (const adapter::ConfigRenderAction& r : in.renders) QB_CHECK(render.RenderConfig(c, r));
        return {};
      }};
  // The subject is built from frozen inputs and the derived IDs, so a resumed saga works on the
  // same revisions as the first run. Only the scheduled road has the saga take the safety backup;
  // a command brings its own, already proved ready.
  UpdateSaga saga = QB_TRY(UpdateSaga::New({host_, safety_, instances_},
                                           {.What = "mod update",
                                            .HostID = command.HostID,
                                            .InstanceID = command.TargetID,
                                            .RestartAfter = payload.RestartAfter,
                                            .TakeSafetyBackup = execution == nullptr,
                                            .SafetyBackupID = payload.SafetyBackupID,
                                            .SafetyOperationID = safetyOperationID(command.ID),
                                            .RestoreOperationID = restoreOperationID(command.ID),
                                            .RecoveryBackupID = recoveryBackupID(command.ID),
                                            .Subject = {.InstanceID = command.TargetID,
                                                        .Paths = paths,
                                                        .SaveAction = inputs.save,
                                                        .Repository = repository,
                                                        .GameVersion = desired.AdapterRevision,
                                                        .AdapterRevision = desired.AdapterRevision,
                                                        .ConfigRevision = std::to_string(desired.ConfigRevision)}},
                                           std::move(steps)));
  // The batch decides when each phase runs. On the good path it prepares and validates; on a
  // rollback it stops the game before mods are put back and restores afterwards.
  modchannel::ModUpdateLifecycle hooks;
  hooks.Binding = inputs.binding;
  hooks.Prepare = [&](const Context& c) { return saga.Prepare(c); };
  hooks.Validate = [&](const Context& c) { return saga.Start(c); };
  hooks.StopBeforeRollback = [&](const Context& c) { return saga.StopForRollback(c); };
  hooks.RestoreAfterRollback = [&](const Context& c, const std::vector<ModState>& previous) {
    // Only borrows the batch's vector, which is enough because Restore runs to its end within this
    // hook. It must be set before Restore, whose AfterRestore step reads it.
    previousStates = &previous;
    return saga.Restore(c);
  };

  // Lives outside the callback because that can return only an Error, while items and the rollback
  // flag are needed for completion.
  modchannel::ModUpdateOutcome outcome;
  QB_CHECK(executeModPrimitive(ctx, action, [&](const Context& c, const adapter::ModAction& a) -> Error {
    outcome = mods->UpdateBatchWithLifecycle(c, command, a, beforeMutation, hooks);
    // No rollback and no items means that the batch never reached an end, so the command must fail
    // and not be completed. Once there is a rollback or an item, a remaining error concerns
    // clean-up only: it is logged, and the update still completes.
    if (!outcome.RolledBack && outcome.Items.empty()) return outcome.Err ? outcome.Err : Error::New("mod update did not finish");
    if (outcome.Err) {
      host_.logger().Warn("mod update clean-up failed", {{"command_id", command.ID}, {"error", outcome.Err.Message()}});
    }
    return {};
  }));
  return CompleteLocalModUpdate(ctx, execution, command, outcome.Items, outcome.RolledBack);
}

Result<CommandResult> ModsRoad::CompleteLocalModUpdate(const Context& ctx, Execution* execution, const Command& command,
                                                       const std::vector<ItemResult>& items, bool rolled_back) {
  // Read after the batch, so it reflects whether the saga left the game running, not what the
  // command asked for.
  const bool running = QB_TRY(RecordedProcess(ctx, host_.journal(), command.TargetID)).has_value();
  const ActualProcessState process = running ? ActualRunning : ActualStopped;
  // The digest is the success's, over the command ID and an empty code; a
  // rollback changes only the state and the failure.
  CommandResult result = stableResult(host_.clock(), command, 1, 0, "", false);
  // Overwrites state and failure only. Both roads call it after their other fields are set.
  auto markRolledBack = [&] {
    if (!rolled_back) return;
    result.State = 5;
    result.Failure = Failure{.Details = {}, .Category = 5, .Code = "MOD_UPDATE_ROLLED_BACK", .Retryable = true};
  };
  if (execution != nullptr) {
    // An applied update moves the revision even when the process state
    // stays as it was.
    ActualChange next = QB_TRY(nextActualChange(
        ctx, host_.journal(), command.HostID,
        [command, process, advance = !rolled_back](const CurrentSnapshotPair& current) -> Result<ActualSnapshot> {
          ActualSnapshot n = QB_TRY(actualWithInstanceState(current, command, process));
          // Moves the revision only if the process change has not. With an earlier snapshot at 7
          // and the game running before and after, the new one is still at 7 and is advanced; had
          // it come out at 8, it would stay there. A rollback never forces a move, and without an
          // earlier snapshot there is nothing to compare.
          if (advance && current.second && current.second->Revision == n.Revision) {
            const std::uint64_t revision =
                QB_TRY(advanceActualRevision(n.Revision, command.DesiredRevision, current.first.Revision));
            n.Revision = revision;
            // The target instance must carry the same revision as its snapshot; other instances
            // keep theirs.
            for (ActualInstance& in : n.Instances) {
              if (in.InstanceID == command.TargetID) in.Revision = revision;
            }
          }
          return n;
        }));
    result.ActualRevision = next.Expected.Revision;
    markRolledBack();
    // The result and the actual-state change go in together, so the result must already be marked
    // as rolled back by now.
    QB_CHECK(execution->CompleteWithActualState(ctx, result, next.Update, nullptr));
    return result;
  }
  // Without an execution there is no snapshot update to complete, so the process state is saved
  // under the command ID and the result repeats the revision the command expected.
  QB_CHECK(SaveOccurrenceActual(host_.journal(), ctx, command.ID, command.HostID, process));
  result.ActualRevision = command.ExpectedActualRevision;
  result.ItemResults = items;
  markRolledBack();
  return result;
}

namespace {

// The road's mod update of a command without an execution, saving its
// stages as the occurrence's checkpoints.
using scheduledModUpdate = std::function<Result<CommandResult>(
    const Context&, const Command&, const UpdateInstancePayload&, const GameUpdateCheckpoint&)>;

// Fits the mod update to the maintenance runner. Its main duty beyond that is sorting errors: once
// an update has begun, failures are joined with ErrWorkRecoveryRequired, so the runner can tell
// them from a refusal that changed nothing.
class modUpdateOccurrenceWork final : public maintenance::Work {
 public:
  modUpdateOccurrenceWork(scheduledModUpdate update, Host& host, SafetyBackups& safety, InstanceControl& instances,
                          maintenance::Occurrence occurrence)
      : update_(std::move(update)),
        host_(host),
        safety_(safety),
        instances_(instances),
        occurrence_(std::move(occurrence)) {}

  Error Preflight(const Context& ctx) override {
    Journal& journal = host_.journal();
    Result<std::optional<maintenance::OccurrenceRecord>> record =
        maintenance::Journal(&journal).GetOccurrence(ctx, occurrence_.OccurrenceID);
    if (!record) return Join(maintenance::ErrWorkRecoveryRequired, record.error());
    // A record with an empty checkpoint has not begun, so its preflight errors stay plain
    // refusals.
    const bool started = *record && !(*record)->Checkpoint.empty();
    Error err = preflight(ctx, journal);
    // The last test keeps the marker from being joined twice, since preflight adds it to some
    // errors itself.
    if (err && started && !Is(err, maintenance::ErrWorkRecoveryRequired)) {
      return Join(maintenance::ErrWorkRecoveryRequired, err);
    }
    return err;
  }

  Result<std::string> Execute(const Context& ctx, std::string_view stored, maintenance::CheckpointWriter& writer) override {
    // Declared at function scope because working may refer to its context until the end of the
    // call.
    std::optional<scheduledMemoryContext> memory;
    if (occurrence_.RestartAfter) {
      memory.emplace(host_.journal(), ctx, occurrence_.OccurrenceID, occurrence_.InstanceID);
    }
    const Context& working = memory ? memory->ctx() : ctx;
    Journal& journal = host_.journal();
    Command command = QB_TRY(scheduledUpdateCommand(journal, working, occurrence_));
    // Built from the occurrence alone, so a rerun yields the same payload that the frozen binding
    // is compared with. The backup ID must not be empty, or the update is denied.
    UpdateInstancePayload payload{.Component = "MODS",
                                  .AllowStop = occurrence_.AllowStop,
                                  .RestartAfter = occurrence_.RestartAfter,
                                  .SafetyBackupID = "mod-safety-" + modUpdateToken(occurrence_.OccurrenceID)};
    command.Payload = payload;
    Result<modchannel::FoundModUpdateRecovery> batch =
        modchannel::ModUpdateRecoveryFor(journal, working, occurrence_.OccurrenceID, occurrence_.InstanceID);
    if (!batch) return Fail(Join(maintenance::ErrWorkRecoveryRequired, batch.error()));
    // Taken before the update runs: either a stored checkpoint or a journaled batch shows that an
    // earlier run got under way.
    const bool started = !stored.empty() || batch->Found;
    GameUpdateCheckpoint save = [&writer](const Context& c, std::string_view stage) {
      return writer.SaveCheckpoint(c, stage);
    };
    Result<CommandResult> result = update_(working, command, payload, save);
    if (!result) {
      // Looks again for a batch, since this run may have journaled one before failing.
      // Cancellation is removed so that a cancelled update can still be looked up. Cancelled
      // before any batch exists, a first run returns its plain error; cancelled after, it needs
      // recovery.
      Result<modchannel::FoundModUpdateRecovery> after = modchannel::ModUpdateRecoveryFor(
          journal, WithoutCancel(working), occurrence_.OccurrenceID, occurrence_.InstanceID);
      Error err = after ? result.error() : Join(result.error(), after.error());
      // A failed lookup counts as begun, because it can't show that nothing was changed.
      if (started || !after || after->Found) err = Join(maintenance::ErrWorkRecoveryRequired, err);
      return Fail(err);
    }
    if (result->State == 1) return std::string(kModUpdateFinished);
    // The update is over whatever it ended with: the occurrence keeps the
    // final checkpoint, and the error carries the result's code.
    Error failed = Error::New(result->Failure ? result->Failure->Code : "MOD_UPDATE_FAILED");
    // A rerun that already has the final checkpoint doesn't write it again. If the write fails,
    // both errors are returned.
    if (stored != kModUpdateFinished) {
      if (Error saved = writer.SaveCheckpoint(working, kModUpdateFinished)) return Fail(Join(failed, saved));
    }
    return Fail(failed);
  }

 private:
  Error preflight(const Context& ctx, Journal& journal) {
    if (!validScheduledUpdatePolicy("UPDATE_MODS", occurrence_)) return maintenance::ErrInvalidOccurrence;
    if (Error denied = host_.modLifecycleGuards().requireLegacyModWriter(ctx, occurrence_.InstanceID)) {
      // An ownership mismatch is a definite answer and goes back as it is; another denial leaves
      // the state in doubt and is marked for recovery.
      if (Is(denied, ErrModManagerOwnershipMismatch)) return denied;
      return Join(maintenance::ErrWorkRecoveryRequired, denied);
    }
    Result<modchannel::FoundModUpdateRecovery> batch =
        modchannel::ModUpdateRecoveryFor(journal, ctx, occurrence_.OccurrenceID, occurrence_.InstanceID);
    if (!batch) return Join(maintenance::ErrWorkRecoveryRequired, batch.error());
    if (batch->Found) return {};  // begun: Execute finishes or rolls it back
    // From here on this rehearses the checks of a fresh update and keeps none of what it loads.
    // Execute resolves it all again, so changes in between are still caught there.
    InstanceSaveAction inputs = QB_TRY(safety_.ResolveBackupInputs(ctx, occurrence_.InstanceID));
    InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(journal, ctx));
    AdapterSource::Loaded loaded =
        QB_TRY(host_.adapters().LoadForUpdate(ctx, pair.HostID, occurrence_.InstanceID));
    // Only the check counts; the action is dropped.
    QB_CHECK(modUpdateAction(ctx, journal, loaded.first, occurrence_.InstanceID));
    QB_CHECK(host_.hostAgreementPrivateKey(ctx));
    // Pairs the loaded adapter with the desired instance from the backup inputs.
    frozenAdapterLoader frozen(loaded.first, inputs.Desired, &host_.adapters());
    StartInputs in =
        QB_TRY(ResolveStartInputsForDeployment(ctx, journal, frozen, instances_.SecretOpener(occurrence_.InstanceID),
                                               occurrence_.InstanceID, occurrence_.RestartAfter, ""));
    // The same rule as in the freeze, applied early so that the occurrence is refused before it
    // begins.
    if (occurrence_.RestartAfter && !hasHealthQuery(in.postStart)) {
      return Errorf("%w: the start plan has no health query", ErrPostLaunchHealthQueryFailed);
    }
    return {};
  }

  scheduledModUpdate update_;
  // The host, backups and instance control are borrowed and must outlive this work; the occurrence
  // and the update function are owned.
  Host& host_;
  SafetyBackups& safety_;
  InstanceControl& instances_;
  maintenance::Occurrence occurrence_;
};

}  // namespace

// The function captures the road itself, so the road must outlive the returned work.
std::unique_ptr<maintenance::Work> ModsRoad::OccurrenceWork(maintenance::Occurrence occurrence) {
  scheduledModUpdate update = [this](const Context& ctx, const Command& command, const UpdateInstancePayload& payload,
                                     const GameUpdateCheckpoint& save) {
    // The null execution selects the scheduled road: checkpoints go to save, the saga takes its
    // own backup, and completion saves the occurrence's actual state.
    return RunLocalModUpdate(ctx, nullptr, command, payload, save);
  };
  return std::make_unique<modUpdateOccurrenceWork>(std::move(update), host_, safety_, instances_,
                                                   std::move(occurrence));
}

}  // namespace qb::gamehost::execution::mods
