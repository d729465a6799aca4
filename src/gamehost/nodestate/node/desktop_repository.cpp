/*
 * Moves the one stored backup repository selection from revision to revision and runs backup work
 * under a data reference. A change is checked on its arguments alone, then runs in one transaction
 * while the mutation lease table is held: it reads the stored row, settles identity, replay and
 * staleness, looks for pending work and only then writes. The authorization, the selection and the
 * inventory deletions therefore commit together or not at all. Backup work first asks whether the
 * instance's directory has complete deletion evidence, and the answer picks which kind of
 * reference covers it.
 */
#include "gamehost/nodestate/node/desktop_repository.h"

#include <algorithm>
#include <chrono>

#include "base/encoding/bytes.h"
#include "base/crypto/sha256.h"
#include "base/json/bind.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost {
namespace {

// Inclusive: a payload of 1048576 bytes passes and one of 1048577 is refused.
constexpr std::size_t kMaxAuthorizationPayload = 1048576;
// The largest signed 64-bit value. Revisions are unsigned here but are read back from SQLite as
// int64, where a greater one could not be represented.
constexpr std::uint64_t kMaxRevision = 9223372036854775807ULL;
constexpr std::uint64_t kMaxCounter = 9007199254740991ULL;
// Inclusive as well: evidence with 100000 entries can pass, with 100001 it counts as corrupt.
constexpr std::uint64_t kMaxEntries = 100000;


// The keys of the directory deletion evidence this check reads.
struct deletionEvidence {
  // A default-constructed value fails the check in HasDeletedInstanceDirectory through its
  // version, digests, entry count and flags. The byte counts alone may stay 0, since a folder can
  // hold entries without any content.
  std::uint32_t version = 0;
  Digest root_identity_sha256{};
  Digest parent_identity_sha256{};
  Digest manifest_sha256{};
  Digest committed_batches_sha256{};
  std::uint64_t total_entries = 0;
  std::uint64_t completed_entries = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t completed_bytes = 0;
  bool root_absent = false;
  bool durability_verified = false;
  bool runtime_cleanup_verified = false;
};

// The strings are the keys of the stored evidence_json, so they have to stay as they are even when
// a member is renamed.
QB_JSON_FIELDS(deletionEvidence, field("version", &deletionEvidence::version),
               field("root_identity_sha256", &deletionEvidence::root_identity_sha256),
               field("parent_identity_sha256", &deletionEvidence::parent_identity_sha256),
               field("manifest_sha256", &deletionEvidence::manifest_sha256),
               field("committed_batches_sha256", &deletionEvidence::committed_batches_sha256),
               field("total_entries", &deletionEvidence::total_entries),
               field("completed_entries", &deletionEvidence::completed_entries),
               field("total_bytes", &deletionEvidence::total_bytes),
               field("completed_bytes", &deletionEvidence::completed_bytes),
               field("root_absent", &deletionEvidence::root_absent),
               field("durability_verified", &deletionEvidence::durability_verified),
               field("runtime_cleanup_verified", &deletionEvidence::runtime_cleanup_verified));

Error invalidSelection() { return ErrInvalidCommand; }

// Looks at the arguments only, so a malformed request is refused before the lease table or the
// database is touched. An authorization must be present exactly when the state is "AUTHORIZED";
// either one without the other is invalid.
Error checkSelection(std::uint64_t expected, const RepositoryAuthorizationRecord* authorization,
                     const DesktopRepositorySelection& s) {
  // With expected 4 only revision 5 passes. The separate test for 0 matters when expected is the
  // largest uint64: expected + 1 then wraps to 0 and would match a revision of 0.
  if (s.OwnerSID.empty() || s.OwnerAccountID.empty() || s.HostID.empty() || !StableIdentifier(s.RepositoryID) ||
      s.Revision == 0 || s.Revision > kMaxRevision || s.Revision != expected + 1 || s.OperationID.empty() ||
      encoding::AllZero(s.RequestSHA256) || (s.State != "AUTHORIZED" && s.State != "NOT_CONFIGURED") ||
      (authorization != nullptr) != (s.State == "AUTHORIZED")) {
    return invalidSelection();
  }
  if (authorization != nullptr) {
    // An Error is true when it holds a failure. The validator's longer message is dropped here, so
    // that each selection fault gives the same bare ErrInvalidCommand.
    if (validateRepositoryAuthorizationRecord(*authorization)) return invalidSelection();
    // Both rows are written in the same change, so they have to name the same repository and carry
    // the same revision.
    if (authorization->RepositoryID != s.RepositoryID || authorization->Revision != s.Revision) {
      return invalidSelection();
    }
  }
  return {};
}

}  // namespace

