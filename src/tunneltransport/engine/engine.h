// The userspace WireGuard networking engine as the network driver sees it:
// what it is started with (a packet device, an event bus, a health tracker,
// a discovery key, a listen port), the parts it exposes (connection layer,
// network monitor, tunnel wrapper), the configuration it takes from a
// snapshot (self node, peers, relay map, WireGuard, router, DNS and packet
// filter), the callbacks it makes on its own threads, its pings and its
// per-peer counters. The driver builds every value; the engine decides how
// to carry packets.
//
//   auto eng = QB_TRY(factory(engine::Options{.Device = dev, .Bus = bus, .Health = health, ...}));
//   if (eng->Connection() == nullptr) ...  // an engine that exposes no connection layer is refused
//
// Every callback may run on any engine thread while the engine runs, and
// must not block; the engine never calls one after Close has returned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/unique_secret.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/metrics/metrics.h"
#include "base/netip/netip.h"
#include "base/sync/mutex.h"
#include "base/time/time.h"

namespace qb::tunneltransport::engine {

// A 32-byte X25519 key: node (WireGuard) or discovery, private or public.
using Key = std::array<std::uint8_t, 32>;
// A WireGuard handshake timestamp (TAI64N, 12 bytes, big-endian).
using HandshakeTimestamp = std::array<std::uint8_t, 12>;
// The greatest handshake timestamp taken from each peer's node key: an
// initiation at or below it is a replay.
using TimestampFloors = std::map<Key, HandshakeTimestamp>;
// A discovery ping an engine answered: its sender's discovery key, its
// transaction ID and when it came (the steady reading of the engine's
// clock, which the engines of one process share). One answered again while
// it is remembered would be a replay.
struct AnsweredPing {
  Key Sender{};
  std::array<std::uint8_t, 12> TransactionID{};
  SteadyTime At{};
  friend bool operator==(const AnsweredPing&, const AnsweredPing&) = default;
};
using AnsweredPings = std::vector<AnsweredPing>;
inline bool IsZero(const Key& key) {
  for (auto b : key) {
    if (b != 0) return false;
  }
  return true;
}

// A private key (the node's WireGuard key or its discovery key), held once:
// it cannot be copied, and the configurations that carry it and the engine
// that uses it share the one immutable owner, so the key is wiped when the
// last of them lets go and no stray copy is left in a configuration.
using PrivateKey = crypto::UniqueSecret<32>;
using PrivateKeyRef = std::shared_ptr<const PrivateKey>;
// The owner of a key given as bytes (all zero or null: none).
PrivateKeyRef HoldPrivateKey(const Key& key);
// True when the reference holds a key.
inline bool HasKey(const PrivateKeyRef& key) { return key && key->has_value() && !IsZero(key->bytes()); }
// True when both hold the same key (compared in constant time).
bool SameKey(const PrivateKeyRef& a, const PrivateKeyRef& b);

// Reconfig's outcome when the configuration equals the running one; callers
// treat it as success.
inline const Error ErrNoChanges = Error::New("no configuration changes");

// The fixed UDP port the engine tries first.
inline constexpr std::uint16_t kDefaultListenPort = 41820;

// ---- configuration values -------------------------------------------------

// A node of the network map: this PC (the self node) or a peer.
struct Node {
  std::int64_t ID = 0;
  std::string StableID;
  std::string Name;
  Key NodeKey{};   // WireGuard public key
  Key DiscoKey{};  // discovery public key
  std::vector<netip::Prefix> Addresses;
  std::vector<netip::Prefix> AllowedIPs;
  std::vector<netip::AddrPort> Endpoints;  // known direct endpoints, best first
  int HomeRelayRegion = 0;                 // 0: no relay for this node
  int CapabilityVersion = 0;
  bool MachineAuthorized = false;
};

struct RelayNode {
  std::string Name;
  int RegionID = 0;
  std::string HostName;
  std::string IPv4;  // "" resolves HostName; otherwise the address to use
  std::string IPv6;  // "none": never try IPv6; "" resolves HostName
  int RelayPort = 0; // TLS over TCP
  int STUNPort = 0;
  bool STUNOnly = false;
  // How the relay's certificate is checked: "sha256-raw:" and the leaf
  // certificate's SHA-256 in hex pins it; "" checks it against the public
  // certificate authorities for HostName.
  std::string CertName;
  bool InsecureForTests = false;
};

struct RelayRegion {
  int RegionID = 0;
  std::string RegionCode;
  std::string RegionName;
  bool NoMeasureNoHome = false;  // never probed, never chosen as home
  std::vector<RelayNode> Nodes;
};

struct RelayMap {
  std::map<int, RelayRegion> Regions;
  // Per region: the weight the engine multiplies a region's measured round
  // trip by when it picks its own home (smaller is preferred).
  std::map<int, double> HomeScores;
  bool OmitDefaultRegions = true;
};

struct NetworkMap {
  Node Self;
  std::vector<Node> Peers;
};

// The WireGuard device: the private key and this PC's addresses. Peers are
// not listed; the engine asks the peer-configuration lookup for each.
struct WireGuardConfig {
  PrivateKeyRef PrivateKey;
  std::vector<netip::Prefix> Addresses;
};

struct RouterConfig {
  std::vector<netip::Prefix> LocalAddrs;
  std::vector<netip::Prefix> Routes;
};

struct DNSConfig {};

// Inbound traffic the engine lets through to this PC: a packet is accepted
// when some rule matches its protocol, source and destination; everything
// else is dropped.
struct FilterRule {
  std::vector<int> Protocols;  // IP protocol numbers: 1 ICMP, 6 TCP, 17 UDP
  std::vector<netip::Prefix> Sources;
  netip::Prefix Destination;
  std::uint16_t FirstPort = 0;
  std::uint16_t LastPort = 65535;
};

struct PacketFilter {
  std::vector<FilterRule> Rules;
  std::vector<netip::Prefix> LocalNets;
  std::vector<netip::Prefix> LogIPs;  // the filter writes no log of its own
};

// ---- what the engine reports ----------------------------------------------

// Endpoint types as the engine reports them.
inline constexpr int kEndpointLocal = 1;
inline constexpr int kEndpointSTUN = 2;
inline constexpr int kEndpointPortMapped = 3;

struct Endpoint {
  netip::AddrPort Addr;
  int Type = 0;
};

struct PeerStatus {
  Key NodeKey{};
  std::string CurAddr;  // current direct "addr:port", "" when none
  int RelayRegion = 0;  // region carrying the peer's traffic, 0 when none
  std::uint64_t TxBytes = 0;
  std::uint64_t RxBytes = 0;
  Time LastHandshake{};
};

struct Status {
  std::vector<Endpoint> LocalAddrs;
  std::string SelfRelayRegionCode;  // the home region this PC reports, "" when none
  std::vector<PeerStatus> Peers;
};

// The latest NAT check (STUN probes against the relay map's regions).
struct NetCheckReport {
  Time RunAt{};
  bool UDP = false;
  netip::AddrPort GlobalV4;  // what STUN saw, invalid when nothing
  netip::AddrPort GlobalV6;
  bool MappingVariesByDestIP = false;
  int PreferredRelay = 0;
  std::map<int, Duration> RegionLatency;
};

// What the engine learnt about the network this PC is on.
struct NetworkInfo {
  int PreferredRelay = 0;
  bool UDP = false;
  bool MappingVariesByDestIP = false;
  bool HavePortMap = false;
  std::string LinkType;
};

// One port mapping on the local gateway, published on the event bus.
struct PortMappingResult {
  netip::AddrPort External;
  std::string Type;  // "upnp", "natpmp" or "pcp"
  Time GoodUntil{};
};

struct ListenPorts {
  std::uint16_t IPv4 = 0;
  std::uint16_t IPv6 = 0;
};

// WireGuard's view of one peer.
struct WireGuardPeer {
  bool Valid = false;
  Time LastHandshake{};  // zero: none completed
  std::uint32_t HandshakeAttempts = 0;
  std::uint64_t TxBytes = 0;
  std::uint64_t RxBytes = 0;
};

// Session states the engine reports per peer.
inline constexpr int kSessionNotEstablished = 0;
inline constexpr int kSessionHandshaking = 1;
inline constexpr int kSessionEstablished = 2;
inline constexpr int kSessionExpired = 3;

enum class PingKind {
  InTunnel,   // through WireGuard to the peer's engine
  Discovery,  // the discovery ping on the peer's direct or relayed path
};

struct PingResult {
  std::string Err;  // "" on success
  double LatencySeconds = 0;
  std::string Endpoint;  // the direct "addr:port" that answered, "" when not direct
  int RelayRegionID = 0; // the relay region that carried it, 0 when not relayed
};

// What the engine's peer lookup by address answers.
struct PeerRoute {
  Node Peer;
  bool IsSelf = false;
  netip::Prefix Prefix;
};

// ---- collaborators the driver makes and hands to the engine ----------------

// A TUN packet device: whole IP packets without extra header. Read blocks
// until a packet or Close; Close makes every blocked and later call fail.
class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  virtual std::string Name() const = 0;
  virtual std::size_t MTU() const = 0;
  // Waits for a packet, then reads every packet ready at once, up to
  // buffers.size(): packet i into buffers[i], its length into sizes[i]
  // (sizes is as long as buffers). Returns how many, at least one.
  virtual Result<std::size_t> Read(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes) = 0;
  virtual Error Write(std::span<const std::uint8_t> packet) = 0;
  // Writes the packets in order; a device that can hand the kernel a run
  // of one TCP stream's segments whole does so. The first failure, if any.
  virtual Error WriteBatch(std::span<const std::span<const std::uint8_t>> packets) {
    Error first;
    for (auto p : packets) {
      if (Error err = Write(p); err && !first) first = err;
    }
    return first;
  }
  // A device of several queues (a multi-queue TUN device) hands each flow's
  // packets to one of them; each queue is read by a reader of its own, and
  // written by at most one writer at a time. Read and WriteBatch above are
  // queue 0's.
  virtual std::size_t Queues() const { return 1; }
  virtual Result<std::size_t> ReadQueue(std::size_t queue, std::span<const std::span<std::uint8_t>> buffers,
                                        std::span<std::size_t> sizes) {
    if (queue != 0) return Fail(Errorf("packet device has no queue %d", queue));
    return Read(buffers, sizes);
  }
  virtual Error WriteQueue(std::size_t queue, std::span<const std::span<const std::uint8_t>> packets) {
    if (queue != 0) return Errorf("packet device has no queue %d", queue);
    return WriteBatch(packets);
  }
  virtual void Close() = 0;
};

