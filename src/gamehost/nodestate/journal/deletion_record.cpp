/*
 * Keeps a staged deletion in two rows: the record as JSON with its SHA-256, and a progress row
 * with a counter and a digest tying it to that record. beginDeletion inserts the record or returns
 * the stored one, a checkpoint with Next 0 rewrites it with the plan, and later checkpoints write
 * only the progress row. loadDeletionRecord verifies both digests before it puts the counter into
 * the record it returns.
 */
#include "gamehost/nodestate/journal/deletion_record.h"

#include <algorithm>

#include "base/crypto/sha256.h"
#include "base/encoding/bytes.h"
#include "base/encoding/hex.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/journal/data_references.h"
#include "gamehost/nodestate/journal/ops_internal.h"

namespace qb::gamehost {
namespace {

using internal::digestFromBytes;
using internal::sameDigestBytes;

// Next may equal the number of actions, which means none is left: with three actions, 0 to 3 pass.
bool nextInRange(const DeletionRecord& record) {
  return record.Next >= 0 && static_cast<std::uint64_t>(record.Next) <= record.Actions.size();
}

}  // namespace

// A progress row copied from another command, another plan or another step fails the comparison,
// because each of the three parts enters the hash.
Digest deletionProgressDigest(std::string_view command_id, const Digest& frozen, std::int64_t next) {
  return crypto::Sha256Sum(std::string(command_id) + ":" + encoding::HexEncode(encoding::ByteView(frozen)) + ":" +
                           std::to_string(next));
}

Result<DeletionRecord> loadDeletionRecord(RuntimeStatement& db, std::string_view command_id) {
  // The LEFT JOIN still returns a record that has no progress row yet, with both progress columns
  // null.
  auto row = db.QueryOne<sqlite::Bytes, sqlite::Bytes, std::optional<std::int64_t>, std::optional<sqlite::Bytes>>(
      "SELECT d.record_json,d.record_sha256,p.next_action,p.progress_sha256 "
      "FROM instance_deletion_journal d LEFT JOIN instance_deletion_progress p USING(command_id) "
      "WHERE d.command_id=?",
      command_id);
  if (!row) return Fail(row.error());
  const auto& [json_bytes, record_sha, next_action, progress_sha] = *row;
  const std::string_view text = encoding::AsText(json_bytes);
  // Checked on the stored bytes before decoding, so altered text is never interpreted as a record.
  if (!sameDigestBytes(record_sha, crypto::Sha256Sum(text))) {
    return Fail(Errorf("%w: deletion record digest mismatch", ErrJournalCorrupt));
  }
  Result<DeletionRecord> decoded = json::Unmarshal<DeletionRecord>(text);
  if (!decoded) return Fail(Errorf("%w: deletion record does not decode", ErrJournalCorrupt));
  DeletionRecord record = std::move(*decoded);
  if (!nextInRange(record)) return Fail(Errorf("%w: deletion record counter out of range", ErrJournalCorrupt));
  if (!next_action) return record;
  // Progress needs a plan, cannot lie behind the record's own counter and cannot pass the last
  // action. With three actions and a record at 0, counters 0 to 3 are accepted if the digest
  // matches.
  if (!record.Manifest || *next_action < record.Next ||
      static_cast<std::uint64_t>(*next_action) > record.Actions.size() || !progress_sha ||
      !sameDigestBytes(*progress_sha, deletionProgressDigest(command_id, digestFromBytes(record_sha), *next_action))) {
    return Fail(Errorf("%w: deletion progress does not belong to its record", ErrJournalCorrupt));
  }
  record.Next = *next_action;
  return record;
}

Result<DeletionRecord> beginDeletion(Journal& journal, const Context& ctx, const Command& command,
                                     const DeletionRecord& record) {
  const Digest intent_sha = QB_TRY(record.Intent.SHA256());
  const std::string json_text = QB_TRY(json::Marshal(record));
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Result<DeletionRecord> {
    // The lookup, the reference check and the insert share one transaction, so neither a second
    // begin nor a new reference can slip in between them.
    Result<DeletionRecord> stored = loadDeletionRecord(tx.Conn(), command.ID);
    if (!stored && Is(stored.error(), ErrRecordNotFound)) {
      // The row is the deletion's claim on the instance's data: it does not
      // begin while a backup, restore or command holds a reference, and once
      // it exists no new reference is granted.
      bool referenced = QB_TRY(instanceDataReferenced(journal, tx.Conn(), command.TargetID));
      if (referenced) return Fail(Errorf("%w: instance data is in use", ErrDeletionBusy));
      const Digest record_sha = crypto::Sha256Sum(json_text);
      QB_CHECK(tx.Exec("INSERT INTO instance_deletion_journal(command_id,instance_id,intent_sha256,record_json,"
                       "record_sha256) VALUES(?,?,?,?,?)",
                       command.ID, command.TargetID, encoding::ByteView(intent_sha), encoding::AsBytes(json_text),
                       encoding::ByteView(record_sha)));
      return record;
    }
    if (!stored) return Fail(stored.error());
    const Digest stored_intent = QB_TRY(stored->Intent.SHA256());
    if (stored_intent != intent_sha) {
      return Fail(Errorf("%w: the journaled deletion answers another intent", ErrStaleRevision));
    }
    // Returns the stored record rather than the caller's, so a repeated run continues with the
    // saved plan and counter.
    return std::move(*stored);
  });
}

