/*
 * Keeps who is at the console and how the control connection stands, and passes work on to the
 * network actor, the control supervisor and the managers drained at stop. The shared state sits
 * behind one reader/writer lock. Methods copy the pointers they need under it and call the parts
 * after releasing it, so a part that calls back into the actor finds the lock free. A control
 * event or resynchronisation therefore takes the lock twice, before and after the network call,
 * and publishes its change last.
 */
#include "desktop/service/stateactor/state_actor.h"

#include "base/crypto/sha256.h"
#include "base/encoding/ascii.h"
#include "base/encoding/utf8.h"
#include "desktop/service/device/device_api_client.h"
#include "desktop/service/device/device_session.h"

namespace qb::desktop::service {
namespace {

// Two blank SIDs compare equal, so a caller must rule out a blank foreground user first, as
// CurrentNetworkState does.
bool sameSID(std::string_view a, std::string_view b) {
  return encoding::EqualFoldASCII(encoding::TrimSpace(a), encoding::TrimSpace(b));
}

// The states the control client may report.
bool reportableControlState(std::string_view state) {
  // Connected, active, revoked and failed states are set by the actor from its own results; a
  // report naming one of them is ignored.
  return state == ControlStateDisconnected || state == ControlStateReconnecting ||
         state == ControlStateSyncRequired;
}

// What the desktop application may hope for after a failed resynchronisation
// or event: another attempt when the device API's retry rule grants one.
bool retryableControlFailure(const Error& err) {
  return deviceRetryDelay(err, kDeviceRateLimitFloor).retryable;
}

// A control connection without a room is merely connected; a room makes it active.
std::string_view connectedState(const std::string& roomID) {
  return roomID.empty() ? ControlStateConnected : ControlStateActive;
}

}  // namespace

// Writers wait for as long as this object lives. The thread holding it must not call a method that
// takes the lock for writing, such as SetForegroundSID, or it waits for itself.
StateActorReadLock::StateActorReadLock(const StateActor& actor) : actor_(actor) { actor.mutex_.LockShared(); }
StateActorReadLock::~StateActorReadLock() { actor_.mutex_.UnlockShared(); }
// The lock is this object's for its whole life, which the analysis does not
// follow from one member function to the next.
const std::string& StateActorReadLock::ForegroundSID() const {
  actor_.mutex_.AssertReaderHeld();
  // The reference points into the actor, so copy the string if it is needed after the lock object
  // is gone.
  return actor_.foregroundSID_;
}
const std::string& StateActorReadLock::ControlProfileID() const {
  actor_.mutex_.AssertReaderHeld();
  return actor_.controlProfileID_;
}
RoomEventPublisher* StateActorReadLock::EventPublisher() const { return actor_.events_; }

StateActor::StateActor(const Clock& clock, const StateActorOptions& options)
    : clock_(clock),
      events_(options.events),
      network_(options.network),
      manualGate_(std::make_shared<manualMeasurementGate>(clock)),
      restorer_(options.restorer),
      logger_(options.logger) {
  // One gate for the network state shown and the admission of measurements.
  if (network_) network_->adoptMeasurementGate(manualGate_);
}

// Without options there is no network side or other part: Start and Drain succeed at once, the
// foreground user sees an idle service, and MeasurePeers fails with ErrMeasurementUnavailable.
std::shared_ptr<StateActor> NewStateActor(const Clock& clock) {
  return std::make_shared<StateActor>(clock, StateActorOptions{});
}

Result<std::shared_ptr<StateActor>> NewStateActor(const Clock& clock, StateActorOptions options) {
  auto actor = std::make_shared<StateActor>(clock, options);
  // The parts are made in turn over the actor, which keeps them once all
  // are made; a part that fails takes the ones before it with it.
  auto make = [&actor]<typename Part>(const std::function<Result<std::shared_ptr<Part>>(StateActor&)>& factory,
                                      std::string_view name) -> Result<std::shared_ptr<Part>> {
    // A factory that is not set leaves its part out, which is allowed. A factory that runs but
    // returns null is an error, for example "control supervisor is required".
    if (!factory) return std::shared_ptr<Part>();
    std::shared_ptr<Part> part = QB_TRY(factory(*actor));
    if (!part) return Fail(Error::New(std::string(name) + " is required"));
    return part;
  };
  std::shared_ptr<ControlSupervisor> control = QB_TRY(make(options.newControl, "control supervisor"));
  std::shared_ptr<RoomSwitchDrain> rooms = QB_TRY(make(options.newRoomSwitches, "room switch manager"));
  std::shared_ptr<DiagnosticDrain> diagnostics = QB_TRY(make(options.newDiagnostics, "diagnostic manager"));
  {
    // The parts already hold a reference to the actor and may be using it, so the pointers are
    // stored together under the write lock. Until then the factories see an actor without these
    // three parts.
    sync::WriterLock lock(actor->mutex_);
    actor->control_ = std::move(control);
    actor->roomSwitches_ = std::move(rooms);
    actor->diagnostics_ = std::move(diagnostics);
  }
  return actor;
}

std::string StateActor::ForegroundSID() const {
  sync::ReaderLock lock(mutex_);
  return foregroundSID_;
}

std::string StateActor::ControlState() const {
  sync::ReaderLock lock(mutex_);
  return controlState_;
}

chan::Channel<Error> StateActor::Errors() {
  std::shared_ptr<SnapshotNetworkRole> network;
  {
    sync::ReaderLock lock(mutex_);
    network = network_;
  }
  return network ? network->Errors() : chan::Channel<Error>::Nil();
}

Error StateActor::Start(const Context& ctx) {
  std::shared_ptr<SnapshotNetworkRole> network;
  {
    sync::ReaderLock lock(mutex_);
    network = network_;
  }
  return network ? network->Start(ctx) : Error();
}

// The network is told of a new user before the SID is stored. Until that succeeds, other methods
// go on treating the previous user as the foreground one.
Error StateActor::SetForegroundSID(const Context& ctx, const std::string& sid) {
  std::shared_ptr<SnapshotNetworkRole> network;
  std::shared_ptr<ControlSupervisor> control;
  bool changed = false;
  {
    sync::ReaderLock lock(mutex_);
    network = network_;
    control = control_;
    // A SID that differs in letter case alone is the same user and does not disturb the network.
    changed = !encoding::EqualFoldASCII(sid, foregroundSID_);
  }
  if (changed && network) {
    Result<std::string> disconnected = network->ForegroundSIDChanged(ctx, sid);
    // foregroundSID_ still holds the old user here, so the next call with this SID counts as a
    // change again and repeats the request.
    if (!disconnected) return disconnected.error();
    // The previous user's network went down with its owner; its control
    // connection must not stay up for a user who is no longer at the console.
    if (!disconnected->empty() && control) {
      if (Error err = control->Deactivate(*disconnected)) {
        return Wrap(err, "deactivate previous foreground control connection: %w");
      }
    }
  }
  {
    sync::WriterLock lock(mutex_);
    foregroundSID_ = sid;
  }
  // Also runs when the user did not change, which is what retries an earlier failed restore. Its
  // failures are logged and do not fail this call.
  restoreForegroundControl(ctx, sid);
  return {};
}

void StateActor::restoreForegroundControl(const Context& ctx, const std::string& sid) {
  // A blank SID means nobody is at the console, so there is no connection to bring back.
  if (encoding::TrimSpace(sid).empty()) return;
  std::shared_ptr<ControlSupervisor> control;
  std::shared_ptr<ForegroundControlRestorer> restorer;
  log::Logger logger;
  {
    sync::ReaderLock lock(mutex_);
    control = control_;
    restorer = restorer_;
    logger = logger_;
  }
  if (!control || !restorer) return;
  Result<std::string> profileID = restorer->RestorableProfileID(ctx, sid);
  if (!profileID) {
    logger.Warn("restore foreground control connection failed; retry on next foreground refresh",
                {{"code", "FOREGROUND_CONTROL_RESTORE_FAILED"}, {"error", profileID.error()}});
    return;
  }
  // An empty profile ID means this user has nothing to restore, which is not a failure.
  if (profileID->empty()) return;
  if (Error err = control->Activate(*profileID)) {
    logger.Warn("activate restored foreground control connection failed",
                {{"code", "FOREGROUND_CONTROL_ACTIVATE_FAILED"}, {"error", err}});
    return;
  }
  logger.Info("foreground control connection restored for previous device identity",
              {{"code", "FOREGROUND_CONTROL_RESTORED"}});
}

Error StateActor::Drain(const Context& ctx) {
  std::shared_ptr<RoomSwitchDrain> rooms;
  std::shared_ptr<DiagnosticDrain> diagnostics;
  std::shared_ptr<SnapshotNetworkRole> network;
  std::shared_ptr<ControlSupervisor> control;
  {
    // The state is cleared before anything is stopped, so while the parts drain
    // CurrentNetworkState already answers that there is no foreground user.
    sync::WriterLock lock(mutex_);
    foregroundSID_.clear();
    controlProfileID_.clear();
    controlState_ = ControlStateDisconnected;
    rooms = roomSwitches_;
    diagnostics = diagnostics_;
    network = network_;
    control = control_;
  }
  // The managers stop before the network, which the diagnostics manager works on, and the control
  // connection goes last. A failing part does not keep the later ones from draining; the errors
  // are joined at the end.
  Error roomsErr = rooms ? rooms->Drain(ctx) : Error();
  Error diagnosticsErr = diagnostics ? diagnostics->Drain(ctx) : Error();
  Error networkErr = network ? network->Drain(ctx) : Error();
  Error controlErr = control ? control->Drain(ctx) : Error();
  return Join(roomsErr, diagnosticsErr, networkErr, controlErr);
}

void StateActor::ControlConnectionStateChanged(std::string_view rawProfileID, std::string_view state) {
  const std::string profileID(encoding::TrimSpace(rawProfileID));
  if (profileID.empty() || !reportableControlState(state)) return;
  std::shared_ptr<SnapshotNetworkRole> network;
  {
    sync::ReaderLock lock(mutex_);
    network = network_;
  }
  // Any state accepted above means the control connection is not usable, so the relay side goes
  // offline first, even if the report then turns out to be a repeat or follows a revocation.
  if (network) network->setRelayControlOnline(profileID, false);

  RoomEventPublisher* publisher = nullptr;
  std::string roomID;
  {
    sync::WriterLock lock(mutex_);
    // A revoked device stays revoked when its dropped connection is reported
    // afterwards.
    if (state == ControlStateDisconnected && controlState_ == ControlStateRevoked &&
        controlProfileID_ == profileID) {
      return;
    }
    // A repeated report for the same profile is neither stored nor published again.
    if (controlProfileID_ == profileID && controlState_ == state) return;
    controlProfileID_ = profileID;
    controlState_ = std::string(state);
    // The last known room is kept when the connection drops. If one was active, the published
    // event says "UPDATED" and not "DISCONNECTED".
    roomID = lastControlActiveRoomID_;
    publisher = events_;
  }
  // The time sets apart two changes to the same state: disconnected, reconnecting, then
  // disconnected again yields two correlation IDs for the two disconnections.
  const std::string seed = "control-transport:" + std::string(state) + ":" +
                           std::to_string(nowUnixNanoseconds());
  publishStateChange(publisher, ipc::EventServiceStateChanged, profileID, roomID, seed);
}

// The caller holds mutex_ for writing. A failure that may be retried leaves the state at sync
// required, any other at sync failed.
void StateActor::storeFailureLocked(const Error& err) {
  controlState_ = retryableControlFailure(err) ? ControlStateSyncRequired : ControlStateSyncFailed;
}

Error StateActor::Resynchronize(const Context& ctx, const DeviceIdentity& identity) {
  std::shared_ptr<SnapshotNetworkRole> network;
  {
    sync::WriterLock lock(mutex_);
    network = network_;
    // With no network side there is nothing to synchronise, so the call succeeds but the state
    // stays at sync required.
    if (!network) {
      controlProfileID_ = identity.ProfileID;
      controlState_ = ControlStateSyncRequired;
      return {};
    }
  }
  Result<std::string> roomID = network->Resynchronize(ctx, identity);
  // The relay side counts as online only after a successful resynchronisation; a failure switches
  // it off for this profile.
  network->setRelayControlOnline(identity.ProfileID, roomID.has_value());

  RoomEventPublisher* publisher = nullptr;
  {
    sync::WriterLock lock(mutex_);
    controlProfileID_ = identity.ProfileID;
    if (!roomID) {
      storeFailureLocked(roomID.error());
      return roomID.error();
    }
    controlState_ = connectedState(*roomID);
    // A resynchronisation starts event handling afresh: if event "e7" was the last one handled
    // before it, a later delivery of "e7" is handled again and not skipped.
    lastControlEventID_.clear();
    lastControlActiveRoomID_ = *roomID;
    publisher = events_;
  }
  // Having a room is announced as a change of the active profile, having none as a change of the
  // service state.
  const ipc::EventType type = roomID->empty() ? ipc::EventServiceStateChanged : ipc::EventActiveProfileChanged;
  publishStateChange(publisher, type, identity.ProfileID, *roomID,
                     "control-resynchronize:" + std::to_string(nowUnixNanoseconds()));
  return {};
}

Result<std::string> StateActor::HandleControlEvent(const Context& ctx, const DeviceIdentity& identity,
                                                   const ControlEvent& event) {
  std::shared_ptr<SnapshotNetworkRole> network;
  {
    // The redelivery check and the new state share one write lock. An event without an identifier
    // is not taken for a redelivery, so it goes to the network each time.
    sync::WriterLock lock(mutex_);
    // A redelivery of the event last handled changes nothing.
    if (!event.EventID.empty() && event.EventID == lastControlEventID_) return lastControlActiveRoomID_;
    controlProfileID_ = identity.ProfileID;
    // Shown while the network works on the event; the outcome replaces it below.
    controlState_ = ControlStateSyncRequired;
    network = network_;
    if (!network) {
      // Without a network side the event counts as handled, so its redelivery returns the empty
      // room from here.
      lastControlEventID_ = event.EventID;
      lastControlActiveRoomID_.clear();
      return std::string();
    }
  }
  controlNetworkResult result = network->handleControlEvent(ctx, identity, event);

  RoomEventPublisher* publisher = nullptr;
  {
    sync::WriterLock lock(mutex_);
    // On failure the room in the result is not taken over; lastControlActiveRoomID_ keeps the room
    // of the last success.
    if (result.err) {
      // The event identifier is not kept, so a redelivery is handled again.
      storeFailureLocked(result.err);
      return Fail(result.err);
    }
    controlState_ = connectedState(result.activeRoomID);
    lastControlEventID_ = event.EventID;
    lastControlActiveRoomID_ = result.activeRoomID;
    publisher = events_;
  }
  // An event that changed nothing still updates the stored state and identifier, but the desktop
  // application is not told.
  if (result.change != controlNetworkUnchanged) {
    const ipc::EventType type = result.change == controlNetworkProfileChanged ? ipc::EventActiveProfileChanged
                                                                              : ipc::EventServiceStateChanged;
    // The event identifier is the seed here, so the same event with the same profile, room and
    // type of outcome gives the same correlation ID.
    publishStateChange(publisher, type, identity.ProfileID, result.activeRoomID, event.EventID);
  }
  return result.activeRoomID;
}

Error StateActor::RevokeIdentity(const Context& ctx, const DeviceIdentity& identity, std::string_view) {
  std::shared_ptr<SnapshotNetworkRole> network;
  {
    sync::WriterLock lock(mutex_);
    controlProfileID_ = identity.ProfileID;
    // Set before the network is torn down, so a disconnection reported meanwhile meets the guard
    // in ControlConnectionStateChanged. It stays in place even if the network call fails.
    controlState_ = ControlStateRevoked;
    network = network_;
  }
  return network ? network->RevokeIdentity(ctx, identity) : Error();
}

// Asks the network for the same work as RevokeIdentity but leaves the control profile and state
// alone, so the device is not shown as revoked.
Error StateActor::ReleaseIdentityNetwork(const Context& ctx, const DeviceIdentity& identity) {
  std::shared_ptr<SnapshotNetworkRole> network;
  {
    sync::ReaderLock lock(mutex_);
    network = network_;
  }
  return network ? network->RevokeIdentity(ctx, identity) : Error();
}

// Logs the failure and changes no state.
void StateActor::ControlRequestFailed(std::string_view stage, const Error& err, Duration retryDelay) {
  log::Logger logger;
  {
    sync::ReaderLock lock(mutex_);
    logger = logger_;
  }
  // The cast drops fractions: 1.9996 s is logged as 1999, and a delay under one millisecond as 0.
  const auto retryMilliseconds =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(retryDelay).count());
  std::vector<log::Attr> attrs{{"code", "CONTROL_REQUEST_FAILED"}, {"stage", stage}, {"retry_ms", retryMilliseconds}};
  // A failure without a device API response, such as one that got no answer, is logged with the
  // first three attributes alone.
  if (const auto* response = As<deviceAPIResponseError>(err)) {
    attrs.emplace_back("http_status", response->statusCode);
    attrs.emplace_back("api_code", response->code);
    attrs.emplace_back("correlation_id", response->correlationID);
  }
  logger.LogAttrs(log::Level::Warn, "控制请求失败，按当前会话状态恢复", attrs);
}

