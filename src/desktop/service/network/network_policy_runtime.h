// The transport policy runtime of the data plane: hands a newer snapshot's
// transport policy (relays, admissions, home relay region) to the running
// networking engine in place, after checking that the engine still runs the
// installation the update was planned against, that the device keys and the
// data-plane authorisation did not change, and that nothing moves back
// behind the newest snapshot already accepted. The engine's configuration is
// modelled here as far as the update reads and replaces it.
//
// Used only under the network actor's mutex (through the data plane's
// UpdateTransportPolicy), so it has no lock of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/unique_secret.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/netip/netip.h"
#include "desktop/service/networksnapshot/network_snapshot.h"

namespace qb::desktop::service {

inline const Error ErrHomeRelayNotInstalled = Error::New("transport policy home relay was not installed");

// One node of the engine. Nodes are shared with the running engine and so
// never changed in place: every change is made on a copy.
struct engineNode {
  std::int64_t ID = 0;
  encoding::Bytes Key;  // node public key, 32 bytes
  std::vector<netip::AddrPort> Endpoints;
  int HomeRelayRegion = 0;  // 0: none
};
using engineNodeRef = std::shared_ptr<const engineNode>;

struct engineRelayNode {
  std::string Name;
  bool STUNOnly = false;
};
struct engineRelayRegion {
  std::vector<engineRelayNode> Nodes;
};
struct engineRelayMap {
  std::map<int, engineRelayRegion> Regions;
  std::map<int, double> HomeScores;  // home-selection score per region
};

struct relayRegionIndex {
  int PreferredRegionID = 0;  // the region to force as home; 0 for none
  std::map<std::string, int> regionByCode;
  std::map<int, std::string> relayByRegion;
};

struct enginePeerRoute {
  std::string Prefix;
  engineNodeRef Node;
};

// What the data plane installs in the engine for a snapshot. Its tunnel,
// router and DNS configurations stay with the data plane and pass through an
// update unchanged.
struct engineSnapshotConfig {
  // The node's keys: references to the one owner the data plane's
  // configuration holds, never copies.
  std::shared_ptr<const crypto::UniqueSecret<32>> PrivateKey;
  std::shared_ptr<const crypto::UniqueSecret<32>> DiscoPrivateKey;
  engineNodeRef Self;
  std::vector<engineNodeRef> Peers;
  engineRelayMap RelayMap;
  std::map<std::string, std::vector<std::string>> allowedByKey;
  std::vector<enginePeerRoute> peerByRoute;
  std::map<std::string, engineNodeRef> peerByDeviceID;
  relayRegionIndex relayRegions;
};

// Optional of a sink: replacing the relay map without new STUN probing and
// a "homeless" state in which the engine keeps no home relay region.
class homeRelayResetSink {
 public:
  virtual ~homeRelayResetSink() = default;
  virtual void SetRelayMapWithoutReSTUN(const engineRelayMap& relayMap) = 0;
  virtual void SetHomeless(bool homeless) = 0;
};

// The engine connection as the update drives it.
class transportPolicySink {
 public:
  virtual ~transportPolicySink() = default;
  virtual void SetNetworkMap(const engineNodeRef& self, const std::vector<engineNodeRef>& peers) = 0;
  virtual void SetRelayMap(const engineRelayMap& relayMap) = 0;
  // The region then in force.
  virtual int ForceSetNearestRelay(int regionID) = 0;
  // The optional home reset, when the connection offers it.
  virtual homeRelayResetSink* homeRelayReset() { return nullptr; }
};

// The nodes ordered by engine identifier (signed), never by the map's order.
std::vector<engineNodeRef> orderedPolicyPeers(const std::map<std::string, engineNodeRef>& nodes);

class transportPolicyRuntime {
 public:
  // The number of the engine configuration installation.
  std::uint64_t generation() const { return generation_; }
  const std::optional<SignedNetworkSnapshot>& snapshot() const { return snapshot_; }
  const std::optional<SignedNetworkSnapshot>& securityFloor() const { return securityFloor_; }

  // A full apply installed the snapshot for the profile.
  void installed(std::string_view profileID, const SignedNetworkSnapshot& snapshot);
  // The tunnel stopped.
  void stopped();

  // The configuration to install (whatever the error: the installed one on
  // a refusal, the fallback without relays when the home relay did not
  // take) and the error.
  struct updateResult {
    engineSnapshotConfig config;
    Error err;
  };
  updateResult update(const Context& ctx, std::string_view profileID, std::uint64_t expectedGeneration,
                      transportPolicySink* sink, const SignedNetworkSnapshot& incoming,
                      const engineSnapshotConfig& installed, const engineSnapshotConfig& candidate);

 private:
  std::uint64_t generation_ = 0;
  std::string profileID_;
  std::optional<SignedNetworkSnapshot> snapshot_;
  std::optional<SignedNetworkSnapshot> securityFloor_;
};

}  // namespace qb::desktop::service
