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
#include <set>
#include <shared_mutex>
#include <tuple>
#include <thread>

#include "base/crypto/random.h"
#include "tunneltransport/disco/disco.h"
#include "tunneltransport/peerfallback/peer_fallback.h"
#include "tunneltransport/relay/client.h"
#include "tunneltransport/relay/home.h"
#include "tunneltransport/resolve/resolver.h"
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
constexpr std::size_t kDiscoPending = 64;
constexpr auto kPingTimeout = std::chrono::seconds(5);
// STUN: a round asks every region's STUN node once and ends after the
// answers or this long; rounds repeat while the engine runs.
constexpr auto kStunRoundTime = std::chrono::seconds(2);
constexpr auto kStunInterval = std::chrono::seconds(30);
// A STUN host's lookup gives up after this long, and is tried again this
// much later.
constexpr auto kLookupLimit = std::chrono::seconds(5);
constexpr auto kLookupRetry = std::chrono::seconds(5);
// Direct paths: every peer's endpoints get a discovery ping this often, and
// a pong younger than the trust time makes the direct path verified.
constexpr auto kDirectProbeInterval = std::chrono::seconds(2);
constexpr Duration kDirectTrust = std::chrono::milliseconds(6500);
constexpr std::size_t kDirectProbeTargets = 8;
constexpr std::size_t kDirectProbesPending = 256;

// Relayed paths are WireGuard endpoints of their own: an IPv6 address that
// names the peer by a slot number, with the relay region as the port. The
// socket is IPv4 alone, so no datagram from it ever carries such a source,
// and the tunnel hands every datagram to such an address to the router.
constexpr std::array<std::uint8_t, 8> kRelayPrefix = {0xfd, 'q', 'b', 'r', 'e', 'l', 'a', 'y'};

netip::AddrPort relayEndpoint(std::uint16_t slot, int region) {
  std::array<std::uint8_t, 16> b{};
  std::copy(kRelayPrefix.begin(), kRelayPrefix.end(), b.begin());
  b[14] = static_cast<std::uint8_t>(slot >> 8);
  b[15] = static_cast<std::uint8_t>(slot);
  return netip::AddrPort(netip::Addr::From16(b), static_cast<std::uint16_t>(region));
}

// The slot and region of a relayed endpoint; none for any other address.
std::optional<std::pair<std::uint16_t, int>> relayEndpointParts(const netip::AddrPort& ep) {
  if (!ep.addr().Is6()) return std::nullopt;
  auto b = ep.addr().As16();
  if (!std::equal(kRelayPrefix.begin(), kRelayPrefix.end(), b.begin())) return std::nullopt;
  return std::pair<std::uint16_t, int>{static_cast<std::uint16_t>(b[14] << 8 | b[15]), ep.port()};
}

// Where the tunnel's relayed datagrams go: the relay client of the region,
// to the peer of the slot. Shared by the tunnel's send paths (any thread)
// and the engine, which keeps the slots and clients up to date.
struct RelayRouter {
  std::mutex mu;
  std::map<Key, std::uint16_t> slotByKey;            // guarded by mu
  std::map<std::uint16_t, Key> keyBySlot;            // guarded by mu
  std::map<int, std::shared_ptr<relay::Client>> clients;  // by region, guarded by mu

