/*
 * Commits a journal write and the caller's runtime change as one transaction, so that neither is
 * stored without the other. The operations first make the checks that need no stored data, then
 * hand withAtomicRuntime a callback that reads the command's record and decides between a repeat,
 * a refusal and a new write. The callback's answer, whether it changed something, decides whether
 * the mutation runs before the commit. A stored result is final for both completion paths: a
 * repeat succeeds without writing, and a different result gives ErrCommandTerminal.
 */
#include "gamehost/nodestate/journal/atomic_writes.h"

#include <variant>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/deletion_terminal.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/nodestate/journal/snapshot_store.h"

namespace qb::gamehost {
namespace {

// Returned for a null journal, for a missing callback the operation cannot do without, and for a
// journal that was already closed before the work began.
const Error ErrAtomicUnavailable = Error::New("game host atomic journal transaction is unavailable");

// A confirmed maintenance command gets the confirmation's result document,
// digest, terminal state and finish time, only while it has no result.
Error completePriorWithStatement(RuntimeStatement& db, const JournalRecord& record, std::string_view prior_command_id,
                                 const CommandResult& result, const WorkshopEventDecoders& workshop) {
  // Read inside the caller's open transaction, so the confirmation is judged against the same row
  // that the UPDATE below changes.
  JournalRecord prior = QB_TRY(recordWithStatement(db, prior_command_id, workshop));
  QB_CHECK(validateMaintenanceConfirmation(record.Command, prior));
  Result<std::string> document = MarshalResult(result);
  if (!document) return Errorf("marshal game host command result: %w", document.error());
  const Digest digest = crypto::Sha256Sum(*document);
  // The digest is taken over the very bytes bound as the document, so the two columns agree. The
  // IS NULL condition keeps a result that is already stored from being replaced.
  return db.Exec(
      "UPDATE command_journal SET execution_state = 3, result_json = ?, result_sha256 = ?, terminal_state = ?, "
      "terminal_at = ? WHERE command_id = ? AND result_json IS NULL",
      encoding::AsBytes(*document), encoding::ByteView(digest), static_cast<int>(result.State),
      UnixMilli(result.FinishedAt), prior_command_id);
}

}  // namespace

Error validateMaintenanceConfirmation(const Command& confirm, const JournalRecord& prior_record) {
  const Command& prior = prior_record.Command;
  const auto* p = confirm.Payload ? std::get_if<ConfirmationPayload>(&*confirm.Payload) : nullptr;
  // The order of the terms matters: p and the checkpoint are tested for presence before they are
  // dereferenced. Two empty job IDs would compare equal, hence the separate emptiness test. The
  // sequence must be strictly lower, so prior 1 with confirm 2 passes and 2 with 2 fails, while
  // equal epochs pass.
  bool ok = confirm.Type == CommandType::Confirm && p != nullptr && p->PriorCommandID == prior.ID &&
            p->OccurrenceID.empty() && !confirm.JobID.empty() && confirm.JobID == prior.JobID &&
            confirm.HostID == prior.HostID && confirm.TargetID == prior.TargetID &&
            confirm.DesiredRevision == prior.DesiredRevision && prior.Sequence < confirm.Sequence &&
            confirm.CredentialEpoch >= prior.CredentialEpoch && confirm.PermissionEpoch >= prior.PermissionEpoch &&
            !prior_record.Result && prior_record.Checkpoint && !prior_record.Checkpoint->Irreversible &&
            prior_record.Checkpoint->StageKey == "AWAITING_CONFIRMATION" &&
            (prior.Type == CommandType::RestartInstance || prior.Type == CommandType::UpdateInstance);
  return ok ? Error() : ErrInvalidCommand;
}

Error withAtomicRuntime(Journal* journal, const Context& ctx, const RuntimeMutation& mutation,
                        const AtomicJournalWrite& write) {
  if (journal == nullptr || !write) return ErrAtomicUnavailable;
  // Records whether the journal ran the callback at all; the error mapping at the end depends on
  // it.
  bool reached = false;
  Error err = journal->With(ctx, [&](RuntimeStatement& db) -> Error {
    reached = true;
    Result<sqlite::Tx> tx = db.Begin();
    if (!tx) return Errorf("begin atomic game host journal transaction: %w", tx.error());
    // The journal write goes first, so a refused write returns before the caller's mutation has
    // run. The mutation may still fail afterwards, which returns before the commit and undoes the
    // journal write with it.
    bool changed = QB_TRY(write(db));
    if (changed && mutation) QB_CHECK(mutation(db));
    // An unchanged write commits an empty transaction.
    if (Error commit = tx->Commit(); commit) {
      return Errorf("commit atomic game host journal transaction: %w", commit);
    }
    return {};
  });
  // A closed journal is reported as unavailable if the callback did not start. The same error
  // raised from inside the callback passes through unchanged, with whatever context it carries.
  if (!reached && Is(err, sqlite::ErrClosed)) return ErrAtomicUnavailable;
  return err;
}

Error SaveCheckpointWithState(Journal& journal, const Context& ctx, std::string_view command_id,
                              const RuntimeMutation& mutation, const Checkpoint& checkpoint) {
  QB_CHECK(validateIdentifier("command ID", command_id));
  QB_CHECK(checkpoint.Validate());
  // Called for its error alone: deletion progress that cannot be encoded, or does not fit the
  // checkpoint, is refused before a transaction is opened.
  QB_CHECK(encodeDeletionProgress(checkpoint));
  return withAtomicRuntime(&journal, ctx, mutation, [&](RuntimeStatement& db) -> Result<bool> {
    JournalRecord record = QB_TRY(recordWithStatement(db, command_id, journal.WorkshopEvents()));
    if (record.Result) return Fail(ErrCommandTerminal);
    // Shortcut for an exact repeat. If either checkpoint carries deletion progress it does not
    // apply, and the store step below decides.
    if (record.Checkpoint && !checkpoint.DeletionProgress && !record.Checkpoint->DeletionProgress) {
      // Compared as stored: the reach time at millisecond precision.
      Checkpoint stored_form = checkpoint;
      // Without this, a repeat with finer time would look new: a reach time of 1.0004 s is stored
      // as 1.000 s, and the caller's unrounded value would differ from it.
      stored_form.ReachedAt = FromUnixMilli(UnixMilli(checkpoint.ReachedAt));
      // The issue time is compared with the unrounded reach time. A checkpoint reached before the
      // command was issued therefore misses the shortcut and meets the time rule of the store
      // step.
      if (stored_form == *record.Checkpoint && checkpoint.ReachedAt >= record.Command.IssuedAt) return false;
    }
    // The journal's checkpoint step applies the terminal, time, deletion
    // and regression rules and writes the columns.
    QB_CHECK(saveCheckpointWithStatement(db, command_id, checkpoint, journal.WorkshopEvents()));
    return true;
  });
}

Error CompleteWithState(Journal& journal, const Context& ctx, std::string_view command_id,
                        const RuntimeMutation& mutation, const CommandResult& result) {
  return completeLinkedStateAndActual(journal, ctx, command_id, "", nullptr, mutation, result);
}

Error CompleteWithActualState(Journal& journal, const Context& ctx, std::string_view command_id,
                              const RuntimeMutation& mutation, const ResultWithActual& completion) {
  QB_CHECK(completion.Actual.Validate());
  // Checked before the transaction, since both revisions come from the caller. The snapshot's host
  // needs the command's record and is checked later, in completeLinkedStateAndActual.
  if (completion.Result.ActualRevision != completion.Actual.Revision) {
    return Errorf("%w: result and snapshot actual revisions differ", ErrInvalidCommand);
  }
  return completeLinkedStateAndActual(journal, ctx, command_id, "", &completion.Actual, mutation, completion.Result);
}

Result<CommandResult> completeWithActualUpdate(Journal& journal, const Context& ctx, std::string_view command_id,
                                               std::string_view prior_command_id, const RuntimeMutation& mutation,
                                               const CommandResult& result, const ActualUpdate& update,
                                               const ResultFromActual& settle) {
  QB_CHECK(validateIdentifier("command ID", command_id));
  if (!update || !settle) return Fail(ErrAtomicUnavailable);
  // Marshalled for the error alone, so a result that cannot be encoded fails before a transaction
  // opens. Full validation waits until settle has fixed the actual revision.
  if (Result<std::string> given = MarshalResult(result); !given) {
    return Fail(Errorf("marshal game host command result: %w", given.error()));
  }

  // Declared outside the callback because it is returned after the commit.
  CommandResult settled = result;
  Error err = withAtomicRuntime(&journal, ctx, mutation, [&](RuntimeStatement& db) -> Result<bool> {
    settled = result;
    JournalRecord record = QB_TRY(recordWithStatement(db, command_id, journal.WorkshopEvents()));
    if (record.Result) {
      // The actual revision is the store's to settle, not the caller's: a
      // repeat is the same result at whatever revision was stored.
      CommandResult repeat = result;
      // With revision 8 stored and 5 passed in, the copy takes 8 and the two documents can match.
      // A difference elsewhere, such as the finish time, still makes them differ and ends in
      // ErrCommandTerminal.
      repeat.ActualRevision = record.Result->ActualRevision;
      Result<std::string> stored = MarshalResult(*record.Result);
      Result<std::string> again = MarshalResult(repeat);
      if (stored && again && *stored == *again) {
        settled = *record.Result;
        return false;
      }
      return Fail(ErrCommandTerminal);
    }
    std::optional<ActualSnapshot> actual = QB_TRY(updateActualWithStatement(db, record.Command.HostID, update));
    if (!actual) return Fail(Errorf("%w: the completion builds no actual snapshot", ErrInvalidCommand));
    // The snapshot is already written at this point. An error from settle, or from the validation
    // after it, rolls that write back too.
    QB_CHECK(settle(settled, *actual));
    QB_CHECK(settled.Validate(journal.WorkshopEvents()));
    if (!prior_command_id.empty()) {
      // Passes settled, not result, so the prior's row gets the same actual revision as this
      // command's row.
      QB_CHECK(completePriorWithStatement(db, record, prior_command_id, settled, journal.WorkshopEvents()));
    }
    QB_CHECK(completeWithStatement(db, command_id, settled, journal.WorkshopEvents()));
    return true;
  });
  if (err) return Fail(err);
  return settled;
}

Error completeLinkedStateAndActual(Journal& journal, const Context& ctx, std::string_view command_id,
                                   std::string_view prior_command_id, const ActualSnapshot* snapshot,
                                   const RuntimeMutation& mutation, const CommandResult& result) {
  QB_CHECK(validateIdentifier("command ID", command_id));
  QB_CHECK(result.Validate(journal.WorkshopEvents()));
  Result<std::string> document = MarshalResult(result);
  if (!document) return Errorf("marshal game host command result: %w", document.error());

  return withAtomicRuntime(&journal, ctx, mutation, [&](RuntimeStatement& db) -> Result<bool> {
    JournalRecord record = QB_TRY(recordWithStatement(db, command_id, journal.WorkshopEvents()));
    if (record.Result) {
      // A repeat is recognised by the result document alone. The snapshot and the prior command
      // given with it are not looked at, and nothing is written for them.
      Result<std::string> stored = MarshalResult(*record.Result);
      if (stored && *stored == *document) return false;  // an exact repeat
      return Fail(ErrCommandTerminal);
    }
    if (snapshot != nullptr && snapshot->HostID != record.Command.HostID) return Fail(ErrSnapshotHostMismatch);
    if (!prior_command_id.empty()) {
      QB_CHECK(completePriorWithStatement(db, record, prior_command_id, result, journal.WorkshopEvents()));
    }
    // The journal's completion step: the deletion terminal and creation
    // guards, the time rule, the result columns and the deletion summary.
    QB_CHECK(completeWithStatement(db, command_id, result, journal.WorkshopEvents()));
    if (snapshot != nullptr) {
      Result<std::string> actual = MarshalActualSnapshot(*snapshot);
      if (!actual) return Fail(Errorf("marshal atomic actual snapshot: %w", actual.error()));
      // A snapshot refused here, for example as stale, also undoes the result columns written just
      // above, because the error returns before the commit.
      QB_CHECK(saveSnapshotWithStatement(db, snapshot->HostID, snapshot->Revision, *actual, false,
                                         snapshot->HighestAppliedFenceRevision()));
    }
    return true;
  });
}

}  // namespace qb::gamehost
