// The device control channel of one device profile: a websocket to the
// service API origin over which the control server pushes events, heartbeats
// and peer endpoints, and the service acknowledges events and publishes its
// own endpoint candidates; next to it, the device's HTTPS heartbeats.
//
//   auto client = QB_TRY(NewControlClient(api, identities, sink, normalize, decodeNotice, {}));
//   Error why = client->Run(ctx, profileID);  // until ctx ends or a terminal error
//
// Everything the channel learns becomes a call on a ControlEventSink (the
// state actor); the channel never touches the network state itself. The
// sink's operations are called from several threads of a session at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "desktop/service/controlframes/relay_admission_notice.h"
#include "desktop/service/controlframes/transport_candidate.h"
#include "desktop/service/device/device_api_client.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/device/device_identity_manager.h"

namespace qb::desktop::service {

inline const Error ErrControlIncompatible = Error::New("control protocol or application version is incompatible");

inline constexpr std::string_view desktopControlSubprotocol = "quillbrook-control-v1";
inline constexpr std::string_view desktopControlConnectPath = "/control/v1/connect";
inline constexpr std::size_t desktopControlReadLimit = 256 * 1024;
inline constexpr Duration desktopControlReadTimeout = std::chrono::seconds(40);
inline constexpr Duration desktopControlPublishInterval = std::chrono::seconds(30);
inline constexpr Duration defaultControlInitialBackoff = std::chrono::milliseconds(500);
inline constexpr Duration maximumControlBackoff = std::chrono::seconds(8);

// What the sink receives for one server event.
struct ControlEvent {
  std::string EventID;
  std::string EventType;
  std::string RoomID;
  std::uint64_t ConfigVersion = 0;
  std::uint64_t SnapshotRevision = 0;
  std::string Reason;
  std::optional<relayAdmissionNotice> RelayAdmission;
};

// The local endpoint candidates the network side found for a profile's room.
struct LocalEndpointUpdate {
  std::string ProfileID;
  std::string RoomID;
  std::vector<Candidate> Candidates;
};

// A peer's endpoint candidates as the control server relayed them.
struct PeerEndpointUpdate {
  std::string RoomID;
  std::string PeerDeviceID;
  std::vector<Candidate> Candidates;
};

// What the channel requires of the state actor.
class ControlEventSink {
 public:
  virtual ~ControlEventSink() = default;
  // Returns the active room to report back ("" when none).
  virtual Result<std::string> HandleControlEvent(const Context& ctx, const DeviceIdentity& identity,
                                                 const ControlEvent& event) = 0;
  virtual Error Resynchronize(const Context& ctx, const DeviceIdentity& identity) = 0;
  virtual Error RevokeIdentity(const Context& ctx, const DeviceIdentity& identity, std::string_view reason) = 0;
};

// Optional roles beside the sink (ControlSinks says which are present).
class ControlConnectionStateSink {
 public:
  virtual ~ControlConnectionStateSink() = default;
  // "RECONNECTING", "SYNC_REQUIRED" or "DISCONNECTED".
  virtual void ControlConnectionStateChanged(std::string_view profileID, std::string_view state) = 0;
};

class ControlRequestFailureSink {
 public:
  virtual ~ControlRequestFailureSink() = default;
  // "SESSION_ENDED", "SNAPSHOT_RETRY", "EVENT_RETRY" or "HEARTBEAT_RETRY",
  // with the delay about to be waited.
  virtual void ControlRequestFailed(std::string_view stage, const Error& err, Duration retryDelay) = 0;
};

// A subscription to a profile's local endpoint updates: a queue that a
// closed channel ends, and the function that cancels it (idempotent).
struct LocalEndpointSubscription {
  chan::Channel<LocalEndpointUpdate> Updates = chan::Channel<LocalEndpointUpdate>::Nil();
  std::function<void()> Cancel;
};

class ControlEndpointSink {
 public:
  virtual ~ControlEndpointSink() = default;
  virtual Error ApplyPeerEndpointUpdate(const Context& ctx, const DeviceIdentity& identity,
                                        const PeerEndpointUpdate& update) = 0;
  virtual LocalEndpointSubscription SubscribeLocalEndpointUpdates(std::string_view profileID) = 0;
};

// Where the channel reports, as plain references: the state actor plays them
// all and outlives the client's sessions (the supervisor that runs them is
// drained before it). events is required; each optional role left absent
// means its reports are dropped (no state shown, no endpoint exchange).
struct ControlSinks {
  ControlEventSink* events = nullptr;
  ControlConnectionStateSink* states = nullptr;
  ControlRequestFailureSink* failures = nullptr;
  ControlEndpointSink* endpoints = nullptr;
};

// One control session of a profile, run until it ends for good or its
// context is cancelled.
class ControlRunner {
 public:
  virtual ~ControlRunner() = default;
  virtual Error Run(const Context& ctx, std::string_view profileID) = 0;
};

// What the channel needs of the device identity manager.
class ControlIdentities {
 public:
  virtual ~ControlIdentities() = default;
  virtual DevicePrivateKey LoadAuthenticationPrivateKey(const Context& ctx, std::string_view profileID) = 0;
  virtual Error Revoke(const Context& ctx, std::string_view profileID) = 0;
};

// The manager itself in that role.
std::shared_ptr<ControlIdentities> ControlIdentitiesOf(std::shared_ptr<DeviceIdentityManager> manager);

// The data plane's normalisation of local candidates before they are
// published: validated, merged, ordered and capped at 32; an error fails
// the publication.
using ControlCandidateNormalizer =
    std::function<Result<std::vector<Candidate>>(const std::vector<Candidate>& candidates)>;

struct ControlClientOptions {
  // First reconnect delay; 0 or less means 500 ms.
  Duration initialBackoff = defaultControlInitialBackoff;
  Duration handshakeTimeout = std::chrono::seconds(5);
  // Trusted roots of the origin as PEM; empty: the system's.
  std::string rootCAPem;
  // The websocket URL in place of the one derived from the API origin; for
  // tests, whose websocket server listens apart from the HTTPS one.
  std::string controlURL;
  const Clock* clock = nullptr;  // required: NewControlClient refuses none
  // Where failed control requests are logged; the discarding logger (the
  // default) writes no record.
  log::Logger logger;
};

class ControlClient final : public ControlRunner {
 public:
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;
  ~ControlClient() override;

