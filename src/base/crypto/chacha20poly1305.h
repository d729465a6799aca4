// ChaCha20-Poly1305 authenticated encryption (RFC 8439 section 2.8).
// The sealed form is ciphertext || 16-byte tag, as every peer expects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/crypto/secret.h"
#include "base/error/error.h"

struct evp_cipher_ctx_st;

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

// A reusable context that seals and opens in place, for packet paths that
// must not allocate per message. Not safe for concurrent use: one per thread.
class ChaCha20Poly1305Context {
 public:
  ChaCha20Poly1305Context();
  ~ChaCha20Poly1305Context();
  ChaCha20Poly1305Context(const ChaCha20Poly1305Context&) = delete;
  ChaCha20Poly1305Context& operator=(const ChaCha20Poly1305Context&) = delete;

  // Encrypts data in place and writes the 16-byte tag to tag.
  Error SealInPlace(ByteView key, ByteView nonce, std::span<std::uint8_t> data,
                    std::span<std::uint8_t, kChaCha20Poly1305TagSize> tag, ByteView aad);
  // Decrypts data in place when tag verifies; otherwise ErrOpenFailed, and
  // data holds bytes that must not be used.
  Error OpenInPlace(ByteView key, ByteView nonce, std::span<std::uint8_t> data,
                    std::span<const std::uint8_t, kChaCha20Poly1305TagSize> tag, ByteView aad);

 private:
  Error start(ByteView key, ByteView nonce, ByteView aad, std::size_t input, bool encrypt);
  evp_cipher_ctx_st* ctx_;
  bool initialised_ = false;
  // The key and direction of the last message: the next message under
  // them sets its nonce alone, which saves OpenSSL the key's set-up for
  // each packet of a session. Wiped with the context.
  std::array<std::uint8_t, kChaCha20Poly1305KeySize> key_{};
  int encrypt_ = -1;
};

inline constexpr std::size_t kXChaCha20Poly1305NonceSize = 24;

// XChaCha20-Poly1305 (the IETF construction with a 24-byte nonce, as
// libsodium defines it). Sealed form: ciphertext || 16-byte tag.
Result<Bytes> XChaCha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
Result<SecretBytes> XChaCha20Poly1305Open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);

}  // namespace qb::crypto
