/*
 * The factory keeps a copy of the script and gives each engine its own copy, but all copies share
 * one record, so counts and calls add up across engines. A single object plays the engine, its
 * connection, monitor and wrapper. Setters store callbacks under the engine's own mutex, while
 * what the driver did goes into the record under the record's mutex. Stopping and closing first
 * end the optional thread that keeps invoking the driver's callbacks.
 */
#include "support/engine/scripted_engine.h"

#include <algorithm>

namespace qb::test {
namespace engine = tunneltransport::engine;

namespace {

// Connection(), NetworkMonitor() and TunnelWrapper() hand out this same object, so those pointers
// are valid only while the engine lives. The script's own fields do not change after construction
// and are read without a lock; only the record behind seen needs one.
class scriptedEngine final : public engine::Engine, public engine::Conn, public engine::Monitor, public engine::Wrapper {
 public:
  scriptedEngine(ScriptedEngineScript script, engine::Options options)
      : script_(std::move(script)), options_(std::move(options)) {}
  // Covers an engine destroyed without an explicit Close(): the thread must be joined before the
  // members it uses go away.
  ~scriptedEngine() override { Close(); }

  // Each round copies the callbacks under mu_ and calls them after releasing it, so a callback may
  // itself use a setter without deadlock. A replaced callback can still run until the current
  // round ends. With no scripted peers nothing is called.
  void busy() {
    while (!stopping_.load()) {
      std::function<void(const engine::Key&, int)> session;
      std::function<std::optional<std::vector<netip::Prefix>>(const engine::Key&)> lookup;
      {
        sync::MutexLock lock(mu_);
        session = session_;
        lookup = peerConfig_;
      }
      for (const auto& [key, peer] : script_.peers) {
        if (lookup) (void)lookup(key);
        if (session) session(key, engine::kSessionEstablished);
      }
      std::this_thread::yield();
    }
  }
  // Can be called repeatedly, as a joined thread is no longer joinable. It must not run on the
  // busy thread itself, for example from one of the callbacks, because a thread cannot join
  // itself.
  void joinBusy() {
    stopping_ = true;
    if (busy_.joinable()) busy_.join();
  }

  engine::Conn* Connection() override { return script_.noConnection ? nullptr : this; }
  engine::Monitor* NetworkMonitor() override { return this; }
  engine::Wrapper* TunnelWrapper() override { return script_.noWrapper ? nullptr : this; }

  void SetStatusCallback(std::function<void(const engine::Status&, const Error&)> cb) override {
    sync::MutexLock lock(mu_);
    status_ = std::move(cb);
  }
  void SetPeerSessionStateCallback(std::function<void(const engine::Key&, int)> cb) override {
    sync::MutexLock lock(mu_);
    session_ = std::move(cb);
  }
  void SetPeerConfigLookup(std::function<std::optional<std::vector<netip::Prefix>>(const engine::Key&)> l) override {
    sync::MutexLock lock(mu_);
    peerConfig_ = std::move(l);
  }
  void SetPeerByIPPacketLookup(std::function<std::optional<engine::Key>(netip::Addr)>) override {}
  void SetPeerByIPLookup(std::function<std::optional<engine::PeerRoute>(netip::Addr)>) override {}
  void SetSelfNode(const engine::Node& self) override {
    sync::MutexLock lock(script_.seen->mu);
    script_.seen->self = self;
  }
  void SetPacketFilter(const engine::PacketFilter&) override {}
  void SyncDevicePeer(const engine::Key& key) override {
    sync::MutexLock lock(script_.seen->mu);
    script_.seen->synced.push_back(key);
  }
  Error Reconfig(const engine::WireGuardConfig&, const engine::RouterConfig&, const engine::DNSConfig&) override {
    // The call is recorded even when the script makes it fail.
    note("reconfig");
    return script_.failReconfig;
  }
  // The callback runs on the caller's thread before this returns, with mu_ released so that it can
  // call back into the engine.
  void RequestStatus() override {
    std::function<void(const engine::Status&, const Error&)> cb;
    {
      sync::MutexLock lock(mu_);
      cb = status_;
    }
    if (cb) cb(CurrentStatus(), Error());
  }
  engine::Status CurrentStatus() override {
    engine::Status s;
    s.SelfRelayRegionCode = script_.selfRelayRegionCode;
    s.Peers = script_.peerStatus;
    s.LocalAddrs = script_.localAddrs;
    return s;
  }
  // Answers at once with an error, so done has run by the time Ping returns.
  void Ping(netip::Addr, engine::PingKind, std::size_t, std::function<void(const engine::PingResult&)> done) override {
    done(engine::PingResult{.Err = "scripted engine carries no packets"});
  }
  // An unknown key yields a default-constructed peer, not a failure.
  engine::WireGuardPeer PeerForKey(const engine::Key& key) override {
    auto it = script_.peers.find(key);
    return it == script_.peers.end() ? engine::WireGuardPeer{} : it->second;
  }
  engine::TimestampFloors CurrentHandshakeFloors() override {
    engine::TimestampFloors floors = options_.HandshakeFloors;
    // The later value wins for each key: a start floor of 5 with a scripted 9 reports 9, and a
    // start floor of 9 with a scripted 5 stays at 9. A key present only in the script is added.
    for (const auto& [key, ts] : script_.handshakeFloors) floors[key] = std::max(floors[key], ts);
    return floors;
  }
  engine::AnsweredPings CurrentAnsweredPings() override {
    engine::AnsweredPings pings = options_.AnsweredPings;
    // Start pings keep their order and only new ones are appended: A, B with scripted B, C gives
    // A, B, C.
    for (const auto& p : script_.answeredPings) {
      if (std::find(pings.begin(), pings.end(), p) == pings.end()) pings.push_back(p);
    }
    return pings;
  }
  void Reset() override { note("reset"); }
  Error Stop() override {
    // Joined before the record is locked: a callback still running may call a method that takes
    // the same lock, and the join would then never finish.
    joinBusy();
    sync::MutexLock lock(script_.seen->mu);
    ++script_.seen->stopped;
    return script_.failStop;
  }
  void Close() override {
    joinBusy();
    // Only the first call closes the device and counts, so an explicit Close() followed by the
    // destructor adds one to closed.
    if (closed_.exchange(true)) return;
    if (options_.Device) options_.Device->Close();
    sync::MutexLock lock(script_.seen->mu);
    ++script_.seen->closed;
  }

