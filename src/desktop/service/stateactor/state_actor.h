// The state actor: the service's hub between the foreground user, the device
// control channel and the network side. It is the lifecycle's network role
// (it remembers the foreground user and hands changes to the network actor,
// withdrawing the previous user's control connection and restoring the new
// user's), the control channel's event sink (it keeps the control connection
// state the desktop application sees and publishes state-change events), and
// it answers the IPC handler's questions about the network state.
//
//   auto actor = QB_TRY(NewStateActor(clock, {.network = network, .restorer = identities,
//                                             .events = publisher, .logger = serviceLogger,
//                                             .newControl = [&](StateActor& sink) { ... }}));
//
// The control supervisor, the room switches and the diagnostics report to
// the actor and read it, and the actor drains them: NewStateActor makes them
// over the actor it has just built, so that it is complete when it returns.
//
// It owns no thread: every operation runs on its caller's thread under one
// reader-writer lock, and calls other components only with the lock
// released, so they may call back into it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "desktop/ipc/event_queue.h"
#include "desktop/ipc/messages_network_state.h"
#include "desktop/ipc/messages_room.h"
#include "desktop/service/controlchannel/control_channel.h"
#include "desktop/service/controlchannel/control_supervisor.h"
#include "desktop/service/device/device_identity_manager.h"
#include "desktop/service/ipcendpoint/local_socket_ipc.h"
#include "desktop/service/lifecycle/lifecycle.h"
#include "desktop/service/stateactor/measurement_gate.h"
#include "desktop/service/stateactor/network_roles.h"

