/*
 * Moves a running engine from its installed configuration to a candidate one and returns the
 * configuration the caller must then treat as installed. update() runs its refusals first, then
 * raises the floor, then builds the next configuration from copied nodes, and only then calls the
 * sink. The sink sees peers stripped of outgoing home relays, the new relay map, the final peers
 * and the forced home relay, in that order. installed() and stopped() both advance the generation,
 * so an update planned before either is refused.
 */
#include "desktop/service/network/network_policy_runtime.h"

#include <algorithm>

#include "base/crypto/secret.h"
#include "desktop/service/network/snapshot_progress.h"

namespace qb::desktop::service {

namespace {

// Both missing, or both the same 32 bytes.
bool sameKey(const std::shared_ptr<const crypto::UniqueSecret<32>>& a,
             const std::shared_ptr<const crypto::UniqueSecret<32>>& b) {
  if (!a || !b) return !a && !b;
  return crypto::ConstantTimeEqual(a->view(), b->view());
}

engineNodeRef withHomeRelay(const engineNodeRef& node, int region) {
  auto copy = std::make_shared<engineNode>(*node);
  copy->HomeRelayRegion = region;
  return copy;
}

// The result points into the vector, so it holds only until that vector changes; null means no
// node has the key.
const engineNodeRef* findByKey(const std::vector<engineNodeRef>& nodes, const encoding::Bytes& key) {
  for (const auto& n : nodes) {
    if (n->Key == key) return &n;
  }
  return nullptr;
}

// Each route is served by the first of the nodes with its node's key.
void repointRoutes(std::vector<enginePeerRoute>& routes, const std::vector<engineNodeRef>& peers) {
  for (auto& route : routes) {
    if (!route.Node) continue;
    // Peers are replaced by copies during an update, so a route left alone would keep a node
    // without the carried endpoints. A route whose key matches no peer keeps its node.
    if (const engineNodeRef* node = findByKey(peers, route.Node->Key)) route.Node = *node;
  }
}

}  // namespace

std::vector<engineNodeRef> orderedPolicyPeers(const std::map<std::string, engineNodeRef>& nodes) {
  std::vector<engineNodeRef> out;
  for (const auto& [id, node] : nodes) out.push_back(node);
  // The map yields nodes by device identifier, and the stable sort keeps that order among equal
  // IDs, so the result is the same on each run.
  std::stable_sort(out.begin(), out.end(), [](const engineNodeRef& a, const engineNodeRef& b) { return a->ID < b->ID; });
  return out;
}

void transportPolicyRuntime::installed(std::string_view profileID, const SignedNetworkSnapshot& snapshot) {
  ++generation_;
  profileID_ = std::string(profileID);
  snapshot_ = snapshot;
  securityFloor_ = snapshot;
}

void transportPolicyRuntime::stopped() {
  // The count goes on rather than restarting, so a generation number from before the stop cannot
  // match a later installation.
  ++generation_;
  profileID_.clear();
  snapshot_.reset();
  securityFloor_.reset();
}

transportPolicyRuntime::updateResult transportPolicyRuntime::update(const Context& ctx, std::string_view profileID,
                                                                    std::uint64_t expectedGeneration,
                                                                    transportPolicySink* sink,
                                                                    const SignedNetworkSnapshot& incoming,
                                                                    const engineSnapshotConfig& installed,
                                                                    const engineSnapshotConfig& candidate) {
  // Every refusal leaves the engine untouched: the installed configuration
  // stays.
  if (Error err = ctx.Err(); err) return {installed, err};
  if (sink == nullptr || !snapshot_ || expectedGeneration != generation_ || profileID != profileID_) {
    return {installed, ErrTransportPolicyStale};
  }
  if (!sameTunnelDataPlaneAuthorization(*snapshot_, incoming) ||
      !sameKey(candidate.PrivateKey, installed.PrivateKey) ||
      !sameKey(candidate.DiscoPrivateKey, installed.DiscoPrivateKey)) {
    return {installed, ErrTransportPolicyRootChanged};
  }
  // The reference looks into securityFloor_ itself, so the comparisons must finish before the
  // floor is assigned below.
  const SignedNetworkSnapshot& floor = securityFloor_ ? *securityFloor_ : *snapshot_;
  if (Error err = validateSnapshotProgress(floor, incoming); err) return {installed, err};
  // With the floor at revision 3, revision 2 is refused and revision 3 passes. Equality has to
  // pass so that a snapshot whose home relay failed can be tried again, but under an equal version
  // the hash must match.
  if (incoming.SnapshotRevision < floor.SnapshotRevision ||
      (incoming.ConfigVersion == floor.ConfigVersion &&
       !crypto::ConstantTimeEqual(incoming.NetworkConfigHash, floor.NetworkConfigHash))) {
    return {installed, ErrTransportPolicyStale};
  }
  // From here the floor stays advanced, whatever happens to the engine.
  securityFloor_ = incoming;

  engineSnapshotConfig next = candidate;
  // Endpoints learned from peer endpoint updates survive for a peer whose
  // key did not change.
  for (auto& [id, node] : next.peerByDeviceID) {
    auto old = installed.peerByDeviceID.find(id);
    if (old == installed.peerByDeviceID.end() || !old->second || old->second->Key != node->Key) continue;
    auto copy = std::make_shared<engineNode>(*node);
    copy->Endpoints = old->second->Endpoints;
    node = copy;
  }
  next.Peers = orderedPolicyPeers(next.peerByDeviceID);
  repointRoutes(next.peerByRoute, next.Peers);

  // Peers whose home relay changes lose it before the new relay map comes.
  std::map<std::string, engineNodeRef> interim;
  for (const auto& [id, node] : installed.peerByDeviceID) {
    auto now = next.peerByDeviceID.find(id);
    // A peer going from region 1 to 2 is sent with 0 here, as is a peer the next configuration
    // drops; one staying in region 1 keeps it.
    const bool keeps = now != next.peerByDeviceID.end() && now->second->HomeRelayRegion == node->HomeRelayRegion;
    interim[id] = withHomeRelay(node, keeps ? node->HomeRelayRegion : 0);
  }
  sink->SetNetworkMap(installed.Self, orderedPolicyPeers(interim));

  const int preferred = next.relayRegions.PreferredRegionID;
  const bool homeReset = preferred != 0 && preferred != installed.relayRegions.PreferredRegionID;
  if (homeRelayResetSink* reset = sink->homeRelayReset(); homeReset && reset != nullptr) {
    reset->SetRelayMapWithoutReSTUN(next.RelayMap);
    sink->SetNetworkMap(next.Self, next.Peers);
    reset->SetHomeless(true);
    reset->SetHomeless(false);
  } else {
    sink->SetRelayMap(next.RelayMap);
    sink->SetNetworkMap(next.Self, next.Peers);
  }

  if (preferred != 0 && sink->ForceSetNearestRelay(preferred) != preferred) {
    // The engine would not take the home relay: fall back to a map without
    // relays (only STUN-only regions stay) and no home region anywhere.
    engineSnapshotConfig fallback = next;
    for (auto& [id, node] : fallback.peerByDeviceID) node = withHomeRelay(node, 0);
    fallback.Peers = orderedPolicyPeers(fallback.peerByDeviceID);
    repointRoutes(fallback.peerByRoute, fallback.Peers);
    if (fallback.Self) fallback.Self = withHomeRelay(fallback.Self, 0);
    for (auto it = fallback.RelayMap.Regions.begin(); it != fallback.RelayMap.Regions.end();) {
      // The region's first node alone decides whether the region stays.
      if (it->second.Nodes.empty() || !it->second.Nodes.front().STUNOnly) {
        fallback.RelayMap.HomeScores.erase(it->first);
        it = fallback.RelayMap.Regions.erase(it);
      } else {
        ++it;
      }
    }
    fallback.relayRegions = relayRegionIndex{};
    // Peers lose their home regions before the relay map shrinks, so none refers to a region
    // already removed.
    sink->SetNetworkMap(fallback.Self, fallback.Peers);
    sink->SetRelayMap(fallback.RelayMap);
    return {fallback, ErrHomeRelayNotInstalled};
  }
  // Reached only when the home relay took or none was wanted; after a fallback the snapshot stays
  // behind the floor.
  snapshot_ = incoming;
  return {next, {}};
}

}  // namespace qb::desktop::service
