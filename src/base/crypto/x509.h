// X.509 certificates: parsing, the fields the service reads (names, serial,
// validity, extensions, key usages, the SubjectPublicKeyInfo and its SHA-256
// for pinning), chain verification to given roots, and certificate signing
// requests for Ed25519 keys.
//
//   auto leaf = QB_TRY(Certificate::ParseDER(der));
//   auto chain = QB_TRY(VerifyCertificateChain(leaf, {.roots = roots, .intermediates = rest}));
//   if (auto ext = leaf.FindExtension("1.3.6.1.4.1.99999.1")) ...
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/crypto/secret.h"
#include "base/crypto/sha256.h"
#include "base/error/error.h"
#include "base/time/time.h"

struct x509_st;

namespace qb::crypto {

inline const Error ErrCertificateParse = Error::New("x509: malformed certificate");
// Chain verification failed; one of the sentinels below is also wrapped when
// it says why.
inline const Error ErrCertificateInvalid = Error::New("x509: certificate verification failed");
inline const Error ErrCertificateExpired = Error::New("certificate has expired");
inline const Error ErrCertificateNotYetValid = Error::New("certificate is not yet valid");
inline const Error ErrUnknownAuthority = Error::New("certificate signed by unknown authority");
inline const Error ErrCertificateUsage = Error::New("certificate not valid for the requested usage");
// CheckSignatureFrom: the parent may not sign certificates, or the signature
// does not verify with its key.
inline const Error ErrCertificateSignature = Error::New("x509: certificate not signed by the given parent");

// One extension: its dotted OID, criticality, and the DER bytes inside the
// extnValue OCTET STRING.
struct CertificateExtension {
  std::string oid;
  bool critical = false;
  Bytes value;
};

// The keyUsage bits (RFC 5280 section 4.2.1.3).
enum KeyUsageBit : unsigned {
  kKeyUsageDigitalSignature = 1u << 0,
  kKeyUsageContentCommitment = 1u << 1,
  kKeyUsageKeyEncipherment = 1u << 2,
  kKeyUsageDataEncipherment = 1u << 3,
  kKeyUsageKeyAgreement = 1u << 4,
  kKeyUsageKeyCertSign = 1u << 5,
  kKeyUsageCRLSign = 1u << 6,
  kKeyUsageEncipherOnly = 1u << 7,
  kKeyUsageDecipherOnly = 1u << 8,
};

inline constexpr std::string_view kOidServerAuth = "1.3.6.1.5.5.7.3.1";
inline constexpr std::string_view kOidClientAuth = "1.3.6.1.5.5.7.3.2";

struct VerifyOptions;

// An immutable parsed certificate; copies share it.
class Certificate {
 public:
  static Result<Certificate> ParseDER(ByteView der);
  // The first CERTIFICATE block of a PEM text.
  static Result<Certificate> ParsePEM(std::string_view pem);
  // Every CERTIFICATE block, in order; at least one.
  static Result<std::vector<Certificate>> ParsePEMChain(std::string_view pem);

  Bytes DER() const;
  std::string PEM() const;

  // The DER of the subject and issuer names, for exact comparisons (a
  // self-issued certificate has equal bytes).
  Bytes RawSubject() const;
  Bytes RawIssuer() const;
  // Names in RFC 4514 form, most specific attribute first ("CN=leaf,O=Example").
  std::string Subject() const;
  std::string Issuer() const;
  // The subject's first common name, or empty.
  std::string SubjectCommonName() const;
  // The serial number as unsigned big-endian bytes without leading zeros
  // (negative serials, which RFC 5280 forbids, are refused at parse).
  Bytes SerialNumber() const;
  Time NotBefore() const;
  Time NotAfter() const;

  // The DER SubjectPublicKeyInfo, and its SHA-256 (the pin of the key).
  Bytes SubjectPublicKeyInfo() const;
  Sha256Digest SubjectPublicKeyInfoSHA256() const;
  // The raw key when it is an Ed25519 key.
  std::optional<qb::crypto::Ed25519PublicKey> Ed25519Public() const;

  // True when basicConstraints is present with the CA flag set.
  bool IsCA() const;

  // Whether parent signed this certificate and may sign certificates: parent
  // has basicConstraints with the CA flag, its keyUsage (when present)
  // includes keyCertSign, and the signature verifies with parent's key.
  // Names and validity are not checked here; VerifyCertificateChain does that.
  Error CheckSignatureFrom(const Certificate& parent) const;

  std::vector<CertificateExtension> Extensions() const;
  std::optional<CertificateExtension> FindExtension(std::string_view oid) const;

  // keyUsage bits (KeyUsageBit), or nullopt when the extension is absent.
  std::optional<unsigned> KeyUsage() const;
  // The extendedKeyUsage OIDs in order, or nullopt when absent.
  std::optional<std::vector<std::string>> ExtendedKeyUsage() const;

  // The OpenSSL object, for the TLS layers (still owned by this certificate).
  x509_st* native() const { return cert_.get(); }

 private:
  friend Result<std::vector<Certificate>> VerifyCertificateChain(const Certificate&, const VerifyOptions&);
  explicit Certificate(std::shared_ptr<x509_st> cert) : cert_(std::move(cert)) {}
  // Takes ownership of raw and applies the parse-time checks.
  static Result<Certificate> adopt(x509_st* raw);
  std::shared_ptr<x509_st> cert_;
};

struct VerifyOptions {
  // The trust anchors. Any certificate here ends a chain, self-signed or not.
  std::vector<Certificate> roots;
  // Certificates that may be used to build the chain, not trusted themselves.
  std::vector<Certificate> intermediates;
  // The instant to check validity at; unset: now.
  std::optional<Time> time;
  // When set, the leaf's extendedKeyUsage (if present) must allow it, and so
  // must every CA's in the chain that has one. Unset: usage is not checked.
  std::optional<std::string> extended_key_usage;
};

// The verified chain, leaf first and the trust anchor last. Unhandled
// critical extensions fail the verification, as RFC 5280 requires.
Result<std::vector<Certificate>> VerifyCertificateChain(const Certificate& leaf, const VerifyOptions& options);

// A certificate pinned by the SHA-256 of its DER (a relay's certificate
// identity, 64 lower-case hex digits; a caller that admits either case
// lowers it first): whether der is that certificate and valid
// at `at` (unset: now), from its notBefore to before its notAfter, as the
// chain verification judges. The checks run in this order; the first that
// fails is the answer.
enum class PinnedLeaf { kMatches, kMalformed, kOutsideValidity, kOtherCertificate };
PinnedLeaf CheckPinnedLeaf(ByteView der, std::string_view sha256_hex, std::optional<Time> at = std::nullopt);

// One attribute of a distinguished name: a short name ("CN", "O", "OU", "C",
// "L", "ST") or a dotted OID, and its value.
struct NameAttribute {
  std::string type;
  std::string value;
};

struct CertificateRequest {
  Bytes der;
  std::string pem;
};

inline const Error ErrCertificateRequest = Error::New("x509: cannot create certificate request");

// A PKCS #10 request (version 1, no attributes, no extensions) for the key,
// with the subject's attributes in the order given, signed by the key.
// Values are PrintableStrings when they fit that alphabet and UTF8Strings
// otherwise, as Go's encoder writes them. Ed25519 signatures are
// deterministic, so the same key and subject always give the same bytes.
Result<CertificateRequest> CreateCertificateRequest(const Ed25519PrivateKey& key,
                                                    const std::vector<NameAttribute>& subject);

}  // namespace qb::crypto
