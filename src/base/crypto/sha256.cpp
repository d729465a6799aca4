#include "base/crypto/sha256.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <utility>

#include "base/crypto/openssl_util.h"

namespace qb::crypto {
namespace {

using detail::NonNull;
using detail::Ptr;
using detail::Unreachable;

// Fetched once: an implicit fetch on every call costs a provider lookup.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) Unreachable("EVP_MD_fetch(SHA256)");
  return md;
}

// A context started once a thread, that every hash starts from: copying it
// skips the provider's own start (its lookups) that a new start runs.
const EVP_MD_CTX* started() {
  thread_local const Ptr<EVP_MD_CTX> ctx = [] {
    Ptr<EVP_MD_CTX> c(EVP_MD_CTX_new());
    if (!c || EVP_DigestInit_ex2(c.get(), sha256(), nullptr) != 1) Unreachable("EVP_DigestInit_ex2");
    return c;
  }();
  return ctx.get();
}

EVP_MAC* hmac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) Unreachable("EVP_MAC_fetch(HMAC)");
  return mac;
}

EVP_KDF* hkdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) Unreachable("EVP_KDF_fetch(HKDF)");
  return kdf;
}

OSSL_PARAM octets(const char* key, ByteView data) {
  return OSSL_PARAM_construct_octet_string(key, const_cast<unsigned char*>(NonNull(data.data())), data.size());
}

const Error ErrHkdfFailed = Error::New("hkdf expand failed");

Error hkdfExpand(ByteView prk, ByteView info, std::span<std::uint8_t> out) {
  Ptr<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(hkdf()));
  if (!ctx) Unreachable("EVP_KDF_CTX_new");
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, prk);
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return detail::OpenSSLError(ErrHkdfFailed, "EVP_KDF_derive");
  }
  return {};
}

}  // namespace

Sha256Digest Sha256Sum(ByteView data) {
  // One context a thread, started over by Final: making and freeing one for
  // every digest cost more than hashing a short text.
  thread_local Sha256 hash;
  hash.Update(data);
  return hash.Final();
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_MD_CTX_copy_ex(ctx_, started()) != 1) Unreachable("EVP_MD_CTX_copy_ex");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::Update(ByteView data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) Unreachable("EVP_DigestUpdate");
}

Sha256 Sha256::Clone() const {
  Sha256 copy;
  if (EVP_MD_CTX_copy_ex(copy.ctx_, ctx_) != 1) Unreachable("EVP_MD_CTX_copy_ex");
  return copy;
}

Sha256Digest Sha256::Final() {
  Sha256Digest out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1) Unreachable("EVP_DigestFinal_ex");
  if (EVP_MD_CTX_copy_ex(ctx_, started()) != 1) Unreachable("EVP_MD_CTX_copy_ex");
  return out;
}

Sha256Digest HmacSha256(ByteView key, ByteView data) {
  Ptr<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(hmac()));
  if (!ctx) Unreachable("EVP_MAC_CTX_new");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // A non-null key pointer even for the empty key: null means "keep the
  // previous key", and there is none.
  if (EVP_MAC_init(ctx.get(), NonNull(key.data()), key.size(), params) != 1) Unreachable("EVP_MAC_init");
  if (!data.empty() && EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1) Unreachable("EVP_MAC_update");
  Sha256Digest out;
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    Unreachable("EVP_MAC_final");
  }
  return out;
}

SecretBytes HkdfSha256Extract(ByteView salt, ByteView ikm) {
  // RFC 5869's extract is HMAC keyed by the salt; HMAC pads the empty key
  // with zeros, which is the default salt of HashLen zeros.
  Sha256Digest prk = HmacSha256(salt, ikm);
  SecretBytes out(prk);
  Wipe(prk);
  return out;
}

Result<SecretBytes> HkdfSha256Expand(ByteView prk, ByteView info, std::size_t length) {
  if (length > 255 * kSha256Size) return Fail(ErrHkdfLength);
  SecretBytes okm(length);
  if (length == 0) return okm;
  QB_CHECK(hkdfExpand(prk, info, okm.span()));
  return okm;
}

Result<SecretBytes> HkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  SecretBytes prk = HkdfSha256Extract(salt, ikm);
  return HkdfSha256Expand(prk.view(), info, length);
}

}  // namespace qb::crypto
