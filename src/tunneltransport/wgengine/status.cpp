/*
 * Builds status snapshots on demand and runs a small state machine that measures the network with
 * STUN. The housekeeping thread opens and closes rounds in StunRound, the receive thread matches
 * answers in OnStun, and the lookup thread turns host names into addresses for later rounds.
 * Callbacks, pending requests, results and the last report are shared under mu_, host lookups
 * under lookup_mu_, and callbacks run with neither held. A finished round stores its report and
 * asks for a status, which NotifyIfWanted then delivers.
 */
#include "tunneltransport/wgengine/status.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "base/crypto/random.h"
#include "tunneltransport/resolve/resolver.h"
#include "tunneltransport/wgengine/peer_paths.h"
#include "tunneltransport/wireguard/io_linux.h"

namespace qb::tunneltransport::wgengine {
namespace {

namespace wg = wireguard;
using engine::Key;

// STUN: a round asks every region's STUN node once and ends after the
// answers or this long; rounds repeat while the engine runs.
constexpr auto kStunRoundTime = std::chrono::seconds(2);
// Also how long a looked-up STUN address counts as fresh before Lookups resolves it again.
constexpr auto kStunInterval = std::chrono::seconds(30);
// A STUN host's lookup gives up after this long, and is tried again this
// much later.
constexpr auto kLookupLimit = std::chrono::seconds(5);
constexpr auto kLookupRetry = std::chrono::seconds(5);

// A named map, so that both arms of the conditional in RegionLatency are const lvalues of one
// type.
const std::map<int, Duration> kNoLatency;

}  // namespace

// The housekeeping thread copies the callback under mu_ and calls the copy unlocked, so a replaced
// callback can still run once after this returns.
void EngineStatus::SetStatusCallback(std::function<void(const engine::Status&, const Error&)> cb) {
  sync::MutexLock lock(mu_);
  status_cb_ = std::move(cb);
}

void EngineStatus::SetPeerSessionStateCallback(std::function<void(const Key&, int)> cb) {
  sync::MutexLock lock(mu_);
  session_cb_ = std::move(cb);
}

void EngineStatus::SetNetworkInfoCallback(std::function<void(const engine::NetworkInfo&)> cb) {
  sync::MutexLock lock(mu_);
  netinfo_cb_ = std::move(cb);
}

// ---- status

engine::Status EngineStatus::Current() const {
  // Held to the end, so that Stop can't close the tunnel while it is being read. Once the lifetime
  // has ended the status is empty.
  Lifetime::Hold life(lifetime_);
  if (!life) return {};
  engine::Status st;
  std::uint16_t port = tunnel_.ListenPort();
  for (const auto& a : interfaceAddresses()) st.LocalAddrs.push_back({netip::AddrPort(a, port), engine::kEndpointLocal});
  std::map<int, Duration> latency;
  {
    // The latencies are copied out so that mu_ is released before config_.Read and the mapper are
    // called.
    sync::MutexLock lock(mu_);
    if (report_ && report_->GlobalV4.IsValid()) st.LocalAddrs.push_back({report_->GlobalV4, engine::kEndpointSTUN});
    if (report_) latency = report_->RegionLatency;
  }
  config_.Read([&](const Configuration::State& c) {
    // The effective home may be a region the relay map doesn't hold; the code then stays empty.
    if (auto it = c.relays.Regions.find(EffectiveHome(c, latency)); it != c.relays.Regions.end()) {
      st.SelfRelayRegionCode = it->second.RegionCode;
    }
  });
  if (mapper_) {
    if (auto ext = mapper_->GetCachedMappingOrStartCreatingOne()) {
      st.LocalAddrs.push_back({*ext, engine::kEndpointPortMapped});
    }
  }
  for (const auto& p : tunnel_.device().Peers()) {
    engine::PeerStatus ps;
    ps.NodeKey = p.public_key;
    if (p.endpoint) {
      // An endpoint that stands for a relay yields its region and leaves CurAddr empty; CurAddr is
      // set for a direct path alone.
      if (auto relayed = RelayEndpointParts(*p.endpoint)) {
        ps.RelayRegion = relayed->second;
      } else {
        ps.CurAddr = p.endpoint->String();
      }
    }
    ps.TxBytes = p.tx_bytes;
    ps.RxBytes = p.rx_bytes;
    if (p.last_handshake) ps.LastHandshake = *p.last_handshake;
    st.Peers.push_back(ps);
  }
  return st;
}

// Valid stays false both for a peer the device doesn't have and after the engine has stopped.
engine::WireGuardPeer EngineStatus::Peer(const Key& peer) const {
  Lifetime::Hold life(lifetime_);
  if (!life) return {};
  engine::WireGuardPeer out;
  auto p = tunnel_.device().Peer(peer);
  if (!p) return out;
  out.Valid = true;
  if (p->last_handshake) out.LastHandshake = *p->last_handshake;
  out.HandshakeAttempts = static_cast<std::uint32_t>(p->handshake_attempts);
  out.TxBytes = p->tx_bytes;
  out.RxBytes = p->rx_bytes;
  return out;
}

void EngineStatus::NotifyIfWanted() {
  // The flag is cleared before the status is built, so a request that comes during the build gets
  // another status on the next pass. Several requests between two passes share one status, and
  // without a callback the request is used up.
  if (!status_wanted_.exchange(false)) return;
  std::function<void(const engine::Status&, const Error&)> cb;
  {
    sync::MutexLock lock(mu_);
    cb = status_cb_;
  }
  if (cb) cb(Current(), Error{});
}

// This PC's addresses on its other interfaces (not loopback, not the
// tunnel device).
std::vector<netip::Addr> EngineStatus::interfaceAddresses() const {
  std::vector<netip::Addr> out;
  std::string tun = options_.Device ? options_.Device->Name() : tunnel_.TunName();
  ifaddrs* list = nullptr;
  // On failure the status goes without interface addresses, not with an error.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null ifa_addr, so that test has
    // to come first.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (tun == i->ifa_name) continue;
    auto ap = wg::FromSockaddr(i->ifa_addr);
    if (!ap.IsValid() || ap.addr().IsLinkLocalUnicast()) continue;
    out.push_back(ap.addr());
  }
  ::freeifaddrs(list);
  return out;
}

