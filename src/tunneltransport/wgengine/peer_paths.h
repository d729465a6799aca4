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
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/sync/mutex.h"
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
  sync::Mutex mu;
  std::map<engine::Key, std::uint16_t> slotByKey GUARDED_BY(mu);
  std::map<std::uint16_t, engine::Key> keyBySlot GUARDED_BY(mu);
  std::map<int, std::shared_ptr<relay::Client>> clients GUARDED_BY(mu);  // by region

  std::uint16_t slotOf(const engine::Key& key) EXCLUDES(mu);
  std::optional<std::uint16_t> knownSlot(const engine::Key& key) EXCLUDES(mu);
  std::shared_ptr<relay::Client> client(int region) EXCLUDES(mu);
  void send(const wireguard::Outgoing& o) EXCLUDES(mu);
};

// Which discovery pings get a pong. A ping's box carries no time, so one
// captured between two members could be sent again, from any address, for
// as long as their keys last: each (sender, transaction ID) is answered
// once while it is remembered (a peer's every ping and retry has a fresh
// random ID), in a window of each sender's own that its limits keep from
// ever filling, so no flood of other pings pushes a sender's out early.
// A ping from an address and port the sender is known to use (its
// endpoints in the network map, its WireGuard endpoint, its verified direct
// path) draws on that sender's own budget; one from any other source draws
// on the source address's budget for that sender (the most pongs any
// address gets for one sender: peers behind one NAT share an address, each
// with a budget of its own) and on its source's share of the sender's
// budget for strangers. A source there is an IPv4 address, an IPv6 /64 (one
// host's or one site's; a forger has no fewer) or one relayed peer. Sixteen
// sources hold a share at a time, each while it pinged in the last 10 s;
// any other draws on the newcomers' share, which every new place starts
// from. The budget's refill is split evenly among the shares with room, the
// newcomers' among them, so a source whose pings never stop gets no more
// than its part, and no member takes more than its share of the bounded
// tables. That budget is not kept for the member: whoever replays a
// member's pings from sources of its own, or spoofed ones, spends it, and
// the member's own pings from a source the node does not know yet then go
// unanswered until the member is known there. Times are the engine clock's
// steady readings, so no step of the wall clock makes a ping new again or
// a budget full; the caller serialises.
//
// What a forger holding a member's captured pings can still spend (they
// stay spendable: the ping carries no time):
//  - through the member's budget for strangers, 10 pongs a second in all
//    and max(20, 2(n+1)) at once beside n shares (34 at most), however
//    many sources it uses; a source among n busy shares keeps at least
//    10/(n+1) a second and holds max(2, 20/(n+1)) at once;
//  - toward any one address, 10 pongs at once and 5 a second for each
//    member whose pings it holds (the reflection cap);
//  - with spoofed sources, the member's new source's every answer: on the
//    manual clock, a member pinging once a second from a new source for
//    40 s beside a forger's sources pinging once a second each gets 40
//    answers beside 8 of them, 26 beside 15, 24 beside 16, none beside 17
//    or more (100 sources, 12 kB/s: 0 to 2; 10,000 sources at 200 pings a
//    second in all: 0). The member's known sources, and a source of its
//    that holds a place, keep their answers.
class PongGate {
 public:
  enum class Verdict { Answer, Replayed, Limited };
  static constexpr Duration kRemembered = std::chrono::seconds(30);
  // A source address's budget for one sender: kBurst pongs at once, then
  // kPerSecond.
  static constexpr double kBurst = 10;
  static constexpr double kPerSecond = 5;
  // A sender's budget for its known sources, and apart for all others.
  static constexpr double kSenderBurst = 20;
  static constexpr double kSenderPerSecond = 10;
  // The sources holding a share of a sender's budget for strangers, the
  // least a share may hold, and how long a quiet one keeps its place.
  static constexpr std::size_t kStrangerSources = 16;
  static constexpr double kShareFloor = 2;
  static constexpr Duration kShareQuiet = std::chrono::seconds(10);
  // The most the strangers' budget holds at once: every place and the
  // reserve full.
  static constexpr double kStrangersBurst =
      kShareFloor * (kStrangerSources + 1) > kSenderBurst ? kShareFloor * (kStrangerSources + 1) : kSenderBurst;
  // More than both of a sender's budgets let through in kRemembered.
  static constexpr std::size_t kRememberedPerSender = 1024;
  static_assert(kSenderBurst + kStrangersBurst + 2 * kSenderPerSecond * 30 < kRememberedPerSender);
  static constexpr std::size_t kMaximumSources = 1024;
  static constexpr std::size_t kMaximumSenders = 4096;

