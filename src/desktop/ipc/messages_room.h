// Payload codecs of the desktop operations on the caller's device profiles
// and the overlay-network room (ensure, list and remove a device identity;
// activate and disconnect a room; measure peers; cancel a job), the job
// response shared by every operation that starts or settles a job, and the
// room switch and peer path events. Stateless; usable from any thread.
//
//   ActivateRoomRequest req = QB_TRY(UnmarshalActivateRoomRequest(payload));
//   Bytes answer = MarshalJobResponse(job.ID, job.State);
//
// A payload that cannot be read is ErrMalformedEnvelope; a readable payload
// that breaks a rule gives the plain text of its request (the ensure request
// keeps matching ErrMalformedEnvelope). A failed decode returns no record.
// Strings travel as raw bytes: none of these decoders checks UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "desktop/ipc/envelope.h"

namespace qb::desktop::ipc {

// ---- operation 3: ensure a device identity

struct EnsureDeviceIdentityRequest {
  std::string AccountID;        // exactly 36 bytes
  std::string EnrollmentGrant;  // 32 to 256 bytes
  std::string DeviceName;       // 1 to 256 bytes

  friend bool operator==(const EnsureDeviceIdentityRequest&,
                         const EnsureDeviceIdentityRequest&) = default;
};

inline constexpr std::size_t minimumEnrollmentGrantBytes = 32;
inline constexpr std::size_t maximumEnrollmentGrantBytes = 256;
inline constexpr std::size_t maximumDeviceNameBytes = 256;

// A rule failure is "malformed IPC envelope: invalid device identity request",
// still matching ErrMalformedEnvelope.
Result<EnsureDeviceIdentityRequest> UnmarshalEnsureDeviceIdentityRequest(ByteView payload);

struct DeviceIdentityResponse {
  std::string ProfileID;
  std::string DeviceID;
  std::string AuthenticationFingerprint;
  std::string TunnelFingerprint;
  std::uint64_t CredentialEpoch = 0;
  std::string State;
};

Bytes MarshalDeviceIdentityResponse(const DeviceIdentityResponse& response);

// ---- operation 4: list device profiles (the request carries nothing)

struct DeviceProfile {
  std::string ProfileID;
  std::string AccountID;
  std::string DeviceID;
  std::string DeviceName;
  std::string State;
  bool Active = false;  // the profile currently active
  std::int64_t LastUsedUnixMilliseconds = 0;
};

// One nested field 1 per profile, in the order given; no profiles is an
// empty payload.
Bytes MarshalListDeviceProfilesResponse(std::span<const DeviceProfile> profiles);

// ---- operation 5: remove a device identity

struct RemoveDeviceIdentityRequest {
  std::string ProfileID;         // exactly 36 bytes
  std::string ExpectedDeviceID;  // exactly 36 bytes

  friend bool operator==(const RemoveDeviceIdentityRequest&,
                         const RemoveDeviceIdentityRequest&) = default;
};

Result<RemoveDeviceIdentityRequest> UnmarshalRemoveDeviceIdentityRequest(ByteView payload);

// ---- the job response: job ID (field 1) and state (field 2), each left out
// when empty

Bytes MarshalJobResponse(std::string_view job_id, std::string_view state);

// The desktop's side of the job response, for the test client.
struct JobResponse {
  std::string JobID;
  std::string State;
};
Result<JobResponse> UnmarshalJobResponse(ByteView payload);

// ---- operation 7: activate a room

struct ActivateRoomRequest {
  std::string ProfileID;                    // exactly 36 bytes
  std::string RoomID;                       // exactly 36 bytes
  std::uint64_t ExpectedConfigVersion = 0;  // not 0
  bool TakeoverConfirmed = false;

  friend bool operator==(const ActivateRoomRequest&, const ActivateRoomRequest&) = default;
};

Result<ActivateRoomRequest> UnmarshalActivateRoomRequest(ByteView payload);

// ---- operation 8: disconnect from the room

inline constexpr std::string_view DisconnectReasonUserRequest = "USER_REQUEST";
inline constexpr std::string_view DisconnectReasonAccountLogout = "ACCOUNT_LOGOUT";

struct DisconnectRoomRequest {
  std::string ProfileID;  // exactly 36 bytes
  std::string Reason;     // DisconnectReasonUserRequest or DisconnectReasonAccountLogout

  friend bool operator==(const DisconnectRoomRequest&, const DisconnectRoomRequest&) = default;
};

Result<DisconnectRoomRequest> UnmarshalDisconnectRoomRequest(ByteView payload);

// ---- operation 9: measure peers

inline constexpr std::size_t maximumMeasurePeerIDs = 100;

struct MeasurePeersRequest {
  std::string ProfileID;                      // canonical UUID text
  std::string RoomID;                         // canonical UUID text
  std::vector<std::string> PeerIDs;           // at most 100, each canonical UUID text; may repeat
  std::int64_t DeadlineUnixMilliseconds = 0;  // at least 1

  friend bool operator==(const MeasurePeersRequest&, const MeasurePeersRequest&) = default;
};

// The 101st peer ends decoding at once, before any later byte is read.
Result<MeasurePeersRequest> UnmarshalMeasurePeersRequest(ByteView payload);

// ---- operation 11: cancel a job

struct CancelJobRequest {
  std::string JobID;  // exactly 36 bytes

  friend bool operator==(const CancelJobRequest&, const CancelJobRequest&) = default;
};

Result<CancelJobRequest> UnmarshalCancelJobRequest(ByteView payload);

// ---- events (the publisher picks the event type)

// Progress of a room switch job, a takeover notice (no job ID) or the end of
// an explicit peer measurement.
struct RoomSwitchEvent {
  std::string JobID;
  std::string State;
  std::uint32_t Progress = 0;  // percent done; 100 at the end of a job
  std::string ErrorCode;
};

Bytes MarshalRoomSwitchEvent(const RoomSwitchEvent& event);

// The measured path to one peer.
struct PeerPathEvent {
  std::string PeerID;
  std::string Path;
  std::uint32_t RTTBucketMilliseconds = 0;
};

Bytes MarshalPeerPathEvent(const PeerPathEvent& event);

}  // namespace qb::desktop::ipc
