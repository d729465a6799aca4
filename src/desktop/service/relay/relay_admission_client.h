// The client side of relay admissions: the four admission operations
// (create, get, renew, release) of the device API with strict checks of
// every answer, and the decoder of the admission notices the service pushes
// over the device control channel. Which operation is sent when belongs to
// the relay admission runtime; this file keeps no state and may be called
// from any number of tasks at once.
//
//   relayAdmissionStatus status = QB_TRY(relayAdmission(api, ctx, token, command));
//   relayAdmissionNotice notice = QB_TRY(unmarshalRelayAdmissionNotice(bytes));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "desktop/service/controlframes/relay_admission_notice.h"
#include "desktop/service/device/device_api_client.h"
#include "desktop/service/networksnapshot/network_snapshot.h"

namespace qb::desktop::service {

inline constexpr std::string_view kRelayAdmissionsPath = "/device/v1/relay-admissions";
// Admission answers are read through one byte more than this.
inline constexpr std::size_t kRelayAdmissionResponseLimit = 32768;
// Every version, revision and epoch of an admission fits a JSON number.
inline constexpr std::uint64_t kRelayAdmissionMaxInteger = 9007199254740991ull;

inline constexpr std::string_view kRelayPeerDevice = "DEVICE";
inline constexpr std::string_view kRelayPeerGameHost = "GAME_HOST";

inline constexpr std::string_view kRelayOpCreate = "CREATE";
inline constexpr std::string_view kRelayOpGet = "GET";
inline constexpr std::string_view kRelayOpRenew = "RENEW";
inline constexpr std::string_view kRelayOpRelease = "RELEASE";

inline constexpr std::string_view kAdmissionPreparing = "PREPARING";
inline constexpr std::string_view kAdmissionActive = "ACTIVE";
inline constexpr std::string_view kAdmissionDenied = "DENIED";
inline constexpr std::string_view kAdmissionExpired = "EXPIRED";
inline constexpr std::string_view kAdmissionRevoked = "REVOKED";
inline constexpr std::string_view kAdmissionReleased = "RELEASED";

// The eight reasons a denial may give, in answers and notices alike.
bool validRelayDenialReason(std::string_view reason);

struct relayPeerIdentity {
  std::string Kind;  // "DEVICE" or "GAME_HOST"
  std::string ID;    // device ID or host ID

  friend auto operator<=>(const relayPeerIdentity&, const relayPeerIdentity&) = default;
};

// One request to send.
struct relayAdmissionCommand {
  std::string operation;  // CREATE, GET, RENEW or RELEASE
  SignedNetworkSnapshot snapshot;
  relayPeerIdentity peer;
  std::string attemptID;
  std::string admissionID;  // empty for CREATE
  std::uint64_t version = 0;  // sent by RENEW
  std::string idempotencyKey;
};

// An admission as the device API reports it.
struct relayAdmissionStatus {
  std::string AdmissionID;
  std::string RoomID;
  std::string AttemptID;
  relayPeerIdentity Peer;
  std::string State;
  std::optional<std::string> Reason;  // null and absent both mean none
  std::uint64_t RetryAfterMS = 0;
  std::optional<std::uint64_t> ScheduleEpoch;
  std::optional<std::string> RelayID;
  std::optional<Time> ExpiresAt;
  std::uint64_t ResourceVersion = 0;
  std::uint64_t PolicyRevision = 0;

  // The time the admission still has on this device's clock, taken short:
  // zero without an expiry.
  Duration remaining{};
};

// The role the network actor needs of its fetcher for admissions.
class relayAdmissionClient {
 public:
  virtual ~relayAdmissionClient() = default;
  virtual Result<relayAdmissionStatus> RelayAdmission(const Context& ctx, std::string_view profileID,
                                                      const relayAdmissionCommand& command) = 0;
};

// Sends the command with the bearer token and checks the answer.
Result<relayAdmissionStatus> relayAdmission(DeviceAPIClient& api, const Context& ctx, std::string_view bearer,
                                            const relayAdmissionCommand& command);

// The shape checks run over an answer before it is decoded: no arrays, no
// repeated key, at most four object levels below the top, one value only.
Error uniqueAdmissionResponseJSON(std::string_view body);

// An answer's body through the shape checks, then the strict decoder.
Result<relayAdmissionStatus> decodeRelayAdmissionStatus(std::string_view body);

// The answer checks against the command that asked for it.
Error validateRelayAdmissionStatus(const relayAdmissionStatus& status, const relayAdmissionCommand& command);
// What an admission still has on the device's clock: its expiry less the
// end of the second the service's Date names and the local time since the
// request began, never negative; each instant may be of any year a Time
// holds, and the span saturates rather than overflows.
Duration relayAdmissionRemaining(Time expiresAt, Time serviceDate, Duration elapsed);

// Decodes and checks one notice of a control frame; fits the control
// frame decoder's notice hook.
Result<relayAdmissionNotice> unmarshalRelayAdmissionNotice(encoding::ByteView data);

}  // namespace qb::desktop::service
