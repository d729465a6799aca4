/*
 * Computes the plain, keyed and HMAC forms of BLAKE2s through OpenSSL's EVP interface. The
 * algorithms are fetched once and shared by all threads, while the contexts belong to one thread
 * each. Every public function borrows its thread's context, initialises it, feeds the input and
 * finalises, so calls on one thread may follow each other in any order. A library failure or a bad
 * length goes to Unreachable, and callers get no error to handle.
 */
#include "base/crypto/blake2s.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "base/crypto/openssl_util.h"

namespace qb::crypto {
namespace {

using detail::NonNull;
using detail::Ptr;
using detail::Unreachable;

// The static's initialisation runs once even when threads race to it, and the fetched object is
// kept for the life of the process.
const EVP_MD* blake2s() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (md == nullptr) Unreachable("EVP_MD_fetch(BLAKE2S-256)");
  return md;
}

EVP_MAC* keyedMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  if (mac == nullptr) Unreachable("EVP_MAC_fetch(BLAKE2SMAC)");
  return mac;
}

EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) Unreachable("EVP_MAC_fetch(HMAC)");
  return mac;
}

// Contexts are kept per thread: the handshake and cookie paths hash many
// small inputs, and a fresh context each time costs an allocation.
struct ThreadContexts {
  Ptr<EVP_MD_CTX> md{EVP_MD_CTX_new()};
  Ptr<EVP_MAC_CTX> keyed{EVP_MAC_CTX_new(keyedMac())};
  Ptr<EVP_MAC_CTX> hmac{EVP_MAC_CTX_new(crypto::hmacAlgorithm())};
  // Whether this thread's HMAC context already knows its digest.
  bool hmac_ready = false;
};

ThreadContexts& contexts() {
  thread_local ThreadContexts c;
  if (!c.md || !c.keyed || !c.hmac) Unreachable("BLAKE2s contexts");
  return c;
}

// An empty view may have a null pointer and adds nothing to the hash, so it is skipped.
void update(EVP_MAC_CTX* ctx, ByteView data) {
  if (!data.empty() && EVP_MAC_update(ctx, data.data(), data.size()) != 1) Unreachable("EVP_MAC_update");
}

}  // namespace

// The boundary between a and b leaves no trace: "a" with "bc" hashes like "abc".
Blake2sDigest Blake2s256(ByteView a, ByteView b) {
  EVP_MD_CTX* ctx = contexts().md.get();
  Blake2sDigest out;
  unsigned int len = 0;
  if (EVP_DigestInit_ex2(ctx, blake2s(), nullptr) != 1 ||
      (!a.empty() && EVP_DigestUpdate(ctx, a.data(), a.size()) != 1) ||
      (!b.empty() && EVP_DigestUpdate(ctx, b.data(), b.size()) != 1) ||
      EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) {
    Unreachable("BLAKE2s-256");
  }
  return out;
}

void Blake2sKeyed(ByteView key, ByteView data, std::span<std::uint8_t> out) {
  if (key.empty() || key.size() > kBlake2sSize || out.empty() || out.size() > kBlake2sSize) {
    Unreachable("keyed BLAKE2s parameters");
  }
  EVP_MAC_CTX* ctx = contexts().keyed.get();
  // params holds only a pointer to size, so size must live until the init. It is passed on every
  // call, since the context may last have served another output length.
  std::size_t size = out.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) Unreachable("EVP_MAC_init(BLAKE2SMAC)");
  update(ctx, data);
  if (EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != out.size()) Unreachable("EVP_MAC_final");
}

Blake2sDigest HmacBlake2s(ByteView key, ByteView a, ByteView b) {
  ThreadContexts& c = contexts();
  EVP_MAC_CTX* ctx = c.hmac.get();
  char digest[] = "BLAKE2S-256";
  // The length 0 makes OpenSSL measure the string itself. A null key pointer would tell the init
  // to keep the previous key, so an empty key is passed through NonNull.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // The digest is set once per thread; later inits only change the key.
  if (EVP_MAC_init(ctx, NonNull(key.data()), key.size(), c.hmac_ready ? nullptr : params) != 1) {
    Unreachable("EVP_MAC_init(HMAC-BLAKE2s)");
  }
  c.hmac_ready = true;
  update(ctx, a);
  update(ctx, b);
  Blake2sDigest out;
  std::size_t len = 0;
  if (EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != out.size()) Unreachable("EVP_MAC_final");
  return out;
}

}  // namespace qb::crypto
