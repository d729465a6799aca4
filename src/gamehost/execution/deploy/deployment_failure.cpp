/*
 * Brings a failed deployment to its end: it discards what was staged before the switch or marks
 * the installation for repair after it, picks the error code and journals the failure with the
 * observed process state. The two public ways in, an ordinary failure and a revoked one, each take
 * the instance's mutation lease and meet in concludeGameDeploymentFailureContext. That method
 * reloads the journal row first, so a failure already recorded there is replayed and not worked
 * out again. Both paths finish in completeGameDeploymentFailure, which builds the new actual
 * snapshot with the functions at the end.
 */
#include "gamehost/execution/deploy/deployment_failure.h"

#include <filesystem>
#include <system_error>

#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/deployment/installation.h"
#include "gamehost/deploy/deployment/results.h"
#include "gamehost/execution/deploy/deployment_mods.h"
#include "gamehost/execution/core/actual_revision.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/deployment_completion.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::execution::deploy {

namespace {

using namespace std::chrono_literals;
using deployment::GameDeploymentRecord;

// Applied per stage and not once for the whole: a conclusion that uses up its 10 s still gets a
// fresh 10 s to remember the failure, so about 20 s may pass.
constexpr Duration kConclusionTimeout = 10s;
constexpr std::string_view kLeaseOperation = "GAME_DEPLOY";
constexpr std::string_view kStageFolder = "game-deploy";

// Reads the switch from the cause alone. Callers combine it with the row's Activated flag, since
// either one may be the only sign of it.
bool crossedSwitchPoint(const Error& cause) {
  return Is(cause, deployment::ErrGameDeploymentActivated) || Is(cause, deployment::ErrGameDeploymentRepairRequired);
}

// A proof is 64 hex digits, 32 bytes decoded, with at least one byte that is not zero. Text of
// another length, text that does not decode and a value of only zeros count as no proof.
bool proofIsReal(std::string_view hex) {
  auto bytes = encoding::HexDecode(hex);
  if (!bytes || bytes->size() != 32) return false;
  for (auto b : *bytes) {
    if (b != 0) return true;
  }
  return false;
}

}  // namespace

// Refuses construction when a required part is missing, so the methods below use these parts
// unchecked. Mods is not required: stage cleanup has its own way without it.
Result<std::unique_ptr<DeploymentFailureConclusion>> DeploymentFailureConclusion::New(DeploymentFailureParts parts) {
  if (parts.Journal == nullptr || parts.Activator == nullptr || parts.Clock == nullptr || !parts.Layout ||
      !parts.ProcessRunning || !parts.GracefulStop) {
    return Fail(Errorf("%w: deployment failure conclusion needs its journal, activator, clock, layout and lifecycle",
                       ErrInvalidCommand));
  }
  return std::unique_ptr<DeploymentFailureConclusion>(new DeploymentFailureConclusion(std::move(parts)));
}

Error DeploymentFailureConclusion::concludeGameDeploymentFailure(const GameDeploymentRecord& record,
                                                                 const Command& command, const Error& cause) {
  // Starts from a background context, so cancelling the deployment that failed does not also
  // cancel the recording of its failure.
  auto [ctx, cancel] = WithTimeout(Background(), kConclusionTimeout, *parts_.Clock);
  Error err = WithMutation(*parts_.Journal, ctx, record.InstanceID, kLeaseOperation, [&](const Context& lease) {
    return concludeGameDeploymentFailureContext(lease, record, command, cause);
  });
  cancel();
  return err;
}

// Ends a deployment whose permission was withdrawn, stopping the game first if it runs. The
// parent's cancellation is dropped, but the timeout still applies.
Error DeploymentFailureConclusion::concludeRevokedGameDeployment(const Context& parent,
                                                                 const GameDeploymentRecord& record,
                                                                 const Command& command) {
  auto [ctx, cancel] = WithTimeout(WithoutCancel(parent), kConclusionTimeout, *parts_.Clock);
  Error err = WithMutation(*parts_.Journal, ctx, command.TargetID, kLeaseOperation, [&](const Context& lease) -> Error {
    auto journaled = QB_TRY(Record(*parts_.Journal, lease, command.ID));
    // A command that already has a result is finished; without this check a repeated call could
    // stop a game again.
    if (journaled.Result) return {};
    const bool running = QB_TRY(parts_.ProcessRunning(lease, command.TargetID));
    // The stop comes before the conclusion, so the process state reported there is the one after
    // it. If the probe or the stop fails, nothing is concluded and the error is returned.
    if (running) QB_CHECK(parts_.GracefulStop(lease, command));
    return concludeGameDeploymentFailureContext(lease, record, command, ErrPermissionEpoch);
  });
  cancel();
  return err;
}

