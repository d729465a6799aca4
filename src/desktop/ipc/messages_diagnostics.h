// Payload codecs of the desktop operations that drive the service's
// diagnostics (run diagnostics, repair owned network resources, build a
// service diagnostic part, set and read support mode) and the event that
// reports a diagnostic job's progress and result. Stateless; usable from any
// thread.
//
//   RunDiagnosticsRequest req = QB_TRY(UnmarshalRunDiagnosticsRequest(payload));
//   Bytes event = MarshalDiagnosticEvent(progress);
//
// Every decoder here is strict: a field number outside the request's table, a
// wrong wire type or an unreadable tag or value is ErrMalformedEnvelope; a
// readable request that breaks a rule gives the plain text of that rule. A
// failed decode returns no record. Strings are raw bytes; UTF-8 is not
// required.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "desktop/ipc/envelope.h"
#include "desktop/ipc/event_queue.h"

namespace qb::desktop::ipc {

// ---- operation 10: run diagnostics

// "ALL", "CONTROL", "ADAPTER", "ROUTES", "PEERS", "RELAY"
bool IsDiagnosticScope(std::string_view scope);

inline constexpr std::size_t maximumDiagnosticTargets = 100;

struct RunDiagnosticsRequest {
  std::string Scope;                          // a diagnostic scope
  std::vector<std::string> TargetIDs;         // at most 100, each exactly 36 bytes
  std::int64_t DeadlineUnixMilliseconds = 0;  // above 0; not compared with the clock here

  friend bool operator==(const RunDiagnosticsRequest&, const RunDiagnosticsRequest&) = default;
};

Result<RunDiagnosticsRequest> UnmarshalRunDiagnosticsRequest(ByteView payload);

// ---- operation 13: repair owned network resources

// "ADAPTER", "ROUTES", "CACHE", "LOG_INDEX"
bool IsRepairScope(std::string_view scope);

struct RepairOwnedNetworkResourcesRequest {
  std::string Scope;       // a repair scope
  bool Confirmed = false;  // must be true: a repair is never accepted unconfirmed

  friend bool operator==(const RepairOwnedNetworkResourcesRequest&,
                         const RepairOwnedNetworkResourcesRequest&) = default;
};

Result<RepairOwnedNetworkResourcesRequest> UnmarshalRepairOwnedNetworkResourcesRequest(
    ByteView payload);

// ---- operation 14: build a service diagnostic part

// "LOGS", "HEALTH", "COMPONENTS", "NETWORK", "JOBS"
bool IsDiagnosticSelection(std::string_view selection);

inline constexpr std::size_t maximumDiagnosticSelections = 32;
inline constexpr std::uint64_t MaximumDiagnosticBytes = 52'428'800;  // 50 MiB

struct BuildServiceDiagnosticPartRequest {
  std::string DiagnosticID;                // exactly 36 bytes
  std::vector<std::string> Selections;     // 1 to 32 selections; repeats allowed
  std::int64_t StartUnixMilliseconds = 0;  // above 0
  std::uint64_t MaximumBytes = 0;          // 1 to MaximumDiagnosticBytes

  friend bool operator==(const BuildServiceDiagnosticPartRequest&,
                         const BuildServiceDiagnosticPartRequest&) = default;
};

Result<BuildServiceDiagnosticPartRequest> UnmarshalBuildServiceDiagnosticPartRequest(
    ByteView payload);

// ---- operations 16 and 17: support mode

// The Enabled flag; an empty payload switches support mode off.
Result<bool> UnmarshalSetSupportModeRequest(ByteView payload);

struct SupportModeResponse {
  bool Enabled = false;
  std::int64_t ExpiresAtUnixMilliseconds = 0;  // written only when not 0
};

Bytes MarshalSupportModeResponse(const SupportModeResponse& response);
// The desktop's side, for the test client.
Result<SupportModeResponse> UnmarshalSupportModeResponse(ByteView payload);

// ---- the diagnostic event

struct DiagnosticEvent {
  EventType Type = 0;  // written as EventDiagnosticProgress when 0
  std::string JobID;
  std::string State;
  std::uint32_t Progress = 0;
  std::string ErrorCode;
  std::string PartPath;  // path of a built diagnostic part
  std::string SHA256;    // hexadecimal digest of the part
  std::uint64_t SizeBytes = 0;
  std::int64_t ExpiresAtUnixMilliseconds = 0;
  std::vector<std::string> Results;  // empty entries are left out
};

Bytes MarshalDiagnosticEvent(const DiagnosticEvent& event);
// The desktop's side, for the test client: unknown fields are skipped.
Result<DiagnosticEvent> UnmarshalDiagnosticEvent(ByteView payload);

}  // namespace qb::desktop::ipc
