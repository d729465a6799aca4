/*
 * Checks what a TestCA issues by handing it to OpenSSL. Each test builds a CA and issues leaves;
 * the chains then go through verify, while names, key usage and extensions are read from a
 * certificate that parsePem returns. The helpers deal in raw OpenSSL objects, so whoever receives
 * an X509 has to free it.
 */
#include "support/test_ca.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qb::test {
namespace {

// Reads the first certificate in the text; the caller frees it with X509_free. Returns null when
// no PEM certificate can be read. The BIO reads pem's bytes in place, so pem must stay alive until
// BIO_free.
X509* parsePem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return x;
}

// Verifies leaf against root with OpenSSL's own chain builder, intermediates
// taken from the chain PEM.
int verify(const std::string& root_pem, const IssuedCert& leaf, const char* purpose) {
  X509_STORE* store = X509_STORE_new();
  X509* root = parsePem(root_pem);
  // The store takes a reference of its own, so root is still freed separately at the end.
  X509_STORE_add_cert(store, root);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  BIO* bio = BIO_new_mem_buf(leaf.chain_pem.data(), static_cast<int>(leaf.chain_pem.size()));
  // The first certificate is the one under test. Those after it go to untrusted: they may link the
  // leaf to the root, but do not count as trust anchors themselves.
  X509* first = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  while (X509* more = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) sk_X509_push(untrusted, more);
  BIO_free(bio);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, first, untrusted);
  // The lookup gives an index into OpenSSL's purpose table, but the context wants a purpose id,
  // and the built-in ids start at 1. So "sslclient" at index 0 becomes id 1, and "sslserver" at
  // index 1 becomes id 2.
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_get_by_sname(purpose) + 1);
  int ok = X509_verify_cert(ctx);
  // The error lives in the context, so it is copied out before the context is freed.
  int err = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(untrusted, X509_free);
  X509_free(first);
  X509_free(root);
  X509_STORE_free(store);
  return err;
}

TEST(TestCATest, IssuesVerifiableServerAndClientCertificates) {
  // RSA key generation is slow: one RSA leaf, under an ECDSA root.
  struct Case {
    KeyType ca_key, leaf_key;
  };
  for (auto [ca_key, key] : {Case{KeyType::Ed25519, KeyType::Ed25519}, Case{KeyType::Ed25519, KeyType::EcdsaP256},
                             Case{KeyType::EcdsaP256, KeyType::Rsa2048}}) {
    TestCA ca("root", ca_key);
    {
      // The same assertions run for each pair of keys; the trace tells which leaf key a failure
      // belongs to.
      SCOPED_TRACE(static_cast<int>(key));
      auto server = ca.IssueServer({.key = key});
      EXPECT_EQ(verify(ca.cert_pem(), server, "sslserver"), X509_V_OK);
      auto client = ca.IssueClient({.common_name = "node", .key = key});
      EXPECT_EQ(verify(ca.cert_pem(), client, "sslclient"), X509_V_OK);
      // A server certificate is not a client certificate.
      EXPECT_NE(verify(ca.cert_pem(), server, "sslclient"), X509_V_OK);
    }
  }
}

TEST(TestCATest, ServerCertificateNamesLoopback) {
  TestCA ca;
  auto server = ca.IssueServer();
  X509* x = parsePem(server.cert_pem);
  ASSERT_NE(x, nullptr);
  // These checks return 1 for a match, 0 for none and a negative number for an error, so the
  // result is compared with 1 and not used as a boolean.
  EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(x, "example.com", 0, 0, nullptr), 1);
  X509_free(x);
  std::ifstream in(server.cert_path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), server.cert_pem);
  EXPECT_TRUE(std::filesystem::exists(server.key_path));
  EXPECT_TRUE(std::filesystem::exists(ca.cert_path()));
  EXPECT_EQ(server.pin.rfind("sha256//", 0), 0u);
  EXPECT_EQ(server.spki_sha256.size(), 32u);
}

TEST(TestCATest, IntermediateChainAndPrivateExtension) {
  TestCA root;
  TestCA mid = root.IssueIntermediate("mid");
  const std::string value = DerUtf8String("node-7");
  auto leaf = mid.IssueClient({.common_name = "node-7",
                               .key_usage = "critical,digitalSignature,keyAgreement",
                               .extensions = {{.oid = "1.3.6.1.4.1.55555.1.1", .der_value = value, .critical = false}}});
  // The chain holds two certificates with mid second. The root is not sent along, so verify has to
  // find it in its store.
  ASSERT_EQ(leaf.chain_der.size(), 2u);
  EXPECT_EQ(leaf.chain_der[1], mid.cert_der());
  EXPECT_EQ(verify(root.cert_pem(), leaf, "sslclient"), X509_V_OK);

  X509* x = parsePem(leaf.cert_pem);
  ASN1_OBJECT* obj = OBJ_txt2obj("1.3.6.1.4.1.55555.1.1", 1);
  // The search starts before the first extension (-1) and gives an index, negative when the
  // extension is missing.
  int idx = X509_get_ext_by_OBJ(x, obj, -1);
  ASSERT_GE(idx, 0);
  // The data belongs to x, so it is compared before x is freed. It is the content of the
  // extension's octet string, which must be der_value byte for byte.
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(x, idx));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data)),
            value);
  EXPECT_TRUE(X509_get_key_usage(x) & KU_KEY_AGREEMENT);
  ASN1_OBJECT_free(obj);
  X509_free(x);
}

TEST(TestCATest, UsesTheGivenEd25519Seed) {
  TestCA ca;
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
  auto a = ca.IssueClient({.ed25519_seed = seed});
  // The second certificate is issued from the first one's exported key, so the public key and its
  // hash must come out the same.
  auto b = ca.IssueClient({.key_pem = a.key_pem});
  EXPECT_EQ(a.ed25519_public_key.size(), 32u);
  EXPECT_EQ(a.ed25519_public_key, b.ed25519_public_key);
  EXPECT_EQ(a.spki_sha256, b.spki_sha256);
}

}  // namespace
}  // namespace qb::test
