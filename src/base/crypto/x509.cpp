/*
 * Reads X.509 certificates through OpenSSL, verifies chains and pins, and writes Ed25519
 * certificate requests. The parse functions hand the decoded object to adopt, which gives it a
 * shared owner and runs checkParsed once; the accessors rely on those checks and treat a later
 * failure as unreachable. Accessors copy what they read out of OpenSSL's memory, so their results
 * outlive the certificate. OpenSSL reports errors through a per-thread queue, so paths that handle
 * a failure themselves clear it, while the others turn it into an Error.
 */
#include "base/crypto/x509.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>

#include "base/crypto/openssl_util.h"
#include "base/encoding/hex.h"
#include "base/encoding/utf8.h"

namespace qb::crypto {
namespace {

using detail::Ptr;

// Takes over one reference to the certificate; X509_free gives it back when the last copy goes. A
// borrowed pointer needs X509_up_ref first, as in VerifyCertificateChain.
std::shared_ptr<X509> share(X509* cert) { return std::shared_ptr<X509>(cert, X509_free); }

std::string objText(const ASN1_OBJECT* obj) {
  char buf[128];
  // The final 1 asks for the dotted number even when OpenSSL knows a name for the OID, which is
  // what FindExtension and the usage check compare against.
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n < 0) return {};
  // OBJ_obj2txt returns the full length without the terminator, even if it had to cut the text. A
  // length of 127 fits the 128-byte buffer; 128 does not, so the text is written again into 129
  // bytes and the terminator is trimmed off.
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  OBJ_obj2txt(big.data(), n + 1, obj, 1);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

std::string nameText(const X509_NAME* name) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio) detail::Unreachable("BIO_new");
  // RFC 2253/4514 order and escaping, but UTF-8 kept as text.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  // The pointer refers to memory the BIO owns, so the text is copied out before the BIO is freed
  // on return.
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// The validity times were checked at parse.
Time asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) detail::Unreachable("ASN1_TIME_to_tm");
  // timegm reads the fields as UTC; mktime would shift the validity by the machine's time zone.
  return Time{std::chrono::seconds(timegm(&tm))};
}

// Checks done once at parse, so the accessors need not fail.
Error checkParsed(X509* cert) {
  // Computes the cached extension data and flags malformed known extensions.
  uint32_t flags = X509_get_extension_flags(cert);
  // The flag is set while OpenSSL decodes the extensions it knows. Refusing it here lets IsCA and
  // KeyUsage read the cached values without an error path.
  if (flags & EXFLAG_INVALID) return Errorf("%w: invalid extension", ErrCertificateParse);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  // The sign is kept in the ASN.1 type, not in the bytes. SerialNumber returns a magnitude alone,
  // so without this check -5 and 5 would look the same.
  if (serial == nullptr || ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER) {
    return Errorf("%w: negative serial number", ErrCertificateParse);
  }
  std::tm tm{};
  // Both times are converted once as a trial; asn1Time repeats the conversion and treats failure
  // as unreachable.
  if (ASN1_TIME_to_tm(X509_get0_notBefore(cert), &tm) != 1 || ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) {
    detail::ClearOpenSSLErrors();
    return Errorf("%w: malformed validity", ErrCertificateParse);
  }
  // A null key means OpenSSL could not decode the algorithm or its key data, so such a certificate
  // is refused even if the caller never needs the key.
  if (X509_get0_pubkey(cert) == nullptr) {
    detail::ClearOpenSSLErrors();
    return Errorf("%w: unsupported public key", ErrCertificateParse);
  }
  return {};
}

// Any printable-string character, as Go's encoder decides between
// PrintableString and UTF8String.
bool printable(std::string_view s) {
  // One character outside the set decides for the whole value: "Example Org" gives true, "a@b"
  // gives false because of the @. Empty text gives true. Bytes of multi-byte UTF-8 characters
  // match none of the ranges, so they give false as well.
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Translates the bits because OpenSSL numbers them differently: it has digitalSignature as 0x80
// and keyCertSign as 0x04, here they are 1 and 32. An input of 0x84 therefore gives 33. Bits
// without a table row are dropped.
int keyUsageBits(uint32_t ku) {
  struct Map {
    uint32_t openssl;
    unsigned ours;
  } constexpr table[] = {
      {KU_DIGITAL_SIGNATURE, kKeyUsageDigitalSignature}, {KU_NON_REPUDIATION, kKeyUsageContentCommitment},
      {KU_KEY_ENCIPHERMENT, kKeyUsageKeyEncipherment},   {KU_DATA_ENCIPHERMENT, kKeyUsageDataEncipherment},
      {KU_KEY_AGREEMENT, kKeyUsageKeyAgreement},         {KU_KEY_CERT_SIGN, kKeyUsageKeyCertSign},
      {KU_CRL_SIGN, kKeyUsageCRLSign},                   {KU_ENCIPHER_ONLY, kKeyUsageEncipherOnly},
      {KU_DECIPHER_ONLY, kKeyUsageDecipherOnly},
  };
  unsigned out = 0;
  for (const auto& m : table) {
    if (ku & m.openssl) out |= m.ours;
  }
  return static_cast<int>(out);
}

}  // namespace

