/*
 * Builds TLS client contexts and prepares single connections made from them. NewClientContext sets
 * the version floor and the trust, and has loadRoots fill the store when the peer is to be
 * verified. SetPeerName then runs on an SSL created from such a context, before its handshake. The
 * two are tied by the verify mode: the SSL inherits it from the context, and SetPeerName reads it
 * back to decide whether an unchecked name is acceptable.
 */
#include "base/tls/client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>

namespace qb::tls {
namespace {

// The reason on top of OpenSSL's error queue, which it drains.
std::string sslReason() {
  // ERR_get_error takes the oldest entry of this thread's queue; the rest is dropped so that a
  // later call does not report a stale reason.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Picks one source of roots: the file, else the PEM text, else the system's. An empty Error means
// success.
Error loadRoots(SSL_CTX* c, const ClientOptions& o) {
  if (!o.roots_pem.empty() && !o.roots_file.empty()) {
    return Errorf("%s: roots: both a root list and a root file given", o.what);
  }
  if (!o.roots_file.empty()) {
    if (SSL_CTX_load_verify_locations(c, o.roots_file.c_str(), nullptr) != 1) {
      return Errorf("%s: roots: %s: %s", o.what, o.roots_file, sslReason());
    }
    return {};
  }
  if (o.roots_pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(c) != 1) return Errorf("%s: system roots: %s", o.what, sslReason());
    return {};
  }
  // The BIO reads roots_pem in place without copying, so the options must outlive it; it is freed
  // on return.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(o.roots_pem.data(), static_cast<int>(o.roots_pem.size())), &BIO_free);
  if (!bio) return Errorf("%s: roots: %s", o.what, sslReason());
  // The store is borrowed from the context and must not be freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(c);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    const int ok = X509_STORE_add_cert(store, cert);
    // The store holds its own reference to an added certificate, so the one read here is released
    // whether or not the add worked.
    X509_free(cert);
    if (ok != 1) return Errorf("%s: add root: %s", o.what, sslReason());
    ++added;
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  // Text without a certificate, such as "not a certificate", ends the loop at once with added at
  // 0; accepting it would leave a context that trusts nobody.
  if (added == 0) return Errorf("%s: roots: no PEM certificate in the given roots", o.what);
  return {};
}

// An IPv4 or IPv6 address literal (no brackets).
bool isAddressLiteral(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise. The 16 bytes hold
  // either address family.
  const std::string text(host);
  unsigned char b[16];
  return inet_pton(AF_INET, text.c_str(), b) == 1 || inet_pton(AF_INET6, text.c_str(), b) == 1;
}

}  // namespace

Result<ContextPtr> NewClientContext(const ClientOptions& o) {
  ContextPtr c(SSL_CTX_new(TLS_client_method()));
  if (!c) return Fail(Errorf("%s: context: %s", o.what, sslReason()));
  const int floor = o.min_version == MinVersion::k13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (SSL_CTX_set_min_proto_version(c.get(), floor) != 1) {
    return Fail(Errorf("%s: version floor: %s", o.what, sslReason()));
  }
  if (o.trust == Trust::kPinnedByCaller) {
    if (!o.roots_pem.empty() || !o.roots_file.empty()) {
      return Fail(Errorf("%s: roots given for a pinned peer", o.what));
    }
    // The caller's pin replaces the chain and the name.
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_NONE, nullptr);
    return c;
  }
  SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
  QB_CHECK(loadRoots(c.get(), o));
  return c;
}

Error SetPeerName(SSL* ssl, std::string_view host, NameCheck check, std::string_view what) {
  if (check == NameCheck::kVerify && host.empty()) return Errorf("%s: no peer name to check", what);
  const std::string name(host);
  const bool address = isAddressLiteral(host);
  if (!address && !name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return Errorf("%s: server name: %s", what, sslReason());
  }
  // Reached after the server name is set, so a pinned connection still sends it.
  if (check == NameCheck::kSkip) {
    // Leaving the name unchecked is only sound where a pin replaces it.
    if (SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE) return Errorf("%s: a verified peer needs its name checked", what);
    return {};
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  const int ok = address ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                         : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (ok != 1) return Errorf("%s: %s check: %s", what, address ? "address" : "host name", sslReason());
  return {};
}

}  // namespace qb::tls
