/*
 * Builds X.509 certificates with OpenSSL and keeps each CA's key, certificate and files in an
 * Impl. Root, intermediate and leaf certificates all go through Impl::build, which signs with the
 * Impl's own key unless the certificate is self-signed. finishCA must therefore have filled key
 * and cert before anything can be issued. Issue turns the result into PEM, DER, pin and files, and
 * adds the chain of intermediates that IssueIntermediate accumulates. OpenSSL failures that are
 * checked go through fail(), which throws.
 */
#include "support/test_ca.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include "support/temp_dir.h"

namespace qb::test {
namespace {

[[noreturn]] void fail(const std::string& what) {
  // Takes the oldest queued error, usually the root cause; the queue is then cleared so leftovers
  // cannot show up in a later failure's message.
  unsigned long code = ERR_get_error();
  char buf[256] = {};
  if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  throw std::runtime_error("test CA: " + what + (code != 0 ? std::string(": ") + buf : ""));
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

KeyPtr generateKey(KeyType type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case KeyType::Ed25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyType::EcdsaP256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyType::Rsa2048:
      // The key size travels through a variadic argument that OpenSSL reads as size_t, so a plain
      // int literal would have the wrong type.
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      break;
  }
  if (key == nullptr) fail("generate key");
  return KeyPtr(key);
}

// The first source that is set wins: PEM, then public key, then seed. o.key counts only when none
// of them is given.
KeyPtr subjectKey(const CertOptions& o) {
  if (o.key_pem) {
    // The BIO reads straight from the string's memory without copying it, so key_pem must outlive
    // the BIO.
    BioPtr bio(BIO_new_mem_buf(o.key_pem->data(), static_cast<int>(o.key_pem->size())));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) fail("read key PEM");
    return KeyPtr(key);
  }
  if (o.ed25519_public_key) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, o.ed25519_public_key->data(),
                                                o.ed25519_public_key->size());
    if (key == nullptr) fail("load Ed25519 public key");
    return KeyPtr(key);
  }
  if (o.ed25519_seed) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, o.ed25519_seed->data(),
                                                 o.ed25519_seed->size());
    if (key == nullptr) fail("load Ed25519 seed");
    return KeyPtr(key);
  }
  return generateKey(o.key);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before the caller frees the
  // BIO.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert) != 1) fail("write certificate PEM");
  return bioText(bio.get());
}

std::string certDer(X509* cert) {
  unsigned char* out = nullptr;
  // With a null out pointer OpenSSL allocates the buffer itself, and it must be released with
  // OPENSSL_free.
  int n = i2d_X509(cert, &out);
  if (n <= 0) fail("encode certificate");
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher and null passphrase arguments leave the key unencrypted.
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("write key PEM");
  }
  return bioText(bio.get());
}

std::string spkiSha256(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // i2d_PUBKEY encodes the whole SubjectPublicKeyInfo, algorithm identifier included, which is
  // what a public key pin hashes.
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) fail("encode public key");
  unsigned char digest[32];
  unsigned int len = 0;
  int ok = EVP_Digest(der, static_cast<size_t>(n), digest, &len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  if (ok != 1) fail("hash public key");
  return std::string(reinterpret_cast<char*>(digest), len);
}

std::string base64(std::string_view raw) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. A 32-byte digest gives 4 * 11 + 1 = 45, and the resize below cuts it
  // to 44.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

void writeFile(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  out.close();
  if (!out) throw std::runtime_error("test CA: write " + path.string());
}

void addConfExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) fail("extension " + std::string(OBJ_nid2sn(nid)) + " = " + value);
  // X509_add_ext stores a copy, so ext is still ours to free; -1 appends it after the existing
  // extensions.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) fail("add extension");
}

void addRawExt(X509* cert, const CertExtension& e) {
  // The 1 accepts only dotted numeric OIDs, not OpenSSL's short or long names.
  ASN1_OBJECT* obj = OBJ_txt2obj(e.oid.c_str(), 1);
  if (obj == nullptr) fail("extension OID " + e.oid);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(e.der_value.data()),
                        static_cast<int>(e.der_value.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, e.critical ? 1 : 0, value);
  // The extension holds its own copies of the value and the OID, so both can go before ext is
  // checked.
  ASN1_OCTET_STRING_free(value);
  ASN1_OBJECT_free(obj);
  if (ext == nullptr) fail("create extension " + e.oid);
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) fail("add extension " + e.oid);
}

void setTime(ASN1_TIME* field, Time t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  if (ASN1_TIME_set(field, static_cast<time_t>(secs)) == nullptr) fail("set validity");
}

void sign(X509* cert, EVP_PKEY* issuer_key) {
  // Ed25519 signs the whole message: no separate digest.
  const EVP_MD* md = EVP_PKEY_get_id(issuer_key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(cert, issuer_key, md) <= 0) fail("sign certificate");
}

// Shared by all CAs in the process and atomic, so no two generated file names carry the same
// number, even across threads.
std::atomic<int> file_counter{0};