Error StateActor::ApplyPeerEndpointUpdate(const Context& ctx, const DeviceIdentity& identity,
                                          const PeerEndpointUpdate& update) {
  std::shared_ptr<SnapshotNetworkRole> network;
  {
    sync::ReaderLock lock(mutex_);
    network = network_;
  }
  // Comes before the checks, so without a network side even a malformed update is accepted and
  // dropped.
  if (!network) return {};
  if (ctx.Err()) return Cause(ctx);
  // An update with no candidates passes, and so does one holding exactly the maximum; one more is
  // refused.
  if (identity.ProfileID.empty() || update.RoomID.empty() || update.PeerDeviceID.empty() ||
      update.Candidates.size() > maximumPeerEndpointCandidates) {
    return ErrPeerEndpointUpdateInvalid;
  }
  return network->applyPeerEndpointUpdate(ctx, identity.ProfileID, update);
}

LocalEndpointSubscription StateActor::SubscribeLocalEndpointUpdates(std::string_view profileID) {
  std::shared_ptr<SnapshotNetworkRole> network;
  {
    sync::ReaderLock lock(mutex_);
    network = network_;
  }
  if (network) return network->SubscribeLocalEndpointUpdates(profileID);
  // No network side: no local endpoint will ever come.
  chan::Channel<LocalEndpointUpdate> closed(0);
  // A receiver sees the end of the updates at once instead of waiting, and Cancel can still be
  // called with nothing to release.
  closed.Close();
  return LocalEndpointSubscription{.Updates = closed, .Cancel = [] {}};
}

