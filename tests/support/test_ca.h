// A certificate authority made at test time, for real TLS on loopback: it
// issues server and client certificates (RSA, ECDSA P-256 or Ed25519 keys)
// with the names, key usages and private extensions a test asks for, and
// hands them out as PEM, DER and files.
//
//   qb::test::TestCA ca;                                   // root, Ed25519
//   auto server = ca.IssueServer();                        // SAN 127.0.0.1, localhost
//   auto client = ca.IssueClient({.common_name = "node-1", .key = KeyType::Ed25519});
//   server.cert_path / server.key_path / ca.cert_path()    // files for a server
//
// Failures (which only a broken OpenSSL would cause) throw std::runtime_error,
// which fails the test that called.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/time.h"

namespace qb::test {

enum class KeyType { Ed25519, EcdsaP256, Rsa2048 };

// A private X.509 extension: its dotted OID and the DER bytes that go inside
// the extnValue OCTET STRING.
struct CertExtension {
  std::string oid;
  std::string der_value;
  bool critical = false;
};

// DER of an ASN.1 UTF8String / OCTET STRING, for building CertExtension values.
std::string DerUtf8String(std::string_view text);
std::string DerOctetString(std::string_view bytes);

struct CertOptions {
  std::string common_name = "localhost";
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1"};
  KeyType key = KeyType::Ed25519;
  // Use this key instead of a fresh one: a PKCS #8 (or traditional) PEM, or
  // the 32-byte seed of an Ed25519 key.
  std::optional<std::string> key_pem;
  std::optional<std::array<uint8_t, 32>> ed25519_seed;
  // Certify this Ed25519 public key, whose private half the CA never sees
  // (a certificate issued from a request); the issued key_pem stays empty.
  std::optional<std::array<uint8_t, 32>> ed25519_public_key;
  // OpenSSL configuration syntax, e.g. "critical,digitalSignature" or
  // "serverAuth,clientAuth". Unset: the usual values for a server or a client
  // certificate. An empty string leaves the extension out.
  std::optional<std::string> key_usage;
  std::optional<std::string> extended_key_usage;
  std::vector<CertExtension> extensions;
  // Validity; unset: from one hour ago to thirty days ahead.
  std::optional<Time> not_before;
  std::optional<Time> not_after;
};

struct IssuedCert {
  std::string cert_pem;
  std::string key_pem;    // PKCS #8, unencrypted
  std::string chain_pem;  // the leaf then every intermediate, without the root
  std::string cert_der;
  std::vector<std::string> chain_der;  // leaf first, without the root
  // SHA-256 of the DER SubjectPublicKeyInfo (raw 32 bytes), and the libcurl
  // pin form "sha256//<base64>".
  std::string spki_sha256;
  std::string pin;
  // Raw public key for Ed25519 certificates (32 bytes); empty otherwise.
  std::string ed25519_public_key;
  std::filesystem::path cert_path;
  std::filesystem::path key_path;
  std::filesystem::path chain_path;
};

class TestCA {
 public:
  // A self-signed root CA.
  explicit TestCA(std::string common_name = "QuillBrook Test Root", KeyType key = KeyType::Ed25519);
  ~TestCA();
  TestCA(TestCA&&) noexcept;
  TestCA& operator=(TestCA&&) noexcept;

  // The root's certificate: a test's trust anchor.
  const std::string& cert_pem() const;
  const std::string& cert_der() const;
  const std::filesystem::path& cert_path() const;
  // The CA's own key, for tests that forge with it.
  const std::string& key_pem() const;

  // Server defaults: keyUsage digitalSignature (+keyEncipherment for RSA),
  // extendedKeyUsage serverAuth.
  IssuedCert IssueServer(CertOptions options = {}) const;
  // Client defaults: keyUsage digitalSignature, extendedKeyUsage clientAuth.
  IssuedCert IssueClient(CertOptions options = {}) const;
  // Exactly the options given (usages left out when unset).
  IssuedCert Issue(const CertOptions& options) const;

  // An intermediate CA signed by this one; certificates it issues carry it in
  // their chain.
  TestCA IssueIntermediate(std::string common_name, KeyType key = KeyType::Ed25519) const;

 private:
  struct Impl;
  explicit TestCA(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::test
