/*
 * Keeps device profiles in two places that have to agree: a device_identities row with the public
 * keys and state, and two private keys in the secret store, found through identifiers in that row.
 * Ensure creates a profile through the enrolment client, the lookups read rows by SID digest, and
 * the key loaders hand out a private key only for an ACTIVE row whose public key it matches.
 * Database and store share no transaction, so the order of steps decides what a failure leaves
 * behind: new keys are saved before their row is written, and a row is taken out of use before its
 * keys are deleted.
 */
#include "desktop/service/device/device_identity_manager.h"

#include <tuple>
#include <utility>

#include "base/crypto/ed25519.h"
#include "base/crypto/random.h"
#include "base/crypto/unique_secret.h"
#include "base/crypto/x25519.h"
#include "base/fs/fs.h"
#include "base/sqlite/database.h"
#include "base/sqlite/sqlite.h"
#include "base/time/time.h"
#include "desktop/storage/store.h"

namespace qb::desktop::service {

namespace {

using encoding::Bytes;
using encoding::ByteView;

// The one answer to any bad argument of Ensure; the more exact error from normalizeDeviceName is
// dropped in its favour.
const Error errIdentityRequestInvalid = Error::New("device identity request is invalid");

// The columns identitySummary takes, in its order.
#define QB_IDENTITY_COLUMNS \
  "profile_id,account_id,device_id,device_name,auth_public_key,network_public_key,credential_epoch,state,last_used_at"


// The statement must already stand on a row. Values are read by position, so the type list has to
// follow QB_IDENTITY_COLUMNS entry by entry. The epoch is read as a signed 64-bit integer and cast
// back to unsigned.
Result<DeviceIdentity> readIdentity(const sqlite::Statement& st) {
  auto [profile, account, device, name, auth_key, network_key, epoch, state, last_used] =
      QB_TRY((st.Read<std::string, std::string, std::string, std::string, Bytes, Bytes, std::int64_t, std::string,
                      std::int64_t>()));
  return identitySummary(std::move(profile), std::move(account), std::move(device), std::move(name), auth_key,
                         network_key, static_cast<std::uint64_t>(epoch), std::move(state), last_used);
}

// The secret identifiers of a row that is about to be replaced, held in memory because the row
// that names them is deleted first.
struct secretIDs {
  std::string auth;
  std::string network;
};

// The row of a profile for a key load, its secret identifier and stored
// public key; nullopt when there is no row.
struct keyRow {
  DeviceIdentity identity;
  // Only names the entry in the secret store; the private key itself is never in the row.
  std::string secretID;
  Bytes publicKey;
};

}  // namespace

Result<std::shared_ptr<DeviceIdentityManager>> NewDeviceIdentityManager(storage::Store* database,
                                                                        std::shared_ptr<SecretStore> secrets,
                                                                        std::shared_ptr<EnrollmentClient> enrollment,
                                                                        const Clock& clock) {
  // Has to come before the constructor call, which dereferences the database pointer.
  if (database == nullptr || secrets == nullptr || enrollment == nullptr) {
    return Fail(Error::New("device identity database, secret store, and enrollment client are required"));
  }
  return std::shared_ptr<DeviceIdentityManager>(
      new DeviceIdentityManager(*database, std::move(secrets), std::move(enrollment), clock));
}

DeviceIdentityManager::DeviceIdentityManager(storage::Store& database, std::shared_ptr<SecretStore> secrets,
                                             std::shared_ptr<EnrollmentClient> enrollment, const Clock& clock)
    : database_(database), secrets_(std::move(secrets)), enrollment_(std::move(enrollment)), now_(clock) {}

// Gives the row whatever its state, so the caller must check State itself. One step is enough:
// enroll deletes any row of the same user and account before it inserts, which leaves one row for
// the pair.
Result<std::optional<DeviceIdentity>> findByOwner(storage::Store& database, const Context& ctx,
                                                  const crypto::Sha256Digest& digest, std::string_view account_id) {
  return database.DB.With(ctx, [&](sqlite::Connection& conn) -> Result<std::optional<DeviceIdentity>> {
    auto st = QB_TRY(conn.Query("SELECT " QB_IDENTITY_COLUMNS
                                " FROM device_identities WHERE sid_digest=? AND account_id=?",
                                ByteView(digest), account_id));
    if (!QB_TRY(st.Step())) return std::optional<DeviceIdentity>();
    return std::optional<DeviceIdentity>(QB_TRY(readIdentity(st)));
  });
}

Error DeviceIdentityManager::deleteSecrets(const Context& ctx, std::string_view first, std::string_view second) {
  // Cleanup often runs because the request was cancelled; with the caller's own context the
  // deletes could be refused for that same reason and the keys would stay.
  const Context cleanup = WithoutCancel(ctx);
  // Both deletes are arguments of Join, so both run: a failure of one does not keep the other key
  // in the store, and the joined error reports both.
  return Join(secrets_->Delete(cleanup, first), secrets_->Delete(cleanup, second));
}

// An ACTIVE profile is returned as stored, without a call to the API; the grant and the device
// name given are then checked but not used. A row in any other state is replaced by a fresh
// enrolment, which has a new profile identifier and new keys.
Result<DeviceIdentity> DeviceIdentityManager::Ensure(const Context& ctx, std::string_view sid,
                                                     std::string_view account_id, std::string_view enrollment_grant,
                                                     std::string_view device_name) {
  auto name = normalizeDeviceName(device_name);
  // All checks come before the first read or request. A blank SID must stop here, since all blank
  // SIDs share one digest and would count as one owner. The grant's two length limits are
  // themselves allowed.
  if (!name || !validCanonicalUUID(account_id) || trimmedSID(sid).empty() ||
      enrollment_grant.size() < kMinEnrollmentGrantBytes || enrollment_grant.size() > kMaxEnrollmentGrantBytes) {
    return Fail(errIdentityRequestInvalid);
  }
  const crypto::Sha256Digest digest = sidDigest(sid);
  auto found = findByOwner(database_, ctx, digest, account_id);
  if (!found) return Fail(Wrap(found.error(), "find device identity: %w"));
  if (*found && (*found)->State == DeviceIdentityStateActive) return std::move(**found);

  std::optional<secretIDs> replaced;
  // The old identifiers must be read before enroll, whose transaction deletes the row that holds
  // them; afterwards nothing would lead to the old keys.
  if (*found) {
    auto ids = database_.DB.With(ctx, [&](sqlite::Connection& conn) {
      return conn.QueryOne<std::string, std::string>(
          "SELECT auth_secret_id,network_secret_id FROM device_identities WHERE profile_id=?", (*found)->ProfileID);
    });
    if (!ids) return Fail(Wrap(ids.error(), "load replaced device secret identifiers: %w"));
    replaced = secretIDs{std::get<0>(*ids), std::get<1>(*ids)};
  }

  auto identity = enroll(ctx, digest, account_id, enrollment_grant, *name);
  // On failure the old row and the old keys have not been touched, so the profile stays as it was
  // before the call.
  if (!identity) return identity;

  if (replaced) {
    // The new row is already committed here. After an error from this step, another Ensure finds
    // that row ACTIVE and returns it without a second enrolment.
    if (Error err = deleteSecrets(ctx, replaced->auth, replaced->network); err) {
      return Fail(Wrap(err, "delete replaced device private keys: %w"));
    }
  }
  return identity;
}

// Works in the order keys, secret store, API, row. The private keys are stored before the API
// learns the public ones, so an accepted device does not depend on a later save. The grant goes
// into one request only, and each failure after the first save removes what was saved.
Result<DeviceIdentity> DeviceIdentityManager::enroll(const Context& ctx, const crypto::Sha256Digest& digest,
                                                     std::string_view account_id, std::string_view enrollment_grant,
                                                     const std::string& device_name) {
  auto auth_key = crypto::Ed25519PrivateKey::Generate();
  if (!auth_key) return Fail(Wrap(auth_key.error(), "generate device authentication key: %w"));
  auto tunnel_bytes = crypto::RandomBytes(crypto::kX25519KeySize);
  if (!tunnel_bytes) return Fail(Wrap(tunnel_bytes.error(), "generate tunnel private key: %w"));
  // Puts the raw bytes under SecretBytes at once, so the early returns below need no wiping of
  // their own.
  const crypto::SecretBytes tunnel_key = crypto::SecretBytes::Adopt(std::move(*tunnel_bytes));
  auto tunnel_public = crypto::X25519PublicKeyFromPrivate(tunnel_key.view());
  if (!tunnel_public) return Fail(Wrap(tunnel_public.error(), "derive tunnel public key: %w"));
  // The disco private key exists only within this expression. It is not saved, because the same
  // key can be derived again from the tunnel key at any time.
  auto disco_public = crypto::X25519PublicKeyFromPrivate(deriveDiscoPrivateKey(tunnel_key.view()).view());
  if (!disco_public) return Fail(Wrap(disco_public.error(), "derive disco public key: %w"));

  // Fresh identifiers for each enrolment keep the new keys from overwriting those of the profile
  // being replaced, which Ensure deletes by their old identifiers only after this method succeeds.
  const std::string auth_secret_id = QB_TRY(randomHexIdentifier());
  const std::string network_secret_id = QB_TRY(randomHexIdentifier());

  // Stored as seed followed by public key, the layout LoadAuthenticationPrivateKey takes apart
  // again. The purpose given here must be the one used for the load.
  if (Error err = secrets_->Save(ctx, auth_secret_id, kDeviceAuthenticationKeyPurpose, auth_key->SeedAndPublic().view());
      err) {
    return Fail(Wrap(err, "save authentication private key: %w"));
  }
  if (Error err = secrets_->Save(ctx, network_secret_id, kTunnelKeyPurpose, tunnel_key.view()); err) {
    // Only the authentication key is in the store at this point, so it alone is taken back, even
    // when the save failed because the context was cancelled.
    return Fail(Join(Wrap(err, "save tunnel private key: %w"), secrets_->Delete(WithoutCancel(ctx), auth_secret_id)));
  }
  // From here on a failure takes the new keys with it, so a failed enrolment
  // leaves neither a row nor a secret behind.
  auto failed = [&](Error err) -> Result<DeviceIdentity> {
    // The cause comes first and any cleanup error is joined to it, so neither hides the other.
    return Fail(Join(std::move(err), deleteSecrets(ctx, auth_secret_id, network_secret_id)));
  };

  const crypto::Ed25519PublicKey& auth_public = auth_key->PublicKey();
  DeviceEnrollment enrollment{
      .EnrollmentGrant = std::string(enrollment_grant),
      .DeviceName = device_name,
      .AuthPublicKey = Bytes(auth_public.begin(), auth_public.end()),
      .NetworkPublicKey = Bytes(tunnel_public->begin(), tunnel_public->end()),
      .DiscoPublicKey = Bytes(disco_public->begin(), disco_public->end()),
      .NetworkRevision = std::string(kNetworkEngineRevision),
  };
  auto enrolled = enrollment_->Enroll(ctx, enrollment);
  // The grant is spent with the request: no copy of it stays.
  crypto::Wipe(enrollment.EnrollmentGrant);
  if (!enrolled) return failed(Wrap(enrolled.error(), "enroll device identity: %w"));
  // The client's answer arrives unchecked. An epoch of 0 is the default of EnrollmentResult, so
  // refusing it also catches an answer in which the epoch was never set.
  if (!validCanonicalUUID(enrolled->DeviceID) || enrolled->CredentialEpoch == 0) {
    return failed(Error::New("device enrollment returned an invalid identity"));
  }
  // The profile identifier is local: it is made after the API has answered and is not part of the
  // enrolment request.
  auto profile_id = randomUUID();
  if (!profile_id) return failed(profile_id.error());

  // Read once and used for created_at, last_used_at and the returned summary, so that the three
  // agree.
  const std::int64_t enrolled_at = UnixMilli(now_.Now());
  // The profile takes the place of any row of the same user and account.
  // The old row is deleted rather than given the new profile identifier, so
  // the rows that hang on the old profile (snapshots, routes, measurements,
  // the active profile) go with it instead of blocking the change.
  Error persisted = database_.DB.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    // Delete and insert share one transaction, so the old row goes only if the new one takes its
    // place. Matching on digest and account rather than on a profile identifier also covers a row
    // that was written since Ensure looked.
    QB_CHECK(tx.Exec("DELETE FROM device_identities WHERE sid_digest=? AND account_id=?", ByteView(digest),
                     account_id));
    // The literal 'ACTIVE' must stay the same text as DeviceIdentityStateActive: the loaders and
    // Ensure compare the stored value with that constant.
    return tx.Exec(
        "INSERT INTO device_identities(profile_id,sid_digest,account_id,device_id,device_name,auth_public_key,"
        "network_public_key,auth_secret_id,network_secret_id,credential_epoch,state,network_revision,created_at,"
        "last_used_at) VALUES(?,?,?,?,?,?,?,?,?,?,'ACTIVE',?,?,?)",
        *profile_id, ByteView(digest), account_id, enrolled->DeviceID, device_name, ByteView(auth_public),
        ByteView(*tunnel_public), auth_secret_id, network_secret_id, enrolled->CredentialEpoch,
        kNetworkEngineRevision, enrolled_at, enrolled_at);
  });
  if (persisted) return failed(Wrap(persisted, "persist device identity: %w"));

  // Built from the values just written instead of a second read, so nothing after the commit can
  // fail in this method.
  return identitySummary(std::move(*profile_id), std::string(account_id), enrolled->DeviceID, device_name,
                         ByteView(auth_public), ByteView(*tunnel_public), enrolled->CredentialEpoch,
                         std::string(DeviceIdentityStateActive), enrolled_at);
}