  // Conn
  void SetRelayMap(const engine::RelayMap& m) override {
    sync::MutexLock lock(script_.seen->mu);
    script_.seen->relayMap = m;
  }
  void SetNetworkMap(const engine::NetworkMap& m) override {
    sync::MutexLock lock(script_.seen->mu);
    script_.seen->networkMap = m;
  }
  void SetRelayMapWithoutReSTUN(const engine::RelayMap& m) override {
    // note() takes and releases the record's mutex itself, so it has to come before the lock
    // below.
    note("relay map without re-STUN");
    sync::MutexLock lock(script_.seen->mu);
    script_.seen->relayMap = m;
  }
  // Going homeless clears the recorded home region; coming back does not restore it, so the driver
  // has to set one again.
  void SetHomeless(bool homeless) override {
    note(homeless ? "homeless" : "homed");
    sync::MutexLock lock(script_.seen->mu);
    homeless_ = homeless;
    if (homeless) script_.seen->preferredHome = 0;
  }
  // A refusal leaves the last recorded region as it was.
  bool SetPreferredHomeRegion(int id) override {
    sync::MutexLock lock(script_.seen->mu);
    if (script_.refuseHome || homeless_) return false;
    script_.seen->preferredHome = id;
    return true;
  }
  void ReSTUN(std::string_view) override {}
  std::uint16_t LocalPortIPv4() const override { return script_.listenPort; }
  void SetNetworkInfoCallback(std::function<void(const engine::NetworkInfo&)>) override {}
  std::optional<engine::NetCheckReport> LastReport() const override { return std::nullopt; }
  std::optional<Duration> RelayLatency(int) const override { return std::chrono::milliseconds(12); }
  Error UpdatePeer(const engine::Node& node) override {
    sync::MutexLock lock(script_.seen->mu);
    script_.seen->updatedPeers.push_back(node);
    return {};
  }

  // Monitor
  std::function<void()> RegisterChangeCallback(std::function<void()>) override { return [] {}; }
  Result<std::pair<netip::Addr, netip::Addr>> GatewayAndSelfIP() const override {
    return Fail(Error::New("scripted engine has no gateway"));
  }

  // Wrapper
  Error Start() override {
    // A scripted failure returns before the busy thread is created, so there is then nothing to
    // join.
    if (script_.failWrapperStart) return script_.failWrapperStart;
    if (script_.busyCallbacks) busy_ = std::thread([this] { busy(); });
    return {};
  }

 private:
  void note(std::string call) EXCLUDES(script_.seen->mu) {
    sync::MutexLock lock(script_.seen->mu);
    script_.seen->calls.push_back(std::move(call));
  }

  ScriptedEngineScript script_;
  engine::Options options_;
  // Belongs to this engine alone, yet shares the record's mutex so that it changes together with
  // preferredHome.
  bool homeless_ GUARDED_BY(script_.seen->mu) = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopping_{false};
  std::thread busy_;
  sync::Mutex mu_;
  std::function<void(const engine::Status&, const Error&)> status_ GUARDED_BY(mu_);
  std::function<void(const engine::Key&, int)> session_ GUARDED_BY(mu_);
  std::function<std::optional<std::vector<netip::Prefix>>(const engine::Key&)> peerConfig_ GUARDED_BY(mu_);
};

}  // namespace

engine::Factory ScriptedEngineFactory(const ScriptedEngineScript& script) {
  // The script is captured by value: later edits to the test's script do not reach this factory,
  // while the record stays visible through the shared pointer.
  return [script](engine::Options options) -> Result<std::unique_ptr<engine::Engine>> {
    if (script.failCreate) {
      // The options, device included, were handed over to this call, so the device is closed here
      // too. A failed creation leaves no trace in the record.
      if (options.Device) options.Device->Close();
      return Fail(script.failCreate);
    }
    {
      // Everything is recorded before options is moved into the engine below.
      sync::MutexLock lock(script.seen->mu);
      ++script.seen->created;
      script.seen->deviceName = options.Device ? options.Device->Name() : "";
      script.seen->registries.push_back(options.Metrics);
      script.seen->startFloors.push_back(options.HandshakeFloors);
      script.seen->startPings.push_back(options.AnsweredPings);
      script.seen->startLogs.push_back(options.Log);
      script.seen->bus = options.Bus;
    }
    return std::unique_ptr<engine::Engine>(new scriptedEngine(script, std::move(options)));
  };
}

}  // namespace qb::test
