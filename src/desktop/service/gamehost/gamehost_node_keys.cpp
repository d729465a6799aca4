#include "desktop/service/gamehost/gamehost_node_keys.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/crypto/secret.h"
#include "base/crypto/sha256.h"
#include "base/crypto/x509.h"
#include "base/encoding/hex.h"
#include "base/sqlite/sqlite.h"

namespace qb::desktop::service {
namespace {

using gamehost::NodeIdentity;

constexpr std::size_t kOpaqueIdentifierBytes = 16;

// Loads an Ed25519 key kept as seed || public key and rebuilds it from the
// seed, so a key whose halves were spliced or damaged is never used.
// Whatever the store reports, the caller learns only that the key is not
// usable.
Result<crypto::Ed25519PrivateKey> loadEd25519Key(const Context& ctx, SecretStore& store, std::string_view reference,
                                                 std::string_view purpose) {
  auto loaded = store.Load(ctx, reference, purpose);
  if (!loaded || loaded->size() != crypto::kEd25519PrivateKeySize) {
    return Fail(ErrLocalGameHostPrivateIdentityUnavailable);
  }
  auto key = crypto::Ed25519PrivateKey::FromSeed(loaded->view().first(crypto::kEd25519SeedSize));
  if (!key || !crypto::ConstantTimeEqual(key->SeedAndPublic().view(), loaded->view())) {
    return Fail(ErrLocalGameHostPrivateIdentityInconsistent);
  }
  return std::move(*key);
}

Result<crypto::X25519PrivateKey> loadX25519Key(const Context& ctx, SecretStore& store, std::string_view reference,
                                               std::string_view purpose) {
  auto loaded = store.Load(ctx, reference, purpose);
  if (!loaded) return Fail(ErrLocalGameHostAgreementIdentityUnavailable);
  if (loaded->size() != crypto::kX25519KeySize) return Fail(ErrLocalGameHostAgreementIdentityInvalid);
  auto key = crypto::X25519PrivateKey::FromBytes(loaded->view());
  if (!key) return Fail(ErrLocalGameHostAgreementIdentityInvalid);
  return std::move(*key);
}

// One key of a new identity in the form it is stored in: seed || public key
// for Ed25519, the private scalar for X25519.
struct newKey {
  std::string_view purpose;
  std::string reference;
  bool agreement = false;
};

Result<crypto::SecretBytes> generateStoredKey(const newKey& key, crypto::RandomSource& rng) {
  if (key.agreement) {
    auto k = QB_TRY(crypto::X25519PrivateKey::Generate(rng));
    return crypto::SecretBytes(k.Bytes());
  }
  auto k = QB_TRY(crypto::Ed25519PrivateKey::Generate(rng));
  return k.SeedAndPublic();
}

// Creates a new unclaimed identity: fresh IDs, three keys saved under their
// references, then the row. Until the row is written nothing refers to the
// saved keys, so a failure takes them out again rather than leave orphans in
// the secret store; the deletes run even when the caller has given up.
Result<NodeIdentity> createLocalGameHostIdentity(const Context& ctx, gamehost::Journal& journal, SecretStore& store,
                                                 crypto::RandomSource& rng) {
  std::string installation_id = QB_TRY(randomOpaqueIdentifier(rng));
  std::string node_id = QB_TRY(randomOpaqueIdentifier(rng));
  std::array<newKey, 3> keys{{
      {kGameHostNodeAuthenticationPurpose, secretReference(installation_id, kGameHostNodeAuthenticationPurpose)},
      {kGameHostHostSigningPurpose, secretReference(installation_id, kGameHostHostSigningPurpose)},
      {kGameHostHostAgreementPurpose, secretReference(installation_id, kGameHostHostAgreementPurpose), true},
  }};
  NodeIdentity candidate{.InstallationID = installation_id,
                         .NodeID = node_id,
                         .AuthenticationSecretRef = keys[0].reference,
                         .SigningSecretRef = keys[1].reference,
                         .AgreementSecretRef = keys[2].reference,
                         .CreatedAt = journal.Clock().Now()};

  std::vector<std::string> created;
  auto undo = [&](const Error& cause) -> Error {
    Context cleanup = WithoutCancel(ctx);
    std::vector<Error> errs{cause};
    for (const std::string& reference : created) {
      if (Error err = store.Delete(cleanup, reference)) errs.push_back(err);
    }
    return errs.size() == 1 ? cause : Join(errs);
  };

  for (const newKey& key : keys) {
    auto plaintext = generateStoredKey(key, rng);
    if (!plaintext) return Fail(undo(plaintext.error()));
    Error saved = store.Save(ctx, key.reference, key.purpose, plaintext->view());
    crypto::Wipe(plaintext->span());
    if (saved) return Fail(undo(saved));
    created.push_back(key.reference);
  }

  auto stored = gamehost::EnsureNodeIdentity(journal, ctx, candidate);
  if (!stored) return Fail(undo(stored.error()));
  return std::move(*stored);
}

}  // namespace

Result<std::string> randomOpaqueIdentifier(crypto::RandomSource& rng) {
  auto bytes = QB_TRY(crypto::RandomBytes(kOpaqueIdentifierBytes, rng));
  return encoding::HexEncode(bytes);
}

std::string secretReference(std::string_view installation_id, std::string_view purpose) {
  static constexpr std::uint8_t separator[1] = {0};
  crypto::Sha256 h;
  h.Update(installation_id);
  h.Update(encoding::ByteView(separator));
  h.Update(purpose);
  crypto::Sha256Digest digest = h.Final();
  return encoding::HexEncode(encoding::ByteView(digest).first(16));
}

Result<gameHostPublicMaterials> localGameHostPublicMaterials(const Context& ctx, const NodeIdentity& identity,
                                                             SecretStore& store) {
  // The keys are SecretBytes inside: every exit below wipes them.
  auto node = QB_TRY(loadEd25519Key(ctx, store, identity.AuthenticationSecretRef, kGameHostNodeAuthenticationPurpose));
  auto host = QB_TRY(loadEd25519Key(ctx, store, identity.SigningSecretRef, kGameHostHostSigningPurpose));
  auto agreement = QB_TRY(loadX25519Key(ctx, store, identity.AgreementSecretRef, kGameHostHostAgreementPurpose));
  // One key under both purposes would let a signature made for the node's
  // authentication pass as a host signature and the other way round.
  if (node.PublicKey() == host.PublicKey()) return Fail(ErrLocalGameHostIdentityPurposesDependent);
  auto request = QB_TRY(crypto::CreateCertificateRequest(node, {{"CN", identity.InstallationID}}));
  return gameHostPublicMaterials{.NodeEd25519PublicKey = node.PublicKey(),
                                 .HostEd25519PublicKey = host.PublicKey(),
                                 .HostX25519PublicKey = agreement.PublicKey(),
                                 .CSR = std::move(request.der)};
}

Result<NodeIdentity> ensureLocalGameHostIdentity(const Context& ctx, gamehost::Journal& journal, SecretStore& store,
                                                 crypto::RandomSource& rng) {
  auto stored = gamehost::LoadNodeIdentity(journal, ctx);
  if (stored) {
    // Only a check: the stored keys must still make up a usable identity.
    QB_CHECK(localGameHostPublicMaterials(ctx, *stored, store));
    return std::move(*stored);
  }
  if (!Is(stored.error(), gamehost::ErrRecordNotFound)) return Fail(stored.error());
  return createLocalGameHostIdentity(ctx, journal, store, rng);
}

}  // namespace qb::desktop::service