// Returns the user's profiles in every state, including revoked ones. The profile identifier
// breaks ties in last_used_at and keeps the order stable: rows used at 300, 500 and 300 come out
// as 500, then the two 300s by identifier. No rows give an empty list, not an error.
Result<std::vector<DeviceIdentity>> DeviceIdentityManager::List(const Context& ctx, std::string_view sid) {
  const crypto::Sha256Digest digest = sidDigest(sid);
  return database_.DB.With(ctx, [&](sqlite::Connection& conn) -> Result<std::vector<DeviceIdentity>> {
    auto st = conn.Query("SELECT " QB_IDENTITY_COLUMNS
                         " FROM device_identities WHERE sid_digest=? ORDER BY last_used_at DESC, profile_id",
                         ByteView(digest));
    if (!st) return Fail(Wrap(st.error(), "list device identities: %w"));
    std::vector<DeviceIdentity> out;
    while (QB_TRY(st->Step())) {
      auto identity = readIdentity(*st);
      // One unreadable row fails the whole call; the rows collected so far are not returned as if
      // they were the full list.
      if (!identity) return Fail(Wrap(identity.error(), "scan device identity: %w"));
      out.push_back(std::move(*identity));
    }
    return out;
  });
}

// Ownership is part of the query, so a profile of another user gives the same ErrIdentityNotFound
// as one that does not exist. Only the owner learns that a profile is there but not usable.
Result<DeviceIdentity> DeviceIdentityManager::OwnedProfile(const Context& ctx, std::string_view sid,
                                                           std::string_view profile_id) {
  // A blank SID or malformed identifier cannot name a stored profile, so it gets the usual
  // not-found answer without a query.
  if (trimmedSID(sid).empty() || !validCanonicalUUID(profile_id)) return Fail(ErrIdentityNotFound);
  const crypto::Sha256Digest digest = sidDigest(sid);
  auto found = database_.DB.With(ctx, [&](sqlite::Connection& conn) -> Result<std::optional<DeviceIdentity>> {
    auto st = QB_TRY(conn.Query("SELECT " QB_IDENTITY_COLUMNS
                                " FROM device_identities WHERE profile_id=? AND sid_digest=?",
                                profile_id, ByteView(digest)));
    if (!QB_TRY(st.Step())) return std::optional<DeviceIdentity>();
    return std::optional<DeviceIdentity>(QB_TRY(readIdentity(st)));
  });
  if (!found) return Fail(Wrap(found.error(), "load caller-owned device identity: %w"));
  if (!*found) return Fail(ErrIdentityNotFound);
  // Covers REVOKED as well as REQUIRES_REGISTRATION: both need a new enrolment before the profile
  // can be used.
  if ((*found)->State != DeviceIdentityStateActive) return Fail(ErrIdentityRequiresRegistration);
  return std::move(**found);
}

