// Ed25519 signatures (RFC 8032, pure Ed25519 without context or prehash).
//
// The service stores a signing key in the 64-byte form seed || public key;
// FromSeedAndPublic reads that form and refuses it when the public half does
// not belong to the seed, so a corrupted or spliced key is never used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/crypto/random.h"
#include "base/crypto/secret.h"
#include "base/error/error.h"

namespace qb::crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519PrivateKeySize = 64;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

// Malformed key material (wrong length, mismatched halves, a key OpenSSL
// refuses). Shared by the key types of this module.
inline const Error ErrInvalidKey = Error::New("invalid key");

class Ed25519PrivateKey {
 public:
  static Result<Ed25519PrivateKey> Generate(RandomSource& rng = SystemRandom());
  static Result<Ed25519PrivateKey> FromSeed(ByteView seed);
  static Result<Ed25519PrivateKey> FromSeedAndPublic(ByteView key);

  ByteView Seed() const { return seed_.view(); }
  const Ed25519PublicKey& PublicKey() const { return public_; }
  // The 64-byte stored form: seed || public key.
  SecretBytes SeedAndPublic() const;

  Result<Ed25519Signature> Sign(ByteView message) const;

 private:
  Ed25519PrivateKey() = default;
  SecretBytes seed_;
  Ed25519PublicKey public_{};
};

Result<Ed25519PublicKey> Ed25519PublicKeyFromSeed(ByteView seed);

// True when signature is a valid signature of message under public_key.
// Wrong lengths and malformed keys or signatures are simply invalid.
[[nodiscard]] bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace qb::crypto
