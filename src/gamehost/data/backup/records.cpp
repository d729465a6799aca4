/*
 * Translates backup records to journal rows and back, and refuses a record that breaks the
 * invariants in either direction. Put raises the revision on a copy, validates it, serialises it
 * to JSON and repeats some of its fields as row columns; a create operation also sends an index
 * row through the same save call. Get and List pass what they read through decodeRow, which
 * validates the JSON again and compares it with the columns. The repository authorisation is
 * likewise kept as a document beside its columns, and reading it consults the desktop selection
 * first.
 */
#include "gamehost/data/backup/records.h"

#include <limits>

#include "base/encoding/hex.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/data/backup/node_operations.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/node/desktop_repository.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::backup {

namespace {

// The match is exact and case-sensitive. A new state constant has to be added here as well, or Put
// refuses records in that state and decodeRow refuses rows that hold it.
bool knownState(std::string_view s) {
  return s == kStatePreflighting || s == kStateConsistencyReady || s == kStateArchived || s == kStateReady ||
         s == kStateRestoring || s == kStateRestored || s == kStatePruned || s == kStateFailed;
}

bool knownKind(std::string_view k) { return k == kKindManual || k == kKindScheduled || k == kKindSafety; }

// An empty path means the operation has not set it; validateRecord decides separately which states
// may leave it empty.
bool optionalCanonical(const std::string& path) { return path.empty() || runtime::CanonicalAbsolute(path); }

bool validDigest(std::string_view text) { return decodeDigest(text).has_value(); }

encoding::Bytes bytesOf(std::string_view s) { return encoding::Bytes(s.begin(), s.end()); }

// Trusts neither copy of the data alone: the JSON must parse and satisfy validateRecord, and then
// agree with the row's columns. Each failure becomes ErrBackupIntegrity, so callers see one error
// for a damaged row whatever the cause.
Result<Record> decodeRow(const NodeOperationRecord& row) {
  auto record = json::Unmarshal<Record>(encoding::AsText(encoding::ByteView(row.Payload.data(), row.Payload.size())),
                                        json::DecodeOptions::Strict());
  if (!record) return Fail(ErrBackupIntegrity);
  if (validateRecord(*record)) return Fail(ErrBackupIntegrity);
  // Put writes these three values both into the JSON and into columns, so a difference means one
  // copy was changed without the other.
  if (record->OperationID != row.OperationID || record->State != row.State || record->Revision != row.RowRevision) {
    return Fail(ErrBackupIntegrity);
  }
  auto request = decodeDigest(record->RequestSHA256);
  // The digests are compared as bytes because the hex text may be in either case. This form of
  // std::equal reads as many bytes from the row as the decoded digest holds, which decodeDigest
  // fixes at 32.
  if (!request || !std::equal(request->begin(), request->end(), row.RequestSHA256.begin())) {
    return Fail(ErrBackupIntegrity);
  }
  return *record;
}

}  // namespace

Result<encoding::Bytes> decodeDigest(std::string_view text) {
  auto bytes = encoding::HexDecode(text);
  // Well-formed hex of another length is refused too: 62 digits decode to 31 bytes and fail here.
  // Callers copy the result into digest fields without checking its length again.
  if (!bytes || bytes->size() != 32) return Fail(ErrBackupIntegrity);
  return *bytes;
}

// For "backups/inst/op.zip" the last slash is at 12, so the last element is "op.zip", its last dot
// is at 2 and the remaining ".zip" is accepted.
bool validRelativeArchivePath(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos) return false;
  // A drive letter or a UNC prefix would name a volume on the game host's
  // own platform.
  if (path.size() >= 2 && path[1] == ':') return false;
  if (path.starts_with("//")) return false;
  // Refuses a path that cleaning would change, such as "a/../b.zip", so that one archive is not
  // recorded under two spellings.
  if (runtime::CleanPath(path) != path) return false;
  // A path can be clean and still climb out of its base, because a leading ".." has nothing before
  // it to cancel; "../b.zip" is caught here.
  if (path == "." || path == ".." || path.starts_with("../")) return false;
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  // Only the text after the last dot counts, and case matters: "b.zip.tmp" ends in ".tmp" and
  // "b.ZIP" in ".ZIP", so both are refused.
  return dot != std::string_view::npos && last.substr(dot) == ".zip";
}

