/*
 * Writes and reads the JSON snapshots in a host's host_watermarks row. A save validates and
 * encodes the snapshot, compares it with the stored revision and, for the desired kind, the stored
 * epochs, and then replaces revision, document and digest in one UPDATE. A read copies both
 * documents and their digests out of the row first, then checks digest, decoding, validation and
 * host before handing snapshots on. The read-modify-write path joins the two on one connection, so
 * a single transaction has to span it.
 */
#include "gamehost/nodestate/journal/snapshot_store.h"

#include <string>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/journal/byte_columns.h"
#include "gamehost/nodestate/journal/transaction.h"

namespace qb::gamehost {

using encoding::AsText;
using encoding::Bytes;

namespace {

bool digestMatches(const std::optional<Bytes>& digest, const Bytes& document) {
  // std::equal walks the 32 bytes of the computed sum and takes as many from the stored digest, so
  // the size is checked first: a 31-byte blob returns false instead of being read past its end.
  if (!digest || digest->size() != 32) return false;
  auto sum = crypto::Sha256Sum(encoding::ByteView(document));
  return std::equal(sum.begin(), sum.end(), digest->begin());
}

// Owned copies of the row's blobs, so they can be checked after the statement and the journal call
// that read them have ended. An empty optional is a column without a value.
struct StoredDocuments {
  std::optional<Bytes> desired, desired_sha, actual, actual_sha;
};

Result<StoredDocuments> readDocuments(RuntimeStatement& db, std::string_view host_id) {
  // One SELECT fetches documents and digests together, so a document is not paired with the digest
  // of another write. The column indexes below follow the order of this list.
  auto st = QB_TRY(db.Query(
      "SELECT desired_json, desired_sha256, actual_json, actual_sha256 FROM host_watermarks WHERE host_id = ?",
      host_id));
  // Only a host without a row ends here. A row whose documents are still NULL is returned as it
  // is, and the caller decides whether that is corruption.
  if (!QB_TRY(st.Step())) return Fail(ErrRecordNotFound);
  StoredDocuments out;
  out.desired = QB_TRY(BytesColumn(st, 0));
  out.desired_sha = QB_TRY(BytesColumn(st, 1));
  out.actual = QB_TRY(BytesColumn(st, 2));
  out.actual_sha = QB_TRY(BytesColumn(st, 3));
  return out;
}

// The four checks of a stored document; any failure is ErrJournalCorrupt.
Result<DesiredSnapshot> verifiedDesired(const StoredDocuments& d, std::string_view host_id) {
  if (!d.desired || !digestMatches(d.desired_sha, *d.desired)) return Fail(ErrJournalCorrupt);
  auto s = UnmarshalDesiredSnapshot(AsText(*d.desired));
  // The order matters: s is dereferenced only once decoding has succeeded. The host comparison
  // catches an intact document of host-b lying in host-a's row, which the digest alone would
  // accept.
  if (!s || s->Validate() || s->HostID != host_id) return Fail(ErrJournalCorrupt);
  return std::move(*s);
}

// An absent document is corruption here, so a caller that allows a host without an actual snapshot
// must test for that before the call.
Result<ActualSnapshot> verifiedActual(const StoredDocuments& d, std::string_view host_id) {
  if (!d.actual || !digestMatches(d.actual_sha, *d.actual)) return Fail(ErrJournalCorrupt);
  auto s = UnmarshalActualSnapshot(AsText(*d.actual));
  if (!s || s->Validate() || s->HostID != host_id) return Fail(ErrJournalCorrupt);
  return std::move(*s);
}

}  // namespace

// Neither validates a first document nor compares revision with the one inside it, so callers pass
// validated bytes and their own revision. applied_fence_revision is used only when desired is
// false.
Error saveSnapshotWithStatement(RuntimeStatement& db, std::string_view host_id, std::uint64_t revision,
                                std::string_view document, bool desired, std::uint64_t applied_fence_revision) {
  const auto digest = crypto::Sha256Sum(document);
  // The later UPDATE would match no row for a new host and still succeed, so the row is created
  // first. DO NOTHING leaves an existing row's watermarks as they are.
  if (Error err = db.Exec("INSERT INTO host_watermarks(host_id) VALUES(?) ON CONFLICT(host_id) DO NOTHING", host_id);
      err) {
    return Wrap(err, "initialize game host snapshot watermarks: %w");
  }
  // Column names cannot be bound as SQL parameters, so they are chosen from fixed literals and
  // joined into the text; host_id and the values stay bound.
  const std::string_view rev_col = desired ? "desired_revision" : "actual_revision";
  const std::string_view doc_col = desired ? "desired_json" : "actual_json";
  const std::string_view sha_col = desired ? "desired_sha256" : "actual_sha256";
  std::string select = "SELECT ";
  select.append(rev_col).append(", ").append(doc_col).append(" FROM host_watermarks WHERE host_id = ?");
  std::int64_t stored_revision = 0;
  std::optional<Bytes> stored_document;
  {
    auto st = db.Query(select, host_id);
    if (!st) return Wrap(st.error(), "read game host snapshot revision: %w");
    auto row = st->Step();
    if (!row) return Wrap(row.error(), "read game host snapshot revision: %w");
    if (!*row) return Wrap(ErrRecordNotFound, "read game host snapshot revision: %w");
    auto r = st->Column<std::int64_t>(0);
    auto d = BytesColumn(*st, 1);
    if (!r) return Wrap(r.error(), "read game host snapshot revision: %w");
    if (!d) return Wrap(d.error(), "read game host snapshot revision: %w");
    stored_revision = *r;
    stored_document = std::move(*d);
  }
  // Epochs are compared before the revision, and a higher revision does not excuse a lower epoch:
  // with credential epoch 3 stored, a document at revision 7 with epoch 2 is stale. Equal epochs
  // pass.
  if (desired && stored_document) {
    auto stored = UnmarshalDesiredSnapshot(AsText(*stored_document));
    auto next = UnmarshalDesiredSnapshot(document);
    if (!stored || !next) return ErrJournalCorrupt;
    if (next->PermissionEpoch < stored->PermissionEpoch || next->CredentialEpoch < stored->CredentialEpoch) {
      return ErrStaleRevision;
    }
  }
  if (revision < static_cast<std::uint64_t>(stored_revision)) return ErrStaleRevision;
  // Makes a repeated save harmless: the same revision with the same bytes succeeds without
  // writing. The comparison is on encoded bytes, so it depends on equal snapshots encoding
  // identically. A row without a document goes on to the UPDATE even at an equal revision.
  if (revision == static_cast<std::uint64_t>(stored_revision) && stored_document) {
    if (AsText(*stored_document) != document) return ErrStaleRevision;
    return {};
  }
  std::string update = "UPDATE host_watermarks SET ";
  update.append(rev_col).append(" = ?, ").append(doc_col).append(" = ?, ").append(sha_col).append(" = ?");
  Error err;
  if (desired) {
    update += " WHERE host_id = ?";
    err = db.Exec(update, revision, encoding::AsBytes(document), encoding::ByteView(digest), host_id);
  } else {
    // The two-argument MAX keeps the fence watermark from falling when a newer snapshot lists
    // fewer fences: 7 stored and 3 passed leaves 7.
    update += ", applied_fence_revision = MAX(applied_fence_revision, ?) WHERE host_id = ?";
    err = db.Exec(update, revision, encoding::AsBytes(document), encoding::ByteView(digest), applied_fence_revision,
                  host_id);
  }
  return Wrap(err, "persist game host snapshot: %w");
}

// The existence insert, the comparison and the UPDATE share one transaction, so the stored
// revision cannot change between being compared and being replaced.
Error saveSnapshot(Journal& journal, const Context& ctx, std::string_view host_id, std::uint64_t revision,
                   std::string_view document, bool desired, std::uint64_t applied_fence_revision) {
  return InTx(journal, ctx, "begin game host snapshot update: %w", "commit game host snapshot: %w",
                      [&](sqlite::Tx& tx) {
                        return saveSnapshotWithStatement(tx.Conn(), host_id, revision, document, desired,
                                                         applied_fence_revision);
                      });
}

Error SaveDesired(Journal& journal, const Context& ctx, const DesiredSnapshot& snapshot) {
  QB_CHECK(snapshot.Validate());
  auto document = MarshalDesiredSnapshot(snapshot);
  if (!document) return Wrap(document.error(), "marshal desired game host snapshot: %w");
  return saveSnapshot(journal, ctx, snapshot.HostID, snapshot.Revision, *document, true, 0);
}

Error SaveActual(Journal& journal, const Context& ctx, const ActualSnapshot& snapshot) {
  QB_CHECK(snapshot.Validate());
  auto document = MarshalActualSnapshot(snapshot);
  if (!document) return Wrap(document.error(), "marshal actual game host snapshot: %w");
  return saveSnapshot(journal, ctx, snapshot.HostID, snapshot.Revision, *document, false,
                      snapshot.HighestAppliedFenceRevision());
}

Result<std::pair<DesiredSnapshot, ActualSnapshot>> Snapshots(Journal& journal, const Context& ctx,
                                                             std::string_view host_id) {
  QB_CHECK(validateIdentifier("host ID", host_id));
  // Only the row read runs inside the journal call; hashing and decoding work on the copies
  // afterwards.
  auto docs = QB_TRY(journal.With(ctx, [&](RuntimeStatement& db) { return readDocuments(db, host_id); }));
  if (!docs.desired || !docs.actual || !digestMatches(docs.desired_sha, *docs.desired) ||
      !digestMatches(docs.actual_sha, *docs.actual)) {
    return Fail(ErrJournalCorrupt);
  }
  auto desired = UnmarshalDesiredSnapshot(AsText(*docs.desired));
  if (!desired) return Fail(Errorf("%w: decode desired snapshot: %v", ErrJournalCorrupt, desired.error().Message()));
  auto actual = UnmarshalActualSnapshot(AsText(*docs.actual));
  if (!actual) return Fail(Errorf("%w: decode actual snapshot: %v", ErrJournalCorrupt, actual.error().Message()));
  if (desired->Validate()) return Fail(Errorf("%w: validate desired snapshot", ErrJournalCorrupt));
  if (actual->Validate()) return Fail(Errorf("%w: validate actual snapshot", ErrJournalCorrupt));
  if (desired->HostID != host_id || actual->HostID != host_id) return Fail(ErrJournalCorrupt);
  return std::pair{std::move(*desired), std::move(*actual)};
}

Result<CurrentSnapshotPair> guardSnapshotsWithStatement(RuntimeStatement& db, std::string_view host_id) {
  QB_CHECK(validateIdentifier("host ID", host_id));
  StoredDocuments docs = QB_TRY(readDocuments(db, host_id));
  CurrentSnapshotPair out{QB_TRY(verifiedDesired(docs, host_id)), std::nullopt};
  // No actual snapshot yet is a normal state, but only when its digest is absent as well. A digest
  // without its document means the row is damaged.
  if (!docs.actual) {
    if (docs.actual_sha) return Fail(ErrJournalCorrupt);
    return out;
  }
  out.second = QB_TRY(verifiedActual(docs, host_id));
  return out;
}

Result<CurrentSnapshotPair> guardSnapshots(Journal& journal, const Context& ctx, std::string_view host_id) {
  return journal.With(ctx, [&](RuntimeStatement& db) { return guardSnapshotsWithStatement(db, host_id); });
}

Result<std::optional<ActualSnapshot>> updateActualWithStatement(RuntimeStatement& db, std::string_view host_id,
                                                                const ActualUpdate& update) {
  // Calling an empty std::function would throw, so it is refused before the database is read.
  if (!update) return Fail(Errorf("%w: no actual snapshot update", ErrInvalidSnapshot));
  CurrentSnapshotPair current = QB_TRY(guardSnapshotsWithStatement(db, host_id));
  // The callback runs between the read and the write on the same connection and sees only verified
  // snapshots. Its error, or an empty result, ends the update before anything is written.
  std::optional<ActualSnapshot> next = QB_TRY(update(current));
  if (!next) return next;
  // The row is chosen by host_id and not by the document, so a snapshot of another host would be
  // stored here and then fail every later read as corrupt.
  if (next->HostID != host_id) return Fail(ErrSnapshotHostMismatch);
  QB_CHECK(next->Validate());
  auto document = MarshalActualSnapshot(*next);
  if (!document) return Fail(Wrap(document.error(), "marshal actual game host snapshot: %w"));
  QB_CHECK(saveSnapshotWithStatement(db, host_id, next->Revision, *document, false,
                                     next->HighestAppliedFenceRevision()));
  return next;
}

Result<std::optional<ActualSnapshot>> UpdateActual(Journal& journal, const Context& ctx, std::string_view host_id,
                                                   const ActualUpdate& update) {
  return journal.Transact(ctx, [&](sqlite::Tx& tx) { return updateActualWithStatement(tx.Conn(), host_id, update); });
}

Result<CurrentSnapshotPair> CurrentSnapshots(Journal& journal, const Context& ctx, std::string_view host_id) {
  return guardSnapshots(journal, ctx, host_id);
}

}  // namespace qb::gamehost
