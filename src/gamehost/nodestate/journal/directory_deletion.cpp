/*
 * Keeps the rows that let an instance's data deletion stop at any step and resume from what was
 * journaled. A directory deletion runs in order: begin claims the data or counts another attempt,
 * freeze fixes the entry list, prepare and commit alternate batch by batch, and evidence is stored
 * after the last commit. Each step narrows its UPDATE to the state it expects and treats a
 * changed-row count other than one as an error. A proved absence takes a shorter path of one row
 * with evidence, and a command may not hold both kinds. The two validate functions compare a
 * terminal result with these rows.
 */
#include "gamehost/nodestate/journal/directory_deletion.h"

#include <algorithm>
#include <limits>

#include "base/crypto/sha256.h"
#include "base/encoding/bytes.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/journal/data_references.h"
#include "gamehost/nodestate/journal/ops_internal.h"

namespace qb::gamehost {
namespace {

using internal::digestFromBytes;
using internal::sameDigestBytes;

// The hash of this text is the chain value before the first batch, so batches_sha256 holds a full
// digest from the start. Editing the text changes the chain of every deletion begun afterwards.
constexpr std::string_view kBatchChainTag = "quillbrook/directory-deletion-batches/v2";

Error corrupt(std::string_view what) { return Errorf("%w: directory deletion %s", ErrJournalCorrupt, what); }

// Picks out the part of the record that goes into record_json. The progress columns stay out, so
// committing a batch does not disturb record_sha256; after the insert only the freeze rewrites the
// JSON.
directoryRecordForm formOf(const directoryDeletionRecord& r) {
  return directoryRecordForm{r.Intent, r.Root, r.RootIdentity, r.ParentIdentity, r.TotalEntries, r.TotalBytes,
                             r.ManifestSHA256};
}

Result<Digest> intentDigest(const InstanceDeletionIntent& intent) { return intent.SHA256(); }

}  // namespace

Digest directoryBatchChainSeed() { return crypto::Sha256Sum(kBatchChainTag); }

// Both inputs have the same fixed length, so hashing them back to back is unambiguous. Order
// counts: after batches a and b the value is H(H(seed, a), b), and swapping them gives another
// chain.
Digest directoryBatchChainNext(const Digest& chain, const Digest& batch) {
  crypto::Sha256 h;
  h.Update(encoding::AsText(encoding::ByteView(chain)));
  h.Update(encoding::AsText(encoding::ByteView(batch)));
  return h.Final();
}

// Reads the row and checks it from the inside out: the JSON against its digest, the intent against
// its own column, then the progress columns, the manifest and finally the evidence. It takes the
// open statement handle instead of the journal, so that begin and the terminal check can run it
// inside their own transaction.
Result<directoryDeletionRecord> loadDirectoryDeletion(RuntimeStatement& db, std::string_view command_id) {
  auto row = db.QueryOne<sqlite::Bytes, sqlite::Bytes, sqlite::Bytes, std::optional<sqlite::Bytes>, std::int64_t,
                         std::int64_t, std::int64_t, sqlite::Bytes, std::int64_t, std::optional<sqlite::Bytes>>(
      "SELECT record_json,record_sha256,intent_sha256,manifest_sha256,next_ordinal,completed_bytes,batch_sequence,"
      "batches_sha256,attempt,evidence_json FROM instance_directory_deletions_v2 WHERE command_id=?",
      command_id);
  // A missing row must leave here as the journal's own error, because beginDirectoryDeletion tells
  // a first attempt from a repeated one by testing for ErrRecordNotFound.
  if (!row) return Fail(row.error());
  const auto& [json_bytes, record_sha, intent_sha, manifest_sha, next, completed, sequence, chain, attempt,
               evidence_json] = *row;
  const std::string_view text = encoding::AsText(json_bytes);
  // Compares the raw stored bytes before decoding them, so nothing from an altered record is
  // parsed.
  if (!sameDigestBytes(record_sha, crypto::Sha256Sum(text))) return Fail(corrupt("record digest mismatch"));
  Result<directoryRecordForm> form = json::Unmarshal<directoryRecordForm>(text);
  if (!form) return Fail(corrupt("record does not decode"));
  if (form->Intent.Validate() || form->Intent.DeletionScope != deletionwire::DirectoryScope) {
    return Fail(corrupt("record intent"));
  }
  // The digest is computed again from the decoded intent, which ties the intent_sha256 column to
  // the JSON.
  Result<Digest> digest = intentDigest(form->Intent);
  if (!digest || !sameDigestBytes(intent_sha, *digest)) return Fail(corrupt("intent digest mismatch"));
  // The chain's length is checked before digestFromBytes reads it, and the upper bound on attempt
  // keeps the later cast to 32 bits from dropping high bits.
  if (chain.size() != 32 || attempt <= 0 || attempt > std::numeric_limits<std::uint32_t>::max()) {
    return Fail(corrupt("progress columns"));
  }
  // Signs are tested before the casts to unsigned: a stored -1 would otherwise become 2^64 - 1.
  if (next < 0 || completed < 0 || sequence < 0) return Fail(corrupt("progress columns"));
  directoryDeletionRecord r;
  r.Intent = std::move(form->Intent);
  r.Root = std::move(form->Root);
  r.RootIdentity = std::move(form->RootIdentity);
  r.ParentIdentity = std::move(form->ParentIdentity);
  r.TotalEntries = form->TotalEntries;
  r.TotalBytes = form->TotalBytes;
  r.ManifestSHA256 = form->ManifestSHA256;
  r.Next = static_cast<std::uint64_t>(next);
  r.CompletedBytes = static_cast<std::uint64_t>(completed);
  r.Sequence = static_cast<std::uint64_t>(sequence);
  r.BatchesSHA256 = digestFromBytes(chain);
  r.Attempt = static_cast<std::uint32_t>(attempt);
  // Progress can't pass the totals, and the totals can't pass the limits. Sequence can't exceed
  // Next because each batch covers at least one entry: two full batches of 128 give Sequence 2 and
  // Next 256.
  if (r.Next > r.TotalEntries || r.TotalEntries > kDirectoryDeletionMaxEntries || r.CompletedBytes > r.TotalBytes ||
      r.TotalBytes > kDirectoryDeletionMaxBytes || r.Sequence > r.Next) {
    return Fail(corrupt("record bounds"));
  }
  // A NULL manifest column and TotalEntries of zero go together and mean that the list is not
  // frozen yet. The freeze refuses an empty list and sets both in one UPDATE, so a row with just
  // one of them is damaged.
  if (manifest_sha.has_value() != (r.TotalEntries != 0) ||
      (manifest_sha && !sameDigestBytes(*manifest_sha, r.ManifestSHA256))) {
    return Fail(corrupt("manifest column"));
  }
  // Without evidence the deletion is still in progress, which is a valid record; Evidence stays
  // unset.
  if (!evidence_json || evidence_json->empty()) return r;
  Result<deletionwire::Evidence> evidence = json::Unmarshal<deletionwire::Evidence>(encoding::AsText(*evidence_json));
  // Evidence holds digests of the two identities, so those are hashed here for comparison. The
  // rest must equal the record's current columns, so evidence can't outlive a change in progress.
  if (!evidence || evidence->Validate() || evidence->RootIdentitySHA256 != crypto::Sha256Sum(r.RootIdentity) ||
      evidence->ParentIdentitySHA256 != crypto::Sha256Sum(r.ParentIdentity) ||
      evidence->ManifestSHA256 != r.ManifestSHA256 || evidence->CommittedBatchesSHA256 != r.BatchesSHA256 ||
      evidence->TotalEntries != r.TotalEntries || evidence->CompletedEntries != r.Next ||
      evidence->TotalBytes != r.TotalBytes || evidence->CompletedBytes != r.CompletedBytes) {
    return Fail(corrupt("evidence does not belong to its record"));
  }
  r.Evidence = std::move(*evidence);
  return r;
}

// Looks up, checks and writes in one transaction, so the claim rests on the same view of the
// journal as the reference check. A first call inserts the record; a later one returns the stored
// record with its attempt raised.
Result<directoryDeletionRecord> beginDirectoryDeletion(Journal& journal, const Context& ctx, const Command& command,
                                                       const directoryDeletionRecord& initial) {
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Result<directoryDeletionRecord> {
    Result<directoryDeletionRecord> stored = loadDirectoryDeletion(tx.Conn(), command.ID);
    if (!stored && Is(stored.error(), ErrRecordNotFound)) {
      // The record is the deletion's claim on the instance's data: no
      // backup, restore or command may hold a reference when it begins, and
      // none is granted once it exists.
      bool referenced = QB_TRY(instanceDataReferenced(journal, tx.Conn(), command.TargetID));
      if (referenced) return Fail(Errorf("%w: instance data is in use", ErrDeletionBusy));
      // Only the intent, root and identities are taken from the caller. Totals, progress and
      // evidence are reset, so a reused record can't bring in old progress.
      directoryDeletionRecord r = initial;
      r.TotalEntries = 0;
      r.TotalBytes = 0;
      r.ManifestSHA256 = Digest{};
      r.Next = r.CompletedBytes = r.Sequence = 0;
      r.BatchesSHA256 = directoryBatchChainSeed();
      r.Attempt = 1;
      r.Evidence.reset();
      const std::string text = QB_TRY(json::Marshal(formOf(r)));
      const Digest intent_sha = QB_TRY(intentDigest(r.Intent));
      // The progress columns, attempt and manifest_sha256 are not named here and take the table's
      // defaults. Those must agree with the record returned below, which has zero progress,
      // attempt 1 and no manifest.
      QB_CHECK(tx.Exec("INSERT INTO instance_directory_deletions_v2(command_id,instance_id,intent_sha256,record_json,"
                       "record_sha256,batches_sha256) VALUES(?,?,?,?,?,?)",
                       command.ID, command.TargetID, encoding::ByteView(intent_sha), encoding::AsBytes(text),
                       encoding::ByteView(crypto::Sha256Sum(text)), encoding::ByteView(r.BatchesSHA256)));
      QB_CHECK(tx.Commit());
      return r;
    }
    if (!stored) return Fail(stored.error());
    Result<Digest> fresh = intentDigest(initial.Intent);
    Result<Digest> kept = intentDigest(stored->Intent);
    // A repeat is matched by intent digest alone; the root, identities and progress it continues
    // with are the stored ones. An attempt already at the 32-bit maximum is refused, since one
    // more would write a value that loadDirectoryDeletion rejects.
    if (!fresh || !kept || *fresh != *kept || stored->Attempt == std::numeric_limits<std::uint32_t>::max()) {
      return Fail(corrupt("begin answers another intent"));
    }
    // The old attempt number in the WHERE clause makes this a compare-and-set: the row changes
    // only if it still holds the attempt just read.
    QB_CHECK(tx.Exec("UPDATE instance_directory_deletions_v2 SET attempt=attempt+1 WHERE command_id=? AND attempt=?",
                     command.ID, static_cast<std::int64_t>(stored->Attempt)));
    if (tx.Conn().Changes() != 1) return Fail(corrupt("attempt moved"));
    QB_CHECK(tx.Commit());
    // The loaded copy predates the UPDATE, so it is raised by hand to match the row.
    stored->Attempt += 1;
    return std::move(*stored);
  });
}

