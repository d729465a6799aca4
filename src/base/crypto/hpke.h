// HPKE (RFC 9180) in base mode with the one suite the service speaks:
// DHKEM(X25519, HKDF-SHA256) 0x0020, HKDF-SHA256 0x0001, ChaCha20-Poly1305
// 0x0003. OpenSSL 3.0 has no HPKE, so it is composed here from the module's
// X25519, HKDF and AEAD.
//
//   auto [enc, sender] = QB_TRY(HpkeSetupBaseS(recipient_public, info));
//   Bytes ct = QB_TRY(sender.Seal(aad, plaintext));
//   ...
//   auto recipient = QB_TRY(HpkeSetupBaseR(enc, recipient_private, info));
//   SecretBytes pt = QB_TRY(recipient.Open(aad, ct));
//
// A context is stateful (its sequence number advances with each message) and
// not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/crypto/random.h"
#include "base/crypto/secret.h"
#include "base/crypto/x25519.h"
#include "base/error/error.h"

namespace qb::crypto {

inline constexpr std::uint16_t kHpkeKemX25519HkdfSha256 = 0x0020;
inline constexpr std::uint16_t kHpkeKdfHkdfSha256 = 0x0001;
inline constexpr std::uint16_t kHpkeAeadChaCha20Poly1305 = 0x0003;
inline constexpr std::size_t kHpkeEncSize = 32;  // Nenc

// The context has sealed or opened 2^64 - 1 messages and may not go on.
inline const Error ErrHpkeMessageLimit = Error::New("hpke: message limit reached");
// Setup failed: a malformed encapsulated key, or a low-order public key.
inline const Error ErrHpkeSetup = Error::New("hpke: setup failed");

namespace detail {
// The key schedule's output, shared by both directions.
struct HpkeKeySchedule {
  SecretBytes key;              // Nk = 32
  SecretBytes base_nonce;       // Nn = 12
  SecretBytes exporter_secret;  // Nh = 32
  std::uint64_t seq = 0;
  Result<Bytes> nextNonce();
  Result<SecretBytes> exportSecret(ByteView exporter_context, std::size_t length) const;
};
}  // namespace detail

class HpkeSenderContext {
 public:
  // Move-only: two copies would encrypt under the same nonces.
  HpkeSenderContext(HpkeSenderContext&&) noexcept = default;
  HpkeSenderContext& operator=(HpkeSenderContext&&) noexcept = default;
  HpkeSenderContext(const HpkeSenderContext&) = delete;
  HpkeSenderContext& operator=(const HpkeSenderContext&) = delete;

  // Encrypts one message under the next sequence number.
  Result<Bytes> Seal(ByteView aad, ByteView plaintext);
  // RFC 9180 section 5.3: a secret bound to this context (at most 255 * 32 bytes).
  Result<SecretBytes> Export(ByteView exporter_context, std::size_t length) const;

  // Known-answer tests read the schedule's values.
  const detail::HpkeKeySchedule& schedule() const { return ks_; }

 private:
  friend Result<std::pair<Bytes, HpkeSenderContext>> HpkeSetupBaseSWithEphemeral(
      ByteView, ByteView, const X25519PrivateKey&);
  HpkeSenderContext() = default;
  detail::HpkeKeySchedule ks_;
};

class HpkeRecipientContext {
 public:
  // Move-only: two copies would encrypt under the same nonces.
  HpkeRecipientContext(HpkeRecipientContext&&) noexcept = default;
  HpkeRecipientContext& operator=(HpkeRecipientContext&&) noexcept = default;
  HpkeRecipientContext(const HpkeRecipientContext&) = delete;
  HpkeRecipientContext& operator=(const HpkeRecipientContext&) = delete;

  // Decrypts one message under the next sequence number. A failed open does
  // not advance the sequence, so the sender's next message still opens.
  Result<SecretBytes> Open(ByteView aad, ByteView ciphertext);
  Result<SecretBytes> Export(ByteView exporter_context, std::size_t length) const;

  const detail::HpkeKeySchedule& schedule() const { return ks_; }

 private:
  friend Result<HpkeRecipientContext> HpkeSetupBaseR(ByteView, const X25519PrivateKey&, ByteView);
  HpkeRecipientContext() = default;
  detail::HpkeKeySchedule ks_;
};

// The sender's setup: the encapsulated key (32 bytes, sent to the recipient)
// and the context. The ephemeral key comes from rng.
Result<std::pair<Bytes, HpkeSenderContext>> HpkeSetupBaseS(ByteView recipient_public_key, ByteView info,
                                                           RandomSource& rng = SystemRandom());
// As above with a given ephemeral key: for known-answer tests only, since
// reusing an ephemeral key breaks HPKE's security.
Result<std::pair<Bytes, HpkeSenderContext>> HpkeSetupBaseSWithEphemeral(ByteView recipient_public_key,
                                                                        ByteView info,
                                                                        const X25519PrivateKey& ephemeral);
Result<HpkeRecipientContext> HpkeSetupBaseR(ByteView enc, const X25519PrivateKey& recipient, ByteView info);

// DeriveKeyPair (RFC 9180 section 7.1.3) for the X25519 KEM: a key pair from
// input keying material of at least 32 bytes.
Result<X25519PrivateKey> HpkeDeriveKeyPair(ByteView ikm);

// Single-shot forms: one message per setup.
struct HpkeSealed {
  Bytes enc;
  Bytes ciphertext;
};
Result<HpkeSealed> HpkeSeal(ByteView recipient_public_key, ByteView info, ByteView aad, ByteView plaintext,
                            RandomSource& rng = SystemRandom());
Result<SecretBytes> HpkeOpen(ByteView enc, const X25519PrivateKey& recipient, ByteView info, ByteView aad,
                             ByteView ciphertext);

}  // namespace qb::crypto