// Compares each peer's state with the one last recorded, and reports the differences after mu_ is
// released, so a callback may call back into this class.
void EngineStatus::SessionStates() {
  std::vector<std::pair<Key, int>> changes;
  std::function<void(const Key&, int)> cb;
  auto peers = tunnel_.device().Peers();
  {
    sync::MutexLock lock(mu_);
    cb = session_cb_;
    for (const auto& p : peers) {
      // A peer seen for the first time starts at 0 and is reported only if its state differs from
      // that.
      int& last = states_[p.public_key];
      // Expired needs a session before it: established, then neither session nor handshake, gives
      // expired, and that stays until a handshake starts. If the handshake fails, the last state
      // is handshaking, so the next one is not established.
      int now = p.has_session ? engine::kSessionEstablished
                : p.handshaking ? engine::kSessionHandshaking
                : (last == engine::kSessionEstablished || last == engine::kSessionExpired) ? engine::kSessionExpired
                                                                                          : engine::kSessionNotEstablished;
      // Recorded even without a callback, so one set later hears of changes from then on, not of
      // the present states.
      if (now != last) {
        last = now;
        changes.emplace_back(p.public_key, now);
      }
    }
  }
  if (cb) {
    for (const auto& [k, s] : changes) cb(k, s);
  }
}

void EngineStatus::ClearSessionStates() {
  sync::MutexLock lock(mu_);
  states_.clear();
}

