#include "desktop/service/ipchandler/ipc_handler.h"

#include <algorithm>
#include <array>

#include "base/crypto/ed25519.h"
#include "base/crypto/unique_secret.h"
#include "base/crypto/sha256.h"
#include "base/encoding/ascii.h"
#include "base/encoding/hex.h"
#include "base/encoding/utf8.h"
#include "base/wire/wire.h"
#include "desktop/ipc/hello.h"
#include "desktop/ipc/messages_directory.h"
#include "desktop/ipc/messages_room.h"
#include "desktop/ipc/messages_storage.h"
#include "desktop/service/device/device_identity_manager.h"
#include "gamehost/protocol/wire/transfer_binding.h"

namespace qb::desktop::service {
namespace {

constexpr std::size_t sessionIDBytes = 16;
constexpr std::string_view healthText = "service=running;ipc=ok";
// How far ahead a transfer endpoint binding may expire, and how long the
// identity look-ups behind a signature may take.
constexpr Duration transferExpiryWindow = std::chrono::seconds(300);
constexpr Duration transferIdentityTimeout = std::chrono::seconds(5);

ipc::Envelope transferBindingInvalid() {
  return errorEnvelope(ipc::ErrorValidation, "TRANSFER_BINDING_INVALID", "error.validation_failed", false);
}
ipc::Envelope transferSigningForbidden() {
  return errorEnvelope(ipc::ErrorValidation, "TRANSFER_SIGNING_FORBIDDEN", "error.validation_failed", false);
}
ipc::Envelope transferKeyUnavailable() {
  return errorEnvelope(ipc::ErrorInternal, "SESSION_ID_UNAVAILABLE", "error.internal", false);
}

ipc::Envelope answer(ipc::Operation op, encoding::Bytes payload) { return okEnvelope(op, std::move(payload)); }

ipc::Envelope jobAnswer(ipc::Status status, const ipcJob& job) {
  ipc::Envelope response;
  response.Status = status;
  response.PayloadField = ipc::JobResponsePayloadField;
  response.Payload = ipc::MarshalJobResponse(job.ID, job.State);
  return response;
}

std::string correlationText(const ipc::Envelope& request) { return encoding::HexEncode(request.CorrelationID); }

class managerIdentities final : public IPCIdentities {
 public:
  explicit managerIdentities(std::shared_ptr<DeviceIdentityManager> manager) : manager_(std::move(manager)) {}
  Result<DeviceIdentity> Ensure(const Context& ctx, std::string_view sid, std::string_view accountID,
                                std::string_view enrollmentGrant, std::string_view deviceName) override {
    return manager_->Ensure(ctx, sid, accountID, enrollmentGrant, deviceName);
  }
  Result<std::vector<DeviceIdentity>> List(const Context& ctx, std::string_view sid) override {
    return manager_->List(ctx, sid);
  }
  Error AuthorizeRemoval(const Context& ctx, std::string_view sid, std::string_view profileID,
                         std::string_view expectedDeviceID) override {
    return manager_->AuthorizeRemoval(ctx, sid, profileID, expectedDeviceID);
  }
  Error Remove(const Context& ctx, std::string_view sid, std::string_view profileID,
               std::string_view expectedDeviceID) override {
    return manager_->Remove(ctx, sid, profileID, expectedDeviceID);
  }
  Result<DeviceIdentity> OwnedProfile(const Context& ctx, std::string_view sid, std::string_view profileID) override {
    return manager_->OwnedProfile(ctx, sid, profileID);
  }
  DevicePrivateKey LoadAuthenticationPrivateKey(const Context& ctx, std::string_view profileID) override {
    return manager_->LoadAuthenticationPrivateKey(ctx, profileID);
  }

