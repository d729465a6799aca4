/*
 * Carries a node's credential change through a single ledger row in pending_credential_rotation.
 * BeginCredentialRotation writes the intent, InstallPendingCredentialPair adds the new pair to
 * that row, and PromoteCredentialRotation makes the pair the installed one, advances the epoch in
 * node_identity and deletes the row. Each of these steps runs in one transaction, checks the bound
 * identity before it writes, and can be repeated. An intent requested at epoch N leads to a pair
 * of epoch N + 1. CredentialCandidate writes nothing and picks the pair to present from what the
 * steps have left.
 */
#include "gamehost/nodestate/node/credential_rotation.h"

#include <algorithm>

#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/node/node_internal.h"

namespace qb::gamehost {

namespace {

constexpr std::size_t kMaxCSRBytes = 12288;
// One below kMaxSQLiteInteger, so that the successor epoch, RequestedEpoch + 1, stays within it
// too.
constexpr std::uint64_t kMaxRequestedEpoch = kMaxSQLiteInteger - 1;

// readPendingCredentialRotation reads these columns by position: 0 to 9 are the intent and 10 to
// 18 the pair. Moving or adding a column means renumbering the reads there.
constexpr std::string_view kRotationQuery =
    "SELECT node_kind, host_id, node_id, owner_account_id, owner_profile_id, requested_epoch, csr_der, csr_sha256, "
    "new_authentication_secret_ref, created_at, credential_epoch, bundle_json, bundle_sha256, control_fingerprint, "
    "transfer_fingerprint, control_endpoint, transfer_endpoint, expires_at, installed_at "
    "FROM pending_credential_rotation WHERE singleton_id = 1";

// Applied both to what a caller hands in and to what is read back from the ledger, where the
// reader reports a failure as ErrJournalCorrupt instead.
Error validateRotationIntent(const PendingCredentialRotation& r) {
  const auto invalid = [] { return Errorf("%w: credential rotation intent is invalid", ErrInvalidCommand); };
  if (!(r.Kind == NodeKindLocal || r.Kind == NodeKindRemote) || !StableIdentifier(r.HostID)) return invalid();
  if (r.NodeID != r.HostID || !StableIdentifier(r.OwnerAccountID)) return invalid();
  // A local node must name an owner profile and a remote one must leave it empty.
  if (r.Kind == NodeKindLocal ? !StableIdentifier(r.OwnerProfileID) : !r.OwnerProfileID.empty()) return invalid();
  if (r.RequestedEpoch < 1 || r.RequestedEpoch > kMaxRequestedEpoch) return invalid();
  // The digest is computed again from the CSR, so a request whose bytes and digest disagree is
  // refused.
  if (r.CSR.empty() || r.CSR.size() > kMaxCSRBytes || crypto::Sha256Sum(r.CSR) != r.CSRSHA256) return invalid();
  // The creation time is tested in the form in which it will be stored, not as handed in.
  if (!StableIdentifier(r.NewAuthenticationSecretRef) || internal::storedMilli(r.CreatedAt) == Time{}) return invalid();
  return {};
}

// The requested epoch must be the one the identity holds now: at epoch 5 the intent says 5 and the
// new pair will carry 6. A requested epoch of 0 skips that test, for a caller that compares the
// epochs itself.
Error rotationIdentityMatches(const NodeIdentity& id, const PendingCredentialRotation& r) {
  if (id.BindingState != NodeBound || id.Kind != r.Kind || id.HostID != r.HostID || id.NodeID != r.HostID ||
      id.OwnerAccountID != r.OwnerAccountID || id.OwnerProfileID != r.OwnerProfileID ||
      (r.RequestedEpoch != 0 && r.RequestedEpoch != id.CredentialEpoch)) {
    return Errorf("%w: rotation does not match the bound installation identity", ErrCredentialEpoch);
  }
  return {};
}

// CreatedAt and Pair are left out on purpose: a retry made later, or after the pair was added,
// still counts as the same intent.
bool sameRotationIntent(const PendingCredentialRotation& a, const PendingCredentialRotation& b) {
  return a.Kind == b.Kind && a.HostID == b.HostID && a.NodeID == b.NodeID && a.OwnerAccountID == b.OwnerAccountID &&
         a.OwnerProfileID == b.OwnerProfileID && a.RequestedEpoch == b.RequestedEpoch &&
         a.CSR.size() == b.CSR.size() && crypto::ConstantTimeEqual(a.CSR, b.CSR) && a.CSRSHA256 == b.CSRSHA256 &&
         a.NewAuthenticationSecretRef == b.NewAuthenticationSecretRef;
}

// The rotation's owners with a pair's epoch as the requested one.
PendingCredentialRotation recordOf(const InstalledCredentialPair& p, std::uint64_t requested) {
  // The CSR, its digest and the secret reference stay unset, so the result suits
  // rotationIdentityMatches but would fail validateRotationIntent.
  return PendingCredentialRotation{.Kind = p.Kind,
                                   .HostID = p.HostID,
                                   .NodeID = p.NodeID,
                                   .OwnerAccountID = p.OwnerAccountID,
                                   .OwnerProfileID = p.OwnerProfileID,
                                   .RequestedEpoch = requested};
}

// Reads the ledger row and checks it anew instead of relying on what was checked when it was
// written. ErrRecordNotFound means that no rotation is pending; ErrJournalCorrupt means that a row
// exists but breaks a rule.
Result<PendingCredentialRotation> readPendingCredentialRotation(RuntimeStatement& db) {
  auto st = QB_TRY(db.Query(kRotationQuery));
  if (!QB_TRY(st.Step())) return Fail(ErrRecordNotFound);
  auto [kind, host, node, account, profile, requested] =
      QB_TRY((st.Read<std::string, std::string, std::string, std::string, std::string, std::int64_t>()));
  auto csr = QB_TRY(internal::requiredBytes(st, 6));
  auto csr_sha = QB_TRY(internal::requiredBytes(st, 7));
  auto new_ref = QB_TRY(st.Column<std::string>(8));
  auto created = QB_TRY(st.Column<std::int64_t>(9));
  auto epoch = QB_TRY(st.Column<std::optional<std::int64_t>>(10));
  auto bundle = QB_TRY(BytesColumn(st, 11));
  auto bundle_sha = QB_TRY(BytesColumn(st, 12));
  auto control = QB_TRY(BytesColumn(st, 13));
  auto transfer = QB_TRY(BytesColumn(st, 14));
  auto control_endpoint = QB_TRY(st.Column<std::optional<std::string>>(15));
  auto transfer_endpoint = QB_TRY(st.Column<std::optional<std::string>>(16));
  auto expires = QB_TRY(st.Column<std::optional<std::int64_t>>(17));
  auto installed = QB_TRY(st.Column<std::optional<std::int64_t>>(18));

  // Has to come before the record is filled: a negative epoch would turn into a huge unsigned
  // number, and the digest is copied into an array of fixed size.
  if (requested < 0 || csr_sha.size() != crypto::kSha256Size) return Fail(ErrJournalCorrupt);
  PendingCredentialRotation r{.Kind = std::move(kind),
                              .HostID = std::move(host),
                              .NodeID = std::move(node),
                              .OwnerAccountID = std::move(account),
                              .OwnerProfileID = std::move(profile),
                              .RequestedEpoch = static_cast<std::uint64_t>(requested),
                              .CSR = std::move(csr),
                              .NewAuthenticationSecretRef = std::move(new_ref),
                              .CreatedAt = FromUnixMilli(created)};
  std::copy(csr_sha.begin(), csr_sha.end(), r.CSRSHA256.begin());
  if (validateRotationIntent(r)) return Fail(ErrJournalCorrupt);
  // An empty credential_epoch marks a row that holds only the intent, which is returned without a
  // Pair. Once an epoch is there, all the other pair columns must be filled, since one UPDATE
  // writes them together.
  if (!epoch) return r;

  if (!bundle_sha || bundle_sha->size() != 32 || !control || control->size() != 32 || !transfer ||
      transfer->size() != 32 || !control_endpoint || !transfer_endpoint || !expires || !installed || !bundle ||
      bundle->empty() || *epoch < 0) {
    return Fail(ErrJournalCorrupt);
  }
  // The owners and the secret reference are taken from the intent, as the row does not store them
  // a second time for the pair.
  InstalledCredentialPair p{.Kind = r.Kind,
                            .HostID = r.HostID,
                            .NodeID = r.NodeID,
                            .OwnerAccountID = r.OwnerAccountID,
                            .OwnerProfileID = r.OwnerProfileID,
                            .CredentialEpoch = static_cast<std::uint64_t>(*epoch),
                            .AuthenticationSecretRef = r.NewAuthenticationSecretRef,
                            .BundleJSON = std::move(*bundle),
                            .ControlEndpoint = std::move(*control_endpoint),
                            .TransferEndpoint = std::move(*transfer_endpoint),
                            .ExpiresAt = FromUnixMilli(*expires),
                            .InstalledAt = FromUnixMilli(*installed)};
  std::copy(control->begin(), control->end(), p.ControlFingerprint.begin());
  std::copy(transfer->begin(), transfer->end(), p.TransferFingerprint.begin());
  // The digest is checked against p.BundleJSON because the bundle was moved there above. The
  // epochs must be neighbours: an intent at 4 accepts only a pair of 5.
  if (!internal::digestMatches(*bundle_sha, p.BundleJSON) || validateCredentialPair(p) ||
      p.CredentialEpoch != r.RequestedEpoch + 1) {
    return Fail(ErrJournalCorrupt);
  }
  r.Pair = std::move(p);
  return r;
}

}  // namespace

// Records the intent, or returns the row already stored when the same intent comes again. The
// stored row keeps its first CreatedAt and any Pair added since. A different intent is refused
// while a row is pending.
Result<PendingCredentialRotation> BeginCredentialRotation(Journal& journal, const Context& ctx,
                                                          const PendingCredentialRotation& candidate) {
  QB_CHECK(validateRotationIntent(candidate));
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<PendingCredentialRotation> {
    auto tx = db.Begin();
    if (!tx) return Fail(Wrap(tx.error(), "begin credential rotation transaction: %w"));
    NodeIdentity id = QB_TRY(readNodeIdentity(db));
    QB_CHECK(rotationIdentityMatches(id, candidate));

    auto stored = readPendingCredentialRotation(db);
    if (stored) {
      if (!sameRotationIntent(*stored, candidate)) {
        return Fail(Errorf("%w: a different credential rotation is already pending", ErrCredentialEpoch));
      }
      if (Error err = tx->Commit(); err) return Fail(Wrap(err, "commit credential rotation replay: %w"));
      return std::move(*stored);
    }
    // Only a missing row leads to the insert. Any other failure, a corrupt row included, is
    // returned and the row is left as it is.
    if (!Is(stored.error(), ErrRecordNotFound)) return Fail(stored.error());

    // The record returned should match what a later read gives, so the time is brought to its
    // stored form and a Pair in the candidate, which the insert does not write, is dropped.
    PendingCredentialRotation row = candidate;
    row.CreatedAt = internal::storedMilli(candidate.CreatedAt);
    row.Pair.reset();
    if (Error err = db.Exec("INSERT INTO pending_credential_rotation(singleton_id, node_kind, host_id, node_id, "
                            "owner_account_id, owner_profile_id, requested_epoch, csr_der, csr_sha256, "
                            "new_authentication_secret_ref, created_at) VALUES(1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            row.Kind, row.HostID, row.NodeID, row.OwnerAccountID, row.OwnerProfileID,
                            row.RequestedEpoch, encoding::ByteView(row.CSR), encoding::ByteView(row.CSRSHA256),
                            row.NewAuthenticationSecretRef, UnixMilli(row.CreatedAt));
        err) {
      return Fail(Wrap(err, "persist credential rotation intent: %w"));
    }
    if (Error err = tx->Commit(); err) return Fail(Wrap(err, "commit credential rotation intent: %w"));
    return row;
  });
}

