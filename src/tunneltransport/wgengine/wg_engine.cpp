// The engine composes its parts: the configuration the driver sets, the
// data path every packet takes, the peers' paths (direct probes, relays),
// and what it reports (status, session states, the network check,
// metrics). It owns the tunnel, the link monitor and the port mapper, the
// housekeeping thread that drives the parts' periodic passes, the STUN
// host lookup thread, and the lifetime every call from outside holds.
#include "tunneltransport/wgengine/wg_engine.h"

#include <thread>

#include "base/sync/mutex.h"
#include "tunneltransport/disco/disco.h"
#include "tunneltransport/wgengine/configuration.h"
#include "tunneltransport/wgengine/data_path.h"
#include "tunneltransport/wgengine/lifetime.h"
#include "tunneltransport/wgengine/monitor_linux.h"
#include "tunneltransport/wgengine/peer_paths.h"
#include "tunneltransport/wgengine/status.h"
#include "tunneltransport/wireguard/tunnel.h"

namespace qb::tunneltransport::wgengine {
namespace {

namespace wg = wireguard;
using engine::Key;

// Sets how promptly everything periodic happens: a session change can go unreported for about this
// long, and a STUN round ends on the first pass after its limit.
constexpr auto kHousekeeping = std::chrono::milliseconds(100);

// ConnImpl keeps a reference to the engine, and its methods are defined below the class, where the
// engine's are known.
class WgEngine;

// A thin front that holds no state of its own. It is a member of the engine, so the pointer
// Connection() gives out is good only as long as the engine.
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

// Start leaves the tunnel paused; this Start is what lets packets flow.
class WrapperImpl final : public engine::Wrapper {
 public:
  explicit WrapperImpl(wg::Tunnel& t) : t_(t) {}
  Error Start() override { return t_.StartPacketFlow(); }

 private:
  wg::Tunnel& t_;
};

// The port mapper the settings' hook makes for this engine; none without
// an installed hook or a monitor.
std::unique_ptr<engine::PortMapper> startPortMapper(const engine::Options& options, const Settings& settings,
                                                    NetlinkMonitor* monitor, const engine::PublicView& view,
                                                    std::uint16_t port) {
  // The hook is read once for each engine, at construction, so one installed later affects later
  // engines only.
  engine::PortMapperFactory make = settings.portMapper ? settings.portMapper->Factory() : nullptr;
  if (!make || !monitor) return nullptr;
  // The mapper gets references to the monitor and the view, so both have to outlive its use of
  // them. The factory may return null, and the engine then runs without a mapper.
  auto mapper = make(*options.Bus, *monitor, &view, false, false);
  if (mapper) mapper->SetLocalPort(port);
  return mapper;
}

// Nearly every method forwards to one of the parts; the engine itself adds their wiring, the order
// of start and stop, and the checks that refuse calls after a stop. Ownership is single: the parts
// hold references to members declared before them.
class WgEngine final : public engine::Engine {
 public:
  // The initialisers run in the order the members are declared: the mapper needs the tunnel's
  // port, the monitor and the view, and the parts need references to what comes before them.
  WgEngine(const Clock& clock, engine::Options options, Settings settings, std::shared_ptr<RelayRouter> router,
           std::unique_ptr<wg::Tunnel> tunnel, std::unique_ptr<NetlinkMonitor> monitor)
      : options_(std::move(options)),
        settings_(std::move(settings)),
        router_(std::move(router)),
        tunnel_(std::move(tunnel)),
        monitor_(std::move(monitor)),
        mapper_(startPortMapper(options_, settings_, monitor_.get(), publicView_, tunnel_->ListenPort())),
        config_(*tunnel_, lifetime_),
        data_(*tunnel_),
        status_(clock, options_, settings_, *tunnel_, lifetime_, config_, mapper_.get(), publicView_),
        paths_(clock, options_, settings_, *router_, *tunnel_, lifetime_, config_, status_),
        conn_(*this),
        wrapper_(*tunnel_) {
    // The hooks refer to members of the engine. Stop closes the tunnel before any member is
    // destroyed, so no hook runs on a destroyed part.
    tunnel_->SetInboundHook([&data = data_](std::span<const ByteView> packets, std::vector<ByteView>& passed) {
      data.Inbound(packets, passed);
    });
    tunnel_->device().SetOtherDatagramHook([this](const wg::Datagram& d) {
      // Whatever doesn't look like disco goes to the STUN side, which ignores it unless it parses
      // as a binding response with a pending transaction.
      if (disco::LooksLikeDisco(d.data)) {
        paths_.OnDisco(d);
      } else {
        status_.OnStun(d);
      }
    });
    // Before the key comes (Reconfig) the device answers no initiation, so
    // none is answered below the old engine's floors.
    tunnel_->device().RaiseTimestampFloors(options_.HandshakeFloors);
    if (options_.Bus) options_.Bus->Publish(engine::ListenPorts{tunnel_->ListenPort(), 0});
    // The threads start last, when every part they use has been built and the hooks are set.
    house_ = std::jthread([this](std::stop_token st) { housekeeping(st); });
    lookup_ = std::jthread([this](std::stop_token st) { status_.Lookups(st); });
  }