Error validateRepositoryAuthorizationRecord(const RepositoryAuthorizationRecord& r) {
  const std::string& root = r.CanonicalRoot;
  // The root must be absolute and already in the form CleanPath returns. Otherwise one folder
  // could be stored under two spellings, and the comparison of roots in ChangeDesktopRepository
  // would take them for different folders.
  if (!StableIdentifier(r.RepositoryID) || r.Revision == 0 || r.Revision > kMaxRevision || root.empty() ||
      root[0] != '/' || runtime::CleanPath(root) != root || r.OwnerIdentityDigest.empty() || r.VolumeIdentity.empty() ||
      r.DirectoryIdentity.empty() || r.ACLDigest.empty() || r.Payload.empty() ||
      r.Payload.size() > kMaxAuthorizationPayload || r.UpdatedAt == Time{}) {
    return Errorf("%w: repository authorization record is invalid", ErrInvalidCommand);
  }
  return {};
}

// Opens no transaction itself; the read and the write are only consistent inside the caller's.
// With revision 4 stored, an incoming 3 is stale, an identical 4 returns without writing, a 4 that
// differs is stale, and a 5 replaces the row.
Error saveRepositoryAuthorization(RuntimeStatement& db, const RepositoryAuthorizationRecord& r) {
  Result<sqlite::Row<std::int64_t, std::string, std::string, std::string, std::string, std::string, sqlite::Bytes>>
      stored = db.QueryOne<std::int64_t, std::string, std::string, std::string, std::string, std::string, sqlite::Bytes>(
          "SELECT revision, canonical_root, owner_identity_digest, volume_identity, directory_identity, acl_digest, "
          "authorization_json FROM repository_authorization WHERE repository_id = ?",
          r.RepositoryID);
  // A missing row is the first authorization of this repository and goes on to the insert; other
  // read errors end the call.
  if (!stored && !Is(stored.error(), ErrRecordNotFound)) {
    return Errorf("read repository authorization revision: %w", stored.error());
  }
  if (stored) {
    const auto& [revision, root, owner, volume, directory, acl, payload] = *stored;
    const auto have = static_cast<std::uint64_t>(revision);
    if (r.Revision < have) return ErrStaleRevision;
    if (r.Revision == have) {
      // UpdatedAt is left out of the comparison, so the same authorization sent again with a later
      // time still counts as identical.
      bool same = root == r.CanonicalRoot && owner == r.OwnerIdentityDigest && volume == r.VolumeIdentity &&
                  directory == r.DirectoryIdentity && acl == r.ACLDigest && encoding::AsText(payload) == r.Payload;
      return same ? Error() : ErrStaleRevision;
    }
  }
  // Taken over the same bytes that are stored as authorization_json, so the two columns must be
  // written together.
  const auto digest = crypto::Sha256Sum(r.Payload);
  return Wrap(db.Exec("INSERT INTO repository_authorization(repository_id, revision, canonical_root, "
                      "owner_identity_digest, volume_identity, directory_identity, acl_digest, authorization_json, "
                      "authorization_sha256, updated_at) VALUES(?,?,?,?,?,?,?,?,?,?) ON CONFLICT(repository_id) DO "
                      "UPDATE SET revision = excluded.revision, canonical_root = excluded.canonical_root, "
                      "owner_identity_digest = excluded.owner_identity_digest, volume_identity = "
                      "excluded.volume_identity, directory_identity = excluded.directory_identity, acl_digest = "
                      "excluded.acl_digest, authorization_json = excluded.authorization_json, authorization_sha256 = "
                      "excluded.authorization_sha256, updated_at = excluded.updated_at",
                      r.RepositoryID, r.Revision, r.CanonicalRoot, r.OwnerIdentityDigest, r.VolumeIdentity,
                      r.DirectoryIdentity, r.ACLDigest, encoding::AsBytes(r.Payload), encoding::ByteView(digest),
                      UnixMilli(r.UpdatedAt)),
              "save repository authorization: %w");
}

