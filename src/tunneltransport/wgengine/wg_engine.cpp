#include "tunneltransport/wgengine/wg_engine.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <netdb.h>

#include "base/crypto/random.h"
#include "tunneltransport/stun/stun.h"
#include "tunneltransport/wgengine/monitor_linux.h"
#include "tunneltransport/wireguard/io_linux.h"
#include "tunneltransport/wireguard/tunnel.h"

namespace qb::tunneltransport::wgengine {
namespace {

namespace wg = wireguard;
using engine::Key;
const Error errStopped = Error::New("userspace engine: the engine has been stopped");

constexpr auto kHousekeeping = std::chrono::milliseconds(100);
constexpr auto kPingTimeout = std::chrono::seconds(5);
// STUN: a round asks every region's STUN node once and ends after the
// answers or this long; rounds repeat while the engine runs.
constexpr auto kStunRoundTime = std::chrono::seconds(2);
constexpr auto kStunInterval = std::chrono::seconds(30);

// The driver's packet device as the tunnel's packet port: one packet per read.
class DevicePort : public wg::PacketPort {
 public:
  explicit DevicePort(std::shared_ptr<engine::PacketDevice> dev) : dev_(std::move(dev)) {}
  Result<std::size_t> Read(std::span<wg::TunPacket> slots) override {
    if (slots.empty()) return std::size_t{0};
    wg::TunPacket& slot = slots[0];
    auto n = dev_->Read(slot.buffer.subspan(wg::kHeadroom, slot.buffer.size() - wg::kHeadroom - wg::kTailroom));
    if (!n) {
      if (closed_.load()) return Fail(wg::ErrTransportClosed);
      return Fail(n.error());
    }
    slot.length = *n;
    slot.datagram = {};
    return std::size_t{1};
  }
  void Write(std::span<const ByteView> packets) override {
    for (ByteView p : packets) (void)dev_->Write(p);
  }
  void Close() override {
    closed_ = true;
    dev_->Close();
  }