Result<Certificate> Certificate::adopt(X509* raw) {
  // Ownership is taken before the checks, so a certificate that fails them is freed on the early
  // return.
  Certificate cert(share(raw));
  QB_CHECK(checkParsed(raw));
  return cert;
}

Result<Certificate> Certificate::ParseDER(ByteView der) {
  const unsigned char* p = der.data();
  // d2i_X509 moves p past what it consumed, which is why it gets a copy of the pointer and not the
  // start of the input itself.
  X509* raw = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) return Fail(detail::OpenSSLError(ErrCertificateParse, "DER"));
  // DER must fill the input exactly: a 500-byte certificate in a 501-byte input leaves p one short
  // of the end and is refused. Nothing owns raw yet at this point, so it is freed by hand.
  if (p != der.data() + der.size()) {
    X509_free(raw);
    return Fail(Errorf("%w: trailing data", ErrCertificateParse));
  }
  return adopt(raw);
}

Result<std::vector<Certificate>> Certificate::ParsePEMChain(std::string_view pem) {
  Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) detail::Unreachable("BIO_new_mem_buf");
  std::vector<Certificate> out;
  while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // A certificate that decodes but fails the checks in adopt ends the whole call; the ones
    // collected before it are not returned.
    out.push_back(QB_TRY(adopt(raw)));
  }
  // The loop ends at the end of input ("no start line") or at a malformed
  // block; only the former is success.
  unsigned long err = ERR_peek_last_error();
  // After two good blocks the third read finds no start line, and the two are returned. A damaged
  // second block leaves a different error, and the call fails although the first block was good.
  if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
    detail::ClearOpenSSLErrors();
  } else if (err != 0) {
    return Fail(detail::OpenSSLError(ErrCertificateParse, "PEM"));
  }
  // Text without a certificate block also ends with "no start line", so emptiness needs its own
  // check.
  if (out.empty()) return Fail(Errorf("%w: no CERTIFICATE block", ErrCertificateParse));
  return out;
}

Result<Certificate> Certificate::ParsePEM(std::string_view pem) {
  Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) detail::Unreachable("BIO_new_mem_buf");
  // The reader skips text and blocks of other types ahead of the certificate. What follows the
  // first certificate is not looked at.
  X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (raw == nullptr) return Fail(detail::OpenSSLError(ErrCertificateParse, "PEM"));
  return adopt(raw);
}

Bytes Certificate::DER() const {
  unsigned char* buf = nullptr;
  // With a null buffer pointer i2d_X509 allocates the output itself, and the caller must release
  // it with OPENSSL_free.
  int len = i2d_X509(cert_.get(), &buf);
  if (len < 0) detail::Unreachable("i2d_X509");
  Bytes out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

std::string Certificate::PEM() const {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert_.get()) != 1) detail::Unreachable("PEM_write_bio_X509");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

namespace {
Bytes nameDER(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  std::size_t len = 0;
  // The encoding stays owned by the name, so it is copied and not freed.
  if (X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &len) != 1) detail::Unreachable("X509_NAME_get0_der");
  return Bytes(der, der + len);
}
}  // namespace

Bytes Certificate::RawSubject() const { return nameDER(X509_get_subject_name(cert_.get())); }
Bytes Certificate::RawIssuer() const { return nameDER(X509_get_issuer_name(cert_.get())); }

bool Certificate::IsCA() const {
  uint32_t flags = X509_get_extension_flags(cert_.get());
  // Both flags are needed: the first says basicConstraints is present, the second that it marks a
  // CA.
  return (flags & EXFLAG_BCONS) && (flags & EXFLAG_CA);
}

