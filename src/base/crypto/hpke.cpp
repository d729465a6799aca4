/*
 * Builds HPKE's base mode from X25519, HKDF-SHA256 and ChaCha20-Poly1305. Setup runs in the same
 * order on both sides: a Diffie-Hellman result goes through extractAndExpand into a shared secret,
 * and keySchedule turns that into the key, base nonce and exporter secret a context keeps. Seal
 * and Open then take a nonce from the schedule and advance its counter, so both sides stay in step
 * only if messages are opened in the order they were sealed. The single-shot functions do one
 * setup and one message, and drop the context.
 */
#include "base/crypto/hpke.h"

#include <limits>
#include <string_view>

#include "base/crypto/chacha20poly1305.h"
#include "base/crypto/sha256.h"

namespace qb::crypto {
namespace {

constexpr std::uint8_t kModeBase = 0x00;
constexpr std::size_t kNsecret = 32, kNk = 32, kNn = 12, kNh = 32, kNsk = 32;

// Big-endian, so 0x0020 becomes 00 20. Higher bits are dropped, which is why labeledExpand bounds
// its length first.
void appendU16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
void append(Bytes& out, std::string_view s) { append(out, encoding::AsBytes(s)); }

// suite_id of the KEM ("KEM" || kem_id) and of the whole suite
// ("HPKE" || kem_id || kdf_id || aead_id).
Bytes kemSuiteId() {
  Bytes id;
  append(id, std::string_view("KEM"));
  appendU16(id, kHpkeKemX25519HkdfSha256);
  return id;
}

Bytes hpkeSuiteId() {
  Bytes id;
  append(id, std::string_view("HPKE"));
  appendU16(id, kHpkeKemX25519HkdfSha256);
  appendU16(id, kHpkeKdfHkdfSha256);
  appendU16(id, kHpkeAeadChaCha20Poly1305);
  return id;
}

// The label and suite_id go in front of the key material, so one secret used for two purposes
// gives unrelated results. Both sides must join the parts in this exact order; the salt is passed
// on unlabelled.
SecretBytes labeledExtract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  Bytes labeled_ikm;
  append(labeled_ikm, std::string_view("HPKE-v1"));
  append(labeled_ikm, suite_id);
  append(labeled_ikm, label);
  append(labeled_ikm, ikm);
  SecretBytes prk = HkdfSha256Extract(salt, labeled_ikm);
  Wipe(labeled_ikm);
  return prk;
}

Result<SecretBytes> labeledExpand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info,
                                  std::size_t length) {
  // The length is encoded in two bytes below, so a larger one could not be represented.
  if (length > 0xFFFF) return Fail(ErrHkdfLength);
  Bytes labeled_info;
  // With the length part of the input, asking for 12 and for 32 bytes under one label gives
  // unrelated outputs, not one that is a prefix of the other.
  appendU16(labeled_info, length);
  append(labeled_info, std::string_view("HPKE-v1"));
  append(labeled_info, suite_id);
  append(labeled_info, label);
  append(labeled_info, info);
  return HkdfSha256Expand(prk, labeled_info, length);
}

// DHKEM's ExtractAndExpand.
Result<SecretBytes> extractAndExpand(ByteView dh, ByteView kem_context) {
  Bytes suite = kemSuiteId();
  SecretBytes eae_prk = labeledExtract(suite, {}, "eae_prk", dh);
  return labeledExpand(suite, eae_prk.view(), "shared_secret", kem_context, kNsecret);
}

Result<detail::HpkeKeySchedule> keySchedule(ByteView shared_secret, ByteView info) {
  Bytes suite = hpkeSuiteId();
  SecretBytes psk_id_hash = labeledExtract(suite, {}, "psk_id_hash", {});
  SecretBytes info_hash = labeledExtract(suite, {}, "info_hash", info);
  Bytes context;
  // One mode byte and two 32-byte hashes: 65 bytes that tie the derived values to the mode and to
  // info. Peers whose info differs end up with different keys.
  context.push_back(kModeBase);
  append(context, psk_id_hash.view());
  append(context, info_hash.view());
  // The shared secret takes the place of the salt; the key material is empty because base mode has
  // no pre-shared key.
  SecretBytes secret = labeledExtract(suite, shared_secret, "secret", {});
  detail::HpkeKeySchedule ks;
  ks.key = QB_TRY(labeledExpand(suite, secret.view(), "key", context, kNk));
  ks.base_nonce = QB_TRY(labeledExpand(suite, secret.view(), "base_nonce", context, kNn));
  ks.exporter_secret = QB_TRY(labeledExpand(suite, secret.view(), "exp", context, kNh));
  return ks;
}

}  // namespace

