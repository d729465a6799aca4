/*
 * Turns what the engine reports about listen ports, endpoints and port mappings into the candidate
 * list offered to peers. Each accepted observation updates state under one mutex and then rebuilds
 * the whole selection from it, so observations may arrive in any order. A first filter drops STUN
 * and mapped endpoints that the latest report or a live mapping does not confirm; a second drops
 * unusable addresses and gives local ones the listen port. Closing ends all publishing.
 */
#include "desktop/service/dataplane/local_endpoints.h"

namespace qb::desktop::service {
namespace engine = tunneltransport::engine;

namespace {

// 0 for IPv4 (and an invalid address), 1 for IPv6.
std::size_t familyOf(const netip::Addr& addr) {
  const netip::Addr a = addr.Unmap();
  return (!a.IsValid() || a.Is4()) ? 0 : 1;
}

bool sameReport(const std::optional<engine::NetCheckReport>& a, const std::optional<engine::NetCheckReport>& b) {
  // Two absent reports do not match, so an empty retired slot never disqualifies anything.
  if (!a || !b) return false;
  return a->RunAt == b->RunAt && a->GlobalV4 == b->GlobalV4 && a->GlobalV6 == b->GlobalV6;
}

}  // namespace

std::string_view candidateSourceOfEndpointType(int type) {
  switch (type) {
    case engine::kEndpointPortMapped: return CandidateSourcePortMapping;
    case engine::kEndpointSTUN: return CandidateSourceSTUN;
    case engine::kEndpointLocal: return CandidateSourceLAN;
    default: return CandidateSourceOther;
  }
}

NormalizedCandidates selectLocalEndpointCandidates(netip::Addr self, tunnelListenPorts ports,
                                                   const std::vector<engine::Endpoint>& endpoints) {
  std::vector<ReportedEndpoint> kept;
  for (const auto& e : endpoints) {
    const netip::Addr addr = e.Addr.addr().Unmap();
    if (!addr.IsValid() || e.Addr.port() == 0 || addr == self.Unmap() || addr.IsUnspecified() || addr.IsLoopback() ||
        addr.IsMulticast() || addr.IsLinkLocalUnicast()) {
      continue;
    }
    const std::uint16_t port = addr.Is4() ? ports.IPv4 : ports.IPv6;
    // This applies to every type, so STUN and mapped endpoints also wait until their family's port
    // is known.
    if (port == 0) continue;
    const netip::AddrPort address = e.Type == engine::kEndpointLocal ? netip::AddrPort(addr, port) : e.Addr;
    kept.push_back({address, candidateSourceOfEndpointType(e.Type)});
  }
  return SelectCandidates(kept);
}

candidateCounts candidatesCollectedCounts(const NormalizedCandidates& selection) {
  candidateCounts c;
  c.truncated = selection.Truncated;
  for (const auto& candidate : selection.Candidates) {
    const bool v4 = candidate.Address.addr().Is4();
    // A candidate found by both LAN and STUN counts under both, so the sums can exceed the number
    // of candidates.
    for (const auto& s : candidate.Sources) {
      if (s == CandidateSourceSTUN) ++(v4 ? c.stunIPv4 : c.stunIPv6);
      if (s == CandidateSourcePortMapping) ++(v4 ? c.mappedIPv4 : c.mappedIPv6);
      if (s == CandidateSourceLAN) ++(v4 ? c.localIPv4 : c.localIPv6);
    }
  }
  return c;
}

localEndpointPublisher::localEndpointPublisher(netip::Addr self, publishFunc publish, const Clock& clock)
    : self_(self), publish_(std::move(publish)), clock_(clock) {
  changedAt_ = {clock_.Now(), clock_.Now()};
}

void localEndpointPublisher::observePort(std::uint16_t port, std::string_view network) {
  sync::MutexLock lock(mu_);
  if (closed_ || (network != "udp4" && network != "udp6")) return;
  const std::size_t family = network == "udp4" ? 0 : 1;
  std::uint16_t& stored = family == 0 ? ports_.IPv4 : ports_.IPv6;
  if (stored == port) return;
  const std::uint16_t old = stored;
  stored = port;
  // Going from 0 to the first port retires nothing, so a report or mapping that came earlier stays
  // usable.
  if (old != 0) {
    // Every STUN and mapped endpoint of the family is stale until a newer
    // report or mapping arrives.
    changedAt_[family] = clock_.Now();
    // Remembering this report keeps it rejected if it is delivered again, even when its RunAt
    // equals the change time.
    retiredReports_[family] = latestReport_;
    mappings_[family].reset();
  }
  publishLocked();
  if (old != 0 && refresh_) refresh_();
}

void localEndpointPublisher::observeEndpoints(const std::vector<engine::Endpoint>& endpoints,
                                              const std::optional<engine::NetCheckReport>& report) {
  sync::MutexLock lock(mu_);
  if (closed_) return;
  reported_ = endpoints;
  latestReport_ = report;
  publishLocked();
}

void localEndpointPublisher::observeMapping(const engine::PortMappingResult& mapping) {
  sync::MutexLock lock(mu_);
  if (closed_ || !mapping.External.addr().IsValid()) return;
  // A mapping adds no candidate by itself; it only confirms a reported endpoint with the same
  // external address and port.
  mappings_[familyOf(mapping.External.addr())] = mapping;
  publishLocked();
}

void localEndpointPublisher::setRefresh(std::function<void()> refresh) {
  sync::MutexLock lock(mu_);
  if (!closed_) refresh_ = std::move(refresh);
}

void localEndpointPublisher::Close() {
  sync::MutexLock lock(mu_);
  // The observers test this flag under the lock, so publish_ is not called once Close has
  // returned.
  closed_ = true;
  reported_.clear();
  latestReport_.reset();
  retiredReports_ = {};
  refresh_ = nullptr;
}

void localEndpointPublisher::publishLocked() {
  const Time now = clock_.Now();
  std::vector<engine::Endpoint> offered;
  for (const auto& e : reported_) {
    const std::size_t family = familyOf(e.Addr.addr());
    if (e.Type == engine::kEndpointSTUN) {
      // With a port change at time 100, a report run at 99 is refused and one run at 100 passes
      // unless it is the retired one.
      if (!latestReport_ || sameReport(latestReport_, retiredReports_[family]) ||
          latestReport_->RunAt < changedAt_[family]) {
        continue;
      }
      const netip::AddrPort seen = family == 0 ? latestReport_->GlobalV4 : latestReport_->GlobalV6;
      if (!(seen == e.Addr)) continue;
    } else if (e.Type == engine::kEndpointPortMapped) {
      const auto& mapping = mappings_[family];
      // A mapping whose GoodUntil equals now already counts as expired.
      if (!mapping || !(mapping->External == e.Addr) || !(mapping->GoodUntil > now)) continue;
    }
    offered.push_back(e);
  }
  // An empty selection is published too, which lets the receiver see that earlier candidates are
  // gone.
  if (publish_) publish_(ports_, selectLocalEndpointCandidates(self_, ports_, offered));
}

}  // namespace qb::desktop::service