Error Certificate::CheckSignatureFrom(const Certificate& parent) const {
  if (!parent.IsCA()) return Errorf("%w: parent is not a CA", ErrCertificateSignature);
  // An absent keyUsage puts no limit on the key, so only a present one without keyCertSign refuses
  // the parent.
  if (auto ku = parent.KeyUsage(); ku && !(*ku & kKeyUsageKeyCertSign)) {
    return Errorf("%w: parent may not sign certificates", ErrCertificateSignature);
  }
  EVP_PKEY* key = X509_get0_pubkey(parent.cert_.get());
  // X509_verify returns 0 for a wrong signature and a negative value for other failures, so
  // anything but 1 is a refusal.
  if (key == nullptr || X509_verify(cert_.get(), key) != 1) {
    detail::ClearOpenSSLErrors();
    return Errorf("%w: signature does not verify", ErrCertificateSignature);
  }
  return {};
}

std::string Certificate::Subject() const { return nameText(X509_get_subject_name(cert_.get())); }
std::string Certificate::Issuer() const { return nameText(X509_get_issuer_name(cert_.get())); }

std::string Certificate::SubjectCommonName() const {
  const X509_NAME* name = X509_get_subject_name(cert_.get());
  // The search starts after the given index, so -1 includes entry 0.
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  // Converts from whatever string type the certificate used into a newly allocated buffer, freed
  // below. A value that cannot be converted is reported like a missing name.
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) {
    detail::ClearOpenSSLErrors();
    return {};
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

Bytes Certificate::SerialNumber() const {
  Ptr<BIGNUM> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert_.get()), nullptr));
  if (!bn) detail::Unreachable("ASN1_INTEGER_to_BN");
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), out.data());
  // Zero has no bytes as a BIGNUM, so it is given as the single byte 00. A serial of 255 gives FF
  // and 256 gives 01 00.
  if (out.empty()) out.push_back(0);
  return out;
}

Time Certificate::NotBefore() const { return asn1Time(X509_get0_notBefore(cert_.get())); }
Time Certificate::NotAfter() const { return asn1Time(X509_get0_notAfter(cert_.get())); }

Bytes Certificate::SubjectPublicKeyInfo() const {
  unsigned char* buf = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert_.get()), &buf);
  if (len < 0) detail::Unreachable("i2d_X509_PUBKEY");
  Bytes out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

Sha256Digest Certificate::SubjectPublicKeyInfoSHA256() const { return Sha256Sum(SubjectPublicKeyInfo()); }

std::optional<Ed25519PublicKey> Certificate::Ed25519Public() const {
  EVP_PKEY* pkey = X509_get0_pubkey(cert_.get());
  // Another key type is an ordinary answer here, not an error.
  if (pkey == nullptr || EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) return std::nullopt;
  Ed25519PublicKey out;
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(pkey, out.data(), &len) != 1 || len != out.size()) {
    detail::ClearOpenSSLErrors();
    return std::nullopt;
  }
  return out;
}

std::vector<CertificateExtension> Certificate::Extensions() const {
  std::vector<CertificateExtension> out;
  int n = X509_get_ext_count(cert_.get());
  for (int i = 0; i < n; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert_.get(), i);
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    const unsigned char* p = ASN1_STRING_get0_data(data);
    // Critical is compared with 1 to make a bool, and the value bytes are copied because the
    // extension still belongs to the certificate.
    out.push_back({objText(X509_EXTENSION_get_object(ext)), X509_EXTENSION_get_critical(ext) == 1,
                   Bytes(p, p + ASN1_STRING_length(data))});
  }
  return out;
}

std::optional<CertificateExtension> Certificate::FindExtension(std::string_view oid) const {
  // The list is a temporary made for this call, so the match can be moved out of it. If an OID
  // occurs twice, the first one is returned.
  for (auto& ext : Extensions()) {
    if (ext.oid == oid) return std::move(ext);
  }
  return std::nullopt;
}

std::optional<unsigned> Certificate::KeyUsage() const {
  // Presence must be tested first: X509_get_key_usage answers with all bits set when the extension
  // is absent, which would read as every usage being listed.
  if (!(X509_get_extension_flags(cert_.get()) & EXFLAG_KUSAGE)) return std::nullopt;
  return static_cast<unsigned>(keyUsageBits(X509_get_key_usage(cert_.get())));
}

std::optional<std::vector<std::string>> Certificate::ExtendedKeyUsage() const {
  int crit = 0;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert_.get(), NID_ext_key_usage, &crit, nullptr));
  if (eku == nullptr) {
    detail::ClearOpenSSLErrors();
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) out.push_back(objText(sk_ASN1_OBJECT_value(eku, i)));
  // The decoded list is a separate allocation, so both its elements and the stack are freed,
  // unlike the borrowed certificates in VerifyCertificateChain.
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  return out;
}

