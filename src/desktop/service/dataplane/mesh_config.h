// The networking engine's description of one room, built once per apply
// from a verified snapshot and the device's tunnel key: this PC as the self
// node, every member and game host as a peer, the relay map, the WireGuard,
// router and DNS settings and the packet filter. Immutable once built: the
// engine's lookups read the running one without locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/netip/netip.h"
#include "base/time/time.h"
#include "desktop/ipc/messages_network_state.h"
#include "desktop/service/network/network_policy_runtime.h"
#include "desktop/service/networksnapshot/network_snapshot.h"
#include "tunneltransport/engine/engine.h"

namespace qb::desktop::service {

inline constexpr int kEngineCapabilityVersion = 142;
// Node names end in a reserved name so that none can resolve.
inline constexpr std::string_view kNodeNameSuffix = ".quillbrook.invalid.";

struct meshPeerRoute {
  netip::Prefix Prefix;
  tunneltransport::engine::Node Node;
};

struct meshSnapshotConfig {
  // The tunnel key and the discovery key derived from it, each held once:
  // every copy of this configuration, its policy model and the engine refer
  // to the same owner, which wipes the key when the last of them goes.
  tunneltransport::engine::PrivateKeyRef PrivateKey;
  tunneltransport::engine::PrivateKeyRef DiscoPrivateKey;
  tunneltransport::engine::Node Self;
  std::vector<tunneltransport::engine::Node> Peers;
  tunneltransport::engine::RelayMap RelayMap;
  tunneltransport::engine::WireGuardConfig WireGuard;
  tunneltransport::engine::RouterConfig Router;
  tunneltransport::engine::DNSConfig DNS;
  std::map<tunneltransport::engine::Key, std::vector<netip::Prefix>> allowedByKey;
  std::vector<meshPeerRoute> peerByRoute;
  std::map<std::string, tunneltransport::engine::Node> peerByDeviceID;
  relayRegionIndex relayRegions;

  std::optional<meshPeerRoute> peerForIP(netip::Addr addr) const;
};

Result<meshSnapshotConfig> buildMeshSnapshotConfig(const SignedNetworkSnapshot& snapshot,
                                                   encoding::ByteView privateKey, Time now);
Result<meshSnapshotConfig> buildMeshSnapshotConfigAt(const SignedNetworkSnapshot& snapshot,
                                                     encoding::ByteView privateKey, SnapshotTime policyTime);

std::int64_t nodeID(std::string_view id);
int relayRegionID(std::string_view relayID);
std::string relayRegionCode(int regionID);
relayRegionIndex buildRelayRegionIndex(const std::vector<SnapshotRelay>& relays);
// The region with that code when known, else the preferred one; with its
// relay ID, none when there is no such relay.
std::optional<std::pair<int, std::string>> homeRelay(const relayRegionIndex& index, std::string_view code);

struct relayMapResult {
  int homeRegion = 0;
  tunneltransport::engine::RelayMap map;
};
Result<relayMapResult> buildRelayMap(const std::vector<SnapshotRelay>& relays);
Result<relayMapResult> assembleRelayMap(const std::vector<SnapshotRelay>& relays,
                                        const std::vector<SnapshotSTUNServer>& stun);

// Every member, then every game host (as a peer of kind "GAME_HOST").
std::vector<SnapshotPeer> routingPeers(const SignedNetworkSnapshot& snapshot);
std::string runtimePeerID(const SignedNetworkSnapshot& snapshot, const SnapshotPeer& peer);

tunneltransport::engine::PacketFilter snapshotPacketFilter(const meshSnapshotConfig& config);

// What the driver knows of its home relay.
struct relayHomeObservation {
  std::string RelayID;
  Duration Latency{};
  bool LatencyMeasured = false;
  Time LastFrameAt{};
  Time ConnectStartedAt{};
};
ipc::RelayRuntime deriveRelayRuntime(const relayHomeObservation& observation, Time now);
std::uint32_t relayRuntimeRTTMilliseconds(Duration d);

}  // namespace qb::desktop::service