void EngineStatus::PublishMetrics(std::uint64_t filtered) {
  metrics::Metrics& m = *options_.Metrics;
  const wg::TunnelCounters t = tunnel_.Counters();
  const wg::DeviceCounters d = tunnel_.DeviceCounts();
  // Turns running totals into increments: 100 before and 130 now adds 30. A total that went down
  // adds nothing and becomes the new base, which keeps the unsigned difference from wrapping.
  auto add = [&m](std::uint64_t now, std::uint64_t& before, std::string_view name, const metrics::Labels& labels) {
    if (now > before) m.Add(name, labels, now - before);
    before = now;
  };
  // Read and written without a lock, so PublishMetrics must not run on two threads at once.
  Published& p = published_;
  add(t.packets_read, p.read, "engine_tun_packets_read_total", {});
  add(t.packets_written, p.written, "engine_tun_packets_written_total", {});
  add(t.datagrams_sent, p.sent, "engine_datagrams_sent_total", {{"path", "direct"}});
  add(t.datagrams_diverted, p.diverted, "engine_datagrams_sent_total", {{"path", "relay"}});
  add(t.datagrams_received, p.received, "engine_datagrams_received_total", {{"path", "direct"}});
  add(t.datagrams_injected, p.injected, "engine_datagrams_received_total", {{"path", "relay"}});
  add(d.handshakes_completed, p.handshakes, "engine_handshakes_completed_total", {});
  add(d.cookie_replies_sent, p.cookies, "engine_cookie_replies_sent_total", {});
  add(d.dropped_replay, p.replay, "engine_packets_dropped_total", {{"reason", "replay"}});
  add(d.dropped_invalid, p.invalid, "engine_packets_dropped_total", {{"reason", "invalid"}});
  add(d.dropped_no_route, p.noRoute, "engine_packets_dropped_total", {{"reason", "no_route"}});
  add(filtered, p.filtered, "engine_packets_dropped_total", {{"reason", "filter"}});
}

// ---- the network check

std::optional<engine::NetCheckReport> EngineStatus::LastReport() const {
  sync::MutexLock lock(mu_);
  return report_;
}

std::map<int, Duration> EngineStatus::RegionLatency() const {
  sync::MutexLock lock(mu_);
  return report_ ? report_->RegionLatency : kNoLatency;
}

// None without a report, and none for a region that didn't answer in the latest round: each report
// starts with an empty latency map.
std::optional<Duration> EngineStatus::ReportedLatency(int region) const {
  sync::MutexLock lock(mu_);
  if (!report_) return std::nullopt;
  auto it = report_->RegionLatency.find(region);
  if (it == report_->RegionLatency.end()) return std::nullopt;
  return it->second;
}

// The STUN address of a relay node: its IPv4 text, else its host name as
// an IPv4 address, else that host's IPv4 address once the lookup thread
// has found it (asked for here, so a later round has it). The socket is
// IPv4 alone, so STUN asks over IPv4 only.
std::optional<netip::AddrPort> EngineStatus::stunTarget(const engine::RelayNode& n) {
  // Checked before the cast, which would otherwise wrap: 65536 would become port 0.
  if (n.STUNPort <= 0 || n.STUNPort > 65535) return std::nullopt;
  auto port = static_cast<std::uint16_t>(n.STUNPort);
  // An IPv4 field that is set but doesn't parse as IPv4 rules the node out; the host name isn't
  // tried instead.
  if (!n.IPv4.empty()) {
    auto a = netip::ParseAddr(n.IPv4);
    if (a && a->Is4()) return netip::AddrPort(*a, port);
    return std::nullopt;
  }
  // An IPv4-mapped IPv6 literal is unwrapped to its IPv4 address. Another IPv6 literal ends here
  // and never reaches the lookup thread.
  if (auto a = netip::ParseAddr(n.HostName)) {
    if (a->Unmap().Is4()) return netip::AddrPort(a->Unmap(), port);
    return std::nullopt;
  }
  if (n.HostName.empty()) return std::nullopt;
  sync::MutexLock lock(lookup_mu_);
  // A new entry's due time is the clock's epoch, so its first lookup is due at once.
  HostLookup& h = hosts_[n.HostName];
  // Set even when an address is known, so that it is refreshed once due. Meanwhile the round uses
  // the address it has.
  h.wanted = true;
  lookup_cv_.NotifyOne();
  if (!h.addr) return std::nullopt;
  return netip::AddrPort(*h.addr, port);
}