 private:
  std::shared_ptr<engine::PacketDevice> dev_;
  std::atomic<bool> closed_{false};
};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::uint16_t checksum(ByteView b) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) sum += be16(&b[i]);
  if (b.size() % 2) sum += std::uint32_t(b.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

netip::Addr v4(const std::uint8_t* p) { return netip::Addr::From4({p[0], p[1], p[2], p[3]}); }

struct PendingPing {
  std::function<void(const engine::PingResult&)> done;
  std::chrono::steady_clock::time_point sent;
};

class WgEngine;

class ConnImpl final : public engine::Conn {
 public:
  explicit ConnImpl(WgEngine& e) : e_(e) {}
  void SetRelayMap(const engine::RelayMap& relays) override;
  void SetNetworkMap(const engine::NetworkMap& map) override;
  bool SetPreferredHomeRegion(int regionID) override;
  void ReSTUN(std::string_view reason) override;
  std::uint16_t LocalPortIPv4() const override;
  void SetNetworkInfoCallback(std::function<void(const engine::NetworkInfo&)> callback) override;
  std::optional<engine::NetCheckReport> LastReport() const override;
  std::optional<Duration> RelayLatency(int regionID) const override;
  Error UpdatePeer(const engine::Node& peer) override;

 private:
  WgEngine& e_;
};

class WrapperImpl final : public engine::Wrapper {
 public:
  explicit WrapperImpl(wg::Tunnel& t) : t_(t) {}
  Error Start() override { return t_.StartPacketFlow(); }

 private:
  wg::Tunnel& t_;
};

class WgEngine final : public engine::Engine {
 public:
  WgEngine(const Clock& clock, engine::Options options, std::unique_ptr<wg::Tunnel> tunnel,
           std::unique_ptr<NetlinkMonitor> monitor)
      : clock_(clock),
        options_(std::move(options)),
        tunnel_(std::move(tunnel)),
        monitor_(std::move(monitor)),
        conn_(*this),
        wrapper_(*tunnel_) {
    tunnel_->SetInboundHook([this](ByteView p) { return inbound(p); });
    tunnel_->device().SetOtherDatagramHook([this](const wg::Datagram& d) { onStun(d); });
    if (auto hook = engine::PortMapperHook(); hook && monitor_) {
      mapper_ = hook(*options_.Bus, *monitor_, false, false);
      if (mapper_) mapper_->SetLocalPort(tunnel_->ListenPort());
    }
    if (options_.Bus) options_.Bus->Publish(engine::ListenPorts{tunnel_->ListenPort(), 0});
    house_ = std::jthread([this](std::stop_token st) { housekeeping(st); });
  }

  ~WgEngine() override { Close(); }

  engine::Conn* Connection() override { return &conn_; }
  engine::Monitor* NetworkMonitor() override { return monitor_.get(); }
  engine::Wrapper* TunnelWrapper() override { return &wrapper_; }

  void SetStatusCallback(std::function<void(const engine::Status&, const Error&)> cb) override {
    std::lock_guard lock(mu_);
    status_cb_ = std::move(cb);
  }
  void SetPeerSessionStateCallback(std::function<void(const Key&, int)> cb) override {
    std::lock_guard lock(mu_);
    session_cb_ = std::move(cb);
  }
  void SetPeerConfigLookup(std::function<std::optional<std::vector<netip::Prefix>>(const Key&)> f) override {
    std::lock_guard lock(mu_);
    peer_config_ = std::move(f);
  }
  void SetPeerByIPPacketLookup(std::function<std::optional<Key>(netip::Addr)> f) override {
    std::lock_guard lock(mu_);
    peer_by_packet_ = std::move(f);
  }
  void SetPeerByIPLookup(std::function<std::optional<engine::PeerRoute>(netip::Addr)> f) override {
    std::lock_guard lock(mu_);
    peer_by_ip_ = std::move(f);
  }

  void SetSelfNode(const engine::Node& self) override {
    std::lock_guard lock(mu_);
    self_ = self;
  }
  void SetPacketFilter(const engine::PacketFilter& filter) override {
    auto f = std::make_shared<const engine::PacketFilter>(filter);
    std::lock_guard lock(mu_);
    filter_ = std::move(f);
  }

  void SyncDevicePeer(const Key& peer) override {
    std::shared_lock life(life_);
    if (ended_) return;
    std::function<std::optional<std::vector<netip::Prefix>>(const Key&)> lookup;
    std::optional<netip::AddrPort> endpoint;
    {
      std::lock_guard lock(mu_);
      lookup = peer_config_;
      endpoint = endpointOf(peer);
    }
    auto allowed = lookup ? lookup(peer) : std::nullopt;
    if (!allowed) {
      tunnel_->device().RemovePeer(peer);
      return;
    }
    (void)tunnel_->device().SetPeer({.public_key = peer, .allowed_ips = *allowed, .endpoint = endpoint});
    std::lock_guard lock(mu_);
    synced_[peer] = *allowed;
  }

  Error Reconfig(const engine::WireGuardConfig& wgc, const engine::RouterConfig& router,
                 const engine::DNSConfig&) override {
    std::shared_lock life(life_);
    if (ended_) return errStopped;
    {
      std::lock_guard lock(mu_);
      if (configured_ && last_key_ == wgc.PrivateKey && last_addresses_ == addressText(wgc.Addresses) &&
          last_routes_ == addressText(router.Routes)) {
        return engine::ErrNoChanges;
      }
    }
    if (engine::IsZero(wgc.PrivateKey)) return Error::New("userspace engine: the WireGuard private key is missing");
    QB_CHECK(tunnel_->device().SetPrivateKey(wgc.PrivateKey));
    std::lock_guard lock(mu_);
    configured_ = true;
    last_key_ = wgc.PrivateKey;
    last_addresses_ = addressText(wgc.Addresses);
    last_routes_ = addressText(router.Routes);
    return {};
  }

  void RequestStatus() override { status_wanted_ = true; }

  engine::Status CurrentStatus() override {
    std::shared_lock life(life_);
    if (ended_) return {};
    engine::Status st;
    std::uint16_t port = tunnel_->ListenPort();
    for (const auto& a : interfaceAddresses()) st.LocalAddrs.push_back({netip::AddrPort(a, port), engine::kEndpointLocal});
    {
      std::lock_guard lock(mu_);
      if (report_ && report_->GlobalV4.IsValid()) st.LocalAddrs.push_back({report_->GlobalV4, engine::kEndpointSTUN});
      if (auto it = relays_.Regions.find(home_); it != relays_.Regions.end()) st.SelfRelayRegionCode = it->second.RegionCode;
    }
    if (mapper_) {
      if (auto ext = mapper_->GetCachedMappingOrStartCreatingOne()) {
        st.LocalAddrs.push_back({*ext, engine::kEndpointPortMapped});
      }
    }
    for (const auto& p : tunnel_->device().Peers()) {
      engine::PeerStatus ps;
      ps.NodeKey = p.public_key;
      ps.CurAddr = p.endpoint ? p.endpoint->String() : "";
      ps.TxBytes = p.tx_bytes;
      ps.RxBytes = p.rx_bytes;
      if (p.last_handshake) ps.LastHandshake = *p.last_handshake;
      st.Peers.push_back(ps);
    }
    return st;
  }

  void Ping(netip::Addr peer, engine::PingKind kind, std::size_t payloadSize,
            std::function<void(const engine::PingResult&)> done) override {
    std::shared_lock life(life_);
    if (ended_) {
      done({.Err = "the engine stopped"});
      return;
    }
    if (kind == engine::PingKind::Discovery) {
      done({.Err = "discovery ping is not available: this engine has no discovery path yet"});
      return;
    }
    netip::Addr self;
    {
      std::lock_guard lock(mu_);
      if (!self_.Addresses.empty()) self = self_.Addresses.front().addr();
    }
    if (!peer.Is4() || !self.Is4()) {
      done({.Err = "in-tunnel ping needs IPv4 addresses of this PC and the peer"});
      return;
    }
    std::uint16_t id = 0, seq = 0;
    {
      std::lock_guard lock(mu_);
      id = ping_id_;
      seq = ++ping_seq_;
      pings_[seq] = {std::move(done), std::chrono::steady_clock::now()};
    }
    std::size_t len = 28 + std::min<std::size_t>(payloadSize, 1300);
    std::vector<std::uint8_t> buf(wg::kHeadroom + len + wg::kTailroom, 0);
    std::uint8_t* ip = buf.data() + wg::kHeadroom;
    ip[0] = 0x45;
    ip[2] = static_cast<std::uint8_t>(len >> 8);
    ip[3] = static_cast<std::uint8_t>(len);
    ip[8] = 64;
    ip[9] = 1;
    auto s = self.As4(), d = peer.As4();
    std::memcpy(ip + 12, s.data(), 4);
    std::memcpy(ip + 16, d.data(), 4);
    std::uint16_t c = checksum(ByteView(ip, 20));
    ip[10] = static_cast<std::uint8_t>(c >> 8);
    ip[11] = static_cast<std::uint8_t>(c);
    std::uint8_t* icmp = ip + 20;
    icmp[0] = 8;  // echo request
    icmp[4] = static_cast<std::uint8_t>(id >> 8);
    icmp[5] = static_cast<std::uint8_t>(id);
    icmp[6] = static_cast<std::uint8_t>(seq >> 8);
    icmp[7] = static_cast<std::uint8_t>(seq);
    c = checksum(ByteView(icmp, len - 20));
    icmp[2] = static_cast<std::uint8_t>(c >> 8);
    icmp[3] = static_cast<std::uint8_t>(c);
    wg::TunPacket pkt{buf, len, {}};
    tunnel_->Inject(std::span<wg::TunPacket>(&pkt, 1));
  }

  engine::WireGuardPeer PeerForKey(const Key& peer) override {
    std::shared_lock life(life_);
    if (ended_) return {};
    engine::WireGuardPeer out;
    auto p = tunnel_->device().Peer(peer);
    if (!p) return out;
    out.Valid = true;
    if (p->last_handshake) out.LastHandshake = *p->last_handshake;
    out.HandshakeAttempts = static_cast<std::uint32_t>(p->handshake_attempts);
    out.TxBytes = p->tx_bytes;
    out.RxBytes = p->rx_bytes;
    return out;
  }

  void Reset() override {
    std::shared_lock life(life_);
    if (ended_) return;
    for (const auto& p : tunnel_->device().Peers()) tunnel_->device().RemovePeer(p.public_key);
    std::lock_guard lock(mu_);
    synced_.clear();
    states_.clear();
  }

  Error Stop() override {
    std::lock_guard lock(stop_mu_);
    if (stopped_) return {};
    stopped_ = true;
    {
      // Waits for every call on the tunnel in progress; later ones refuse.
      std::unique_lock life(life_);
      ended_ = true;
    }
    house_.request_stop();
    house_cv_.notify_all();
    if (house_.joinable()) house_.join();
    Error err = tunnel_->Close();
    failPendingPings("the engine stopped");
    return err;
  }

  void Close() override {
    (void)Stop();
    std::lock_guard lock(stop_mu_);
    if (closed_) return;
    closed_ = true;
    if (mapper_) mapper_->Close();
    monitor_.reset();
  }

  // ---- for the connection layer

  std::optional<netip::AddrPort> endpointOf(const Key& key) const {
    for (const auto& n : map_.Peers) {
      if (n.NodeKey == key && !n.Endpoints.empty()) return n.Endpoints.front();
    }
    return std::nullopt;
  }

  void setRelayMap(const engine::RelayMap& m) {
    std::lock_guard lock(mu_);
    relays_ = m;
    restun_ = true;  // new STUN servers: ask them at once
  }

  void setNetworkMap(const engine::NetworkMap& m) {
    std::vector<std::pair<Key, netip::AddrPort>> endpoints;
    {
      std::lock_guard lock(mu_);
      map_ = m;
      for (const auto& n : m.Peers) {
        if (!n.Endpoints.empty() && synced_.contains(n.NodeKey)) endpoints.emplace_back(n.NodeKey, n.Endpoints.front());
      }
    }
    for (const auto& [k, ep] : endpoints) updateEndpoint(k, ep);
  }

  Error updatePeer(const engine::Node& node) {
    std::optional<std::vector<netip::Prefix>> allowed;
    {
      std::lock_guard lock(mu_);
      bool found = false;
      for (auto& n : map_.Peers) {
        if (n.NodeKey == node.NodeKey) {
          n = node;
          found = true;
        }
      }
      if (!found) return Error::New("userspace engine: no such peer in the network map");
      if (auto it = synced_.find(node.NodeKey); it != synced_.end()) allowed = it->second;
    }
    if (allowed && !node.Endpoints.empty()) updateEndpoint(node.NodeKey, node.Endpoints.front());
    return {};
  }

  void updateEndpoint(const Key& key, const netip::AddrPort& ep) {
    std::shared_lock life(life_);
    if (ended_) return;
    auto st = tunnel_->device().Peer(key);
    if (!st) return;
    (void)tunnel_->device().SetPeer({.public_key = key, .allowed_ips = st->allowed_ips, .endpoint = ep});
  }

  bool setHome(int region) {
    std::lock_guard lock(mu_);
    if (!relays_.Regions.contains(region)) return false;
    home_ = region;
    return true;
  }

  std::uint16_t listenPort() const {
    std::shared_lock life(life_);
    return ended_ ? 0 : tunnel_->ListenPort();
  }

  void reSTUN() { restun_ = true; }

  std::optional<engine::NetCheckReport> lastReport() const {
    std::lock_guard lock(mu_);
    return report_;
  }

  std::optional<Duration> relayLatency(int region) const {
    std::lock_guard lock(mu_);
    if (!report_) return std::nullopt;
    auto it = report_->RegionLatency.find(region);
    if (it == report_->RegionLatency.end()) return std::nullopt;
    return it->second;
  }

  void setNetworkInfoCallback(std::function<void(const engine::NetworkInfo&)> cb) {
    std::lock_guard lock(mu_);
    netinfo_cb_ = std::move(cb);
  }

 private:
  static std::string addressText(const std::vector<netip::Prefix>& ps) {
    std::string s;
    for (const auto& p : ps) s += p.addr().String() + "/" + std::to_string(p.bits()) + ",";
    return s;
  }

  // This PC's addresses on its other interfaces (not loopback, not the
  // tunnel device).
  std::vector<netip::Addr> interfaceAddresses() const {
    std::vector<netip::Addr> out;
    std::string tun = options_.Device ? options_.Device->Name() : tunnel_->TunName();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
      if (tun == i->ifa_name) continue;
      auto ap = wg::FromSockaddr(i->ifa_addr);
      if (!ap.IsValid() || ap.addr().IsLinkLocalUnicast()) continue;
      out.push_back(ap.addr());
    }
    ::freeifaddrs(list);
    return out;
  }

  // Every decrypted packet: echo replies to our pings are taken here; the
  // rest passes only when the filter accepts it. Without a filter nothing
  // passes.
  bool inbound(ByteView p) {
    if (p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == 1) {
      std::size_t ihl = (p[0] & 0xf) * 4u;
      if (p.size() >= ihl + 8 && p[ihl] == 0 && be16(&p[ihl + 4]) == ping_id_) {
        std::uint16_t seq = be16(&p[ihl + 6]);
        PendingPing pending;
        {
          std::lock_guard lock(mu_);
          auto it = pings_.find(seq);
          if (it == pings_.end()) return false;
          pending = std::move(it->second);
          pings_.erase(it);
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - pending.sent).count();
        pending.done({.LatencySeconds = s, .Endpoint = endpointText(v4(&p[12]))});
        return false;
      }
    }
    std::shared_ptr<const engine::PacketFilter> f;
    {
      std::lock_guard lock(mu_);
      f = filter_;
    }
    return f && FilterAccepts(*f, p);
  }

  std::string endpointText(netip::Addr inner) {
    for (const auto& p : tunnel_->device().Peers()) {
      for (const auto& a : p.allowed_ips) {
        if (a.Contains(inner) && p.endpoint) return p.endpoint->String();
      }
    }
    return "";
  }

  void failPendingPings(const std::string& why) {
    std::map<std::uint16_t, PendingPing> pending;
    {
      std::lock_guard lock(mu_);
      pending.swap(pings_);
    }
    for (auto& [seq, p] : pending) p.done({.Err = why});
  }

  void housekeeping(std::stop_token st) {
    std::mutex m;
    std::unique_lock lk(m);
    while (!st.stop_requested()) {
      house_cv_.wait_for(lk, kHousekeeping, [&] { return st.stop_requested(); });
      if (st.stop_requested()) break;
      sessionStates();
      expirePings();
      stunRound();
      if (status_wanted_.exchange(false)) {
        std::function<void(const engine::Status&, const Error&)> cb;
        {
          std::lock_guard lock(mu_);
          cb = status_cb_;
        }
        if (cb) cb(CurrentStatus(), Error{});
      }
    }
  }

  // The STUN address of a relay node: its IPv4 text, else its host name
  // as an address or resolved.
  static std::optional<netip::AddrPort> stunTarget(const engine::RelayNode& n) {
    if (n.STUNPort <= 0 || n.STUNPort > 65535) return std::nullopt;
    auto port = static_cast<std::uint16_t>(n.STUNPort);
    if (!n.IPv4.empty()) {
      auto a = netip::ParseAddr(n.IPv4);
      if (a && a->Is4()) return netip::AddrPort(*a, port);
      return std::nullopt;
    }
    if (auto a = netip::ParseAddr(n.HostName); a && a->Is4()) return netip::AddrPort(*a, port);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(n.HostName.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    auto ap = wg::FromSockaddr(res->ai_addr);
    ::freeaddrinfo(res);
    if (!ap.IsValid()) return std::nullopt;
    return netip::AddrPort(ap.addr(), port);
  }

  void stunRound() {
    auto now = std::chrono::steady_clock::now();
    if (round_open_) {
      bool all;
      {
        std::lock_guard lock(mu_);
        all = stun_pending_.empty();
      }
      if (all || now - round_started_ >= kStunRoundTime) finishStunRound();
      return;
    }
    if (!restun_.exchange(false) && now < next_stun_) return;
    next_stun_ = now + kStunInterval;
    std::vector<std::pair<int, engine::RelayNode>> nodes;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, region] : relays_.Regions) {
        if (!region.Nodes.empty()) nodes.emplace_back(id, region.Nodes.front());
      }
    }
    std::vector<std::pair<netip::AddrPort, stun::TransactionID>> sends;
    {
      std::lock_guard lock(mu_);
      stun_pending_.clear();
      round_results_.clear();
    }
    for (const auto& [id, node] : nodes) {
      auto target = stunTarget(node);
      if (!target) continue;
      stun::TransactionID txid{};
      if (crypto::SystemRandom().Fill(txid)) continue;
      std::lock_guard lock(mu_);
      stun_pending_[txid] = {id, now};
      sends.emplace_back(*target, txid);
    }
    if (sends.empty()) return;
    round_open_ = true;
    round_started_ = now;
    for (const auto& [to, txid] : sends) {
      auto req = stun::BindingRequest(txid);
      tunnel_->SendDatagram(to, req);
    }
  }

  void onStun(const wg::Datagram& d) {
    auto resp = stun::ParseBindingResponse(d.data);
    if (!resp) return;
    std::lock_guard lock(mu_);
    auto it = stun_pending_.find(resp->id);
    if (it == stun_pending_.end()) return;
    Duration rtt = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - it->second.sent);
    round_results_.push_back({it->second.region, resp->mapped, rtt});
    stun_pending_.erase(it);
  }

  void finishStunRound() {
    round_open_ = false;
    engine::NetworkInfo info;
    std::function<void(const engine::NetworkInfo&)> cb;
    {
      std::lock_guard lock(mu_);
      stun_pending_.clear();
      engine::NetCheckReport r;
      r.RunAt = clock_.Now();
      r.UDP = !round_results_.empty();
      Duration best = Duration::max();
      for (const auto& res : round_results_) {
        if (res.mapped.addr().Is4()) {
          if (!r.GlobalV4.IsValid()) {
            r.GlobalV4 = res.mapped;
          } else if (r.GlobalV4 != res.mapped) {
            r.MappingVariesByDestIP = true;
          }
        }
        r.RegionLatency[res.region] = res.rtt;
        auto region = relays_.Regions.find(res.region);
        bool relay = region != relays_.Regions.end() && !region->second.NoMeasureNoHome &&
                     std::any_of(region->second.Nodes.begin(), region->second.Nodes.end(),
                                 [](const engine::RelayNode& n) { return !n.STUNOnly; });
        if (relay && res.rtt < best) {
          best = res.rtt;
          r.PreferredRelay = res.region;
        }
      }
      if (home_ != 0) r.PreferredRelay = home_;
      report_ = r;
      info = {.PreferredRelay = r.PreferredRelay, .UDP = r.UDP, .MappingVariesByDestIP = r.MappingVariesByDestIP,
              .HavePortMap = false, .LinkType = ""};
      cb = netinfo_cb_;
    }
    if (mapper_) info.HavePortMap = mapper_->GetCachedMappingOrStartCreatingOne().has_value();
    if (cb) cb(info);
    status_wanted_ = true;
  }

  void sessionStates() {
    std::vector<std::pair<Key, int>> changes;
    std::function<void(const Key&, int)> cb;
    auto peers = tunnel_->device().Peers();
    {
      std::lock_guard lock(mu_);
      cb = session_cb_;
      for (const auto& p : peers) {
        int& last = states_[p.public_key];
        int now = p.has_session ? engine::kSessionEstablished
                  : p.handshaking ? engine::kSessionHandshaking
                  : (last == engine::kSessionEstablished || last == engine::kSessionExpired) ? engine::kSessionExpired
                                                                                            : engine::kSessionNotEstablished;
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

  void expirePings() {
    std::vector<PendingPing> late;
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      for (auto it = pings_.begin(); it != pings_.end();) {
        if (now - it->second.sent >= kPingTimeout) {
          late.push_back(std::move(it->second));
          it = pings_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& p : late) p.done({.Err = "ping timed out"});
  }

  struct StunPending {
    int region = 0;
    std::chrono::steady_clock::time_point sent;
  };
  struct StunResult {
    int region = 0;
    netip::AddrPort mapped;
    Duration rtt{};
  };

  const Clock& clock_;
  engine::Options options_;
  std::unique_ptr<wg::Tunnel> tunnel_;
  std::unique_ptr<NetlinkMonitor> monitor_;
  std::unique_ptr<engine::PortMapper> mapper_;
  ConnImpl conn_;
  WrapperImpl wrapper_;

  mutable std::mutex mu_;
  std::function<void(const engine::Status&, const Error&)> status_cb_;
  std::function<void(const Key&, int)> session_cb_;
  std::function<std::optional<std::vector<netip::Prefix>>(const Key&)> peer_config_;
  std::function<std::optional<Key>(netip::Addr)> peer_by_packet_;
  std::function<std::optional<engine::PeerRoute>(netip::Addr)> peer_by_ip_;
  std::function<void(const engine::NetworkInfo&)> netinfo_cb_;
  engine::Node self_;
  std::shared_ptr<const engine::PacketFilter> filter_;
  engine::RelayMap relays_;
  engine::NetworkMap map_;
  int home_ = 0;
  std::map<Key, std::vector<netip::Prefix>> synced_;
  std::map<Key, int> states_;
  bool configured_ = false;
  Key last_key_{};
  std::string last_addresses_, last_routes_;
  std::uint16_t ping_id_ = static_cast<std::uint16_t>(::getpid());
  std::uint16_t ping_seq_ = 0;
  std::map<std::uint16_t, PendingPing> pings_;

  std::map<stun::TransactionID, StunPending> stun_pending_;
  std::vector<StunResult> round_results_;
  std::optional<engine::NetCheckReport> report_;
  // Of the housekeeping thread alone.
  bool round_open_ = false;
  std::chrono::steady_clock::time_point round_started_{};
  std::chrono::steady_clock::time_point next_stun_{};
  std::atomic<bool> restun_{false};

  std::atomic<bool> status_wanted_{false};
  std::condition_variable_any house_cv_;
  std::jthread house_;
  std::mutex stop_mu_;
  bool stopped_ = false;
  // Held shared by every call that reaches the tunnel from outside the
  // engine's own threads, and taken whole by Stop before the tunnel closes:
  // a measurement or a configuration that still holds a stopped engine gets
  // a refusal, never a closed tunnel.
  mutable std::shared_mutex life_;
  bool ended_ = false;
  bool closed_ = false;
};

void ConnImpl::SetRelayMap(const engine::RelayMap& relays) { e_.setRelayMap(relays); }
void ConnImpl::SetNetworkMap(const engine::NetworkMap& map) { e_.setNetworkMap(map); }
bool ConnImpl::SetPreferredHomeRegion(int regionID) { return e_.setHome(regionID); }
std::uint16_t ConnImpl::LocalPortIPv4() const { return e_.listenPort(); }
void ConnImpl::SetNetworkInfoCallback(std::function<void(const engine::NetworkInfo&)> cb) {
  e_.setNetworkInfoCallback(std::move(cb));
}
Error ConnImpl::UpdatePeer(const engine::Node& peer) { return e_.updatePeer(peer); }
void ConnImpl::ReSTUN(std::string_view) { e_.reSTUN(); }
std::optional<engine::NetCheckReport> ConnImpl::LastReport() const { return e_.lastReport(); }
std::optional<Duration> ConnImpl::RelayLatency(int regionID) const { return e_.relayLatency(regionID); }

bool portInRange(const engine::FilterRule& r, ByteView p, std::size_t ihl) {
  if (p[9] != 6 && p[9] != 17) return true;  // ICMP has no ports
  if (p.size() < ihl + 4) return false;
  std::uint16_t port = be16(&p[ihl + 2]);
  return port >= r.FirstPort && port <= r.LastPort;
}

}  // namespace

bool FilterAccepts(const engine::PacketFilter& filter, ByteView p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return false;
  std::size_t ihl = (p[0] & 0xf) * 4u;
  if (ihl < 20 || p.size() < ihl) return false;
  int proto = p[9];
  netip::Addr src = v4(&p[12]), dst = v4(&p[16]);
  for (const auto& r : filter.Rules) {
    if (std::find(r.Protocols.begin(), r.Protocols.end(), proto) == r.Protocols.end()) continue;
    if (!r.Destination.Contains(dst)) continue;
    bool from = false;
    for (const auto& s : r.Sources) from = from || s.Contains(src);
    if (!from) continue;
    if (portInRange(r, p, ihl)) return true;
  }
  return false;
}

Result<std::unique_ptr<engine::Engine>> Start(const Clock& clock, engine::Options options, Settings settings) {
  if (!options.Device) return Fail(Error::New("userspace engine: a packet device is required"));
  if (!options.Bus) {
    options.Device->Close();
    return Fail(Error::New("userspace engine: an event bus is required"));
  }
  auto port = std::make_shared<DevicePort>(options.Device);
  auto tunnel = wg::Tunnel::Start(clock, {.port = port,
                                          .start_paused = true,
                                          .listen_port = options.ListenPort,
                                          .port_fallback = true,
                                          .timing = settings.timing,
                                          .mtu = options.Device->MTU() ? options.Device->MTU() : 1420,
                                          .workers = settings.workers});
  if (!tunnel) {
    options.Device->Close();
    return Fail(Wrap(tunnel.error(), "start userspace engine: %w"));
  }
  auto monitor = NetlinkMonitor::Start();
  if (!monitor) {
    (void)(*tunnel)->Close();
    return Fail(Wrap(monitor.error(), "start userspace engine: %w"));
  }
  return std::unique_ptr<engine::Engine>(
      new WgEngine(clock, std::move(options), std::move(*tunnel), std::move(*monitor)));
}

engine::Factory NewFactory(const Clock& clock, Settings settings) {
  return [&clock, settings](engine::Options options) { return Start(clock, std::move(options), settings); };
}

}  // namespace qb::tunneltransport::wgengine