// Takes the connection rather than the journal, so that a change can read the row inside its own
// transaction. A missing row comes out through QB_TRY as it is, and callers rely on telling it
// apart from other errors.
Result<DesktopRepositorySelection> readDesktopRepository(RuntimeStatement& db) {
  auto row = QB_TRY((db.QueryOne<std::string, std::string, std::string, std::string, std::string, std::int64_t,
                                 std::string, sqlite::Bytes>(
      "SELECT repository_id, owner_sid, owner_account_id, host_id, state, revision, operation_id, request_sha256 "
      "FROM desktop_repository_selection WHERE singleton_id = 1")));
  auto& [repository, sid, account, host, state, revision, operation, request] = row;
  // Both tests guard what follows: the copy fills a fixed-size digest, so a longer blob would run
  // past its end, and a negative revision would become a huge number in the unsigned cast.
  if (request.size() != 32 || revision <= 0) return Fail(ErrJournalCorrupt);
  DesktopRepositorySelection s{repository, sid, account, host, state, static_cast<std::uint64_t>(revision), operation,
                               {}};
  std::copy(request.begin(), request.end(), s.RequestSHA256.begin());
  return s;
}

Result<DesktopRepositorySelection> DesktopRepository(Journal& journal, const Context& ctx) {
  return journal.With(ctx, [](RuntimeStatement& db) { return readDesktopRepository(db); });
}

