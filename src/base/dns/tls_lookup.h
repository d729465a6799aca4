// Name lookups carried over TLS (DNS over TLS, RFC 7858) to one chosen
// resolver, bypassing the local resolver: for callers whose local resolver
// cannot be trusted to answer with real addresses. Each lookup opens its
// own connection; nothing is cached.
//
//   auto addrs = QB_TRY(dns::LookupIPv4OverTLS(ctx, {.Address = "1.1.1.1:853",
//                                                    .ServerName = "cloudflare-dns.com"}, "example.org"));
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/netip/netip.h"

namespace qb::dns {

inline const Error ErrNoAddress = Error::New("name has no IPv4 address");
inline const Error ErrNameNotFound = Error::New("name not found");

struct TLSResolver {
  // The resolver's IPv4 address and port ("192.0.2.1:853"); always
  // dialled as given, never looked up.
  std::string Address;
  // The name its certificate must carry.
  std::string ServerName;
  // PEM roots; absent: the system roots.
  std::optional<std::string> RootCAs;
  std::chrono::milliseconds ConnectTimeout{8000};
  // The TLS handshake and the exchange together; a resolver that accepts
  // and then stays silent is left after this.
  std::chrono::milliseconds ExchangeTimeout{8000};
};

// The IPv4 addresses of host (written fully qualified on the wire), asked
// of the resolver over a fresh TLS 1.2+ connection whose certificate is
// verified for ServerName. Fails with ErrNoAddress when the name has no A
// record, ErrNameNotFound when it does not exist, the context's cause when
// it ends first, and a described error for a connection, TLS or answer
// failure.
Result<std::vector<netip::Addr>> LookupIPv4OverTLS(const Context& ctx, const TLSResolver& resolver,
                                                   std::string_view host);

// The IPv4 addresses of a resolver's answer (the DNS message without its
// length prefix) to the query of that identifier, with the errors above; a
// described error for an answer that is malformed or answers another query.
Result<std::vector<netip::Addr>> ParseIPv4Answer(std::span<const unsigned char> answer, unsigned short id);

}  // namespace qb::dns