// Runs on both writing and reading, so a tighter rule here also makes rows already stored under
// the looser one unreadable. It sees a single record and cannot tell whether a change of state
// came in the right order.
Error validateRecord(const Record& r) {
  const Metadata& m = r.Metadata;
  // These rules hold in every state. Paths and the checkpoint may be empty but must be well formed
  // when present, and only FAILED demands a failure code.
  const bool ok =
      StableIdentifier(r.OperationID) && StableIdentifier(r.RepositoryID) &&
      (r.OperationKind == kOperationCreate || r.OperationKind == kOperationRestore) && knownState(r.State) &&
      StableIdentifier(m.BackupID) && StableIdentifier(m.InstanceID) && knownKind(m.Kind) && m.SizeBytes >= 0 &&
      m.EntryCount >= 0 && r.UpdatedAt != Time{} && validDigest(r.RequestSHA256) && optionalCanonical(r.FinalPath) &&
      optionalCanonical(r.StagingPath) && optionalCanonical(r.RollbackPath) &&
      (r.RelativePath.empty() || validRelativeArchivePath(r.RelativePath)) &&
      (r.Checkpoint.empty() || StableKey(r.Checkpoint)) && (r.State != kStateFailed || StableKey(r.FailureCode));
  if (!ok) return ErrBackupIntegrity;
  // An archived backup exists in staging but is not finished, so it needs its digest and both the
  // staging and final paths, while the creation time may still be unset.
  if (r.State == kStateArchived &&
      (!validDigest(m.SHA256) || r.StagingPath.empty() || r.FinalPath.empty() || r.RelativePath.empty())) {
    return ErrBackupIntegrity;
  }
  // From READY on the staging path is no longer required, but the creation time is. PRUNED keeps
  // the same demands, so a pruned record still needs its digest and paths.
  if ((r.State == kStateReady || r.State == kStateRestoring || r.State == kStateRestored || r.State == kStatePruned) &&
      (!validDigest(m.SHA256) || r.FinalPath.empty() || r.RelativePath.empty() || m.CreatedAt == Time{})) {
    return ErrBackupIntegrity;
  }
  return {};
}

Result<std::optional<Record>> Journal::Get(const Context& ctx, std::string_view operation_id) const {
  if (journal_ == nullptr || !StableIdentifier(operation_id)) return Fail(ErrInvalidRequest);
  auto row = NodeOperation(journal_, ctx, kNodeOperationBackup, operation_id);
  if (!row) {
    // Only a missing row counts as "not stored". Other failures, including a damaged row in
    // decodeRow below, stay errors, so a caller cannot mistake them for an operation that never
    // started.
    if (Is(row.error(), ErrRecordNotFound)) return std::optional<Record>();
    return Fail(row.error());
  }
  return std::optional<Record>(QB_TRY(decodeRow(*row)));
}

Result<std::vector<Record>> Journal::List(const Context& ctx) const {
  if (journal_ == nullptr) return Fail(ErrInvalidRequest);
  auto rows = QB_TRY(ListNodeOperations(journal_, ctx, kNodeOperationBackup));
  std::vector<Record> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(QB_TRY(decodeRow(row)));
  return out;
}

Error Journal::Put(const Context& ctx, Record* record) const {
  if (journal_ == nullptr || record == nullptr) return ErrInvalidRequest;
  // One more increment would wrap to 0, the revision that marks a record never stored.
  if (record->Revision == std::numeric_limits<std::uint64_t>::max()) return ErrBackupIntegrity;
  // The work is done on a copy so that a failure at any later step leaves the caller's record,
  // with its old revision, as it was.
  Record next = *record;
  next.Revision++;
  QB_CHECK(validateRecord(next));
  const encoding::Bytes request = QB_TRY(decodeDigest(next.RequestSHA256));
  auto json = json::Marshal(next);
  if (!json) return Wrap(json.error(), "marshal backup checkpoint: %w");

  NodeOperationRecord row;
  row.Component = std::string(kNodeOperationBackup);
  row.OperationID = next.OperationID;
  std::copy(request.begin(), request.end(), row.RequestSHA256.begin());
  row.State = next.State;
  row.Payload = bytesOf(*json);
  row.UpdatedAt = next.UpdatedAt;
  // The row carries the revision already raised: a new record goes from 0 to 1, and the JSON
  // marshalled above says 1 too, as decodeRow requires.
  row.RowRevision = next.Revision;

  std::optional<NodeBackupIndexRecord> index;
  // A restore record also names a backup in its metadata, but it passes a null index to the save
  // call and so leaves the backup index alone.
  if (next.OperationKind == kOperationCreate) {
    auto meta = json::Marshal(next.Metadata);
    if (!meta) return Wrap(meta.error(), "marshal backup index metadata: %w");
    NodeBackupIndexRecord i;
    i.BackupID = next.Metadata.BackupID;
    i.OperationID = next.OperationID;
    i.RepositoryID = next.RepositoryID;
    i.InstanceID = next.Metadata.InstanceID;
    i.Kind = next.Metadata.Kind;
    i.State = next.State;
    i.RelativePath = next.RelativePath;
    // Before the archive exists the digest is empty and the index field stays unset.
    // validateRecord does not look at this digest in the early states or in FAILED, so a malformed
    // one there is refused by the decoding here, before anything is saved.
    if (!next.Metadata.SHA256.empty()) {
      const encoding::Bytes content = QB_TRY(decodeDigest(next.Metadata.SHA256));
      std::copy(content.begin(), content.end(), i.ContentSHA256.begin());
    }
    i.SizeBytes = next.Metadata.SizeBytes;
    i.EntryCount = next.Metadata.EntryCount;
    i.ExpandedBytes = next.Metadata.ExpandedBytes;
    i.MetadataJSON = bytesOf(*meta);
    // Left unset until the record has a creation time, so the index does not show a default time
    // as if it were real.
    if (next.Metadata.CreatedAt != Time{}) i.CreatedAt = next.Metadata.CreatedAt;
    i.UpdatedAt = next.UpdatedAt;
    index = std::move(i);
  }
  QB_CHECK(SaveNodeOperation(journal_, ctx, index ? &*index : nullptr, row));
  *record = std::move(next);
  return {};
}

