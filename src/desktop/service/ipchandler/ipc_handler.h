// The service's answer to every desktop IPC request: the session hands each
// admitted request here with the caller's SID; the handler finds the
// operation's row in its operation table (Operations), which names the
// answer to a request older than the operation's minor (the minor is the
// operation's protocol row, ipc::ProtocolOf), the refusal a request gets
// before its collaborators are asked, the collaborators it needs and the
// function that serves it. That function decodes the payload, calls the component
// that owns the operation (state actor, device identity manager, control
// runtime, room switch manager, diagnostics manager, the local game host's
// requests), encodes the answer and turns every component failure into the
// protocol's one error shape (error_mapping.h). An operation whose component
// is absent answers the retryable "OPERATION_NOT_READY": the desktop
// application then knows the service runs and will serve it later.
//
//   auto handler = QB_TRY(NewIPCHandlerWithDiagnostics(
//       {.state = state, .identities = identities, .gameHost = requests, .logger = serviceLogger}, clock));
//   auto endpoint = QB_TRY(NewLocalSocketIPC(handler, serviceLogger));
//
// The handler itself checks neither the caller nor a profile: it passes the
// caller's SID on and the components decide. Transfer endpoint signing is
// the exception: it signs with the active profile's device key itself, so it
// checks that the caller is the foreground user and owns that profile.
#pragma once

#include <memory>
#include <optional>
#include <span>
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

// What the handler serves with, all given at construction; every one but
// the state actor may be absent, and the operations that need an absent one
// answer "OPERATION_NOT_READY".
struct IPCHandlerComponents {
  std::shared_ptr<StateActor> state;
  std::shared_ptr<IPCIdentities> identities;
  std::shared_ptr<ControlRuntime> controls;
  std::shared_ptr<IPCRoomSwitches> rooms;
  std::shared_ptr<IPCDiagnostics> diagnostics;
  // The local game host's requests (served with the state actor and the
  // identities), its impact preflight and drain (operations 20 and 21), its
  // foreign binding summary and self-unbind (37 and 38).
  std::shared_ptr<IPCLocalGameHost> gameHost;
  std::shared_ptr<IPCGameHostLifecycle> gameHostLifecycle;
  std::shared_ptr<IPCGameHostForeignBinding> gameHostForeign;
  // The Workshop handoff (operations 40 to 45), which Hello then offers as
  // "MOD_WORKSHOP_ACQUISITION_V1"; while it is not ready, a request that
  // decodes answers "OPERATION_NOT_READY".
  std::shared_ptr<IPCWorkshopHandoff> workshopHandoff;
  // An absent logger (the default Logger) discards.
  log::Logger logger;
};

// Keeps no state beyond its collaborators, all fixed at construction;
// Handle runs on up to 16 request threads of a session at once.
class IPCHandler final : public ipc::Handler, public ipc::InitialEventSource {
 public:
  // One row of the operation table: how this service serves an operation
  // (what the protocol says of it is its ipc::OperationProtocol row). A
  // request is judged in the row's order: Validate's refusal (a request that
  // does not decode is refused even while its collaborators are absent),
  // then Ready ("OPERATION_NOT_READY" while it is false), then a protocol
  // minor below the operation's MinimumMinor (answered by TooOld), then
  // Serve.
  struct OperationRow {
    ipc::Operation Number = 0;
    // Set exactly for the operations with a minimum minor.
    ipc::Envelope (*TooOld)() = nullptr;
    std::optional<ipc::Envelope> (*Validate)(const ipc::Envelope& request) = nullptr;
    // Null: the operation needs no collaborator, or judges its own.
    bool (*Ready)(const IPCHandler& handler) = nullptr;
    ipc::Envelope (IPCHandler::*Serve)(const Context& ctx, const std::string& callerSID,
                                       const ipc::Envelope& request) = nullptr;
  };

  // Nothing but the clock: Hello and the health check, every other
  // operation not ready. random makes the Hello session identifiers; it and
  // the clock must outlive the handler.
  explicit IPCHandler(const Clock& clock, crypto::RandomSource& random = crypto::SystemRandom())
      : random_(random), clock_(clock) {}
  IPCHandler(IPCHandlerComponents components, const Clock& clock,
             crypto::RandomSource& random = crypto::SystemRandom())
      : components_(std::move(components)), random_(random), clock_(clock) {}

  // The row of the request's operation serves it; an operation without a
  // row (12, which this service does not prepare, and any number that is no
  // operation) answers "OPERATION_NOT_READY".
  ipc::Envelope Handle(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request) override;

  // The events queued for a new session right after its Hello reply: the
  // caller's pending takeover notices, then its diagnostic job events.
  Result<std::vector<ipc::QueuedEvent>> InitialEvents(const Context& ctx, const std::string& callerSID,
                                                      encoding::ByteView correlationID) override;

  ipc::InitialEventSource* InitialEventRole() override { return this; }

  // The operation table, in the order of the operations' numbers.
  static std::span<const OperationRow> Operations();
  // The row of op; null when it has none.
  static const OperationRow* FindOperation(ipc::Operation op);

 private:
  ipc::Envelope hello(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope health(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope ensureDeviceIdentity(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope listDeviceProfiles(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope removeDeviceIdentity(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope networkState(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope switchRoom(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope handleMeasurePeers(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope runDiagnostics(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope cancelJob(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope repair(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope buildDiagnosticPart(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope setSupportMode(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope getSupportMode(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  ipc::Envelope handleSignTransferEndpoint(const Context& ctx, const std::string& callerSID,
                                           const ipc::Envelope& request);
  ipc::Envelope handleWorkshopHandoff(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);

  // The local game host's request Serve: one of its methods, with the
  // collaborators of its gate and the logger.
  template <ipc::Envelope (IPCLocalGameHost::*Serve)(const IPCGameHostCall&)>
  ipc::Envelope onGameHost(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  template <ipc::Envelope (IPCGameHostLifecycle::*Serve)(const Context&, const std::string&, const ipc::Envelope&)>
  ipc::Envelope onLifecycle(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);
  template <ipc::Envelope (IPCGameHostForeignBinding::*Serve)(const Context&, const std::string&,
                                                              const ipc::Envelope&)>
  ipc::Envelope onForeign(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request);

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
};

// The handler with no collaborator, for a service that does not yet build
// the components behind the operations. The clock must outlive it.
std::shared_ptr<IPCHandler> NewIPCHandler(const Clock& clock);

// "state actor is required" without one; the others may be absent. The
// clock is the one the state actor keeps, and must outlive the handler.
Result<std::shared_ptr<IPCHandler>> NewIPCHandlerWithDiagnostics(IPCHandlerComponents components,
                                                                 const Clock& clock);

// The support mode state: enabled while an end time is set.
encoding::Bytes marshalSupportModeState(std::optional<Time> until);

// The stage a refused measurement is logged with.
std::string_view measurementFailureStage(const Error& err);

}  // namespace qb::desktop::service
