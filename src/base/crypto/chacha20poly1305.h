// ChaCha20-Poly1305 authenticated encryption (RFC 8439 section 2.8).
// The sealed form is ciphertext || 16-byte tag, as every peer expects.
#pragma once

#include <cstddef>

#include "base/crypto/secret.h"
#include "base/error/error.h"

namespace qb::crypto {

inline constexpr std::size_t kChaCha20Poly1305KeySize = 32;
inline constexpr std::size_t kChaCha20Poly1305NonceSize = 12;
inline constexpr std::size_t kChaCha20Poly1305TagSize = 16;

// Open failed: wrong key, nonce or associated data, or altered bytes. No
// more detail is given, on purpose.
inline const Error ErrOpenFailed = Error::New("message authentication failed");
// A key or nonce of the wrong length.
inline const Error ErrAeadParameter = Error::New("invalid AEAD key or nonce");

Result<Bytes> ChaCha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);

// The plaintext, only when the tag verifies; nothing of an unverified
// message is ever returned.
Result<SecretBytes> ChaCha20Poly1305Open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);

}  // namespace qb::crypto
