#include "desktop/service/ipchandler/ipc_handler.h"

#include <algorithm>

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

// Installs a collaborator that a group of requests needs; a null one is
// refused with the text missing, so that a wiring fault shows at start.
template <typename T>
Error installRequired(std::shared_ptr<T>& slot, std::shared_ptr<T> given, const char* missing) {
  if (!given) return Error::New(missing);
  slot = std::move(given);
  return {};
}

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

Result<std::shared_ptr<IPCHandler>> NewIPCHandlerWithDiagnostics(std::shared_ptr<StateActor> state,
                                                                 std::shared_ptr<IPCIdentities> identities,
                                                                 std::shared_ptr<ControlRuntime> controls,
                                                                 std::shared_ptr<IPCRoomSwitches> rooms,
                                                                 std::shared_ptr<IPCDiagnostics> diagnostics,
                                                                 const Clock& clock) {
  if (!state) return Fail(Error::New("state actor is required"));
  return std::make_shared<IPCHandler>(IPCHandlerComponents{
      .state = std::move(state),
      .identities = std::move(identities),
      .controls = std::move(controls),
      .rooms = std::move(rooms),
      .diagnostics = std::move(diagnostics),
  }, clock);
}

encoding::Bytes marshalSupportModeState(std::optional<Time> until) {
  return ipc::MarshalSupportModeResponse(ipc::SupportModeResponse{
      .Enabled = until.has_value(),
      .ExpiresAtUnixMilliseconds = until ? UnixMilli(*until) : 0,
  });
}