 private:
  std::shared_ptr<DeviceIdentityManager> manager_;
};

}  // namespace

std::shared_ptr<IPCIdentities> IPCIdentitiesOf(std::shared_ptr<DeviceIdentityManager> manager) {
  if (!manager) return nullptr;
  return std::make_shared<managerIdentities>(std::move(manager));
}

std::shared_ptr<IPCHandler> NewIPCHandler(const Clock& clock) { return std::make_shared<IPCHandler>(clock); }

Result<std::shared_ptr<IPCHandler>> NewIPCHandlerWithDiagnostics(IPCHandlerComponents components,
                                                                 const Clock& clock) {
  if (!components.state) return Fail(Error::New("state actor is required"));
  return std::make_shared<IPCHandler>(std::move(components), clock);
}

encoding::Bytes marshalSupportModeState(std::optional<Time> until) {
  return ipc::MarshalSupportModeResponse(ipc::SupportModeResponse{
      .Enabled = until.has_value(),
      .ExpiresAtUnixMilliseconds = until ? UnixMilli(*until) : 0,
  });
}

namespace {

// The refusals a request gets before its collaborators are asked: the local
// game host's state, bind, reset and console reads and the Workshop steps
// are judged on their payload first, so that a desktop learns of a request
// it built wrong even while the game host is not there.
std::optional<ipc::Envelope> gameHostStateInvalid(const ipc::Envelope& request) {
  if (ipc::UnmarshalGetLocalGameHostStateRequest(request.Payload)) return requestInvalid("GAME_HOST_REQUEST_INVALID");
  return std::nullopt;
}
std::optional<ipc::Envelope> gameHostBindInvalid(const ipc::Envelope& request) {
  if (!ipc::UnmarshalBindLocalGameHostRequest(request.Payload)) return requestInvalid("GAME_HOST_BIND_REQUEST_INVALID");
  return std::nullopt;
}
std::optional<ipc::Envelope> gameHostResetInvalid(const ipc::Envelope& request) {
  if (!ipc::UnmarshalResetLocalGameHostRequest(request.Payload)) {
    return requestInvalid("GAME_HOST_RESET_REQUEST_INVALID");
  }
  return std::nullopt;
}
std::optional<ipc::Envelope> instanceConsoleInvalid(const ipc::Envelope& request) {
  if (!ipc::UnmarshalReadInstanceConsoleRequest(request.Payload)) {
    return requestInvalid("INSTANCE_CONSOLE_REQUEST_INVALID");
  }
  return std::nullopt;
}
std::optional<ipc::Envelope> workshopRequestInvalid(const ipc::Envelope& request) {
  if (!ipc::UnmarshalWorkshopAcquisition(request.Operation, request.Payload, false)) {
    return requestInvalid("WORKSHOP_REQUEST_INVALID");
  }
  return std::nullopt;
}

// The answers to a request of a protocol minor older than its operation's:
// a client that must be upgraded first, and the Workshop steps, which a
// session of an older minor never agreed on.
ipc::Envelope upgradeRequired() {
  return errorEnvelope(ipc::ErrorUnavailable, "IPC_UPGRADE_REQUIRED", "error.ipc_upgrade_required", false);
}
ipc::Envelope capabilityUnavailable() {
  return errorEnvelope(ipc::ErrorIncompatible, "CAPABILITY_UNAVAILABLE", "error.unsupported_operation", false);
}

}  // namespace

template <ipc::Envelope (IPCLocalGameHost::*Serve)(const IPCGameHostCall&)>
ipc::Envelope IPCHandler::onGameHost(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request) {
  return (*components_.gameHost.*Serve)(IPCGameHostCall{.ctx = ctx,
                                                        .callerSID = callerSID,
                                                        .request = request,
                                                        .state = *components_.state,
                                                        .identities = *components_.identities,
                                                        .logger = components_.logger});
}

template <ipc::Envelope (IPCGameHostLifecycle::*Serve)(const Context&, const std::string&, const ipc::Envelope&)>
ipc::Envelope IPCHandler::onLifecycle(const Context& ctx, const std::string& callerSID,
                                      const ipc::Envelope& request) {
  return (*components_.gameHostLifecycle.*Serve)(ctx, callerSID, request);
}

template <ipc::Envelope (IPCGameHostForeignBinding::*Serve)(const Context&, const std::string&,
                                                            const ipc::Envelope&)>
ipc::Envelope IPCHandler::onForeign(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request) {
  return (*components_.gameHostForeign.*Serve)(ctx, callerSID, request);
}

std::span<const IPCHandler::OperationRow> IPCHandler::Operations() {
  using H = IPCHandler;
  using Host = IPCLocalGameHost;
  constexpr auto state = [](const H& h) { return h.components_.state != nullptr; };
  constexpr auto identities = [](const H& h) { return h.components_.identities != nullptr; };
  constexpr auto profiles = [](const H& h) { return h.components_.identities && h.components_.state; };
  constexpr auto rooms = [](const H& h) { return h.components_.rooms != nullptr; };
  constexpr auto diagnostics = [](const H& h) { return h.components_.diagnostics != nullptr; };
  // A job ID names a game host export, a diagnostic job or a room switch.
  constexpr auto jobs = [](const H& h) {
    return h.components_.rooms || h.components_.diagnostics || h.components_.gameHost;
  };
  // The game host's requests pass its gate with the state actor and the
  // identities.
  constexpr auto gameHost = [](const H& h) {
    return h.components_.gameHost && h.components_.state && h.components_.identities;
  };
  constexpr auto lifecycle = [](const H& h) { return h.components_.gameHostLifecycle != nullptr; };
  constexpr auto foreign = [](const H& h) { return h.components_.gameHostForeign != nullptr; };
  constexpr auto notReady = &operationNotReady;
  // Each Workshop step is decoded first, then needs a ready handoff.
  constexpr auto workshopStep = [](ipc::Operation op) {
    return OperationRow{.Number = op,
                        .TooOld = capabilityUnavailable,
                        .Validate = workshopRequestInvalid,
                        .Ready = [](const H& h) {
                          return h.components_.workshopHandoff && h.components_.workshopHandoff->Ready();
                        },
                        .Serve = &H::handleWorkshopHandoff};
  };
  static const OperationRow rows[] = {
      {.Number = ipc::OperationHello, .Serve = &H::hello},
      {.Number = ipc::OperationGetHealth, .Serve = &H::health},
      {.Number = ipc::OperationEnsureDeviceIdentity, .Ready = identities, .Serve = &H::ensureDeviceIdentity},
      {.Number = ipc::OperationListDeviceProfiles, .Ready = profiles, .Serve = &H::listDeviceProfiles},
      {.Number = ipc::OperationRemoveDeviceIdentity, .Ready = identities, .Serve = &H::removeDeviceIdentity},
      {.Number = ipc::OperationGetNetworkState, .Ready = state, .Serve = &H::networkState},
      {.Number = ipc::OperationActivateRoom, .Ready = rooms, .Serve = &H::switchRoom},
      {.Number = ipc::OperationDisconnectRoom, .Ready = rooms, .Serve = &H::switchRoom},
      {.Number = ipc::OperationMeasurePeers, .Ready = state, .Serve = &H::handleMeasurePeers},
      {.Number = ipc::OperationRunDiagnostics, .Ready = diagnostics, .Serve = &H::runDiagnostics},
      {.Number = ipc::OperationCancelJob, .Ready = jobs, .Serve = &H::cancelJob},
      // Operation 12: upgrades are not prepared by this service.
      {.Number = ipc::OperationRepairOwnedNetworkResources, .Ready = diagnostics, .Serve = &H::repair},
      {.Number = ipc::OperationBuildServiceDiagnosticPart, .Ready = diagnostics, .Serve = &H::buildDiagnosticPart},
      {.Number = ipc::OperationSetSupportMode, .Ready = diagnostics, .Serve = &H::setSupportMode},
      {.Number = ipc::OperationGetSupportMode, .Ready = diagnostics, .Serve = &H::getSupportMode},
      {.Number = ipc::OperationGetLocalGameHostState, .Validate = gameHostStateInvalid, .Ready = gameHost,
       .Serve = &H::onGameHost<&Host::GetLocalGameHostState>},
      {.Number = ipc::OperationBindLocalGameHost, .Validate = gameHostBindInvalid, .Ready = gameHost,
       .Serve = &H::onGameHost<&Host::BindLocalGameHost>},
      {.Number = ipc::OperationPreflightGameHostImpact, .Ready = lifecycle,
       .Serve = &H::onLifecycle<&IPCGameHostLifecycle::HandlePreflight>},
      {.Number = ipc::OperationDrainGameHostInstances, .Ready = lifecycle,
       .Serve = &H::onLifecycle<&IPCGameHostLifecycle::HandleDrain>},
      {.Number = ipc::OperationAuthorizeBackupRepository, .TooOld = notReady, .Ready = gameHost,
       .Serve = &H::onGameHost<&Host::AuthorizeBackupRepository>},
      {.Number = ipc::OperationGetBackupRepository, .Ready = gameHost,
       .Serve = &H::onGameHost<&Host::GetBackupRepository>},
      {.Number = ipc::OperationRevokeBackupRepository, .Ready = gameHost,
       .Serve = &H::onGameHost<&Host::RevokeBackupRepository>},
      // Judges its request, then needs the identities and the state actor.
      {.Number = ipc::OperationSignTransferEndpoint, .Serve = &H::handleSignTransferEndpoint},
      {.Number = ipc::OperationListGameHostStorageRoot, .TooOld = notReady, .Ready = gameHost,
       .Serve = &H::onGameHost<&Host::ListGameHostStorageRoot>},
      {.Number = ipc::OperationChangeGameHostStorageRoot, .TooOld = notReady, .Ready = gameHost,
       .Serve = &H::onGameHost<&Host::ChangeGameHostStorageRoot>},
      {.Number = ipc::OperationExportManagedDataItem, .TooOld = notReady, .Ready = gameHost,
       .Serve = &H::onGameHost<&Host::ExportManagedDataItem>},
      {.Number = ipc::OperationResetLocalGameHost, .Validate = gameHostResetInvalid, .Ready = gameHost,
       .Serve = &H::onGameHost<&Host::ResetLocalGameHost>},
      {.Number = ipc::OperationInstanceStorage, .TooOld = notReady, .Ready = gameHost,
       .Serve = &H::onGameHost<&Host::InstanceStorage>},
      {.Number = ipc::OperationReadInstanceConsole, .Validate = instanceConsoleInvalid, .Ready = gameHost,
       .Serve = &H::onGameHost<&Host::ReadInstanceConsole>},
      {.Number = ipc::OperationGetForeignBindingSummary, .Ready = foreign,
       .Serve = &H::onForeign<&IPCGameHostForeignBinding::HandleGetForeignBindingSummary>},
      {.Number = ipc::OperationUnbindForeignLocalGameHost, .Ready = foreign,
       .Serve = &H::onForeign<&IPCGameHostForeignBinding::HandleUnbindForeignLocalGameHost>},
      {.Number = ipc::OperationReadInstanceInstallDirectory, .TooOld = upgradeRequired,
       .Ready = gameHost, .Serve = &H::onGameHost<&Host::ReadInstanceInstallDirectory>},
      // The envelope rules and the session refuse older Workshop requests
      // before they reach the handler, by the same protocol row.
      workshopStep(ipc::OperationClaimWorkshopAcquisition),
      workshopStep(ipc::OperationReportWorkshopAcquisition),
      workshopStep(ipc::OperationCompleteWorkshopAcquisition),
      workshopStep(ipc::OperationRevokeWorkshopAcquisition),
      workshopStep(ipc::OperationPrepareWorkshopAcquisition),
      workshopStep(ipc::OperationFinishWorkshopAcquisition),
      {.Number = ipc::OperationReadModInstallDirectory, .TooOld = upgradeRequired, .Ready = gameHost,
       .Serve = &H::onGameHost<&Host::ReadModInstallDirectory>},
  };
  return rows;
}

const IPCHandler::OperationRow* IPCHandler::FindOperation(ipc::Operation op) {
  static const std::array<const OperationRow*, ipc::OperationSlots> index = [] {
    std::array<const OperationRow*, ipc::OperationSlots> slots{};
    for (const OperationRow& row : Operations()) slots.at(row.Number) = &row;
    return slots;
  }();
  return op < index.size() ? index[op] : nullptr;
}

ipc::Envelope IPCHandler::Handle(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request) {
  const OperationRow* row = FindOperation(request.Operation);
  if (row == nullptr) return operationNotReady();
  if (row->Validate != nullptr) {
    if (std::optional<ipc::Envelope> refused = row->Validate(request)) return std::move(*refused);
  }
  if (row->Ready != nullptr && !row->Ready(*this)) return operationNotReady();
  if (request.ProtocolMinor < ipc::ProtocolOf(row->Number)->MinimumMinor) return row->TooOld();
  return (this->*row->Serve)(ctx, NormalizedSID(callerSID), request);
}

ipc::Envelope IPCHandler::health(const Context&, const std::string&, const ipc::Envelope&) {
  // The same answer every time (and the most frequent request): encoded once.
  static const encoding::Bytes payload = [] {
    encoding::Bytes out;
    wire::AppendStringField(out, 1, healthText);
    return out;
  }();
  return answer(ipc::OperationGetHealth, payload);
}

Result<std::vector<ipc::QueuedEvent>> IPCHandler::InitialEvents(const Context& ctx, const std::string& callerSID,
                                                                encoding::ByteView correlationID) {
  std::vector<ipc::QueuedEvent> events;
  if (components_.rooms) {
    events = QB_TRY(components_.rooms->PendingTakeoverEvents(ctx, callerSID, correlationID));
  }
  if (components_.diagnostics) {
    std::vector<ipc::QueuedEvent> pending =
        QB_TRY(components_.diagnostics->PendingEvents(ctx, callerSID, correlationID));
    events.insert(events.end(), std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
  }
  return events;
}

ipc::Envelope IPCHandler::hello(const Context&, const std::string&, const ipc::Envelope&) {
  encoding::Bytes sessionID(sessionIDBytes);
  if (Error err = random_.Fill(sessionID)) {
    return errorEnvelope(ipc::ErrorInternal, "SESSION_ID_UNAVAILABLE", "error.internal", false);
  }
  ipc::HelloResponse reply{
      .ServiceVersion = std::string(ServiceVersion),
      .ProtocolMajor = ipc::ProtocolMajor,
      .ProtocolMinor = ipc::ProtocolMinor,
      .NetworkRevision = 0,
      .SessionID = std::move(sessionID),
      .Capabilities = {"multiplexing", "event-sequence", "idempotency-v1", "diagnostics-v1",
                       "peer-measurement-v1"},
  };
  if (components_.identities) reply.Capabilities.emplace_back("transfer-endpoint-signing-v1");
  // Operations 40 to 45 are offered only with the handoff behind them; a
  // session whose Hello lacks the capability never reaches them.
  if (components_.workshopHandoff) reply.Capabilities.emplace_back(ipc::WorkshopAcquisitionCapability);
  // The game host's names come last: a desktop finds the node's features
  // (game distribution, local storage, unbinding) here before it asks. A
  // name already offered is not repeated: the node's mod management names
  // Workshop acquisition too, and a session offered it twice keeps the
  // Workshop operations off.
  if (components_.gameHost) {
    for (std::string& name : components_.gameHost->Capabilities()) {
      if (std::find(reply.Capabilities.begin(), reply.Capabilities.end(), name) != reply.Capabilities.end()) continue;
      reply.Capabilities.push_back(std::move(name));
    }
  }
  return answer(ipc::OperationHello, ipc::MarshalHelloResponse(reply));
}

ipc::Envelope IPCHandler::ensureDeviceIdentity(const Context& ctx, const std::string& callerSID,
                                               const ipc::Envelope& request) {
  auto decoded = ipc::UnmarshalEnsureDeviceIdentityRequest(request.Payload);
  if (!decoded) return requestInvalid("DEVICE_IDENTITY_REQUEST_INVALID");
  Result<DeviceIdentity> identity = components_.identities->Ensure(
      ctx, callerSID, decoded->AccountID, decoded->EnrollmentGrant, decoded->DeviceName);
  // The grant is spent with the enrolment: the decoded copy goes wiped.
  crypto::Wipe(decoded->EnrollmentGrant);
  if (!identity) return ipcIdentityError(identity.error());
  // The identity stays ensured; its control connection waits for the runtime.
  if (!components_.controls) return operationNotReady();
  if (Error err = components_.controls->Activate(identity->ProfileID)) return ipcIdentityError(err);
  return answer(ipc::OperationEnsureDeviceIdentity,
                ipc::MarshalDeviceIdentityResponse(ipc::DeviceIdentityResponse{
                    .ProfileID = identity->ProfileID,
                    .DeviceID = identity->DeviceID,
                    .AuthenticationFingerprint = identity->AuthenticationPublicKeyFingerprint,
                    .TunnelFingerprint = identity->TunnelPublicKeyFingerprint,
                    .CredentialEpoch = identity->CredentialEpoch,
                    .State = identity->State,
                }));
}

ipc::Envelope IPCHandler::listDeviceProfiles(const Context& ctx, const std::string& callerSID,
                                             const ipc::Envelope&) {
  std::string activeProfileID;
  {
    StateActorReadLock state(*components_.state);
    activeProfileID = state.ControlProfileID();
  }
  Result<std::vector<DeviceIdentity>> identities = components_.identities->List(ctx, callerSID);
  if (!identities) return ipcIdentityError(identities.error());
  std::vector<ipc::DeviceProfile> profiles;
  profiles.reserve(identities->size());
  for (const DeviceIdentity& identity : *identities) {
    profiles.push_back(ipc::DeviceProfile{
        .ProfileID = identity.ProfileID,
        .AccountID = identity.AccountID,
        .DeviceID = identity.DeviceID,
        .DeviceName = identity.DeviceName,
        .State = identity.State,
        .Active = !activeProfileID.empty() && identity.ProfileID == activeProfileID,
        .LastUsedUnixMilliseconds = identity.LastUsedUnixMilliseconds,
    });
  }
  return answer(ipc::OperationListDeviceProfiles, ipc::MarshalListDeviceProfilesResponse(profiles));
}

ipc::Envelope IPCHandler::removeDeviceIdentity(const Context& ctx, const std::string& callerSID,
                                               const ipc::Envelope& request) {
  auto decoded = ipc::UnmarshalRemoveDeviceIdentityRequest(request.Payload);
  if (!decoded) return requestInvalid("DEVICE_IDENTITY_REQUEST_INVALID");
  IPCIdentities& identities = *components_.identities;
  if (Error err = identities.AuthorizeRemoval(ctx, callerSID, decoded->ProfileID, decoded->ExpectedDeviceID)) {
    return ipcIdentityError(err);
  }
  // Nothing is removed while the profile's control connection may still run.
  if (components_.controls) {
    if (Error err = components_.controls->Deactivate(decoded->ProfileID)) return ipcIdentityError(err);
  }
  // Its routes' ownership rows go with the profile: the network comes down
  // first, or nothing is removed.
  if (Error err = components_.state->ReleaseIdentityNetwork(ctx, DeviceIdentity{.ProfileID = decoded->ProfileID})) {
    return ipcIdentityError(err);
  }
  if (Error err = identities.Remove(ctx, callerSID, decoded->ProfileID, decoded->ExpectedDeviceID)) {
    return ipcIdentityError(err);
  }
  if (components_.state) components_.state->ManualMeasurementGate()->forgetProfile(decoded->ProfileID);
  return jobAnswer(ipc::StatusOK, ipcJob{.ID = decoded->ProfileID, .State = "SUCCEEDED"});
}

ipc::Envelope IPCHandler::networkState(const Context& ctx, const std::string& callerSID, const ipc::Envelope&) {
  Result<ipc::NetworkStateResponse> state = components_.state->CurrentNetworkState(ctx, callerSID);
  if (!state) return ipcMeasurementError(state.error());
  return answer(ipc::OperationGetNetworkState, ipc::MarshalNetworkStateResponse(*state));
}

ipc::Envelope IPCHandler::switchRoom(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request) {
  const Time start = clock_.Now();
  const std::string correlation = correlationText(request);
  const bool activate = request.Operation == ipc::OperationActivateRoom;
  const std::string_view operation = activate ? "activate" : "disconnect";

  const char* invalidCode = activate ? "ROOM_ACTIVATION_REQUEST_INVALID" : "ROOM_DISCONNECT_REQUEST_INVALID";
  auto refuseUndecodable = [&](const Error& decodeErr) {
    logRoomSwitchAdmission(log::Level::Warn, operation, correlation, "decode", invalidCode, "", start, decodeErr);
    return requestInvalid(invalidCode);
  };
  Result<ipcJob> job;
  if (activate) {
    auto decoded = ipc::UnmarshalActivateRoomRequest(request.Payload);
    if (!decoded) return refuseUndecodable(decoded.error());
    job = components_.rooms->Activate(ctx, callerSID, decoded->ProfileID, decoded->RoomID,
                                      decoded->ExpectedConfigVersion, decoded->TakeoverConfirmed,
                                      request.ClientOperationID, request.CorrelationID);
  } else {
    // The reason is the desktop application's own; the manager does not need it.
    auto decoded = ipc::UnmarshalDisconnectRoomRequest(request.Payload);
    if (!decoded) return refuseUndecodable(decoded.error());
    job = components_.rooms->Disconnect(ctx, callerSID, decoded->ProfileID, request.ClientOperationID,
                                        request.CorrelationID);
  }
  if (!job) {
    ipc::Envelope mapped = ipcRoomSwitchError(job.error());
    const std::string& code = mapped.Error->Code;
    // Asking for the takeover confirmation is the normal course of a takeover.
    const log::Level level = activate && code == "TAKEOVER_REQUIRED" ? log::Level::Info : log::Level::Warn;
    logRoomSwitchAdmission(level, operation, correlation, "admission", code, "", start, job.error());
    return mapped;
  }
  logRoomSwitchAdmission(log::Level::Info, operation, correlation, "accepted", "", job->ID, start, Error());
  return jobAnswer(ipc::StatusAccepted, *job);
}

std::string_view measurementFailureStage(const Error& err) {
  if (Is(err, ErrMeasurementAdmissionBusy)) return "actor_admission";
  if (Is(err, ErrMeasurementCallerMismatch)) return "foreground_identity";
  if (Is(err, ErrNetworkNotActive)) return "active_network";
  if (Is(err, ErrMeasurementInProgress)) return "measurement_singleflight";
  if (Is(err, ErrMeasurementTargetsChanged)) return "target_authorization";
  if (Is(err, ErrMeasurementDeadlineExpired)) return "measurement_deadline";
  if (Is(err, ErrMeasureRequestInvalid)) return "service_validation";
  return "measurement_precheck";
}

ipc::Envelope IPCHandler::handleMeasurePeers(const Context& ctx, const std::string& callerSID,
                                             const ipc::Envelope& request) {
  const Time start = clock_.Now();
  const std::string correlation = correlationText(request);
  auto decoded = ipc::UnmarshalMeasurePeersRequest(request.Payload);
  if (!decoded) {
    logMeasurementAdmission(log::Level::Warn, correlation, "service_decode", 0, "MEASURE_REQUEST_DECODE_FAILED", "",
                            start, decoded.error());
    return errorEnvelope(ipc::ErrorValidation, "MEASURE_REQUEST_DECODE_FAILED", "error.measure_request_decode_failed",
                         false);
  }
  const std::size_t requested = decoded->PeerIDs.size();
  Result<std::string> job = components_.state->MeasurePeers(ctx, callerSID, *decoded, request.CorrelationID);
  if (!job) {
    ipc::Envelope mapped = ipcMeasurementError(job.error());
    const std::string code = mapped.Error->Code.empty() ? "MEASUREMENT_UNAVAILABLE" : mapped.Error->Code;
    const log::Level level = code == "MEASUREMENT_UNAVAILABLE" ? log::Level::Error : log::Level::Warn;
    logMeasurementAdmission(level, correlation, measurementFailureStage(job.error()), requested, code, "", start,
                            job.error());
    return mapped;
  }
  logMeasurementAdmission(log::Level::Info, correlation, "accepted", requested, "", *job, start, Error());
  return jobAnswer(ipc::StatusAccepted, ipcJob{.ID = *job, .State = "RUNNING"});
}

ipc::Envelope IPCHandler::runDiagnostics(const Context& ctx, const std::string& callerSID,
                                         const ipc::Envelope& request) {
  auto decoded = ipc::UnmarshalRunDiagnosticsRequest(request.Payload);
  if (!decoded) return requestInvalid("DIAGNOSTIC_REQUEST_INVALID");
  Result<ipcJob> job = components_.diagnostics->Run(ctx, callerSID, request.CorrelationID, *decoded);
  if (!job) return ipcDiagnosticError(job.error());
  return jobAnswer(ipc::StatusAccepted, *job);
}

ipc::Envelope IPCHandler::cancelJob(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request) {
  auto decoded = ipc::UnmarshalCancelJobRequest(request.Payload);
  if (!decoded) return requestInvalid("JOB_CANCEL_REQUEST_INVALID");
  // The local game host's running export answers for its own job first.
  if (components_.gameHost) {
    if (auto answer = components_.gameHost->CancelLocalJob(ctx, callerSID, decoded->JobID)) return std::move(*answer);
  }
  // A job ID names a diagnostic job or a room switch job; the diagnostics
  // manager is asked first and passes on a job it does not know.
  if (components_.diagnostics) {
    Result<ipcJob> job = components_.diagnostics->Cancel(ctx, callerSID, decoded->JobID);
    if (job) return jobAnswer(ipc::StatusOK, *job);
    if (!Is(job.error(), ErrDiagnosticJobNotFound)) return ipcDiagnosticError(job.error());
  }
  if (!components_.rooms) return ipcDiagnosticError(ErrDiagnosticJobNotFound);
  Result<ipcJob> job = components_.rooms->Cancel(ctx, callerSID, decoded->JobID);
  if (!job) return ipcRoomSwitchError(job.error());
  return jobAnswer(ipc::StatusOK, *job);
}

ipc::Envelope IPCHandler::repair(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request) {
  auto decoded = ipc::UnmarshalRepairOwnedNetworkResourcesRequest(request.Payload);
  if (!decoded) return requestInvalid("REPAIR_REQUEST_INVALID");
  Result<ipcJob> job = components_.diagnostics->Repair(ctx, callerSID, decoded->Scope, decoded->Confirmed,
                                                       request.ClientOperationID, request.CorrelationID);
  if (!job) return ipcDiagnosticError(job.error());
  return jobAnswer(ipc::StatusAccepted, *job);
}

ipc::Envelope IPCHandler::buildDiagnosticPart(const Context& ctx, const std::string& callerSID,
                                              const ipc::Envelope& request) {
  auto decoded = ipc::UnmarshalBuildServiceDiagnosticPartRequest(request.Payload);
  if (!decoded) return requestInvalid("DIAGNOSTIC_EXPORT_REQUEST_INVALID");
  Result<ipcJob> job =
      components_.diagnostics->BuildPart(ctx, callerSID, request.ClientOperationID, *decoded, request.CorrelationID);
  if (!job) return ipcDiagnosticError(job.error());
  return jobAnswer(ipc::StatusAccepted, *job);
}

ipc::Envelope IPCHandler::setSupportMode(const Context& ctx, const std::string& callerSID,
                                         const ipc::Envelope& request) {
  auto enabled = ipc::UnmarshalSetSupportModeRequest(request.Payload);
  if (!enabled) return requestInvalid("SUPPORT_MODE_REQUEST_INVALID");
  if (Error err = components_.diagnostics->SetSupportMode(ctx, callerSID, *enabled)) return ipcDiagnosticError(err);
  return answer(ipc::OperationSetSupportMode, marshalSupportModeState(components_.diagnostics->SupportModeUntil()));
}

ipc::Envelope IPCHandler::getSupportMode(const Context&, const std::string&, const ipc::Envelope& request) {
  if (!request.Payload.empty()) return requestInvalid("SUPPORT_MODE_REQUEST_INVALID");
  return answer(ipc::OperationGetSupportMode, marshalSupportModeState(components_.diagnostics->SupportModeUntil()));
}

ipc::Envelope IPCHandler::handleWorkshopHandoff(const Context& ctx, const std::string& callerSID,
                                                const ipc::Envelope& request) {
  const ipc::Operation op = request.Operation;
  Result<ipc::WorkshopAcquisitionMessage> decoded = ipc::UnmarshalWorkshopAcquisition(op, request.Payload, false);
  if (!decoded) return requestInvalid("WORKSHOP_REQUEST_INVALID");
  IPCWorkshopHandoff& handoff = *components_.workshopHandoff;
  auto answer = [&](auto result) -> ipc::Envelope {
    if (!result) return ipcWorkshopError(result.error());
    Result<encoding::Bytes> payload = ipc::MarshalWorkshopAcquisition(op, *result, true);
    if (!payload) return ipcWorkshopError(payload.error());
    return okEnvelope(op, std::move(*payload));
  };
  if (auto* m = std::get_if<ipc::ClaimWorkshopAcquisitionRequest>(&*decoded)) {
    return answer(handoff.Claim(ctx, callerSID, m->Binding));
  }
  if (auto* m = std::get_if<ipc::ReportWorkshopAcquisitionRequest>(&*decoded)) {
    return answer(handoff.Report(ctx, callerSID, *m));
  }
  if (auto* m = std::get_if<ipc::CompleteWorkshopAcquisitionRequest>(&*decoded)) {
    return answer(handoff.Complete(ctx, callerSID, *m));
  }
  if (auto* m = std::get_if<ipc::RevokeWorkshopAcquisitionRequest>(&*decoded)) {
    return answer(handoff.Revoke(ctx, callerSID, *m));
  }
  if (auto* m = std::get_if<ipc::PrepareWorkshopAcquisitionRequest>(&*decoded)) {
    return answer(handoff.Prepare(ctx, callerSID, *m));
  }
  if (auto* m = std::get_if<ipc::FinishWorkshopAcquisitionRequest>(&*decoded)) {
    return answer(handoff.Finish(ctx, callerSID, *m));
  }
  return requestInvalid("WORKSHOP_REQUEST_INVALID");
}

ipc::Envelope IPCHandler::handleSignTransferEndpoint(const Context& ctx, const std::string& callerSID,
                                                     const ipc::Envelope& request) {
  auto decoded = ipc::UnmarshalSignTransferEndpointRequest(request.Payload);
  if (!decoded) return transferBindingInvalid();
  const Time now = clock_.Now();
  const Time expiresAt = FromUnixMilli(decoded->ExpiresAtUnixMS);
  if (expiresAt <= now || expiresAt > now + transferExpiryWindow) return transferBindingInvalid();
  if (!components_.identities || !components_.state) return operationNotReady();

  // Held to the end, so the foreground user and the active profile cannot
  // change between the checks below and the signature.
  const StateActorReadLock lock(*components_.state);
  const std::string& foreground = lock.ForegroundSID();
  const std::string& profileID = lock.ControlProfileID();
  if (foreground.empty() || profileID.empty() ||
      !encoding::EqualFoldASCII(callerSID, foreground)) {
    return transferSigningForbidden();
  }
  // Both identity look-ups together take at most the timeout.
  auto [lookupCtx, cancel] = WithTimeout(ctx, transferIdentityTimeout, clock_);
  Result<DeviceIdentity> owned = components_.identities->OwnedProfile(lookupCtx, callerSID, profileID);
  // The key's bytes are wiped when `loaded` goes, on every path.
  const DevicePrivateKey loaded =
      owned ? components_.identities->LoadAuthenticationPrivateKey(lookupCtx, owned->ProfileID) : DevicePrivateKey{};
  cancel();
  if (!owned) return transferSigningForbidden();
  if (loaded.Err || loaded.Key.size() != crypto::kEd25519PrivateKeySize) return transferKeyUnavailable();
  if (loaded.Identity.DeviceID != owned->DeviceID || loaded.Identity.AccountID != owned->AccountID) {
    return transferKeyUnavailable();
  }
  auto binding = gamehost::transferbinding::TransferEndpointBindingBytes(decoded->SessionID, decoded->SourceKind, decoded->SourceID,
                                                        decoded->NodeID, expiresAt, decoded->EndpointPublicKey,
                                                        decoded->TranscriptSHA256);
  if (!binding) return transferBindingInvalid();
  auto key = crypto::Ed25519PrivateKey::FromSeedAndPublic(loaded.Key.view());
  if (!key) return transferKeyUnavailable();
  auto signature = key->Sign(*binding);
  if (!signature) return transferKeyUnavailable();
  const crypto::Sha256Digest fingerprint = crypto::Sha256Sum(loaded.Key.view().subspan(crypto::kEd25519SeedSize));
  return answer(ipc::OperationSignTransferEndpoint,
                ipc::MarshalSignTransferEndpointResponse(ipc::SignTransferEndpointResponse{
                    .DeviceID = loaded.Identity.DeviceID,
                    .Signature = encoding::Bytes(signature->begin(), signature->end()),
                    .KeyFingerprint = encoding::Bytes(fingerprint.begin(), fingerprint.end()),
                }));
}

std::int64_t IPCHandler::millisecondsSince(Time start) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - start).count();
}