// Tag, length, body. Below 128 the length is a single byte; from there on, a byte 0x80 + count is
// followed by the length, most significant byte first. A 5-byte body gets 05, a 300-byte body gets
// 82 01 2c.
std::string derWrap(unsigned char tag, std::string_view body) {
  std::string out(1, static_cast<char>(tag));
  size_t n = body.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    std::string len;
    while (n > 0) {
      len.insert(len.begin(), static_cast<char>(n & 0xff));
      n >>= 8;
    }
    out.push_back(static_cast<char>(0x80 | len.size()));
    out += len;
  }
  out += body;
  return out;
}

}  // namespace

std::string DerUtf8String(std::string_view text) { return derWrap(0x0c, text); }
std::string DerOctetString(std::string_view bytes) { return derWrap(0x04, bytes); }

// dir is removed with the Impl, so the files of issued certificates last only as long as the CA
// that issued them. An intermediate has an Impl and folder of its own and does not depend on its
// parent staying alive.
struct TestCA::Impl {
  TempDir dir;
  KeyPtr key;
  X509Ptr cert;
  std::string cert_pem;
  std::string cert_der;
  std::string key_pem;
  std::filesystem::path cert_path;
  // Intermediates between this CA and the root, this CA first (empty for a root).
  std::vector<std::string> chain_der;
  std::string chain_pem;

  // Builds and signs a certificate for subject_key. issuer_key null: self-signed.
  X509Ptr build(const CertOptions& o, EVP_PKEY* subject_key, bool is_ca, bool self_signed) const {
    // is_ca and self_signed are separate because an intermediate is a CA signed by another. Unless
    // self_signed is true, cert and key must already be set.
    X509Ptr x(X509_new());
    if (!x) fail("new certificate");
    X509_set_version(x.get(), X509_VERSION_3);

    unsigned char serial_bytes[16];
    if (RAND_bytes(serial_bytes, sizeof(serial_bytes)) != 1) fail("random serial");
    // Clearing the top bit keeps the serial positive, and setting the lowest bit keeps the first
    // byte from being zero, so the serial is always 16 bytes long. A first byte of 0x80 becomes
    // 0x01, and 0xfe becomes 0x7f.
    serial_bytes[0] &= 0x7f;
    serial_bytes[0] |= 0x01;
    BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr);
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
    BN_free(bn);
    X509_set_serialNumber(x.get(), serial);
    // The certificate took a copy of the serial.
    ASN1_INTEGER_free(serial);

    auto now = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
    setTime(X509_getm_notBefore(x.get()), o.not_before.value_or(now - std::chrono::hours(1)));
    setTime(X509_getm_notAfter(x.get()), o.not_after.value_or(now + std::chrono::hours(24 * 30)));

    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(o.common_name.c_str()), -1, -1, 0);
    // name belongs to the certificate and already holds the common name here, so a self-signed
    // certificate gets an issuer equal to its subject.
    X509_set_issuer_name(x.get(), self_signed ? name : X509_get_subject_name(cert.get()));
    if (X509_set_pubkey(x.get(), subject_key) != 1) fail("set public key");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells the extension code where to find the keys: "hash" below digests the
    // subject's public key, so the key has to be set by now, and "keyid:always" copies the
    // issuer's subject key identifier, which each CA built here carries.
    X509V3_set_ctx(&ctx, self_signed ? x.get() : cert.get(), x.get(), nullptr, nullptr, 0);
    addConfExt(x.get(), &ctx, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addConfExt(x.get(), &ctx, NID_subject_key_identifier, "hash");
    if (!self_signed) addConfExt(x.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    // Unset and empty both leave the extension out at this point; the usual values have been
    // filled in earlier by IssueServer or IssueClient.
    if (o.key_usage && !o.key_usage->empty()) addConfExt(x.get(), &ctx, NID_key_usage, *o.key_usage);
    if (o.extended_key_usage && !o.extended_key_usage->empty()) {
      addConfExt(x.get(), &ctx, NID_ext_key_usage, *o.extended_key_usage);
    }
    std::string san;
    for (const auto& d : o.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : o.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!san.empty()) addConfExt(x.get(), &ctx, NID_subject_alt_name, san);
    for (const auto& e : o.extensions) addRawExt(x.get(), e);

    // Signing comes last because the signature covers everything set above. For a new root the
    // Impl's key is still null, so the subject's key signs.
    sign(x.get(), self_signed ? subject_key : key.get());
    return x;
  }

  std::filesystem::path nextPath(const std::string& stem, const char* ext) const {
    return dir.path() / (std::to_string(file_counter.fetch_add(1)) + "-" + stem + ext);
  }

  // Moves the key and certificate in first, since the PEM, DER and file are all derived from the
  // members.
  void finishCA(X509Ptr c, KeyPtr k, const std::string& cn) {
    key = std::move(k);
    cert = std::move(c);
    cert_pem = certPem(cert.get());
    cert_der = certDer(cert.get());
    key_pem = keyPem(key.get());
    cert_path = nextPath("ca", ".crt");
    writeFile(cert_path, cert_pem);
    (void)cn;
  }
};

