/*
 * Derives, stores and uses Ed25519 keys with two libraries: libsodium computes the public key from
 * a seed, OpenSSL signs and verifies. The ways of making a key from a seed, a stored form or a
 * random source meet in FromSeed, so the seed's length is checked and the public half derived in
 * one place. Sign and Ed25519Verify build their OpenSSL objects anew for each call and keep no
 * state between calls.
 */
#include "base/crypto/ed25519.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>

#include "base/crypto/openssl_util.h"

namespace qb::crypto {
namespace {

using detail::NonNull;
using detail::Ptr;

}  // namespace

Result<Ed25519PublicKey> Ed25519PublicKeyFromSeed(ByteView seed) {
  // The length must be settled here, because libsodium gets a bare pointer and reads 32 bytes from
  // it.
  if (seed.size() != kEd25519SeedSize) {
    return Fail(Errorf("%w: Ed25519 seed of %d bytes, want 32", ErrInvalidKey, seed.size()));
  }
  // libsodium derives the same key (RFC 8032) without OpenSSL's key object,
  // whose making was a tenth of the CPU of a start that loads the game
  // host's keys.
  detail::SodiumReady();
  Ed25519PublicKey pub;
  unsigned char expanded[crypto_sign_ed25519_SECRETKEYBYTES];
  const int rc = crypto_sign_ed25519_seed_keypair(pub.data(), expanded, seed.data());
  // libsodium's 64-byte secret key contains the seed, so the stack copy is cleared before rc is
  // looked at, on success and failure alike.
  sodium_memzero(expanded, sizeof expanded);
  if (rc != 0) return Fail(Errorf("%w: Ed25519 public key", ErrInvalidKey));
  return pub;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::FromSeed(ByteView seed) {
  Ed25519PrivateKey key;
  // Fails on a wrong length before the seed is copied, so a returned key has both members set and
  // matching.
  key.public_ = QB_TRY(Ed25519PublicKeyFromSeed(seed));
  key.seed_ = SecretBytes(seed);
  return key;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::FromSeedAndPublic(ByteView stored) {
  if (stored.size() != kEd25519PrivateKeySize) {
    return Fail(Errorf("%w: Ed25519 private key of %d bytes, want 64", ErrInvalidKey, stored.size()));
  }
  // The check for 64 bytes above keeps first(32) and subspan(32) within the view.
  Ed25519PrivateKey key = QB_TRY(FromSeed(stored.first(kEd25519SeedSize)));
  if (!ConstantTimeEqual(key.public_, stored.subspan(kEd25519SeedSize))) {
    return Fail(Errorf("%w: Ed25519 public half does not match the seed", ErrInvalidKey));
  }
  return key;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::Generate(RandomSource& rng) {
  SecretBytes seed(kEd25519SeedSize);
  QB_CHECK(rng.Fill(seed.span()));
  return FromSeed(seed.view());
}

SecretBytes Ed25519PrivateKey::SeedAndPublic() const {
  SecretBytes out(kEd25519PrivateKeySize);
  // Seed at bytes 0 to 31, public key at 32 to 63: the layout FromSeedAndPublic splits again.
  std::copy(seed_.view().begin(), seed_.view().end(), out.data());
  std::copy(public_.begin(), public_.end(), out.data() + kEd25519SeedSize);
  return out;
}

Result<Ed25519Signature> Ed25519PrivateKey::Sign(ByteView message) const {
  Ptr<EVP_PKEY> pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  if (!pkey) return Fail(detail::OpenSSLError(ErrInvalidKey, "Ed25519 private key"));
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // No digest is named, since Ed25519 does its own hashing and OpenSSL refuses one here.
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey.get(), nullptr) != 1) {
    return Fail(detail::OpenSSLError(ErrInvalidKey, "Ed25519 sign init"));
  }
  Ed25519Signature sig;
  // len goes in as the room available and comes back as the bytes written; other than 64 counts as
  // a failure.
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, NonNull(message.data()), message.size()) != 1 ||
      len != sig.size()) {
    return Fail(detail::OpenSSLError(ErrInvalidKey, "Ed25519 sign"));
  }
  return sig;
}

bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  Ptr<EVP_PKEY> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!pkey) {
    // The caller gets only false, so OpenSSL's per-thread error queue is emptied lest a later,
    // unrelated failure report these entries.
    detail::ClearOpenSSLErrors();
    return false;
  }
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey.get(), nullptr) != 1) {
    detail::ClearOpenSSLErrors();
    return false;
  }
  // Compared with 1 because OpenSSL may also return a negative number for an error, which would
  // count as true if converted to bool.
  bool ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), NonNull(message.data()),
                             message.size()) == 1;
  if (!ok) detail::ClearOpenSSLErrors();
  return ok;
}

}  // namespace qb::crypto
