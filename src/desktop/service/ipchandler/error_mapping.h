// The one shape in which component failures reach the desktop application:
// each mapper tests the error against the known errors of one component in a
// fixed order (a wrapped error matches like the bare one) and falls back to a
// retryable code ending in "_UNAVAILABLE". Each returns an error envelope:
// Status 3 and the Error, nothing else.
#pragma once

#include <string>

#include "base/error/error.h"
#include "desktop/ipc/envelope.h"

namespace qb::desktop::service {

ipc::Envelope errorEnvelope(ipc::ErrorCategory category, std::string code, std::string messageKey,
                            bool retryable);

// A StatusOK answer of the operation with its payload in the operation's
// response field.
ipc::Envelope okEnvelope(ipc::Operation op, encoding::Bytes payload);

// "OPERATION_NOT_READY": the component an operation needs is not attached.
ipc::Envelope operationNotReady();
// A request that cannot be decoded: ErrorValidation, "error.validation_failed".
ipc::Envelope requestInvalid(std::string code);

ipc::Envelope ipcDiagnosticError(const Error& err);
ipc::Envelope ipcRoomSwitchError(const Error& err);
ipc::Envelope ipcMeasurementError(const Error& err);
ipc::Envelope ipcIdentityError(const Error& err);
// A failed Workshop handoff step or answer; none of them is retryable.
ipc::Envelope ipcWorkshopError(const Error& err);

}  // namespace qb::desktop::service
