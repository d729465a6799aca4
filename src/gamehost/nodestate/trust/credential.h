// Host credential bundles: two X.509 chains for the node's Ed25519 key (one
// for the control connection, one for transfers) with the endpoints to use
// and an expiry, as the service API issues them. Each leaf asserts the
// host's identity in a private claims extension and its purpose in a
// private extended key usage. The Verifier checks bundles and chains
// against the bound host CA roots and endpoint policies (verifier.h).
//
//   trust::CertificateOptions opts{.Expected = claims, .NodePublicKey = key, .Now = clock.Now()};
//   auto bundle = QB_TRY(verifier.VerifyBundle(ctx, wire, opts));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/secret.h"
#include "base/crypto/sha256.h"
#include "base/crypto/x509.h"
#include "base/error/error.h"
#include "base/json/bind.h"
#include "base/time/time.h"

namespace qb::gamehost::trust {

// What a host certificate is for: "CONTROL", "TRANSFER" or "LOCAL_CONTROL".
using Purpose = std::string;
inline constexpr std::string_view PurposeControl = "CONTROL";
inline constexpr std::string_view PurposeTransfer = "TRANSFER";
inline constexpr std::string_view PurposeLocalControl = "LOCAL_CONTROL";

// The identity a leaf certificate asserts.
struct Claims {
  std::int64_t Version = 0;                // 1
  std::string OwnerAccountID;              // canonical lower-case UUID, not nil
  std::string InstallationIdentityDigest;  // 64 lower-case hexadecimal digits
  std::string HostID;                      // canonical lower-case UUID, not nil
  std::string NodeID;                      // equal to HostID
  std::int64_t CredentialEpoch = 0;        // at least 1
  trust::Purpose Purpose;
  friend bool operator==(const Claims&, const Claims&) = default;
};
QB_JSON_FIELDS(Claims, field("version", &Claims::Version), field("owner_account_id", &Claims::OwnerAccountID),
               field("installation_identity_digest", &Claims::InstallationIdentityDigest),
               field("host_id", &Claims::HostID), field("node_id", &Claims::NodeID),
               field("credential_epoch", &Claims::CredentialEpoch), field("purpose", &Claims::Purpose));

// The claims extension's object identifier, 1.3.6.1.4.1.57264.8.1.
std::string_view ClaimsOID();

// The private extended key usage of a purpose: 1.3.6.1.4.1.57264.7.1 for
// CONTROL and LOCAL_CONTROL, 1.3.6.1.4.1.57264.7.2 for TRANSFER; empty for
// any other text.
std::string_view PurposeEKU(std::string_view purpose);

// The claims extension's value: the DER of SEQUENCE { INTEGER version,
// OCTET STRING owner (16), OCTET STRING installation (32), OCTET STRING
// host (16), OCTET STRING node (16), INTEGER epoch, ENUMERATED purpose
// (1 CONTROL, 2 TRANSFER, 3 LOCAL_CONTROL) }. ErrInvalid for claims that
// break a rule of Claims.
Result<crypto::Bytes> EncodeClaims(const Claims& claims);

// Reads the extension's value back; only the one encoding EncodeClaims
// writes for valid claims is accepted (else ErrInvalid).
Result<Claims> DecodeClaims(crypto::ByteView der);

// A credential bundle as the service API issues it (read closed).
struct CredentialBundle {
  std::int64_t CredentialBundleVersion = 0;  // 2
  std::string HostID;
  std::string NodeID;
  std::vector<std::string> CertificateChain;          // control chain, leaf first
  std::vector<std::string> TransferCertificateChain;  // transfer chain, leaf first
  std::int64_t CredentialEpoch = 0;
  std::string ExpiresAt;  // UTC to the second; both leaves' NotAfter
  std::string ControlEndpoint;
  std::string TransferEndpoint;
  friend bool operator==(const CredentialBundle&, const CredentialBundle&) = default;
};
QB_JSON_FIELDS(CredentialBundle, field("credential_bundle_version", &CredentialBundle::CredentialBundleVersion),
               field("host_id", &CredentialBundle::HostID), field("node_id", &CredentialBundle::NodeID),
               field("certificate_chain", &CredentialBundle::CertificateChain),
               field("transfer_certificate_chain", &CredentialBundle::TransferCertificateChain),
               field("credential_epoch", &CredentialBundle::CredentialEpoch),
               field("expires_at", &CredentialBundle::ExpiresAt),
               field("control_endpoint", &CredentialBundle::ControlEndpoint),
               field("transfer_endpoint", &CredentialBundle::TransferEndpoint));

struct CertificateOptions {
  Claims Expected;
  crypto::Bytes NodePublicKey;  // the node's 32-byte Ed25519 public key
  Time Now{};
};

struct VerifiedCertificate {
  crypto::Certificate Certificate;  // the leaf
  trust::Claims Claims;
  crypto::Sha256Digest Fingerprint{};  // SHA-256 of the leaf's DER
};

struct VerifiedBundle {
  CredentialBundle Bundle;
  VerifiedCertificate Control;
  VerifiedCertificate Transfer;
};

}  // namespace qb::gamehost::trust