// Writes the list in several transactions and the totals last, in one statement. If it stops
// half-way the record still counts as not frozen, and the next call starts the list again. With
// 2,500 entries the chunks are ordinals 0 to 1023, 1024 to 2047 and 2048 to 2499.
Error freezeDirectoryEntries(Journal& journal, const Context& ctx, std::string_view command_id,
                             directoryDeletionRecord& record, const std::vector<directoryDeletionEntry>& entries) {
  // This looks at the caller's record, not the row, and must come before the DELETE below, which
  // would remove a frozen list. Pass the record that begin or load returned, kept current since.
  if (entries.empty() || entries.size() > kDirectoryDeletionMaxEntries || record.TotalEntries != 0) {
    return Errorf("%w: directory entries to freeze", ErrInvalidCommand);
  }
  // Clears what an interrupted freeze left. If 2,048 old rows remained under a new list of 1,500,
  // reading it back would fail on the extra ordinals.
  QB_CHECK(journal.With(ctx, [&](RuntimeStatement& db) {
    return db.Exec("DELETE FROM instance_directory_deletion_entries_v2 WHERE command_id=?", command_id);
  }));
  // The hash and the byte count run on across all chunks; starting them anew in each transaction
  // would cover only the last one.
  crypto::Sha256 manifest;
  std::uint64_t total = 0;
  for (std::size_t first = 0; first < entries.size(); first += kDirectoryFreezeChunk) {
    const std::size_t last = std::min(entries.size(), first + kDirectoryFreezeChunk);
    QB_CHECK(journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
      for (std::size_t i = first; i < last; ++i) {
        const directoryDeletionEntry& e = entries[i];
        const std::string text = QB_TRY(json::Marshal(e));
        // The size is compared with the room left instead of being added first, so the sum can't
        // pass the limit: with 10 bytes of room, a size of 11 is refused. The negative test comes
        // first because the cast would turn -1 into a huge number.
        if (e.Size < 0 || static_cast<std::uint64_t>(e.Size) > kDirectoryDeletionMaxBytes - total) {
          return Errorf("%w: directory entry size", ErrInvalidCommand);
        }
        total += static_cast<std::uint64_t>(e.Size);
        const Digest d = crypto::Sha256Sum(text);
        // The manifest hashes the entry digests in ordinal order, not the JSON itself.
        // directoryEntries rebuilds it the same way, so the two must change together.
        manifest.Update(encoding::AsText(encoding::ByteView(d)));
        QB_CHECK(tx.Exec("INSERT INTO instance_directory_deletion_entries_v2(command_id,ordinal,entry_json,"
                         "entry_sha256) VALUES(?,?,?,?)",
                         command_id, static_cast<std::int64_t>(i), encoding::AsBytes(text), encoding::ByteView(d)));
      }
      return tx.Commit();
    }));
  }
  // Works on a copy, so the caller's record stays unfrozen if the update fails.
  directoryDeletionRecord frozen = record;
  frozen.TotalEntries = entries.size();
  frozen.TotalBytes = total;
  frozen.ManifestSHA256 = manifest.Final();
  const std::string text = QB_TRY(json::Marshal(formOf(frozen)));
  QB_CHECK(journal.With(ctx, [&](RuntimeStatement& db) -> Error {
    // The JSON, its digest and the manifest column change in one statement, because the loader
    // refuses a row where they disagree. The IS NULL condition lets the freeze succeed just once.
    QB_CHECK(db.Exec("UPDATE instance_directory_deletions_v2 SET record_json=?,record_sha256=?,manifest_sha256=? "
                     "WHERE command_id=? AND manifest_sha256 IS NULL",
                     encoding::AsBytes(text), encoding::ByteView(crypto::Sha256Sum(text)),
                     encoding::ByteView(frozen.ManifestSHA256), command_id));
    if (db.Changes() != 1) return Errorf("%w: directory entries are already frozen", ErrCheckpointRegression);
    return {};
  }));
  record = std::move(frozen);
  return {};
}

