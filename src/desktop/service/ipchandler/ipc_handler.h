// The service's answer to every desktop IPC request: the session hands each
// admitted request here with the caller's SID; the handler decodes the
// payload, calls the component that owns the operation (state actor, device
// identity manager, control runtime, room switch manager, diagnostics
// manager), encodes the answer and turns every component failure into the
// protocol's one error shape (error_mapping.h). An operation whose component
// is not attached answers the retryable "OPERATION_NOT_READY": the desktop
// application then knows the service runs and will serve it later.
//
//   auto handler = QB_TRY(NewIPCHandlerWithDiagnostics(state, identities, controls, rooms, diagnostics));
//   handler->SetLogger(serviceLogger);
//   auto endpoint = QB_TRY(NewLocalSocketIPC(handler, serviceLogger));
//
// The handler itself checks neither the caller nor a profile: it passes the
// caller's SID on and the components decide. Transfer endpoint signing is
// the exception: it signs with the active profile's device key itself, so it
// checks that the caller is the foreground user and owns that profile.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/random.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "desktop/ipc/envelope.h"
#include "desktop/ipc/session.h"
#include "desktop/service/controlchannel/control_supervisor.h"
#include "desktop/service/ipchandler/component_roles.h"
#include "desktop/service/ipchandler/error_mapping.h"
#include "desktop/service/stateactor/state_actor.h"

namespace qb::desktop::service {

// The service's version, as Hello answers it: the project's version in the
// top-level CMakeLists.txt, which the package and --version carry too.
extern const std::string_view ServiceVersion;

// The components behind the operations; all but the state actor may be
// absent.
struct IPCHandlerComponents {
  std::shared_ptr<StateActor> state;
  std::shared_ptr<IPCIdentities> identities;
  std::shared_ptr<ControlRuntime> controls;
  std::shared_ptr<IPCRoomSwitches> rooms;
  std::shared_ptr<IPCDiagnostics> diagnostics;
};

// Keeps no state beyond its collaborators; Handle runs on up to 16 request
// threads of a session at once.
class IPCHandler final : public ipc::Handler, public ipc::InitialEventSource {
 public:
  // Nothing attached: Hello and the health check, every other operation not
  // ready. random makes the Hello session identifiers; it and the clock must
  // outlive the handler.
  explicit IPCHandler(const Clock& clock, crypto::RandomSource& random = crypto::SystemRandom())
      : random_(random), clock_(clock) {}
  IPCHandler(IPCHandlerComponents components, const Clock& clock,
             crypto::RandomSource& random = crypto::SystemRandom())
      : components_(std::move(components)), random_(random), clock_(clock) {}

  ipc::Envelope Handle(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request) override;

  // The events queued for a new session right after its Hello reply: the
  // caller's pending takeover notices, then its diagnostic job events.
  Result<std::vector<ipc::QueuedEvent>> InitialEvents(const Context& ctx, const std::string& callerSID,
                                                      encoding::ByteView correlationID) override;

  ipc::InitialEventSource* InitialEventRole() override { return this; }

  // An absent logger (the default Logger) discards. Call before serving.
  void SetLogger(log::Logger logger) { logger_ = std::move(logger); }

  // Attaches the local game host's requests; until then they answer
  // "OPERATION_NOT_READY" (after their request was decoded). Call once,
  // before serving.
  Error SetLocalGameHost(std::shared_ptr<IPCLocalGameHost> gameHost);
  // Attach the local game host's impact preflight and drain (operations 20
  // and 21), and its foreign binding summary and self-unbind (37 and 38);
  // until then they answer "OPERATION_NOT_READY". Each once, before serving.
  Error SetGameHostLifecycle(std::shared_ptr<IPCGameHostLifecycle> lifecycle);
  Error SetGameHostForeignBinding(std::shared_ptr<IPCGameHostForeignBinding> foreign);
  // Attaches the Workshop handoff (operations 40 to 45), which Hello then
  // offers as "MOD_WORKSHOP_ACQUISITION_V1"; until then, and while it is not
  // ready, a request that decodes answers "OPERATION_NOT_READY". Once,
  // before serving.
  Error SetWorkshopHandoff(std::shared_ptr<IPCWorkshopHandoff> handoff);

 private:
  ipc::Envelope hello();
  ipc::Envelope ensureDeviceIdentity(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope listDeviceProfiles(const Context& ctx, const std::string& callerSID);
  ipc::Envelope removeDeviceIdentity(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope networkState(const Context& ctx, const std::string& callerSID);
  ipc::Envelope switchRoom(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope handleMeasurePeers(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope runDiagnostics(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope cancelJob(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope repair(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope buildDiagnosticPart(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope setSupportMode(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope getSupportMode(const ipc::Envelope& request);
  ipc::Envelope handleSignTransferEndpoint(const Context& ctx, const std::string& callerSID,
                                           const ipc::Envelope& request);

  ipc::Envelope localGameHost(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope handleWorkshopHandoff(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);

  void logRoomSwitchAdmission(log::Level level, std::string_view operation, const std::string& correlation,
                              std::string_view stage, std::string_view errorCode, std::string_view jobID,
                              Time start, const Error& err) const;
  void logMeasurementAdmission(log::Level level, const std::string& correlation, std::string_view stage,
                               std::size_t requestedPeerCount, std::string_view errorCode, std::string_view jobID,
                               Time start, const Error& err) const;
  std::int64_t millisecondsSince(Time start) const;

  const IPCHandlerComponents components_;
  crypto::RandomSource& random_;
  const Clock& clock_;
  log::Logger logger_;
  // Set once by SetLocalGameHost before serving.
  std::shared_ptr<IPCLocalGameHost> gameHost_;
  std::shared_ptr<IPCGameHostLifecycle> gameHostLifecycle_;
  std::shared_ptr<IPCGameHostForeignBinding> gameHostForeign_;
  std::shared_ptr<IPCWorkshopHandoff> workshopHandoff_;
};

// The handler with nothing attached, for a service that does not yet build
// the components behind the operations. The clock must outlive it.
std::shared_ptr<IPCHandler> NewIPCHandler(const Clock& clock);

// "state actor is required" without one; the others may be absent. The
// clock is the one the state actor keeps, and must outlive the handler.
Result<std::shared_ptr<IPCHandler>> NewIPCHandlerWithDiagnostics(std::shared_ptr<StateActor> state,
                                                                 std::shared_ptr<IPCIdentities> identities,
                                                                 std::shared_ptr<ControlRuntime> controls,
                                                                 std::shared_ptr<IPCRoomSwitches> rooms,
                                                                 std::shared_ptr<IPCDiagnostics> diagnostics,
                                                                 const Clock& clock);

// The support mode state: enabled while an end time is set.
encoding::Bytes marshalSupportModeState(std::optional<Time> until);

// The stage a refused measurement is logged with.
std::string_view measurementFailureStage(const Error& err);

}  // namespace qb::desktop::service