// The engine's event bus: listen-port changes and port-mapping results,
// delivered to each open client on the publishing thread. A closed client
// gets nothing more.
class EventBus {
 public:
  class Client {
   public:
    explicit Client(std::string name) : name_(std::move(name)) {}
    const std::string& Name() const { return name_; }
    void OnPortMapping(std::function<void(const PortMappingResult&)> handler);
    void OnListenPorts(std::function<void(const ListenPorts&)> handler);
    void Close();

   private:
    friend class EventBus;
    const std::string name_;
    sync::Mutex mu_;
    bool closed_ = false;
    std::function<void(const PortMappingResult&)> portMapping_;
    std::function<void(const ListenPorts&)> listenPorts_;
  };

  std::shared_ptr<Client> NewClient(std::string name);
  void Publish(const PortMappingResult& result);
  void Publish(const ListenPorts& ports);

 private:
  std::vector<std::shared_ptr<Client>> clients();
  sync::Mutex mu_;
  std::vector<std::weak_ptr<Client>> clients_ GUARDED_BY(mu_);
};

// When the engine last received a frame from each relay region.
class HealthTracker {
 public:
  void RelayFrameReceived(int regionID, Time at);
  Time LastRelayFrame(int regionID) const;  // zero when none

 private:
  mutable sync::Mutex mu_;
  std::map<int, Time> lastFrame_ GUARDED_BY(mu_);
};