Result<PendingCredentialRotation> LoadPendingCredentialRotation(Journal& journal, const Context& ctx) {
  return journal.With(ctx, [](RuntimeStatement& db) { return readPendingCredentialRotation(db); });
}

// Adds the new pair to a pending intent. It needs BeginCredentialRotation to have run, and it
// leaves the installed pair and the identity untouched.
Result<PendingCredentialRotation> InstallPendingCredentialPair(Journal& journal, const Context& ctx,
                                                               const InstalledCredentialPair& candidate) {
  // Requested epochs start at 1, so 2 is the lowest epoch a rotation can produce. The bound also
  // keeps the epoch minus 1 below from becoming 0, which would switch off the epoch test.
  if (validateCredentialPair(candidate) || candidate.CredentialEpoch < 2) {
    return Fail(Errorf("%w: pending credential pair is invalid", ErrInvalidCommand));
  }
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<PendingCredentialRotation> {
    auto tx = db.Begin();
    if (!tx) return Fail(Wrap(tx.error(), "begin pending credential pair install: %w"));
    NodeIdentity id = QB_TRY(readNodeIdentity(db));
    QB_CHECK(rotationIdentityMatches(id, recordOf(candidate, candidate.CredentialEpoch - 1)));

    auto stored = readPendingCredentialRotation(db);
    if (!stored) {
      if (Is(stored.error(), ErrRecordNotFound)) {
        return Fail(Errorf("%w: credential rotation intent is missing", ErrCredentialEpoch));
      }
      return Fail(stored.error());
    }
    PendingCredentialRotation rotation = std::move(*stored);
    // A pair already in the row is not overwritten: the same one again returns the stored
    // rotation, another one is refused.
    if (rotation.Pair) {
      if (!sameCredentialPair(*rotation.Pair, candidate)) {
        return Fail(Errorf("%w: a different credential pair is already pending", ErrCredentialEpoch));
      }
      if (Error err = tx->Commit(); err) return Fail(Wrap(err, "commit pending credential pair replay: %w"));
      return rotation;
    }
    // The UPDATE does not write the secret reference, and a later read takes it from the intent. A
    // pair naming another reference would therefore come back changed.
    if (candidate.AuthenticationSecretRef != rotation.NewAuthenticationSecretRef) {
      return Fail(Errorf("%w: pending pair does not match the rotation key", ErrCredentialEpoch));
    }

    InstalledCredentialPair pair = candidate;
    pair.ExpiresAt = internal::storedMilli(candidate.ExpiresAt);
    pair.InstalledAt = internal::storedMilli(candidate.InstalledAt);
    if (Error err = db.Exec("UPDATE pending_credential_rotation SET credential_epoch = ?, bundle_json = ?, "
                            "bundle_sha256 = ?, control_fingerprint = ?, transfer_fingerprint = ?, "
                            "control_endpoint = ?, transfer_endpoint = ?, expires_at = ?, installed_at = ? "
                            "WHERE singleton_id = 1",
                            pair.CredentialEpoch, encoding::ByteView(pair.BundleJSON),
                            internal::sha256Bytes(pair.BundleJSON), encoding::ByteView(pair.ControlFingerprint),
                            encoding::ByteView(pair.TransferFingerprint), pair.ControlEndpoint,
                            pair.TransferEndpoint, UnixMilli(pair.ExpiresAt), UnixMilli(pair.InstalledAt));
        err) {
      return Fail(Wrap(err, "persist pending credential pair: %w"));
    }
    // The pair joins the returned rotation only once the commit has succeeded.
    if (Error err = tx->Commit(); err) return Fail(Wrap(err, "commit pending credential pair install: %w"));
    rotation.Pair = std::move(pair);
    return rotation;
  });
}

