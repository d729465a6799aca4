// The network state response (the answer to a read of the overlay-network
// state): service phase, active profile and room, virtual address,
// configuration and control state, peer summaries, the relay in use, the
// room's relay policy state and the manual measurement gate. Encoders only;
// stateless and usable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding/bytes.h"
#include "desktop/ipc/envelope.h"
#include "desktop/ipc/messages_storage.h"

namespace qb::desktop::ipc {

// Per-peer view of the data plane (field 9).
struct PeerDataPlaneSummary {
  std::string PeerID;
  std::string DiscoveryPath;
  std::string DataPlaneState;
  std::string HandshakeState;
  std::string DiagnosticCode;
  bool TxObserved = false;  // traffic to the peer was seen
  bool RxObserved = false;  // traffic from the peer was seen
  std::string SystemStackState;
  std::string SystemDiagnosticCode;
};

// The relay the data plane uses and the last relay probe (field 10).
struct RelayRuntime {
  std::string RelayID;
  std::string State;
  std::uint32_t RTTMilliseconds = 0;
  std::int64_t ObservedAtUnixMilliseconds = 0;
  std::string ProbeRelayID;
  std::uint32_t ProbeRTTMilliseconds = 0;
};

// Relay admission state of one peer of the room.
struct PeerRelayState {
  std::string PeerKind;
  std::string PeerID;
  std::string AttemptID;
  std::string State;
  std::string Reason;
  std::uint64_t StateRevision = 0;
  bool DirectAttemptCompleted = false;
};

// Relay admission state of the room's peers (field 11).
struct RelayPolicyNetworkState {
  std::string RoomID;
  std::uint64_t RuntimeGeneration = 0;
  std::uint64_t StateRevision = 0;
  bool PartiallyAvailable = false;
  std::vector<PeerRelayState> Peers;
};

struct NetworkStateResponse {
  // "NO_FOREGROUND_USER", "IDLE" or the network actor's phase.
  std::string ServiceState;
  std::string ActiveProfileID;
  std::string ActiveRoomID;
  std::string VirtualIPv4;
  std::uint64_t ConfigurationVersion = 0;  // written only when not 0
  std::string ControlState;
  std::int64_t OfflineDeadlineUnixMilliseconds = 0;  // written only when above 0
  // "<peer ID>|<path>|<RTT bucket ms>" per measured peer, already sorted by
  // the network side; encoded in list order.
  std::vector<std::string> PeerPathSummaries;
  std::vector<PeerDataPlaneSummary> PeerDataPlaneSummaries;
  std::optional<ipc::RelayRuntime> RelayRuntime;
  std::optional<RelayPolicyNetworkState> RelayPolicyState;
  // Present only while a profile and a room are active.
  std::optional<ipc::ManualMeasurementGate> ManualMeasurementGate;
};

Bytes MarshalNetworkStateResponse(const NetworkStateResponse& response);

// The nested records' encodings, as MarshalNetworkStateResponse writes them.
Bytes marshalPeerDataPlaneSummary(const PeerDataPlaneSummary& summary);
Bytes marshalRelayRuntime(const ipc::RelayRuntime& runtime);
Bytes marshalRelayPolicyState(const RelayPolicyNetworkState& state);

}  // namespace qb::desktop::ipc
