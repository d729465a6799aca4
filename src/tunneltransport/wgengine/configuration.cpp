/*
 * Keeps the engine's configuration in one state guarded by mu_ and passes the parts that concern
 * WireGuard on to the tunnel's device. SyncDevicePeer writes a peer to the device and records it
 * in synced; later network maps and peer updates then refresh the endpoints of recorded peers.
 * Calls into the device and the peer lookup are made with mu_ released, on values copied out under
 * the lock. Methods that reach the device first take a hold on lifetime_ and give up when that
 * fails, as it does once the engine has stopped.
 */
#include "tunneltransport/wgengine/configuration.h"

#include "tunneltransport/relay/home.h"

namespace qb::tunneltransport::wgengine {
namespace {

using engine::Key;
const Error errStopped = Error::New("userspace engine: the engine has been stopped");

std::string addressText(const std::vector<netip::Prefix>& ps) {
  std::string s;
  for (const auto& p : ps) s += p.addr().String() + "/" + std::to_string(p.bits()) + ",";
  return s;
}

}  // namespace

// Being homeless wins over everything. A forced home counts while the relay map contains it; if it
// is gone the choice falls to latency, but the forced value stays stored and applies again when
// the region returns.
int EffectiveHome(const Configuration::State& config, const std::map<int, Duration>& latency) {
  if (config.homeless) return 0;
  if (config.home != 0 && config.relays.Regions.contains(config.home)) return config.home;
  return relay::ChooseHomeRegion(config.relays, latency);
}

void Configuration::SetPeerConfigLookup(std::function<std::optional<std::vector<netip::Prefix>>(const Key&)> f) {
  sync::MutexLock lock(mu_);
  state_.peerConfig = std::move(f);
}

void Configuration::SetPeerByIPPacketLookup(std::function<std::optional<Key>(netip::Addr)> f) {
  sync::MutexLock lock(mu_);
  state_.peerByPacket = std::move(f);
}

void Configuration::SetPeerByIPLookup(std::function<std::optional<engine::PeerRoute>(netip::Addr)> f) {
  sync::MutexLock lock(mu_);
  state_.peerByIP = std::move(f);
}

void Configuration::SetSelfNode(const engine::Node& self) {
  sync::MutexLock lock(mu_);
  state_.self = self;
}

netip::Addr Configuration::SelfAddress() const {
  sync::MutexLock lock(mu_);
  // The first address stands for the node; without addresses the result is an empty Addr.
  return state_.self.Addresses.empty() ? netip::Addr() : state_.self.Addresses.front().addr();
}

void Configuration::SyncDevicePeer(const Key& peer) {
  Lifetime::Hold life(lifetime_);
  if (!life) return;
  std::function<std::optional<std::vector<netip::Prefix>>(const Key&)> lookup;
  std::optional<netip::AddrPort> endpoint;
  {
    sync::MutexLock lock(mu_);
    // The function is copied so that it can run after the lock is released, and may then call back
    // into this object without blocking on mu_.
    lookup = state_.peerConfig;
    endpoint = endpointOfLocked(peer);
  }
  // No lookup installed and a peer unknown to the lookup look the same here: either way the peer
  // is removed from the device.
  auto allowed = lookup ? lookup(peer) : std::nullopt;
  if (!allowed) {
    tunnel_.device().RemovePeer(peer);
    return;
  }
  (void)tunnel_.device().SetPeer({.public_key = peer, .allowed_ips = *allowed, .endpoint = endpoint});
  sync::MutexLock lock(mu_);
  state_.synced[peer] = *allowed;
}

Error Configuration::Reconfig(const engine::WireGuardConfig& wgc, const engine::RouterConfig& router) {
  Lifetime::Hold life(lifetime_);
  if (!life) return errStopped;
  {
    sync::MutexLock lock(mu_);
    // Key, addresses and routes are the things compared. A change in any other field of the two
    // arguments is reported as ErrNoChanges.
    if (state_.configured && engine::SameKey(state_.lastKey, wgc.PrivateKey) &&
        state_.lastAddresses == addressText(wgc.Addresses) && state_.lastRoutes == addressText(router.Routes)) {
      return engine::ErrNoChanges;
    }
  }
  // Must come before the next line, which dereferences the key.
  if (!engine::HasKey(wgc.PrivateKey)) return Error::New("userspace engine: the WireGuard private key is missing");
  QB_CHECK(tunnel_.device().SetPrivateKey(wgc.PrivateKey->bytes()));
  // The values are remembered after the device has the key, so a call refused for a missing key is
  // not taken for the current configuration next time.
  sync::MutexLock lock(mu_);
  state_.configured = true;
  state_.lastKey = wgc.PrivateKey;
  state_.lastAddresses = addressText(wgc.Addresses);
  state_.lastRoutes = addressText(router.Routes);
  return {};
}

void Configuration::ClearSynced() {
  sync::MutexLock lock(mu_);
  state_.synced.clear();
}

void Configuration::SetRelayMap(const engine::RelayMap& m) {
  sync::MutexLock lock(mu_);
  state_.relays = m;
}

bool Configuration::SetHomeless(bool homeless) {
  sync::MutexLock lock(mu_);
  // The result tells whether anything changed; repeating the current value leaves a forced home in
  // place.
  if (state_.homeless == homeless) return false;
  state_.homeless = homeless;
  // The forced home goes with the state: leaving it chooses anew.
  state_.home = 0;
  return true;
}

bool Configuration::SetHome(int region) {
  sync::MutexLock lock(mu_);
  // A homeless engine or an unknown region is refused, and the earlier home is kept.
  if (state_.homeless || !state_.relays.Regions.contains(region)) return false;
  state_.home = region;
  return true;
}

void Configuration::SetNetworkMap(const engine::NetworkMap& m) {
  // Gathered under the lock and applied after it, because updateEndpoint calls the device.
  std::vector<std::pair<Key, netip::AddrPort>> endpoints;
  {
    sync::MutexLock lock(mu_);
    state_.map = m;
    for (const auto& n : m.Peers) {
      // Peers that were not synced are left out; they get their endpoint from SyncDevicePeer. A
      // peer listed without endpoints keeps the one the device has.
      if (!n.Endpoints.empty() && state_.synced.contains(n.NodeKey)) endpoints.emplace_back(n.NodeKey, n.Endpoints.front());
    }
  }
  for (const auto& [k, ep] : endpoints) updateEndpoint(k, ep);
}

Error Configuration::UpdatePeer(const engine::Node& node) {
  std::optional<std::vector<netip::Prefix>> allowed;
  {
    sync::MutexLock lock(mu_);
    bool found = false;
    for (auto& n : state_.map.Peers) {
      if (n.NodeKey == node.NodeKey) {
        // The loop does not stop at the first match, so every entry with this key is replaced.
        n = node;
        found = true;
      }
    }
    if (!found) return Error::New("userspace engine: no such peer in the network map");
    if (auto it = state_.synced.find(node.NodeKey); it != state_.synced.end()) allowed = it->second;
  }
  // The copied prefixes just tell that the peer was synced; updateEndpoint takes the current ones
  // from the device.
  if (allowed && !node.Endpoints.empty()) updateEndpoint(node.NodeKey, node.Endpoints.front());
  return {};
}

// The caller must hold mu_, since this walks the stored network map.
std::optional<netip::AddrPort> Configuration::endpointOfLocked(const Key& key) const {
  for (const auto& n : state_.map.Peers) {
    if (n.NodeKey == key && !n.Endpoints.empty()) return n.Endpoints.front();
  }
  return std::nullopt;
}

void Configuration::updateEndpoint(const Key& key, const netip::AddrPort& ep) {
  Lifetime::Hold life(lifetime_);
  if (!life) return;
  auto st = tunnel_.device().Peer(key);
  // A peer may still be listed in synced after it was removed from the device, so the device is
  // asked. Its own allowed IPs are handed back below, so that a new endpoint does not alter them.
  if (!st) return;
  (void)tunnel_.device().SetPeer({.public_key = key, .allowed_ips = st->allowed_ips, .endpoint = ep});
}

}  // namespace qb::tunneltransport::wgengine