Result<ipc::NetworkStateResponse> StateActor::CurrentNetworkState(const Context& ctx,
                                                                  const std::string& callerSID) {
  std::string foregroundSID;
  std::string controlState;
  std::shared_ptr<SnapshotNetworkRole> network;
  {
    // The user and the control state are copied under one lock, so the answer does not mix two
    // moments.
    sync::ReaderLock lock(mutex_);
    foregroundSID = foregroundSID_;
    controlState = controlState_;
    network = network_;
  }
  // Anyone but the foreground user learns only the control state. The blank check comes first
  // because a blank caller would otherwise match a blank foreground user.
  if (encoding::TrimSpace(foregroundSID).empty() || !sameSID(foregroundSID, callerSID)) {
    return ipc::NetworkStateResponse{.ServiceState = std::string(ServiceStateNoForegroundUser),
                                     .ControlState = controlState};
  }
  if (!network) {
    return ipc::NetworkStateResponse{.ServiceState = std::string(ServiceStateIdle), .ControlState = controlState};
  }
  ipc::NetworkStateResponse response = QB_TRY(network->CurrentNetworkState(ctx));
  response.ControlState = controlState;
  // The gate is keyed by caller and profile, so it is filled in only while a profile and a room
  // are active. The snapshot also clears a job that has finished.
  if (!response.ActiveProfileID.empty() && !response.ActiveRoomID.empty()) {
    response.ManualMeasurementGate = manualGate_->snapshot(callerSID, response.ActiveProfileID);
  }
  return response;
}