Result<std::vector<Certificate>> VerifyCertificateChain(const Certificate& leaf, const VerifyOptions& options) {
  Ptr<X509_STORE> store(X509_STORE_new());
  Ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!store || !ctx) detail::Unreachable("X509_STORE_new");
  for (const auto& root : options.roots) {
    if (X509_STORE_add_cert(store.get(), root.native()) != 1) {
      // Adding the same root twice is harmless.
      unsigned long err = ERR_peek_last_error();
      if (ERR_GET_REASON(err) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        return Fail(detail::OpenSSLError(ErrCertificateInvalid, "add root"));
      }
      detail::ClearOpenSSLErrors();
    }
  }
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  if (untrusted == nullptr) detail::Unreachable("sk_X509_new_null");
  // Pushing takes no reference; options must keep the intermediates alive until verification is
  // done.
  for (const auto& c : options.intermediates) sk_X509_push(untrusted, c.native());
  struct StackFree {
    STACK_OF(X509) * s;
    ~StackFree() { sk_X509_free(s); }  // the certificates stay owned by `options`
  } untrusted_guard{untrusted};

  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.native(), untrusted) != 1) {
    return Fail(detail::OpenSSLError(ErrCertificateInvalid, "init"));
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // A given root is trusted as an anchor whether or not it is self-signed.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (options.time) {
    // Rounds down rather than toward zero, so half a second before 1970 becomes -1 and not 0.
    auto secs = std::chrono::floor<std::chrono::seconds>(options.time->time_since_epoch()).count();
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(secs));
  }

  if (X509_verify_cert(ctx.get()) != 1) {
    // The code and depth come from the context, not the error queue, so the queue can be cleared
    // before they are turned into text.
    int code = X509_STORE_CTX_get_error(ctx.get());
    int depth = X509_STORE_CTX_get_error_depth(ctx.get());
    detail::ClearOpenSSLErrors();
    std::string why = X509_verify_cert_error_string(code);
    // The error wraps ErrCertificateInvalid in each case; where the reason has its own sentinel,
    // that is wrapped too, so a caller can test for either.
    switch (code) {
      case X509_V_ERR_CERT_HAS_EXPIRED:
        return Fail(Errorf("%w: %w (%s at depth %d)", ErrCertificateInvalid, ErrCertificateExpired, why, depth));
      case X509_V_ERR_CERT_NOT_YET_VALID:
        return Fail(Errorf("%w: %w (%s at depth %d)", ErrCertificateInvalid, ErrCertificateNotYetValid, why, depth));
      // These codes share one meaning: no path from the leaf reached a given root.
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return Fail(Errorf("%w: %w (%s at depth %d)", ErrCertificateInvalid, ErrUnknownAuthority, why, depth));
      default:
        return Fail(Errorf("%w: %s at depth %d", ErrCertificateInvalid, why, depth));
    }
  }

  std::vector<Certificate> chain;
  STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(verified); ++i) {
    X509* c = sk_X509_value(verified, i);
    // The context keeps its own references to the chain and drops them when freed. The extra one
    // belongs to the Certificate made next; without it the certificate would be released twice.
    X509_up_ref(c);
    chain.push_back(Certificate(share(c)));
  }

  if (options.extended_key_usage) {
    // Usage nests: a certificate without the extension allows any usage,
    // one with it must list the usage or anyExtendedKeyUsage.
    for (std::size_t i = 0; i < chain.size(); ++i) {
      auto eku = chain[i].ExtendedKeyUsage();
      if (!eku) continue;
      bool allowed = false;
      // The leaf, the intermediates and the anchor all pass through this test. If the leaf lists
      // only client authentication and server authentication is requested, the call fails at depth
      // 0.
      for (const auto& oid : *eku) allowed = allowed || oid == *options.extended_key_usage || oid == "2.5.29.37.0";
      if (!allowed) {
        return Fail(Errorf("%w: %w (%s at depth %d)", ErrCertificateInvalid, ErrCertificateUsage,
                           *options.extended_key_usage, i));
      }
    }
  }
  return chain;
}