  // Returns only when ctx ends (with its cause) or on ErrIdentityAuthorization,
  // ErrIdentityRequiresRegistration or ErrControlIncompatible; every other
  // end of a session is followed by a reconnect after the back-off.
  Error Run(const Context& ctx, std::string_view profileID) override;

  // Test seam: when set, Run calls it in place of a real session.
  void setSessionOverride(std::function<Error(const Context&, std::string_view)> session);

  struct session;

 private:
  friend Result<std::shared_ptr<ControlClient>> NewControlClient(std::shared_ptr<DeviceAPIClient>,
                                                                 std::shared_ptr<ControlIdentities>, ControlSinks,
                                                                 ControlCandidateNormalizer,
                                                                 relayAdmissionNoticeDecoder, ControlClientOptions);
  ControlClient(std::shared_ptr<DeviceAPIClient> api, std::shared_ptr<ControlIdentities> identities,
                ControlSinks sinks, ControlCandidateNormalizer normalize,
                relayAdmissionNoticeDecoder decodeNotice, ControlClientOptions options);

  Error runSession(const Context& ctx, const std::string& profileID);
  // The revocation of the profile after the server revoked its device.
  Error revoke(const Context& ctx, const DeviceIdentity& identity, std::string_view reason);
  Error runHeartbeatsWithToken(const Context& ctx, const std::string& deviceID,
                               const std::function<Result<SessionTokenRef>(const Context&)>& tokenProvider);
  void reportState(std::string_view profileID, std::string_view state);
  void reportFailure(std::string_view stage, const Error& err, Duration delay);

  std::shared_ptr<DeviceAPIClient> api_;
  std::shared_ptr<ControlIdentities> identities_;
  ControlEventSink& sink_;
  const ControlSinks sinks_;
  ControlCandidateNormalizer normalize_;
  relayAdmissionNoticeDecoder decodeNotice_;
  ControlClientOptions options_;
  const Clock& clock_;
  std::function<Error(const Context&, std::string_view)> sessionOverride_;

  sync::Mutex heartbeatMutex_;
  std::string heartbeatDeviceID_ GUARDED_BY(heartbeatMutex_);
  std::optional<Time> heartbeatNextAt_ GUARDED_BY(heartbeatMutex_);  // none: due at once
};

// All five parts are required ("control client API, identities, sink,
// candidate normalizer, and admission decoder are required"); the sink is
// sinks.events.
Result<std::shared_ptr<ControlClient>> NewControlClient(std::shared_ptr<DeviceAPIClient> api,
                                                        std::shared_ptr<ControlIdentities> identities,
                                                        ControlSinks sinks,
                                                        ControlCandidateNormalizer normalize,
                                                        relayAdmissionNoticeDecoder decodeNotice,
                                                        ControlClientOptions options);

// Compares dotted decimal versions: -1, 0 or 1; a missing part counts as 0
// and any part that is not a non-negative decimal makes the result -1.
int compareDottedVersion(std::string_view current, std::string_view minimum);

}  // namespace qb::desktop::service
