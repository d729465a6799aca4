/*
 * Turns a snapshot and a private key into the configuration the engine runs on, and separately
 * derives a relay's reported state from timestamps. buildMeshSnapshotConfigAt does the main work
 * in a fixed order: validate, take the keys, choose relays and build their map, describe this
 * device, add the peers, then sort. The other builders are its steps, and peerForIP and
 * snapshotPacketFilter read the tables it leaves behind. The functions keep no state between
 * calls, and refusals wrap ErrSnapshotInvalid so callers can test for that one error.
 */
#include "desktop/service/dataplane/mesh_config.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/crypto/sha256.h"
#include "base/crypto/x25519.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/networksnapshot/network_snapshot_policy.h"
#include "tunneltransport/transport/relay_map.h"

namespace qb::desktop::service {
namespace engine = tunneltransport::engine;

namespace {

Result<engine::Key> keyOf(encoding::ByteView bytes) {
  // Must come before the copy, which reads exactly 32 bytes whatever the length of the view.
  if (bytes.size() != 32) return Fail(Errorf("%w: key is not 32 bytes", ErrSnapshotInvalid));
  engine::Key k;
  std::memcpy(k.data(), bytes.data(), 32);
  return k;
}

// The one owner of a private key, read in place from its source.
Result<engine::PrivateKeyRef> privateKeyOf(encoding::ByteView bytes) {
  if (bytes.size() != 32) return Fail(Errorf("%w: key is not 32 bytes", ErrSnapshotInvalid));
  return std::make_shared<const engine::PrivateKey>(engine::PrivateKey::From(bytes));
}

Result<netip::Prefix> hostPrefix(std::string_view text) {
  auto addr = netip::ParseAddr(text);
  if (!addr || !addr->Is4()) return Fail(Errorf("%w: address %s is not IPv4", ErrSnapshotInvalid, text));
  return netip::Prefix(*addr, 32);
}

bool prefixEqual(const netip::Prefix& a, const netip::Prefix& b) { return a.addr() == b.addr() && a.bits() == b.bits(); }

std::string nodeName(std::string_view id) { return "device-" + std::string(id) + std::string(kNodeNameSuffix); }

}  // namespace

// Reads the first eight digest bytes as a big-endian number and clears the top bit, so the result
// is positive: a digest starting 80 00 00 00 00 00 00 05 gives 5. A result of 0 becomes 1, which
// keeps 0 from ever being a node's ID. Different texts can still share a number, so the builder
// checks for collisions.
std::int64_t nodeID(std::string_view id) {
  const auto sum = crypto::Sha256Sum(id);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | sum[i];
  v &= ~(std::uint64_t{1} << 63);
  return v == 0 ? 1 : static_cast<std::int64_t>(v);
}

int relayRegionID(std::string_view relayID) { return tunneltransport::regionIDOf(relayID); }

// The same text is the region's code in the relay map and the key in regionByCode. homeRelay can
// only turn a code back into a region while both come from here.
std::string relayRegionCode(int regionID) { return fmt::format("qb-{:08x}", regionID); }

// Indexes relays by region number and by code. When two relays share a number the first one wins
// here, whereas buildRelayMap refuses the list.
relayRegionIndex buildRelayRegionIndex(const std::vector<SnapshotRelay>& relays) {
  relayRegionIndex index;
  for (const auto& relay : relays) {
    const int id = relayRegionID(relay.RelayID);
    if (index.relayByRegion.contains(id)) continue;
    index.regionByCode[relayRegionCode(id)] = id;
    index.relayByRegion[id] = relay.RelayID;
    // 0 stands for "none chosen yet", so the first relay with a nonzero region becomes the
    // preferred one and later ones don't replace it.
    if (index.PreferredRegionID == 0) index.PreferredRegionID = id;
  }
  return index;
}

std::optional<std::pair<int, std::string>> homeRelay(const relayRegionIndex& index, std::string_view code) {
  int id = index.PreferredRegionID;
  if (auto it = index.regionByCode.find(std::string(code)); it != index.regionByCode.end()) id = it->second;
  // An unknown code has fallen back to the preferred region by now. That region may itself have no
  // relay, as with an empty index, and then the answer is none.
  auto relay = index.relayByRegion.find(id);
  if (relay == index.relayByRegion.end()) return std::nullopt;
  return std::pair{id, relay->second};
}

// Gives each relay a region of its own holding a single node. The home region is the first in list
// order; Priority affects only the score, not this choice.
Result<relayMapResult> buildRelayMap(const std::vector<SnapshotRelay>& relays) {
  relayMapResult out;
  for (const auto& relay : relays) {
    const int id = relayRegionID(relay.RelayID);
    // Checked before anything is stored, since a second relay with the same number would silently
    // overwrite the first one's score and region.
    if (out.map.Regions.contains(id)) return Fail(Errorf("%w: relay region ID collision", ErrSnapshotInvalid));
    // The score is 100 to the power of the priority, capped at 3: priorities 0, 1, 2 and 3 give 1,
    // 100, 10000 and 1000000, and 7 also gives 1000000. Priorities above 3 therefore can't be told
    // apart.
    out.map.HomeScores[id] = std::pow(100.0, std::min<std::uint32_t>(relay.Priority, 3));
    engine::RelayNode node;
    node.Name = fmt::format("qb-{:08x}-a", id);
    node.RegionID = id;
    node.HostName = relay.Endpoint;
    node.RelayPort = static_cast<int>(relay.TCPPort);
    node.STUNPort = static_cast<int>(relay.UDPPort);
    // Only this kind has its endpoint checked as an IPv4 address and copied into the address
    // fields. For other kinds the node carries the endpoint as its host name alone.
    if (relay.EndpointKind == "IPV4") {
      auto addr = netip::ParseAddr(relay.Endpoint);
      if (!addr || !addr->Is4()) return Fail(Errorf("%w: relay IPv4 endpoint is invalid", ErrSnapshotInvalid));
      node.IPv4 = relay.Endpoint;
      node.IPv6 = "none";
    }
    // Writes the TLS settings into the node, so it has to run before the node is copied into its
    // region below.
    if (Error err = tunneltransport::ConfigureRelayTLS(
            &node, {relay.TLSVerificationMode, relay.TLSServerNameOrIP, relay.CertificateIdentity})) {
      return Fail(Errorf("%w: %w", ErrSnapshotInvalid, err));
    }
    out.map.Regions[id] = engine::RelayRegion{
        .RegionID = id, .RegionCode = relayRegionCode(id), .RegionName = "QuillBrook relay", .Nodes = {node}};
    if (out.homeRegion == 0) out.homeRegion = id;
  }
  return out;
}

// Builds the relay regions first and then adds the STUN servers as further regions. With no relays
// the result can still hold STUN regions.
Result<relayMapResult> assembleRelayMap(const std::vector<SnapshotRelay>& relays,
                                        const std::vector<SnapshotSTUNServer>& stun) {
  auto base = QB_TRY(buildRelayMap(relays));
  std::vector<tunneltransport::STUNServer> servers;
  for (const auto& s : stun) {
    servers.push_back({s.STUNServerID, s.EndpointKind, s.Endpoint, static_cast<int>(s.UDPPort)});
  }
  auto combined = tunneltransport::AddSTUNRegions(&base.map, servers);
  if (!combined) return Fail(Errorf("%w: %v", ErrSnapshotInvalid, combined.error().Message()));
  relayMapResult out;
  // The home region is worked out on the combined map, starting from the first relay's region.
  // This has to happen before the map is moved out on the next line.
  out.homeRegion = tunneltransport::RelayHomeRegion(&*combined, base.homeRegion);
  out.map = std::move(*combined);
  return out;
}

std::vector<SnapshotPeer> routingPeers(const SignedNetworkSnapshot& snapshot) {
  std::vector<SnapshotPeer> out;
  // Taken by value so that the kind can be set without touching the snapshot.
  for (auto peer : snapshot.Peers) {
    peer.resourceKind = "DEVICE";
    out.push_back(std::move(peer));
  }
  for (const auto& host : snapshot.GameHosts) {
    // The host ID goes into DeviceID, so later code handles hosts and members alike; from here on
    // only resourceKind tells them apart.
    out.push_back(SnapshotPeer{.DeviceID = host.HostID,
                               .NetworkPublicKey = host.NetworkPublicKey,
                               .DiscoPublicKey = host.DiscoPublicKey,
                               .VirtualIPv4 = host.VirtualIPv4,
                               .AllowedIPv4 = host.AllowedIPv4,
                               .resourceKind = "GAME_HOST"});
  }
  return out;
}

// Gives the ID under which a peer is numbered and looked up. It is the plain ID, except in schema
// 2 when one ID is both a member and a game host: for an ID "A" the member stays "A" and the host
// becomes "GAME_HOST/A". Under other schemas both would keep "A", get the same node number and be
// refused as a collision.
std::string runtimePeerID(const SignedNetworkSnapshot& snapshot, const SnapshotPeer& peer) {
  if (peer.resourceKind == "GAME_HOST" && snapshot.SchemaVersion == 2) {
    const bool device = std::any_of(snapshot.Peers.begin(), snapshot.Peers.end(),
                                    [&](const SnapshotPeer& p) { return p.DeviceID == peer.DeviceID; });
    const bool host = std::any_of(snapshot.GameHosts.begin(), snapshot.GameHosts.end(),
                                  [&](const SnapshotGameHost& h) { return h.HostID == peer.DeviceID; });
    if (device && host) return "GAME_HOST/" + peer.DeviceID;
  }
  return peer.DeviceID;
}

Result<meshSnapshotConfig> buildMeshSnapshotConfig(const SignedNetworkSnapshot& snapshot,
                                                   encoding::ByteView privateKey, Time now) {
  return buildMeshSnapshotConfigAt(snapshot, privateKey, snapshot.policyTime(now));
}

Result<meshSnapshotConfig> buildMeshSnapshotConfigAt(const SignedNetworkSnapshot& snapshot,
                                                     encoding::ByteView privateKey, SnapshotTime policyTime) {
  // Runs before any key is copied or derived, so a refused snapshot costs no key handling.
  if (Error err = validateSnapshotNetwork(snapshot)) return Fail(Errorf("%w: %w", ErrSnapshotInvalid, err));
  meshSnapshotConfig cfg;
  cfg.PrivateKey = QB_TRY(privateKeyOf(privateKey));
  const crypto::SecretBytes disco = deriveDiscoPrivateKey(privateKey);
  cfg.DiscoPrivateKey = QB_TRY(privateKeyOf(disco.view()));
  const netip::Prefix self = QB_TRY(hostPrefix(snapshot.VirtualIPv4));

  const auto peers = routingPeers(snapshot);
  // Relays are taken all or none. Outside schema 2 the whole list is used; in schema 2 one peer
  // that may use relays at policyTime brings in the whole list, and with no such peer it stays
  // empty. The limit for each single peer is applied later, through its HomeRelayRegion.
  std::vector<SnapshotRelay> chosen;
  if (snapshot.SchemaVersion != 2) {
    chosen = snapshot.Relays;
  } else {
    for (const auto& peer : peers) {
      if (snapshot.relayAllowedPeer(peer.resourceKind, peer.DeviceID, policyTime)) {
        chosen = snapshot.Relays;
        break;
      }
    }
  }
  auto relays = QB_TRY(assembleRelayMap(chosen, snapshot.STUNServers));
  cfg.RelayMap = std::move(relays.map);

  // Both public keys are computed from the private keys held here, not read from the snapshot, so
  // the self node matches the keys the engine is given.
  auto selfPublic = crypto::X25519PublicKeyFromPrivate(privateKey);
  auto discoPublic = crypto::X25519PublicKeyFromPrivate(disco.view());
  if (!selfPublic || !discoPublic) return Fail(Errorf("%w: tunnel private key is unusable", ErrSnapshotInvalid));
  cfg.Self = engine::Node{.ID = nodeID(snapshot.TargetDeviceID),
                          .StableID = snapshot.TargetDeviceID,
                          .Name = nodeName(snapshot.TargetDeviceID),
                          .NodeKey = *selfPublic,
                          .DiscoKey = *discoPublic,
                          .Addresses = {self},
                          .AllowedIPs = {self},
                          .HomeRelayRegion = relays.homeRegion,
                          .CapabilityVersion = kEngineCapabilityVersion,
                          .MachineAuthorized = true};
  // Built from the same `chosen` list as the relay map, so both hold the same relay regions. The
  // preferred region then goes through RelayHomeRegion from the same starting region as in
  // assembleRelayMap, which keeps it in step with Self.HomeRelayRegion.
  cfg.relayRegions = buildRelayRegionIndex(chosen);
  cfg.relayRegions.PreferredRegionID = tunneltransport::RelayHomeRegion(&cfg.RelayMap, cfg.relayRegions.PreferredRegionID);
  cfg.WireGuard = {cfg.PrivateKey, {self}};
  cfg.Router.LocalAddrs = {self};

  // Both maps start with this device, so a peer that has its node number or its public key is
  // refused like any other duplicate.
  std::map<std::int64_t, std::string> ids{{cfg.Self.ID, snapshot.TargetDeviceID}};
  std::map<engine::Key, std::string> keys{{cfg.Self.NodeKey, snapshot.TargetDeviceID}};
  for (const auto& peer : peers) {
    // keyOf checks the length too, but can't say which peer the key belongs to.
    if (peer.NetworkPublicKey.size() != 32 || peer.DiscoPublicKey.size() != 32) {
      return Fail(Errorf("%w: peer key of %s is not 32 bytes", ErrSnapshotInvalid, peer.DeviceID));
    }
    const engine::Key nodeKey = QB_TRY(keyOf(peer.NetworkPublicKey));
    const engine::Key discoKey = QB_TRY(keyOf(peer.DiscoPublicKey));
    const std::string runtimeID = runtimePeerID(snapshot, peer);
    const std::int64_t id = nodeID(runtimeID);
    // Must precede the store into `ids`, or the later peer would replace the earlier one and the
    // clash would go unseen.
    if (auto it = ids.find(id); it != ids.end()) {
      return Fail(Errorf("%w: node ID collision between %s and %s", ErrSnapshotInvalid, peer.DeviceID, it->second));
    }
    if (engine::IsZero(nodeKey) || engine::IsZero(discoKey) || keys.contains(nodeKey)) {
      const std::string holder = keys.contains(nodeKey) ? keys[nodeKey] : "";
      return Fail(Errorf("%w: duplicate or zero peer key for %s and %s", ErrSnapshotInvalid, peer.DeviceID, holder));
    }
    ids[id] = peer.DeviceID;
    keys[nodeKey] = peer.DeviceID;
    const netip::Prefix own = QB_TRY(hostPrefix(peer.VirtualIPv4));
    std::vector<netip::Prefix> allowed{own};
    for (const auto& text : peer.AllowedIPv4) {
      auto p = netip::ParsePrefix(text);
      if (!p) return Fail(Errorf("%w: allowed prefix %s is invalid", ErrSnapshotInvalid, text));
      if (!prefixEqual(*p, own)) allowed.push_back(*p);
    }
    // Decided for each peer: one that may not use relays gets region 0, even when other peers have
    // brought relays into the map.
    const bool relayAllowed = snapshot.relayAllowedPeer(peer.resourceKind, peer.DeviceID, policyTime);
    // ID and StableID come from the runtime ID but Name from the device ID. A member and a game
    // host sharing one ID thus differ in the first two and have the same name.
    engine::Node node{.ID = id,
                      .StableID = runtimeID,
                      .Name = nodeName(peer.DeviceID),
                      .NodeKey = nodeKey,
                      .DiscoKey = discoKey,
                      .Addresses = {own},
                      .AllowedIPs = allowed,
                      .HomeRelayRegion = relayAllowed ? relays.homeRegion : 0,
                      .CapabilityVersion = kEngineCapabilityVersion,
                      .MachineAuthorized = true};
    cfg.Peers.push_back(node);
    cfg.peerByDeviceID[runtimeID] = node;
    cfg.allowedByKey[nodeKey] = allowed;
    // Each prefix goes both to the router and to the lookup table, so an address routed into the
    // tunnel can be matched to a peer.
    for (const auto& p : allowed) {
      cfg.Router.Routes.push_back(p);
      cfg.peerByRoute.push_back({p, node});
    }
  }
  // IDs are unique by now, so this order doesn't depend on how the snapshot listed its peers.
  std::sort(cfg.Peers.begin(), cfg.Peers.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  std::stable_sort(cfg.peerByRoute.begin(), cfg.peerByRoute.end(),
                   [](const auto& a, const auto& b) { return a.Prefix.bits() > b.Prefix.bits(); });
  return cfg;
}

// This device's addresses are tried first, so a wide peer prefix that covers them can't claim
// them. The peer table is then scanned in order and depends on the builder's sort.
std::optional<meshPeerRoute> meshSnapshotConfig::peerForIP(netip::Addr addr) const {
  for (const auto& p : Self.Addresses) {
    if (p.Contains(addr)) return meshPeerRoute{netip::Prefix(addr, addr.Is4() ? 32 : 128), Self};
  }
  for (const auto& route : peerByRoute) {
    if (route.Prefix.Contains(addr)) return route;
  }
  return std::nullopt;
}

// Makes a single rule: TCP, UDP and ICMP on all ports, from any prefix a peer may use, to this
// device's first address. Sources come from peerByRoute, so subnets behind a peer are included
// along with its own /32.
engine::PacketFilter snapshotPacketFilter(const meshSnapshotConfig& config) {
  engine::FilterRule rule;
  rule.Protocols = {6, 17, 1};
  for (const auto& r : config.peerByRoute) rule.Sources.push_back(r.Prefix);
  if (!config.Self.Addresses.empty()) rule.Destination = config.Self.Addresses.front();
  rule.FirstPort = 0;
  rule.LastPort = 65535;
  engine::PacketFilter filter;
  filter.Rules = {rule};
  filter.LocalNets = config.Self.Addresses;
  filter.LogIPs = config.Self.Addresses;
  return filter;
}

// Rounds up and limits the result to 1 through 60000: 1.2 ms gives 2, zero or negative gives 1,
// and 90 s gives 60000. A measured value is therefore never 0, which deriveRelayRuntime uses for
// "not measured".
std::uint32_t relayRuntimeRTTMilliseconds(Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 1, 60000));
}

