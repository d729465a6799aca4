// A native start session: one application through one game run. Every
// state change is recorded as the application's next event, and every
// frozen step moves in the journal in lockstep with the install, so that a
// failure at any point leaves a record the recovery can finish from.
#include "modmanager/domain/errors.h"
#include "modmanager/executor/native/internal.h"

namespace qb::modmanager::executor::native {

namespace {

constexpr std::int64_t kStepPage = 1000;

// A run generation from 1 to 2^63-1.
bool validRun(const domain::Decimal& run) {
  Result<std::uint64_t> v = run.Uint64();
  return v && *v != 0;
}

}  // namespace

// The runtime may be null. Such a session can still record events, but Verify and AfterStop refuse
// to work, and Abort cannot put changed files back.
Session::Session(Coordinator& owner, modwire::NativeApplicationBinding binding, std::optional<Time> deadline,
                 std::unique_ptr<Runtime> runtime, bool may_have_changed)
    : owner_(owner),
      binding_(std::move(binding)),
      deadline_(deadline),
      runtime_(std::move(runtime)),
      mayHaveChanged_(may_have_changed) {}

// Used by BindProcess and Verify only. Abort and AfterStop run on the caller's context, so an
// expired session deadline does not cut a restore or a closing check short.
std::pair<Context, CancelFunc> Session::bounded(const Context& ctx) const {
  if (deadline_) return WithDeadline(ctx, *deadline_, owner_.clock());
  return {ctx, CancelFunc()};
}

Error Session::record(const Context& ctx, EventInput input) {
  return RecordEvent(ctx, owner_.Journal(), binding_, input, owner_.Now());
}

// Returns an error even when the event was recorded, so callers can hand the result straight on. A
// failure to record is joined to the cause instead of replacing it.
Error Session::recoveryNeeded(const Context& ctx, const Error& cause) {
  const Error recorded = record(ctx, EventInput{std::string(domain::NativeRecoveryNeeded)});
  return Join(domain::CodeRecoveryRequired.AsError(), cause, recorded);
}

// Reads the whole list before the first visit, so steps that a visit marks cannot disturb the
// paging, and the reversal spans pages. With 2500 steps the pages hold 1000, 1000 and 500, and a
// reverse walk starts at the last of the 500. The first failing visit ends the walk.
Error Session::eachStep(const Context& ctx, bool reverse,
                        const std::function<Error(const journal::NativeStep&)>& visit) {
  std::vector<journal::NativeStep> steps;
  for (std::int64_t after = 0;;) {
    std::vector<journal::NativeStep> page = QB_TRY(owner_.Journal().NativeSteps(ctx, binding_, after, kStepPage));
    const bool last = static_cast<std::int64_t>(page.size()) < kStepPage;
    // The cursor is the last ordinal read, which relies on pages in ascending ordinal order. An
    // empty page leaves it as it was.
    if (!page.empty()) after = page.back().Ordinal;
    for (journal::NativeStep& s : page) steps.push_back(std::move(s));
    if (last) break;
  }
  if (reverse) std::reverse(steps.begin(), steps.end());
  for (const journal::NativeStep& s : steps) QB_CHECK(visit(s));
  return {};
}

// The runtime binds first and the event follows, so the journal does not name a run generation the
// runtime refused.
Error Session::BindProcess(const Context& ctx, const domain::Decimal& run_generation) {
  sync::MutexLock lock(mu_);
  auto [work, cancel] = bounded(ctx);
  // The body is a lambda so that its early returns still lead to the cancel call below.
  const Error err = [&]() REQUIRES(mu_) -> Error {
    if (!validRun(run_generation)) return domain::CodeInvalidInput.AsError();
    if (!runtime_) return domain::CodeCapabilityUnavailable.AsError();
    QB_CHECK(runtime_->BindProcess(work, run_generation));
    return record(work, EventInput{std::string(domain::NativeProcessBound), run_generation});
  }();
  cancel();
  return err;
}

// Turns an application that is APPLYING with a bound run into a verified one. The checks come
// before the first journal write, so a bad observation leaves the steps as they were.
Result<ports::NativeCompletion> Session::Verify(const Context& ctx) {
  sync::MutexLock lock(mu_);
  auto [work, cancel] = bounded(ctx);
  Result<ports::NativeCompletion> out = [&]() REQUIRES(mu_) -> Result<ports::NativeCompletion> {
    const journal::NativeApplication app = QB_TRY(owner_.Journal().GetNativeApplication(work, binding_));
    if (app.Status.State != "APPLYING" || !app.Status.RunGeneration || !runtime_) {
      return Fail(domain::CodeOperationConflict.AsError());
    }
    const domain::Decimal& run = *app.Status.RunGeneration;
    const Observation seen = QB_TRY(runtime_->Observe(work, run));
    // An observation may come back after the deadline has passed; it must not count as a success
    // then.
    QB_CHECK(work.Err());
    // The generation is compared as well, since a healthy report about another run proves nothing
    // about this one.
    if (seen.RunGeneration != run || !seen.Healthy || !seen.IdentityVerified || !seen.RuntimeVerified) {
      return Fail(domain::CodeFileConflict.AsError());
    }
    QB_CHECK(palworld::CheckDeployment(seen.Active, seen.Preserved, seen.Retired, seen.Outputs));
    if (Error err = checkObservation(app, seen)) return Fail(Join(domain::CodeFileConflict.AsError(), err));
    // Steps already APPLIED are accepted, so a Verify that failed halfway through the marking can
    // be repeated. Other states mean the step was undone or never begun, and the run cannot be
    // verified.
    QB_CHECK(eachStep(work, false, [&](const journal::NativeStep& s) -> Error {
      if (s.State != "INTENT" && s.State != "APPLIED") return domain::CodeRecoveryRequired.AsError();
      return owner_.Journal().MarkNativeStepApplied(work, binding_, s.Ordinal);
    }));
    // Comes after the step marks, so the event is not written while a step is still unmarked. Its
    // inventory is what afterStop later looks up and compares the stopped install with.
    QB_CHECK(record(work, EventInput{std::string(domain::NativeApplyVerified), std::nullopt, seen.Inventory,
                                     seen.Packages}));
    // A control server out of reach is no failure of the run: the event
    // waits in the outbox for the replay.
    const bool pending = owner_.Synchronize(work, binding_).first;
    return ports::NativeCompletion{binding_.ApplicationID, pending};
  }();
  cancel();
  return out;
}

Error Session::Abort(const Context& ctx) {
  sync::MutexLock lock(mu_);
  return abort(ctx);
}

// Ends a start that did not reach APPLIED, either by restoring the files or by recording that
// nothing changed. The caller holds the lock.
Error Session::abort(const Context& ctx) {
  const journal::NativeApplication app = QB_TRY(owner_.Journal().GetNativeApplication(ctx, binding_));
  // Makes a second abort a no-op. An APPLIED run is left alone because AfterStop closes it.
  if (app.Stopped || app.Status.State == "APPLIED") return {};
  // A recorded run generation counts as a change even if the session was not told of one, as the
  // game may have run.
  const bool changed = mayHaveChanged_ || app.Status.RunGeneration.has_value();
  // The game must be down before files are put back under it.
  if (runtime_) {
    if (Error err = runtime_->StopAndConfirm(ctx)) return recoveryNeeded(ctx, err);
  } else if (changed) {
    // Nothing can be put back without the platform.
    return recoveryNeeded(ctx, domain::CodeRecoveryRequired.AsError());
  }
  // With no event so far, the start intent goes in first, so the closing event has a start to
  // refer to.
  if (app.EventSeq == 0) QB_CHECK(record(ctx, EventInput{std::string(domain::NativeStartIntent)}));
  if (changed) return restore(ctx);
  return record(ctx, EventInput{std::string(domain::NativeAbortUnchanged)});
}

// Needs a runtime, which abort guarantees by turning away a changed application without one. Steps
// are marked only after the restored files match the journal, and a failure anywhere becomes a
// recovery event.
Error Session::restore(const Context& ctx) {
  const Error err = [&]() REQUIRES(mu_) -> Error {
    const journal::NativeInventory restored = QB_TRY(runtime_->Restore(ctx));
    QB_CHECK(checkRestoredInventory(ctx, owner_.Journal(), binding_, restored));
    // Undone in reverse, last step first. Steps in other states are skipped, so a restore that
    // broke off during the marking can be run again.
    QB_CHECK(eachStep(ctx, true, [&](const journal::NativeStep& s) -> Error {
      if (s.State != "INTENT" && s.State != "APPLIED") return {};
      return owner_.Journal().MarkNativeStepRestored(ctx, binding_, s.Ordinal);
    }));
    // Confirmed once more, because a game started during the restore could have altered the files
    // just checked.
    QB_CHECK(runtime_->ConfirmStopped(ctx));
    return record(ctx, EventInput{std::string(domain::NativeRestoreCompleted), std::nullopt, restored});
  }();
  return err ? recoveryNeeded(ctx, err) : Error();
}

Error Session::AfterStop(const Context& ctx) {
  sync::MutexLock lock(mu_);
  return afterStop(ctx);
}

// Closes an APPLIED run once its game is down. Failures from the first stop check on are recorded
// as recovery events; the precondition failures before it only return an error.
Error Session::afterStop(const Context& ctx) {
  const journal::NativeApplication app = QB_TRY(owner_.Journal().GetNativeApplication(ctx, binding_));
  if (app.Stopped) return {};
  if (app.Status.State != "APPLIED" || !runtime_) return domain::CodeRecoveryRequired.AsError();
  if (Error err = runtime_->ConfirmStopped(ctx)) return recoveryNeeded(ctx, err);
  // Revoked before the inspection, so that the inspection sees the install as it will be left.
  if (Error err = runtime_->RevokeAfterStop(ctx)) return recoveryNeeded(ctx, err);
  Result<Observation> seen = runtime_->InspectAfterStop(ctx);
  if (!seen) return recoveryNeeded(ctx, seen.error());
  if (Error err = checkObservation(app, *seen)) return recoveryNeeded(ctx, Join(domain::CodeFileConflict.AsError(), err));
  if (Error err = palworld::CheckDeployment(seen->Active, seen->Preserved, seen->Retired, seen->Outputs)) {
    return recoveryNeeded(ctx, err);
  }
  Result<journal::NativeInventory> applied = appliedInventory(ctx, owner_.Journal(), app);
  if (!applied) return recoveryNeeded(ctx, Join(domain::CodeFileConflict.AsError(), applied.error()));
  if (Error err = checkStoppedInventory(*applied, seen->Inventory)) {
    return recoveryNeeded(ctx, Join(domain::CodeFileConflict.AsError(), err));
  }
  // A game started since the first confirmation would make the inspection above out of date.
  if (Error err = runtime_->ConfirmStopped(ctx)) return recoveryNeeded(ctx, err);
  auto written = [](const journal::NativeInventory& inv) {
    const auto& files = inv.Files.value_or(std::vector<journal::NativeOutput>{});
    return std::any_of(files.begin(), files.end(), GameWritten);
  };
  EventInput stop{std::string(domain::NativeStopObserved)};
  // The inventory is attached if either side has a game-written file. Checking the applied side
  // too covers a file the game deleted: it is missing from the stopped inventory, yet the change
  // has to be recorded.
  if (written(*applied) || written(seen->Inventory)) stop.Inventory = seen->Inventory;
  return record(ctx, stop);
}

}  // namespace qb::modmanager::executor::native
