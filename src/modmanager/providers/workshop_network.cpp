/*
 * Resolves names through the system first and replaces that answer by a DNS-over-TLS one when it
 * holds a substitute address for an allowed host. The guarded client enters through the closures
 * AsNetwork builds, which lead to LookupNetIP and from there to dotLookup or an injected
 * replacement. Widening the allowed hosts makes a new object each time, so a network already
 * handed out keeps its own list.
 */
#include "modmanager/providers/workshop_network.h"

#include <algorithm>

#include "base/dialer/dialer.h"
#include "base/dns/tls_lookup.h"
#include "base/encoding/ascii.h"
#include "base/encoding/utf8.h"

namespace qb::modmanager::providers {

using namespace std::chrono_literals;

// The addresses are literal IPs, so reaching a resolver does not depend on the local one whose
// answers are in doubt.
const std::array<dotUpstream, 2> workshopDoTUpstreams = {
    dotUpstream{.address = "1.1.1.1:853", .serverName = "cloudflare-dns.com"},
    dotUpstream{.address = "8.8.8.8:853", .serverName = "dns.google"},
};

// Entries must be trimmed and lower-case: allowsDoTFallback normalises the asked host but compares
// these as they stand.
const std::array<std::string_view, 5> workshopFallbackHosts = {
    "github.com", "api.github.com", "codeload.github.com", "objects.githubusercontent.com", kSteamWebAPIHost,
};

namespace {

constexpr auto kDialTimeout = 8s;

std::string normalHost(std::string_view host) { return encoding::ToLowerASCII(encoding::TrimSpace(host)); }

// The system resolver's answer in the asked family.
Result<std::vector<netip::Addr>> systemLookup(const Context& ctx, const std::string& network, const std::string& host) {
  auto all = QB_TRY(dialer::SystemHostLookup(ctx, host));
  if (network == "ip") return all;
  std::vector<netip::Addr> out;
  for (const netip::Addr& a : all) {
    if ((network == "ip4" && a.Unmap().Is4()) || (network == "ip6" && !a.Unmap().Is4())) out.push_back(a);
  }
  return out;
}

}  // namespace

bool isFakeIPAddress(const netip::Addr& addr) {
  static const netip::Prefix benchmarkRange = *netip::ParsePrefix("198.18.0.0/15");
  static const netip::Prefix ulaFakeIPRange = *netip::ParsePrefix("fc00::/7");
  const netip::Addr a = addr.Unmap();
  return benchmarkRange.Contains(a) || ulaFakeIPRange.Contains(a);
}

Result<std::vector<netip::Addr>> dotLookup(const Context& ctx, const std::string& host,
                                           std::span<const dotUpstream> upstreams,
                                           const std::optional<std::string>& roots) {
  // Returned as it is when upstreams is empty.
  Error last = Error::New("no DNS-over-TLS resolver");
  for (const dotUpstream& u : upstreams) {
    dns::TLSResolver r{.Address = u.address, .ServerName = u.serverName, .RootCAs = roots,
                       .ConnectTimeout = kDialTimeout, .ExchangeTimeout = kDialTimeout};
    auto got = dns::LookupIPv4OverTLS(ctx, r, host);
    // A successful but empty answer counts as a failure and moves on to the next upstream.
    if (got && !got->empty()) return got;
    last = got ? Error(dns::ErrNoAddress) : got.error();
    if (ctx.Err()) return Fail(Cause(ctx));
  }
  return Fail(last);
}

WorkshopNetwork WorkshopNetwork::WithHosts(const std::vector<std::string>& hosts) const {
  WorkshopNetwork out = *this;
  for (const std::string& h : hosts) {
    std::string n = normalHost(h);
    if (!n.empty()) out.ExtraHosts.push_back(std::move(n));
  }
  return out;
}

bool WorkshopNetwork::allowsDoTFallback(std::string_view host) const {
  const std::string h = normalHost(host);
  if (std::find(workshopFallbackHosts.begin(), workshopFallbackHosts.end(), h) != workshopFallbackHosts.end()) {
    return true;
  }
  // ExtraHosts can be filled without WithHosts, so its entries are trimmed and compared without
  // regard to case here.
  return std::any_of(ExtraHosts.begin(), ExtraHosts.end(),
                     [&](const std::string& e) { return encoding::EqualFoldASCII(encoding::TrimSpace(e), h); });
}

Result<std::vector<netip::Addr>> WorkshopNetwork::LookupNetIP(const Context& ctx, const std::string& network,
                                                              const std::string& host) const {
  auto first = SystemLookup ? SystemLookup(ctx, network, host) : systemLookup(ctx, network, host);
  if (!first || first->empty() || !allowsDoTFallback(host)) return first;
  if (std::none_of(first->begin(), first->end(), isFakeIPAddress)) return first;
  // The fallback's answer is not judged again here: the guarded client's
  // public address test refuses whatever substitute remains.
  if (DoTLookup) return DoTLookup(ctx, host);
  // The asked family is not passed on: the answer is IPv4 even for "ip6". If this fails, its error
  // is returned, not the substitute.
  return dotLookup(ctx, host, workshopDoTUpstreams);
}

std::shared_ptr<const Network> WorkshopNetwork::AsNetwork() const {
  // The closures share ownership of this copy, so they outlive a temporary WorkshopNetwork.
  auto self = std::make_shared<const WorkshopNetwork>(*this);
  Network n;
  n.Lookup = [self](const Context& ctx, const std::string& host) { return self->LookupNetIP(ctx, "ip", host); };
  n.ConnectTimeout = kDialTimeout;
  n.WithHosts = [self](const std::vector<std::string>& hosts) { return self->WithHosts(hosts).AsNetwork(); };
  return std::make_shared<const Network>(std::move(n));
}

}  // namespace qb::modmanager::providers