Result<std::string> StateActor::MeasurePeers(const Context& ctx, const std::string& callerSID,
                                             const ipc::MeasurePeersRequest& request, encoding::ByteView correlationID) {
  std::shared_ptr<SnapshotNetworkRole> network;
  {
    sync::ReaderLock lock(mutex_);
    network = network_;
  }
  if (!network) return Fail(ErrMeasurementUnavailable);
  // The gate is not asked here: the network actor admits the request through the gate it adopted.
  // The correlation ID is copied, so the request does not depend on the caller's buffer.
  return network->MeasurePeers(ctx, peerMeasurementRequest{
                                        .callerSID = callerSID,
                                        .correlationID = encoding::Bytes(correlationID.begin(), correlationID.end()),
                                        .profileID = request.ProfileID,
                                        .roomID = request.RoomID,
                                        .peerIDs = request.PeerIDs,
                                        .deadlineUnixMilliseconds = request.DeadlineUnixMilliseconds,
                                    });
}

// The zero bytes mark where one part ends, so profile "ab" with room "c" hashes differently from
// "a" with "bc". Equal inputs give equal identifiers.
encoding::Bytes stateChangeCorrelationID(std::string_view profileID, std::string_view roomID, std::string_view seed) {
  crypto::Sha256 hash;
  const std::uint8_t zero[1] = {0};
  hash.Update(profileID);
  hash.Update(encoding::ByteView(zero));
  hash.Update(roomID);
  hash.Update(encoding::ByteView(zero));
  hash.Update(seed);
  const crypto::Sha256Digest digest = hash.Final();
  encoding::Bytes id(digest.begin(), digest.begin() + 16);
  // Gives the first 16 hash bytes the form of a version 4 UUID: 0xff becomes 0x4f in byte 6 and
  // 0xbf in byte 8.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

void StateActor::publishStateChange(RoomEventPublisher* publisher, ipc::EventType type,
                                    const std::string& profileID, const std::string& roomID,
                                    std::string_view seed) const {
  // The callers have released mutex_ by now and pass the publisher they copied, which may be null.
  if (!publisher) return;
  // The state text follows the room, not the control connection: a successful resynchronisation
  // without a room is published as "DISCONNECTED".
  ipc::StateChangeEvent change{
      .Type = type,
      .ResourceID = profileID,
      .State = roomID.empty() ? "DISCONNECTED" : "UPDATED",
  };
  publisher->PublishRoomEvent(ipc::QueuedEvent{
      .Type = type,
      .ResourceID = profileID,
      .CorrelationID = stateChangeCorrelationID(profileID, roomID, seed),
      .Sequence = 0,
      .Payload = ipc::MarshalStateChangeEvent(change),
  });
}

std::int64_t StateActor::nowUnixNanoseconds() const {
  // Reads the injected clock, so under a test clock that stands still equal changes get equal
  // seeds and correlation IDs.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
}

}  // namespace qb::desktop::service
