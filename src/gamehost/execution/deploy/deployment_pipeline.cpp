/*
 * Carries a game install or update through a chain of phases that is stored in the journal, so
 * that a restarted host can go on where the last run stopped. The command entry stores a
 * deployment record and a first checkpoint, starts one thread for the operation and returns at
 * once with an awaiting-completion error. That thread takes the instance's mutation lease, rereads
 * the record on each turn, does the work of its phase and stores the next one, until activation
 * and conclusion end the loop. The run registry, guarded by mu_, keeps an operation from being
 * driven twice and lets shutdown cancel and join the threads. Callbacks given to the acquisition
 * and the activator hold references to the run's plan and clock, so these must outlive both calls.
 */
#include "gamehost/execution/deploy/deployment_pipeline.h"

#include <filesystem>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/running/configrender/projection.h"
#include "gamehost/protocol/control/command_batch.h"
#include "gamehost/running/configrender/render.h"
#include "gamehost/deploy/deployment/content_proof.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/deployment/results.h"
#include "gamehost/deploy/deployment/deployment_resources.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/execution/process/start_readiness.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/nodestate/journal/tombstones.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/nodestate/node/deployment_completion.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"
#include "gamehost/deploy/steamtoolchain/steam_environment.h"
#include "gamehost/deploy/steamcmd/tool_phase.h"

