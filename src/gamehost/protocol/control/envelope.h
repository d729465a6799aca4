// The control envelope: every message on the game host control websocket,
// in both directions, is one ControlEnvelope (protocol version, frame kind,
// host, node and connection identifiers, per-direction sequence and
// acknowledgement numbers, credential epoch, send time) around one opaque
// payload whose meaning the kind selects. Unknown envelope fields are
// skipped; every rule breach is ErrInvalidControlFrame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/protocol/control/wire_fields.h"

namespace qb::gamehost {

inline const Error ErrControlFenced = Error::New("game host control session is fenced");
inline const Error ErrControlReconnect = Error::New("game host control reconnect required");

inline constexpr std::uint32_t ControlProtocolMajor = 1;
inline constexpr std::uint32_t MinimumControlProtocolMinor = 30;
inline constexpr std::uint32_t ControlProtocolMinor = 31;
inline constexpr std::uint32_t maximumControlProtocolMinor = 35;
inline constexpr std::size_t MaximumControlFrameBytes = 262144;

// The kind of a control frame; its payload travels in field 19 + kind.
enum ControlFrameKind : std::uint32_t {
  ControlFrameUnspecified = 0,
  ControlFrameNodeHello = 1,
  ControlFrameServerWelcome = 2,
  ControlFrameNodeHeartbeat = 3,
  ControlFrameDesiredStateSnapshot = 4,
  ControlFrameCommandBatch = 5,
  ControlFrameCommandReceipt = 6,
  ControlFrameCommandCheckpoint = 7,
  ControlFrameCommandResult = 8,
  ControlFrameActualStateSnapshot = 9,
  ControlFrameOccurrenceWindow = 10,
  ControlFrameOccurrenceRevocation = 11,
  ControlFrameTelemetryBatch = 12,
  ControlFramePublicEndpointObservation = 13,
  ControlFrameHostKeyRotationProposal = 14,
  ControlFrameHostKeyRewrapCheckpoint = 15,
  ControlFrameNodeUpgradeDirective = 16,
  ControlFrameNodeUpgradeResult = 17,
  ControlFrameReconnectNotice = 18,
  ControlFrameCumulativeAcknowledgement = 19,
  ControlFrameCommandTerminalReplay = 20,
  ControlFrameCommandSequenceTombstoneBatch = 21,
  ControlFramePlayerListRequest = 22,
  ControlFramePlayerListResponse = 23,
  ControlFrameBackupRepositoryInventory = 24,
  ControlFrameStorageRootCandidatesRequest = 25,
  ControlFrameStorageRootCandidatesResponse = 26,
  ControlFrameGameEnvironmentRequest = 27,
  ControlFrameGameEnvironmentResponse = 28,
  ControlFrameHostSystemMetrics = 29,
  ControlFrameInstanceConsoleRequest = 30,
  ControlFrameInstanceConsoleResponse = 31,
  ControlFramePublicPortPreflightBegin = 32,
  ControlFramePublicPortPreflightReady = 33,
  ControlFramePublicPortPreflightEnd = 34,
  ControlFramePublicPortPreflightClosed = 35,
  ControlFrameTunnelPortCheckBegin = 36,
  ControlFrameTunnelPortCheckReady = 37,
  ControlFrameTunnelPortCheckEnd = 38,
  ControlFrameTunnelPortCheckClosed = 39,
  ControlFrameInstancePlayerCountObservation = 40,
  ControlFrameModControlChunk = 41,
  ControlFrameModReceiptACK = 42,
  ControlFrameModDispatchProbe = 43,
  ControlFrameModDispatchProof = 44,
};

inline constexpr std::uint32_t maximumControlFrameKind = 44;

// The lowest protocol minor with which the envelope codec accepts the kind
// (0 for kinds of any minor).
std::uint32_t controlFrameMinimumMinor(ControlFrameKind kind);

// The kind's name ("ControlFrameNodeHello"), for logs; "ControlFrameUnknown"
// outside the table.
std::string_view ControlFrameKindName(ControlFrameKind kind);

struct ControlEnvelope {
  std::uint32_t ProtocolMajor = 0;
  std::uint32_t ProtocolMinor = 0;
  ControlFrameKind Kind = ControlFrameUnspecified;
  std::string HostID;
  std::string NodeID;
  std::string ConnectionID;  // empty exactly on the hello
  std::uint64_t Sequence = 0;
  std::uint64_t CumulativeACK = 0;
  std::vector<std::uint64_t> GapNACKs;
  std::uint64_t CredentialEpoch = 0;
  Time SentAt{};
  ControlBytes Payload;

  friend bool operator==(const ControlEnvelope&, const ControlEnvelope&) = default;
};

struct ControlProtocolVersion {
  std::uint32_t Major = 0;
  std::uint32_t Minor = 0;
  friend bool operator==(const ControlProtocolVersion&, const ControlProtocolVersion&) = default;
};

// Decodes one received websocket message (1 to 262,144 bytes).
Result<ControlEnvelope> UnmarshalControlEnvelope(ByteView encoded);
inline Result<ControlEnvelope> UnmarshalControlEnvelope(std::string_view encoded) {
  return UnmarshalControlEnvelope(encoding::AsBytes(encoded));
}

// Encodes a frame to send; the result is at most 262,144 bytes.
Result<ControlBytes> MarshalControlEnvelope(const ControlEnvelope& envelope);

// Field 1 Major, field 2 Minor.
ControlBytes marshalControlProtocolVersion(const ControlProtocolVersion& version);

}  // namespace qb::gamehost