  // Does nothing more if the owner has already closed the engine.
  ~WgEngine() override { Close(); }

  engine::Conn* Connection() override { return &conn_; }
  engine::Monitor* NetworkMonitor() override { return monitor_.get(); }
  engine::Wrapper* TunnelWrapper() override { return &wrapper_; }

  void SetStatusCallback(std::function<void(const engine::Status&, const Error&)> cb) override {
    status_.SetStatusCallback(std::move(cb));
  }
  void SetPeerSessionStateCallback(std::function<void(const Key&, int)> cb) override {
    status_.SetPeerSessionStateCallback(std::move(cb));
  }
  void SetPeerConfigLookup(std::function<std::optional<std::vector<netip::Prefix>>(const Key&)> f) override {
    config_.SetPeerConfigLookup(std::move(f));
  }
  void SetPeerByIPPacketLookup(std::function<std::optional<Key>(netip::Addr)> f) override {
    config_.SetPeerByIPPacketLookup(std::move(f));
  }
  void SetPeerByIPLookup(std::function<std::optional<engine::PeerRoute>(netip::Addr)> f) override {
    config_.SetPeerByIPLookup(std::move(f));
  }
  void SetSelfNode(const engine::Node& self) override { config_.SetSelfNode(self); }
  void SetPacketFilter(const engine::PacketFilter& filter) override { data_.SetFilter(filter); }
  void SyncDevicePeer(const Key& peer) override { config_.SyncDevicePeer(peer); }
  Error Reconfig(const engine::WireGuardConfig& wgc, const engine::RouterConfig& router,
                 const engine::DNSConfig&) override {
    return config_.Reconfig(wgc, router);
  }

  void RequestStatus() override { status_.Request(); }
  engine::Status CurrentStatus() override { return status_.Current(); }
  engine::WireGuardPeer PeerForKey(const Key& peer) override { return status_.Peer(peer); }

  void Ping(netip::Addr peer, engine::PingKind kind, std::size_t payloadSize,
            std::function<void(const engine::PingResult&)> done) override {
    // Keeps the tunnel from closing while the ping is being started. After a stop, done is called
    // with an error before Ping returns, so a caller isn't left waiting.
    Lifetime::Hold life(lifetime_);
    if (!life) {
      done({.Err = "the engine stopped"});
      return;
    }
    if (kind == engine::PingKind::Discovery) {
      paths_.DiscoPing(peer, std::move(done));
      return;
    }
    // Every kind but Discovery goes through the data path, sent from the engine's own address.
    data_.Ping(config_.SelfAddress(), peer, payloadSize, std::move(done));
  }

  // Empty once the engine has stopped, so floors meant for a following engine's HandshakeFloors
  // have to be read before Stop.
  engine::TimestampFloors CurrentHandshakeFloors() override {
    Lifetime::Hold life(lifetime_);
    if (!life) return {};
    return tunnel_->device().TimestampFloors();
  }

  // As with the floors, read these before Stop; afterwards the result is empty.
  engine::AnsweredPings CurrentAnsweredPings() override {
    Lifetime::Hold life(lifetime_);
    if (!life) return {};
    return paths_.AnsweredPings();
  }

