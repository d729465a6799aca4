// The network driver of this platform: the data plane the network state
// actor drives. Every apply restarts the userspace tunnel engine on a fresh
// TUN device (named "QuillBrook", marked with the alias "QuillBrook Tunnel"
// so that one left by a killed run is found and removed), gives the device
// the snapshot's single IPv4 address, installs the on-link routes the
// snapshot grants (metric 5) and the firewall table, and checks all of it
// in HealthCheck. Remove and Close take everything away again.
//
// Start, Apply, Restore, Remove and Close never overlap (the actor calls
// them one at a time under its mutex); the engine calls back on its own
// threads, and the relay runtime sampler reads RelayRuntime on its own, so
// everything those read is published as one shared, immutable bundle per
// engine or kept behind its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "desktop/service/dataplane/local_endpoints.h"
#include "desktop/service/dataplane/mesh_config.h"
#include "desktop/service/dataplane/network_firewall.h"
#include "desktop/service/dataplane/network_host.h"
#include "desktop/service/dataplane/peer_measurement.h"
#include "desktop/service/device/device_identity_manager.h"
#include "desktop/service/network/network_driver.h"
#include "desktop/service/network/network_policy_runtime.h"
#include "desktop/service/relay/path_telemetry.h"
#include "desktop/service/relay/relay_runtime_sampler.h"
#include "platform/overlay_device.h"
#include "tunneltransport/engine/engine.h"
#include "tunneltransport/netlog/event_log.h"
#include "tunneltransport/resolve/resolver.h"

namespace qb::desktop::service {

inline constexpr std::string_view kTunnelDeviceName = platform::kOverlayDeviceName;
inline constexpr std::string_view kTunnelFallbackDeviceName = platform::kOverlayFallbackDeviceName;
inline constexpr std::string_view kTunnelDeviceAlias = "QuillBrook Tunnel";
inline constexpr std::uint32_t kTunnelMTU = 1280;
inline constexpr std::uint32_t kOwnedRouteMetric = 5;

inline const Error ErrDriverNotStarted = Error::New("tunnel driver has not been started");
inline const Error ErrTunnelEngineUnavailable = Error::New("userspace tunnel engine is not available in this build");

// The device's tunnel key and identity of a profile.
using tunnelKeyLoader = std::function<DevicePrivateKey(const Context& ctx, std::string_view profileID)>;

struct LinuxNetworkDriverOptions {
  tunnelKeyLoader LoadTunnelKey;                 // required
  tunneltransport::engine::Factory NewEngine;    // none: every apply fails at the engine start
  std::unique_ptr<networkHost> Host;             // none: this host
  const Clock* clock = nullptr;                  // required: NewLinuxNetworkDriver refuses none
  // One system ICMP echo through the tunnel device; none: the system's.
  std::function<Result<Duration>(const Context& ctx, netip::Addr source, netip::Addr destination,
                                 std::string_view device, Duration timeout)>
      SystemPing;
  // The name servers a relay's host name is looked up with when it is
  // probed: the engine's own (empty: the system's).
  tunneltransport::resolve::Config RelayResolver;
  // The check of the tunnel driver at its fixed path before Start opens it
  // (directory, path); none: VerifyNetworkComponent.
  std::function<Error(std::string_view directory, std::string_view path)> VerifyComponent;
  // The network event log the driver writes its transport and endpoint
  // events to, kept as long as the driver lives; none: they are not logged.
  std::shared_ptr<tunneltransport::netlog::EventLog> NetworkLog;
  // Where each engine says what it refused to answer (Options::Log): the
  // network event log's catalogue carries no text or address, so the
  // service log; none: discarded.
  log::Logger EngineLog;
  // Whether the transport settings let the engines map the tunnel's port on
  // the gateway, as the diagnostics report it.
  bool PortMappingEnabled = false;
  // The service log, where the stale tunnel devices the driver removes (and
  // those it leaves to the process that holds them) are named.
  log::Logger SweepLog;
};

// The packet-flow gate of one engine: its wrapper, which the engine owns
// and outlives the gate, starts once.
class tunnelDataPlaneLifecycle {
 public:
  explicit tunnelDataPlaneLifecycle(tunneltransport::engine::Wrapper& wrapper) : wrapper_(wrapper) {}
  Error Start();
  bool Ready() const;