// An empty string without an error means there is nothing to restore: a blank SID, or no ACTIVE
// profile for this user.
Result<std::string> DeviceIdentityManager::RestorableProfileID(const Context& ctx, std::string_view sid) {
  if (trimmedSID(sid).empty()) return std::string();
  const crypto::Sha256Digest digest = sidDigest(sid);
  auto id = database_.DB.With(ctx, [&](sqlite::Connection& conn) -> Result<std::string> {
    // The LEFT JOIN keeps profiles that are not the active one, with a null a.profile_id, and the
    // first sort key puts the active one on top. With A used at 900 and B used at 500, B is chosen
    // if active_profile names it; otherwise A is, as the latest used. An active profile that
    // belongs to another user matches no row here and changes nothing.
    auto st = QB_TRY(conn.Query(
        "SELECT d.profile_id FROM device_identities d "
        "LEFT JOIN active_profile a ON a.singleton_id=1 AND a.profile_id=d.profile_id "
        "WHERE d.sid_digest=? AND d.state='ACTIVE' "
        "ORDER BY (a.profile_id IS NOT NULL) DESC, d.last_used_at DESC, d.profile_id LIMIT 1",
        ByteView(digest)));
    if (!QB_TRY(st.Step())) return std::string();
    return st.Column<std::string>(0);
  });
  if (!id) return Fail(Wrap(id.error(), "load restorable foreground identity: %w"));
  return id;
}