namespace qb::gamehost::execution::deploy {

namespace {

using deployment::ErrGameDeploymentActivated;
using deployment::ErrGameDeploymentGuards;
using deployment::ErrGameDeploymentIdentityMismatch;
using deployment::ErrGameDeploymentRepairRequired;
using deployment::ErrGameDeploymentStale;
using deployment::GameDeploymentRecord;
using deployment::stepError;
namespace ph = deployment;

// Names the mutation lease that driveGameDeploymentE holds on the instance for the whole phase
// loop.
constexpr std::string_view kLeaseOperation = "GAME_DEPLOY";

// Hashes the operation ID and the suffix joined by a colon. The first checkpoint uses the release
// ID as suffix and later ones use the phase, so a phase reported again for the same operation
// gives the same digest.
std::array<std::uint8_t, 32> stateDigest(std::string_view operation, std::string_view suffix) {
  std::string text = std::string(operation) + ":" + std::string(suffix);
  return crypto::Sha256Sum(text);
}

// ResumeGameDeployment uses this to pass over commands that have no deployment behind them.
bool isDeploymentCommand(const Command& command) {
  return command.Type == CommandType::Install || command.Type == CommandType::UpdateInstance;
}

}  // namespace

// Translates an internal phase into the stage name and percentage of a checkpoint. The percentages
// rise along the normal path, and reportDeploymentPhase depends on that: a phase whose number is
// not above the stored one leaves no checkpoint. A new phase therefore needs a number that fits
// its place in the order.
std::pair<std::string, std::uint8_t> deploymentPhaseStage(std::string_view phase, bool remote_ubuntu_install) {
  struct Row {
    std::string_view phase, stage;
    std::uint8_t progress;
  };
  static constexpr Row kRows[] = {
      {ph::kPhaseValidating, "PREFLIGHTING", 5},     {ph::kPhasePreparingRuntime, "DOWNLOADING", 10},
      {ph::kPhaseAcquiring, "DOWNLOADING", 20},      {ph::kPhaseVerifying, "VERIFYING", 70},
      {ph::kPhaseWaitingConfirmation, "PREFLIGHTING", 5}, {ph::kPhaseStopping, "STOPPING", 75},
      {ph::kPhaseActivating, "INSTALLING", 80},      {ph::kPhaseConfiguring, "CONFIGURING", 85},
      {ph::kPhaseVerifyingInstall, "VERIFYING", 90}, {ph::kPhaseStarting, "STARTING", 95},
      {ph::kPhaseVerifyingHealth, "STARTING", 95},   {ph::kPhaseSucceeded, "FINALIZING", 99},
      {ph::kPhaseFailed, "PREFLIGHTING", 5},
  };
  // Only the stage name differs here; the progress stays 10, so the order of checkpoints is the
  // same for both kinds of install.
  if (phase == ph::kPhasePreparingRuntime && remote_ubuntu_install) return {"PREPARING_RUNTIME", 10};
  for (const Row& row : kRows) {
    if (row.phase == phase) return {std::string(row.stage), row.progress};
  }
  // A phase without a row is shown as the earliest stage, with progress 5, which can never
  // overtake a checkpoint already stored.
  return {"PREFLIGHTING", 5};
}

// Refuses to build without the parts that nearly every path uses. Mods, the directory layout, the
// storage root and the two start functions are not demanded here; the methods that need them test
// for them and fail or take another path.
Result<std::unique_ptr<GameDeployments>> GameDeployments::New(GameDeploymentParts parts) {
  if (parts.Journal == nullptr || parts.Clock == nullptr || parts.Guards == nullptr || parts.Activator == nullptr ||
      parts.Failure == nullptr || parts.Native == nullptr || parts.Supervisor == nullptr || !parts.ProcessRunning ||
      !parts.GracefulStop || !parts.Identity || parts.Plan.Journal == nullptr || parts.Plan.Facts == nullptr ||
      !parts.InstanceRoot) {
    return Fail(Errorf("%w: the deployment pipeline needs its journal, clock, plan, instance root, guards, "
                       "activator, failure conclusion, native adapter, supervisor and lifecycle",
                       ErrGameDistributionUnavailable));
  }
  return std::unique_ptr<GameDeployments>(new GameDeployments(std::move(parts)));
}

// The run threads hold a plain pointer to this object, so they must have ended before its members
// go. The background context has no deadline, so this waits for every active run however long its
// cancellation takes.
GameDeployments::~GameDeployments() {
  (void)StopGameDeployments(Background());
  joinFinished();
}

// ---- registry

std::shared_ptr<GameDeployments::run> GameDeployments::beginGameDeploymentRun(const std::string& operation_id) {
  sync::MutexLock lock(mu_);
  // Null means that the host is draining or that the operation already has a run. Callers launch
  // only on a non-null run, which is what keeps two threads from driving one operation.
  if (stopping_ || runs_.contains(operation_id)) return nullptr;
  auto r = std::make_shared<run>();
  // The run outlives the command's handler and never inherits the lease the
  // dispatcher holds while the handler runs: its task takes its own.
  std::tie(r->ctx, r->cancel) = WithCancel(Background());
  runs_.emplace(operation_id, r);
  return r;
}

void GameDeployments::finishGameDeploymentRun(const std::string& operation_id, const std::shared_ptr<run>& r,
                                              Error err) {
  // Ends a run's life in the registry. Error, done flag, removal and notification all happen under
  // one lock, so a waiter that sees done also sees the error. The run moves to finished_ because a
  // thread cannot join itself; a later joinFinished does it.
  r->cancel();
  sync::MutexLock lock(mu_);
  r->err = std::move(err);
  r->done = true;
  auto it = runs_.find(operation_id);
  // The entry is removed only if it still belongs to this run, so a finishing run cannot drop
  // another one registered under the same operation ID.
  if (it != runs_.end() && it->second == r) runs_.erase(it);
  finished_.push_back(r);
  changed_.NotifyAll();
}

// Takes the finished runs out under the lock and joins them outside it, so that other runs and
// callers are not held up on mu_ while a thread winds down.
void GameDeployments::joinFinished() {
  std::list<std::shared_ptr<run>> done;
  {
    sync::MutexLock lock(mu_);
    done.swap(finished_);
  }
  for (auto& r : done) {
    if (r->task.joinable() && r->task.get_id() != std::this_thread::get_id()) r->task.join();
  }
}

void GameDeployments::launch(const std::shared_ptr<run>& r, GameDeploymentRecord record, Command command) {
  // Clears away the threads of earlier runs first, so they do not pile up in a host that launches
  // many deployments and is never drained in between.
  joinFinished();
  sync::MutexLock lock(mu_);
  // The thread is assigned while mu_ is held. A run that ends at once must take mu_ to finish, so
  // it cannot reach finished_ before its task is set and be passed over by the joiner. Record and
  // command are copied into the thread because the handler that launched it returns first.
  r->task = std::thread([this, r, record = std::move(record), command = std::move(command)] {
    driveGameDeployment(r->ctx, record, command, r);
  });
}

// Returns once the operation has left the registry, which is at once when it never had a run. It
// tells nothing of the outcome, and the thread itself may not be joined yet.
void GameDeployments::waitForRun(std::string_view operation_id) {
  sync::UniqueLock lock(mu_);
  changed_.Wait(lock, [&]() REQUIRES(mu_) { return !runs_.contains(operation_id); });
}

// Cancels every run first and only then waits for them one by one, so they wind down side by side.
// While stopping_ is set no new run can begin. The result joins the errors of the runs, or holds
// the reason why the wait was given up.
Error GameDeployments::StopGameDeployments(const Context& ctx) {
  std::vector<std::shared_ptr<run>> active;
  {
    sync::MutexLock lock(mu_);
    stopping_ = true;
    for (auto& [id, r] : runs_) {
      r->cancel();
      active.push_back(r);
    }
  }
  std::vector<Error> errors;
  for (auto& r : active) {
    sync::UniqueLock lock(mu_);
    // The end of ctx does not signal changed_, so the wait wakes every 50 ms to look at it.
    // Without the time limit a stopped caller could hang on a run that is slow to end.
    while (!r->done) {
      if (ctx.Err()) break;
      changed_.WaitFor(lock, std::chrono::milliseconds(50));
    }
    if (!r->done) {
      // Once ctx has ended the remaining runs are not waited for either. They are already
      // cancelled and will put themselves on finished_ later.
      errors.push_back(Cause(ctx));
      break;
    }
    // Cancellation is the expected end of a drained run and is not reported; any other error is
    // passed on.
    if (r->err && !Is(r->err, ErrCanceled)) errors.push_back(r->err);
  }
  joinFinished();
  {
    // A later drain may start runs again (the service drains once).
    sync::MutexLock lock(mu_);
    stopping_ = false;
  }
  if (errors.empty()) return {};
  return Join(errors);
}

// Stops the deployments of one instance and waits until each has ended. The registry knows only
// operation IDs, so the instance is read from each stored record. Runs registered after the copy
// is taken are not covered, and the errors of the stopped runs are not returned.
Error GameDeployments::StopInstanceDeployments(const Context& ctx, std::string_view instance_id) {
  std::map<std::string, std::shared_ptr<run>, std::less<>> copied;
  {
    sync::MutexLock lock(mu_);
    // Working on a copy keeps mu_ free during the journal reads below. The shared pointers keep
    // the runs alive even when they leave the registry meanwhile.
    copied = runs_;
  }
  for (auto& [operation_id, r] : copied) {
    deployment::LoadedGameDeployment loaded =
        QB_TRY(deployment::LoadGameDeployment(*parts_.Journal, ctx, operation_id));
    if (!loaded.found || loaded.record.InstanceID != instance_id) continue;
    r->cancel();
    sync::UniqueLock lock(mu_);
    while (!r->done) {
      if (ctx.Err()) return Cause(ctx);
      changed_.WaitFor(lock, std::chrono::milliseconds(50));
    }
  }
  return {};
}

// ---- entry

Result<CommandResult> GameDeployments::startGameDeploymentCommand(const Context& ctx, Execution& execution,
                                                                  const Command& command,
                                                                  const std::optional<GameDeploymentTarget>& carried,
                                                                  bool requires_start) {
  // Accepts a deployment command without waiting for the deployment. It can be called again with
  // the same command ID: a stored failure or success is answered from the record, and an
  // unfinished one is started again or left to its present run.
  Journal& journal = *parts_.Journal;
  const Clock& clock = *parts_.Clock;
  // Refusals and stored failures leave through this helper, so they get the same normalisation
  // that concludeGameDeploymentSuccess gives a success.
  auto normalized = [&](CommandResult r) { return deployment::normalizeDeploymentResult(journal, ctx, command, r); };
  // The command's ID becomes the installation receipt's operation ID, which
  // the actual-state snapshot can only carry as a canonical version-7 UUID:
  // a deployment under any other ID would leave a receipt that never
  // encodes, and every later snapshot with it.
  if (!validCanonicalUUIDv7(command.ID)) {
    return normalized(installDeniedResult(
        clock, Errorf("%w: deployment operation ID is not a canonical version-7 UUID", ErrInvalidCommand), command));
  }
  // The record is looked up before the target is resolved. A deployment that has already failed
  // must give its stored answer even if its target can no longer be resolved.
  deployment::LoadedGameDeployment stored = QB_TRY(deployment::LoadGameDeployment(journal, ctx, command.ID));
  if (stored.found && stored.record.Terminal == "FAILED") {
    // The failure conclusion is replayed before the result is built from the stored error code, so
    // a run that stored FAILED but was cut off before finishing the rest is caught up here.
    QB_CHECK(parts_.Failure->replayGameDeploymentFailure(ctx, stored.record, command));
    return normalized(deployment::deploymentFailedCodeResult(stored.record.ErrorCode, command, clock.Now()));
  }
  Result<deploymentTarget> target =
      gameDeploymentTarget(ctx, journal, *parts_.Plan.Loader, command.TargetID, carried);
  if (!target) return normalized(installDeniedResult(clock, target.error(), command));
  GameDeploymentRecord record = stored.record;
  if (!stored.found) {
    std::optional<adapter::InstallationProfile> profile = target->loaded->SelectedInstallationProfile();
    const std::string platform = hostplatform::PlatformIDFor(parts_.OSFamily, parts_.Architecture).value_or("");
    // The adapter must have selected the very profile the target names, and the host's system and
    // architecture must map to a known platform ID. An unknown pair gives an empty string and is
    // refused before anything is stored.
    if (!profile || profile->ProfileID != target->target.ProfileID || platform.empty()) {
      return normalized(installDeniedResult(clock, deployment::ErrDeploymentPlatformMismatch, command));
    }
    // Fixes release, source revision, platform and the need for a start for the life of the
    // operation. Later runs read these values back from the journal, so a restart does not decide
    // them anew.
    record = GameDeploymentRecord{.OperationID = command.ID,
                                  .InstanceID = command.TargetID,
                                  .GameID = target->loaded->verifiedManifest().GameID,
                                  .ReleaseID = target->target.GameReleaseID,
                                  .SourceID = profile->SourceID,
                                  .SourceRevision = static_cast<std::int64_t>(target->target.SourceRevision),
                                  .PlatformID = platform,
                                  .Phase = std::string(ph::kPhaseValidating),
                                  .RequiresStart = requires_start,
                                  .PermissionEpoch = command.PermissionEpoch,
                                  .CredentialEpoch = command.CredentialEpoch,
                                  .CreatedAt = clock.Now()};
    QB_CHECK(deployment::SaveGameDeployment(journal, ctx, record));
    // Read back, so the run works from the stored row and its times.
    deployment::LoadedGameDeployment saved = QB_TRY(deployment::LoadGameDeployment(journal, ctx, command.ID));
    if (saved.found) record = saved.record;
  } else if (record.ReleaseID != target->target.GameReleaseID ||
             record.SourceRevision != static_cast<std::int64_t>(target->target.SourceRevision) ||
             record.InstanceID != command.TargetID) {
    // A command ID stands for one target only. With source revision 7 on record, the same ID
    // arriving with revision 8 is refused as drift instead of continuing the old stage with new
    // inputs.
    return normalized(installDeniedResult(clock, deployment::ErrDeploymentRecordDrift, command));
  }
  // The record can say SUCCEEDED before the command has its result. The conclusion is run again,
  // with the process state taken from the stored RequiresStart and not from the argument, and the
  // result is then read back from the journal.
  if (record.Terminal == "SUCCEEDED") {
    Error err = concludeGameDeploymentSuccess(ctx, record, command, record.RequiresStart ? ActualRunning : ActualStopped);
    if (err) return Fail(err);
    JournalRecord journaled = QB_TRY(Record(journal, ctx, command.ID));
    if (journaled.Result) return *journaled.Result;
    return Fail(Errorf("%w: the succeeded deployment left no result", ErrJournalCorrupt));
  }
  // The first checkpoint must be stored before the launch, because ResumeGameDeployment restarts
  // an unrevoked deployment only if one exists. Its 5 equals the progress of the validating phase,
  // so the driver's own first report finds 5 >= 5 and writes nothing.
  if (!execution.PriorCheckpoint()) {
    Checkpoint first{.StageKey = "PREFLIGHTING",
                     .Progress = 5,
                     .Irreversible = false,
                     .StateSHA256 = stateDigest(command.ID, target->target.GameReleaseID),
                     .ReachedAt = deployment::deploymentProgressTime(std::nullopt, clock.Now(), command)};
    QB_CHECK(execution.SaveCheckpoint(ctx, first));
  }
  // A null run needs no handling: either a thread is already at work, or the host is draining and
  // the stored record waits for a resume. Both are answered as awaiting completion.
  if (std::shared_ptr<run> r = beginGameDeploymentRun(command.ID)) launch(r, record, command);
  return Fail(ErrDeploymentAwaitingCompletion);
}

// Takes up a deployment after a restart from what the journal holds. Other command types, commands
// without a record and commands that already have a result need nothing and return without error.
Error GameDeployments::ResumeGameDeployment(const Context& ctx, const Command& command) {
  if (!isDeploymentCommand(command)) return {};
  Journal& journal = *parts_.Journal;
  deployment::LoadedGameDeployment stored = QB_TRY(deployment::LoadGameDeployment(journal, ctx, command.ID));
  if (!stored.found) return {};
  JournalRecord journaled = QB_TRY(Record(journal, ctx, command.ID));
  if (journaled.Result) return {};
  // The failure is on record but the command has no result yet, so only the conclusion is repeated
  // and no phase runs again.
  if (stored.record.Terminal == "FAILED") {
    return parts_.Failure->replayGameDeploymentFailure(ctx, stored.record, command);
  }
  const bool revoked = QB_TRY(CreationRevoked(journal, ctx, command.ID));
  // Without a checkpoint the deployment never got past its entry and is left alone. A revoked
  // creation is launched all the same, because the run is what leads it to its revoked conclusion.
  if (!journaled.Checkpoint && !revoked) return {};
  if (std::shared_ptr<run> r = beginGameDeploymentRun(command.ID)) launch(r, stored.record, command);
  return {};
}

// ---- the driving task

void GameDeployments::driveGameDeployment(const Context& ctx, const GameDeploymentRecord& record,
                                          const Command& command, const std::shared_ptr<run>& r) {
  // Thread body around driveGameDeploymentE. Every outcome must reach the finish call, since
  // waiters and the registry depend on it, and finish must come last because it releases them.
  Error err = driveGameDeploymentE(ctx, record, command);
  // Failed phases are normally settled inside driveGameDeploymentE, so an error that comes back is
  // logged as a completion that could not be committed. A cancelled run is not logged, as stopping
  // is no failure.
  if (err && !ctx.Err()) {
    GameDeploymentRecord shown = record;
    // Changed only in the copy made for the log; the stored record keeps its phase.
    shown.Phase = "COMMITTING_RESULT";
    deployment::logDeploymentError(parts_.Logger, err, "game_deployment_completion_failed",
                                   "游戏实例部署结果提交失败，将由恢复流程补交", shown);
  }
  finishGameDeploymentRun(record.OperationID, r, std::move(err));
}

Error GameDeployments::driveGameDeploymentE(const Context& ctx, const GameDeploymentRecord& record,
                                            const Command& command) {
  // Nests three contexts: the tracked creation, the deployment clock below it and the lease below
  // that. When the work fails, the code after the lease asks which of them ended, to tell a
  // revocation, a stop, an exceeded budget and a real failure apart.
  Context tracked = ctx;
  std::function<void()> finish;
  // Only an INSTALL creates an instance, so only it is tracked as a creation. A permission epoch
  // error at this point means the creation was revoked before this run began, and it is concluded
  // as revoked without touching a phase.
  if (command.Type == CommandType::Install) {
    Result<TrackedCreation> creation = TrackCreation(*parts_.Journal, ctx, command);
    if (!creation) {
      if (Is(creation.error(), ErrPermissionEpoch)) {
        return parts_.Failure->concludeRevokedGameDeployment(ctx, record, command);
      }
      return creation.error();
    }
    tracked = creation->ctx;
    finish = creation->finish;
  }
  // The clock is given the stored creation time and not the present, so a resumed run does not
  // look like a new deployment.
  std::shared_ptr<deployment::deploymentClock> clock =
      deployment::startDeploymentClock(tracked, record.CreatedAt, *parts_.Clock);
  // Runs on each way out below. The clock stops first because its context is derived from the
  // tracked creation, which is released after it.
  struct cleanup {
    std::shared_ptr<deployment::deploymentClock> clock;
    std::function<void()> finish;
    ~cleanup() {
      clock->stop();
      if (finish) finish();
    }
  } done{clock, finish};

  // The lease covers the whole phase loop, so other work that takes a mutation lease on this
  // instance cannot come between two phases.
  Error err = WithMutation(*parts_.Journal, clock->ctx(), record.InstanceID, kLeaseOperation,
                           [&](const Context& lease) { return advanceGameDeployment(lease, *clock, record, command); });
  if (!err) return {};
  // Revocation is tested before plain cancellation, because a revoked creation also ends its
  // context. In the other order it would look like a stop and never get its conclusion.
  if (Cause(tracked) == ErrPermissionEpoch || Is(err, ErrPermissionEpoch)) {
    return parts_.Failure->concludeRevokedGameDeployment(tracked, record, command);
  }
  // A stopped run writes no failure. Its record stays unfinished, which lets ResumeGameDeployment
  // go on with it later.
  if (tracked.Err()) return Cause(tracked);
  Error failure = err;
  // When the clock ended the work, the error from below is often just a cancellation. The clock's
  // own cause says why and takes its place.
  if (Error cause = Cause(clock->ctx()); cause) failure = cause;
  if (Is(failure, deployment::ErrDeploymentBudgetExceeded)) {
    // The step under way and the idle time are read from the clock so that the failure can tell
    // where the budget ran out.
    auto [step, idle] = clock->snapshot();
    failure = deployment::budgetFailure(step, idle, failure);
  }
  // The record passed in still has the phase this run began with. If it began at validating and
  // broke during activation, the failure conclusion must see the later state, so the row is read
  // again; the old copy serves only if the row is gone.
  deployment::LoadedGameDeployment current = QB_TRY(deployment::LoadGameDeployment(*parts_.Journal, Background(),
                                                                                   record.OperationID));
  return parts_.Failure->concludeGameDeploymentFailure(current.found ? current.record : record, command, failure);
}

// ---- the phase driver

Error GameDeployments::advanceGameDeployment(const Context& ctx, deployment::deploymentClock& clock,
                                             const GameDeploymentRecord& start, const Command& command) {
  // Prepares the plan once per run, then turns the stored phase into work until a phase ends the
  // loop. A resumed run passes through the same preparation, so nothing here may assume that the
  // deployment is at its beginning.
  if (Error err = ctx.Err()) return err;
  QB_CHECK(parts_.Guards->VerifyDeletionFence(ctx, start.InstanceID));
  Result<gameDeploymentPlan> resolved = resolveGameDeploymentPlan(ctx, parts_.Plan, start.OperationID, start);
  if (!resolved) return stepError("validate_deployment_plan", resolved.error());
  gameDeploymentPlan plan = std::move(*resolved);
  // The mod stage is bound for every starting phase, before the mod set is asked for. Later steps,
  // activation included, test plan.modStageParent to choose their path, so a run resumed at
  // activation needs it as much as a new one.
  if (parts_.Mods != nullptr) QB_CHECK(parts_.Mods->bindModGameStage(ctx, plan, start));
  const std::string& first = start.Phase;
  // Only phases that come before activation ask whether mods can be carried. A run resumed at
  // configuring, for instance, has its candidate already made, and asking again could refuse a
  // deployment that is past that decision.
  if (first == ph::kPhaseValidating || first == ph::kPhasePreparingRuntime || first == ph::kPhaseAcquiring ||
      first == ph::kPhaseVerifying || first == ph::kPhaseStopping) {
    // Mods of the game host's own channel are never carried; the mod
    // manager's committed set is, under its own proof.
    if (command.Type == CommandType::UpdateInstance) {
      QB_CHECK(checkLegacyModGameReplacement(ctx, *parts_.Journal, start.InstanceID));
    }
    if (parts_.Mods != nullptr) plan.modSet = QB_TRY(parts_.Mods->gameDeploymentMods(ctx, command, plan, nullptr));
  }
  if (command.Type == CommandType::UpdateInstance) {
    // The callback is kept in the plan it refers to, so the plan must stay in this stack frame:
    // moved or returned elsewhere, the reference would dangle. The command is copied. Activation
    // hands the callback to the activator as the check before the swap.
    plan.checkModSwitch = [this, &plan, command](const Context& c, const GameDeploymentRecord& r) -> Error {
      if (parts_.Mods == nullptr) return checkLegacyModGameReplacement(c, *parts_.Journal, r.InstanceID);
      return parts_.Mods->checkModSwitch(c, command, plan, r);
    };
  }
  if (command.Type == CommandType::Install) {
    const auto* payload = command.Payload ? std::get_if<ApplyConfigPayload>(&*command.Payload) : nullptr;
    // The payload of an INSTALL must name the same target that the plan resolved, at the same
    // desired revision. A payload of another kind, or one without a target, gives null here and is
    // refused the same way.
    if (payload == nullptr || !payload->InstallationTarget || *payload->InstallationTarget != plan.target ||
        plan.instance.Revision != command.DesiredRevision) {
      return deployment::ErrDeploymentTargetMismatch;
    }
  }
  // Each turn starts from the stored row and ends by storing the next phase, so a crash repeats at
  // most the phase that was under way. The work of a phase must therefore bear being done twice.
  for (;;) {
    deployment::LoadedGameDeployment loaded = {};
    Result<deployment::LoadedGameDeployment> read = deployment::LoadGameDeployment(*parts_.Journal, ctx,
                                                                                  start.OperationID);
    // A missing row and a failed read both stop the run as stale; for the failed read the cause
    // stays joined to the error.
    if (!read || !read->found) return read ? ErrGameDeploymentStale : Join(read.error(), ErrGameDeploymentStale);
    loaded = std::move(*read);
    const GameDeploymentRecord& record = loaded.record;
    if (Error err = ctx.Err()) return err;
    // Checked on every turn, not just at the start, because a deletion may begin during a long
    // download.
    QB_CHECK(parts_.Guards->VerifyDeletionFence(ctx, record.InstanceID));
    // The checkpoint is stored before the phase's work, so the shown stage is what is being done
    // and not what was last completed.
    if (Error err = reportDeploymentPhase(ctx, record, command)) return stepError("save_deployment_checkpoint", err);
    clock.progress();
    const std::string& phase = record.Phase;
    std::string next;
    // This phase has no work of its own: resolving the plan and the checks before the loop were
    // the validation.
    if (phase == ph::kPhaseValidating) {
      next = ph::kPhasePreparingRuntime;
    } else if (phase == ph::kPhasePreparingRuntime) {
      QB_CHECK(acquisitionFor(clock, command).prepareDeploymentRuntime(ctx, acquisitionPlan(plan)));
      if (needsSteamEnvironment(ctx, plan, command)) QB_CHECK(prepareSteamEnvironment(ctx, plan));
      next = ph::kPhaseAcquiring;
    } else if (phase == ph::kPhaseAcquiring) {
      QB_CHECK(resolveDeploymentDirectoriesAgain(ctx, plan, record));
      // Built after the directories were resolved again, because it copies the paths and the
      // staging directory out of the plan.
      deployment::DeploymentAcquisitionPlan acquiring = acquisitionPlan(plan);
      // Only SteamCMD combined with a bound mod stage needs special treatment, since a separate
      // tool account fills the stage. Other providers go straight to the acquisition with the plan
      // as built.
      if (!plan.modStageParent.empty() && plan.policy.ProviderConfig.Provider == "STEAMCMD") {
        if (parts_.Mods == nullptr) {
          return stepError("acquire_game_payload",
                           Errorf("%w: no mod management carries the mods", deployment::ErrModRootProtected));
        }
        GameDeploymentMods* mods = parts_.Mods;
        if (mods->hasCreateToolStage()) {
          // The platform makes the protected stage for the tool, and the
          // tool's release of it is sealed for the instance at once.
          acquiring.CreateToolStage = [mods, &plan, &record](const Context& c) {
            return mods->platform().CreateToolStage(c, record.InstanceID, plan.modStageParent, plan.modStageName);
          };
          // Both callbacks refer to the record of this turn of the loop, so they are valid only
          // while the acquisition call below is running.
          acquiring.SealToolStage = [mods, &plan, &record](const Context& c, const runtime::InstanceIdentity& tool) {
            return mods->sealModSteamToolStage(c, plan, record, tool);
          };
        } else {
          // SteamCMD fills a private stage that is moved into the protected
          // one afterwards.
          acquiring.ModStage = acquiring.StagingDir;
          acquiring.ModToolTemporary = plan.directories.Temporary;
          acquiring.ModToolOperation = record.OperationID;
          // Must stay after ModStage was taken from StagingDir. Swapped round, both would name the
          // private stage and the protected destination would be lost.
          acquiring.StagingDir = modSteamStage(plan, record.OperationID);
        }
      }
      // Cleared before each acquisition, which writes the flag through the pointer below.
      // ApplyLayoutACL reads it later to decide whether the quick permission path may be tried.
      plan.localInstallSealed = false;
      acquiring.LocalInstallSealed = &plan.localInstallSealed;
      Result<std::string> staged = acquisitionFor(clock, command).acquireDeploymentPayload(ctx, acquiring, record);
      if (!staged) return stepError("acquire_game_payload", staged.error());
      next = ph::kPhaseVerifying;
    } else if (phase == ph::kPhaseVerifying) {
      // Verification picks the next phase itself: stopping for a game that runs, activating for
      // one that does not.
      next = QB_TRY(verifyDeploymentPayload(ctx, clock, plan, record));
    } else if (phase == ph::kPhaseStopping) {
      // The runtime preparation that verification left out for a running game is made up here,
      // once the process is gone.
      QB_CHECK(stopDeploymentProcess(ctx, record, command));
      QB_CHECK(prepareDeploymentRuntime(ctx, plan, record));
      next = ph::kPhaseActivating;
    } else if (phase == ph::kPhaseActivating || phase == ph::kPhaseConfiguring ||
               phase == ph::kPhaseVerifyingInstall || phase == ph::kPhaseStarting ||
               phase == ph::kPhaseVerifyingHealth) {
      // The five phases share one call that ends the loop. Their further phase changes are stored
      // inside it, so the advance at the bottom must not be reached for them.
      return runDeploymentActivation(ctx, clock, plan, record, command);
    } else if (phase == ph::kPhaseSucceeded) {
      // Reached when an earlier run stored the phase but did not finish the command; only the
      // conclusion is left to do.
      return concludeGameDeploymentSuccess(ctx, record, command,
                                           record.RequiresStart ? ActualRunning : ActualStopped);
    } else {
      // Phases without a branch, such as failed or waiting for confirmation, stop the run instead
      // of being guessed at.
      return ErrGameDeploymentStale;
    }
    // The expected current phase is passed along with the next one, and the observer is told only
    // after the change is stored.
    QB_CHECK(deployment::AdvanceGameDeploymentPhase(*parts_.Journal, ctx, record.OperationID, phase, next));
    observe("phase", next);
  }
}

Error GameDeployments::resolveDeploymentDirectoriesAgain(const Context& ctx, gameDeploymentPlan& plan,
                                                          const GameDeploymentRecord& record) {
  if (!parts_.Plan.Layout) return Error::New("the deployment has no directory layout");
  InstanceDirectories fresh = QB_TRY(parts_.Plan.Layout(ctx, record.InstanceID));
  // The mod stage and the roots whose protection the carried mods rely on
  // were bound in the directories the plan was resolved with: a candidate
  // staged beside directories that moved since would be sealed for roots
  // it does not stand in.
  if (!plan.modStageParent.empty() && fresh != plan.directories) {
    return stepError("acquire_game_payload",
                     Errorf("%w: the instance's directories moved after the mod stage was bound",
                            deployment::ErrModRootProtected));
  }
  // Without a bound mod stage nothing depends on the old directories, so the fresh ones simply
  // replace them before the download.
  plan.directories = std::move(fresh);
  return {};
}

bool GameDeployments::remoteUbuntuInstall(const Context& ctx, const GameDeploymentRecord& record,
                                          const Command& command) {
  // Used only to choose the stage name that is shown. An identity that cannot be read counts as
  // not remote, which leaves the ordinary name in place and does not fail the deployment.
  if (command.Type != CommandType::Install || record.PlatformID != hostplatform::kPlatformUbuntuAMD64) return false;
  Result<NodeIdentity> identity = parts_.Identity(ctx);
  return identity && identity->Kind == "REMOTE";
}

bool GameDeployments::needsSteamEnvironment(const Context& ctx, const gameDeploymentPlan& plan,
                                            const Command& command) {
  if (command.Type != CommandType::Install) return false;
  Result<NodeIdentity> identity = parts_.Identity(ctx);
  return identity && steamcmd::needsSteamEnvironment("INSTALL", plan.release.PlatformID,
                                                     plan.policy.ProviderConfig.Provider, identity->Kind);
}

Error GameDeployments::prepareSteamEnvironment(const Context& ctx, const gameDeploymentPlan& plan) {
  // The phase record carries the deployment's SteamCMD tool diagnostics.
  Context tool = steamcmd::WithSteamToolDiagnostic(ctx, parts_.Logger, plan.bootstrap ? &*plan.bootstrap : nullptr);
  return steamcmd::prepareSteamEnvironment(tool, parts_.SteamEnvironment, parts_.Logger, *parts_.Clock);
}

Error GameDeployments::reportDeploymentPhase(const Context& ctx, const GameDeploymentRecord& record,
                                             const Command& command) {
  // Stores a checkpoint for the record's phase if that moves the command forward. It is called on
  // every turn and again around the start, so it must do no harm when repeated.
  auto [stage, progress] = deploymentPhaseStage(
      record.Phase, record.Phase == ph::kPhasePreparingRuntime && remoteUbuntuInstall(ctx, record, command));
  JournalRecord journaled = QB_TRY(Record(*parts_.Journal, ctx, record.OperationID));
  // A command with a result is finished and takes no more checkpoints.
  if (journaled.Result) return {};
  // Keeps progress from standing still or going back. The starting phase stores 95; verifying
  // health is also 95, so 95 >= 95 returns here and no second checkpoint is written.
  if (journaled.Checkpoint && journaled.Checkpoint->Progress >= progress) return {};
  // The checkpoint is marked irreversible from the moment the record says the new install is
  // activated. The previous checkpoint is passed on when the time is worked out, so the new time
  // takes it into account.
  Checkpoint checkpoint{
      .StageKey = stage,
      .Progress = progress,
      .Irreversible = record.Activated,
      .StateSHA256 = stateDigest(record.OperationID, record.Phase),
      .ReachedAt = deployment::deploymentProgressTime(journaled.Checkpoint, parts_.Clock->Now(), journaled.Command)};
  return SaveCheckpoint(*parts_.Journal, ctx, record.OperationID, checkpoint);
}

Error GameDeployments::advanceDeploymentPhase(const Context& ctx, std::string_view operation_id,
                                              std::string_view from, std::string_view to) {
  // Moves the stored phase in a way that can be repeated. If the row is at the old phase it is
  // moved, if it is already at the new one nothing happens, and any other phase is stale. A run
  // resumed at verifying health can thus ask again for the step from starting.
  deployment::LoadedGameDeployment loaded = QB_TRY(deployment::LoadGameDeployment(*parts_.Journal, ctx, operation_id));
  if (!loaded.found) return Errorf("%w: operation %s vanished", ErrGameDeploymentStale, operation_id);
  if (loaded.record.Phase == from) {
    QB_CHECK(deployment::AdvanceGameDeploymentPhase(*parts_.Journal, ctx, operation_id, from, to));
    observe("phase", to);
    return {};
  }
  if (loaded.record.Phase == to) return {};
  return Errorf("%w: phase %s is neither %s nor %s", ErrGameDeploymentStale, loaded.record.Phase, from, to);
}

deployment::DeploymentAcquisitionPlan GameDeployments::acquisitionPlan(const gameDeploymentPlan& plan) const {
  deployment::DeploymentAcquisitionPlan out;
  // These are mostly pointers into the plan, not copies, so the result must not outlive the plan
  // or be used after it is replaced.
  out.Resources = deployment::DeploymentResourceInputs{.Release = &plan.release,
                                           .Bootstrap = plan.bootstrap ? &*plan.bootstrap : nullptr,
                                           .BootstrapTool = plan.bootstrap ? &plan.bootstrapTool : nullptr,
                                           .Adapter = plan.loaded.get(),
                                           .Desired = &plan.instance,
                                           .Paths = plan.paths()};
  out.Policy = &plan.policy;
  out.StagingDir = stagingDir(plan);
  out.RequiredEntrypoints = plan.layout.RequiredEntrypoints;
  return out;
}

deployment::DeploymentAcquisition GameDeployments::acquisitionFor(deployment::deploymentClock& clock, const Command&) {
  // Starts from a copy of the composed parts and fills only the gaps, so whatever the assembly
  // supplied wins over the defaults below.
  deployment::DeploymentAcquisitionParts parts = parts_.Acquisition;
  parts.Clock = parts_.Clock;
  // Downloads and tools report through these callbacks, which keeps the clock from counting a long
  // but active acquisition as idle. They refer to the run's clock, so the acquisition must not
  // outlive it.
  parts.Progress = [&clock] { clock.progress(); };
  parts.SteamBootstrap = [&clock] { clock.steamBootstrap(); };
  if (!parts.Measure) {
    runtime::NativeAdapter* native = parts_.Native;
    parts.Measure = [native](const Context& c, const runtime::InstancePaths& p) { return native->MeasureCapacity(c, p); };
  }
  if (!parts.ResolveToolPackage) {
    GameDistributionFacts* facts = parts_.Plan.Facts;
    parts.ResolveToolPackage = [facts](const Context& c, std::string_view id) { return facts->ResolveToolPackage(c, id); };
  }
  // Sealer and identity preparation are replaced as a pair, so the identity that is sealed for
  // comes from the same native adapter as the sealer.
  if (parts.Sealer == nullptr && parts_.Native != nullptr) {
    runtime::NativeAdapter* native = parts_.Native;
    parts.Sealer = native->Roles().FreshInstallSealer;
    parts.PrepareIdentity = [native](const Context& c, std::string_view id) { return native->PrepareIdentity(c, id); };
  }
  if (!parts.StartHTTPProgress) {
    parts.StartHTTPProgress = [this](const Context& c, const GameDeploymentRecord& record,
                                     const distribution::GameReleaseV1& release) {
      return startHTTPDeploymentProgress(c, record, release);
    };
  }
  return deployment::DeploymentAcquisition(std::move(parts));
}

Result<std::unique_ptr<download::HTTPDeploymentProgress>> GameDeployments::startHTTPDeploymentProgress(
    const Context& ctx, const GameDeploymentRecord& record, const distribution::GameReleaseV1& release) {
  std::vector<download::HTTPArtifactSize> artifacts;
  // A release without an artifact list gives an empty list, and progress is still started.
  if (release.ProviderPayload.Artifacts) {
    for (const distribution::HTTPArtifact& a : *release.ProviderPayload.Artifacts) {
      artifacts.push_back({.artifact_id = a.ArtifactID, .size_bytes = a.SizeBytes});
    }
  }
  download::HTTPDeploymentProgressOptions options{.journal = parts_.Journal,
                                                  .store = parts_.Downloads,
                                                  .logger = parts_.Logger,
                                                  .clock = parts_.Clock,
                                                  .progress_time = deployment::deploymentProgressTime};
  return download::HTTPDeploymentProgress::Start(
      ctx, std::move(options), {.operation_id = record.OperationID, .activated = record.Activated},
      release.ProviderPayload.PayloadType, artifacts);
}

Result<std::string> GameDeployments::verifyDeploymentPayload(const Context& ctx, deployment::deploymentClock& clock,
                                                             const gameDeploymentPlan& plan,
                                                             const GameDeploymentRecord& record) {
  const std::string staging = stagingDir(plan);
  if (parts_.Mods != nullptr) {
    // The mod files go into the stage before the proof is computed, so the tree that is proven is
    // the one with the mods in place. Adding them afterwards would change content that is already
    // recorded.
    if (Error err = parts_.Mods->stageGameDeploymentMods(ctx, plan, record)) {
      return Fail(stepError("preserve_mod_files", err));
    }
  } else if (plan.modSet) {
    // A plan that has mods but no manager to carry them is refused, as going on would quietly drop
    // the mods.
    return Fail(stepError("preserve_mod_files", deployment::modCapabilityUnavailable()));
  }
  std::unique_ptr<deployment::deploymentLocalProgress> local = startLocalProgress(ctx, clock, "VERIFYING", record);
  local->step("COMPUTE_CONTENT_PROOF", false);
  // A failing start value that one of the two branches always replaces.
  Result<deployment::contentProof> proof = Fail(ErrGameDeploymentIdentityMismatch);
  // Steam payloads get the hybrid proof, which also takes the app ID and required entrypoints;
  // others are proven by their full content with several workers. Both read the tree beneath the
  // held storage root.
  if (std::optional<distribution::SteamcmdProviderConfig> steam = plan.policy.ProviderConfig.Steam()) {
    local->setProofMode(deployment::kProofModeSteamHybrid);
    Result<fs::Dir> held = heldDeploymentTree(ctx, record.InstanceID, staging);
    proof = held ? deployment::steamStagingContentProof(ctx, *held, staging, plan.release.UpstreamIdentity.AppID,
                                                        plan.layout.RequiredEntrypoints, local.get())
                 : Result<deployment::contentProof>(Fail(held.error()));
  } else {
    local->setProofMode(deployment::kProofModeFullContent);
    Result<fs::Dir> held = heldDeploymentTree(ctx, record.InstanceID, staging);
    proof = held ? deployment::stagingContentProofWorkers(ctx, *held, staging, deployment::kContentProofWorkers,
                                                          local.get())
                 : Result<deployment::contentProof>(Fail(held.error()));
  }
  if (!proof) {
    local->close(proof.error());
    return Fail(stepError("verify_game_payload", proof.error()));
  }
  local->step("COMPUTE_CONTENT_PROOF", true);
  local->close({});
  // The first pass stores the proof and a repeated pass compares with it. If a run stopped after
  // storing it and is resumed in this phase, the stage is hashed again and must give the same
  // value.
  if (record.ContentProofSHA256.empty()) {
    QB_CHECK(deployment::SetGameDeploymentContentProof(*parts_.Journal, ctx, record.OperationID, proof->proof));
  } else if (record.ContentProofSHA256 != proof->proof) {
    // The staged tree changed after it was proven: never activate it.
    return Fail(stepError("verify_game_payload",
                          Errorf("%w: staged content differs from its recorded proof", ErrGameDeploymentIdentityMismatch)));
  }
  // The budget is worked out from the bytes the proof has just counted, and is registered before
  // the runtime is prepared.
  runtime::ResourcePolicy budget =
      QB_TRY(deployment::resourcePolicyForPayload(acquisitionPlan(plan).Resources, staging, proof->bytes));
  parts_.Guards->registerBudget(record.InstanceID, budget);
  const bool running = QB_TRY(parts_.ProcessRunning(ctx, record.InstanceID));
  // The recorded state counts as well as the live one. If an earlier run noted RUNNING and the
  // game has ended since, the deployment still goes through stopping, where stopDeploymentProcess
  // finds no process and returns at once.
  if (running || record.StopState == "RUNNING") {
    // The supervisor prepares no instance whose process it has recorded:
    // a running game's runtime is prepared once the game has stopped.
    QB_CHECK(deployment::SetGameDeploymentStopState(*parts_.Journal, ctx, record.OperationID, "RUNNING"));
    return std::string(ph::kPhaseStopping);
  }
  // The runtime is prepared before STOPPED is stored and activation is chosen. If it fails, the
  // phase is still verifying and a resumed run does this part again.
  QB_CHECK(prepareDeploymentRuntime(ctx, plan, record));
  QB_CHECK(deployment::SetGameDeploymentStopState(*parts_.Journal, ctx, record.OperationID, "STOPPED"));
  return std::string(ph::kPhaseActivating);
}

// The instance's account, resource group and ports exist before the new
// install is switched in.
Error GameDeployments::prepareDeploymentRuntime(const Context& ctx, const gameDeploymentPlan& plan,
                                                const GameDeploymentRecord& record) {
  runtime::PrepareRequest prepare = instancePrepareRequest(record.InstanceID, plan.paths(), plan.instance.ResourcePolicy,
                                                           plan.base, plan.requirements, true);
  // Only success matters here; the prepared instance itself is not kept.
  if (Result<runtime::PreparedInstance> prepared = parts_.Supervisor->Prepare(ctx, prepare); !prepared) {
    return stepError("prepare_instance_runtime", prepared.error());
  }
  return {};
}

Error GameDeployments::stopDeploymentProcess(const Context& ctx, const GameDeploymentRecord& record,
                                             const Command& command) {
  const bool running = QB_TRY(parts_.ProcessRunning(ctx, record.InstanceID));
  // With no process left there is nothing to stop, which also makes a repeated stopping phase
  // harmless.
  if (!running) return {};
  return parts_.GracefulStop(ctx, command);
}

// ---- activation and conclusion

Error GameDeployments::runDeploymentActivation(const Context& ctx, deployment::deploymentClock& clock,
                                               const gameDeploymentPlan& plan, const GameDeploymentRecord& record,
                                               const Command& command) {
  // A run resumed at starting or verifying health already has the new install in place. Activating
  // again would swap beneath a game that may be running.
  if (record.Phase != ph::kPhaseStarting && record.Phase != ph::kPhaseVerifyingHealth) {
    std::unique_ptr<deployment::deploymentLocalProgress> local = startLocalProgress(ctx, clock, "ACTIVATING", record);
    Result<deployment::GameActivationOutcome> outcome = activateGameDeployment(ctx, clock, plan, record, *local);
    // The progress is closed with the outcome before the error return, so its reporting ends on
    // both paths.
    local->close(outcome ? Error() : outcome.error());
    if (!outcome) return stepError("activate_game_payload", outcome.error());
  }
  // Taken from the stored record, so a resumed run keeps the choice made when the command was
  // accepted.
  if (record.RequiresStart) {
    QB_CHECK(concludeGameDeploymentWithStart(ctx, clock, plan, record, command));
  } else {
    QB_CHECK(concludeGameDeploymentSuccess(ctx, record, command, ActualStopped));
  }
  // The old install moved aside is no longer needed once the success is
  // committed, whether or not the game was started again; a failure to
  // remove it leaves it for the next deployment's clean-up and changes
  // nothing of the result.
  (void)parts_.Activator->ClearStagedOldInstall(Background(), record.OperationID);
  return {};
}

Result<fs::Dir> GameDeployments::heldDeploymentTree(const Context& ctx, std::string_view instance_id,
                                                   const std::string& path) const {
  // The root is optional in the composition, and without it the tree is not opened by plain path
  // instead: the call fails.
  if (!parts_.Acquisition.StorageRoot) {
    return Fail(Errorf("%w: the held root of the instance's storage is not composed", ErrGameDeploymentGuards));
  }
  const fs::Dir root = QB_TRY(parts_.Acquisition.StorageRoot(ctx, instance_id));
  // The tree is opened beneath the held root, so the walk and the proof start from a directory
  // handle and not from a path resolved afresh.
  return deployment::openDeploymentTree(root, path);
}

InstanceRootOpener GameDeployments::instanceRootOpener(const gameDeploymentPlan& plan) const {
  // The instance ID is copied, so the opener stays valid after the plan is gone, though not after
  // this object.
  return [this, id = plan.instance.InstanceID](const Context& ctx) { return parts_.InstanceRoot(ctx, id); };
}

Error GameDeployments::renderDeploymentInstallConfig(const Context& ctx, deployment::deploymentClock& clock,
                                                     const gameDeploymentPlan& plan) {
  clock.step("RENDER_INSTALL_CONFIG", false);
  // Stops at the first action that fails, leaving the step open in the clock. Each error is joined
  // with ErrConfigRenderFailed, so callers can recognise a render failure whatever its cause.
  for (const adapter::ConfigRenderAction& action : plan.renders) {
    Result<ConfigRenderRuntime> render = NewConfigRenderRuntime(plan.paths(), instanceRootOpener(plan));
    if (!render) return Join(ErrConfigRenderFailed, render.error());
    if (Error err = render->RenderConfig(ctx, action)) return Join(ErrConfigRenderFailed, err);
  }
  clock.step("RENDER_INSTALL_CONFIG", true);
  return {};
}

std::unique_ptr<deployment::deploymentLocalProgress> GameDeployments::startLocalProgress(
    const Context& ctx, deployment::deploymentClock& clock, std::string stage, const GameDeploymentRecord& record) {
  deployment::deploymentLocalProgressOptions options{.journal = parts_.Journal, .logger = parts_.Logger, .clock = parts_.Clock};
  return deployment::deploymentLocalProgress::Start(ctx, std::move(options), &clock, std::move(stage), record);
}

Result<deployment::GameActivationOutcome> GameDeployments::activateGameDeployment(
    const Context& ctx, deployment::deploymentClock& clock, const gameDeploymentPlan& plan,
    const GameDeploymentRecord& record, deployment::deploymentLocalProgress& local) {
  // Prepares the account, describes the swap to the activator, asks what an earlier attempt left
  // behind and swaps only if that is still needed. The recovery question must come before the
  // swap, or a resumed run would replace an install that is already in.
  local.step("PREPARE_DEPLOYMENT_IDENTITY", false);
  runtime::InstanceIdentity identity = QB_TRY(parts_.Native->PrepareIdentity(ctx, record.InstanceID));
  // The account is about to receive access to the install, so it must belong to this instance, be
  // fully identified and hold no privileges.
  if (identity.InstanceID != record.InstanceID || identity.Name.empty() || identity.OpaqueID.empty() ||
      identity.Privileged) {
    return Fail(Errorf("%w: deployment identity is unsafe", ErrGameDeploymentGuards));
  }
  local.step("PREPARE_DEPLOYMENT_IDENTITY", true);
  runtime::LayoutAccessControl* access = parts_.Native->LayoutAccess();
  if (access == nullptr) return Fail(Errorf("%w: layout access control is unavailable", ErrGameDeploymentGuards));

  deployment::GameSwapPlan swap;
  swap.OperationID = record.OperationID;
  swap.InstanceID = record.InstanceID;
  swap.ReleaseID = record.ReleaseID;
  swap.StagingDir = stagingDir(plan);
  swap.InstallDir = plan.directories.Install;
  swap.OldStageDir = oldStageDir(plan);
  swap.Layout = plan.layout;
  swap.SourceRevision = record.SourceRevision;
  swap.UpstreamVersion = plan.release.UpstreamVersion;
  swap.UpstreamBuildIdentity = upstreamBuildIdentity(plan.release);
  swap.AdapterRevision = plan.instance.AdapterRevision;
  swap.RuntimePackageIDs = runtimePackageReferenceIDs(plan);
  // This callback and the next refer to locals of this function, which is sound because the
  // activator is called before the function returns.
  swap.ApplyLayoutACL = [&, access](const Context& c) -> Error {
    runtime::LayoutPermissions permissions{.InstallDir = plan.directories.Install,
                                           .MutableRoots = plan.layout.MutableRoots};
    // A sealed fresh install already carries its access on every entry:
    // only the mutable roots are opened. Anything else walks the install.
    bool applied = false;
    runtime::LocalInheritedLayoutFastPath* fast = parts_.Native->Roles().InheritedLayout;
    // The quick path needs a stage sealed by this run, no bound mod stage and a platform that
    // offers it. It may still answer false, in which case the full walk below does the work.
    if (plan.localInstallSealed && plan.modStageParent.empty() && fast != nullptr) {
      applied = QB_TRY(fast->ApplySealedLocalInstallPermissions(local.platformContext(c), identity, permissions));
    }
    if (applied) {
      local.setACLMode("INHERITED_FAST_PATH");
    } else {
      local.setACLMode("FULL_TREE_WALK");
      QB_CHECK(access->ApplyLayoutPermissions(local.platformContext(c), identity, permissions));
    }
    // The protection follows the carried mods into the new install.
    if (parts_.Mods != nullptr) return parts_.Mods->rebindModGameDeployment(c, plan, record, identity);
    return {};
  };
  swap.ProjectConfig = [&, access](const Context& c) -> Error {
    // With a mod stage the install config is rendered here, within the swap; without one it is
    // rendered before recovery is decided. The two conditions are opposites, so one activation
    // does not use both places.
    if (!plan.modStageParent.empty()) QB_CHECK(renderDeploymentInstallConfig(c, clock, plan));
    ConfigProjectionRuntime projection = QB_TRY(NewConfigProjectionRuntime(plan.paths(), instanceRootOpener(plan)));
    return projection.Project(c, plan.loaded->verifiedManifest().ConfigRenderProfiles, access,
                              plan.installationLayout, identity);
  };
  // Set for updates by advanceGameDeployment. When it is empty the activator gets no check before
  // the swap.
  if (plan.checkModSwitch) swap.BeforeSwap = plan.checkModSwitch;
  swap.RestoreBeforeRetry = !plan.modStageParent.empty();
  swap.OnStep = [this, &local](std::string_view step, bool completed) {
    local.step(step, completed);
    // The local progress sees a step begin and end, while the observer hears only of completed
    // steps.
    if (completed) observe("step", step);
  };

  if (plan.modStageParent.empty()) QB_CHECK(renderDeploymentInstallConfig(ctx, clock, plan));
  local.step("DECIDE_RECOVERY", false);
  // Three ways lead on from here. A swap that was resumed, or whose receipt was replayed, needs
  // nothing more; a retry goes on to measure and activate; any other decision stops with repair
  // required and leaves the files alone.
  deployment::GameRecoveryDecision decision = QB_TRY(parts_.Activator->RecoverGameDeployment(ctx, swap));
  local.step("DECIDE_RECOVERY", true);
  if (decision.Action == deployment::kRecoveryResumed || decision.Action == deployment::kRecoveryReceiptReplayed) {
    return deployment::GameActivationOutcome{};
  }
  if (decision.Action != deployment::kRecoveryRetrySwap) return Fail(ErrGameDeploymentRepairRequired);
  local.step("MEASURE_STAGING_SIZE", false);
  const fs::Dir staged = QB_TRY(heldDeploymentTree(ctx, record.InstanceID, swap.StagingDir));
  // The stage is measured again although verification did so, because a run resumed at activation
  // never passed through verification and has no budget registered yet.
  const std::int64_t bytes = QB_TRY(deployment::walkDeploymentTree(ctx, staged, swap.StagingDir, {}, &local));
  runtime::ResourcePolicy budget =
      QB_TRY(deployment::resourcePolicyForPayload(acquisitionPlan(plan).Resources, swap.StagingDir, bytes));
  parts_.Guards->registerBudget(record.InstanceID, budget);
  local.step("MEASURE_STAGING_SIZE", true);
  return parts_.Activator->Activate(ctx, swap);
}

Error GameDeployments::concludeGameDeploymentWithStart(const Context& ctx, deployment::deploymentClock& clock,
                                                       const gameDeploymentPlan& plan,
                                                       const GameDeploymentRecord& start, const Command& command) {
  // Activation has moved the phase since the caller read its record, for example from activating
  // to verifying the install, so the row is read again before anything is decided.
  Result<deployment::LoadedGameDeployment> read = deployment::LoadGameDeployment(*parts_.Journal, ctx,
                                                                                start.OperationID);
  if (!read || !read->found) return read ? ErrGameDeploymentStale : Join(read.error(), ErrGameDeploymentStale);
  GameDeploymentRecord record = read->record;
  // The fresh row must still ask for a start and belong to this command and instance; otherwise
  // the wrong game could be started.
  if (!record.RequiresStart || record.OperationID != command.ID || record.InstanceID != command.TargetID) {
    return deployment::ErrDeploymentRecordDrift;
  }
  if (record.Phase == ph::kPhaseVerifyingInstall) {
    QB_CHECK(advanceDeploymentPhase(ctx, record.OperationID, ph::kPhaseVerifyingInstall, ph::kPhaseStarting));
    // advanceDeploymentPhase changes only the stored row. The local copy is set by hand because
    // the report and the start call below read the phase from it.
    record.Phase = ph::kPhaseStarting;
  } else if (record.Phase != ph::kPhaseStarting && record.Phase != ph::kPhaseVerifyingHealth) {
    return ErrGameDeploymentStale;
  }
  if (Error err = reportDeploymentPhase(ctx, record, command)) return stepError("save_deployment_checkpoint", err);
  // Permission and release are checked here, after the swap and right before the process starts,
  // since either may have been withdrawn during a long download.
  if (Error err = parts_.Guards->VerifyPermissionEpoch(ctx, record.OperationID, record.InstanceID)) {
    return stepError("authorize_deployment_start", err);
  }
  if (Error err = parts_.Guards->VerifyReleaseAuthorized(ctx, record.InstanceID, record.ReleaseID)) {
    return stepError("authorize_deployment_start", err);
  }
  if (!parts_.ResolveStart || !parts_.LaunchStart) {
    return stepError("resolve_deployment_start",
                     Errorf("%w: the deployment start is not composed", lifecycle::ErrActionComposition));
  }
  Result<StartInputs> in = parts_.ResolveStart(ctx, record.InstanceID, record.OperationID);
  if (!in) return stepError("resolve_deployment_start", in.error());
  clock.progress();
  clock.step("START_DEPLOYED_PROCESS", false);
  // The phase goes along so that the call can tell a first start from one to be resumed: a run
  // taken up at verifying health may find the process already started.
  if (Error err = StartOrResumeDeploymentProcess(
          ctx, *parts_.Journal, *parts_.Supervisor, record.Phase, record.InstanceID, plan.paths(),
          instanceRootOpener(plan), *in, *parts_.Clock,
          [&](StartInputs& inputs) { return parts_.LaunchStart(ctx, record.InstanceID, inputs); })) {
    return stepError("start_game_process", err);
  }
  clock.step("START_DEPLOYED_PROCESS", true);
  // On a resumed run the row may already be at verifying health, which the helper accepts without
  // writing.
  QB_CHECK(advanceDeploymentPhase(ctx, record.OperationID, ph::kPhaseStarting, ph::kPhaseVerifyingHealth));
  record.Phase = ph::kPhaseVerifyingHealth;
  if (Error err = reportDeploymentPhase(ctx, record, command)) return stepError("save_deployment_checkpoint", err);
  return concludeGameDeploymentSuccess(ctx, record, command, ActualRunning);
}

// Builds the success result and completes the command together with the instance's new actual
// state. The driver, the branch for an already succeeded phase and the command entry all come
// here, so it can run more than once for one operation.
Error GameDeployments::concludeGameDeploymentSuccess(const Context& ctx, const GameDeploymentRecord& record,
                                                     const Command& command, ActualProcessState state) {
  (void)record;
  // The next snapshot is built in the transaction that stores it: the run
  // thread holds no host lock, and a snapshot read before a command for
  // another instance completed would be refused as stale once stored after
  // it. The completion gives the result its actual revision.
  CommandResult result = successfulResult(*parts_.Clock, command, command.ExpectedActualRevision);
  // Normalised before the completion, so the stored result already has its final form.
  result = QB_TRY(deployment::normalizeDeploymentResult(*parts_.Journal, ctx, command, std::move(result)));
  return CompleteGameDeployment(
      *parts_.Journal, ctx, command.ID, result,
      [&](const CurrentSnapshotPair& snapshots) -> Result<std::optional<ActualSnapshot>> {
        // Worked out from the snapshots that the completion hands in, with the process state
        // chosen by the caller: running after a verified start, stopped when no start was asked
        // for.
        return QB_TRY(nextDeploymentActualFrom(snapshots, command, state));
      });
}

}  // namespace qb::gamehost::execution::deploy
