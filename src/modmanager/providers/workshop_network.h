// The network of the mod sources' hosts for a PC whose local resolver
// answers with substitute addresses (198.18.0.0/15, fc00::/7) in place of
// the real ones, as some proxy tools do: names resolve through the system
// first and, only when that answer holds a substitute address and the host
// is one the mod sources need, again over DNS-over-TLS against fixed public
// resolvers. Every address still goes through the guarded client's public
// address test; nothing else is widened.
//
//   HTTPOptions options{.Network = WorkshopNetwork{}.AsNetwork()};
//   // a download mirror granted by the server joins the fallback hosts:
//   options.Network = options.Network->WithHosts({mirrorHost});
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/netip/netip.h"
#include "modmanager/providers/http.h"

namespace qb::modmanager::providers {

// A public DNS-over-TLS resolver: its IPv4 address with port 853 and the
// name its certificate carries.
struct dotUpstream {
  std::string address;
  std::string serverName;
};

// Tried in this order.
extern const std::array<dotUpstream, 2> workshopDoTUpstreams;
// The GitHub web, API, source-archive and release-asset hosts and the
// Steam Web API's host.
extern const std::array<std::string_view, 5> workshopFallbackHosts;

// An address from the benchmarking range 198.18.0.0/15 or from fc00::/7,
// an IPv4-mapped address judged as its IPv4 form.
bool isFakeIPAddress(const netip::Addr& addr);

// The host's IPv4 addresses from the first upstream that answers with at
// least one; the last upstream's error when none does, the context's when
// it ends after a failed upstream. roots: PEM in place of the system roots.
Result<std::vector<netip::Addr>> dotLookup(const Context& ctx, const std::string& host,
                                           std::span<const dotUpstream> upstreams,
                                           const std::optional<std::string>& roots = std::nullopt);

struct WorkshopNetwork {
  // Hosts allowed the encrypted fallback besides the built-in ones.
  std::vector<std::string> ExtraHosts;
  // The first resolution (context, network name "ip", "ip4" or "ip6", host);
  // unset: the system resolver.
  std::function<Result<std::vector<netip::Addr>>(const Context&, const std::string&, const std::string&)>
      SystemLookup;
  // The fallback resolution; unset: DNS-over-TLS against workshopDoTUpstreams.
  std::function<Result<std::vector<netip::Addr>>(const Context&, const std::string&)> DoTLookup;

  // A copy whose fallback also covers hosts (trimmed, lower-cased; empty
  // names dropped).
  WorkshopNetwork WithHosts(const std::vector<std::string>& hosts) const;
  bool allowsDoTFallback(std::string_view host) const;
  // The system answer, or the fallback's in its place when that answer
  // holds a substitute address for an allowed host. Errors pass unchanged.
  Result<std::vector<netip::Addr>> LookupNetIP(const Context& ctx, const std::string& network,
                                               const std::string& host) const;
  // This network as the guarded client takes it: names through LookupNetIP
  // (both families), connections with an 8 s connect time-out, and
  // Network::WithHosts widening the fallback.
  std::shared_ptr<const Network> AsNetwork() const;
};

}  // namespace qb::modmanager::providers
