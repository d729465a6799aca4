// The frames the node opens and keeps a session with: the hello (kind 1),
// the signed heartbeat (kind 3), and the node-frame signing input over which
// the host key signs a payload bound to its envelope header (kinds 3, 9, 24
// and 40 use it).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/protocol/control/wire_fields.h"

namespace qb::gamehost {

using ControlDigest = std::array<std::uint8_t, 32>;

inline constexpr std::string_view nodeFrameSigningContext = "quillbrook.gamehost.control.node-frame.v1";

struct NodeControlHello {
  ControlDigest InstallationIdentityDigest{};
  std::string OSFamily;      // 1 to 32 bytes
  std::string OSRelease;     // 1 to 64 bytes
  std::string Architecture;  // 1 to 32 bytes
  std::string NodeVersion;   // 1 to 64 bytes
  ControlProtocolVersion AdapterProtocol;
  std::vector<std::string> Capabilities;
  ControlDigest HostKeyFingerprint{};
  std::uint64_t LastCommandWatermark = 0;
  std::uint64_t LastOccurrenceWatermark = 0;
  Time NodeTime{};
  ControlBytes SessionNonce;  // 32 bytes
  std::uint64_t CumulativeCommandACK = 0;
  std::uint64_t LastTerminalSequence = 0;
  std::uint64_t LastFenceWatermark = 0;
  std::uint32_t TunnelUDPPort = 0;  // 0, or 1024 to 65535

  // The minor the node proposes: the highest its mod capabilities reach,
  // else ControlProtocolMinor.
  std::uint32_t protocolMinor() const;
};

Result<ControlBytes> MarshalNodeControlHello(const NodeControlHello& hello);

// What the heartbeat embeds of the subsystems that own these records; each
// encodes itself. A storage volume: its digest (duplicates are refused) and
// its MarshalVolume encoding, whose error passes through unchanged.
class HeartbeatStorageVolume {
 public:
  virtual ~HeartbeatStorageVolume() = default;
  virtual std::string_view Digest() const = 0;
  virtual Result<ControlBytes> MarshalVolume() const = 0;
};

// The runtime memory budget snapshot; its Marshal error passes through.
class HeartbeatMemoryBudget {
 public:
  virtual ~HeartbeatMemoryBudget() = default;
  virtual Time ObservedAt() const = 0;
  virtual Result<ControlBytes> Marshal() const = 0;
};

// The relay policy state as its JSON document; any error refuses the
// heartbeat.
class HeartbeatRelayPolicyState {
 public:
  virtual ~HeartbeatRelayPolicyState() = default;
  virtual Result<std::string> MarshalRelayPolicyState() const = 0;
};

struct ActiveJobSummary {
  std::string JobID;
  std::string CommandID;
  std::string State;  // "RUNNING" or "AWAITING_CONFIRMATION"
  std::uint8_t Progress = 0;
  std::string CheckpointKey;
};

struct NodeHeartbeat {
  std::shared_ptr<const HeartbeatRelayPolicyState> RelayPolicyState;
  std::shared_ptr<const HeartbeatMemoryBudget> RuntimeMemoryBudget;
  std::vector<std::shared_ptr<const HeartbeatStorageVolume>> StorageVolumes;
  std::uint64_t HostRevision = 0;
  std::uint64_t PhysicalMemoryBytes = 0;
  std::uint64_t AllocatableMemoryBytes = 0;
  std::uint64_t AllocatedMemoryLimitBytes = 0;
  std::uint32_t LogicalCPUCount = 0;
  std::uint64_t StorageTotalBytes = 0;
  std::uint64_t StorageAvailableBytes = 0;
  std::uint64_t StorageReserveBytes = 0;
  Time ObservedAt{};
  std::vector<ActiveJobSummary> ActiveJobs;
};

inline constexpr std::uint32_t heartbeatStorageVolumeField = 9;
inline constexpr std::uint32_t heartbeatRelayPolicyField = 11;

// The kind-3 payload without its signature.
Result<ControlBytes> MarshalNodeHeartbeatUnsigned(const NodeHeartbeat& heartbeat);

// The unsigned payload followed by field 8, the Ed25519 signature of the
// signing input of payload and envelope (kind 3). key is the 64-byte form,
// seed then public key.
Result<ControlBytes> SignNodeHeartbeat(ByteView unsignedPayload, ByteView key,
                                       const ControlEnvelope& envelope);

// The bytes the host key signs: the signing context, the envelope header as
// it will be sent (final sequence, acknowledgement, epoch and send time) and
// the unsigned payload.
ControlBytes nodeFrameSigningInput(ByteView unsignedPayload, const ControlEnvelope& envelope);

// Ed25519 over the signing input with the 64-byte host key; a key of another
// length or whose halves disagree is ErrInvalidControlFrame.
Result<std::array<std::uint8_t, 64>> signNodeFrame(ByteView unsignedPayload, ByteView key,
                                                   const ControlEnvelope& envelope);

// The payload with every occurrence of field number removed, all else byte
// for byte in order.
Result<ControlBytes> withoutHeartbeatField(ByteView payload, std::uint32_t number);
inline Result<ControlBytes> withoutStorageVolumeHeartbeat(ByteView payload) {
  return withoutHeartbeatField(payload, heartbeatStorageVolumeField);
}

// A heartbeat embeds the relay policy document unchanged, and that document
// alone may approach the frame cap. Given the unsigned payload and the
// envelope it will travel in, returns the payload to sign: unchanged when the
// signed frame fits MaximumControlFrameBytes, otherwise without field 11 (as
// when the relay policy is not enabled), with relayPolicyDropped set so the
// session can log it once. Call before signing, so the signature covers the
// bytes sent.
struct FittedHeartbeat {
  ControlBytes Payload;
  bool relayPolicyDropped = false;
};
Result<FittedHeartbeat> fitHeartbeatToFrame(ByteView unsignedPayload, const ControlEnvelope& envelope);

// 1 to maxBytes bytes, every character (read as UTF-8, a malformed byte as
// U+FFFD) at least U+0020 and not U+007F.
bool validControlText(std::string_view text, std::size_t maxBytes);

}  // namespace qb::gamehost
