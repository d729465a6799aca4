/*
 * Binds a sealed secret to its place and opens it. OpenConfigSecret checks the envelope's shape,
 * rebuilds the associated data from the caller's host and instance plus the envelope's own field
 * and revisions, compares its digest, and only then decrypts with the same bytes. The marker
 * decoder is separate: it reads the wire form strictly and leaves the field ID's validity to the
 * payload check.
 */
#include "gamehost/nodestate/config/secrets.h"

#include "base/crypto/chacha20poly1305.h"
#include "base/crypto/hpke.h"
#include "base/crypto/sha256.h"
#include "base/wire/fields.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/identifiers.h"

namespace qb::gamehost {

namespace {

// Goes from the highest byte to the lowest: 258 in 4 bytes gives 00 00 01 02.
void appendBE(encoding::Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void appendLP32(encoding::Bytes& out, std::string_view s) {
  appendBE(out, s.size(), 4);
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

encoding::Bytes ConfigSecretAAD(std::string_view host_id, std::string_view instance_id, std::string_view field_id,
                                std::uint64_t host_key_version, std::uint64_t source_config_revision) {
  // The tag needs no length prefix because it is constant; the IDs vary and do.
  encoding::Bytes out = encoding::ToBytes(kSecretEnvelopeTag);
  appendLP32(out, host_id);
  appendLP32(out, instance_id);
  appendLP32(out, field_id);
  appendBE(out, host_key_version, 8);
  appendBE(out, source_config_revision, 8);
  return out;
}

Error ValidateShape(const ConfigSecretEnvelope& e) {
  if (!validConfigField(e.FieldID) || e.HostKeyVersion == 0 || e.Enc.size() != 32 || e.Ciphertext.size() < 17 ||
      e.Ciphertext.size() > 16384) {
    return ErrInvalidCommand;
  }
  return {};
}

Result<crypto::SecretBytes> OpenConfigSecret(const crypto::X25519PrivateKey* host_key, std::string_view host_id,
                                             std::string_view instance_id, const ConfigSecretEnvelope& envelope) {
  if (host_key == nullptr) return Fail(ErrInvalidCommand);
  QB_CHECK(ValidateShape(envelope));
  encoding::Bytes aad = ConfigSecretAAD(host_id, instance_id, envelope.FieldID, envelope.HostKeyVersion,
                                        envelope.SourceConfigRevision);
  // Host and instance come from the caller, so an envelope made for another place differs here,
  // before the private key is used.
  if (crypto::Sha256Sum(aad) != envelope.AADSHA256) return Fail(ErrInvalidCommand);
  auto recipient = QB_TRY(crypto::HpkeSetupBaseR(envelope.Enc, *host_key, encoding::AsBytes(kSecretEnvelopeTag)));
  auto plaintext = recipient.Open(aad, envelope.Ciphertext);
  if (!plaintext) {
    // Only a failed authentication becomes ErrInvalidCommand; other errors keep their identity for
    // the caller.
    if (Is(plaintext.error(), crypto::ErrOpenFailed)) {
      return Fail(Errorf("%w: secret envelope authentication failed", ErrInvalidCommand));
    }
    return Fail(plaintext.error());
  }
  return std::move(*plaintext);
}

Result<ConfigSecretMarker> decodeConfigSecretMarker(encoding::ByteView encoded) {
  ConfigSecretMarker marker;
  wire::FieldIterator it(encoded);
  wire::SeenFields seen;
  while (true) {
    auto next = it.Next();
    if (!next) return Fail(ErrInvalidControlFrame);
    // An empty result without an error is the regular end of the input.
    if (!*next) break;
    const wire::Field& f = **next;
    // Fields may come in either order, but a repeated or unknown one is refused.
    if ((f.number != 1 && f.number != 2) || seen.Once(f.number)) return Fail(ErrInvalidControlFrame);
    if (f.number == 1) {
      if (f.type != wire::WireType::Bytes) return Fail(ErrInvalidControlFrame);
      marker.FieldID = std::string(wire::AsText(f.bytes));
    } else {
      if (f.type != wire::WireType::Varint || f.value > 1) return Fail(ErrInvalidControlFrame);
      marker.IsSet = f.value == 1;
    }
  }
  // An unset flag must be written as an explicit 0; its absence is not read as false.
  if (!seen.Seen(2)) return Fail(ErrInvalidControlFrame);
  return marker;
}

}  // namespace qb::gamehost
