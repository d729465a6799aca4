// The local game host's identity row and its three private keys, and the
// public materials derived from them (the three public keys and a
// certificate request). The keys live in the secret store, one secret per
// key under a reference derived from the installation ID and the key's
// purpose; the journal row holds only the references.
//
//   gamehost::NodeIdentity id = QB_TRY(ensureLocalGameHostIdentity(ctx, journal, store));
//   gameHostPublicMaterials m = QB_TRY(localGameHostPublicMaterials(ctx, id, store));
//
// These functions keep no state and take no lock; every private key they
// load or make is wiped before they return.
#pragma once

#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/random.h"
#include "base/crypto/x25519.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "desktop/service/secrets/secret_store.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/node/node_identity.h"

namespace qb::desktop::service {

// The purposes of the three node keys; each is also the purpose its secret
// is saved and loaded under, so a key reads back only for its own use.
inline constexpr std::string_view kGameHostNodeAuthenticationPurpose = "gamehost-node-authentication-v1";
inline constexpr std::string_view kGameHostHostSigningPurpose = "gamehost-host-signing-v1";
inline constexpr std::string_view kGameHostHostAgreementPurpose = "gamehost-host-agreement-v1";

inline const Error ErrLocalGameHostPrivateIdentityUnavailable =
    Error::New("local game host private identity is unavailable");
inline const Error ErrLocalGameHostPrivateIdentityInconsistent =
    Error::New("local game host private identity is inconsistent");
inline const Error ErrLocalGameHostAgreementIdentityUnavailable =
    Error::New("local game host agreement identity is unavailable");
inline const Error ErrLocalGameHostAgreementIdentityInvalid =
    Error::New("local game host agreement identity is invalid");
inline const Error ErrLocalGameHostIdentityPurposesDependent =
    Error::New("local game host identity purposes must be independent");

// What the desktop application hands to the online service to have the node
// issued its credentials: the public halves of the node authentication, host
// signing and host agreement keys, and a PKCS #10 request (DER) whose
// subject is only CN=<installation ID>, for the node authentication key and
// signed by it.
struct gameHostPublicMaterials {
  crypto::Ed25519PublicKey NodeEd25519PublicKey{};
  crypto::Ed25519PublicKey HostEd25519PublicKey{};
  crypto::X25519PublicKey HostX25519PublicKey{};
  encoding::Bytes CSR;
  friend bool operator==(const gameHostPublicMaterials&, const gameHostPublicMaterials&) = default;
};

// The stored identity, its keys checked by deriving the public materials; or,
// when the journal holds none (first start, or after a reset of the local
// binding), a new UNCLAIMED identity with fresh IDs and three new keys,
// stamped with the journal's clock. A failed creation deletes the secrets it
// saved (even when ctx has ended) and writes no row; its error is joined
// with every delete that failed. A missing or damaged key of a stored
// identity is reported, never replaced.
Result<gamehost::NodeIdentity> ensureLocalGameHostIdentity(const Context& ctx, gamehost::Journal& journal,
                                                           SecretStore& store,
                                                           crypto::RandomSource& rng = crypto::SystemRandom());

// The public materials of identity's three keys, loaded from store. Fails
// with the sentinels above when a key is missing, of the wrong size, spliced
// from two keys, or when the two Ed25519 keys are the same key.
Result<gameHostPublicMaterials> localGameHostPublicMaterials(const Context& ctx,
                                                             const gamehost::NodeIdentity& identity,
                                                             SecretStore& store);

// 16 random bytes as 32 lower-case hexadecimal characters.
Result<std::string> randomOpaqueIdentifier(crypto::RandomSource& rng = crypto::SystemRandom());

// The secret store identifier of an installation's key for purpose: the
// first 16 bytes of SHA-256(installation ID || 0x00 || purpose) in lower-case
// hexadecimal, so every reference can be recomputed from the installation ID.
std::string secretReference(std::string_view installation_id, std::string_view purpose);

}  // namespace qb::desktop::service