// Reads the frozen list back and returns it only if it is complete and in order and its digests
// reproduce the record's manifest.
Result<std::vector<directoryDeletionEntry>> directoryEntries(Journal& journal, const Context& ctx,
                                                             std::string_view command_id,
                                                             const directoryDeletionRecord& record) {
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<std::vector<directoryDeletionEntry>> {
    // The limit is one above kDirectoryDeletionMaxEntries, so a surplus row is still read and
    // refused instead of being silently cut off.
    sqlite::Statement st = QB_TRY(db.Query(
        "SELECT ordinal,entry_json,entry_sha256 FROM instance_directory_deletion_entries_v2 WHERE command_id=? "
        "ORDER BY ordinal LIMIT 100001",
        command_id));
    std::vector<directoryDeletionEntry> entries;
    crypto::Sha256 manifest;
    std::uint64_t total = 0;
    while (QB_TRY(st.Step())) {
      auto [ordinal, text, digest] = QB_TRY((st.Read<std::int64_t, sqlite::Bytes, sqlite::Bytes>()));
      // The number of entries read so far is the ordinal expected next. Stored ordinals 0, 1, 3
      // fail at the third row, where 2 is due.
      const std::uint64_t k = entries.size();
      if (ordinal < 0 || static_cast<std::uint64_t>(ordinal) != k || k >= record.TotalEntries) {
        return Fail(corrupt("entry ordinals"));
      }
      if (!sameDigestBytes(digest, crypto::Sha256Sum(encoding::AsText(text)))) return Fail(corrupt("entry digest"));
      Result<directoryDeletionEntry> e = json::Unmarshal<directoryDeletionEntry>(encoding::AsText(text));
      if (!e || e->Size < 0 || static_cast<std::uint64_t>(e->Size) > kDirectoryDeletionMaxBytes - total) {
        return Fail(corrupt("entry"));
      }
      total += static_cast<std::uint64_t>(e->Size);
      manifest.Update(encoding::AsText(encoding::ByteView(digest)));
      entries.push_back(std::move(*e));
    }
    // Rows missing from the end leave no gap in the ordinals, so they show only here, in the
    // count, the byte total or the manifest.
    if (entries.size() != record.TotalEntries || total != record.TotalBytes ||
        manifest.Final() != record.ManifestSHA256) {
      return Fail(corrupt("entries do not match the manifest"));
    }
    return entries;
  });
}