// Makes the pending pair the active one and returns the identity as it then stands. Without a row,
// or with an intent still waiting for its pair, nothing changes and the current identity is
// returned, so a repeat after success does no harm.
Result<NodeIdentity> PromoteCredentialRotation(Journal& journal, const Context& ctx, Time now) {
  if (now == Time{}) return Fail(ErrJournalUnavailable);
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<NodeIdentity> {
    auto tx = db.Begin();
    if (!tx) return Fail(Wrap(tx.error(), "begin credential rotation promotion: %w"));
    NodeIdentity id = QB_TRY(readNodeIdentity(db));

    auto stored = readPendingCredentialRotation(db);
    if ((!stored && Is(stored.error(), ErrRecordNotFound)) || (stored && !stored->Pair)) {
      if (Error err = tx->Commit(); err) return Fail(Wrap(err, "commit credential rotation no-op: %w"));
      return id;
    }
    if (!stored) return Fail(stored.error());
    const InstalledCredentialPair& pending = *stored->Pair;
    // The 0 leaves the epoch out of this comparison; the next test covers it with an error of its
    // own.
    QB_CHECK(rotationIdentityMatches(id, recordOf(pending, 0)));
    if (pending.CredentialEpoch != id.CredentialEpoch + 1) {
      return Fail(Errorf("%w: pending pair is not the successor of the active epoch", ErrCredentialEpoch));
    }

    // The identity's update time never goes back.
    const Time promotedAt = std::max(internal::storedMilli(now), id.UpdatedAt);
    InstalledCredentialPair promoted = pending;
    // The time of promotion replaces the time at which the pair entered the ledger. If now is 1000
    // ms and the identity was last updated at 1500 ms, both times become 1500.
    promoted.InstalledAt = promotedAt;
    // The installed row must be readable afterwards: a pair that expired
    // before its promotion would be committed and then read as corrupt.
    if (!(promotedAt < promoted.ExpiresAt)) {
      return Fail(Errorf("%w: pending credential pair has expired", ErrCredentialEpoch));
    }
    // The pair passed this check when it was read, but its InstalledAt has changed since, so it is
    // checked again before it is written.
    if (validateCredentialPair(promoted)) return Fail(ErrJournalCorrupt);

    // The installed pair, the identity and the ledger row change in one transaction. If only some
    // of the writes took effect, the epochs would disagree and CredentialCandidate would answer
    // ErrJournalCorrupt.
    if (Error err = writeInstalledCredentialPair(db, promoted); err) {
      return Fail(Wrap(err, "persist promoted credential pair: %w"));
    }
    if (Error err = db.Exec("UPDATE node_identity SET credential_epoch = ?, authentication_secret_ref = ?, "
                            "updated_at = ? WHERE singleton_id = 1",
                            promoted.CredentialEpoch, promoted.AuthenticationSecretRef, UnixMilli(promotedAt));
        err) {
      return Fail(Wrap(err, "advance node identity epoch: %w"));
    }
    if (Error err = db.Exec("DELETE FROM pending_credential_rotation WHERE singleton_id = 1"); err) {
      return Fail(Wrap(err, "clear credential rotation ledger: %w"));
    }
    if (Error err = tx->Commit(); err) return Fail(Wrap(err, "commit credential rotation promotion: %w"));
    // The copy in memory is advanced only after the commit, in the same three fields that the
    // UPDATE wrote.
    id.CredentialEpoch = promoted.CredentialEpoch;
    id.AuthenticationSecretRef = promoted.AuthenticationSecretRef;
    id.UpdatedAt = promotedAt;
    return id;
  });
}

