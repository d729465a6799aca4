// The local endpoint publisher of one running engine: it follows the
// engine's listen ports, endpoint reports and port mappings, offers only
// the endpoints still believed valid (a STUN address from a report run
// after the last port change and seen by it, a mapping still good), and
// hands each selection to the driver, which publishes it to the network
// actor and on to the control server.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "desktop/service/controlframes/transport_candidate.h"
#include "tunneltransport/engine/engine.h"

namespace qb::desktop::service {

struct tunnelListenPorts {
  std::uint16_t IPv4 = 0;  // 0: not reported yet
  std::uint16_t IPv6 = 0;
};

// The source of an engine endpoint type.
std::string_view candidateSourceOfEndpointType(int type);

// The endpoints a peer can use: not this PC's overlay address, not
// unspecified, loopback, multicast or link-local, each local one at its
// family's listen port (none while that port is unknown).
NormalizedCandidates selectLocalEndpointCandidates(netip::Addr self, tunnelListenPorts ports,
                                                   const std::vector<tunneltransport::engine::Endpoint>& endpoints);

// The fields of "network.candidates_collected" for a selection.
struct candidateCounts {
  std::uint64_t localIPv4 = 0, localIPv6 = 0, stunIPv4 = 0, stunIPv6 = 0, mappedIPv4 = 0, mappedIPv6 = 0;
  std::uint64_t truncated = 0;
};
candidateCounts candidatesCollectedCounts(const NormalizedCandidates& selection);

// Every method may run on any engine thread; publish and refresh run with
// the publisher's lock held and must not call back into it.
class localEndpointPublisher {
 public:
  using publishFunc = std::function<void(tunnelListenPorts, const NormalizedCandidates&)>;
  localEndpointPublisher(netip::Addr self, publishFunc publish, const Clock& clock);

  void observePort(std::uint16_t port, std::string_view network) EXCLUDES(mu_);  // "udp4" or "udp6"
  void observeEndpoints(const std::vector<tunneltransport::engine::Endpoint>& endpoints,
                        const std::optional<tunneltransport::engine::NetCheckReport>& report) EXCLUDES(mu_);
  void observeMapping(const tunneltransport::engine::PortMappingResult& mapping) EXCLUDES(mu_);
  void setRefresh(std::function<void()> refresh) EXCLUDES(mu_);
  void Close() EXCLUDES(mu_);

 private:
  void publishLocked() REQUIRES(mu_);

  const netip::Addr self_;
  const publishFunc publish_;
  const Clock& clock_;
  sync::Mutex mu_;
  tunnelListenPorts ports_ GUARDED_BY(mu_);
  std::vector<tunneltransport::engine::Endpoint> reported_ GUARDED_BY(mu_);
  std::optional<tunneltransport::engine::NetCheckReport> latestReport_ GUARDED_BY(mu_);
  std::array<std::optional<tunneltransport::engine::NetCheckReport>, 2> retiredReports_ GUARDED_BY(mu_);
  std::array<Time, 2> changedAt_ GUARDED_BY(mu_);
  std::array<std::optional<tunneltransport::engine::PortMappingResult>, 2> mappings_ GUARDED_BY(mu_);
  std::function<void()> refresh_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace qb::desktop::service
