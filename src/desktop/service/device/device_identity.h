// A device identity as the service's components see it, the enrolment the
// device API is asked for, and the small helpers every component that deals
// with device identities shares: SID digests, canonical UUID text, random
// identifiers, key fingerprints, device names and the disco key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/crypto/secret.h"
#include "base/crypto/sha256.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"

namespace qb::desktop::service {

inline const Error ErrIdentityNotFound = Error::New("device identity not found");
inline const Error ErrIdentityAuthorization = Error::New("device identity is not owned by the caller");
inline const Error ErrIdentityRequiresRegistration = Error::New("device identity requires registration");

inline constexpr std::string_view DeviceIdentityStateActive = "ACTIVE";
inline constexpr std::string_view DeviceIdentityStateRevoked = "REVOKED";
inline constexpr std::string_view DeviceIdentityStateRequiresRegistration = "REQUIRES_REGISTRATION";

// The networking engine's revision: its name, dotted version and source
// revision. Sent at enrolment and with every heartbeat, stored with each
// profile; the network driver reports the same text.
inline constexpr std::string_view kNetworkEngineRevision = "quillnetwork-1.4.2-3f9c2ab";

// The label the disco (path discovery) key is derived under from the tunnel
// key. The network driver derives the same key with the same label, so the
// two must never differ.
inline constexpr std::string_view kDiscoKeyDerivationLabel = "quillbrook-disco-key-derive-1";

// One profile: a device enrolled for one local user and one account.
struct DeviceIdentity {
  std::string ProfileID;
  std::string AccountID;
  std::string DeviceID;
  std::string DeviceName;
  std::string AuthenticationPublicKeyFingerprint;
  std::string TunnelPublicKeyFingerprint;
  std::uint64_t CredentialEpoch = 0;
  std::string State;
  std::int64_t LastUsedUnixMilliseconds = 0;

  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

// What enrolment sends to the device API.
struct DeviceEnrollment {
  std::string EnrollmentGrant;
  std::string DeviceName;
  encoding::Bytes AuthPublicKey;     // Ed25519
  encoding::Bytes NetworkPublicKey;  // X25519 tunnel key
  encoding::Bytes DiscoPublicKey;    // X25519 disco key
  std::string NetworkRevision;
};

// What the device API answered, unchecked.
struct EnrollmentResult {
  std::string DeviceID;
  std::uint64_t CredentialEpoch = 0;
};

// The enrolment of a new device; the device API client plays it.
class EnrollmentClient {
 public:
  virtual ~EnrollmentClient() = default;
  virtual Result<EnrollmentResult> Enroll(const Context& ctx, const DeviceEnrollment& enrollment) = 0;
};

// SHA-256 of the SID text without surrounding white space, in upper case:
// the per-user key of the service's tables.
crypto::Sha256Digest sidDigest(std::string_view sid);

// The SID without surrounding white space; empty for a blank SID.
std::string_view trimmedSID(std::string_view sid);

// The one form of a caller's SID: without surrounding white space, in upper
// case. A request's SID takes it once, where the request enters
// (IPCHandler::Handle); what serves the request compares it as it is.
std::string NormalizedSID(std::string_view sid);

// Canonical lower-case UUID text of any version and variant.
bool validCanonicalUUID(std::string_view text);

// Exactly 16 bytes as lower-case 8-4-4-4-12 text, whatever their version
// and variant; "client operation identifier must contain 16 bytes" for any
// other length.
Result<std::string> uuidFromBytes(encoding::ByteView bytes);

// A fresh random version-4 UUID in canonical text; "generate profile
// identifier: %w" when the random source fails.
Result<std::string> randomUUID();

// 16 random bytes as 32 lower-case hexadecimal digits (a secret-store
// identifier); "generate secret identifier: %w" when the source fails.
Result<std::string> randomHexIdentifier();

// "SHA256:" and the unpadded standard base64 of the key's SHA-256.
std::string publicKeyFingerprint(encoding::ByteView key);

// The name without surrounding white space: 1 to 64 code points of valid
// UTF-8 ("device name is invalid") without control characters ("device name
// contains control characters").
Result<std::string> normalizeDeviceName(std::string_view name);

// The disco private key of a tunnel private key: HMAC-SHA256 keyed with the
// tunnel key over kDiscoKeyDerivationLabel.
crypto::SecretBytes deriveDiscoPrivateKey(encoding::ByteView tunnel_private_key);

// A DeviceIdentity from the values of a device_identities row, with both
// fingerprints computed from the public keys.
DeviceIdentity identitySummary(std::string profile_id, std::string account_id, std::string device_id,
                               std::string device_name, encoding::ByteView auth_public_key,
                               encoding::ByteView network_public_key, std::uint64_t credential_epoch,
                               std::string state, std::int64_t last_used_unix_milliseconds);

}  // namespace qb::desktop::service
