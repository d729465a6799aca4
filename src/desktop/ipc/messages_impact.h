// Payloads of the game host impact preflight (operation 20) and the drain of
// the instances it found (operation 21), the impact record that answers the
// preflight and the drain job's progress event. Every decoding failure, of
// the wire form or of a rule, is ErrMalformedEnvelope itself; encoders copy
// what they are given and cannot fail. Stateless; usable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "desktop/ipc/envelope.h"
#include "desktop/ipc/event_queue.h"
#include "desktop/ipc/messages_storage.h"

namespace qb::desktop::ipc {

// Why the desktop application is about to stop the hosted game servers.
using GameHostImpactReason = std::uint32_t;
inline constexpr GameHostImpactReason ImpactRoomSwitch = 1;  // the only reason with a target room
inline constexpr GameHostImpactReason ImpactFullExit = 2;
inline constexpr GameHostImpactReason ImpactLogout = 3;
inline constexpr GameHostImpactReason ImpactUnbind = 4;

struct PreflightGameHostImpactRequest {
  GameHostImpactReason Reason = 0;
  std::string TargetRoomID;  // canonical UUID text for a room switch, else empty
};
Result<PreflightGameHostImpactRequest> UnmarshalPreflightGameHostImpactRequest(ByteView payload);

struct DrainGameHostInstancesRequest {
  std::uint64_t ImpactRevision = 0;  // 1 to 2^53 - 1
  GameHostImpactReason Reason = 0;
  bool Confirmed = false;  // decoded either way; the handler refuses an unconfirmed drain
};
Result<DrainGameHostInstancesRequest> UnmarshalDrainGameHostInstancesRequest(ByteView payload);

struct ImpactedGameInstance {
  std::string InstanceID;
  std::string Name;
  std::string HostDisplayName;
  std::string ActualState;
  std::string Effect;
};

struct GameHostImpact {
  std::string IntentID;
  std::uint64_t Revision = 0;
  std::vector<ImpactedGameInstance> Instances;
  std::optional<ManagedDataSummary> ManagedData;
  bool CanProceed = false;
  std::vector<std::string> Blockers;
  std::int64_t ObservedAtUnixMS = 0;
  std::int64_t ExpiresAtUnixMS = 0;
};
Bytes MarshalGameHostImpact(const GameHostImpact& impact);

struct GameHostProgress {
  std::string JobID;
  std::string State;
  std::uint32_t Progress = 0;
  std::string ErrorCode;
};
// Begins with field 1 = EventGameHostProgress.
Bytes MarshalGameHostProgress(const GameHostProgress& progress);

}  // namespace qb::desktop::ipc
