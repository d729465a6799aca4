/*
 * Accepts game host commands into the SQLite journal and reads them back, treating a row that
 * disagrees with itself as corrupt. Accept encodes the command, opens a transaction and runs
 * acceptEncoded, which tries a short path and falls back to acceptChecked for anything unusual.
 * The readers select the same column list and hand each row to readJournalRecord, which decodes
 * the command and then verifies checkpoint, result and acknowledgement. A command's row and its
 * host's watermark belong together, so both have to change within one transaction.
 */
#include "gamehost/nodestate/journal/acceptance.h"

#include <string>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/command/journal_encoding.h"
#include "gamehost/nodestate/deletionwire/deletionwire.h"
#include "gamehost/nodestate/journal/byte_columns.h"
#include "gamehost/nodestate/journal/deletion_terminal.h"
#include "gamehost/nodestate/journal/transaction.h"

namespace qb::gamehost {

using encoding::AsText;
using encoding::Bytes;


namespace {

// A missing digest or one of the wrong size counts as a mismatch. The size test must come first:
// std::equal reads 32 bytes from the digest's start and does not know where it ends.
bool digestOf(const std::optional<Bytes>& digest, const Bytes& data) {
  if (!digest || digest->size() != 32) return false;
  auto sum = crypto::Sha256Sum(encoding::ByteView(data));
  return std::equal(sum.begin(), sum.end(), digest->begin());
}

// The text in rest goes into the SQL as it stands, so it should be fixed text with placeholders,
// and values should be bound as parameters.
std::string selectRecords(std::string_view rest) {
  std::string sql = "SELECT ";
  sql += kCommandRowColumns;
  sql += " FROM command_journal ";
  sql += rest;
  return sql;
}

// Ties the row's state to its checkpoint: state 1 must have no stage, state 2 must have one, and
// state 3 may have either. The record's checkpoint is set only after all checks have passed.
Error verifyCheckpoint(const sqlite::Statement& row, int state, JournalRecord& record) {
  auto stage = row.Column<std::optional<std::string>>(10);
  auto deletion = BytesColumn(row, 20);
  // Two layers are tested here and below: the Result fails if the column cannot be read as that
  // type, while the optional inside it is empty for SQL NULL. So !stage is a failed read and
  // !*stage is a row without a checkpoint.
  if (!stage || !deletion) return ErrJournalCorrupt;
  if (state == 1 && *stage) return ErrJournalCorrupt;
  if (state == 2 && !*stage) return ErrJournalCorrupt;
  if (!*stage) {
    // Deletion progress hangs on a checkpoint, so without a stage it may only be NULL or empty.
    if (*deletion && !(*deletion)->empty()) return ErrJournalCorrupt;
    return {};
  }
  auto progress = row.Column<std::optional<std::int64_t>>(11);
  auto irreversible = row.Column<std::optional<std::int64_t>>(12);
  auto sha = BytesColumn(row, 13);
  auto reached = row.Column<std::optional<std::int64_t>>(14);
  if (!progress || !irreversible || !sha || !reached) return ErrJournalCorrupt;
  if (!*progress || !*irreversible || !*reached || !*sha || (*sha)->size() != 32) return ErrJournalCorrupt;
  // The range is tested before the cast to eight bits; otherwise a stored 256 would turn into 0
  // and look valid.
  if (**progress < 0 || **progress > 100) return ErrJournalCorrupt;
  Checkpoint cp;
  cp.StageKey = **stage;
  cp.Progress = static_cast<std::uint8_t>(**progress);
  cp.Irreversible = **irreversible == 1;
  std::copy((*sha)->begin(), (*sha)->end(), cp.StateSHA256.begin());
  cp.ReachedAt = FromUnixMilli(**reached);
  if (*deletion && !(*deletion)->empty()) {
    std::string_view text = AsText(**deletion);
    // Missing progress is a NULL or empty column, so a literal JSON null is refused instead of
    // being taken as a second way to say the same.
    if (text == "null") return ErrJournalCorrupt;
    auto decoded = deletionwire::UnmarshalProgressJSON(text);
    if (!decoded) return ErrJournalCorrupt;
    cp.DeletionProgress = std::move(*decoded);
  }
  // Encoding serves purely as a check here and its output is dropped. This line tests a Result,
  // which is false on failure; the next tests an Error, which is true on failure.
  if (!encodeDeletionProgress(cp)) return ErrJournalCorrupt;
  if (cp.Validate()) return ErrJournalCorrupt;
  record.Checkpoint = std::move(cp);
  return {};
}

// Needs record.Command to be filled in already, because the deletion check compares the result
// with its command.
Error verifyResult(const sqlite::Statement& row, int state, JournalRecord& record,
                   const WorkshopEventDecoders& workshop) {
  auto json = BytesColumn(row, 15);
  auto sha = BytesColumn(row, 16);
  auto terminal_state = row.Column<std::optional<std::int64_t>>(17);
  auto terminal_at = row.Column<std::optional<std::int64_t>>(18);
  if (!json || !sha || !terminal_state || !terminal_at) return ErrJournalCorrupt;
  // Without a result the digest, terminal state and terminal time must be absent too, and state 3
  // is impossible.
  if (!*json || (*json)->empty()) {
    if ((*sha && !(*sha)->empty()) || *terminal_state || *terminal_at || state == 3) return ErrJournalCorrupt;
    return {};
  }
  // The digest is compared before parsing, so altered bytes never reach the JSON decoder.
  if (!digestOf(*sha, **json) || !*terminal_state || !*terminal_at) return ErrJournalCorrupt;
  auto result = UnmarshalResult(AsText(**json));
  if (!result) return ErrJournalCorrupt;
  if (result->Validate(workshop) || validateDeletionTerminal(record.Command, *result)) return ErrJournalCorrupt;
  // A stored result implies state 3, and the state and finish time kept in columns must equal
  // those in the document. The time is compared in whole milliseconds, the precision of the
  // column.
  if (state != 3 || result->State != **terminal_state || UnixMilli(result->FinishedAt) != **terminal_at) {
    return ErrJournalCorrupt;
  }
  record.Result = std::move(*result);
  return {};
}

}  // namespace

// The column numbers here and in the two verify functions follow the order of kCommandRowColumns,
// so a change to that list must be carried into all three.
Result<JournalRecord> readJournalRecord(const sqlite::Statement& row, const WorkshopEventDecoders& workshop) {
  if (row.ColumnCount() != 21) return Fail(sqlite::ErrColumnType);
  auto document = QB_TRY(BytesColumn(row, 0));
  auto digest = QB_TRY(BytesColumn(row, 1));
  auto host = QB_TRY(row.Column<std::string>(2));
  auto sequence = QB_TRY(row.Column<std::int64_t>(3));
  auto type = QB_TRY(row.Column<std::int64_t>(4));
  auto priority = QB_TRY(row.Column<std::int64_t>(5));
  auto target = QB_TRY(row.Column<std::string>(6));
  auto fence = QB_TRY(row.Column<std::int64_t>(7));
  auto safety = QB_TRY(row.Column<std::int64_t>(8));
  auto state = QB_TRY(row.Column<std::int64_t>(9));
  if (!document || !digestOf(digest, *document)) return Fail(ErrJournalCorrupt);

  JournalRecord record;
  auto command = unmarshalCommand(AsText(*document));
  if (!command) return Fail(Errorf("%w: decode command", ErrJournalCorrupt));
  record.Command = std::move(*command);
  const Command& c = record.Command;
  // These columns repeat fields of the command document so that SQL can filter and sort by them.
  // The document decides, and a column that differs makes the row corrupt. Unsigned fields are
  // cast because SQLite integers are signed 64-bit.
  if (c.HostID != host || static_cast<std::int64_t>(c.Sequence) != sequence ||
      static_cast<std::int64_t>(c.Type) != type || static_cast<std::int64_t>(c.Priority) != priority ||
      c.TargetID != target || static_cast<std::int64_t>(c.FenceRevision) != fence ||
      safety != (IsSafetyCritical(c.Type) ? 1 : 0)) {
    return Fail(ErrJournalCorrupt);
  }
  // A record that is read back counts as accepted; acceptChecked changes this to a duplicate when
  // it answers a repeated command.
  record.Receipt = ReceiptAccepted;
  // Checked at full width, before the state is narrowed to int for the calls below.
  if (state < 1 || state > 3) return Fail(ErrJournalCorrupt);
  QB_CHECK(verifyCheckpoint(row, static_cast<int>(state), record));
  QB_CHECK(verifyResult(row, static_cast<int>(state), record, workshop));

  auto acknowledged = row.Column<std::optional<std::int64_t>>(19);
  auto terminal_at = row.Column<std::optional<std::int64_t>>(18);
  if (!acknowledged || !terminal_at) return Fail(ErrJournalCorrupt);
  if (*acknowledged) {
    // An acknowledgement needs a finished command and cannot precede its end: with a terminal time
    // of 1000, an acknowledgement at 999 is corrupt and one at 1000 is fine.
    if (!*terminal_at || **terminal_at > **acknowledged) return Fail(ErrJournalCorrupt);
    record.AcknowledgedAt = FromUnixMilli(**acknowledged);
  }
  return record;
}

// One unreadable row fails the whole call, so a caller never gets a list with a record silently
// left out.
Result<std::vector<JournalRecord>> readJournalRecords(RuntimeStatement& db, std::string_view where,
                                                      const std::vector<sqlite::Param>& params,
                                                      const WorkshopEventDecoders& workshop) {
  auto st = QB_TRY(db.Prepare(selectRecords(where)));
  // SQLite numbers its parameters from 1, the vector from 0.
  for (std::size_t i = 0; i < params.size(); ++i) QB_CHECK(st.Bind(static_cast<int>(i + 1), params[i]));
  std::vector<JournalRecord> out;
  while (QB_TRY(st.Step())) out.push_back(QB_TRY(readJournalRecord(st, workshop)));
  return out;
}

Result<JournalRecord> recordWithStatement(RuntimeStatement& db, std::string_view command_id,
                                          const WorkshopEventDecoders& workshop) {
  // Built once: every acceptance runs this lookup.
  static const std::string sql = selectRecords("WHERE command_id = ?");
  auto st = QB_TRY(db.Query(sql, command_id));
  // The identifier is the table's primary key, so a single step settles whether the record exists.
  if (!QB_TRY(st.Step())) return Fail(ErrRecordNotFound);
  return readJournalRecord(st, workshop);
}

namespace {

// The command row of an accepted command.
Error insertCommand(RuntimeStatement& db, const Command& command, const EncodedCommand& encoded) {
  return db.Exec(
      "INSERT INTO command_journal(command_id, host_id, sequence, command_type, priority, target_id, "
      "fence_revision, safety_critical, command_json, command_sha256) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      command.ID, command.HostID, command.Sequence, static_cast<int>(command.Type),
      static_cast<int>(command.Priority), command.TargetID, command.FenceRevision,
      IsSafetyCritical(command.Type) ? 1 : 0, encoding::AsBytes(encoded.Document),
      encoding::ByteView(encoded.SHA256));
}

// Builds the answer from the command and its encoding, without reading the new row back.
Result<Acceptance> accepted(const Command& command, const EncodedCommand& encoded) {
  Acceptance acc{.Receipt = ReceiptAccepted};
  acc.Record.Receipt = ReceiptAccepted;
  // The returned command is the stored form (times at millisecond precision).
  auto restored = restoreEncodedCommand(command, encoded);
  if (!restored) return Fail(Wrap(restored.error(), "restore accepted game host command: %w"));
  acc.Record.Command = std::move(*restored);
  return acc;
}

// Every check in turn: an earlier command under the identifier (a duplicate
// or a conflict), the host's watermark (made at its first command), the
// sequence against it, then the row and the watermark's advance.
Result<Acceptance> acceptChecked(RuntimeStatement& db, const Command& command, const EncodedCommand& encoded,
                                 const WorkshopEventDecoders& workshop) {
  auto stored = recordWithStatement(db, command.ID, workshop);
  if (stored) {
    // The two encodings are compared, not the structs. A repeat that differs only in what the
    // stored form drops, such as times finer than a millisecond, is thus still a duplicate.
    auto again = marshalCommand(stored->Command);
    if (!again || again->Document != encoded.Document) return Fail(ErrSequenceConflict);
    Acceptance acc{.Receipt = ReceiptDuplicate, .Record = std::move(*stored)};
    acc.Record.Receipt = ReceiptDuplicate;
    return acc;
  }
  // Only a missing record lets the command go on. A corrupt row under the same identifier ends the
  // acceptance here.
  if (!Is(stored.error(), ErrRecordNotFound)) return Fail(stored.error());

  // A host's first command makes its watermark row; every later one finds it.
  auto last = db.QueryOne<std::int64_t>("SELECT last_accepted_sequence FROM host_watermarks WHERE host_id = ?",
                                        command.HostID);
  if (!last && Is(last.error(), ErrRecordNotFound)) {
    if (Error err = db.Exec("INSERT INTO host_watermarks(host_id) VALUES(?) ON CONFLICT(host_id) DO NOTHING",
                            command.HostID);
        err) {
      return Fail(Wrap(err, "initialize game host watermarks: %w"));
    }
    // The insert names no sequence, so the starting value is the table's default and is read back
    // instead of assumed.
    last = db.QueryOne<std::int64_t>("SELECT last_accepted_sequence FROM host_watermarks WHERE host_id = ?",
                                     command.HostID);
  }
  if (!last) return Fail(Wrap(last.error(), "read game host command watermark: %w"));
  // With 7 as the last accepted sequence, 8 is the one that fits. A command with 10 gets a gap
  // error carrying 8 and 10, unless a command already holds 10.
  const auto expected = static_cast<std::uint64_t>(*last) + 1;
  if (command.Sequence != expected) {
    // A sequence that another command of this host holds is a conflict; one that nobody holds is
    // reported as a gap, whether it lies ahead or behind.
    auto holder = db.QueryOne<std::string>("SELECT command_id FROM command_journal WHERE host_id = ? AND sequence = ?",
                                           command.HostID, command.Sequence);
    if (holder) return Fail(ErrSequenceConflict);
    if (!Is(holder.error(), ErrRecordNotFound)) {
      return Fail(Wrap(holder.error(), "check occupied game host sequence: %w"));
    }
    return Fail(NewSequenceGapError(expected, command.Sequence));
  }
  if (Error err = insertCommand(db, command, encoded); err) {
    // The identifier was looked up above, so a constraint that still fails, such as the tombstone
    // trigger, is answered as a conflict.
    if (Is(err, sqlite::ErrConstraint)) return Fail(ErrSequenceConflict);
    return Fail(Wrap(err, "persist game host command receipt: %w"));
  }
  if (Error e = db.Exec("UPDATE host_watermarks SET last_accepted_sequence = ? WHERE host_id = ? AND "
                        "last_accepted_sequence = ?",
                        command.Sequence, command.HostID, *last);
      e) {
    return Fail(Wrap(e, "advance game host command watermark: %w"));
  }
  return accepted(command, encoded);
}

// The acceptance of a command already encoded (and so validated) by the
// caller, inside its transaction.
//
// Nearly every command is a host's next one, and for it the checks need no
// reads of their own: the watermark advances only from the sequence before
// the command's (its order), and the row's insert finds any command stored
// under the identifier (its primary key) or a tombstone (its trigger). A
// host's first command (sequence 1, no watermark yet) makes its watermark
// already at 1, which is the row made at 0 and advanced. Any other command,
// and one of these the insert refuses, has the watermark put back (a row
// just made is removed again) and goes through every check in turn, so its
// answer and the rows it leaves are the ones those checks give.
Result<Acceptance> acceptEncoded(RuntimeStatement& db, const Command& command, const EncodedCommand& encoded,
                                 const WorkshopEventDecoders& workshop) {
  // The condition doubles as the sequence check: command 8 changes a row only if the host's
  // watermark stands at 7.
  if (Error e = db.Exec("UPDATE host_watermarks SET last_accepted_sequence = ?1 WHERE host_id = ?2 AND "
                        "last_accepted_sequence = ?1 - 1",
                        command.Sequence, command.HostID);
      e) {
    return Fail(Wrap(e, "advance game host command watermark: %w"));
  }
  bool made = false;
  // The change count belongs to the latest write, so it must be read before another statement
  // runs.
  if (db.Changes() != 1) {
    // Nothing has been changed yet at this point, so there is nothing to put back before the full
    // checks.
    if (command.Sequence != 1) return acceptChecked(db, command, encoded, workshop);
    if (Error e = db.Exec("INSERT INTO host_watermarks(host_id, last_accepted_sequence) VALUES(?, 1) "
                          "ON CONFLICT(host_id) DO NOTHING",
                          command.HostID);
        e) {
      return Fail(Wrap(e, "initialize game host watermarks: %w"));
    }
    // No change means the host already has a watermark, and the update above showed that it is not
    // 0. Sequence 1 is therefore not its next one.
    if (db.Changes() != 1) return acceptChecked(db, command, encoded, workshop);
    // Remembers how to undo: a row made here is deleted, an advanced one is set back by one.
    made = true;
  }
  Error inserted = insertCommand(db, command, encoded);
  if (!inserted) return accepted(command, encoded);
  // The watermark must be put back before acceptChecked runs. If command 8 left it at 8, the
  // checks would expect 9 and refuse a command that was in order.
  Error restored = made ? db.Exec("DELETE FROM host_watermarks WHERE host_id = ?", command.HostID)
                        : db.Exec("UPDATE host_watermarks SET last_accepted_sequence = ?1 - 1 WHERE host_id = ?2",
                                  command.Sequence, command.HostID);
  if (restored) {
    // Both errors are reported, since the watermark now may not match the stored commands.
    return Fail(Join(Wrap(inserted, "persist game host command receipt: %w"),
                     Wrap(restored, "restore game host command watermark: %w")));
  }
  // Only a constraint failure says something about the command, so only that is worth the full
  // checks; other database errors go straight back.
  if (Is(inserted, sqlite::ErrConstraint)) return acceptChecked(db, command, encoded, workshop);
  return Fail(Wrap(inserted, "persist game host command receipt: %w"));
}

}  // namespace

// Opens no transaction of its own: the caller must already be in one, or a failure midway could
// leave the watermark and the command row apart.
Result<Acceptance> acceptWithStatement(RuntimeStatement& db, const Command& command,
                                       const WorkshopEventDecoders& workshop) {
  EncodedCommand encoded = QB_TRY(marshalCommand(command));
  return acceptEncoded(db, command, encoded, workshop);
}

Result<Acceptance> Accept(Journal& journal, const Context& ctx, const Command& command) {
  // Validation and encoding come first, before any transaction is opened.
  EncodedCommand encoded = QB_TRY(marshalCommand(command));
  return InTx(journal, ctx, "begin game host command receipt: %w", "commit game host command receipt: %w",
                      [&](sqlite::Tx& tx) {
                        return acceptEncoded(tx.Conn(), command, encoded, journal.WorkshopEvents());
                      });
}

Result<JournalRecord> Record(Journal& journal, const Context& ctx, std::string_view command_id) {
  QB_CHECK(validateIdentifier("command ID", command_id));
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<JournalRecord> {
    auto record = recordWithStatement(db, command_id, journal.WorkshopEvents());
    if (!record && !Is(record.error(), ErrRecordNotFound)) {
      return Fail(Wrap(record.error(), "read game host journal record: %w"));
    }
    // A missing record is returned without added context; other failures are wrapped.
    if (!record) return Fail(ErrRecordNotFound);
    return record;
  });
}

