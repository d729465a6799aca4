/*
 * Keeps the journal's rows about backup repositories: authorizations, inventory reports,
 * quarantined files and save sizes. The functions check their arguments first and then run their
 * SQL in a lambda given to Journal::With, which supplies the connection. Authorization and
 * inventory payloads lie beside a SHA-256 digest that is recomputed on reading, so a row whose
 * bytes no longer match it is answered as a corrupt journal. Saving an authorization and replacing
 * a host's measurements run in a transaction; the other writes are single statements.
 */
#include "gamehost/data/backup/repository_rows.h"

#include <algorithm>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/identifiers.h"

namespace qb::gamehost {

namespace {

// The largest value a signed 64-bit SQLite integer can hold.
constexpr std::uint64_t kMaxSigned = 9223372036854775807ULL;

encoding::ByteView view(const encoding::Bytes& b) { return encoding::ByteView(b.data(), b.size()); }

// The length must be checked first: std::equal reads as many digest bytes as stored has, so a
// longer value would run past the 32 bytes and an empty one would count as a match.
bool digestMatches(const encoding::Bytes& stored, const encoding::Bytes& payload) {
  if (stored.size() != 32) return false;
  const auto digest = crypto::Sha256Sum(view(payload));
  return std::equal(stored.begin(), stored.end(), digest.begin());
}

}  // namespace

// A null journal is answered with ErrJournalCorrupt here, while the other functions answer
// ErrInvalidCommand. The record is validated before a connection is asked for.
Error SaveRepositoryAuthorization(Journal* journal, const Context& ctx, const RepositoryAuthorizationRecord& r) {
  if (journal == nullptr) return ErrJournalCorrupt;
  QB_CHECK(validateRepositoryAuthorizationRecord(r));
  return journal->With(ctx, [&](sqlite::Connection& conn) -> Error {
    auto tx = conn.Begin();
    if (!tx) return Wrap(tx.error(), "begin repository authorization update: %w");
    // A failure here returns before Commit, so the update is not committed.
    QB_CHECK(saveRepositoryAuthorization(tx->Conn(), r));
    return tx->Commit();
  });
}

Result<RepositoryAuthorizationRecord> RepositoryAuthorization(Journal* journal, const Context& ctx,
                                                              std::string_view repository_id) {
  if (journal == nullptr || !StableIdentifier(repository_id)) return Fail(ErrInvalidCommand);
  return journal->With(ctx, [&](sqlite::Connection& db) -> Result<RepositoryAuthorizationRecord> {
    // The second pair of parentheses keeps the commas between the template arguments from
    // splitting the macro's argument.
    auto row = QB_TRY((db.QueryOne<std::int64_t, std::string, std::string, std::string, std::string, std::string,
                                   encoding::Bytes, encoding::Bytes, std::int64_t>(
        "SELECT revision, canonical_root, owner_identity_digest, volume_identity, directory_identity, acl_digest, "
        "authorization_json, authorization_sha256, updated_at FROM repository_authorization WHERE repository_id=?",
        repository_id)));
    // The names bind by position and must follow the SELECT list. Five of the neighbouring columns
    // are strings, so a swapped pair would still compile.
    auto& [revision, root, owner, volume, directory, acl, json, digest, updated] = row;
    // The revision is read as signed and must be positive before the cast below, which would turn
    // -1 into 18446744073709551615.
    if (!digestMatches(digest, json) || revision <= 0) return Fail(ErrJournalCorrupt);
    std::string payload(json.begin(), json.end());
    RepositoryAuthorizationRecord r{.RepositoryID = std::string(repository_id),
                                    .Revision = static_cast<std::uint64_t>(revision),
                                    .CanonicalRoot = std::move(root),
                                    .OwnerIdentityDigest = std::move(owner),
                                    .VolumeIdentity = std::move(volume),
                                    .DirectoryIdentity = std::move(directory),
                                    .ACLDigest = std::move(acl),
                                    .Payload = std::move(payload),
                                    .UpdatedAt = FromUnixMilli(updated)};
    // A stored record must pass the same check as one being saved. Which rule it broke is dropped:
    // the caller sees only ErrJournalCorrupt.
    if (validateRepositoryAuthorizationRecord(r)) return Fail(ErrJournalCorrupt);
    return r;
  });
}

// Keeps one report per repository, the latest replacing the one before. An empty payload or an
// unset time is refused.
Error SaveBackupInventoryReport(Journal* journal, const Context& ctx, std::string_view repository_id,
                                const encoding::Bytes& payload, Time updated_at) {
  if (journal == nullptr || !StableIdentifier(repository_id) || payload.empty() || updated_at == Time{}) {
    return ErrInvalidCommand;
  }
  const auto digest = crypto::Sha256Sum(view(payload));
  return journal->With(ctx, [&](sqlite::Connection& db) -> Error {
    // Payload, digest and time change in one statement, so a new payload never stands beside an
    // old digest, which BackupInventoryReport would take for corruption.
    return Wrap(db.Exec("INSERT INTO backup_repository_inventory(repository_id, payload_json, payload_sha256, "
                        "updated_at) VALUES(?,?,?,?) ON CONFLICT(repository_id) DO UPDATE SET "
                        "payload_json=excluded.payload_json, payload_sha256=excluded.payload_sha256, "
                        "updated_at=excluded.updated_at",
                        repository_id, view(payload), encoding::ByteView(digest.data(), digest.size()),
                        UnixMilli(updated_at)),
                "save backup inventory report: %w");
  });
}

// Returns the payload as the bytes that were stored, without parsing them; only the digest vouches
// for them.
Result<BackupInventoryRecord> BackupInventoryReport(Journal* journal, const Context& ctx,
                                                    std::string_view repository_id) {
  if (journal == nullptr || !StableIdentifier(repository_id)) return Fail(ErrInvalidCommand);
  return journal->With(ctx, [&](sqlite::Connection& db) -> Result<BackupInventoryRecord> {
    auto row = QB_TRY((db.QueryOne<encoding::Bytes, encoding::Bytes, std::int64_t>(
        "SELECT payload_json, payload_sha256, updated_at FROM backup_repository_inventory WHERE repository_id=?",
        repository_id)));
    auto& [payload, digest, updated] = row;
    if (!digestMatches(digest, payload)) return Fail(ErrJournalCorrupt);
    return BackupInventoryRecord{std::string(repository_id), std::move(payload), FromUnixMilli(updated)};
  });
}

// DeleteAfter may equal QuarantinedAt, which makes the file due at once; only an earlier time is
// refused.
Error SaveBackupQuarantine(Journal* journal, const Context& ctx, const BackupQuarantineRecord& r) {
  if (journal == nullptr || r.QuarantinedRelative.empty() || r.OriginalRelative.empty() ||
      r.QuarantinedAt == Time{} || r.DeleteAfter < r.QuarantinedAt) {
    return ErrInvalidCommand;
  }
  return journal->With(ctx, [&](sqlite::Connection& db) -> Error {
    // The quarantined path is the key, so saving it again overwrites the original path and both
    // times instead of failing.
    return Wrap(db.Exec("INSERT INTO backup_quarantine(quarantined_relative, original_relative, quarantined_at, "
                        "delete_after) VALUES(?,?,?,?) ON CONFLICT(quarantined_relative) DO UPDATE SET "
                        "original_relative=excluded.original_relative, quarantined_at=excluded.quarantined_at, "
                        "delete_after=excluded.delete_after",
                        r.QuarantinedRelative, r.OriginalRelative, UnixMilli(r.QuarantinedAt),
                        UnixMilli(r.DeleteAfter)),
                "save backup quarantine record: %w");
  });
}

// Sorted by quarantined path, so the order is the same on every call. An empty table gives an
// empty list, not an error.
Result<std::vector<BackupQuarantineRecord>> BackupQuarantineRecords(Journal* journal, const Context& ctx) {
  if (journal == nullptr) return Fail(ErrInvalidCommand);
  return journal->With(ctx, [&](sqlite::Connection& db) -> Result<std::vector<BackupQuarantineRecord>> {
    auto st = db.Query(
        "SELECT quarantined_relative, original_relative, quarantined_at, delete_after FROM backup_quarantine "
        "ORDER BY quarantined_relative");
    if (!st) return Fail(Wrap(st.error(), "list backup quarantine records: %w"));
    std::vector<BackupQuarantineRecord> out;
    while (true) {
      // An error while stepping or reading ends the call and drops the records gathered so far; a
      // partial list is never returned.
      bool more = QB_TRY(st->Step());
      if (!more) break;
      auto row = st->Read<std::string, std::string, std::int64_t, std::int64_t>();
      if (!row) return Fail(Wrap(row.error(), "scan backup quarantine record: %w"));
      auto& [q, o, at, after] = *row;
      out.push_back({std::move(q), std::move(o), FromUnixMilli(at), FromUnixMilli(after)});
    }
    return out;
  });
}

// Removes the row only and does not touch the file. A DELETE that matches no row is no error in
// SQL.
Error DeleteBackupQuarantine(Journal* journal, const Context& ctx, std::string_view quarantined_relative) {
  if (journal == nullptr || quarantined_relative.empty()) return ErrInvalidCommand;
  return journal->With(ctx, [&](sqlite::Connection& db) -> Error {
    return Wrap(db.Exec("DELETE FROM backup_quarantine WHERE quarantined_relative=?", quarantined_relative),
                "delete backup quarantine record: %w");
  });
}

Result<std::map<std::string, SaveMeasurement>> SaveMeasurements(Journal* journal, const Context& ctx,
                                                                std::string_view host_id) {
  // Checked before the journal, so a bad host ID is the error reported even when the journal is
  // null.
  QB_CHECK(validateIdentifier("host ID", host_id));
  if (journal == nullptr) return Fail(ErrInvalidCommand);
  return journal->With(ctx, [&](sqlite::Connection& db) -> Result<std::map<std::string, SaveMeasurement>> {
    auto st = QB_TRY(db.Query(
        "SELECT instance_id, save_set_bytes, measured_at FROM instance_save_measurements WHERE host_id=?", host_id));
    std::map<std::string, SaveMeasurement> out;
    while (QB_TRY(st.Step())) {
      auto [id, bytes, at] = QB_TRY((st.Read<std::string, std::int64_t, std::int64_t>()));
      // A negative size is read as 0, since the cast alone would make a huge number of it.
      out[id] = SaveMeasurement{bytes < 0 ? 0 : static_cast<std::uint64_t>(bytes), at};
    }
    return out;
  });
}

// Gives every instance the same measurement time and leaves the IDs and sizes to be checked by the
// overload below.
Error ReplaceSaveMeasurements(Journal* journal, const Context& ctx, std::string_view host_id,
                              std::int64_t measured_at, const std::map<std::string, std::uint64_t>& bytes) {
  // Needed here although the overload checks times too: it does so per figure, so with an empty
  // map a bad time would go unnoticed.
  if (measured_at <= 0) return Errorf("%w: measurement time must be positive", ErrInvalidCommand);
  std::map<std::string, SaveMeasurement> figures;
  for (const auto& [instance, size] : bytes) figures[instance] = SaveMeasurement{size, measured_at};
  return ReplaceSaveMeasurements(journal, ctx, host_id, figures);
}

// The map is the host's whole new set: an instance missing from it loses its row, and an empty map
// clears the host.
Error ReplaceSaveMeasurements(Journal* journal, const Context& ctx, std::string_view host_id,
                              const std::map<std::string, SaveMeasurement>& figures) {
  QB_CHECK(validateIdentifier("host ID", host_id));
  if (journal == nullptr) return ErrInvalidCommand;
  return journal->With(ctx, [&](sqlite::Connection& conn) -> Error {
    auto tx = QB_TRY(conn.Begin());
    QB_CHECK(tx.Exec("DELETE FROM instance_save_measurements WHERE host_id=?", host_id));
    for (const auto& [instance, figure] : figures) {
      // The checks run after the DELETE but before the Commit. If the first instance is fine and
      // the second has size 0, the call returns uncommitted, and neither the deletion nor the
      // first insert takes effect.
      QB_CHECK(validateIdentifier("instance ID", instance));
      // The upper bound keeps the cast below from going negative: 9223372036854775808 would be
      // stored as a negative number, and SaveMeasurements would read it back as 0.
      if (figure.SaveSetBytes < 1 || figure.SaveSetBytes > kMaxSigned) {
        return Errorf("%w: save measurement is out of range", ErrInvalidCommand);
      }
      if (figure.MeasuredAt <= 0) return Errorf("%w: measurement time must be positive", ErrInvalidCommand);
      QB_CHECK(tx.Exec("INSERT INTO instance_save_measurements(instance_id, host_id, save_set_bytes, measured_at) "
                       "VALUES(?,?,?,?)",
                       instance, host_id, static_cast<std::int64_t>(figure.SaveSetBytes), figure.MeasuredAt));
    }
    return tx.Commit();
  });
}

}  // namespace qb::gamehost