// ---- the engine's parts ----------------------------------------------------

// The peer-to-peer connection layer: UDP sockets, NAT traversal, relays.
class Conn {
 public:
  virtual ~Conn() = default;
  // Replaces the relay map and runs the STUN probes against it at once.
  virtual void SetRelayMap(const RelayMap& relays) = 0;
  // Replaces the relay map without new STUN probes (a home reset follows).
  virtual void SetRelayMapWithoutReSTUN(const RelayMap& relays) = 0;
  virtual void SetNetworkMap(const NetworkMap& map) = 0;
  // Makes the region the home relay; false when the engine does not take it
  // (no such region in its relay map, or the engine is homeless).
  virtual bool SetPreferredHomeRegion(int regionID) = 0;
  // While true the engine keeps no home relay region: it reports none,
  // keeps no relay connection for the home's sake and forgets the forced
  // one. Leaving the state chooses the home anew (a forced one again, else
  // by the home scores).
  virtual void SetHomeless(bool homeless) = 0;
  // Runs the STUN probes again.
  virtual void ReSTUN(std::string_view reason) = 0;
  // The UDP port the IPv4 socket is bound to (0 when none).
  virtual std::uint16_t LocalPortIPv4() const = 0;
  virtual void SetNetworkInfoCallback(std::function<void(const NetworkInfo&)> callback) = 0;
  virtual std::optional<NetCheckReport> LastReport() const = 0;
  // The latest measured round trip to a relay region, none when unmeasured.
  virtual std::optional<Duration> RelayLatency(int regionID) const = 0;
  // Replaces one peer's record (its endpoints) in the running network map.
  virtual Error UpdatePeer(const Node& peer) = 0;
};