// Changes nothing and does not look at the state, so a disabled or revoked profile can still be
// removed. The caller must name the device as well as the profile.
Error DeviceIdentityManager::AuthorizeRemoval(const Context& ctx, std::string_view sid, std::string_view profile_id,
                                              std::string_view expected_device_id) {
  if (!validCanonicalUUID(profile_id) || !validCanonicalUUID(expected_device_id)) return ErrIdentityNotFound;
  const crypto::Sha256Digest digest = sidDigest(sid);
  auto device = database_.DB.With(ctx, [&](sqlite::Connection& conn) {
    return conn.QueryOne<std::string>("SELECT device_id FROM device_identities WHERE profile_id=? AND sid_digest=?",
                                      profile_id, ByteView(digest));
  });
  if (!device) {
    if (Is(device.error(), storage::ErrRecordNotFound)) return ErrIdentityNotFound;
    return Wrap(device.error(), "load device identity for removal: %w");
  }
  // Reached only when the caller owns the profile but expects another device in it.
  if (*device != expected_device_id) return ErrIdentityAuthorization;
  return {};
}

// Disables the row, deletes the keys, then deletes the row. A stop at any point leaves a row that
// still names its keys, so a later Remove can find them, while loadPrivateKey already refuses the
// profile.
Error DeviceIdentityManager::Remove(const Context& ctx, std::string_view sid, std::string_view profile_id,
                                    std::string_view expected_device_id) {
  if (Error err = AuthorizeRemoval(ctx, sid, profile_id, expected_device_id); err) {
    // Nothing to remove counts as done, so a repeated removal succeeds; a device mismatch is still
    // reported.
    return Is(err, ErrIdentityNotFound) ? Error() : err;
  }
  const crypto::Sha256Digest digest = sidDigest(sid);
  auto ids = database_.DB.With(ctx, [&](sqlite::Connection& conn) {
    return conn.QueryOne<std::string, std::string>(
        "SELECT auth_secret_id,network_secret_id FROM device_identities WHERE profile_id=? AND sid_digest=?",
        profile_id, ByteView(digest));
  });
  if (!ids) {
    // The row may have gone between the authorization and this second read, which is again the
    // wanted end state.
    if (Is(ids.error(), storage::ErrRecordNotFound)) return {};
    return Wrap(ids.error(), "reload device identity for removal: %w");
  }
  // Must precede the key deletion: an ACTIVE row without its keys would still be offered by
  // OwnedProfile and RestorableProfileID.
  Error disabled = database_.DB.With(ctx, [&](sqlite::Connection& conn) {
    return conn.Exec("UPDATE device_identities SET state='REQUIRES_REGISTRATION' WHERE profile_id=?", profile_id);
  });
  if (disabled) return Wrap(disabled, "disable device identity before removal: %w");
  // These deletes follow the caller's cancellation, unlike deleteSecrets. The row is kept until
  // both have succeeded, because it holds the only record of the identifiers.
  if (Error err = Join(secrets_->Delete(ctx, std::get<0>(*ids)), secrets_->Delete(ctx, std::get<1>(*ids))); err) {
    return Wrap(err, "delete device private keys: %w");
  }
  Error deleted = database_.DB.With(ctx, [&](sqlite::Connection& conn) {
    return conn.Exec("DELETE FROM device_identities WHERE profile_id=? AND sid_digest=?", profile_id,
                     ByteView(digest));
  });
  // Success passes through here too: this relies on Wrap leaving an empty error empty.
  return Wrap(deleted, "delete device identity: %w");
}