// Finds the batch that was prepared but not committed before a stop, so that the caller can finish
// it. An empty optional is the normal answer when no batch is pending.
Result<std::optional<directoryDeletionBatch>> directoryPreparedBatch(Journal& journal, const Context& ctx,
                                                                     std::string_view command_id,
                                                                     const directoryDeletionRecord& record) {
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<std::optional<directoryDeletionBatch>> {
    // Only the batch that directly follows the record's progress qualifies: with Sequence 2 and
    // Next 256 it must be batch 3, starting at ordinal 256.
    auto row = db.QueryOne<sqlite::Bytes, sqlite::Bytes>(
        "SELECT batch_json,batch_sha256 FROM instance_directory_deletion_batches_v2 "
        "WHERE command_id=? AND batch_sequence=? AND state='PREPARED' AND first_ordinal=?",
        command_id, static_cast<std::int64_t>(record.Sequence + 1), static_cast<std::int64_t>(record.Next));
    if (!row && Is(row.error(), ErrRecordNotFound)) return std::optional<directoryDeletionBatch>();
    if (!row) return Fail(row.error());
    const auto& [text, digest] = *row;
    if (!sameDigestBytes(digest, crypto::Sha256Sum(encoding::AsText(text)))) return Fail(corrupt("batch digest"));
    Result<directoryDeletionBatch> b = json::Unmarshal<directoryDeletionBatch>(encoding::AsText(text));
    // The JSON repeats the sequence and first ordinal, so both are checked again. The batch must
    // also fit within the entries and bytes still open; that subtraction can't wrap, because the
    // loader keeps CompletedBytes within TotalBytes.
    if (!b || b->Sequence != record.Sequence + 1 || b->First != record.Next || b->Digests.empty() ||
        b->Digests.size() > kDirectoryBatchMaxEntries || b->First + b->Digests.size() > record.TotalEntries ||
        b->Bytes > record.TotalBytes - record.CompletedBytes) {
      return Fail(corrupt("prepared batch"));
    }
    return std::optional<directoryDeletionBatch>(std::move(*b));
  });
}

