// Rollback and restore: once a commit has started writing, a failure puts
// every touched file back from its before-image, highest step first, proves
// the whole before-manifest is back, and records the rolled-back outcome;
// when any of that cannot be done the operation is parked in
// RECOVERY_REQUIRED, its before-images kept, until a signed resume.
#include <algorithm>
#include <set>

#include "base/sqlite/sqlite.h"
#include "modmanager/executor/commit/commit.h"
#include "modmanager/executor/flush_batches.h"
#include "modmanager/executor/streams.h"
#include "modmanager/journalrecords/errors.h"
#include "modmanager/telemetry/telemetry.h"

namespace qb::modmanager::commit {

namespace {

// Restorations staged ahead of the one being renamed.
constexpr std::size_t kRestoresStagedAhead = 2 * executor::kFlushBatch;

Error conflict() { return domain::CodeFileConflict.AsError(); }

Decimal decimal(std::uint64_t v) { return *domain::NewDecimal(v); }

// Takes the sequence number after the last one the operation holds, so 7 becomes 8. An operation
// that was just recorded must be updated before the next event is built from it.
modwire::Event eventOf(const journal::Operation& op) {
  modwire::Event e;
  e.Binding = op.Binding;
  e.EventSeq = op.EventSeq + 1;
  e.Generation = op.Generation;
  return e;
}

}  // namespace

// Absence has two spellings: no wanted digest, and an empty live digest. They match each other, so
// a file that should not exist and does not exist counts as the same.
bool sameDigest(const std::optional<Digest>& want, const Digest& live) {
  return want ? *want == live : live.empty();
}

ManagedPath backupTarget(const journal::StepSpec& step) {
  return ManagedPath{ports::RootModJournal, step.Backup.value_or(domain::RelativePath())};
}

// Used for both kinds of rollback. Without a claim it follows a failed commit; with one it records
// the new attempt of a signed resume, whose binding replaces the operation's own.
Result<journal::Operation> Executor::beginRollback(const Context& ctx, const journal::Operation& op,
                                                   const modwire::Binding& binding,
                                                   const std::optional<journal::RecoveryClaim>& claim) const {
  domain::RollbackCause cause = op.Status.RollbackCause.value_or(domain::RollbackCause("FAILURE"));
  // Each start of a rollback raises the revision, from none to 1 and from 1 to 2, so a resume
  // command naming the earlier revision no longer fits.
  const std::uint64_t revision = op.RecoveryRevision.value_or(0) + 1;
  journal::ReceiptBody body;
  body.Event = eventOf(op);
  body.Event.Binding = binding;
  body.Event.Status.State = "ROLLING_BACK";
  body.Event.Status.RollbackCause = cause;
  body.Event.Stage = "ROLLING_BACK";
  body.Event.Consistency = "RECOVERY_REQUIRED";
  body.Event.RecoveryRevision = revision;

  Result<journal::Receipt> stored =
      claim ? Journal.RecordRecoveryAttempt(ctx, body, *claim) : Journal.Record(ctx, body);
  // The journal refuses the record while a cancel is waiting, so it is recorded a second time with
  // the cause changed. A resume keeps the cause it was authorised for and does not take this path.
  if (!claim && !stored && Is(stored.error(), journal::ErrCancelRequested)) {
    // A cancel that arrived while writing makes the rollback its answer.
    body.Event.Status.RollbackCause = domain::RollbackCause("CANCELLATION");
    stored = Journal.Record(ctx, body);
  }
  if (!stored) return Fail(stored.error());
  // The copy takes over binding, sequence, status and revision from the stored receipt, so that
  // the next event built from it continues the journal's sequence.
  journal::Operation next = op;
  next.Binding = stored->Body.Event.Binding;
  next.EventSeq = stored->Body.Event.EventSeq;
  next.Status = stored->Body.Event.Status;
  next.RecoveryRevision = stored->Body.Event.RecoveryRevision;
  notifyReceipt();
  return next;
}

Result<journal::Receipt> Executor::recordRecoveryResult(const Context& ctx, const journal::Operation& op,
                                                        const domain::OperationState& state,
                                                        const std::optional<journal::ActualSet>& actual,
                                                        const std::optional<domain::ModError>& fault) const {
  if (Clock == nullptr) return Fail(domain::CodeCapabilityUnavailable.AsError());
  journal::ReceiptBody body;
  body.Event = eventOf(op);
  body.Event.Status.State = state;
  body.Event.Error = fault;
  // A parked operation keeps its cause and revision, because a later resume is matched against
  // both. It gets no actual set and no finish time, as it has not finished.
  if (state == "RECOVERY_REQUIRED") {
    body.Event.Status.RollbackCause = op.Status.RollbackCause;
    body.Event.Stage = "ROLLING_BACK";
    body.Event.Consistency = "RECOVERY_REQUIRED";
    body.Event.RecoveryRevision = op.RecoveryRevision;
    if (RecoveryEvidence) {
      // An unreadable plan only leaves the digest out; it must not stop the operation from being
      // parked.
      Result<journal::RecoveryPlan> plan = Journal.GetRecoveryPlan(ctx, op);
      if (plan) body.RecoveryJournalSHA256 = plan->SHA256;
    }
  } else {
    if (state == "FAILED_ROLLED_BACK" || state == "CANCELED_ROLLED_BACK") {
      body.Event.Status.RollbackCause = op.Status.RollbackCause;
    }
    body.Event.Stage = "FINISHED";
    body.Event.Consistency = "CONSISTENT";
    body.Actual = actual;
    body.FinishedAt = journal::truncateMicros(Now());
  }
  journal::Receipt stored = QB_TRY(Journal.Record(ctx, body));
  notifyReceipt();
  return stored;
}

Result<journal::Receipt> Executor::requireRecovery(const Context& ctx, const journal::Operation& op) const {
  return recordRecoveryResult(ctx, op, "RECOVERY_REQUIRED", std::nullopt,
                              failure(domain::CodeRecoveryRequired.AsError(), op.Binding.OperationID));
}

// Finds the owned set that the operation started from and must return to. The result is used both
// to check the before-manifest and as the actual set of the final receipt.
Result<journal::ActualSet> Executor::baseline(const Context& ctx, const journal::Operation& op) const {
  if (Clock == nullptr) return Fail(domain::CodeCapabilityUnavailable.AsError());
  Result<journal::ActualSet> set = Journal.Actual(ctx, op.Binding.InstanceID);
  if (!set) {
    // A missing set is acceptable only for an operation planned on generation 0; for a later one
    // it is returned as an error.
    if (!Is(set.error(), journal::ErrNotFound) || op.BaseGeneration != 0) return Fail(set.error());
    // The instance's first commit: it returns to an empty set.
    Result<journal::NativeHead> head = Journal.GetNativeHead(ctx, op.Binding.InstanceID);
    if (!head) {
      if (!Is(head.error(), journal::ErrNotFound)) return Fail(head.error());
      return emptyBaseline(op.Binding.InstanceID, journal::truncateMicros(Now()));
    }
    // An instance seeded on the same host with nothing prepared yet was also empty, and its
    // observation time is then the seed's creation time instead of now.
    if (head->Seed.HostID == op.Binding.HostID && head->PreparedGeneration == 0) {
      return emptyBaseline(op.Binding.InstanceID, head->Seed.CreatedEmptyAt);
    }
    return Fail(domain::CodePlanStale.AsError());
  }
  Result<std::uint64_t> gen = set->Generation.Uint64();
  // The stored generation must equal both the operation's base and its own generation. If it has
  // moved, the baseline belongs to another state and restoring to it would be wrong.
  if (!gen || *gen != op.BaseGeneration || *gen != op.Generation) return Fail(domain::CodeOperationConflict.AsError());
  return set;
}

// Expects pending in the order restoreSteps will use, since the sum depends on which restorations
// lie next to each other.
Result<std::function<void()>> Executor::reserveRestore(const Context& ctx, const ID& instance,
                                                       ports::InstanceFiles& files,
                                                       const std::vector<journal::Step>& pending) const {
  // Up to kRestoresStagedAhead restorations lie staged at once: the space
  // of the largest such run of them.
  std::vector<std::uint64_t> sizes;
  std::unique_ptr<ports::InstanceFiles> targets = files.Run();
  std::unique_ptr<ports::InstanceFiles> backups = files.Run();
  for (const journal::Step& step : pending) {
    // A step without a backup brings no content back and needs no space; one whose target already
    // matches its before digest is skipped below for the same reason.
    if (!step.Backup) continue;
    inspection live = QB_TRY(inspect(ctx, *targets, step.Target));
    if (sameDigest(step.Before, live.digest)) continue;
    inspection saved = QB_TRY(inspect(ctx, *backups, backupTarget(step)));
    // Finding a damaged or missing before-image here stops the restore before any target has been
    // changed.
    if (saved.digest != *step.Before) return Fail(conflict());
    sizes.push_back(saved.size);
  }
  // Slides a window over the sizes and keeps its largest sum. With a window of 2 and sizes 5, 1,
  // 4, 3 the sums are 5, 6, 5, 7, so 7 is reserved instead of the total 13.
  std::uint64_t amount = 0, window = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    window += sizes[i];
    if (i >= kRestoresStagedAhead) window -= sizes[i - kRestoresStagedAhead];
    amount = std::max(amount, window);
  }
  if (!Reserve) return Fail(domain::CodeCapabilityUnavailable.AsError());
  // The reservation lasts until the returned function is called, which is the caller's duty;
  // restore does it through a guard.
  std::function<void()> release = QB_TRY(Reserve(ctx, instance, amount));
  if (!release) return Fail(domain::CodeCapabilityUnavailable.AsError());
  return release;
}