// Takes no SID, so the caller answers for the right to revoke. The row stays as REVOKED and still
// shows in List, while its private keys are deleted. An unknown profile is no error.
Error DeviceIdentityManager::Revoke(const Context& ctx, std::string_view profile_id) {
  auto ids = database_.DB.With(ctx, [&](sqlite::Connection& conn) {
    return conn.QueryOne<std::string, std::string>(
        "SELECT auth_secret_id,network_secret_id FROM device_identities WHERE profile_id=?", profile_id);
  });
  if (!ids) {
    if (Is(ids.error(), storage::ErrRecordNotFound)) return {};
    return Wrap(ids.error(), "load revoked device identity: %w");
  }
  // The state is stored first, so that if the key deletion fails the profile is already refused by
  // the loaders.
  Error revoked = database_.DB.With(ctx, [&](sqlite::Connection& conn) {
    return conn.Exec("UPDATE device_identities SET state='REVOKED' WHERE profile_id=?", profile_id);
  });
  if (revoked) return Wrap(revoked, "persist revoked device identity: %w");
  return Wrap(deleteSecrets(ctx, std::get<0>(*ids), std::get<1>(*ids)), "delete revoked device private keys: %w");
}

Error DeviceIdentityManager::requireRegistration(const Context& ctx, std::string_view profile_id) {
  // The finding about the key holds even if the caller has given up, so a cancelled request must
  // not keep it from being recorded.
  return database_.DB.With(WithoutCancel(ctx), [&](sqlite::Connection& conn) {
    return conn.Exec("UPDATE device_identities SET state='REQUIRES_REGISTRATION' WHERE profile_id=?", profile_id);
  });
}