// Gives an empty string when the layout or the temporary folder is not to be had, and drops the
// error, so cleanup is skipped and the conclusion goes on. A Temporary of /a/tmp gives
// /a/tmp/game-deploy.
std::string DeploymentFailureConclusion::stagingParentQuiet(const Context& ctx, std::string_view instance_id) {
  auto layout = parts_.Layout();
  if (!layout) return "";
  auto dirs = layout->Instance(ctx, instance_id);
  if (!dirs || dirs->Temporary.empty()) return "";
  return (std::filesystem::path(dirs->Temporary) / kStageFolder).string();
}

// The flag is true only when a discard was done without error. False with an empty error means
// there was nothing to try, which the caller treats as not cleaned but not as a further failure.
std::pair<bool, Error> DeploymentFailureConclusion::discardUnactivatedGameStages(const Context& ctx,
                                                                                 const GameDeploymentRecord& record) {
  const std::string parent = stagingParentQuiet(ctx, record.InstanceID);
  if (parts_.Mods != nullptr) return parts_.Mods->discardUnactivatedGameStages(ctx, record, parent);
  if (parent.empty() || record.ReleaseID.empty()) return {false, {}};
  const std::string stage = (std::filesystem::path(parent) / record.ReleaseID).string();
  Error err = parts_.Activator->DiscardUnactivatedStaging(ctx, record.OperationID, stage);
  return {!err, err};
}

// Tells whether the installation from before this deployment is still in place. Every doubt
// answers false, which only costs the result its pre-activation prefix.
bool DeploymentFailureConclusion::oldInstallationPreserved(const Context& ctx, const GameDeploymentRecord& record) {
  auto loaded = deployment::LoadGameInstallationFact(*parts_.Journal, ctx, record.InstanceID);
  if (!loaded || !loaded->found) return false;
  const auto& fact = loaded->fact;
  if (fact.State != "READY") return false;
  // A fact that names this deployment's release or operation cannot vouch for the older
  // installation.
  if (fact.InstalledReleaseID.empty() || fact.InstalledReleaseID == record.ReleaseID) return false;
  if (fact.LastOperationID.empty() || fact.LastOperationID == record.OperationID) return false;
  if (fact.InstalledAt == Time{}) return false;
  if (!proofIsReal(fact.ContentProofSHA256)) return false;
  auto layout = parts_.Layout();
  if (!layout) return false;
  auto dirs = layout->Instance(ctx, record.InstanceID);
  if (!dirs) return false;
  // Looked at beneath the held instance root: the storage may lie in a
  // user's folder, whose owner can swap a folder on the way.
  auto root = layout->OpenInstanceRoot(ctx, record.InstanceID);
  auto rel = runtime::ManagedRelative(dirs->Root, dirs->Install);
  // A relative path of "." would make the install folder the instance root itself, whose existence
  // proves nothing about a game.
  if (!root || !rel || *rel == ".") return false;
  auto install = fs::RelPath::Parse(*rel);
  if (!install) return false;
  // Lstat does not follow a link, so a symbolic link in place of the install folder does not count
  // as a directory.
  auto status = root->Lstat(*install);
  return status && status->type == fs::FileType::Directory;
}

