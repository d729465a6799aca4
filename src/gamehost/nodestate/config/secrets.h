// Sealed configuration secrets: the associated data that binds an envelope to
// its host, instance, field and revisions, the envelope's shape check, its
// opening with the host's X25519 agreement key (HPKE base mode,
// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20-Poly1305), and the
// control wire's secret marker.
//
//   crypto::SecretBytes value = QB_TRY(OpenConfigSecret(&host_key, host_id, instance_id, envelope));
#pragma once

#include <cstdint>
#include <string_view>

#include "base/crypto/secret.h"
#include "base/crypto/x25519.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "gamehost/nodestate/command/command.h"

namespace qb::gamehost {

// The HPKE info string and the first bytes of every secret's associated
// data (no terminator).
inline constexpr std::string_view kSecretEnvelopeTag = "quillbrook/gamehosting/secret-envelope/v1";

// The tag, then host ID, instance ID and field ID each as a 4-byte
// big-endian length and its bytes, then the host key version and the source
// configuration revision as 8 bytes big-endian each.
encoding::Bytes ConfigSecretAAD(std::string_view host_id, std::string_view instance_id, std::string_view field_id,
                                std::uint64_t host_key_version, std::uint64_t source_config_revision);

// ErrInvalidCommand unless the field ID is a configuration field identifier,
// the host key version is not 0, Enc has 32 bytes and the ciphertext 17 to
// 16,384. The source revision and the digest are not examined.
Error ValidateShape(const ConfigSecretEnvelope& envelope);

// The secret's plaintext. A missing key, a malformed envelope or associated
// data that do not match the envelope's digest (another host, instance,
// field or revision) give ErrInvalidCommand before any decryption; a
// ciphertext that does not authenticate gives "game host command is invalid:
// secret envelope authentication failed". The plaintext must never be stored.
Result<crypto::SecretBytes> OpenConfigSecret(const crypto::X25519PrivateKey* host_key, std::string_view host_id,
                                             std::string_view instance_id, const ConfigSecretEnvelope& envelope);

// The marker's protobuf-wire form: field 1 (length-delimited) the field ID,
// field 2 (varint 0 or 1) the flag. Field 2 is required; field 1 may be
// absent (the empty field ID is refused by the payload check). Anything else
// gives ErrInvalidControlFrame.
Result<ConfigSecretMarker> decodeConfigSecretMarker(encoding::ByteView encoded);

}  // namespace qb::gamehost