// The engine's network monitor (link and address changes of the host).
class Monitor {
 public:
  virtual ~Monitor() = default;
  // Returns the action that removes the handler again.
  virtual std::function<void()> RegisterChangeCallback(std::function<void()> handler) = 0;
  // The default gateway and this PC's address towards it.
  virtual Result<std::pair<netip::Addr, netip::Addr>> GatewayAndSelfIP() const = 0;
};

// The layer between the packet device and the engine; passes no packet
// until started.
class Wrapper {
 public:
  virtual ~Wrapper() = default;
  virtual Error Start() = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // Owned by the engine; nullptr when the engine did not make one. Valid
  // until Close.
  virtual Conn* Connection() = 0;
  virtual Monitor* NetworkMonitor() = 0;
  virtual Wrapper* TunnelWrapper() = 0;

  // An empty function removes the callback.
  virtual void SetStatusCallback(std::function<void(const Status&, const Error&)> callback) = 0;
  virtual void SetPeerSessionStateCallback(std::function<void(const Key& peer, int state)> callback) = 0;
  // The allowed prefixes of a peer by its node key.
  virtual void SetPeerConfigLookup(std::function<std::optional<std::vector<netip::Prefix>>(const Key&)> lookup) = 0;
  // The peer's node key an outgoing packet to an address goes to.
  virtual void SetPeerByIPPacketLookup(std::function<std::optional<Key>(netip::Addr)> lookup) = 0;
  virtual void SetPeerByIPLookup(std::function<std::optional<PeerRoute>(netip::Addr)> lookup) = 0;

  virtual void SetSelfNode(const Node& self) = 0;
  virtual void SetPacketFilter(const PacketFilter& filter) = 0;
  // (Re)creates the WireGuard peer of a node key from the peer lookup.
  virtual void SyncDevicePeer(const Key& peer) = 0;
  // ErrNoChanges when nothing changed.
  virtual Error Reconfig(const WireGuardConfig& wg, const RouterConfig& router, const DNSConfig& dns) = 0;
  // Makes the status callback run soon with a fresh status.
  virtual void RequestStatus() = 0;
  virtual Status CurrentStatus() = 0;

  virtual void Ping(netip::Addr peer, PingKind kind, std::size_t payloadSize,
                    std::function<void(const PingResult&)> done) = 0;
  virtual WireGuardPeer PeerForKey(const Key& peer) = 0;