// Each identity value goes out twice, in the JSON payload and in a column of its own.
// Journal::Authorization compares the pairs, so a field added to one side needs its counterpart
// here and in that comparison.
Result<RepositoryAuthorizationRecord> AuthorizationRecord(const RepositoryAuthorization& a, Time updated_at) {
  auto json = json::Marshal(a);
  if (!json) return Fail(Wrap(json.error(), "marshal repository authorization: %w"));
  return RepositoryAuthorizationRecord{.RepositoryID = a.RepositoryID,
                                       .Revision = a.Revision,
                                       .CanonicalRoot = a.Root,
                                       .OwnerIdentityDigest = a.OwnerIdentity,
                                       .VolumeIdentity = a.VolumeIdentity,
                                       .DirectoryIdentity = a.DirectoryIdentity,
                                       .ACLDigest = a.ACLIdentity,
                                       .Payload = std::move(*json),
                                       .UpdatedAt = updated_at};
}

Error Journal::SaveAuthorization(const Context& ctx, const RepositoryAuthorization& a, Time updated_at) const {
  auto row = QB_TRY(AuthorizationRecord(a, updated_at));
  return SaveRepositoryAuthorization(journal_, ctx, row);
}

// A desktop selection, when there is one, must be AUTHORIZED and name this repository before the
// stored row is read. Having no selection is accepted and leaves the decision to the stored row;
// any other failure to read the selection is returned.
Result<RepositoryAuthorization> Journal::Authorization(const Context& ctx, std::string_view repository_id) const {
  if (journal_ == nullptr) return Fail(ErrInvalidRequest);
  auto selection = journal_->With(ctx, [](sqlite::Connection& db) { return readDesktopRepository(db); });
  if (selection) {
    if (selection->State != "AUTHORIZED" || selection->RepositoryID != repository_id) {
      return Fail(ErrRepositoryAuthorization);
    }
  } else if (!Is(selection.error(), ErrRecordNotFound)) {
    return Fail(selection.error());
  }
  // The namespace is spelled out because a type in this package has the same name as the journal
  // function called here.
  auto row = QB_TRY(gamehost::RepositoryAuthorization(journal_, ctx, repository_id));
  auto a = json::Unmarshal<backup::RepositoryAuthorization>(row.Payload, json::DecodeOptions::Strict());
  if (!a) return Fail(ErrBackupIntegrity);
  if (a->RepositoryID != repository_id || a->Revision != row.Revision || a->Root != row.CanonicalRoot ||
      a->OwnerIdentity != row.OwnerIdentityDigest || a->VolumeIdentity != row.VolumeIdentity ||
      a->DirectoryIdentity != row.DirectoryIdentity || a->ACLIdentity != row.ACLDigest) {
    return Fail(ErrBackupIntegrity);
  }
  return *a;
}

Error Journal::SaveQuarantineRecord(const Context& ctx, const BackupQuarantineRecord& record) const {
  if (journal_ == nullptr) return ErrInvalidRequest;
  return SaveBackupQuarantine(journal_, ctx, record);
}

Result<std::vector<BackupQuarantineRecord>> Journal::QuarantineRecords(const Context& ctx) const {
  if (journal_ == nullptr) return Fail(ErrInvalidRequest);
  return BackupQuarantineRecords(journal_, ctx);
}

Error Journal::DeleteBackupQuarantine(const Context& ctx, std::string_view quarantined_relative) const {
  if (journal_ == nullptr) return ErrInvalidRequest;
  // Without the qualifier the name would resolve to this member, which does not take the journal
  // as an argument.
  return gamehost::DeleteBackupQuarantine(journal_, ctx, quarantined_relative);
}

}  // namespace qb::gamehost::backup
