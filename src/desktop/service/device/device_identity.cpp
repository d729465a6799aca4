/*
 * Turns caller-supplied text and raw keys into the forms the identity rows, the device API and the
 * secret store use. SIDs pass through one chain, trimming, then upper case, then the digest, so
 * every spelling of a SID leads to the same owner. The functions share no state; those that can
 * fail return a Result, and identitySummary fingerprints both public keys on the way.
 */
#include "desktop/service/device/device_identity.h"

#include <array>
#include <utility>

#include "base/crypto/random.h"
#include "base/encoding/ascii.h"
#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/encoding/utf8.h"
#include "base/uuid/uuid.h"

namespace qb::desktop::service {

namespace {
constexpr std::size_t kMaxDeviceNameCodePoints = 64;
}  // namespace

std::string_view trimmedSID(std::string_view sid) { return encoding::TrimSpace(sid); }

std::string NormalizedSID(std::string_view sid) { return encoding::ToUpperASCII(trimmedSID(sid)); }

// Hashes the normalized text, so " s-1-5-18 " and "S-1-5-18" give one digest. A blank SID still
// gets a digest, that of the empty text, which is why Ensure tests trimmedSID first.
crypto::Sha256Digest sidDigest(std::string_view sid) { return crypto::Sha256Sum(NormalizedSID(sid)); }

bool validCanonicalUUID(std::string_view text) { return uuid::ValidCanonical(text); }

Result<std::string> uuidFromBytes(encoding::ByteView bytes) {
  auto id = uuid::UUID::FromBytes(bytes);
  if (!id) return Fail(Error::New("client operation identifier must contain 16 bytes"));
  return id->String();
}

Result<std::string> randomUUID() {
  auto id = uuid::NewV4();
  if (!id) return Fail(Wrap(id.error(), "generate profile identifier: %w"));
  return id->String();
}

Result<std::string> randomHexIdentifier() {
  std::array<std::uint8_t, 16> b{};
  if (Error err = crypto::SystemRandom().Fill(b); err) return Fail(Wrap(err, "generate secret identifier: %w"));
  return encoding::HexEncode(b);
}

std::string publicKeyFingerprint(encoding::ByteView key) {
  return "SHA256:" + encoding::RawStdEncoding.Encode(crypto::Sha256Sum(key));
}

Result<std::string> normalizeDeviceName(std::string_view name) {
  const std::string_view trimmed = encoding::TrimSpace(name);
  // UTF-8 is checked before the code points are counted. The limit is not in bytes: 64 two-byte
  // letters take 128 bytes and pass.
  if (trimmed.empty() || !encoding::ValidUTF8(trimmed) ||
      encoding::CountCodePoints(trimmed) > kMaxDeviceNameCodePoints) {
    return Fail(Error::New("device name is invalid"));
  }
  if (encoding::ContainsControl(trimmed, encoding::kAllControls)) {
    return Fail(Error::New("device name contains control characters"));
  }
  return std::string(trimmed);
}

crypto::SecretBytes deriveDiscoPrivateKey(encoding::ByteView tunnel_private_key) {
  crypto::Sha256Digest mac = crypto::HmacSha256(tunnel_private_key, encoding::AsBytes(kDiscoKeyDerivationLabel));
  crypto::SecretBytes key{encoding::ByteView(mac)};
  // The key holds its own copy by now; without the wipe the derived private key would stay behind
  // on the stack.
  crypto::Wipe(mac);
  return key;
}

DeviceIdentity identitySummary(std::string profile_id, std::string account_id, std::string device_id,
                               std::string device_name, encoding::ByteView auth_public_key,
                               encoding::ByteView network_public_key, std::uint64_t credential_epoch,
                               std::string state, std::int64_t last_used_unix_milliseconds) {
  return DeviceIdentity{
      .ProfileID = std::move(profile_id),
      .AccountID = std::move(account_id),
      .DeviceID = std::move(device_id),
      .DeviceName = std::move(device_name),
      .AuthenticationPublicKeyFingerprint = publicKeyFingerprint(auth_public_key),
      .TunnelPublicKeyFingerprint = publicKeyFingerprint(network_public_key),
      .CredentialEpoch = credential_epoch,
      .State = std::move(state),
      .LastUsedUnixMilliseconds = last_used_unix_milliseconds,
  };
}

}  // namespace qb::desktop::service
