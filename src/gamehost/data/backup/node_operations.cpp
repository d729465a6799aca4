/*
 * Saves and reads operation checkpoints, and keeps the backup index row in step with them. A save
 * validates its input before opening a transaction, compares the stored row with the new record
 * inside it, then writes the checkpoint and lastly the optional index row, so that a failure in
 * either undoes both. Reads go the other way: each row passes through checkedNodeOperation, which
 * recomputes the payload digest and applies the same validation as the save. A bad argument is
 * therefore reported as ErrInvalidCommand, while the same breach found in a stored row becomes
 * ErrJournalCorrupt.
 */
#include "gamehost/data/backup/node_operations.h"

#include <algorithm>

#include "base/encoding/bytes.h"
#include "base/crypto/sha256.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/journal/transaction.h"

namespace qb::gamehost {

namespace {

// The largest signed 64-bit value. Revisions and ExpandedBytes are unsigned in the records but
// bound as std::int64_t, and this limit keeps those casts from turning negative.
constexpr std::uint64_t kMaxRowRevision = 9223372036854775807ULL;


bool knownComponent(std::string_view c) { return c == kNodeOperationBackup || c == kNodeOperationMaintenance; }

bool backupKind(std::string_view k) { return k == "MANUAL" || k == "SCHEDULED" || k == "SAFETY"; }

// The view borrows the array's memory, so the digest must outlive each use of the view. That is
// why the save functions hold their digests in named locals.
encoding::ByteView viewOf(const Digest32& d) { return encoding::ByteView(d.data(), d.size()); }

Digest32 sha256Of(const encoding::Bytes& b) { return crypto::Sha256Sum(encoding::ByteView(b.data(), b.size())); }

// Sizes are compared first because std::equal with three iterators would read past the end of a
// shorter b.
bool equalBytes(const encoding::Bytes& a, encoding::ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// A first element such as "C:" names a Windows volume; the paths of the
// journal are portable, so none may carry one.
bool hasVolumeName(std::string_view path) {
  // "C:/x.zip" and "c:x" match; "1:/x" and "ab:/x" don't, as the first needs a letter before the
  // colon and the second has its colon in third place.
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// Turns raw columns into a record, or fails with ErrJournalCorrupt. Both reading functions go
// through it, so neither hands out a row whose payload doesn't match its digest.
Result<NodeOperationRecord> checkedNodeOperation(std::string_view component, std::string_view operation_id,
                                                 const encoding::Bytes& request, const std::string& state,
                                                 const encoding::Bytes& payload, const encoding::Bytes& digest,
                                                 std::int64_t updated_at, std::int64_t revision) {
  // The length check must come before the copy below, which writes into a fixed array of 32 bytes.
  // The revision must be positive before it is cast to unsigned.
  if (request.size() != 32 || digest.size() != 32 || revision <= 0) return Fail(ErrJournalCorrupt);
  NodeOperationRecord r;
  r.Component = std::string(component);
  r.OperationID = std::string(operation_id);
  std::copy(request.begin(), request.end(), r.RequestSHA256.begin());
  r.State = state;
  r.Payload = payload;
  r.UpdatedAt = FromUnixMilli(updated_at);
  r.RowRevision = static_cast<std::uint64_t>(revision);
  // The temporary digest lives until the end of the full expression, so the view of it stays valid
  // for the comparison.
  if (!equalBytes(digest, viewOf(sha256Of(payload)))) return Fail(ErrJournalCorrupt);
  if (validateNodeOperationRecord(r)) return Fail(ErrJournalCorrupt);
  return r;
}

// Runs inside the caller's transaction and expects an index that has already been validated.
// Operation, repository, instance and kind are fixed once a backup ID is stored; the update leaves
// them out and its WHERE clause demands that they match.
Error saveNodeBackupIndex(sqlite::Tx& tx, const NodeBackupIndexRecord& index) {
  std::optional<std::string> relative;
  // Unset values are bound as empty optionals. On an update they overwrite what was stored, so a
  // caller has to pass the path and digest again each time to keep them.
  if (!index.RelativePath.empty()) relative = index.RelativePath;
  std::optional<encoding::Bytes> content;
  if (!encoding::AllZero(index.ContentSHA256)) content = encoding::Bytes(index.ContentSHA256.begin(), index.ContentSHA256.end());
  std::optional<std::int64_t> created;
  if (index.CreatedAt) created = UnixMilli(*index.CreatedAt);
  const Digest32 meta_digest = sha256Of(index.MetadataJSON);
  Error err = tx.Exec(
      "INSERT INTO backup_index(backup_id, operation_id, repository_id, instance_id, kind, state, relative_path, "
      "content_sha256, size_bytes, entry_count, expanded_bytes, metadata_json, metadata_sha256, created_at, "
      "updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(backup_id) DO UPDATE SET state=excluded.state, relative_path=excluded.relative_path, "
      "content_sha256=excluded.content_sha256, size_bytes=excluded.size_bytes, entry_count=excluded.entry_count, "
      "expanded_bytes=excluded.expanded_bytes, metadata_json=excluded.metadata_json, "
      "metadata_sha256=excluded.metadata_sha256, created_at=excluded.created_at, updated_at=excluded.updated_at "
      "WHERE backup_index.operation_id=excluded.operation_id AND backup_index.repository_id=excluded.repository_id "
      "AND backup_index.instance_id=excluded.instance_id AND backup_index.kind=excluded.kind",
      index.BackupID, index.OperationID, index.RepositoryID, index.InstanceID, index.Kind, index.State, relative,
      content, index.SizeBytes, index.EntryCount, static_cast<std::int64_t>(index.ExpandedBytes),
      encoding::ByteView(index.MetadataJSON.data(), index.MetadataJSON.size()), viewOf(meta_digest), created,
      UnixMilli(index.UpdatedAt));
  // The upsert handles a conflict on backup_id alone. A breach of another table constraint arrives
  // here as an error.
  if (err) return Wrap(err, "save node backup index: %w");
  // When the WHERE clause of the upsert rejects the row, SQLite reports no error and changes
  // nothing. The count of 0 is the one sign that the identity differed.
  if (tx.Conn().Changes() != 1) return Errorf("%w: backup index identity changed", ErrStaleRevision);
  return {};
}

}  // namespace

// Staying in the same state is allowed for any state, final or unknown. This lets a running
// operation update its payload, but it also means that callers must check finalNodeOperationState
// separately.
bool validNodeOperationTransition(std::string_view component, std::string_view from, std::string_view to) {
  if (from == to) return true;
  if (component == kNodeOperationBackup) {
    if (from == "PREFLIGHTING") return to == "CONSISTENCY_READY" || to == "RESTORING" || to == "FAILED";
    if (from == "CONSISTENCY_READY") return to == "ARCHIVED" || to == "FAILED";
    if (from == "ARCHIVED") return to == "READY" || to == "FAILED";
    if (from == "RESTORING") return to == "RESTORED" || to == "FAILED";
    if (from == "READY") return to == "PRUNED";
    return false;
  }
  if (component == kNodeOperationMaintenance && from == "RUNNING") {
    return to == "SUCCEEDED" || to == "PARTIALLY_SUCCEEDED" || to == "FAILED" || to == "ROLLED_BACK";
  }
  return false;
}

// READY is final although it has a successor, PRUNED; SaveNodeOperation makes the exception for
// that move. Any component other than BACKUP is judged by the maintenance states.
bool finalNodeOperationState(std::string_view component, std::string_view state) {
  if (component == kNodeOperationBackup) {
    return state == "READY" || state == "RESTORED" || state == "PRUNED" || state == "FAILED";
  }
  return state == "SUCCEEDED" || state == "PARTIALLY_SUCCEEDED" || state == "FAILED" || state == "ROLLED_BACK";
}

bool safeRelativeJournalPath(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos || hasVolumeName(path)) return false;
  std::size_t start = 0;
  // Checks one element per round. For "backups//x.zip" the first is "backups" and start becomes 8;
  // the next slash is at 8 too, so the element is empty and the path fails. A leading or trailing
  // slash fails the same way.
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view element = path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                    : slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Error validateNodeOperationRecord(const NodeOperationRecord& r) {
  // An all-zero digest, a default time and revision 0 are the values of a record that was never
  // filled in, so they are refused here.
  if (!knownComponent(r.Component) || !StableIdentifier(r.OperationID) || encoding::AllZero(r.RequestSHA256) ||
      !StableKey(r.State) || r.Payload.empty() || r.Payload.size() > kMaxNodeOperationPayload ||
      r.UpdatedAt == Time{} || r.RowRevision < 1 || r.RowRevision > kMaxRowRevision) {
    return Errorf("%w: node operation record is invalid", ErrInvalidCommand);
  }
  return {};
}

Error validateNodeBackupIndex(const NodeBackupIndexRecord& i) {
  if (!StableIdentifier(i.BackupID) || !StableIdentifier(i.OperationID) || !StableIdentifier(i.RepositoryID) ||
      !StableIdentifier(i.InstanceID) || !backupKind(i.Kind) || !StableKey(i.State) || i.SizeBytes < 0 ||
      i.EntryCount < 0 || i.ExpandedBytes > kMaxRowRevision || i.MetadataJSON.empty() ||
      i.MetadataJSON.size() > kMaxNodeOperationPayload || i.UpdatedAt == Time{}) {
    return Errorf("%w: node backup index is invalid", ErrInvalidCommand);
  }
  // An empty path is valid and means that there is none yet. Otherwise the extension has to be
  // exactly ".zip" in lower case: in "backups/x.zip" the last dot is at 9, after the slash at 7.
  if (!i.RelativePath.empty()) {
    const std::size_t dot = i.RelativePath.rfind('.');
    const std::size_t slash = i.RelativePath.rfind('/');
    const bool zip = dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
                     i.RelativePath.substr(dot) == ".zip";
    if (!safeRelativeJournalPath(i.RelativePath) || !zip) {
      return Errorf("%w: node backup relative path is invalid", ErrInvalidCommand);
    }
  }
  return {};
}

Error SaveNodeOperation(Journal* journal, const Context& ctx, const NodeBackupIndexRecord* index,
                        const NodeOperationRecord& record) {
  if (journal == nullptr) return ErrJournalCorrupt;
  // Validation runs before the transaction starts, so invalid input never reaches the database.
  QB_CHECK(validateNodeOperationRecord(record));
  if (index != nullptr) {
    if (record.Component != kNodeOperationBackup || index->OperationID != record.OperationID) {
      return Errorf("%w: backup index does not match its operation", ErrInvalidCommand);
    }
    QB_CHECK(validateNodeBackupIndex(*index));
  }
  return InTx(*journal, ctx, "begin node operation checkpoint: %w", "commit node operation checkpoint: %w",
                      [&](sqlite::Tx& tx) -> Error {
    // Reading inside the same transaction as the write ties the checks below to the row that is
    // about to be replaced.
    auto stored = tx.QueryOne<encoding::Bytes, std::string, encoding::Bytes, std::int64_t>(
        "SELECT request_sha256, state, record_json, row_revision FROM operation_checkpoints "
        "WHERE component=? AND operation_id=?",
        record.Component, record.OperationID);
    if (stored) {
      const auto& [request, state, json, revision] = *stored;
      if (!equalBytes(request, viewOf(record.RequestSHA256))) return ErrStaleRevision;
      // This test has to precede the final-state check, so that a caller who repeats a save of
      // READY gets success instead of a stale revision. UpdatedAt is not compared and keeps its
      // stored value. The index is not written on this path either.
      if (state == record.State && json == record.Payload && revision >= 0 &&
          static_cast<std::uint64_t>(revision) == record.RowRevision) {
        return {};
      }
      const bool prune = record.Component == kNodeOperationBackup && state == "READY" && record.State == "PRUNED";
      if (finalNodeOperationState(record.Component, state) && !prune) return ErrStaleRevision;
      if (!validNodeOperationTransition(record.Component, state, record.State)) return ErrStaleRevision;
      // A stored revision 3 accepts 4 and nothing else. The sum is unsigned, so it can't overflow
      // even at kMaxRowRevision; such a row can't advance further, because validation refuses the
      // next number.
      if (revision < 0 || static_cast<std::uint64_t>(revision) + 1 != record.RowRevision) return ErrStaleRevision;
    } else if (Is(stored.error(), ErrRecordNotFound)) {
      if (record.RowRevision != 1) return ErrStaleRevision;
    } else {
      return Wrap(stored.error(), "read node operation checkpoint: %w");
    }
    const Digest32 digest = sha256Of(record.Payload);
    // The WHERE clause repeats the revision check within the statement itself. request_sha256 is
    // not among the updated columns, as it was found equal above.
    Error err = tx.Exec(
        "INSERT INTO operation_checkpoints(component, operation_id, request_sha256, state, record_json, "
        "record_sha256, updated_at, row_revision) VALUES(?,?,?,?,?,?,?,?) "
        "ON CONFLICT(component, operation_id) DO UPDATE SET state=excluded.state, record_json=excluded.record_json, "
        "record_sha256=excluded.record_sha256, updated_at=excluded.updated_at, row_revision=excluded.row_revision "
        "WHERE operation_checkpoints.row_revision = excluded.row_revision - 1",
        record.Component, record.OperationID, viewOf(record.RequestSHA256), record.State,
        encoding::ByteView(record.Payload.data(), record.Payload.size()), viewOf(digest), UnixMilli(record.UpdatedAt),
        static_cast<std::int64_t>(record.RowRevision));
    if (err) return Wrap(err, "save node operation checkpoint: %w");
    // An upsert stopped by its WHERE clause is no error in SQLite, so the row count has to reveal
    // it.
    if (tx.Conn().Changes() != 1) return ErrStaleRevision;
    // Written last, within the same transaction: if the index row is refused, the error takes the
    // checkpoint change back with it.
    if (index != nullptr) QB_CHECK(saveNodeBackupIndex(tx, *index));
    return {};
  });
}

Result<NodeOperationRecord> NodeOperation(Journal* journal, const Context& ctx, std::string_view component,
                                          std::string_view operation_id) {
  if (journal == nullptr || !knownComponent(component) || !StableIdentifier(operation_id)) {
    return Fail(ErrInvalidCommand);
  }
  return journal->With(ctx, [&](sqlite::Connection& db) -> Result<NodeOperationRecord> {
    // The extra parentheses keep the commas of the template argument list from being read as macro
    // argument separators. A database error, including the one for no rows, is passed on
    // unwrapped.
    auto row = QB_TRY((db.QueryOne<encoding::Bytes, std::string, encoding::Bytes, encoding::Bytes, std::int64_t,
                                   std::int64_t>(
        "SELECT request_sha256, state, record_json, record_sha256, updated_at, row_revision "
        "FROM operation_checkpoints WHERE component=? AND operation_id=?",
        component, operation_id)));
    const auto& [request, state, json, digest, updated, revision] = row;
    return checkedNodeOperation(component, operation_id, request, state, json, digest, updated, revision);
  });
}

Result<std::vector<NodeOperationRecord>> ListNodeOperations(Journal* journal, const Context& ctx,
                                                           std::string_view component) {
  if (journal == nullptr || !knownComponent(component)) return Fail(ErrInvalidCommand);
  return journal->With(ctx, [&](sqlite::Connection& db) -> Result<std::vector<NodeOperationRecord>> {
    auto st = db.Query(
        "SELECT operation_id, request_sha256, state, record_json, record_sha256, updated_at, row_revision "
        "FROM operation_checkpoints WHERE component=? ORDER BY operation_id",
        component);
    if (!st) return Fail(Wrap(st.error(), "list node operation checkpoints: %w"));
    std::vector<NodeOperationRecord> out;
    while (true) {
      auto more = st->Step();
      if (!more) return Fail(Wrap(more.error(), "iterate node operation checkpoints: %w"));
      // Step yields false once the rows are used up; a component without rows therefore gives an
      // empty list, not an error.
      if (!*more) break;
      auto row = st->Read<std::string, encoding::Bytes, std::string, encoding::Bytes, encoding::Bytes, std::int64_t,
                          std::int64_t>();
      if (!row) return Fail(Wrap(row.error(), "scan node operation checkpoint: %w"));
      const auto& [id, request, state, json, digest, updated, revision] = *row;
      // The first row that fails its check ends the listing with that error, and the rows gathered
      // so far are dropped.
      out.push_back(QB_TRY(checkedNodeOperation(component, id, request, state, json, digest, updated, revision)));
    }
    return out;
  });
}

}  // namespace qb::gamehost