namespace {

// What the restoration of one step does, judged when it is staged.
enum class restoration { nothing, removal, staged };

// Judges a step against the live target and, for content to bring back,
// stages its before-image onto it; a removal is only judged.
Result<restoration> stageRestore(const Context& ctx, ports::MutationLease& lease, ports::InstanceFiles& targets,
                                 ports::InstanceFiles& backups, ports::StagedReplacements& staged,
                                 const journal::Step& step) {
  inspection live = QB_TRY(inspect(ctx, targets, step.Target));
  // Tested first, so a step that an earlier, interrupted rollback already put back is passed over
  // when the rollback is run again.
  if (sameDigest(step.Before, live.digest)) return restoration::nothing;
  // Content that is neither the before nor the after state came from elsewhere. If the step went
  // from A to B and the target now holds C, the restore stops instead of overwriting C.
  if (!sameDigest(step.After, live.digest)) return Fail(conflict());
  QB_CHECK(lease.ConfirmStopped(ctx));
  if (!step.Before) return restoration::removal;

  // The before-image is hashed before it is opened for copying, and the size found here bounds the
  // stream below.
  inspection saved = QB_TRY(inspect(ctx, backups, backupTarget(step)));
  if (saved.digest != *step.Before) return Fail(conflict());
  Result<std::unique_ptr<ports::ReadCloser>> source = backups.Read(ctx, backupTarget(step), decimal(kMaxFileBytes));
  if (!source) return Fail(source.error());
  if (!*source) return Fail(domain::CodeWriteFailed.AsError());
  verifiedStream checked(ctx, **source, *step.Before, static_cast<std::int64_t>(saved.size));
  const std::uint64_t limit = std::max(live.size, saved.size);
  Error written = staged.Stage(ctx, step.Target, checked, decimal(limit), step.After);
  // A stage that reports success without having used up the checked stream counts as a failed
  // write, so a partial copy cannot be published.
  if (!written && !checked.done()) written = domain::CodeWriteFailed.AsError();
  // Close runs even after a failed write, and both errors are reported together.
  QB_CHECK(Join(written, (*source)->Close()));
  return restoration::staged;
}

}  // namespace