// The row covers the half-open range from first_ordinal to next_ordinal: a batch that starts at
// 256 with 128 digests stores 256 and 384.
Error prepareDirectoryBatch(Journal& journal, const Context& ctx, std::string_view command_id,
                            const directoryDeletionBatch& batch) {
  const std::string text = QB_TRY(json::Marshal(batch));
  return journal.With(ctx, [&](RuntimeStatement& db) {
    return db.Exec("INSERT INTO instance_directory_deletion_batches_v2(command_id,batch_sequence,first_ordinal,"
                   "next_ordinal,state,batch_json,batch_sha256) VALUES(?,?,?,?,'PREPARED',?,?)",
                   command_id, static_cast<std::int64_t>(batch.Sequence), static_cast<std::int64_t>(batch.First),
                   static_cast<std::int64_t>(batch.First + batch.Digests.size()), encoding::AsBytes(text),
                   encoding::ByteView(crypto::Sha256Sum(text)));
  });
}

// Marks the batch committed and moves the record forward in one transaction, so neither change is
// stored without the other. The batch must be exactly the one prepared: its JSON is hashed again
// to find the row, so a different PreparedAt alone would match nothing.
Error commitDirectoryBatch(Journal& journal, const Context& ctx, std::string_view command_id,
                           directoryDeletionRecord& record, const directoryDeletionBatch& batch) {
  const std::string text = QB_TRY(json::Marshal(batch));
  const Digest digest = crypto::Sha256Sum(text);
  const Digest chain = directoryBatchChainNext(record.BatchesSHA256, digest);
  const std::uint64_t next = batch.First + batch.Digests.size();
  QB_CHECK(journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    QB_CHECK(tx.Exec("UPDATE instance_directory_deletion_batches_v2 SET state='COMMITTED' "
                     "WHERE command_id=? AND batch_sequence=? AND state='PREPARED' AND batch_sha256=?",
                     command_id, static_cast<std::int64_t>(batch.Sequence), encoding::ByteView(digest)));
    if (tx.Conn().Changes() != 1) return Errorf("%w: no prepared batch %d", ErrCheckpointRegression, batch.Sequence);
    // The new chain was computed from the caller's record, so the row must still stand at that
    // record's Next and Sequence. If it has moved, no row changes and the error returns before the
    // commit.
    QB_CHECK(tx.Exec("UPDATE instance_directory_deletions_v2 SET next_ordinal=?,completed_bytes=completed_bytes+?,"
                     "batch_sequence=?,batches_sha256=? WHERE command_id=? AND next_ordinal=? AND batch_sequence=?",
                     static_cast<std::int64_t>(next), static_cast<std::int64_t>(batch.Bytes),
                     static_cast<std::int64_t>(batch.Sequence), encoding::ByteView(chain), command_id,
                     static_cast<std::int64_t>(record.Next), static_cast<std::int64_t>(record.Sequence)));
    if (tx.Conn().Changes() != 1) return Errorf("%w: directory deletion moved", ErrCheckpointRegression);
    return tx.Commit();
  }));
  // The caller's record follows only after the commit; the next commit uses these values to find
  // the row.
  record.Next = next;
  record.CompletedBytes += batch.Bytes;
  record.Sequence = batch.Sequence;
  record.BatchesSHA256 = chain;
  return {};
}

