/*
 * Moves an accepted command through checkpoints, its terminal result and acknowledgment, and reads
 * the host counters that follow from these. Each change reads the stored record first and compares
 * the new data with it in the same transaction, so progress cannot go backwards and a result
 * cannot be replaced. The functions that take a statement do the work inside a transaction the
 * caller has open, and SaveCheckpoint and Complete open one for them. Saving an equal checkpoint
 * without deletion progress, or the same result, again succeeds without writing.
 */
#include "gamehost/nodestate/journal/progress.h"

#include <algorithm>
#include <variant>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/deletion_terminal.h"
#include "gamehost/nodestate/journal/transaction.h"

namespace qb::gamehost {

namespace {

// Deletion progress belongs only to a delete-instance command whose intent
// scope matches the progress version (directory: 2, direct: 3).
bool deletionProgressAllowed(const Command& c, const deletionwire::Progress& p) {
  // Scope 1 goes with version 2 and scope 2 with version 3, so progress of version 3 for an intent
  // of scope 1 is refused. A command without a payload, or with one of another kind, gets no
  // deletion progress at all.
  if (c.Type != CommandType::DeleteInstance || !c.Payload) return false;
  const auto* payload = std::get_if<DeleteResourcePayload>(&*c.Payload);
  if (payload == nullptr || !payload->InstanceDeletionIntent) return false;
  const auto scope = payload->InstanceDeletionIntent->DeletionScope;
  return (scope == 1 && p.Version == 2) || (scope == 2 && p.Version == 3);
}

// Equal values are no regression: progress may stay at 40 but not drop to 39, and the reach time
// may repeat. Once irreversible, a command stays so, and once deletion progress is stored, later
// checkpoints must carry it and advance it.
bool regresses(const Checkpoint& stored, const Checkpoint& next) {
  if (stored.DeletionProgress) {
    if (!next.DeletionProgress || !next.DeletionProgress->Advances(&*stored.DeletionProgress)) return true;
  }
  return next.Progress < stored.Progress || (stored.Irreversible && !next.Irreversible) ||
         next.ReachedAt < stored.ReachedAt;
}

}  // namespace

Error saveCheckpointWithStatement(RuntimeStatement& db, std::string_view command_id, const Checkpoint& checkpoint,
                                  const WorkshopEventDecoders& workshop) {
  QB_CHECK(checkpoint.Validate());
  auto deletion_json = QB_TRY(encodeDeletionProgress(checkpoint));
  JournalRecord record = QB_TRY(recordWithStatement(db, command_id, workshop));
  // A finished command takes no more checkpoints, not even one equal to its last.
  if (record.Result) return ErrCommandTerminal;
  if (checkpoint.ReachedAt < record.Command.IssuedAt) return Errorf("%w: checkpoint predates command", ErrInvalidCommand);
  if (checkpoint.DeletionProgress && !deletionProgressAllowed(record.Command, *checkpoint.DeletionProgress)) {
    return ErrInvalidCommand;
  }
  if (record.Checkpoint) {
    if (regresses(*record.Checkpoint, checkpoint)) return ErrCheckpointRegression;
    // Compared as stored: the reach time at millisecond precision.
    Checkpoint stored_form = checkpoint;
    // A retry may carry a finer time than the table keeps: 5.1234 s is stored as 5.123 s. Without
    // the rounding, the retry would look like a new checkpoint and be written again. Checkpoints
    // with deletion progress do not take this shortcut.
    stored_form.ReachedAt = FromUnixMilli(UnixMilli(checkpoint.ReachedAt));
    if (!checkpoint.DeletionProgress && stored_form == *record.Checkpoint) return {};
  }
  std::optional<encoding::ByteView> deletion;
  if (deletion_json) deletion = encoding::AsBytes(*deletion_json);
  // State 3 is the one completion writes, so the condition keeps this update from moving a
  // finished command back to state 2.
  Error err = db.Exec(
      "UPDATE command_journal SET execution_state = 2, checkpoint_stage = ?, checkpoint_progress = ?, "
      "checkpoint_irreversible = ?, checkpoint_sha256 = ?, checkpoint_reached_at = ?, checkpoint_deletion_json = ? "
      "WHERE command_id = ? AND execution_state <> 3",
      checkpoint.StageKey, static_cast<int>(checkpoint.Progress), checkpoint.Irreversible ? 1 : 0,
      encoding::ByteView(checkpoint.StateSHA256), UnixMilli(checkpoint.ReachedAt), deletion, command_id);
  return Wrap(err, "persist game host checkpoint: %w");
}

Error SaveCheckpoint(Journal& journal, const Context& ctx, std::string_view command_id,
                     const Checkpoint& checkpoint) {
  // These checks run again inside the transaction, where other callers enter directly. Doing them
  // here as well lets bad input fail before a transaction is begun.
  QB_CHECK(validateIdentifier("command ID", command_id));
  QB_CHECK(checkpoint.Validate());
  QB_CHECK(encodeDeletionProgress(checkpoint));
  return InTx(journal, ctx, "begin game host checkpoint: %w", "commit game host checkpoint: %w",
                      [&](sqlite::Tx& tx) {
                        return saveCheckpointWithStatement(tx.Conn(), command_id, checkpoint, journal.WorkshopEvents());
                      });
}

Error completeWithStatement(RuntimeStatement& db, std::string_view command_id, const CommandResult& result,
                            const WorkshopEventDecoders& workshop) {
  QB_CHECK(result.Validate(workshop));
  auto document = MarshalResult(result);
  if (!document) return Wrap(document.error(), "marshal game host command result: %w");
  // The digest covers exactly the bytes stored in result_json, and the same digest goes into the
  // deletion summary, so both must come from this one document.
  const auto digest = crypto::Sha256Sum(*document);
  JournalRecord record = QB_TRY(recordWithStatement(db, command_id, workshop));
  // This check also applies to a repeated result, while the two that consult the database come
  // after the replay test and concern only a first completion.
  QB_CHECK(validateDeletionTerminal(record.Command, result));
  // Results are compared by their marshalled bytes. The same document again counts as success, so
  // a caller unsure whether its first attempt was committed can simply retry; any other document
  // is refused.
  if (record.Result) {
    auto stored = MarshalResult(*record.Result);
    if (stored && *stored == *document) return {};
    return ErrCommandTerminal;
  }
  QB_CHECK(validateExecutedDeletion(db, record.Command, result));
  QB_CHECK(guardCreationCompletion(db, record.Command, result));
  // The result may not finish before the command was issued or before its last checkpoint was
  // reached; equal times are accepted.
  if (result.FinishedAt < record.Command.IssuedAt ||
      (record.Checkpoint && result.FinishedAt < record.Checkpoint->ReachedAt)) {
    return Errorf("%w: terminal time predates command progress", ErrInvalidCommand);
  }
  if (Error err = db.Exec(
          "UPDATE command_journal SET execution_state = 3, result_json = ?, result_sha256 = ?, terminal_state = ?, "
          "terminal_at = ? WHERE command_id = ? AND result_json IS NULL",
          encoding::AsBytes(*document), encoding::ByteView(digest), static_cast<int>(result.State),
          UnixMilli(result.FinishedAt), command_id);
      err) {
    return Wrap(err, "persist game host command result: %w");
  }
  // The summary row is written through the same connection as the result, so a transaction around
  // both keeps them together. A replay returned earlier and does not insert a second row.
  if (result.InstanceDeletionResult) {
    QB_CHECK(db.Exec(
        "INSERT INTO instance_deletion_summaries(command_id,instance_id,intent_sha256,terminal_sha256,finished_at) "
        "VALUES(?,?,?,?,?)",
        command_id, record.Command.TargetID, encoding::ByteView(result.InstanceDeletionResult->IntentSHA256),
        encoding::ByteView(digest), UnixMilli(result.FinishedAt)));
  }
  return {};
}

Error Complete(Journal& journal, const Context& ctx, std::string_view command_id, const CommandResult& result) {
  QB_CHECK(validateIdentifier("command ID", command_id));
  QB_CHECK(result.Validate(journal.WorkshopEvents()));
  if (auto doc = MarshalResult(result); !doc) return Wrap(doc.error(), "marshal game host command result: %w");
  return InTx(journal, ctx, "begin game host command completion: %w", "commit game host command result: %w",
                      [&](sqlite::Tx& tx) {
                        return completeWithStatement(tx.Conn(), command_id, result, journal.WorkshopEvents());
                      });
}

Error MarkAcknowledged(Journal& journal, const Context& ctx, std::string_view command_id, Time acknowledged_at) {
  QB_CHECK(validateIdentifier("command ID", command_id));
  if (acknowledged_at == Time{}) return Errorf("%w: acknowledgment time is required", ErrInvalidCommand);
  return InTx(
      journal, ctx, "begin game host acknowledgment: %w", "commit game host acknowledgment: %w",
      [&](sqlite::Tx& tx) -> Error {
        RuntimeStatement& db = tx.Conn();
        JournalRecord record = QB_TRY(recordWithStatement(db, command_id, journal.WorkshopEvents()));
        if (!record.Result) return Errorf("%w: non-terminal command cannot be acknowledged", ErrInvalidCommand);
        // Compared as stored, at millisecond precision.
        if (UnixMilli(acknowledged_at) < UnixMilli(record.Result->FinishedAt)) {
          return Errorf("%w: acknowledgment predates command terminal state", ErrInvalidCommand);
        }
        // COALESCE keeps the first acknowledgment time, so acknowledging again with a later time
        // changes nothing.
        if (Error err = db.Exec("UPDATE command_journal SET acknowledged_at = COALESCE(acknowledged_at, ?) "
                                "WHERE command_id = ?",
                                UnixMilli(acknowledged_at), command_id);
            err) {
          return Wrap(err, "persist game host acknowledgment: %w");
        }
        // Reads the last accepted sequence and the lowest one not yet acknowledged. With none open
        // the second value is accepted + 1, so the subtraction below gives accepted itself. The
        // update above must come first, or this command would still count as open.
        auto marks = db.QueryOne<std::int64_t, std::int64_t>(
            "SELECT w.last_accepted_sequence, COALESCE((SELECT MIN(c.sequence) FROM command_journal c "
            "WHERE c.host_id = w.host_id AND c.acknowledged_at IS NULL), w.last_accepted_sequence + 1) "
            "FROM host_watermarks w WHERE w.host_id = ?",
            record.Command.HostID);
        if (!marks) return Wrap(marks.error(), "calculate game host acknowledgment watermark: %w");
        const auto [accepted, lowest_open] = *marks;
        // The watermark stops just before the first gap. With 7 accepted and 5 and 7 open, it is
        // min(7, 4) = 4, although 6 is acknowledged; once 5 is acknowledged too, it becomes min(7,
        // 6) = 6.
        const std::int64_t watermark = std::min(accepted, lowest_open - 1);
        // MAX keeps the stored watermark from ever moving back, whatever the calculation gives.
        return Wrap(db.Exec("UPDATE host_watermarks SET last_acknowledged_sequence = "
                            "MAX(last_acknowledged_sequence, ?) WHERE host_id = ?",
                            watermark, record.Command.HostID),
                    "advance game host acknowledgment watermark: %w");
      });
}

Result<HostWatermarks> Watermarks(Journal& journal, const Context& ctx, std::string_view host_id) {
  QB_CHECK(validateIdentifier("host ID", host_id));
  auto row = journal.With(ctx, [&](RuntimeStatement& db) {
    // The five columns are all integers and fill HostWatermarks by position, so the order here
    // must match the order of its fields; the compiler would not notice a swap.
    return db.QueryOne<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>(
        "SELECT last_accepted_sequence, last_acknowledged_sequence, desired_revision, actual_revision, "
        "applied_fence_revision FROM host_watermarks WHERE host_id = ?",
        host_id);
  });
  if (!row) return Fail(row.error());
  const auto [a, b, c, d, e] = *row;
  return HostWatermarks{static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b), static_cast<std::uint64_t>(c),
                        static_cast<std::uint64_t>(d), static_cast<std::uint64_t>(e)};
}

