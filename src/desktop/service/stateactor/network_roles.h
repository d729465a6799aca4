// What the state actor needs of the network side: the snapshot network
// actor, the room switch manager and the diagnostics manager. Each is a
// narrow role here; the components implement it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "desktop/ipc/messages_network_state.h"
#include "desktop/service/controlchannel/control_channel.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/stateactor/measurement_gate.h"

namespace qb::desktop::service {

// What a control event changed on the network side.
enum controlNetworkChange : std::uint8_t {
  controlNetworkUnchanged = 0,
  controlNetworkStateRefreshed = 1,
  controlNetworkProfileChanged = 2,
};

// The network side's answer to a control event: the room is the active room
// afterwards, also when err is set.
struct controlNetworkResult {
  controlNetworkChange change = controlNetworkUnchanged;
  std::string activeRoomID;
  Error err;
};

// A manual measurement request as the network actor admits it.
struct peerMeasurementRequest {
  std::string callerSID;
  encoding::Bytes correlationID;  // 16 bytes
  std::string profileID;
  std::string roomID;
  std::vector<std::string> peerIDs;  // empty: every peer
  std::int64_t deadlineUnixMilliseconds = 0;
};

// The snapshot network actor, as the state actor drives it.
class SnapshotNetworkRole {
 public:
  virtual ~SnapshotNetworkRole() = default;

  // Cold-start recovery, then the network driver.
  virtual Error Start(const Context& ctx) = 0;
  virtual Error Drain(const Context& ctx) = 0;
  // Capacity 1: a failure that should stop the service.
  virtual chan::Channel<Error> Errors() = 0;

  // Records the foreground user; returns the profile whose network it
  // disconnected because it belongs to another user, or "".
  virtual Result<std::string> ForegroundSIDChanged(const Context& ctx, const std::string& sid) = 0;

  // An input of the relay admission runtime.
  virtual void setRelayControlOnline(std::string_view profileID, bool online) = 0;
  // The active room afterwards ("" when none); a device API error keeps the
  // device retry rule's classification.
  virtual Result<std::string> Resynchronize(const Context& ctx, const DeviceIdentity& identity) = 0;
  virtual controlNetworkResult handleControlEvent(const Context& ctx, const DeviceIdentity& identity,
                                                  const ControlEvent& event) = 0;
  virtual Error RevokeIdentity(const Context& ctx, const DeviceIdentity& identity) = 0;

  // Leaves ControlState and ManualMeasurementGate to the caller.
  virtual Result<ipc::NetworkStateResponse> CurrentNetworkState(const Context& ctx) = 0;
  // The new measurement job's ID.
  virtual Result<std::string> MeasurePeers(const Context& ctx, const peerMeasurementRequest& request) = 0;
  // Replaces the actor's own gate, so that it admits through the one the
  // state actor shows.
  virtual void adoptMeasurementGate(std::shared_ptr<manualMeasurementGate> gate) = 0;

  // The peer's candidates, already checked, for the network driver.
  virtual Error applyPeerEndpointUpdate(const Context& ctx, std::string_view profileID,
                                        const PeerEndpointUpdate& update) = 0;
  virtual LocalEndpointSubscription SubscribeLocalEndpointUpdates(std::string_view profileID) = 0;
};

// What the diagnostics manager needs of the network actor: the summary of a
// diagnostics job and the repair of the owned network resources.
class DiagnosticNetwork {
 public:
  virtual ~DiagnosticNetwork() = default;
  // name=value lines sorted in byte order; no lines on failure.
  virtual Result<std::vector<std::string>> DiagnosticSummary(const Context& ctx, std::string_view scope,
                                                             const std::vector<std::string>& targetIDs) = 0;
  // "ADAPTER" and "ROUTES" only.
  virtual Error RepairOwnedResources(const Context& ctx, std::string_view scope) = 0;
};

// The room switch manager at stop: cancels its jobs and waits for them.
class RoomSwitchDrain {
 public:
  virtual ~RoomSwitchDrain() = default;
  virtual Error Drain(const Context& ctx) = 0;
};

// The diagnostics manager at stop.
class DiagnosticDrain {
 public:
  virtual ~DiagnosticDrain() = default;
  virtual Error Drain(const Context& ctx) = 0;
};

}  // namespace qb::desktop::service