// Here steps holds the pending work, highest step first, and plan holds the whole list of steps,
// which serves only for the sweep at the end. Content is staged ahead in a window, but the changes
// to the targets take place strictly in the order of steps.
Error restoreSteps(const Context& ctx, ports::MutationLease& lease, ports::InstanceFiles& files,
                   const std::vector<journal::Step>& steps, const std::vector<journal::Step>& plan) {
  // Tests plan and not steps: with nothing pending the folders of the plan are still swept.
  if (plan.empty()) return {};
  std::unique_ptr<ports::StagedReplacements> staged = files.Staged();
  if (!staged) return domain::CodeCapabilityUnavailable.AsError();
  // The targets and their before-images lie below two roots: a run for
  // each keeps the folder it last proved held for the next step there, so a
  // step does not walk both chains again from their roots.
  std::unique_ptr<ports::InstanceFiles> targets = files.Run();
  std::unique_ptr<ports::InstanceFiles> backups = files.Run();
  std::vector<restoration> judged(steps.size(), restoration::nothing);
  std::size_t next = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // A removal is never passed: a later file may need its name.
    for (; next < steps.size() && next < i + kRestoresStagedAhead; ++next) {
      // Staging halts before a removal until its turn comes. With a removal at index 3, the first
      // round stages 0 to 2, and index 3 is judged only when i is 3. As the test is next > i, step
      // i itself is always judged before the switch below.
      if (!steps[next].Before && next > i) break;
      judged[next] = QB_TRY(stageRestore(ctx, lease, *targets, *backups, *staged, steps[next]));
    }
    const journal::Step& step = steps[i];
    switch (judged[i]) {
      case restoration::nothing:
        break;
      case restoration::removal:
        // After has a value here: without it the live file would have to be absent, and an absent
        // file with no Before was already judged as nothing.
        QB_CHECK(targets->Remove(ctx, step.Target, *step.After));
        break;
      case restoration::staged:
        // Staging a window of files takes time, so the stop is confirmed again right before each
        // target is replaced.
        QB_CHECK(lease.ConfirmStopped(ctx));
        QB_CHECK(staged->Publish(ctx, step.Target));
        break;
    }
  }
  // Sweeps each folder once, keyed by root and parent path: "mods/pkg-1/a.pak" and
  // "mods/pkg-1/b.pak" share one entry, and a file directly below its root gets the empty string.
  // Going through the plan also covers folders whose steps were restored earlier.
  std::set<std::pair<std::string, std::string>> swept;
  for (const journal::Step& step : plan) {
    const std::string& relative = step.Target.Relative.String();
    const std::size_t slash = relative.rfind('/');
    if (!swept.insert({step.Target.Root.String(), slash == std::string::npos ? std::string() : relative.substr(0, slash)}).second) {
      continue;
    }
    QB_CHECK(staged->Sweep(ctx, step.Target));
  }
  return {};
}