// Must run under the instance's lease, which both callers hold. The reloaded row, and not the
// passed record, decides what was activated, because the record may be older than the switch.
Error DeploymentFailureConclusion::concludeGameDeploymentFailureContext(const Context& ctx,
                                                                        const GameDeploymentRecord& record,
                                                                        const Command& command, Error cause) {
  auto loaded = deployment::LoadGameDeployment(*parts_.Journal, ctx, record.OperationID);
  if (!loaded) return Join(loaded.error(), deployment::ErrGameDeploymentStale);
  if (!loaded->found) return deployment::ErrGameDeploymentStale;
  const GameDeploymentRecord& row = loaded->record;
  if (row.Terminal == "FAILED") return replayGameDeploymentFailure(ctx, row, command);

  bool cleaned = false;
  std::int64_t cleanup_ms = 0;
  // Staging is discarded only before activation. A failed discard joins the cause and leaves
  // cleaned false, but does not stop the conclusion.
  if (!row.Activated) {
    const Time started = parts_.Clock->Now();
    auto [done, discard_err] = discardUnactivatedGameStages(ctx, record);
    cleaned = done;
    if (discard_err) cause = Join(cause, discard_err);
    cleanup_ms = std::chrono::duration_cast<std::chrono::milliseconds>(parts_.Clock->Now() - started).count();
  }

  // True when the new release is installed and READY under this very operation and only its start
  // or health check failed. Such an installation is whole and needs no repair. If the fact cannot
  // be loaded this stays false, so the repair mark is set.
  bool verified_start_failure = false;
  if (row.Activated && (row.Phase == "STARTING" || row.Phase == "VERIFYING_HEALTH")) {
    auto fact = deployment::LoadGameInstallationFact(*parts_.Journal, ctx, record.InstanceID);
    if (!fact) {
      cause = Join(cause, fact.error());
    } else {
      verified_start_failure = fact->found && fact->fact.State == "READY" &&
                               fact->fact.LastOperationID == record.OperationID &&
                               fact->fact.InstalledReleaseID == record.ReleaseID && !crossedSwitchPoint(cause);
    }
  }

  // For example, an activated row in STARTING with a matching READY fact is not marked, an
  // activated row in another phase is, and so is a row not yet activated whose cause says the
  // switch was crossed.
  const bool repair = !verified_start_failure && (row.Activated || crossedSwitchPoint(cause));
  if (repair) {
    if (Error mark = parts_.Activator->MarkGameInstallationRepairRequired(ctx, record.InstanceID, record.OperationID);
        mark) {
      cause = Join(cause, mark);
    }
  }

  deployment::logDeploymentError(parts_.Logger, cause, "game_deployment_failed", "游戏实例部署失败", row,
                                 {{"staging_cleanup_ms", cleanup_ms}});

  // Taken after the joins above, so errors from the cleanup and the repair mark are part of the
  // cause the code is derived from.
  std::string code = deployment::deploymentErrorCode(cause);
  // The prefix tells that an update failed with the old game untouched. It needs all four
  // conditions; an update whose staging could not be removed gets the bare code.
  if (command.Type == CommandType::UpdateInstance && cleaned && !crossedSwitchPoint(cause) &&
      oldInstallationPreserved(ctx, row)) {
    code = std::string(deployment::kUpdatePreActivationPrefix) + code;
  }
  CommandResult result = deployment::deploymentFailedCodeResult(code, command, parts_.Clock->Now());
  result = deployment::withResourceDetails(cause, std::move(result));
  return completeGameDeploymentFailure(ctx, command, std::move(result));
}

// Builds the result again from the stored code, without touching staging or the repair mark. The
// checks keep a row from being replayed for another command or instance.
Error DeploymentFailureConclusion::replayGameDeploymentFailure(const Context& ctx, const GameDeploymentRecord& record,
                                                               const Command& command) {
  if (record.OperationID != command.ID || record.InstanceID != command.TargetID || record.Terminal != "FAILED") {
    return ErrInvalidCommand;
  }
  return completeGameDeploymentFailure(
      ctx, command, deployment::deploymentFailedCodeResult(record.ErrorCode, command, parts_.Clock->Now()));
}

// A failed deployment leaves the instance in whatever state its game is
// really in: an update refused before the switch point leaves the old game
// running, and reporting it stopped would make the control server start a
// second copy or lose track of the running one.
ActualProcessState DeploymentFailureConclusion::observedProcessState(const Context& ctx, std::string_view instance_id,
                                                                     Error& probe_error) {
  auto running = parts_.ProcessRunning(ctx, instance_id);
  if (!running) {
    // The caller must look at probe_error: when it is set, no snapshot is written, so the unknown
    // state is not reported as a fact.
    probe_error = running.error();
    return ActualUnknown;
  }
  return *running ? ActualRunning : ActualStopped;
}

