/*
 * Wraps libsodium's curve25519 calls behind length checks and Result errors. Generate and
 * FromBytes both end in FromBytes, which derives the public half from the private bytes, so a
 * finished key holds a matching pair. SharedSecret then combines the stored private key with a
 * peer's public key.
 */
#include "base/crypto/x25519.h"

#include <sodium.h>

#include <algorithm>

#include "base/crypto/openssl_util.h"

namespace qb::crypto {
namespace {

Error keyLength(std::string_view what, std::size_t n) {
  return Errorf("%w: X25519 %s key of %d bytes, want 32", ErrInvalidKey, what, n);
}

}  // namespace

Result<X25519PublicKey> X25519PublicKeyFromPrivate(ByteView private_key) {
  if (private_key.size() != kX25519KeySize) return Fail(keyLength("private", private_key.size()));
  detail::SodiumReady();
  X25519PublicKey pub;
  if (crypto_scalarmult_curve25519_base(pub.data(), private_key.data()) != 0) {
    return Fail(Errorf("%w: X25519 public key", ErrInvalidKey));
  }
  return pub;
}

Result<X25519PrivateKey> X25519PrivateKey::FromBytes(ByteView private_key) {
  X25519PrivateKey key;
  // Derivation comes first because it also checks the length: 31 bytes fail here, before a private
  // key is stored.
  key.public_ = QB_TRY(X25519PublicKeyFromPrivate(private_key));
  key.private_ = SecretBytes(private_key);
  return key;
}

Result<X25519PrivateKey> X25519PrivateKey::Generate(RandomSource& rng) {
  // The random bytes stay in a SecretBytes, and FromBytes makes its own copy.
  SecretBytes raw(kX25519KeySize);
  QB_CHECK(rng.Fill(raw.span()));
  return FromBytes(raw.view());
}

Result<SecretBytes> X25519PrivateKey::SharedSecret(ByteView peer_public_key) const {
  if (peer_public_key.size() != kX25519KeySize) return Fail(keyLength("public", peer_public_key.size()));
  detail::SodiumReady();
  SecretBytes secret(kX25519KeySize);
  // libsodium refuses a low-order point and the all-zero output; check that
  // output regardless, so the guarantee does not rest on a library detail.
  static const std::array<std::uint8_t, kX25519KeySize> zero{};
  // Either condition alone refuses the peer key.
  if (crypto_scalarmult_curve25519(secret.data(), private_.data(), peer_public_key.data()) != 0 ||
      ConstantTimeEqual(secret.view(), zero)) {
    return Fail(ErrX25519ZeroSecret);
  }
  return secret;
}

}  // namespace qb::crypto
