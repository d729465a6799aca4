/*
 * Holds the node's identity and its installed credential pair, each in a single row, and moves the
 * identity from unclaimed to bound. An identity is first created unclaimed; installing a pair then
 * writes the pair and the matching identity fields in one transaction, and later pairs must carry
 * a higher credential epoch or be an exact replay. Rows are validated again when read, so a
 * damaged row comes back as ErrJournalCorrupt instead of as data. The reset at the end empties the
 * journal's tables, apart from a fixed set, with referencing tables cleared before those they
 * reference.
 */
#include "gamehost/nodestate/node/node_identity.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/node/node_internal.h"

namespace qb::gamehost {

namespace {

// The host and owner columns are not filled in when the identity is created, so COALESCE turns
// their nulls into the empty strings that the validation expects for an unclaimed node. The column
// order must match the typed read in readNodeIdentity, where node_kind comes last.
constexpr std::string_view kIdentityQuery =
    "SELECT installation_id, node_id, COALESCE(host_id, ''), COALESCE(owner_account_id, ''), "
    "COALESCE(owner_profile_id, ''), binding_state, credential_epoch, authentication_secret_ref, "
    "signing_secret_ref, agreement_secret_ref, created_at, updated_at, node_kind "
    "FROM node_identity WHERE singleton_id = 1";

// Column order is part of the contract with readInstalledCredentialPair: the first six columns are
// read together and the rest by index, 6 to 14. A column added in the middle would shift those
// indexes.
constexpr std::string_view kPairQuery =
    "SELECT host_id, node_id, owner_account_id, owner_profile_id, credential_epoch, authentication_secret_ref, "
    "bundle_json, bundle_sha256, control_fingerprint, transfer_fingerprint, control_endpoint, transfer_endpoint, "
    "expires_at, installed_at, node_kind FROM installed_credential_pair WHERE singleton_id = 1";

// The tables whose rows outlive a reset of the local installation.
const std::unordered_set<std::string_view>& resetPreservedTables() {
  // A table not named here is emptied by ResetLocalInstallation, so a new table that must survive
  // a reset has to be added. The identity, the credential pair and the tunnel port are not in the
  // set and are therefore cleared.
  static const std::unordered_set<std::string_view> tables = {
      "gamehost_schema_migrations", "storage_root_state",          "public_trust_state",
      "network_snapshot_state",     "network_configuration_guard", "network_configuration_format",
      "network_snapshot_watermark", "network_key_state",           "node_update_state",
      "runtime_memory_metadata",
  };
  return tables;
}

bool validKind(std::string_view kind) { return kind == NodeKindLocal || kind == NodeKindRemote; }

// Checks a candidate before it is first stored. The creation time is judged after rounding to
// milliseconds, since one that rounds to zero would read back as corrupt. UpdatedAt is not looked
// at, because EnsureNodeIdentity replaces it with the creation time.
Error validateUnclaimedNodeIdentity(const NodeIdentity& id) {
  if (!StableIdentifier(id.InstallationID) || !StableIdentifier(id.NodeID) ||
      !StableIdentifier(id.AuthenticationSecretRef) || !StableIdentifier(id.SigningSecretRef) ||
      !StableIdentifier(id.AgreementSecretRef) || internal::storedMilli(id.CreatedAt) == Time{}) {
    return Errorf("%w: node identity is invalid", ErrInvalidCommand);
  }
  if (!validKind(id.Kind) || !id.HostID.empty() || !id.OwnerAccountID.empty() || !id.OwnerProfileID.empty() ||
      id.CredentialEpoch != 0 || !(id.BindingState.empty() || id.BindingState == NodeUnclaimed)) {
    return Errorf("%w: new node identity must be unclaimed", ErrInvalidCommand);
  }
  return {};
}

// Decides whether a row read from the table is a state this code could rely on. Unclaimed means no
// host, no owner and epoch 0; bound and revoked need a host, an owner account and a nonzero epoch.
// An unknown binding state is refused.
bool validStoredNodeIdentity(const NodeIdentity& id) {
  if (!StableIdentifier(id.InstallationID) || !StableIdentifier(id.NodeID) ||
      !StableIdentifier(id.AuthenticationSecretRef) || !StableIdentifier(id.SigningSecretRef) ||
      !StableIdentifier(id.AgreementSecretRef) || id.CreatedAt == Time{} || id.UpdatedAt < id.CreatedAt ||
      !validKind(id.Kind)) {
    return false;
  }
  if (id.BindingState == NodeUnclaimed) {
    return id.HostID.empty() && id.OwnerAccountID.empty() && id.OwnerProfileID.empty() && id.CredentialEpoch == 0;
  }
  if (id.BindingState == NodeBound || id.BindingState == NodeRevoked) {
    if (!StableIdentifier(id.HostID) || !StableIdentifier(id.OwnerAccountID)) return false;
    // A local node has an owner profile as well as an account; a remote node must have none.
    if (id.Kind == NodeKindLocal ? !StableIdentifier(id.OwnerProfileID) : !id.OwnerProfileID.empty()) return false;
    // Binding gives the node its host ID as node ID, so the two are equal from then on. The
    // install writes both columns from the pair, and validateCredentialPair holds the pair to the
    // same rule.
    return id.CredentialEpoch != 0 && id.NodeID == id.HostID;
  }
  return false;
}

// Common path of the local and remote installers. The pair is validated, the current identity is
// read inside the transaction, and the pair is then refused, recognized as a replay, or written.
// The identity must already exist; without one the read fails with ErrRecordNotFound. Every return
// before the commit leaves the tables as they were.
Result<NodeIdentity> installCredentialPair(Journal& journal, const Context& ctx, const InstalledCredentialPair& pair) {
  if (validateCredentialPair(pair)) return Fail(Errorf("%w: node credential pair is invalid", ErrInvalidCommand));
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<NodeIdentity> {
    auto tx = db.Begin();
    if (!tx) return Fail(Wrap(tx.error(), "begin node credential pair install: %w"));
    NodeIdentity id = QB_TRY(readNodeIdentity(db));

    const Time installed = internal::storedMilli(pair.InstalledAt);
    const auto cannotReplace = [] {
      return Fail(Errorf("%w: node credential pair cannot replace current identity", ErrCredentialEpoch));
    };
    // Time may stand still but not run backwards: a pair installed in the same millisecond as the
    // last identity update is accepted. A revoked identity takes no further pair, and the kind
    // cannot change once the identity exists.
    if (installed < id.UpdatedAt || pair.Kind != id.Kind || id.BindingState == NodeRevoked) return cannotReplace();
    // The first claim must carry epoch 1 and the authentication secret the identity was created
    // with. Later epochs may bring a different secret reference.
    if (id.BindingState == NodeUnclaimed &&
        (pair.CredentialEpoch != 1 || pair.AuthenticationSecretRef != id.AuthenticationSecretRef)) {
      return cannotReplace();
    }
    // An empty identity field places no demand on the pair, which lets an unclaimed node accept
    // its first host and owner; once set, these cannot change. Epochs may skip ahead: a node at
    // epoch 3 takes 5 and refuses 2, while another 3 is left to the replay check.
    if ((!id.HostID.empty() && pair.HostID != id.HostID) ||
        (!id.OwnerAccountID.empty() && pair.OwnerAccountID != id.OwnerAccountID) ||
        (!id.OwnerProfileID.empty() && pair.OwnerProfileID != id.OwnerProfileID) ||
        pair.CredentialEpoch < id.CredentialEpoch) {
      return cannotReplace();
    }

    // Repeating an install at the current epoch succeeds if the content is identical, and returns
    // the identity with its old update time. If the stored pair differs or cannot be read, the
    // epoch counts as taken.
    if (id.BindingState == NodeBound && pair.CredentialEpoch == id.CredentialEpoch) {
      auto stored = readInstalledCredentialPair(db);
      if (stored && sameCredentialPair(*stored, pair)) return id;  // a replay: nothing written
      return Fail(Errorf("%w: credential epoch is already bound to another pair", ErrCredentialEpoch));
    }

    InstalledCredentialPair row = pair;
    // The pair's installation time and the identity's update time are written from the same
    // rounded value.
    row.InstalledAt = installed;
    if (Error err = writeInstalledCredentialPair(db, row); err) {
      return Fail(Wrap(err, "persist node credential pair: %w"));
    }
    // Written in the same transaction as the pair, so the epoch in one row cannot advance without
    // the other. The installation ID, the signing and agreement secret references and the creation
    // time stay as they were.
    if (Error err = db.Exec("UPDATE node_identity SET host_id = ?, node_id = ?, owner_account_id = ?, "
                            "owner_profile_id = ?, binding_state = 'BOUND', credential_epoch = ?, "
                            "authentication_secret_ref = ?, updated_at = ? WHERE singleton_id = 1",
                            pair.HostID, pair.NodeID, pair.OwnerAccountID, pair.OwnerProfileID,
                            pair.CredentialEpoch, pair.AuthenticationSecretRef, UnixMilli(installed));
        err) {
      return Fail(Wrap(err, "persist host identity with credential pair: %w"));
    }
    if (Error err = tx->Commit(); err) return Fail(Wrap(err, "commit node credential pair install: %w"));

    // The result is built from the identity read earlier, not read back, so these assignments must
    // keep step with the columns set by the UPDATE.
    id.HostID = pair.HostID;
    id.NodeID = pair.NodeID;
    id.OwnerAccountID = pair.OwnerAccountID;
    id.OwnerProfileID = pair.OwnerProfileID;
    id.CredentialEpoch = pair.CredentialEpoch;
    id.AuthenticationSecretRef = pair.AuthenticationSecretRef;
    id.BindingState = std::string(NodeBound);
    id.UpdatedAt = installed;
    return id;
  });
}

// A table name as an SQL identifier: in double quotes, inner quotes doubled.
std::string quoteIdentifier(std::string_view name) {
  // Table names cannot be bound as statement parameters, so the reset code puts them into the SQL
  // text and needs them quoted. For example, a"b becomes "a""b".
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// Runs on the caller's connection and so takes part in a transaction already begun there. An
// absent row and a damaged one give different errors, and EnsureNodeIdentity depends on that to
// know when it may insert.
Result<NodeIdentity> readNodeIdentity(RuntimeStatement& db) {
  auto st = QB_TRY(db.Query(kIdentityQuery));
  if (!QB_TRY(st.Step())) return Fail(ErrRecordNotFound);
  auto [installation, node, host, account, profile, state, epoch, auth, signing, agreement, created, updated, kind] =
      QB_TRY((st.Read<std::string, std::string, std::string, std::string, std::string, std::string, std::int64_t,
                      std::string, std::string, std::string, std::int64_t, std::int64_t, std::string>()));
  // Must come before the conversion to unsigned: -1 would become 18446744073709551615 and pass the
  // later test for a nonzero epoch.
  if (epoch < 0) return Fail(ErrJournalCorrupt);
  NodeIdentity id{.Kind = std::move(kind),
                  .InstallationID = std::move(installation),
                  .NodeID = std::move(node),
                  .HostID = std::move(host),
                  .OwnerAccountID = std::move(account),
                  .OwnerProfileID = std::move(profile),
                  .BindingState = std::move(state),
                  .CredentialEpoch = static_cast<std::uint64_t>(epoch),
                  .AuthenticationSecretRef = std::move(auth),
                  .SigningSecretRef = std::move(signing),
                  .AgreementSecretRef = std::move(agreement),
                  .CreatedAt = FromUnixMilli(created),
                  .UpdatedAt = FromUnixMilli(updated)};
  if (!validStoredNodeIdentity(id)) return Fail(ErrJournalCorrupt);
  return id;
}

// Rebuilds the pair from its row and holds it to the same rules as a new one. Like
// readNodeIdentity, it joins the caller's transaction, which the replay check in
// installCredentialPair uses.
Result<InstalledCredentialPair> readInstalledCredentialPair(RuntimeStatement& db) {
  auto st = QB_TRY(db.Query(kPairQuery));
  if (!QB_TRY(st.Step())) return Fail(ErrRecordNotFound);
  auto [host, node, account, profile, epoch, auth] =
      QB_TRY((st.Read<std::string, std::string, std::string, std::string, std::int64_t, std::string>()));
  auto bundle = QB_TRY(internal::requiredBytes(st, 6));
  auto bundle_sha = QB_TRY(internal::requiredBytes(st, 7));
  auto control = QB_TRY(internal::requiredBytes(st, 8));
  auto transfer = QB_TRY(internal::requiredBytes(st, 9));
  auto control_endpoint = QB_TRY(st.Column<std::string>(10));
  auto transfer_endpoint = QB_TRY(st.Column<std::string>(11));
  auto expires = QB_TRY(st.Column<std::int64_t>(12));
  auto installed = QB_TRY(st.Column<std::int64_t>(13));
  auto kind = QB_TRY(st.Column<std::string>(14));

  // The digest is recomputed over the bundle, so a change to either of the two columns is noticed.
  // The 32-byte size checks must precede the copies below, which take their length from the blob
  // and not from the destination.
  if (!internal::digestMatches(bundle_sha, bundle) || control.size() != 32 || transfer.size() != 32 || epoch < 0) {
    return Fail(ErrJournalCorrupt);
  }
  InstalledCredentialPair pair{.Kind = std::move(kind),
                               .HostID = std::move(host),
                               .NodeID = std::move(node),
                               .OwnerAccountID = std::move(account),
                               .OwnerProfileID = std::move(profile),
                               .CredentialEpoch = static_cast<std::uint64_t>(epoch),
                               .AuthenticationSecretRef = std::move(auth),
                               .BundleJSON = std::move(bundle),
                               .ControlEndpoint = std::move(control_endpoint),
                               .TransferEndpoint = std::move(transfer_endpoint),
                               .ExpiresAt = FromUnixMilli(expires),
                               .InstalledAt = FromUnixMilli(installed)};
  std::copy(control.begin(), control.end(), pair.ControlFingerprint.begin());
  std::copy(transfer.begin(), transfer.end(), pair.TransferFingerprint.begin());
  // A rule broken here means a bad row and not a bad request, so the validator's own error is
  // replaced.
  if (validateCredentialPair(pair)) return Fail(ErrJournalCorrupt);
  return pair;
}

// Shared by the install path and the row reader. It returns a bare ErrInvalidCommand, and each
// caller turns that into its own error. Tightening a rule here also makes rows already stored
// under the looser rule read as corrupt.
Error validateCredentialPair(const InstalledCredentialPair& p) {
  if (!StableIdentifier(p.HostID) || p.NodeID != p.HostID || !StableIdentifier(p.OwnerAccountID)) {
    return ErrInvalidCommand;
  }
  if (p.Kind == NodeKindLocal) {
    if (!StableIdentifier(p.OwnerProfileID)) return ErrInvalidCommand;
  } else if (p.Kind == NodeKindRemote) {
    if (!p.OwnerProfileID.empty()) return ErrInvalidCommand;
  } else {
    return ErrInvalidCommand;
  }
  // SQLite integers are signed 64-bit, so the upper bound keeps a large unsigned epoch from being
  // stored as something the reader would refuse.
  if (!StableIdentifier(p.AuthenticationSecretRef) || p.CredentialEpoch < 1 ||
      p.CredentialEpoch > kMaxSQLiteInteger || p.BundleJSON.empty()) {
    return ErrInvalidCommand;
  }
  // The control and transfer sides need distinct, nonzero fingerprints. The endpoints are tested
  // just for being present, not for their form.
  if (encoding::AllZero(p.ControlFingerprint) || encoding::AllZero(p.TransferFingerprint) ||
      p.ControlFingerprint == p.TransferFingerprint || p.ControlEndpoint.empty() || p.TransferEndpoint.empty()) {
    return ErrInvalidCommand;
  }
  // Judged as stored: a pair valid only below a millisecond would read back
  // as corrupt.
  const Time expires = internal::storedMilli(p.ExpiresAt);
  const Time installed = internal::storedMilli(p.InstalledAt);
  // With an installation at 1000.1 ms and an expiry at 1000.3 ms, both are stored as 1000, so the
  // pair is refused although the raw times are in order.
  if (expires == Time{} || installed == Time{} || !(installed < expires)) return ErrInvalidCommand;
  return {};
}

// Defines what counts as a replay. InstalledAt is left out, so the same pair sent again at a later
// time still matches. Expiry is compared in milliseconds because one side comes from the table and
// has lost any finer part.
bool sameCredentialPair(const InstalledCredentialPair& a, const InstalledCredentialPair& b) {
  return a.Kind == b.Kind && a.HostID == b.HostID && a.NodeID == b.NodeID && a.OwnerAccountID == b.OwnerAccountID &&
         a.OwnerProfileID == b.OwnerProfileID && a.CredentialEpoch == b.CredentialEpoch &&
         a.AuthenticationSecretRef == b.AuthenticationSecretRef && a.BundleJSON.size() == b.BundleJSON.size() &&
         crypto::ConstantTimeEqual(a.BundleJSON, b.BundleJSON) && a.ControlFingerprint == b.ControlFingerprint &&
         a.TransferFingerprint == b.TransferFingerprint && a.ControlEndpoint == b.ControlEndpoint &&
         a.TransferEndpoint == b.TransferEndpoint && UnixMilli(a.ExpiresAt) == UnixMilli(b.ExpiresAt);
}

// Inserts the row, or overwrites the one already there. The digest is computed here from the
// bundle being written, so callers cannot supply one that disagrees with it. Nothing is validated
// or committed at this point; installCredentialPair does both around the call.
Error writeInstalledCredentialPair(RuntimeStatement& db, const InstalledCredentialPair& p) {
  return db.Exec(
      "INSERT INTO installed_credential_pair(singleton_id, host_id, node_id, owner_account_id, owner_profile_id, "
      "credential_epoch, authentication_secret_ref, bundle_json, bundle_sha256, control_fingerprint, "
      "transfer_fingerprint, control_endpoint, transfer_endpoint, expires_at, installed_at, node_kind) "
      "VALUES(1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(singleton_id) DO UPDATE SET "
      "host_id = excluded.host_id, node_id = excluded.node_id, owner_account_id = excluded.owner_account_id, "
      "owner_profile_id = excluded.owner_profile_id, credential_epoch = excluded.credential_epoch, "
      "authentication_secret_ref = excluded.authentication_secret_ref, bundle_json = excluded.bundle_json, "
      "bundle_sha256 = excluded.bundle_sha256, control_fingerprint = excluded.control_fingerprint, "
      "transfer_fingerprint = excluded.transfer_fingerprint, control_endpoint = excluded.control_endpoint, "
      "transfer_endpoint = excluded.transfer_endpoint, expires_at = excluded.expires_at, "
      "installed_at = excluded.installed_at",
      p.HostID, p.NodeID, p.OwnerAccountID, p.OwnerProfileID, p.CredentialEpoch, p.AuthenticationSecretRef,
      encoding::ByteView(p.BundleJSON), internal::sha256Bytes(p.BundleJSON), encoding::ByteView(p.ControlFingerprint),
      encoding::ByteView(p.TransferFingerprint), p.ControlEndpoint, p.TransferEndpoint, UnixMilli(p.ExpiresAt),
      UnixMilli(p.InstalledAt), p.Kind);
}

// Creates the identity on first use and afterwards returns the stored one, whatever its binding
// state. The candidate must describe the same installation: kind, installation ID, node ID and the
// three secret references are compared, while a different creation time is ignored.
Result<NodeIdentity> EnsureNodeIdentity(Journal& journal, const Context& ctx, const NodeIdentity& in) {
  NodeIdentity candidate = in;
  // Done before validation, which refuses an empty kind.
  if (candidate.Kind.empty()) candidate.Kind = std::string(NodeKindLocal);
  QB_CHECK(validateUnclaimedNodeIdentity(candidate));
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<NodeIdentity> {
    auto tx = db.Begin();
    if (!tx) return Fail(Wrap(tx.error(), "begin game host node identity transaction: %w"));
    auto stored = readNodeIdentity(db);
    if (stored) {
      if (stored->Kind == candidate.Kind && stored->InstallationID == candidate.InstallationID &&
          stored->NodeID == candidate.NodeID && stored->AuthenticationSecretRef == candidate.AuthenticationSecretRef &&
          stored->SigningSecretRef == candidate.SigningSecretRef &&
          stored->AgreementSecretRef == candidate.AgreementSecretRef) {
        return std::move(*stored);
      }
      return Fail(Errorf("%w: installation identity already exists", ErrSequenceConflict));
    }
    // Creation goes on just for an absent row. A corrupt identity is reported and left in place,
    // unlike a damaged tunnel port row, which its save replaces.
    if (!Is(stored.error(), ErrRecordNotFound)) return Fail(stored.error());

    const Time created = internal::storedMilli(candidate.CreatedAt);
    // The host, owner and epoch columns are not named, so they take the table's defaults. Both
    // times get the same rounded value, which meets the reader's rule that the update time is not
    // before creation.
    if (Error err = db.Exec("INSERT INTO node_identity(singleton_id, installation_id, node_id, binding_state, "
                            "authentication_secret_ref, signing_secret_ref, agreement_secret_ref, created_at, "
                            "updated_at, node_kind) VALUES(1, ?, ?, 'UNCLAIMED', ?, ?, ?, ?, ?, ?)",
                            candidate.InstallationID, candidate.NodeID, candidate.AuthenticationSecretRef,
                            candidate.SigningSecretRef, candidate.AgreementSecretRef, UnixMilli(created),
                            UnixMilli(created), candidate.Kind);
        err) {
      return Fail(Wrap(err, "persist game host node identity: %w"));
    }
    if (Error err = tx->Commit(); err) return Fail(Wrap(err, "commit game host node identity: %w"));
    // Completes the candidate with the values just written, so the caller need not load the row
    // again.
    candidate.BindingState = std::string(NodeUnclaimed);
    candidate.CreatedAt = created;
    candidate.UpdatedAt = created;
    return candidate;
  });
}

Result<NodeIdentity> LoadNodeIdentity(Journal& journal, const Context& ctx) {
  return journal.With(ctx, [](RuntimeStatement& db) { return readNodeIdentity(db); });
}

// Refuses whatever it is given: a host, an owner and an epoch alone do not bind a node, and
// binding goes through the installation of a full credential pair.
Result<NodeIdentity> BindLocalHost(Journal&, const Context&, std::string_view, std::string_view, std::uint64_t) {
  return Fail(Errorf("%w: complete credential pair is required", ErrCredentialEpoch));
}

// An empty kind is taken as local, matching the default in EnsureNodeIdentity. The copy is needed
// because the caller's pair is const.
Result<NodeIdentity> InstallLocalCredentialPair(Journal& journal, const Context& ctx,
                                                const InstalledCredentialPair& pair) {
  InstalledCredentialPair p = pair;
  if (p.Kind.empty()) p.Kind = std::string(NodeKindLocal);
  if (p.Kind != NodeKindLocal) return Fail(ErrInvalidCommand);
  return installCredentialPair(journal, ctx, p);
}

// The kind must be stated here, since an empty one means local elsewhere. A remote pair that names
// an owner profile is turned away before the journal is touched.
Result<NodeIdentity> InstallRemoteCredentialPair(Journal& journal, const Context& ctx,
                                                 const InstalledCredentialPair& pair) {
  if (pair.Kind != NodeKindRemote || !pair.OwnerProfileID.empty()) return Fail(ErrInvalidCommand);
  return installCredentialPair(journal, ctx, pair);
}

Result<InstalledCredentialPair> LoadInstalledCredentialPair(Journal& journal, const Context& ctx) {
  return journal.With(ctx, [](RuntimeStatement& db) { return readInstalledCredentialPair(db); });
}

// Returns the given tables so that each comes after the listed tables that reference it; rows can
// then be deleted without leaving a child pointing at a missing parent. Among tables that are free
// in the same pass, the input order is kept.
Result<std::vector<std::string>> journalResetDeleteOrder(RuntimeStatement& db,
                                                         const std::vector<std::string>& tables) {
  const std::set<std::string, std::less<>> listed(tables.begin(), tables.end());
  std::map<std::string, std::set<std::string>, std::less<>> referencedBy;  // parent -> children
  for (const auto& table : tables) {
    auto st = db.Query("PRAGMA foreign_key_list(" + quoteIdentifier(table) + ")");
    if (!st) return Fail(Errorf("list game host journal foreign keys for %s: %w", table, st.error()));
    while (true) {
      auto more = st->Step();
      if (!more) return Fail(Errorf("iterate game host journal foreign keys for %s: %w", table, more.error()));
      if (!*more) break;
      auto row = st->Read<std::int64_t, std::int64_t, std::string, std::string, std::optional<std::string>,
                          std::string, std::string, std::string>();
      if (!row) return Fail(Errorf("scan game host journal foreign key for %s: %w", table, row.error()));
      const std::string& parent = std::get<2>(*row);
      // A table that references itself would wait for itself forever, and a parent outside the
      // list is not being cleared, so neither adds a dependency. A key of several columns repeats
      // its parent, which the set below absorbs.
      if (parent == table || !listed.contains(parent)) continue;
      referencedBy[parent].insert(table);
    }
  }

  std::set<std::string, std::less<>> remaining = listed;
  std::vector<std::string> order;
  order.reserve(tables.size());
  // Each pass emits the tables with no remaining child. If b references a and c references b, the
  // input a, b, c gives c in the first pass, b in the second and a in the third. Erasing at once
  // lets a parent later in the list follow in the same pass.
  while (!remaining.empty()) {
    bool emitted = false;
    for (const auto& table : tables) {
      if (!remaining.contains(table)) continue;
      bool free = true;
      if (auto it = referencedBy.find(table); it != referencedBy.end()) {
        for (const auto& child : it->second) {
          if (remaining.contains(child)) {
            free = false;
            break;
          }
        }
      }
      if (!free) continue;
      order.push_back(table);
      remaining.erase(table);
      emitted = true;
    }
    // A pass that emits nothing means each remaining table waits for another, as when a and b
    // reference each other. Without this exit the loop would never end.
    if (!emitted) return Fail(Error::New("game host journal reset table dependencies form a cycle"));
  }
  return order;
}

// Empties the tables but keeps the schema. Listing, ordering and deleting share one transaction,
// so an error on any table returns before the commit and the reset does not take effect in part.
Error ResetLocalInstallation(Journal& journal, const Context& ctx) {
  return journal.With(ctx, [&](RuntimeStatement& db) -> Error {
    auto tx = db.Begin();
    if (!tx) return Wrap(tx.error(), "begin game host journal reset: %w");

    std::vector<std::string> tables;
    {
      // Tables are found at run time, so new ones are included without a change here; SQLite's own
      // are filtered out by name. The enclosing block ends the query before the first delete runs.
      auto st = db.Query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
      if (!st) return Wrap(st.error(), "list game host journal tables: %w");
      while (true) {
        auto more = st->Step();
        if (!more) return Wrap(more.error(), "iterate game host journal tables: %w");
        if (!*more) break;
        auto name = st->Column<std::string>(0);
        if (!name) return Wrap(name.error(), "scan game host journal table name: %w");
        if (!resetPreservedTables().contains(*name)) tables.push_back(std::move(*name));
      }
    }

    auto order = QB_TRY(journalResetDeleteOrder(db, tables));
    for (const auto& table : order) {
      if (Error err = db.Exec("DELETE FROM " + quoteIdentifier(table)); err) {
        return Errorf("clear game host journal table %s: %w", table, err);
      }
    }
    if (Error err = tx->Commit(); err) return Wrap(err, "commit game host journal reset: %w");
    return {};
  });
}

}  // namespace qb::gamehost
