// The peers' paths: every peer's direct endpoints get a discovery ping, a
// pong from a direct address makes that address the peer's WireGuard
// endpoint, and a peer without a verified direct path is carried through
// its home region's relay as its fallback state decides. Here are the
// relayed endpoints and the router the tunnel's relayed datagrams go
// through, the relay clients (one per region in use), the direct probes,
// the discovery pings the driver asks for, and the path rounds.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "base/time/clock.h"
#include "tunneltransport/disco/disco.h"
#include "tunneltransport/engine/engine.h"
#include "tunneltransport/peerfallback/peer_fallback.h"
#include "tunneltransport/relay/client.h"
#include "tunneltransport/wgengine/configuration.h"
#include "tunneltransport/wgengine/data_path.h"
#include "tunneltransport/wgengine/lifetime.h"
#include "tunneltransport/wgengine/wg_engine.h"
#include "tunneltransport/wireguard/tunnel.h"

namespace qb::tunneltransport::wgengine {

class EngineStatus;

// Relayed paths are WireGuard endpoints of their own: an IPv6 address that
// names the peer by a slot number, with the relay region as the port. The
// socket is IPv4 alone, so no datagram from it ever carries such a source,
// and the tunnel hands every datagram to such an address to the router.
netip::AddrPort RelayEndpoint(std::uint16_t slot, int region);
// The slot and region of a relayed endpoint; none for any other address.
std::optional<std::pair<std::uint16_t, int>> RelayEndpointParts(const netip::AddrPort& ep);

// Where the tunnel's relayed datagrams go: the relay client of the region,
// to the peer of the slot. Shared by the tunnel's send paths (any thread)
// and the engine, which keeps the slots and clients up to date.
struct RelayRouter {
  std::mutex mu;
  std::map<engine::Key, std::uint16_t> slotByKey;         // guarded by mu
  std::map<std::uint16_t, engine::Key> keyBySlot;         // guarded by mu
  std::map<int, std::shared_ptr<relay::Client>> clients;  // by region, guarded by mu

  std::uint16_t slotOf(const engine::Key& key);
  std::optional<std::uint16_t> knownSlot(const engine::Key& key);
  std::shared_ptr<relay::Client> client(int region);
  void send(const wireguard::Outgoing& o);
};

// Which discovery pings get a pong. A ping's box carries no time, so one
// captured between two members could be sent again, from any address, for
// as long as their keys last: each (sender, transaction ID) is answered
// once while it is remembered (a peer's every ping and retry has a fresh
// random ID), and each source address gets a few pongs a second from each
// sender (peers behind one NAT share an address, each with a bucket of its
// own). Both tables are bounded. Times come from the engine's clock; the
// caller serialises.
class PongGate {
 public:
  enum class Verdict { Answer, Replayed, Limited };
  static constexpr Duration kRemembered = std::chrono::seconds(30);
  static constexpr std::size_t kMaximumRemembered = 4096;
  // The bucket of a source: kBurst pongs at once, then kPerSecond.
  static constexpr double kBurst = 10;
  static constexpr double kPerSecond = 5;
  static constexpr std::size_t kMaximumSources = 1024;

  Verdict Admit(const disco::Key& sender, const disco::TxID& tx, const netip::Addr& source, Time now);

 private:
  struct Bucket {
    double tokens = kBurst;
    Time at{};
  };
  using Ping = std::pair<disco::Key, disco::TxID>;
  static double refilled(const Bucket& b, Time now);
  void forget(Time now);

  std::set<Ping> seen_;
  std::deque<std::pair<Time, Ping>> order_;  // as they came
  std::map<std::pair<std::array<std::uint8_t, 16>, disco::Key>, Bucket> buckets_;  // by address and sender
};

class PeerPaths {
 public:
  PeerPaths(const Clock& clock, const engine::Options& options, const Settings& settings, RelayRouter& router,
            wireguard::Tunnel& tunnel, const Lifetime& lifetime, const Configuration& config,
            const EngineStatus& status)
      : clock_(clock),
        options_(options),
        settings_(settings),
        router_(router),
        tunnel_(tunnel),
        lifetime_(lifetime),
        config_(config),
        status_(status) {}

  // The relay map, the home or the homeless state changed: the relay
  // clients follow at the next housekeeping pass.
  void RelaysChanged() { relays_changed_ = true; }
  // A relay slot for every peer of a network map about to be set.
  void AssignSlots(const engine::NetworkMap& map);

  // A discovery ping of the peer at that overlay address, sent to its
  // direct endpoint and sealed to its discovery key; the pong arrives in
  // OnDisco. Called with the engine's life held.
  void DiscoPing(netip::Addr peer, std::function<void(const engine::PingResult&)> done);
  // A discovery message from a peer of the network map: a ping is answered
  // with a pong naming the address it came from; a pong completes its ping.
  // On the tunnel's receive thread.
  void OnDisco(const wireguard::Datagram& d);

  // The housekeeping thread's passes.
  void RelayClients();
  void PathRound();
  // Stop's, once the housekeeping thread has ended.
  void CloseRelayClients();

  // Ends the discovery pings sent kPingTimeout or longer before now.
  void ExpirePings(std::chrono::steady_clock::time_point now);
  // Ends every discovery ping still waiting, with why.
  void FailPings(const std::string& why);

 private:
  struct PeerPath {
    PeerFallback fallback;
    Time lastDirectPong{};
    netip::AddrPort directAddr;
    std::chrono::steady_clock::time_point nextProbe{};
  };
  struct DirectProbe {
    engine::Key key{};
    std::chrono::steady_clock::time_point sent;
  };

  void sendProbe(const engine::Key& key, const engine::Key& discoKey, const netip::AddrPort& to);
  void injectRelayed(int region, const engine::Key& from, std::span<std::uint8_t> data);

  const Clock& clock_;
  const engine::Options& options_;
  const Settings& settings_;
  RelayRouter& router_;
  wireguard::Tunnel& tunnel_;
  const Lifetime& lifetime_;
  const Configuration& config_;
  const EngineStatus& status_;

  std::mutex mu_;
  std::map<disco::TxID, PendingPing> disco_pings_;  // guarded by mu_
  std::map<engine::Key, PeerPath> paths_;           // guarded by mu_
  std::map<disco::TxID, DirectProbe> probes_;       // guarded by mu_
  PongGate pongs_;                                  // guarded by mu_
  // Whether a replay and a source's limit were logged yet: each once.
  std::atomic<bool> logged_replay_{false};
  std::atomic<bool> logged_limit_{false};

  std::atomic<bool> relays_changed_{false};
  // Of the housekeeping thread alone (and of Stop once it has ended).
  std::chrono::steady_clock::time_point next_path_{};
  std::chrono::steady_clock::time_point next_relay_{};
  std::map<int, engine::RelayNode> client_nodes_;  // what each region's client was made for
  engine::PrivateKeyRef client_key_;
};

}  // namespace qb::tunneltransport::wgengine