// Finds the one stop command of a job. The table has no column for the job, so each stop command
// of the host is decoded and compared, and a corrupt one fails the lookup even if it belongs to
// another job.
Result<JournalRecord> StopRecordForJob(Journal& journal, const Context& ctx, std::string_view host_id,
                                       std::string_view job_id) {
  if (!StableIdentifier(host_id) || !StableIdentifier(job_id)) return Fail(ErrInvalidCommand);
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<JournalRecord> {
    auto st = db.Query(selectRecords("WHERE host_id = ? AND command_type = 2 ORDER BY sequence"), host_id);
    if (!st) return Fail(Wrap(st.error(), "load game host stop commands by host: %w"));
    std::vector<JournalRecord> matches;
    for (;;) {
      auto more = st->Step();
      if (!more) return Fail(Wrap(more.error(), "iterate game host stop commands: %w"));
      if (!*more) break;
      JournalRecord r = QB_TRY(readJournalRecord(*st, journal.WorkshopEvents()));
      if (r.Command.JobID == job_id) matches.push_back(std::move(r));
    }
    // The answer must be unique: no match and two or more matches both give ErrSequenceConflict.
    if (matches.size() != 1) return Fail(ErrSequenceConflict);
    return std::move(matches.front());
  });
}

Result<std::vector<JournalRecord>> PendingCommandTerminals(Journal& journal, const Context& ctx,
                                                           std::string_view host_id) {
  QB_CHECK(validateIdentifier("host ID", host_id));
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<std::vector<JournalRecord>> {
    // A command is pending from the moment its result is stored until it is acknowledged. At most
    // the 64 with the lowest sequences are returned, so later ones appear only once earlier ones
    // have been acknowledged.
    auto st = db.Query(selectRecords("WHERE host_id = ? AND result_json IS NOT NULL AND acknowledged_at IS NULL "
                                     "ORDER BY sequence LIMIT 64"),
                       host_id);
    if (!st) return Fail(Wrap(st.error(), "load pending game host command terminals: %w"));
    std::vector<JournalRecord> out;
    while (QB_TRY(st->Step())) out.push_back(QB_TRY(readJournalRecord(*st, journal.WorkshopEvents())));
    return out;
  });
}

// Returns commands without a result, whether or not they have reached a checkpoint, again at most
// 64 in sequence order.
Result<std::vector<JournalRecord>> ActiveCommandRecords(Journal& journal, const Context& ctx,
                                                        std::string_view host_id) {
  return journal.With(ctx, [&](RuntimeStatement& db) {
    return readJournalRecords(db, "WHERE host_id = ? AND result_json IS NULL ORDER BY sequence LIMIT 64",
                              {sqlite::Param(host_id)}, journal.WorkshopEvents());
  });
}

Result<std::vector<JournalRecord>> PendingStartTerminals(Journal& journal, const Context& ctx,
                                                         std::string_view host_id) {
  QB_CHECK(validateIdentifier("host ID", host_id));
  return journal.With(ctx, [&](RuntimeStatement& db) {
    // The type is filtered in SQL and not afterwards, so finished commands of other types do not
    // use up the limit of 64.
    return readJournalRecords(db,
                              "WHERE host_id = ? AND command_type = 1 AND result_json IS NOT NULL AND "
                              "acknowledged_at IS NULL ORDER BY sequence LIMIT 64",
                              {sqlite::Param(host_id)}, journal.WorkshopEvents());
  });
}

}  // namespace qb::gamehost