Result<CertificateRequest> CreateCertificateRequest(const Ed25519PrivateKey& key,
                                                    const std::vector<NameAttribute>& subject) {
  // The private key serves for the signature alone; the public key is written into the request
  // separately below.
  Ptr<EVP_PKEY> pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.Seed().data(), key.Seed().size()));
  Ptr<X509_REQ> req(X509_REQ_new());
  Ptr<X509_NAME> name(X509_NAME_new());
  if (!pkey || !req || !name) return Fail(detail::OpenSSLError(ErrCertificateRequest, "allocate"));
  for (const auto& attr : subject) {
    // Checked before the type is chosen, since values that do not fit PrintableString are labelled
    // as UTF8String and must really be UTF-8.
    if (!encoding::ValidUTF8(attr.value)) {
      return Fail(Errorf("%w: %s value is not valid UTF-8", ErrCertificateRequest, attr.type));
    }
    int type = printable(attr.value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    // Position -1 appends and set 0 starts a new name component, so the attributes keep the
    // caller's order. An attribute type OpenSSL does not know fails here.
    if (X509_NAME_add_entry_by_txt(name.get(), attr.type.c_str(), type,
                                   reinterpret_cast<const unsigned char*>(attr.value.data()),
                                   static_cast<int>(attr.value.size()), -1, 0) != 1) {
      return Fail(detail::OpenSSLError(ErrCertificateRequest, "subject attribute " + attr.type));
    }
  }
  // The public key goes in as its algorithm and raw bytes (RFC 8410: no
  // parameters), the same DER X509_REQ_set_pubkey writes: that call encodes
  // the key and decodes it again through OpenSSL 3's decoder search, which
  // was a third of the CPU a service start spent in OpenSSL.
  const auto publicKey = key.PublicKey();
  // The key bytes need an OpenSSL allocation because the request will own them and release them
  // with OPENSSL_free.
  auto* publicBytes = static_cast<unsigned char*>(OPENSSL_memdup(publicKey.data(), publicKey.size()));
  if (publicBytes == nullptr) return Fail(detail::OpenSSLError(ErrCertificateRequest, "allocate"));
  // Ownership of publicBytes passes to the request on success only, so the failure branch frees it
  // and the later ones must not.
  if (X509_PUBKEY_set0_param(X509_REQ_get_X509_PUBKEY(req.get()), OBJ_nid2obj(NID_ED25519), V_ASN1_UNDEF, nullptr,
                             publicBytes, static_cast<int>(publicKey.size())) != 1) {
    OPENSSL_free(publicBytes);
    return Fail(detail::OpenSSLError(ErrCertificateRequest, "fill"));
  }
  // Version 1 is encoded as 0. The subject is copied into the request, so name still frees its
  // own. Both must be set before signing, as the signature covers them.
  if (X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_subject_name(req.get(), name.get()) != 1) {
    return Fail(detail::OpenSSLError(ErrCertificateRequest, "fill"));
  }
  // Ed25519 signs the message itself: no digest is named.
  if (X509_REQ_sign(req.get(), pkey.get(), nullptr) <= 0) {
    return Fail(detail::OpenSSLError(ErrCertificateRequest, "sign"));
  }
  CertificateRequest out;
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len < 0) return Fail(detail::OpenSSLError(ErrCertificateRequest, "DER"));
  out.der.assign(der, der + len);
  OPENSSL_free(der);
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) {
    return Fail(detail::OpenSSLError(ErrCertificateRequest, "PEM"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  out.pem.assign(data, static_cast<std::size_t>(n));
  return out;
}

PinnedLeaf CheckPinnedLeaf(ByteView der, std::string_view sha256_hex, std::optional<Time> at) {
  if (der.empty()) return PinnedLeaf::kMalformed;
  const unsigned char* p = der.data();
  // Decodes for the dates alone and skips the checks in adopt, so a certificate that ParseDER
  // refuses can still be judged here.
  detail::Ptr<X509> leaf(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!leaf) {
    detail::ClearOpenSSLErrors();
    return PinnedLeaf::kMalformed;
  }
  time_t when = 0;
  time_t* checked = nullptr;  // OpenSSL's own now
  // With no instant given, checked stays null and OpenSSL compares against the current time.
  if (at) {
    when = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(at->time_since_epoch()).count());
    checked = &when;
  }
  // X509_cmp_time counts an equal time as earlier and returns -1. An instant equal to notBefore is
  // therefore inside the validity, and one equal to notAfter is outside.
  if (X509_cmp_time(X509_get0_notBefore(leaf.get()), checked) > 0 ||
      X509_cmp_time(X509_get0_notAfter(leaf.get()), checked) < 0) {
    return PinnedLeaf::kOutsideValidity;
  }
  // The digest covers the bytes as given, not a fresh encoding. It is compared last, so a
  // different certificate that has also expired gives kOutsideValidity.
  if (encoding::HexEncode(Sha256Sum(der)) != sha256_hex) return PinnedLeaf::kOtherCertificate;
  return PinnedLeaf::kMatches;
}

}  // namespace qb::crypto