namespace qb::desktop::service {

// Control connection states the desktop application is shown.
inline constexpr std::string_view ControlStateDisconnected = "DISCONNECTED";
inline constexpr std::string_view ControlStateReconnecting = "RECONNECTING";
inline constexpr std::string_view ControlStateSyncRequired = "SYNC_REQUIRED";
inline constexpr std::string_view ControlStateSyncFailed = "SYNC_FAILED";
inline constexpr std::string_view ControlStateActive = "ACTIVE";
inline constexpr std::string_view ControlStateConnected = "CONNECTED";
inline constexpr std::string_view ControlStateRevoked = "REVOKED";

inline constexpr std::string_view ServiceStateNoForegroundUser = "NO_FOREGROUND_USER";
inline constexpr std::string_view ServiceStateIdle = "IDLE";

inline constexpr std::size_t maximumPeerEndpointCandidates = 32;
inline const Error ErrPeerEndpointUpdateInvalid = Error::New("peer endpoint update is invalid");

class StateActor;

// What the actor works with; each is optional, and the actor does without
// one that is absent (a test's quiet actor has none).
struct StateActorOptions {
  // The network side; the actor shares its measurement gate with it.
  std::shared_ptr<SnapshotNetworkRole> network;
  // Finds the device identity whose control connection a new foreground
  // user gets back.
  std::shared_ptr<ForegroundControlRestorer> restorer;
  // The publisher of state-change events; none drops them. Not owned: it
  // outlives the actor's work (the service's owner drains the actor first).
  RoomEventPublisher* events = nullptr;
  // The discarding logger (the default) writes no record.
  log::Logger logger;
  // The parts made over the actor (their sink and their source of state),
  // called once each by NewStateActor; a failure, or a part it does not
  // make, refuses the actor.
  std::function<Result<std::shared_ptr<ControlSupervisor>>(StateActor&)> newControl;
  std::function<Result<std::shared_ptr<RoomSwitchDrain>>(StateActor&)> newRoomSwitches;
  std::function<Result<std::shared_ptr<DiagnosticDrain>>(StateActor&)> newDiagnostics;
};

class StateActor final : public NetworkState,
                         public ControlEventSink,
                         public ControlConnectionStateSink,
                         public ControlRequestFailureSink,
                         public ControlEndpointSink {
 public:
  // Control state "DISCONNECTED" and a new manual measurement gate whose
  // start is now, handed to the network side. The clock must outlive the
  // actor. The parts made over the actor are NewStateActor's to add.
  explicit StateActor(const Clock& clock, const StateActorOptions& options = {});
  StateActor(const StateActor&) = delete;
  StateActor& operator=(const StateActor&) = delete;

  std::string ForegroundSID() const EXCLUDES(mutex_);
  std::string ControlState() const EXCLUDES(mutex_);
  // The one gate of the service, shared with the network actor.
  const std::shared_ptr<manualMeasurementGate>& ManualMeasurementGate() const { return manualGate_; }

  // NetworkState (the lifecycle).
  Error Start(const Context& ctx) override EXCLUDES(mutex_);
  // A failure of the network actor or of the deactivation keeps the stored
  // SID; a failed restore of the new user's control connection is only
  // logged, the next foreground refresh tries again.
  Error SetForegroundSID(const Context& ctx, const std::string& sid) override EXCLUDES(mutex_);
  // Clears the foreground user and shows "DISCONNECTED", then drains the
  // room switches, the diagnostics, the network actor and the control
  // supervisor in that order; their errors joined.
  Error Drain(const Context& ctx) override EXCLUDES(mutex_);
  // The network actor's error channel; nil without one.
  chan::Channel<Error> Errors() override EXCLUDES(mutex_);

  // The control channel's sink.
  Result<std::string> HandleControlEvent(const Context& ctx, const DeviceIdentity& identity,
                                         const ControlEvent& event) override EXCLUDES(mutex_);
  Error Resynchronize(const Context& ctx, const DeviceIdentity& identity) override EXCLUDES(mutex_);
  Error RevokeIdentity(const Context& ctx, const DeviceIdentity& identity, std::string_view reason) override
      EXCLUDES(mutex_);
  // Before a device identity is deleted: its network is taken down as a
  // revocation takes it (routes removed, selection cleared), so that no
  // installed route outlives its ownership row. The control state is left
  // alone. Success without a network actor.
  Error ReleaseIdentityNetwork(const Context& ctx, const DeviceIdentity& identity) EXCLUDES(mutex_);
  void ControlConnectionStateChanged(std::string_view profileID, std::string_view state) override EXCLUDES(mutex_);
  void ControlRequestFailed(std::string_view stage, const Error& err, Duration retryDelay) override EXCLUDES(mutex_);
  Error ApplyPeerEndpointUpdate(const Context& ctx, const DeviceIdentity& identity,
                                const PeerEndpointUpdate& update) override EXCLUDES(mutex_);
  LocalEndpointSubscription SubscribeLocalEndpointUpdates(std::string_view profileID) override EXCLUDES(mutex_);

  // The IPC handler's questions. Any caller but the foreground user learns
  // only "NO_FOREGROUND_USER" and the control state.
  Result<ipc::NetworkStateResponse> CurrentNetworkState(const Context& ctx, const std::string& callerSID)
      EXCLUDES(mutex_);
  // ErrMeasurementUnavailable without a network actor.
  Result<std::string> MeasurePeers(const Context& ctx, const std::string& callerSID,
                                   const ipc::MeasurePeersRequest& request, encoding::ByteView correlationID)
      EXCLUDES(mutex_);

 private:
  friend class StateActorReadLock;

  void restoreForegroundControl(const Context& ctx, const std::string& sid) EXCLUDES(mutex_);
  // Stores the control state after a failed resynchronisation or event.
  void storeFailureLocked(const Error& err) REQUIRES(mutex_);
  void publishStateChange(RoomEventPublisher* publisher, ipc::EventType type,
                          const std::string& profileID, const std::string& roomID,
                          std::string_view seed) const;
  std::int64_t nowUnixNanoseconds() const;

  const Clock& clock_;
  mutable sync::SharedMutex mutex_;
  std::string foregroundSID_ GUARDED_BY(mutex_);
  std::string controlState_ GUARDED_BY(mutex_){ControlStateDisconnected};
  std::string controlProfileID_ GUARDED_BY(mutex_);
  std::shared_ptr<ControlSupervisor> control_ GUARDED_BY(mutex_);
  std::string lastControlEventID_ GUARDED_BY(mutex_);
  std::string lastControlActiveRoomID_ GUARDED_BY(mutex_);
  RoomEventPublisher* const events_;
  const std::shared_ptr<SnapshotNetworkRole> network_;
  const std::shared_ptr<manualMeasurementGate> manualGate_;
  std::shared_ptr<RoomSwitchDrain> roomSwitches_ GUARDED_BY(mutex_);
  std::shared_ptr<DiagnosticDrain> diagnostics_ GUARDED_BY(mutex_);
  const std::shared_ptr<ForegroundControlRestorer> restorer_;
  const log::Logger logger_;

  friend Result<std::shared_ptr<StateActor>> NewStateActor(const Clock&, StateActorOptions);
};

// The foreground SID and the control profile read under the actor's shared
// lock, held for as long as this lives (a signing operation that must not see
// the foreground user change midway). No update of the actor may be
// attempted by the thread that holds one (the actor's entry points exclude
// its lock, so the compiler refuses the call).
//
//   StateActorReadLock lock(actor);
//   if (lock.ForegroundSID() == sid) sign(lock.ControlProfileID());
class SCOPED_CAPABILITY StateActorReadLock {
 public:
  explicit StateActorReadLock(const StateActor& actor) ACQUIRE_SHARED(actor.mutex_);
  ~StateActorReadLock() RELEASE();
  StateActorReadLock(const StateActorReadLock&) = delete;
  StateActorReadLock& operator=(const StateActorReadLock&) = delete;

  const std::string& ForegroundSID() const;
  const std::string& ControlProfileID() const;
  // The room event publisher; null without one.
  RoomEventPublisher* EventPublisher() const;

 private:
  const StateActor& actor_;
};

// The actor with what options name, the parts made over it included.
Result<std::shared_ptr<StateActor>> NewStateActor(const Clock& clock, StateActorOptions options);
// A quiet actor: no network, control, room switches, diagnostics, restorer
// or publisher.
std::shared_ptr<StateActor> NewStateActor(const Clock& clock);

// The first 16 bytes of SHA-256(profile, 0, room, 0, seed) laid out as a
// version-4 UUID: equal inputs give equal identifiers, so a repeated event
// carries the same one.
encoding::Bytes stateChangeCorrelationID(std::string_view profileID, std::string_view roomID, std::string_view seed);

}  // namespace qb::desktop::service
