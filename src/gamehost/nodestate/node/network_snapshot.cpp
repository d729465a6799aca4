/*
 * Keeps one accepted network snapshot and one key record per purpose in the journal. An incoming
 * snapshot is checked for form first, then cut to whole milliseconds, and the rest runs in a
 * single transaction: match the bound identity, pass the guard, compare with the stored row,
 * replace it. The guard rows and the snapshot row commit together, so a refused snapshot changes
 * neither. Reading a row back applies the form rules again and recomputes its digests, and a row
 * that fails is reported as ErrJournalCorrupt and blocks the next acceptance as well.
 */
#include "gamehost/nodestate/node/network_snapshot.h"

#include <algorithm>

#include "base/encoding/hex.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/node/node_internal.h"

namespace qb::gamehost {

namespace {

// An inclusive limit in bytes, applied separately to the snapshot document and to the
// configuration document: 1,048,576 passes and 1,048,577 does not.
constexpr std::size_t kMaxSnapshotDocument = 1048576;

// readNetworkSnapshotState reads these columns by position, 0 to 10 in one Read and 11 to 19 by
// index, so a column added or moved here has to be matched there.
constexpr std::string_view kSnapshotQuery =
    "SELECT host_id, node_id, owner_account_id, installation_identity_digest, credential_epoch, service_node_id, "
    "room_id, snapshot_revision, authorization_revision, revocation_revision, state, issued_at, expires_at, "
    "owner_presence_expires_at, configuration_json, configuration_sha256, signing_key_id, snapshot_json, "
    "snapshot_sha256, stored_at FROM network_snapshot_state WHERE singleton_id = 1";

bool validPurpose(std::string_view purpose) { return purpose == "network" || purpose == "disco"; }

// The creation time is judged after the cut to milliseconds, so a time that would be stored as
// Time{} is refused before it is written. The same test serves callers' input and rows read back;
// the callers choose the error.
bool validNetworkKeyState(const NetworkKeyState& k) {
  return validPurpose(k.Purpose) && StableIdentifier(k.SecretRef) && internal::storedMilli(k.CreatedAt) != Time{} &&
         !encoding::AllZero(k.PublicKeyX25519);
}

Result<NetworkSnapshotState> readNetworkSnapshotState(RuntimeStatement& db) {
  auto st = QB_TRY(db.Query(kSnapshotQuery));
  if (!QB_TRY(st.Step())) return Fail(ErrRecordNotFound);
  auto [host, node, account, digest, epoch, service, room, revision, authorization, revocation, state] =
      QB_TRY((st.Read<std::string, std::string, std::string, std::string, std::int64_t, std::string, std::string,
                      std::int64_t, std::int64_t, std::int64_t, std::string>()));
  auto issued = QB_TRY(st.Column<std::int64_t>(11));
  auto expires = QB_TRY(st.Column<std::int64_t>(12));
  auto presence = QB_TRY(st.Column<std::int64_t>(13));
  // A REVOKED row holds NULL here and in the next column. Both come back as empty values, which is
  // what the form rules demand of a revoked state.
  auto configuration = QB_TRY(BytesColumn(st, 14));
  auto configuration_sha = QB_TRY(internal::textOrEmpty(st, 15));
  auto signing_key = QB_TRY(st.Column<std::string>(16));
  auto snapshot = QB_TRY(internal::requiredBytes(st, 17));
  auto snapshot_sha = QB_TRY(internal::requiredBytes(st, 18));
  auto stored = QB_TRY(st.Column<std::int64_t>(19));

  // The epoch is signed in the row and unsigned in the struct. Clamping turns a stored -1 into 0
  // instead of a huge positive number; the raw value is tested again below.
  NetworkSnapshotState s{.HostID = std::move(host),
                         .NodeID = std::move(node),
                         .OwnerAccountID = std::move(account),
                         .InstallationIdentityDigest = std::move(digest),
                         .CredentialEpoch = static_cast<std::uint64_t>(std::max<std::int64_t>(epoch, 0)),
                         .ServiceNodeID = std::move(service),
                         .RoomID = std::move(room),
                         .SnapshotRevision = revision,
                         .AuthorizationRevision = authorization,
                         .RevocationRevision = revocation,
                         .State = std::move(state),
                         .IssuedAt = FromUnixMilli(issued),
                         .ExpiresAt = FromUnixMilli(expires),
                         .OwnerPresenceExpiresAt = FromUnixMilli(presence),
                         .ConfigurationJSON = configuration.value_or(encoding::Bytes{}),
                         .ConfigurationSHA256Hex = std::move(configuration_sha),
                         .SigningKeyID = std::move(signing_key),
                         .SnapshotJSON = std::move(snapshot),
                         .StoredAt = FromUnixMilli(stored)};
  // A form error here concerns the journal's own data and not a caller's input, so its
  // ErrInvalidCommand is replaced by ErrJournalCorrupt.
  if (epoch < 0 || !internal::digestMatches(snapshot_sha, s.SnapshotJSON) || validateNetworkSnapshotState(s)) {
    return Fail(ErrJournalCorrupt);
  }
  // A REVOKED state needs no such check, because the form rules have just required both its
  // configuration and its digest to be empty.
  if (s.State == "ACTIVE" && s.ConfigurationSHA256Hex != encoding::HexEncode(internal::sha256Bytes(s.ConfigurationJSON))) {
    return Fail(ErrJournalCorrupt);
  }
  return s;
}

Result<NetworkKeyState> readNetworkKeyState(RuntimeStatement& db, std::string_view purpose) {
  auto st = QB_TRY(db.Query("SELECT purpose, secret_ref, public_key_x25519, created_at FROM network_key_state "
                            "WHERE purpose = ?",
                            purpose));
  if (!QB_TRY(st.Step())) return Fail(ErrRecordNotFound);
  auto stored_purpose = QB_TRY(st.Column<std::string>(0));
  auto ref = QB_TRY(st.Column<std::string>(1));
  auto key = QB_TRY(internal::requiredBytes(st, 2));
  auto created = QB_TRY(st.Column<std::int64_t>(3));
  // The length has to be settled before the copy: a longer blob would run past the 32-byte array,
  // and a shorter one would leave zero bytes at its end.
  if (key.size() != 32) return Fail(ErrJournalCorrupt);
  NetworkKeyState k{.Purpose = std::move(stored_purpose), .SecretRef = std::move(ref), .CreatedAt = FromUnixMilli(created)};
  std::copy(key.begin(), key.end(), k.PublicKeyX25519.begin());
  if (!validNetworkKeyState(k)) return Fail(ErrJournalCorrupt);
  return k;
}

// Expects a candidate that passed the form rules, where NodeID equals HostID, so both identity
// fields are compared with HostID. The snapshot may be at the identity's credential epoch or
// exactly one ahead: an identity at epoch 1 takes 1 and 2 and refuses 3.
Error networkSnapshotIdentityMatches(const NodeIdentity& id, const NetworkSnapshotState& c) {
  if (id.BindingState != NodeBound || id.Kind != NodeKindRemote || id.HostID != c.HostID || id.NodeID != c.HostID ||
      id.OwnerAccountID != c.OwnerAccountID ||
      !(c.CredentialEpoch == id.CredentialEpoch || c.CredentialEpoch == id.CredentialEpoch + 1)) {
    return Errorf("%w: network snapshot does not match the bound installation identity", ErrCredentialEpoch);
  }
  return {};
}

// The state as it is stored: times in whole milliseconds.
NetworkSnapshotState asStored(NetworkSnapshotState s) {
  for (Time* t : {&s.IssuedAt, &s.ExpiresAt, &s.OwnerPresenceExpiresAt, &s.StoredAt}) *t = internal::storedMilli(*t);
  return s;
}

}  // namespace

bool lowercaseHex64(std::string_view text) { return encoding::IsSHA256Hex(text); }

crypto::Sha256Digest networkSnapshotDigest(const NetworkSnapshotState& state) {
  return crypto::Sha256Sum(state.SnapshotJSON);
}

// Judges a copy with its times already cut to milliseconds, so that what passes here also passes
// when the row is read back. An expiry 400 microseconds after the issue time can fall into the
// same millisecond and then counts as equal to it.
Error validateNetworkSnapshotState(const NetworkSnapshotState& in) {
  const NetworkSnapshotState s = asStored(in);
  // These rules hold for both states. The credential epoch is unsigned here but stored as a signed
  // SQLite integer, hence its upper bound. The authorization and revocation revisions may be 0,
  // while the snapshot revision starts at 1.
  if (!(s.State == "ACTIVE" || s.State == "REVOKED") || !StableIdentifier(s.HostID) || s.NodeID != s.HostID ||
      !StableIdentifier(s.OwnerAccountID) || !StableIdentifier(s.ServiceNodeID) || !StableIdentifier(s.RoomID) ||
      !lowercaseHex64(s.InstallationIdentityDigest) || s.CredentialEpoch == 0 || s.CredentialEpoch > kMaxSQLiteInteger ||
      s.SnapshotRevision <= 0 || s.AuthorizationRevision < 0 || s.RevocationRevision < 0 || s.IssuedAt == Time{} ||
      s.ExpiresAt == Time{} || s.OwnerPresenceExpiresAt == Time{} || s.StoredAt == Time{} || s.SigningKeyID.empty() ||
      s.SigningKeyID.size() > 64 || s.SnapshotJSON.empty() || s.SnapshotJSON.size() > kMaxSnapshotDocument) {
    return Errorf("%w: network snapshot state is invalid", ErrInvalidCommand);
  }
  // The state is one of two by now, so the other branch is REVOKED. That form needs a revocation
  // revision of at least 1, an expiry equal to the issue time and no configuration.
  if (s.State == "ACTIVE") {
    if (s.ConfigurationJSON.empty() || s.ConfigurationJSON.size() > kMaxSnapshotDocument ||
        !lowercaseHex64(s.ConfigurationSHA256Hex) || !(s.IssuedAt < s.ExpiresAt)) {
      return Errorf("%w: active network snapshot state is invalid", ErrInvalidCommand);
    }
  } else if (s.RevocationRevision == 0 || s.ExpiresAt != s.IssuedAt || !s.ConfigurationJSON.empty() ||
             !s.ConfigurationSHA256Hex.empty()) {
    return Errorf("%w: revoked network snapshot state is invalid", ErrInvalidCommand);
  }
  return {};
}

Result<NetworkSnapshotState> CurrentNetworkSnapshot(Journal& journal, const Context& ctx) {
  return journal.With(ctx, [](RuntimeStatement& db) { return readNetworkSnapshotState(db); });
}

Result<NetworkSnapshotState> AcceptNetworkSnapshot(Journal& journal, const Context& ctx,
                                                   const NetworkSnapshotState& in) {
  // Malformed input is turned away before the journal is used, and the identity check relies on
  // this having passed.
  QB_CHECK(validateNetworkSnapshotState(in));
  NetworkSnapshotState candidate = asStored(in);
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<NetworkSnapshotState> {
    // Every refusal below returns without Commit, which also discards what the guard recorded for
    // this candidate.
    auto tx = db.Begin();
    if (!tx) return Fail(Wrap(tx.error(), "begin network snapshot transaction: %w"));
    NodeIdentity id = QB_TRY(readNodeIdentity(db));
    QB_CHECK(networkSnapshotIdentityMatches(id, candidate));
    // Runs before the stored row is read, so where both would refuse, the caller gets the guard's
    // error and not the more detailed messages below.
    QB_CHECK(guardNetworkConfiguration(db, candidate));

    auto stored = readNetworkSnapshotState(db);
    // Having no row means this is the first snapshot. Any other read error, a corrupt row
    // included, stops the acceptance instead of letting the row be overwritten.
    if (!stored && !Is(stored.error(), ErrRecordNotFound)) return Fail(stored.error());
    if (stored) {
      if (stored->SnapshotRevision > candidate.SnapshotRevision) {
        return Fail(Errorf("%w: snapshot revision regressed from %d to %d", ErrNetworkRollback,
                           stored->SnapshotRevision, candidate.SnapshotRevision));
      }
      if (stored->SnapshotRevision == candidate.SnapshotRevision) {
        // The document bytes decide what counts as a repeat. The stored state is returned with its
        // first StoredAt, and the row is not written again.
        if (stored->SnapshotJSON == candidate.SnapshotJSON) {
          if (Error err = tx->Commit(); err) return Fail(Wrap(err, "commit network snapshot replay: %w"));
          return std::move(*stored);
        }
        // One revision normally stands for one document. The exception is a re-issue of the same
        // content from configuration format 2 in format 3, which goes on to replace the row.
        if (!networkSnapshotFormatUpgrade(*stored, candidate)) {
          return Fail(Errorf("%w: snapshot revision %d changed content", ErrNetworkRollback,
                             stored->SnapshotRevision));
        }
      }
      // Reached by newer revisions and by format upgrades. A higher snapshot revision does not
      // excuse a lower revocation revision: 6 with revocation 1 is refused after 5 with revocation
      // 2.
      if (stored->RevocationRevision > candidate.RevocationRevision) {
        return Fail(Errorf("%w: revocation revision regressed from %d to %d", ErrNetworkRollback,
                           stored->RevocationRevision, candidate.RevocationRevision));
      }
      // The stored time never goes back.
      candidate.StoredAt = std::max(candidate.StoredAt, stored->StoredAt);
    }

    const bool active = candidate.State == "ACTIVE";
    // The key is the constant 1, so REPLACE keeps the table at one row. The digest is computed
    // from the very bytes being stored, which is what the next read compares it with. The
    // arguments must stay in the order of the column list.
    if (Error err = db.Exec(
            "INSERT OR REPLACE INTO network_snapshot_state(singleton_id, host_id, node_id, owner_account_id, "
            "installation_identity_digest, credential_epoch, service_node_id, room_id, snapshot_revision, "
            "authorization_revision, revocation_revision, state, issued_at, expires_at, owner_presence_expires_at, "
            "configuration_json, configuration_sha256, signing_key_id, snapshot_json, snapshot_sha256, stored_at) "
            "VALUES(1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            candidate.HostID, candidate.NodeID, candidate.OwnerAccountID, candidate.InstallationIdentityDigest,
            candidate.CredentialEpoch, candidate.ServiceNodeID, candidate.RoomID, candidate.SnapshotRevision,
            candidate.AuthorizationRevision, candidate.RevocationRevision, candidate.State,
            UnixMilli(candidate.IssuedAt), UnixMilli(candidate.ExpiresAt), UnixMilli(candidate.OwnerPresenceExpiresAt),
            active ? sqlite::Param(encoding::ByteView(candidate.ConfigurationJSON)) : sqlite::Param(nullptr),
            active ? sqlite::Param(candidate.ConfigurationSHA256Hex) : sqlite::Param(nullptr),
            candidate.SigningKeyID, encoding::ByteView(candidate.SnapshotJSON),
            encoding::ByteView(networkSnapshotDigest(candidate)), UnixMilli(candidate.StoredAt));
        err) {
      return Fail(Wrap(err, "persist network snapshot state: %w"));
    }
    if (Error err = tx->Commit(); err) return Fail(Wrap(err, "commit network snapshot state: %w"));
    return candidate;
  });
}