void EngineStatus::Lookups(std::stop_token st) {
  sync::UniqueLock lock(lookup_mu_);
  while (!st.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    std::string host;
    // Only an upper bound on the sleep; stunTarget's notify wakes the thread for a new host.
    auto wake = now + std::chrono::hours(1);
    // Takes the first wanted host that is due, else finds the earliest due time among the wanted
    // ones.
    for (const auto& [name, h] : hosts_) {
      if (!h.wanted) continue;
      if (h.due <= now) {
        host = name;
        break;
      }
      wake = std::min(wake, h.due);
    }
    // An empty name can stand for "nothing due" because stunTarget never enters one in hosts_.
    if (host.empty()) {
      lookup_cv_.WaitUntil(lock, st, wake, [&]() REQUIRES(lookup_mu_) {
        const auto t = std::chrono::steady_clock::now();
        return std::any_of(hosts_.begin(), hosts_.end(), [&](const auto& e) { return e.second.wanted && e.second.due <= t; });
      });
      continue;
    }
    // A lookup may take the full five seconds, and stunTarget needs this mutex on the housekeeping
    // thread. The name is a copy, so it can be used unlocked.
    lock.Unlock();
    auto got = resolve::Lookup(settings_.resolver, host, resolve::Family::IPv4,
                               std::chrono::steady_clock::now() + kLookupLimit, [&] { return st.stop_requested(); });
    lock.Lock();
    HostLookup& h = hosts_[host];
    // Taken after the lookup, so that a slow answer gets its full interval too.
    const auto done = std::chrono::steady_clock::now();
    h.wanted = false;  // until a round needs it again
    if (got) {
      const bool first = !h.addr;
      h.addr = got->front();
      h.due = done + kStunInterval;
      // Without this a host known by name would wait for the next regular round, up to 30 seconds.
      // Later refreshes don't trigger a round.
      if (first) restun_ = true;  // a target the last round had to skip
    } else {
      // A failed refresh leaves the earlier address in place, and rounds go on using it.
      h.due = done + kLookupRetry;
    }
  }
}

// Each call takes one step and never waits for an answer: it checks an open round, or opens one
// when asked for or due.
void EngineStatus::StunRound() {
  auto now = std::chrono::steady_clock::now();
  if (round_open_) {
    bool all;
    {
      sync::MutexLock lock(mu_);
      all = stun_pending_.empty();
    }
    // With three regions asked and two answered, the round stays open until the first pass at or
    // after two seconds; with all three answered, the next pass ends it.
    if (all || now - round_started_ >= kStunRoundTime) finishStunRound();
    return;
  }
  // The exchange comes first so that a request is used up even when a round is due anyway. One
  // made during an open round isn't touched above and starts a round after it. next_stun_ begins
  // at the epoch, so the first pass opens a round.
  if (!restun_.exchange(false) && now < next_stun_) return;
  next_stun_ = now + kStunInterval;
  // Copied out, so that the lookups and sends below run outside the configuration's Read. Only the
  // first node of each region is asked.
  auto nodes = config_.Read([](const Configuration::State& c) {
    std::vector<std::pair<int, engine::RelayNode>> out;
    for (const auto& [id, region] : c.relays.Regions) {
      if (!region.Nodes.empty()) out.emplace_back(id, region.Nodes.front());
    }
    return out;
  });
  std::vector<std::pair<netip::AddrPort, stun::TransactionID>> sends;
  {
    sync::MutexLock lock(mu_);
    stun_pending_.clear();
    round_results_.clear();
  }
  for (const auto& [id, node] : nodes) {
    auto target = stunTarget(node);
    if (!target) continue;
    stun::TransactionID txid{};
    // Fill returns an error on failure; the region is then left out of this round.
    if (crypto::SystemRandom().Fill(txid)) continue;
    sync::MutexLock lock(mu_);
    // Entered before anything is sent, so that even the fastest answer finds its transaction. The
    // round trip counts from the round's start.
    stun_pending_[txid] = {id, now};
    sends.emplace_back(*target, txid);
  }
  // With nobody to ask no round opens, and the last report stands.
  if (sends.empty()) return;
  round_open_ = true;
  round_started_ = now;
  for (const auto& [to, txid] : sends) {
    auto req = stun::BindingRequest(txid);
    tunnel_.SendDatagram(to, req);
  }
}

