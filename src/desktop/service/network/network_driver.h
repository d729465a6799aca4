// What the network state actor needs of the data plane: the routes it owns
// and the network driver that installs, checks, restores and removes a
// snapshot's tunnel, addresses, routes and firewall rules. The Linux data
// plane (dataplane/linux_network_driver) plays NetworkDriver; tests give a fake.
//
// The actor calls Start, Apply, HealthCheck, Restore, Remove, Close and the
// transport policy operations only with its own mutex held, so a driver
// never sees two of them at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "desktop/service/controlchannel/control_channel.h"
#include "desktop/service/networksnapshot/network_snapshot.h"

namespace qb::desktop::service {

// One IPv4 route that leads an overlay prefix into the tunnel adapter and
// that the service must be able to find and remove again.
struct OwnedRoute {
  std::string RouteID;      // 64 lower-case hex digits, stable per owner, room, prefix and interface
  std::string Destination;  // canonical IPv4 prefix text
  std::string NextHop;      // empty for every derived route
  std::uint64_t InterfaceLUID = 0;
  std::uint32_t Metric = 0;

  friend bool operator==(const OwnedRoute&, const OwnedRoute&) = default;
};

// One peer's measured path, as the data plane reports it. The texts are the
// wire values the desktop application shows.
struct PeerPathMeasurement {
  std::string PeerKind;  // "DEVICE" or "GAME_HOST"
  std::string PeerID;
  std::string Path;  // "DIRECT", "HOPX" or "UNREACHABLE"
  std::uint32_t RTTBucketMilliseconds = 0;
  std::string DiscoveryPath;
  std::string DataPlaneState;  // "AVAILABLE" or "UNAVAILABLE"
  std::string HandshakeState;
  std::string DiagnosticCode;
  bool TxObserved = false;
  bool RxObserved = false;
  std::string SystemStackState;
  std::string SystemDiagnosticCode;

  friend bool operator==(const PeerPathMeasurement&, const PeerPathMeasurement&) = default;
};

class NetworkDriver {
 public:
  virtual ~NetworkDriver() = default;

  // Checks and loads the tunnel driver once; a later call succeeds at once.
  virtual Error Start(const Context& ctx) = 0;
  // Installs the snapshot's tunnel for the profile in place of the previous
  // routes and returns the routes it created.
  virtual Result<std::vector<OwnedRoute>> Apply(const Context& ctx, std::string_view profileID,
                                                const SignedNetworkSnapshot& snapshot,
                                                const std::vector<OwnedRoute>& owned) = 0;
  // No error when the data plane is active and healthy for the snapshot and
  // the routes.
  virtual Error HealthCheck(const Context& ctx, const SignedNetworkSnapshot& snapshot,
                            const std::vector<OwnedRoute>& owned) = 0;
  // Deletes the failed apply's routes, then applies previous for
  // previousProfileID over previousOwned and returns the routes owned
  // afterwards; without previous, removes every network resource and
  // returns none.
  virtual Result<std::vector<OwnedRoute>> Restore(const Context& ctx, std::string_view previousProfileID,
                                                  const SignedNetworkSnapshot* previous,
                                                  const std::vector<OwnedRoute>& previousOwned,
                                                  const std::vector<OwnedRoute>& failedOwned) = 0;
  // Removes the firewall rules, stops the tunnel and deletes the routes; a
  // route already gone counts as deleted. Success means the routes are gone.
  virtual Error Remove(const Context& ctx, const std::vector<OwnedRoute>& owned) = 0;
  // Removes the firewall rules and stops the tunnel within its own limit.
  virtual Error Close() = 0;
  // One record per peer and game host of the snapshot, in snapshot order;
  // returns soon after the context ends. Called without the actor's mutex.
  virtual Result<std::vector<PeerPathMeasurement>> MeasurePeers(const Context& ctx,
                                                                const SignedNetworkSnapshot& snapshot,
                                                                const std::vector<OwnedRoute>& owned) = 0;
};

// Optional: measurement that hands each peer's final record on as soon as it
// is known.
class ProgressPeerMeasurer {
 public:
  virtual ~ProgressPeerMeasurer() = default;
  virtual Result<std::vector<PeerPathMeasurement>> MeasurePeersWithProgress(
      const Context& ctx, const SignedNetworkSnapshot& snapshot, const std::vector<OwnedRoute>& owned,
      const std::function<void(const PeerPathMeasurement&)>& progress) = 0;
};

// Optional: the data plane's own endpoint candidates, handed on each time it
// selects them (an empty list when the tunnel stops), outside its locks.
class LocalEndpointSource {
 public:
  virtual ~LocalEndpointSource() = default;
  // An empty function removes the callback.
  virtual void SetLocalEndpointCallback(std::function<void(const LocalEndpointUpdate&)> callback) = 0;
};

// Optional: changes of the host network once the tunnel is configured.
class NetworkChangeSource {
 public:
  virtual ~NetworkChangeSource() = default;
  virtual void SetNetworkChangeCallback(std::function<void()> callback) = 0;
};

// Optional: a peer's endpoint candidates handed to the running engine.
class DynamicPeerEndpointDriver {
 public:
  virtual ~DynamicPeerEndpointDriver() = default;
  // Not applied, no error, when the profile or room is not the one the data
  // plane runs; applied when the engine's endpoints of the peer changed.
  virtual Result<bool> UpdatePeerEndpoints(std::string_view profileID, const PeerEndpointUpdate& update) = 0;
};

// Optional: a driver that can hand a newer snapshot's transport policy to
// the running engine in place.
class TransportPolicyDriver {
 public:
  virtual ~TransportPolicyDriver() = default;
  // The number of the engine configuration installation: raised by every
  // full apply and every stop of the tunnel.
  virtual std::uint64_t TransportGeneration() = 0;
  // Fails with ErrTransportPolicyStale when the engine no longer runs the
  // installation of expectedGeneration.
  virtual Error UpdateTransportPolicy(const Context& ctx, std::string_view profileID,
                                      const SignedNetworkSnapshot& snapshot, std::uint64_t expectedGeneration) = 0;
};

// Optional: what the data plane did to recover its tunnel adapters, as
// name=value lines for diagnostics (none when there is nothing to say).
class AdapterRecoveryReporter {
 public:
  virtual ~AdapterRecoveryReporter() = default;
  virtual std::vector<std::string> AdapterRecoverySummary() = 0;
};

// Optional: the state of the owned firewall rules in one word ("verified",
// "failed", "removed" or "unverified").
class NetworkFirewallStatusReporter {
 public:
  virtual ~NetworkFirewallStatusReporter() = default;
  virtual std::string NetworkFirewallStatus() = 0;
};

// The optional roles of the driver, named by whoever builds the actor (they
// are never looked for on the driver object, so a wrapper cannot switch one
// off unseen). Each, when set, must live as long as the driver.
struct NetworkDriverRoles {
  TransportPolicyDriver* transportPolicy = nullptr;
  ProgressPeerMeasurer* progressMeasurement = nullptr;
  LocalEndpointSource* localEndpoints = nullptr;
  NetworkChangeSource* networkChanges = nullptr;
  DynamicPeerEndpointDriver* peerEndpoints = nullptr;
  AdapterRecoveryReporter* adapterRecovery = nullptr;
  NetworkFirewallStatusReporter* firewallStatus = nullptr;
};

}  // namespace qb::desktop::service