Error syncFileRoots(const Context& ctx, ports::RecoveryFiles* recovery, const std::vector<ports::RootName>& roots) {
  // No roots means nothing was written, so a missing recovery port is no error in that case.
  if (roots.empty()) return {};
  if (recovery == nullptr) return domain::CodeCapabilityUnavailable.AsError();
  return recovery->SyncRecovery(ctx, roots);
}

// Goes on after a failed removal and returns the failures joined. A backup that is already gone is
// ignored, so the cleanup can be repeated.
Error clearRecoveryBackups(const Context& ctx, ports::InstanceFiles& files, const std::vector<journal::Step>& steps) {
  std::vector<Error> errs;
  for (const journal::Step& step : steps) {
    if (!step.Backup || !step.Before) continue;
    Error err = files.Remove(ctx, backupTarget(step), *step.Before);
    if (err && !domain::HasCode(err, domain::CodeNotFound)) errs.push_back(err);
  }
  return Join(errs);
}

// Checks the manifest against the baseline, undoes the pending steps, syncs, inspects the whole
// manifest on disk and marks the steps last. When it stops early the steps stay unmarked, and
// another run judges them by the live content again.
Error Executor::restore(const Context& ctx, const journal::Operation& op, ports::MutationLease& lease,
                        ports::InstanceFiles& files, ports::RecoveryFiles* recovery,
                        const journal::RecoveryPlan& plan, const journal::ActualSet& base, bool reserve) const {
  std::map<ManagedPath, std::string> manifest;
  for (const journal::BeforePath& p : plan.Before.Paths) manifest[p.Target] = p.SHA256;
  std::set<ManagedPath> written;
  for (const journal::Step& s : plan.Steps) written.insert(s.Target);

  // The before-images must bring back exactly the baseline's owned content.
  for (const journal::OwnedFile& f : base.Files) {
    ManagedPath target{ports::RootName(f.Root), f.RelativePath};
    auto it = manifest.find(target);
    if (it == manifest.end()) return conflict();
    // For a file the commit wrote, the before-image must exist and match the baseline digest. A
    // mutable file may differ from it, because its content can change without a commit, but it
    // must still have been present.
    if (written.contains(target) && (it->second.empty() || (!f.Mutable && it->second != f.SHA256.String()))) {
      return conflict();
    }
  }
  QB_CHECK(lease.HoldRecoveryGate(ctx, op.Binding.OperationID));

  std::vector<journal::Step> pending;
  std::vector<ports::RootName> roots;
  // Undone in reverse: if step 1 removed a name and step 2 used it, step 2 has to be taken back
  // first.
  for (auto it = plan.Steps.rbegin(); it != plan.Steps.rend(); ++it) {
    // A PLANNED step never started and a RESTORED one is done. INTENT leaves open whether the
    // write took place, so such a step is included and stageRestore decides from the live file.
    if (it->State == "RESTORED" || it->State == "PLANNED") continue;
    if (it->State != "INTENT" && it->State != "APPLIED") return domain::CodeOperationConflict.AsError();
    pending.push_back(*it);
    if (std::find(roots.begin(), roots.end(), it->Target.Root) == roots.end()) roots.push_back(it->Target.Root);
  }
  if (!pending.empty()) {
    if (recovery == nullptr) return domain::CodeCapabilityUnavailable.AsError();
    std::function<void()> release;
    if (reserve) release = QB_TRY(reserveRestore(ctx, op.Binding.InstanceID, files, pending));
    // Gives the reservation back on each return from this block, the early ones of QB_CHECK
    // included. Without a reservation the function is empty and nothing is called.
    struct releaser {
      std::function<void()>& f;
      ~releaser() {
        if (f) f();
      }
    } guard{release};
    QB_CHECK(restoreSteps(ctx, lease, files, pending, plan.Steps));
    // Must come before the steps are marked; otherwise the journal could call a step restored
    // while its file change is lost in a crash.
    QB_CHECK(syncFileRoots(ctx, recovery, roots));
  } else {
    QB_CHECK(restoreSteps(ctx, lease, files, pending, plan.Steps));
  }
  std::unique_ptr<ports::InstanceFiles> run = files.Run();
  // Covers the whole manifest, paths without a pending step included. A path that did not exist
  // before has an empty digest in the manifest and must be absent now.
  for (const journal::BeforePath& p : plan.Before.Paths) {
    inspection now = QB_TRY(inspect(ctx, *run, p.Target));
    if (now.digest.String() != p.SHA256) return conflict();
  }
  QB_CHECK(lease.ConfirmStopped(ctx));
  std::vector<std::uint64_t> restored;
  restored.reserve(pending.size());
  for (const journal::Step& step : pending) restored.push_back(step.Ordinal);
  // The last act of the restore: from here on these ordinals count as RESTORED and a later run
  // leaves them out.
  return Journal.MarkRestoredSteps(ctx, op.Binding, restored);
}