TestCA::TestCA(std::string common_name, KeyType key) : impl_(std::make_unique<Impl>()) {
  CertOptions o;
  o.common_name = std::move(common_name);
  o.dns_names.clear();
  o.ip_addresses.clear();
  o.key_usage = "critical,keyCertSign,cRLSign,digitalSignature";
  KeyPtr k = generateKey(key);
  X509Ptr c = impl_->build(o, k.get(), /*is_ca=*/true, /*self_signed=*/true);
  impl_->finishCA(std::move(c), std::move(k), o.common_name);
}

TestCA::TestCA(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestCA::~TestCA() = default;
TestCA::TestCA(TestCA&&) noexcept = default;
TestCA& TestCA::operator=(TestCA&&) noexcept = default;

const std::string& TestCA::cert_pem() const { return impl_->cert_pem; }
const std::string& TestCA::cert_der() const { return impl_->cert_der; }
const std::filesystem::path& TestCA::cert_path() const { return impl_->cert_path; }
const std::string& TestCA::key_pem() const { return impl_->key_pem; }

IssuedCert TestCA::Issue(const CertOptions& o) const {
  KeyPtr k = subjectKey(o);
  X509Ptr x = impl_->build(o, k.get(), /*is_ca=*/false, /*self_signed=*/false);
  IssuedCert out;
  out.cert_pem = certPem(x.get());
  out.cert_der = certDer(x.get());
  // With only a public key there is no private half to encode, so key_pem stays empty and the key
  // file written below is empty too.
  if (!o.ed25519_public_key) out.key_pem = keyPem(k.get());
  out.chain_der.push_back(out.cert_der);
  out.chain_pem = out.cert_pem;
  // A root has an empty chain, so its leaves are sent alone; the peer is expected to hold the root
  // already.
  if (!impl_->chain_der.empty()) {
    out.chain_der.insert(out.chain_der.end(), impl_->chain_der.begin(), impl_->chain_der.end());
    out.chain_pem += impl_->chain_pem;
  }
  out.spki_sha256 = spkiSha256(k.get());
  out.pin = "sha256//" + base64(out.spki_sha256);
  if (EVP_PKEY_get_id(k.get()) == EVP_PKEY_ED25519) {
    // On input len is the size of the buffer; an Ed25519 public key is 32 bytes.
    size_t len = 32;
    out.ed25519_public_key.resize(len);
    if (EVP_PKEY_get_raw_public_key(k.get(), reinterpret_cast<unsigned char*>(out.ed25519_public_key.data()),
                                    &len) != 1) {
      fail("read Ed25519 public key");
    }
  }
  std::string stem;
  // Replaces whatever could upset a file name, such as a slash: "node-1" becomes "node_1". The
  // cast matters because isalnum is undefined for negative char values.
  for (char c : o.common_name) stem.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  if (stem.empty()) stem = "cert";
  out.cert_path = impl_->nextPath(stem, ".crt");
  out.key_path = impl_->nextPath(stem, ".key");
  out.chain_path = impl_->nextPath(stem, ".chain.crt");
  writeFile(out.cert_path, out.cert_pem);
  writeFile(out.key_path, out.key_pem);
  writeFile(out.chain_path, out.chain_pem);
  std::filesystem::permissions(out.key_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return out;
}

IssuedCert TestCA::IssueServer(CertOptions o) const {
  if (!o.key_usage) {
    // keyEncipherment is for RSA keys only. When a PEM or a seed supplies the key, o.key does not
    // describe it, so the plain usage is taken.
    o.key_usage = o.key == KeyType::Rsa2048 && !o.key_pem && !o.ed25519_seed
                      ? "critical,digitalSignature,keyEncipherment"
                      : "critical,digitalSignature";
  }
  // An empty string counts as set, so it passes through here and build drops the extension.
  if (!o.extended_key_usage) o.extended_key_usage = "serverAuth";
  return Issue(o);
}

IssuedCert TestCA::IssueClient(CertOptions o) const {
  if (!o.key_usage) o.key_usage = "critical,digitalSignature";
  if (!o.extended_key_usage) o.extended_key_usage = "clientAuth";
  return Issue(o);
}

TestCA TestCA::IssueIntermediate(std::string common_name, KeyType key) const {
  auto impl = std::make_unique<Impl>();
  CertOptions o;
  o.common_name = std::move(common_name);
  o.dns_names.clear();
  o.ip_addresses.clear();
  o.key_usage = "critical,keyCertSign,cRLSign,digitalSignature";
  KeyPtr k = generateKey(key);
  // This CA's Impl signs, while the new Impl receives the result and issues from then on.
  X509Ptr c = impl_->build(o, k.get(), /*is_ca=*/true, /*self_signed=*/false);
  impl->finishCA(std::move(c), std::move(k), o.common_name);
  // Nearest CA first, then this CA's own chain. With root, A and B in a row, B holds B, A, and a
  // leaf from B is sent as leaf, B, A.
  impl->chain_der.push_back(impl->cert_der);
  impl->chain_der.insert(impl->chain_der.end(), impl_->chain_der.begin(), impl_->chain_der.end());
  impl->chain_pem = impl->cert_pem + impl_->chain_pem;
  return TestCA(std::move(impl));
}

}  // namespace qb::test