  Verdict Admit(const disco::Key& sender, const disco::TxID& tx, const netip::Addr& source, bool known, SteadyTime now);

  // The answered pings still remembered, for the engine that replaces this
  // one, and those taken from the one it replaced.
  std::vector<engine::AnsweredPing> Remembered(SteadyTime now);
  void Remember(const std::vector<engine::AnsweredPing>& pings, SteadyTime now);
  // How many sources hold a share of the sender's budget for strangers.
  std::size_t StrangerShares(const disco::Key& sender) const;

 private:
  using Address = std::array<std::uint8_t, 16>;
  struct Bucket {
    double tokens = 0;
    SteadyTime at{};
  };
  struct Window {
    std::set<disco::TxID> seen;
    std::deque<std::pair<SteadyTime, disco::TxID>> order;  // as they came
  };
  // One source's part of a sender's budget for strangers.
  struct Share {
    Address source{};
    double tokens = 0;
    SteadyTime pinged{};  // its latest ping, answered or not
  };
  // A sender's budget for strangers: its shares and the newcomers' share
  // (reserve, which a new place starts from and a source without one draws
  // on) each hold at most shareHolds(shares), and grow together by
  // kSenderPerSecond at most.
  struct Strangers {
    double reserve = kSenderBurst;
    SteadyTime at{};
    std::vector<Share> shares;  // at most kStrangerSources
  };
  struct Sender {
    Window window;
    Bucket known{kSenderBurst, {}};
    Strangers strangers;
  };
  using Source = std::pair<Address, disco::Key>;
  // Takes one token when there is one.
  static bool take(Bucket& b, double burst, double perSecond, SteadyTime now);
  // The most a share, or the reserve, holds beside n shares.
  static double shareHolds(std::size_t n);
  // Brings the strangers' budget up to now: quiet shares give their place
  // up, and the refill goes evenly to those with room.
  static void refill(Strangers& st, SteadyTime now);
  // The share of the source, made from the reserve when it is new; none
  // while every place is held by a source not quiet.
  static Share* share(Strangers& st, const Address& source, SteadyTime now);
  static void forget(Window& w, SteadyTime now);
  void remember(Sender& s, const disco::TxID& tx, SteadyTime at);
  Sender* sender(const disco::Key& key, SteadyTime now);
  Bucket* source(const Source& where, SteadyTime now);

  std::map<disco::Key, Sender> senders_;
  std::map<Source, Bucket> sources_;  // by address and sender
};

class PeerPaths {
 public:
  PeerPaths(const Clock& clock, const engine::Options& options, const Settings& settings, RelayRouter& router,
            wireguard::Tunnel& tunnel, const Lifetime& lifetime, const Configuration& config,
            const EngineStatus& status);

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

  // The discovery pings answered and still remembered (see PongGate).
  std::vector<engine::AnsweredPing> AnsweredPings();

 private:
  // The key this engine shares with a sender's discovery key, made once
  // per sender (an X25519 and an HKDF on the receive thread, which carries
  // all WireGuard traffic): a frame that names a member's key but does not
  // open costs no more than the cipher's check. Bounded.
  static constexpr std::size_t kMaximumSharedKeys = 4096;
  std::optional<crypto::SecretBytes> sharedKey(const disco::Key& peer) EXCLUDES(mu_);
  // Whether a refusal of that kind from that address is logged: once each,
  // for so many addresses a kind.
  static constexpr std::size_t kLoggedSources = 64;
  bool firstRefusal(PongGate::Verdict kind, const netip::Addr& source) EXCLUDES(mu_);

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

  sync::Mutex mu_;
  std::map<disco::TxID, PendingPing> disco_pings_ GUARDED_BY(mu_);
  std::map<engine::Key, PeerPath> paths_ GUARDED_BY(mu_);
  std::map<disco::TxID, DirectProbe> probes_ GUARDED_BY(mu_);
  PongGate pongs_ GUARDED_BY(mu_);
  std::map<disco::Key, crypto::SecretBytes> shared_keys_ GUARDED_BY(mu_);
  std::set<std::pair<PongGate::Verdict, std::array<std::uint8_t, 16>>> logged_ GUARDED_BY(mu_);
  std::optional<disco::Key> disco_public_;  // this engine's discovery public key, when it has a key

  std::atomic<bool> relays_changed_{false};
  // Of the housekeeping thread alone (and of Stop once it has ended).
  std::chrono::steady_clock::time_point next_path_{};
  std::chrono::steady_clock::time_point next_relay_{};
  std::map<int, engine::RelayNode> client_nodes_;  // what each region's client was made for
  engine::PrivateKeyRef client_key_;
};

}  // namespace qb::tunneltransport::wgengine
