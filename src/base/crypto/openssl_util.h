// Internal to the crypto module: ownership of OpenSSL objects, the
// translation of OpenSSL's error queue into errors, and libsodium's start.
// Not for other modules; OpenSSL and libsodium stay out of the public
// headers.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "base/error/error.h"

namespace qb::crypto::detail {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};

template <typename T>
using Ptr = std::unique_ptr<T, Free>;

// Wraps sentinel with the failed step and the text of OpenSSL's error queue
// (which it drains): "<sentinel>: <step>: <openssl reason>".
Error OpenSSLError(const Error& sentinel, std::string_view step);

// Clears the error queue after an expected failure, so a later error report
// does not pick up stale entries.
void ClearOpenSSLErrors();

// A non-null pointer for a possibly empty buffer: some OpenSSL calls treat a
// null pointer as "not given" even with length zero.
inline const unsigned char* NonNull(const unsigned char* p) {
  static const unsigned char empty = 0;
  return p ? p : &empty;
}

// Aborts with a message when an OpenSSL call that cannot fail on valid
// arguments (hashing, MAC) fails anyway: a broken library, not a condition
// for callers to handle.
[[noreturn]] void Unreachable(std::string_view what);

// Starts libsodium once (it picks the fastest code for this processor)
// before the first call into it.
void SodiumReady();

}  // namespace qb::crypto::detail