Error ChangeDesktopRepository(Journal& journal, const Context& ctx, std::uint64_t expected_revision,
                              const RepositoryAuthorizationRecord* authorization,
                              const DesktopRepositorySelection& selection) {
  QB_CHECK(checkSelection(expected_revision, authorization, selection));
  // The transaction lies inside the lease table's hold, so it has ended before a new mutation
  // lease can be taken.
  return MutationLeases(journal).WithTableHeld([&](bool any_lease_held) -> Error {
    if (any_lease_held) return ErrRepositoryBusy;
    return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
      RuntimeStatement& db = tx.Conn();
      Result<DesktopRepositorySelection> current = readDesktopRepository(db);
      // A missing row is not a failure yet: it means a first selection, which the else branch
      // below allows only for an expected revision of 0.
      if (!current && !Is(current.error(), ErrRecordNotFound)) return current.error();
      bool same_folder = false;
      std::string previous_repository;
      if (current) {
        // Owner, account and host are fixed by the first selection. The update part of the upsert
        // below leaves these columns out for the same reason.
        if (current->OwnerSID != selection.OwnerSID || current->OwnerAccountID != selection.OwnerAccountID ||
            current->HostID != selection.HostID) {
          return ErrInvalidCommand;
        }
        // Only the authorization of another folder starts a new repository,
        // under an identifier no record has used yet.
        if (current->RepositoryID != selection.RepositoryID) {
          if (authorization == nullptr) return ErrInvalidCommand;
          // After a move from "repo-1" to "repo-2", going back to "repo-1" fails here because its
          // authorization row is still stored. A replay of the move does not reach this query,
          // since the stored identifier is then already "repo-2".
          bool used = QB_TRY(db.QueryOne<bool>(
              "SELECT EXISTS (SELECT 1 FROM repository_authorization WHERE repository_id = ?) "
              "OR EXISTS (SELECT 1 FROM backup_index WHERE repository_id = ?)",
              selection.RepositoryID, selection.RepositoryID));
          if (used) return ErrInvalidCommand;
          previous_repository = current->RepositoryID;
        }
        // Has to come before the revision test. Once a change from 1 to 2 is stored, its repeat
        // still expects 1 and would otherwise be called stale.
        if (current->OperationID == selection.OperationID) {
          // A replay of the change that made the stored revision.
          return current->RequestSHA256 == selection.RequestSHA256 ? Error() : ErrSequenceConflict;
        }
        if (current->Revision != expected_revision) return ErrStaleRevision;
        if (authorization != nullptr) {
          // A selection made without a stored authorization (first created
          // as NOT_CONFIGURED) has no folder to compare: not the same one.
          auto stored = db.QueryOne<std::string, std::string, std::string>(
              "SELECT canonical_root, volume_identity, directory_identity FROM repository_authorization "
              "WHERE repository_id = ?",
              selection.RepositoryID);
          if (!stored && !Is(stored.error(), ErrRecordNotFound)) return stored.error();
          if (stored) {
            const auto& [root, volume, directory] = *stored;
            // All three must agree; the same path on another volume, or with another directory
            // behind it, is a different folder. Without an authorization same_folder stays false,
            // so giving the folder up is treated like moving away from it.
            same_folder = root == authorization->CanonicalRoot && volume == authorization->VolumeIdentity &&
                          directory == authorization->DirectoryIdentity;
          }
        }
      } else if (expected_revision != 0) {
        // Without a stored row the only valid step is from 0 to 1.
        return ErrStaleRevision;
      }
      // The bound same_folder switches off the first condition only: backups that are not pruned
      // block a move, but not a renewed authorization of their own folder. The other five
      // conditions block both.
      bool busy = QB_TRY(db.QueryOne<bool>(
          "SELECT (? = 0 AND EXISTS (SELECT 1 FROM backup_index WHERE state <> 'PRUNED')) "
          "OR EXISTS (SELECT 1 FROM instance_data_references) "
          "OR EXISTS (SELECT 1 FROM command_journal WHERE execution_state <> 3) "
          "OR EXISTS (SELECT 1 FROM occurrence_journal WHERE terminal_at IS NULL) "
          "OR EXISTS (SELECT 1 FROM backup_quarantine) "
          "OR EXISTS (SELECT 1 FROM desktop_storage_jobs WHERE state = 'RUNNING')",
          same_folder));
      if (busy) return ErrRepositoryBusy;
      // Runs before the selection is written; an error from here leaves the callback, so the
      // change does not go through half done.
      if (authorization != nullptr) QB_CHECK(saveRepositoryAuthorization(db, *authorization));
      // The fixed singleton_id of 1 makes every later change an update of the same row.
      QB_CHECK(db.Exec(
          "INSERT INTO desktop_repository_selection(singleton_id, repository_id, owner_sid, owner_account_id, "
          "host_id, state, revision, operation_id, request_sha256) VALUES(1,?,?,?,?,?,?,?,?) "
          "ON CONFLICT(singleton_id) DO UPDATE SET repository_id = excluded.repository_id, state = excluded.state, "
          "revision = excluded.revision, "
          "operation_id = excluded.operation_id, request_sha256 = excluded.request_sha256",
          selection.RepositoryID, selection.OwnerSID, selection.OwnerAccountID, selection.HostID, selection.State,
          selection.Revision, selection.OperationID, encoding::ByteView(selection.RequestSHA256)));
      // After a move the final delete covers only the new identifier, so the inventory of the
      // repository left behind is removed here.
      if (!previous_repository.empty()) {
        QB_CHECK(db.Exec("DELETE FROM backup_repository_inventory WHERE repository_id = ?", previous_repository));
      }
      // Committed by Transact once this returns without an error.
      return db.Exec("DELETE FROM backup_repository_inventory WHERE repository_id = ?", selection.RepositoryID);
    });
  });
}