// Requiring next_ordinal to equal TotalEntries holds the evidence back until the last batch is in:
// with 300 entries and progress at 256, no row matches. The evidence's own fields are compared
// with the record at the next load.
Error storeDirectoryEvidence(Journal& journal, const Context& ctx, std::string_view command_id,
                             const directoryDeletionRecord& record) {
  if (!record.Evidence) return Errorf("%w: no evidence to store", ErrInvalidCommand);
  const std::string text = QB_TRY(json::Marshal(*record.Evidence));
  return journal.With(ctx, [&](RuntimeStatement& db) -> Error {
    QB_CHECK(db.Exec("UPDATE instance_directory_deletions_v2 SET evidence_json=? WHERE command_id=? AND next_ordinal=?",
                     encoding::AsBytes(text), command_id, static_cast<std::int64_t>(record.TotalEntries)));
    if (db.Changes() != 1) return Errorf("%w: directory evidence before the last batch", ErrCheckpointRegression);
    return {};
  });
}

// Loading already ties the journaled evidence to its record, so what remains is that the deletion
// is complete and the result carries equal evidence for the same intent.
Error validateExecutedDirectoryDeletion(RuntimeStatement& db, const Command& command, const CommandResult& result) {
  directoryDeletionRecord record = QB_TRY(loadDirectoryDeletion(db, command.ID));
  const auto& evidence = result.InstanceDeletionResult;
  if (!record.Evidence || record.Next != record.TotalEntries || record.CompletedBytes != record.TotalBytes ||
      !evidence || !evidence->DirectoryEvidence || !(*evidence->DirectoryEvidence == *record.Evidence)) {
    return corrupt("result does not match its journaled evidence");
  }
  Result<Digest> digest = intentDigest(record.Intent);
  if (!digest || *digest != evidence->IntentSHA256) return corrupt("result answers another intent");
  return {};
}