  // Empties the device of peers but leaves the engine running. The recorded session states go as
  // well, so that a peer added again starts as a new one.
  void Reset() override {
    Lifetime::Hold life(lifetime_);
    if (!life) return;
    for (const auto& p : tunnel_->device().Peers()) tunnel_->device().RemovePeer(p.public_key);
    config_.ClearSynced();
    status_.ClearSessionStates();
  }

  // Must not be called from a callback that the housekeeping thread runs, since it joins that
  // thread. A second call returns no error, even if the first one's close failed.
  Error Stop() override EXCLUDES(stop_mu_) {
    sync::MutexLock lock(stop_mu_);
    if (stopped_) return {};
    stopped_ = true;
    // Waits for every call on the tunnel in progress; later ones refuse.
    lifetime_.End();
    house_.request_stop();  // wakes its wait
    // From here on no pass runs, so this thread may use the parts' unlocked housekeeping fields,
    // as PublishMetrics does below.
    if (house_.joinable()) house_.join();
    // A lookup in progress polls this request, so the join doesn't wait for its time limit.
    lookup_.request_stop();
    if (lookup_.joinable()) lookup_.join();
    // Comes after the join, so that no RelayClients pass is at work on the clients while they are
    // closed.
    paths_.CloseRelayClients();
    // The error is kept and returned at the end, so that a failed close still publishes the
    // metrics and fails the pings.
    Error err = tunnel_->Close();
    // After the close has joined the pipelines, so that a datagram sent just
    // before the stop is counted.
    status_.PublishMetrics(data_.Filtered());
    // Last, when neither an answer nor an expiry pass can finish a ping any more: each one still
    // pending gets this error.
    failPendingPings("the engine stopped");
    return err;
  }

  void Close() override EXCLUDES(stop_mu_) {
    (void)Stop();
    // Stop takes this mutex itself and has let it go by now; calling it with the lock held would
    // deadlock.
    sync::MutexLock lock(stop_mu_);
    if (closed_) return;
    closed_ = true;
    // The mapper goes before the monitor, which it was given a reference to. After this
    // NetworkMonitor() returns null.
    if (mapper_) mapper_->Close();
    monitor_.reset();
  }

  // ---- for the connection layer

  void setRelayMap(const engine::RelayMap& m, bool restun) {
    // Stored first, so that the STUN round and the relay connections asked for below work from the
    // new map.
    config_.SetRelayMap(m);
    if (restun) status_.ReSTUN();  // new STUN servers: ask them at once
    paths_.RelaysChanged();
  }

  void setHomeless(bool homeless) {
    // False ends it here: no relay change and no status request follow.
    if (!config_.SetHomeless(homeless)) return;
    paths_.RelaysChanged();  // the home's relay connection follows at once
    status_.Request();
  }

  void setNetworkMap(const engine::NetworkMap& m) {
    // Runs before the configuration gets the map, so the slots are assigned by the time the map is
    // in use there.
    paths_.AssignSlots(m);
    config_.SetNetworkMap(m);
  }

  Error updatePeer(const engine::Node& node) { return config_.UpdatePeer(node); }

  bool setHome(int region) {
    // A refused region leaves the relay connections as they are, and the caller gets false.
    if (!config_.SetHome(region)) return false;
    paths_.RelaysChanged();
    return true;
  }

  // The port the tunnel is really listening on, or 0 once the engine has stopped.
  std::uint16_t listenPort() const {
    Lifetime::Hold life(lifetime_);
    return life ? tunnel_->ListenPort() : 0;
  }

  void reSTUN() { status_.ReSTUN(); }

  std::optional<engine::NetCheckReport> lastReport() const { return status_.LastReport(); }

  // Prefers the live relay connection's own figure to the last report's. With 18 ms from the
  // client and 25 ms in the report the answer is 18 ms; without a client, or before it has a
  // figure, it is 25 ms. With neither there is none.
  std::optional<Duration> relayLatency(int region) const {
    if (auto c = router_->client(region)) {
      if (auto l = c->Latency()) return l;
    }
    return status_.ReportedLatency(region);
  }

  void setNetworkInfoCallback(std::function<void(const engine::NetworkInfo&)> cb) {
    status_.SetNetworkInfoCallback(std::move(cb));
  }

