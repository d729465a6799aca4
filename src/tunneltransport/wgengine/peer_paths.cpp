#include "tunneltransport/wgengine/peer_paths.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <vector>

#include "base/crypto/random.h"
#include "base/crypto/x25519.h"
#include "tunneltransport/wgengine/status.h"

namespace qb::tunneltransport::wgengine {
namespace {

namespace wg = wireguard;
using engine::Key;

constexpr std::size_t kDiscoPending = 64;
// Direct paths: every peer's endpoints get a discovery ping this often, and
// a pong younger than the trust time makes the direct path verified.
constexpr auto kDirectProbeInterval = std::chrono::seconds(2);
constexpr Duration kDirectTrust = std::chrono::milliseconds(6500);
constexpr std::size_t kDirectProbeTargets = 8;
constexpr std::size_t kDirectProbesPending = 256;

constexpr std::array<std::uint8_t, 8> kRelayPrefix = {0xfd, 'q', 'b', 'r', 'e', 'l', 'a', 'y'};

// A region whose nodes can carry relayed traffic.
const engine::RelayNode* relayNodeOf(const engine::RelayMap& relays, int region) {
  auto it = relays.Regions.find(region);
  if (it == relays.Regions.end()) return nullptr;
  for (const auto& n : it->second.Nodes) {
    if (n.RegionID == region && !n.STUNOnly && n.RelayPort > 0) return &n;
  }
  return nullptr;
}

// The source a ping from that address counts as in a sender's budget for
// strangers: an IPv4 address, an IPv6 /64 (all one host or site can
// choose from), or one relayed peer (its slot names it).
std::array<std::uint8_t, 16> shareOf(const netip::Addr& from) {
  std::array<std::uint8_t, 16> b = from.As16();
  if (from.Is6() && !from.Is4In6() && !std::equal(kRelayPrefix.begin(), kRelayPrefix.end(), b.begin())) {
    std::fill(b.begin() + 8, b.end(), 0);
  }
  return b;
}

bool sameNode(const engine::RelayNode& a, const engine::RelayNode& b) {
  return a.HostName == b.HostName && a.IPv4 == b.IPv4 && a.IPv6 == b.IPv6 && a.RelayPort == b.RelayPort &&
         a.CertName == b.CertName;
}

}  // namespace

// ---- relayed endpoints and their router

netip::AddrPort RelayEndpoint(std::uint16_t slot, int region) {
  std::array<std::uint8_t, 16> b{};
  std::copy(kRelayPrefix.begin(), kRelayPrefix.end(), b.begin());
  b[14] = static_cast<std::uint8_t>(slot >> 8);
  b[15] = static_cast<std::uint8_t>(slot);
  return netip::AddrPort(netip::Addr::From16(b), static_cast<std::uint16_t>(region));
}

std::optional<std::pair<std::uint16_t, int>> RelayEndpointParts(const netip::AddrPort& ep) {
  if (!ep.addr().Is6()) return std::nullopt;
  auto b = ep.addr().As16();
  if (!std::equal(kRelayPrefix.begin(), kRelayPrefix.end(), b.begin())) return std::nullopt;
  return std::pair<std::uint16_t, int>{static_cast<std::uint16_t>(b[14] << 8 | b[15]), ep.port()};
}

std::uint16_t RelayRouter::slotOf(const Key& key) {
  sync::MutexLock lock(mu);
  if (auto it = slotByKey.find(key); it != slotByKey.end()) return it->second;
  auto slot = static_cast<std::uint16_t>(slotByKey.size() + 1);
  slotByKey[key] = slot;
  keyBySlot[slot] = key;
  return slot;
}

std::optional<std::uint16_t> RelayRouter::knownSlot(const Key& key) {
  sync::MutexLock lock(mu);
  auto it = slotByKey.find(key);
  if (it == slotByKey.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<relay::Client> RelayRouter::client(int region) {
  sync::MutexLock lock(mu);
  auto it = clients.find(region);
  return it == clients.end() ? nullptr : it->second;
}

void RelayRouter::send(const wg::Outgoing& o) {
  auto parts = RelayEndpointParts(o.to);
  if (!parts) return;
  std::shared_ptr<relay::Client> c;
  std::optional<Key> key;
  {
    sync::MutexLock lock(mu);
    if (auto it = keyBySlot.find(parts->first); it != keyBySlot.end()) key = it->second;
    if (auto it = clients.find(parts->second); it != clients.end()) c = it->second;
  }
  if (c && key) (void)c->Send(*key, o.data);
}

// ---- discovery pings

bool PongGate::take(Bucket& b, double burst, double perSecond, SteadyTime now) {
  const double elapsed = now > b.at ? std::chrono::duration<double>(now - b.at).count() : 0.0;
  b.tokens = std::min(burst, b.tokens + elapsed * perSecond);
  b.at = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void PongGate::forget(Window& w, SteadyTime now) {
  while (!w.order.empty() && (w.order.size() > kRememberedPerSender || now - w.order.front().first >= kRemembered)) {
    w.seen.erase(w.order.front().second);
    w.order.pop_front();
  }
}

void PongGate::remember(Sender& s, const disco::TxID& tx, SteadyTime at) {
  if (!s.window.seen.insert(tx).second) return;
  s.window.order.emplace_back(at, tx);
}

PongGate::Sender* PongGate::sender(const disco::Key& key, SteadyTime now) {
  auto it = senders_.find(key);
  if (it != senders_.end()) return &it->second;
  if (senders_.size() >= kMaximumSenders) {
    // A sender with nothing remembered and both budgets full again is as
    // good as a new one.
    for (auto e = senders_.begin(); e != senders_.end();) {
      Sender& s = e->second;
      forget(s.window, now);
      Bucket k = s.known;
      Strangers o = s.strangers;
      refill(o, now);
      const bool idle = s.window.order.empty() && take(k, kSenderBurst, kSenderPerSecond, now) &&
                        k.tokens >= kSenderBurst - 1 && o.shares.empty() && o.reserve >= kSenderBurst - 1;
      e = idle ? senders_.erase(e) : std::next(e);
    }
    if (senders_.size() >= kMaximumSenders) return nullptr;
  }
  Sender fresh;
  fresh.known.at = fresh.strangers.at = now;
  return &senders_.emplace(key, std::move(fresh)).first->second;
}

double PongGate::shareHolds(std::size_t n) {
  return std::max(kShareFloor, kSenderBurst / static_cast<double>(n + 1));
}

void PongGate::refill(Strangers& st, SteadyTime now) {
  const double elapsed = now > st.at ? std::chrono::duration<double>(now - st.at).count() : 0.0;
  st.at = std::max(st.at, now);
  // A quiet source's place and what it held go to the newcomers.
  std::erase_if(st.shares, [&](const Share& sh) {
    if (now - sh.pinged < kShareQuiet) return false;
    st.reserve += sh.tokens;
    return true;
  });
  const double holds = shareHolds(st.shares.size());
  st.reserve = std::min(st.reserve, holds);
  for (Share& sh : st.shares) sh.tokens = std::min(sh.tokens, holds);
  // Evenly to every share with room, the reserve among them; what one
  // cannot take goes to the others.
  double add = elapsed * kSenderPerSecond;
  for (std::size_t round = 0; round <= st.shares.size() + 1 && add > 0; ++round) {
    std::size_t open = st.reserve < holds ? 1 : 0;
    for (const Share& sh : st.shares) open += sh.tokens < holds;
    if (open == 0) break;
    const double part = add / static_cast<double>(open);
    auto give = [&](double& tokens) {
      if (tokens >= holds) return;
      const double given = std::min(part, holds - tokens);
      tokens += given;
      add -= given;
    };
    give(st.reserve);
    for (Share& sh : st.shares) give(sh.tokens);
  }
}

PongGate::Share* PongGate::share(Strangers& st, const Address& source, SteadyTime now) {
  for (Share& sh : st.shares) {
    if (sh.source == source) return &sh;
  }
  // Every place held by a source not quiet (refill let the quiet ones go).
  if (st.shares.size() >= kStrangerSources) return nullptr;
  const double holds = shareHolds(st.shares.size() + 1);
  for (Share& sh : st.shares) sh.tokens = std::min(sh.tokens, holds);
  st.reserve = std::min(st.reserve, holds);
  Share fresh{.source = source, .tokens = st.reserve, .pinged = now};
  st.reserve = 0;
  st.shares.push_back(fresh);
  return &st.shares.back();
}

std::size_t PongGate::StrangerShares(const disco::Key& sender) const {
  auto it = senders_.find(sender);
  return it == senders_.end() ? 0 : it->second.strangers.shares.size();
}

PongGate::Bucket* PongGate::source(const Source& where, SteadyTime now) {
  auto it = sources_.find(where);
  if (it != sources_.end()) return &it->second;
  if (sources_.size() >= kMaximumSources) {
    // A source whose budget is full again is as good as a new one.
    std::erase_if(sources_, [&](const auto& e) {
      Bucket b = e.second;
      return take(b, kBurst, kPerSecond, now) && b.tokens >= kBurst - 1;
    });
  }
  if (sources_.size() >= kMaximumSources) {
    // Still full: the sender holding the most sources gives up the one it
    // used longest ago, so no sender keeps another out.
    std::map<disco::Key, std::size_t> held;
    for (const auto& [s, b] : sources_) ++held[s.second];
    const disco::Key most =
        std::max_element(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
            ->first;
    auto oldest = sources_.end();
    for (auto e = sources_.begin(); e != sources_.end(); ++e) {
      if (e->first.second == most && (oldest == sources_.end() || e->second.at < oldest->second.at)) oldest = e;
    }
    sources_.erase(oldest);
  }
  return &sources_.emplace(where, Bucket{kBurst, now}).first->second;
}

PongGate::Verdict PongGate::Admit(const disco::Key& key, const disco::TxID& tx, const netip::Addr& from, bool known,
                                  SteadyTime now) {
  Sender* s = sender(key, now);
  if (!s) return Verdict::Limited;
  forget(s->window, now);
  if (s->window.seen.contains(tx)) return Verdict::Replayed;
  if (known) {
    if (!take(s->known, kSenderBurst, kSenderPerSecond, now)) return Verdict::Limited;
  } else {
    refill(s->strangers, now);
    Share* part = share(s->strangers, shareOf(from), now);
    // A source without a place (every one held by a source not quiet)
    // draws on the newcomers' share, which no place-holder can spend.
    double& tokens = part ? part->tokens : s->strangers.reserve;
    if (part) part->pinged = now;
    // Both budgets must have a token before either is spent.
    if (tokens < 1) return Verdict::Limited;
    Bucket* b = source({from.As16(), key}, now);
    if (!take(*b, kBurst, kPerSecond, now)) return Verdict::Limited;
    tokens -= 1;
  }
  remember(*s, tx, now);
  forget(s->window, now);
  return Verdict::Answer;
}

std::vector<engine::AnsweredPing> PongGate::Remembered(SteadyTime now) {
  std::vector<engine::AnsweredPing> out;
  for (auto& [key, s] : senders_) {
    forget(s.window, now);
    for (const auto& [at, tx] : s.window.order) out.push_back({.Sender = key, .TransactionID = tx, .At = at});
  }
  return out;
}

void PongGate::Remember(const std::vector<engine::AnsweredPing>& pings, SteadyTime now) {
  for (const auto& p : pings) {
    // The steady clock the engines share never goes back: a time after now
    // is no real one, and is kept as long as the latest would be.
    const SteadyTime at = std::min(p.At, now);
    if (now - at >= kRemembered) continue;
    if (Sender* s = sender(p.Sender, now)) remember(*s, p.TransactionID, at);
  }
  // Kept in the order they came, whatever order they were handed in.
  for (auto& [key, s] : senders_) {
    std::stable_sort(s.window.order.begin(), s.window.order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    forget(s.window, now);
  }
}

PeerPaths::PeerPaths(const Clock& clock, const engine::Options& options, const Settings& settings,
                     RelayRouter& router, wireguard::Tunnel& tunnel, const Lifetime& lifetime,
                     const Configuration& config, const EngineStatus& status)
    : clock_(clock),
      options_(options),
      settings_(settings),
      router_(router),
      tunnel_(tunnel),
      lifetime_(lifetime),
      config_(config),
      status_(status) {
  if (engine::HasKey(options_.DiscoPrivateKey)) {
    if (auto pub = crypto::X25519PublicKeyFromPrivate(options_.DiscoPrivateKey->view())) disco_public_ = *pub;
  }
  pongs_.Remember(options_.AnsweredPings, clock_.Steady());
}

std::optional<crypto::SecretBytes> PeerPaths::sharedKey(const disco::Key& peer) {
  {
    sync::MutexLock lock(mu_);
    if (auto it = shared_keys_.find(peer); it != shared_keys_.end()) return it->second;
  }
  if (!engine::HasKey(options_.DiscoPrivateKey)) return std::nullopt;
  auto key = disco::SharedKey(options_.DiscoPrivateKey->view(), peer);
  if (!key) return std::nullopt;
  sync::MutexLock lock(mu_);
  // The map's members are far fewer; past the bound, keys are made again.
  if (shared_keys_.size() >= kMaximumSharedKeys) shared_keys_.erase(shared_keys_.begin());
  shared_keys_.insert_or_assign(peer, *key);
  return std::move(*key);
}

bool PeerPaths::firstRefusal(PongGate::Verdict kind, const netip::Addr& source) {
  sync::MutexLock lock(mu_);
  std::size_t ofKind = 0;
  for (const auto& [k, a] : logged_) ofKind += k == kind;
  if (ofKind >= kLoggedSources) return false;
  return logged_.emplace(kind, source.As16()).second;
}

std::vector<engine::AnsweredPing> PeerPaths::AnsweredPings() {
  sync::MutexLock lock(mu_);
  return pongs_.Remembered(clock_.Steady());
}

void PeerPaths::AssignSlots(const engine::NetworkMap& map) {
  for (const auto& n : map.Peers) (void)router_.slotOf(n.NodeKey);
}

void PeerPaths::DiscoPing(netip::Addr peer, std::function<void(const engine::PingResult&)> done) {
  if (!engine::HasKey(options_.DiscoPrivateKey)) {
    done({.Err = "discovery ping needs this engine's discovery key"});
    return;
  }
  std::optional<engine::Node> node = config_.Read([&](const Configuration::State& c) {
    std::optional<engine::Node> found;
    for (const auto& n : c.map.Peers) {
      for (const auto& a : n.Addresses) {
        if (a.Contains(peer)) found = n;
      }
    }
    return found;
  });
  if (!node || engine::IsZero(node->DiscoKey)) {
    done({.Err = "discovery ping: no peer with a discovery key at that address"});
    return;
  }
  std::optional<netip::AddrPort> to;
  if (auto p = tunnel_.device().Peer(node->NodeKey); p && p->endpoint) to = *p->endpoint;
  if (!to && !node->Endpoints.empty()) to = node->Endpoints.front();
  if (!to) {
    done({.Err = "discovery ping: the peer has no direct endpoint"});
    return;
  }
  disco::Message ping{.Type = disco::kPing};
  auto random = crypto::RandomBytes(ping.TransactionID.size());
  if (!random) {
    done({.Err = random.error().Message()});
    return;
  }
  std::copy(random->begin(), random->end(), ping.TransactionID.begin());
  const auto key = disco_public_ ? sharedKey(node->DiscoKey) : std::nullopt;
  if (!key) {
    done({.Err = "discovery ping: no key shared with the peer's discovery key"});
    return;
  }
  auto sealed = disco::Seal(ping, *disco_public_, *key);
  if (!sealed) {
    done({.Err = sealed.error().Message()});
    return;
  }
  {
    sync::MutexLock lock(mu_);
    // A bounded table: the oldest unanswered ping gives way.
    if (disco_pings_.size() >= kDiscoPending) {
      auto oldest = disco_pings_.begin();
      for (auto it = disco_pings_.begin(); it != disco_pings_.end(); ++it) {
        if (it->second.sent < oldest->second.sent) oldest = it;
      }
      disco_pings_.erase(oldest);
    }
    disco_pings_[ping.TransactionID] = {std::move(done), std::chrono::steady_clock::now()};
  }
  tunnel_.SendDatagram(*to, *sealed);
}

void PeerPaths::OnDisco(const wg::Datagram& d) {
  if (!engine::HasKey(options_.DiscoPrivateKey) || !disco_public_) return;
  auto sender = disco::SenderOf(d.data);
  if (!sender) return;
  // The member's node key and the sources the map knows it by.
  struct Member {
    Key nodeKey;
    bool mapped = false;  // d.from is one of its endpoints in the map
  };
  const std::optional<Member> member = config_.Read([&](const Configuration::State& c) -> std::optional<Member> {
    for (const auto& n : c.map.Peers) {
      if (engine::IsZero(n.DiscoKey) || n.DiscoKey != *sender) continue;
      return Member{n.NodeKey, std::find(n.Endpoints.begin(), n.Endpoints.end(), d.from) != n.Endpoints.end()};
    }
    return std::nullopt;
  });
  if (!member) return;
  const auto key = sharedKey(*sender);
  if (!key) return;
  auto m = disco::Open(d.data, *key);
  if (!m) return;
  if (m->Type == disco::kPing) {
    // Known: the map's, or where the member's WireGuard traffic or our
    // direct probe's pong came from.
    bool known = member->mapped;
    if (!known) {
      sync::MutexLock lock(mu_);
      auto it = paths_.find(member->nodeKey);
      known = it != paths_.end() && it->second.directAddr == d.from;
    }
    if (!known) {
      auto peer = tunnel_.device().Peer(member->nodeKey);
      known = peer && peer->endpoint && *peer->endpoint == d.from;
    }
    PongGate::Verdict verdict;
    {
      sync::MutexLock lock(mu_);
      verdict = pongs_.Admit(*sender, m->TransactionID, d.from.addr(), known, clock_.Steady());
    }
    if (verdict != PongGate::Verdict::Answer) {
      const bool replay = verdict == PongGate::Verdict::Replayed;
      options_.Metrics->Add("engine_disco_pings_unanswered_total", {{"reason", replay ? "replay" : "rate"}}, 1);
      if (firstRefusal(verdict, d.from.addr())) {
        options_.Log.Warn(replay ? "discovery ping seen before; not answered again (logged once for its address)"
                                 : "discovery pings from one address above its limit; not answered (logged once "
                                   "for its address)",
                          {{"source", d.from.String()}});
      }
      return;
    }
    disco::Message pong{.Type = disco::kPong, .TransactionID = m->TransactionID, .Source = d.from};
    if (auto sealed = disco::Seal(pong, *disco_public_, *key)) tunnel_.SendDatagram(d.from, *sealed);
    return;
  }
  const auto relayed = RelayEndpointParts(d.from);
  PendingPing pending;
  {
    sync::MutexLock lock(mu_);
    // The engine's own direct probe: a pong from a direct address
    // verifies the direct path both ways.
    if (auto it = probes_.find(m->TransactionID); it != probes_.end()) {
      const Key key = it->second.key;
      probes_.erase(it);
      if (!relayed) {
        PeerPath& path = paths_[key];
        path.lastDirectPong = clock_.Now();
        path.directAddr = d.from;
      }
      return;
    }
    auto it = disco_pings_.find(m->TransactionID);
    if (it == disco_pings_.end()) return;
    pending = std::move(it->second);
    disco_pings_.erase(it);
  }
  const auto rtt = std::chrono::steady_clock::now() - pending.sent;
  pending.done({.LatencySeconds = std::chrono::duration<double>(rtt).count(),
                .Endpoint = relayed ? "" : d.from.String(),
                .RelayRegionID = relayed ? relayed->second : 0});
}

void PeerPaths::ExpirePings(std::chrono::steady_clock::time_point now) {
  std::vector<PendingPing> late;
  {
    sync::MutexLock lock(mu_);
    late = TakeExpiredPings(disco_pings_, now);
  }
  EndPings(late, "ping timed out");
}

void PeerPaths::FailPings(const std::string& why) {
  std::vector<PendingPing> pending;
  {
    sync::MutexLock lock(mu_);
    pending = TakeAllPings(disco_pings_);
  }
  EndPings(pending, why);
}

// ---- relays

// Keeps one relay client per region in use: the home region and the
// home region of every peer.
void PeerPaths::RelayClients() {
  const auto steady = std::chrono::steady_clock::now();
  if (steady < next_relay_ && !relays_changed_.exchange(false)) return;
  next_relay_ = steady + std::chrono::milliseconds(500);
  engine::PrivateKeyRef key;
  std::map<int, engine::RelayNode> want;
  const std::map<int, Duration> latency = status_.RegionLatency();
  config_.Read([&](const Configuration::State& c) {
    if (!c.configured) return;
    key = c.lastKey;
    std::set<int> regions;
    if (int home = EffectiveHome(c, latency); home != 0) regions.insert(home);
    for (const auto& n : c.map.Peers) {
      if (n.HomeRelayRegion != 0) regions.insert(n.HomeRelayRegion);
    }
    for (int r : regions) {
      if (const auto* node = relayNodeOf(c.relays, r)) want[r] = *node;
    }
  });
  std::vector<std::shared_ptr<relay::Client>> drop;
  {
    sync::MutexLock lock(router_.mu);
    for (auto it = router_.clients.begin(); it != router_.clients.end();) {
      auto w = want.find(it->first);
      auto made = client_nodes_.find(it->first);
      if (w == want.end() || made == client_nodes_.end() || !sameNode(w->second, made->second) ||
          !engine::SameKey(client_key_, key)) {
        drop.push_back(it->second);
        client_nodes_.erase(it->first);
        it = router_.clients.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : drop) c->Close();
  client_key_ = key;
  if (!engine::HasKey(key)) return;
  for (const auto& [region, node] : want) {
    if (router_.client(region)) continue;
    std::string app = options_.ApplicationName.substr(0, relay::kMaximumApplicationName);
    auto c = std::make_shared<relay::Client>(relay::ClientOptions{
        .node = node,
        .nodePrivateKey = key,
        .applicationName = std::move(app),
        .trustAnchorsFile = settings_.relayTrustAnchors,
        .onPacket = [this, region](const Key& from, std::span<std::uint8_t> d) { injectRelayed(region, from, d); },
        .onFrame =
            [this, region] {
              if (options_.Health) options_.Health->RelayFrameReceived(region, clock_.Now());
            },
        .resolver = settings_.resolver,
    });
    client_nodes_[region] = node;
    sync::MutexLock lock(router_.mu);
    router_.clients[region] = std::move(c);
  }
}

void PeerPaths::CloseRelayClients() {
  std::map<int, std::shared_ptr<relay::Client>> clients;
  {
    sync::MutexLock lock(router_.mu);
    clients.swap(router_.clients);
  }
  for (auto& [region, c] : clients) c->Close();
  client_nodes_.clear();
}

// A datagram a peer sent through a relay, handed to WireGuard as if it
// came from that peer's relayed endpoint. Only peers of the network map
// have one; anything else is dropped. On a relay client's thread.
void PeerPaths::injectRelayed(int region, const Key& from, std::span<std::uint8_t> data) {
  auto slot = router_.knownSlot(from);
  if (!slot) return;
  Lifetime::Hold life(lifetime_);
  if (!life) return;
  wg::Datagram d{RelayEndpoint(*slot, region), data};
  tunnel_.InjectDatagrams(std::span<wg::Datagram>(&d, 1));
}

// ---- the per-peer path

// Each peer's path, decided by its fallback state from what was verified:
// a direct path (a discovery pong from a direct address within the trust
// time) wins; without one, once the direct attempt had its time, the
// peer's relay carries its traffic when the relay connection is up. The
// data plane cannot see the control channel, so it counts it usable (the
// relay admission runtime weighs that).
void PeerPaths::PathRound() {
  const auto steady = std::chrono::steady_clock::now();
  if (steady < next_path_) return;
  next_path_ = steady + std::chrono::milliseconds(250);
  const Time now = clock_.Now();
  std::map<Key, wg::PeerStatus> current;
  for (auto& p : tunnel_.device().Peers()) current.emplace(p.public_key, std::move(p));
  // The peers of the network map that are synced onto the device, as the
  // configuration has them now.
  struct Peer {
    Key key;
    Key discoKey;
    std::vector<netip::AddrPort> endpoints;
    int region = 0;
    bool relayAllowed = false;
  };
  const std::vector<Peer> peers = config_.Read([&](const Configuration::State& c) {
    std::vector<Peer> out;
    for (const auto& node : c.map.Peers) {
      if (!current.contains(node.NodeKey) || !c.synced.contains(node.NodeKey)) continue;
      const int region = node.HomeRelayRegion;
      out.push_back({node.NodeKey, node.DiscoKey, node.Endpoints, region,
                     region != 0 && relayNodeOf(c.relays, region) != nullptr});
    }
    return out;
  });
  struct Move {
    Key key;
    netip::AddrPort endpoint;
    bool handshake = false;
  };
  std::vector<Move> moves;
  std::vector<std::tuple<Key, Key, netip::AddrPort>> probes;  // node key, discovery key, where
  {
    sync::MutexLock lock(mu_);
    for (auto it = probes_.begin(); it != probes_.end();) {
      it = steady - it->second.sent >= kPingTimeout ? probes_.erase(it) : std::next(it);
    }
    for (const Peer& node : peers) {
      const wg::PeerStatus& cur = current.find(node.key)->second;
      auto [pit, created] = paths_.try_emplace(node.key);
      PeerPath& path = pit->second;
      if (created || path.fallback.State.empty()) path.fallback = NewPeerFallback(now);
      if (!node.endpoints.empty()) path.fallback.Candidates(now);
      if (steady >= path.nextProbe && !engine::IsZero(node.discoKey)) {
        path.nextProbe = steady + kDirectProbeInterval;
        std::vector<netip::AddrPort> targets;
        if (path.directAddr.IsValid()) targets.push_back(path.directAddr);
        for (const auto& ep : node.endpoints) {
          if (targets.size() >= kDirectProbeTargets) break;
          if (ep.addr().Is4() && std::find(targets.begin(), targets.end(), ep) == targets.end()) targets.push_back(ep);
        }
        for (const auto& t : targets) probes.emplace_back(node.key, node.discoKey, t);
      }
      const bool directVerified =
          path.lastDirectPong != Time{} && now - path.lastDirectPong < kDirectTrust && path.directAddr.IsValid();
      auto client = node.relayAllowed ? router_.client(node.region) : nullptr;
      const bool relayVerified = client && client->Connected();
      const auto out = path.fallback.Observe(now, directVerified, relayVerified, node.relayAllowed, true);
      const auto& ep = cur.endpoint;
      if (directVerified) {
        if (!ep || *ep != path.directAddr) moves.push_back({node.key, path.directAddr, false});
      } else if (out.relayWanted && relayVerified) {
        const auto target = RelayEndpoint(router_.slotOf(node.key), node.region);
        if (!ep || *ep != target) moves.push_back({node.key, target, !cur.has_session});
      }
    }
  }
  {
    Lifetime::Hold life(lifetime_);
    if (!life) return;
    for (const auto& m : moves) {
      (void)tunnel_.device().SetPeer(
          {.public_key = m.key, .allowed_ips = current[m.key].allowed_ips, .endpoint = m.endpoint});
      if (m.handshake) tunnel_.device().Handshake(m.key);
    }
  }
  for (const auto& [key, discoKey, to] : probes) sendProbe(key, discoKey, to);
}

void PeerPaths::sendProbe(const Key& key, const Key& discoKey, const netip::AddrPort& to) {
  if (!engine::HasKey(options_.DiscoPrivateKey)) return;
  disco::Message ping{.Type = disco::kPing};
  if (crypto::SystemRandom().Fill(ping.TransactionID)) return;
  const auto shared = disco_public_ ? sharedKey(discoKey) : std::nullopt;
  if (!shared) return;
  auto sealed = disco::Seal(ping, *disco_public_, *shared);
  if (!sealed) return;
  {
    sync::MutexLock lock(mu_);
    if (probes_.size() >= kDirectProbesPending) return;
    probes_[ping.TransactionID] = {key, std::chrono::steady_clock::now()};
  }
  Lifetime::Hold life(lifetime_);
  if (!life) return;
  tunnel_.SendDatagram(to, *sealed);
}

}  // namespace qb::tunneltransport::wgengine
