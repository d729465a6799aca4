// The TLS client side every outgoing connection shares: one context with the
// peer's chain verified against the trust its caller names and a floor on
// the protocol version, and per connection the server name sent and the name
// or address the certificate must carry.
//
//   auto ctx = QB_TRY(tls::NewClientContext({.what = "resolver TLS", .roots_pem = pem}));
//   SSL* ssl = SSL_new(ctx.get());
//   QB_CHECK(tls::SetPeerName(ssl, "dns.example", tls::NameCheck::kVerify, "resolver TLS"));
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace qb::tls {

enum class MinVersion { k12, k13 };

// What the peer's certificate is checked against.
enum class Trust {
  // The system's roots, or exactly roots_pem / roots_file when one is given.
  kRoots,
  // Nothing during the handshake: the caller compares the leaf with a pin of
  // its own afterwards, and must refuse the connection when it differs.
  kPinnedByCaller,
};

struct ClientOptions {
  // Names the context in errors ("<what>: roots: <reason>").
  std::string what = "TLS";
  MinVersion min_version = MinVersion::k12;
  Trust trust = Trust::kRoots;
  // At most one of the two; neither: the system's roots.
  std::string roots_pem;   // one or more PEM certificates
  std::string roots_file;  // a file of PEM certificates
};

struct ContextFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextFree>;

// Fails naming what is wrong: roots that hold no certificate, both root
// sources given, roots given with a pinned peer.
Result<ContextPtr> NewClientContext(const ClientOptions& options);

enum class NameCheck {
  kVerify,  // the certificate must carry host (a DNS name or an address)
  kSkip,    // only on a context of Trust::kPinnedByCaller; refused on any other
};

// Sets up one connection toward host, before the handshake: a host name goes
// out as the server name (an address never does, RFC 6066), and with kVerify
// the certificate must name it. An empty host with kVerify is refused, so no
// connection goes out unnamed and unchecked.
Error SetPeerName(SSL* ssl, std::string_view host, NameCheck check, std::string_view what = "TLS");

}  // namespace qb::tls