// Chooses the pair to present: a pending one comes before the installed one and is flagged as
// Pending. Presenting it does not promote it.
Result<PresentedCredential> CredentialCandidate(Journal& journal, const Context& ctx) {
  NodeIdentity id = QB_TRY(LoadNodeIdentity(journal, ctx));
  auto rotation = LoadPendingCredentialRotation(journal, ctx);
  // A missing row is the ordinary state between rotations, so only other errors end the call here.
  if (!rotation && !Is(rotation.error(), ErrRecordNotFound)) return Fail(rotation.error());
  const auto sameOwners = [&](const InstalledCredentialPair& p) {
    return p.Kind == id.Kind && p.HostID == id.HostID && p.NodeID == id.NodeID &&
           p.OwnerAccountID == id.OwnerAccountID && p.OwnerProfileID == id.OwnerProfileID;
  };
  if (rotation && rotation->Pair) {
    // A pending pair must be exactly one epoch ahead: with the identity at 5 it has to carry 6.
    // Anything else is reported as corruption, with no fallback to the installed pair.
    if (!sameOwners(*rotation->Pair) || rotation->Pair->CredentialEpoch != id.CredentialEpoch + 1) {
      return Fail(ErrJournalCorrupt);
    }
    return PresentedCredential{.Pair = std::move(*rotation->Pair), .Pending = true};
  }
  InstalledCredentialPair installed = QB_TRY(LoadInstalledCredentialPair(journal, ctx));
  // The installed pair must agree with the identity in owners, epoch and secret reference, the
  // values that promotion writes to both. An intent without a pair also ends up here, so the old
  // credentials stay in use until the new pair arrives.
  if (!sameOwners(installed) || installed.CredentialEpoch != id.CredentialEpoch ||
      installed.AuthenticationSecretRef != id.AuthenticationSecretRef) {
    return Fail(ErrJournalCorrupt);
  }
  return PresentedCredential{.Pair = std::move(installed), .Pending = false};
}

}  // namespace qb::gamehost