 private:
  mutable sync::SharedMutex mu_;
  tunneltransport::engine::Wrapper& wrapper_;
  bool started_ GUARDED_BY(mu_) = false;
};

struct tunnelPortObservation {
  int ActualPort = 0;
  bool Fallback = false;
};

class LinuxNetworkDriver final : public NetworkDriver,
                                 public ProgressPeerMeasurer,
                                 public AdapterRecoveryReporter,
                                 public NetworkFirewallStatusReporter,
                                 public LocalEndpointSource,
                                 public DynamicPeerEndpointDriver,
                                 public PathTelemetrySource,
                                 public pathEventSink,
                                 public NetworkChangeSource,
                                 public RelayRuntimeSource,
                                 public TransportPolicyDriver {
 public:
  ~LinuxNetworkDriver() override;

  Error Start(const Context& ctx) override;
  Result<std::vector<OwnedRoute>> Apply(const Context& ctx, std::string_view profileID,
                                        const SignedNetworkSnapshot& snapshot,
                                        const std::vector<OwnedRoute>& previousOwned) override;
  Error HealthCheck(const Context& ctx, const SignedNetworkSnapshot& snapshot,
                    const std::vector<OwnedRoute>& owned) override;
  Result<std::vector<OwnedRoute>> Restore(const Context& ctx, std::string_view previousProfileID,
                                          const SignedNetworkSnapshot* previous,
                                          const std::vector<OwnedRoute>& previousOwned,
                                          const std::vector<OwnedRoute>& failedOwned) override;
  Error Remove(const Context& ctx, const std::vector<OwnedRoute>& owned) override;
  Error Close() override;
  Result<std::vector<PeerPathMeasurement>> MeasurePeers(const Context& ctx, const SignedNetworkSnapshot& snapshot,
                                                        const std::vector<OwnedRoute>& owned) override;
  Result<std::vector<PeerPathMeasurement>> MeasurePeersWithProgress(
      const Context& ctx, const SignedNetworkSnapshot& snapshot, const std::vector<OwnedRoute>& owned,
      const std::function<void(const PeerPathMeasurement&)>& progress) override;

  // Under the network actor's lock, as every other operation that changes
  // the applied snapshot.
  Result<bool> UpdatePeerEndpoints(std::string_view profileID, const PeerEndpointUpdate& update) override;
  // On the path telemetry sampler's thread.
  pathState ObservePathState(Time at) override;
  void emitPathEvent(std::string_view event, const pathEventFields& fields) override;
  // The best recorded source of a peer's candidate address, "" when none.
  std::string directCandidateSource(const std::string& peerID, const netip::AddrPort& address);

  void SetNetworkChangeCallback(std::function<void()> callback) override;
  void SetLocalEndpointCallback(std::function<void(const LocalEndpointUpdate&)> callback) override;
  std::uint64_t TransportGeneration() override { return generation_.load(); }
  // A snapshot whose change is its transport policy alone (relays, the home
  // relay, admissions, endpoints), handed to the running engine without a
  // restart. Under the network actor's lock.
  Error UpdateTransportPolicy(const Context& ctx, std::string_view profileID, const SignedNetworkSnapshot& snapshot,
                              std::uint64_t expectedGeneration) override;
  // The round trip of a probe of the relay over its signed TLS identity.
  Result<Duration> ProbeRelay(const Context& ctx, const SnapshotRelay& relay);

  std::vector<std::string> AdapterRecoverySummary() override;
  std::string NetworkFirewallStatus() override { return firewall_.status(); }
  ipc::RelayRuntime RelayRuntime(Time now) override;

  // The tunnel link's index (this platform's interface identifier), 0 when
  // none.
  std::uint64_t InterfaceIndex() const { return interfaceIndex_; }

 private:
  friend Result<std::unique_ptr<LinuxNetworkDriver>> NewLinuxNetworkDriver(LinuxNetworkDriverOptions options);
  explicit LinuxNetworkDriver(LinuxNetworkDriverOptions options);

  // One running engine and what was made for it; closes the engine and the
  // device when the last holder lets go.
  struct engineBundle {
    std::unique_ptr<tunneltransport::engine::Engine> engine;
    tunneltransport::engine::Conn* conn = nullptr;
    tunneltransport::engine::Monitor* monitor = nullptr;
    std::shared_ptr<tunnelPacketDevice> device;
    std::shared_ptr<tunneltransport::engine::EventBus> bus;
    std::shared_ptr<tunneltransport::engine::HealthTracker> health;
    std::shared_ptr<metrics::Metrics> registry;  // the engine's own metrics, read by nobody else
    std::shared_ptr<tunnelDataPlaneLifecycle> dataPlane;
    ~engineBundle();
  };
  // The relay regions of the configuration in force and when its home was
  // last forced; replaced whole by a transport policy update.
  struct relayHomeState {
    relayRegionIndex relayRegions;
    Time homeForcedAt{};
  };

  Error applyTunnelConfig(std::string_view profileID, const SignedNetworkSnapshot& snapshot,
                          std::shared_ptr<const meshSnapshotConfig> config);
  // The stages of applyTunnelConfig. The engine and its data plane over a
  // fresh packet device; the device is closed when the engine cannot start.
  struct startedEngine {
    std::shared_ptr<engineBundle> bundle;
    std::uint32_t index = 0;  // the device's interface index, never 0
  };
  Result<startedEngine> startEngineBundle(const meshSnapshotConfig& config);
  // The event clients of a started engine: its port mappings logged, its
  // local endpoints published as they change.
  struct tunnelEventClients {
    std::shared_ptr<tunneltransport::engine::EventBus::Client> mapping;
    std::shared_ptr<localEndpointPublisher> endpoints;
    std::shared_ptr<tunneltransport::engine::EventBus::Client> endpointEvents;
  };
  tunnelEventClients wireLocalEndpoints(const std::string& profileID, const SignedNetworkSnapshot& snapshot,
                                        netip::Addr address, engineBundle& started);
  // The network information, peer session and peer lookups of the engine,
  // answered from the configuration in force.
  void installEngineCallbacks(tunneltransport::engine::Engine& e, tunneltransport::engine::Conn& conn);
  // The started engine made the one in force, with the profile, room and
  // peers of its snapshot.
  void recordStartedTunnel(const std::string& profileID, const SignedNetworkSnapshot& snapshot,
                           const meshSnapshotConfig& config, const startedEngine& started,
                           std::shared_ptr<relayHomeState> home);
  Error stopTunnel(std::string_view reason);
  Result<std::shared_ptr<tunnelPacketDevice>> createPacketDevice();
  Result<std::uint32_t> removeStaleTunnelDevices();
  Result<std::vector<std::uint64_t>> ownedInterfaceIndexes();
  Error deleteAllAddresses(std::uint64_t index);
  Error replaceOwnedInterfaceAddress(std::uint64_t previous, std::uint64_t current, netip::Addr address);
  Error createRoute(const OwnedRoute& route);
  Error deleteRoute(const OwnedRoute& route);
  Result<std::vector<networkFirewallRule>> firewallRules(const SignedNetworkSnapshot& snapshot);
  Error reconcileFirewall(const Context& ctx, const SignedNetworkSnapshot& snapshot, std::string_view operation);
  void emitNetworkLog(std::string_view event, tunneltransport::netlog::Fields fields);
  void publishLocalEndpointUpdate(const LocalEndpointUpdate& update);
  void publishNetworkChange();
  void publishLocalEndpointSelection(const std::string& profileID, const std::string& roomID,
                                     const NormalizedCandidates& selection);
  void recordPeerSessionState(const tunneltransport::engine::Key& key, int state);
  void recordPeerCandidateSources(const std::string& peerDeviceID, const std::vector<Candidate>& candidates);
  peerRuntimeSnapshot inspectWireGuardPeer(tunneltransport::engine::Engine& engine,
                                           const tunneltransport::engine::Key& key);
  std::shared_ptr<const engineBundle> bundle() const;
  std::shared_ptr<const meshSnapshotConfig> activeTunnelConfig() const;

  const tunnelKeyLoader loadTunnelKey_;
  const tunneltransport::engine::Factory newEngine_;
  const std::unique_ptr<networkHost> host_;
  const Clock& clock_;
  decltype(LinuxNetworkDriverOptions::SystemPing) systemPing_;
  const tunneltransport::resolve::Config relayResolver_;
  const decltype(LinuxNetworkDriverOptions::VerifyComponent) verifyComponent_;
  peerPingAdmissions peerPingAdmissions_{kPeerPingAdmissions};
  networkFirewall firewall_;
  const std::shared_ptr<tunneltransport::netlog::EventLog> networkLog_;
  const log::Logger engineLog_;
  const bool portMappingEnabled_;
  const log::Logger sweepLog_;
  bool started_ = false;
  std::uint64_t interfaceIndex_ = 0;

  mutable sync::Mutex bundleMu_;
  std::shared_ptr<const engineBundle> engine_ GUARDED_BY(bundleMu_);
  std::shared_ptr<const relayHomeState> relayHome_ GUARDED_BY(bundleMu_);
  // Set at every committed engine start and reset at every stop, in step
  // with generation_; under the actor's lock like every other change.
  transportPolicyRuntime transportPolicy_;
  mutable sync::Mutex configMu_;
  std::shared_ptr<const meshSnapshotConfig> activeTunnelConfig_ GUARDED_BY(configMu_);

  std::string activeProfileID_;
  std::string activeRoomID_;
  std::size_t activePeerCount_ = 0;
  std::set<std::string> activeGameHostIDs_;
  tunnelPortObservation engineObservation_;
  std::uint64_t engineConfigVersion_ = 0;
  // The WireGuard replay floors of every engine this driver ran, each
  // engine's taken at its stop and handed to the next at its start, so that
  // an initiation one engine answered is not answered again after a
  // rebuild. Held for the process's life (nothing stores them across a
  // service restart). Of the start and stop alone, like the fields above.
  tunneltransport::engine::TimestampFloors handshakeFloors_;
  // The discovery pings the last engine answered and remembered, handed to
  // the next one in the same way.
  tunneltransport::engine::AnsweredPings answeredPings_;
  std::shared_ptr<tunneltransport::engine::EventBus::Client> mappingEvents_;
  std::shared_ptr<localEndpointPublisher> localEndpoints_;
  std::shared_ptr<tunneltransport::engine::EventBus::Client> localEndpointEvents_;
  sync::Mutex collectedMu_;
  std::vector<Candidate> lastCollectedCandidates_ GUARDED_BY(collectedMu_);
  std::function<void()> unregisterNetworkChange_;

  // The transport policy generation: raised at every engine stop and every
  // committed engine start.
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint32_t> staleDevicesRemoved_{0};
  std::atomic<std::uint32_t> adapterNameFallbacks_{0};
  std::atomic<bool> listenPortFixed_{false};

  // Set by the network actor, also while an engine runs (its destruction
  // clears it); called on the engine's monitor task.
  sync::Mutex networkChangeMu_;
  std::function<void()> networkChangeCallback_ GUARDED_BY(networkChangeMu_);
  sync::SharedMutex endpointCallbackMu_;
  std::function<void(const LocalEndpointUpdate&)> localEndpointCallback_ GUARDED_BY(endpointCallbackMu_);
  sync::SharedMutex peerSessionMu_;
  std::optional<std::map<tunneltransport::engine::Key, std::uint8_t>> peerSessionStates_ GUARDED_BY(peerSessionMu_);
  // The applied snapshot's peers as the engine has them (by runtime peer
  // ID) and which of them are game hosts: written under the actor's lock,
  // read by path observation on the sampler's thread.
  sync::Mutex peerNodesMu_;
  std::map<std::string, engineNodeRef> activePeerNodes_ GUARDED_BY(peerNodesMu_);
  std::set<std::string> activePeerGameHosts_ GUARDED_BY(peerNodesMu_);
  // Peer device ID, then candidate address, to its best source; absent
  // while no engine runs.
  sync::SharedMutex candidateSourcesMu_;
  std::optional<std::map<std::string, std::map<std::string, std::string>>> peerCandidateSources_  // address text
      GUARDED_BY(candidateSourcesMu_);
  sync::Mutex networkInfoMu_;
  std::optional<tunneltransport::engine::NetworkInfo> lastNetworkInfo_ GUARDED_BY(networkInfoMu_);
};

// The fields of "network.mapping_observed" for one port-mapping result: its
// protocol and the whole milliseconds it is still good for (0 once expired).
tunneltransport::netlog::Fields mappingObservedFields(const tunneltransport::engine::PortMappingResult& mapping,
                                                      Time now);

// "tunnel key loader is required" without one.
Result<std::unique_ptr<LinuxNetworkDriver>> NewLinuxNetworkDriver(LinuxNetworkDriverOptions options);

}  // namespace qb::desktop::service
