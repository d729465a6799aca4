// X25519 key agreement (RFC 7748). The private key is kept as the 32 bytes
// given (the form the service stores); clamping happens inside the function.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/crypto/ed25519.h"  // ErrInvalidKey
#include "base/crypto/random.h"
#include "base/crypto/secret.h"
#include "base/error/error.h"

namespace qb::crypto {

inline constexpr std::size_t kX25519KeySize = 32;
using X25519PublicKey = std::array<std::uint8_t, kX25519KeySize>;

// The peer's public key is a low-order point: the shared secret would be all
// zeros, which every party, an attacker included, can compute.
inline const Error ErrX25519ZeroSecret = Error::New("X25519 shared secret is all zero");

class X25519PrivateKey {
 public:
  static Result<X25519PrivateKey> Generate(RandomSource& rng = SystemRandom());
  static Result<X25519PrivateKey> FromBytes(ByteView private_key);

  ByteView Bytes() const { return private_.view(); }
  const X25519PublicKey& PublicKey() const { return public_; }

  // X25519(private, peer) as 32 secret bytes; refuses an all-zero result.
  Result<SecretBytes> SharedSecret(ByteView peer_public_key) const;

 private:
  X25519PrivateKey() = default;
  SecretBytes private_;
  X25519PublicKey public_{};
};

Result<X25519PublicKey> X25519PublicKeyFromPrivate(ByteView private_key);

}  // namespace qb::crypto
