/*
 * Answers from the verifier at the stored moment, copying the key bytes out and reducing a failed
 * lookup to nullopt.
 */
#include "gamehost/adapter/trust_keyring.h"

namespace qb::gamehost::adapter {

std::optional<std::vector<std::uint8_t>> TrustKeyring::LookupAdapterKey(std::string_view keyID) const {
  Result<crypto::Ed25519PublicKey> key = verifier_.LookupKey(ctx_, AdapterTrustPurpose, keyID, now_);
  if (!key) return std::nullopt;
  return std::vector<std::uint8_t>(key->begin(), key->end());
}

}  // namespace qb::gamehost::adapter
