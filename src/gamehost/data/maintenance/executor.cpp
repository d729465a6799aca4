/*
 * Moves a journal record for each occurrence from state to state, so that the journal and not
 * memory says where a run stands. Run and Confirm both lead to execute, which takes the data
 * reference, and on to executeProtected, which takes the mutation lease, reads the record again
 * and only then decides. RunDue drives this for a whole pass, after MarkMissed has ended what came
 * too late. REVOKED is written by RevokeSchedule, the other final states by finish. Each write
 * must start from the record as last written, because the journal refuses a stale revision.
 */
#include "gamehost/data/maintenance/executor.h"

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/journal/data_references.h"

namespace qb::gamehost::maintenance {

namespace {

// Seven days, the window named in Deliver's refusal. The comparison there is strict: 168 hours
// ahead is accepted, one nanosecond more is not.
constexpr Duration kDeliveryWindow = std::chrono::hours(168);
constexpr std::string_view kMissedCode = "OCCURRENCE_START_DEADLINE_MISSED";

// Names the holder of both the data reference and the lease, for example "OCCURRENCE:occ-1".
std::string ownerOf(const Occurrence& o) { return "OCCURRENCE:" + o.OccurrenceID; }

// Writes the work's checkpoints into the record the executor runs, so the
// revision it advances is the one later writes start from.
class occurrenceCheckpointWriter final : public CheckpointWriter {
 public:
  occurrenceCheckpointWriter(const Journal& journal, OccurrenceRecord& record, const Clock& clock)
      : journal_(journal), record_(record), clock_(clock) {}
  // An ended context or a malformed checkpoint is refused before anything is written.
  Error SaveCheckpoint(const Context& ctx, std::string_view checkpoint) override {
    if (ctx.Err()) return Cause(ctx);
    if (!validMaintenanceKey(checkpoint)) return ErrExecutionRecovery;
    // The change is made on a copy, so a failed write leaves the executor's record as the journal
    // last accepted it.
    OccurrenceRecord next = record_;
    next.Checkpoint = std::string(checkpoint);
    next.UpdatedAt = clock_.Now();
    QB_CHECK(journal_.PutOccurrence(ctx, &next));
    // Without this step the final write in executeProtected would carry the revision from before
    // the checkpoint.
    record_ = std::move(next);
    return {};
  }