void IPCHandler::logRoomSwitchAdmission(log::Level level, std::string_view operation, const std::string& correlation,
                                        std::string_view stage, std::string_view errorCode, std::string_view jobID,
                                        Time start, const Error& err) const {
  std::vector<log::Attr> attrs{
      {"component", "windows_service"}, {"event_name", "room_switch_admission"},
      {"operation", operation},         {"correlation_id", correlation},
      {"stage", stage},                 {"duration_ms", millisecondsSince(start)},
  };
  if (err) {
    attrs.emplace_back("result", "rejected");
    attrs.emplace_back("error_id", errorCode);
    attrs.emplace_back("error", err);
  } else {
    attrs.emplace_back("result", "accepted");
    if (!jobID.empty()) attrs.emplace_back("job_id", jobID);
  }
  components_.logger.LogAttrs(level, "房间切换受理结果", attrs);
}

void IPCHandler::logMeasurementAdmission(log::Level level, const std::string& correlation, std::string_view stage,
                                         std::size_t requestedPeerCount, std::string_view errorCode,
                                         std::string_view jobID, Time start, const Error& err) const {
  std::vector<log::Attr> attrs{
      {"component", "windows_service"},
      {"event_name", "peer_measurement_admission"},
      {"correlation_id", correlation},
      {"stage", stage},
      {"requested_peer_count", static_cast<std::int64_t>(requestedPeerCount)},
      {"duration_ms", millisecondsSince(start)},
  };
  if (!jobID.empty()) {
    attrs.emplace_back("job_id", jobID);
    attrs.emplace_back("result", "accepted");
  } else {
    attrs.emplace_back("result", "rejected");
    attrs.emplace_back("error_id", errorCode);
  }
  if (err) attrs.emplace_back("error", err);
  components_.logger.LogAttrs(level, "连接测量受理结果", attrs);
}

}  // namespace qb::desktop::service