namespace {

// The profile's row with the secret identifier and public key of one key.
// secret_column and key_column are fixed column names of this file.
Result<std::optional<keyRow>> loadKeyRow(storage::Store& database, const Context& ctx, std::string_view profile_id,
                                         const char* secret_column, const char* key_column) {
  // Column names cannot be bound as parameters, hence the joined text; the profile identifier,
  // which comes from the caller, is bound.
  const std::string sql = std::string("SELECT " QB_IDENTITY_COLUMNS ",") + secret_column + "," + key_column +
                          " FROM device_identities WHERE profile_id=?";
  return database.DB.With(ctx, [&](sqlite::Connection& conn) -> Result<std::optional<keyRow>> {
    auto st = QB_TRY(conn.Query(sql, profile_id));
    if (!QB_TRY(st.Step())) return std::optional<keyRow>();
    keyRow row;
    row.identity = QB_TRY(readIdentity(st));
    // QB_IDENTITY_COLUMNS fills columns 0 to 8, so the two appended ones are 9 and 10. A change to
    // that list moves both numbers.
    row.secretID = QB_TRY(st.Column<std::string>(9));
    row.publicKey = QB_TRY(st.Column<Bytes>(10));
    return std::optional<keyRow>(std::move(row));
  });
}

}  // namespace

// What tells the two private keys of a profile apart.
struct DeviceIdentityManager::privateKeyKind {
  // Goes into the SQL text as it is, like publicKeyColumn, so it must be a constant and never come
  // from input.
  const char* secretColumn;
  const char* publicKeyColumn;
  std::string_view purpose;
  // A Wrap format for a failed row read, so it must contain %w; the unavailable text is a plain
  // message.
  const char* readFailure;
  const char* unavailable;
  // Whether the loaded key belongs to the stored public key; an error when
  // that cannot be told.
  Result<bool> (*matches)(ByteView key, ByteView stored_public);
};