Result<std::pair<std::uint64_t, std::uint64_t>> ReplayWatermarks(Journal& journal, const Context& ctx,
                                                                 std::string_view host_id) {
  QB_CHECK(validateIdentifier("host ID", host_id));
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<std::pair<std::uint64_t, std::uint64_t>> {
    // This is the highest sequence with a result, not the end of an unbroken run: with 3 finished
    // and 2 still running it is 3. It is 0 for a host without finished commands.
    auto terminal = db.QueryOne<std::int64_t>(
        "SELECT COALESCE(MAX(sequence), 0) FROM command_journal WHERE host_id = ? AND result_json IS NOT NULL",
        host_id);
    if (!terminal) return Fail(Wrap(terminal.error(), "read game host terminal replay watermark: %w"));
    // Unlike the command sequence, this maximum is taken over the whole occurrence journal and not
    // per host.
    auto occurrence = db.QueryOne<std::int64_t>("SELECT COALESCE(MAX(schedule_revision), 0) FROM occurrence_journal");
    if (!occurrence) return Fail(Wrap(occurrence.error(), "read game host occurrence watermark: %w"));
    return std::pair{static_cast<std::uint64_t>(*terminal), static_cast<std::uint64_t>(*occurrence)};
  });
}

}  // namespace qb::gamehost