ipc::RelayRuntime deriveRelayRuntime(const relayHomeObservation& o, Time now) {
  ipc::RelayRuntime out;
  out.ObservedAtUnixMilliseconds = UnixMilli(now);
  if (o.RelayID.empty()) {
    out.State = "NONE";
    return out;
  }
  out.RelayID = o.RelayID;
  // A default Time means the event never happened. The grace period ends at exactly 15 seconds.
  const bool grace = o.ConnectStartedAt != Time{} && now - o.ConnectStartedAt < std::chrono::seconds(15);
  // A frame older than the current attempt belongs to an earlier connection and doesn't end
  // CONNECTING. Once the grace period is over it counts again: with a frame 10 s before the
  // attempt, 14 s in is CONNECTING, and 16 s in is CONNECTED because the frame is 26 s old, within
  // the 75 s limit.
  if (grace && (o.LastFrameAt == Time{} || o.LastFrameAt < o.ConnectStartedAt)) {
    out.State = "CONNECTING";
  } else if (o.LastFrameAt != Time{} && now - o.LastFrameAt <= std::chrono::seconds(75)) {
    out.State = "CONNECTED";
    out.RTTMilliseconds = o.LatencyMeasured ? relayRuntimeRTTMilliseconds(o.Latency) : 0;
  } else {
    out.State = "UNREACHABLE";
  }
  return out;
}

}  // namespace qb::desktop::service