ipc::Envelope IPCHandler::Handle(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request) {
  const IPCHandlerComponents& c = components_;
  switch (request.Operation) {
    case ipc::OperationHello:
      return hello();
    case ipc::OperationGetHealth: {
      // The same answer every time (and the most frequent request): encoded once.
      static const encoding::Bytes health = [] {
        encoding::Bytes payload;
        wire::AppendStringField(payload, 1, healthText);
        return payload;
      }();
      return answer(ipc::OperationGetHealth, health);
    }
    case ipc::OperationEnsureDeviceIdentity:
      return c.identities ? ensureDeviceIdentity(ctx, callerSID, request) : operationNotReady();
    case ipc::OperationListDeviceProfiles:
      return c.identities && c.state ? listDeviceProfiles(ctx, callerSID) : operationNotReady();
    case ipc::OperationRemoveDeviceIdentity:
      return c.identities ? removeDeviceIdentity(ctx, callerSID, request) : operationNotReady();
    case ipc::OperationGetNetworkState:
      return c.state ? networkState(ctx, callerSID) : operationNotReady();
    case ipc::OperationActivateRoom:
    case ipc::OperationDisconnectRoom:
      return c.rooms ? switchRoom(ctx, callerSID, request) : operationNotReady();
    case ipc::OperationMeasurePeers:
      return c.state ? handleMeasurePeers(ctx, callerSID, request) : operationNotReady();
    case ipc::OperationRunDiagnostics:
      return c.diagnostics ? runDiagnostics(ctx, callerSID, request) : operationNotReady();
    case ipc::OperationCancelJob:
      return c.rooms || c.diagnostics || gameHost_ ? cancelJob(ctx, callerSID, request) : operationNotReady();
    case ipc::OperationRepairOwnedNetworkResources:
      return c.diagnostics ? repair(ctx, callerSID, request) : operationNotReady();
    case ipc::OperationBuildServiceDiagnosticPart:
      return c.diagnostics ? buildDiagnosticPart(ctx, callerSID, request) : operationNotReady();
    case ipc::OperationSetSupportMode:
      return c.diagnostics ? setSupportMode(ctx, callerSID, request) : operationNotReady();
    case ipc::OperationGetSupportMode:
      return c.diagnostics ? getSupportMode(request) : operationNotReady();
    case ipc::OperationPreflightGameHostImpact:
      return gameHostLifecycle_ ? gameHostLifecycle_->HandlePreflight(ctx, callerSID, request) : operationNotReady();
    case ipc::OperationDrainGameHostInstances:
      return gameHostLifecycle_ ? gameHostLifecycle_->HandleDrain(ctx, callerSID, request) : operationNotReady();
    case ipc::OperationGetForeignBindingSummary:
      return gameHostForeign_ ? gameHostForeign_->HandleGetForeignBindingSummary(ctx, callerSID, request)
                              : operationNotReady();
    case ipc::OperationUnbindForeignLocalGameHost:
      return gameHostForeign_ ? gameHostForeign_->HandleUnbindForeignLocalGameHost(ctx, callerSID, request)
                              : operationNotReady();
    case ipc::OperationSignTransferEndpoint:
      return handleSignTransferEndpoint(ctx, callerSID, request);
    case ipc::OperationGetLocalGameHostState:
    case ipc::OperationBindLocalGameHost:
    case ipc::OperationResetLocalGameHost:
    case ipc::OperationInstanceStorage:
    case ipc::OperationReadInstanceConsole:
    case ipc::OperationReadInstanceInstallDirectory:
    case ipc::OperationListGameHostStorageRoot:
    case ipc::OperationChangeGameHostStorageRoot:
    case ipc::OperationExportManagedDataItem:
    case ipc::OperationAuthorizeBackupRepository:
    case ipc::OperationGetBackupRepository:
    case ipc::OperationRevokeBackupRepository:
    case ipc::OperationReadModInstallDirectory:
      return localGameHost(ctx, callerSID, request);
    case ipc::OperationClaimWorkshopAcquisition:
    case ipc::OperationReportWorkshopAcquisition:
    case ipc::OperationCompleteWorkshopAcquisition:
    case ipc::OperationRevokeWorkshopAcquisition:
    case ipc::OperationPrepareWorkshopAcquisition:
    case ipc::OperationFinishWorkshopAcquisition:
      return handleWorkshopHandoff(ctx, callerSID, request);
    default:
      // Upgrades are not prepared by this service.
      return operationNotReady();
  }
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

ipc::Envelope IPCHandler::hello() {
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
  if (workshopHandoff_) reply.Capabilities.emplace_back(ipc::WorkshopAcquisitionCapability);
  // The game host's names come last: a desktop finds the node's features
  // (game distribution, local storage, unbinding) here before it asks. A
  // name already offered is not repeated: the node's mod management names
  // Workshop acquisition too, and a session offered it twice keeps the
  // Workshop operations off.
  if (gameHost_) {
    for (std::string& name : gameHost_->Capabilities()) {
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

ipc::Envelope IPCHandler::listDeviceProfiles(const Context& ctx, const std::string& callerSID) {
  std::string activeProfileID;
  {
    StateActorReadLock state = components_.state->ReadLock();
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

ipc::Envelope IPCHandler::networkState(const Context& ctx, const std::string& callerSID) {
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
  if (gameHost_) {
    if (auto answer = gameHost_->CancelLocalJob(ctx, callerSID, decoded->JobID)) return std::move(*answer);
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

ipc::Envelope IPCHandler::getSupportMode(const ipc::Envelope& request) {
  if (!request.Payload.empty()) return requestInvalid("SUPPORT_MODE_REQUEST_INVALID");
  return answer(ipc::OperationGetSupportMode, marshalSupportModeState(components_.diagnostics->SupportModeUntil()));
}

Error IPCHandler::SetLocalGameHost(std::shared_ptr<IPCLocalGameHost> gameHost) {
  return installRequired(gameHost_, std::move(gameHost), "local game host requests are required");
}

Error IPCHandler::SetGameHostLifecycle(std::shared_ptr<IPCGameHostLifecycle> lifecycle) {
  return installRequired(gameHostLifecycle_, std::move(lifecycle), "game host lifecycle requests are required");
}

Error IPCHandler::SetGameHostForeignBinding(std::shared_ptr<IPCGameHostForeignBinding> foreign) {
  return installRequired(gameHostForeign_, std::move(foreign), "game host foreign binding requests are required");
}

Error IPCHandler::SetWorkshopHandoff(std::shared_ptr<IPCWorkshopHandoff> handoff) {
  return installRequired(workshopHandoff_, std::move(handoff), "Workshop handoff requests are required");
}

ipc::Envelope IPCHandler::handleWorkshopHandoff(const Context& ctx, const std::string& callerSID,
                                                const ipc::Envelope& request) {
  const ipc::Operation op = request.Operation;
  Result<ipc::WorkshopAcquisitionMessage> decoded = ipc::UnmarshalWorkshopAcquisition(op, request.Payload, false);
  if (!decoded) return requestInvalid("WORKSHOP_REQUEST_INVALID");
  if (!workshopHandoff_ || !workshopHandoff_->Ready()) return operationNotReady();
  IPCWorkshopHandoff& handoff = *workshopHandoff_;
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

ipc::Envelope IPCHandler::localGameHost(const Context& ctx, const std::string& callerSID,
                                        const ipc::Envelope& request) {
  if (gameHost_ && components_.state && components_.identities) {
    return gameHost_->HandleLocalGameHost(ctx, callerSID, request, *components_.state, *components_.identities,
                                          logger_);
  }
  // A request that does not decode gets its own answer even so.
  switch (request.Operation) {
    case ipc::OperationGetLocalGameHostState:
      if (ipc::UnmarshalGetLocalGameHostStateRequest(request.Payload)) {
        return requestInvalid("GAME_HOST_REQUEST_INVALID");
      }
      break;
    case ipc::OperationBindLocalGameHost:
      if (!ipc::UnmarshalBindLocalGameHostRequest(request.Payload)) {
        return requestInvalid("GAME_HOST_BIND_REQUEST_INVALID");
      }
      break;
    case ipc::OperationInstanceStorage:
    case ipc::OperationReadInstanceInstallDirectory:
    case ipc::OperationListGameHostStorageRoot:
    case ipc::OperationChangeGameHostStorageRoot:
    case ipc::OperationExportManagedDataItem:
    case ipc::OperationAuthorizeBackupRepository:
    case ipc::OperationGetBackupRepository:
    case ipc::OperationRevokeBackupRepository:
    case ipc::OperationReadModInstallDirectory:
      break;
    case ipc::OperationReadInstanceConsole:
      if (!ipc::UnmarshalReadInstanceConsoleRequest(request.Payload)) {
        return errorEnvelope(ipc::ErrorValidation, "INSTANCE_CONSOLE_REQUEST_INVALID", "error.validation_failed",
                             false);
      }
      break;
    default:
      if (!ipc::UnmarshalResetLocalGameHostRequest(request.Payload)) {
        return requestInvalid("GAME_HOST_RESET_REQUEST_INVALID");
      }
      break;
  }
  return operationNotReady();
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
  const StateActorReadLock lock = components_.state->ReadLock();
  const std::string& foreground = lock.ForegroundSID();
  const std::string& profileID = lock.ControlProfileID();
  if (foreground.empty() || profileID.empty() ||
      !encoding::EqualFoldASCII(encoding::TrimSpace(callerSID), foreground)) {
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
  logger_.LogAttrs(level, "房间切换受理结果", attrs);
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
  logger_.LogAttrs(level, "连接测量受理结果", attrs);
}

}  // namespace qb::desktop::service
