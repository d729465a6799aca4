// The coded failure of the game host runtime: a stable upper-case code that
// travels on into command results and logs, the snake_case step that failed
// and an optional cause. Callers recognise a failure by its code
// (As<Failure>(err)->Code), never by its text; As looks through wrapping and
// joined clean-up errors, and finds the first failure on the path.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace qb::gamehost::runtime {

using ErrorCode = std::string_view;

// A request or the recorded state does not fit the operation.
inline constexpr ErrorCode kRuntimeStateConflict = "RUNTIME_STATE_CONFLICT";
// The platform lacks a capability or an optional adapter interface.
inline constexpr ErrorCode kCapabilityAbsent = "CAPABILITY_ABSENT";
// The instance account or its directories could not be made safe.
inline constexpr ErrorCode kInstanceIdentityUnsafe = "INSTANCE_IDENTITY_UNSAFE";
// The resource policy is invalid, memory or disk do not suffice, or the
// resource group could not be created.
inline constexpr ErrorCode kResourceExhausted = "RESOURCE_EXHAUSTED";
// Capacity could not be measured, or not completely.
inline constexpr ErrorCode kDiskMeasurementUnavailable = "DISK_MEASUREMENT_UNAVAILABLE";
// The port bundle is invalid, a port is taken, or the reservation differs.
inline constexpr ErrorCode kPortConflict = "PORT_CONFLICT";
// Firewall ownership could not be derived or the rules not applied.
inline constexpr ErrorCode kFirewallApplyFailed = "FIREWALL_APPLY_FAILED";
// The firewall rules a process owned could not be removed.
inline constexpr ErrorCode kFirewallOwnershipConflict = "FIREWALL_OWNERSHIP_CONFLICT";
// The crash circuit is open and the start is neither explicit nor caused by
// a policy change.
inline constexpr ErrorCode kProcessCircuitOpen = "PROCESS_CIRCUIT_OPEN";
// The start guard refused the start.
inline constexpr ErrorCode kRoomDetached = "ROOM_DETACHED";
// A path is not canonical, escapes its managed root or passes a link.
inline constexpr ErrorCode kUnsafeManagedPath = "UNSAFE_MANAGED_PATH";
// An archive breaks the extraction rules or limits.
inline constexpr ErrorCode kUnsafeArchive = "UNSAFE_ARCHIVE";
// A process did not exit within its stop timeout.
inline constexpr ErrorCode kGracefulStopTimedOut = "GRACEFUL_STOP_TIMED_OUT";
// The channel for stop lines to the process is gone.
inline constexpr ErrorCode kStopChannelLost = "STOP_CHANNEL_LOST";
// The program to start does not exist.
inline constexpr ErrorCode kStartExecutableUnavailable = "START_EXECUTABLE_UNAVAILABLE";
// The instance account may not run the program.
inline constexpr ErrorCode kStartPermissionDenied = "START_PERMISSION_DENIED";
// The file is not a program that can be started.
inline constexpr ErrorCode kStartExecutableInvalid = "START_EXECUTABLE_INVALID";

// The payload of a runtime failure error.
struct Failure {
  std::string Code;
  std::string Operation;
  Error Cause;  // also what the failure error wraps; empty when there is none

  // "<operation>: <code>", or the code alone when Operation is empty. The
  // cause is never part of it.
  std::string Text() const;
};

// The text of a failure found with As<Failure>; a missing one (null) reads
// "game host runtime failure".
std::string FailureText(const Failure* failure);

// An error reading as Failure::Text that carries the Failure payload and
// wraps cause, so Is and As look through the failure into it.
Error NewFailure(ErrorCode code, std::string_view operation, Error cause = {});

}  // namespace qb::gamehost::runtime