// May be repeated: a stored absence with the same intent digest is accepted and left as it is. The
// check for data references runs on each call, also when the absence is already stored.
Error beginCreationAbsence(Journal& journal, const Context& ctx, const Command& command,
                           const InstanceDeletionIntent& intent) {
  const Digest intent_sha = QB_TRY(intentDigest(intent));
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    // A directory record means that the command found data to delete, which contradicts an
    // absence. validateExecutedCreationAbsence tests for the same conflict again.
    bool directory = QB_TRY(tx.QueryOne<bool>(
        "SELECT EXISTS(SELECT 1 FROM instance_directory_deletions_v2 WHERE command_id=?)", command.ID));
    if (directory) return corrupt("record exists for an absence");
    bool referenced = QB_TRY(instanceDataReferenced(journal, tx.Conn(), command.TargetID));
    if (referenced) return Errorf("%w: instance data is in use", ErrDeletionBusy);
    auto stored = tx.QueryOne<sqlite::Bytes>("SELECT intent_sha256 FROM instance_creation_absences WHERE command_id=?",
                                             command.ID);
    if (!stored && Is(stored.error(), ErrRecordNotFound)) {
      QB_CHECK(tx.Exec("INSERT INTO instance_creation_absences(command_id,instance_id,intent_sha256) VALUES(?,?,?)",
                       command.ID, command.TargetID, encoding::ByteView(intent_sha)));
    } else if (!stored) {
      return stored.error();
    } else if (!sameDigestBytes(*stored, intent_sha)) {
      return Errorf("%w: the frozen absence answers another intent", ErrJournalCorrupt);
    }
    return tx.Commit();
  });
}

// Answers whether the absence was frozen, not whether its evidence has been stored; the row exists
// before the evidence does.
Result<bool> creationAbsenceFrozen(Journal& journal, const Context& ctx, std::string_view command_id) {
  return journal.With(ctx, [&](RuntimeStatement& db) {
    return db.QueryOne<bool>("SELECT EXISTS(SELECT 1 FROM instance_creation_absences WHERE command_id=?)", command_id);
  });
}

// Pass the exact JSON that the deletion result marshals to: the later check compares it byte for
// byte. The intent digest in the WHERE clause keeps evidence for another intent out of the row.
Error storeCreationAbsenceEvidence(Journal& journal, const Context& ctx, std::string_view command_id,
                                   const Digest& intent_sha, std::string_view evidence_json) {
  return journal.With(ctx, [&](RuntimeStatement& db) -> Error {
    Error err = db.Exec("UPDATE instance_creation_absences SET evidence_json=?,evidence_sha256=? "
                        "WHERE command_id=? AND intent_sha256=?",
                        encoding::AsBytes(evidence_json), encoding::ByteView(crypto::Sha256Sum(evidence_json)),
                        command_id, encoding::ByteView(intent_sha));
    // A failed statement and an unmatched row both answer ErrJournalCorrupt; the database error,
    // if there is one, is joined so that its cause stays reachable.
    if (err || db.Changes() != 1) return Join(Errorf("%w: absence evidence has no frozen row", ErrJournalCorrupt), err);
    return {};
  });
}

Error validateExecutedCreationAbsence(RuntimeStatement& db, const Command& command, const CommandResult& result) {
  auto row = db.QueryOne<std::optional<sqlite::Bytes>, std::optional<sqlite::Bytes>, sqlite::Bytes, bool>(
      "SELECT a.evidence_json,a.evidence_sha256,a.intent_sha256,"
      "EXISTS(SELECT 1 FROM instance_directory_deletions_v2 d WHERE d.command_id=a.command_id) "
      "FROM instance_creation_absences a WHERE a.command_id=?",
      command.ID);
  if (!row) return row.error();
  const auto& [stored, stored_sha, intent_sha, directory] = *row;
  // Must come before the marshalling below, which dereferences the optional.
  if (!result.InstanceDeletionResult) return corrupt("absence result without evidence");
  const std::string fresh = QB_TRY(json::Marshal(*result.InstanceDeletionResult));
  // The NULL tests come first because the later conditions read both values. The result is
  // compared as marshalled text, so any change to its JSON form would make it differ from evidence
  // stored earlier.
  if (directory || !stored || !stored_sha || !sameDigestBytes(*stored_sha, crypto::Sha256Sum(encoding::AsText(*stored))) ||
      encoding::AsText(*stored) != fresh || !sameDigestBytes(intent_sha, result.InstanceDeletionResult->IntentSHA256)) {
    return corrupt("absence result does not match its journaled evidence");
  }
  return {};
}

}  // namespace qb::gamehost