  std::uint16_t slotOf(const Key& key) {
    std::lock_guard lock(mu);
    if (auto it = slotByKey.find(key); it != slotByKey.end()) return it->second;
    auto slot = static_cast<std::uint16_t>(slotByKey.size() + 1);
    slotByKey[key] = slot;
    keyBySlot[slot] = key;
    return slot;
  }
  std::optional<Key> keyOf(std::uint16_t slot) {
    std::lock_guard lock(mu);
    auto it = keyBySlot.find(slot);
    if (it == keyBySlot.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::uint16_t> knownSlot(const Key& key) {
    std::lock_guard lock(mu);
    auto it = slotByKey.find(key);
    if (it == slotByKey.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<relay::Client> client(int region) {
    std::lock_guard lock(mu);
    auto it = clients.find(region);
    return it == clients.end() ? nullptr : it->second;
  }
  void send(const wg::Outgoing& o) {
    auto parts = relayEndpointParts(o.to);
    if (!parts) return;
    std::shared_ptr<relay::Client> c;
    std::optional<Key> key;
    {
      std::lock_guard lock(mu);
      if (auto it = keyBySlot.find(parts->first); it != keyBySlot.end()) key = it->second;
      if (auto it = clients.find(parts->second); it != clients.end()) c = it->second;
    }
    if (c && key) (void)c->Send(*key, o.data);
  }
};

// The driver's packet device as the tunnel's packet port, read in batches.
// The tunnel reads into a few sets of slots in turn, the same sets at
// every read, so the views onto each set are made once, at its first.
class DevicePort : public wg::PacketPort {
 public:
  explicit DevicePort(std::shared_ptr<engine::PacketDevice> dev) : dev_(std::move(dev)) {}
  Result<std::size_t> Read(std::span<wg::TunPacket> slots) override {
    if (slots.empty()) return std::size_t{0};
    const std::uint8_t* first = slots.front().buffer.data() + wg::kHeadroom;
    auto known = std::find_if(sets_.begin(), sets_.end(), [&](const SlotViews& v) {
      return v.views.size() == slots.size() && v.views.front().data() == first;
    });
    if (known == sets_.end()) {
      // A set not seen before takes the place of the one read longest ago.
      known = sets_.size() < kSets ? sets_.emplace(sets_.end()) : sets_.begin() + (next_ % kSets);
      known->views.clear();
      for (const wg::TunPacket& slot : slots) {
        known->views.push_back(
            slot.buffer.subspan(wg::kHeadroom, slot.buffer.size() - wg::kHeadroom - wg::kTailroom));
      }
      known->sizes.assign(slots.size(), 0);
      ++next_;
    }
    std::vector<std::size_t>& sizes = known->sizes;
    auto n = dev_->Read(known->views, sizes);
    if (!n) {
      if (closed_.load()) return Fail(wg::ErrTransportClosed);
      return Fail(n.error());
    }
    const std::size_t count = std::min(*n, slots.size());
    for (std::size_t i = 0; i < count; ++i) {
      slots[i].length = sizes[i];
      slots[i].datagram = {};
    }
    return count;
  }
  void Write(std::span<const ByteView> packets) override { (void)dev_->WriteBatch(packets); }
  void Close() override {
    closed_ = true;
    dev_->Close();
  }

 private:
  std::shared_ptr<engine::PacketDevice> dev_;
  std::atomic<bool> closed_{false};
  // Of the tunnel's reader thread alone.
  struct SlotViews {
    std::vector<std::span<std::uint8_t>> views;
    std::vector<std::size_t> sizes;
  };
  static constexpr std::size_t kSets = 4;
  std::vector<SlotViews> sets_;
  std::size_t next_ = 0;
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
  void SetRelayMapWithoutReSTUN(const engine::RelayMap& relays) override;
  void SetNetworkMap(const engine::NetworkMap& map) override;
  bool SetPreferredHomeRegion(int regionID) override;
  void SetHomeless(bool homeless) override;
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
  WgEngine(const Clock& clock, engine::Options options, Settings settings, std::shared_ptr<RelayRouter> router,
           std::unique_ptr<wg::Tunnel> tunnel, std::unique_ptr<NetlinkMonitor> monitor)
      : clock_(clock),
        options_(std::move(options)),
        settings_(std::move(settings)),
        router_(std::move(router)),
        tunnel_(std::move(tunnel)),
        monitor_(std::move(monitor)),
        conn_(*this),
        wrapper_(*tunnel_) {
    tunnel_->SetInboundHook(
        [this](std::span<const ByteView> packets, std::vector<ByteView>& passed) { inbound(packets, passed); });
    tunnel_->device().SetOtherDatagramHook([this](const wg::Datagram& d) {
      if (disco::LooksLikeDisco(d.data)) {
        onDisco(d);
      } else {
        onStun(d);
      }
    });
    if (auto hook = engine::PortMapperHook(); hook && monitor_) {
      mapper_ = hook(*options_.Bus, *monitor_, false, false);
      if (mapper_) mapper_->SetLocalPort(tunnel_->ListenPort());
    }
    if (options_.Bus) options_.Bus->Publish(engine::ListenPorts{tunnel_->ListenPort(), 0});
    house_ = std::jthread([this](std::stop_token st) { housekeeping(st); });
    lookup_ = std::jthread([this](std::stop_token st) { lookups(st); });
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
    filter_.store(std::make_shared<const engine::PacketFilter>(filter), std::memory_order_release);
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
      if (configured_ && engine::SameKey(last_key_, wgc.PrivateKey) && last_addresses_ == addressText(wgc.Addresses) &&
          last_routes_ == addressText(router.Routes)) {
        return engine::ErrNoChanges;
      }
    }
    if (!engine::HasKey(wgc.PrivateKey)) return Error::New("userspace engine: the WireGuard private key is missing");
    QB_CHECK(tunnel_->device().SetPrivateKey(wgc.PrivateKey->bytes()));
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
      if (auto it = relays_.Regions.find(effectiveHomeLocked()); it != relays_.Regions.end()) {
        st.SelfRelayRegionCode = it->second.RegionCode;
      }
    }
    if (mapper_) {
      if (auto ext = mapper_->GetCachedMappingOrStartCreatingOne()) {
        st.LocalAddrs.push_back({*ext, engine::kEndpointPortMapped});
      }
    }
    for (const auto& p : tunnel_->device().Peers()) {
      engine::PeerStatus ps;
      ps.NodeKey = p.public_key;
      if (p.endpoint) {
        if (auto relayed = relayEndpointParts(*p.endpoint)) {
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

  void Ping(netip::Addr peer, engine::PingKind kind, std::size_t payloadSize,
            std::function<void(const engine::PingResult&)> done) override {
    std::shared_lock life(life_);
    if (ended_) {
      done({.Err = "the engine stopped"});
      return;
    }
    if (kind == engine::PingKind::Discovery) {
      discoPing(peer, std::move(done));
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
    lookup_.request_stop();
    if (lookup_.joinable()) lookup_.join();
    closeRelayClients();
    publishMetrics();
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

  void setRelayMap(const engine::RelayMap& m, bool restun) {
    {
      std::lock_guard lock(mu_);
      relays_ = m;
    }
    if (restun) restun_ = true;  // new STUN servers: ask them at once
    relays_changed_ = true;
  }

  void setHomeless(bool homeless) {
    {
      std::lock_guard lock(mu_);
      if (homeless_ == homeless) return;
      homeless_ = homeless;
      // The forced home goes with the state: leaving it chooses anew.
      home_ = 0;
    }
    relays_changed_ = true;  // the home's relay connection follows at once
    status_wanted_ = true;
  }

  void setNetworkMap(const engine::NetworkMap& m) {
    std::vector<std::pair<Key, netip::AddrPort>> endpoints;
    {
      std::lock_guard lock(mu_);
      map_ = m;
      for (const auto& n : m.Peers) (void)router_->slotOf(n.NodeKey);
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
    {
      std::lock_guard lock(mu_);
      if (homeless_ || !relays_.Regions.contains(region)) return false;
      home_ = region;
    }
    relays_changed_ = true;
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
    if (auto c = router_->client(region)) {
      if (auto l = c->Latency()) return l;
    }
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

  // Every decrypted batch: echo replies to our pings are taken here; the
  // rest passes only when the filter accepts it. Without a filter nothing
  // passes. The filter is read once a batch.
  void inbound(std::span<const ByteView> packets, std::vector<ByteView>& passed) {
    const std::shared_ptr<const engine::PacketFilter> f = filter_.load(std::memory_order_acquire);
    std::uint64_t refused = 0;
    for (ByteView p : packets) {
      if (pingReply(p)) continue;
      if (f && FilterAccepts(*f, p)) {
        passed.push_back(p);
      } else {
        ++refused;
      }
    }
    if (refused > 0) filtered_.fetch_add(refused, std::memory_order_relaxed);
  }

  // Whether p is the echo reply to a ping of ours (which it completes).
  bool pingReply(ByteView p) {
    if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 1) return false;
    std::size_t ihl = (p[0] & 0xf) * 4u;
    if (p.size() < ihl + 8 || p[ihl] != 0 || be16(&p[ihl + 4]) != ping_id_) return false;
    std::uint16_t seq = be16(&p[ihl + 6]);
    PendingPing pending;
    {
      std::lock_guard lock(mu_);
      auto it = pings_.find(seq);
      if (it == pings_.end()) return true;
      pending = std::move(it->second);
      pings_.erase(it);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - pending.sent).count();
    auto [endpoint, region] = pathOf(v4(&p[12]));
    pending.done({.LatencySeconds = s, .Endpoint = endpoint, .RelayRegionID = region});
    return true;
  }

  // Adds what the tunnel and the device counted since the last call to the
  // engine's metrics. The housekeeping thread's, and Stop's once that
  // thread has ended.
  void publishMetrics() {
    metrics::Metrics& m = *options_.Metrics;
    const wg::TunnelCounters t = tunnel_->Counters();
    const wg::DeviceCounters d = tunnel_->device().Counters();
    const std::uint64_t filtered = filtered_.load(std::memory_order_relaxed);
    auto add = [&m](std::uint64_t now, std::uint64_t& before, std::string_view name, const metrics::Labels& labels) {
      if (now > before) m.Add(name, labels, now - before);
      before = now;
    };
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

  // The direct endpoint ("addr:port") or the relay region that carries the
  // traffic of the peer behind an inner address.
  std::pair<std::string, int> pathOf(netip::Addr inner) {
    for (const auto& p : tunnel_->device().Peers()) {
      for (const auto& a : p.allowed_ips) {
        if (!a.Contains(inner) || !p.endpoint) continue;
        if (auto relayed = relayEndpointParts(*p.endpoint)) return {"", relayed->second};
        return {p.endpoint->String(), 0};
      }
    }
    return {"", 0};
  }

  void failPendingPings(const std::string& why) {
    std::map<std::uint16_t, PendingPing> pending;
    std::map<disco::TxID, PendingPing> discovery;
    {
      std::lock_guard lock(mu_);
      pending.swap(pings_);
      discovery.swap(disco_pings_);
    }
    for (auto& [seq, p] : pending) p.done({.Err = why});
    for (auto& [id, p] : discovery) p.done({.Err = why});
  }

  void housekeeping(std::stop_token st) {
    std::mutex m;
    std::unique_lock lk(m);
    while (!st.stop_requested()) {
      house_cv_.wait_for(lk, kHousekeeping, [&] { return st.stop_requested(); });
      if (st.stop_requested()) break;
      sessionStates();
      publishMetrics();
      expirePings();
      stunRound();
      relayClients();
      pathRound();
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

  // The STUN address of a relay node: its IPv4 text, else its host name as
  // an IPv4 address, else that host's IPv4 address once the lookup thread
  // has found it (asked for here, so a later round has it). The socket is
  // IPv4 alone, so STUN asks over IPv4 only.
  std::optional<netip::AddrPort> stunTarget(const engine::RelayNode& n) {
    if (n.STUNPort <= 0 || n.STUNPort > 65535) return std::nullopt;
    auto port = static_cast<std::uint16_t>(n.STUNPort);
    if (!n.IPv4.empty()) {
      auto a = netip::ParseAddr(n.IPv4);
      if (a && a->Is4()) return netip::AddrPort(*a, port);
      return std::nullopt;
    }
    if (auto a = netip::ParseAddr(n.HostName)) {
      if (a->Unmap().Is4()) return netip::AddrPort(a->Unmap(), port);
      return std::nullopt;
    }
    if (n.HostName.empty()) return std::nullopt;
    std::lock_guard lock(lookup_mu_);
    HostLookup& h = hosts_[n.HostName];
    h.wanted = true;
    lookup_cv_.notify_one();
    if (!h.addr) return std::nullopt;
    return netip::AddrPort(*h.addr, port);
  }

  // The lookup thread: resolves the STUN hosts the rounds ask for, one at a
  // time, again once an answer is older than a STUN interval. A stop ends a
  // lookup in progress, so Stop never waits out a silent name server.
  void lookups(std::stop_token st) {
    std::unique_lock lock(lookup_mu_);
    while (!st.stop_requested()) {
      const auto now = std::chrono::steady_clock::now();
      std::string host;
      auto wake = now + std::chrono::hours(1);
      for (const auto& [name, h] : hosts_) {
        if (!h.wanted) continue;
        if (h.due <= now) {
          host = name;
          break;
        }
        wake = std::min(wake, h.due);
      }
      if (host.empty()) {
        lookup_cv_.wait_until(lock, st, wake, [&] {
          const auto t = std::chrono::steady_clock::now();
          return std::any_of(hosts_.begin(), hosts_.end(), [&](const auto& e) { return e.second.wanted && e.second.due <= t; });
        });
        continue;
      }
      lock.unlock();
      auto got = resolve::Lookup(settings_.resolver, host, resolve::Family::IPv4,
                                 std::chrono::steady_clock::now() + kLookupLimit, [&] { return st.stop_requested(); });
      lock.lock();
      HostLookup& h = hosts_[host];
      const auto done = std::chrono::steady_clock::now();
      h.wanted = false;  // until a round needs it again
      if (got) {
        const bool first = !h.addr;
        h.addr = got->front();
        h.due = done + kStunInterval;
        if (first) restun_ = true;  // a target the last round had to skip
      } else {
        h.due = done + kLookupRetry;
      }
    }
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

  // A discovery ping of the peer at that overlay address, sent to its
  // direct endpoint and sealed to its discovery key; the pong arrives in
  // onDisco. Called with the life lock held.
  void discoPing(netip::Addr peer, std::function<void(const engine::PingResult&)> done) {
    if (!engine::HasKey(options_.DiscoPrivateKey)) {
      done({.Err = "discovery ping needs this engine's discovery key"});
      return;
    }
    std::optional<engine::Node> node;
    {
      std::lock_guard lock(mu_);
      for (const auto& n : map_.Peers) {
        for (const auto& a : n.Addresses) {
          if (a.Contains(peer)) node = n;
        }
      }
    }
    if (!node || engine::IsZero(node->DiscoKey)) {
      done({.Err = "discovery ping: no peer with a discovery key at that address"});
      return;
    }
    std::optional<netip::AddrPort> to;
    if (auto p = tunnel_->device().Peer(node->NodeKey); p && p->endpoint) to = *p->endpoint;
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
    auto sealed = disco::Seal(ping, options_.DiscoPrivateKey->view(), node->DiscoKey);
    if (!sealed) {
      done({.Err = sealed.error().Message()});
      return;
    }
    {
      std::lock_guard lock(mu_);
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
    tunnel_->SendDatagram(*to, *sealed);
  }

  // A discovery message from a peer of the network map: a ping is answered
  // with a pong naming the address it came from; a pong completes its ping.
  void onDisco(const wg::Datagram& d) {
    if (!engine::HasKey(options_.DiscoPrivateKey)) return;
    auto sender = disco::SenderOf(d.data);
    if (!sender) return;
    bool known = false;
    {
      std::lock_guard lock(mu_);
      for (const auto& n : map_.Peers) known = known || (!engine::IsZero(n.DiscoKey) && n.DiscoKey == *sender);
    }
    if (!known) return;
    auto m = disco::Open(d.data, options_.DiscoPrivateKey->view());
    if (!m) return;
    if (m->Type == disco::kPing) {
      disco::Message pong{.Type = disco::kPong, .TransactionID = m->TransactionID, .Source = d.from};
      if (auto sealed = disco::Seal(pong, options_.DiscoPrivateKey->view(), *sender)) {
        tunnel_->SendDatagram(d.from, *sealed);
      }
      return;
    }
    const auto relayed = relayEndpointParts(d.from);
    PendingPing pending;
    {
      std::lock_guard lock(mu_);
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

  // ---- relays and the per-peer path

  // None while homeless; else the forced home region while the relay map
  // has it, else the engine's own choice by the home scores.
  int effectiveHomeLocked() const {
    if (homeless_) return 0;
    if (home_ != 0 && relays_.Regions.contains(home_)) return home_;
    std::map<int, Duration> latency;
    if (report_) latency = report_->RegionLatency;
    return relay::ChooseHomeRegion(relays_, latency);
  }

  // A region whose nodes can carry relayed traffic.
  static const engine::RelayNode* relayNodeOf(const engine::RelayMap& relays, int region) {
    auto it = relays.Regions.find(region);
    if (it == relays.Regions.end()) return nullptr;
    for (const auto& n : it->second.Nodes) {
      if (n.RegionID == region && !n.STUNOnly && n.RelayPort > 0) return &n;
    }
    return nullptr;
  }

  static bool sameNode(const engine::RelayNode& a, const engine::RelayNode& b) {
    return a.HostName == b.HostName && a.IPv4 == b.IPv4 && a.IPv6 == b.IPv6 && a.RelayPort == b.RelayPort &&
           a.CertName == b.CertName;
  }

  // Keeps one relay client per region in use: the home region and the
  // home region of every peer. On the housekeeping thread.
  void relayClients() {
    const auto steady = std::chrono::steady_clock::now();
    if (steady < next_relay_ && !relays_changed_.exchange(false)) return;
    next_relay_ = steady + std::chrono::milliseconds(500);
    engine::PrivateKeyRef key;
    std::map<int, engine::RelayNode> want;
    {
      std::lock_guard lock(mu_);
      if (configured_) {
        key = last_key_;
        std::set<int> regions;
        if (int home = effectiveHomeLocked(); home != 0) regions.insert(home);
        for (const auto& n : map_.Peers) {
          if (n.HomeRelayRegion != 0) regions.insert(n.HomeRelayRegion);
        }
        for (int r : regions) {
          if (const auto* node = relayNodeOf(relays_, r)) want[r] = *node;
        }
      }
    }
    std::vector<std::shared_ptr<relay::Client>> drop;
    {
      std::lock_guard lock(router_->mu);
      for (auto it = router_->clients.begin(); it != router_->clients.end();) {
        auto w = want.find(it->first);
        auto made = client_nodes_.find(it->first);
        if (w == want.end() || made == client_nodes_.end() || !sameNode(w->second, made->second) ||
            !engine::SameKey(client_key_, key)) {
          drop.push_back(it->second);
          client_nodes_.erase(it->first);
          it = router_->clients.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : drop) c->Close();
    client_key_ = key;
    if (!engine::HasKey(key)) return;
    for (const auto& [region, node] : want) {
      if (router_->client(region)) continue;
      std::string app = options_.ApplicationName.substr(0, relay::kMaximumApplicationName);
      auto c = std::make_shared<relay::Client>(relay::ClientOptions{
          .node = node,
          .nodePrivateKey = crypto::SecretBytes(key->view()),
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
      std::lock_guard lock(router_->mu);
      router_->clients[region] = std::move(c);
    }
  }

  void closeRelayClients() {
    std::map<int, std::shared_ptr<relay::Client>> clients;
    {
      std::lock_guard lock(router_->mu);
      clients.swap(router_->clients);
    }
    for (auto& [region, c] : clients) c->Close();
    client_nodes_.clear();
  }

  // A datagram a peer sent through a relay, handed to WireGuard as if it
  // came from that peer's relayed endpoint. Only peers of the network map
  // have one; anything else is dropped. On a relay client's thread.
  void injectRelayed(int region, const Key& from, std::span<std::uint8_t> data) {
    auto slot = router_->knownSlot(from);
    if (!slot) return;
    std::shared_lock life(life_);
    if (ended_) return;
    wg::Datagram d{relayEndpoint(*slot, region), data};
    tunnel_->InjectDatagrams(std::span<wg::Datagram>(&d, 1));
  }

  // Each peer's path, decided by its fallback state from what was verified:
  // a direct path (a discovery pong from a direct address within the trust
  // time) wins; without one, once the direct attempt had its time, the
  // peer's relay carries its traffic when the relay connection is up. The
  // data plane cannot see the control channel, so it counts it usable (the
  // relay admission runtime weighs that). On the housekeeping thread.
  void pathRound() {
    const auto steady = std::chrono::steady_clock::now();
    if (steady < next_path_) return;
    next_path_ = steady + std::chrono::milliseconds(250);
    const Time now = clock_.Now();
    std::map<Key, wg::PeerStatus> current;
    for (auto& p : tunnel_->device().Peers()) current.emplace(p.public_key, std::move(p));
    struct Move {
      Key key;
      netip::AddrPort endpoint;
      bool handshake = false;
    };
    std::vector<Move> moves;
    std::vector<std::tuple<Key, Key, netip::AddrPort>> probes;  // node key, discovery key, where
    {
      std::lock_guard lock(mu_);
      for (auto it = probes_.begin(); it != probes_.end();) {
        it = steady - it->second.sent >= kPingTimeout ? probes_.erase(it) : std::next(it);
      }
      for (const auto& node : map_.Peers) {
        auto cur = current.find(node.NodeKey);
        if (cur == current.end() || !synced_.contains(node.NodeKey)) continue;
        auto [pit, created] = paths_.try_emplace(node.NodeKey);
        PeerPath& path = pit->second;
        if (created || path.fallback.State.empty()) path.fallback = NewPeerFallback(now);
        if (!node.Endpoints.empty()) path.fallback.Candidates(now);
        if (steady >= path.nextProbe && !engine::IsZero(node.DiscoKey)) {
          path.nextProbe = steady + kDirectProbeInterval;
          std::vector<netip::AddrPort> targets;
          if (path.directAddr.IsValid()) targets.push_back(path.directAddr);
          for (const auto& ep : node.Endpoints) {
            if (targets.size() >= kDirectProbeTargets) break;
            if (ep.addr().Is4() && std::find(targets.begin(), targets.end(), ep) == targets.end()) targets.push_back(ep);
          }
          for (const auto& t : targets) probes.emplace_back(node.NodeKey, node.DiscoKey, t);
        }
        const bool directVerified =
            path.lastDirectPong != Time{} && now - path.lastDirectPong < kDirectTrust && path.directAddr.IsValid();
        const int region = node.HomeRelayRegion;
        const bool relayAllowed = region != 0 && relayNodeOf(relays_, region) != nullptr;
        auto client = relayAllowed ? router_->client(region) : nullptr;
        const bool relayVerified = client && client->Connected();
        const auto out = path.fallback.Observe(now, directVerified, relayVerified, relayAllowed, true);
        const auto& ep = cur->second.endpoint;
        if (directVerified) {
          if (!ep || *ep != path.directAddr) moves.push_back({node.NodeKey, path.directAddr, false});
        } else if (out.relayWanted && relayVerified) {
          const auto target = relayEndpoint(router_->slotOf(node.NodeKey), region);
          if (!ep || *ep != target) moves.push_back({node.NodeKey, target, !cur->second.has_session});
        }
      }
    }
    {
      std::shared_lock life(life_);
      if (ended_) return;
      for (const auto& m : moves) {
        (void)tunnel_->device().SetPeer(
            {.public_key = m.key, .allowed_ips = current[m.key].allowed_ips, .endpoint = m.endpoint});
        if (m.handshake) tunnel_->device().Handshake(m.key);
      }
    }
    for (const auto& [key, discoKey, to] : probes) sendProbe(key, discoKey, to);
  }

  void sendProbe(const Key& key, const Key& discoKey, const netip::AddrPort& to) {
    if (!engine::HasKey(options_.DiscoPrivateKey)) return;
    disco::Message ping{.Type = disco::kPing};
    if (crypto::SystemRandom().Fill(ping.TransactionID)) return;
    auto sealed = disco::Seal(ping, options_.DiscoPrivateKey->view(), discoKey);
    if (!sealed) return;
    {
      std::lock_guard lock(mu_);
      if (probes_.size() >= kDirectProbesPending) return;
      probes_[ping.TransactionID] = {key, std::chrono::steady_clock::now()};
    }
    std::shared_lock life(life_);
    if (ended_) return;
    tunnel_->SendDatagram(to, *sealed);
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
      report_ = r;
      if (int home = effectiveHomeLocked(); home != 0) report_->PreferredRelay = home;
      r.PreferredRelay = report_->PreferredRelay;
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
      for (auto it = disco_pings_.begin(); it != disco_pings_.end();) {
        if (now - it->second.sent >= kPingTimeout) {
          late.push_back(std::move(it->second));
          it = disco_pings_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& p : late) p.done({.Err = "ping timed out"});
  }

  struct PeerPath {
    PeerFallback fallback;
    Time lastDirectPong{};
    netip::AddrPort directAddr;
    std::chrono::steady_clock::time_point nextProbe{};
  };
  struct DirectProbe {
    Key key{};
    std::chrono::steady_clock::time_point sent;
  };

  struct HostLookup {
    bool wanted = false;
    std::optional<netip::Addr> addr;  // the latest answer
    std::chrono::steady_clock::time_point due{};  // when to look it up again
  };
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
  const Settings settings_;
  const std::shared_ptr<RelayRouter> router_;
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
  // Read by every inbound packet: swapped whole, never changed in place, so
  // the data path takes no lock for it.
  std::atomic<std::shared_ptr<const engine::PacketFilter>> filter_;
  engine::RelayMap relays_;
  engine::NetworkMap map_;
  int home_ = 0;
  bool homeless_ = false;
  std::map<Key, std::vector<netip::Prefix>> synced_;
  std::map<Key, int> states_;
  bool configured_ = false;
  engine::PrivateKeyRef last_key_;
  std::string last_addresses_, last_routes_;
  std::uint16_t ping_id_ = static_cast<std::uint16_t>(::getpid());
  std::uint16_t ping_seq_ = 0;
  std::map<std::uint16_t, PendingPing> pings_;
  std::map<disco::TxID, PendingPing> disco_pings_;
  std::map<Key, PeerPath> paths_;
  std::map<disco::TxID, DirectProbe> probes_;

  std::map<stun::TransactionID, StunPending> stun_pending_;
  std::vector<StunResult> round_results_;
  std::optional<engine::NetCheckReport> report_;
  // Of the housekeeping thread alone.
  bool round_open_ = false;
  std::chrono::steady_clock::time_point round_started_{};
  std::chrono::steady_clock::time_point next_stun_{};
  std::atomic<bool> restun_{false};
  std::atomic<bool> relays_changed_{false};
  std::chrono::steady_clock::time_point next_path_{};
  std::chrono::steady_clock::time_point next_relay_{};
  std::map<int, engine::RelayNode> client_nodes_;  // what each region's client was made for
  engine::PrivateKeyRef client_key_;

  std::atomic<std::uint64_t> filtered_{0};  // inbound packets the filter refused
  // The counts publishMetrics has added to the metrics so far.
  struct Published {
    std::uint64_t read = 0, written = 0, sent = 0, diverted = 0, received = 0, injected = 0;
    std::uint64_t handshakes = 0, cookies = 0, replay = 0, invalid = 0, noRoute = 0, filtered = 0;
  } published_;

  std::atomic<bool> status_wanted_{false};
  std::condition_variable_any house_cv_;
  std::jthread house_;
  std::mutex lookup_mu_;
  std::condition_variable_any lookup_cv_;
  std::map<std::string, HostLookup> hosts_;  // guarded by lookup_mu_
  std::jthread lookup_;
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

void ConnImpl::SetRelayMap(const engine::RelayMap& relays) { e_.setRelayMap(relays, true); }
void ConnImpl::SetRelayMapWithoutReSTUN(const engine::RelayMap& relays) { e_.setRelayMap(relays, false); }
void ConnImpl::SetHomeless(bool homeless) { e_.setHomeless(homeless); }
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
  if (!options.Metrics) {
    options.Device->Close();
    return Fail(Error::New("userspace engine: a metrics registry is required"));
  }
  auto port = std::make_shared<DevicePort>(options.Device);
  auto router = std::make_shared<RelayRouter>();
  auto tunnel = wg::Tunnel::Start(clock, {.port = port,
                                          .start_paused = true,
                                          .listen_port = options.ListenPort,
                                          .port_fallback = true,
                                          .timing = settings.timing,
                                          .mtu = options.Device->MTU() ? options.Device->MTU() : 1420,
                                          .workers = settings.workers,
                                          .divert = [router](const wg::Outgoing& o) { router->send(o); }});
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
      new WgEngine(clock, std::move(options), std::move(settings), std::move(router), std::move(*tunnel),
                   std::move(*monitor)));
}

engine::Factory NewFactory(const Clock& clock, Settings settings) {
  return [&clock, settings](engine::Options options) { return Start(clock, std::move(options), settings); };
}

}  // namespace qb::tunneltransport::wgengine