  // The replay floors of the engine's WireGuard device, for the engine that
  // replaces this one (Options::HandshakeFloors); empty once stopped.
  virtual TimestampFloors CurrentHandshakeFloors() = 0;
  // The discovery pings the engine remembers having answered, for the
  // engine that replaces this one (Options::AnsweredPings); empty once
  // stopped.
  virtual AnsweredPings CurrentAnsweredPings() = 0;
  // Drops every peer and session.
  virtual void Reset() = 0;
  // Stops packet flow and every engine thread.
  virtual Error Stop() = 0;
  // Releases everything, the packet device included. Idempotent.
  virtual void Close() = 0;
};

// What an engine is started with.
struct Options {
  std::shared_ptr<PacketDevice> Device;
  std::shared_ptr<EventBus> Bus;
  std::shared_ptr<HealthTracker> Health;
  // Where the engine counts what it carries and drops (its counters are
  // named "engine_..."); the driver gives each engine a registry of its own.
  std::shared_ptr<metrics::Metrics> Metrics;
  PrivateKeyRef DiscoPrivateKey;  // the engine uses this one and makes none of its own
  std::uint16_t ListenPort = kDefaultListenPort;  // another free port when taken
  std::string ApplicationName;                    // reported to relay servers
  // The floors of the engine this one replaces: an initiation the old one
  // answered is not answered again.
  TimestampFloors HandshakeFloors;
  // The discovery pings the engine this one replaces answered: not
  // answered again while they would still be remembered.
  std::vector<AnsweredPing> AnsweredPings;
  // What the engine has to say about what it refused (a limit hit);
  // discarding when not given.
  log::Logger Log;
};

// Starts an engine; the device is closed when it fails.
using Factory = std::function<Result<std::unique_ptr<Engine>>(Options options)>;

// ---- the port mapper hook ---------------------------------------------------

// A port-mapping client on the local gateway (UPnP IGD, NAT-PMP, PCP).
class PortMapper {
 public:
  virtual ~PortMapper() = default;
  virtual void SetLocalPort(std::uint16_t port) = 0;
  // The external address of the current mapping; when none, starts making
  // one in the background (its result arrives on the event bus).
  virtual std::optional<netip::AddrPort> GetCachedMappingOrStartCreatingOne() = 0;
  virtual void Close() = 0;
};

// The engine's own view of its public IPv4 address: what its STUN probes
// saw last. A port mapper holds a NAT-PMP answer's external address to it,
// as nothing in such an answer tells the gateway's from a LAN host's.
// Safe to use from any thread.
class PublicView {
 public:
  // After each STUN round: the address STUN saw, none when nothing answered.
  void Set(std::optional<netip::Addr> ipv4);
  // None before any STUN answer.
  std::optional<netip::Addr> IPv4() const;

 private:
  mutable sync::Mutex mu_;
  std::optional<netip::Addr> ipv4_ GUARDED_BY(mu_);
};

// view: the engine's public view; null where it has none (a mapper then
// cannot check a NAT-PMP answer and publishes none).
using PortMapperFactory = std::function<std::unique_ptr<PortMapper>(
    EventBus& bus, Monitor& monitor, const PublicView* view, bool upnpDisabled, bool onlyTCP443)>;

// The hook the engines of one factory call to make their port mapper; while
// it is empty they map no ports. It belongs to whoever builds the factory and
// is handed to the engines with it, so two factories in one process never
// see each other's. Installed at most once and never emptied: a mapping an
// engine made on the gateway cannot be taken back while the service runs.
// Safe to use from any thread.
class PortMapperHook {
 public:
  // True when the hook is installed by `by`: now, or already (factory is
  // then unused). False when someone else installed it, or when nothing is
  // installed and factory is empty.
  bool Install(std::string_view by, PortMapperFactory factory);
  bool Installed() const;
  // The installed factory; empty when none.
  PortMapperFactory Factory() const;

 private:
  mutable sync::Mutex mu_;
  std::string by_ GUARDED_BY(mu_);
  PortMapperFactory factory_ GUARDED_BY(mu_);
};

}  // namespace qb::tunneltransport::engine
