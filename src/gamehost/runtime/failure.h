// The coded failure of the game host runtime: a stable upper-case code that
// travels on into command results and logs, the snake_case step that failed
// and an optional cause. Callers recognise a failure by its code
// (As<Failure>(err)->Code), never by its text.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace qb::gamehost::runtime {

using ErrorCode = std::string_view;

inline constexpr ErrorCode kRuntimeStateConflict = "RUNTIME_STATE_CONFLICT";
inline constexpr ErrorCode kCapabilityAbsent = "CAPABILITY_ABSENT";
inline constexpr ErrorCode kInstanceIdentityUnsafe = "INSTANCE_IDENTITY_UNSAFE";
inline constexpr ErrorCode kResourceExhausted = "RESOURCE_EXHAUSTED";
inline constexpr ErrorCode kDiskMeasurementUnavailable = "DISK_MEASUREMENT_UNAVAILABLE";
inline constexpr ErrorCode kPortConflict = "PORT_CONFLICT";
inline constexpr ErrorCode kFirewallApplyFailed = "FIREWALL_APPLY_FAILED";
inline constexpr ErrorCode kFirewallOwnershipConflict = "FIREWALL_OWNERSHIP_CONFLICT";
inline constexpr ErrorCode kProcessCircuitOpen = "PROCESS_CIRCUIT_OPEN";
inline constexpr ErrorCode kRoomDetached = "ROOM_DETACHED";
inline constexpr ErrorCode kUnsafeManagedPath = "UNSAFE_MANAGED_PATH";
inline constexpr ErrorCode kUnsafeArchive = "UNSAFE_ARCHIVE";
inline constexpr ErrorCode kGracefulStopTimedOut = "GRACEFUL_STOP_TIMED_OUT";
inline constexpr ErrorCode kStopChannelLost = "STOP_CHANNEL_LOST";
inline constexpr ErrorCode kStartExecutableUnavailable = "START_EXECUTABLE_UNAVAILABLE";
inline constexpr ErrorCode kStartPermissionDenied = "START_PERMISSION_DENIED";
inline constexpr ErrorCode kStartExecutableInvalid = "START_EXECUTABLE_INVALID";

// The payload of a runtime failure error.
struct Failure {
  std::string Code;
  std::string Operation;
};

// An error reading "<operation>: <code>" (the code alone when the operation
// is empty) that carries the Failure payload and wraps cause, so Is and As
// look through the failure into it. The cause is never part of the text.
Error NewFailure(ErrorCode code, std::string_view operation, Error cause = {});

}  // namespace qb::gamehost::runtime