namespace detail {

Result<Bytes> HpkeKeySchedule::nextNonce() {
  // The sequence number is Nn bytes wide; a 64-bit counter reaches its limit
  // first. The last value is not used, so that seq + 1 cannot wrap.
  if (seq == std::numeric_limits<std::uint64_t>::max()) return Fail(ErrHpkeMessageLimit);
  // Works on a copy, as base_nonce must stay unchanged for later messages. seq is not advanced
  // here: Seal and Open do that once the message has succeeded.
  Bytes nonce(base_nonce.view().begin(), base_nonce.view().end());
  // Puts seq, big-endian, over the last 8 of the 12 bytes. For seq 258 (0x0102), byte 11 is XORed
  // with 02 and byte 10 with 01; bytes 0 to 3 never change.
  for (std::size_t i = 0; i < 8; ++i) nonce[kNn - 1 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
  return nonce;
}

Result<SecretBytes> HpkeKeySchedule::exportSecret(ByteView exporter_context, std::size_t length) const {
  // 255 * 32 = 8160 bytes, the most HKDF-SHA256 can expand to. Exporting leaves seq alone, so the
  // same context and length give the same secret before and after any message.
  if (length > 255 * kNh) return Fail(ErrHkdfLength);
  return labeledExpand(hpkeSuiteId(), exporter_secret.view(), "sec", exporter_context, length);
}

}  // namespace detail

Result<X25519PrivateKey> HpkeDeriveKeyPair(ByteView ikm) {
  if (ikm.size() < kNsk) return Fail(Errorf("%w: DeriveKeyPair needs at least 32 bytes", ErrInvalidKey));
  // Uses the KEM's suite id, not the whole suite's. The derivation has no random input, so equal
  // ikm gives an equal key pair.
  Bytes suite = kemSuiteId();
  SecretBytes dkp_prk = labeledExtract(suite, {}, "dkp_prk", ikm);
  SecretBytes sk = QB_TRY(labeledExpand(suite, dkp_prk.view(), "sk", {}, kNsk));
  return X25519PrivateKey::FromBytes(sk.view());
}

Result<std::pair<Bytes, HpkeSenderContext>> HpkeSetupBaseSWithEphemeral(ByteView recipient_public_key,
                                                                        ByteView info,
                                                                        const X25519PrivateKey& ephemeral) {
  if (recipient_public_key.size() != kX25519KeySize) {
    return Fail(Errorf("%w: recipient public key of %d bytes, want 32", ErrHpkeSetup, recipient_public_key.size()));
  }
  auto dh = ephemeral.SharedSecret(recipient_public_key);
  // Handled by hand instead of with QB_TRY, so that a refused public key is reported as
  // ErrHpkeSetup with the cause attached.
  if (!dh) return Fail(Errorf("%w: %w", ErrHpkeSetup, dh.error()));
  Bytes enc(ephemeral.PublicKey().begin(), ephemeral.PublicKey().end());
  Bytes kem_context = enc;
  // The encapsulated key first, then the recipient's: HpkeSetupBaseR must build the same 64 bytes,
  // or the shared secrets differ.
  append(kem_context, recipient_public_key);
  SecretBytes shared = QB_TRY(extractAndExpand(dh->view(), kem_context));
  HpkeSenderContext ctx;
  ctx.ks_ = QB_TRY(keySchedule(shared.view(), info));
  return std::pair<Bytes, HpkeSenderContext>{std::move(enc), std::move(ctx)};
}

Result<std::pair<Bytes, HpkeSenderContext>> HpkeSetupBaseS(ByteView recipient_public_key, ByteView info,
                                                           RandomSource& rng) {
  X25519PrivateKey ephemeral = QB_TRY(X25519PrivateKey::Generate(rng));
  return HpkeSetupBaseSWithEphemeral(recipient_public_key, info, ephemeral);
}

Result<HpkeRecipientContext> HpkeSetupBaseR(ByteView enc, const X25519PrivateKey& recipient, ByteView info) {
  if (enc.size() != kHpkeEncSize) {
    return Fail(Errorf("%w: encapsulated key of %d bytes, want 32", ErrHpkeSetup, enc.size()));
  }
  auto dh = recipient.SharedSecret(enc);
  if (!dh) return Fail(Errorf("%w: %w", ErrHpkeSetup, dh.error()));
  Bytes kem_context(enc.begin(), enc.end());
  // The recipient adds its own public key, so a message made for another key leads to a different
  // secret and fails in Open.
  append(kem_context, recipient.PublicKey());
  SecretBytes shared = QB_TRY(extractAndExpand(dh->view(), kem_context));
  HpkeRecipientContext ctx;
  ctx.ks_ = QB_TRY(keySchedule(shared.view(), info));
  return ctx;
}

Result<Bytes> HpkeSenderContext::Seal(ByteView aad, ByteView plaintext) {
  Bytes nonce = QB_TRY(ks_.nextNonce());
  Bytes ct = QB_TRY(ChaCha20Poly1305Seal(ks_.key.view(), nonce, plaintext, aad));
  // Reached only after a successful seal, so a failed call uses up no sequence number.
  ++ks_.seq;
  return ct;
}

Result<SecretBytes> HpkeSenderContext::Export(ByteView exporter_context, std::size_t length) const {
  return ks_.exportSecret(exporter_context, length);
}

Result<SecretBytes> HpkeRecipientContext::Open(ByteView aad, ByteView ciphertext) {
  Bytes nonce = QB_TRY(ks_.nextNonce());
  SecretBytes pt = QB_TRY(ChaCha20Poly1305Open(ks_.key.view(), nonce, ciphertext, aad));
  // After a failed open the same nonce is tried again. A lost message therefore blocks those after
  // it, since seq would still wait for the missing one.
  ++ks_.seq;
  return pt;
}

Result<SecretBytes> HpkeRecipientContext::Export(ByteView exporter_context, std::size_t length) const {
  return ks_.exportSecret(exporter_context, length);
}

Result<HpkeSealed> HpkeSeal(ByteView recipient_public_key, ByteView info, ByteView aad, ByteView plaintext,
                            RandomSource& rng) {
  auto [enc, ctx] = QB_TRY(HpkeSetupBaseS(recipient_public_key, info, rng));
  // The first message of a fresh context has seq 0, so its nonce is base_nonce itself.
  Bytes ct = QB_TRY(ctx.Seal(aad, plaintext));
  return HpkeSealed{std::move(enc), std::move(ct)};
}

Result<SecretBytes> HpkeOpen(ByteView enc, const X25519PrivateKey& recipient, ByteView info, ByteView aad,
                             ByteView ciphertext) {
  HpkeRecipientContext ctx = QB_TRY(HpkeSetupBaseR(enc, recipient, info));
  return ctx.Open(aad, ciphertext);
}

}  // namespace qb::crypto