void EngineStatus::OnStun(const wg::Datagram& d) {
  auto resp = stun::ParseBindingResponse(d.data);
  if (!resp) return;
  sync::MutexLock lock(mu_);
  auto it = stun_pending_.find(resp->id);
  // Late, repeated and unknown answers end here: the first answer erases its transaction, so each
  // request counts once.
  if (it == stun_pending_.end()) return;
  Duration rtt = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - it->second.sent);
  round_results_.push_back({it->second.region, resp->mapped, rtt});
  stun_pending_.erase(it);
}

// The round's report: the mapped IPv4 address (and whether it varies by
// STUN node), each region's round trip, and the preferred relay, which is
// the home region where there is one, else the nearest region that relays.
void EngineStatus::finishStunRound() {
  // Closes the round, builds the report from the answers without holding mu_, and publishes it.
  round_open_ = false;
  std::vector<StunResult> results;
  {
    // No answer arrives for this round any more.
    sync::MutexLock lock(mu_);
    stun_pending_.clear();
    results.swap(round_results_);
  }
  engine::NetCheckReport r;
  r.RunAt = clock_.Now();
  r.UDP = !results.empty();
  config_.Read([&](const Configuration::State& c) {
    // Starts at the maximum so that the first region that qualifies is taken.
    Duration best = Duration::max();
    for (const auto& res : results) {
      if (res.mapped.addr().Is4()) {
        // The first IPv4 answer to arrive sets the address. If it shows port 5000 and a later one
        // port 5001 on the same address, the mapping varies.
        if (!r.GlobalV4.IsValid()) {
          r.GlobalV4 = res.mapped;
        } else if (r.GlobalV4 != res.mapped) {
          r.MappingVariesByDestIP = true;
        }
      }
      r.RegionLatency[res.region] = res.rtt;
      // The relay map may have changed since the round began. A region no longer in it keeps its
      // latency but can't be preferred.
      auto region = c.relays.Regions.find(res.region);
      bool relay = region != c.relays.Regions.end() && !region->second.NoMeasureNoHome &&
                   std::any_of(region->second.Nodes.begin(), region->second.Nodes.end(),
                               [](const engine::RelayNode& n) { return !n.STUNOnly; });
      // With region 1 at 20 ms but STUN-only, region 2 at 35 ms and region 3 at 50 ms, region 2 is
      // preferred. On a tie the first to answer stays.
      if (relay && res.rtt < best) {
        best = res.rtt;
        r.PreferredRelay = res.region;
      }
    }
    // Zero means no home. A home wins even if it is slower or didn't answer.
    if (int home = EffectiveHome(c, r.RegionLatency); home != 0) r.PreferredRelay = home;
  });
  // Filled before the report is moved into report_ below; HavePortMap follows once the mapper has
  // been asked.
  engine::NetworkInfo info{.PreferredRelay = r.PreferredRelay,
                           .UDP = r.UDP,
                           .MappingVariesByDestIP = r.MappingVariesByDestIP,
                           .HavePortMap = false,
                           .LinkType = ""};
  std::function<void(const engine::NetworkInfo&)> cb;
  // Before the mapper is asked: a mapping it makes now is held to it.
  view_.Set(r.GlobalV4.IsValid() ? std::optional(r.GlobalV4.addr()) : std::nullopt);
  {
    sync::MutexLock lock(mu_);
    report_ = std::move(r);
    cb = netinfo_cb_;
  }
  // Asked without mu_ held, and before the callback, which gets the result.
  if (mapper_) info.HavePortMap = mapper_->GetCachedMappingOrStartCreatingOne().has_value();
  if (cb) cb(info);
  status_wanted_ = true;
}

}  // namespace qb::tunneltransport::wgengine