Error DeploymentFailureConclusion::completeGameDeploymentFailure(const Context& parent, const Command& command,
                                                                 CommandResult result) {
  // Copied before commit moves the result away, because the fallback below still needs the code
  // when commit fails.
  const std::string code = result.Failure ? result.Failure->Code : "";
  auto [ctx, cancel] = WithTimeout(parent, kConclusionTimeout, *parts_.Clock);
  auto commit = [&]() -> Error {
    result = QB_TRY(deployment::normalizeDeploymentResult(*parts_.Journal, ctx, command, std::move(result)));
    auto journaled = QB_TRY(Record(*parts_.Journal, ctx, command.ID));
    if (journaled.Result) return {};
    Error probe_error;
    const ActualProcessState state = observedProcessState(ctx, command.TargetID, probe_error);
    std::optional<ActualSnapshot> actual;
    // A snapshot is optional. If the probe or the next revision fails, the failure is still
    // journaled, with a null snapshot.
    if (!probe_error) {
      if (auto next = nextDeploymentActual(ctx, *parts_.Journal, command, state)) {
        actual = std::move(*next);
        result.ActualRevision = actual->Revision;
      }
    }
    Error err = FailGameDeployment(*parts_.Journal, ctx, command.ID, actual ? &*actual : nullptr, result);
    // The snapshot's revision was overtaken. The failure matters more than the snapshot, so it is
    // written again without one, and the result goes back to the revision the command expected.
    if (err && actual && Is(err, ErrStaleRevision)) {
      result.ActualRevision = command.ExpectedActualRevision;
      err = FailGameDeployment(*parts_.Journal, ctx, command.ID, nullptr, result);
    }
    // A command already terminal was concluded elsewhere, which counts as success here.
    if (!err || Is(err, ErrCommandTerminal)) return {};
    return err;
  };
  Error err = commit();
  if (err && !code.empty()) {
    // The commit may have failed because ctx ran out, so this step drops its cancellation and gets
    // its own timeout.
    auto [remember_ctx, stop] = WithTimeout(WithoutCancel(ctx), kConclusionTimeout, *parts_.Clock);
    Error remember;
    auto row = deployment::LoadGameDeployment(*parts_.Journal, remember_ctx, command.ID);
    if (!row) {
      remember = row.error();
    } else if (row->found && row->record.Terminal.empty()) {
      remember = deployment::SetGameDeploymentTerminal(*parts_.Journal, remember_ctx, command.ID, "FAILED", code);
    }
    stop();
    err = deployment::stepError("commit_deployment_failure", Join(err, remember));
  }
  cancel();
  return err;
}

CommandResult deploymentFailedResult(const Command& command, const Error& cause, Time now) {
  return deployment::deploymentFailedCodeResult(deployment::deploymentErrorCode(cause), command, now);
}

// Reads the host's current snapshots and leaves the choice of revision to
// nextDeploymentActualFrom, which does no journal reads of its own.
Result<ActualSnapshot> nextDeploymentActual(const Context& ctx, Journal& journal, const Command& command,
                                            ActualProcessState state) {
  return nextDeploymentActualFrom(QB_TRY(CurrentSnapshots(journal, ctx, command.HostID)), command, state);
}

Result<ActualSnapshot> nextDeploymentActualFrom(const CurrentSnapshotPair& snapshots, const Command& command,
                                                ActualProcessState state) {
  ActualSnapshot next = actualSnapshotBase(snapshots.first, snapshots.second);
  auto revision = advanceActualRevision(next.Revision, command.DesiredRevision, snapshots.first.Revision);
  if (!revision) {
    // A stale revision is no failure when the base is the first snapshot and already shows the
    // target in this state: there is nothing new to report, so it is returned unchanged under its
    // old revision.
    if (Is(revision.error(), ErrStaleRevision) && next.Revision == snapshots.first.Revision) {
      for (const ActualInstance& in : next.Instances) {
        if (in.InstanceID == command.TargetID && in.State == state) return next;
      }
    }
    return Fail(revision.error());
  }
  next.Revision = *revision;
  // Only the target's entry takes the new revision. With a next revision of 8, the target gets 8
  // while a neighbour at 6 stays at 6.
  for (ActualInstance& in : next.Instances) {
    if (in.InstanceID != command.TargetID) continue;
    in.State = state;
    in.Revision = *revision;
    return next;
  }
  // The target was in no entry, as may be the case after a failed first install, so it is added.
  next.Instances.push_back(ActualInstance{.InstanceID = command.TargetID, .Revision = *revision, .State = state});
  return next;
}

}  // namespace qb::gamehost::execution::deploy