// Evidence that is present but incomplete is an error and not false, because
// WithBackupDataReference would take false to mean that the folder still exists.
Result<bool> HasDeletedInstanceDirectory(Journal& journal, const Context& ctx, std::string_view instance_id) {
  auto evidence = journal.With(ctx, [&](RuntimeStatement& db) {
    return db.QueryOne<std::optional<sqlite::Bytes>>(
        "SELECT evidence_json FROM instance_directory_deletions_v2 WHERE instance_id = ?", instance_id);
  });
  if (!evidence) {
    if (Is(evidence.error(), ErrRecordNotFound)) return false;
    return Fail(evidence.error());
  }
  // A row without evidence counts as not deleted. The null test must come first, since the second
  // one dereferences the optional.
  if (!*evidence || (*evidence)->empty()) return false;
  Result<deletionEvidence> e = json::Unmarshal<deletionEvidence>(encoding::AsText(**evidence));
  if (!e) return Fail(Errorf("%w: directory deletion evidence: %w", ErrJournalCorrupt, e.error()));
  // Finished means that total and completed agree: 3 of 3 entries pass, 2 of 3 do not, and 0 of 0
  // fails because at least one entry is required. Bytes may be 0 of 0.
  bool ok = e->version == 2 && !encoding::AllZero(e->root_identity_sha256) && !encoding::AllZero(e->parent_identity_sha256) &&
            !encoding::AllZero(e->manifest_sha256) && !encoding::AllZero(e->committed_batches_sha256) && e->total_entries >= 1 &&
            e->total_entries <= kMaxEntries && e->total_entries == e->completed_entries &&
            e->total_bytes <= kMaxCounter && e->total_bytes == e->completed_bytes && e->root_absent &&
            e->durability_verified && e->runtime_cleanup_verified;
  if (!ok) return Fail(Errorf("%w: directory deletion evidence is incomplete", ErrJournalCorrupt));
  return true;
}

Error WithBackupDataReference(Journal& journal, const Context& ctx, std::string_view instance_id,
                              std::string_view backup_id, std::string_view reference_id, const DataReferenceWork& work,
                              const InstanceDataReference& instance_reference) {
  bool deleted = QB_TRY(HasDeletedInstanceDirectory(journal, ctx, instance_id));
  if (!deleted) {
    // Tested only on this path; when the folder is gone the callback is not used and may be empty.
    if (!instance_reference) return Error::New("instance data references are unavailable");
    return instance_reference(ctx, instance_id, reference_id, work);
  }
  if (!StableIdentifier(backup_id) || !StableIdentifier(reference_id)) return ErrInvalidCommand;
  // A row already there for this pair is no error. If the insert fails, the work does not run.
  QB_CHECK(journal.With(ctx, [&](RuntimeStatement& db) {
    return db.Exec("INSERT INTO resource_data_references(source_kind, source_id, reference_id) "
                   "VALUES('BACKUP', ?, ?) ON CONFLICT DO NOTHING",
                   backup_id, reference_id);
  }));
  // The error is kept rather than returned, so that the row is deleted after failed work too. The
  // work runs between two journal calls, not inside one, and can use the journal itself.
  Error work_err = work(ctx);
  // The row goes even when the caller has given up: a clean-up context
  // that keeps the caller's values but not its cancellation, bounded.
  auto [cleanup, cancel] = WithTimeout(WithoutCancel(ctx), std::chrono::seconds(5), journal.Clock());
  Error delete_err = journal.With(cleanup, [&](RuntimeStatement& db) {
    return db.Exec("DELETE FROM resource_data_references WHERE source_kind = 'BACKUP' AND source_id = ? AND "
                   "reference_id = ?",
                   backup_id, reference_id);
  });
  cancel();
  // Reports both failures; when the delete succeeds, the work's error stands alone.
  return Join(work_err, delete_err);
}

}  // namespace qb::gamehost
