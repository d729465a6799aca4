// What the driver configures in the engine: its peer lookups, this node,
// the relay map, the network map and the home region, and the device's
// private key and peers, which this part applies to the tunnel. The other
// parts read it through Read, whose function runs under this part's lock
// and so must call nothing else.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "tunneltransport/engine/engine.h"
#include "tunneltransport/wgengine/lifetime.h"
#include "tunneltransport/wireguard/tunnel.h"

namespace qb::tunneltransport::wgengine {

class Configuration {
 public:
  struct State {
    std::function<std::optional<std::vector<netip::Prefix>>(const engine::Key&)> peerConfig;
    std::function<std::optional<engine::Key>(netip::Addr)> peerByPacket;
    std::function<std::optional<engine::PeerRoute>(netip::Addr)> peerByIP;
    engine::Node self;
    engine::RelayMap relays;
    engine::NetworkMap map;
    int home = 0;  // the region the driver forces; 0: none
    bool homeless = false;
    // The peers on the device, with the addresses the lookup gave them.
    std::map<engine::Key, std::vector<netip::Prefix>> synced;
    // The last configuration Reconfig applied.
    bool configured = false;
    engine::PrivateKeyRef lastKey;
    std::string lastAddresses, lastRoutes;
  };

  Configuration(wireguard::Tunnel& tunnel, const Lifetime& lifetime) : tunnel_(tunnel), lifetime_(lifetime) {}

  // f(state) under this part's lock.
  template <class F>
  decltype(auto) Read(F&& f) const EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    return std::forward<F>(f)(std::as_const(state_));
  }

  void SetPeerConfigLookup(std::function<std::optional<std::vector<netip::Prefix>>(const engine::Key&)> f);
  void SetPeerByIPPacketLookup(std::function<std::optional<engine::Key>(netip::Addr)> f);
  void SetPeerByIPLookup(std::function<std::optional<engine::PeerRoute>(netip::Addr)> f);
  void SetSelfNode(const engine::Node& self);
  // This node's first address; none when it has none.
  netip::Addr SelfAddress() const;

  // The peer onto the device as the peer lookup describes it, or off it
  // when the lookup knows it no more.
  void SyncDevicePeer(const engine::Key& peer);
  Error Reconfig(const engine::WireGuardConfig& wgc, const engine::RouterConfig& router);
  // Forgets the synced peers (the device's are removed by the caller).
  void ClearSynced();

  void SetRelayMap(const engine::RelayMap& m);
  // Whether the state changed; leaving it or entering it drops the forced
  // home.
  bool SetHomeless(bool homeless);
  // False while homeless or for a region the relay map lacks.
  bool SetHome(int region);
  void SetNetworkMap(const engine::NetworkMap& m);
  Error UpdatePeer(const engine::Node& node);

 private:
  std::optional<netip::AddrPort> endpointOfLocked(const engine::Key& key) const REQUIRES(mu_);
  void updateEndpoint(const engine::Key& key, const netip::AddrPort& ep);

  wireguard::Tunnel& tunnel_;
  const Lifetime& lifetime_;
  mutable sync::Mutex mu_;
  State state_ GUARDED_BY(mu_);
};

// None while homeless; else the forced home region while the relay map has
// it, else the engine's own choice by the home scores and the round trips
// measured to each region.
int EffectiveHome(const Configuration::State& config, const std::map<int, Duration>& latency);

}  // namespace qb::tunneltransport::wgengine
