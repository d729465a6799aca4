#include "base/crypto/x25519.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/crypto/openssl_util.h"

namespace qb::crypto {
namespace {

using detail::Ptr;

Error keyLength(std::string_view what, std::size_t n) {
  return Errorf("%w: X25519 %s key of %d bytes, want 32", ErrInvalidKey, what, n);
}

}  // namespace

Result<X25519PublicKey> X25519PublicKeyFromPrivate(ByteView private_key) {
  if (private_key.size() != kX25519KeySize) return Fail(keyLength("private", private_key.size()));
  Ptr<EVP_PKEY> pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!pkey) return Fail(detail::OpenSSLError(ErrInvalidKey, "X25519 private key"));
  X25519PublicKey pub;
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return Fail(detail::OpenSSLError(ErrInvalidKey, "X25519 public key"));
  }
  return pub;
}

Result<X25519PrivateKey> X25519PrivateKey::FromBytes(ByteView private_key) {
  X25519PrivateKey key;
  key.public_ = QB_TRY(X25519PublicKeyFromPrivate(private_key));
  key.private_ = SecretBytes(private_key);
  return key;
}

Result<X25519PrivateKey> X25519PrivateKey::Generate(RandomSource& rng) {
  SecretBytes raw(kX25519KeySize);
  QB_CHECK(rng.Fill(raw.span()));
  return FromBytes(raw.view());
}

Result<SecretBytes> X25519PrivateKey::SharedSecret(ByteView peer_public_key) const {
  if (peer_public_key.size() != kX25519KeySize) return Fail(keyLength("public", peer_public_key.size()));
  Ptr<EVP_PKEY> self(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_.data(), private_.size()));
  Ptr<EVP_PKEY> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
  if (!self || !peer) return Fail(detail::OpenSSLError(ErrInvalidKey, "X25519 key"));
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, self.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return Fail(detail::OpenSSLError(ErrInvalidKey, "X25519 derive setup"));
  }
  SecretBytes secret(kX25519KeySize);
  std::size_t len = secret.size();
  bool derived = EVP_PKEY_derive(ctx.get(), secret.data(), &len) == 1 && len == kX25519KeySize;
  // With well-formed keys OpenSSL fails only on the all-zero output; check
  // that output regardless, so the guarantee does not rest on a library detail.
  static const std::array<std::uint8_t, kX25519KeySize> zero{};
  if (!derived) return Fail(detail::OpenSSLError(ErrX25519ZeroSecret, "X25519 derive"));
  if (ConstantTimeEqual(secret.view(), zero)) return Fail(ErrX25519ZeroSecret);
  return secret;
}

}  // namespace qb::crypto