// The lookup and the insert share one transaction, so the decision to insert rests on the same
// state that the insert changes.
Result<NetworkKeyState> EnsureNetworkKeyState(Journal& journal, const Context& ctx, const NetworkKeyState& key) {
  if (!validNetworkKeyState(key)) return Fail(Errorf("%w: network key state is invalid", ErrInvalidCommand));
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<NetworkKeyState> {
    auto tx = db.Begin();
    if (!tx) return Fail(Wrap(tx.error(), "begin network key transaction: %w"));
    auto stored = readNetworkKeyState(db, key.Purpose);
    if (stored) {
      // CreatedAt is left out of the comparison, so a repeat at a later time still succeeds and
      // gets the first record back.
      if (stored->SecretRef != key.SecretRef || stored->PublicKeyX25519 != key.PublicKeyX25519) {
        return Fail(ErrJournalCorrupt);
      }
      if (Error err = tx->Commit(); err) return Fail(Wrap(err, "commit network key replay: %w"));
      return std::move(*stored);
    }
    if (!Is(stored.error(), ErrRecordNotFound)) return Fail(stored.error());
    NetworkKeyState row = key;
    // The cut is made before returning, so the caller sees the same time as a later load.
    row.CreatedAt = internal::storedMilli(key.CreatedAt);
    if (Error err = db.Exec("INSERT INTO network_key_state(purpose, secret_ref, public_key_x25519, created_at) "
                            "VALUES(?, ?, ?, ?)",
                            row.Purpose, row.SecretRef, encoding::ByteView(row.PublicKeyX25519),
                            UnixMilli(row.CreatedAt));
        err) {
      return Fail(Wrap(err, "persist network key state: %w"));
    }
    if (Error err = tx->Commit(); err) return Fail(Wrap(err, "commit network key state: %w"));
    return row;
  });
}

Result<NetworkKeyState> LoadNetworkKeyState(Journal& journal, const Context& ctx, std::string_view purpose) {
  // Without this check a misspelt purpose would look like a key that has not been recorded yet.
  if (!validPurpose(purpose)) return Fail(Errorf("%w: network key purpose is invalid", ErrInvalidCommand));
  return journal.With(ctx, [&](RuntimeStatement& db) { return readNetworkKeyState(db, purpose); });
}

}  // namespace qb::gamehost
