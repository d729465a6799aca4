/*
 * Turns OpenSSL's per-thread error queue into one error value, and ends the process when a library
 * failure leaves callers nothing to handle.
 */
#include "base/crypto/openssl_util.h"

#include <openssl/err.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qb::crypto::detail {

Error OpenSSLError(const Error& sentinel, std::string_view step) {
  std::string reasons;
  // ERR_get_error removes the oldest entry and returns 0 once none is left.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!reasons.empty()) reasons += "; ";
    reasons += buf;
  }
  if (reasons.empty()) return Errorf("%w: %s", sentinel, step);
  return Errorf("%w: %s: %s", sentinel, step, reasons);
}

void ClearOpenSSLErrors() { ERR_clear_error(); }

void Unreachable(std::string_view what) {
  std::fprintf(stderr, "crypto: the library failed in %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

void SodiumReady() {
  // sodium_init returns 1 if already started, so only a negative value is failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) Unreachable("sodium_init");
}

}  // namespace qb::crypto::detail