 private:
  const Journal& journal_;
  OccurrenceRecord& record_;
  const Clock& clock_;
};

}  // namespace

// Is also matches wrapped errors, so "%w: x" around ErrInstanceBusy still gives INSTANCE_BUSY. The
// first match wins, and an error that matches none gets the general code at the end.
std::string maintenanceFailureCode(const Error& err) {
  if (Is(err, ErrModManagerOwnershipMismatch)) return "MOD_MANAGER_OWNERSHIP_MISMATCH";
  if (Is(err, ErrInstanceBusy)) return "INSTANCE_BUSY";
  if (Is(err, ErrConfirmationRejected)) return "MAINTENANCE_CONFIRMATION_REJECTED";
  if (Is(err, ErrCanceled)) return "OPERATION_CANCELED";
  if (Is(err, ErrDeadlineExceeded)) return "OPERATION_TIMEOUT";
  return "MAINTENANCE_EXECUTION_FAILED";
}

OccurrenceExecutor::OccurrenceExecutor(Journal journal, MutationLocker* locker, PlayerCounter* players,
                                       ConfirmationGuard* guard, OccurrenceGate gate, const Clock* clock,
                                       log::Logger logger)
    : journal_(journal),
      locker_(locker),
      players_(players),
      guard_(guard),
      gate_(std::move(gate)),
      clock_(clock),
      logger_(std::move(logger)) {
  gamehost::Journal* shared = journal_.Shared();
  // Captures the shared journal's pointer and not this. New has already refused a null one, so the
  // dereference inside is valid while the shared journal lives.
  reference_ = [shared](const Context& ctx, std::string_view instance, std::string_view reference,
                        const std::function<Error(const Context&)>& work) {
    return WithDataReference(*shared, ctx, instance, reference, work);
  };
}

Result<std::unique_ptr<OccurrenceExecutor>> OccurrenceExecutor::New(Journal journal, MutationLocker* locker,
                                                                    PlayerCounter* players, ConfirmationGuard* guard,
                                                                    OccurrenceGate gate, const Clock* clock,
                                                                    log::Logger logger) {
  // The gate and the logger are not checked here: an empty gate is skipped in executeProtected.
  if (journal.Shared() == nullptr || locker == nullptr || players == nullptr || guard == nullptr ||
      clock == nullptr) {
    return Fail(Error::New(
        "game host occurrence executor requires journal, locker, player counter, confirmation guard, and clock"));
  }
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<OccurrenceExecutor>(
      new OccurrenceExecutor(journal, locker, players, guard, std::move(gate), clock, std::move(logger)));
}

Time OccurrenceExecutor::now() const { return clock_->Now(); }

// Delivery can be repeated: the same content under the same ID returns the stored record in
// whatever state it has reached, and writes nothing. Run relies on this to pick up an occurrence
// that was delivered earlier.
Result<OccurrenceRecord> OccurrenceExecutor::Deliver(const Context& ctx, const Occurrence& occurrence) {
  QB_CHECK(validateOccurrence(occurrence));
  const Time t = now();
  // Only the future is bounded. An occurrence whose time has passed is still stored, and
  // MarkMissed or Run settles it.
  if (occurrence.ScheduledAt > t + kDeliveryWindow) {
    return Fail(Errorf("%w: occurrence is outside the delivered seven-day window", ErrInvalidOccurrence));
  }
  auto stored = QB_TRY(journal_.GetOccurrence(ctx, occurrence.OccurrenceID));
  if (stored) {
    // An ID stands for one content for good; a changed flag under a known ID is a conflict, not an
    // update.
    if (sameOccurrence(stored->Occurrence, occurrence)) return *stored;
    return Fail(Errorf("%w: occurrence ID content changed", ErrExecutionRecovery));
  }
  OccurrenceRecord record{.Occurrence = occurrence, .State = std::string(kDelivered), .UpdatedAt = t};
  Error put = journal_.PutOccurrence(ctx, &record);
  if (!put) return record;
  if (!Is(put, ErrStaleRevision)) return Fail(put);
  // Another writer stored it first.
  auto again = journal_.GetOccurrence(ctx, occurrence.OccurrenceID);
  if (!again) return Fail(again.error());
  // Losing the race is harmless when the winner stored the same content; otherwise the caller gets
  // the refusal of its own write.
  if (*again && sameOccurrence((*again)->Occurrence, occurrence)) return **again;
  return Fail(put);
}

// Revokes what is still DELIVERED under the schedule, up to and including the given revision: with
// 3, revisions 1 and 3 are revoked and 4 stays. Running and waiting occurrences are left alone.
// Records are saved one by one, so an error part way leaves the earlier ones revoked, and their
// identifiers come back beside it.
std::pair<std::vector<std::string>, Error> OccurrenceExecutor::RevokeSchedule(const Context& ctx,
                                                                             std::string_view schedule_id,
                                                                             std::uint64_t schedule_revision) {
  std::vector<std::string> revoked;
  if (!validMaintenanceIdentifier(schedule_id) || schedule_revision == 0) return {revoked, ErrInvalidOccurrence};
  auto records = journal_.ListOccurrences(ctx);
  if (!records) return {revoked, records.error()};
  for (OccurrenceRecord& r : *records) {
    if (r.Occurrence.ScheduleID != schedule_id || r.Occurrence.ScheduleRevision > schedule_revision ||
        r.State != kDelivered) {
      continue;
    }
    const Time t = now();
    r.State = std::string(kRevoked);
    r.FinishedAt = t;
    r.UpdatedAt = t;
    if (Error err = journal_.PutOccurrence(ctx, &r)) return {revoked, err};
    revoked.push_back(r.Occurrence.OccurrenceID);
  }
  return {revoked, {}};
}

// One time is used for the whole pass. An occurrence exactly at its start deadline is not yet
// missed, and one that has started cannot be missed any more.
std::pair<std::vector<std::string>, Error> OccurrenceExecutor::MarkMissed(const Context& ctx) {
  std::vector<std::string> missed;
  const Time t = now();
  auto records = journal_.ListOccurrences(ctx);
  if (!records) return {missed, records.error()};
  for (OccurrenceRecord& r : *records) {
    if (r.State != kDelivered || !(r.Occurrence.StartDeadline < t)) continue;
    // The record goes in by value, so r keeps its old state here; only its identifier is used
    // afterwards.
    RunResult done = finish(ctx, r, kMissed, kMissedCode, {});
    if (done.Err) return {missed, done.Err};
    missed.push_back(r.Occurrence.OccurrenceID);
  }
  return {missed, {}};
}

Error OccurrenceExecutor::RunDue(const Context& ctx, const WorkFactory& factory) {
  if (!factory) return ErrInvalidOccurrence;
  // Runs before the listing below, so that records just marked MISSED are no longer taken for due
  // ones.
  QB_CHECK(MarkMissed(ctx).second);
  auto records = QB_TRY(journal_.ListOccurrences(ctx));
  const Time t = now();
  for (OccurrenceRecord& r : records) {
    if (ctx.Err()) return Cause(ctx);
    // A DELIVERED record is due from its scheduled time on. A RUNNING one was left by an
    // interrupted run or by work that asked for recovery, and is resumed whatever the time.
    // AWAITING_CONFIRMATION is not due: it needs Confirm.
    const bool due = (r.State == kDelivered && !(t < r.Occurrence.ScheduledAt)) || r.State == kRunning;
    if (!due) continue;
    std::unique_ptr<Work> work = factory(r.Occurrence);
    if (work) {
      RunResult run = Run(ctx, r.Occurrence, work.get());
      if (!run.Err) continue;
      // These errors concern one occurrence, which has either ended or can be tried again by a
      // later pass, so the others still get their turn. Another error, such as a journal failure,
      // ends the pass.
      if ((run.Record && terminalOccurrence(run.Record->State)) || Is(run.Err, ErrInstanceBusy) ||
          Is(run.Err, ErrWorkRecoveryRequired)) {
        continue;
      }
      return run.Err;
    }
    // A start is recorded before the failure, so the FAILED record carries both times. A record
    // that was already RUNNING keeps its earlier start.
    if (r.State == kDelivered) {
      r.State = std::string(kRunning);
      r.StartedAt = t;
      r.UpdatedAt = t;
      QB_CHECK(journal_.PutOccurrence(ctx, &r));
    }
    // The cause is empty, so an error here means that the journal write failed.
    RunResult failed = finish(ctx, r, kFailed, "ACTION_COMPOSITION_UNAVAILABLE", {});
    if (failed.Err) return failed.Err;
  }
  return {};
}

// Delivers first, so the caller need not have done so. A finished or waiting occurrence is
// returned as it stands, without an error and without running the work.
RunResult OccurrenceExecutor::Run(const Context& ctx, const Occurrence& occurrence, Work* work) {
  if (work == nullptr) return {std::nullopt, ErrInvalidOccurrence};
  auto delivered = Deliver(ctx, occurrence);
  if (!delivered) return {std::nullopt, delivered.error()};
  OccurrenceRecord record = std::move(*delivered);
  if (terminalOccurrence(record.State) || record.State == kAwaitingConfirmation) return {record, {}};
  const Time t = now();
  // Time, deadline and conflict are judged only before the start; a RUNNING record goes straight
  // on to be resumed.
  if (record.State == kDelivered) {
    if (t < record.Occurrence.ScheduledAt) return {record, {}};
    if (record.Occurrence.StartDeadline < t) return finish(ctx, record, kMissed, kMissedCode, {});
    // An early answer that needs neither reference nor lease. executeProtected asks again under
    // the lease, since another occurrence may begin to wait in between.
    if (auto decided = applyConflict(ctx, record)) return std::move(*decided);
  }
  return execute(ctx, record, *work, false);
}

Result<std::optional<OccurrenceRecord>> OccurrenceExecutor::awaitingConflict(const Context& ctx,
                                                                           const OccurrenceRecord& record) {
  auto records = QB_TRY(journal_.ListOccurrences(ctx));
  for (auto& r : records) {
    // Merged records are passed over, so a merge points at the occurrence that really waits. Links
    // therefore do not form chains, and Confirm and Resolve need to follow only one.
    if (r.State == kAwaitingConfirmation && r.MergedIntoOccurrenceID.empty() &&
        r.Occurrence.InstanceID == record.Occurrence.InstanceID &&
        r.Occurrence.OccurrenceID != record.Occurrence.OccurrenceID) {
      return std::optional<OccurrenceRecord>(std::move(r));
    }
  }
  return std::optional<OccurrenceRecord>();
}

// An empty result means that nothing stands in the way and the run goes on; a RunResult ends it,
// also when the journal could not be listed. Callers pass only DELIVERED records.
std::optional<RunResult> OccurrenceExecutor::applyConflict(const Context& ctx, OccurrenceRecord& record) {
  auto conflict = awaitingConflict(ctx, record);
  if (!conflict) return RunResult{std::nullopt, conflict.error()};
  if (!*conflict) return std::nullopt;
  const OccurrenceRecord& other = **conflict;
  // The same action need not be confirmed twice, so this occurrence joins the waiting one and
  // takes over its start time. Its own work will not run.
  if (other.Occurrence.ActionSHA256 == record.Occurrence.ActionSHA256 &&
      other.Occurrence.ActionKey == record.Occurrence.ActionKey) {
    OccurrenceRecord merged = record;
    merged.State = std::string(kAwaitingConfirmation);
    merged.MergedIntoOccurrenceID = other.Occurrence.OccurrenceID;
    merged.StartedAt = other.StartedAt;
    merged.UpdatedAt = now();
    if (Error err = journal_.PutOccurrence(ctx, &merged)) return RunResult{std::nullopt, err};
    return RunResult{merged, {}};
  }
  // A different action may run beside the waiting one only if neither is destructive.
  if (other.Occurrence.Destructive || record.Occurrence.Destructive) {
    return finish(ctx, record, kSkippedBlocked, "SKIPPED_BLOCKED", ErrActionBlocked);
  }
  return std::nullopt;
}

RunResult OccurrenceExecutor::Confirm(const Context& ctx, std::string_view occurrence_id, Work* work) {
  if (work == nullptr || !validMaintenanceIdentifier(occurrence_id)) return {std::nullopt, ErrInvalidOccurrence};
  auto stored = journal_.GetOccurrence(ctx, occurrence_id);
  if (!stored) return {std::nullopt, stored.error()};
  // An unknown occurrence, a finished one and one merely delivered all get this same error.
  if (!*stored || (*stored)->State != kAwaitingConfirmation) return {std::nullopt, ErrOccurrenceTerminal};
  const OccurrenceRecord& record = **stored;
  // Confirming a merged occurrence only reports its target's record, whatever state that is in. To
  // run the target, the caller first gets its identifier from Resolve.
  if (!record.MergedIntoOccurrenceID.empty()) {
    auto target = journal_.GetOccurrence(ctx, record.MergedIntoOccurrenceID);
    if (!target) return {std::nullopt, target.error()};
    if (!*target) return {std::nullopt, ErrExecutionRecovery};
    return {**target, {}};
  }
  return execute(ctx, record, *work, true);
}

Result<Occurrence> OccurrenceExecutor::Resolve(const Context& ctx, std::string_view occurrence_id) {
  if (!validMaintenanceIdentifier(occurrence_id)) return Fail(ErrInvalidOccurrence);
  auto stored = QB_TRY(journal_.GetOccurrence(ctx, occurrence_id));
  if (!stored) return Fail(ErrOccurrenceTerminal);
  OccurrenceRecord record = std::move(*stored);
  if (!record.MergedIntoOccurrenceID.empty()) {
    auto target = QB_TRY(journal_.GetOccurrence(ctx, record.MergedIntoOccurrenceID));
    if (!target) return Fail(ErrExecutionRecovery);
    record = std::move(*target);
  }
  // Tested after the link is followed: a merged record still says AWAITING_CONFIRMATION when its
  // target has long finished.
  if (terminalOccurrence(record.State)) return Fail(ErrOccurrenceTerminal);
  return record.Occurrence;
}

RunResult OccurrenceExecutor::execute(const Context& ctx, const OccurrenceRecord& record, Work& work,
                                      bool confirmed) {
  RunResult out;
  // The callback returns no error of its own; the outcome leaves through out. What the reference
  // call returns is thus about the reference alone, and ran tells a refusal before the work from a
  // failure after it.
  bool ran = false;
  Error held = reference_(ctx, record.Occurrence.InstanceID, ownerOf(record.Occurrence),
                          [&](const Context& inner) -> Error {
                            ran = true;
                            out = executeProtected(inner, record, work, confirmed);
                            return {};
                          });
  if (!ran) return {std::nullopt, held};
  // The work's outcome stands; a reference that could not be released is
  // reported beside it.
  if (held) out.Err = Join(out.Err, held);
  return out;
}

// A failed count is no error here: it is recorded as 0 players and not known. The returned error
// is the journal's. A negative count is stored as 0, while count hands the caller the value as
// reported.
Error OccurrenceExecutor::recordPlayers(const Context& ctx, OccurrenceRecord& record, PlayerCount& count) {
  auto counted = players_->CountPlayers(ctx, record.Occurrence.InstanceID);
  count = counted ? *counted : PlayerCount{};
  record.PlayerCount = count.Count < 0 ? 0 : count.Count;
  record.PlayerCountKnown = count.Known;
  record.UpdatedAt = now();
  return journal_.PutOccurrence(ctx, &record);
}

RunResult OccurrenceExecutor::executeProtected(const Context& ctx, const OccurrenceRecord& held, Work& work,
                                               bool confirmed) {
  auto lease = locker_->TryAcquire(ctx, held.Occurrence.InstanceID, ownerOf(held.Occurrence));
  if (!lease) {
    // A busy instance only postpones the occurrence, and the record stays as it is for a later
    // attempt. Once the start deadline has passed, a DELIVERED one ends as MISSED instead.
    if (Is(lease.error(), ErrInstanceBusy) && held.State == kDelivered &&
        held.Occurrence.StartDeadline < now()) {
      return finish(ctx, held, kMissed, kMissedCode, {});
    }
    return {held, lease.error()};
  }
  // The lease goes back when this run ends, whatever its outcome.
  std::unique_ptr<MutationLease> owned = std::move(*lease);
  const Context run = owned->MutationContext(ctx);

  // The record passed in was read before the lease was held, so another run may have moved it on.
  // From here only the fresh copy counts.
  auto fresh = journal_.GetOccurrence(run, held.Occurrence.OccurrenceID);
  if (!fresh) return {std::nullopt, fresh.error()};
  if (!*fresh || !sameOccurrence((*fresh)->Occurrence, held.Occurrence)) return {std::nullopt, ErrExecutionRecovery};
  OccurrenceRecord record = std::move(**fresh);
  if (terminalOccurrence(record.State)) return {record, {}};
  if (record.State == kAwaitingConfirmation && !confirmed) return {record, {}};
  if (gate_) {
    // A refusal by the gate writes nothing; the occurrence keeps its state.
    if (Error refused = gate_(run, record.Occurrence)) return {record, refused};
  }
  if (!confirmed && record.State == kDelivered) {
    if (auto decided = applyConflict(run, record)) return std::move(*decided);
  }
  if (confirmed) {
    if (record.State != kAwaitingConfirmation) return {std::nullopt, ErrOccurrenceTerminal};
    if (Error refused = guard_->RevalidateOccurrence(run, record.Occurrence)) {
      // Only the guard's message is kept, so callers match ErrConfirmationRejected and not the
      // guard's own error. The occurrence goes on waiting and can be confirmed again.
      return {record, Errorf("%w: %v", ErrConfirmationRejected, refused.Message())};
    }
  }
  // Saved before the work is touched, so that after a crash RunDue finds a RUNNING record and
  // resumes it. A confirmed occurrence skips this and keeps the start time it already has.
  if (record.State == kDelivered) {
    const Time t = now();
    record.State = std::string(kRunning);
    record.StartedAt = t;
    record.UpdatedAt = t;
    if (Error err = journal_.PutOccurrence(run, &record)) return {std::nullopt, err};
  }

  if (Error pre = work.Preflight(run)) {
    if (Is(pre, ErrWorkRecoveryRequired)) return {record, pre};
    // When confirmed, a failed preflight leaves the occurrence waiting, and an ownership mismatch
    // is passed on unwrapped so that it can still be matched. Without confirmation the same
    // failure is final.
    if (confirmed) {
      if (Is(pre, ErrModManagerOwnershipMismatch)) return {record, pre};
      return {record, Errorf("%w: %v", ErrConfirmationRejected, pre.Message())};
    }
    return finish(run, record, kFailed, maintenanceFailureCode(pre), pre);
  }

  // After a confirmation the count is only recorded; players on the server no longer hold the work
  // back.
  if (confirmed) {
    PlayerCount count;
    // A stored checkpoint shows that the work has already begun, so a resumed run is not held up
    // by players who joined since.
    if (Error err = recordPlayers(run, record, count)) return {std::nullopt, err};
  } else if (record.Occurrence.RequiresEmptyPlayers && record.Checkpoint.empty()) {
    PlayerCount count;
    if (Error err = recordPlayers(run, record, count)) return {std::nullopt, err};
    // An unknown count is treated like an occupied server.
    if (!count.Known || count.Count > 0) {
      record.State = std::string(kAwaitingConfirmation);
      record.UpdatedAt = now();
      if (Error err = journal_.PutOccurrence(run, &record)) return {std::nullopt, err};
      return {record, {}};
    }
  }

  occurrenceCheckpointWriter writer(journal_, record, *clock_);
  // The work gets a view of this copy. A view of record.Checkpoint would dangle as soon as the
  // writer replaced the record during Execute.
  const std::string stored_checkpoint = record.Checkpoint;
  auto finished = work.Execute(run, stored_checkpoint, writer);
  if (!finished) {
    // The state stays as it is, with the last checkpoint the work saved, so the next attempt
    // continues from there.
    if (Is(finished.error(), ErrWorkRecoveryRequired)) return {record, finished.error()};
    return finish(run, record, kFailed, maintenanceFailureCode(finished.error()), finished.error());
  }
  // Skipped when the work names no final checkpoint or has already saved it.
  if (!finished->empty() && *finished != record.Checkpoint) {
    if (Error err = writer.SaveCheckpoint(run, *finished)) return {std::nullopt, err};
  }
  return finish(run, record, kSucceeded, "", {});
}

// Writes a final state with its code and times, logs it and hands the cause back beside the
// record. If the write fails, the record is left out and the cause joined with the journal's
// error, since the stored state is then unknown.
RunResult OccurrenceExecutor::finish(const Context& ctx, OccurrenceRecord record, std::string_view state,
                                     std::string_view code, const Error& cause) {
  const Time t = now();
  record.State = std::string(state);
  record.FailureCode = std::string(code);
  record.FinishedAt = t;
  record.UpdatedAt = t;
  // An ended context still records the outcome.
  if (Error err = journal_.PutOccurrence(WithoutCancel(ctx), &record)) return {std::nullopt, Join(cause, err)};
  const log::Level level = state == kSucceeded ? log::Level::Info : log::Level::Warn;
  logger_.Log(level, "maintenance occurrence ended",
              {{"occurrence_id", record.Occurrence.OccurrenceID},
               {"action", record.Occurrence.ActionKey},
               {"state", record.State},
               {"failure_code", record.FailureCode},
               {"error", cause ? cause.Message() : std::string()}});
  return {record, cause};
}

}  // namespace qb::gamehost::maintenance