Error saveDeletionCheckpoint(Journal& journal, const Context& ctx, std::string_view command_id,
                             const DeletionRecord& record) {
  if (!nextInRange(record) || !record.Manifest) {
    return Errorf("%w: deletion checkpoint without a plan", ErrJournalCorrupt);
  }
  // The freeze has to come before any progress row: progress digests cover record_sha256, so
  // rewriting the record with different bytes later would make the load report corruption.
  if (record.Next == 0) {
    const std::string json_text = QB_TRY(json::Marshal(record));
    const Digest record_sha = crypto::Sha256Sum(json_text);
    return journal.With(ctx, [&](RuntimeStatement& db) -> Error {
      QB_CHECK(db.Exec("UPDATE instance_deletion_journal SET record_json=?,record_sha256=? WHERE command_id=?",
                       encoding::AsBytes(json_text), encoding::ByteView(record_sha), command_id));
      // An UPDATE that matches no row is not an SQL error; only the change count reveals it.
      if (db.Changes() != 1) return Errorf("%w: deletion record vanished", ErrJournalCorrupt);
      return {};
    });
  }
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    sqlite::Bytes frozen = QB_TRY(
        tx.QueryOne<sqlite::Bytes>("SELECT record_sha256 FROM instance_deletion_journal WHERE command_id=?", command_id));
    if (frozen.size() != 32) return Errorf("%w: frozen deletion hash", ErrJournalCorrupt);
    const Digest progress = deletionProgressDigest(command_id, digestFromBytes(frozen), record.Next);
    // On conflict the WHERE compares the stored counter with the new one. With 4 stored, 4 and 5
    // are written, while 3 or 6 changes no row and the count check below turns that into
    // ErrCheckpointRegression. Writing 4 again still counts as one change, so a repeated
    // checkpoint succeeds.
    QB_CHECK(tx.Exec("INSERT INTO instance_deletion_progress(command_id,next_action,progress_sha256) VALUES(?,?,?) "
                     "ON CONFLICT(command_id) DO UPDATE SET next_action=excluded.next_action,"
                     "progress_sha256=excluded.progress_sha256 "
                     "WHERE instance_deletion_progress.next_action IN (excluded.next_action-1,excluded.next_action)",
                     command_id, record.Next, encoding::ByteView(progress)));
    if (tx.Conn().Changes() != 1) return Errorf("%w: deletion progress %d", ErrCheckpointRegression, record.Next);
    return {};
  });
}

}  // namespace qb::gamehost