 private:
  // Pings wait in two places, by kind: the data path's and the discovery pings of the peers'
  // paths. Both have to be told.
  void failPendingPings(const std::string& why) {
    data_.FailPings(why);
    paths_.FailPings(why);
  }

  void housekeeping(std::stop_token st) {
    // Each pass waits its interval, cut short by the stop alone (the
    // mutex guards no data: the wait needs one).
    sync::Mutex m;
    sync::StoppableCondVar tick;
    sync::UniqueLock lk(m);
    while (!st.stop_requested()) {
      // The predicate is never true, so only the interval or a stop ends the wait. Waiting comes
      // first, so the first pass runs one interval after the start.
      tick.WaitFor(lk, st, kHousekeeping, [] { return false; });
      // A stop that ends the wait starts no further pass, which keeps Stop's join short.
      if (st.stop_requested()) break;
      status_.SessionStates();
      status_.PublishMetrics(data_.Filtered());
      // One reading serves both expiries, so that pings of either kind are judged by the same
      // time.
      const auto now = std::chrono::steady_clock::now();
      data_.ExpirePings(now);
      paths_.ExpirePings(now);
      // Stands before NotifyIfWanted, so that the status a finished round asks for goes out in the
      // same pass.
      status_.StunRound();
      paths_.RelayClients();
      paths_.PathRound();
      status_.NotifyIfWanted();
    }
  }

  // The parts keep references to the options and settings, so these two come first and are
  // destroyed last.
  const engine::Options options_;
  const Settings settings_;
  // Shared with the tunnel's divert function, which holds its own reference and sends relayed
  // datagrams through it.
  const std::shared_ptr<RelayRouter> router_;
  std::unique_ptr<wg::Tunnel> tunnel_;
  std::unique_ptr<NetlinkMonitor> monitor_;
  // What the STUN rounds saw, for the port mapper; outlives it.
  engine::PublicView publicView_;
  std::unique_ptr<engine::PortMapper> mapper_;
  Lifetime lifetime_;
  Configuration config_;
  DataPath data_;
  // Declared before paths_, which takes a reference to it, and after mapper_, whose pointer it
  // keeps.
  EngineStatus status_;
  PeerPaths paths_;
  ConnImpl conn_;
  WrapperImpl wrapper_;

  // Declared after the parts, so that the threads would be destroyed, and thereby joined, before
  // anything they use.
  std::jthread house_;
  std::jthread lookup_;
  sync::Mutex stop_mu_;  // also makes a second Stop wait for the first
  bool stopped_ GUARDED_BY(stop_mu_) = false;
  bool closed_ GUARDED_BY(stop_mu_) = false;
};

// The two relay map setters differ only in whether a STUN round is asked for.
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
// The reason is dropped: every request has the same effect, a round on a coming housekeeping pass.
void ConnImpl::ReSTUN(std::string_view) { e_.reSTUN(); }
std::optional<engine::NetCheckReport> ConnImpl::LastReport() const { return e_.lastReport(); }
std::optional<Duration> ConnImpl::RelayLatency(int regionID) const { return e_.relayLatency(regionID); }

}  // namespace

// Takes charge of the device: the checks below close it before they return an error. The clock is
// kept by reference and has to outlive the engine.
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
  // Made before the tunnel, whose divert function captures it, and later handed to the engine, so
  // both sides use the same router.
  auto router = std::make_shared<RelayRouter>();
  // Started paused, so that no packets flow before the engine has set its hooks and the wrapper's
  // Start is called. A device that reports an MTU of 0 gets 1420.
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
  // The tunnel is already running here, so it is closed before the error goes back.
  if (!monitor) {
    (void)(*tunnel)->Close();
    return Fail(Wrap(monitor.error(), "start userspace engine: %w"));
  }
  return std::unique_ptr<engine::Engine>(
      new WgEngine(clock, std::move(options), std::move(settings), std::move(router), std::move(*tunnel),
                   std::move(*monitor)));
}

engine::Factory NewFactory(const Clock& clock, Settings settings) {
  // Each engine gets its own copy of the settings, so the factory can be called again. The clock
  // is captured by reference and must outlive the factory as well as its engines.
  return [&clock, settings](engine::Options options) { return Start(clock, std::move(options), settings); };
}

}  // namespace qb::tunneltransport::wgengine
