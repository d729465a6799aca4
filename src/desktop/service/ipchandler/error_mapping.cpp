#include "desktop/service/ipchandler/error_mapping.h"

#include <initializer_list>

#include "desktop/service/device/device_identity.h"
#include "desktop/service/ipchandler/component_roles.h"
#include "desktop/service/stateactor/measurement_gate.h"
#include "modmanager/domain/errors.h"

namespace qb::desktop::service {
namespace {

struct mappedError {
  // Either matches; neither set: anything.
  Error match;
  Error alsoMatch;
  ipc::ErrorCategory category;
  const char* code;
  const char* messageKey;
  bool retryable;
};

ipc::Envelope mapError(const Error& err, std::initializer_list<mappedError> table) {
  for (const mappedError& row : table) {
    const bool anything = !row.match && !row.alsoMatch;
    if (anything || (row.match && Is(err, row.match)) || (row.alsoMatch && Is(err, row.alsoMatch))) return errorEnvelope(row.category, row.code, row.messageKey, row.retryable);
  }
  // The tables end in a catch-all row.
  return operationNotReady();
}

}  // namespace

ipc::Envelope errorEnvelope(ipc::ErrorCategory category, std::string code, std::string messageKey,
                            bool retryable) {
  ipc::Envelope response;
  response.Status = ipc::StatusError;
  response.Error = ipc::IPCError{
      .Category = category, .Code = std::move(code), .MessageKey = std::move(messageKey), .Retryable = retryable};
  return response;
}

ipc::Envelope okEnvelope(ipc::Operation op, encoding::Bytes payload) {
  ipc::Envelope response;
  response.Status = ipc::StatusOK;
  response.PayloadField = ipc::responsePayloadField(op);
  response.Payload = std::move(payload);
  return response;
}

ipc::Envelope operationNotReady() {
  return errorEnvelope(ipc::ErrorUnavailable, "OPERATION_NOT_READY", "error.operation_not_ready", true);
}

ipc::Envelope requestInvalid(std::string code) {
  return errorEnvelope(ipc::ErrorValidation, std::move(code), "error.validation_failed", false);
}

ipc::Envelope ipcDiagnosticError(const Error& err) {
  return mapError(err, {
      {ErrDiagnosticCapacity, {}, ipc::ErrorUnavailable, "DIAGNOSTIC_CAPACITY", "error.diagnostic_capacity", true},
      {ErrDiagnosticJobNotFound, {}, ipc::ErrorNotFound, "DIAGNOSTIC_JOB_NOT_FOUND", "error.not_found", false},
      {ErrDiagnosticJobCommitted, {}, ipc::ErrorConflict, "JOB_ALREADY_COMMITTED", "error.job_already_committed",
       false},
      {ErrIdentityAuthorization, {}, ipc::ErrorAuthorization, "DIAGNOSTIC_NOT_AUTHORIZED", "error.authorization",
       false},
      {{}, {}, ipc::ErrorUnavailable, "DIAGNOSTIC_UNAVAILABLE", "error.diagnostic_unavailable", true},
  });
}

ipc::Envelope ipcRoomSwitchError(const Error& err) {
  return mapError(err, {
      {ErrTakeoverConfirmationRequired, {}, ipc::ErrorConflict, "TAKEOVER_REQUIRED", "error.takeover_required", false},
      {ErrRoomSwitchBusy, {}, ipc::ErrorConflict, "ROOM_SWITCH_IN_PROGRESS", "error.room_switch_in_progress", true},
      {ErrRoomJobCommitted, {}, ipc::ErrorConflict, "JOB_ALREADY_COMMITTED", "error.job_already_committed", false},
      {ErrRoomJobNotFound, ErrIdentityNotFound, ipc::ErrorNotFound, "ROOM_JOB_OR_IDENTITY_NOT_FOUND",
       "error.not_found", false},
      {ErrIdentityAuthorization, {}, ipc::ErrorAuthorization, "ROOM_ACTIVATION_NOT_AUTHORIZED", "error.authorization",
       false},
      {{}, {}, ipc::ErrorUnavailable, "ROOM_SWITCH_UNAVAILABLE", "error.room_switch_unavailable", true},
  });
}

ipc::Envelope ipcMeasurementError(const Error& err) {
  if (const auto* limit = As<measurementRateLimitError>(err)) {
    ipc::Envelope response = errorEnvelope(ipc::ErrorConflict, "MEASUREMENT_RATE_LIMITED",
                                           "error.measurement_rate_limited", true);
    response.Error->RetryAfterMilliseconds = retryAfterMilliseconds(limit->retryAfter);
    return response;
  }
  return mapError(err, {
      {ErrMeasureRequestInvalid, {}, ipc::ErrorValidation, "MEASURE_REQUEST_INVALID", "error.measure_request_invalid",
       false},
      {ErrMeasurementAdmissionBusy, {}, ipc::ErrorConflict, "MEASUREMENT_ADMISSION_BUSY",
       "error.measurement_admission_busy", true},
      {ErrMeasurementCallerMismatch, {}, ipc::ErrorAuthorization, "MEASUREMENT_CALLER_MISMATCH",
       "error.measurement_caller_mismatch", false},
      {ErrNetworkNotActive, {}, ipc::ErrorConflict, "NETWORK_NOT_ACTIVE", "error.network_not_active", true},
      {ErrMeasurementInProgress, {}, ipc::ErrorConflict, "MEASUREMENT_IN_PROGRESS", "error.measurement_in_progress",
       true},
      {ErrMeasurementTargetsChanged, {}, ipc::ErrorConflict, "MEASUREMENT_TARGETS_CHANGED",
       "error.measurement_targets_changed", true},
      {ErrMeasurementDeadlineExpired, {}, ipc::ErrorTimeout, "MEASUREMENT_DEADLINE_EXPIRED",
       "error.measurement_deadline_expired", true},
      {ErrMeasurementTimeout, {}, ipc::ErrorUnavailable, "MEASUREMENT_TIMEOUT", "error.measurement_timeout", true},
      {{}, {}, ipc::ErrorUnavailable, "MEASUREMENT_UNAVAILABLE", "error.measurement_unavailable", true},
  });
}

ipc::Envelope ipcIdentityError(const Error& err) {
  return mapError(err, {
      {ErrIdentityNotFound, {}, ipc::ErrorNotFound, "DEVICE_IDENTITY_NOT_FOUND", "error.device_identity_not_found",
       false},
      {ErrIdentityAuthorization, {}, ipc::ErrorAuthorization, "DEVICE_IDENTITY_MISMATCH",
       "error.device_identity_mismatch", false},
      {{}, {}, ipc::ErrorUnavailable, "DEVICE_IDENTITY_UNAVAILABLE", "error.device_identity_unavailable", true},
  });
}

ipc::Envelope ipcWorkshopError(const Error& err) {
  namespace domain = modmanager::domain;
  // The mod codes are matched by the code anywhere in the chain; the
  // validation row only by the domain's own invalid value, not by a code
  // that happens to read "MOD_INVALID_INPUT".
  if (Is(err, ErrIdentityAuthorization)) {
    return errorEnvelope(ipc::ErrorAuthorization, "WORKSHOP_NOT_AUTHORIZED", "error.authorization", false);
  }
  if (domain::HasCode(err, domain::CodePlanStale)) {
    return errorEnvelope(ipc::ErrorConflict, "WORKSHOP_AUTHORIZATION_STALE", "error.authorization", false);
  }
  if (domain::HasCode(err, domain::CodeOperationConflict)) {
    return errorEnvelope(ipc::ErrorConflict, "WORKSHOP_TICKET_CONFLICT", "error.conflict", false);
  }
  if (domain::HasCode(err, domain::CodeNotFound)) {
    return errorEnvelope(ipc::ErrorNotFound, "WORKSHOP_TICKET_NOT_FOUND", "error.not_found", false);
  }
  if (Is(err, domain::ErrInvalidValue)) return requestInvalid("WORKSHOP_REQUEST_INVALID");
  return errorEnvelope(ipc::ErrorUnavailable, "WORKSHOP_UNAVAILABLE", "error.temporarily_unavailable", false);
}

}  // namespace qb::desktop::service