// Err decides the outcome: Key is filled only on the path that leaves Err empty. Identity is
// filled as soon as the row is read, so a caller can tell which profile failed.
DevicePrivateKey DeviceIdentityManager::loadPrivateKey(const Context& ctx, std::string_view profile_id,
                                                       const privateKeyKind& kind) {
  auto row = loadKeyRow(database_, ctx, profile_id, kind.secretColumn, kind.publicKeyColumn);
  if (!row) return {.Err = Wrap(row.error(), kind.readFailure)};
  if (!*row) return {.Err = ErrIdentityNotFound};
  DevicePrivateKey out{.Identity = (*row)->identity};
  // Checked before the secret store is asked, so a profile out of use never has its key loaded.
  if (out.Identity.State != DeviceIdentityStateActive) {
    out.Err = ErrIdentityRequiresRegistration;
    return out;
  }
  auto key = secrets_->Load(ctx, (*row)->secretID, kind.purpose);
  // Only a key that is gone, or that is not the enrolled one, calls for a
  // new registration. A cancelled or timed-out load, or a read or unprotect
  // failure, says nothing about the key: it is returned as it is and the
  // profile stays as it was, so the next attempt may succeed.
  if (!key && !Is(key.error(), fs::ErrNotFound)) {
    out.Err = key.error();
    return out;
  }
  // A failed load that gets this far is a key that was not found, kept as the cause for the joined
  // error below.
  Error failure = key ? Error() : key.error();
  if (key) {
    // There are three outcomes: true hands the key over, while false and an error both end in a
    // new registration. The error is kept as the cause; a plain mismatch adds none beyond the
    // unavailable text.
    auto matches = kind.matches(key->view(), (*row)->publicKey);
    if (matches && *matches) {
      out.Key = std::move(*key);
      return out;
    }
    if (!matches) failure = matches.error();
  }
  // The loaded buffer, if any, wipes itself.
  out.Err = Join(ErrIdentityRequiresRegistration, Error::New(kind.unavailable), failure,
                 requireRegistration(ctx, profile_id));
  return out;
}

DevicePrivateKey DeviceIdentityManager::LoadAuthenticationPrivateKey(const Context& ctx,
                                                                      std::string_view profile_id) {
  static constexpr privateKeyKind kAuthentication{
      .secretColumn = "auth_secret_id",
      .publicKeyColumn = "auth_public_key",
      .purpose = kDeviceAuthenticationKeyPurpose,
      .readFailure = "load device identity: %w",
      .unavailable = "device authentication private key is unavailable or mismatched",
      .matches = [](ByteView key, ByteView stored_public) -> Result<bool> {
        // The public half follows the 32-byte seed, so bytes 32 to 63 are compared with the row.
        // The sizes are tested first because subspan on a shorter key would run past its end.
        return key.size() == crypto::kEd25519PrivateKeySize && stored_public.size() == crypto::kEd25519PublicKeySize &&
               crypto::ConstantTimeEqual(key.subspan(crypto::kEd25519SeedSize), stored_public);
      },
  };
  return loadPrivateKey(ctx, profile_id, kAuthentication);
}

DevicePrivateKey DeviceIdentityManager::LoadTunnelPrivateKey(const Context& ctx, std::string_view profile_id) {
  static constexpr privateKeyKind kTunnel{
      .secretColumn = "network_secret_id",
      .publicKeyColumn = "network_public_key",
      .purpose = kTunnelKeyPurpose,
      .readFailure = "load tunnel device identity: %w",
      .unavailable = "device tunnel private key is unavailable or mismatched",
      .matches = [](ByteView key, ByteView stored_public) -> Result<bool> {
        // The tunnel key is stored without its public half, so that half has to be derived before
        // it can be compared. A wrong length is a plain mismatch, not an error.
        if (key.size() != crypto::kX25519KeySize || stored_public.size() != crypto::kX25519KeySize) return false;
        auto derived = crypto::X25519PublicKeyFromPrivate(key);
        // Here the match cannot be told, so loadPrivateKey receives the reason and joins it to its
        // answer.
        if (!derived) return Fail(derived.error());
        return crypto::ConstantTimeEqual(ByteView(*derived), stored_public);
      },
  };
  return loadPrivateKey(ctx, profile_id, kTunnel);
}

}  // namespace qb::desktop::service