std::pair<std::optional<journal::Receipt>, Error> Executor::finishRollback(
    const Context& ctx, const journal::Operation& op, ports::MutationLease& lease, ports::InstanceFiles& files,
    ports::RecoveryFiles* recovery, const std::optional<journal::RecoveryPlan>& authorised,
    const Error& cause) const {
  // However the rollback ends, its length is the ROLLING_BACK stage's.
  struct stageTimer {
    const Context& ctx;
    metrics::Metrics* meter;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    ~stageTimer() {
      telemetry::Stage(ctx, meter, "ROLLING_BACK",
                       std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started));
    }
  } timer{ctx, Meter};
  // A resume restores by the plan its signature covers; otherwise the plan is read from the
  // journal. Past this block, an empty failed implies that plan is set.
  std::optional<journal::RecoveryPlan> plan = authorised;
  Error failed;
  if (!plan) {
    Result<journal::RecoveryPlan> stored = Journal.GetRecoveryPlan(ctx, op);
    if (stored) {
      plan = std::move(*stored);
    } else {
      failed = stored.error();
    }
  }
  if (!failed) {
    Result<journal::ActualSet> base = baseline(ctx, op);
    if (!base) failed = base.error();
    // Space is reserved only for an authorised plan, that is for a resume.
    if (!failed) failed = restore(ctx, op, lease, files, recovery, *plan, *base, authorised.has_value());
    if (!failed) {
      const bool cancelled = op.Status.RollbackCause && *op.Status.RollbackCause == "CANCELLATION";
      std::optional<domain::ModError> fault;
      // A cancelled operation did what was asked of it, so its receipt carries no fault, whereas a
      // failed one carries the cause of the rollback.
      if (!cancelled) fault = failure(cause, op.Binding.OperationID);
      Result<journal::Receipt> r =
          recordRecoveryResult(ctx, op, cancelled ? "CANCELED_ROLLED_BACK" : "FAILED_ROLLED_BACK", *base, fault);
      if (r) {
        // The before-images go only once the outcome is recorded, as until then another attempt
        // may need them. A failed cleanup is returned beside the receipt and does not park the
        // operation.
        auto [clean, cancel] = detached(ctx, *Clock);
        Error cleared = clearRecoveryBackups(clean, files, plan->Steps);
        cancel();
        return {*r, cleared};
      }
      failed = r.error();
    }
  }

  // Whatever failed, the operation must end up either recorded or parked,
  // even when the caller has given up.
  auto [after, cancel] = detached(ctx, *Clock);
  // Read afresh because the failure may have come after the journal stored something, which leaves
  // the local copy behind.
  Result<journal::Operation> stored = Journal.GetOperation(after, op.Binding.OperationID);
  if (!stored) {
    cancel();
    return {std::nullopt, Join(domain::CodeRecoveryRequired.AsError(), failed, stored.error())};
  }
  // Another attempt or command holds the operation now, so this call must not park it or touch its
  // backups.
  if (stored->Binding != op.Binding) {
    cancel();
    return {std::nullopt, Join(failed, domain::CodeOperationConflict.AsError())};
  }
  // The outcome was recorded although an error was reported, for example when the answer of the
  // journal was lost. The stored receipt is returned, and the backups are no longer needed.
  if (domain::Terminal(stored->Status.State)) {
    Result<journal::Receipt> r = Journal.GetReceipt(after, stored->Binding.OperationID, stored->EventSeq);
    Error cleared;
    // Without a plan the backups are not known, which happens when reading it was the very thing
    // that failed.
    if (plan) cleared = clearRecoveryBackups(after, files, plan->Steps);
    cancel();
    if (!r) return {std::nullopt, Join(failed, r.error(), cleared)};
    return {*r, Join(failed, cleared)};
  }
  // Parking uses the operation just read, so the event follows the stored sequence. The backups
  // are left in place for the signed resume.
  Result<journal::Receipt> parked = requireRecovery(after, *stored);
  cancel();
  if (!parked) return {std::nullopt, Join(domain::CodeRecoveryRequired.AsError(), failed, parked.error())};
  return {*parked, Join(domain::CodeRecoveryRequired.AsError(), failed)};
}

}  // namespace qb::modmanager::commit
